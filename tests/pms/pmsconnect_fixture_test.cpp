// The client against the fake media server and its fixture library.
#include <gtest/gtest.h>

#include "library_fixture.h"
#include "vornix/core/config.h"
#include "vornix/core/viewer.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {
namespace {

using FixtureServerTest = test::FixtureServerTest;

TEST_F(FixtureServerTest, ServerInformationOfTheFixture) {
  PmsConnect client;
  EXPECT_EQ(client.get_servers_info(),
            Json::parse(R"([{"name":"Fake Server","machine_identifier":"fake-pms-machine-id","host":"127.0.0.1",
                             "port":"32400","version":"1.40.0.7998-c29d4c0c8"}])"));
  EXPECT_EQ(client.get_server_identity(),
            Json::parse(R"({"machine_identifier":"fake-pms-machine-id","version":"1.40.0.7998-c29d4c0c8"})"));
  EXPECT_EQ(client.get_server_pref("PublishServerOnPlexOnlineKey"), "true");
  EXPECT_EQ(client.get_server_pref("EmptyValue"), "");
  EXPECT_EQ(client.get_server_update_channel(), "public");
  auto remote = client.get_server_response();
  ASSERT_TRUE(remote);
  EXPECT_EQ((*remote)["public_address"], "203.0.113.7");
  EXPECT_EQ((*remote)["reason"], "");
  auto dvrs = client.get_dvrs_list();
  ASSERT_EQ(dvrs.size(), 2u);
  EXPECT_EQ(dvrs[1]["epg_identifier"], "tv.epg");
  EXPECT_EQ(dvrs[1]["refreshedAt"], "1700000100");
  // Returns the name and also stores it in PMS_NAME, as the next check shows.
  EXPECT_EQ(pmsconnect::get_server_friendly_name(), "Fake Server");
  EXPECT_EQ(CONFIG->get_str("PMS_NAME"), "Fake Server");
  EXPECT_TRUE(quiet()) << log();
}

// With an empty count the whole list is fetched in pages of 100, so 120 albums arrive as two
// containers, 100 and 20, from two requests. Each container holds just its own page, so the total
// has to be summed over both.
TEST_F(FixtureServerTest, ArtistWithMoreAlbumsThanAPage) {
  auto containers = PmsConnect().fetch_library_list("5", "all", "", pmsconnect::artist_albums_filter("3000"));
  ASSERT_EQ(containers.size(), 2u);
  std::size_t albums = 0;
  for (const auto& c : containers)
    albums += static_cast<std::size_t>(
        std::distance(c.node.children("Directory").begin(), c.node.children("Directory").end()));
  EXPECT_EQ(albums, 120u);
  EXPECT_EQ(server.count("GET", "/library/sections/5/all"), 2u);
  EXPECT_TRUE(quiet()) << log();
}

// A guest's token comes from the get_tokens hook, not from PMS_TOKEN. When the hook has no server
// token, the owner's is not used in its place: the server answers 401, and the result is an empty
// array with an error in the log. Falling back to the owner's token would let the second read
// succeed.
TEST_F(FixtureServerTest, GuestReadsWithHisOwnServerTokenOrNone) {
  viewer::Scope scope({"7", "friend", "guest", 0});
  pms::hooks().get_tokens = [](const std::string&) { return pms::UserTokens{1, "", test::kFriendToken}; };
  EXPECT_EQ(PmsConnect().get_servers_info().size(), 1u);

  pms::hooks().get_tokens = [](const std::string&) { return pms::UserTokens{}; };
  EXPECT_EQ(PmsConnect().get_servers_info(), Json::array());
  EXPECT_TRUE(logged("ERROR", "Failed to access uri endpoint /servers. Status code 401")) << log();
}

}  // namespace
}  // namespace vornix
