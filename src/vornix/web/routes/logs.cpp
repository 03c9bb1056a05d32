// The logs page and its routes, and the synced-items page.
#include "vornix/web/routes/logs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/users.h"
#include "vornix/pms/log_reader.h"
#include "vornix/pms/plextv.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/route_args.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webcontext.h"

namespace vornix::web {

namespace fs = std::filesystem;

namespace log_viewer {

namespace {

// Angle brackets become entities as the file is parsed, so the stored messages can carry parse's
// own "<br>" and "&nbsp;" markup beside log text whose tags are inert. The reserve is only a
// starting size, since each replaced bracket grows the text by three bytes.
std::string sanitized(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// "2024-05-01 12:00:00": the logger's time stamp, and nothing else, before
// the first " - ".
bool is_time(std::string_view t) {
  // Each 'd' stands for one digit and every other character must match itself. Only the shape is
  // checked, not the ranges, so "2024-99-99 99:99:99" passes while "2024-5-01 12:00:00" fails on
  // its length.
  static constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd";
  if (t.size() != shape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    // The cast matters: isdigit is undefined for negative values, which bytes above 0x7f become
    // where char is signed.
    const bool digit = std::isdigit(static_cast<unsigned char>(t[i])) != 0;
    if (shape[i] == 'd' ? !digit : t[i] != shape[i]) return false;
  }
  return true;
}

// Returns a view into the caller's text, so the result must not outlive it. A string of blanks
// alone comes back empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Recognises the head of an entry: time, " - ", level, " ::", a part that is skipped, " : ",
// message. In "2024-05-01 12:00:00 - INFO :: MainThread : Started" the marks are found at 19, 26
// and 40, giving level "INFO" and message "Started". All three are located before anything is
// written, so a line that fails leaves the entry untouched.
bool starts_entry(std::string_view line, Entry& entry) {
  const auto dash = line.find(" - ");
  if (dash == std::string_view::npos || !is_time(line.substr(0, dash))) return false;
  // Each search begins after the previous mark, so a " - " or " : " inside the message cannot
  // shift the fields.
  const auto level_end = line.find(" ::", dash + 3);
  if (level_end == std::string_view::npos) return false;
  const auto colon = line.find(" : ", level_end + 3);
  if (colon == std::string_view::npos) return false;
  entry.time = std::string(line.substr(0, dash));
  // The level may be padded with blanks before the "::"; trimming lets level_rank compare it
  // exactly.
  entry.level = std::string(trimmed(line.substr(dash + 3, level_end - dash - 3)));
  entry.message = sanitized(line.substr(colon + 3));
  return true;
}

// A continuation line: two "&nbsp;" per leading blank, then the rest.
std::string continuation(std::string_view line) {
  // A tab counts as one blank, the same as a space.
  std::size_t blanks = 0;
  while (blanks < line.size() && (line[blanks] == ' ' || line[blanks] == '\t')) ++blanks;
  std::string out;
  for (std::size_t i = 0; i < 2 * blanks; ++i) out += "&nbsp;";
  // Only the remainder is sanitized; the indentation markup is already final.
  return out + sanitized(line.substr(blanks));
}

// The position in the list is the severity, so the names must stay in ascending order. Matching is
// exact and case-sensitive, and anything else gives -1: table reads that as "no floor" for the
// query and as below every floor for an entry.
int level_rank(std::string_view level) {
  static constexpr std::string_view names[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
  for (int i = 0; i < 4; ++i)
    if (level == names[i]) return i;
  return -1;
}

// Case-insensitive substring test, folding byte by byte through tolower; an empty needle matches
// everything.
bool contains_folded(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

}  // namespace

// Splits the text into lines and folds those that do not open an entry into the entry before them,
// so a multi-line trace stays one row. A final newline adds no empty entry, but a blank line in
// the middle adds a "<br>" to the message above it.
Entries parse(std::string_view text) {
  Entries out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The line is cut off the front before it is examined, and without a newline the whole
    // remainder goes, so every pass shortens the text and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Removes the carriage return of a CRLF ending; the file is read in binary mode, so nothing
    // has dropped it earlier.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Entry entry;
    if (starts_entry(line, entry)) {
      out.push_back(std::move(entry));
    } else if (!out.empty()) {
      out.back().message.append("<br>").append(continuation(line));
    } else {
      // Nothing to continue (the head of a file cut by hand): its own entry.
      out.push_back({"", "", continuation(line)});
    }
  }
  return out;
}

// Filters, sorts and then cuts out one page, in that order, so that paging runs over the filtered
// and sorted rows. recordsFiltered counts the rows kept before paging, and recordsTotal counts
// every entry.
Json table(const Entries& entries, const Query& query) {
  // Pointers spare copying the entries during the sort; they point into the caller's list, which
  // must stay alive and unchanged until the rows are copied into the JSON.
  std::vector<const Entry*> kept;
  kept.reserve(entries.size());
  const int floor = level_rank(query.log_level);
  for (const Entry& e : entries) {
    // With "WARNING" asked for, the floor is 2 and DEBUG (0) and INFO (1) drop out. Entries
    // without a level, such as the orphaned head of a file, rank -1 and drop out under any valid
    // floor; an empty or unknown query level gives a floor of -1 and filters nothing.
    if (floor >= 0 && level_rank(e.level) < floor) continue;
    if (!query.search.empty() && !contains_folded(e.time, query.search) && !contains_folded(e.level, query.search) &&
        !contains_folded(e.message, query.search))
      continue;
    kept.push_back(&e);
  }
  // Columns arrive as text in the order of the rows built below: 0 is time, 1 message, 2 level by
  // this choice, and any other value sorts by time.
  const auto key = query.order_column == "1"   ? &Entry::message
                   : query.order_column == "2" ? &Entry::level
                                               : &Entry::time;
  // Time stamps have a fixed width with the largest unit first, so comparing them as strings is
  // chronological. Stability keeps entries of the same second in file order.
  std::stable_sort(kept.begin(), kept.end(), [key](const Entry* a, const Entry* b) { return a->*key < b->*key; });
  // Reversing the whole list, rather than sorting with the opposite comparison, also turns ties
  // around, so within one second the later line comes first.
  if (query.order_dir == "desc") std::reverse(kept.begin(), kept.end());

  Json data = Json::array();
  const auto size = static_cast<std::int64_t>(kept.size());
  const std::int64_t from = std::clamp<std::int64_t>(query.start, 0, size);
  // Taking the minimum against the rows left avoids adding a huge length to the start, which could
  // overflow. With 30 rows, start 20 and length 25 the page runs from 20 to 20 + min(25, 10) = 30.
  // A start past the end was clamped to the size and gives an empty page.
  const std::int64_t to = query.length < 0 ? size : from + std::min(query.length, size - from);
  for (std::int64_t i = from; i < to; ++i) {
    const Entry& e = *kept[static_cast<std::size_t>(i)];
    data.push_back(Json::array({e.time, e.level, e.message}));
  }
  return {{"recordsFiltered", kept.size()}, {"recordsTotal", entries.size()}, {"data", std::move(data)}};
}

namespace {

// One parsed file together with the size and modification time it had; both must still match for
// the parse to be reused.
struct Kept {
  std::uintmax_t size = 0;
  fs::file_time_type mtime{};
  std::shared_ptr<const Entries> entries;
};

// Guards g_kept alone. It is not held while a file is read and parsed, so a slow read of one log
// does not block requests for another.
std::mutex g_kept_mu;
std::map<std::string, Kept> g_kept;  // by path: only the three log files are read here
// Counts real parses; answers from the cache leave it unchanged.
std::atomic<std::uint64_t> g_parses{0};

}  // namespace

// Returns the parsed entries of a file, reusing the last parse while size and time are unchanged.
// Null means the file could not be examined or read; an empty file gives an empty list instead.
// The shared pointer lets a caller go on using its entries after another thread has replaced them
// in the cache.
std::shared_ptr<const Entries> read_file(const std::string& path) {
  std::error_code ec;
  // The error_code overloads make a missing file an ordinary null result instead of an exception.
  const auto size = fs::file_size(path, ec);
  if (ec) return nullptr;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return nullptr;
  {
    std::lock_guard g(g_kept_mu);
    if (auto it = g_kept.find(path); it != g_kept.end() && it->second.size == size && it->second.mtime == mtime)
      return it->second.entries;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return nullptr;
  auto entries = std::make_shared<const Entries>(parse(text.str()));
  ++g_parses;
  // Keyed by what was seen before the read: a line written meanwhile makes
  // the next call parse again rather than keep a parse without it.
  std::lock_guard g(g_kept_mu);
  // Two threads that miss together both parse, and the later store wins; each still returns its
  // own complete list.
  g_kept[path] = {size, mtime, entries};
  return entries;
}

std::uint64_t parse_count() { return g_parses.load(); }

}  // namespace log_viewer

namespace routes {

namespace {

// Fills in the part every route has; callers set the optional fields, such as the API names or the
// required arguments, on the returned value before adding it to the list.
Route row(std::string name, Access access, Output output, Handler handler, bool post_only = false) {
  Route r;
  r.name = std::move(name);
  r.access = access;
  r.output = output;
  r.post_only = post_only;
  r.handler = std::move(handler);
  return r;
}

Response text_response(int status, std::string body, const char* type = "text/plain;charset=utf-8") {
  Response out;
  out.status = status;
  out.content_type = type;
  out.body = std::move(body);
  return out;
}

Json result(bool success, const std::string& message) {
  return {{"result", success ? "success" : "error"}, {"message", message}};
}

// Maps the request's word to one of three fixed file names, and an absent or unknown word to the
// main log. The caller's text therefore never becomes part of a path, which also keeps the cache
// in read_file to three entries.
std::string chosen_log(const Call& call) {
  const std::string logfile = call.arg("logfile").value_or("");
  return logfile == "kestrune_api"     ? logger::FILENAME_API
         : logfile == "plex_websocket" ? logger::FILENAME_PLEX_WEBSOCKET
                                       : logger::FILENAME;
}

std::string log_path(const std::string& name) { return (fs::path(CONFIG->get_str("LOG_DIR")) / name).string(); }

// Being noreturn lets whole end in a call to it without a return statement.
[[noreturn]] void bad(const std::string& what) { throw HttpError(400, what); }

// Accepts a JSON integer or a string that is an integer to its last character, since table
// requests may carry either. "25" gives 25; "25x" stops after two of three characters and ends in
// a 400, as do an empty string and a number too large for stoll, whose exceptions are swallowed on
// the way there.
std::int64_t whole(const Json& v, const char* name) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      const long long n = std::stoll(s, &used);
      if (used == s.size()) return n;
    } catch (const std::exception&) {
    }
  }
  bad(fmt::format("Invalid {}: {}", name, v.dump()));
}

// Builds the table query from log_level and json_data. A missing or null json_data leaves the
// Query defaults, whereas one that is present but not an object, or a string that does not parse
// to one, is answered with a 400.
log_viewer::Query viewer_query(const Call& call) {
  log_viewer::Query q;
  q.log_level = call.arg("log_level").value_or("");
  const auto it = call.kwargs.find("json_data");
  if (it == call.kwargs.end() || it->is_null()) return q;
  // A copy, because the lookups of "order" and "search" below use the non-const operator[], which
  // inserts a null for a missing key, and the call's own arguments are const.
  Json request = *it;
  if (request.is_string()) request = json::parse_or_null(request.get_ref<const std::string&>());
  if (!request.is_object()) bad("Invalid json_data: not a table request.");
  if (request.contains("start")) q.start = whole(request["start"], "start");
  if (request.contains("length")) q.length = whole(request["length"], "length");
  // A length of -1 means all rows to table, so it is the one negative value let through.
  if (q.start < 0 || q.length < -1) bad("Invalid json_data: start below 0 or length below -1.");
  // Only the first ordering is used; further ones are ignored, and a missing or malformed order
  // leaves the defaults.
  if (const auto& order = request["order"]; order.is_array() && !order.empty() && order[0].is_object()) {
    const Json& first = order[0];
    // Turned into text because table compares the column with "1" and "2".
    if (first.contains("column")) q.order_column = json::to_text(first["column"], "");
    if (first.contains("dir") && first["dir"].is_string()) q.order_dir = first["dir"].get<std::string>();
  }
  if (const auto& search = request["search"]; search.is_object() && search["value"].is_string())
    q.search = search["value"].get<std::string>();
  else if (search.is_string())
    q.search = search.get<std::string>();
  return q;
}

// The query is checked first, so a malformed request gets its 400 even if the log is unreadable.
// An unreadable log gives an empty table and a warning, not an error reply. The local shared
// pointer keeps the entries alive while table points into them.
Json get_log(const Call& call) {
  const log_viewer::Query query = viewer_query(call);
  const auto entries = log_viewer::read_file(log_path(chosen_log(call)));
  if (!entries) {
    logger::warn("Unable to retrieve data for get_log.");
    return log_viewer::table({}, query);
  }
  return log_viewer::table(*entries, query);
}

// Upper-cases the first byte and lower-cases all the others, so "sCANNER" becomes "Scanner".
std::string capitalised(std::string s) {
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(s[i]))
                                    : std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// Returns the tail of a Plex log, or an error result when no folder is set or no lines come back.
// A non-empty log_type overrides logfile: "scanner" selects "Plex Media Scanner". An empty file
// and a missing one get the same "not found" reply.
Json get_plex_log(const Call& call) {
  if (CONFIG->get_str("PMS_LOGS_FOLDER").empty()) return result(false, "Plex log folder not set in the settings.");
  std::string name = call.arg("logfile").value_or("");
  if (const auto log_type = call.arg("log_type"); log_type && !log_type->empty())
    name = "Plex Media " + capitalised(*log_type);
  // The configured line cap applies only when the request names no window; an explicit window
  // replaces it and may be larger.
  std::int64_t window = CONFIG->get_int("PMS_LOGS_LINE_CAP");
  if (const auto w = call.arg("window"); w && !w->empty()) {
    window = whole(Json(*w), "window");
    if (window < 0) bad("Invalid window: " + *w);
  }
  const std::optional<Json> lines = log_reader::get_log_tail(window, true, name);
  if (lines && lines->is_array() && !lines->empty()) return {{"data", *lines}};
  const std::string shown = name.empty() ? "Plex Media Server" : name;
  logger::warn("Unable to retrieve Plex log file '{}'.", shown);
  return result(false, fmt::format("Plex log file '{}.log' not found.", shown));
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid.
const TableShape& notification_log_shape() {
  static const TableShape shape{{{"timestamp", true, true},
                                 {"notifier_id", true, true},
                                 {"agent_name", true, true},
                                 {"notify_action", true, true},
                                 {"subject_text", true, true},
                                 {"body_text", true, true}},
                                "timestamp",
                                {"id", "timestamp", "session_key", "rating_key", "user_id", "user", "notifier_id",
                                 "agent_id", "agent_name", "notify_action", "subject_text", "body_text", "success"}};
  return shape;
}

const TableShape& newsletter_log_shape() {
  static const TableShape shape{{{"timestamp", true, true},
                                 {"newsletter_id", true, true},
                                 {"agent_name", true, true},
                                 {"notify_action", true, true},
                                 {"subject_text", true, true},
                                 {"body_text", true, true},
                                 {"start_date", true, true},
                                 {"end_date", true, true},
                                 {"uuid", true, true}},
                                "timestamp",
                                {"id", "timestamp", "newsletter_id", "agent_id", "agent_name", "notify_action",
                                 "subject_text", "body_text", "start_date", "end_date", "uuid", "success"}};
  return shape;
}

// Lists synced items, optionally for one machine or user. No answer and an empty list both give an
// empty data array, so the page's table still has something to draw.
Json get_sync(const Call& call) {
  SyncedItemsQuery query;
  query.machine_id = call.arg("machine_id").value_or("");
  std::optional<std::string> user_id;
  // The text "null" counts as no user filter, so it must be caught before id_arg reads the value
  // as an id.
  if (call.arg("user_id") != std::optional<std::string>("null")) user_id = id_arg(call, "user_id");
  // A guest sees his own items whatever he asked for.
  if (const auto own = viewer::get_session_user_id()) user_id = own;
  if (user_id) query.user_id_filter = *user_id;
  // The administrator's token reads the server's sync lists, also for a guest.
  std::optional<Json> items = PlexTV(CONFIG->get_str("PMS_TOKEN")).get_synced_items(query);
  if (!items || !items->is_array() || items->empty()) {
    logger::warn("Unable to retrieve data for get_sync.");
    return {{"data", Json::array()}};
  }
  return {{"data", std::move(*items)}};
}

Json delete_sync_rows(const Call& call) {
  const std::string client_id = call.arg("client_id").value_or("");
  const std::string sync_id = call.arg("sync_id").value_or("");
  // Both ids are needed, so a request lacking either is refused before plex.tv is contacted.
  if (client_id.empty() || sync_id.empty()) return result(false, "Missing client ID and sync ID.");
  const bool done = PlexTV(CONFIG->get_str("PMS_TOKEN")).delete_sync(client_id, sync_id);
  return result(done, done ? "Synced item deleted successfully." : "Failed to delete synced item.");
}

// The reason for a failure goes to the log only; the reply just names the file.
Json delete_logs(const Call& call) {
  const std::string name = chosen_log(call);
  std::string error;
  if (logger::clear_file(CONFIG->get_str("LOG_DIR"), name, error)) {
    logger::info("Cleared the {} file.", name);
    return result(true, fmt::format("Cleared the {} file.", name));
  }
  logger::error("Failed to clear the {} file: {}.", name, error);
  return result(false, fmt::format("Failed to clear the {} file.", name));
}

// Flips the verbose flag, stores it, and sets the logger up again. It never returns a value: the
// closing redirect to the logs page is thrown as an exception.
Json toggle_verbose(const Call&) {
  const bool verbose = !VERBOSE.load();
  VERBOSE = verbose;
  CONFIG->set_setting("VERBOSE_LOGS", verbose ? 1 : 0);
  // A failed save is only warned about; the switch still holds in this process.
  if (!CONFIG->write()) logger::warn("Unable to save the configuration after the verbose switch.");
  (void)logger::initLogger(!QUIET.load(), CONFIG->get_str("LOG_DIR"), verbose);
  logger::info("Verbose toggled, set to {}", verbose ? "True" : "False");
  logger::debug("If you read this message, debug logging is available");
  throw HttpRedirect(get_http_root() + "logs");
}

// What a page's script says goes into one log line: control characters
// become blanks and each field is cut at a bound, so a page cannot forge
// lines or fill the disk.
constexpr std::size_t kJsFieldBytes = 1024;
// Counted per login in js_error_allowed, not over all logins together.
constexpr int kJsErrorsPerMinute = 30;

// Cuts first, then blanks out control characters, so the result never exceeds kJsFieldBytes.
std::string js_field(std::string_view text) {
  if (text.size() > kJsFieldBytes) {
    std::size_t cut = kJsFieldBytes;
    // Not inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return out;
}

// Without a slash the whole text is returned; a trailing slash gives an empty string.
std::string last_segment(std::string_view text) {
  const auto slash = text.rfind('/');
  return std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
}

// At most kJsErrorsPerMinute lines a minute for one login.
bool js_error_allowed() {
  static std::mutex mu;
  static std::map<std::string, std::pair<clock::MonoTime, int>> windows;
  const auto* ctx = current_request();
  // Requests without a login object all share this one key, and so one allowance.
  std::string key = "-";
  if (ctx && ctx->login.is_object())
    key = ctx->login_token.empty() ? json::to_text(ctx->login.value("user_id", Json()), "") : ctx->login_token;
  const auto now = clock::monotonic();
  std::lock_guard g(mu);
  // Expired windows of all logins are dropped on every call. This both resets the caller's own
  // count and keeps the map to logins seen in about the last minute.
  for (auto it = windows.begin(); it != windows.end();)
    it = now - it->second.first >= std::chrono::minutes(1) ? windows.erase(it) : std::next(it);
  auto& [since, count] = windows.try_emplace(key, now, 0).first->second;
  return ++count <= kJsErrorsPerMinute;
}

// The allowance is checked before any field is read, so a refused report writes nothing to the
// log.
Reply log_js_errors(const Call& call) {
  if (!js_error_allowed()) return text_response(429, "Too many js errors.");
  const std::string page = last_segment(js_field(call.arg("page").value_or("")));
  // Escaped after the cut, so an entity can never be split, though the escaped text may be longer
  // than the bound.
  const std::string message = helpers::escape_html(js_field(call.arg("message").value_or("")));
  std::string file = last_segment(js_field(call.arg("file").value_or("")));
  // Drops a query string, turning "app.js?v=3" into "app.js"; without a '?' find returns npos and
  // the name stays whole.
  file = file.substr(0, file.find('?'));
  const std::string line = js_field(call.arg("line").value_or(""));
  logger::error("WebUI :: /{} : {}. ({}:{})", page, message, file, line);
  return text_response(200, "js error logged.");
}

// Sends the whole chosen log as one preformatted block, read afresh and not through the cache in
// read_file. A file that cannot be read is reported in the text, still with status 200.
Reply log_file(const Call& call) {
  std::ifstream in(log_path(chosen_log(call)), std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) return text_response(200, "Log file not found.", "text/html;charset=utf-8");
  return text_response(200, "<pre>" + helpers::escape_html(text.str()) + "</pre>", "text/html;charset=utf-8");
}

// The columns and rows are spliced into text that already holds the outer quotes or braces. That
// is why callers pass columns without the first and last quote, as in timestamp", "notifier_id",
// "agent_name.
std::string table_help(const char* summary, const char* columns, const char* rows) {
  return api2::help_text(
      summary, {},
      {fmt::format("order_column (str):     \"{}\"", columns), "order_dir (str):        \"desc\" or \"asc\"",
       "start (int):            Row to start from, 0", "length (int):           Number of items to return, 25",
       "search (str):           A string to search for"},
      fmt::format("json:\n    {{\"draw\": 1,\n     \"recordsTotal\": 1000,\n     \"recordsFiltered\": 250,\n"
                  "     \"data\":\n        [{{{}}},\n         {{...}},\n         {{...}}\n         ]\n     }}",
                  rows));
}

}  // namespace

// Builds the route list; each handler here is a thin wrapper that turns the helpers' Json into a
// Reply.
std::vector<Route> log_routes() {
  std::vector<Route> out;

  out.push_back(row("sync", Access::any_login, Output::page, [](const Call&) -> Reply {
    return Json(serve_template("sync.html", {{"title", "Synced Items"}}));
  }));
  Route sync = row("get_sync", Access::any_login, Output::json, [](const Call& c) -> Reply { return get_sync(c); });
  sync.sanitize_out = true;
  out.push_back(std::move(sync));
  out.push_back(row(
      "delete_sync_rows", Access::admin, Output::json, [](const Call& c) -> Reply { return delete_sync_rows(c); },
      true));

  out.push_back(row("logs", Access::admin, Output::page, [](const Call&) -> Reply {
    Json files = Json::array();
    for (const std::string& name : log_reader::list_plex_logs()) files.push_back(name);
    return Json(serve_template("logs.html", {{"title", "Log"}, {"plex_log_files", std::move(files)}}));
  }));
  out.push_back(row("get_log", Access::admin, Output::json, [](const Call& c) -> Reply { return get_log(c); }));

  Route plex = row("get_plex_log", Access::admin, Output::json, [](const Call& c) -> Reply { return get_plex_log(c); });
  plex.api_names = {"get_plex_log"};
  plex.api_help = api2::help_text("Get the Plex Media Server logs.", {},
                                  {"window (int):           The number of tail lines to return",
                                   "logfile (str):          The name of the Plex log file,",
                                   "                        e.g. \"Plex Media Server\", \"Plex Media Scanner\""},
                                  "json:\n    [\"2016-05-08 19:07:36\", \"DEBUG\", \"Auth: Came in with a super-token, "
                                  "authorization succeeded.\"],\n"
                                  "    [...],\n    [...]");
  out.push_back(std::move(plex));

  // The query gives no value on failure, which becomes a table-shaped failure reply rather than an
  // exception.
  Route notes = row("get_notification_log", Access::admin, Output::json, [](const Call& call) -> Reply {
    auto page = DataFactory().get_notification_log(table_kwargs(call, notification_log_shape()));
    if (!page) return table_failure("Unable to retrieve notification logs.");
    return std::move(*page);
  });
  notes.sanitize_out = true;
  notes.api_names = {"get_notification_log"};
  notes.api_help = table_help("Get the data on the Kestrune notification logs table.",
                              "timestamp\", \"notifier_id\", \"agent_name\", \"notify_action\",\n"
                              "                         \"subject_text\", \"body_text",
                              "\"id\": 1000, \"timestamp\": 1462253821, \"session_key\": 40, \"rating_key\": 2, "
                              "\"user_id\": 133788, \"user\": \"DrukenDwarfMan\", \"notifier_id\": 1, "
                              "\"agent_id\": 13, \"agent_name\": \"telegram\", \"notify_action\": \"on_play\", "
                              "\"subject_text\": \"Kestrune (Winterfell-Server)\", \"body_text\": \"Game of Thrones - "
                              "S06E01 - The Red Woman\", \"success\": 1");
  out.push_back(std::move(notes));

  Route letters = row("get_newsletter_log", Access::admin, Output::json, [](const Call& call) -> Reply {
    auto page = DataFactory().get_newsletter_log(table_kwargs(call, newsletter_log_shape()));
    if (!page) return table_failure("Unable to retrieve newsletter logs.");
    return std::move(*page);
  });
  letters.sanitize_out = true;
  letters.api_names = {"get_newsletter_log"};
  letters.api_help = table_help("Get the data on the Kestrune newsletter logs table.",
                                "timestamp\", \"newsletter_id\", \"agent_name\", \"notify_action\",\n"
                                "                         \"subject_text\", \"start_date\", \"end_date\", \"uuid",
                                "\"id\": 21, \"timestamp\": 1462253821, \"newsletter_id\": 1, \"agent_id\": 0, "
                                "\"agent_name\": \"recently_added\", \"notify_action\": \"on_cron\", "
                                "\"subject_text\": \"Recently Added to Plex (Winterfell-Server)!\", \"body_text\": "
                                "\"View Newsletter\", \"start_date\": \"2018-05-24\", \"end_date\": \"2018-05-30\", "
                                "\"uuid\": \"7fe4g65i\", \"success\": 1");
  out.push_back(std::move(letters));

  // Adds one admin-only, POST-only route that empties a log table. It captures the list by
  // reference, so it may be used only inside this function. The two messages are kept as bare
  // pointers in the handler, so they must be string literals or live as long as the route.
  const auto clearing = [&out](const char* name, const char* summary, std::function<bool()> clear, const char* done,
                               const char* failed) {
    Route r = row(
        name, Access::admin, Output::json,
        [clear = std::move(clear), done, failed](const Call&) -> Reply {
          const bool ok = clear();
          return result(ok, ok ? done : failed);
        },
        true);
    r.api_names = {name};
    r.api_help = api2::help_text(summary, {}, {}, "json:\n    None");
    out.push_back(std::move(r));
  };
  clearing(
      "delete_notification_log", "Delete the Kestrune notification logs.",
      [] { return DataFactory().delete_notification_log(); }, "Cleared notification logs.",
      "Failed to clear notification logs.");
  clearing(
      "delete_newsletter_log", "Delete the Kestrune newsletter logs.",
      [] { return DataFactory().delete_newsletter_log(); }, "Cleared newsletter logs.",
      "Failed to clear newsletter logs.");
  clearing(
      "delete_login_log", "Delete the Kestrune login logs.", [] { return Users().delete_login_log(); },
      "Cleared login logs.", "Failed to clear login logs.");

  out.push_back(row(
      "delete_logs", Access::admin, Output::json, [](const Call& c) -> Reply { return delete_logs(c); }, true));
  out.push_back(row(
      "toggleVerbose", Access::admin, Output::json, [](const Call& c) -> Reply { return toggle_verbose(c); }, true));

  Route js = row("log_js_errors", Access::any_login, Output::raw, log_js_errors, true);
  js.required = {"page", "message", "file", "line"};
  out.push_back(std::move(js));
  out.push_back(row("logFile", Access::admin, Output::raw, log_file));
  return out;
}

}  // namespace routes

}  // namespace vornix::web
