/*
 * Checks how the network helpers sort text into IP addresses, host names and neither, and how they
 * decide whether a host is public. Address parsing and classification are tested directly on
 * tables of literals. Tests that may look up a name use a fixture that installs a table-driven
 * resolver before each test and removes it afterwards, so results don't depend on real DNS. The
 * resolver also logs its queries, which lets a test prove that malformed input never reached it.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "vornix/core/helpers.h"

namespace h = vornix::helpers;

namespace {

// Answers names from a fixed table and records every name it was asked.
class FakeResolverTest : public ::testing::Test {
 protected:
  // The lambda captures this, so it must not stay installed after the fixture is destroyed;
  // TearDown replaces it in time.
  void SetUp() override {
    h::set_resolver([this](const std::string& host, std::string& error) {
      std::lock_guard g(mu);
      asked.push_back(host);
      auto it = names.find(host);
      if (it == names.end()) {
        // A failed lookup is reported as an error text together with an empty list.
        error = "Name or service not known";
        return std::vector<std::string>{};
      }
      return it->second;
    });
  }
  void TearDown() override { h::set_resolver(nullptr); }

  std::mutex mu;
  std::vector<std::string> asked;
  // The first name has a public address followed by a private one, so the order of answers matters
  // to the tests. Names absent from the table act as failed lookups.
  std::map<std::string, std::vector<std::string>> names = {
      {"plex.example.org", {"8.8.4.4", "10.0.0.9"}},
      {"nas.lan", {"192.168.1.20"}},
      {"v6.example.org", {"2606:4700::1111"}},
  };
};

TEST(IpTest, ValidAddressesAndTypes) {
  struct Case {
    const char* text;
    const char* type;
  } cases[] = {
      {"1.2.3.4", "IPv4"},     {"0.0.0.0", "IPv4"},      {"255.255.255.255", "IPv4"},
      {"::1", "IPv6"},         {"fe80::1%eth0", "IPv6"}, {"::ffff:1.2.3.4", "IPv6"},
      {"2001:db8::", "IPv6"},  {"999.1.1.1", "Invalid"}, {"300.1.1.1", "Invalid"},
      {"01.2.3.4", "Invalid"}, {"1.2.3", "Invalid"},     {" 1.2.3.4", "Invalid"},
      {"1::2::3", "Invalid"},  {"fe80::1%", "Invalid"},  {"plex.example.org", "Invalid"},
      {"", "Invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h::ip_type(c.text), c.type) << c.text;
    // Both functions must agree: a parsed value exists exactly when the type isn't "Invalid".
    EXPECT_EQ(h::is_valid_ip(c.text).has_value(), std::string(c.type) != "Invalid") << c.text;
  }
  auto v4 = h::is_valid_ip("10.20.30.40");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->version, 4);
  EXPECT_EQ(v4->bytes[0], 10);
  EXPECT_EQ(v4->bytes[3], 40);
  EXPECT_EQ(h::is_valid_ip("fe80::1%eth0")->scope, "eth0");
}

TEST(IpTest, ClassesFollowTheSpecialPurposeRanges) {
  struct Case {
    const char* text;
    const char* cls;
  } cases[] = {
      {"8.8.8.8", "PUBLIC"},
      {"10.1.2.3", "PRIVATE"},
      {"172.16.0.1", "PRIVATE"},
      {"172.32.0.1", "PUBLIC"},
      {"192.168.0.2", "PRIVATE"},
      {"100.64.0.1", "CARRIER_GRADE_NAT"},
      {"100.128.0.1", "PUBLIC"},
      {"127.0.0.1", "LOOPBACK"},
      {"169.254.1.1", "LINKLOCAL"},
      {"192.0.2.5", "DOCUMENTATION"},
      {"224.0.0.1", "MULTICAST"},
      {"255.255.255.255", "RESERVED"},
      {"0.1.2.3", "RESERVED"},
      {"198.19.255.255", "BENCHMARKING"},
      {"::1", "LOOPBACK"},
      {"::", "UNSPECIFIED"},
      {"fe80::1", "LINKLOCAL"},
      {"febf::1", "LINKLOCAL"},
      {"fec0::1", "SITELOCAL"},
      {"fd12::1", "UNIQUE-LOCAL"},
      {"fc00::1", "UNIQUE-LOCAL"},
      {"ff02::1", "MULTICAST"},
      {"2001:db8::1", "DOCUMENTATION"},
      {"2606:4700::1111", "GLOBAL-UNICAST"},
      {"::ffff:10.0.0.1", "IPV4MAP"},
      {"4000::1", "RESERVED"},
  };
  for (const auto& c : cases) {
    auto ip = h::is_valid_ip(c.text);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(h::ip_class(*ip), c.cls) << c.text;
  }
}

TEST_F(FakeResolverTest, PublicAddressTest) {
  struct Case {
    const char* host;
    bool is_public;
  } cases[] = {
      {"", false},
      {"999.1.1.1", false},
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"192.168.0.2", false},
      {"100.64.1.1", false},
      {"8.8.8.8", true},
      {"::1", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"fd00::1", false},
      {"::", false},
      {"2606:4700::1111", true},
      {"::ffff:8.8.8.8", true},
      {"::ffff:192.168.1.1", false},
      {"plex.example.org", true},
      {"nas.lan", false},
      {"v6.example.org", true},
      {"missing.example.org", false},
  };
  for (const auto& c : cases) EXPECT_EQ(h::is_public_ip(c.host), c.is_public) << c.host;
}

TEST_F(FakeResolverTest, GetIpResolvesOnlyNames) {
  EXPECT_EQ(h::get_ip("8.8.8.8"), "8.8.8.8");
  EXPECT_EQ(h::get_ip("fe80::1%eth0"), "fe80::1%eth0");
  // Broken addresses are never sent to the resolver.
  for (const char* bad : {"300.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1::2::3", "a b", "-x.org", ""})
    EXPECT_EQ(h::get_ip(bad), "") << bad;
  // Valid literals, returned unchanged with their zone, must not cause a lookup either. This check
  // has to precede the real names below.
  EXPECT_TRUE(asked.empty());

  EXPECT_EQ(h::get_ip("plex.example.org"), "8.8.4.4");  // the first answer
  EXPECT_EQ(h::get_ip("missing.example.org"), "");
  // Exact equality shows one query per name, in call order, with no retry after the failure.
  EXPECT_EQ(asked, (std::vector<std::string>{"plex.example.org", "missing.example.org"}));
}

TEST(IpTest, HostNameShape) {
  for (const char* name : {"localhost", "plex.example.org", "my-nas", "host_1.lan", "a.b.c.", "1.2.3.4a", "x"})
    EXPECT_TRUE(h::is_hostname(name)) << name;
  // All-numeric dotted text is refused even when it is no valid address, as with 300.1.1.1.
  for (const char* text :
       {"", "1.2.3.4", "300.1.1.1", "1.2.3", "a..b", "-a.org", "a-.org", "a b", "::1", "a.b:80", "http://x"})
    EXPECT_FALSE(h::is_hostname(text)) << text;
}

}  // namespace
