// Sends the main log channel, at debug level, to a file in a folder for the
// life of the object; the console comes back when it ends.
#pragma once

#include <string>
#include <string_view>

namespace vornix::test {

class MainLog {
 public:
  explicit MainLog(std::string dir);
  ~MainLog();
  MainLog(const MainLog&) = delete;
  MainLog& operator=(const MainLog&) = delete;

  std::string text() const;
  // Lines at `level` ("INFO", "WARNING", ...) whose message is exactly `message`.
  int count(std::string_view level, std::string_view message) const;
  // Lines at `level` whose message begins with `prefix`.
  int count_prefix(std::string_view level, std::string_view prefix) const;

 private:
  std::string dir_;
};

}  // namespace vornix::test
