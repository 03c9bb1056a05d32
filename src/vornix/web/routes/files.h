// The import, download, cache and support routes, and the small pieces of
// them that tests reach directly: Base64 keys, temporary files and the
// guarded cache deletion.
//
// Thread safety: every function may run on many web workers at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/web/webserve.h"

namespace vornix::web::routes {

// The two imports, the import dialogs, browse_path, the four downloads, the four deletions
// and the support page.
std::vector<Route> file_routes();

// A file name fit for a quoted Content-Disposition value ("download" when
// nothing of it is).
std::string attachment_name(const std::string& name);

// An attachment answer of the file at `path` named `name`. `temporary`: the
// file is the request's own copy, which the server removes once it has it
// open; never so for a file that must stay, such as an export's own file.
Response download(const std::string& path, const std::string& name, bool temporary);

// The bytes of standard Base64 text (with "=" padding; line breaks
// ignored); nothing for text that is not Base64.
std::optional<std::string> decode_base64(std::string_view text);

// A file path that is removed when the object goes, unless released.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile& operator=(TempFile&&) = delete;
  const std::string& path() const { return path_; }
  // The path, no longer removed by this object.
  std::string release();

 private:
  std::string path_;
};

// A new empty file of a unique name in `folder`, beginning with `prefix` and
// ending in `suffix`, mode 0600 (mkstemps). Throws std::system_error when it
// cannot be made.
TempFile make_temp_file(const std::string& folder, const std::string& prefix, const std::string& suffix);

// Why `folder` may not be removed as a cache, nothing when it may: it is
// unset or the root, or it is or holds DATA_DIR, the database, the
// configuration file, or the log, backup or export folder.
std::optional<std::string> cache_guard(const std::string& folder);

// Removes the cache folder (CACHE_DIR, or its "images" folder) with its
// content and makes it again: the action result of delete_cache. Refuses,
// removing nothing, where cache_guard objects.
Json clear_cache(bool images);

}  // namespace vornix::web::routes
