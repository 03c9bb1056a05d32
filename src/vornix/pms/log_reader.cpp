/*
 * Lists the media server's log files and returns the last lines of one of them, raw or split into
 * time, level and message. A request first builds the path from the folder setting and checks that
 * it stays inside, then opens the file, reads its tail and converts the lines one by one. The tail
 * reader sees only the ReadableFile interface, whose implementation here wraps a POSIX descriptor.
 * The settings are read anew on each call, so nothing is kept between calls.
 */
#include "vornix/pms/log_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"

namespace vornix::log_reader {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnparsedLine = "Unable to parse log line.";
constexpr std::string_view kDefaultLog = "Plex Media Server";

// Owns the descriptor from construction and closes it on destruction. Copying is deleted because
// two owners would close the same descriptor twice.
class PosixFile : public ReadableFile {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Asked of the system on each call, since a log may grow while it is read. A failed query counts
  // as size 0.
  std::uint64_t size() override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  }

  std::string read_from(std::uint64_t offset) override {
    std::string out;
    char buffer[65536];
    for (;;) {
      // Reading at an explicit offset leaves the descriptor's position alone, and adding what is
      // already held resumes correctly after a short read.
      ssize_t got = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(offset + out.size()));
      // A signal that interrupts the read is no failure, so the same range is tried again; other
      // errors end the loop with the bytes read so far.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fd_;
};

std::string folder_setting() { return CONFIG ? CONFIG->get_str("PMS_LOGS_FOLDER") : std::string(); }

// Lines of `bytes` split after each "\n", each keeping its line end.
std::vector<std::string> split_lines(const std::string& bytes) {
  // "a\nb" gives "a\n" and "b"; "a\n" gives one line, with no empty line after it.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    end = end == std::string::npos ? bytes.size() : end + 1;
    lines.emplace_back(bytes, start, end - start);
    start = end;
  }
  return lines;
}

// [time, level, message] of one line; nothing when it does not split.
std::optional<Json> parse_line(const std::string& line) {
  // "10:15 [7] INFO - a - b\n" gives "10:15", "INFO" and "a - b\n": only the first " - " after the
  // bracket splits. A missing " [" does not fail the line by itself, but a missing "] " or " - "
  // does.
  const std::size_t bracket = line.find(" [");
  std::string time = line.substr(0, bracket);
  const std::size_t close = line.find("] ");
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(line).substr(close + 2);
  const std::size_t dash = rest.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  return Json::array({std::move(time), std::string(rest.substr(0, dash)), std::string(rest.substr(dash + 3))});
}

}  // namespace

std::unique_ptr<ReadableFile> open_file(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so the kind must be tested here. Asking the
  // descriptor, not the path, ensures the answer is about the file that was opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file";
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<PosixFile>(fd);
}

std::vector<std::string> list_plex_logs() {
  std::vector<std::string> names;
  const std::string folder = folder_setting();
  if (folder.empty()) return names;
  std::error_code ec;
  // The error-code forms keep a failing folder from throwing; an error part way ends the loop with
  // the names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.starts_with("Plex Transcoder Statistics")) continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(it->path(), status_ec)) continue;  // follows links
    const std::size_t dot = entry.rfind('.');
    // Only the last dot counts: "Plex Media Server.1.log" passes here as "Plex Media Server.1" and
    // is then dropped for its final digit, while "a.log.gz" fails on ".gz".
    if (dot == std::string::npos || entry.compare(dot, std::string::npos, ".log") != 0) continue;
    std::string name = entry.substr(0, dot);
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name.back()))) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<Json> get_log_tail(std::int64_t window, bool parsed, const std::string& log_file) {
  const std::string folder = folder_setting();
  if (folder.empty()) return Json::array();

  // An absolute name replaces the folder here; the check below refuses it
  // like any other name that leads out of the folder.
  const std::string name = log_file.empty() ? std::string(kDefaultLog) : log_file;
  const std::string path = (fs::path(folder) / (name + ".log")).string();
  // The system call stops at a NUL byte, so a path containing one would open a different file from
  // the one checked.
  if (path.find('\0') != std::string::npos || !helpers::is_subdir(path, folder)) return std::nullopt;

  std::string error;
  std::unique_ptr<ReadableFile> file = open_file(path, error);
  if (!file) {
    logger::error("Unable to open Plex Log file. {}: '{}'", error, path);
    return Json::array();
  }

  // The web caller passes the request's value: keep a huge window from
  // reading a whole log and a negative one from meaning anything.
  const std::int64_t cap = std::max<std::int64_t>(0, CONFIG->get_int("PMS_LOGS_LINE_CAP"));
  const std::int64_t lines_wanted = std::clamp<std::int64_t>(window, 0, cap);

  Json out = Json::array();
  bool failed = false;
  for (const std::string& raw : tail(*file, lines_wanted)) {
    const std::string line = helpers::decode_utf8(raw);
    if (!parsed) {
      out.push_back(helpers::latinToAscii(line));
      continue;
    }
    // Blank lines go after the tail is taken, so a parsed result may hold fewer lines than asked
    // for.
    if (helpers::trim_blanks(line).empty()) continue;
    if (auto split = parse_line(line)) {
      out.push_back(std::move(*split));
    } else {
      failed = true;
      out.push_back(Json::array({"", "", kUnparsedLine}));
    }
  }
  if (failed) logger::error("Kestrune was unable to parse some lines of the Plex Media Server log.");
  return out;
}

std::vector<std::string> tail(ReadableFile& file, std::int64_t lines, std::size_t block) {
  if (lines <= 0) return {};
  // A block of 0 would read nothing from a non-empty file each round and loop forever.
  block = std::max<std::size_t>(block, 1);
  std::vector<std::string> found;
  for (std::uint64_t blocks = 1; static_cast<std::int64_t>(found.size()) < lines; ++blocks) {
    // Each round rereads from a point further back to the current end, replacing the earlier
    // result, so no line has to be joined across blocks.
    const std::uint64_t size = file.size();
    const std::uint64_t back = blocks * block;
    if (back > size) {
      found = split_lines(file.read_from(0));
      break;
    }
    found = split_lines(file.read_from(size - back));
    if (static_cast<std::int64_t>(found.size()) > lines) break;
  }
  // Cutting from the front also removes a first line that began mid-way. With one line wanted and
  // a block of 6, "aaa\nbbb\nccc\n" is read as "b\nccc\n", and only "ccc\n" remains.
  if (static_cast<std::int64_t>(found.size()) > lines)
    found.erase(found.begin(), found.end() - static_cast<std::ptrdiff_t>(lines));
  return found;
}

}  // namespace vornix::log_reader
