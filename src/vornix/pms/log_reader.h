// The reader of the media server's own log files, in the folder named by
// PMS_LOGS_FOLDER (empty: the feature is off). Files are read from their end
// backwards in blocks, so a large log costs only the blocks that hold the
// lines asked for.
//
// A media server log line reads "<time> [<thread>] <LEVEL> - <message>";
// the time is kept as text, not interpreted.
//
// Thread safety: plain functions without shared state; each call opens and
// closes its own file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vornix/core/json.h"

namespace vornix::log_reader {

// A file opened for reading as bytes. Reading goes through this interface so
// that a test can count or fail what is read.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // The file's current size in bytes.
  virtual std::uint64_t size() = 0;
  // Every byte from `offset` to the end of the file (fewer when a read
  // fails part way; "" past the end).
  virtual std::string read_from(std::uint64_t offset) = 0;
};

// The file at `path` opened for reading; nothing, with the system's reason
// in `error`, when it cannot be opened or is not a regular file. The file
// is closed when the object goes.
std::unique_ptr<ReadableFile> open_file(const std::string& path, std::string& error);

// The names, without their ".log" ending, of the log files in
// PMS_LOGS_FOLDER, in the order the folder lists them. Left out: names
// beginning "Plex Transcoder Statistics", anything that is not a regular
// file (a link to one counts), other endings than exactly ".log", and
// numbered older copies (a name whose last character is a digit). [] when
// the setting is empty or the folder cannot be listed.
std::vector<std::string> list_plex_logs();

// The last `window` lines of "<PMS_LOGS_FOLDER>/<log_file>.log" (log_file
// empty: "Plex Media Server"). `window` is held to 0..PMS_LOGS_LINE_CAP.
// With `parsed` a list of [time, level, message] (the message keeps its line
// end; blank lines are dropped; a line that does not split becomes
// ["", "", "Unable to parse log line."] and the call logs one error), else a
// list of the raw lines transliterated to ASCII, blank ones included.
// Invalid UTF-8 becomes replacement characters.
// [] when the setting is empty or the file cannot be opened (logged
// "Unable to open Plex Log file. ..."); nothing, silently, when the path
// leads out of the folder.
std::optional<Json> get_log_tail(std::int64_t window = 20, bool parsed = true,
                                 const std::string& log_file = "Plex Media Server");

// The last `lines` lines of `file` as bytes, each with its line end. Reads
// `block` bytes before the end, then twice that, and so on, until more
// than `lines` lines are read or the whole file is; with exactly `lines`
// lines read the first one may start mid-line. [] for `lines` 0 or less.
std::vector<std::string> tail(ReadableFile& file, std::int64_t lines = 1, std::size_t block = 4098);

}  // namespace vornix::log_reader
