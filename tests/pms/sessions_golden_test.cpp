// Whole session records of the fixture sessions, every key in order, read
// through the client from the fake media server and pinned by golden files
// (tests/fixtures/golden/golden.session_record.<case>.json). Run with
// KESTRUNE_REGENERATE_GOLDEN=1 to write them anew after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library_fixture.h"
#include "vornix/core/config.h"
#include "vornix/core/service_urls.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {
namespace {

class SessionGoldenTest : public test::LibraryFixtureTest {
 protected:
  void SetUp() override {
    test::LibraryFixtureTest::SetUp();
    CONFIG->set_setting("PMS_VERSION", "1.40.0.7998-c29d4c0c8");
    CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
  }

  // The one record of the fixture case, compared with (or written to) its golden file.
  void check(const std::string& fixture_case) {
    SCOPED_TRACE(fixture_case);
    server.set_sessions({fixture_case});
    auto list = PmsConnect().get_current_activity();
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)["sessions"].size(), 1u);
    const Json& record = (*list)["sessions"][0];
    const std::string name = "golden.session_record." + fixture_case + ".json";
    if (std::getenv("KESTRUNE_REGENERATE_GOLDEN")) {
      std::filesystem::create_directories(test::fixture_dir() + "/golden");
      std::ofstream(test::fixture_dir() + "/golden/" + name) << record.dump(2) << "\n";
      return;
    }
    EXPECT_EQ(record.dump(2), Json::parse(test::fixture(name)).dump(2));
  }
};

TEST_F(SessionGoldenTest, TranscodedEpisodeWithHardwareDecoding) { check("episode_transcode"); }
TEST_F(SessionGoldenTest, DirectPlayedMovie) { check("movie_direct"); }
TEST_F(SessionGoldenTest, Track) { check("track"); }
TEST_F(SessionGoldenTest, LiveChannelStream) { check("live"); }

// Each session's item is read once and then taken from its cache file, until
// a caller skips the cache.
TEST_F(SessionGoldenTest, ItemComesFromTheSessionsCacheUnlessSkipped) {
  server.set_sessions({"movie_direct", "photo"});
  auto first = PmsConnect().get_current_activity();
  ASSERT_TRUE(first);
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 1u);
  server.clear_requests();
  auto cached = PmsConnect().get_current_activity();
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 0u);
  EXPECT_EQ(server.count("GET", "/library/metadata/401"), 0u);
  EXPECT_TRUE(PmsConnect().get_current_activity(true));
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 1u);
  EXPECT_EQ(server.count("GET", "/library/metadata/401"), 1u);
}

}  // namespace
}  // namespace vornix
