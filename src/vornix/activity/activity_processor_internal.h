// Shared by the store and the history writer of ActivityProcessor.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/activity/activity_processor.h"
#include "vornix/core/database.h"
#include "vornix/core/json.h"

namespace vornix::activity {

// A text of digits that fits a row id as that integer; any other value as it
// is. Keys are bound this way so that "12" and 12 find the same rows.
Json bind_key(const Json& value);
// Text form of a value ("" for null).
std::string text_of(const Json& value);

// The catalog's columns of `table` in order, but for those named.
std::vector<std::string> catalog_columns(std::string_view table, std::initializer_list<std::string_view> except);
// "INSERT INTO table (names...) VALUES (?, ...)" over the name lists in order.
std::string insert_sql(std::string_view table, std::initializer_list<std::vector<std::string>> lists);

// The sessions_continued stamp of (user, player, media type), inside a
// transaction.
void upsert_continued_session(MonitorDatabase::Transaction& tx, const Json& user_id, const Json& machine_id,
                              const Json& media_type, std::int64_t stopped);

}  // namespace vornix::activity

namespace vornix {

// Runs `body` on the processor's gateway, or on one of its own.
template <class F>
decltype(auto) ActivityProcessor::with_db(F&& body) {
  if (db_) return body(*db_);
  MonitorDatabase db;
  return body(db);
}

}  // namespace vornix
