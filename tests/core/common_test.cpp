/*
 * Checks the constant tables and the small functions that read them: platform names, quality
 * profiles, media types and the parameter help shown for notifications and newsletters. The tests
 * feed fixed inputs and compare with literal results, and they also pin the order and size of
 * tables whose order decides the answer. The notification tests tie two views of one table
 * together, the nested categories and the flat map from key to type. The tests are independent of
 * each other except for the last, which changes the process-wide service table and has to put it
 * back.
 */
#include "vornix/core/common.h"
#include "vornix/core/service_urls.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "vornix/core/json.h"

namespace common = vornix::common;

namespace {

// describe_machine gets the uname fields and the os-release text as arguments, so the results do
// not depend on the machine that runs the test. The uname fields must come back unchanged, and
// only distro is worked out.
TEST(CommonTest, MachineTextsAreMadeFromUnameAndOsRelease) {
  struct Case {
    const char* name;
    const char* sysname;
    std::string os_release;
    std::string distro;
  };
  // The first case joins NAME, VERSION_ID and VERSION_CODENAME into "Debian GNU/Linux 12 bookworm"
  // and leaves PRETTY_NAME unused. In the second, a comment containing "=" is skipped, single
  // quotes are stripped and the empty codename adds no trailing blank. With a sysname other than
  // Linux the text is ignored, even if it names a distribution.
  const Case cases[] = {
      {"debian", "Linux",
       "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION_CODENAME=bookworm\nID=debian\n",
       "Debian GNU/Linux 12 bookworm"},
      {"rolling, no version", "Linux", "# a comment=x\nNAME='Arch Linux'\nVERSION_CODENAME=\nBUILD_ID=rolling\n",
       "Arch Linux"},
      {"no file", "Linux", "", ""},
      {"not linux", "Darwin", "NAME=\"Debian GNU/Linux\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = common::describe_machine(c.sysname, "6.1.0-18-amd64", "#1 SMP Debian", "nas", c.os_release);
    EXPECT_EQ(m.platform, c.sysname);
    EXPECT_EQ(m.release, "6.1.0-18-amd64");
    EXPECT_EQ(m.version, "#1 SMP Debian");
    EXPECT_EQ(m.node, "nas");
    EXPECT_EQ(m.distro, c.distro);
  }
  EXPECT_FALSE(common::SQLITE_VERSION_TEXT().empty());
  // Just the major version is pinned, so a newer SQLite 3 library still passes.
  EXPECT_EQ(common::SQLITE_VERSION_TEXT().front(), '3');
}

}  // namespace

namespace {

using vornix::Json;

// The first fragment found in the platform name wins, so the table has to run in descending order.
// That puts a longer fragment before its own prefix: "chromecast" is tried before "chrome",
// otherwise Chromecast would get the chrome icon. It also settles mixed names: "Plex for Xbox One"
// gives xbox, because "xbox" sorts above "plex". No match, or an empty name, gives "default".
TEST(CommonTest, PlatformIconIsTheFirstFragmentInDescendingOrder) {
  ASSERT_EQ(common::PLATFORM_NAMES.size(), 37u);
  for (std::size_t i = 1; i < common::PLATFORM_NAMES.size(); ++i)
    EXPECT_GT(common::PLATFORM_NAMES[i - 1].first, common::PLATFORM_NAMES[i].first) << i;
  struct Case {
    const char* platform;
    const char* icon;
  } cases[] = {
      {"Windows Phone 8", "wp"},
      {"Windows", "windows"},
      {"Android TV", "android"},
      {"Plex for Xbox One", "xbox"},
      {"Unknown Device", "default"},
      {"", "default"},
      {"Apple TV", "atv"},
      {"tvOS", "atv"},
      {"iPhone", "ios"},
      {"Chromecast", "chromecast"},
      {"Chrome", "chrome"},
      {"Microsoft Edge", "msedge"},
      {"Plex Media Player", "plex"},
      {"Samsung Tizen", "samsung"},
      {"OSX", "macos"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::platform_icon(c.platform), c.icon) << c.platform;
}

// The lookup is exact and case-sensitive: "Konvergo" is renamed while "konvergo" comes back as it
// was. A name without an entry is returned unchanged, not replaced by a default.
TEST(CommonTest, PlatformDisplayNames) {
  struct Case {
    const char* reported;
    const char* shown;
  } cases[] = {
      {"Konvergo", "Plex Media Player"},
      {"Mystery 4", "Playstation 4"},
      {"Mystery 5", "Xbox 360"},
      {"WebMAF", "Playstation 4"},
      {"osx", "macOS"},
      {"windows", "Windows"},
      {"Chrome", "Chrome"},
      {"Windows", "Windows"},
      {"konvergo", "konvergo"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::platform_display_name(c.reported), c.shown) << c.reported;
  EXPECT_EQ(common::pms_platform_display_name("MacOSX"), "Mac");
  EXPECT_EQ(common::pms_platform_display_name("Linux"), "Linux");
}

// The profile chosen has the smallest rate r with stream <= r <= source, both ends included. For
// 3500 and 25000 several rates fit and 4000 is taken; 4000 and 4000 also gives 4000. For 3500 and
// 3999 no rate lies between, so the answer is "Original", as it is when the source is below the
// stream.
TEST(CommonTest, QualityProfilesPickTheSmallestRateBetweenStreamAndSource) {
  // The comparison is strict, so a rate listed twice fails as well as one out of order.
  for (std::size_t i = 1; i < common::VIDEO_QUALITY_PROFILES.size(); ++i)
    EXPECT_GT(common::VIDEO_QUALITY_PROFILES[i - 1].first, common::VIDEO_QUALITY_PROFILES[i].first);
  for (std::size_t i = 1; i < common::AUDIO_QUALITY_PROFILES.size(); ++i)
    EXPECT_GT(common::AUDIO_QUALITY_PROFILES[i - 1].first, common::AUDIO_QUALITY_PROFILES[i].first);
  struct Case {
    std::int64_t stream, source;
    const char* profile;
  } video[] = {
      {3500, 4000, "4 Mbps 720p"}, {3500, 25000, "4 Mbps 720p"}, {3500, 3999, "Original"},
      {25000, 30000, "Original"},  {4000, 4000, "4 Mbps 720p"},  {1, 100, "0.064 Mbps"},
      {65, 100, "0.096 Mbps"},     {2000, 1000, "Original"},     {0, 63, "Original"},
  };
  for (const auto& c : video)
    EXPECT_EQ(common::video_quality_profile(c.stream, c.source), c.profile) << c.stream << " " << c.source;
  // The audio table follows the same rule: 192 is the smallest rate from 150 to 320, and none lies
  // between 600 and 1400.
  EXPECT_EQ(common::audio_quality_profile(150, 320), "192 kbps");
  EXPECT_EQ(common::audio_quality_profile(600, 1400), "Original");
}

// Two kinds of miss are pinned here. The display helpers hand an unknown key back ("5" stays "5"),
// while find_in returns nullopt, so its callers must handle an absent value.
TEST(CommonTest, SmallLookupTables) {
  EXPECT_EQ(common::audio_channel_layout("6"), "5.1");
  EXPECT_EQ(common::audio_channel_layout("5"), "5");
  EXPECT_EQ(common::video_resolution_display("4k"), "4K");
  EXPECT_EQ(common::video_resolution_display("1080"), "1080");
  EXPECT_EQ(common::find_in(common::MEDIA_TYPE_VALUES, 4), "episode");
  EXPECT_EQ(common::find_in(common::MEDIA_TYPE_VALUES, 42), "optimizedVersion");
  EXPECT_EQ(common::find_in(common::MEDIA_TYPE_VALUES, 17), std::nullopt);
  EXPECT_EQ(common::find_in(common::EXTRA_TYPES, "5"), "Behind the Scenes");
  EXPECT_EQ(common::find_in(common::EXTRA_TYPES, "4"), std::nullopt);
  EXPECT_EQ(common::find_in(common::DEFAULT_IMAGES, "art-live-full"), common::DEFAULT_LIVE_TV_ART_FULL);
  EXPECT_TRUE(common::is_hw_decoder("VAAPI"));
  // Decoders and encoders are separate lists: "qsv" counts as an encoder but not as a decoder.
  EXPECT_FALSE(common::is_hw_decoder("qsv"));
  EXPECT_TRUE(common::is_hw_encoder("qsv"));
  EXPECT_FALSE(common::is_hw_encoder("h264"));
  EXPECT_EQ(common::SCHEDULER_LIST.front().first, "Check GitHub for updates");
  EXPECT_EQ(common::SCHEDULER_LIST.back().first, "Backup Kestrune config");
}

// The order of the categories is part of the contract, so names are collected as a sequence and
// compared whole.
TEST(CommonTest, DateTimeFormatHelpHasElevenCategoriesInOrder) {
  const Json& formats = common::DATE_TIME_FORMATS();
  ASSERT_EQ(formats.size(), 11u);
  std::vector<std::string> names;
  std::size_t tokens = 0;
  for (const auto& c : formats) {
    names.push_back(c["category"]);
    tokens += c["parameters"].size();
    for (const auto& p : c["parameters"]) {
      EXPECT_TRUE(p.contains("value") && p.contains("description") && p.contains("example")) << p.dump();
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Year", "Month", "Day of the Year", "Day of the Month", "Day of the Week",
                                             "Hour", "Minute", "Second", "AM / PM", "Timezone", "Timestamp"}));
  // The sum over the eleven categories, which catches a token lost from a category that the other
  // checks do not look into.
  EXPECT_EQ(tokens, 31u);
  EXPECT_EQ(formats[1]["parameters"][4]["value"], "Mo");
}

// The six counts add up to the total: 24 + 127 + 128 + 7 + 11 + 9 = 306. Adding a parameter
// therefore means changing its category count and both totals.
TEST(NotificationParametersTest, SixCategoriesOf306DistinctKeysInOrder) {
  const Json& table = common::NOTIFICATION_PARAMETERS();
  struct Count {
    const char* category;
    std::size_t entries;
  } counts[] = {{"Global", 24},
                {"Stream Details", 127},
                {"Source Metadata Details", 128},
                {"Plex Remote Access", 7},
                {"Plex Update Available", 11},
                {"Kestrune Update Available", 9}};
  ASSERT_EQ(table.size(), 6u);
  // The set drops repeats while the vector keeps the sequence. A set of 306 keys from 306 entries
  // shows that no key occurs twice, even across categories.
  std::set<std::string> keys;
  std::vector<std::string> order;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(table[i]["category"], counts[i].category);
    EXPECT_EQ(table[i]["parameters"].size(), counts[i].entries) << counts[i].category;
    for (const auto& p : table[i]["parameters"]) {
      std::string key = p["value"];
      keys.insert(key);
      order.push_back(key);
      std::string type = p["type"];
      EXPECT_TRUE(type == "str" || type == "int" || type == "float") << key;
      EXPECT_FALSE(p["description"].get<std::string>().empty()) << key;
      // An example is optional, but one that is present must have text. The contains check comes
      // first so that the field is read only where it exists.
      EXPECT_FALSE(p.contains("example") && p["example"].get<std::string>().empty()) << key;
    }
  }
  EXPECT_EQ(keys.size(), 306u);
  EXPECT_EQ(order.front(), "kestrune_version");
  EXPECT_EQ(order.back(), "kestrune_update_changelog");

  // The flat map must list its keys in table order; a container that sorts its keys would fail the
  // loop below. The size is asserted first because order[i] is indexed in step with the iterator.
  const Json& types = common::NOTIFICATION_PARAMETERS_TYPES();
  ASSERT_EQ(types.size(), 306u);
  std::size_t i = 0;
  for (auto it = types.begin(); it != types.end(); ++it, ++i) EXPECT_EQ(it.key(), order[i]);
}

// The type is available through a function and through the map, and both must agree. An unknown or
// empty key has no type at all, instead of falling back to "str".
TEST(NotificationParametersTest, TypesChooseHowConditionsCompare) {
  struct Case {
    const char* key;
    std::optional<std::string_view> type;
  } cases[] = {
      {"progress_percent", "int"},
      {"stream_audio_channels", "float"},
      {"user", "str"},
      {"utctime", "str"},
      {"unixtime", "int"},
      {"rating", "float"},
      {"kestrune_update_behind", "int"},
      {"server_port", "int"},
      {"indexes", "int"},
      {"not_a_parameter", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::notification_parameter_type(c.key), c.type) << c.key;
    const Json& types = common::NOTIFICATION_PARAMETERS_TYPES();
    // The map is read with at() where an entry is expected, and merely asked for the key where it
    // is not.
    if (c.type)
      EXPECT_EQ(types.at(c.key), std::string(*c.type)) << c.key;
    else
      EXPECT_FALSE(types.contains(c.key)) << c.key;
  }
}

// The nested table is flattened by key so that labels can be looked up directly. This loses
// nothing as long as the keys are distinct, which the category test checks.
TEST(NotificationParametersTest, LabelsAndHelp) {
  std::map<std::string, Json> by_key;
  for (const auto& c : common::NOTIFICATION_PARAMETERS())
    for (const auto& p : c["parameters"]) by_key[p["value"]] = p;
  struct Case {
    const char* key;
    const char* label;
  } cases[] = {
      {"stream_video_codec", "Stream Video Codec"},
      {"kestrune_version", "Kestrune Version"},
      {"channel_title", "Channel Title"},
      {"channel_vcn", "Channel VCN"},
      {"server_machine_id", "Server ID"},
      {"transcode_hw_decode", "Transcode HW Decoding Codec"},
      {"lastfm_url", "Last.fm URL"},
      {"season_num00", "Season Number 00"},
      {"remote_access_reason", "Remote Access Failure Reason"},
      {"utctime", "UTC Time"},
  };
  for (const auto& c : cases) EXPECT_EQ(by_key.at(c.key)["name"], c.label) << c.key;
  EXPECT_EQ(by_key.at("current_weekday")["example"], "1 (Mon) to 7 (Sun)");
  EXPECT_EQ(by_key.at("total_bandwidth")["help_text"], "not the used bandwidth");
  // A parameter without an example leaves the field out; it does not carry an empty one.
  EXPECT_FALSE(by_key.at("user").contains("example"));
}

TEST(NewsletterParametersTest, GlobalAndRecentlyAdded) {
  const Json& table = common::NEWSLETTER_PARAMETERS();
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table[0]["category"], "Global");
  EXPECT_EQ(table[0]["parameters"].size(), 19u);
  EXPECT_EQ(table[1]["category"], "Recently Added");
  // Asserted, not just expected, because the next lines index the first entry.
  ASSERT_EQ(table[1]["parameters"].size(), 1u);
  EXPECT_EQ(table[1]["parameters"][0]["value"], "newsletter_libraries");
  EXPECT_EQ(table[1]["parameters"][0]["name"], "Included Libraries");
  EXPECT_EQ(table[0]["parameters"][4]["example"], "1 to 12");
}

}  // namespace

// The image addresses are functions, not constants: they are built from the service base on each
// call, so a base changed at run time shows up at once.
TEST(CommonImages, OnlineFallbacksFollowTheServiceTable) {
  vornix::service_urls::set_base(vornix::Service::project_site, "http://127.0.0.1:9");
  EXPECT_EQ(vornix::common::ONLINE_POSTER_THUMB(), "http://127.0.0.1:9/images/poster.png");
  EXPECT_EQ(vornix::common::ONLINE_COVER_THUMB(), "http://127.0.0.1:9/images/cover.png");
  // The override belongs to the process and would leak into later tests. After the reset the
  // expected value is read from the table, so the default base is not repeated here.
  vornix::service_urls::reset();
  EXPECT_EQ(vornix::common::ONLINE_POSTER_THUMB(),
            vornix::service_urls::base(vornix::Service::project_site) + "/images/poster.png");
}
