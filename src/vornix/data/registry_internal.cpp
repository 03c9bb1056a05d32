/*
 * Holds the concurrency guards, database helpers and value conversions that a registry builds on.
 * A lookup miss goes through find_or_refresh, which asks RefreshLimit for leave before it calls
 * the refresh; SingleFlight lets one thread do such work while others wait for its result. The
 * database operations of Registry open their own connection for each call and turn exceptions into
 * a warning and an empty or false answer.
 */
#include "vornix/data/registry_internal.h"

#include <cmath>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"

namespace vornix::registry_internal {

namespace {
// Past this many noted keys the ones older than the interval are dropped, so
// lookups of ever new ids cannot grow the map without bound.
constexpr std::size_t kPruneAbove = 256;
}  // namespace

std::optional<bool> SingleFlight::run(const std::function<std::optional<bool>()>& refresh) {
  std::unique_lock lock(mu_);
  // This test must precede the wait: the running thread would otherwise wait for a finish that
  // only it can bring about.
  if (running_ && runner_ == std::this_thread::get_id()) return std::nullopt;
  if (running_) {
    // Waiting on a count rather than on running_ lets the waiter go even if a new run has started
    // before it wakes; last_ then holds the newest finished answer.
    const std::uint64_t awaited = finished_ + 1;
    cv_.wait(lock, [&] { return finished_ >= awaited; });
    return last_;
  }
  running_ = true;
  runner_ = std::this_thread::get_id();
  // The lock is released while the refresh runs, so that others can enter and wait, and a nested
  // call can get its nullopt.
  lock.unlock();
  std::optional<bool> result;
  try {
    result = refresh();
  } catch (...) {
    // A failed run must also end and be counted, or the waiters would never wake. They get false,
    // while the exception goes to the caller that ran it.
    lock.lock();
    running_ = false;
    last_ = false;
    ++finished_;
    cv_.notify_all();
    throw;
  }
  lock.lock();
  running_ = false;
  last_ = result;
  ++finished_;
  cv_.notify_all();
  return result;
}

bool RefreshLimit::allow(const std::string& key) {
  const auto now = clock::monotonic();
  std::lock_guard lock(mu_);
  if (last_.size() > kPruneAbove)
    std::erase_if(last_, [&](const auto& entry) { return now - entry.second >= kInterval; });
  auto it = last_.find(key);
  // A key noted at 100 s is refused at 159 s and allowed at 160 s. A refusal leaves the noted time
  // alone, so steady retries still get through once a minute.
  if (it != last_.end() && now - it->second < kInterval) return false;
  last_[key] = now;
  return true;
}

void RefreshLimit::reset() {
  std::lock_guard lock(mu_);
  last_.clear();
}

void warn_query(std::string_view component, std::string_view operation, const std::exception& e) {
  logger::warn("Kestrune {} :: Unable to execute database query for {}: {}.", component, operation, e.what());
}

void Registry::warn_query(std::string_view operation, const std::exception& e) const {
  registry_internal::warn_query(component_, operation, e);
}

std::optional<Json> Registry::rows_by_ids(std::string_view table, std::string_view columns,
                                          std::string_view row_ids) const {
  try {
    const auto ids = row_id_list(row_ids);
    MonitorDatabase db;
    // Table and column names become part of the SQL text, while the ids are bound, one placeholder
    // for each.
    return db.select("SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE id IN (" +
                         placeholders(ids.size()) + ")",
                     Json(ids));
  } catch (const std::exception& e) {
    warn_query("delete", e);
    return std::nullopt;
  }
}

bool Registry::restore(std::string_view table, std::string_view column, const Json& value, std::string_view set,
                       const std::string& restoring) const {
  const std::string where = " FROM " + std::string(table) + " WHERE " + std::string(column) + " = ?";
  try {
    MonitorDatabase db;
    // The select tells a missing row from a restored one and keeps the message from being logged
    // when nothing matches.
    if (db.select_single("SELECT id" + where, Json::array({value})).empty()) return false;
    logger::info("{}", restoring);
    db.action("UPDATE " + std::string(table) + " SET " + std::string(set) + " WHERE " + std::string(column) + " = ?",
              Json::array({value}));
    return true;
  } catch (const std::exception& e) {
    warn_query("undelete", e);
    return false;
  }
}

Json find_or_refresh(const std::function<Json()>& lookup, const std::function<void()>& refresh, RefreshLimit& limit,
                     const std::string& limit_key, bool can_refresh, const std::string& miss_warning,
                     const std::string& default_warning, const Json& fallback) {
  Json found = lookup();
  if (found.is_object() && !found.empty()) return found;
  logger::warn("{}", miss_warning);
  // can_refresh is tested first, so a caller that cannot refresh does not use up the key's minute.
  // The key is noted before the refresh runs, so a failed one counts too.
  if (can_refresh && limit.allow(limit_key)) {
    refresh();
    found = lookup();
    if (found.is_object() && !found.empty()) return found;
  }
  logger::warn("{}", default_warning);
  return fallback;
}

std::string text_of(const Json& value) {
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 3.0 becomes "3", while 2.5 goes on to to_text. Below 9e15 a double still holds whole numbers
    // exactly, and the cast stays in range.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) return std::to_string(static_cast<long long>(d));
  }
  return json::to_text(value);
}

Json split_ids(const Json& joined) {
  Json ids = Json::array();
  if (!joined.is_string()) return ids;
  for (auto& piece : helpers::split_string(joined.get<std::string>(), ";"))
    if (!piece.empty()) ids.push_back(piece);
  return ids;
}

Json chosen_image(const Json& custom, const Json& stored, const Json& fallback) {
  const std::string custom_text = text_of(custom);
  const std::string stored_text = text_of(stored);
  // Comparing as text makes the number 5 and the string "5" equal.
  if (!custom_text.empty() && custom_text != stored_text) return custom_text;
  if (!stored_text.empty()) return stored_text;
  return fallback;
}

std::string placeholders(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

bool all_in_schema(MonitorDatabase& db, const std::vector<std::string>& names) {
  const Json present = db.select_single(
      "SELECT COUNT(*) AS n FROM sqlite_master WHERE type IN ('table', 'trigger', 'index') AND name IN (" +
          placeholders(names.size()) + ")",
      Json(names));
  // The names must be distinct: a name given twice matches its row once, so the count would fall
  // short and the answer be false.
  return json::integer(present, "n") == static_cast<std::int64_t>(names.size());
}

std::vector<std::int64_t> row_id_list(std::string_view row_ids) {
  std::vector<std::int64_t> ids;
  for (const auto& piece : helpers::split_string(row_ids, ",")) ids.push_back(helpers::cast_to_int(Json(piece)));
  return ids;
}

}  // namespace vornix::registry_internal
