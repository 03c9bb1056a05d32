/*
 * Runs plays through write_session_history and checks the outcome, the history rows, what is left
 * of the live row and which metadata was asked for. Most tests store a session with played_row(),
 * which leaves the clock at the stop, fix the metadata answer with processor_with(), and then
 * write. User and library lookups go through the pms hooks, which must be set before the write
 * that uses them. Since time comes from manual_clock, starts and stops can be compared as exact
 * numbers. Imports take another path: they bring their own metadata and have no live row.
 */
#include <functional>
#include <string>

#include "activity_test.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/pms/services.h"

namespace vornix::test {
namespace {

class HistoryWriterTest : public ActivityTest {
 protected:
  void clear_tables() {
    // Run at the head of each round in the tests that loop, so that the expected counts and ids
    // belong to that round alone.
    MonitorDatabase db(db_path);
    for (const char* table : {"sessions", "sessions_continued", "session_history", "session_history_media_info",
                              "session_history_metadata"})
      db.action(std::string("DELETE FROM ") + table);
  }
};

TEST_F(HistoryWriterTest, LoggingRulesDecideWhatIsWritten) {
  // Cases are filled by position, so the order of the fields matters. The last five have defaults,
  // and a case that changes a late one has to spell out those before it, as the case without a
  // user record does.
  struct Case {
    const char* name;
    Json record_extra;
    std::int64_t seconds;
    Json metadata;  // what the media server answers
    HistoryOutcome outcome;
    std::int64_t ignore_interval = 120;
    int user_keeps = 1;
    int library_keeps = 1;
    HistoryWriteOptions options{};
    bool user_found = true;
  };
  const Json movie = metadata_record(100);
  // The cases sit on the edges of the rules. The interval is the shortest play that counts: 119 s
  // fails at 120, 120 s passes, and 0 switches the check off. A track is judged against its own
  // length instead: 10 s is enough for one of 20 s, though far below 120, but not for one of 180
  // s. Empty metadata holds a film back for a retry, while Live TV and a write from the stored row
  // go ahead without it.
  const Case cases[] = {
      {"clip", {{"media_type", "clip"}}, 600, movie, HistoryOutcome::not_logged},
      {"photo", {{"media_type", "photo"}}, 600, movie, HistoryOutcome::not_logged},
      {"rating key not all digits", {{"rating_key", "plex-100"}}, 600, movie, HistoryOutcome::not_logged},
      {"movie of 119 s at interval 120", {}, 119, movie, HistoryOutcome::not_logged},
      {"movie of 120 s at interval 120", {}, 120, movie, HistoryOutcome::logged},
      {"movie of 119 s at interval 0", {}, 119, movie, HistoryOutcome::logged, 0},
      {"10 s of a 20 s track", {{"media_type", "track"}, {"duration", "20000"}}, 10, movie, HistoryOutcome::logged},
      {"10 s of a 180 s track",
       {{"media_type", "track"}, {"duration", "180000"}},
       10,
       movie,
       HistoryOutcome::not_logged},
      {"user keeps no history", {}, 600, movie, HistoryOutcome::not_logged, 120, 0},
      {"library keeps no history", {}, 600, movie, HistoryOutcome::not_logged, 120, 1, 0},
      {"Live TV without cached metadata",
       {{"live", "1"}, {"media_type", "episode"}},
       600,
       Json::object(),
       HistoryOutcome::logged},
      {"metadata cannot be read", {}, 600, Json::object(), HistoryOutcome::retry},
      {"stored row without a request",
       {},
       600,
       Json::object(),
       HistoryOutcome::logged,
       120,
       1,
       1,
       HistoryWriteOptions{.from_stored_row = true}},
      {"no user record", {}, 600, movie, HistoryOutcome::retry, 120, 1, 1, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_tables();
    metadata_queries.clear();
    CONFIG->set_setting("LOGGING_IGNORE_INTERVAL", c.ignore_interval);
    // Set again in each round because the answers depend on the current case.
    pms::hooks().user_details = [&](const pms::UserQuery& query) {
      EXPECT_EQ(query.user_id, "1");
      // An empty object means that no user was found. The writer then cannot tell whether history
      // is wanted, so it answers retry and does not drop the play.
      if (!c.user_found) return Json::object();
      Json user = pms::default_user_record();
      user["username"] = "alice";
      user["keep_history"] = c.user_keeps;
      return user;
    };
    pms::hooks().library_details = [&](const std::string& section_id) {
      EXPECT_EQ(section_id, "1");
      return Json{{"section_id", 1}, {"section_name", "Movies"}, {"keep_history", c.library_keeps}};
    };

    const Json row = played_row(session_record(7, 100, c.record_extra), c.seconds);
    ActivityProcessor writer = processor_with(c.metadata);
    const HistoryWrite result = writer.write_session_history(row, c.options);

    // Compared as text so that a failure prints the names of the outcomes.
    EXPECT_EQ(to_string(result.outcome), to_string(c.outcome));
    // The id of the live row comes back with each outcome, also when nothing was logged, so a
    // caller can tell which row the result belongs to.
    EXPECT_EQ(result.row_id, row["id"]);
    const bool logged = c.outcome == HistoryOutcome::logged;
    const bool retry = c.outcome == HistoryOutcome::retry;
    for (const char* table : {"session_history", "session_history_media_info", "session_history_metadata"})
      EXPECT_EQ(count(table), logged ? 1 : 0) << table;
    // The expected id is read from the table, since the test does not fix which id a new row gets;
    // without a history row the result holds 0.
    EXPECT_EQ(result.history_id, logged ? rows("SELECT id FROM session_history")[0]["id"].get<std::int64_t>() : 0);
    // A retry leaves the live row and writes no continued-session stamp;
    // anything else takes the row and stamps the stop.
    EXPECT_EQ(count("sessions"), retry ? 1 : 0);
    // The current time serves as the expected stop because the clock has not moved since
    // played_row() ended the play. Plays that are not logged are stamped too.
    EXPECT_EQ(rows("SELECT stopped FROM sessions_continued"),
              retry ? Json::array() : Json::array({{{"stopped", clock::timestamp()}}}));
  }
  EXPECT_TRUE(logged("DEBUG",
                     "Play duration for session 7 ratingKey 100 is 119 secs which is less than 120 "
                     "seconds, so we're not logging it."));
  EXPECT_TRUE(logged("DEBUG",
                     "Play duration for session 7 ratingKey 100 is 10 secs, looks like it was skipped so "
                     "we're not logging it"));
  // This line comes from the case with the key plex-100: the type 'movie' is acceptable, and it is
  // the key that keeps the play out.
  EXPECT_TRUE(logged("DEBUG",
                     "Session 7 ratingKey plex-100 not logged. Does not meet logging criteria. Media type "
                     "is 'movie'"));
  EXPECT_TRUE(logged("DEBUG", "History logging for user 'alice' is disabled."));
  EXPECT_TRUE(logged("DEBUG", "History logging for library 'Movies' is disabled."));
}

// The wall clock set back an hour during a 24-minute play: the stop reads
// earlier than the start, which says nothing of the play's length.
TEST_F(HistoryWriterTest, AStopBeforeTheStartIsAClockStepNotAShortPlay) {
  using namespace std::chrono_literals;
  // Films and tracks have different rules for short plays, so both must cope with a stop that lies
  // before the start.
  for (const char* media_type : {"movie", "track"}) {
    SCOPED_TRACE(media_type);
    clear_tables();
    Json record = session_record(7, 100, {{"media_type", media_type}, {"duration", "7200000"}});
    ActivityProcessor store;
    ASSERT_TRUE(store.write_session(record, false));
    const std::int64_t started = clock::timestamp();
    manual_clock->advance(10min);
    // The wall clock goes 10 minutes forward, 60 back and 14 forward, so the stop reads 36 minutes
    // before the start although 24 minutes of play went by. Taken as a length, -2160 s would fail
    // any minimum.
    manual_clock->set_wall(clock::wall_now() - 1h);
    manual_clock->advance(14min);
    ASSERT_TRUE(store.set_session_state("7", "", Json{{"stopped", clock::timestamp()}}));
    const Json row = store.get_session_by_key("7");

    const HistoryWrite result = processor_with(metadata_record(100)).write_session_history(row);
    EXPECT_EQ(to_string(result.outcome), "logged");
    // The stop is stored as the clock gave it, 36 * 60 = 2160 seconds before the start, and is not
    // corrected.
    EXPECT_EQ(rows("SELECT started, stopped FROM session_history"),
              (Json{{{"started", started}, {"stopped", started - 36 * 60}}}));
    EXPECT_TRUE(logged("WARNING", "Session 7 ratingKey 100 stopped at " + std::to_string(started - 36 * 60) +
                                      ", before it started at " + std::to_string(started) +
                                      ": the clock was set back, so its play duration is not judged."));
  }
}

TEST_F(HistoryWriterTest, MetadataIsAskedFreshForAFilmAndFromTheSessionCacheForLiveTv) {
  const Json film = played_row(session_record(7, 100), 600);
  (void)processor_with(metadata_record(100)).write_session_history(film);
  const Json live = played_row(session_record(8, 800, {{"live", "1"}, {"media_type", "episode"}}), 600);
  (void)processor_with(metadata_record(800)).write_session_history(live);

  // Queries are recorded in the order of the writes, so entry 0 is the film and entry 1 the Live
  // TV play. The film's query has no cache key, which forces a fresh answer; the other names its
  // session key 8 and accepts a cached copy.
  ASSERT_EQ(metadata_queries.size(), 2u);
  EXPECT_EQ(metadata_queries[0].rating_key, "100");
  EXPECT_FALSE(metadata_queries[0].cache_key.has_value());
  EXPECT_FALSE(metadata_queries[0].return_cache);
  EXPECT_EQ(metadata_queries[1].rating_key, "800");
  EXPECT_EQ(metadata_queries[1].cache_key, "8");
  EXPECT_TRUE(metadata_queries[1].return_cache);
}

TEST_F(HistoryWriterTest, ThreeRowsShareOneIdWithTheirColumns) {
  const Json record = session_record(7, 100,
                                     {{"parent_rating_key", ""},
                                      {"channel_call_sign", "KTST"},
                                      {"channel_vcn", "7.1"},
                                      {"transcode_hw_decode", "vaapi"},
                                      {"stream_subtitle_container", "srt"}});
  Json row = played_row(record, 3600);
  ActivityProcessor store;
  // A pause that began 100 s ago is opened and then closed by the empty value, which adds its 100
  // s to paused_counter.
  store.set_session_last_paused("7", clock::timestamp() - 100);
  store.set_session_last_paused("7", std::nullopt);
  // Read again because the pause was counted in the database after played_row() had returned its
  // copy.
  row = store.get_session_by_key("7");
  ASSERT_EQ(row["paused_counter"], 100);

  // The intro marker must not end up in the credits columns. Of the two credits markers, the one
  // flagged first gives 6900000 and the one flagged final gives 7100000.
  Json metadata = metadata_record(
      100, {{"section_id", "3"},
            {"markers", Json::array({
                            {{"type", "intro"}, {"start_time_offset", 0}},
                            {{"type", "credits"}, {"start_time_offset", 6900000}, {"first", true}, {"final", false}},
                            {{"type", "credits"}, {"start_time_offset", 7100000}, {"first", false}, {"final", true}},
                        })}});
  // The call sign is set here and in the play with different values, to show which source wins.
  metadata["media_info"] = Json::array({{{"channel_call_sign", "KMED"}, {"channel_title", "Media Channel"}}});
  const HistoryWrite result = processor_with(metadata).write_session_history(row);
  ASSERT_EQ(result.outcome, HistoryOutcome::logged);

  const Json history = rows("SELECT * FROM session_history");
  const Json media = rows("SELECT * FROM session_history_media_info");
  const Json meta = rows("SELECT * FROM session_history_metadata");
  ASSERT_EQ(history.size(), 1u);
  ASSERT_EQ(media.size(), 1u);
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(history[0]["id"], result.history_id);
  EXPECT_EQ(media[0]["id"], result.history_id);
  EXPECT_EQ(meta[0]["id"], result.history_id);
  // With no earlier play to join, the row is the head of its own group and refers to itself.
  EXPECT_EQ(history[0]["reference_id"], result.history_id);

  const std::int64_t stop = clock::timestamp();
  // The clock has stood still since the stop, so the start is exactly 3600 s back. The 100 s of
  // pause are kept in their own column and shift neither time.
  EXPECT_EQ(history[0]["started"], stop - 3600);
  EXPECT_EQ(history[0]["stopped"], stop);
  EXPECT_EQ(history[0]["paused_counter"], 100);
  EXPECT_EQ(history[0]["section_id"], 3);           // from the metadata record
  EXPECT_EQ(history[0]["product_version"], "4.1");  // from the stored session record
  EXPECT_EQ(history[0]["view_offset"], 600000);
  EXPECT_EQ(history[0]["secure"], 1);
  // An empty parent key is stored as empty text, not as null or 0.
  EXPECT_EQ(history[0]["parent_rating_key"], "");

  EXPECT_EQ(media[0]["rating_key"], 100);
  EXPECT_EQ(media[0]["duration"], 7200000);
  EXPECT_EQ(media[0]["video_bit_depth"], 8);
  EXPECT_EQ(media[0]["transcode_hw_decode"], "vaapi");
  EXPECT_EQ(media[0]["stream_subtitle_container"], "srt");
  EXPECT_EQ(media[0]["transcode_width"], 1280);
  EXPECT_EQ(media[0]["transcode_decision"], "direct play");

  EXPECT_EQ(meta[0]["title"], "The Long Test");
  EXPECT_EQ(meta[0]["year"], 2019);
  EXPECT_EQ(meta[0]["art"], "/library/metadata/100/art/1");
  EXPECT_EQ(meta[0]["directors"], "Ada Example");
  EXPECT_EQ(meta[0]["actors"], "Cy Actor;Di Actress");
  EXPECT_EQ(meta[0]["genres"], "Drama;Thriller");
  EXPECT_EQ(meta[0]["labels"], "");
  EXPECT_EQ(meta[0]["live"], 0);
  // Channel values: the media entry's, else the play's own, else empty.
  EXPECT_EQ(meta[0]["channel_call_sign"], "KMED");
  EXPECT_EQ(meta[0]["channel_title"], "Media Channel");
  // The media entry has no channel_vcn, so the play's own 7.1 is used.
  EXPECT_EQ(meta[0]["channel_vcn"], "7.1");
  EXPECT_EQ(meta[0]["channel_id"], "");
  EXPECT_EQ(meta[0]["marker_credits_first"], 6900000);
  EXPECT_EQ(meta[0]["marker_credits_final"], 7100000);
}

TEST_F(HistoryWriterTest, LiveTvWithoutMetadataIsWrittenFromThePlay) {
  // The empty metadata answer below leaves the play as the one source, so the values the history
  // should show are set here.
  const Json row = played_row(session_record(8, 800,
                                             {{"live", "1"},
                                              {"media_type", "episode"},
                                              {"section_id", "999999"},
                                              {"title", "News at Ten"},
                                              {"year", "2024"},
                                              {"genres", Json::array({"News", "Talk"})},
                                              {"channel_title", "Test One"}}),
                              1200);
  const HistoryWrite result = processor_with(Json::object()).write_session_history(row);
  ASSERT_EQ(result.outcome, HistoryOutcome::logged);
  const Json meta = rows(
      "SELECT title, year, genres, live, channel_title, marker_credits_first FROM "
      "session_history_metadata")[0];
  // Values from the play get the same treatment as those from a metadata record: the year text
  // becomes a number and the genres are joined with a semicolon. Without markers the credits
  // column is null, not 0.
  EXPECT_EQ(meta, (Json{{"title", "News at Ten"},
                        {"year", 2024},
                        {"genres", "News;Talk"},
                        {"live", 1},
                        {"channel_title", "Test One"},
                        {"marker_credits_first", nullptr}}));
  // Normally the section comes from the metadata record; with none, the play's own section is
  // kept.
  EXPECT_EQ(rows("SELECT section_id FROM session_history")[0]["section_id"], 999999);
}

TEST_F(HistoryWriterTest, StopTimeIsTheRowsStopElseTheClockKeptForTheRetry) {
  Json record = session_record(7, 100);
  ActivityProcessor store;
  ASSERT_TRUE(store.write_session(record, false));
  // Clears the stop so that the writer finds none on the row and has to take the time from the
  // clock.
  MonitorDatabase(db_path).action("UPDATE sessions SET stopped = NULL");
  manual_clock->advance(std::chrono::seconds(900));
  const std::int64_t stop = clock::timestamp();

  // The media server cannot answer: the stop is kept on the row.
  const Json row = store.get_session_by_key("7");
  EXPECT_EQ(processor_with(Json::object()).write_session_history(row).outcome, HistoryOutcome::retry);
  // Read again because the first copy has no stop; the writer stored it on the row in the database
  // when it answered retry.
  const Json kept = store.get_session_by_key("7");
  EXPECT_EQ(kept["state"], "stopped");
  EXPECT_EQ(kept["stopped"], stop);

  // A later attempt writes the play with that stop, not its own now.
  manual_clock->advance(std::chrono::seconds(30));
  // The clock now reads stop + 30, so a stop taken anew would show up as a difference of 30
  // seconds in the check below.
  EXPECT_EQ(processor_with(metadata_record(100)).write_session_history(kept).outcome, HistoryOutcome::logged);
  EXPECT_EQ(rows("SELECT stopped FROM session_history")[0]["stopped"], stop);
}

TEST_F(HistoryWriterTest, ImportNeedsNoLookupAndTouchesNoLiveState) {
  // Both hooks fail the test as soon as they are called, so a lookup is caught even if its answer
  // would not change the result.
  pms::hooks().user_details = [](const pms::UserQuery&) {
    ADD_FAILURE() << "an import looked up its user";
    return Json::object();
  };
  pms::hooks().library_details = [](const std::string&) {
    ADD_FAILURE() << "an import looked up its library";
    return Json::object();
  };
  // The empty answer would lead to a retry if the writer asked for it; the metadata has to come
  // from the import options.
  ActivityProcessor writer = processor_with(Json::object());
  // The start is a number and the stop is text, and both forms must be read as times.
  const Json play = {{"rating_key", "202"},
                     {"user_id", "4"},
                     {"user", "dave"},
                     {"media_type", "episode"},
                     {"started", 1'600'000'000},
                     {"stopped", "1600003000"},
                     {"paused_counter", 0},
                     {"view_offset", 1000},
                     {"video_codec", "hevc"},
                     {"machine_id", "tv-4"},
                     {"channel_title", "From the map"}};
  // There is neither a media_info entry nor a marker here, so the channel title falls back to the
  // play and both credits columns become null.
  const Json metadata = {
      {"section_id", "2"}, {"title", "Pilot"}, {"guid", "plex://episode/1"}, {"genres", Json::array({"Comedy"})}};
  const HistoryWrite result = writer.write_session_history(play, {.is_import = true, .import_metadata = metadata});

  EXPECT_EQ(result.outcome, HistoryOutcome::logged);
  // An import has no live row, so there is no id to hand back.
  EXPECT_TRUE(result.row_id.is_null());
  EXPECT_TRUE(metadata_queries.empty());
  EXPECT_EQ(rows("SELECT stopped, section_id, user_id FROM session_history")[0],
            (Json{{"stopped", 1600003000}, {"section_id", 2}, {"user_id", 4}}));
  EXPECT_EQ(rows("SELECT video_codec FROM session_history_media_info")[0]["video_codec"], "hevc");
  EXPECT_EQ(rows("SELECT genres, channel_title, marker_credits_first, marker_credits_final FROM "
                 "session_history_metadata")[0],
            (Json{{"genres", "Comedy"},
                  {"channel_title", "From the map"},
                  {"marker_credits_first", nullptr},
                  {"marker_credits_final", nullptr}}));
  // The stamp of a continued session belongs to live plays, and an import must not leave one.
  EXPECT_EQ(count("sessions_continued"), 0);

  // An import interval skips short films and episodes; an unreadable stop is now.
  const Json short_play = {
      {"rating_key", "203"}, {"media_type", "episode"}, {"started", clock::timestamp() - 50}, {"stopped", "soon"}};
  // The stop "soon" is no number and counts as the current time, so the play lasts 50 s and falls
  // short of the interval of 60.
  EXPECT_EQ(writer
                .write_session_history(short_play,
                                       {.is_import = true, .import_metadata = metadata, .import_ignore_interval = 60})
                .outcome,
            HistoryOutcome::not_logged);
  // The rule on media types holds for imports too, even when no import interval is given.
  const Json clip = {{"rating_key", "700"}, {"media_type", "clip"}};
  EXPECT_EQ(writer.write_session_history(clip, {.is_import = true, .import_metadata = metadata}).outcome,
            HistoryOutcome::not_logged);
  // The one row is the first import; the short episode and the clip added nothing.
  EXPECT_EQ(count("session_history"), 1);
}

TEST_F(HistoryWriterTest, MalformedInputIsRefusedWithoutWriting) {
  ActivityProcessor writer = processor_with(metadata_record(100));
  // An array cannot be a session map. The writer logs an error and answers retry, and does not
  // throw.
  EXPECT_EQ(writer.write_session_history(Json::array({1, 2})).outcome, HistoryOutcome::retry);
  // A stored session record that is no JSON is ignored; the row itself is written.
  Json row = played_row(session_record(7, 100), 600);
  // The broken text replaces the stored record in this copy of the row alone; the columns beside
  // it are enough to write the play.
  row["raw_stream_info"] = "{not json";
  EXPECT_EQ(writer.write_session_history(row).outcome, HistoryOutcome::logged);
  EXPECT_TRUE(logged("ERROR", "Unable to write a play that is not a session map."));
}

}  // namespace
}  // namespace vornix::test
