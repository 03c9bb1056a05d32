// Re-keying: the history's rating-key tree, the search query of a fix, and
// moving the history to the media server's new keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "data_test_bed.h"
#include "fakes/http_fake.h"
#include "fakes/offline_services.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datafactory.h"

namespace vornix::test {
namespace {

// A media server that knows the items of `items` (rating key to XML element).
class ItemServer {
 public:
  // The handler looks in `items` when a request arrives, not when the server is built, so a test
  // may fill or replace the map at any time. It holds `this`, so an ItemServer must stay where it
  // was constructed. Every known item is wrapped in a container of section 7, which is where the
  // section 7 in later expectations comes from; an unknown key gets a 404.
  ItemServer() {
    fake.on("GET", "/library/metadata/{}", [this](const RecordedRequest& r) {
      const std::string key = r.path.substr(std::string_view("/library/metadata/").size());
      const auto found = items.find(key);
      if (found == items.end()) return FakeResponse{404, "", "text/plain", {}, {}};
      return FakeResponse{200,
                          R"(<MediaContainer size="1" librarySectionID="7" librarySectionTitle="New Shows">)" +
                              found->second + "</MediaContainer>",
                          "text/xml",
                          {},
                          {}};
    });
  }
  // The rating keys asked for, each once, in the order first asked (an
  // episode's record also reads its season and show).
  std::vector<std::string> asked() const {
    // A linear search over a vector keeps the order of first requests, which a set would sort
    // away. The prefix is cut off by length alone, so this relies on the requests being for
    // metadata paths.
    std::vector<std::string> keys;
    for (const auto& r : fake.requests()) {
      const std::string key = r.path.substr(std::string_view("/library/metadata/").size());
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    return keys;
  }

  HttpFake fake;
  // Keys are the text as it stands in the request path, and values are bare elements without the
  // container.
  std::map<std::string, std::string> items;
};

// Titles go into the attribute unescaped, here and in `episode`, so callers must pass none with a
// quote, `<` or `&`.
std::string show(int key, const std::string& title) {
  // An episode's record takes its genres from its show.
  return "<Directory ratingKey=\"" + std::to_string(key) + "\" type=\"show\" title=\"" + title +
         "\"><Genre tag=\"Drama\"/><Genre tag=\"Crime\"/></Directory>";
}
std::string season(int key, int show_key, int index) {
  return "<Directory ratingKey=\"" + std::to_string(key) + "\" parentRatingKey=\"" + std::to_string(show_key) +
         "\" type=\"season\" title=\"Season " + std::to_string(index) + "\" index=\"" + std::to_string(index) + "\"/>";
}
std::string episode(int key, int season_key, int show_key, int index, const std::string& title) {
  return "<Video ratingKey=\"" + std::to_string(key) + "\" parentRatingKey=\"" + std::to_string(season_key) +
         "\" grandparentRatingKey=\"" + std::to_string(show_key) + "\" type=\"episode\" title=\"" + title +
         "\" grandparentTitle=\"New Show\" parentTitle=\"Season 1\" index=\"" + std::to_string(index) +
         "\" parentIndex=\"1\" year=\"2021\" guid=\"plex://episode/" + std::to_string(key) +
         "\" addedAt=\"1600000000\" duration=\"1500000\"/>";
}

class RekeyTest : public DataTestBed {
 protected:
  // The media server settings come after the call that points services at a closed port, so
  // metadata requests reach this fixture's server whatever address that call leaves behind.
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    CONFIG->set_setting("PMS_URL", server.fake.url());
    CONFIG->set_setting("PMS_TOKEN", "token");
  }
  // Tests install fault hooks that capture their own local variables by reference. A failed ASSERT
  // leaves the test body early and those locals are gone by now, so the hook is dropped before the
  // base class tears down.
  void TearDown() override {
    database::set_statement_fault(nullptr);
    DataTestBed::TearDown();
  }

  // Show 100 ("Old Show") in section 2: season 110 (number 1) with episodes
  // 111 (1), 112 (2) and 113 (number 0, "Special Bit"), season 120 (2) with
  // episode 121 (1); `plays` plays of each episode.
  void add_show(int plays = 2) {
    struct Ep {
      std::int64_t key, season;
      int index, season_index;
      std::string title;
    };
    // Rows are inserted episode by episode, and tests rely on that order: with two plays each, ids
    // 1 and 2 are the plays of 111, ids 3 and 4 those of 112.
    for (const Ep& e : std::vector<Ep>{{111, 110, 1, 1, "Pilot"},
                                       {112, 110, 2, 1, "Second"},
                                       {113, 110, 0, 1, "Special Bit"},
                                       {121, 120, 1, 2, "Return"}})
      for (int i = 0; i < plays; ++i) {
        // Plays of one episode start 100 apart: the first at kNow - 10000, the second at kNow -
        // 9900.
        const auto id = add_play({.rating_key = e.key,
                                  .parent_rating_key = e.season,
                                  .grandparent_rating_key = 100,
                                  .section_id = 2,
                                  .media_type = "episode",
                                  .title = e.title,
                                  .parent_title = "Season " + std::to_string(e.season_index),
                                  .grandparent_title = "Old Show",
                                  .started = kNow - 10000 + i * 100});
        // The play is added without item numbers, so they are written afterwards. The history tree
        // labels seasons and episodes by these two columns.
        sql("UPDATE session_history_metadata SET media_index = ?, parent_media_index = ? WHERE id = ?",
            Json::array({e.index, e.season_index, id}));
      }
  }
  // Nothing here stands for season 2, so its plays can follow only at show level. The numbered
  // episodes get new titles, which makes a rewritten row visible, while 1013 keeps "Special Bit"
  // because an episode with number 0 is matched by title.
  void serve_new_show() {
    server.items = {{"1000", show(1000, "New Show")},
                    {"1010", season(1010, 1000, 1)},
                    {"1011", episode(1011, 1010, 1000, 1, "Pilot New")},
                    {"1012", episode(1012, 1010, 1000, 2, "Second New")},
                    {"1013", episode(1013, 1010, 1000, 0, "Special Bit")}};
  }
  // Each child is filed under its number, except that number 0 is replaced by the lower-case
  // title. The section id is text here, as a request would deliver it, while the keys are numbers.
  static Json new_tree() {
    return Json::parse(R"({"0": {"rating_key": 1000, "children": {"1": {"rating_key": 1010, "children":
        {"1": {"rating_key": 1011}, "2": {"rating_key": 1012}, "special bit": {"rating_key": 1013}}}}},
        "section_id": "7", "library_name": "New Shows"})");
  }

  void sql(const std::string& statement, const Json& args = Json::array()) {
    MonitorDatabase(db_path).action(statement, args);
  }
  Json select(const std::string& statement, const Json& args = Json::array()) {
    return MonitorDatabase(db_path).select(statement, args);
  }
  // (rating, parent, grandparent) keys of the plays first made of `key`.
  std::set<std::string> keys_of_plays(const std::string& where) {
    // Being a set, the result folds equal rows together, so an expected set of one string proves
    // that all matching plays hold the same keys in all three tables. For example, a moved pilot
    // reads "1011/1010/1000 i1011 m1011", and a missing parent reads "null". `where` is pasted
    // into the SQL and may use the aliases h, i and m.
    std::set<std::string> out;
    for (const auto& r : select("SELECT h.rating_key AS r, h.parent_rating_key AS p, h.grandparent_rating_key AS g, "
                                "i.rating_key AS i, m.rating_key AS m FROM session_history h JOIN "
                                "session_history_media_info i ON i.id = h.id JOIN session_history_metadata m ON "
                                "m.id = h.id WHERE " +
                                where))
      out.insert(r["r"].dump() + "/" + r["p"].dump() + "/" + r["g"].dump() + " i" + r["i"].dump() + " m" +
                 r["m"].dump());
    return out;
  }
  // Ordering by id makes two dumps comparable as plain strings, so equality means that no column
  // of any row in the three tables changed.
  std::string history_dump() {
    std::string out;
    for (const char* table : {"session_history", "session_history_metadata", "session_history_media_info"})
      out += select(std::string("SELECT * FROM ") + table + " ORDER BY id").dump();
    return out;
  }

  // The fixture object is made anew for each test, so the recorded requests and the items start
  // empty.
  ItemServer server;
};

TEST_F(RekeyTest, HistoryTreeIsBuiltFromTheShowDownWhateverKeyIsGiven) {
  add_show();
  // Children are listed from the highest rating key down: 120 before 110, and 113, 112, 111. This
  // order matters later, because the update walks the history tree in it.
  const Json expected = Json::parse(R"({"0": {"rating_key": 100, "children": {
      "2": {"rating_key": 120, "children": {"1": {"rating_key": 121}}},
      "1": {"rating_key": 110, "children": {"special bit": {"rating_key": 113}, "2": {"rating_key": 112},
                                            "1": {"rating_key": 111}}}}}})");
  DataFactory data;
  // An episode, a season and a show key must all climb to show 100 first and then build the same
  // complete tree, including the season that the given key does not belong to.
  for (const char* key : {"111", "110", "100"}) EXPECT_EQ(data.get_rating_keys_list(key, "episode"), expected) << key;
  EXPECT_EQ(data.get_rating_keys_list("100", "show"), expected);
  // No play of 5 exists: a movie's tree is made from the key alone.
  EXPECT_EQ(data.get_rating_keys_list("5", "movie"), Json::parse(R"({"0": {"rating_key": 5}})"));
  EXPECT_EQ(data.get_rating_keys_list("999", "episode"), Json::object());
  EXPECT_TRUE(
      logged("WARNING", "Unable to execute database query for get_rating_keys_list: no play of rating key 999."));
  // A key that is not a plain number yields the same empty object as an unknown one.
  EXPECT_EQ(data.get_rating_keys_list("1; DROP", "episode"), Json::object());
}

TEST_F(RekeyTest, MusicTreeGoesByTitlesAndTheLowerKeyOfTwoEqualTrackNumbersStays) {
  // Tracks 301 and 302 both have number 1, and one label can hold only one child, so 302 drops out
  // of the expected tree.
  for (const auto& [key, index, title] : std::vector<std::tuple<int, int, std::string>>{
           {301, 1, "First Song"}, {302, 1, "Same Number"}, {303, 2, "Two"}}) {
    const auto id = add_play({.rating_key = key,
                              .parent_rating_key = 300,
                              .grandparent_rating_key = 200,
                              .section_id = 3,
                              .media_type = "track",
                              .title = title,
                              .parent_title = "Greatest HITS",
                              .grandparent_title = "The Ärtists"});
    // The album has number 1 as well, yet the tree files it under its title: for music, artist and
    // album labels are lower-case titles and only tracks go by number.
    sql("UPDATE session_history_metadata SET media_index = ?, parent_media_index = 1 WHERE id = ?",
        Json::array({index, id}));
  }
  // The artist label needs lower-casing beyond ASCII: SQLite's built-in lower() would leave the Ä
  // as it is.
  EXPECT_EQ(DataFactory().get_rating_keys_list("303", "track"), Json::parse(R"({"the ärtists": {"rating_key": 200,
      "children": {"greatest hits": {"rating_key": 300, "children": {"2": {"rating_key": 303},
      "1": {"rating_key": 301}}}}}})"));
}

TEST_F(RekeyTest, SearchQueryOfEachLevel) {
  add_show(1);
  const auto id = add_play({.rating_key = 401,
                            .parent_rating_key = 400,
                            .grandparent_rating_key = 399,
                            .section_id = 3,
                            .media_type = "track",
                            .title = "Song",
                            .parent_title = "Album",
                            .grandparent_title = "Artist"});
  // The year is set by hand so that the full comparison at the end has a value to find, while the
  // item numbers stay null.
  sql("UPDATE session_history_metadata SET year = 1999 WHERE id = ?", {id});
  struct Case {
    const char* key;
    std::optional<std::pair<std::string, std::string>> query;  // query string, media type
  };
  DataFactory data;
  // A season is searched by its show's title, since "Season 1" would match nearly anything, while
  // an album is searched by its own. "0400" finds the plays of 400 because the key is compared as
  // a number, but the answer repeats the key as it was given.
  for (const Case& c : std::vector<Case>{{"111", std::pair{"Pilot", "episode"}},
                                         {"110", std::pair{"Old Show", "season"}},
                                         {"100", std::pair{"Old Show", "show"}},
                                         {"401", std::pair{"Song", "track"}},
                                         {"400", std::pair{"Album", "album"}},
                                         {"399", std::pair{"Artist", "artist"}},
                                         {"0400", std::pair{"Album", "album"}},
                                         {"998", std::nullopt},
                                         {"x", std::nullopt}}) {
    const auto query = data.get_search_query(c.key);
    // This must be an ASSERT, because the lines below dereference both optionals on the strength
    // of it.
    ASSERT_EQ(query.has_value(), c.query.has_value()) << c.key;
    if (!query) continue;
    EXPECT_EQ((*query)["query_string"], c.query->first) << c.key;
    EXPECT_EQ((*query)["media_type"], c.query->second) << c.key;
    EXPECT_EQ((*query)["rating_key"], c.key);
  }
  // The remaining fields come from a play of the item, so `title` is still the track's even though
  // the query is for the album.
  const Json album = data.get_search_query("400").value();
  EXPECT_EQ(album, Json::parse(R"({"query_string": "Album", "title": "Song", "parent_title": "Album",
      "grandparent_title": "Artist", "media_index": null, "parent_media_index": null, "year": 1999,
      "media_type": "album", "rating_key": "400"})"));
}

TEST_F(RekeyTest, AShowMovesLevelByLevelInWalkOrder) {
  add_show();
  serve_new_show();
  DataFactory data;
  // Starting from an episode key still gives the whole show, so season 2 is part of the old tree
  // and has no partner in the new one.
  const Json old_tree = data.get_rating_keys_list("111", "episode");
  EXPECT_EQ(data.update_metadata(old_tree, new_tree(), "episode"), "Updated metadata in database.");
  // The show, then season 1 and its episodes in the history tree's order;
  // season 2 is only in the history.
  EXPECT_EQ(server.asked(), (std::vector<std::string>{"1000", "1010", "1013", "1012", "1011"}));

  // Ids 1 and 2 are the two plays of the pilot.
  EXPECT_EQ(keys_of_plays("h.id IN (1, 2)"), (std::set<std::string>{"1011/1010/1000 i1011 m1011"}));
  EXPECT_EQ(keys_of_plays("m.title = 'Special Bit'"), (std::set<std::string>{"1013/1010/1000 i1013 m1013"}));
  // Season 2 moves with its show only.
  EXPECT_EQ(keys_of_plays("m.title = 'Return'"), (std::set<std::string>{"121/120/1000 i121 m121"}));
  const Json pilot = select(
      "SELECT h.section_id, m.* FROM session_history h JOIN session_history_metadata m ON "
      "m.id = h.id WHERE h.id = 1")[0];
  // The section comes from the container around the item, and the genres from the show's element,
  // as the episode's own element has none.
  EXPECT_EQ(pilot["section_id"], 7);
  EXPECT_EQ(pilot["title"], "Pilot New");
  EXPECT_EQ(pilot["full_title"], "New Show - Pilot New");
  EXPECT_EQ(pilot["genres"], "Drama;Crime");
  EXPECT_EQ(pilot["year"], 2021);
  EXPECT_EQ(pilot["guid"], "plex://episode/1011");
  // The show step changes only the grandparent key. A play's section changes together with its own
  // new record, and episode 121 gets none.
  EXPECT_EQ(select("SELECT section_id FROM session_history WHERE rating_key = 121")[0]["section_id"], 2);
}

TEST_F(RekeyTest, SwappedEpisodesAreNotMovedBackAndASecondFixMovesAgain) {
  add_show(1);
  // With this play, 111 has two plays and 112 has one, so the counts tell after the swap which
  // rows went where.
  const auto third = add_play({.rating_key = 111,
                               .parent_rating_key = 110,
                               .grandparent_rating_key = 100,
                               .section_id = 2,
                               .media_type = "episode",
                               .title = "Pilot"});
  sql("UPDATE session_history_metadata SET media_index = 1 WHERE id = ?", {third});
  // The server already describes the swapped state. Show 100 and season 110 are not served, so a
  // request for them gets a 404, and the update must still succeed.
  server.items = {{"111", episode(111, 110, 100, 2, "Second")}, {"112", episode(112, 110, 100, 1, "Pilot")}};
  const Json old_tree = Json::parse(R"({"0": {"rating_key": 100, "children": {"1": {"rating_key": 110,
      "children": {"1": {"rating_key": 111}, "2": {"rating_key": 112}}}}}})");
  // The labels stay and the keys change places: number 1 goes from 111 to 112, number 2 from 112
  // to 111.
  const Json swapped = Json::parse(R"({"0": {"rating_key": 100, "children": {"1": {"rating_key": 110,
      "children": {"1": {"rating_key": 112}, "2": {"rating_key": 111}}}}}})");
  DataFactory data;
  // Moving one key after the other by its current value would fail here: 111 to 112 would give 112
  // three plays, and 112 to 111 would then carry all three back. The rows of each item have to be
  // settled before any of them is changed.
  ASSERT_EQ(data.update_metadata(old_tree, swapped), "Updated metadata in database.");
  // The two plays of 111 are now 112's, the one of 112 is 111's.
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM session_history WHERE rating_key = 112")[0]["n"], 2);
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM session_history WHERE rating_key = 111")[0]["n"], 1);
  // This row was a play of 112 before, and its title was rewritten from the record now served for
  // 111.
  EXPECT_EQ(select("SELECT title FROM session_history_metadata WHERE rating_key = 111")[0]["title"], "Second");

  // A second fix of the same item in the same process moves the rows again.
  server.items = {{"5112", episode(5112, 110, 100, 1, "Pilot Again")}};
  const Json again = Json::parse(R"({"0": {"rating_key": 100, "children": {"1": {"rating_key": 110,
      "children": {"1": {"rating_key": 5112}}}}}})");
  // The old tree is read again from the history. Label "1" now leads to 112 because the first run
  // also renewed the item numbers. The new tree names only that episode, so the other plays keep
  // their own keys.
  ASSERT_EQ(data.update_metadata(data.get_rating_keys_list("112", "episode"), again), "Updated metadata in database.");
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM session_history WHERE rating_key = 5112")[0]["n"], 2);
}

TEST_F(RekeyTest, AFailureHalfWayLeavesTheHistoryAsItWas) {
  add_show(150);  // 600 plays: the show's IN lists take two chunks
  serve_new_show();
  const std::string before = history_dump();
  // The counter rises only for statements with this prefix, as the right side of && is not
  // evaluated otherwise. The first metadata rewrite goes through and the second reports an I/O
  // error, so there is finished work to roll back when the failure comes.
  int updates = 0;
  database::set_statement_fault([&](sqlite3*, std::string_view statement) {
    return statement.starts_with("UPDATE session_history_metadata SET rating_key = ?, parent") && ++updates == 2
               ? 10  // SQLITE_IOERR
               : 0;
  });
  DataFactory data;
  const Json old_tree = data.get_rating_keys_list("111", "episode");
  // A database failure reaches the caller as an exception, unlike trees without a match, which are
  // answered with a message.
  EXPECT_THROW(data.update_metadata(old_tree, new_tree()), DatabaseError);
  // Exactly two means that no further rewrite was attempted after the failing one.
  EXPECT_EQ(updates, 2);
  database::set_statement_fault(nullptr);
  EXPECT_EQ(history_dump(), before);

  // The same run without the fault moves every row.
  EXPECT_EQ(data.update_metadata(old_tree, new_tree()), "Updated metadata in database.");
  // Four episodes with 150 plays each make 600. This includes the 150 plays of season 2, which
  // change only their show key.
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM session_history WHERE grandparent_rating_key = 1000")[0]["n"], 600);
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM session_history_metadata WHERE grandparent_rating_key = 1000")[0]["n"],
            600);
}

TEST_F(RekeyTest, EveryPlayOfAnItemGetsTheWholeNewRecordWhateverItAlreadyHeld) {
  add_show(3);
  serve_new_show();
  const Json pilots = select("SELECT id FROM session_history WHERE rating_key = 111 ORDER BY id");
  ASSERT_EQ(pilots.size(), 3u);
  // One play holds the new guid, full title and duration already, one a full
  // title that differs only in case, one none of them.
  sql("UPDATE session_history_metadata SET guid = 'plex://episode/1011', full_title = 'New Show - Pilot New', "
      "duration = 1500000 WHERE id = ?",
      Json::array({pilots[0]["id"]}));
  // If rows that already seem to hold the new values were skipped by a comparison that ignores
  // case, this title would stay in lower case.
  sql("UPDATE session_history_metadata SET full_title = 'new show - pilot new' WHERE id = ?",
      Json::array({pilots[1]["id"]}));
  DataFactory data;
  ASSERT_EQ(data.update_metadata(data.get_rating_keys_list("111", "episode"), new_tree()),
            "Updated metadata in database.");
  // The server sends the duration as text. typeof() shows that it was stored as an integer, which
  // a comparison of the value alone might not make clear.
  const Json rows = select(
      "SELECT rating_key, parent_rating_key, grandparent_rating_key, title, full_title, guid, duration, "
      "typeof(duration) AS duration_type, media_index FROM session_history_metadata WHERE id IN (?, ?, ?) ORDER BY id",
      {pilots[0]["id"], pilots[1]["id"], pilots[2]["id"]});
  ASSERT_EQ(rows.size(), 3u);
  const Json expected = {{"rating_key", 1011},
                         {"parent_rating_key", 1010},
                         {"grandparent_rating_key", 1000},
                         {"title", "Pilot New"},
                         {"full_title", "New Show - Pilot New"},
                         {"guid", "plex://episode/1011"},
                         {"duration", 1500000},
                         {"duration_type", "integer"},
                         {"media_index", 1}};
  // All three plays started with different values and must end up with the same row, so one
  // expected object serves for each.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected) << i;
}

TEST_F(RekeyTest, APlayGivenAnOldKeyJustBeforeTheWriteLockIsMovedToo) {
  add_show(1);
  serve_new_show();
  // These keys are unrelated to the show, so when the old tree is read this play is in no part of
  // it.
  const auto late = add_play({.rating_key = 900,
                              .parent_rating_key = 910,
                              .grandparent_rating_key = 920,
                              .section_id = 2,
                              .media_type = "episode",
                              .title = "Elsewhere"});
  DataFactory data;
  const Json old_tree = data.get_rating_keys_list("111", "episode");
  // Another connection gives that play the pilot's keys after the run has
  // read the history and before it takes the write lock.
  database::Connection other = database::open_connection(db_path);
  bool moved = false;
  // The hook acts before the statement runs. Once BEGIN IMMEDIATE had succeeded, the other
  // connection could not write until the transaction ended. `moved` limits this to the first write
  // transaction, and returning 0 lets the statement proceed.
  database::set_statement_fault([&](sqlite3*, std::string_view statement) {
    if (statement == "BEGIN IMMEDIATE" && !moved) {
      moved = true;
      // These two tables hold all three keys, while the media info table is given only the rating
      // key, hence the separate statement after the loop.
      for (const char* table : {"session_history", "session_history_metadata"})
        database::execute(
            other.get(),
            std::string("UPDATE ") + table +
                " SET rating_key = 111, parent_rating_key = 110, grandparent_rating_key = 100 WHERE id = ?",
            {late});
      database::execute(other.get(), "UPDATE session_history_media_info SET rating_key = 111 WHERE id = ?", {late});
    }
    return 0;
  });
  ASSERT_EQ(data.update_metadata(old_tree, new_tree(), "episode"), "Updated metadata in database.");
  // Fails clearly if the hook never met the exact text "BEGIN IMMEDIATE", rather than leaving only
  // a puzzling key mismatch below.
  ASSERT_TRUE(moved);
  // Row ids collected before the lock would miss this play, so it has to be found by its old key
  // inside the transaction.
  EXPECT_EQ(keys_of_plays("h.id = " + std::to_string(late)), (std::set<std::string>{"1011/1010/1000 i1011 m1011"}));
  EXPECT_EQ(select("SELECT title FROM session_history_metadata WHERE id = ?", {late})[0]["title"], "Pilot New");
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM session_history WHERE rating_key = 111")[0]["n"], 0);
}

TEST_F(RekeyTest, KeptTotalsStillEqualTheExactCountsAfterASectionChange) {
  add_show(3);
  serve_new_show();
  DataFactory data;
  ASSERT_EQ(data.update_metadata(data.get_rating_keys_list("100", "show"), new_tree()),
            "Updated metadata in database.");
  // Section 2 loses plays and section 7 gains them. With three plays per episode, the nine of
  // season 1 move and the three of episode 121 stay, so both sides of the kept totals are checked
  // against a fresh count.
  for (int section : {2, 7}) {
    const Json exact = select(
        "SELECT COUNT(*) AS rows_, COUNT(DISTINCT reference_id) AS groups_, SUM(CASE WHEN stopped > 0 THEN "
        "stopped - started ELSE 0 END) AS seconds FROM session_history WHERE section_id = ?",
        {section})[0];
    const Json kept = select(
        "SELECT row_count, group_count, played_seconds FROM history_totals WHERE scope = "
        "'section' AND scope_id = ?",
        {section});
    // There must be exactly one kept row for each section, also for section 7, which had no plays
    // before the update.
    ASSERT_EQ(kept.size(), 1u) << section;
    EXPECT_EQ(kept[0]["row_count"], exact["rows_"]) << section;
    EXPECT_EQ(kept[0]["group_count"], exact["groups_"]) << section;
    // SUM over no rows gives NULL, while the kept total is a number, so NULL is compared as 0.
    EXPECT_EQ(kept[0]["played_seconds"], exact["seconds"].is_null() ? Json(0) : exact["seconds"]) << section;
  }
  EXPECT_EQ(select("SELECT COUNT(*) AS n FROM session_history WHERE section_id = 7")[0]["n"], 9);
}

TEST_F(RekeyTest, AMovieAndTheAnswersWithoutPairs) {
  add_play({.rating_key = 50, .section_id = 1, .title = "Old Film"});
  add_play({.rating_key = 50, .section_id = 1, .title = "Old Film"});
  server.items = {{"60", R"(<Video ratingKey="60" type="movie" title="Right Film" year="2001" studio="S"/>)"}};
  DataFactory data;
  const Json old_tree = data.get_rating_keys_list("50", "movie");
  const Json new_tree = Json::parse(R"({"0": {"rating_key": 60}})");
  // None of these offers a pair: an empty new tree, a null old tree, labels "0" and "1" that do
  // not meet, and values that are not objects at all. Each gets the message instead of an
  // exception.
  for (const auto& [a, b] : std::vector<std::pair<Json, Json>>{{old_tree, Json::object()},
                                                               {Json(), new_tree},
                                                               {old_tree, Json::parse(R"({"1": {"rating_key": 60}})")},
                                                               {Json::array({1}), Json("x")}})
    EXPECT_EQ(data.update_metadata(a, b), "Unable to update metadata in database. No changes were made.");
  // Pairs are settled before the server is contacted, so a run without any makes no request.
  EXPECT_TRUE(server.asked().empty());

  {
    // A guest never re-keys.
    viewer::Scope scope(guest_login());
    // These are the same trees that succeed after the block, so only the guest's login can account
    // for the refusal.
    EXPECT_EQ(data.update_metadata(old_tree, new_tree), "Unable to update metadata in database. No changes were made.");
    EXPECT_EQ(data.get_rating_keys_list("50", "episode"), Json::object());
    EXPECT_EQ(data.get_search_query("50"), std::nullopt);
  }
  EXPECT_EQ(data.update_metadata(old_tree, new_tree), "Updated metadata in database.");
  // The condition "1" selects every row. A movie's parent keys must stay null and not turn into 0
  // or empty text.
  EXPECT_EQ(keys_of_plays("1"), (std::set<std::string>{"60/null/null i60 m60"}));
  EXPECT_EQ(select("SELECT DISTINCT section_id FROM session_history")[0]["section_id"], 7);
  EXPECT_EQ(select("SELECT DISTINCT full_title FROM session_history_metadata")[0]["full_title"], "Right Film");
}

TEST_F(RekeyTest, MetadataRewriteSetsTheThirtyTwoColumnsAndTheFullTitle) {
  const auto id = add_play({.rating_key = 1});
  // Numbers arrive as text and people, genres and labels as arrays, so the expected row below also
  // checks the conversion of each column.
  const Json record = {{"media_type", "track"},
                       {"section_id", "4"},
                       {"rating_key", "9"},
                       {"parent_rating_key", "8"},
                       {"grandparent_rating_key", "7"},
                       {"title", "Song"},
                       {"parent_title", "Album"},
                       {"grandparent_title", "Band"},
                       {"original_title", ""},
                       {"media_index", "3"},
                       {"parent_media_index", "1"},
                       {"thumb", "/t"},
                       {"parent_thumb", "/pt"},
                       {"grandparent_thumb", "/gt"},
                       {"art", "/a"},
                       {"year", "1999"},
                       {"originally_available_at", "1999-01-02"},
                       {"added_at", "100"},
                       {"updated_at", "200"},
                       {"last_viewed_at", "300"},
                       {"content_rating", "PG"},
                       {"summary", "Sum"},
                       {"tagline", "Tag"},
                       {"rating", "7.5"},
                       {"duration", "180000"},
                       {"guid", "plex://track/9"},
                       {"directors", Json::array({"D1", "D2"})},
                       {"writers", Json::array()},
                       {"actors", Json::array({"A"})},
                       {"genres", Json::array({"Rock"})},
                       {"studio", "Label"},
                       {"labels", Json::array({"x", "y"})}};
  DataFactory data;
  // The arguments are the old key, the new key, the record and the ids of the rows to rewrite.
  data.update_metadata_details("1", "9", record, Json::array({id}));
  const Json row = select("SELECT * FROM session_history_metadata WHERE id = ?", {id})[0];
  // The record's 32 entries and these 32 columns are not the same set: `section_id` goes to
  // session_history instead, and `full_title` is derived. Number columns become integers while
  // `rating` stays text. Arrays are joined with semicolons, and an empty one gives an empty
  // string, not null.
  const Json expected = {{"rating_key", 9},
                         {"parent_rating_key", 8},
                         {"grandparent_rating_key", 7},
                         {"title", "Song"},
                         {"parent_title", "Album"},
                         {"grandparent_title", "Band"},
                         {"original_title", ""},
                         {"full_title", "Song - Band"},
                         {"media_index", 3},
                         {"parent_media_index", 1},
                         {"thumb", "/t"},
                         {"parent_thumb", "/pt"},
                         {"grandparent_thumb", "/gt"},
                         {"art", "/a"},
                         {"media_type", "track"},
                         {"year", 1999},
                         {"originally_available_at", "1999-01-02"},
                         {"added_at", 100},
                         {"updated_at", 200},
                         {"last_viewed_at", 300},
                         {"content_rating", "PG"},
                         {"summary", "Sum"},
                         {"tagline", "Tag"},
                         {"rating", "7.5"},
                         {"duration", 180000},
                         {"guid", "plex://track/9"},
                         {"directors", "D1;D2"},
                         {"writers", ""},
                         {"actors", "A"},
                         {"genres", "Rock"},
                         {"studio", "Label"},
                         {"labels", "x;y"}};
  // Keeps the table complete: the loop below checks only the columns listed, so a dropped entry
  // would otherwise go unnoticed.
  ASSERT_EQ(expected.size(), 32u);
  for (const auto& [column, value] : expected.items()) EXPECT_EQ(row[column], value) << column;
  EXPECT_EQ(select("SELECT section_id FROM session_history WHERE id = ?", {id})[0]["section_id"], 4);

  // The full title by type.
  struct Case {
    Json changes;
    const char* full_title;
  };
  // A track uses the original title as its artist if there is one and the grandparent title if it
  // is empty, which gave "Song - Band" above. An episode puts the show first, and a movie uses its
  // title alone.
  for (const Case& c : std::vector<Case>{{{{"original_title", "Guest Singer"}}, "Song - Guest Singer"},
                                         {{{"media_type", "episode"}}, "Band - Song"},
                                         {{{"media_type", "movie"}}, "Song"}}) {
    // Each case starts from a fresh copy, so the guest singer of the first does not carry over
    // into the next.
    Json changed = record;
    changed.update(c.changes);
    // The row already has key 9 from the first call, so old and new key are equal here, and the
    // record is still written.
    data.update_metadata_details("9", "9", changed, Json::array({id}));
    EXPECT_EQ(select("SELECT full_title FROM session_history_metadata WHERE id = ?", {id})[0]["full_title"],
              c.full_title);
  }
  // An empty record changes nothing.
  data.update_metadata_details("9", "9", Json::object(), Json::array({id}));
  EXPECT_EQ(select("SELECT title FROM session_history_metadata WHERE id = ?", {id})[0]["title"], "Song");
}

}  // namespace
}  // namespace vornix::test
