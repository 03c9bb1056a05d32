/*
 * Checks the helpers that depend on process-wide state or the file system: watched thresholds, the
 * server's own address, name and date formats, and path guards. ConfiguredTest puts a Config into
 * the global CONFIG, and a test writes settings through set() before calling a helper that reads
 * them back. PathTest starts without a configuration and works on real folders and links under
 * tmp. Because CONFIG, DATA_DIR, HTTP_PORT and the address finder outlive a test, whichever
 * fixture or test sets one has to put it back. Most tests walk a table of rows, so a new edge case
 * is usually one more row.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"

using vornix::Json;
namespace h = vornix::helpers;
namespace fs = std::filesystem;

namespace {

// A fresh configuration (every key at its default) in a temporary folder.
class ConfiguredTest : public vornix::test::TempDirTest {
 protected:
  void SetUp() override { vornix::CONFIG = std::make_unique<vornix::Config>(tmp.file("config.ini")); }
  // CONFIG and DATA_DIR are globals. Left as they are, they would carry this test's settings and
  // folder into the next test in the same process.
  void TearDown() override {
    vornix::CONFIG.reset();
    vornix::DATA_DIR.clear();
  }
  // ASSERT_TRUE returns from this helper alone: a refused setting marks the test as failed, but
  // the test body still runs on.
  void set(const char* key, const Json& value) { ASSERT_TRUE(vornix::CONFIG->set_setting(key, value)); }
};

// The comparison includes the threshold itself: 85000 of 100000 is exactly 85% and counts as
// watched, while 84999 does not. Each media type has its own percentage, so the same offset can
// give different answers.
TEST_F(ConfiguredTest, WatchedAtExactlyThePercentage) {
  set("MOVIE_WATCHED_PERCENT", 85);
  set("TV_WATCHED_PERCENT", 90);
  set("MUSIC_WATCHED_PERCENT", 50);
  set("WATCHED_MARKER", 0);
  // The later rows hold the edge cases: a photo has no percentage and stays unwatched even at its
  // full length, a duration of 0 gives false instead of a division, offsets given as numeric text
  // are read as numbers, and a null offset or an empty type is unwatched.
  struct Case {
    const char* type;
    Json offset, duration;
    bool watched;
  } cases[] = {
      {"movie", 85000, 100000, true},    {"movie", 84999, 100000, false},
      {"movie", 5950, 7000, true},  // 0.85 x 7000 is not exact in binary
      {"movie", 5949, 7000, false},      {"episode", 90000, 100000, true},
      {"episode", 89999, 100000, false}, {"clip", 90000, 100000, true},
      {"track", 50, 100, true},          {"photo", 100000, 100000, false},
      {"movie", 100, 0, false},          {"movie", "85000", "100000", true},
      {"movie", nullptr, 100000, false}, {"", 1, 1, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h::check_watched(c.type, c.offset, c.duration), c.watched)
        << c.type << " " << c.offset.dump() << "/" << c.duration.dump();
}

// The markers sit on either side of the 85% line, at 60000 and 95000, so a row shows which one
// decided. In mode 1 the final marker replaces the percentage: 94999 is past 85% and still
// unwatched. In modes 2 and 3 the first marker at 60000 decides, and mode 0 ignores both markers.
TEST_F(ConfiguredTest, WatchedWithCreditsMarkers) {
  set("MOVIE_WATCHED_PERCENT", 85);
  Json first = {{"start_time_offset", 60000}, {"first", true}, {"final", false}};
  Json final = {{"start_time_offset", 95000}, {"first", false}, {"final", true}};
  struct Case {
    int mode;
    Json offset, first, final;
    bool watched;
  } cases[] = {
      {3, 60000, first, final, true},  // at the first marker, below the percentage
      {3, 59999, first, final, false},   {3, 85000, first, final, true},
      {3, 59999, 60000, nullptr, false}, {3, 60000, 60000, nullptr, true},  // stored offsets
      {3, 84999, nullptr, final, false},                                    // no first marker: the percentage decides
      {3, 60000, 0, nullptr, false},                                        // an offset of 0 is no marker
      {1, 94999, first, final, false},   {1, 95000, first, final, true},
      {1, 85000, first, nullptr, true},  // mode 1 without final marker: the percentage
      {1, 84999, first, nullptr, false}, {2, 60000, first, final, true},
      {2, 59999, first, final, false},   {0, 60000, first, final, false},
      {0, 85000, first, final, true},
  };
  // check_watched takes no mode argument, so the mode of each row has to be in the configuration
  // before the call.
  for (const auto& c : cases) {
    set("WATCHED_MARKER", c.mode);
    // The last two arguments take either a whole marker object or just its stored offset as a
    // number; null means there is no such marker.
    EXPECT_EQ(h::check_watched("movie", c.offset, 100000, c.first, c.final), c.watched)
        << "mode " << c.mode << " offset " << c.offset.dump();
  }
  // A marker never makes a zero threshold watched.
  set("WATCHED_MARKER", 3);
  EXPECT_FALSE(h::check_watched("photo", 70000, 100000, first, final));
}

// When several markers carry the same flag, the last one wins: offsets 1 and 2 are both "first",
// and 2 is returned. The marker at 4 has neither flag and is passed over.
TEST(MarkerTest, LastFirstAndLastFinal) {
  Json markers = Json::array({{{"start_time_offset", 1}, {"first", true}, {"final", false}},
                              {{"start_time_offset", 2}, {"first", true}, {"final", false}},
                              {{"start_time_offset", 3}, {"first", false}, {"final", true}},
                              {{"start_time_offset", 4}, {"first", false}, {"final", false}}});
  auto [first, final] = h::get_first_final_marker(markers);
  EXPECT_EQ(first["start_time_offset"], 2);
  EXPECT_EQ(final["start_time_offset"], 3);
  // With no markers both results are null, the same value check_watched accepts for a missing
  // marker.
  auto [none_first, none_final] = h::get_first_final_marker(Json::array());
  EXPECT_TRUE(none_first.is_null());
  EXPECT_TRUE(none_final.is_null());
}

// The prefix is written as a slash and digits. "/05" is read as 5: the top five bits of fd
// (11111101) are 11111, which leaves f8 and so "f800::". Text without the slash, with a blank, or
// beyond 128 falls back to a prefix of 64, and so does "/0", whereas "/00" is taken as a real
// prefix of 0.
TEST_F(ConfiguredTest, Ipv6NetworkUsesTheConfiguredPrefix) {
  struct Case {
    const char* cidr;
    const char* network;
  } cases[] = {
      {"/64", "fd00:db8:1:2::"},
      {"/48", "fd00:db8:1::"},
      {"/05", "f800::"},
      {"/129", "fd00:db8:1:2::"},
      {"/0", "fd00:db8:1:2::"},
      {"48", "fd00:db8:1:2::"},
      {"", "fd00:db8:1:2::"},
      {"/128", "fd00:db8:1:2:3:4:5:6"},
      {"/100", "fd00:db8:1:2:3:4::"},
      {"/112", "fd00:db8:1:2:3:4:5:0"},
      {"/00", "::"},
      {"/ 48", "fd00:db8:1:2::"},
  };
  for (const auto& c : cases) {
    set("NOTIFY_CONCURRENT_IPV6_CIDR", c.cidr);
    EXPECT_EQ(h::get_ipv6_network_address("fd00:db8:1:2:3:4:5:6"), c.network) << c.cidr;
  }
  // A bad prefix falls back quietly, but a bad address throws: neither an IPv4 address nor a host
  // name is accepted.
  EXPECT_THROW(h::get_ipv6_network_address("10.0.0.1"), h::HelperError);
  EXPECT_THROW(h::get_ipv6_network_address("host"), h::HelperError);
}

TEST(UrlTest, OwnBaseAddress) {
  h::set_local_address_finder([] { return std::string("10.0.0.5"); });
  struct Case {
    std::optional<std::string> host;
    h::UrlSettings s;
    const char* url;
  } cases[] = {
      {std::nullopt, {false, "0.0.0.0", 8181, "kestrune"}, "http://10.0.0.5:8181/kestrune"},
      {std::nullopt, {false, "::", 8181, "/kestrune/"}, "http://10.0.0.5:8181/kestrune"},
      {std::nullopt, {false, "0.0.0.0", 443, ""}, "http://10.0.0.5"},
      {std::nullopt, {true, "0.0.0.0", 80, "/"}, "https://10.0.0.5"},
      {std::nullopt, {true, "192.168.1.9", 8443, "//"}, "https://192.168.1.9:8443"},
      {"localhost", {false, "0.0.0.0", 8181, ""}, "http://localhost:8181"},
      {"localhost", {false, "192.168.1.9", 8181, ""}, "http://192.168.1.9:8181"},
      {"plex.example.org", {false, "192.168.1.9", 8181, "a/b"}, "http://plex.example.org:8181/a/b"},
      {std::nullopt, {false, "fd00::5", 8181, ""}, "http://[fd00::5]:8181"},
      {"localhost", {false, "::1", 8181, ""}, "http://[::1]:8181"},
  };
  for (const auto& c : cases) EXPECT_EQ(h::build_vornix_url(c.host, c.s), c.url) << c.url;
  // An empty result from the finder means no address was found, and the URL then falls back to
  // localhost.
  h::set_local_address_finder([] { return std::string(); });
  EXPECT_EQ(h::build_vornix_url(std::nullopt, {false, "0.0.0.0", 8181, ""}), "http://localhost:8181");
  // The finder is process-wide, so a lambda left installed here would answer for later tests too.
  h::set_local_address_finder(nullptr);
}

TEST_F(ConfiguredTest, OwnAddressReadsTheWebServerSettings) {
  h::set_local_address_finder([] { return std::string("10.0.0.5"); });
  set("ENABLE_HTTPS", 1);
  set("HTTP_HOST", "0.0.0.0");
  set("HTTP_PORT", 8443);
  set("HTTP_ROOT", "/kestrune/");
  EXPECT_EQ(h::get_vornix_url(), "https://10.0.0.5:8443/kestrune");
  set("HTTP_HOST", "192.168.1.9");
  EXPECT_EQ(h::get_vornix_url("localhost"), "https://192.168.1.9:8443/kestrune");
  // The port the server really listens on (a forced --port) wins over the setting.
  vornix::HTTP_PORT = 9000;
  EXPECT_EQ(h::get_vornix_url("localhost"), "https://192.168.1.9:9000/kestrune");
  // Zero makes the HTTP_PORT setting count again. The fixture doesn't reset this global, so the
  // test must.
  vornix::HTTP_PORT = 0;
  h::set_local_address_finder(nullptr);
}

TEST_F(ConfiguredTest, ServerNameHashAndEncoders) {
  set("PMS_NAME", "Basement");
  EXPECT_EQ(h::pms_name(), "Basement");
  set("PMS_NAME_OVERRIDE", "Living Room");
  EXPECT_EQ(h::pms_name(), "Living Room");
  set("PMS_UUID", "abc");
  // SHA-256("abc") begins ba7816bf8f01cfea...
  EXPECT_EQ(h::hash_pms_uuid(), "ba7816bf8f");
  // The samples cover the padding cases: one byte gives two "=" signs, four bytes leave one over
  // and also give two, and the two UTF-8 bytes of "\xc3\xa9" give one.
  EXPECT_EQ(h::base64str(""), "");
  EXPECT_EQ(h::base64str("f"), "Zg==");
  EXPECT_EQ(h::base64str("foob"), "Zm9vYg==");
  EXPECT_EQ(h::base64str("\xc3\xa9"), "w6k=");
  EXPECT_EQ(h::anon_url({"https://example.org/", "page?", 3}), "https://example.org/page?3");
  // One null part empties the whole result instead of leaving a half-built URL.
  EXPECT_EQ(h::anon_url({"https://example.org/", nullptr}), "");
}

// Ordinal tokens are cut out and the blanks around them stay, so "Mo DDDo do" becomes two spaces;
// "Do" after the month is kept. For a duration the am/pm token goes as well. In "DDDDo" the match
// is "DDDo", which leaves a single "D".
TEST(DateFormatTest, ServerSideFormatAndSeasons) {
  struct Case {
    const char* format;
    bool duration;
    const char* want;
  } cases[] = {
      {"MMMM Do YYYY", false, "MMMM Do YYYY"},
      {"Mo DDDo do", false, "  "},
      {"h:mm a", true, "h:mm "},
      {"h:mm A", false, "h:mm A"},
      {"HH:mm A a", true, "HH:mm  "},
      {"DDDDo", false, "D"},
  };
  for (const auto& c : cases) EXPECT_EQ(h::convert_date_format(c.format, c.duration), c.want) << c.format;
  EXPECT_EQ(h::short_season("Season 10"), "S10");
  EXPECT_EQ(h::short_season("Season 03"), "S03");
  EXPECT_EQ(h::short_season("Season One"), "Season One");
  EXPECT_EQ(h::short_season("Specials"), "Specials");
  EXPECT_EQ(h::short_season("Season "), "Season ");
}

class PathTest : public vornix::test::TempDirTest {
 protected:
  void TearDown() override { vornix::DATA_DIR.clear(); }
};

// Both paths are resolved before they are compared. Comparing the text alone would accept data2,
// whose name starts with "data", and the link "escape", which lies in the folder but points out of
// it. It would also refuse "alias", which leads back in.
TEST_F(PathTest, SubdirResolvesDotsAndLinks) {
  fs::path data = tmp.path() / "data", data2 = tmp.path() / "data2", outside = tmp.path() / "outside";
  fs::create_directories(data / "images");
  fs::create_directories(data2);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, data / "escape");
  fs::create_directory_symlink(data / "images", tmp.path() / "alias");
  struct Case {
    fs::path child;
    bool inside;
  } cases[] = {
      {data, true},
      {data / "images", true},
      {data / "images" / "new.png", true},  // need not exist
      {data / "images" / ".." / ".." / "outside", false},
      {data / ".." / "data" / "images", true},
      {data2, false},  // a sibling sharing the name's prefix
      {data / "escape", false},
      {data / "escape" / "x.png", false},
      {tmp.path() / "alias" / "x.png", true},  // a link into the folder
      {tmp.path(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(h::is_subdir(c.child.string(), data.string()), c.inside) << c.child;
  EXPECT_TRUE(h::is_subdir(data.string(), data.string() + "/"));
  // An empty child is outside instead of being resolved to some default folder.
  EXPECT_FALSE(h::is_subdir("", data.string()));
}

// A path below a mount point counts as mounted, not just the mount point itself. DATA_DIR is set
// last because it turns the answer for /proc/self around.
TEST_F(PathTest, MountGuardsFailClosed) {
  // /proc is a mount point on every Linux system.
  EXPECT_TRUE(h::is_mount("/proc/self"));
  EXPECT_TRUE(h::is_mount("/proc"));
  EXPECT_FALSE(h::is_mount(""));
  // A path that cannot be tested counts as mounted.
  EXPECT_TRUE(h::is_mount((tmp.path() / "missing" / "deeper").string()));
  // Inside the data folder is never a mount, even on a mounted data folder.
  vornix::DATA_DIR = "/proc";
  EXPECT_FALSE(h::is_mount("/proc/self"));
}

// With the setting at its default, a mounted path is refused, and so is a missing folder, in line
// with is_mount treating what it can't test as mounted.
TEST_F(PathTest, AllowMountFollowsTheSetting) {
  vornix::CONFIG = std::make_unique<vornix::Config>(tmp.file("config.ini"));
  EXPECT_FALSE(h::allow_mount("/proc/self"));
  EXPECT_FALSE(h::allow_mount((tmp.path() / "missing").string()));
  ASSERT_TRUE(vornix::CONFIG->set_setting("ALLOW_MOUNTED_FOLDERS", 1));
  EXPECT_TRUE(h::allow_mount("/proc/self"));
  // PathTest's TearDown clears DATA_DIR but not CONFIG, so the configuration made here is dropped
  // by hand.
  vornix::CONFIG.reset();
}

}  // namespace
