// The one logging facility: three channels ("kestrune", "kestrune_api",
// "plex_websocket"), each with debug, info, warning, error and exception.
//
// Messages use fmt placeholders ("{}"). A message given without arguments is
// written exactly as it stands, "%" and "{" included.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix::logger {

enum class Channel { main, api, websocket };
enum class Level { debug, info, warning, error };

// (Re)configures every output: the main channel on the console when `console`,
// the three files in `log_dir` (none when empty), DEBUG level when `verbose`.
void initLogger(bool console, const std::string& log_dir, bool verbose);
// Flushes and closes every output; nothing logs after it.
void shutdown();

// Adds secret words that become 16 asterisks in every line from now on.
void add_mask_words(const std::vector<std::string>& words);
// Adds the secret values of one settings map to the mask words.
void blacklist_config(const nlohmann::ordered_json& settings);
// Adds user names to mask.
void filter_usernames(const std::vector<std::string>& names);

// Writes one finished message on a channel. `with_trace` appends the stack
// trace of the exception being handled (or of the call site).
void write(Channel channel, Level level, std::string message, bool with_trace = false);

// True when a message at `level` on `channel` would reach any output (lets a
// caller skip building an expensive debug message).
bool enabled(Channel channel, Level level);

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
