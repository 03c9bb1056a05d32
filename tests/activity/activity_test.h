// The bed of the live activity tests: the data layer's bed (temporary
// database made by the real schema check, manual clock, captured log) with
// empty hooks, an empty notification queue, and ways to make session
// records, read tables and stand in for the media server's metadata.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "data/data_test_bed.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/core/json.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::test {

class ActivityTest : public DataTestBed {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A session record as the media server client builds it (texts), of a
  // movie by user 1 on machine "machine-1"; `extra` overrides or adds keys.
  static Json session_record(int session_key, int rating_key, const Json& extra = Json::object());
  // A metadata record of a movie in section 1 with one media entry.
  static Json metadata_record(int rating_key, const Json& extra = Json::object());

  // The rows of a query on the test database.
  Json rows(const std::string& sql, const Json& args = nullptr) const;
  std::int64_t count(const std::string& table) const;
  // Every item on NOTIFY_QUEUE, taken off it.
  std::vector<Json> drain_queue() const;

  // Stores `record` as a live row at the clock's now, moves the clock on by
  // `seconds` and stamps the row's stop there; answers the stored row.
  Json played_row(const Json& record, std::int64_t seconds);

  // A processor whose metadata requests answer `metadata` and are recorded.
  ActivityProcessor processor_with(const Json& metadata);
  std::vector<MetadataQuery> metadata_queries;

  // Makes the fake media server on `port` the configured server (owner
  // token, fixture identifier) with the cache folder in the bed.
  void use_media_server(int port);

  // Shortens the locked-database handling for the rest of the test and puts
  // the real clock back.
  void fast_lock_retries();
};

}  // namespace vornix::test
