// The one logging facility: three channels ("kestrune", "kestrune_api",
// "plex_websocket"), each with debug, info, warning, error and exception, and
// the web server's error log, which shares the main channel's outputs.
//
// Every channel writes to its own rotating file in the log folder; only the
// main channel reaches the console (debug and info on standard output,
// warnings and errors on standard error). File lines read
// "2024-05-01 12:00:00 - INFO    :: MainThread : message"; console lines the
// same without the padding of the level. From the first initLogger after
// CONFIG was created (unless the program runs with --dev) every line is
// masked first: secret words, public IPv4 addresses, e-mail addresses and
// media server tokens never reach an output, and user names neither once
// the program is initialised (INITIALIZED).
//
// Messages use fmt placeholders ("{}"). A message given without arguments is
// written exactly as it stands, "%" and "{" included.
//
// Thread safety: every function may be called from any thread. A line is
// written whole (one lock per output). Log calls made while initLogger runs go
// to the old or the new outputs, never to neither or both.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix::logger {

enum class Channel { main, api, websocket, web_server };
enum class Level { debug, info, warning, error };

inline constexpr const char* FILENAME = "kestrune.log";
inline constexpr const char* FILENAME_API = "kestrune_api.log";
inline constexpr const char* FILENAME_PLEX_WEBSOCKET = "plex_websocket.log";
// A line that would bring a file to MAX_SIZE bytes or more goes to a fresh
// file; the old one becomes "<name>.1", and at most MAX_FILES old copies stay.
inline constexpr std::size_t MAX_SIZE = 5'000'000;
inline constexpr int MAX_FILES = 5;

// (Re)configures every output: the main channel on the console when `console`,
// the three files in `log_dir` (none when empty), DEBUG level when `verbose`
// (else INFO). Masking is on when CONFIG exists and DEV is off. Files
// already open in the same folder stay open, so no line is lost or doubled.
// Answers false when a log file could not be opened (that channel then
// writes to no file; the failure goes to standard error). Ends with
// initHooks().
bool initLogger(bool console, const std::string& log_dir, bool verbose);

// Empties `file_name` (FILENAME, FILENAME_API or FILENAME_PLEX_WEBSOCKET)
// of the folder `log_dir`. A file an output has open is emptied through it,
// under its lock, and its byte count starts again at 0 (an outside
// truncation would leave the output counting the old size and rotate a
// nearly empty file early, pushing out the oldest copy). Any other file is
// truncated, or created empty. False, with the reason in `error`, when the
// file cannot be emptied.
bool clear_file(const std::string& log_dir, const std::string& file_name, std::string& error);

// Installs the handling of exceptions that nothing caught:
// `global_exceptions` the process's terminate handler, `thread_exceptions` the
// hook of the named threads (core/threads.h). Both write "Uncaught exception:
// <type>: <what>" and the stack trace at ERROR on the main channel; with
// `pass_original` the terminate handler then hands on to the handler that was
// there before. Installing again leaves one exception logged once.
void initHooks(bool global_exceptions = true, bool thread_exceptions = true, bool pass_original = true);

// Flushes and closes every output; nothing logs after it (until initLogger).
void shutdown();

// Written in place of a message that could not be masked: a line is never
// written unmasked.
inline constexpr std::string_view WITHHELD_LINE = "[log line withheld: it could not be masked]";

// Reads the switches LOG_BLACKLIST and LOG_BLACKLIST_USERNAMES from CONFIG
// again (both on while there is no CONFIG). Lines read the copies kept here;
// CONFIG calls it after every change and initLogger at every set-up.
void refresh_switches();

// Masks every line with `filter` instead of the program's own masking, until
// called with nullptr (tests use it to make masking fail).
using MaskOverride = std::function<std::string(std::string)>;
void set_mask_override(MaskOverride filter);

// Adds secret words that become 16 asterisks in every line from now on.
// Words are never removed; words of 5 characters or fewer (without
// surrounding blanks) are ignored, and so are words beyond the mask's bound
// (logger_mask::MAX_WORDS; a warning says how many).
void add_mask_words(const std::vector<std::string>& words);
// Adds the secret values of one settings map to the mask words: text values
// longer than 5 characters (without surrounding blanks) under a secret key
// name (see logger_mask::is_secret_setting). Anything but an object is ignored.
void blacklist_config(const nlohmann::ordered_json& settings);
// Adds user names to mask (names of 3 characters or fewer and "local" and
// "guest" are never masked).
void filter_usernames(const std::vector<std::string>& names);
// Adds every user name known to the program, as the provider answers them.
void filter_usernames();

// Answers every known user name, deleted users included. The users registry
// sets it at start; until then there are none. A provider that throws adds
// nothing.
using UsernamesProvider = std::function<std::vector<std::string>()>;
void set_usernames_provider(UsernamesProvider provider);

// Writes one finished message on a channel. `with_trace` appends the type and
// text of the exception being handled and the stack trace.
void write(Channel channel, Level level, std::string message, bool with_trace = false);

// True when a message at `level` on `channel` would reach any output (lets a
// caller skip building an expensive debug message).
bool enabled(Channel channel, Level level);

// The stack trace of the calling point, one frame a line.
std::string stack_trace(int skip = 0);

#define VORNIX_LOG_FN(NAME, CHANNEL, LEVEL, TRACE)                                                                   \
  inline void NAME(std::string_view message) { write(Channel::CHANNEL, Level::LEVEL, std::string(message), TRACE); } \
  template <class A0, class... A>                                                                                    \
  void NAME(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {                                                     \
    if (!enabled(Channel::CHANNEL, Level::LEVEL)) return;                                                            \
    write(Channel::CHANNEL, Level::LEVEL, fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...), TRACE);       \
  }

VORNIX_LOG_FN(debug, main, debug, false)
VORNIX_LOG_FN(info, main, info, false)
VORNIX_LOG_FN(warn, main, warning, false)
VORNIX_LOG_FN(warning, main, warning, false)
VORNIX_LOG_FN(error, main, error, false)
VORNIX_LOG_FN(exception, main, error, true)
VORNIX_LOG_FN(api_debug, api, debug, false)
VORNIX_LOG_FN(api_info, api, info, false)
VORNIX_LOG_FN(api_warn, api, warning, false)
VORNIX_LOG_FN(api_warning, api, warning, false)
VORNIX_LOG_FN(api_error, api, error, false)
VORNIX_LOG_FN(api_exception, api, error, true)
VORNIX_LOG_FN(websocket_debug, websocket, debug, false)
VORNIX_LOG_FN(websocket_info, websocket, info, false)
VORNIX_LOG_FN(websocket_warn, websocket, warning, false)
VORNIX_LOG_FN(websocket_warning, websocket, warning, false)
VORNIX_LOG_FN(websocket_error, websocket, error, false)
VORNIX_LOG_FN(websocket_exception, websocket, error, true)

#undef VORNIX_LOG_FN

}  // namespace vornix::logger
