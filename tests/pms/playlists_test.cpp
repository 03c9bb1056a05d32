/*
 * Checks the playlist listing against a fake server, and the lookup that turns a playlist URI into
 * a rating key. The listing tests register an answer, call with a token and look at the result,
 * the request or the log; the URI test works on a hand-made list and registers no answers.
 */
#include "vornix/pms/playlists.h"

#include <gtest/gtest.h>

#include "pms_test.h"
#include "vornix/core/config.h"

namespace vornix {
namespace {

using test::FakeResponse;

const char* kTwoPlaylists = R"(<?xml version="1.0" encoding="UTF-8"?>
<MediaContainer size="2">
  <Playlist ratingKey="600" guid="com.plexapp.agents.none://aaa-600" title="Road Trip"/>
  <Playlist ratingKey="610" guid="com.plexapp.agents.none://bbb-610" title="Friend Mix"/>
</MediaContainer>)";

class PlaylistsTest : public test::PmsTest {};

TEST_F(PlaylistsTest, ListsEveryPlaylistWithTheGivenToken) {
  pms.on("GET", "/playlists", FakeResponse{200, kTwoPlaylists, "text/xml"});
  auto listed = playlists::list_playlists("friend-token");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].rating_key, "600");
  EXPECT_EQ((*listed)[1].guid, "com.plexapp.agents.none://bbb-610");
  const auto request = only_request(pms);
  EXPECT_EQ(request.target, "/playlists");
  EXPECT_EQ(request.token(), "friend-token");
}

TEST_F(PlaylistsTest, NoTokenMakesNoRequestAndFailuresGiveNothing) {
  // An empty token is turned away before the network is touched, which the zero request count
  // proves.
  EXPECT_FALSE(playlists::list_playlists(""));
  EXPECT_EQ(pms.request_count(), 0u);

  pms.on("GET", "/playlists", FakeResponse{200, "not xml", "text/plain"});
  EXPECT_FALSE(playlists::list_playlists("t"));
  EXPECT_TRUE(logged("WARNING", "Unable to parse XML for list_playlists"));

  pms.on("GET", "/playlists", FakeResponse{401, "", "text/plain"});
  EXPECT_FALSE(playlists::list_playlists("t"));
}

TEST_F(PlaylistsTest, TheLastPlaylistWhoseGuidEndsTheUriWins) {
  // The first URI ends in the guid of both 1 and 3, and the later entry gives "3". Every string
  // ends with an empty guid, so the "none" lookup also proves that entry 2 is passed over.
  const std::vector<playlists::PlaylistRef> listed{{"1", "x://same"}, {"2", ""}, {"3", "x://same"}, {"4", "x://other"}};
  EXPECT_EQ(playlists::rating_key_for_uri(listed, "playlist:///x://same"), "3");
  EXPECT_FALSE(playlists::rating_key_for_uri(listed, "playlist:///x://none"));
  EXPECT_FALSE(playlists::rating_key_for_uri({}, "playlist:///x://same"));
}

}  // namespace
}  // namespace vornix
