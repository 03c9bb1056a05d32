// Scoped changes to the process for one test: an environment variable, the
// main log sent to a file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"
#include "vornix/core/logger.h"

namespace vornix::test {

// Sets an environment variable for the life of the object.
class EnvVar {
 public:
  EnvVar(std::string name, const std::string& value) : name_(std::move(name)) {
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~EnvVar() { ::unsetenv(name_.c_str()); }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
};

// Sends the main log to a file for the life of the object.
class LogCapture {
 public:
  explicit LogCapture(std::string dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    vornix::logger::initLogger(false, dir_, true);
  }
  ~LogCapture() { vornix::logger::initLogger(true, "", false); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const { return read_file(dir_ + "/" + vornix::logger::FILENAME); }

 private:
  std::string dir_;
};

}  // namespace vornix::test
