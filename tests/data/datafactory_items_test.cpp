// The reads of single plays: stream data, the kept item record, the address
// of a live stream and a user's devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/users.h"

namespace vornix::test {
namespace {

// Plays and sessions come from the bed's factories; columns those factories do not fill are set
// with plain SQL through the helper here.
class ItemReadsTest : public DataTestBed {
 protected:
  void sql(const std::string& statement, const Json& args = Json::array()) {
    MonitorDatabase(db_path).action(statement, args);
  }
  // Makes names such as "guest2", unlike the "friend_one" in the stored rows. Tests that still
  // find those rows show they are matched by user id, not by name.
  viewer::Login guest(std::int64_t user_id) {
    return {.user_id = std::to_string(user_id), .user = "guest" + std::to_string(user_id), .user_group = "guest"};
  }
};

TEST_F(ItemReadsTest, StreamDataOfAPlayKeepsItsDeliveredValuesAndBlanksZeros) {
  const auto id = add_play({.title = "Kept Film"});
  // The transcode container and width are set to values that must not show up: stream_container
  // has to win over 'ts', and video_width over a width of 1.
  sql("UPDATE session_history_media_info SET stream_container = 'mkv', stream_video_codec = 'h264', "
      "video_full_resolution = '4k', stream_video_full_resolution = 'sd', subtitle_forced = 0, "
      "stream_subtitle_forced = 0, transcode_container = 'ts', video_width = 3840, width = 1, "
      "optimized_version = 0 WHERE id = ?",
      {id});
  sql("UPDATE session_history SET quality_profile = 'Original' WHERE id = ?", {id});

  const auto data = DataFactory().get_stream_details(std::to_string(id));
  ASSERT_TRUE(data.has_value());
  // Pins the number of keys, so adding or dropping one in the answer means changing this test.
  EXPECT_EQ(data->size(), 56u);
  EXPECT_EQ((*data)["stream_container"], "mkv");  // not the transcode container
  EXPECT_EQ((*data)["stream_video_codec"], "h264");
  EXPECT_EQ((*data)["video_width"], 3840);
  EXPECT_EQ((*data)["video_full_resolution"], "4K");
  EXPECT_EQ((*data)["stream_video_full_resolution"], "SD");
  EXPECT_EQ((*data)["quality_profile"], "Original");
  EXPECT_EQ((*data)["title"], "Kept Film");
  EXPECT_EQ((*data)["media_type"], "movie");
  // Zeros and values that were never set both come out as an empty text. A blank pre_kestrune here
  // contrasts with the 1 of the next test.
  for (const char* blank : {"subtitle_forced", "stream_subtitle_forced", "optimized_version", "pre_kestrune",
                            "current_session", "audio_codec"})
    EXPECT_EQ((*data)[blank], "") << blank;
  // The order of keys is checked too. It is not alphabetical, since video_width would then come
  // after pre_kestrune.
  EXPECT_EQ(data->begin().key(), "bitrate");
  EXPECT_EQ((--data->end()).key(), "pre_kestrune");
}

TEST_F(ItemReadsTest, StreamDataOfAnOldPlayIsDerivedFromTheSourceAndTranscodeValues) {
  const auto id = add_play({});
  // No stream column is filled here, so the delivered values have to be worked out. A transcode
  // value wins where there is one, and both an empty text and NULL fall back to the source.
  sql("UPDATE session_history_media_info SET container = 'mp4', transcode_container = '', video_codec = 'hevc', "
      "transcode_video_codec = 'h264', width = 1920, height = 1080, transcode_width = NULL, transcode_height = 720, "
      "audio_codec = 'aac', audio_channels = 6, transcode_audio_channels = 2, video_decision = 'transcode', "
      "audio_decision = 'copy', video_full_resolution = '1080' WHERE id = ?",
      {id});
  const Json data = DataFactory().get_stream_details(std::to_string(id)).value();
  EXPECT_EQ(data["pre_kestrune"], 1);
  // The empty transcode container gives way to the source's mp4. In the same way the width stays
  // 1920 because its transcode value is NULL, while the height becomes 720.
  EXPECT_EQ(data["stream_container"], "mp4");
  EXPECT_EQ(data["stream_video_codec"], "h264");
  EXPECT_EQ(data["stream_video_width"], 1920);
  EXPECT_EQ(data["stream_video_height"], 720);
  EXPECT_EQ(data["stream_audio_codec"], "aac");
  EXPECT_EQ(data["stream_audio_channels"], 2);
  EXPECT_EQ(data["stream_video_decision"], "transcode");
  EXPECT_EQ(data["stream_audio_decision"], "copy");
  // Follows the source's resolution even though the derived stream height is 720.
  EXPECT_EQ(data["stream_video_full_resolution"], "1080");
  EXPECT_EQ(data["video_width"], 1920);
  EXPECT_EQ(data["video_height"], 1080);
}

TEST_F(ItemReadsTest, StreamDataOfALiveStreamAndTheGuestsLimit) {
  add_user(kGuest, "friend_one");
  set_user(kGuest, {{"shared_libraries", "1"}});
  const auto mine = add_play({.user_id = kGuest, .user = "friend_one"});
  const auto theirs = add_play({.user_id = kOther, .user = "zed"});
  add_session({.session_key = 7, .user_id = kGuest, .user = "friend_one", .title = "Live Mine"});
  add_session({.session_key = 8, .user_id = kOther, .user = "zed", .title = "Live Theirs"});
  // Fills the one stream column for both sessions; the live answer below then has a blank
  // pre_kestrune.
  sql("UPDATE sessions SET stream_container = 'mkv'");

  DataFactory data;
  const Json live = data.get_stream_details("", "7").value();
  EXPECT_EQ(live["title"], "Live Mine");
  EXPECT_EQ(live["current_session"], 1);
  EXPECT_EQ(live["pre_kestrune"], "");
  // A key without a session and a row id that is not a number both give an empty object. Having
  // neither argument gives no value at all, so callers can tell the cases apart.
  EXPECT_EQ(data.get_stream_details("", "99"), Json::object());
  EXPECT_EQ(data.get_stream_details("1 OR 1=1"), Json::object());
  EXPECT_EQ(data.get_stream_details(), std::nullopt);
  // Both given: the row id picks the play, the key marks it current.
  EXPECT_EQ(data.get_stream_details(std::to_string(mine), "8").value()["current_session"], 1);

  // The factory was made before this scope, yet its later calls are limited, so the viewer is
  // looked up at each call and not at construction.
  viewer::Scope scope(guest(kGuest));
  EXPECT_FALSE(data.get_stream_details(std::to_string(mine)).value().empty());
  // Another user's play looks just like an unknown one, so the answer does not tell a guest that
  // it exists.
  EXPECT_EQ(data.get_stream_details(std::to_string(theirs)), Json::object());
  EXPECT_EQ(data.get_stream_details("", "7").value()["title"], "Live Mine");
  EXPECT_EQ(data.get_stream_details("", "8"), Json::object());
}

TEST_F(ItemReadsTest, ItemRecordIsTheNewestPlaysByRatingKeyOrExactGuidPrefix) {
  // Both sections have id 1 and differ in server. PMS_IDENTIFIER decides which name the record
  // gets, so "Movies" and not "Films" is expected.
  add_section(1, "Films", "movie", "other-server");
  add_section(1, "Movies", "movie", kServerId);
  CONFIG->set_setting("PMS_IDENTIFIER", kServerId);
  add_play({.rating_key = 500, .title = "Old Title", .guid = "plex://movie/a_b"});
  // The clock does not move between the two plays, so they share the same times and only the
  // higher id makes this one newer.
  const auto newest = add_play({.rating_key = 500, .title = "New Title", .guid = "plex://movie/a_b"});
  sql("UPDATE session_history_metadata SET genres = 'Drama;Comedy', labels = '', year = 2020 WHERE id = ?", {newest});
  sql("UPDATE session_history_media_info SET container = 'mkv', video_full_resolution = '4k' WHERE id = ?", {newest});
  // Would match the prefix were "_" a wildcard or case ignored.
  add_play({.rating_key = 501, .title = "Wildcard", .guid = "plex://movie/aXb"});
  add_play({.rating_key = 502, .title = "Upper", .guid = "PLEX://MOVIE/A_B"});

  DataFactory data;
  const Json record = data.get_metadata_details("500").value();
  EXPECT_EQ(record["title"], "New Title");
  EXPECT_EQ(record["genres"], Json::array({"Drama", "Comedy"}));
  // The empty label column gives an empty list, not a list with one empty text.
  EXPECT_EQ(record["labels"], Json::array());
  EXPECT_EQ(record["library_name"], "Movies");
  EXPECT_EQ(record["section_id"], 1);
  EXPECT_EQ(record["year"], 2020);
  ASSERT_EQ(record["media_info"].size(), 1u);
  EXPECT_EQ(record["media_info"][0]["container"], "mkv");
  EXPECT_EQ(record["media_info"][0]["video_full_resolution"], "4K");
  EXPECT_TRUE(record["media_info"][0].contains("channel_vcn"));
  EXPECT_EQ(record.size(), 36u);

  // A title without a value means that no record may be found for the guid.
  struct Case {
    std::string guid;
    std::optional<std::string> title;
  };
  // Everything from "?" on is cut off, so the first guid searches for a_b. The rest is a literal,
  // case-sensitive prefix: a_ finds a_b, but a% finds nothing. The two decoy plays were added
  // last, so a looser match would return one of them as the newest. A guid that is only a query
  // leaves nothing to search for and must find nothing rather than match every row.
  for (const Case& c : std::vector<Case>{{"plex://movie/a_b?lang=en", "New Title"},
                                         {"plex://movie/a_", "New Title"},
                                         {"plex://movie/a%", std::nullopt},
                                         {"plex://movie/A_B", std::nullopt},
                                         {"PLEX://MOVIE/A_B", "Upper"},
                                         {"?only=query", std::nullopt},
                                         {"plex://show/", std::nullopt}}) {
    const auto found = data.get_metadata_details("", c.guid);
    // Checked apart from the title, so a missing record fails here and the guard below keeps it
    // from being read.
    EXPECT_EQ(found.has_value(), c.title.has_value()) << c.guid;
    if (found && c.title) {
      EXPECT_EQ((*found)["title"], *c.title) << c.guid;
    }
  }
  EXPECT_EQ(data.get_metadata_details("999"), std::nullopt);
  EXPECT_EQ(data.get_metadata_details("5 OR 1"), std::nullopt);
}

TEST_F(ItemReadsTest, GuestSeesAnItemRecordOnlyInHisSectionsThroughHisFilters) {
  // The closed port keeps lookups made for the guest from reaching real services, and the refresh
  // limits are reset so that earlier tests have no influence.
  point_services_at_closed_port();
  users::reset_refresh_limits();
  // Has to equal the server id that add_section uses by default, or the guest world's sections
  // would belong to another server.
  CONFIG->set_setting("PMS_IDENTIFIER", kServerId);
  add_guest_world();
  DataFactory data;
  viewer::Scope scope(guest_login());
  EXPECT_EQ(data.get_metadata_details("1001").value()["title"], "Open Film");
  EXPECT_EQ(data.get_metadata_details("3001").value()["title"], "Allowed Film");
  // One item for each reason to hide: section, rating and label. The last check repeats this by
  // guid, so that way in is filtered as well.
  for (const char* hidden : {"2001", "3002", "3003"}) EXPECT_EQ(data.get_metadata_details(hidden), std::nullopt);
  EXPECT_EQ(data.get_metadata_details("", "plex://movie/forbidden"), std::nullopt);
}

TEST_F(ItemReadsTest, SessionAddress) {
  add_session({.session_key = 5, .user_id = kGuest, .ip_address = "10.1.1.1"});
  add_session({.session_key = 6, .user_id = kOther, .ip_address = "10.9.9.9"});
  DataFactory data;
  EXPECT_EQ(data.get_session_ip("5"), "10.1.1.1");
  // Session 5 exists, so "5;" shows that the whole text must be a number and not just its start.
  // Malformed and unknown keys share one answer, as does another user's session below.
  for (const char* none : {"", "abc", "5;", "-5", "77"}) EXPECT_EQ(data.get_session_ip(none), "N/A") << none;
  viewer::Scope scope(guest(kGuest));
  EXPECT_EQ(data.get_session_ip("5"), "10.1.1.1");
  EXPECT_EQ(data.get_session_ip("6"), "N/A");
}

TEST_F(ItemReadsTest, UserDevicesOfUserZeroAndOfTheContinuedSessions) {
  // User 0 is a real user here and must not be taken for a missing id, which is the empty text.
  // Two plays on the same machine have to give one device.
  add_play({.user_id = 0, .machine_id = "local-box"});
  add_play({.user_id = 0, .machine_id = "local-box"});
  add_play({.user_id = 3, .machine_id = "other-box"});
  sql("INSERT INTO sessions_continued (user_id, machine_id, media_type, stopped) VALUES (0, 'paused-tv', 'movie', 1)");

  // Turns the list into a set, because the order of devices from two tables is not part of what is
  // checked.
  const auto devices = [](const Json& list) {
    std::set<std::string> out;
    for (const auto& d : list) out.insert(d.get<std::string>());
    return out;
  };
  DataFactory data;
  EXPECT_EQ(data.get_user_devices("0"), Json::array({"local-box"}));
  // Passing false adds the devices of continued sessions; by default "paused-tv" is left out.
  EXPECT_EQ(devices(data.get_user_devices("0", false)), (std::set<std::string>{"local-box", "paused-tv"}));
  EXPECT_EQ(data.get_user_devices(""), Json::array());
  EXPECT_EQ(data.get_user_devices("0 OR 1=1"), Json::array());
  viewer::Scope scope(guest(3));
  EXPECT_EQ(data.get_user_devices("3"), Json::array({"other-box"}));
  EXPECT_EQ(data.get_user_devices("0"), Json::array());
}

}  // namespace
}  // namespace vornix::test
