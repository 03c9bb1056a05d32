// A temporary folder for one test, removed with everything in it when the
// fixture ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace vornix::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Path of `name` inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A fixture whose tests each get a fresh temporary data folder.
class TempDirTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace vornix::test
