/*
 * Sets up one newsletter for a window of time, renders it to HTML, saves it to a file and delivers
 * it by e-mail or through a stored notifier. Construction runs in one fixed order: settings, uuid,
 * window bounds, parameters, then the formatted texts and file name, since later steps read what
 * earlier ones stored. Rendering keeps its page and error flag in the object, and saving and
 * delivery both work from that stored page, so it has to come first. The helpers at the top do the
 * local-time calendar arithmetic, line splitting, HTML footer edits and file name checks. The uuid
 * source is state shared between objects and is guarded by a mutex.
 */
#include "vornix/notify/newsletter.h"

#include <openssl/rand.h>

#include <date/date.h>
#include <date/iso_week.h>
#include <date/tz.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/notify/newsletter_templates.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"
#include "vornix/notify/notify_text.h"

// Helpers in a namespace of this file's own: unity builds put several
// sources of the subsystem into one unit.
namespace vornix::nl_base {
namespace {

namespace fs = std::filesystem;
using Instant = CustomArrow::Instant;
using std::chrono::microseconds;

// Templates must carry this text byte for byte: generate_newsletter finds it by plain search and
// swaps it for the credit line, or adds a notice when it is absent.
constexpr std::string_view kFooterMarker = "<!-- FOOTER MESSAGE - DO NOT REMOVE -->";
// Works on whole lines and only in _save. _send does not look for it, so a line marked this way is
// still part of the e-mail.
constexpr std::string_view kIgnoreSave = "<!-- IGNORE SAVE -->";
// A window longer than this many units is cut to it, so that no setting can
// overflow the calendar arithmetic.
constexpr std::int64_t kMaxTimeFrame = 100'000;

// Without a CONFIG object a setting reads as empty text here and as off in setting_on, so callers
// need no null check of their own.
std::string setting(std::string_view name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }
bool setting_on(std::string_view name) { return CONFIG && CONFIG->get_bool(name); }

// A null result stands for UTC throughout these helpers. to_local and to_instant both test for it,
// so an unknown zone name does not fail the newsletter.
const date::time_zone* local_zone() {
  try {
    return date::locate_zone(helpers::time_zone_name());
  } catch (const std::exception&) {
    return nullptr;  // UTC
  }
}

date::local_time<microseconds> to_local(const date::time_zone* zone, Instant t) {
  if (!zone) return date::local_time<microseconds>(t.time_since_epoch());
  return zone->to_local(t);
}

// A local time as an instant; a time skipped by a DST change reads as the
// first instant after the gap, a repeated one as its first occurrence.
Instant to_instant(const date::time_zone* zone, date::local_time<microseconds> local) {
  if (!zone) return Instant(local.time_since_epoch());
  // Without the choose argument to_sys throws for a local time that a DST change skips or repeats.
  return zone->to_sys(local, date::choose::earliest);
}

// "YYYY-MM-DD" as a calendar date; nothing for any other text.
std::optional<date::year_month_day> read_date(std::string_view text) {
  // The length test comes first, so that reading positions 4 and 7 stays within the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  // With digits proved in all other places, std::stoi below has no sign, blank or letter to meet
  // and cannot throw.
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != 4 && i != 7 && (text[i] < '0' || text[i] > '9')) return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(text.substr(at, len))); };
  const date::year_month_day ymd{date::year(number(0, 4)), date::month(number(5, 2)), date::day(number(8, 2))};
  // Rejects well-formed text that is no real date, such as 2023-02-30.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Goes back by calendar months and keeps the local time of day, so the span in days varies with
// the months crossed.
Instant months_before(const date::time_zone* zone, Instant end, std::int64_t months) {
  const auto local = to_local(zone, end);
  const auto day = date::floor<date::days>(local);
  const auto time_of_day = local - day;
  const date::year_month_day ymd(day);
  const date::year_month ym = date::year_month(ymd.year(), ymd.month()) - date::months(months);
  // The target month can be shorter than the day asks for. One month before 31 March 2023 gives
  // February, whose last day is 28, so min(31, 28) makes the start 28 February; unclamped, the
  // date would not exist.
  const date::day last = date::year_month_day_last(ym.year(), date::month_day_last(ym.month())).day();
  const date::year_month_day start(ym.year(), ym.month(), std::min(ymd.day(), last));
  return to_instant(zone, date::local_days(start) + time_of_day);
}

// Subtracts on the local clock and not on the instant, so the time of day stays the same over a
// DST change although the elapsed time is then not a multiple of 24 hours.
Instant days_before(const date::time_zone* zone, Instant end, std::int64_t days) {
  const auto local = to_local(zone, end);
  return to_instant(zone, local - date::days(days));
}

std::string ymd_text(const date::time_zone* zone, Instant t) {
  return date::format("%F", date::floor<date::days>(to_local(zone, t)));
}

// Instants count microseconds, so 1500000 becomes 1.5.
double epoch_seconds(Instant t) { return static_cast<double>(t.time_since_epoch().count()) / 1e6; }

// Python's str.splitlines over UTF-8: LF, CR LF, CR, VT, FF, FS, GS, RS,
// NEL, LS and PS end a line; a last empty line is not one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The lines are views into the given text and are valid only as long as it is. _save and _send
  // therefore hold the page in a named string while they loop.
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t end_len = 0;
    // CR LF is taken as one line end of two bytes; read as two ends it would add an empty line
    // after each such line.
    if (c == '\r')
      end_len = (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    else if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e)
      end_len = 1;
    else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85)
      end_len = 2;
    else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
             (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9))
      end_len = 3;
    if (end_len == 0) {
      ++i;
      continue;
    }
    // The line end itself is left out, and empty lines inside the text are kept: "a", CR LF, LF,
    // "b" gives "a", "" and "b".
    lines.push_back(text.substr(start, i - start));
    i += end_len;
    start = i;
  }
  // Adds text after the last line end. When the text finishes with a line end, start equals the
  // size and nothing is added.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(blanks);
  // Text of blanks alone ends here; substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// The name of the first field of `text` that `params` lacks (for the log
// line of a text that fell back); "" when none is found.
std::string unknown_field(std::string_view text, const NotifyParameters& params) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '{') continue;
    // A doubled brace is a literal one and opens no field. The extra step over the second brace
    // keeps it from being read as the start of a field.
    if (i + 1 < text.size() && text[i + 1] == '{') {
      ++i;
      continue;
    }
    const auto close = text.find('}', i);
    if (close == std::string_view::npos) break;
    std::string_view field = text.substr(i + 1, close - i - 1);
    // In a field with optional text around it the name stands between the angle brackets: "{Week
    // <week_number>}" gives "week_number".
    if (const auto lt = field.find('<'); lt != std::string_view::npos) {
      field = field.substr(lt + 1);
      field = field.substr(0, field.find('>'));
    }
    // Cuts off a conversion, format, attribute or index, so "{start_date:YYYY}" is looked up as
    // "start_date". With none of these characters the search gives npos and the whole field is
    // kept.
    field = field.substr(0, field.find_first_of("!:.["));
    if (!field.empty() && !params.contains(field)) return std::string(field);
    i = close;
  }
  return "";
}

// `text` with its fields filled by plain substitution; the text as it is
// when even that fails.
std::string format_plain(const std::string& text, const NotifyParameters& params) {
  // Evaluation and extensions are switched off here whatever the settings say, and a standard
  // exception yields the unformatted text, so this can serve as the last resort for texts that
  // failed to format.
  try {
    return notify_text::CustomFormatter("{{{0}}}", {.eval = false, .extensions = false}).format(text, params);
  } catch (const std::exception&) {
    return text;
  }
}

// The credit line that takes the footer marker's place.
std::string footer_credit() {
  return "Newsletter generated by <a href=\"" + service_urls::base(Service::project_site) +
         "\" target=\"_blank\" rel=\"noreferrer\" style=\"text-decoration: underline;color: inherit;font-size: "
         "inherit;\">Kestrune</a>.";
}

// Shown in the page itself when the template holds no footer marker; generate_newsletter places it
// through after_body_tags.
std::string footer_notice() {
  return "<div style=\"text-align: center;padding-top: 100px;padding-bottom: 100px;\"><p style=\"font-family: 'Open "
         "Sans', Helvetica, Arial, sans-serif;color: #282A2D;font-size: 18px;line-height: 30px;\">The Kestrune "
         "newsletter footer was removed from the newsletter template.<br>Please leave the footer in place as it is "
         "unobtrusive and supports <a href=\"" +
         service_urls::base(Service::project_site) +
         "\" target=\"_blank\" rel=\"noreferrer\">Kestrune</a>.<br>Thank you.</p></div>";
}

// Changes ASCII letters only and does not depend on the process locale, which is enough for
// matching tag names.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `html` with `insert` after every opening body tag.
std::string after_body_tags(const std::string& html, const std::string& insert) {
  std::string out;
  out.reserve(html.size() + insert.size());
  std::size_t copied = 0;
  // The bound lets the test below read up to i + 4 without passing the end of the text.
  for (std::size_t i = 0; i + 5 <= html.size(); ++i) {
    if (html[i] != '<' || lower(html[i + 1]) != 'b' || lower(html[i + 2]) != 'o' || lower(html[i + 3]) != 'd' ||
        lower(html[i + 4]) != 'y')
      continue;
    // The character after "body" must end the tag name, so a longer name such as "<bodyguard>" is
    // not matched.
    if (i + 5 < html.size() && std::string_view(" \t\r\n/>").find(html[i + 5]) == std::string_view::npos) continue;
    const auto close = html.find('>', i);
    if (close == std::string::npos) break;
    out.append(html, copied, close + 1 - copied);
    out += insert;
    // copied marks how much of the source is already in the output. The next append starts there,
    // so the text between two tags is copied once.
    copied = close + 1;
    i = close;
  }
  // Copies what is left, which is the whole page when it has no body tag.
  out.append(html, copied);
  return out;
}

void replace_all(std::string& text, std::string_view what, const std::string& with) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // cannot loop for ever. The searched text must not be empty, since an empty one would match
  // again at each step.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

// The formatted file name as a plain name of the folder: separators and
// control characters become "_"; nothing for a name that is still not safe.
std::optional<std::string> safe_file_name(std::string name, const std::string& folder) {
  // With the separators gone the name is a single path component: "../a.html" becomes ".._a.html".
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) c = '_';
  }
  // "." and ".." hold no separator and so pass the loop unchanged, yet they name the folder itself
  // and its parent.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (!helpers::is_subdir((fs::path(folder) / name).string(), folder)) return std::nullopt;
  return name;
}

std::string random_uuid_prefix() {
  unsigned char bytes[4];
  // RAND_bytes reports success with 1 only. On anything else the bytes must not be used, so the
  // draw fails with an exception.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("the random source cannot be read");
  // Eight hex digits for four bytes, plus the closing null that snprintf writes.
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// Held only while g_uuid_source is copied or set, never while the source is called.
std::mutex g_uuid_source_mu;
// Empty means the random source; generate_newsletter_uuid then uses random_uuid_prefix.
std::function<std::string()> g_uuid_source;

}  // namespace
}  // namespace vornix::nl_base

namespace vornix {

namespace fs = std::filesystem;

// ---- Free functions ----

namespace newsletters {

std::string generate_newsletter_uuid() {
  std::function<std::string()> draw;
  {
    // The source is copied under the lock and called after its release, so a slow source does not
    // hold up other threads and one that touches the override cannot deadlock.
    std::lock_guard g(nl_base::g_uuid_source_mu);
    draw = nl_base::g_uuid_source;
  }
  if (!draw) draw = nl_base::random_uuid_prefix;
  MonitorDatabase db;
  // A clash of 32 random bits is rare; a source that keeps clashing is a fault.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string uuid = draw();
    // An empty result row means that the uuid is free. Nothing is written here: a uuid counts as
    // taken only once newsletter_log has a row for it.
    if (db.select_single("SELECT uuid FROM newsletter_log WHERE uuid = ?", Json::array({uuid})).empty()) return uuid;
  }
  throw std::runtime_error("no free newsletter uuid could be drawn");
}

UuidSourceOverride::UuidSourceOverride(std::function<std::string()> draw) {
  std::lock_guard g(nl_base::g_uuid_source_mu);
  nl_base::g_uuid_source = std::move(draw);
}

// Goes back to the random source and not to an earlier override, so overrides are not to be
// nested.
UuidSourceOverride::~UuidSourceOverride() {
  std::lock_guard g(nl_base::g_uuid_source_mu);
  nl_base::g_uuid_source = nullptr;
}

// Reads the setting at each call. build_filename checks the name against this folder, and _save
// asks for the folder again when it writes.
std::string newsletter_dir() {
  const std::string dir = nl_base::setting("NEWSLETTER_DIR");
  if (!dir.empty()) return dir;
  return (fs::path(DATA_DIR) / "newsletters").string();
}

std::string newsletter_base_url() {
  std::string base = nl_base::setting("HTTP_BASE_URL");
  // Both conditions are needed: a self-hosted newsletter with no base address configured still
  // gets the program's own address.
  if (nl_base::setting_on("NEWSLETTER_SELF_HOSTED") && !base.empty()) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string root = nl_base::setting("HTTP_ROOT");
    const auto first = root.find_first_not_of('/');
    // Strips slashes at both ends so that the join adds exactly one on each side. For "/app/",
    // first is 1 and the last other character is at 3, which leaves "app" and the path
    // "/app/newsletter/"; a root of slashes alone counts as none.
    root = first == std::string::npos ? "" : root.substr(first, root.find_last_not_of('/') - first + 1);
    return base + (root.empty() ? "/" : "/" + root + "/") + "newsletter/";
  }
  return helpers::get_vornix_url() + "/newsletter/";
}

}  // namespace newsletters

// ---- Construction ----

std::unique_ptr<Newsletter> Newsletter::create(NewsletterArgs args) {
  // The constructor is protected, so make_unique could not reach it. init runs as a second step
  // because virtual calls made inside the base constructor would not reach a derived class.
  std::unique_ptr<Newsletter> newsletter(new Newsletter());
  newsletter->init(std::move(args));
  return newsletter;
}

// These keys also decide which stored settings survive set_config: a new setting has to be listed
// here or it is dropped. The on/off values are 0 and 1 and are read back as integers.
Json Newsletter::_DEFAULT_CONFIG() const {
  return Json{{"custom_cron", 0}, {"time_frame", 7}, {"time_frame_units", "days"},
              {"formatted", 1},   {"threaded", 0},   {"notifier_id", 0},
              {"filename", ""},   {"save_only", 0}};
}

Json Newsletter::_DEFAULT_EMAIL_CONFIG() const {
  Json defaults = Json::object();
  // Replaces the whole object, so the newsletter's own two values must be set after it. With no
  // e-mail agent they are the only defaults.
  if (auto agent = notifiers::get_agent_class(std::to_string(agent_ids::EMAIL))) defaults = agent->_DEFAULT_CONFIG();
  defaults["from_name"] = "Kestrune Newsletter";
  defaults["notifier_id"] = 0;
  return defaults;
}

Json Newsletter::_validate_config(const Json& config, const Json& defaults) {
  return Notifier::_validate_config(config, defaults);
}

void Newsletter::init(NewsletterArgs args) {
  config_ = set_config(args.config, _DEFAULT_CONFIG());
  email_config_ = set_config(args.email_config, _DEFAULT_EMAIL_CONFIG());
  // Has to be drawn before build_params, which puts it into the newsletter address and the uuid
  // parameter.
  uuid_ = newsletters::generate_newsletter_uuid();
  email_msg_id_ = std::move(args.email_msg_id);
  email_reply_msg_id_ = std::move(args.email_reply_msg_id);
  newsletter_id_ = std::move(args.newsletter_id);
  newsletter_id_name_ = std::move(args.id_name);

  const date::time_zone* zone = nl_base::local_zone();
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(clock::wall_now());
  CustomArrow::Instant end = now;
  // An end date is inclusive. Midnight of the next day is found in local time and one microsecond
  // taken off, so 2024-03-10 ends at 23:59:59.999999 local time, also on days that a DST change
  // makes longer or shorter.
  if (auto day = nl_base::read_date(args.end_date))
    end = nl_base::to_instant(zone, date::local_days(*day) + date::days(1)) - std::chrono::microseconds(1);
  CustomArrow::Instant start;
  // A given start date wins, and the time frame settings are then not used for the window.
  if (auto day = nl_base::read_date(args.start_date)) {
    start = nl_base::to_instant(zone, date::local_days(*day));
  } else {
    // A negative setting becomes 0, which makes the start equal to the end.
    const std::int64_t frame =
        std::clamp<std::int64_t>(json::integer(config_, "time_frame"), 0, nl_base::kMaxTimeFrame);
    // Any text other than "months" and "days" counts as hours, which are taken off as elapsed time
    // and not by the local clock. With 7 days and an end date of 2024-03-10 the window starts on
    // 2024-03-03 at 23:59:59.999999.
    const std::string units = json::str(config_, "time_frame_units");
    if (units == "months")
      start = nl_base::months_before(zone, end, frame);
    else if (units == "days")
      start = nl_base::days_before(zone, end, frame);
    else
      start = end - std::chrono::hours(frame);
  }
  const std::string date_format = helpers::convert_date_format(nl_base::setting("DATE_FORMAT"));
  // The start_date and end_date accessors dereference these optionals without a check, and
  // _build_params reads both, so they are filled before the parameters are built.
  start_date_.emplace(start, zone, date_format);
  end_date_.emplace(end, zone, date_format);
  start_time_ = nl_base::epoch_seconds(start);
  end_time_ = nl_base::epoch_seconds(end);

  // build_params is virtual. An override can rely on the settings, uuid, ids and window being set,
  // but not on the texts, which are formatted from its result.
  parameters_ = build_params();
  const auto text_or = [](const std::optional<std::string>& given, std::string fallback) {
    return given && !given->empty() ? *given : fallback;
  };
  subject_ = text_or(args.subject, _DEFAULT_SUBJECT());
  body_ = text_or(args.body, _DEFAULT_BODY());
  message_ = text_or(args.message, _DEFAULT_MESSAGE());
  filename_ = json::str(config_, "filename");
  // The ending is added before formatting and compared with case: "weekly" becomes "weekly.html",
  // and "weekly.HTML" becomes "weekly.HTML.html".
  if (filename_.empty()) filename_ = _DEFAULT_FILENAME();
  if (!filename_.ends_with(".html")) filename_ += ".html";

  NewsletterTexts texts = build_text();
  subject_formatted_ = std::move(texts.subject);
  body_formatted_ = std::move(texts.body);
  message_formatted_ = std::move(texts.message);
  filename_formatted_ = build_filename();
}

std::string Newsletter::start_date_text() const {
  return nl_base::ymd_text(nl_base::local_zone(), start_date_->instant());
}
std::string Newsletter::end_date_text() const { return nl_base::ymd_text(nl_base::local_zone(), end_date_->instant()); }

// ---- Parameters and texts ----

NotifyParameters::Builder Newsletter::_build_params() {
  // The current_ parameters below describe the start of the window in local time, not the moment
  // of the run.
  const date::time_zone* zone = nl_base::local_zone();
  const auto local = nl_base::to_local(zone, start_date_->instant());
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::microseconds> hms(local - day);
  // ISO weeks run from Monday as 1 to Sunday as 7, and week and calendar year can disagree: for
  // Monday 2024-12-30 current_week is 1 while current_year is 2024 and current_month is 12.
  const iso_week::year_weeknum_weekday iso(day);
  const std::string base_url = newsletters::newsletter_base_url();

  NotifyParameters::Builder out(NotifyParameters::Missing::absent);
  out.set("server_name", Json(helpers::pms_name()))
      .set("start_date", *start_date_)
      .set("end_date", *end_date_)
      .set("current_year", Json(static_cast<int>(ymd.year())))
      .set("current_month", Json(static_cast<unsigned>(ymd.month())))
      .set("current_day", Json(static_cast<unsigned>(ymd.day())))
      .set("current_hour", Json(hms.hours().count()))
      .set("current_minute", Json(hms.minutes().count()))
      .set("current_second", Json(hms.seconds().count()))
      .set("current_weekday", Json(static_cast<unsigned>(iso.weekday())))
      .set("current_week", Json(static_cast<unsigned>(iso.weeknum())))
      .set("week_number", Json(static_cast<unsigned>(iso.weeknum())))
      .set("newsletter_time_frame", json::field(config_, "time_frame"))
      .set("newsletter_time_frame_units", json::field(config_, "time_frame_units"))
      .set("newsletter_url", Json(base_url + uuid_))
      .set("newsletter_static_url", Json(base_url + "id/" + newsletter_id_name_))
      .set("newsletter_uuid", Json(uuid_))
      .set("newsletter_id", newsletter_id_)
      .set("newsletter_id_name", Json(newsletter_id_name_))
      .set("newsletter_password", Json(nl_base::setting("NEWSLETTER_PASSWORD")));
  return out;
}

// _build_params hands back an open builder, so an override can add its own parameters before it
// calls build.
NotifyParameters Newsletter::build_params() { return _build_params().build(); }

// A custom text that cannot be formatted does not stop the construction: the error is logged and
// the class default, filled by plain substitution, takes its place.
std::string Newsletter::format_text(std::string_view which, const std::string& text, const std::string& fallback) {
  try {
    // "{1}" for a name that is no parameter: a missing parameter fails the text.
    return notify_text::CustomFormatter("{1}", {.eval = notify_text::text_eval_enabled()}).format(text, parameters_);
  } catch (const notify_text::LookupError&) {
    // The exception is not used for the name. The text is scanned again to find the first field
    // without a parameter, and the logged name is empty when the scan finds none.
    logger::error("Kestrune Newsletter :: Unable to parse parameter {} in newsletter {}. Using fallback.",
                  nl_base::unknown_field(text, parameters_), which);
  } catch (const std::exception& e) {
    logger::error("Kestrune Newsletter :: Unable to parse custom newsletter {}: {}. Using fallback.", which, e.what());
  }
  return nl_base::format_plain(fallback, parameters_);
}

// Works from the raw texts and parameters_ and stores nothing; init moves the three results into
// the formatted fields.
NewsletterTexts Newsletter::build_text() {
  return {format_text("subject", subject_, _DEFAULT_SUBJECT()), format_text("body", body_, _DEFAULT_BODY()),
          format_text("message", message_, _DEFAULT_MESSAGE())};
}

std::string Newsletter::build_filename() {
  const std::string folder = newsletters::newsletter_dir();
  // Made up front because three exits use it. With the default pattern and uuid "1a2b3c4d" it is
  // "newsletter_1a2b3c4d.html".
  const std::string fallback = nl_base::format_plain(_DEFAULT_FILENAME(), parameters_);
  std::string formatted;
  try {
    formatted =
        notify_text::CustomFormatter("{1}", {.eval = notify_text::text_eval_enabled()}).format(filename_, parameters_);
  } catch (const notify_text::LookupError&) {
    logger::error("Kestrune Newsletter :: Unable to parse parameter {} in newsletter filename. Using fallback.",
                  nl_base::unknown_field(filename_, parameters_));
    return fallback;
  } catch (const std::exception& e) {
    logger::error("Kestrune Newsletter :: Unable to parse custom newsletter filename: {}. Using fallback.", e.what());
    return fallback;
  }
  // The check follows the formatting because field values, such as a server name with a slash, can
  // bring in characters that the pattern itself did not have.
  if (auto safe = nl_base::safe_file_name(formatted, folder)) return *safe;
  logger::error(
      "Kestrune Newsletter :: The newsletter file name '{}' is not a file of the newsletter folder. Using "
      "fallback.",
      formatted);
  return fallback;
}

// ---- Data and rendering ----

Json Newsletter::retrieve_data() { return data_; }

// Takes data_ and is_preview_ as they stand, so both must be set before the call, as
// generate_newsletter does.
Json Newsletter::template_values() const {
  return Json{{"uuid", uuid_},
              {"subject", subject_formatted_},
              {"body", body_formatted_},
              {"message", message_formatted_},
              {"parameters", parameters_.to_json()},
              {"data", data_},
              {"preview", is_preview_}};
}

Json Newsletter::raw_data(bool preview) {
  // Set before retrieve_data so that an override can tell a preview from a real run. The return
  // value is ignored below, so an override must leave its result in data_.
  is_preview_ = preview;
  retrieve_data();
  return Json{{"title", NAME()}, {"parameters", parameters_.to_json()}, {"data", data_}};
}

std::string Newsletter::generate_newsletter(bool preview) {
  is_preview_ = preview;
  retrieve_data();
  logger::info("Kestrune Newsletters :: Generating newsletter{}.", preview ? " preview" : "");
  newsletters::RenderedTemplate rendered = newsletters::serve_template(_TEMPLATE(), template_values());
  // Assigned on each render, so an error from an earlier one does not stick. An error page skips
  // the footer step and is stored and returned as it came.
  template_error_ = rendered.error;
  if (!template_error_) {
    // With the marker present each occurrence becomes the credit line; otherwise the notice goes
    // in after the opening body tag. A page with neither stays unchanged.
    if (rendered.html.find(nl_base::kFooterMarker) != std::string::npos)
      nl_base::replace_all(rendered.html, nl_base::kFooterMarker, nl_base::footer_credit());
    else
      rendered.html = nl_base::after_body_tags(rendered.html, nl_base::footer_notice());
  }
  newsletter_ = rendered.html;
  return rendered.html;
}

// ---- Saving and sending ----

bool Newsletter::send() {
  // Must come first: the two checks below read the error flag and the data that this call sets.
  generate_newsletter(false);
  if (template_error_) {
    logger::error("Kestrune Newsletters :: {} newsletter failed to render template. Newsletter not sent.", NAME());
    return false;
  }
  // The base class answers false, so a class that does not override _has_data stops here.
  if (!_has_data()) {
    logger::warning("Kestrune Newsletters :: {} newsletter has no data. Newsletter not sent.", NAME());
    return false;
  }
  _save();
  if (json::integer(config_, "save_only") != 0) return true;
  return _send();
}

bool Newsletter::_save() {
  const fs::path folder = newsletters::newsletter_dir();
  const fs::path file = folder / filename_formatted_;
  // Lies in the same folder as the final file so that the rename stays on one file system. Readers
  // then meet the earlier file or the complete new one, not a half-written page.
  const fs::path temp = folder / ("." + filename_formatted_ + ".part");
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error(ec.message());
    {
      // Binary mode keeps the CR LF written below from being translated again. The inner block
      // closes the stream before the rename, which some platforms refuse for an open file.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("cannot open the file for writing");
      const std::string html = newsletter_.value_or("");
      for (std::string_view line : nl_base::split_lines(html)) {
        if (line.find(nl_base::kIgnoreSave) != std::string_view::npos) continue;
        out << line << "\r\n";
      }
      // Buffered data may fail only when it reaches the disk, so the stream is flushed before its
      // state is tested.
      out.flush();
      if (!out) throw std::runtime_error("cannot write the file");
    }
    fs::rename(temp, file, ec);
    if (ec) throw std::runtime_error(ec.message());
  } catch (const std::exception& e) {
    // The non-throwing remove with its own error code keeps a failed cleanup from leaving the
    // handler with an exception; the log reports the original error.
    std::error_code ignored;
    fs::remove(temp, ignored);
    logger::error("Kestrune Newsletters :: Failed to save {} newsletter to '{}': {}", NAME(), filename_formatted_,
                  e.what());
    return false;
  }
  logger::info("Kestrune Newsletters :: {} newsletter saved to '{}'", NAME(), filename_formatted_);
  return true;
}

bool Newsletter::_send() {
  if (json::integer(config_, "formatted") != 0) {
    std::string body;
    const std::string html = newsletter_.value_or("");
    // Lines are trimmed and joined with nothing between them: "<p>", "  Hi" and "</p>" on three
    // lines become "<p>Hi</p>". A line break therefore does not act as a space in the sent page.
    for (std::string_view line : nl_base::split_lines(html)) body += nl_base::trim(line);
    std::string plain = "HTML email support is required to view the newsletter.\n";
    // A reader without HTML support gets a link only under the same settings that make
    // newsletter_base_url use the configured address. The text comes from the default body, not
    // from a custom one.
    if (nl_base::setting_on("NEWSLETTER_SELF_HOSTED") && !nl_base::setting("HTTP_BASE_URL").empty())
      plain += nl_base::format_plain(_DEFAULT_BODY(), parameters_);
    const Json kwargs{{"msg_id", email_msg_id_},
                      {"reply_msg_id", json::integer(config_, "threaded") != 0 ? email_reply_msg_id_ : ""},
                      {"plaintext", plain}};
    // A non-zero id picks a stored notifier; 0 uses the e-mail settings kept with this newsletter.
    // An empty result from send_notification counts as not sent.
    if (const auto notifier_id = json::integer(email_config_, "notifier_id"); notifier_id != 0)
      return notifiers::send_notification(std::to_string(notifier_id), subject_formatted_, body, "newsletter", nullptr,
                                          kwargs)
          .value_or(false);
    auto agent = notifiers::get_agent_class(std::to_string(agent_ids::EMAIL), email_config_);
    // A missing e-mail agent gives false through the short circuit, and notify is then not called.
    return agent && agent->notify(subject_formatted_, body, "newsletter", kwargs);
  }
  // The unformatted way sends body_formatted_, not the rendered page, and has no e-mail fallback:
  // without a notifier id nothing is sent.
  if (const auto notifier_id = json::integer(config_, "notifier_id"); notifier_id != 0)
    return notifiers::send_notification(std::to_string(notifier_id), subject_formatted_, body_formatted_, "newsletter",
                                        nullptr)
        .value_or(false);
  return false;
}

// ---- Settings forms ----

Json Newsletter::return_config_options(bool mask_passwords) {
  Json options = _return_config_options();
  // Masks the local copy that is returned; config_ keeps its values.
  if (mask_passwords) notifiers::mask_config_passwords(options);
  return options;
}

Json Newsletter::return_email_config_options(bool mask_passwords) {
  auto agent = notifiers::get_agent_class(std::to_string(agent_ids::EMAIL), email_config_);
  // Without an e-mail agent the form simply gets an empty list.
  if (!agent) return Json::array();
  Json options = agent->return_config_options(mask_passwords);
  // "from_name" becomes "newsletter_from_name". Entries that are no object or have no name pass
  // through unchanged.
  for (auto& option : options)
    if (option.is_object() && option.contains("name")) option["name"] = "newsletter_" + json::str(option, "name");
  return options;
}

}  // namespace vornix
