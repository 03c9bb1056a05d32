// The notification and newsletter logs: their table pages and their clears.
#include <string>
#include <vector>

#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/data/datafactory.h"

namespace vornix {

namespace {

struct LogTable {
  std::string_view table;
  std::string_view operation;  // the name in the failure line
  // These names serve twice: prefixed with the table in the query, and bare as the fields of each
  // row handed out.
  std::vector<std::string_view> columns;
  bool html_breaks;  // body_text line breaks as "<br />"
};

const LogTable kNotifyLog{"notify_log",
                          "get_notification_log",
                          {"id", "timestamp", "session_key", "rating_key", "user_id", "user", "notifier_id", "agent_id",
                           "agent_name", "notify_action", "subject_text", "body_text", "success"},
                          true};

const LogTable kNewsletterLog{"newsletter_log",
                              "get_newsletter_log",
                              {"id", "timestamp", "newsletter_id", "agent_id", "agent_name", "notify_action",
                               "subject_text", "body_text", "start_date", "end_date", "uuid", "success"},
                              false};

// CR LF first, so that the pair gives one break, then every lone LF.
std::string html_breaks(std::string text) {
  std::string out;
  // Only a starting size: each break adds more characters than it replaces, so the text may still
  // grow.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound is tested before the next character is read, for a text that ends in CR. A CR
    // without LF is copied as it is: "a\r\nb\nc\rd" gives "a<br />b<br />c\rd".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += "<br />";
      // Steps over the LF of the pair, which would otherwise add a second break.
      ++i;
    } else if (text[i] == '\n') {
      out += "<br />";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Both log pages are built here, the LogTable supplying all that differs between them. Nothing is
// returned when the engine gives no result or something throws; only a throw is logged here.
std::optional<Json> log_page(const LogTable& log, const Json& kwargs) {
  datatables::SspQuery query;
  query.table_name = std::string(log.table);
  // Gives names such as "notify_log.id".
  for (auto c : log.columns) query.columns.push_back(std::string(log.table) + "." + std::string(c));
  try {
    DataTables engine;
    const auto result = engine.ssp_query(query, kwargs);
    if (!result) return std::nullopt;
    Json data = Json::array();
    for (const auto& row : result->result) {
      Json out = Json::object();
      for (auto c : log.columns) out[std::string(c)] = json::field(row, c);
      if (log.html_breaks) {
        const Json& body = json::field(row, "body_text");
        // Replaces the raw body_text that the column loop has just copied, so it must come after
        // that loop. A body that is not text, such as null, becomes "".
        out["body_text"] = html_breaks(body.is_string() ? body.get<std::string>() : std::string());
      }
      data.push_back(std::move(out));
    }
    // Only the rows are replaced by the rebuilt ones; the rest of the page is made from the
    // engine's result.
    return datatables::table_page(*result, std::move(data));
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for {}: {}.", log.operation, e.what());
    return std::nullopt;
  }
}

// table is joined into the SQL as it stands, so callers must pass a fixed name, as the two below
// do. operation and what appear only in log lines.
bool clear_log(std::string_view table, std::string_view operation, std::string_view what) {
  logger::info("Kestrune DataFactory :: Clearing {} logs from database.", what);
  try {
    MonitorDatabase db;
    db.action("DELETE FROM " + std::string(table));
    // DELETE leaves the freed pages inside the SQLite file; VACUUM rebuilds the file without them.
    // SQLite refuses VACUUM within a transaction, so the two statements must not be wrapped in
    // one.
    db.action("VACUUM");
    return true;
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for {}: {}.", operation, e.what());
    return false;
  }
}

}  // namespace

std::optional<Json> DataFactory::get_notification_log(const Json& kwargs) { return log_page(kNotifyLog, kwargs); }

std::optional<Json> DataFactory::get_newsletter_log(const Json& kwargs) { return log_page(kNewsletterLog, kwargs); }

bool DataFactory::delete_notification_log() {
  return clear_log("notify_log", "delete_notification_log", "notification");
}

bool DataFactory::delete_newsletter_log() { return clear_log("newsletter_log", "delete_newsletter_log", "newsletter"); }

}  // namespace vornix
