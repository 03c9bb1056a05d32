/*
 * Points the logger at a file for the life of a MainLog and counts lines in it. Each count reads
 * the file afresh and splits it into lines, and only lines whose level and message can be cut out
 * are compared.
 */
#include "support/main_log.h"

#include <filesystem>
#include <sstream>

#include "support/temp_dir.h"
#include "vornix/core/logger.h"

namespace vornix::test {

namespace {

// The message of a file line "<date> <time> - LEVEL   :: thread : message",
// when the line is at `level`.
bool message_of(const std::string& line, std::string_view level, std::string_view& message) {
  const auto dash = line.find(" - ");
  const auto sep = line.find(" :: ");
  if (dash == std::string::npos || sep == std::string::npos) return false;
  // The level is padded with spaces before the separator: "INFO  " is trimmed to "INFO" before the
  // comparison.
  std::string_view lvl(line.data() + dash + 3, sep - dash - 3);
  while (!lvl.empty() && lvl.back() == ' ') lvl.remove_suffix(1);
  if (lvl != level) return false;
  // The first " : " after the thread ends the prefix, so a message that contains " : " itself
  // stays whole.
  const auto colon = line.find(" : ", sep + 4);
  if (colon == std::string::npos) return false;
  // A view into `line`, valid only until the caller reads the next one; count_lines therefore
  // matches it at once.
  message = std::string_view(line).substr(colon + 3);
  return true;
}

template <class Match>
int count_lines(const std::string& text, std::string_view level, Match match) {
  std::istringstream in(text);
  int n = 0;
  std::string_view message;
  for (std::string line; std::getline(in, line);)
    if (message_of(line, level, message) && match(message)) ++n;
  return n;
}

}  // namespace

MainLog::MainLog(std::string dir) : dir_(std::move(dir)) {
  std::filesystem::create_directories(dir_);
  logger::initLogger(false, dir_, true);
}

MainLog::~MainLog() { logger::initLogger(true, "", false); }

std::string MainLog::text() const { return read_file(dir_ + "/" + logger::FILENAME); }

int MainLog::count(std::string_view level, std::string_view message) const {
  return count_lines(text(), level, [&](std::string_view m) { return m == message; });
}

int MainLog::count_prefix(std::string_view level, std::string_view prefix) const {
  return count_lines(text(), level, [&](std::string_view m) { return m.starts_with(prefix); });
}

}  // namespace vornix::test
