// Collections and playlists of the library and user pages, read through the
// object model from the fake media server with the viewer's own token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datatables.h"
#include "vornix/data/libraries.h"
#include "vornix/pms/plex.h"

namespace vornix::test {
namespace {

// Runs the collection and playlist readers against a fake media server and checks both the JSON
// they return and the requests, with their tokens, that reached the server. The fixture binds the
// object client with the owner's token and adds a guest who has his own token and only section 1
// shared; a viewer::Scope switches a test from the owner's view to the guest's. Because the server
// records its requests, a count of zero proves that a reader answered without asking it. The table
// variants take the parameters built here, while the plain readers take the ids directly.
Json table_request(const std::string& search = "", int order_column = 0, const char* dir = "asc") {
  Json columns = Json::array();
  for (const char* name : {"title", "collectionMode", "collectionSort"})
    columns.push_back({{"data", name}, {"orderable", true}, {"searchable", false}});
  // The whole table state travels as JSON text in the single field json_data, hence the dump().
  // The draw number goes in as the string "9" and is expected back as the number 9.
  return {{"json_data", Json{{"draw", "9"},
                             {"columns", columns},
                             {"order", Json::array({{{"column", order_column}, {"dir", dir}}})},
                             {"start", 0},
                             {"length", -1},
                             {"search", {{"value", search}}}}
                            .dump()}};
}

class CollectionsTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    // The address and token are set before initialize_object_client, so that the client starts
    // with this test's server.
    CONFIG->set_setting("PMS_URL", server.url());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
    plex::initialize_object_client();
    add_user(kGuest, "friend_one");
    // The value "1" is the guest's list of shared sections; the tests count on sections 2 and 3
    // being outside it.
    set_user(kGuest, {{"shared_libraries", "1"}, {"server_token", kFriendToken}});
  }
  void TearDown() override {
    // Undoes SetUp in reverse order. The server is a member and outlives TearDown, so the client
    // is unbound while its server still exists.
    plex::unbind_object_client();
    DataTestBed::TearDown();
  }
  // Returns one token for each request to exactly this path, in order of arrival. Comparing the
  // result with a one-element vector therefore also proves that only one such request was made.
  std::vector<std::string> tokens_of(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server.requests())
      if (r.path == path) out.push_back(r.token());
    return out;
  }

  // Built with the fixture, before SetUp asks for its url(), and new for each test, so no recorded
  // requests carry over.
  FakeMediaServer server;
};

TEST_F(CollectionsTest, CollectionsWithTheirDefaultsAndLabels) {
  const Json list = libraries::get_collections("1");
  ASSERT_EQ(list.size(), 1u);
  const Json& collection = list[0];
  EXPECT_EQ(collection["title"], "Test Collection");
  EXPECT_EQ(collection["titleSort"], "Test Collection");
  EXPECT_EQ(collection["collectionMode"], -1);
  EXPECT_EQ(collection["collectionSort"], 0);
  EXPECT_EQ(collection["ratingKey"], 500);
  EXPECT_EQ(collection["childCount"], 2);
  EXPECT_EQ(collection["smart"], false);
  EXPECT_EQ(collection["addedAt"], "2023-11-14T23:36:40");
  EXPECT_EQ(collection["librarySectionID"], 1);
  EXPECT_EQ(collection["librarySectionTitle"], "Movies");
  // The exact number of fields is part of the check: adding or removing one in the collection row
  // means changing this figure too.
  EXPECT_EQ(collection.size(), 21u);

  // The row holds the numbers -1 and 0 for mode and sort, yet the searches for "library default"
  // and "release date" find it, while "hide" does not. The search thus works on the wording of the
  // current values, not on the raw numbers.
  const Json found = libraries::get_collections_list("1", table_request("library default"));
  EXPECT_EQ(found["recordsFiltered"], 1);
  EXPECT_EQ(found["recordsTotal"], 1);
  EXPECT_EQ(found["draw"], 9);
  EXPECT_EQ(libraries::get_collections_list("1", table_request("release date"))["recordsFiltered"], 1);
  EXPECT_EQ(libraries::get_collections_list("1", table_request("hide"))["recordsFiltered"], 0);
  EXPECT_EQ(libraries::get_collections_list("", table_request()), datatables::empty_table_page());

  // Photo sections have none, and nothing is asked for a bad id.
  EXPECT_EQ(libraries::get_collections("4"), Json::array());
  // The id becomes part of the path /library/sections/{id}/collections, where this value would
  // resolve to section 2.
  EXPECT_EQ(libraries::get_collections("1/../2"), Json::array());
  EXPECT_EQ(server.count("GET", "/library/sections/4/collections"), 0u);
}

TEST_F(CollectionsTest, AGuestReadsCollectionsWithHisTokenOnlyInHisSections) {
  // From here to the end of the test the readers run as the guest.
  viewer::Scope scope(guest_login());
  EXPECT_EQ(libraries::get_collections("1").size(), 1u);
  EXPECT_EQ(tokens_of("/library/sections/1/collections"), std::vector<std::string>{kFriendToken});
  // Section 3 is not shared with him, so the empty array must come from the check of his sections;
  // the count below shows that the server was never asked.
  EXPECT_EQ(libraries::get_collections("3"), Json::array());
  EXPECT_EQ(server.count("GET", "/library/sections/3/collections"), 0u);
  // Without a token even his shared section 1 yields nothing: the reader must not fall back on the
  // owner's token. The log is cleared first so that the zero covers only the next call.
  set_user(kGuest, {{"server_token", nullptr}});
  server.clear_requests();
  EXPECT_EQ(libraries::get_collections("1"), Json::array());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CollectionsTest, PlaylistsBySectionAndByUser) {
  const Json section = libraries::get_playlists("1");
  ASSERT_EQ(section.size(), 1u);
  EXPECT_EQ(section[0]["title"], "Movie Night");
  EXPECT_EQ(section[0]["librarySectionID"], 1);
  // A listing by section belongs to no user, so userID is null; the listing by user below carries
  // the guest's id instead.
  EXPECT_EQ(section[0]["userID"], nullptr);
  EXPECT_EQ(section[0]["leafCount"], 2);
  EXPECT_EQ(section[0].size(), 14u);

  // The administrator reads a user's playlists with that user's token.
  const Json friends = libraries::get_playlists("", std::to_string(kGuest));
  ASSERT_EQ(friends.size(), 1u);
  EXPECT_EQ(friends[0]["title"], "Friend Mix");
  EXPECT_EQ(friends[0]["userID"], kGuest);
  EXPECT_EQ(friends[0]["smart"], true);
  // Only the latest request is looked at, since the log also covers the section listing made
  // earlier in this test.
  EXPECT_EQ(tokens_of("/playlists").back(), kFriendToken);
  // A user without a token has none to show.
  add_user(kOther, "no_token");
  server.clear_requests();
  EXPECT_EQ(libraries::get_playlists("", std::to_string(kOther)), Json::array());
  EXPECT_EQ(server.request_count(), 0u);

  const Json page = libraries::get_playlists_list("1", "", table_request());
  EXPECT_EQ(page["recordsTotal"], 1);
  // With neither a section nor a user there is nothing to list, and the result is the standard
  // empty page.
  EXPECT_EQ(libraries::get_playlists_list("", "", table_request()), datatables::empty_table_page());
}

// The table says why it is empty when the server refuses the user's token,
// instead of failing the request.
TEST_F(CollectionsTest, PlaylistsOfAUserWhoseTokenTheServerRefusesSaySo) {
  add_user(kOther, "stale_token");
  // Unlike a missing token, this one is sent, and the refusal comes from the server. The page must
  // then keep its normal empty shape and add an error text.
  set_user(kOther, {{"server_token", "token-the-server-no-longer-takes"}});
  const Json page = libraries::get_playlists_list("", std::to_string(kOther), table_request());
  EXPECT_EQ(page["data"], Json::array());
  EXPECT_EQ(page["recordsTotal"], 0);
  EXPECT_EQ(page["error"], "The media server refused this user's token, so their playlists cannot be listed.");
  // A user the server takes has no such note.
  EXPECT_FALSE(libraries::get_playlists_list("", std::to_string(kGuest), table_request()).contains("error"));
}

TEST_F(CollectionsTest, AGuestAskingForAnotherUsersPlaylistsReadsWithHisOwnToken) {
  add_user(kOther, "zed_secretname");
  // The other user gets the owner's token so that the two outcomes can be told apart: reading with
  // his token would log kOwnerToken, whereas the guest's own gives kFriendToken and "Friend Mix".
  set_user(kOther, {{"server_token", kOwnerToken}});
  viewer::Scope scope(guest_login());
  const Json list = libraries::get_playlists("", std::to_string(kOther));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "Friend Mix");
  EXPECT_EQ(tokens_of("/playlists"), std::vector<std::string>{kFriendToken});
  EXPECT_EQ(libraries::get_playlists("2"), Json::array());  // not shared with him
}

}  // namespace
}  // namespace vornix::test
