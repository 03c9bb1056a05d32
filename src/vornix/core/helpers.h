// The one place where the program converts values: the clock and the date
// texts it stores and shows, lenient casts, durations and sizes in words,
// text clean-up, XML attribute access, version comparison, IP address tests,
// the program's own address, the watched test and path guards.
//
// Habits every caller relies on: a conversion that cannot read its input
// answers a fixed neutral value (0, false, "", the input unchanged) instead of
// failing; only the functions documented as throwing throw, and they throw
// HelperError. Stored and compared times are whole epoch seconds.
//
// Thread safety: plain functions without shared state, safe from any thread.
// The few test hooks (set_time_zone, set_resolver) are meant for set-up.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/core/json.h"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi
struct archive;

namespace vornix::helpers {

// The failure of a helper documented as throwing (a malformed date text, an
// unclosed quote, division by zero, ...).
class HelperError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Clock and calendar (local time from the time-zone database) ----------

// Current time in whole epoch seconds, the fraction dropped.
std::int64_t timestamp();
// Current local time as "%Y%m%d%H%M%S", with `sep` as "%Y-%m-%d %H:%M:%S".
std::string now(bool sep = false);

// Current local date as "YYYY-MM-DD".
std::string today();
// Current UTC time as "YYYY-MM-DDTHH:MM:SS.ffffff", the fraction left off when
// the microseconds are exactly 0.
std::string utc_now_iso();
// Epoch seconds of local midnight at the start of a "YYYY-MM-DD" date (a
// date that begins inside a DST gap starts at the first valid instant).
// Throws HelperError for text of another shape or an impossible date.
double YMD_to_timestamp(std::string_view ymd);
// Local time of `ts`: "%Y%m%d%H%M%S"; with `ymd` "%Y%m%d"; with `sep`
// "%Y-%m-%d %H:%M:%S"; with both "%Y-%m-%d".
std::string timestamp_to_YMDHMS(std::int64_t ts, bool sep = false, bool ymd = false);

// A date and time. `seconds` counts from 1970-01-01 00:00 on the value's own
// clock: local wall time for a value without zone, else the wall time at
// `offset_minutes` east of UTC.
struct DateTime {
  std::int64_t seconds = 0;
  int microseconds = 0;
  std::optional<int> offset_minutes;
  bool operator==(const DateTime&) const = default;
};
// Local date-time of `ts`, without zone.
DateTime timestamp_to_datetime(std::int64_t ts);
// A zone-aware date-time of an ISO-8601 text ("2024-03-31T02:30:00+02:00",
// "2024-03-31 02:30:00.5Z", "2024-03-31"); the written offset is kept, UTC
// when the text has none. Nothing for text that does not parse.
std::optional<DateTime> iso_to_datetime(std::string_view text);
// "YYYY-MM-DD" of an ISO-8601 date-time in its own offset; "" when it does
// not parse.
std::string iso_to_YMD(std::string_view text);
// ISO-8601 text of a date-time: date, "T", time, ".ffffff" when the
// microseconds are not 0, then "+HH:MM" when it carries a zone; with
// `to_date` only "YYYY-MM-DD".
std::string datetime_to_iso(const DateTime& value, bool to_date = false);
// Nothing stays nothing.
std::optional<std::string> datetime_to_iso(const std::optional<DateTime>& value, bool to_date = false);

// Uses the named IANA zone as local time from now on (tests, and a zone set
// by the user). Answers false, changing nothing, for an unknown name.
bool set_time_zone(std::string_view name);
// Name of the zone used as local time.
std::string time_zone_name();

// ---- Lenient casts --------------------------------------------------------

// Integer of any value: numbers with the fraction dropped toward zero,
// booleans as 0/1, texts of an optionally signed decimal whole number (blanks
// around allowed). 0 for everything else, and for values out of range.
std::int64_t cast_to_int(const Json& value);
// Floating value of a number, a boolean, or a text of a decimal number (also
// in exponent form, blanks around allowed); 0 for everything else,
// including "inf" and "nan" texts.
double cast_to_float(const Json& value);
// True for true, for a number equal to 1 and for the texts "1", "true", "t",
// "yes", "y", "on" in any case (no trimming); false for everything else.
bool bool_true(const Json& value);
// As bool_true, but nothing for a null value.
std::optional<bool> bool_true_or_none(const Json& value);

// ---- Arithmetic -----------------------------------------------------------

// (a / b rounded down, remainder with the sign of b), integers for two
// integers, else floating; the number 0 when an operand is not a number.
// Throws HelperError on division by zero.
Json helper_divmod(const Json& a, const Json& b);
// Characters (code points) of a text, items of a list or map; 0 otherwise.
std::int64_t helper_len(const Json& value);
// `n` rounded half to even on its exact binary value (2.675 is below the
// half, so it rounds to 2.67): to a whole number (an integer) when `ndigits`
// is nothing, else to `ndigits` decimals (may be negative). 0 when `n` is not
// a number.
Json helper_round(const Json& n, std::optional<int> ndigits = std::nullopt);
// value1 / value2 x 100 rounded half to even, both read by cast_to_float; 0
// when either is 0 or unreadable.
std::int64_t get_percent(const Json& value1, const Json& value2);
// Integer of a hexadecimal text ("0x" allowed); 0 for anything else.
std::int64_t hex_to_int(const Json& value);
// Version text to comparable numbers: leading and trailing "v" removed, "-"
// read as ".", each part by cast_to_int ("v2.7.0-beta" is {2, 7, 0, 0}).
// Compare the vectors with < (a prefix is the smaller).
std::vector<std::int64_t> version_to_tuple(std::string_view version);

// ---- Durations and sizes --------------------------------------------------

// Whole seconds / minutes (minutes rounded half to even) of a non-negative
// whole number or a text of decimal digits; 0 for anything else.
std::int64_t convert_milliseconds_to_seconds(const Json& ms);
std::int64_t convert_milliseconds_to_minutes(const Json& ms);
std::int64_t convert_seconds_to_minutes(const Json& s);
// As convert_seconds_to_minutes, but only for a whole number (not text).
std::int64_t seconds_to_minutes(const Json& s);
// Clock text: "MM:SS" below one hour, "HH:MM:SS" from it on (hours of a
// 24-hour clock, so a day and more wraps round).
std::string convert_milliseconds(std::int64_t ms);
std::string convert_seconds(std::int64_t s);
// "HH:MM:SS" of whole seconds; hours are not wrapped.
std::string format_timedelta_Hms(std::int64_t seconds);
// Duration in words ("1 hr 2 mins", "1 min 30 secs"). `value` is a positive
// whole number in `units` ("d", "h", "m", "s", "ms"); `sig` is the precision
// ("d", "dh", "dhm", "dhms"), raised to "dhms" when `value` is below
// `return_seconds` (in the same units; 0 disables). Rounds half to even to the
// precision's last unit. "0" for a value that is not a positive whole number;
// "" when everything rounds away.
std::string human_duration(const Json& value, std::string_view sig = "dhm", std::string_view units = "ms",
                           std::int64_t return_seconds = 300000);
// year x 365 + month x 30 + day of a "YYYY-MM-DD" text; nothing when the value
// is not text or has fewer than three "-" parts. Throws HelperError when a
// part is not a whole number.
std::optional<std::int64_t> get_age(const Json& date);

// "512.0 B", "1.50 kB", "1.00 MB" (1024 steps; "KiB", ... when `si` is
// false). A value whose text is not only decimal digits comes back unchanged.
Json human_file_size(const Json& bytes, bool si = true);
// bytes / 1048576 as "%.1f MB".
std::string bytes_to_mb(const Json& bytes);
// The leading number of a text ("12.5 MB") times 1048576, fraction dropped;
// nothing when the text does not start with a number.
std::optional<std::int64_t> mb_to_bytes(std::string_view text);
// "1.5 GiB" style sizes in bytes ("B", "KB", "MB", "GB", "KiB", "MiB", "GiB",
// any case); 0 for another unit. Throws HelperError without the space or the
// number.
double piratesize(std::string_view text);

// ---- Text -------------------------------------------------------------------

// True when `text` is one or more ASCII decimal digits and nothing else.
bool all_digits(std::string_view text);
// True for an identifier from outside input: all digits and within a signed
// 64-bit integer (what the database stores), so "0042" passes and forty
// digits do not.
bool is_id(std::string_view text);

// ASCII letters mapped to upper or lower case; every other byte unchanged.
std::string upper_ascii(std::string_view text);
std::string lower_ascii(std::string_view text);
// Equal when ASCII letters are compared without their case.
bool iequals_ascii(std::string_view a, std::string_view b);
// `text` without leading and trailing blanks (space, tab, CR, LF, FF, VT).
std::string_view trim_blanks(std::string_view text);

// UTF-8, as ICU reads it (overlong forms, surrogates and code points past
// U+10FFFF are invalid).
bool valid_utf8(std::string_view text);
// The text with every invalid sequence (each maximal invalid part) replaced
// by U+FFFD.
std::string decode_utf8(std::string_view text);
// The code point at byte `i`, advancing `i` past it; an invalid byte is one
// character U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i);

// Which quotes escape_html writes as entities ("&", "<" and ">" always are):
// none for text between tags, double_only for a value inside double quotes,
// all ("'" as "&#x27;") where the text may land in either kind of attribute.
enum class HtmlQuotes { none, double_only, all };
std::string escape_html(std::string_view text, HtmlQuotes quotes = HtmlQuotes::all);
void append_escaped_html(std::string& out, std::string_view text, HtmlQuotes quotes = HtmlQuotes::all);
// Text for XML character data or an attribute value: both quotes escaped,
// "'" as "&apos;". Other characters, control characters too, pass as they are.
std::string escape_xml(std::string_view text);

// Latin-1 letters and signs to ASCII ("é" is "e", "«" is "&lt;&lt;"); other
// characters of code point 128 or more are dropped, or become "?" with
// `replace`. Invalid UTF-8 bytes count as such characters. Linear time.
std::string latinToAscii(std::string_view text, bool replace = false);
// type "file": ? " * : | < > / become "_"; type "folder": : ? < > " | do;
// any other type leaves the text as it is.
std::string replace_illegal_chars(std::string_view text, std::string_view type = "file");
// latinToAscii, lower-cased, punctuation removed (for loose title matching).
std::string cleanName(std::string_view text);
// The name in NFKD with non-ASCII characters dropped, then every character
// other than an ASCII letter, digit, space or one of - _ . ( ) [ ] replaced
// by `replace`.
std::string clean_filename(std::string_view name, std::string_view replace = "_");
// The value's text (a number as its digits) split on `delimiter`, parts
// trimmed, empty parts dropped.
std::vector<std::string> split_strip(const Json& value, std::string_view delimiter = ",");
// Split on `delimiter`, parts trimmed, empty parts kept.
std::vector<std::string> split_string(std::string_view text, std::string_view delimiter = ",");
// "%XX" sequences decoded (either letter case), "+" as a blank when
// `plus_as_space`. A "%" not followed by two hex digits stays as it is; the
// bytes are not checked for UTF-8.
std::string url_decode(std::string_view text, bool plus_as_space = true);
// A list as it is (items as text); a text split like a POSIX shell command
// line (quotes group and are removed, backslash escapes); an empty list for
// anything else. Throws HelperError on an unclosed quote or a trailing
// backslash.
std::vector<std::string> split_args(const Json& value);

// Time stamp, level, thread and message of one line of the program's log
// files ("2024-01-02 03:04:05 - INFO    :: MainThread : text"); nothing when
// the line has another layout. Linear time.
struct LogLine {
  std::string timestamp;
  std::string level;
  std::string thread;
  std::string message;
};
std::optional<LogLine> extract_logline(std::string_view line);

// ---- XML and JSON -----------------------------------------------------------

// The parsed document; nothing, with a warning logged, when the input is
// empty or does not parse. Document-type entities are never expanded.
std::shared_ptr<pugi::xml_document> parse_xml(std::string_view xml);
// The attribute's text when the element has it with a non-empty value ("0"
// counts), else `default_return`. Throws HelperError for a null node.
std::string get_xml_attr(const pugi::xml_node& element, std::string_view name, std::string_view default_return = "");
// Whether the element has the attribute with a non-empty value.
bool get_xml_attr_bool(const pugi::xml_node& element, std::string_view name);
// The document as nested maps: attributes under "@name", text under "#text"
// (or the text alone for an element with neither attributes nor children),
// repeated child elements as a list. Null when the text does not parse.
Json convert_xml_to_dict(std::string_view xml);
// The JSON text of convert_xml_to_dict ("null" when it does not parse).
std::string convert_xml_to_json(std::string_view xml);
// The parsed JSON of a request parameter; an empty map for nothing or "".
// Throws HelperError on malformed JSON.
Json process_json_kwargs(const std::optional<std::string>& json_text);

// ---- Iteration ------------------------------------------------------------

// Rows sorted by the value of `keys` (the list of values for several keys;
// equal rows keep their order), gathered per value, in sorted order.
std::vector<std::pair<Json, std::vector<Json>>> group_by_keys(const Json& rows, const std::vector<std::string>& keys);

// Successive runs of at most `size` items (size 0 gives none).
template <class T>
std::vector<std::vector<T>> chunk(const std::vector<T>& items, std::size_t size) {
  std::vector<std::vector<T>> out;
  if (size == 0) return out;
  for (std::size_t i = 0; i < items.size(); i += size)
    out.emplace_back(items.begin() + i, items.begin() + std::min(items.size(), i + size));
  return out;
}

// ---- Media and files --------------------------------------------------------

// Bit depth above 8 and transfer "smpte2084" or "arib-std-b67".
bool is_hdr(const Json& bit_depth, std::string_view color_trc);
// Writes every regular file under `folder`, recursively and top-down, into an
// open archive under its path relative to the folder; folders get no entry.
// Answers false (stopping) when a file cannot be read or written.
bool zipdir(const std::string& folder, struct ::archive* writer);

// ---- IP addresses and hosts -----------------------------------------------

struct IpAddress {
  int version = 0;                       // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string scope;                     // IPv6 zone ("eth0" of "fe80::1%eth0"), else empty
};

// The parsed address when `text` is an IPv4 (dotted decimal, no leading
// zeros) or IPv6 address text; nothing otherwise. Never resolves or logs.
std::optional<IpAddress> is_valid_ip(std::string_view text);
// "IPv4", "IPv6" or "Invalid".
std::string ip_type(std::string_view text);
// The special-purpose class of an address: "PUBLIC", "PRIVATE",
// "CARRIER_GRADE_NAT", "LOOPBACK", "LINKLOCAL", "RESERVED", ... for IPv4;
// "GLOBAL-UNICAST", "LOOPBACK", "UNSPECIFIED", "LINKLOCAL", "SITELOCAL",
// "UNIQUE-LOCAL", "MULTICAST", ... for IPv6.
std::string ip_class(const IpAddress& address);
// True when `text` has the shape of a DNS host name (letters, digits, "-" and
// "_" in dot-separated labels, the last label not all digits).
bool is_hostname(std::string_view text);

// The host itself when it is a valid address; for a host name the first
// address that name resolution gives (logged at debug level); "" when the
// lookup fails (logged at error level) and, without any lookup or log, for a
// text that is neither an address nor a name (such as "300.1.1.1").
std::string get_ip(std::string_view host);
// True when the host's address (through get_ip) is public: an IPv4 address
// of class "PUBLIC", an IPv6 address whose class does not contain "LOCAL"
// and is not loopback or unspecified (an IPv4-mapped IPv6 address counts as
// its IPv4 address). False for an empty text, an unresolvable name or a text
// that does not parse. Address texts are answered without resolving or
// logging, so log masking may call it.
bool is_public_ip(std::string_view host);

// The network address (compressed text) of an IPv6 address under the prefix
// of NOTIFY_CONCURRENT_IPV6_CIDR ("/1".."/9", "/00".."/99", "/100".."/128";
// "/64" for anything else); host bits need not be zero. Throws HelperError for
// anything that is not an IPv6 address.
std::string get_ipv6_network_address(std::string_view address);

// Name resolution used by get_ip: the addresses of a host name in the
// system's order, or empty on failure (the error text in `error`).
using Resolver = std::function<std::vector<std::string>(const std::string& host, std::string& error)>;
// Replaces the resolver (tests point it at a fake); nothing puts back the
// system's.
void set_resolver(Resolver resolver);

// ---- The program's own address and the server -------------------------------

struct UrlSettings {
  bool enable_https = false;
  std::string http_host = "0.0.0.0";  // the address the web server binds
  int http_port = 8181;
  std::string http_root;
};
// The program's base address: scheme, host, ":port" unless the port is 80 or
// 443, and "/root" when the root is not empty once its slashes are stripped;
// no trailing slash. Without `hostname` and with a wildcard bind address the
// host is the local address that reaches the broadcast address (else the
// address of the machine's name, else "localhost"); "localhost" with a
// specific bind address gives that address. IPv6 hosts are bracketed.
std::string build_vornix_url(const std::optional<std::string>& hostname, const UrlSettings& settings);
// Replaces the local address discovery of build_vornix_url (tests); nothing
// puts back the system's.
void set_local_address_finder(std::function<std::string()> finder);
// build_vornix_url over the web server's settings (ENABLE_HTTPS, HTTP_HOST,
// HTTP_ROOT) and the port it listens on (HTTP_PORT of the process once set,
// else the setting).
std::string get_vornix_url(const std::optional<std::string>& hostname = std::nullopt);

// PMS_NAME_OVERRIDE when not empty, else PMS_NAME.
std::string pms_name();
// First 10 hexadecimal digits of the SHA-256 of PMS_UUID.
std::string hash_pms_uuid();
// The parts' texts joined without separator; "" when any part is null.
std::string anon_url(const std::vector<Json>& parts);
// Standard Base64 (with "=" padding) of the bytes.
std::string base64str(std::string_view data);

// ---- Dates, titles and media --------------------------------------------------

// A display date format without the ordinal tokens "Mo", "DDDo" and "do"
// (removed in that order, case-sensitive); for a duration also without "A"
// and "a".
std::string convert_date_format(std::string_view format, bool duration = false);
// "S3" for "Season 3", "S03" for "Season 03"; any other title as it is.
std::string short_season(std::string_view title);
// (first credits marker, final credits marker): the last marker map with
// `first` set and the last with `final` set; null for none.
std::pair<Json, Json> get_first_final_marker(const Json& markers);
// Whether a play counts as watched. Offsets and duration in ms (read with
// cast_to_int); markers are marker maps or start offsets (null or 0: none).
// The percentage per media type comes from the settings; WATCHED_MARKER 1
// uses the final marker, 2 the first marker, 3 the earlier of the first
// marker and the percentage; otherwise (or without that marker) the
// percentage decides. Never watched when the percentage threshold is 0.
bool check_watched(std::string_view media_type, const Json& view_offset, const Json& duration,
                   const Json& first_marker = nullptr, const Json& final_marker = nullptr);

// ---- Paths ------------------------------------------------------------------

// True when `child`, absolute with symbolic links resolved, is `parent` (also
// resolved) or lies below it, compared by whole path components.
bool is_subdir(const std::string& child, const std::string& parent);
// True when the path or a folder above it is a mount point other than "/",
// and also when the test cannot be made (so that guards fail closed). False
// for an empty path and for a path inside DATA_DIR.
bool is_mount(const std::string& path);
// ALLOW_MOUNTED_FOLDERS set, or the path is not on a mount.
bool allow_mount(const std::string& path);

// ---- Poster hosting -----------------------------------------------------------
// The image hosts (Imgur, Cloudinary) under the addresses of service_urls.
// Every call logs its failure with "Kestrune Helpers :: " and answers its empty
// value; the account settings never appear in a line or an answer.

// From NOTIFY_UPLOAD_POSTERS: 1 "imgur", 2 "self-hosted" (only with
// `include_self`), 3 "cloudinary"; "" for anything else.
std::string get_img_service(bool include_self = false);

// Uploads PNG bytes to Imgur with IMGUR_CLIENT_ID. Answers (https link,
// delete hash); two empty texts on any failure or without a client id.
std::pair<std::string, std::string> upload_to_imgur(std::string_view img_data, const std::string& img_title,
                                                    const std::string& rating_key, const std::string& fallback);
// Deletes the Imgur image of `delete_hash`; false on failure or without a
// client id.
bool delete_from_imgur(const std::string& delete_hash, const std::string& img_title, const std::string& fallback);

// Uploads PNG bytes to Cloudinary as "{fallback}_{rating_key}" tagged
// "kestrune", the fallback and the rating key. Answers the stored image's
// URL; "" on failure or without the three Cloudinary settings.
std::string upload_to_cloudinary(std::string_view img_data, const std::string& img_title, const std::string& rating_key,
                                 const std::string& fallback);
// Deletes everything tagged "kestrune" (`delete_all`, following the pages)
// or the images tagged with `rating_key`. True when every call succeeded (and
// with neither, after its line); false when one failed or without settings.
bool delete_from_cloudinary(const std::string& rating_key, bool delete_all = false);

// A delivery variant of an uploaded master.
struct CloudinaryTransform {
  int width = 1000;
  int height = 1500;
  int opacity = 100;
  std::string background = "000000";
  int blur = 0;
  std::string img_format = "png";
  std::string img_title{};
  std::string fallback{};
};
// The HTTPS delivery URL of "{fallback}_{rating_key}" with the options that
// differ from the master (a width or height other than 1000 x 1500 with crop
// "fill", opacity, "rgb:" background, blur x 100), fetch format and quality
// "auto", versioned by the clock's seconds. "" without settings.
std::string cloudinary_transform(const std::string& rating_key, const CloudinaryTransform& options = {});

}  // namespace vornix::helpers
