/*
 * Drives helpers::whois_lookup against a local fake HTTP server that plays the registry, and
 * checks the JSON it hands back. The fixture points the registry base URL at the fake and installs
 * a fixed reverse resolver, so "host" comes from the resolver and "nets" from a canned record.
 * Both overrides are global state and are undone after each test. Failures are expected as text
 * under "error" with an empty "nets", not as exceptions. The last test checks the URL table that
 * the fixture depends on.
 */
#include "vornix/core/whois.h"

#include <gtest/gtest.h>

#include "fakes/http_fake.h"
#include "support/temp_dir.h"
#include "vornix/core/service_urls.h"

namespace vornix {
namespace {

using test::FakeResponse;
using test::HttpFake;

Json fixture(const std::string& name) {
  return Json::parse(test::read_file(std::string(KESTRUNE_TEST_DATA) + "/" + name));
}

class WhoisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The trailing slash does not end up doubled: set_base drops it, and a lookup asks for
    // /rdap/ip/8.8.8.8.
    service_urls::set_base(Service::registry_lookup, fake.url("/rdap/"));
    // Reverse lookups of public addresses would leave the machine.
    helpers::set_reverse_resolver([](const std::string& ip) -> std::optional<std::string> {
      // The only address with a name; for others whois_lookup reports the host as "Not available".
      if (ip == "8.8.8.8") return "dns.google";
      return std::nullopt;
    });
  }
  void TearDown() override {
    service_urls::reset();
    // A null resolver puts the system's reverse lookup back, which the loopback test relies on as
    // well.
    helpers::set_reverse_resolver(nullptr);
  }
  // The country test calls this again and again for one address, so the newest answer has to win
  // over the earlier ones.
  void answer(const std::string& ip, const Json& record) {
    fake.on("GET", "/rdap/ip/" + ip, {200, record.dump(), "application/rdap+json", {}, {}});
  }

  HttpFake fake;
};

TEST_F(WhoisTest, NetworkOfARegistryRecord) {
  answer("8.8.8.8", fixture("rdap.ip.google.json"));
  Json result = helpers::whois_lookup("8.8.8.8");

  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["host"], "dns.google");
  ASSERT_EQ(result["nets"].size(), 1u);
  const Json& net = result["nets"][0];
  EXPECT_EQ(net["cidr"], "8.8.8.0/24");
  EXPECT_EQ(net["name"], "GOGL");
  EXPECT_EQ(net["handle"], "NET-8-8-8-0-2");
  EXPECT_EQ(net["range"], "8.8.8.0 - 8.8.8.255");
  EXPECT_EQ(net["description"], "Google LLC\nPublic DNS");
  EXPECT_EQ(net["country"], "United States");
  EXPECT_EQ(net["state"], "CA");
  EXPECT_EQ(net["city"], "Mountain View");
  EXPECT_EQ(net["address"], "1600 Amphitheatre Parkway");
  EXPECT_EQ(net["postal_code"], "94043 1351");
  EXPECT_EQ(net["emails"], Json::array({"network-abuse@google.com"}));
  EXPECT_EQ(net["created"], "2023-12-28T17:24:33-05:00");
  EXPECT_EQ(net["updated"], "2023-12-28T17:24:56-05:00");

  auto recs = fake.requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].path, "/rdap/ip/8.8.8.8");
  // Matched as a substring, so the client may list further types in the same header.
  EXPECT_NE(recs[0].header("Accept").find("application/rdap+json"), std::string::npos);
}

TEST_F(WhoisTest, CountryNamesAndPostalCodes) {
  // A two-letter code may come from the network or, when that has none, from the address, in
  // either letter case. An unknown code (XX) or a full country name gives null. Hyphens in a
  // postal code become spaces, each of them: "10-115-7" gives "10 115 7"; an empty one gives null.
  struct Case {
    std::string network_country, address_country, postal;
    Json country, postal_code;
  };
  const std::vector<Case> cases = {
      {"US", "", "94043-1351", "United States", "94043 1351"},
      {"de", "", "10-115-7", "Germany", "10 115 7"},
      {"GB", "", "SW1A 1AA", "United Kingdom", "SW1A 1AA"},
      {"", "NL", "1012-AB", "Netherlands", "1012 AB"},
      {"XX", "", "", nullptr, nullptr},
      {"", "United States", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network_country + "/" + c.address_country + "/" + c.postal);
    Json record = fixture("rdap.ip.google.json");
    // An empty string in the table stands for a record without the key, not for a key with an
    // empty value.
    if (c.network_country.empty())
      record.erase("country");
    else
      record["country"] = c.network_country;
    // A jCard is ["vcard", [properties]], and a property's value is its fourth element. The
    // address has to be the third property of the fixture's first entity. In its value, slot 5 is
    // the postal code and slot 6 the country.
    Json& adr = record["entities"][0]["vcardArray"][1][2][3];
    adr[5] = c.postal;
    adr[6] = c.address_country;
    answer("8.8.8.8", record);

    Json result = helpers::whois_lookup("8.8.8.8");
    ASSERT_EQ(result["nets"].size(), 1u) << result.dump();
    EXPECT_EQ(result["nets"][0]["country"], c.country);
    EXPECT_EQ(result["nets"][0]["postal_code"], c.postal_code);
  }
}

TEST_F(WhoisTest, IPv6AddressAndRegistryRedirect) {
  Json record = fixture("rdap.ip.google.json");
  record["cidr0_cidrs"] = Json::array({{{"v6prefix", "2001:4860::"}, {"length", 32}}});
  // The lookup service sends the client on to the registry that holds the block.
  fake.on("GET", "/rdap/ip/2001:4860:4860::8888",
          {302, "", "text/plain", {{"Location", "/arin/ip/2001:4860:4860::8888"}}, {}});
  // The Location above is a bare path, so the client has to resolve it against the fake's own
  // address to get here.
  fake.on("GET", "/arin/ip/2001:4860:4860::8888", {200, record.dump(), "application/rdap+json", {}, {}});

  Json result = helpers::whois_lookup("2001:4860:4860::8888");
  EXPECT_FALSE(result.contains("error")) << result.dump();
  EXPECT_EQ(result["host"], "Not available");
  ASSERT_EQ(result["nets"].size(), 1u);
  EXPECT_EQ(result["nets"][0]["cidr"], "2001:4860::/32");
}

TEST_F(WhoisTest, FailuresComeBackInError) {
  fake.on("GET", "/rdap/ip/8.8.4.4", {404, R"({"errorCode":404})", "application/rdap+json", {}, {}});
  fake.on("GET", "/rdap/ip/9.9.9.9", {500, "oops", "text/plain", {}, {}});
  fake.on("GET", "/rdap/ip/1.1.1.1", {200, "<html>not json</html>", "text/html", {}, {}});
  // Well-formed JSON of the wrong object class has to give the same error as a body that does not
  // parse.
  fake.on("GET", "/rdap/ip/1.0.0.1", {200, R"({"objectClassName":"entity"})", "application/json", {}, {}});

  struct Case {
    std::string ip;
    std::string error;
    // False where the address is turned down before any request: malformed text, or a range that
    // no registry lists. Text after a valid address makes the whole string invalid, so it never
    // becomes part of a request path.
    bool asks_registry;
  };
  const std::vector<Case> cases = {
      {"999.1.1.1", "Invalid IP address provided: 999.1.1.1.", false},
      {"not-an-ip", "Invalid IP address provided: not-an-ip.", false},
      {"", "Invalid IP address provided: .", false},
      {"8.8.8.8/../../admin", "Invalid IP address provided: 8.8.8.8/../../admin.", false},
      {"10.1.2.3", "10.1.2.3 is a PRIVATE address and has no registry record.", false},
      {"2001:db8::1", "2001:db8::1 is a DOCUMENTATION address and has no registry record.", false},
      {"fe80::1", "fe80::1 is a LINKLOCAL address and has no registry record.", false},
      {"8.8.4.4", "No registry record found for 8.8.4.4.", true},
      {"9.9.9.9",
       "Registry lookup failed for 9.9.9.9: Request raised a HTTP error: [500] Internal Server Error (remote server "
       "error).",
       true},
      {"1.1.1.1", "Error: the registry answer is not a network record", true},
      {"1.0.0.1", "Error: the registry answer is not a network record", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    // The fake counts over the whole loop, so each case compares with its own starting point.
    std::size_t before = fake.request_count();
    Json result;
    EXPECT_NO_THROW(result = helpers::whois_lookup(c.ip));
    EXPECT_EQ(result["error"], c.error);
    EXPECT_EQ(result["nets"], Json::array());
    EXPECT_EQ(result["host"], "Not available");
    EXPECT_EQ(fake.request_count() > before, c.asks_registry);
  }
}

TEST_F(WhoisTest, TransportFailureIsErrorText) {
  // Replaces the base set in SetUp with a port where nothing listens, so connecting fails before
  // any HTTP is spoken.
  service_urls::set_base(Service::registry_lookup, "http://127.0.0.1:" + std::to_string(test::closed_port()));
  Json result = helpers::whois_lookup("8.8.8.8");
  EXPECT_EQ(result["error"], "Error: Unable to connect to remote host. Check if the remote host is up and running.");
  EXPECT_EQ(result["nets"], Json::array());
  EXPECT_EQ(result["host"], "dns.google") << "the reverse lookup does not depend on the registry";
}

TEST_F(WhoisTest, LoopbackUsesTheSystemReverseLookup) {
  helpers::set_reverse_resolver(nullptr);
  auto name = helpers::reverse_dns("127.0.0.1");
  // The name is taken from the system and compared below, because it differs between machines.
  ASSERT_TRUE(name) << "this machine has no name for 127.0.0.1";
  Json result = helpers::whois_lookup("127.0.0.1");
  EXPECT_EQ(result["host"], *name);
  EXPECT_EQ(result["error"], "127.0.0.1 is a LOOPBACK address and has no registry record.");
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_FALSE(helpers::reverse_dns("not-an-ip"));
}

TEST(ServiceUrlsTest, TestsPointAnEntryAtAFakeAndResetPutsItBack) {
  // Read before the override, as the entry's default is what reset has to bring back.
  const std::string original = service_urls::base(Service::tvmaze);
  EXPECT_TRUE(original.starts_with("https://")) << original;
  service_urls::set_base(Service::tvmaze, "http://127.0.0.1:9/");
  EXPECT_EQ(service_urls::base(Service::tvmaze), "http://127.0.0.1:9");
  EXPECT_EQ(service_urls::base(Service::imgur).find("127.0.0.1"), std::string::npos) << "another entry moved";
  service_urls::reset();
  EXPECT_EQ(service_urls::base(Service::tvmaze), original);
}

}  // namespace
}  // namespace vornix
