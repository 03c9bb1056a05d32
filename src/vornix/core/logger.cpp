// Console-only logging until the full logger (files, rotation, masking) lands.
#include "vornix/core/logger.h"

#include <cstdio>
#include <mutex>

#include "vornix/core/threads.h"

namespace vornix::logger {

namespace {
std::mutex g_mu;
const char* level_name(Level l) {
  switch (l) {
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warning:
      return "WARNING";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}
}  // namespace

bool enabled(Channel, Level) { return true; }
void initLogger(bool, const std::string&, bool) {}
void shutdown() {}
void add_mask_words(const std::vector<std::string>&) {}
void blacklist_config(const nlohmann::ordered_json&) {}
void filter_usernames(const std::vector<std::string>&) {}

void write(Channel channel, Level level, std::string message, bool) {
  if (channel != Channel::main) return;
  std::lock_guard g(g_mu);
  std::FILE* out = (level == Level::debug || level == Level::info) ? stdout : stderr;
  std::fprintf(out, "%s :: %s : %s\n", level_name(level), threads::current_name().c_str(), message.c_str());
  std::fflush(out);
}

}  // namespace vornix::logger
