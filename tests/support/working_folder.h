// Fails a test run that leaves files in the working folder: tests write into
// temporary folders only. Register it once per test binary:
//   const auto* guard = ::testing::AddGlobalTestEnvironment(new vornix::test::WorkingFolderGuard);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

namespace vornix::test {

class WorkingFolderGuard : public ::testing::Environment {
 public:
  void SetUp() override { before_ = names(); }
  void TearDown() override {
    for (const auto& name : names())
      if (!before_.count(name)) ADD_FAILURE() << "a test left '" << name << "' in the working folder";
  }

 private:
  static std::set<std::string> names() {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::current_path(), ec))
      out.insert(entry.path().filename().string());
    return out;
  }
  std::set<std::string> before_;
};

}  // namespace vornix::test
