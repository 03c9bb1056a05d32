/*
 * Caches a few process-wide texts and turns codes into display names. The machine texts start at
 * uname, plus the os-release text on Linux, pass through describe_machine and stay in one static
 * that the PLATFORM functions return by reference. The lookups below keep no state: each searches
 * a constant table from the header and returns its own string, mostly falling back to the input.
 * Statics inside functions are built on first call, which C++ makes thread-safe, so no start-up
 * order is needed.
 */
#include "vornix/core/common.h"

#include "vornix/core/service_urls.h"

#include "vornix/core/helpers.h"
#include "vornix/core/json.h"

#include <sqlite3.h>
#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <sstream>

namespace vornix::common {

namespace {

std::string unquote(std::string v) {
  // At least two characters are required so that a lone quote, being both front and back, is not
  // cut. Mismatched quotes stay, and so do backslash escapes inside the value.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

std::string read_os_release() {
  std::ifstream in("/etc/os-release");
  // Second location, tried when the first cannot be opened. When neither opens, the result is an
  // empty string and the distribution text ends up empty.
  if (!in) in.open("/usr/lib/os-release");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const MachineTexts& machine() {
  // Runs once. If uname fails, all five texts stay empty for the rest of the process, since there
  // is no second attempt.
  static const MachineTexts m = [] {
    struct utsname u {};
    if (uname(&u) != 0) return MachineTexts{};
    return describe_machine(u.sysname, u.release, u.version, u.nodename,
                            std::string_view(u.sysname) == "Linux" ? read_os_release() : std::string());
  }();
  return m;
}

}  // namespace

MachineTexts describe_machine(std::string_view sysname, std::string_view release, std::string_view version,
                              std::string_view node, std::string_view os_release) {
  // The initialisers follow the field order of MachineTexts; the empty braces stand for distro,
  // which is filled in below for Linux.
  MachineTexts out{std::string(sysname), std::string(release), std::string(version), {}, std::string(node)};
  if (sysname != "Linux") return out;
  // Name, version and code name of the distribution.
  std::map<std::string, std::string> fields;
  std::istringstream in{std::string(os_release)};
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first equals sign keeps later ones in the value. Blank lines have none and
    // are skipped; a repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    fields[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  // NAME="Debian GNU/Linux", VERSION_ID="12" and VERSION_CODENAME=bookworm give "Debian GNU/Linux
  // 12 bookworm". A missing key is inserted as an empty string by the lookup and then skipped, so
  // no double space appears.
  for (const char* key : {"NAME", "VERSION_ID", "VERSION_CODENAME"}) {
    const std::string& part = fields[key];
    if (part.empty()) continue;
    if (!out.distro.empty()) out.distro += ' ';
    out.distro += part;
  }
  return out;
}

const std::string& PLATFORM() { return machine().platform; }
const std::string& PLATFORM_RELEASE() { return machine().release; }
const std::string& PLATFORM_VERSION() { return machine().version; }
const std::string& PLATFORM_LINUX_DISTRO() { return machine().distro; }
const std::string& PLATFORM_DEVICE_NAME() { return machine().node; }

const std::string& RUNTIME_VERSION() {
  static const std::string v = [] {
    std::ostringstream out;
#if defined(__clang__)
    // Clang defines __GNUC__ as well, so it has to be tested before GCC.
    out << "clang " << __clang_major__ << '.' << __clang_minor__ << '.' << __clang_patchlevel__;
#elif defined(__GNUC__)
    out << "GCC " << __GNUC__ << '.' << __GNUC_MINOR__ << '.' << __GNUC_PATCHLEVEL__;
#else
    out << "C++";
#endif
    // Takes the two-digit year from the standard's date: 202002 / 100 is 2020, and 2020 % 100
    // gives 20.
    out << " (C++" << (__cplusplus / 100 % 100) << ')';
    return out.str();
  }();
  return v;
}

const std::string& SQLITE_VERSION_TEXT() {
  // Asks the linked library at run time; the SQLITE_VERSION macro would give the version of the
  // header compiled against.
  static const std::string v = sqlite3_libversion();
  return v;
}

namespace {

using helpers::lower_ascii;

template <std::size_t N>
std::string quality_profile(const Table<int, N>& table, std::int64_t stream, std::int64_t source) {
  // With a stream of 2500 and a source of 9000, the rows 8000, 4000 and 3000 match and "3 Mbps
  // 720p" remains. With 500 and 600 no row lies between them, so best stays empty.
  std::optional<std::string_view> best;
  for (const auto& [kbps, name] : table)  // descending: the last match is the smallest
    if (kbps >= stream && kbps <= source) best = name;
  return best ? std::string(*best) : std::string("Original");
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view value) {
  // Compares exactly, and the codec lists are in lower case, so callers must lower-case the value
  // first.
  for (auto item : list)
    if (item == value) return true;
  return false;
}

}  // namespace

std::string platform_display_name(std::string_view reported) {
  // The match is case-sensitive: "windows" becomes "Windows", while a name that is not in the
  // table passes through untouched.
  return std::string(find_in(PLATFORM_NAME_OVERRIDES, reported).value_or(reported));
}

std::string pms_platform_display_name(std::string_view platform) {
  return std::string(find_in(PMS_PLATFORM_NAME_OVERRIDES, platform).value_or(platform));
}

std::string platform_icon(std::string_view platform) {
  std::string lower = lower_ascii(platform);
  // Table order decides, not the position in the name: "Windows Phone" contains both "windows
  // phone" and "windows", and gets "wp" because that row comes first. Keep longer fragments ahead
  // of their prefixes when adding rows.
  for (const auto& [fragment, icon] : PLATFORM_NAMES)
    if (lower.find(fragment) != std::string::npos) return std::string(icon);
  return "default";
}

std::string video_resolution_display(std::string_view resolution) {
  return std::string(find_in(VIDEO_RESOLUTION_OVERRIDES, resolution).value_or(resolution));
}

std::string audio_channel_layout(std::string_view channels) {
  // "6" becomes "5.1", while "5" has no row and comes back as "5".
  return std::string(find_in(AUDIO_CHANNELS, channels).value_or(channels));
}

std::string video_quality_profile(std::int64_t stream_kbps, std::int64_t source_kbps) {
  return quality_profile(VIDEO_QUALITY_PROFILES, stream_kbps, source_kbps);
}

std::string audio_quality_profile(std::int64_t stream_kbps, std::int64_t source_kbps) {
  return quality_profile(AUDIO_QUALITY_PROFILES, stream_kbps, source_kbps);
}

bool is_hw_decoder(std::string_view codec) { return contains(HW_DECODERS, lower_ascii(codec)); }
bool is_hw_encoder(std::string_view codec) { return contains(HW_ENCODERS, lower_ascii(codec)); }

const Json& DATE_TIME_FORMATS() {
  struct Token {
    const char* category;
    const char* value;
    const char* description;
    const char* example;
  };
  // Rows of one category must stay adjacent, because the grouping below looks only at the last map
  // made; a stray row would open a second map with the same category.
  static constexpr Token kTokens[] = {
      {"Year", "YYYY", "Numeric, four digits", "1999, 2003"},
      {"Year", "YY", "Numeric, two digits", "99, 03"},
      {"Month", "MMMM", "Textual, full", "January-December"},
      {"Month", "MMM", "Textual, three letters", "Jan-Dec"},
      {"Month", "MM", "Numeric, with leading zeros", "01-12"},
      {"Month", "M", "Numeric, without leading zeros", "1-12"},
      {"Month", "Mo", "Numeric, with suffix", "1st, 2nd ... 12th"},
      {"Day of the Year", "DDDD", "Numeric, with leading zeros", "001-365"},
      {"Day of the Year", "DDD", "Numeric, without leading zeros", "1-365"},
      {"Day of the Year", "DDDo", "Numeric, with suffix", "1st, 2nd, ... 365th"},
      {"Day of the Month", "DD", "Numeric, with leading zeros", "01-31"},
      {"Day of the Month", "D", "Numeric, without leading zeros", "1-31"},
      {"Day of the Month", "Do", "Numeric, with suffix", "1st, 2nd ... 31st"},
      {"Day of the Week", "dddd", "Textual, full", "Sunday-Saturday"},
      {"Day of the Week", "ddd", "Textual, three letters", "Sun-Sat"},
      {"Day of the Week", "dd", "Textual, two letters", "Su-Sa"},
      {"Day of the Week", "d", "Numeric", "0-6"},
      {"Day of the Week", "do", "Numeric, with suffix", "0th, 1st ... 6th"},
      {"Hour", "HH", "24-hour, with leading zeros", "00-23"},
      {"Hour", "H", "24-hour, without leading zeros", "0-23"},
      {"Hour", "hh", "12-hour, with leading zeros", "01-12"},
      {"Hour", "h", "12-hour, without leading zeros", "1-12"},
      {"Minute", "mm", "Numeric, with leading zeros", "00-59"},
      {"Minute", "m", "Numeric, without leading zeros", "0-59"},
      {"Second", "ss", "Numeric, with leading zeros", "00-59"},
      {"Second", "s", "Numeric, without leading zeros", "0-59"},
      {"AM / PM", "A", "AM/PM uppercase", "AM, PM"},
      {"AM / PM", "a", "am/pm lowercase", "am, pm"},
      {"Timezone", "ZZ", "UTC offset", "+0100, -0700"},
      {"Timezone", "Z", "UTC offset", "+01:00, -07:00"},
      {"Timestamp", "X", "Unix timestamp", "E.g. 1456887825"},
  };
  static const Json table = [] {
    Json out = Json::array();
    for (const auto& t : kTokens) {
      // The empty test must come first, since back() may not be called on an empty array.
      if (out.empty() || out.back()["category"] != t.category)
        out.push_back({{"category", t.category}, {"parameters", Json::array()}});
      out.back()["parameters"].push_back({{"value", t.value}, {"description", t.description}, {"example", t.example}});
    }
    return out;
  }();
  return table;
}

// Built anew on each call from the current base address; the caller owns the string.
std::string ONLINE_POSTER_THUMB() { return service_urls::base(Service::project_site) + "/images/poster.png"; }
std::string ONLINE_COVER_THUMB() { return service_urls::base(Service::project_site) + "/images/cover.png"; }

}  // namespace vornix::common
