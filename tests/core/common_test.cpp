#include "vornix/core/common.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace common = vornix::common;

namespace {

TEST(CommonTest, MachineTextsComeFromTheSystem) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(common::PLATFORM(), u.sysname);
  EXPECT_EQ(common::PLATFORM_RELEASE(), u.release);
  EXPECT_EQ(common::PLATFORM_DEVICE_NAME(), u.nodename);
  if (common::PLATFORM() != "Linux") {
    EXPECT_EQ(common::PLATFORM_LINUX_DISTRO(), "");
  }
  // Parts are joined by single spaces, never doubled or left dangling.
  const std::string& distro = common::PLATFORM_LINUX_DISTRO();
  EXPECT_EQ(distro.find("  "), std::string::npos);
  if (!distro.empty()) {
    EXPECT_NE(distro.front(), ' ');
    EXPECT_NE(distro.back(), ' ');
  }
  EXPECT_FALSE(common::SQLITE_VERSION_TEXT().empty());
  EXPECT_EQ(common::SQLITE_VERSION_TEXT().front(), '3');
}

}  // namespace
