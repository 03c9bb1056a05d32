// The Growl agent against the GNTP fake: the address rule, register then
// notify with the icon, the key hash, and the network and login failures.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fakes/gntp_fake.h"
#include "http_agents_bed.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/growl.h"

namespace vornix::test {
namespace {

using agents::GROWL;
using agents::GrowlAddress;
using namespace std::chrono_literals;

TEST(GrowlAddressRule, HostAndPort) {
  struct Case {
    std::string host;
    std::optional<GrowlAddress> address;
  };
  // The default port applies only when there is no colon. Once there is one, the rest must be a
  // complete number that fits a port: an empty text, 12x and 70000 are refused instead of falling
  // back to 23053.
  const Case cases[] = {
      {"", GrowlAddress{"localhost", 23053}},
      {"mac.lan", GrowlAddress{"mac.lan", 23053}},
      {"mac.lan:23054", GrowlAddress{"mac.lan", 23054}},
      {"10.0.0.2:1", GrowlAddress{"10.0.0.2", 1}},
      {"mac.lan:port", std::nullopt},
      {"mac.lan:", std::nullopt},
      {"mac.lan:12x", std::nullopt},
      {"mac.lan:70000", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::growl_address(c.host), c.address) << c.host;
}

class GrowlAgent : public HttpAgentsBed {
 protected:
  // Points the program directory at a temporary one and puts an icon at the path from which the
  // agent reads it. Without that file every send would fail before reaching the network.
  void SetUp() override {
    HttpAgentsBed::SetUp();
    saved_prog_dir_ = PROG_DIR;
    PROG_DIR = tmp.str();
    const auto images = tmp.path() / "data" / "interfaces" / "default" / "images";
    std::filesystem::create_directories(images);
    // The stream is a temporary, so the file is closed and complete when the statement ends.
    // Binary mode keeps the line breaks inside the icon bytes unchanged.
    std::ofstream(images / "logo-circle.png", std::ios::binary) << icon;
  }
  void TearDown() override {
    // Restored before the base tear-down, so that later tests do not see the temporary path.
    PROG_DIR = saved_prog_dir_;
    HttpAgentsBed::TearDown();
  }
  bool send(const Json& settings, const std::string& subject = "Heat", const std::string& body = "alice plays Heat") {
    // Builds a new agent for each message and lowers its limits to 1 second for connecting and 2
    // seconds in total.
    auto built = agent(agent_ids::GROWL, settings);
    auto& growl = dynamic_cast<GROWL&>(*built);
    growl.limits.connect = 1000ms;
    growl.limits.total = 2000ms;
    return growl.notify(subject, body, "play", Json::object());
  }
  static Json at(int port, const std::string& password = "") {
    return {{"host", "127.0.0.1:" + std::to_string(port)}, {"password", password}};
  }

  // The length is given because the data contains a zero byte, at which a plain literal would be
  // cut. It is 8 signature bytes, 2 more bytes and 10 letters.
  const std::string icon = std::string("\x89PNG\r\n\x1a\n\0\x01icon-bytes", 20);

 private:
  std::string saved_prog_dir_;
};

// Each send makes two exchanges: the application registers its notification type, then sends the
// notification under the same name.
TEST_F(GrowlAgent, RegistersThenNotifiesWithTheIcon) {
  GntpFake fake;
  new_log();
  EXPECT_TRUE(send(at(fake.port()), "Heat\r\nX-Injected: 1", "line one\nline two"));
  const auto messages = fake.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].first_line, "GNTP/1.0 REGISTER NONE");
  EXPECT_EQ(messages[0].headers.at("Application-Name"), "Kestrune");
  ASSERT_EQ(messages[0].notifications.size(), 1u);
  EXPECT_EQ(messages[0].notifications[0].at("Notification-Name"), "New Event");
  EXPECT_EQ(messages[0].notifications[0].at("Notification-Enabled"), "True");

  const GntpMessage& notify = messages[1];
  EXPECT_EQ(notify.type, "NOTIFY");
  EXPECT_EQ(notify.headers.at("Notification-Name"), "New Event");
  // The line break in the title arrives as a bare line feed. GNTP ends a header with carriage
  // return and line feed, so the text stays inside the value and forms no header of its own.
  EXPECT_EQ(notify.headers.at("Notification-Title"), "Heat\nX-Injected: 1");
  EXPECT_FALSE(notify.headers.contains("X-Injected"));
  ASSERT_EQ(notify.resources.size(), 1u);
  // The icon header refers to the attached resource by its identifier, so the two must agree for
  // the receiver to find the image.
  EXPECT_EQ(notify.headers.at("Notification-Icon"), "x-growl-resource://" + notify.resources.begin()->first);
  EXPECT_EQ(notify.resources.begin()->second, icon);
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: Growl notification sent."), 1);
}

// The fake knows the password and checks the salted hash in the first line. A wrong password and a
// missing one must both end as an authentication error.
TEST_F(GrowlAgent, PasswordHashIsCheckedByThePeer) {
  GntpFake fake("growl-pass-3131");
  new_log();
  EXPECT_TRUE(send(at(fake.port(), "growl-pass-3131")));
  ASSERT_EQ(fake.messages().size(), 2u);
  for (const auto& m : fake.messages()) {
    EXPECT_TRUE(m.key_ok) << m.first_line;
    EXPECT_NE(m.first_line.find(" SHA256:"), std::string::npos);
  }
  EXPECT_FALSE(send(at(fake.port(), "wrong-pass-3232")));
  EXPECT_FALSE(send(at(fake.port())));
  const std::string log = new_log();
  EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Growl notification failed: authentication error"), 2) << log;
  // Neither the accepted nor the refused password may show up in the log.
  EXPECT_EQ(log.find("growl-pass-3131"), std::string::npos);
  EXPECT_EQ(log.find("wrong-pass-3232"), std::string::npos);
  // The good send accounts for two messages, and each of the two refused ones adds just its
  // registration: 2 + 1 + 1 = 4.
  EXPECT_EQ(fake.messages().size(), 4u) << "no notify after a refused registration";
}

TEST_F(GrowlAgent, Failures) {
  SilentPort silent;
  GntpFake fake;
  struct Case {
    const char* name;
    Json settings;
    std::string line;
  };
  const Case cases[] = {
      {"nothing listens", at(closed_port()), "Kestrune Notifiers :: Growl notification failed: network error"},
      {"a peer that never answers", at(silent.port()),
       "Kestrune Notifiers :: Growl notification failed: network error"},
      {"a port that is no number", {{"host", "127.0.0.1:growl"}}, "Kestrune Notifiers :: Growl notification failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_log();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(send(c.settings));
    // Within the lowered limits (2 s), far from the default 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(lines_with(new_log(), c.line), 1);
  }
  // Removed after the loop, so that the cases above fail for their own reason. The fake answers
  // normally here, which leaves the missing icon as the cause.
  std::filesystem::remove(tmp.path() / "data" / "interfaces" / "default" / "images" / "logo-circle.png");
  new_log();
  EXPECT_FALSE(send(at(fake.port())));
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: Growl notification failed: the icon"), 1);
}

// The result joins the algorithm name, the digest in upper-case hex and, after a dot, the salt in
// hex, so the bytes 1 and 2 read 0102. The receiver needs the salt to repeat the calculation.
TEST(GntpKeyHash, KnownValue) {
  // SHA-256 twice over "pw" followed by the salt bytes 01 02.
  EXPECT_EQ(agents::gntp_key_hash("pw", std::string("\x01\x02", 2)),
            "SHA256:144F59F42D6ECF763B291E8D4EB9ADC3D7E691342E3066FA9F9004A009DA0CE1.0102");
}

}  // namespace
}  // namespace vornix::test
