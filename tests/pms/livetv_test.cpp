// Live TV items: the Live TV section, the programme guide of the DVRs and
// the online provider's values for guide records.
#include <gtest/gtest.h>

#include "fakes/plex_fakes.h"
#include "library_fixture.h"
#include "pms_test.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {
namespace {

using LiveTvFixtureTest = test::LibraryFixtureTest;

TEST_F(LiveTvFixtureTest, LiveItemTakesTheGuideOfTheFirstDvrThatKnowsIt) {
  Json record = PmsConnect().get_metadata_details({.rating_key = "800", .media_info = false});
  EXPECT_EQ(record["section_id"], 999999);
  EXPECT_EQ(record["library_name"], "Live TV");
  EXPECT_EQ(record["epg_identifier"], "tv.epg");
  // The guide's values; the guide record itself took the provider's.
  EXPECT_EQ(record["content_rating"], "TV-G");
  EXPECT_EQ(record["summary"], "Provider summary of tonight's headlines.");
  EXPECT_EQ(record["duration"], "1740000");
  EXPECT_EQ(record["guid"], "plex://episode/1");
  EXPECT_EQ(record["grandparent_title"], "News Hour");
  EXPECT_EQ(record["grandparent_thumb"], "https://metadata-static.example.invalid/show/1.jpg");
  EXPECT_EQ(record["grandparent_guid"], "plex://show/1");
  EXPECT_EQ(record["parent_title"], "Season 2026");
  EXPECT_EQ(record["parent_thumb"], "/guide/season/1/thumb");
  EXPECT_EQ(record["parent_guid"], "plex://season/1");
  // Values the guide does not give stay the item's own.
  EXPECT_EQ(record["title"], "Evening News");
  EXPECT_EQ(record["genres"], Json::array());

  EXPECT_EQ(server.count("GET", "/livetv/dvrs"), 1u);
  EXPECT_EQ(server.count("GET", "/tv.none/metadata/plex%3A%2F%2Fepisode%2F1"), 1u);
  EXPECT_EQ(server.count("GET", "/tv.epg/metadata/plex%3A%2F%2Fepisode%2F1"), 1u);
  EXPECT_EQ(server.count("GET", "/tv.epg/metadata/plex%3A%2F%2Fshow%2F1"), 1u);  // the guide record's show
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(provider.request_count(), 1u);
  // A guide that does not know the programme is no fault worth a warning.
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(LiveTvFixtureTest, MediaItemsCarryTheGuidesChannelAndTheProgrammeDate) {
  const std::string zone = helpers::time_zone_name();
  ASSERT_TRUE(helpers::set_time_zone("Pacific/Kiritimati"));  // UTC+14: the guide's start is the next day here
  Json record = PmsConnect().get_metadata_details({.rating_key = "800"});
  helpers::set_time_zone(zone);
  EXPECT_EQ(record["originally_available_at"], "2023-11-15");
  ASSERT_EQ(record["media_info"].size(), 1u);
  const Json& media = record["media_info"][0];
  EXPECT_EQ(media["channel_id"], "guide-ch-5");
  EXPECT_EQ(media["channel_title"], "Fake One HD");
  EXPECT_EQ(media["channel_vcn"], "5");
  EXPECT_EQ(media["channel_call_sign"], "FAKE");  // the item's own
  EXPECT_EQ(media["begins_at"], 1700000000);
  EXPECT_EQ(record.back(), record["media_info"]);
}

TEST_F(LiveTvFixtureTest, GuideRecordTakesTheProvidersValues) {
  Json record = PmsConnect().get_metadata_details({.epg_key = "/tv.epg/metadata/plex%3A%2F%2Fepisode%2F1"});
  EXPECT_EQ(record["section_id"], 999999);
  EXPECT_EQ(record["library_name"], "Live TV");
  EXPECT_EQ(record["summary"], "Provider summary of tonight's headlines.");
  EXPECT_EQ(record["rating"], "6.5");
  EXPECT_EQ(record["thumb"], "https://metadata-static.example.invalid/episode/1.jpg");
  // An episode's genres are its show's, and a show's guid selects no provider read.
  EXPECT_EQ(record["genres"], Json::array());
  EXPECT_EQ(record["originally_available_at"], "2026-12-15");
  EXPECT_EQ(record["content_rating"], "TV-G");  // not among the provider's keys
  EXPECT_FALSE(record.contains("epg_identifier"));
}

// A scripted server and provider for the cases the fixture library lacks.
class LiveTvTest : public test::PmsTest {
 protected:
  void SetUp() override {
    test::PmsTest::SetUp();
    service_urls::set_base(Service::plex_metadata, provider.url());
  }
  static test::FakeResponse item(const std::string& attributes) {
    return test::xml_response(R"(<?xml version="1.0"?><MediaContainer size="1" librarySectionID="6" )"
                              R"(librarySectionTitle="Recordings"><Video )" +
                              attributes + "/></MediaContainer>");
  }
  // One DVR per identifier (blank-separated).
  void dvrs(const std::string& identifiers) {
    std::string body = "<MediaContainer size=\"1\">";
    for (const auto& id : helpers::split_strip(identifiers, " "))
      body += "<Dvr key=\"1\" epgIdentifier=\"" + id + "\"/>";
    pms.on("GET", "/livetv/dvrs", test::xml_response(body + "</MediaContainer>"));
  }
  Json read(const std::string& rating_key = "1") {
    return PmsConnect().get_metadata_details({.rating_key = rating_key, .media_info = false});
  }
  test::HttpFake provider;
};

TEST_F(LiveTvTest, WithoutDvrsTheItemKeepsItsOwnValues) {
  pms.on("GET", "/library/metadata/1",
         item(R"(type="movie" live="1" guid="plex://movie/1" summary="Own" originallyAvailableAt="2020-01-01")"));
  dvrs("");
  Json record = read();
  EXPECT_EQ(record["section_id"], 999999);
  EXPECT_EQ(record["library_name"], "Live TV");
  EXPECT_EQ(record["summary"], "Own");
  EXPECT_EQ(record["guid"], "plex://movie/1");
  EXPECT_EQ(record["originally_available_at"], "2020-01-01");
  EXPECT_FALSE(record.contains("epg_identifier"));
  EXPECT_EQ(pms.request_count(), 2u);

  pms.on("GET", "/library/metadata/2", item(R"(type="movie" live="0" guid="plex://movie/1")"));
  pms.clear_requests();
  EXPECT_EQ(read("2")["section_id"], "6");
  EXPECT_EQ(pms.request_count(), 1u);
}

TEST_F(LiveTvTest, GuideRecordWithAShowGuidAsksNoProvider) {
  pms.on("GET", "/library/metadata/1", item(R"(type="episode" live="1" guid="plex://episode/3")"));
  dvrs("tv.g");
  pms.on("GET", "/tv.g/metadata/plex%3A%2F%2Fepisode%2F3",
         item(R"(type="episode" live="1" guid="plex://show/3" summary="Guide")"));
  Json record = read();
  EXPECT_EQ(record["epg_identifier"], "tv.g");
  EXPECT_EQ(record["summary"], "Guide");
  EXPECT_EQ(record["guid"], "plex://show/3");
  EXPECT_EQ(provider.request_count(), 0u);
}

TEST_F(LiveTvTest, GuideAndProviderThatPointAtEachOtherStop) {
  // Every record is live and knows the same guid: each lookup would start
  // the next one again.
  pms.on("GET", "/library/metadata/1", item(R"(type="movie" live="1" guid="plex://movie/9")"));
  dvrs("tv.loop");
  pms.on("GET", "/tv.loop/metadata/plex%3A%2F%2Fmovie%2F9", item(R"(type="movie" live="1" guid="plex://movie/9")"));
  provider.on("GET", "/library/metadata/9", item(R"(type="movie" live="1" guid="plex://movie/9" summary="P")"));
  Json record = read();
  EXPECT_EQ(record["epg_identifier"], "tv.loop");
  EXPECT_EQ(record["summary"], "P");
  EXPECT_EQ(pms.request_count(), 3u);  // item, DVR list, guide
  EXPECT_EQ(provider.request_count(), 1u);
}

TEST_F(LiveTvTest, EpgKeysThatLeaveTheGuidePathsAreRefused) {
  for (const char* key : {"/../status/sessions", "//evil.example/x", "/tv.g/metadata/x?y=1", "tv.g/metadata/x"}) {
    mark();
    EXPECT_EQ(PmsConnect().get_metadata_details({.epg_key = key}), Json::object()) << key;
    EXPECT_TRUE(logged("WARNING", "refused an EPG key")) << key;
  }
  EXPECT_EQ(pms.request_count(), 0u);
}

}  // namespace
}  // namespace vornix
