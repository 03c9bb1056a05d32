// The macOS agent over a recording layer, and the notifier bundle that
// registerapp writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>

#include "http_agents_bed.h"
#include "osxnotify.h"
#include "vornix/notify/notifiers.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;

// Stands in for the macOS notification service: it notes what the agent and registerapp pass to it
// and answers from its public fields, so a test can change the service's behaviour between two
// calls. Nothing here clears what was noted, so posted keeps growing for as long as one layer is
// in use.
class RecordingLayer : public osxnotify::Layer {
 public:
  bool available() override { return is_available; }
  void answer_bundle_identifier(const std::string& id) override { identifier = id; }
  // The notification is recorded before the outcome is decided, so a refused one lands in posted
  // as well. An empty post_error means success and leaves error untouched.
  bool post(const osxnotify::Notification& n, std::string& error) override {
    posted.push_back(n);
    if (!post_error.empty()) error = post_error;
    return post_error.empty();
  }
  // Has three outcomes the caller must tell apart: nullopt with error set when the search itself
  // broke, an empty string when nothing was found, and otherwise the raw search output, which may
  // carry blanks and a line break.
  std::optional<std::string> find_bundle(const std::string& id, std::string& error) override {
    searched = id;
    if (search_fails) {
      error = "mdfind failed";
      return std::nullopt;
    }
    return search_answer;
  }
  std::string os_version() override { return version; }

  bool is_available = true;
  // The default version lies above the 10.8 limit and the empty search_answer means no bundle is
  // registered yet, so registering goes through unless a test changes one of them.
  std::string identifier, searched, post_error, search_answer, version = "13.4.1";
  bool search_fails = false;
  std::vector<osxnotify::Notification> posted;
};

class OsxAgent : public HttpAgentsBed {
 protected:
  // The listing asks the availability hook, and osx_validate makes the answer follow the layer
  // installed here; that is what lets a test withdraw the agent by swapping the layer.
  void SetUp() override {
    HttpAgentsBed::SetUp();
    osxnotify::set_layer(layer);
    notifiers::set_osx_notify_available(&agents::osx_validate);
  }
  // Both hooks are set through free functions and would outlive the fixture, so they are cleared
  // here, before the base takes its own parts down.
  void TearDown() override {
    osxnotify::set_layer(nullptr);
    notifiers::set_osx_notify_available(nullptr);
    HttpAgentsBed::TearDown();
  }
  // Writes a small file with known bytes, so that the copy inside the bundle can be compared. The
  // stream is a temporary that closes at the end of its statement, hence the content is on disk
  // before the path is returned.
  std::string icon() {
    const std::string path = tmp.file("appIcon.icns");
    std::ofstream(path, std::ios::binary) << "icns-bytes";
    return path;
  }
  // A file that can't be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an error of its own.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::shared_ptr<RecordingLayer> layer = std::make_shared<RecordingLayer>();
};

TEST_F(OsxAgent, SendPostsThroughTheLayer) {
  auto osx = agent(agent_ids::OSX, Json::object());
  // Called for its side effect: lines logged so far are dropped, and the count of two further down
  // covers just the two sends.
  new_log();
  EXPECT_TRUE(osx->notify("Heat", "alice plays Heat", "play",
                          {{"subtitle", "Firefox"}, {"sound", true}, {"image", "/tmp/poster.png"}}));
  // Without options the subtitle must arrive empty and the sound off.
  EXPECT_TRUE(osx->notify("Plain", "body only", "play", Json::object()));
  ASSERT_EQ(layer->posted.size(), 2u);
  EXPECT_EQ(layer->identifier, "qel.vornix.osxnotify");
  const auto& n = layer->posted[0];
  EXPECT_EQ(n.title, "Heat");
  EXPECT_EQ(n.subtitle, "Firefox");
  EXPECT_EQ(n.text, "alice plays Heat");
  EXPECT_TRUE(n.sound);
  EXPECT_EQ(n.image, "/tmp/poster.png");
  EXPECT_EQ(layer->posted[1].subtitle, "");
  EXPECT_FALSE(layer->posted[1].sound);
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: macOS notification sent."), 2);

  layer->post_error = "centre refused";
  EXPECT_FALSE(osx->notify("Heat", "B", "play", Json::object()));
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: macOS failed: centre refused"), 1);
}

TEST_F(OsxAgent, WithoutTheServiceTheSendFailsAndTheAgentIsNotOffered) {
  auto listed = [] {
    for (const auto& a : notifiers::available_notification_agents())
      if (a.id == agent_ids::OSX) return true;
    return false;
  };
  EXPECT_TRUE(listed());
  // The service went away after the agent was made.
  auto osx = agent(agent_ids::OSX, Json::object());
  layer->is_available = false;
  new_log();
  EXPECT_FALSE(osx->notify("Heat", "B", "play", Json::object()));
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: macOS failed: "), 1);
  // The recorder keeps refused notifications too, so an empty list shows that the send gave up
  // before it reached post().
  EXPECT_TRUE(layer->posted.empty());

  osxnotify::set_layer(nullptr);  // the null layer of this build
  EXPECT_FALSE(listed());
  // Making the agent still works without a service; it is the send that answers false.
  EXPECT_FALSE(agent(agent_ids::OSX, Json::object())->notify("Heat", "B", "play", Json::object()));
}

TEST_F(OsxAgent, RegisterWritesTheBundle) {
  const std::string app = tmp.file("Apps/Kestrune");
  fs::create_directories(tmp.path() / "Apps");
  // The blanks around the name must be trimmed and the suffix added: "  .../Apps/Kestrune  "
  // becomes ".../Apps/Kestrune.app".
  const auto result = osxnotify::registerapp("  " + app + "  ", icon());
  EXPECT_EQ(result.message, "App registered");
  ASSERT_EQ(result.path, app + ".app");
  EXPECT_EQ(layer->searched, "qel.vornix.osxnotify");
  const fs::path contents = fs::path(app + ".app") / "Contents";

  pugi::xml_document plist;
  // pugixml's default flags drop the doctype, so without parse_doctype the node looked for below
  // would not exist. They drop the XML declaration too, which is why that is checked on the raw
  // text.
  ASSERT_TRUE(plist.load_file((contents / "Info.plist").c_str(), pugi::parse_default | pugi::parse_doctype));
  EXPECT_TRUE(read(contents / "Info.plist").starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  pugi::xml_node doctype;
  for (auto node : plist.children())
    if (node.type() == pugi::node_doctype) doctype = node;
  ASSERT_TRUE(doctype);
  EXPECT_NE(std::string(doctype.value()).find("\"-//Apple//DTD PLIST 1.0//EN\""), std::string::npos);
  EXPECT_STREQ(plist.child("plist").attribute("version").value(), "1.0");
  std::vector<std::pair<std::string, std::string>> entries;
  // A plist dict is a flat run of key and value elements, so the value of a key is the element
  // right after it.
  for (auto key = plist.child("plist").child("dict").child("key"); key; key = key.next_sibling("key")) {
    EXPECT_STREQ(key.next_sibling().name(), "string");
    entries.emplace_back(key.text().get(), key.next_sibling().text().get());
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"CFBundleDevelopmentRegion", "English"},
      {"CFBundleExecutable", "OSXNotify"},
      {"CFBundleGetInfoString", "OSXNotify 1.0.0"},
      {"CFBundleIconFile", "appIcon.icns"},
      {"CFBundleIdentifier", "qel.vornix.osxnotify"},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleName", "OSXNotify"},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", "OSXNotify 1.0.0"},
      {"CFBundleSignature", "????"},
      {"CFBundleVersion", "1.0.0"},
      {"NSAppleScriptEnabled", "YES"},
      {"NSMainNibFile", "MainMenu"},
      {"NSPrincipalClass", "NSApplication"},
  };
  // Comparing ordered pairs also catches a moved, repeated or additional key.
  EXPECT_EQ(entries, want);
  EXPECT_EQ(read(contents / "PkgInfo"), "APPL????");
  EXPECT_EQ(read(contents / "Resources" / "appIcon.icns"), "icns-bytes");
  struct stat st {};
  ASSERT_EQ(::stat((contents / "MacOS" / "OSXNotify").c_str(), &st), 0);
  // The mask picks the three execute bits, and comparing with 0111 demands all of them; a test for
  // non-zero would accept a script that just its owner can run.
  EXPECT_EQ(st.st_mode & 0111, 0111u) << "executable by owner, group and others";
  EXPECT_TRUE(read(contents / "MacOS" / "OSXNotify").starts_with("#!/bin/sh\n"));

  // A name that already ends in ".app" is taken as it is.
  const auto named = osxnotify::registerapp(tmp.file("Other.app"), icon());
  EXPECT_EQ(named.path, tmp.file("Other.app"));
}

TEST_F(OsxAgent, RegisterRefusalsInTheirOrder) {
  // The case below passes "Taken" without a suffix, so the clash is found only if the check runs
  // on the name after ".app" was added.
  fs::create_directories(tmp.path() / "Taken.app");
  struct Case {
    const char* name;
    std::string version, found, app;
    std::optional<std::string> path;
    std::string message;
  };
  // A row can hold several reasons to refuse, and the message shows which one is checked first:
  // the first has an old version, a found bundle and an empty name, and the version wins.
  const Case cases[] = {
      {"older than 10.8 wins over everything", "10.7.5", "/Applications/Old.app", "", std::nullopt,
       "Registering requires OS X version >= 10.8"},
      {"no version at all", "", "", "x", std::nullopt, "Registering requires OS X version >= 10.8"},
      {"a bundle found by the search", "10.8", " /Applications/Old.app\n", "", "/Applications/Old.app",
       "App previously registered"},
      {"an empty name", "11.0", "", "   ", std::nullopt, "Path/Application not entered"},
      {"an existing path", "10.15.7", "", tmp.file("Taken"), std::nullopt,
       "App " + tmp.file("Taken.app") + " already exists, choose a different name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Versions must be compared number by number. 10.8 itself is accepted, and 10.15.7 passes
    // because 15 is greater than 8, although as text "10.15.7" sorts before "10.8".
    layer->version = c.version;
    layer->search_answer = c.found;
    const auto result = osxnotify::registerapp(c.app, icon());
    EXPECT_EQ(result.path, c.path);
    EXPECT_EQ(result.message, c.message);
  }
  layer->version = "12.0";
  // A broken search is no refusal: it throws, where the cases above return a result with a
  // message, so a caller has to handle both.
  layer->search_fails = true;
  EXPECT_THROW(osxnotify::registerapp("x", icon()), std::runtime_error);
}

}  // namespace
}  // namespace vornix::test
