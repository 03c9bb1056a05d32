// The web login log of Users: one row per login attempt, the token of a
// successful one kept as its SHA-256 so that the database file never holds a
// usable login.
#include <chrono>
#include <ctime>
#include <exception>
#include <string>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/datatables.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"
#include "vornix/data/useragent.h"
#include "vornix/data/users.h"

namespace vornix {

namespace {

using registry_internal::placeholders;
using registry_internal::row_id_list;
using registry_internal::text_of;

void warn_query(std::string_view operation, const std::exception& e) {
  logger::warn("Kestrune Users :: Unable to execute database query for {}: {}.", operation, e.what());
}

// "2023-11-14T22:13:20+00:00".
std::string iso_utc(std::int64_t epoch) {
  // gmtime_r fills the caller's own tm, so two threads that write login rows at once do not share
  // a buffer as they would with gmtime.
  const std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The text takes 25 characters and the closing null for a four-digit year, which fits in 32;
  // parse_expiry reads the same shape back.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

// Reads n decimal digits starting at `at` into out, and fails on short text or on any other
// character. The length is tested before indexing, so callers may pass a position past the end.
// For "2023-11", at 5 and n 2 give 11. After a failure out may be unset or hold part of the
// number, so use it only when the result is true.
bool digits_at(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// A stored expiry: ISO date-time text with an optional fraction and a UTC
// offset ("+02:00", "Z"; none reads as UTC).
struct Expiry {
  // Seconds in UTC with the stored offset already taken out, so it compares directly with
  // clock::timestamp().
  std::int64_t epoch = 0;
  std::string shown;  // "%Y-%m-%d %H:%M:%S" in the stored offset
};

// Reads the date and time from fixed positions, then skips a fraction and applies an offset if
// there is one. Text that does not fit gives nothing, which the login table shows as no expiry.
// Whatever follows the offset is not looked at.
std::optional<Expiry> parse_expiry(std::string_view text) {
  int y, mo, d, h, mi, s;
  // The order matters: digits_at checks its own bounds, and the size test for 19 characters comes
  // before text[4] and the later separators are indexed directly.
  if (!digits_at(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits_at(text, 5, 2, mo) || text[7] != '-' ||
      !digits_at(text, 8, 2, d) || (text[10] != 'T' && text[10] != ' ') || !digits_at(text, 11, 2, h) ||
      text[13] != ':' || !digits_at(text, 14, 2, mi) || text[16] != ':' || !digits_at(text, 17, 2, s))
    return std::nullopt;
  using namespace std::chrono;
  // Built unchecked; ok() below turns down dates that do not exist, such as month 13 or February
  // 30.
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A second of 60 is let through for a leap second and simply counts on into the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // 19 is the length of "2023-11-14T22:13:20", so `at` stands on the fraction, the offset or the
  // end.
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.')
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9';) ++at;
  // "Z" or no offset at all skips the block below and leaves 0, which means UTC.
  int offset = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    // The hour digits and the length are tested before text[at + 3] is read. The colon is
    // required, so "+0200" is refused while "+02:00" is read.
    if (!digits_at(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits_at(text, at + 4, 2, om))
      return std::nullopt;
    // "+02:00" gives 7200 and "-05:30" gives -19800; the sign covers hours and minutes together.
    offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
  }
  // Days since 1970 times 86400 plus the time of day, in 64 bits because of the LL factor. For
  // "2023-11-14T22:13:20+02:00" that is 19675 days and 80000 seconds, so local is 1700000000 and
  // the epoch, less 7200, is 1699992800.
  const std::int64_t local = sys_days(ymd).time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s;
  // The shown text keeps the stored wall-clock time: the "T" becomes a space, and fraction and
  // offset are dropped.
  return Expiry{local - offset, std::string(text.substr(0, 10)) + " " + std::string(text.substr(11, 8))};
}

// These must match the aliases of the SELECT in get_datatables_user_login. has_token and
// is_current stand in for the token column and are used only to work out the page's `expiry` and
// `current`.
constexpr const char* kLoginColumns[] = {"row_id",     "timestamp",  "user_id",      "user",    "user_group",
                                         "ip_address", "host",       "user_agent",   "success", "expiry",
                                         "has_token",  "is_current", "friendly_name"};

}  // namespace

void Users::set_user_login(const LoginAttempt& a) {
  // An attempt without a user id goes on and is stored with NULL; only an id that is present but
  // not digits ends here, with no row and no log line.
  if (a.user_id && !helpers::all_digits(*a.user_id)) return;
  try {
    // Opened inside the try, so a failure to open the database is also logged instead of reaching
    // the login that is being recorded.
    MonitorDatabase db;
    // Missing optional values are stored as NULL, not as empty text. For the token this matters:
    // the other methods take `jwt_token IS NOT NULL` to mean that the row still holds a login.
    db.action(
        "INSERT INTO user_login (timestamp, user_id, user, user_group, ip_address, host, user_agent, success, "
        "expiry, jwt_token) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        Json::array({clock::timestamp(), a.user_id ? Json(helpers::cast_to_int(Json(*a.user_id))) : Json(), a.user,
                     a.user_group.empty() ? Json() : Json(a.user_group), a.ip_address, a.host, a.user_agent,
                     a.success ? 1 : 0, a.expiry ? Json(iso_utc(*a.expiry)) : Json(),
                     a.jwt_token.empty() ? Json() : Json(hashing::sha256_hex(a.jwt_token))}));
  } catch (const std::exception& e) {
    warn_query("set_login_log", e);
  }
}

Json Users::get_user_login(const std::string& jwt_token) {
  if (jwt_token.empty()) return Json::object();
  try {
    std::string query =
        "SELECT id, timestamp, user_id, user, user_group, ip_address, host, user_agent, success, expiry "
        "FROM user_login WHERE jwt_token = ?";
    Json args = Json::array({hashing::sha256_hex(jwt_token)});
    // A guest's lookup is narrowed to his own rows, so another user's token finds nothing for him.
    if (const auto guest = session::get_session_user_id()) {
      query += " AND user_id = ?";
      args.push_back(helpers::cast_to_int(Json(*guest)));
    }
    MonitorDatabase db;
    // Should several rows hold the same hash, the newest one answers.
    return db.select_single(query + " ORDER BY id DESC LIMIT 1", args);
  } catch (const std::exception& e) {
    warn_query("get_user_login", e);
    return Json::object();
  }
}

// A token takes precedence: when one is given, row_ids is not read. The rows stay in the log and
// lose only their token. True means that the statement ran, not that a row matched.
bool Users::clear_user_login_token(const std::string& jwt_token, const std::string& row_ids) {
  // A guest may end only his own logins.
  std::string own;
  // Kept apart because the condition in `own` ends both statements, so its value has to be
  // appended after the token hash or the row ids.
  Json own_args = Json::array();
  if (const auto guest = session::get_session_user_id()) {
    own = " AND user_id = ?";
    own_args.push_back(helpers::cast_to_int(Json(*guest)));
  }
  if (!jwt_token.empty()) {
    logger::debug("Kestrune Users :: Clearing user JWT token.");
    try {
      Json args = Json::array({hashing::sha256_hex(jwt_token)});
      args.insert(args.end(), own_args.begin(), own_args.end());
      MonitorDatabase db;
      db.action("UPDATE user_login SET jwt_token = NULL WHERE jwt_token = ?" + own, args);
      return true;
    } catch (const std::exception& e) {
      logger::error("Kestrune Users :: Unable to clear user JWT token: {}.", e.what());
      return false;
    }
  }
  if (!row_ids.empty()) {
    logger::debug("Kestrune Users :: Clearing JWT tokens for row_ids {}.", row_ids);
    try {
      // Parsed inside the try, so an exception over the id list gives false as well. The statement
      // gets one placeholder per id; for rows 3 and 5 and a guest 42 the bound values are 3, 5,
      // 42.
      const auto ids = row_id_list(row_ids);
      Json args = Json::array();
      for (auto id : ids) args.push_back(id);
      args.insert(args.end(), own_args.begin(), own_args.end());
      MonitorDatabase db;
      db.action("UPDATE user_login SET jwt_token = NULL WHERE id IN (" + placeholders(ids.size()) + ")" + own, args);
      return true;
    } catch (const std::exception& e) {
      logger::error("Kestrune Users :: Unable to clear JWT tokens: {}.", e.what());
      return false;
    }
  }
  return false;
}

bool Users::clear_other_user_login_tokens(const std::string& keep_token) {
  // The statements below carry no user condition and would end other people's logins, so a guest
  // is refused before the database is opened.
  if (session::get_session_user_id()) return false;
  logger::debug("Kestrune Users :: Clearing every other user JWT token.");
  try {
    MonitorDatabase db;
    // The kept token is compared by its hash, as the column holds nothing else. If no row holds
    // that hash, all the tokens are cleared.
    if (keep_token.empty())
      db.action("UPDATE user_login SET jwt_token = NULL WHERE jwt_token IS NOT NULL");
    else
      db.action("UPDATE user_login SET jwt_token = NULL WHERE jwt_token IS NOT NULL AND jwt_token != ?",
                Json::array({hashing::sha256_hex(keep_token)}));
    return true;
  } catch (const std::exception& e) {
    logger::error("Kestrune Users :: Unable to clear JWT tokens: {}.", e.what());
    return false;
  }
}

std::optional<Json> Users::get_datatables_user_login(const std::string& user_id, const std::string& jwt_token,
                                                     const Json& kwargs) {
  const auto guest = session::get_session_user_id();
  if (guest && !session::allow_session_user(Json(user_id))) return datatables::empty_table_page();
  std::string filter;
  // The first placeholder stands in the SELECT list, ahead of the WHERE clause, so the token hash
  // must be bound first and a user id after it. Without a token NULL is bound, and a comparison
  // with NULL is true for no row.
  Json args = Json::array({jwt_token.empty() ? Json() : Json(hashing::sha256_hex(jwt_token))});
  // A guest is filtered by his session's id and not by the argument, so the query stays on his
  // rows whatever user_id was let through above.
  if (guest) {
    filter = " WHERE user_login.user_id = ?";
    args.push_back(helpers::cast_to_int(Json(*guest)));
  } else if (!user_id.empty()) {
    // Not digits: no user's rows.
    if (!helpers::all_digits(user_id)) return datatables::empty_table_page();
    filter = " WHERE user_login.user_id = ?";
    args.push_back(helpers::cast_to_int(Json(user_id)));
  }

  // The token column itself is never selected: a search or sort over the
  // page's columns must not reach it.
  datatables::SspQuery query;
  query.table_name = "user_login";
  for (const char* c : kLoginColumns) query.columns.emplace_back(c);
  query.main_query = datatables::SqlClause{
      "SELECT user_login.id AS row_id, user_login.timestamp AS timestamp, user_login.user_id AS user_id, "
      "user_login.user AS user, user_login.user_group AS user_group, user_login.ip_address AS ip_address, "
      "user_login.host AS host, user_login.user_agent AS user_agent, user_login.success AS success, "
      "user_login.expiry AS expiry, (user_login.jwt_token IS NOT NULL) AS has_token, "
      "(user_login.jwt_token IS NOT NULL AND user_login.jwt_token = ?) AS is_current, "
      "COALESCE(CASE WHEN TRIM(COALESCE(users.friendly_name, '')) = '' THEN users.username "
      "ELSE users.friendly_name END, user_login.user) AS friendly_name "
      "FROM user_login LEFT OUTER JOIN users ON user_login.user_id = users.user_id" +
          filter,
      args};
  // row_id is unique, so rows that tie in the requested order still have a fixed order from one
  // page to the next.
  query.tie_break = {{"row_id", true}};
  try {
    DataTables engine;
    const auto result = engine.ssp_query(query, kwargs);
    if (!result) return std::nullopt;
    // Taken once, so that all rows of the page are measured against the same moment.
    const std::int64_t now = clock::timestamp();
    Json rows = Json::array();
    for (const auto& row : result->result) {
      const auto parsed = useragent::parse(json::str(row, "user_agent"));
      const Json& stored_expiry = json::field(row, "expiry");
      // Clearing a token leaves the expiry text in the row, so the text alone does not show a live
      // login; the token has to be there too.
      const bool active = json::integer(row, "has_token") != 0 && !stored_expiry.is_null();
      Json expiry;
      // The expiry stays null when the text cannot be read or the time is not later than now; an
      // expiry equal to now counts as past.
      if (active)
        if (const auto e = parse_expiry(text_of(stored_expiry)); e && e->epoch > now) expiry = e->shown;
      rows.push_back({{"row_id", json::field(row, "row_id")},
                      {"timestamp", json::field(row, "timestamp")},
                      {"user_id", json::field(row, "user_id")},
                      {"user_group", json::field(row, "user_group")},
                      {"ip_address", json::field(row, "ip_address")},
                      {"host", json::field(row, "host")},
                      {"user_agent", json::field(row, "user_agent")},
                      {"os", parsed.os},
                      {"browser", parsed.browser},
                      {"success", json::field(row, "success")},
                      {"expiry", expiry},
                      {"current", active && json::integer(row, "is_current") != 0},
                      {"friendly_name", json::field(row, "friendly_name")}});
    }
    // Has to run before the rows are moved into the page.
    session::friendly_name_to_username(rows);
    return datatables::table_page(*result, std::move(rows));
  } catch (const std::exception& e) {
    warn_query("get_datatables_user_login", e);
    return std::nullopt;
  }
}

bool Users::delete_login_log() {
  // As with clear_other_user_login_tokens, the delete has no user condition, so a guest is turned
  // away.
  if (session::get_session_user_id()) return false;
  logger::info("Kestrune Users :: Clearing login logs from database.");
  try {
    {
      // The inner block closes this connection before compact() starts. An exception from
      // compact() also returns false, although the DELETE has run by then.
      MonitorDatabase db;
      db.action("DELETE FROM user_login");
    }
    // The freed pages go back to the file system; VACUUM runs outside
    // db_lock on a connection of its own, so other requests go on meanwhile.
    database::compact();
    return true;
  } catch (const std::exception& e) {
    warn_query("delete_login_log", e);
    return false;
  }
}

}  // namespace vornix
