/*
 * Packs one file into a zip, and clears away old archives and the remains of interrupted backups.
 * zip_file builds the archive in a temporary file, lets write_archive stream the source into it,
 * then flushes, closes and renames. The temporary name carries the writer's process id, which
 * remove_backup_leftovers reads to tell an abandoned file from one in use. Failures in zip_file
 * travel as exceptions while destructors clean up; the two deleting functions report a file they
 * could not delete and go on. BackupRun and wait_for_backups share one locked count.
 */
#include "vornix/core/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "vornix/core/clock.h"

namespace vornix::archive {

namespace fs = std::filesystem;

namespace {

struct ArchiveDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
// Reads errno, so call it straight after the failed system call.
[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }
[[noreturn]] void fail_archive(struct archive* a, const std::string& what) {
  const char* msg = archive_error_string(a);
  fail(what + ": " + (msg ? msg : "unknown error"));
}

// Removes the temporary archive unless it was renamed into place.
struct TempFile {
  std::string path;
  bool done = false;
  ~TempFile() {
    if (!done && !path.empty()) ::unlink(path.c_str());
  }
};

void write_archive(struct archive* a, int src, const struct stat& st, const std::string& member_name) {
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  archive_entry_set_pathname(entry.get(), member_name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0600);
  // A known size lets the writer switch to Zip64 for members past 4 GiB.
  archive_entry_set_size(entry.get(), st.st_size);
  archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) fail_archive(a, "cannot write the member header");

  std::vector<char> buf(256 * 1024);
  while (true) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot read the source");
    }
    if (n == 0) break;
    if (archive_write_data(a, buf.data(), static_cast<std::size_t>(n)) != n)
      fail_archive(a, "cannot write the archive");
  }
  if (archive_write_finish_entry(a) != ARCHIVE_OK) fail_archive(a, "cannot finish the member");
  // Closing writes the zip's central directory, which readers need to find the member, so a
  // failure here counts like a failed data write.
  if (archive_write_close(a) != ARCHIVE_OK) fail_archive(a, "cannot close the archive");
}

}  // namespace

void zip_file(const fs::path& source, const fs::path& archive_path, const std::string& member_name) {
  Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) fail_errno("cannot open " + source.string());
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) fail_errno("cannot stat " + source.string());
  if (!S_ISREG(st.st_mode)) fail(source.string() + " is not a regular file");

  // The temporary file goes into the target's own folder because rename cannot cross file systems;
  // a bare file name has no parent, hence ".".
  fs::path dir = archive_path.parent_path();
  if (dir.empty()) dir = ".";
  // The writer's process id in the name tells a leftover from a backup
  // another process is writing right now.
  TempFile tmp{(dir / ("." + archive_path.filename().string() + std::string(TEMPORARY_MARKER) +
                       std::to_string(::getpid()) + "-XXXXXX"))
                   .string()};
  // mkstemp replaces the X's inside tmp.path, so tmp then names the real file. out is declared
  // after tmp and is therefore closed before tmp unlinks the file.
  Fd out(::mkstemp(tmp.path.data()));  // mode 0600
  if (out.get() < 0) {
    // No file was created, so the destructor must have no name to unlink.
    tmp.path.clear();
    fail_errno("cannot create an archive in " + dir.string());
  }

  {
    std::unique_ptr<struct archive, ArchiveDeleter> a(archive_write_new());
    if (!a) fail("cannot start an archive");
    if (archive_write_set_format_zip(a.get()) != ARCHIVE_OK) fail_archive(a.get(), "zip format unavailable");
    if (archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK) fail_archive(a.get(), "deflate unavailable");
    if (archive_write_open_fd(a.get(), out.get()) != ARCHIVE_OK) fail_archive(a.get(), "cannot open the archive");
    write_archive(a.get(), src.get(), st, member_name);
  }
  // The data is flushed before the rename, so the final name does not appear ahead of the
  // contents. The close is explicit because the destructor ignores its error.
  if (::fsync(out.get()) != 0) fail_errno("cannot flush " + tmp.path);
  if (::close(out.release()) != 0) fail_errno("cannot close " + tmp.path);
  if (::rename(tmp.path.c_str(), archive_path.c_str()) != 0) fail_errno("cannot rename to " + archive_path.string());
  tmp.done = true;
}

CleanupResult delete_older_than(const fs::path& folder, std::string_view name_marker, std::chrono::seconds max_age,
                                const fs::path& keep, const DeleteError& on_error) {
  CleanupResult result;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return result;
  const std::int64_t now = clock::timestamp();
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& file = it->path();
    if (file.filename().string().find(name_marker) == std::string::npos) continue;
    struct stat st {};
    // lstat looks at a symbolic link itself, so links fail the regular-file test and are left
    // alone.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // With a max_age of 86400 s, a file aged exactly 86400 s stays and one of 86401 s goes; a
    // modification time in the future gives a negative age and stays.
    if (now - static_cast<std::int64_t>(st.st_mtime) <= max_age.count()) continue;
    std::error_code same_ec;
    // Compares the files themselves, not the spelling of their paths. The separate error code
    // keeps a failure here from ending the walk through ec.
    if (!keep.empty() && fs::equivalent(file, keep, same_ec)) continue;
    if (::unlink(file.c_str()) == 0) {
      ++result.deleted;
    } else {
      ++result.failed;
      if (on_error) on_error(file, std::strerror(errno));
    }
  }
  return result;
}

std::chrono::seconds retention_age(std::int64_t days) {
  // The clamp comes before the multiplication: 0 or -5 days gives 86400 s, 30 days gives 2592000
  // s.
  return std::chrono::hours(24) * std::clamp<std::int64_t>(days, 1, MAX_RETENTION_DAYS);
}

namespace {

struct Running {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
Running& running() {
  static Running r;
  return r;
}

// The process id that a leftover's name carries after `prefix`, if any.
std::optional<pid_t> writer_pid(std::string_view rest) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  // "4312-Ab12Cd" gives 4312, since parsing stops at the dash. Zero and negative numbers are
  // refused because kill would take them as process groups.
  if (ec != std::errc() || end == rest.data() || pid <= 0) return std::nullopt;
  return pid;
}

bool still_writing(pid_t pid) {
  // A file with this process's own id counts as abandoned, so remove_backup_leftovers must run
  // before this process starts a backup in that folder.
  if (pid == ::getpid()) return false;
  // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does but
  // may not be signalled by us.
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

BackupRun::BackupRun() {
  std::lock_guard g(running().mu);
  ++running().count;
}

BackupRun::~BackupRun() {
  {
    // The count changes under the mutex that guards the waiter's test, so a waiter cannot miss the
    // last backup's end.
    std::lock_guard g(running().mu);
    --running().count;
  }
  running().cv.notify_all();
}

int running_backups() {
  std::lock_guard g(running().mu);
  return running().count;
}

bool wait_for_backups(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(running().mu);
  return clock::wait_for(lock, running().cv, limit, [] { return running().count == 0; });
}

std::vector<fs::path> remove_backup_leftovers(const fs::path& folder, const DeleteError& on_error) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::optional<pid_t> pid;
    if (name.rfind(SNAPSHOT_PREFIX, 0) == 0) {
      pid = writer_pid(std::string_view(name).substr(SNAPSHOT_PREFIX.size()));
    } else if (const auto mark = name.rfind(TEMPORARY_MARKER); name.front() == '.' && mark != std::string::npos) {
      // The last marker counts, as the archive's own name may contain one too:
      // ".a.zip.tmp-4312-Ab12Cd" leaves "4312-Ab12Cd".
      pid = writer_pid(std::string_view(name).substr(mark + TEMPORARY_MARKER.size()));
    }
    struct stat st {};
    // Names that yielded no process id are passed over first, so unrelated files in the folder
    // stay.
    if (!pid || still_writing(*pid) || ::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      removed.push_back(it->path());
    } else if (on_error) {
      on_error(it->path(), std::strerror(errno));
    }
  }
  return removed;
}

}  // namespace vornix::archive
