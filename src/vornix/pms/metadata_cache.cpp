/*
 * Maps a session key to a path and reads, replaces or removes the JSON file there. Reading,
 * writing and removal all get the path from cache_file, so a key it rejects ends them before the
 * disk is touched. A write stamps a copy of the record with the time and hands the text to
 * replace_file, whose TempFile cleans up on every early return. A read takes the stamp out again
 * and returns it beside the record.
 */
#include "vornix/pms/metadata_cache.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"

namespace vornix::metadata_cache {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolder = "session_metadata";

std::optional<fs::path> cache_folder() {
  const std::string dir = CONFIG ? CONFIG->get_str("CACHE_DIR") : std::string();
  // A missing CONFIG counts as an empty setting. Without this exit the folder would become a
  // relative path under the working directory.
  if (dir.empty()) return std::nullopt;
  return fs::path(dir) / kFolder;
}

// A folder that exists already, or that another thread made meanwhile, is
// no failure.
bool make_folder(const fs::path& folder, std::error_code& ec) {
  fs::create_directories(folder, ec);
  if (!ec) return true;
  if (fs::is_directory(folder)) {
    ec.clear();
    return true;
  }
  return false;
}

// Closes the descriptor and removes the temporary file unless it was renamed.
class TempFile {
 public:
  explicit TempFile(std::string pattern) : path_(std::move(pattern)) {
    // mkstemp overwrites the X's in place, so it needs a writable, null-terminated copy; the final
    // name is then copied back for the rename and the unlink.
    std::vector<char> name(path_.begin(), path_.end());
    name.push_back('\0');
    fd_ = ::mkstemp(name.data());
    created_ = fd_ >= 0;
    if (created_) path_.assign(name.data());
  }
  ~TempFile() {
    close();
    if (created_ && !kept_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // A write may take fewer bytes than offered: if 4 of 10 are accepted, the loop goes on with
      // the remaining 6.
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Closing can report a write error that came late, so the result counts. fd_ is reset even on
  // failure, which keeps the destructor from closing a number that may by then belong to another
  // thread's file.
  bool close() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

void write_failed(std::string_view session_key, std::string_view reason) {
  logger::error("Kestrune Pmsconnect :: Unable to create cache file for metadata (sessionKey {}): {}", session_key,
                reason);
}

}  // namespace

std::optional<std::string> cache_file(std::string_view session_key) {
  // The key becomes part of a file name, so digits only keeps path separators out of it.
  if (!helpers::all_digits(session_key)) return std::nullopt;
  auto folder = cache_folder();
  if (!folder) return std::nullopt;
  return (*folder / ("metadata-sessionKey-" + std::string(session_key) + ".json")).string();
}

std::optional<Entry> read(std::string_view session_key) {
  auto path = cache_file(session_key);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!make_folder(fs::path(*path).parent_path(), ec)) return std::nullopt;

  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  Json parsed = json::parse_or_null(text.str());
  if (!parsed.is_object() || parsed.empty()) return std::nullopt;

  Entry entry;
  auto stamp = parsed.find("_cache_time");
  if (stamp != parsed.end()) {
    // The stamp is read before the erase, which invalidates the iterator.
    entry.cache_time = helpers::cast_to_int(*stamp);
    parsed.erase(stamp);
  }
  entry.record = std::move(parsed);
  return entry;
}

bool write(std::string_view session_key, const Json& record) {
  auto path = cache_file(session_key);
  if (!path) return false;
  std::error_code ec;
  if (!make_folder(fs::path(*path).parent_path(), ec)) {
    write_failed(session_key, ec.message());
    return false;
  }

  Json stored = record;
  stored["_cache_time"] = clock::timestamp();
  // ASCII only; bytes that are not UTF-8 become U+FFFD rather than failing.
  const std::string text = stored.dump(-1, ' ', true, Json::error_handler_t::replace);

  if (const std::string failure = replace_file(*path, text); !failure.empty()) {
    write_failed(session_key, failure);
    return false;
  }
  return true;
}

std::string replace_file(const std::string& path, std::string_view text) {
  TempFile temp(path + ".XXXXXX");
  if (!temp.open()) return std::strerror(errno);
  // The close comes before the rename, so a late write error leaves the old file in place. The
  // message is built before the destructor of temp runs, whose calls could change errno.
  if (!temp.write_all(text) || !temp.close()) return std::strerror(errno);
  std::error_code ec;
  fs::rename(temp.path(), path, ec);
  if (ec) return ec.message();
  temp.keep();
  return "";
}

bool delete_metadata_cache(std::string_view session_key) {
  auto path = cache_file(session_key);
  if (!path) return false;
  std::error_code ec;
  // A file that does not exist sets no error: the result is false and nothing is logged.
  const bool removed = fs::remove(*path, ec);
  if (ec)
    logger::warning("Kestrune Pmsconnect :: Unable to remove the metadata cache of sessionKey {}: {}", session_key,
                    ec.message());
  return removed;
}

}  // namespace vornix::metadata_cache
