// The static folders of the web root: theme files, images, styles, fonts,
// scripts and the icon, all below the program's "data" folder (which is
// itself not served). A path that leaves its folder, by ".." or by a link,
// or that leads into a "node_modules" folder (the theme's package sources:
// the build copies what is served into the vendor folders), is not found.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix::web {

// One of "interfaces", "images", "css", "fonts", "js", "favicon.ico".
bool is_static_path(std::string_view first_segment);

struct StaticFile {
  std::string path;  // canonical
  std::string content_type;
};

// The file that `segments` (a static path below the web root) names inside
// `prog_dir`'s data folder; nothing when it is not a regular file inside its
// folder.
std::optional<StaticFile> resolve_static(const std::string& prog_dir, const std::vector<std::string>& segments);

// The MIME type of a file name by its extension ("application/octet-stream"
// when unknown); text types carry "charset=utf-8".
std::string mime_type(std::string_view filename);

// Cache lifetime of static answers (30 days), and the HTTP date text of an
// epoch second ("Tue, 15 Nov 1994 08:12:31 GMT").
inline constexpr long kStaticMaxAge = 2592000;
std::string http_date(long long epoch_seconds);

}  // namespace vornix::web
