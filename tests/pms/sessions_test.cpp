// The session record built from session elements, and the session list of
// /status/sessions against a scripted media server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "pms_test.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/viewer.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {
namespace {

// The record of the first element of `xml` with `metadata` as the item's record.
Json record_of(const std::string& xml, const Json& metadata = Json::object()) {
  // The element passed on belongs to doc, so the record has to be built while doc is still in
  // scope; what leaves the function is a Json value of its own.
  auto doc = helpers::parse_xml(xml);
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and do not
  // compile in a function that returns Json.
  EXPECT_TRUE(doc) << xml;
  // Broken XML in a test gives a null Json here. Callers that check is_object() stop on it before
  // they look up keys.
  if (!doc) return Json();
  return pmsconnect::session_record(doc->document_element(), metadata);
}

// A movie whose item record has one media item 1 with part 2 and the streams
// 10 (video h264), 20 (audio aac) and 21 (audio dts).
Json movie_metadata(const std::string& bitrate = "20000", const std::string& full_resolution = "1080p") {
  // The ids match the Media 1 / Part 2 that session() writes and the stream ids 10, 20 and 21 used
  // by the cases, which is how a session stream finds its source. Numbers are text, as in "20000".
  // In the nested braces a list of key/value pairs becomes an object and a list around such
  // objects an array, so removing one pair of braces would change the shape of media_info, parts
  // or streams.
  return Json{{"media_type", "movie"},
              {"title", "A Movie"},
              {"media_info",
               {{{"id", "1"},
                 {"bitrate", bitrate},
                 {"video_full_resolution", full_resolution},
                 {"parts",
                  {{{"id", "2"},
                    {"file", "/m.mkv"},
                    {"streams",
                     {{{"id", "10"}, {"type", "1"}, {"video_codec", "h264"}},
                      {{"id", "20"}, {"type", "2"}, {"audio_codec", "aac"}},
                      {{"id", "21"}, {"type", "2"}, {"audio_codec", "dts"}}}}}}}}}}};
}

// One row of the rule table. The expected keys are a subset: a key of the record that the row does
// not list is not checked, so a row pins its own rule and nothing else.
struct RuleCase {
  const char* name;
  std::string xml;
  // An empty object stands for a session whose item gave no record; rows that depend on source
  // streams or the source bitrate pass movie_metadata() instead.
  Json metadata;
  Json expected;  // keys of the record and their values
};

// A session element of `type` with a Media 1 / Part 2 holding `streams`, and
// `extra` elements (Player, Session, TranscodeSession, ...) after them.
std::string session(const std::string& attrs, const std::string& media_attrs, const std::string& streams,
                    const std::string& extra = R"(<Player address="10.0.0.9" local="1"/>)") {
  // The arguments are spliced in as raw XML text, so callers write valid attributes and elements.
  // Passing `extra` replaces the default local Player instead of adding to it: a row that passes
  // just a TranscodeSession has no Player at all. The element is a Video whatever its type
  // attribute says, so the track and photo rows spell out their own XML.
  return R"(<Video sessionKey="5" ratingKey="100" )" + attrs + R"(><Media id="1" )" + media_attrs +
         R"(><Part id="2" decision="directplay">)" + streams + "</Part></Media>" + extra + "</Video>";
}

// Worked numbers from the rows: speed 0.25 keeps one decimal and the tie goes to the even digit,
// giving "0.2"; progress 12.5 becomes the integer 12; 1e300 stops at the largest 64-bit value and
// "nan" becomes 0. A transcode at 3500 from a 20000 source is named "4 Mbps 720p", while 20000
// from a 12000 source is "Original", since the stream is not below its source.
TEST(SessionRecord, Rules) {
  // Holds stream 20 alone; the rows that use it append stream 21 themselves. They differ just in
  // selected="1" on stream 21: with it the record takes dts, without it the first audio stream,
  // aac.
  const std::string two_audio = R"(<Stream id="20" streamType="2" codec="aac"/>)";
  // Several rows work as pairs. A loopback public address gives relayed 1 when the location is wan
  // and 0 when it is lan, and relayed="0" from the server overrides the guess even on wan. An
  // empty transcode_speed means there was no TranscodeSession, whereas "0" means there was one
  // with an unreadable speed. Types matter too: throttled is text ("1") and transcode_throttled is
  // a number (1).
  const std::vector<RuleCase> cases = {
      {"second of two audio streams selected",
       session(R"(type="movie")", "", two_audio + R"(<Stream id="21" streamType="2" codec="dts" selected="1"/>)"),
       movie_metadata(), Json{{"stream_audio_codec", "dts"}, {"audio_codec", "dts"}}},
      {"neither audio stream selected",
       session(R"(type="movie")", "", two_audio + R"(<Stream id="21" streamType="2" codec="dts"/>)"), movie_metadata(),
       Json{{"stream_audio_codec", "aac"}, {"audio_codec", "aac"}}},
      {"mapped IPv4 address and platform override",
       session(R"(type="movie")", "", "", R"(<Player address="::ffff:10.0.0.2" platform="osx" local="1"/>)"),
       Json::object(), Json{{"ip_address", "10.0.0.2"}, {"platform", "macOS"}, {"platform_name", "macos"}}},
      {"DLNA player without a platform", session(R"(type="movie")", "", "", R"(<Player product="DLNA"/>)"),
       Json::object(), Json{{"platform", "DLNA"}, {"platform_name", "dlna"}, {"player", "DLNA"}}},
      {"relayed worked out from a loopback public address",
       session(R"(type="movie")", "", "",
               R"(<Player remotePublicAddress="::ffff:127.0.0.1" local="0"/><Session id="s" location="wan"/>)"),
       Json::object(), Json{{"ip_address_public", "127.0.0.1"}, {"relayed", 1}, {"secure", nullptr}}},
      {"a LAN stream with a loopback public address is not relayed",
       session(R"(type="movie")", "", "",
               R"(<Player remotePublicAddress="127.0.0.1" local="0"/><Session id="s" location="lan"/>)"),
       Json::object(), Json{{"ip_address_public", "127.0.0.1"}, {"relayed", 0}, {"location", "lan"}}},
      {"a local player without a Session element is not relayed",
       session(R"(type="movie")", "", "", R"(<Player remotePublicAddress="127.0.0.1" local="1"/>)"), Json::object(),
       Json{{"relayed", 0}, {"location", "lan"}}},
      {"relayed as the server says",
       session(R"(type="movie")", "", "", R"(<Player remotePublicAddress="127.0.0.1" relayed="0" secure="0"/>)"),
       Json::object(), Json{{"relayed", 0}, {"secure", 0}, {"location", "wan"}}},
      {"no Session element on a local player", session(R"(type="movie")", "", "", R"(<Player local="1"/>)"),
       Json::object(), Json{{"session_id", ""}, {"bandwidth", ""}, {"location", "lan"}, {"local", 1}}},
      {"speed with one decimal", session(R"(type="movie")", "", "", R"(<TranscodeSession speed="1.5"/>)"),
       Json::object(), Json{{"transcode_speed", "1.5"}, {"throttled", "0"}}},
      {"whole speed", session(R"(type="movie")", "", "", R"(<TranscodeSession speed="3" throttled="1"/>)"),
       Json::object(), Json{{"transcode_speed", "3.0"}, {"throttled", "1"}, {"transcode_throttled", 1}}},
      {"speed half to even", session(R"(type="movie")", "", "", R"(<TranscodeSession speed="0.25" progress="12.5"/>)"),
       Json::object(), Json{{"transcode_speed", "0.2"}, {"transcode_progress", 12}}},
      {"offsets beyond the 64-bit range are held at its ends",
       session(R"(type="movie")", "", "",
               R"(<TranscodeSession progress="1e300" minOffsetAvailable="-1e300" maxOffsetAvailable="nan"/>)"),
       Json::object(),
       Json{{"transcode_progress", std::numeric_limits<std::int64_t>::max()},
            {"transcode_min_offset_available", std::numeric_limits<std::int64_t>::min()},
            {"transcode_max_offset_available", 0}}},
      {"no speed", session(R"(type="movie")", "", "", R"(<TranscodeSession speed="fast"/>)"), Json::object(),
       Json{{"transcode_speed", "0"}, {"video_decision", "direct play"}}},
      {"direct play", session(R"(type="movie")", "", ""), Json::object(),
       Json{{"transcode_speed", ""},
            {"transcode_progress", 0},
            {"throttled", "0"},
            {"transcode_decision", "direct play"}}},
      {"video copied, audio direct",
       session(R"(type="movie")", "",
               R"(<Stream id="10" streamType="1" decision="copy"/><Stream id="20" streamType="2"/>)"),
       movie_metadata(), Json{{"transcode_decision", "copy"}, {"stream_audio_decision", "direct play"}}},
      {"audio transcoded wins over video copied",
       session(
           R"(type="movie")", "",
           R"(<Stream id="10" streamType="1" decision="copy"/><Stream id="20" streamType="2" decision="transcode"/>)"),
       movie_metadata(), Json{{"transcode_decision", "transcode"}}},
      {"wildcard codecs are the source's",
       session(R"(type="movie")", "",
               R"(<Stream id="10" streamType="1" codec="*"/><Stream id="21" streamType="2" codec="*" selected="1"/>)",
               R"(<TranscodeSession audioCodec="*" videoCodec="*"/>)"),
       movie_metadata(),
       Json{{"stream_audio_codec", "dts"},
            {"transcode_audio_codec", "dts"},
            {"stream_video_codec", "h264"},
            {"transcode_video_codec", "h264"}}},
      {"wide stream of a movie is 4k",
       session(R"(type="movie")", R"(videoResolution="1080")", R"(<Stream id="10" streamType="1" width="3840"/>)"),
       Json::object(), Json{{"stream_video_resolution", "4k"}, {"stream_video_full_resolution", "4K"}}},
      {"interlaced 1080",
       session(R"(type="episode")", R"(videoResolution="1080")",
               R"(<Stream id="10" streamType="1" scanType="interlaced"/>)"),
       Json::object(), Json{{"stream_video_resolution", "1080"}, {"stream_video_full_resolution", "1080i"}}},
      {"progressive by default", session(R"(type="clip")", R"(videoResolution="720p")", ""), Json::object(),
       Json{{"stream_video_resolution", "720"}, {"stream_video_full_resolution", "720p"}}},
      {"transcoded 3500 of 20000",
       session(R"(type="movie")", R"(bitrate="3500")", R"(<Stream id="10" streamType="1" decision="transcode"/>)"),
       movie_metadata("20000"), Json{{"quality_profile", "4 Mbps 720p"}}},
      {"transcoded above the source",
       session(R"(type="movie")", R"(bitrate="20000")", R"(<Stream id="10" streamType="1" decision="transcode"/>)"),
       movie_metadata("12000"), Json{{"quality_profile", "Original"}}},
      {"direct-played movie", session(R"(type="movie")", R"(bitrate="3500")", R"(<Stream id="10" streamType="1"/>)"),
       movie_metadata("20000"), Json{{"quality_profile", "Original"}}},
      {"track of 320 from 320",
       R"(<Track sessionKey="5" ratingKey="7" type="track"><Media id="1" bitrate="320"/></Track>)",
       Json{{"media_info", {{{"id", "1"}, {"bitrate", "320"}}}}}, Json{{"quality_profile", "320 kbps"}}},
      {"photo", R"(<Photo sessionKey="5" ratingKey="7" type="photo"/>)", Json::object(),
       Json{{"quality_profile", "Original"}}},
      {"other type", R"(<Video sessionKey="5" ratingKey="7" type="trailer"/>)", Json::object(),
       Json{{"quality_profile", "Unknown"}}},
      {"optimized version", session(R"(type="movie")", R"(proxyType="42" title="Optimized for TV")", ""),
       movie_metadata("12000", "1080p"),
       Json{{"optimized_version", 1},
            {"optimized_version_title", "Optimized for TV"},
            {"optimized_version_profile", "12.0 Mbps 1080p"}}},
      {"six channels without a layout",
       session(R"(type="movie")", "", R"(<Stream id="20" streamType="2" channels="6"/>)"), movie_metadata(),
       Json{{"stream_audio_channel_layout", "5.1"}, {"stream_audio_channel_layout_", ""}}},
      {"clip thumbnail from its art", session(R"(type="clip")", "", ""),
       Json{{"extra_type", "1"}, {"art", "/library/metadata/7/art/1"}, {"thumb", "/t"}},
       Json{{"thumb", "/library/metadata/7/thumb/1"}}},
      {"live channel through the transcoder",
       session(
           R"(type="episode" live="1")", R"(container="mpegts")",
           R"(<Stream id="10" streamType="1" codec="mpeg2video" decision="copy"/><Stream id="20" streamType="2" codec="ac3" channels="2"/>)",
           R"(<TranscodeSession container="hls" videoDecision="copy" audioDecision="transcode" videoCodec="*" audioCodec="aac" audioChannels="6"/>)"),
       movie_metadata(),
       Json{{"stream_container_decision", "transcode"},
            {"container_decision", "transcode"},
            {"stream_container", "hls"},
            {"stream_video_codec", "h264"},
            {"stream_audio_codec", "aac"},
            {"stream_audio_channels", "6"},
            {"stream_audio_channel_layout", "5.1"},
            {"transcode_decision", "transcode"},
            {"live", 1}}},
      {"bif thumbnail of an indexed part",
       R"(<Video sessionKey="5" ratingKey="7" type="movie" viewOffset="6000"><Media><Part id="9" indexes="sd"/></Media></Video>)",
       Json::object(), Json{{"indexes", 1}, {"bif_thumb", "/library/parts/9/indexes/sd/6000"}}},
      {"selected media and part over the first ones",
       R"(<Video sessionKey="5" ratingKey="7" type="movie" viewOffset="1"><Media id="1" bitrate="1"><Part id="2"/></Media>)"
       R"(<Media id="3" bitrate="9" selected="1"><Part id="4" indexes="sd"/><Part id="5" indexes="sd" selected="1"/></Media></Video>)",
       Json::object(), Json{{"stream_bitrate", "9"}, {"bif_thumb", "/library/parts/5/indexes/sd/1"}}},
      {"selected subtitle",
       session(R"(type="movie")", "", R"(<Stream id="30" streamType="3" selected="0" codec="srt"/>)"), Json::object(),
       Json{{"subtitles", 1}, {"stream_subtitle_codec", "srt"}, {"stream_subtitle_decision", ""}}},
  };
  for (const auto& c : cases) {
    // The rows share one test body, so this name is what tells a reader of a failure which row it
    // came from.
    SCOPED_TRACE(c.name);
    Json record = record_of(c.xml, c.metadata);
    // Json::value() throws on anything but an object, so a null record must stop here. The fatal
    // assertion leaves the whole test, so the rows after it do not run.
    ASSERT_TRUE(record.is_object());
    // The "<absent>" default keeps a missing key apart from a null one, which matters because a
    // row expects secure to be null. Json equality also compares kinds: the text "1" does not
    // equal the number 1, so this pins the type of each value as well.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(record.value(key, Json("<absent>")), value) << key;
  }
}

TEST(SessionRecord, DefaultUserIsTheSessionsOwnWithoutAUserStore) {
  // The hooks are shared by the whole test program. Emptying them removes a user_details callback
  // that another test may have set, which would otherwise answer in place of the session's own
  // User element.
  pms::hooks() = {};
  auto record =
      record_of(R"(<Video sessionKey="5" type="movie"><User id="2" title="friend" thumb="/avatar"/></Video>)");
  // The id attribute is text in the XML but a number in the record.
  EXPECT_EQ(record["user_id"], 2);
  EXPECT_EQ(record["username"], "friend");
  EXPECT_EQ(record["friendly_name"], "friend");
  EXPECT_EQ(record["user"], "friend");
  EXPECT_EQ(record["user_thumb"], "/avatar");
  // Neither the session nor a store says anything about history here, so 1 is the default.
  EXPECT_EQ(record["keep_history"], 1);

  // With no User element the play is still given an owner: the name "Local" and the id 0.
  auto nobody = record_of(R"(<Video sessionKey="5" type="movie"/>)");
  EXPECT_EQ(nobody["user"], "Local");
  EXPECT_EQ(nobody["user_id"], 0);
}

TEST(SessionRecord, OwnerIsAskedByNameOthersById) {
  std::vector<pms::UserQuery> asked;
  // The callback holds a reference to the local `asked`, so it must be taken out of the shared
  // hooks before this test returns.
  pms::hooks().user_details = [&](const pms::UserQuery& q) {
    asked.push_back(q);
    return Json{{"user_id", 42}, {"username", "stored"}};
  };
  // Id 1 is what marks the owner: the query then carries the name and a blank id. Id 7 in the next
  // call goes the other way, with the id filled in and the name blank.
  auto record = record_of(R"(<Video sessionKey="5" type="movie"><User id="1" title="owner"/></Video>)");
  record_of(R"(<Video sessionKey="6" type="movie"><User id="7" title="friend"/></Video>)");
  // This comes before the ASSERT below on purpose. A failed ASSERT returns at once and would leave
  // a callback in the hooks that refers to a destroyed vector.
  pms::hooks() = {};
  // One lookup for each record built; the size must hold before asked[0] and asked[1] are read.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].user_id, "");
  EXPECT_EQ(asked[0].user, "owner");
  EXPECT_EQ(asked[1].user_id, "7");
  EXPECT_EQ(asked[1].user, "");
  // The stored answer replaces the session's "owner". It has no friendly name, so the displayed
  // name falls back to the stored username.
  EXPECT_EQ(record["user"], "stored");
  EXPECT_EQ(record["user_id"], 42);
}

// A session element without a User, Player, Media or Part still gives a
// whole record, so the play stays listed.
TEST(SessionRecord, BareSessionElementStillHasEveryGroup) {
  auto record = record_of(R"(<Video sessionKey="5" ratingKey="100" type="movie"/>)");
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["session_key"], "5");
  // A rating key is present, so this is not a channel stream; compare the blank ratingKey in
  // ChannelStreamTakesItsValuesFromTheSession.
  EXPECT_EQ(record["channel_stream"], 0);
  EXPECT_EQ(record["ip_address"], "");
  // Without a Player nothing says the play is local, and the location falls to wan instead of
  // staying blank.
  EXPECT_EQ(record["location"], "wan");
  EXPECT_EQ(record["stream_video_decision"], "");
  EXPECT_EQ(record["stream_video_dovi_version"], 0.0);
  EXPECT_EQ(record["stream_audio_atmos"], 0);
  EXPECT_EQ(record["subtitles"], 0);
  // Neither viewOffset nor duration is given. The percentage must still come out as the text "0"
  // and not fail on a missing or zero duration.
  EXPECT_EQ(record["progress_percent"], "0");
  // The empty source stream maps stand even without an item record.
  EXPECT_EQ(record["video_codec"], "");
  EXPECT_EQ(record["audio_atmos"], 0);
  EXPECT_EQ(record["subtitle_forced"], 0);
  // The path comes from the item's part, so without an item record the key is left out and not set
  // to a blank value.
  EXPECT_FALSE(record.contains("file"));
}

// Later groups win; a key keeps the place where it first appeared.
TEST(SessionRecord, MergeOrder) {
  Json metadata = movie_metadata();
  metadata["live"] = 0;
  auto record = record_of(session(R"(type="movie" viewOffset="30" duration="120")", "",
                                  R"(<Stream id="10" streamType="1"/><Stream id="20" streamType="2"/>)"
                                  R"(<Stream id="30" streamType="3" selected="1"/>)"),
                          metadata);
  auto keys = std::vector<std::string>();
  // Json iterates in insertion order here, which is what lets the test read the merge order off
  // the keys.
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], "session_key");
  EXPECT_EQ(keys[1], "media_type");
  EXPECT_EQ(record["media_type"], "movie");
  // 30 of 120 is 25 percent, held as text.
  EXPECT_EQ(record["progress_percent"], "25");
  EXPECT_EQ(record["title"], "A Movie");
  EXPECT_EQ(record["file"], "/m.mkv");
  // The nested lists are flattened: the chosen part's own values, such as file, move to the top
  // level, and the lists they came from must not leak into the record.
  EXPECT_FALSE(record.contains("parts"));
  EXPECT_FALSE(record.contains("streams"));
  EXPECT_FALSE(record.contains("media_info"));
  // The subtitle map is merged last of the source maps: its id and type stand.
  EXPECT_EQ(record["id"], "");
  // Stream 30 has no counterpart in movie_metadata(), so the source subtitle map holds blanks.
  // Merged after the video and audio maps, it overwrites the id and type that streams 10 and 20
  // brought along.
  EXPECT_EQ(record["type"], "");
  EXPECT_EQ(record["live"], 0);
  EXPECT_EQ(record["user"], "Local");
  // Gives the position of a key, or keys.size() when it is absent, so a missing key on the left of
  // the comparisons below fails them.
  auto at = [&](const std::string& key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
  // The chain follows the groups in merge order: item, source file, user, player, transcode
  // session, stream container, stream video, with the stream's subtitle values at the end. Moving
  // a group would change both the key order and which value wins when two groups share a key.
  EXPECT_LT(at("title"), at("file"));
  EXPECT_LT(at("file"), at("username"));
  EXPECT_LT(at("username"), at("ip_address"));
  EXPECT_LT(at("transcode_key"), at("stream_container"));
  EXPECT_LT(at("stream_container"), at("stream_video_bitrate"));
  EXPECT_EQ(keys.back(), "stream_subtitle_transient");
}

// The blank ratingKey makes this a channel stream. An item record is passed all the same, to show
// that it is ignored: had it been used, title would be "A Movie" and file "/m.mkv".
TEST(SessionRecord, ChannelStreamTakesItsValuesFromTheSession) {
  auto record = record_of(
      R"(<Video sessionKey="8" ratingKey="" type="episode" title="Channel News" sourceTitle="Fake One" librarySectionID="6">)"
      R"(<Media id="1" container="" audioChannels="2" videoResolution="SD"><Part id="2" container="mpegts">)"
      R"(<Stream id="3" streamType="2" codec="*"/></Part></Media></Video>)",
      movie_metadata());
  EXPECT_EQ(record["channel_stream"], 1);
  EXPECT_EQ(record["title"], "Channel News");
  EXPECT_EQ(record["full_title"], "Channel News");
  EXPECT_EQ(record["channel_title"], "Fake One");
  EXPECT_EQ(record["section_id"], "6");
  // The Media element's container is blank, so the Part's value is taken.
  EXPECT_EQ(record["container"], "mpegts");
  EXPECT_EQ(record["audio_channel_layout"], "Stereo");
  // "SD" is lowercased and gets no scan suffix, unlike the numeric 720, which becomes "720p" in
  // the rule table.
  EXPECT_EQ(record["video_full_resolution"], "sd");
  EXPECT_EQ(record["genres"], Json::array());
  EXPECT_EQ(record["stream_audio_codec"], "");  // no source map to take "*" from
  EXPECT_FALSE(record.contains("file"));
  // For a channel stream the source stream maps are not merged at all, in contrast to the bare
  // session, where they stand with default values.
  EXPECT_FALSE(record.contains("audio_atmos"));
}

// Tests of the whole list call. answer() scripts what the server returns for the session list, and
// keys() reduces the result to its session keys in list order, so ordering and filtering can be
// checked in one comparison.
class SessionListTest : public test::PmsTest {
 protected:
  void answer(const std::string& xml, int status = 200) {
    pms.on("GET", "/status/sessions", test::FakeResponse{status, xml, "text/xml"});
  }
  static std::vector<std::string> keys(const Json& list) {
    std::vector<std::string> out;
    // session_key must be text: the implicit conversion to std::string throws for any other kind
    // of Json value.
    for (const auto& s : list["sessions"]) out.push_back(s["session_key"]);
    return out;
  }
};

// Four separate failures must each give an empty result, never an empty list, so that a caller can
// tell "could not ask" from "nobody is playing".
TEST_F(SessionListTest, UnreadableAnswersAreNothing) {
  answer("<MediaContainer size=\"1\"><Video", 200);
  EXPECT_FALSE(PmsConnect().get_current_activity());
  EXPECT_TRUE(logged("WARNING", "Unable to parse XML for get_current_activity")) << log();
  // The body would be a valid idle answer, so the status 500 alone has to make the call fail.
  answer("<MediaContainer size=\"0\"/>", 500);
  EXPECT_FALSE(PmsConnect().get_current_activity());
  // Well-formed and status 200, but the root element is not MediaContainer.
  answer("<Other/>");
  EXPECT_FALSE(PmsConnect().get_current_activity());
  // Kept for last, because from here on the client no longer reaches the scripted server.
  CONFIG->set_setting("PMS_PORT", test::closed_port());
  EXPECT_FALSE(PmsConnect().get_current_activity());
}

TEST_F(SessionListTest, IdleServerIsAnEmptyList) {
  answer(R"(<MediaContainer size="0"/>)");
  auto list = PmsConnect().get_current_activity();
  ASSERT_TRUE(list);
  // Compared as a whole, so an extra key would fail too. The count is text even when it is zero.
  EXPECT_EQ(*list, Json::parse(R"({"stream_count": "0", "sessions": []})"));
  EXPECT_TRUE(quiet()) << log();
}

// Channel streams (no rating key) ask the server for nothing but the list.
TEST_F(SessionListTest, TracksVideosPhotosSortedAsText) {
  answer(R"(<MediaContainer size="5">
      <Photo sessionKey="2" type="photo"/>
      <Video sessionKey="9" type="movie"/>
      <Track sessionKey="10" type="track"/>
      <Track sessionKey="3" type="track" guid="library://abc/item/3"/>
      <Video sessionKey="10" type="episode"/>
    </MediaContainer>)");
  auto list = PmsConnect().get_current_activity();
  ASSERT_TRUE(list);
  // The count is the container's own size attribute, so it stays "5" although four sessions are
  // listed.
  EXPECT_EQ((*list)["stream_count"], "5");
  // Compared as text, "10" sorts before "2" and "9"; a numeric sort would put it last.
  EXPECT_EQ(keys(*list), (std::vector<std::string>{"10", "10", "2", "9"}));
  // Equal keys keep the order Tracks, Videos, Photos.
  EXPECT_EQ((*list)["sessions"][0]["media_type"], "track");
  EXPECT_EQ((*list)["sessions"][1]["media_type"], "episode");
  EXPECT_EQ(pms.request_count(), 1u);
}

TEST_F(SessionListTest, ListGoesOutThroughTheViewersMask) {
  answer(R"(<MediaContainer size="2"><Video sessionKey="1" type="movie"><User id="7" title="me"/></Video>
      <Video sessionKey="2" type="movie"><User id="8" title="other"/></Video></MediaContainer>)");
  pms::hooks().mask_session_info = [](Json list) {
    const auto* login = viewer::current();
    if (!login || login->user_group != "guest") return list;
    for (auto& s : list)
      if (s["user"] != *login->user) s["user"] = s["username"] = "Plex User";
    return list;
  };
  // No viewer is set yet, so viewer::current() is null and the names come through unmasked.
  auto admin = PmsConnect().get_current_activity();
  ASSERT_TRUE(admin);
  EXPECT_EQ((*admin)["sessions"][1]["user"], "other");

  // The guest stays the current viewer until `scope` is destroyed at the end of the test, so the
  // unmasked call has to come first. The name "me" matches the user of session 1, which is why
  // that entry keeps its name.
  viewer::Scope scope({"7", "me", "guest", std::nullopt});
  auto guest = PmsConnect().get_current_activity();
  ASSERT_TRUE(guest);
  EXPECT_EQ((*guest)["sessions"][0]["user"], "me");
  EXPECT_EQ((*guest)["sessions"][1]["user"], "Plex User");
  // Both name fields must be replaced; masking user alone would still reveal "other" through
  // username.
  EXPECT_EQ((*guest)["sessions"][1]["username"], "Plex User");
}

}  // namespace
}  // namespace vornix
