// Scoped changes to the process environment for one test.
#pragma once

#include <cstdlib>
#include <string>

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

}  // namespace vornix::test
