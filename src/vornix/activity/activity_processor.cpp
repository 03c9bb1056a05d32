/*
 * Keeps the live-session rows of playbacks being followed and remembers each user's last stop per
 * player and media type. write_session turns a session record into one list of column values and,
 * in a single transaction, updates the row of the same play or inserts a new one; only after that
 * transaction does it queue a notification. The setters first turn a session key or row id into a
 * SessionTarget, then run one UPDATE on the rows it addresses. The column lists, the SQL texts and
 * the bound values are built separately and meet only by position, so a change to one must be
 * matched in the others.
 */
#include "vornix/activity/activity_processor.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "vornix/activity/activity_processor_internal.h"
#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/schema.h"
#include "vornix/core/state.h"

namespace vornix {

namespace {

// Columns of `sessions` that are not copied from the same-named key of the
// session record: the keys, the bookkeeping of the setters, and the values
// that session_values derives.
constexpr std::array kDerivedColumns = {
    "bandwidth",       "duration",         "subtitles",       "live",    "secure", "relayed",
    "transcode_width", "transcode_height", "raw_stream_info", "stopped",
};

// The value columns of a write: every copied column, then kDerivedColumns.
const std::vector<std::string>& value_columns() {
  // Built on first use and kept for the life of the program, so the statements built from it and
  // the values bound to them see the same order.
  static const std::vector<std::string> names = [] {
    // The excluded names fall into two groups. The first, up to initial_stream, is absent from an
    // UPDATE altogether, so refreshing a row cannot reset its pause counter, buffer count, watched
    // flag or marker. The second, from bandwidth on, is left out here only because it is appended
    // below; a name missing from this list but present in kDerivedColumns would appear twice in
    // the statement.
    std::vector<std::string> all = activity::catalog_columns("sessions", {"id",
                                                                          "session_key",
                                                                          "rating_key",
                                                                          "started",
                                                                          "paused_counter",
                                                                          "last_paused",
                                                                          "buffer_count",
                                                                          "buffer_last_triggered",
                                                                          "watched",
                                                                          "marker",
                                                                          "intro",
                                                                          "commercial",
                                                                          "credits",
                                                                          "write_attempts",
                                                                          "initial_stream",
                                                                          "bandwidth",
                                                                          "duration",
                                                                          "subtitles",
                                                                          "live",
                                                                          "secure",
                                                                          "relayed",
                                                                          "transcode_width",
                                                                          "transcode_height",
                                                                          "raw_stream_info",
                                                                          "stopped"});
    // The derived columns must be last and in the order of kDerivedColumns, because session_values
    // stops its copying loop at this point and pushes their values one by one.
    all.insert(all.end(), kDerivedColumns.begin(), kDerivedColumns.end());
    return all;
  }();
  return names;
}

// The fallback is taken by value so that it can be moved out when the key is missing; a value that
// is present is copied, which leaves the record untouched.
Json field_or(const Json& record, const std::string& key, Json fallback) {
  return json::has(record, key) ? record[key] : std::move(fallback);
}

// The value of every column of value_columns(), in order.
Json session_values(const Json& session, std::int64_t now) {
  Json values = Json::array();
  const auto& names = value_columns();
  // Copies everything but the derived tail: with 60 names and 10 derived ones, i runs from 0 to
  // 49. The bound is written as an addition because names.size() - kDerivedColumns.size() is
  // unsigned and would wrap if the list were ever the shorter one.
  for (std::size_t i = 0; i + kDerivedColumns.size() < names.size(); ++i)
    values.push_back(field_or(session, names[i], ""));
  // From here on there must be exactly one push per entry of kDerivedColumns, in its order. A
  // value added, dropped or moved here alone would shift the later ones into the wrong columns.
  values.push_back(field_or(session, "bandwidth", 0));
  const Json& duration = json::field(session, "duration");
  // An empty string counts as no duration as well as null does, so the column gets 0 in both
  // cases; field_or would let the empty string through.
  values.push_back(duration.is_null() || duration == "" ? Json(0) : duration);
  values.push_back(field_or(session, "subtitles", 0));
  values.push_back(field_or(session, "live", 0));
  // Falls back to null and not to 0, so a record that says nothing about it stays distinct from
  // one that says no.
  values.push_back(field_or(session, "secure", nullptr));
  values.push_back(field_or(session, "relayed", 0));
  // The transcode columns are filled from the stream's video size, which is why they cannot be
  // copied under their own names.
  values.push_back(field_or(session, "stream_video_width", ""));
  values.push_back(field_or(session, "stream_video_height", ""));
  // The whole record is kept as compact JSON. The replace handler matters: with the default one,
  // dump throws on text that is not valid UTF-8, and one odd title would keep the play from being
  // stored.
  values.push_back(session.dump(-1, ' ', false, Json::error_handler_t::replace));
  // Each store writes the message time as stopped, so the column holds the last time the play was
  // heard of even while it runs.
  values.push_back(now);
  return values;
}

// Takes the values of session_values followed by the row id. RETURNING id lets the caller tell a
// matched row from none by whether the result is empty.
const std::string& update_statement() {
  static const std::string sql = [] {
    std::string s = "UPDATE sessions SET ";
    // The first name is recognised by its address, which works because value_columns() returns a
    // reference to the same static vector on every call.
    for (const auto& name : value_columns()) s += (&name == &value_columns().front() ? "" : ", ") + name + " = ?";
    return s + " WHERE id = ? RETURNING id";
  }();
  return sql;
}

// The four extra columns belong to an insert only, since a later update must not move a play's
// start or its initial_stream. write_session appends their values in this same order: session_key,
// rating_key, started, initial_stream.
const std::string& insert_statement() {
  static const std::string sql =
      activity::insert_sql("sessions", {value_columns(), {"session_key", "rating_key", "started", "initial_stream"}}) +
      " RETURNING id";
  return sql;
}

// MAX without GROUP BY yields one row even when nothing matches, with null as its value.
constexpr const char* kLastStopQuery =
    "SELECT MAX(stopped) AS stopped FROM sessions_continued WHERE user_id = ? AND machine_id = ? AND media_type = ?";

// A template so that the same rule runs on a plain gateway for is_initial_stream and inside the
// open transaction of write_session.
template <class Db>
int initial_stream_on(Db& db, const Json& user_id, const Json& machine_id, const Json& media_type,
                      std::int64_t started) {
  const Json row = db.select_single(
      kLastStopQuery,
      Json::array({activity::bind_key(user_id), activity::text_of(machine_id), activity::text_of(media_type)}));
  const std::int64_t last_stop = helpers::cast_to_int(json::field(row, "stopped"));
  // The limit itself counts as a new session. With a threshold of 15 and a last stop at 1000, a
  // start at 1014 gives 0 and a start at 1015 gives 1. Without an earlier stop the difference is
  // the full timestamp, which passes any ordinary threshold.
  return started - last_stop >= CONFIG->get_int("NOTIFY_CONTINUED_SESSION_THRESHOLD") ? 1 : 0;
}

}  // namespace

namespace activity_processor {

// Looks at state and write_attempts, not at the stopped column, because that column is filled for
// running plays too.
bool awaiting_history_retry(const Json& row) {
  return json::str(row, "state") == "stopped" || json::integer(row, "write_attempts") > 0;
}

// When both sides carry a session_id it alone decides, so equal users and players do not rescue a
// mismatch. Values are compared as text on both sides, so a stored id and one from a record need
// not share a JSON type.
bool same_play(const Json& row, const Json& session) {
  if (awaiting_history_retry(row)) return false;
  const std::string row_session_id = activity::text_of(json::field(row, "session_id"));
  const std::string session_id = activity::text_of(json::field(session, "session_id"));
  if (!row_session_id.empty() && !session_id.empty()) return row_session_id == session_id;
  return activity::text_of(json::field(row, "user_id")) == activity::text_of(json::field(session, "user_id")) &&
         activity::text_of(json::field(row, "machine_id")) == activity::text_of(json::field(session, "machine_id"));
}

}  // namespace activity_processor

namespace activity {

// Digit strings become integers as long as they fit a signed 64-bit value; everything else,
// numbers and null included, passes through unchanged. At 19 characters the text comparison equals
// a numeric one because the lengths match: "9223372036854775807" is converted,
// "9223372036854775808" stays text.
Json bind_key(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (helpers::all_digits(text) && (text.size() < 19 || (text.size() == 19 && text <= "9223372036854775807")))
      return helpers::cast_to_int(value);
  }
  return value;
}

std::string text_of(const Json& value) { return json::to_text(value); }

// Keeps the order of the schema. An unknown table gives an empty list, not an error, and an
// excluded name that the table lacks has no effect.
std::vector<std::string> catalog_columns(std::string_view table, std::initializer_list<std::string_view> except) {
  std::vector<std::string> names;
  if (const schema::Table* t = schema::find_table(table))
    for (const auto& column : t->columns)
      if (std::find(except.begin(), except.end(), column.name) == except.end()) names.emplace_back(column.name);
  return names;
}

// Joins the lists in the order given, one placeholder per name. For table t with lists {a, b} and
// {c} it gives "INSERT INTO t (a, b, c) VALUES (?, ?, ?)". Names go into the text as they are, so
// they must come from the code or the schema.
std::string insert_sql(std::string_view table, std::initializer_list<std::vector<std::string>> lists) {
  std::string names;
  std::string marks;
  for (const auto& list : lists)
    for (const auto& name : list) {
      names += (names.empty() ? "" : ", ") + name;
      marks += marks.empty() ? "?" : ", ?";
    }
  return "INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" + marks + ")";
}

// The key values are converted exactly as initial_stream_on converts them for its lookup. If the
// two differed, a stop stored here might not be found there, and a continued session would count
// as new. Takes an open transaction so that the stamp can be stored together with a caller's other
// writes.
void upsert_continued_session(MonitorDatabase::Transaction& tx, const Json& user_id, const Json& machine_id,
                              const Json& media_type, std::int64_t stopped) {
  (void)tx.upsert(
      "sessions_continued", Json{{"stopped", stopped}},
      Json{{"user_id", bind_key(user_id)}, {"machine_id", text_of(machine_id)}, {"media_type", text_of(media_type)}});
}

}  // namespace activity

// A key that bind_key leaves as text, including one too large for 64 bits, leaves valid_ false;
// the operations test that before they touch the database.
SessionTarget::SessionTarget(std::string_view session_key) {
  const Json key = activity::bind_key(Json(std::string(session_key)));
  if (key.is_number_integer()) {
    valid_ = true;
    value_ = key.get<std::int64_t>();
  }
}

SessionTarget SessionTarget::row(std::int64_t row_id) {
  SessionTarget target;
  target.by_row_ = true;
  target.valid_ = row_id > 0;
  target.value_ = row_id;
  return target;
}

std::string SessionTarget::describe() const { return (by_row_ ? "row id " : "sessionKey ") + std::to_string(value_); }

std::string_view to_string(HistoryOutcome outcome) {
  switch (outcome) {
    case HistoryOutcome::logged:
      return "logged";
    case HistoryOutcome::not_logged:
      return "not logged";
    case HistoryOutcome::already_written:
      return "already written";
    case HistoryOutcome::retry:
      return "retry";
  }
  // Reached only for a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new outcome is not handled.
  return "retry";
}

ActivityProcessor::ActivityProcessor(MonitorDatabase* db, MetadataSource metadata)
    : db_(db), metadata_(std::move(metadata)) {}

bool ActivityProcessor::write_session(Json& session, bool notify, std::optional<std::int64_t> at) {
  if (!session.is_object() || session.empty()) return false;
  const Json session_key = activity::bind_key(field_or(session, "session_key", ""));
  if (!session_key.is_number_integer()) {
    logger::debug("Kestrune ActivityProcessor :: Session record with sessionKey '{}' not stored.",
                  activity::text_of(json::field(session, "session_key")));
    return false;
  }
  const Json rating_key = activity::bind_key(field_or(session, "rating_key", ""));
  const std::int64_t now = at.value_or(clock::timestamp());
  // Computed before the transaction and before session is changed below, so raw_stream_info holds
  // the record as it arrived, without the started and initial_stream added for the notification.
  Json values = session_values(session, now);
  const bool live = helpers::bool_true(field_or(session, "live", 0));

  bool inserted = false;
  int initial_stream = 1;
  with_db([&](MonitorDatabase& db) {
    db.transaction([&](MonitorDatabase::Transaction& tx) {
      // Only the row of this very play is updated: a play of another user
      // or player under a key the server gave out again, or one that waits
      // for its history retry, keeps its own values and a new row starts.
      const Json stored = tx.select(
          "SELECT id, session_id, user_id, machine_id, state, write_attempts FROM sessions WHERE session_key = ? AND "
          "rating_key = ? ORDER BY id DESC",
          Json::array({session_key, rating_key}));
      // Rows come newest first, so the latest row of the play wins if several match.
      for (const Json& row : stored) {
        if (!activity_processor::same_play(row, session)) continue;
        Json args = values;
        args.push_back(json::field(row, "id"));
        // Leaves only the transaction body, with inserted still false, so write_session answers
        // false and queues nothing. An empty result means the row was not there to update, and the
        // search goes on with the next older one.
        if (!tx.select(update_statement(), args).empty()) return;
      }
      Json args = values;
      args.push_back(session_key);
      args.push_back(rating_key);
      // Read inside the transaction that inserts the row, so the answer and the row are stored
      // against the same view of the last stop.
      initial_stream = initial_stream_on(tx, json::field(session, "user_id"), json::field(session, "machine_id"),
                                         json::field(session, "media_type"), now);
      args.push_back(now);
      args.push_back(initial_stream);
      try {
        inserted = !tx.select(insert_statement(), args).empty();
      } catch (const DatabaseError& e) {
        // Only a constraint violation is absorbed: it is logged, inserted stays false and no
        // notification goes out. Other database errors leave through the transaction to the
        // caller.
        if (e.kind() != DatabaseError::Kind::integrity) throw;
        logger::warn("Kestrune ActivityProcessor :: Unable to store sessionKey {}: {}", session_key.dump(), e.what());
      }
    });
  });
  if (!inserted) return false;

  // Queued only once the transaction has returned, so a handler does not hear of a play whose
  // insert failed. Both fields are set on session first because the queued item takes its copy at
  // that moment.
  if (notify) {
    session["started"] = now;
    session["initial_stream"] = initial_stream;
    NOTIFY_QUEUE.put(Json{{"stream_data", session}, {"notify_action", "on_play"}});
  }
  // Depends on the insert alone and also runs when notify is false.
  if (live) activity::add_live_tv_library(false);
  return true;
}

Json ActivityProcessor::get_sessions(const std::string& user_id, bool one_per_ip_address) {
  return with_db([&](MonitorDatabase& db) {
    // An id that is not all digits does not narrow anything: the result is every row, and
    // one_per_ip_address is ignored.
    if (!helpers::all_digits(user_id)) return db.select("SELECT * FROM sessions ORDER BY id");
    const Json args = Json::array({activity::bind_key(Json(user_id))});
    // The inner query picks the highest id per address. If rows 4 and 7 share one address and row
    // 5 has another, rows 5 and 7 come back.
    if (one_per_ip_address)
      return db.select(
          "SELECT * FROM sessions WHERE id IN (SELECT MAX(id) FROM sessions WHERE user_id = ? GROUP BY ip_address) "
          "ORDER BY id",
          args);
    return db.select("SELECT * FROM sessions WHERE user_id = ? ORDER BY id", args);
  });
}

Json ActivityProcessor::get_session_by_key(const std::string& session_key) {
  const SessionTarget target(session_key);
  if (!target.valid()) return nullptr;
  Json row = with_db([&](MonitorDatabase& db) {
    return db.select_single("SELECT * FROM sessions WHERE session_key = ? ORDER BY id DESC LIMIT 1",
                            Json::array({target.value()}));
  });
  // The gateway's empty result becomes null, so callers have one value to test for no session.
  return row.empty() ? Json() : row;
}

Json ActivityProcessor::get_session_by_id(const std::string& session_id) {
  if (session_id.empty()) return nullptr;
  Json row = with_db([&](MonitorDatabase& db) {
    return db.select_single("SELECT * FROM sessions WHERE session_id = ? ORDER BY id DESC LIMIT 1",
                            Json::array({session_id}));
  });
  return row.empty() ? Json() : row;
}

// Builds the SET list and the arguments side by side. State "playing" with values {"watched": 1}
// for key 12 gives "SET state = ?, watched = ? WHERE session_key = ?" bound to "playing", 1 and
// 12.
bool ActivityProcessor::set_session_state(const SessionTarget& target, const std::string& state, const Json& values) {
  if (!target.valid()) return false;
  std::vector<std::string> names;
  Json args = Json::array();
  if (!state.empty()) {
    names.emplace_back("state");
    args.push_back(state);
  }
  if (values.is_object())
    for (auto it = values.begin(); it != values.end(); ++it) {
      names.push_back(it.key());
      args.push_back(it.value());
    }
  if (names.empty()) return false;
  // Column names cannot be bound and are joined into the SQL text, so this check must stay ahead
  // of the string building. One unknown name rejects the whole call, and the valid columns are not
  // written either.
  if (const auto unknown = schema::unknown_columns("sessions", names); !unknown.empty()) {
    logger::error("Kestrune ActivityProcessor :: Not a column of the sessions table: '{}'; {} not changed.",
                  unknown.front(), target.describe());
    return false;
  }
  std::string sql = "UPDATE sessions SET ";
  for (std::size_t i = 0; i < names.size(); ++i) sql += (i ? ", " : "") + names[i] + " = ?";
  sql += std::string(" WHERE ") + target.where() + " RETURNING id";
  args.push_back(target.value());
  return with_db([&](MonitorDatabase& db) { return !db.select(sql, args).empty(); });
}

void ActivityProcessor::delete_session(const std::string& session_key, const std::string& row_id) {
  // The session key takes precedence: row_id is looked at only when the key is not usable, and a
  // valid key without rows does not fall back to it.
  SessionTarget target(session_key);
  if (!target.valid()) {
    const Json id = activity::bind_key(Json(row_id));
    if (!id.is_number_integer()) return;
    target = SessionTarget::row(id.get<std::int64_t>());
  }
  with_db([&](MonitorDatabase& db) {
    db.action(std::string("DELETE FROM sessions WHERE ") + target.where(), Json::array({target.value()}));
  });
}

// Also serves as resume when timestamp is empty. With paused_counter 30, last_paused 1000 and now
// 1060, the counter becomes 30 + 60 = 90 and last_paused becomes null. Given a timestamp during an
// open pause, it banks the part so far and opens the next pause at that timestamp. Assignments in
// one UPDATE read the old row, so clearing last_paused does not disturb the sum.
void ActivityProcessor::set_session_last_paused(const SessionTarget& target, std::optional<std::int64_t> timestamp,
                                                std::optional<std::int64_t> now) {
  if (!target.valid()) return;
  // The open pause is banked from the row's own values in the same statement,
  // so two callers can never bank one pause twice. A pause of 0 seconds onto
  // an empty counter leaves the counter as it is.
  constexpr const char* banked =
      "(CASE WHEN paused_counter IS NULL OR paused_counter = '' THEN 0 ELSE paused_counter END + (?1 - last_paused))";
  // The target's "?" becomes ?3.
  const std::string sql = std::string(
                              "UPDATE sessions SET paused_counter = CASE WHEN last_paused IS NOT NULL AND "
                              "last_paused != '' AND ") +
                          banked + " != 0 THEN " + banked + " ELSE paused_counter END, last_paused = ?2 WHERE " +
                          target.where();
  // The order follows the numbers in the SQL: ?1 is the time banked up to, ?2 the new last_paused,
  // ?3 the target.
  const Json args =
      Json::array({now.value_or(clock::timestamp()), timestamp ? Json(*timestamp) : Json(), target.value()});
  with_db([&](MonitorDatabase& db) { db.action(sql, args); });
}

// COALESCE is needed because NULL + 1 is NULL in SQL, and a counter that started as NULL would
// never rise. Adding in the statement avoids a read and a write that another thread could come
// between.
void ActivityProcessor::increment_session_buffer_count(const SessionTarget& target) {
  if (!target.valid()) return;
  with_db([&](MonitorDatabase& db) {
    db.action(std::string("UPDATE sessions SET buffer_count = COALESCE(buffer_count, 0) + 1 WHERE ") + target.where(),
              Json::array({target.value()}));
  });
}

std::int64_t ActivityProcessor::get_session_buffer_count(const SessionTarget& target) {
  if (!target.valid()) return 0;
  const Json row = with_db([&](MonitorDatabase& db) {
    return db.select_single(
        std::string("SELECT buffer_count FROM sessions WHERE ") + target.where() + " ORDER BY id DESC LIMIT 1",
        Json::array({target.value()}));
  });
  return helpers::cast_to_int(json::field(row, "buffer_count"));
}

void ActivityProcessor::set_session_buffer_trigger_time(const SessionTarget& target) {
  if (!target.valid()) return;
  with_db([&](MonitorDatabase& db) {
    db.action(std::string("UPDATE sessions SET buffer_last_triggered = ? WHERE ") + target.where(),
              Json::array({clock::timestamp(), target.value()}));
  });
}

// Returned as stored, without a cast to a number, so a missing time is not turned into 0.
Json ActivityProcessor::get_session_buffer_trigger_time(const SessionTarget& target) {
  if (!target.valid()) return nullptr;
  const Json row = with_db([&](MonitorDatabase& db) {
    return db.select_single(
        std::string("SELECT buffer_last_triggered FROM sessions WHERE ") + target.where() + " ORDER BY id DESC LIMIT 1",
        Json::array({target.value()}));
  });
  return json::field(row, "buffer_last_triggered");
}

// Has no WHERE on purpose: every live row gets the stamp. Since state is not touched, same_play
// still matches these rows, and the next write_session for a play replaces the stamp with its own
// time.
void ActivityProcessor::set_temp_stopped(std::optional<std::int64_t> at) {
  with_db([&](MonitorDatabase& db) {
    db.action("UPDATE sessions SET stopped = ?", Json::array({at.value_or(clock::timestamp())}));
  });
}

// Shifting all the times together keeps the distances between them. With seconds = -3600, started
// 10000 becomes 6400 and a null last_paused stays null. paused_counter is a length, not a time,
// and is left alone.
void ActivityProcessor::shift_session_times(const SessionTarget& target, std::int64_t seconds) {
  if (!target.valid() || seconds == 0) return;
  std::string sql = "UPDATE sessions SET ";
  bool first = true;
  for (const char* column : {"started", "stopped", "last_paused", "buffer_last_triggered"}) {
    const std::string name(column);
    // The CASE keeps an unset column unset; adding to an empty string could otherwise leave a
    // number that looks like a time.
    sql += (first ? "" : ", ") + name + " = CASE WHEN " + name + " IS NULL OR " + name + " = '' THEN " + name +
           " ELSE " + name + " + ?1 END";
    first = false;
  }
  // Makes "session_key = ?" into "session_key = ?2", because ?1 is the shift and is used once per
  // column.
  std::string where = target.where();  // "... = ?", numbered here
  where += "2";
  sql += " WHERE " + where;
  with_db([&](MonitorDatabase& db) { db.action(sql, Json::array({seconds, target.value()})); });
}

// More than a counter: from the first increment awaiting_history_retry is true for the row, so
// write_session no longer updates it and a new message for the same key and item starts a fresh
// row.
void ActivityProcessor::increment_write_attempts(const SessionTarget& target) {
  if (!target.valid()) return;
  with_db([&](MonitorDatabase& db) {
    db.action(
        std::string("UPDATE sessions SET write_attempts = COALESCE(write_attempts, 0) + 1 WHERE ") + target.where(),
        Json::array({target.value()}));
  });
}

// The three flags are written together, so entering one marker type clears the others. Any other
// marker_type sets all three to 0 but still stores the index.
void ActivityProcessor::set_marker(const SessionTarget& target, std::int64_t marker_idx, std::string_view marker_type) {
  if (!target.valid()) return;
  with_db([&](MonitorDatabase& db) {
    db.action(
        std::string("UPDATE sessions SET intro = ?, commercial = ?, credits = ?, marker = ? WHERE ") + target.where(),
        Json::array({marker_type == "intro" ? 1 : 0, marker_type == "commercial" ? 1 : 0,
                     marker_type == "credits" ? 1 : 0, marker_idx, target.value()}));
  });
}

// Later updates by write_session keep the flag, since watched is not among its value columns.
void ActivityProcessor::set_watched(const SessionTarget& target) {
  if (!target.valid()) return;
  with_db([&](MonitorDatabase& db) {
    db.action(std::string("UPDATE sessions SET watched = 1 WHERE ") + target.where(), Json::array({target.value()}));
  });
}

void ActivityProcessor::write_continued_session(const Json& user_id, const Json& machine_id, const Json& media_type,
                                                std::int64_t stopped) {
  with_db([&](MonitorDatabase& db) {
    db.transaction([&](MonitorDatabase::Transaction& tx) {
      activity::upsert_continued_session(tx, user_id, machine_id, media_type, stopped);
    });
  });
}

// Applies the rule write_session uses when it inserts, but only reads, so the answer reflects the
// last stop stored at the time of the call.
int ActivityProcessor::is_initial_stream(const Json& user_id, const Json& machine_id, const Json& media_type,
                                         std::int64_t started) {
  return with_db([&](MonitorDatabase& db) { return initial_stream_on(db, user_id, machine_id, media_type, started); });
}

}  // namespace vornix
