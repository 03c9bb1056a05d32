/*
 * Tests the account service client against a local HTTP fake: the merged user list, the synced
 * items with their filters, and the deletion of a sync item. The user list is joined from three
 * answers, so tests replace one answer and look at the combined result. The synced item tests
 * install functions in pms::hooks() for user details and tokens, and the playlist tests also
 * involve the media server fake. The base fixture clears the hooks around each test, so a test
 * starts without those of the one before.
 */
#include <gtest/gtest.h>

#include "plextv_test.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/viewer.h"
#include "vornix/pms/plextv.h"
#include "vornix/pms/services.h"

namespace vornix {
namespace {

using test::FakeResponse;
using test::kFriendToken;
using test::kOwnerToken;

FakeResponse xml(std::string body) { return FakeResponse{200, test::xml_text(body), "text/xml"}; }

class PlexTvUsersTest : public test::PlexTvTest {};

// The expected types are mixed and dump() tells them apart: is_active is the number 1,
// is_home_user the text "1". The owner carries both user_token and server_token, and a null in
// place of a library list.
const Json kOwner{{"user_id", "1"},
                  {"username", "owner"},
                  {"title", "owner"},
                  {"thumb", "https://plex.tv/users/owner/avatar"},
                  {"email", "owner@example.com"},
                  {"is_active", 1},
                  {"is_admin", 1},
                  {"is_home_user", "1"},
                  {"is_allow_sync", 1},
                  {"is_restricted", "0"},
                  {"filter_all", ""},
                  {"filter_movies", ""},
                  {"filter_tv", ""},
                  {"filter_music", ""},
                  {"filter_photos", ""},
                  {"user_token", kOwnerToken},
                  {"server_token", kOwnerToken},
                  {"shared_libraries", nullptr}};

// A friend has no user_token key, and is_allow_sync is the text "1" where the owner has the number
// 1. The last two keys come from the shares answer, not from the friends list.
const Json kFriendOne{{"user_id", "2"},
                      {"username", "friend_one"},
                      {"title", "friend_one"},
                      {"thumb", "https://plex.tv/users/friend-one/avatar"},
                      {"email", "friend.one@example.com"},
                      {"is_active", 1},
                      {"is_admin", 0},
                      {"is_home_user", "0"},
                      {"is_allow_sync", "1"},
                      {"is_restricted", "0"},
                      {"filter_all", ""},
                      {"filter_movies", "contentRating=PG-13"},
                      {"filter_tv", "label=Weekly"},
                      {"filter_music", ""},
                      {"filter_photos", ""},
                      {"server_token", kFriendToken},
                      {"shared_libraries", Json::array({"1"})}};

// No route is replaced here, so the fake's built-in answers supply the owner and two friends.
TEST_F(PlexTvUsersTest, OwnerAndFriendsWithTheirShares) {
  const Json users = PlexTV().get_full_users_list();
  ASSERT_EQ(users.size(), 3u);
  // Whole records: the key order is part of the record.
  EXPECT_EQ(users[0].dump(), kOwner.dump());
  EXPECT_EQ(users[1].dump(), kFriendOne.dump());
  EXPECT_EQ(users[2]["user_id"], "3");
  EXPECT_EQ(users[2]["shared_libraries"], Json::array({"2", "3"}));
  EXPECT_EQ(users[2]["is_allow_sync"], "0");
  EXPECT_FALSE(users[2].contains("user_token"));

  // All three are asked before any is read, in this order.
  const auto requests = account.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/users/account");
  EXPECT_EQ(requests[1].target, "/api/users");
  EXPECT_EQ(requests[2].target, "/api/servers/fake-pms-machine-id/shared_servers");

  // Their tokens are masked from now on.
  logger::info("token friend-two-server-token");
  EXPECT_EQ(log().find("friend-two-server-token"), std::string::npos);
}

// User 2 has two shares and user 3 has none. The second share replaces the token and the library
// list of the first instead of merging with them: sections 4 and 6 are kept, 5 drops out through
// shared="0", and key 1 of the first share is gone. User 3 stays in the list, but the two share
// keys are absent, not null.
TEST_F(PlexTvUsersTest, LaterShareWinsAndAFriendWithoutOneHasNoTokenKeys) {
  account.on("GET", "/api/servers/{}/shared_servers", xml(R"(<MediaContainer>
  <SharedServer userID="2" accessToken="first-token"><Section key="1" shared="1"/></SharedServer>
  <SharedServer userID="2" accessToken="second-token"><Section key="4" shared="1"/><Section key="5" shared="0"/><Section key="6" shared="1"/></SharedServer>
</MediaContainer>)"));
  const Json users = PlexTV().get_full_users_list();
  ASSERT_EQ(users.size(), 3u);
  // Neither share names user 1, yet the owner has a server token: it does not depend on the shares
  // answer.
  EXPECT_EQ(users[0]["server_token"], kOwnerToken);
  EXPECT_TRUE(users[0]["shared_libraries"].is_null());
  EXPECT_EQ(users[1]["server_token"], "second-token");
  EXPECT_EQ(users[1]["shared_libraries"], Json::array({"4", "6"}));
  EXPECT_FALSE(users[2].contains("server_token"));
  EXPECT_FALSE(users[2].contains("shared_libraries"));
}

// Each round cuts one of the three answers off inside a tag. The result is then an empty array,
// not a list with some parts missing. The count stays at 3 even when the first answer is the
// broken one, because the client sends its requests before it parses.
TEST_F(PlexTvUsersTest, AnyUnreadableAnswerEmptiesTheList) {
  struct Case {
    const char* path;
    const char* warning;
  };
  const std::vector<Case> cases{
      {"/users/account", "Unable to parse own account XML for get_full_users_list"},
      {"/api/users", "Unable to parse friends list XML for get_full_users_list"},
      {"/api/servers/{}/shared_servers", "Unable to parse shared server list XML for get_full_users_list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new fake per round starts with its built-in answers, so the answer broken in one round
    // does not carry over into the next.
    test::FakeAccountService fresh;
    service_urls::set_base(Service::account, fresh.url());
    fresh.on("GET", c.path, FakeResponse{200, "<MediaContainer><User", "text/xml"});
    // Puts earlier lines out of view, so logged() can match only the warning of this round.
    mark();
    EXPECT_EQ(PlexTV().get_full_users_list(), Json::array());
    EXPECT_TRUE(logged("WARNING", std::string("Kestrune PlexTV :: ") + c.warning)) << log();
    EXPECT_EQ(fresh.request_count(), 3u);
  }
}

// sync ids of the items, in order.
std::vector<std::string> sync_ids(const std::optional<Json>& items) {
  // An absent result gives the same empty vector as an empty list, so a test that must tell the
  // two apart has to look at the optional itself.
  std::vector<std::string> out;
  if (items)
    for (const auto& item : *items) out.push_back(json::str(item, "sync_id"));
  return out;
}

// Answers user lookups from the queried id alone: id "3" gives username "user3" and friendly name
// "Friendly 3". The names in an item therefore show which user id was looked up for it.
class SyncedItemsTest : public test::PlexTvTest {
 protected:
  void SetUp() override {
    // Has to come first: the base set-up clears pms::hooks(), so a hook installed earlier would be
    // lost.
    PlexTvTest::SetUp();
    pms::hooks().user_details = [](const pms::UserQuery& q) {
      Json user = pms::default_user_record();
      user["user_id"] = q.user_id;
      user["username"] = "user" + q.user_id;
      user["friendly_name"] = "Friendly " + q.user_id;
      return user;
    };
  }
  // Replaces the default items 6001 to 6003 with the set 6101 to 6106.
  void use_locations() {
    account.on("GET", "/servers/{}/sync_lists", xml(test::fixture("account.sync_lists.locations.xml")));
  }
};

TEST_F(SyncedItemsTest, ItemsOfTheSyncLists) {
  const auto items = PlexTV().get_synced_items();
  EXPECT_EQ(sync_ids(items), (std::vector<std::string>{"6001", "6002", "6003"}));
  EXPECT_EQ(only_request(account).target, "/servers/fake-pms-machine-id/sync_lists");
  const Json& first = (*items)[0];
  // Counts and sizes stay text, while the percentage is a computed number: one item with one
  // downloaded gives 100. A plain track has a null sync_media_type.
  EXPECT_EQ(first, (Json{{"device_name", "Phone"},
                         {"platform", "iOS"},
                         {"user_id", "3"},
                         {"user", "Friendly 3"},
                         {"username", "user3"},
                         {"root_title", "Greatest Hits"},
                         {"sync_title", "Greatest Hits"},
                         {"metadata_type", "track"},
                         {"content_type", "audio"},
                         {"rating_key", "301"},
                         {"state", "complete"},
                         {"item_count", "1"},
                         {"item_complete_count", "1"},
                         {"item_downloaded_count", "1"},
                         {"item_downloaded_percent_complete", 100},
                         {"video_bitrate", ""},
                         {"audio_bitrate", "192"},
                         {"photo_quality", "74"},
                         {"video_quality", ""},
                         {"total_size", "42000000"},
                         {"failure", ""},
                         {"client_id", "player-iphone-1"},
                         {"sync_id", "6001"},
                         {"sync_media_type", nullptr}}));
  EXPECT_EQ((*items)[2]["rating_key"], "500");
  EXPECT_EQ((*items)[2]["sync_media_type"], "collection");
  EXPECT_EQ((*items)[2]["item_downloaded_percent_complete"], 0);
}

// The cases narrow the same three default items: user 3 has 6001 and 6002, user 2 has 6003. A
// filter may be one value or an array, and numbers match their text form: {500, "301"} keeps 6003
// through 500 and 6001 through "301". The result follows the order of the sync lists, not that of
// the filter.
TEST_F(SyncedItemsTest, Filters) {
  struct Case {
    const char* name;
    SyncedItemsQuery query;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases{
      {"client", {.client_id_filter = "player-tablet-2"}, {"6003"}},
      {"user list", {.user_id_filter = Json::array({"2", "9"})}, {"6003"}},
      {"user as a number", {.user_id_filter = 3}, {"6001", "6002"}},
      {"rating key", {.rating_key_filter = "301"}, {"6001"}},
      {"rating key list", {.rating_key_filter = Json::array({500, "301"})}, {"6001", "6003"}},
      {"sync id", {.sync_id_filter = "6002"}, {"6002"}},
      {"empty filters filter nothing",
       {.client_id_filter = "", .user_id_filter = Json::array()},
       {"6001", "6002", "6003"}},
      {"other machine", {.machine_id = "other"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto items = PlexTV().get_synced_items(c.query);
    // An unknown machine gives no list at all, which sync_ids() would turn into an empty vector,
    // so this case is checked on the optional.
    if (c.query.machine_id == "other") {
      EXPECT_FALSE(items);
      EXPECT_TRUE(logged("WARNING", "Kestrune PlexTV :: Unable to parse XML for get_synced_items"));
    } else {
      EXPECT_EQ(sync_ids(items), c.expected);
    }
  }
}

TEST_F(SyncedItemsTest, LocationsStatusAndSettings) {
  use_locations();
  // Only user 5 gets a server token here, and the playlist route answers 401 to any other token. A
  // rating key found for item 6103 thus shows that the device user's token was sent, not the
  // owner's.
  pms::hooks().get_tokens = [](const std::string& user_id) {
    return pms::UserTokens{1, "", user_id == "5" ? kFriendToken : ""};
  };
  pms.on("GET", "/playlists", [](const test::RecordedRequest& r) {
    if (r.token() != kFriendToken) return FakeResponse{401, "", "text/plain"};
    return xml(R"(<MediaContainer size="2">
  <Playlist ratingKey="600" guid="com.plexapp.agents.none://aaa-600"/>
  <Playlist ratingKey="610" guid="com.plexapp.agents.none://bbb-610"/>
</MediaContainer>)");
  });
  // The user filter leaves out 6106, which belongs to no device and so has an empty user id.
  const auto items = PlexTV().get_synced_items({.user_id_filter = 5});
  ASSERT_EQ(sync_ids(items), (std::vector<std::string>{"6101", "6102", "6103", "6104", "6105"}));
  const Json& film = (*items)[0];
  // The last Device, Status and MediaSettings give the values.
  EXPECT_EQ(film["device_name"], "Laptop");
  EXPECT_EQ(film["user"], "Friendly 5");
  EXPECT_EQ(film["rating_key"], "154092");
  EXPECT_TRUE(film["sync_media_type"].is_null());
  EXPECT_EQ(film["state"], "complete");
  EXPECT_EQ(film["item_downloaded_percent_complete"], 67);
  EXPECT_EQ(film["video_bitrate"], "8000");
  EXPECT_EQ(film["audio_bitrate"], "320");

  EXPECT_EQ((*items)[1]["rating_key"], "67");
  EXPECT_EQ((*items)[1]["sync_media_type"], "collection");
  EXPECT_EQ((*items)[1]["item_downloaded_percent_complete"], 50);

  EXPECT_EQ((*items)[2]["rating_key"], "600");
  EXPECT_EQ((*items)[2]["sync_media_type"], "playlist");
  // Without Status or MediaSettings: empty values and no progress.
  EXPECT_EQ((*items)[2]["state"], "");
  EXPECT_EQ((*items)[2]["video_quality"], "");
  EXPECT_EQ((*items)[2]["item_downloaded_percent_complete"], 0);
  // This playlist item got an answer too, but none of the listed playlists was taken for it. Its
  // rating key becomes null while the type stays "playlist".
  EXPECT_TRUE((*items)[3]["rating_key"].is_null());
  EXPECT_EQ((*items)[3]["sync_media_type"], "playlist");
  EXPECT_EQ((*items)[4]["rating_key"], "12");

  // Each playlist item asked the media server with the device user's token.
  EXPECT_EQ(pms.count("GET", "/playlists"), 2u);
}

// A token is present for any user, but the media server port is closed. A failed playlist lookup
// costs only the rating key of that item; all six items are still returned.
TEST_F(SyncedItemsTest, SyncListWithoutDeviceAndUnreachablePlaylists) {
  use_locations();
  pms::hooks().get_tokens = [](const std::string&) { return pms::UserTokens{1, "", kFriendToken}; };
  CONFIG->set_setting("PMS_PORT", test::closed_port());
  const auto items = PlexTV().get_synced_items();
  ASSERT_EQ(sync_ids(items), (std::vector<std::string>{"6101", "6102", "6103", "6104", "6105", "6106"}));
  EXPECT_TRUE((*items)[2]["rating_key"].is_null());
  EXPECT_EQ((*items)[2]["sync_media_type"], "playlist");
  // Without a device, the device and user fields are empty text and not null, so readers can treat
  // them as strings. The client id is still known.
  const Json& orphan = (*items)[5];
  for (const char* key : {"device_name", "platform", "user_id", "user", "username", "state"})
    EXPECT_EQ(orphan[key], "") << key;
  EXPECT_EQ(orphan["client_id"], "player-unknown-6");
}

// The cleared hooks supply no server token for the user. The client then leaves the media server
// alone instead of falling back to the owner's token, hence zero requests and a null rating key.
TEST_F(SyncedItemsTest, NoServerTokenMeansNoPlaylistLookup) {
  use_locations();
  const auto items = PlexTV().get_synced_items({.sync_id_filter = "6103"});
  ASSERT_EQ(sync_ids(items), (std::vector<std::string>{"6103"}));
  EXPECT_TRUE((*items)[0]["rating_key"].is_null());
  EXPECT_EQ(pms.request_count(), 0u);
}

TEST_F(SyncedItemsTest, GuestSeesOnlyHisOwnItems) {
  // The viewer filter of the data layer: a guest keeps the rows of his id.
  pms::hooks().filter_session_info = [](Json list, const std::string& key) {
    auto guest = viewer::get_session_user_id();
    // Without a viewer id the list passes through unchanged. With id "2" only 6003 is kept, the
    // one default item of that user.
    if (!guest) return list;
    Json kept = Json::array();
    for (auto& row : list)
      if (json::str(row, key) == *guest) kept.push_back(row);
    return kept;
  };
  // The hook asks for the viewer while get_synced_items() runs, so the scope has to be alive
  // during that call.
  viewer::Scope scope(viewer::Login{"2", "friend_one", "guest", std::nullopt});
  EXPECT_EQ(sync_ids(PlexTV(kOwnerToken).get_synced_items()), (std::vector<std::string>{"6003"}));
}

TEST_F(SyncedItemsTest, DeleteSync) {
  account.on("DELETE", "/devices/{}/sync_items/{}", FakeResponse{200, "", "text/plain"});
  PlexTV client;
  EXPECT_TRUE(client.delete_sync("player iphone", "6001"));
  const auto request = only_request(account);
  EXPECT_EQ(request.method, "DELETE");
  // The device id is a path segment, so its space is sent as %20.
  EXPECT_EQ(request.target, "/devices/player%20iphone/sync_items/6001");
  EXPECT_TRUE(logged("INFO", "Kestrune PlexTV :: Deleting sync item '6001'."));

  account.on("DELETE", "/devices/{}/sync_items/{}", FakeResponse{404, "", "text/plain"});
  EXPECT_FALSE(client.delete_sync("player-iphone-1", "6001"));
  // Covers a refused connection after the 404 above; both give false. The client is built anew
  // after the address change, so the check does not depend on when a client reads the address.
  service_urls::set_base(Service::account, "http://127.0.0.1:" + std::to_string(test::closed_port()));
  EXPECT_FALSE(PlexTV().delete_sync("player-iphone-1", "6001"));
}

}  // namespace
}  // namespace vornix
