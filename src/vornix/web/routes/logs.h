// The logs page and the synced-items page: the viewer of the program's own
// log files, the media server's log tail, the notification, newsletter and
// login logs with their clearing, the debug switch and the receiver of the
// web pages' script errors.
//
// The viewer reads a log file with a parser of its own (the HTTP API's log
// reader is another one): each line of the logger's layout
// "2024-05-01 12:00:00 - INFO    :: MainThread : message" starts an entry,
// every other line (a stack trace, a message of several lines) continues the
// entry above it. A file's parse is kept, keyed by its size and modification
// time, so paging through a large log reads it once.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"

namespace vornix::web::log_viewer {

// One entry: time, level and message, the message with "<" and ">" as
// entities and its continuation lines after "<br>", each indented by two
// "&nbsp;" per leading blank.
struct Entry {
  std::string time;
  std::string level;
  std::string message;
};
using Entries = std::vector<Entry>;

// The entries of a log file's text, in file order. Continuation lines before
// the first entry form an entry of their own with no time and no level, so
// nothing of the file is dropped.
Entries parse(std::string_view text);

// What the logs page asks of one file.
struct Query {
  std::string log_level;     // DEBUG, INFO, WARNING or ERROR: that level and above; else all
  std::string search;        // kept when any of the three texts holds it, case ignored
  std::string order_column;  // "1" the message, "2" the level, anything else the time
  std::string order_dir;     // "desc" reverses the stable ascending sort
  std::int64_t start = 0;
  std::int64_t length = -1;  // -1: every entry from `start` on
};

// {"recordsFiltered", "recordsTotal", "data": [[time, level, message], ...]}.
Json table(const Entries& entries, const Query& query);

// The entries of the file at `path`, parsed once per size and modification
// time; nothing when the file cannot be read.
std::shared_ptr<const Entries> read_file(const std::string& path);

// How many times read_file has parsed a file since the process started
// (tests and the benchmark tell a kept parse from a fresh one by it).
std::uint64_t parse_count();

}  // namespace vornix::web::log_viewer
