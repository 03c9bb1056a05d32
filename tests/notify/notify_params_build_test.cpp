// The notification parameter builders over the fake media server's library,
// the golden session records as stream data, the live-session store, the
// outside lookups and the poster hosts (all on one recording fake).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fakes/plex_fakes.h"
#include "hosting_test_bed.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/image_hash.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/notification_handler_params.h"

namespace vornix::test {
namespace {

namespace nh = notification_handler;

// Parses the fixture anew on each call, so a test can change its copy without affecting another.
Json golden(const std::string& name) { return Json::parse(fixture("golden." + name + ".json")); }

// An episode of season 201 with its own index, as the media server answers it.
std::string episode_xml(const std::string& key, const std::string& index) {
  // The index is the part the grouped season case depends on, since it supplies the numbers that
  // are joined into ranges. The key appears both as ratingKey and in the path.
  return R"(<?xml version="1.0" encoding="UTF-8"?><MediaContainer size="1" librarySectionID="2">)"
         R"(<Video ratingKey=")" +
         key + R"(" key="/library/metadata/)" + key +
         R"(" parentRatingKey="201" grandparentRatingKey="200" type="episode" title="Episode )" + index +
         R"(" grandparentTitle="Fixture Show" parentTitle="Season 1" index=")" + index +
         R"(" parentIndex="1" duration="2700000" addedAt="1700002000"/></MediaContainer>)";
}

// Connects the parameter builders to the fake media server and holds the helpers that the tests
// share. The identifier set here is the one that reappears in the expected web links.
class NotifyParamsBuild : public HostingTestBed {
 protected:
  void SetUp() override {
    HostingTestBed::SetUp();
    set("PMS_URL", pms.url());
    set("PMS_TOKEN", kOwnerToken);
    set("PMS_IDENTIFIER", kMachineIdentifier);
    set("PMS_UPDATE_CHANNEL", "public");
  }

  // The stored value's Json form, date values as their text.
  static Json at(const NotifyParameters& params, const std::string& name) {
    // A name that is not there yields a marker text, so a case can demand absence, and an absent
    // name cannot be mistaken for an empty or null value.
    return params.contains(name) ? notify_value_json(*params.find(name)) : Json("<absent>");
  }
  // Compares only the names listed in want, so a case states what it is about and other parameters
  // may change without breaking it.
  static void expect_values(const NotifyParameters& params, const Json& want) {
    for (const auto& [name, value] : want.items()) EXPECT_EQ(at(params, name), value) << name;
  }
  Json metadata(const std::string& name) { return golden("metadata_details." + name); }
  // The golden session record, started ten minutes before the bed's now.
  Json stream(const std::string& name) {
    Json record = golden("session_record." + name);
    // With now fixed and no paused time, the stream duration is exactly 600 seconds, or 10
    // minutes, wherever it is not set to zero by the event.
    record["started"] = kNow - 600;
    record["paused_counter"] = 0;
    return record;
  }
  void add_live(std::int64_t session_key, std::int64_t user_id, const std::string& location, int bandwidth,
                const std::string& decision) {
    // The session is created first and then updated, because the location, the bandwidth and the
    // decision are what the stream counts are made from. The decision "copy" is counted as a
    // direct stream.
    const auto id = add_session(LiveSession{.session_key = session_key, .user_id = user_id});
    MonitorDatabase(db_path).action(
        "UPDATE sessions SET location = ?, bandwidth = ?, transcode_decision = ? WHERE id = ?",
        Json::array({location, bandwidth, decision, id}));
  }

  FakeMediaServer pms;
};

// The three sessions give the counts used below. The bandwidths 4000, 1000 and 500 add up to 5500,
// of which 500 is wan; two streams are lan and one is wan. User 2 owns keys 11 and 13, hence two
// user streams, one of them a transcode and one a direct stream. On a stop, key 11 is left out,
// which leaves two streams, one for the user, and no transcode.
TEST_F(NotifyParamsBuild, MediaEventsFromTheFixtures) {
  // Live sessions: the episode's own row (key 11, user 2) and two more.
  // Season 201 gets episodes 3 and 5 beside the library's 1 and 2.
  add_live(11, 2, "lan", 4000, "transcode");
  add_live(12, 1, "lan", 1000, "direct play");
  add_live(13, 2, "wan", 500, "copy");
  pms.on("GET", "/library/metadata/206", xml_response(episode_xml("206", "3")), {.query = {{"includeMarkers", "1"}}});
  pms.on("GET", "/library/metadata/207", xml_response(episode_xml("207", "5")), {.query = {{"includeMarkers", "1"}}});

  Json past_end = stream("episode_transcode");
  // Progress is not capped at the duration. 3000 seconds of 2700 leave -300, which is -5 minutes,
  // and 3000 / 2700 gives 111 percent.
  past_end["view_offset"] = "3000000";  // the episode lasts 2700000 ms
  Json trailer = metadata("clip");
  trailer["extra_type"] = "1";
  // A stored row with the full session record packed into one text field. The row's own values
  // win, so view_offset is 60000 and not the record's 810000, while title and user are filled from
  // the record. The packed text itself must not show up as a parameter. Since no live session has
  // key 77, the stop has nothing to leave out and still counts three streams.
  Json row{{"id", 5},
           {"session_key", "77"},
           {"stopped", 1699999999},
           {"view_offset", 60000},
           {"rating_key", "202"},
           {"raw_stream_info", stream("episode_transcode").dump()}};

  // Each row fills either session or timeline and leaves the other null: playback events bring a
  // session, and events about library items bring the item.
  struct Case {
    const char* name;
    const char* action;
    Json session, timeline, kwargs;
    Json want;
  };
  // In the first row, 810000 ms is 810 seconds or 13.5 minutes, which becomes 14, and the
  // remaining minutes are 45 - 14 = 31. The clock text does not round, so it says 00:13. In the
  // movie row the rating of 7.5 becomes 75 as a critic rating. In the grouped season, keys 202 and
  // 203 are episodes 1 and 2 and the added ones are 3 and 5, which gives "1-3,5"; key 999 leads to
  // no episode, so the count is 4 and not 5.
  const Case cases[] = {
      {"on_play starts at zero",
       "on_play",
       stream("episode_transcode"),
       nullptr,
       Json::object(),
       {{"stream_duration", 0},
        {"stream_duration_sec", 0},
        {"streams", 3},
        {"user_streams", 2},
        {"lan_streams", 2},
        {"wan_streams", 1},
        {"total_bandwidth", 5500},
        {"wan_bandwidth", 500},
        {"transcodes", 1},
        {"direct_plays", 1},
        {"direct_streams", 1},
        {"user_transcodes", 1},
        {"user_direct_streams", 1},
        {"transcode_decision", "Transcode"},
        {"year", "2018"},
        {"user", "friend_one"},
        {"ip_address", "192.168.1.50"},
        {"title", "Fixture Show - Pilot"},
        {"show_name", "Fixture Show"},
        {"episode_name", "Pilot"},
        {"season_num", "1"},
        {"season_num00", "01"},
        {"episode_num00", "01"},
        {"view_offset", "810000"},
        {"progress_duration_sec", 810},
        {"progress_duration", 14},
        {"duration_sec", 2700},
        {"duration", 45},
        {"remaining_duration_sec", 1890},
        {"remaining_duration", 31},
        {"progress_percent", 30},
        {"progress_time", "00:13"},
        {"duration_time", "00:45"},
        {"release_date", "2018-01-10"},
        {"plex_url",
         "https://app.plex.tv/desktop#!/server/fake-pms-machine-id/details?key=%2Flibrary%2Fmetadata%2F202"},
        {"action", "play"}}},
      {"on_stop leaves its own stream out, also while its row exists",
       "on_stop",
       stream("episode_transcode"),
       nullptr,
       Json::object(),
       {{"streams", 2}, {"user_streams", 1}, {"transcodes", 0}, {"stream_duration_sec", 600}, {"stream_duration", 10}}},
      {"on_created counts every session and has no address",
       "on_created",
       nullptr,
       metadata("movie"),
       Json::object(),
       {{"user_streams", 3},
        {"streams", 3},
        {"ip_address", "N/A"},
        {"season_num", "0"},
        {"season_num00", "00"},
        {"episode_num", "0"},
        {"view_offset", 0},
        {"critic_rating", 75},
        {"audience_rating", 81},
        {"rating", "7.5"},
        {"directors", "Ada Example, Ada Example"}}},
      {"a track links to its album",
       "on_play",
       stream("track"),
       nullptr,
       Json::object(),
       {{"plex_url",
         "https://app.plex.tv/desktop#!/server/fake-pms-machine-id/details?key=%2Flibrary%2Fmetadata%2F301"},
        {"media_type", "track"}}},
      {"a grouped season",
       "on_created",
       nullptr,
       metadata("season"),
       Json{{"child_keys", {"202", "203", "206", "207", "999"}}},
       {{"episode_num", "1-3,5"},
        {"episode_num00", "01-03,05"},
        {"track_num", "1-3,5"},
        {"episode_count", 4},
        {"season_count", 1},
        {"season_num", "1"},
        {"season_num00", "01"},
        {"show_name", "Fixture Show"},
        {"season_name", "Season 1"},
        {"episode_name", ""}}},
      {"progress past the end",
       "on_pause",
       past_end,
       nullptr,
       Json::object(),
       {{"remaining_duration_sec", -300}, {"remaining_duration", -5}, {"progress_percent", 111}}},
      {"a trailer clip",
       "on_created",
       nullptr,
       trailer,
       Json::object(),
       {{"extra_type", "trailer"}, {"poster_thumb", "/library/metadata/700/thumb/1700007000"}}},
      {"a live-session row with its record",
       "on_stop",
       row,
       nullptr,
       Json::object(),
       {{"session_key", "77"},
        {"id", 5},
        {"stopped_unixtime", 1699999999},
        {"view_offset", 60000},
        {"progress_duration_sec", 60},
        {"title", "Fixture Show - Pilot"},
        {"user", "friend_one"},
        {"raw_stream_info", "<absent>"},
        {"streams", 3}}},
      {"live TV",
       "on_play",
       stream("live"),
       nullptr,
       Json::object(),
       {{"live", 1}, {"channel_title", "Fake One HD"}, {"media_type", "episode"}, {"secure", 0}, {"year", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto params = nh::build_media_notify_params(c.action, c.session, c.timeline, false, c.kwargs);
    expect_values(params, c.want);
    // An unknown name in a media text is to be treated as empty text. The server builder below has
    // the other setting, absent.
    EXPECT_EQ(params.missing(), NotifyParameters::Missing::empty_text);
  }
}

TEST_F(NotifyParamsBuild, InstantsInTheLocalZoneDurationsAndUnixTimesNot) {
  set("DATE_FORMAT", "YYYY-MM-DD");
  set("TIME_FORMAT", "HH:mm");
  // The start is a number and the added time is a text, so both forms of a Unix time pass through
  // the zone conversion.
  Json record = stream("episode_transcode");
  record["started"] = 1688000000;  // 2023-06-29 00:53:20 UTC, summer time in Berlin
  record["added_at"] = "1688000000";
  struct Case {
    const char* zone;
    const char* started_timestamp;
    const char* added_date;
  };
  // The same instant is read in four zones. New York is four hours behind UTC in June, so 00:53
  // becomes 20:53 of the day before, and it is the one row in which the date changes as well.
  const Case cases[] = {
      {"UTC", "00:53", "2023-06-29"},
      {"Australia/Brisbane", "10:53", "2023-06-29"},
      {"Europe/Berlin", "02:53", "2023-06-29"},
      {"America/New_York", "20:53", "2023-06-28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    use_time_zone(c.zone);
    const auto params = nh::build_media_notify_params("on_pause", record, nullptr);
    // The last four values must be the same in every zone. The release date is a calendar date
    // without a time, and shifting it would move it to another day west of UTC.
    expect_values(params, {{"started_timestamp", c.started_timestamp},
                           {"added_date", c.added_date},
                           {"started_unixtime", 1688000000},
                           {"stream_duration_sec", kNow - 1688000000},
                           {"progress_time", "00:13"},
                           {"release_date", "2018-01-10"}});
  }
  // The stream time is a length that is written with a clock format. If it were treated as an
  // instant, Brisbane would add ten hours to it.
  use_time_zone("UTC");
  const std::string utc_stream_time = at(nh::build_media_notify_params("on_pause", record, nullptr), "stream_time");
  use_time_zone("Australia/Brisbane");
  EXPECT_EQ(at(nh::build_media_notify_params("on_pause", record, nullptr), "stream_time"), utc_stream_time);
  // "now" and the play's own times share the zone.
  const auto now = nh::build_media_notify_params("on_play", stream("episode_transcode"), nullptr);
  // The bed's now is 22:13 UTC, which is 08:13 on the next day in Brisbane, and the play started
  // ten minutes earlier. The utctime value stays at UTC whatever the zone.
  EXPECT_EQ(at(now, "timestamp"), "08:13");
  EXPECT_EQ(at(now, "started_timestamp"), "08:03");
  EXPECT_EQ(at(now, "current_hour"), 8);
  EXPECT_EQ(at(now, "utctime"), "2023-11-14T22:13:20");
}

TEST_F(NotifyParamsBuild, AnUnreadableValueIsLeftEmptyAlone) {
  Json item = metadata("episode");
  // Two fields are made unreadable in an otherwise good item. The rest, such as updated_date and
  // the title, must still be built. The first field feeds both release_date and air_date, so both
  // end up empty.
  item["originally_available_at"] = "the tenth";
  item["added_at"] = "yesterday";
  const auto params = nh::build_media_notify_params("on_created", nullptr, item);
  expect_values(params, {{"release_date", ""},
                         {"air_date", ""},
                         {"added_date", ""},
                         {"updated_date", "2023-11-14"},
                         {"title", "Fixture Show - Pilot"}});
  EXPECT_TRUE(logged("WARNING", "Unable to read release_date 'the tenth' of rating_key 202; the value is left empty."));
  EXPECT_TRUE(logged("WARNING", "Unable to read added_date 'yesterday' of rating_key 202; the value is left empty."));

  // When the packed record cannot be decoded, the parameter stays in the result with an empty
  // value, whereas a readable record removes it. The row's own user and session key are still
  // used.
  Json row{{"session_key", "77"}, {"rating_key", "202"}, {"raw_stream_info", "{oops"}, {"user", "bob"}};
  const auto from_row = nh::build_media_notify_params("on_play", row, nullptr);
  expect_values(from_row, {{"raw_stream_info", ""}, {"username", "bob"}, {"session_key", "77"}, {"streams", 0}});
  EXPECT_TRUE(logged("WARNING", "Unable to read raw_stream_info '{oops' of rating_key 202; the value is left empty."));
}

TEST_F(NotifyParamsBuild, OutsideIdsAndLinksFromTheGuids) {
  // The outside services share the address of the one fake, so the expected links differ in their
  // paths alone.
  const std::string web = fake.url();
  struct Case {
    const char* media_type;
    Json item;  // over {media_type, rating_key}
    Json want;
  };
  // The rows show how the id is cut out of a guid: the query part is dropped, and so is whatever
  // follows the first slash, so 81189/1/2 gives 81189. The media type then picks the path, movie
  // or series for TheTVDB and movie or tv for TheMovieDB, while an artist gets no TheMovieDB link
  // at all. The episode row has no outside id of its own and takes those of its show from
  // grandparent_guids.
  const Case cases[] = {
      {"movie",
       {{"guid", "com.plexapp.agents.imdb://tt0111161?lang=en"}},
       {{"imdb_id", "tt0111161"},
        {"imdb_url", web + "/title/tt0111161"},
        {"trakt_url", web + "/search/imdb/tt0111161"},
        {"simkl_url", web + "/redirect?to=Simkl&imdb=tt0111161"}}},
      {"movie",
       {{"guid", "com.plexapp.agents.thetvdb://123/1?lang=en"}},
       {{"thetvdb_id", "123"},
        {"thetvdb_url", web + "/dereferrer/movie/123"},
        {"trakt_url", web + "/search/tvdb/123?id_type=show"},
        {"simkl_url", web + "/redirect?to=Simkl&tvdb=123"}}},
      {"show",
       {{"guid", "com.plexapp.agents.thetvdb://81189?lang=en"}},
       {{"thetvdb_id", "81189"}, {"thetvdb_url", web + "/dereferrer/series/81189"}}},
      {"show",
       {{"guid", "com.plexapp.agents.thetvdbdvdorder://81189/1/2?lang=en"}},
       {{"thetvdb_id", "81189"},
        {"thetvdb_url", web + "/dereferrer/series/81189"},
        {"trakt_url", web + "/search/tvdb/81189?id_type=show"}}},
      {"movie",
       {{"guid", "com.plexapp.agents.themoviedb://603?lang=en"}},
       {{"themoviedb_id", "603"},
        {"themoviedb_url", web + "/movie/603"},
        {"trakt_url", web + "/search/tmdb/603?id_type=movie"},
        {"simkl_url", web + "/redirect?to=Simkl&tmdb=603"}}},
      {"show",
       {{"guid", "com.plexapp.agents.themoviedb://1396/1?lang=en"}},
       {{"themoviedb_id", "1396"},
        {"themoviedb_url", web + "/tv/1396"},
        {"trakt_url", web + "/search/tmdb/1396?id_type=show"},
        {"simkl_url", web + "/redirect?to=Simkl&tmdb=1396&type=show"}}},
      {"artist", {{"guid", "com.plexapp.agents.themoviedb://9?lang=en"}}, {{"themoviedb_url", ""}}},
      {"album",
       {{"guid", "com.plexapp.agents.lastfm://Radiohead/OK%20Computer?lang=en"}},
       {{"lastfm_url", web + "/music/Radiohead/OK%20Computer"}}},
      {"album",
       {{"guid", "plex://album/5d07c0b7403c640290854301"}, {"guids", {"mbid://m-301"}}},
       {{"musicbrainz_id", "m-301"},
        {"musicbrainz_url", web + "/release/m-301"},
        {"plex_id", "5d07c0b7403c640290854301"}}},
      {"artist", {{"guid", "mbid://a-1"}}, {{"musicbrainz_url", web + "/artist/a-1"}}},
      {"show",
       {{"guid", "com.plexapp.agents.hama://anidb-1234?lang=en"}},
       {{"anidb_id", "1234"},
        {"anidb_url", web + "/anime/1234"},
        {"simkl_url", web + "/redirect?to=Simkl&anidb=1234"}}},
      {"episode",
       {{"guid", "plex://episode/abc"}, {"grandparent_guids", {"imdb://tt0000200", "tvdb://200"}}},
       {{"plex_id", "abc"},
        {"imdb_url", web + "/title/tt0000200"},
        {"thetvdb_url", web + "/dereferrer/series/200"},
        {"trakt_url", web + "/search/tvdb/200?id_type=show"}}},
  };
  for (const auto& c : cases) {
    // The table is const, so each item is copied before the shared fields are added.
    Json item = c.item;
    item["media_type"] = c.media_type;
    item["rating_key"] = "42";
    SCOPED_TRACE(item.dump());
    expect_values(nh::build_media_notify_params("on_created", nullptr, item), c.want);
  }

  // The bases are changed after links have already been built, which shows that they are looked up
  // on each build. The base has a path of its own, and the link's path is appended to it.
  service_urls::set_base(Service::imdb_web, "http://127.0.0.1:9/imdb");
  service_urls::set_base(Service::plex_watch, "http://127.0.0.1:9/watch");
  const auto moved = nh::build_media_notify_params("on_created", nullptr, metadata("movie"));
  expect_values(moved, {{"imdb_url", "http://127.0.0.1:9/imdb/title/tt0000100"},
                        {"plex_watch_url", "http://127.0.0.1:9/watch/movie/the-long-test"}});
}

TEST_F(NotifyParamsBuild, LookupsRunWhenOnAndAreCached) {
  // The show reply carries its other ids too, and they match the fixture episode's show.
  fake.on(
      "GET", "/lookup/shows",
      FakeResponse{
          200,
          R"({"id": 169, "url": "https://tvmaze.example/shows/169", "externals": {"thetvdb": 200, "imdb": "tt0000200"}})",
          "application/json"});
  fake.on("GET", "/3/find/{}", FakeResponse{200, R"({"tv_results": [{"id": 1396}]})", "application/json"});
  fake.on("GET", "/3/tv/1396", FakeResponse{200, R"({"id": 1396})", "application/json"});
  set("THEMOVIEDB_APIKEY", "tmdb-key-abcdef");
  const Json episode = metadata("episode");

  // The key is already set here, so the two switches alone decide that nothing is requested.
  fake.clear_requests();
  auto params = nh::build_media_notify_params("on_created", nullptr, episode);
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(at(params, "tvmaze_url"), "");

  set("TVMAZE_LOOKUP", 1);
  set("THEMOVIEDB_LOOKUP", 1);
  params = nh::build_media_notify_params("on_created", nullptr, episode);
  EXPECT_EQ(fake.count("GET", "/lookup/shows"), 1u);
  EXPECT_EQ(fake.count("GET", "/3/find/{}"), 1u);
  // Ids taken from a lookup reply stay numbers, 169 and 1396, while those cut out of a guid are
  // texts.
  expect_values(params, {{"tvmaze_url", "https://tvmaze.example/shows/169"},
                         {"tvmaze_id", 169},
                         {"themoviedb_id", 1396},
                         {"themoviedb_url", fake.url() + "/tv/1396"},
                         {"trakt_url", fake.url() + "/search/imdb/tt0000200"}});

  // The request list is cleared first, so a count of zero means that the second build was served
  // wholly from what the first one stored.
  fake.clear_requests();
  const auto cached = nh::build_media_notify_params("on_created", nullptr, episode);
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(at(cached, "tvmaze_url"), "https://tvmaze.example/shows/169");

  // A movie is not a TVmaze item; an album is MusicBrainz's only.
  fake.clear_requests();
  nh::build_media_notify_params("on_created", nullptr, metadata("album"));
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(NotifyParamsBuild, PosterFollowsTheHost) {
  const Json episode = metadata("episode");
  set("NOTIFY_UPLOAD_POSTERS", 0);
  // With posters off, the link and its title are empty, but the thumb is still given. It belongs
  // to season 201 and not to the episode, and the poster title in the later cases names the season
  // too.
  expect_values(nh::build_media_notify_params("on_created", nullptr, episode),
                {{"poster_url", ""}, {"poster_title", ""}, {"poster_thumb", "/library/metadata/201/thumb/1700002000"}});

  set("NOTIFY_UPLOAD_POSTERS", 2);
  // Setting 2 links to this server's own image route, so without a public base address there is no
  // link to give.
  expect_values(nh::build_media_notify_params("on_created", nullptr, episode), {{"poster_url", ""}});
  set("HTTP_BASE_URL", "https://tv.example");
  // The hash is worked out here from the same image path, rating key and fallback that the builder
  // must use. A difference in any of them would give another link.
  const std::string hash =
      images::image_hash(kUuid, {.img = "/library/metadata/201/thumb", .rating_key = "201", .fallback = "poster"});
  expect_values(nh::build_media_notify_params("on_created", nullptr, episode),
                {{"poster_url", "https://tv.example/image/" + hash}, {"poster_title", "Fixture Show - Season 1"}});
  EXPECT_EQ(rows("image_hash_lookup").size(), 1u);

  set("NOTIFY_UPLOAD_POSTERS", 1);
  set("IMGUR_CLIENT_ID", "imgur-client-9876");
  // The reply holds an http link, and the parameter is expected to carry the same link with https.
  fake.on("POST", "/3/image",
          FakeResponse{200, R"({"data": {"link": "http://i.example/up.png", "deletehash": "dh"}})"});
  expect_values(nh::build_media_notify_params("on_created", nullptr, episode),
                {{"poster_url", "https://i.example/up.png"}, {"poster_title", "Fixture Show - Season 1"}});
  EXPECT_EQ(fake.count("POST", "/3/image"), 1u);
  nh::build_media_notify_params("on_created", nullptr, episode);
  // The count is still 1 after a second build, so the uploaded link is reused and the picture is
  // not sent again.
  EXPECT_EQ(fake.count("POST", "/3/image"), 1u);
}

TEST_F(NotifyParamsBuild, ServerEvents) {
  // Each nested map feeds parameters with a prefix of its own: remote_access_, update_ and
  // kestrune_update_. The assets hold two Windows programs, one macOS package and one archive,
  // which makes it visible how one link is chosen per kind.
  const Json kwargs{
      {"remote_access_info", {{"mapping_state", "mapped"}, {"public_port", "32400"}}},
      {"pms_download_info", {{"version", "1.40.0"}, {"release_date", 1700000000}, {"changelog_added", "new"}}},
      {"vornix_download_info",
       {{"tag_name", "v2.1.0"},
        {"assets",
         {{{"content_type", "application/vnd.microsoft.portable-executable"}, {"browser_download_url", "first.exe"}},
          {{"content_type", "application/vnd.apple.installer+xml"}, {"browser_download_url", "only.pkg"}},
          {{"content_type", "application/vnd.microsoft.portable-executable"}, {"browser_download_url", "last.exe"}},
          {{"content_type", "application/zip"}, {"browser_download_url", "other.zip"}}}}}},
      {"vornix_update_behind", 3}};
  const auto params = nh::build_server_notify_params("on_pmsupdate", kwargs);
  // The exact size makes a parameter that is added or dropped show up here, even when no value
  // check names it.
  EXPECT_EQ(params.size(), 52u);
  EXPECT_EQ(params.missing(), NotifyParameters::Missing::absent);
  // Media names are not present in a server event at all, and find tells that apart from an empty
  // value by returning a null pointer.
  EXPECT_EQ(params.find("title"), nullptr);
  // Fields that the maps do not hold, such as the reason or the commit, become empty texts. Of the
  // two Windows programs the last one wins. The public port stays a text as it was given, while
  // server_port is a number. 14 November 2023 is a Tuesday in week 46, so the weekday 2 counts
  // from Monday as 1.
  expect_values(params, {{"action", "pmsupdate"},
                         {"remote_access_mapping_state", "mapped"},
                         {"remote_access_public_port", "32400"},
                         {"remote_access_reason", ""},
                         {"update_version", "1.40.0"},
                         {"update_release_date", "2023-11-14"},
                         {"update_changelog_added", "new"},
                         {"update_changelog_fixed", ""},
                         {"kestrune_update_version", "v2.1.0"},
                         {"kestrune_update_exe", "last.exe"},
                         {"kestrune_update_pkg", "only.pkg"},
                         {"kestrune_update_commit", ""},
                         {"kestrune_update_behind", 3},
                         {"server_port", 32400},
                         {"week_number", 46},
                         {"current_weekday", 2}});

  // Only "beta" gives Beta; an unknown channel falls back to Public.
  for (const auto& [setting, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"beta", "Beta"}, {"public", "Public"}, {"other", "Public"}}) {
    set("PMS_UPDATE_CHANNEL", setting);
    EXPECT_EQ(at(nh::build_server_notify_params("on_pmsupdate"), "update_channel"), want) << setting;
  }

  // An unreadable release date empties its own parameter alone, and the version beside it is kept.
  const auto bad_date = nh::build_server_notify_params(
      "on_pmsupdate", Json{{"pms_download_info", {{"release_date", "soon"}, {"version", "1.2"}}}});
  expect_values(bad_date, {{"update_release_date", ""}, {"update_version", "1.2"}});
}

TEST_F(NotifyParamsBuild, OrdinalDayOnlyInStreamEvents) {
  set("DATE_FORMAT", "Do MMMM YYYY");
  set("TIME_FORMAT", "HH:mm Do");
  // The Do token stands for the day with its ordinal ending. Stream events write it as 14th,
  // whereas server events write nothing for it and keep the space next to it, which explains the
  // leading and the trailing blank in the expected texts below.
  const auto media = nh::build_media_notify_params("on_play", stream("movie_direct"), nullptr);
  EXPECT_EQ(at(media, "datestamp"), "14th November 2023");
  EXPECT_EQ(at(media, "started_datestamp"), "14th November 2023");
  const auto server = nh::build_server_notify_params("on_intdown");
  EXPECT_EQ(at(server, "datestamp"), " November 2023");
  EXPECT_EQ(at(server, "timestamp"), "22:13 ");
}

TEST_F(NotifyParamsBuild, BuildersCoverTheParameterTable) {
  // The names documented in the table are compared with the names the builders really produce, in
  // both directions. A new parameter therefore has to be added on both sides.
  std::set<std::string> table;
  for (const auto& [name, type] : common::NOTIFICATION_PARAMETERS_TYPES().items()) table.insert(name);
  ASSERT_EQ(table.size(), 306u);

  std::set<std::string> named;
  // Empty objects are enough, because the builders must produce every name whatever the input
  // holds. The names of both builders go into one set, since some belong only to server events.
  for (const auto& params : {nh::build_media_notify_params("on_play", Json::object(), Json::object()),
                             nh::build_server_notify_params("on_test")})
    for (const auto& [name, value] : params.entries()) named.insert(name);

  std::set<std::string> missing, extra;
  for (const auto& name : table)
    if (!named.count(name)) missing.insert(name);
  // These four names come from the builders but are not in the table, and they are accepted on
  // purpose. Any further name outside the table ends up in extra.
  const std::set<std::string> outside{"week_number", "transcode_hw_full_pipeline", "transcode_hw_decode_codec",
                                      "transcode_hw_encode_codec"};
  for (const auto& name : named)
    if (!table.count(name) && !outside.count(name)) extra.insert(name);
  // Comparing as Json makes a failure print the offending names and not just a count.
  EXPECT_EQ(Json(missing), Json::array());
  EXPECT_EQ(Json(extra), Json::array());
}

TEST(FormatGroupIndex, Runs) {
  struct Case {
    std::vector<std::int64_t> numbers;
    const char* plain;
    const char* padded;
  };
  // The numbers are sorted first, and duplicates count once, so {1, 1, 2} gives "1-2". Two
  // neighbours already form a range, while a gap starts a new part. The padded form fills up to
  // two digits and leaves longer numbers alone, as 100 shows. An empty list gives zero and not an
  // empty text.
  const Case cases[] = {
      {{}, "0", "00"},
      {{1, 2, 3, 5}, "1-3,5", "01-03,05"},
      {{5, 3, 1, 2}, "1-3,5", "01-03,05"},
      {{7}, "7", "07"},
      {{9, 10, 11, 100}, "9-11,100", "09-11,100"},
      {{2, 4, 6}, "2,4,6", "02,04,06"},
      {{1, 1, 2}, "1-2", "01-02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(nh::format_group_index(c.numbers), (std::pair<std::string, std::string>{c.plain, c.padded}));
  }
}

}  // namespace
}  // namespace vornix::test
