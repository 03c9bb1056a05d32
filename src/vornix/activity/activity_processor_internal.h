// Shared by the store and the history writer of ActivityProcessor.
#pragma once

#include <cstdint>
#include <string>

#include "vornix/activity/activity_processor.h"
#include "vornix/core/database.h"
#include "vornix/core/json.h"

namespace vornix::activity {

// A text of digits that fits a row id as that integer; any other value as it
// is. Keys are bound this way so that "12" and 12 find the same rows.
Json bind_key(const Json& value);
// Text form of a value ("" for null).
std::string text_of(const Json& value);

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
