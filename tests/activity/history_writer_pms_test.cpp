// The writer against the fake media server: the metadata record as the media
// server client builds it from the fixture library.
#include <filesystem>

#include "activity_test.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/pms/metadata_cache.h"

namespace vornix::test {
namespace {

class HistoryWriterPmsTest : public ActivityTest {
 protected:
  // The server member is built with the fixture, before SetUp runs, so its port is already known
  // here.
  void SetUp() override {
    ActivityTest::SetUp();
    use_media_server(server.port());
  }

  FakeMediaServer server;
};

TEST_F(HistoryWriterPmsTest, FilmIsWrittenWithItsMetadataRecord) {
  const Json row = played_row(session_record(7, 100, {{"view_offset", "7150000"}}), 5400);
  const HistoryWrite result = ActivityProcessor().write_session_history(row);
  ASSERT_EQ(result.outcome, HistoryOutcome::logged);
  EXPECT_EQ(server.count("GET", "/library/metadata/100"), 1u);

  EXPECT_EQ(rows("SELECT section_id FROM session_history")[0]["section_id"], 1);
  // Lists are stored as one text joined with semicolons, and the two credits columns hold offsets
  // in milliseconds, taken from the markers of the record.
  const Json meta = rows(
      "SELECT title, year, studio, content_rating, rating, duration, genres, writers, actors, labels, "
      "marker_credits_first, marker_credits_final, added_at FROM session_history_metadata")[0];
  EXPECT_EQ(meta, (Json{{"title", "The Long Test"},
                        {"year", 2019},
                        {"studio", "Fixture Studios"},
                        {"content_rating", "PG-13"},
                        {"rating", "7.5"},
                        {"duration", 7200000},
                        {"genres", "Drama;Thriller"},
                        {"writers", "Bo Writer"},
                        {"actors", "Cy Actor;Di Actress"},
                        {"labels", "Favourite"},
                        {"marker_credits_first", 6900000},
                        {"marker_credits_final", 7100000},
                        {"added_at", 1700000000}}));
}

TEST_F(HistoryWriterPmsTest, ServerErrorLeavesThePlayForALaterAttempt) {
  // The error is bound to requests with includeMarkers=1, the form in which the writer asks for a
  // film's metadata.
  server.on("GET", "/library/metadata/100", FakeResponse{500, "Internal Server Error"},
            {.query = {{"includeMarkers", "1"}}});
  const Json row = played_row(session_record(7, 100), 5400);
  const HistoryWrite result = ActivityProcessor().write_session_history(row);
  EXPECT_EQ(result.outcome, HistoryOutcome::retry);
  // A retry must leave no trace: no history row, no continued-session stamp, and the live row
  // still under its old id.
  EXPECT_EQ(count("session_history"), 0);
  EXPECT_EQ(count("sessions_continued"), 0);
  EXPECT_EQ(ActivityProcessor().get_session_by_key("7")["id"], row["id"]);

  // The last attempt writes from the stored row without asking again.
  server.clear_requests();
  // The server would still answer 500 here. With from_stored_row the writer builds the metadata
  // from the row, and the request log was cleared so that the zero below counts this attempt
  // alone.
  EXPECT_EQ(ActivityProcessor().write_session_history(row, {.from_stored_row = true}).outcome, HistoryOutcome::logged);
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(rows("SELECT title FROM session_history_metadata")[0]["title"], "The Long Test");
}

TEST_F(HistoryWriterPmsTest, LiveTvTakesTheSessionsCachedRecordWhateverItsAge) {
  Json cached = metadata_record(800, {{"studio", "Cache Studio"}, {"live", 1}, {"media_type", "episode"}});
  cached["media_info"] = Json::array({{{"channel_title", "Cached Channel"}}});
  // The cache is keyed by the session key 8, not by the rating key 800.
  ASSERT_TRUE(metadata_cache::write("8", cached));
  // The clock moves before the play is stored, so the cached copy is 30 hours old while the play
  // itself still lasts 1800 seconds.
  manual_clock->advance(std::chrono::hours(30));

  const Json row = played_row(session_record(8, 800, {{"live", "1"}, {"media_type", "episode"}}), 1800);
  ASSERT_EQ(ActivityProcessor().write_session_history(row).outcome, HistoryOutcome::logged);
  EXPECT_EQ(server.count("GET", "/library/metadata/800"), 0u);
  // Both values were put into the cached record alone, so finding them in the history shows that
  // the record was used.
  EXPECT_EQ(rows("SELECT studio, channel_title FROM session_history_metadata")[0],
            (Json{{"studio", "Cache Studio"}, {"channel_title", "Cached Channel"}}));
}

}  // namespace
}  // namespace vornix::test
