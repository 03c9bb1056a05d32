// The API's own commands: logs, settings, raw SQL, backups, restart and
// update; and the table-request builder of the table commands.
#include <sys/stat.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"
#include "vornix/notify/mobile_app.h"
#include "vornix/notify/newsletter_handler.h"
#include "vornix/notify/newsletters.h"
#include "vornix/notify/notification_handler.h"
#include "vornix/notify/notifiers.h"
#include "vornix/pms/plextv.h"
#include "vornix/web/api2.h"
#include "vornix/web/api2_internal.h"
#include "vornix/web/routes/images.h"

namespace vornix::web::api2 {

namespace fs = std::filesystem;

namespace {

// ICU's time limit counts match steps in units of roughly a millisecond;
// the whole filter also stops at a wall-clock limit.
constexpr int kRegexStepLimit = 1000;
// Checked between entries, so the filter can overrun this by the one match already running, which
// the step limit ends.
constexpr auto kRegexTotalLimit = std::chrono::seconds(5);
// One day: 24 * 60 * 60 seconds.
constexpr std::int64_t kRecentBackupSeconds = 86400;
// Rows per table request when `length` is missing, empty or not a whole number.
constexpr std::int64_t kDefaultTableLength = 25;

// Reads a whole decimal number and answers nothing for anything else, so callers choose their own
// fallback with value_or. Surrounding blanks and a leading "+" are accepted: " +25 " reads 25.
// "12x" fails because the number must reach the end of the text, and a value too large for 64 bits
// fails through the error code of from_chars.
std::optional<std::int64_t> parse_int(std::string_view text) {
  text = helpers::trim_blanks(text);
  // from_chars takes a minus sign but no plus sign, so the plus has to go first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Case-folds UTF-8 text through ICU, so that a search ignores case outside ASCII too. Both the
// needle and the text searched must pass through here, or the comparison becomes case-sensitive.
std::string folded(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

// A case-insensitive regex for filtering many texts under two limits: each match has its own step
// limit, and one deadline, started when the object is built, covers all calls of found() together.
// Build one per filter run; an object kept longer than the total limit throws on its next use.
// Both kinds of failure surface as std::runtime_error, which get_logs turns into an error answer.
class LogRegex {
 public:
  explicit LogRegex(const std::string& pattern) : pattern_text_(pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    // Compiling, making the matcher and setting the limit share one status. Each later step runs
    // only if the earlier ones succeeded, since a failed compile leaves no usable pattern to make
    // a matcher from; the single check at the end reports whichever step failed.
    pattern_.reset(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_CASE_INSENSITIVE, where, status));
    if (U_SUCCESS(status)) matcher_.reset(pattern_->matcher(status));
    if (U_SUCCESS(status)) matcher_->setTimeLimit(kRegexStepLimit, status);
    if (U_FAILURE(status))
      throw std::runtime_error(fmt::format("Invalid regex '{}': {}", pattern, u_errorName(status)));
    // Started after compiling, so only the filtering counts against the limit.
    deadline_ = std::chrono::steady_clock::now() + kRegexTotalLimit;
  }

  bool found(const std::string& text) {
    if (std::chrono::steady_clock::now() > deadline_) timed_out();
    UErrorCode status = U_ZERO_ERROR;
    // The matcher keeps a reference to this string instead of a copy, so it has to stay alive
    // until find() has returned. The next call resets the matcher to its own subject before it
    // searches.
    const icu::UnicodeString subject = icu::UnicodeString::fromUTF8(text);
    matcher_->reset(subject);
    const bool hit = matcher_->find(status);
    // A search that hits the step limit also returns false from find(). The status must be read
    // before `hit` is trusted, or a timeout would pass for "no match" and the entry would silently
    // drop out.
    if (status == U_REGEX_TIME_OUT) timed_out();
    if (U_FAILURE(status))
      throw std::runtime_error(fmt::format("Regex '{}' failed: {}", pattern_text_, u_errorName(status)));
    return hit;
  }

 private:
  [[noreturn]] void timed_out() const {
    throw std::runtime_error(fmt::format("Regex '{}' took too long to run.", pattern_text_));
  }
  // Kept only for the error messages.
  std::string pattern_text_;
  std::unique_ptr<icu::RegexPattern> pattern_;
  // Refers to the pattern above without owning it. Members are destroyed in reverse order of
  // declaration, so this one must stay declared after pattern_ for the matcher to go first.
  std::unique_ptr<icu::RegexMatcher> matcher_;
  std::chrono::steady_clock::time_point deadline_;
};

// sanitize works on Json, so the text is wrapped for the call and unwrapped again; get throws if
// the result is no string.
std::string sanitized(const std::string& text) { return sanitize(Json(text)).get<std::string>(); }

// A database archive in the backup folder written within the last day.
bool recent_database_backup(const std::string& folder) {
  // False makes the `sql` command create a backup itself, so an unset folder, a missing one or one
  // that can't be read leads to a new backup rather than to a skipped one.
  if (folder.empty()) return false;
  const std::int64_t now = helpers::timestamp();
  std::error_code ec;
  // The error_code overloads end the loop on a filesystem error instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".db.zip")) continue;
    struct stat st {};
    // An archive that vanished since the listing, or a directory with such a name, doesn't count
    // as a backup.
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Goes by the modification time, not by a date in the file name. An archive 86399 seconds old
    // still counts, one of 86400 seconds does not.
    if (now - static_cast<std::int64_t>(st.st_mtime) < kRecentBackupSeconds) return true;
  }
  return false;
}

// Expects the name in upper case already; the words match anywhere in it, so "HTTP_PASSWORD" is
// caught by "PASSWORD".
bool is_secret_name(const std::string& upper) {
  for (const char* word : {"PASSWORD", "SECRET", "TOKEN", "APIKEY"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

// Builds the view of one setting, or of a whole section by recursing with each entry's own name.
// The order of the checks matters: a kNoDownload key reads null before its secret flag is looked
// at, and secrets are replaced before the 0/1 conversion, so a secret whose value is "1" comes out
// as blanks and not as true.
Json setting_view(const std::string& name, const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = setting_view(k, v);
    return out;
  }
  const config::KeyDef* def = config::find_key(name);
  if (def && (def->flags & config::kNoDownload)) return nullptr;
  // The definition decides for a declared key. One that config doesn't know, such as a leftover in
  // the stored file, is judged by its name.
  const bool secret = def ? (def->flags & config::kSecret) != 0 : is_secret_name(helpers::upper_ascii(name));
  // Four blanks stand for a secret that is set and the empty string for one that isn't, so a
  // caller can tell the two apart without seeing the value.
  if (secret) return non_empty(value) ? "    " : "";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Switches stored as the text "0" or "1" are answered as booleans. Numbers stored as numbers,
    // and other texts, pass through unchanged.
    if (text == "0") return false;
    if (text == "1") return true;
  }
  return value;
}

// Reads a parameter so that an empty value counts as missing; `device_id=` is refused just like no
// device_id at all.
std::optional<std::string> text_arg(const Call& call, std::string_view name) {
  auto v = call.arg(name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Runs one of the two backup functions and answers its outcome both as the result type and as the
// data. An exception is logged and becomes false, so the caller gets the same answer for a thrown
// and a returned failure.
Reply run_backup(API2& api, const char* what, bool (*backup)(bool, bool)) {
  bool ok = false;
  try {
    ok = backup(false, false);
  } catch (const std::exception& e) {
    logger::api_error("Kestrune APIv2 :: Unable to back up the {}: {}", what, e.what());
  }
  api.result_type = ok ? "success" : "error";
  return Json(ok);
}

// A refresh answers nothing when the server is not set up: that is a failure too.
Reply run_refresh(API2& api, std::optional<bool> (*refresh)()) {
  const bool ok = refresh().value_or(false);
  api.result_type = ok ? "success" : "error";
  return Json(ok);
}

// Hands `word` to set_signal and answers at once with `text` as the message. The null data reaches
// the caller as {}.
Reply set_signal_command(API2& api, const char* word, const char* text) {
  set_signal(word);
  api.result_type = "success";
  api.message = text;
  return Json();
}

}  // namespace

// Works in a fixed order: read, search, regex, reverse, sort, slice. The slice comes last, so
// `start` and `end` count entries of the filtered and ordered list, not lines of the file. The
// whole file is read into memory even when a small slice is asked for.
Json read_log_entries(const std::string& path, const LogQuery& query) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Unable to open the log file.");
  Json entries = Json::array();
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened as binary, so the "\r" of a CRLF line ending is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() <= 1) continue;
    if (auto parsed = helpers::extract_logline(line)) {
      entries.push_back({{"loglevel", parsed->level},
                         {"msg", sanitized(parsed->message)},
                         {"thread", parsed->thread},
                         {"time", parsed->timestamp + " "}});
    } else if (!entries.empty()) {
      // A line of a trace or of a message that spans lines.
      auto& msg = entries.back()["msg"].get_ref<std::string&>();
      msg += "\n" + sanitized(line);
    }
  }

  if (!query.search.empty()) {
    logger::api_debug("Kestrune APIv2 :: Searching log values for '{}'", query.search);
    // Folded once here rather than for each entry.
    const std::string needle = folded(query.search);
    Json kept = Json::array();
    // Matching entries are moved out, which leaves nulls behind in `entries`; it is replaced as a
    // whole right after the loop.
    for (auto& e : entries) {
      bool hit = false;
      for (const auto& [k, v] : e.items())
        hit = hit || folded(v.get_ref<const std::string&>()).find(needle) != std::string::npos;
      if (hit) kept.push_back(std::move(e));
    }
    entries = std::move(kept);
  }
  if (!query.regex.empty()) {
    logger::api_debug("Kestrune APIv2 :: Filtering log using regex '{}'", query.regex);
    // One object for the whole loop, so that its deadline limits the filter as a whole.
    LogRegex regex(query.regex);
    Json kept = Json::array();
    for (auto& e : entries) {
      std::string text;
      // Each field name is joined directly to its value, and the fields are separated by a blank:
      // "time2016-05-08 09:36:51  loglevelDEBUG msgLatest version ... threadMainThread". The time
      // value ends in a blank of its own, hence two before "loglevel". A pattern can therefore
      // target one field, as "loglevelERROR" does, but "^" matches before "time" and not before
      // the message.
      for (const char* key : {"time", "loglevel", "msg", "thread"}) {
        if (!text.empty()) text += ' ';
        text += key;
        text += e[key].get_ref<const std::string&>();
      }
      if (regex.found(text)) kept.push_back(std::move(e));
    }
    entries = std::move(kept);
  }
  // The file is read from top to bottom, so reversing puts the last written entry first. Only the
  // exact text "desc" does this; other values keep the file's order.
  if (query.order == "desc") std::reverse(entries.begin(), entries.end());
  // Only these four names may reach the comparison, which takes a[query.sort] as a string and
  // relies on the field being there. Other values of `sort` leave the order alone.
  if (query.sort == "time" || query.sort == "thread" || query.sort == "msg" || query.sort == "loglevel") {
    logger::api_debug("Kestrune APIv2 :: Sorting log based on '{}'", query.sort);
    // Ascending by plain text, which for times written like "2016-05-08 09:36:51" is also the
    // order in time. The sort is stable, so entries with equal keys keep the order set by the step
    // above.
    std::stable_sort(entries.begin(), entries.end(), [&](const Json& a, const Json& b) {
      return a[query.sort].get_ref<const std::string&>() < b[query.sort].get_ref<const std::string&>();
    });
  }
  // Zero for both means no slicing. `start` 2 with `end` 5 gives the entries 2, 3 and 4; `start` 2
  // alone gives everything from entry 2 on.
  if (query.start > 0 || query.end > 0) {
    logger::api_debug("Kestrune APIv2 :: Slicing the log from {} to {}", query.start, query.end);
    const auto n = static_cast<std::int64_t>(entries.size());
    // Clamped to the list, so a negative start reads as 0 and one past the end gives an empty
    // list. A `from` at or beyond `to` also leaves the loop without a pass.
    const std::int64_t from = std::clamp<std::int64_t>(query.start, 0, n);
    const std::int64_t to = query.end > 0 ? std::min(query.end, n) : n;
    Json sliced = Json::array();
    for (std::int64_t i = from; i < to; ++i) sliced.push_back(std::move(entries[static_cast<std::size_t>(i)]));
    entries = std::move(sliced);
  }
  return entries;
}

// Builds the full view first and picks the section afterwards, so a request for "General" alone
// also carries the two interface entries added below.
std::optional<Json> settings_view(const std::optional<std::string>& key) {
  Json out = Json::object();
  // Held in a local because the loop walks items() by reference into it.
  const Json tree = CONFIG->tree();
  for (const auto& [section, entries] : tree.items()) out[section] = setting_view(section, entries);
  const fs::path themes = fs::path(PROG_DIR) / "data" / "interfaces";
  Json themes_list = Json::array();
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(themes, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) names.push_back(it->path().filename().string());
  // Directory iteration has no defined order; sorting keeps the answer the same from call to call.
  std::sort(names.begin(), names.end());
  for (auto& n : names) themes_list.push_back(std::move(n));
  Json& general = out["General"];
  // operator[] has just created a null if the section was absent, and the entries below need an
  // object.
  if (!general.is_object()) general = Json::object();
  general["interface"] = themes.string() + "/";
  general["interface_list"] = std::move(themes_list);
  if (!key) return out;
  // An exact name wins. Only then is case ignored, so "general" finds "General".
  if (out.contains(*key)) return out[*key];
  for (auto& [section, entries] : out.items())
    if (helpers::iequals_ascii(section, *key)) return entries;
  return std::nullopt;
}

std::string build_datatables_json(Json& parameters, const std::vector<datatables::TableColumn>& dt_columns,
                                  const std::string& default_sort_col) {
  // Takes one parameter out as text. A parameter given several times arrives as an array and its
  // last value counts. An empty text becomes nothing, so that the value_or defaults below apply to
  // it too.
  auto take_text = [&](const char* name) -> std::optional<std::string> {
    const Json& v = json::field(parameters, name);
    std::optional<std::string> out;
    // The text is copied out before the erase below, because `v` refers into `parameters`.
    if (!v.is_null()) out = json::to_text(v.is_array() && !v.empty() ? v.back() : v);
    if (parameters.is_object()) parameters.erase(name);
    if (out && out->empty()) out.reset();
    return out;
  };
  // With no columns at all this is empty, and the order list then comes out empty as well.
  const std::string first = dt_columns.empty() ? "" : dt_columns.front().data;
  const std::string order_column =
      take_text("order_column").value_or(default_sort_col.empty() ? first : default_sort_col);
  const std::string order_dir = take_text("order_dir").value_or("desc");
  // A text that is no number falls back just as a missing one does: `start=abc` reads 0 and
  // `length=abc` reads 25.
  const std::int64_t start = parse_int(take_text("start").value_or("")).value_or(0);
  const std::int64_t length = parse_int(take_text("length").value_or("")).value_or(kDefaultTableLength);
  const std::string search = take_text("search").value_or("");

  Json columns = Json::array();
  for (const auto& c : dt_columns)
    columns.push_back({{"data", c.data}, {"orderable", c.orderable}, {"searchable", c.searchable}});
  auto names = helpers::split_string(order_column, ",");
  auto dirs = helpers::split_string(order_dir, ",");
  // Both lists are padded with empty texts to the longer one, so that names[i] and dirs[i] both
  // exist for each i. With "title,year" and "asc", title sorts ascending and year, whose direction
  // is empty, descending. Surplus directions meet an empty name and are skipped.
  const std::size_t n = std::max(names.size(), dirs.size());
  names.resize(n);
  dirs.resize(n);
  Json order = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = std::find_if(dt_columns.begin(), dt_columns.end(),
                                 [&](const datatables::TableColumn& c) { return c.data == names[i]; });
    if (names[i].empty() || it == dt_columns.end()) continue;
    std::string dir = helpers::lower_ascii(dirs[i]);
    if (dir != "asc") dir = "desc";
    // The request names an order column by its index in `columns`, which is built in the order of
    // dt_columns, so the position found there is the right index.
    order.push_back({{"column", it - dt_columns.begin()}, {"dir", dir}});
  }
  return json_text(Json{{"draw", 1},
                        {"columns", std::move(columns)},
                        {"order", std::move(order)},
                        {"start", start},
                        {"length", length},
                        {"search", {{"value", search}}}});
}

// Stores the device that calls with its pairing key, marks the key used and
// answers what the app shows of this server.
static Reply register_device(API2& api, const Call& call) {
  // Set first so that each early return below, and an exception as well, leaves an error; only the
  // end of the function changes it.
  api.result_type = "error";
  const auto device_id = text_arg(call, "device_id");
  const auto device_name = text_arg(call, "device_name");
  const auto min_version = text_arg(call, "min_version");
  if (!device_id) {
    api.message = "Device registration failed: no device id provided.";
    return Json();
  }
  if (!device_name) {
    api.message = "Device registration failed: no device name provided.";
    return Json();
  }
  // A call without min_version skips this check.
  if (min_version && helpers::version_to_tuple(*min_version) > helpers::version_to_tuple(common::RELEASE)) {
    api.message = fmt::format(
        "Device registration failed: Kestrune version {} does not meet the minimum requirement "
        "of {}.",
        common::RELEASE, *min_version);
    return Json();
  }
  mobile_app::DeviceRegistration device{.device_id = *device_id,
                                        .device_name = *device_name,
                                        .device_token = api.key().value_or(""),
                                        .platform = text_arg(call, "platform").value_or(""),
                                        .version = text_arg(call, "version").value_or(""),
                                        .friendly_name = text_arg(call, "friendly_name").value_or(""),
                                        .onesignal_id = text_arg(call, "onesignal_id").value_or(""),
                                        .push_token = text_arg(call, "push_token").value_or("")};
  // Apps of older versions name their OneSignal subscription by the device id.
  if (device.onesignal_id.empty() && device.push_token.empty()) device.onesignal_id = device.device_id;
  // The device is stored before its token is marked as used. A database error returns here and
  // leaves the pairing token as it was.
  if (!mobile_app::add_mobile_device(device)) {
    api.message = "Device registration failed: database error.";
    return Json();
  }
  mobile_app::set_temp_device_token(device.device_token, false, false, true);
  // Only a registered device's ids are secrets worth masking.
  logger::add_mask_words({device.device_id, device.onesignal_id, device.push_token});
  api.result_type = "success";
  api.message = "Device registration successful.";
  Json data = {{"server_id", CONFIG->get_str("PMS_UUID")}};
  // update() overwrites keys already present, so for a name in more than one of these sources the
  // later one wins.
  data.update(plextv::get_server_resources({.return_info = true}));
  data.update(get_kestrune_info());
  return data;
}

// Runs one newsletter at once as the API's own run, with the call's values.
static Reply notify_newsletter(API2& api, const Call& call) {
  api.result_type = "error";
  const auto newsletter_id = text_arg(call, "newsletter_id");
  if (!newsletter_id) {
    api.message = "Newsletter failed: no newsletter id provided.";
    return Json();
  }
  // Checked up front so that an unknown id gets its own message instead of the general failure
  // below.
  if (!newsletters::get_newsletter_config(*newsletter_id)) {
    api.message = fmt::format("Newsletter failed: invalid newsletter_id provided {}.", *newsletter_id);
    return Json();
  }
  // Works on a copy, since the call is const and the values are changed below.
  Json record = call.kwargs.is_object() ? call.kwargs : Json::object();
  record.erase("notify_action");
  // A parameter given several times counts with its last value: ["a", "b"] becomes "b". Empty
  // arrays stay as they are.
  for (auto& [key, value] : record.items())
    if (value.is_array() && !value.empty()) value = Json(value.back());
  // The id and the action are written after the call's own values, so a `notify_action` sent by
  // the caller can't displace "api".
  record["newsletter_id"] = *newsletter_id;
  record["notify_action"] = "api";
  logger::api_debug("Kestrune APIv2 :: Sending newsletter.");
  // Nothing in place of a log id means the send failed; otherwise the id is handed to the caller.
  const auto log_id = newsletter_handler::notify(record);
  if (!log_id) {
    api.message = "Newsletter failed.";
    return Json();
  }
  api.result_type = "success";
  api.message = "Newsletter sent.";
  return Json{{"newsletter_notification_id", *log_id}};
}

// Sends through one notifier at once as the API's own send, with the call's
// values (headers of the webhook agents, the Script agent's arguments).
static Reply notify(API2& api, const Call& call) {
  api.result_type = "error";
  const auto notifier_id = text_arg(call, "notifier_id");
  if (!notifier_id) {
    api.message = "Notification failed: no notifier id provided.";
    return Json();
  }
  if (!notifiers::get_notifier_config(*notifier_id)) {
    api.message = fmt::format("Notification failed: invalid notifier_id provided {}.", *notifier_id);
    return Json();
  }
  // The same preparation as in notify_newsletter: a copy of the call's values, the last one of
  // repeated parameters, then the id and action fixed by this function.
  Json record = call.kwargs.is_object() ? call.kwargs : Json::object();
  record.erase("notify_action");
  for (auto& [key, value] : record.items())
    if (value.is_array() && !value.empty()) value = Json(value.back());
  record["notifier_id"] = *notifier_id;
  record["notify_action"] = "api";
  logger::api_debug("Kestrune APIv2 :: Sending notification.");
  const auto log_id = notification_handler::notify(record);
  if (!log_id) {
    api.message = "Notification failed.";
    return Json();
  }
  api.result_type = "success";
  api.message = "Notification sent.";
  return Json{{"notification_id", *log_id}};
}

// The order of the add calls is the order of the command table. Names must stay unique across this
// list, the routes' api_names and the API-only rows, since the table refuses duplicates when it is
// built.
std::vector<Command> own_commands() {
  std::vector<Command> out;
  auto add = [&](const char* name, std::string help, CommandFn fn) {
    // The closing `true` marks an own command: its result type and message are taken from the
    // API2, so each handler has to set them there.
    out.push_back({name, std::move(help), std::move(fn), true});
  };

  add("backup_config",
      help_text("Create a manual backup of the configuration file.", {}, {},
                "json:\n    true when the backup was written, false when it failed"),
      [](API2& api, const Call&) { return run_backup(api, "configuration", config::make_backup); });

  add("backup_db",
      help_text("Create a manual backup of the database.", {}, {},
                "json:\n    true when the backup was written, false when it failed"),
      [](API2& api, const Call&) { return run_backup(api, "database", database::make_backup); });

  // Appended at this point, so these commands sit between `backup_db` and `get_logs` in the table.
  add_documentation_commands(out);

  add("get_logs",
      help_text("Get the entries of the Kestrune log.", {},
                {"sort (str):         \"time\", \"thread\", \"msg\" or \"loglevel\"",
                 "search (str):       A text to look for in every field, any case",
                 "order (str):        \"desc\" (newest first, the default) or \"asc\"",
                 "regex (str):        A regular expression to match, any case",
                 "start (int):        The index of the first entry to return",
                 "end (int):          The index after the last entry to return"},
                "json:\n    [{\"loglevel\": \"DEBUG\",\n      \"msg\": \"Latest version is "
                "2d10b0748c7fa2ee4cf59960c3d3fffc6aa9512b\",\n      \"thread\": \"MainThread\",\n      \"time\": "
                "\"2016-05-08 09:36:51 \"\n      },\n     {...},\n     {...}\n     ]"),
      [](API2& api, const Call& call) -> Reply {
        // Read with arg and not text_arg, so an `order` that is given but empty stays empty and
        // keeps the file's order; only a missing one becomes "desc". Bounds that are no numbers
        // read 0, which means unbounded.
        LogQuery q;
        q.sort = call.arg("sort").value_or("");
        q.search = call.arg("search").value_or("");
        q.order = call.arg("order").value_or("desc");
        q.regex = call.arg("regex").value_or("");
        q.start = parse_int(call.arg("start").value_or("")).value_or(0);
        q.end = parse_int(call.arg("end").value_or("")).value_or(0);
        const std::string path = (fs::path(CONFIG->get_str("LOG_DIR")) / logger::FILENAME).string();
        // An unreadable file and a regex that is invalid or too slow arrive here as
        // std::runtime_error, and their text becomes the caller's message.
        try {
          Json entries = read_log_entries(path, q);
          api.result_type = "success";
          return entries;
        } catch (const std::runtime_error& e) {
          api.result_type = "error";
          api.message = e.what();
          return Json();
        }
      });

  add("get_settings",
      help_text("Get all the settings from the configuration file; secrets are not shown.", {},
                {"key (str):      The name of a section of the configuration file, e.g. \"General\""},
                "json:\n    {\"General\": {\"http_port\": 8181, \"http_password\": \"    \", ...},\n     \"Advanced\": "
                "{\"cache_sizemb\": 32, \"jwt_secret\": null, ...},\n     ...\n     }"),
      [](API2& api, const Call& call) -> Reply {
        auto view = settings_view(text_arg(call, "key"));
        // For an unknown section result_type stays unset, which the envelope reads as "error".
        if (!view) return Json();
        api.result_type = "success";
        return std::move(*view);
      });

  add("notify",
      help_text("Send a notification using Kestrune.",
                {"notifier_id (int):          The ID number of the notification agent",
                 "subject (str):              The subject of the message",
                 "body (str):                 The body of the message"},
                {"headers (str):              The JSON headers for webhook notifications",
                 "script_args (str):          The arguments for script notifications"},
                "json:\n    {\"notification_id\": 1}"),
      [](API2& api, const Call& call) -> Reply { return notify(api, call); });

  add("notify_newsletter",
      help_text("Send a newsletter using Kestrune.",
                {"newsletter_id (int):        The ID number of the newsletter agent"},
                {"subject (str):              The subject of the newsletter",
                 "body (str):                 The body of the newsletter",
                 "message (str):              The message of the newsletter"},
                "json:\n    {\"newsletter_notification_id\": 1}"),
      [](API2& api, const Call& call) -> Reply { return notify_newsletter(api, call); });

  add("refresh_libraries_list",
      help_text("Refresh the Kestrune libraries list from the media server.", {}, {},
                "json:\n    true when the list was refreshed, false when it failed"),
      [](API2& api, const Call&) { return run_refresh(api, libraries::refresh_libraries); });

  add("refresh_users_list",
      help_text("Refresh the Kestrune users list from the account service.", {}, {},
                "json:\n    true when the list was refreshed, false when it failed"),
      [](API2& api, const Call&) { return run_refresh(api, users::refresh_users); });

  add("register_device",
      help_text("Register the Kestrune Remote app on this device (a companion call with the pairing key).",
                {"device_id (str):          The unique device identifier for the mobile device",
                 "device_name (str):        The device name of the mobile device"},
                {"platform (str):           The platform of the mobile device",
                 "version (str):            The version of the app",
                 "friendly_name (str):      A friendly name to identify the mobile device",
                 "onesignal_id (str):       The OneSignal id for the mobile device",
                 "push_token (str):         The push token of the mobile device",
                 "min_version (str):        The minimum Kestrune version supported by the app, e.g. v2.5.6"},
                "json:\n    {\"server_id\": \"...\", \"pms_name\": \"...\", ...}"),
      [](API2& api, const Call& call) -> Reply { return register_device(api, call); });

  add("restart",
      help_text("Restart Kestrune.", {}, {},
                "json:\n    {\"result\": \"success\", \"message\": \"Restarting Kestrune\"}"),
      [](API2& api, const Call&) { return set_signal_command(api, "restart", "Restarting Kestrune"); });

  add("sql",
      help_text("Run a raw SQL query on the Kestrune database. Allowed only while api_sql is set to 1 in "
                "config.ini.\nA database backup is made first when none was made within the last day.",
                {"query (str):        The SQL query"}, {},
                "json:\n    [{\"id\": 1, \"started\": 1462688481, ...},\n     {...}\n     ]"),
      [](API2& api, const Call& call) -> Reply {
        // The checks run from the setting to the query to the backup, and the query is reached
        // only when all three pass. With the error type set first, an exception from the database
        // doesn't leave a success behind.
        api.result_type = "error";
        if (!CONFIG->get_bool("API_SQL")) {
          api.message = "SQL not enabled for the API.";
          return Json();
        }
        const auto query = text_arg(call, "query");
        if (!query) {
          api.message = "No SQL query provided.";
          return Json();
        }
        // The short circuit skips make_backup when a recent archive exists. When there is none and
        // the new backup fails, the query is refused, so that a statement that changes data can't
        // run without a copy to return to.
        if (!recent_database_backup(CONFIG->get_str("BACKUP_DIR")) && !database::make_backup()) {
          api.message = "Database backup failed: the query was not run.";
          return Json();
        }
        Json rows = MonitorDatabase().select(*query);
        api.result_type = "success";
        return rows;
      });

  add("update",
      help_text("Update Kestrune.", {}, {}, "json:\n    {\"result\": \"success\", \"message\": \"Updating Kestrune\"}"),
      [](API2& api, const Call&) { return set_signal_command(api, "update", "Updating Kestrune"); });

  return out;
}

// `own` keeps its default of false here, so the reply is treated like that of a route handler and
// the command sets nothing on the API2.
std::vector<Command> api_only_commands() {
  // The web route of this name serves a login; the API's command is the
  // proxy itself, whose answer is the image bytes.
  return {Command{"pms_image_proxy", routes::image_proxy_help(),
                  [](API2&, const Call& call) -> Reply { return routes::real_pms_image_proxy(call.kwargs); }}};
}

}  // namespace vornix::web::api2
