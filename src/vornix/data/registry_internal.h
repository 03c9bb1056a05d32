// What the user and library registries share: their refreshes run one at a
// time, a lookup miss refreshes at most once a minute per key, and the few
// value conversions of their rows. Not for other modules.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/json.h"

namespace vornix {
class MonitorDatabase;
}

namespace vornix::registry_internal {

// Runs one refresh at a time. A caller that comes while one runs waits for
// it and takes its answer instead of starting another; the refreshing thread
// itself, should the refresh look the registry up again, gets nothing at once
// rather than waiting for itself.
class SingleFlight {
 public:
  std::optional<bool> run(const std::function<std::optional<bool>()>& refresh);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  std::thread::id runner_{};
  std::uint64_t finished_ = 0;  // refreshes ended so far
  std::optional<bool> last_;
};

// When each lookup key last caused a refresh, on the monotonic clock.
class RefreshLimit {
 public:
  static constexpr std::chrono::seconds kInterval{60};
  // True, and the key noted, when the key caused no refresh within the last
  // minute.
  bool allow(const std::string& key);
  void reset();

 private:
  std::mutex mu_;
  std::map<std::string, clock::MonoTime> last_;
};

// "Kestrune <component> :: Unable to execute database query for
// <operation>: <error>."
void warn_query(std::string_view component, std::string_view operation, const std::exception& e);

// The process-wide state of one registry ("Users", "Libraries") and the
// operations the two registries share.
class Registry {
 public:
  explicit Registry(std::string_view component) : component_(component) {}
  SingleFlight flight;
  RefreshLimit limit;

  // "Kestrune <component> :: Unable to execute database query for
  // <operation>: <error>."
  void warn_query(std::string_view operation, const std::exception& e) const;
  // The `columns` of the rows of `table` whose id is one of `row_ids`
  // (comma-separated; a piece that is not a number counts 0); nothing, with
  // the warning of "delete", on a database error.
  std::optional<Json> rows_by_ids(std::string_view table, std::string_view columns, std::string_view row_ids) const;
  // Undeletes the rows of `table` whose `column` equals `value` with `set`:
  // false when there is none; otherwise logs `restoring` and answers true;
  // false, with the warning of "undelete", on a database error.
  bool restore(std::string_view table, std::string_view column, const Json& value, std::string_view set,
               const std::string& restoring) const;

 private:
  std::string component_;
};

// The lookup of a registry's details: `lookup`; on a miss the first warning,
// one refresh when `limit` allows `limit_key` and `can_refresh`, `lookup`
// again, and on a second miss the last warning and `fallback`.
Json find_or_refresh(const std::function<Json()>& lookup, const std::function<void()>& refresh, RefreshLimit& limit,
                     const std::string& limit_key, bool can_refresh, const std::string& miss_warning,
                     const std::string& default_warning, const Json& fallback);

// The value as text (numbers without a fraction, "" for null).
std::string text_of(const Json& value);
// Ids joined with ";" split back into their texts; empty pieces dropped.
Json split_ids(const Json& joined);
// The custom image when set and not the stored one, else the stored one when
// set, else `fallback`.
Json chosen_image(const Json& custom, const Json& stored, const Json& fallback);
// "?, ?, ?" for `count` parameters.
std::string placeholders(std::size_t count);
// Whether every named table, trigger and index is in the database: kept
// derived data is only read while all that keeps it is there.
bool all_in_schema(MonitorDatabase& db, const std::vector<std::string>& names);
// Whole numbers of a text of comma-separated pieces; a piece that is not a
// number counts 0.
std::vector<std::int64_t> row_id_list(std::string_view row_ids);

}  // namespace vornix::registry_internal
