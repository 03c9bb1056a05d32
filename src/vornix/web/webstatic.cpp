/*
 * Turns a request path below the web root into a file on disk and supplies the content type and
 * date text for the answer. resolve_static first admits the path by its first segment, then maps
 * it to a base folder under "data", and finally follows links and checks that the real file is
 * still inside that base. The type is looked up from the resolved file's name. Nothing is kept
 * between calls, and every refusal gives the same empty result.
 */
#include "vornix/web/webstatic.h"

#include <ctime>
#include <filesystem>
#include <utility>

#include "vornix/core/helpers.h"

namespace vornix::web {

namespace fs = std::filesystem;

namespace {

// Keys are compared with a lowercased extension that keeps its dot, so a new entry needs both the
// dot and lower case or it will not match.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {".html", "text/html;charset=utf-8"},
    {".htm", "text/html;charset=utf-8"},
    {".css", "text/css;charset=utf-8"},
    {".js", "text/javascript;charset=utf-8"},
    {".mjs", "text/javascript;charset=utf-8"},
    {".json", "application/json;charset=UTF-8"},
    {".map", "application/json;charset=UTF-8"},
    {".txt", "text/plain;charset=utf-8"},
    {".xml", "application/xml"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".eot", "application/vnd.ms-fontobject"},
    {".mp3", "audio/mpeg"},
};

}  // namespace

// The match is exact and case-sensitive. A name added here is looked for under
// data/interfaces/default by resolve_static unless it gets its own branch there.
bool is_static_path(std::string_view first) {
  return first == "interfaces" || first == "images" || first == "css" || first == "fonts" || first == "js" ||
         first == "favicon.ico";
}

// Only the text from the last dot on counts: "Logo.min.PNG" gives ".png" and so "image/png".
std::string mime_type(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(filename.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kMimeTypes)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::optional<StaticFile> resolve_static(const std::string& prog_dir, const std::vector<std::string>& segments) {
  if (segments.empty() || !is_static_path(segments.front())) return std::nullopt;
  const fs::path data = fs::path(prog_dir) / "data";
  fs::path base;
  fs::path target;
  const std::string& first = segments.front();
  if (first == "favicon.ico") {
    if (segments.size() != 1) return std::nullopt;
    base = data / "interfaces" / "default" / "images" / "favicon";
    target = base / "favicon.ico";
  } else {
    base = first == "interfaces" ? data / "interfaces" : data / "interfaces" / "default" / first;
    target = base;
    // An absolute segment makes operator/= drop everything before it, so the containment test on
    // the resolved path is needed even with ".." refused.
    for (std::size_t i = 1; i < segments.size(); ++i) target /= segments[i];
    if (segments.size() < 2) return std::nullopt;
  }
  // The theme's package folder holds the sources the build copies into the
  // vendor folders; only those copies are served.
  for (std::size_t i = 1; i < segments.size(); ++i)
    if (segments[i] == "node_modules" || segments[i] == "." || segments[i] == "..") return std::nullopt;
  std::error_code ec;
  // canonical needs an existing path; with the error code a missing file ends in "not found"
  // instead of an exception.
  const fs::path resolved = fs::canonical(target, ec);
  if (ec || !helpers::is_subdir(resolved.string(), base.string())) return std::nullopt;
  // Nor by a link that leads into it.
  for (const auto& part : resolved.lexically_relative(fs::canonical(base, ec)))
    if (part == "node_modules") return std::nullopt;
  if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
  return StaticFile{resolved.string(), mime_type(resolved.filename().string())};
}

std::string http_date(long long epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fixed English names keep the text independent of the process locale. tm_wday counts from
  // Sunday and tm_mon from January, both from 0: epoch second 0 has weekday 4 and month 0, "Thu,
  // 01 Jan 1970 00:00:00 GMT".
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace vornix::web
