// The object model against the fake media server and its fixture library.
#include "vornix/pms/plex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "library_fixture.h"
#include "vornix/core/config.h"
#include "vornix/core/json.h"
#include "vornix/pms/playlists.h"

namespace vornix {
namespace {

using test::FakeResponse;

// Keeps the order of the listing, so comparing the result with a vector checks order and
// duplicates as well as membership.
std::vector<std::string> keys_of(const std::vector<PlexItem>& items) {
  std::vector<std::string> keys;
  for (const auto& item : items) keys.push_back(item.rating_key());
  return keys;
}

// Binds the object client once the base fixture is up and unbinds it before the base is torn down,
// so the binding never outlasts the fixture it was made under. Each test therefore starts with a
// bound layer and builds its own Plex.
class ObjectModelTest : public test::FixtureServerTest {
 protected:
  void SetUp() override {
    test::FixtureServerTest::SetUp();
    plex::initialize_object_client();
  }
  void TearDown() override {
    plex::unbind_object_client();
    test::FixtureServerTest::TearDown();
  }
};

TEST_F(ObjectModelTest, UnboundLayerAsksNothingAndAnswersEmpty) {
  // SetUp has already bound the client, so this test has to undo that first. TearDown then unbinds
  // a second time, which means that unbinding twice must stay harmless.
  plex::unbind_object_client();
  Plex plex;
  EXPECT_FALSE(plex.server().bound());
  EXPECT_TRUE(plex.server().info().empty());
  EXPECT_TRUE(plex.server().sections().empty());
  EXPECT_TRUE(plex.server().playlists().empty());
  // A chain of lookups on the placeholder ends in empty listings, whatever
  // the ids.
  for (const auto& id : {"1", "x", ""}) {
    // On a bound layer "x" and "" raise PlexBadId. Here they give an empty section instead, so the
    // unbound state has to be handled before the id is checked.
    PlexSection section = plex.get_library(id);
    EXPECT_TRUE(section.empty()) << id;
    EXPECT_TRUE(section.items().empty());
    EXPECT_TRUE(section.collections().empty());
    EXPECT_TRUE(section.playlists().empty());
    EXPECT_TRUE(plex.get_library_items(id).empty());
  }
  EXPECT_TRUE(plex.get_library(3).empty());
  PlexItem item = plex.get_item("100");
  EXPECT_TRUE(item.empty());
  EXPECT_EQ(item.title(), "");
  // The second argument is returned when the attribute is absent, whereas title() falls back to an
  // empty string.
  EXPECT_EQ(item.attr("title", "none"), "none");
  EXPECT_EQ(item.attributes(), Json::object());
  EXPECT_TRUE(item.elements().empty());
  EXPECT_TRUE(item.children().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ObjectModelTest, BuildingReadsTheRootOnceWithTheToken) {
  Plex plex;
  ASSERT_TRUE(plex.server().bound());
  EXPECT_EQ(plex.server().info().attr("friendlyName"), "Fake Server");
  EXPECT_EQ(plex.server().info().attr("machineIdentifier"), test::kMachineIdentifier);
  // Exactly one request may exist here although info() was called twice above: the root is read
  // while building, and info() answers from what was kept.
  auto request = only_request(server);
  EXPECT_EQ(request.target, "/");
  EXPECT_EQ(request.header("X-Plex-Token"), test::kOwnerToken);
  EXPECT_EQ(request.header("X-Plex-Product"), "Kestrune");
}

TEST_F(ObjectModelTest, EmptyAddressAndTokenComeFromTheSettings) {
  // Building a Plex reads the root, so taking the address from the closed port instead of this URL
  // would fail in the constructor.
  CONFIG->set_setting("PMS_URL", server.url());
  CONFIG->set_setting("PMS_PORT", test::closed_port());  // not used while PMS_URL is set
  Plex plex("", "");
  EXPECT_EQ(plex.server().url(), server.url());
  EXPECT_EQ(plex.server().token(), test::kOwnerToken);
  EXPECT_EQ(only_request(server).header("X-Plex-Token"), test::kOwnerToken);

  // Without this the request of the first Plex would still be on record, and only_request could
  // not single out that of the second.
  server.clear_requests();
  // The settings still hold the owner's token, so this shows that an explicit argument wins over
  // them.
  Plex friend_plex(server.url(), test::kFriendToken);
  EXPECT_EQ(friend_plex.server().token(), test::kFriendToken);
  EXPECT_EQ(only_request(server).header("X-Plex-Token"), test::kFriendToken);
}

TEST_F(ObjectModelTest, SectionByIntegerId) {
  Plex plex;
  // Drops the root request made by the constructor, leaving the section lookup as the only one.
  server.clear_requests();
  PlexSection music = plex.get_library("3");
  EXPECT_EQ(music.section_id(), "3");
  EXPECT_EQ(music.title(), "Music");
  EXPECT_EQ(music.type(), "artist");
  EXPECT_EQ(only_request(server).target, "/library/sections");
  // Spaces around the number are accepted, so " 4 " finds section 4.
  EXPECT_EQ(plex.get_library(" 4 ").title(), "Photos");
  EXPECT_EQ(plex.get_library(std::int64_t{2}).title(), "TV Shows");
  // A well-formed id that the server does not list is PlexNotFound; PlexBadId is kept for text
  // that is no id at all.
  EXPECT_THROW(plex.get_library("9"), PlexNotFound);
}

TEST_F(ObjectModelTest, SectionIdThatIsNotAWholeNumberIsRefusedBeforeAnyRequest) {
  Plex plex;
  server.clear_requests();
  // The last id is all digits but has twenty of them, more than a 64-bit integer can hold, so
  // checking for digits alone is not enough. Ids such as "3/../1" would change the path of the
  // request if they were let through.
  for (const auto& id : {"x", "", "3.0", "-3", "3/../1", "99999999999999999999"})
    EXPECT_THROW(plex.get_library(id), PlexBadId) << id;
  for (const auto& key : {"abc", "", "1/../2", "100?x=1"}) EXPECT_THROW(plex.get_item(key), PlexBadId) << key;
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ObjectModelTest, SectionItemsCollectionsAndPlaylists) {
  Plex plex;
  PlexSection movies = plex.get_library("1");
  auto items = movies.items();
  ASSERT_EQ(keys_of(items), (std::vector<std::string>{"100", "101"}));
  EXPECT_EQ(items[0].title(), "The Long Test");
  EXPECT_EQ(items[1].elements("Media").at(0).attr("videoResolution"), "4k");
  EXPECT_EQ(keys_of(plex.get_library_items("1")), (std::vector<std::string>{"100", "101"}));

  auto collections = movies.collections();
  ASSERT_EQ(keys_of(collections), std::vector<std::string>{"500"});
  EXPECT_EQ(collections[0].title(), "Test Collection");
  EXPECT_EQ(collections[0].attr("childCount"), "2");

  auto playlists = movies.playlists();
  ASSERT_EQ(keys_of(playlists), std::vector<std::string>{"620"});
  EXPECT_EQ(playlists[0].attr("playlistType"), "video");
  // A section without playlists has none.
  EXPECT_TRUE(plex.get_library("2").playlists().empty());

  // Section items of a type, and a listing longer than one page.
  EXPECT_EQ(keys_of(plex.get_library("2").items("episode")), (std::vector<std::string>{"202", "203"}));
  server.clear_requests();
  // The 120 albums take two requests: the first page covers offsets 0 to 99 and the second,
  // starting at 100, the remaining 20. Finding 3120 at the back shows that the second page is
  // appended after the first.
  auto albums = plex.get_library("5").items("album");
  EXPECT_EQ(albums.size(), 120u);
  EXPECT_EQ(albums.back().rating_key(), "3120");
  EXPECT_EQ(server.count("GET", "/library/sections/5/all"), 2u);
  EXPECT_TRUE(quiet()) << log();

  // A page that fails fails the listing: never the first page alone.
  server.on("GET", "/library/sections/5/all", FakeResponse{500, "", "text/plain"},
            {.query = {{"X-Plex-Container-Start", "100"}}});
  // The failing answer is registered only for the page that starts at 100, so the first page still
  // succeeds and the error has to come from the second.
  EXPECT_THROW(plex.get_library("5").items("album"), PlexError);
}

TEST_F(ObjectModelTest, AccountPlaylistsFollowTheToken) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {test::kOwnerToken, {"600"}},
      {test::kFriendToken, {"610"}},
  };
  for (const auto& [token, expected] : cases) {
    SCOPED_TRACE(token);
    auto playlists = Plex("", token).server().playlists();
    ASSERT_EQ(keys_of(playlists), expected);
    // The sync lists' own lookup sees the very same playlists.
    auto refs = playlists::list_playlists(token);
    ASSERT_TRUE(refs);
    // Equal sizes must be certain before the loop uses one index for both lists, hence ASSERT and
    // not EXPECT.
    ASSERT_EQ(refs->size(), playlists.size());
    for (std::size_t i = 0; i < playlists.size(); ++i) {
      EXPECT_EQ((*refs)[i].rating_key, playlists[i].rating_key());
      EXPECT_EQ((*refs)[i].guid, playlists[i].attr("guid"));
    }
  }
  EXPECT_EQ(Plex("", test::kFriendToken).server().playlists().at(0).title(), "Friend Mix");
  EXPECT_EQ(Plex().server().playlists().at(0).attr("playlistType"), "audio");
}

TEST_F(ObjectModelTest, ItemWithItsAttributesAndSubObjects) {
  Plex plex;
  server.clear_requests();
  PlexItem movie = plex.get_item("100");
  EXPECT_EQ(only_request(server).target, "/library/metadata/100?includeMarkers=1&includeChapters=1");
  EXPECT_EQ(movie.tag(), "Video");
  EXPECT_EQ(movie.type(), "movie");
  EXPECT_EQ(movie.attr("editionTitle"), "Director's Cut");
  EXPECT_TRUE(movie.has("userRating"));
  EXPECT_FALSE(movie.has("parentRatingKey"));
  Json attributes = movie.attributes();
  // Attributes keep the order of the document. In a sorted object "editionTitle" would come before
  // "ratingKey" and this check would fail.
  EXPECT_EQ(attributes.begin().key(), "ratingKey");
  EXPECT_EQ(attributes["originallyAvailableAt"], "2019-05-04");

  // Sub-elements are items themselves, so the same elements() call leads down from the movie to
  // Media, then to Part, then to Stream.
  auto media = movie.elements("Media");
  ASSERT_EQ(media.size(), 1u);
  auto parts = media[0].elements("Part");
  ASSERT_EQ(parts.size(), 2u);
  // Attribute values stay text, so a size beyond the 32-bit limit of 4294967295 arrives unchanged.
  EXPECT_EQ(parts[1].attr("size"), "5300000000");
  EXPECT_EQ(parts[0].elements("Stream").size(), 6u);
  EXPECT_EQ(movie.elements("Marker").size(), 3u);
  EXPECT_EQ(movie.elements("Guid").at(1).attr("id"), "tmdb://100");
  EXPECT_EQ(movie.elements().size(), 16u);  // every sub-element, in order
  EXPECT_EQ(movie.elements().front().tag(), "Media");

  // A movie holds no children: nothing is asked.
  server.clear_requests();
  EXPECT_TRUE(movie.children().empty());
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ObjectModelTest, ChildrenOfEachKindOfItem) {
  Plex plex;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"200", {"201", "204"}},  // show: seasons
      {"201", {"202", "203"}},  // season: episodes
      {"204", {}},              // empty season
      {"300", {"301", "302"}},  // artist: albums
      {"400", {"401"}},         // photo album
      {"500", {"100", "101"}},  // collection
      {"600", {"303", "304"}},  // playlist
      {"202", {}},              // episode
  };
  // The empty season and the episode both give an empty list, not an error, so callers can walk
  // down without knowing the kind of item first.
  for (const auto& [key, expected] : cases) EXPECT_EQ(keys_of(plex.get_item(key).children()), expected) << key;
  // A child is an object of the same kind as any other.
  EXPECT_EQ(keys_of(plex.get_item("200").children().front().children()), (std::vector<std::string>{"202", "203"}));
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(ObjectModelTest, FailuresRaiseTheirKind) {
  // A refused token, at construction.
  EXPECT_THROW(Plex("", "not-a-token"), PlexUnauthorized);
  // Nothing listens on the port.
  EXPECT_THROW(Plex("http://127.0.0.1:" + std::to_string(test::closed_port()), ""), PlexUnreachable);

  Plex plex;
  EXPECT_THROW(plex.get_item("999"), PlexNotFound);
  // An answer that is no MediaContainer, and a server error, are errors of
  // their own: never an empty object.
  server.on("GET", "/library/metadata/{}", FakeResponse{200, "<html><body>oops", "text/html"},
            {.query = {{"includeMarkers", "1"}}});
  // Written out instead of using EXPECT_THROW because the message is checked too. PlexNotFound is
  // caught first so that a bad answer reported as a missing item cannot pass for the general
  // error.
  try {
    (void)plex.get_item("100");
    ADD_FAILURE() << "no error";
  } catch (const PlexNotFound&) {
    ADD_FAILURE() << "wrong kind";
  } catch (const PlexError& e) {
    EXPECT_NE(std::string(e.what()).find("not a MediaContainer"), std::string::npos) << e.what();
  }
  server.on("GET", "/library/sections", FakeResponse{500, "", "text/plain"});
  try {
    (void)plex.get_library("1");
    ADD_FAILURE() << "no error";
  } catch (const PlexError& e) {
    EXPECT_NE(std::string(e.what()).find("status 500"), std::string::npos) << e.what();
  }
  // Withdrawn access later on: the lookups raise too.
  server.require_token({"another-token"});
  EXPECT_THROW(plex.get_item("100").children(), PlexUnauthorized);
  // server() is still at hand from construction, but its listings ask the server again, so a token
  // that was good when the object was built does not shield them.
  EXPECT_THROW(plex.server().sections(), PlexUnauthorized);
  EXPECT_THROW(plex.server().playlists(), PlexUnauthorized);
}

TEST_F(ObjectModelTest, OneObjectServesSeveralThreadsAtOnce) {
  // The four workers share this one object without any lock in the test, so its lookups have to
  // cope with concurrent calls by themselves.
  Plex plex;
  const std::vector<std::pair<std::string, std::string>> items = {
      {"100", "The Long Test"}, {"101", "Bright Frames"}, {"200", "Fixture Show"}, {"301", "Greatest Hits"}};
  const std::vector<std::pair<std::string, std::string>> sections = {
      {"1", "Movies"}, {"2", "TV Shows"}, {"3", "Music"}, {"4", "Photos"}};
  // Atomic because all the workers count into the same two variables.
  std::atomic<int> right{0}, wrong{0};
  std::vector<std::thread> workers;
  // The counter t is copied into each worker since the loop goes on changing it; everything else
  // is shared by reference.
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // The offsets make the workers ask for different things at the same time. With t = 1 and i
        // = 3 the section index is (3 + 3) % 4 = 2, which is "3", Music; with t = 2 and i = 0 the
        // item index is 2, which is "200", Fixture Show.
        const auto& [key, title] = items[static_cast<std::size_t>(t + i) % items.size()];
        const auto& [id, name] = sections[static_cast<std::size_t>(t * 3 + i) % sections.size()];
        try {
          // Even rounds look up an item and odd rounds a section, so both kinds of request overlap
          // across the workers.
          const bool ok = i % 2 == 0 ? plex.get_item(key).title() == title : plex.get_library(id).title() == name;
          ++(ok ? right : wrong);
        } catch (const std::exception&) {
          // An exception leaving a thread function would end the whole program, so it is counted
          // as a wrong answer instead.
          ++wrong;
        }
      }
    });
  // Joining comes before the counters are read, and before the locals that the workers refer to go
  // out of scope.
  for (auto& worker : workers) worker.join();
  // Four workers with 50 rounds each make 200 lookups, so a lost round would show here even if
  // none was counted as wrong.
  EXPECT_EQ(right.load(), 200);
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace vornix
