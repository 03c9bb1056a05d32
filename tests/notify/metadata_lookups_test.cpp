// The outside metadata lookups against the recording fake, their caches, and
// the data layer's readers and deleters of those caches.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "hosting_test_bed.h"
#include "vornix/core/common.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"
#include "vornix/notify/notification_handler_lookups.h"

namespace vornix::test {
namespace {

namespace nh = notification_handler;

// Exercises the metadata lookups twice per case: a fresh call is checked by its answer, its
// requests and the row it stored, and a repeat must answer from that row with the request count
// unchanged. Cases reuse one rating key, so the loops empty the lookup tables and the recorded
// requests in between. MusicBrainz calls also share a pacing state, which is reset wherever a test
// is not about the waiting. The last two tests insert rows themselves and check how DataFactory
// reads and deletes them.
const char* const kShow =
    R"({"id": 169, "url": "https://www.tvmaze.example/shows/169", "externals": {"thetvdb": 81189, "imdb": "tt0903747"}})";

class MetadataLookupsTest : public HostingTestBed {
 protected:
  // The pacing state outlives a test. Without the reset, a first MusicBrainz request could wait on
  // a manual clock that nobody advances.
  void SetUp() override {
    HostingTestBed::SetUp();
    nh::reset_musicbrainz_pacing();
    set("THEMOVIEDB_APIKEY", "tmdb-key-abcdef");
  }
  // Puts the global VERBOSE back, since the failure test turns it on.
  void TearDown() override {
    VERBOSE = false;
    HostingTestBed::TearDown();
  }
  // Empties all three caches. A table name cannot be bound as a statement parameter, so the
  // statement is joined from this fixed list.
  void clear_lookups() {
    for (const char* table : {"tvmaze_lookup", "themoviedb_lookup", "musicbrainz_lookup"})
      exec(std::string("DELETE FROM ") + table);
  }
};

TEST_F(MetadataLookupsTest, TvmazeLooksUpOnceByThePreferredId) {
  // Both routes answer with the same show, so the recorded path is what reveals which one the
  // lookup chose.
  fake.on("GET", "/lookup/shows", FakeResponse{200, kShow, "application/json"});
  fake.on("GET", "/singlesearch/shows", FakeResponse{200, kShow, "application/json"});
  struct Case {
    std::string name, thetvdb_id, imdb_id, title;
    std::string path, param, value;  // the one request; empty path: none
  };
  // With both ids the TheTVDB id wins, and the title is used only when there is no id. The & in
  // the third title shows that the query value is escaped: sent raw, it would split into a second
  // parameter and the comparison of the whole query would fail.
  const Case cases[] = {
      {"both ids", "81189", "tt0903747", "Breaking Bad", "/lookup/shows", "thetvdb", "81189"},
      {"imdb id", "", "tt0903747", "Breaking Bad", "/lookup/shows", "imdb", "tt0903747"},
      {"title", "", "", "Breaking & Bad", "/singlesearch/shows", "q", "Breaking & Bad"},
      {"nothing to look up by", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases use rating key 200, so a row left by the case before would answer and no request
    // would be made.
    clear_lookups();
    fake.clear_requests();
    const Json fresh = nh::lookup_tvmaze_by_id("200", c.thetvdb_id, c.imdb_id, c.title);
    if (c.path.empty()) {
      // With nothing to search by, the lookup gives an empty object and leaves the service alone.
      EXPECT_EQ(fresh, Json::object());
      EXPECT_EQ(fake.request_count(), 0u);
      continue;
    }
    // The ids come from the service's answer, not from the arguments: thetvdb_id is the number
    // 81189 even where the caller passed an empty string.
    EXPECT_EQ(fresh, (Json{{"rating_key", "200"},
                           {"thetvdb_id", 81189},
                           {"imdb_id", "tt0903747"},
                           {"tvmaze_url", "https://www.tvmaze.example/shows/169"},
                           {"tvmaze_id", 169}}));
    ASSERT_EQ(fake.request_count(), 1u);
    const auto request = fake.requests()[0];
    EXPECT_EQ(request.path, c.path);
    // Compares the complete query, so an extra parameter fails the test too.
    EXPECT_EQ(request.query, (Fields{{c.param, c.value}}));
    const Json stored = rows("tvmaze_lookup");
    ASSERT_EQ(stored.size(), 1u);
    // Both sides are parsed, so key order and spacing in the stored text do not matter.
    EXPECT_EQ(Json::parse(stored[0]["tvmaze_json"].get<std::string>()), Json::parse(kShow));

    // Cached: no request, and the cached answer has no thetvdb_id.
    EXPECT_EQ(
        nh::lookup_tvmaze_by_id("200", c.thetvdb_id, c.imdb_id, c.title),
        (Json{{"imdb_id", "tt0903747"}, {"tvmaze_id", 169}, {"tvmaze_url", "https://www.tvmaze.example/shows/169"}}));
    // Still the one request of the fresh lookup.
    EXPECT_EQ(fake.request_count(), 1u);
  }
}

TEST_F(MetadataLookupsTest, TvmazeByIdKeepsTheTablesHttpsAddress) {
  HttpFake tls(make_self_signed());
  tls.on("GET", "/lookup/shows", FakeResponse{200, kShow, "application/json"});
  // Moves TVmaze alone to the TLS fake; the other services stay on the plain one.
  service_urls::set_base(Service::tvmaze, tls.url());
  ASSERT_EQ(tls.url().rfind("https://", 0), 0u);
  // The fake's certificate is not trusted: a request over HTTPS fails its
  // check, where plain HTTP would have reached the port.
  EXPECT_EQ(nh::lookup_tvmaze_by_id("200", "81189"), Json::object());
  EXPECT_TRUE(
      logged("ERROR", "Kestrune NotificationHandler :: Unable to connect to remote host because of a SSL error."))
      << log_text();
  // The handshake failed, so no HTTP request got as far as being recorded.
  EXPECT_EQ(tls.request_count(), 0u);
  // A failed lookup leaves no row, so the next call asks the service again.
  EXPECT_TRUE(rows("tvmaze_lookup").empty());
}

TEST_F(MetadataLookupsTest, TheMovieDbFindsSearchesAndFetchesDetails) {
  // Answers with a movie and a TV entry at once, so the media type has to decide: "tv" must take
  // 1396 and not 603.
  fake.on("GET", "/3/find/{}",
          FakeResponse{200, R"({"movie_results": [{"id": 603}], "tv_results": [{"id": 1396}], "person_results": []})",
                       "application/json"});
  // Two matches; the lookup takes the first, 603.
  fake.on("GET", "/3/search/movie", FakeResponse{200, R"({"results": [{"id": 603}, {"id": 604}]})"});
  fake.on("GET", "/3/tv/1396", FakeResponse{200, R"({"id": 1396, "name": "Breaking Bad"})"});
  fake.on("GET", "/3/movie/603", FakeResponse{200, R"({"id": 603, "imdb_id": "tt0133093", "title": "The Matrix"})"});
  // The bed points every service at the fake, so the public page addresses start with its address
  // as well.
  const std::string web = fake.url();
  struct Case {
    std::string name, thetvdb_id, imdb_id, title, year, media_type;
    std::string first_path;
    Fields first_query;
    Json answer;
    std::string details_path;
  };
  // Each lookup takes two steps: find or search yields the id, then the details are fetched with
  // it. Ids passed by the caller come back as the strings they were. In the title case the caller
  // has no IMDb id, and tt0133093 is taken from the details.
  const Case cases[] = {
      {"both ids: TheTVDB, and the TV entry",
       "81189",
       "tt0903747",
       "Breaking Bad",
       "2008",
       "tv",
       "/3/find/81189",
       {{"api_key", "tmdb-key-abcdef"}, {"external_source", "tvdb_id"}},
       {{"rating_key", "200"},
        {"thetvdb_id", "81189"},
        {"imdb_id", "tt0903747"},
        {"themoviedb_url", web + "/tv/1396"},
        {"themoviedb_id", 1396}},
       "/3/tv/1396"},
      {"imdb id",
       "",
       "tt0903747",
       "",
       "",
       "tv",
       "/3/find/tt0903747",
       {{"api_key", "tmdb-key-abcdef"}, {"external_source", "imdb_id"}},
       {{"rating_key", "200"},
        {"thetvdb_id", ""},
        {"imdb_id", "tt0903747"},
        {"themoviedb_url", web + "/tv/1396"},
        {"themoviedb_id", 1396}},
       "/3/tv/1396"},
      {"title and year",
       "",
       "",
       "The Matrix",
       "1999",
       "movie",
       "/3/search/movie",
       {{"api_key", "tmdb-key-abcdef"}, {"query", "The Matrix"}, {"year", "1999"}},
       {{"rating_key", "200"},
        {"thetvdb_id", ""},
        {"imdb_id", "tt0133093"},
        {"themoviedb_url", web + "/movie/603"},
        {"themoviedb_id", 603}},
       "/3/movie/603"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_lookups();
    fake.clear_requests();
    EXPECT_EQ(nh::lookup_themoviedb_by_id("200", c.thetvdb_id, c.imdb_id, c.title, c.year, c.media_type), c.answer);
    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, c.first_path);
    // external_source tells the service which kind of id the path holds: tvdb_id for 81189,
    // imdb_id for tt0903747. A title search sends the title and year instead.
    EXPECT_EQ(requests[0].query, c.first_query);
    EXPECT_EQ(requests[1].path, c.details_path);
    EXPECT_EQ(requests[1].query, (Fields{{"api_key", "tmdb-key-abcdef"}}));
    const Json stored = rows("themoviedb_lookup");
    ASSERT_EQ(stored.size(), 1u);
    // The row keeps the details document, whose id is at the top level, and not the find or search
    // answer.
    EXPECT_EQ(Json::parse(stored[0]["themoviedb_json"].get<std::string>())["id"], c.answer["themoviedb_id"]);

    fake.clear_requests();
    const Json again = nh::lookup_themoviedb_by_id("200", c.thetvdb_id, c.imdb_id, c.title, c.year, c.media_type);
    EXPECT_EQ(again["themoviedb_id"], c.answer["themoviedb_id"]);
    EXPECT_EQ(again["themoviedb_url"], c.answer["themoviedb_url"]);
    // Neither step is repeated once the row exists.
    EXPECT_EQ(fake.request_count(), 0u);
  }
  fake.clear_requests();
  // A title without a year is not enough for a search. Key 201 has no row, so the empty answer
  // cannot come from the cache.
  EXPECT_EQ(nh::lookup_themoviedb_by_id("201", "", "", "The Matrix", "", "movie"), Json::object());
  EXPECT_EQ(fake.request_count(), 0u);
}

// The table holds one row per TheMovieDB id, and its rating key is that of the item looked up
// last.
TEST_F(MetadataLookupsTest, TheRowFollowsTheItemLookedUpLast) {
  fake.on("GET", "/3/find/{}", FakeResponse{200, R"({"tv_results": [{"id": 1396}]})"});
  fake.on("GET", "/3/tv/1396", FakeResponse{200, R"({"id": 1396})"});
  EXPECT_EQ(nh::lookup_themoviedb_by_id("10", "81189")["themoviedb_id"], 1396);
  // Key 11 resolves to the same show, so its result takes over the row that key 10 had just
  // written.
  EXPECT_EQ(nh::lookup_themoviedb_by_id("11", "81189")["themoviedb_id"], 1396);
  Json stored = rows("themoviedb_lookup");
  ASSERT_EQ(stored.size(), 1u);
  // The column gives the number 11 although the key was passed as text.
  EXPECT_EQ(stored[0]["rating_key"], 11);
  // Two finds: the cache is searched by rating key, so the row of key 10 did not help key 11.
  EXPECT_EQ(fake.count("GET", "/3/find/{}"), 2u);
  // The first item is no longer cached and is asked for again.
  EXPECT_EQ(nh::lookup_themoviedb_by_id("10", "81189")["rating_key"], "10");
  EXPECT_EQ(fake.count("GET", "/3/find/{}"), 3u);
  stored = rows("themoviedb_lookup");
  ASSERT_EQ(stored.size(), 1u);
  // The row has moved back to key 10, again without a second row appearing.
  EXPECT_EQ(stored[0]["rating_key"], 10);
}

TEST_F(MetadataLookupsTest, UnparsableCachedDetailsAreFetchedAndStoredAgain) {
  fake.on("GET", "/3/tv/1396", FakeResponse{200, R"({"id": 1396, "name": "Breaking Bad"})"});
  struct Case {
    std::string name;
    Json stored_id;  // themoviedb_id of the damaged row
  };
  // The damaged row can clash with the new one by id, have no id at all, or hold the id of
  // something else. All three must end as a single row with id 1396.
  const Case cases[] = {{"same id", 1396}, {"no id", nullptr}, {"another id", 77}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_lookups();
    fake.clear_requests();
    // The id is bound as a parameter, so the null case stores an SQL NULL.
    exec("INSERT INTO themoviedb_lookup (rating_key, themoviedb_id, themoviedb_json) VALUES (20, ?, 'not json')",
         Json::array({c.stored_id}));
    // "show" leads to the tv address, as "episode" does further down. The result is the details
    // document itself and not the summary that the lookup by id returns.
    const Json details = nh::get_themoviedb_info("20", "show", "1396");
    EXPECT_EQ(details, (Json{{"id", 1396}, {"name", "Breaking Bad"}}));
    EXPECT_EQ(fake.count("GET", "/3/tv/1396"), 1u);
    const Json stored = rows("themoviedb_lookup");
    // Shows that the damaged row was replaced: writing by id alone would leave the row with 77
    // next to the new one.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["rating_key"], 20);
    EXPECT_EQ(stored[0]["themoviedb_id"], 1396);
    // The insert above gave no address, so this value was written together with the fetched
    // details.
    EXPECT_EQ(stored[0]["themoviedb_url"], fake.url() + "/tv/1396");
    // Now parsable: answered from the cache.
    EXPECT_EQ(nh::get_themoviedb_info("20", "episode", "1396"), details);
    // The second call added no request, although it named another media type.
    EXPECT_EQ(fake.request_count(), 1u);
  }
}

TEST_F(MetadataLookupsTest, MusicBrainzStrictSearchPerKind) {
  // Each kind has its own path and its own list name in the answer, so a mix-up of kinds finds no
  // match.
  fake.on("GET", "/ws/2/artist", FakeResponse{200, R"({"artists": [{"id": "a-1", "name": "GnR"}]})"});
  fake.on("GET", "/ws/2/release", FakeResponse{200, R"({"releases": [{"id": "r-1"}]})"});
  fake.on("GET", "/ws/2/recording", FakeResponse{200, R"({"recordings": [{"id": "t-1"}]})"});
  // The expected User-Agent names the program, its release and the project's site.
  const std::string agent =
      "Kestrune/" + std::string(common::RELEASE) + " ( " + service_urls::base(Service::project_site) + " )";
  struct Case {
    std::string kind, artist, release, recording, tracks, tnum;
    std::string query, id;
  };
  // Terms are quoted phrases joined by AND. Quotes and backslashes inside a value get a backslash,
  // so AC\DC is sent as AC\\DC; otherwise a quote in a name would end its phrase early. A value
  // left empty adds no term: the release case has tracks but no tnum.
  const Case cases[] = {
      {"artist", "Guns \"N\" Roses", "", "", "", "", R"(artist:"Guns \"N\" Roses")", "a-1"},
      {"release", "AC\\DC", "Back in Black", "", "10", "",
       R"(artist:"AC\\DC" AND release:"Back in Black" AND tracks:"10")", "r-1"},
      {"recording", "A", "B", "It's \"C\"", "12", "3",
       R"(artist:"A" AND release:"B" AND recording:"It's \"C\"" AND tracks:"12" AND tnum:"3")", "t-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The case before has just sent a request, so without the reset this one would wait for the
    // clock.
    nh::reset_musicbrainz_pacing();
    fake.clear_requests();
    clear_lookups();
    const Json fresh = nh::lookup_musicbrainz_info(c.kind, "300", c.artist, c.release, c.recording, c.tracks, c.tnum);
    // The page address is the base, the kind and the id: the artist case ends in /artist/a-1.
    EXPECT_EQ(fresh, (Json{{"rating_key", "300"},
                           {"musicbrainz_url", fake.url() + "/" + c.kind + "/" + c.id},
                           {"musicbrainz_type", c.kind},
                           {"musicbrainz_id", c.id}}));
    ASSERT_EQ(fake.request_count(), 1u);
    const auto request = fake.requests()[0];
    EXPECT_EQ(request.path, "/ws/2/" + c.kind);
    // The limit of 1 asks for the best match alone.
    EXPECT_EQ(request.query, (Fields{{"query", c.query}, {"fmt", "json"}, {"limit", "1"}}));
    EXPECT_EQ(request.header("User-Agent"), agent);
    const Json stored = rows("musicbrainz_lookup");
    ASSERT_EQ(stored.size(), 1u);
    // The row keeps the matched entry, not the list around it, so its id can be read directly.
    EXPECT_EQ(Json::parse(stored[0]["musicbrainz_json"].get<std::string>())["id"], c.id);

    // The repeat passes only the artist. The row is found by the item's key, so the other search
    // terms play no part, and the cached answer carries no rating_key.
    EXPECT_EQ(nh::lookup_musicbrainz_info(c.kind, "300", c.artist),
              (Json{{"musicbrainz_id", c.id},
                    {"musicbrainz_url", fake.url() + "/" + c.kind + "/" + c.id},
                    {"musicbrainz_type", c.kind}}));
    EXPECT_EQ(fake.request_count(), 1u);
  }
}

TEST_F(MetadataLookupsTest, MusicBrainzRequestsAreASecondApart) {
  fake.on("GET", "/ws/2/artist", FakeResponse{200, R"({"artists": [{"id": "a-1"}]})"});
  // The first request after the reset goes out at once and starts the interval.
  EXPECT_FALSE(nh::lookup_musicbrainz_info("artist", "40", "One").empty());
  Json second;
  // The second lookup blocks on the manual clock, so it needs its own thread while this one moves
  // the clock. It uses another key, because key 40 is cached by now and would send nothing.
  std::thread worker([&] { second = nh::lookup_musicbrainz_info("artist", "41", "Two"); });
  // The deadline is in real time: if the worker does not wait as expected, the test fails after 20
  // seconds instead of hanging.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (manual_clock->waiters() < 1 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // These are EXPECT and not ASSERT, because returning before the join would destroy a running
  // std::thread, which terminates the program.
  EXPECT_EQ(manual_clock->waiters(), 1);
  // The worker waits before it sends, so the fake has still seen only the first request.
  EXPECT_EQ(fake.request_count(), 1u);
  // One second is all it takes to release the waiting request.
  manual_clock->advance(std::chrono::seconds(1));
  // The join comes before "second" is read, since the worker writes it without a lock.
  worker.join();
  EXPECT_EQ(fake.request_count(), 2u);
  EXPECT_EQ(second["rating_key"], "41");
}

TEST_F(MetadataLookupsTest, MusicBrainzFailuresAnswerNothingAndStoreNothing) {
  VERBOSE = true;
  const int closed = closed_port();
  struct Case {
    std::string name;
    std::optional<FakeResponse> response;  // nothing: the service's port is closed
    std::string kind;
    std::string level, line;
  };
  // The two cases with status 500 look for different lines of the same failure: the error itself,
  // and the service's text at DEBUG level. An answer of the wrong shape is an error, while an
  // empty list is a valid answer without a match and gives a warning.
  const Case cases[] = {
      {"closed port", std::nullopt, "artist", "ERROR",
       "Kestrune NotificationHandler :: Unable to connect to remote host. Check if the remote host is up and running."},
      {"server error", FakeResponse{500, "boom"}, "artist", "ERROR",
       "Kestrune NotificationHandler :: Request raised a HTTP error: [500] Internal Server Error (remote server "
       "error)."},
      {"server message", FakeResponse{500, "boom"}, "artist", "DEBUG",
       "Kestrune NotificationHandler :: Request response: boom"},
      {"not json", FakeResponse{200, "not json"}, "artist", "ERROR",
       "Kestrune NotificationHandler :: Response returned invalid JSON data"},
      {"another shape", FakeResponse{200, R"({"artists": 3})"}, "artist", "ERROR",
       "Kestrune NotificationHandler :: Response returned unexpected JSON data"},
      {"not an object", FakeResponse{200, R"([1, 2])"}, "artist", "ERROR",
       "Kestrune NotificationHandler :: Response returned unexpected JSON data"},
      {"no match", FakeResponse{200, R"({"artists": []})"}, "artist", "WARNING",
       "Kestrune NotificationHandler :: No match found on MusicBrainz."},
      {"another kind", FakeResponse{200, R"({"labels": [{"id": "l"}]})"}, "label", "WARNING",
       "Kestrune NotificationHandler :: No match found on MusicBrainz."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nh::reset_musicbrainz_pacing();
    // Set anew in every case, because the first one leaves the service on the closed port.
    service_urls::set_base(Service::musicbrainz,
                           c.response ? fake.url() : "http://127.0.0.1:" + std::to_string(closed));
    if (c.response) fake.on("GET", "/ws/2/" + c.kind, *c.response);
    // Key 300 can serve all cases because none of them stores a row that would answer the next.
    EXPECT_EQ(nh::lookup_musicbrainz_info(c.kind, "300", "Artist"), Json::object());
    EXPECT_TRUE(logged(c.level, c.line)) << log_text();
    EXPECT_TRUE(rows("musicbrainz_lookup").empty());
  }
  // The fake was ready to answer for "label", yet nothing was sent: an unknown kind is turned away
  // before the request.
  EXPECT_EQ(fake.count("GET", "/ws/2/label"), 0u);
}

TEST_F(MetadataLookupsTest, TvmazeAndTheMovieDbFailuresAnswerNothing) {
  fake.on("GET", "/lookup/shows", FakeResponse{404, "not found"});
  // The find succeeds but its TV list is empty, so there is no id to fetch details for.
  fake.on("GET", "/3/find/{}", FakeResponse{200, R"({"tv_results": []})"});
  // The request succeeds, but a show without an id counts as not found.
  fake.on("GET", "/singlesearch/shows", FakeResponse{200, R"({"name": "no id"})"});
  EXPECT_EQ(nh::lookup_tvmaze_by_id("1", "81189"), Json::object());
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune NotificationHandler :: Request raised a HTTP error: [404] Not Found (local "
                     "client error)."));
  EXPECT_EQ(nh::lookup_tvmaze_by_id("1", "", "", "Title"), Json::object());
  EXPECT_EQ(nh::lookup_themoviedb_by_id("1", "81189"), Json::object());
  // Now the find yields 5 and the details fail. The lookup drops the id it already has and answers
  // with nothing.
  fake.on("GET", "/3/find/{}", FakeResponse{200, R"({"tv_results": [{"id": 5}]})"});
  fake.on("GET", "/3/tv/5", FakeResponse{503, "busy"});
  EXPECT_EQ(nh::lookup_themoviedb_by_id("1", "81189"), Json::object());
  // After all these failures both caches are still empty, so a later call gets a new chance.
  EXPECT_TRUE(rows("tvmaze_lookup").empty());
  EXPECT_TRUE(rows("themoviedb_lookup").empty());
}

class LookupInfoTest : public MetadataLookupsTest {
 protected:
  // Starts from 1 TVmaze, 2 TheMovieDB and 1 MusicBrainz rows. Key 200 is in two tables, while 100
  // and 300 are in one each, so a deletion by key can be told from a deletion by service.
  void seed() {
    clear_lookups();
    exec("INSERT INTO tvmaze_lookup (rating_key, tvmaze_id) VALUES (200, 169)");
    exec("INSERT INTO themoviedb_lookup (rating_key, themoviedb_id) VALUES (200, 1396)");
    exec("INSERT INTO themoviedb_lookup (rating_key, themoviedb_id) VALUES (100, 603)");
    exec("INSERT INTO musicbrainz_lookup (rating_key, musicbrainz_id) VALUES (300, 'a-1')");
  }
  std::size_t count(const std::string& table) { return rows(table).size(); }
};

TEST_F(LookupInfoTest, CachedIdsOfAnItem) {
  seed();
  const Json show{{"tvmaze_id", 169}, {"themoviedb_id", 1396}, {"musicbrainz_id", ""}};
  // An id that is not cached is an empty string, so the three keys are present in every answer.
  const Json none{{"tvmaze_id", ""}, {"themoviedb_id", ""}, {"musicbrainz_id", ""}};
  struct Case {
    std::string name, rating_key;
    Json metadata, answer;
  };
  // A rating key of digits is used directly. An empty one or "x" falls back to the metadata, where
  // a season gives its parent_rating_key and an episode its grandparent_rating_key, both 200 here;
  // the key may be text or a number. "photo" yields nothing even though key 200 has rows.
  const Case cases[] = {
      {"digit key", "200", nullptr, show},
      {"show's own key", "", {{"media_type", "show"}, {"rating_key", "200"}}, show},
      {"season reads its show",
       "",
       {{"media_type", "season"}, {"rating_key", "201"}, {"parent_rating_key", "200"}},
       show},
      {"episode reads its show",
       "x",
       {{"media_type", "episode"},
        {"rating_key", "202"},
        {"parent_rating_key", "201"},
        {"grandparent_rating_key", 200}},
       show},
      {"movie",
       "",
       {{"media_type", "movie"}, {"rating_key", 100}},
       {{"tvmaze_id", ""}, {"themoviedb_id", 603}, {"musicbrainz_id", ""}}},
      {"artist",
       "",
       {{"media_type", "artist"}, {"rating_key", "300"}},
       {{"tvmaze_id", ""}, {"themoviedb_id", ""}, {"musicbrainz_id", "a-1"}}},
      {"never looked up", "999", nullptr, none},
      {"no key", "", nullptr, none},
      {"unknown type", "", {{"media_type", "photo"}, {"rating_key", "200"}}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DataFactory().get_lookup_info(c.rating_key, c.metadata), c.answer);
  }
}

TEST_F(LookupInfoTest, DeletingCachedLookups) {
  struct Case {
    std::string name, rating_key, service;
    bool delete_all;
    // Three outcomes: true for a deletion that ran, even if it matched no row, false for a missing
    // key, and no value for a service that is not known.
    std::optional<bool> answer;
    std::size_t tvmaze, themoviedb, musicbrainz;  // rows left
    std::string line;
  };
  // A rating key takes precedence over the service: key 200 with "musicbrainz" removes its TVmaze
  // row and one of the two TheMovieDB rows, leaving 0, 1, 1, and the MusicBrainz row of key 300
  // stays. With the flag, the service name selects one table. A name that is not known deletes
  // nothing, so the counts stay 1, 2, 1.
  const Case cases[] = {
      {"no key, no flag", "", "tvmaze", false, false, 1, 2, 1,
       "Kestrune DataFactory :: Unable to delete lookup info: rating_key not provided."},
      {"by key, every table", "200", "musicbrainz", false, true, 0, 1, 1,
       "Kestrune DataFactory :: Deleting lookup info for rating_key 200 from the database."},
      {"by key without rows", "999", "", false, true, 1, 2, 1,
       "Kestrune DataFactory :: Deleting lookup info for rating_key 999 from the database."},
      {"all of one service", "", "TVmaze", true, true, 0, 2, 1,
       "Kestrune DataFactory :: Deleting all lookup info for 'TVmaze' from the database."},
      {"all of another", "", "TheMovieDB", true, true, 1, 0, 1,
       "Kestrune DataFactory :: Deleting all lookup info for 'TheMovieDB' from the database."},
      {"all of music", "", "musicbrainz", true, true, 1, 2, 0,
       "Kestrune DataFactory :: Deleting all lookup info for 'musicbrainz' from the database."},
      {"another name", "", "tvmaze_lookup; --", true, std::nullopt, 1, 2, 1,
       "Kestrune DataFactory :: Unable to delete lookup info: invalid service 'tvmaze_lookup; --' provided."},
      {"flag without service", "", "", true, std::nullopt, 1, 2, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case needs the full set of rows, because the one before may have deleted some.
    seed();
    EXPECT_EQ(DataFactory().delete_lookup_info(c.rating_key, c.service, c.delete_all), c.answer);
    EXPECT_EQ(count("tvmaze_lookup"), c.tvmaze);
    EXPECT_EQ(count("themoviedb_lookup"), c.themoviedb);
    EXPECT_EQ(count("musicbrainz_lookup"), c.musicbrainz);
    // The case without a service has no line to look for, so its log goes unchecked.
    if (!c.line.empty()) {
      EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
    }
  }
}

}  // namespace
}  // namespace vornix::test
