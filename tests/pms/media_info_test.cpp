/*
 * Checks how an item's Media, Part and Stream elements become nested JSON maps: which keys come
 * out, in which order, with which types, and what odd or missing attributes turn into. Each test
 * parses XML into an Item, which owns the document, and hands its node to media_info::list or, for
 * the last test, a single stream to PmsConnect::get_dynamic_range. The dynamic range also depends
 * on the PMS_VERSION setting in the shared CONFIG, so a test that looks at it in detail has to set
 * the version before it reads. The first test uses a fixture file from disk, the others short XML
 * texts written beside their expected values.
 */
#include "vornix/pms/media_info.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <string>
#include <vector>

#include "pms_test.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {
namespace {

// The item element of an XML text (the first element of the document).
class Item {
 public:
  // A text that does not parse is recorded as a failure with the parser's description, but the
  // constructor still returns and the test goes on with whatever document there is.
  explicit Item(const std::string& xml) {
    auto result = doc_.load_string(xml.c_str());
    EXPECT_TRUE(result) << result.description();
  }
  // The node is only a handle into doc_, so it must not be used after the Item is gone.
  pugi::xml_node node() const { return doc_.document_element(); }
  // Passes the document element itself, so the XML given to the constructor must have the item as
  // its root. With a container as root, call list() on the child instead, as the first test does.
  Json media_info() const { return media_info::list(node()); }

 private:
  pugi::xml_document doc_;
};

// Collects the keys in the order in which the map yields them, so comparing the result with a
// vector checks the order as well as the set of keys.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map.items()) out.push_back(key);
  return out;
}

class MediaInfoTest : public test::PmsTest {};

// Pins the full layout of the record against a fixture file. Adding, dropping or moving a key in
// the media, part or stream maps makes one of the key lists below fail.
TEST_F(MediaInfoTest, EveryMapHasItsKeysInOrderWithTheirTypes) {
  Item item(test::read_file(std::string(KESTRUNE_FIXTURES) + "/pms/pms.metadata.100.xml"));
  // The fixture's root is a container, so the Video child is picked out here and
  // Item::media_info() is not used.
  const Json list = media_info::list(item.node().child("Video"));
  // An ASSERT and not an EXPECT, because the lines after it index into the list and would have
  // nothing to read if it were empty.
  ASSERT_EQ(list.size(), 1u);
  const Json& media = list[0];
  EXPECT_EQ(keys(media), (std::vector<std::string>{"id",
                                                   "container",
                                                   "bitrate",
                                                   "height",
                                                   "width",
                                                   "aspect_ratio",
                                                   "video_codec",
                                                   "video_resolution",
                                                   "video_full_resolution",
                                                   "video_framerate",
                                                   "video_profile",
                                                   "audio_codec",
                                                   "audio_channels",
                                                   "audio_channel_layout",
                                                   "audio_profile",
                                                   "optimized_version",
                                                   "channel_call_sign",
                                                   "channel_id",
                                                   "channel_identifier",
                                                   "channel_title",
                                                   "channel_thumb",
                                                   "channel_vcn",
                                                   "protocol",
                                                   "begins_at",
                                                   "ends_at",
                                                   "parts"}));
  EXPECT_EQ(media["id"], "1001");
  // Numbers copied from attributes stay text, as here with the bitrate and below with file_size,
  // while flags and times are real integers. The quotes in the expected values are therefore part
  // of the check.
  EXPECT_EQ(media["bitrate"], "12000");
  EXPECT_EQ(media["video_full_resolution"], "1080p");
  EXPECT_EQ(media["audio_channel_layout"], "5.1");
  EXPECT_EQ(media["optimized_version"], 0);
  EXPECT_EQ(media["channel_id"], "");
  EXPECT_EQ(media["begins_at"], 0);
  // JSON numbers compare by value, so 0.0 would also pass the line above. The type is checked
  // separately to keep the time an integer.
  EXPECT_TRUE(media["begins_at"].is_number_integer());

  ASSERT_EQ(media["parts"].size(), 2u);
  const Json& part = media["parts"][0];
  EXPECT_EQ(keys(part), (std::vector<std::string>{"id", "file", "file_size", "indexes", "streams", "selected"}));
  EXPECT_EQ(part["file"], "/media/movies/The Long Test (2019)/part1.mkv");
  EXPECT_EQ(part["file_size"], "5400000000");
  EXPECT_EQ(part["indexes"], 1);
  // The flag belongs to the single part: the first part of this media has indexes and the second
  // has none.
  EXPECT_EQ(media["parts"][1]["indexes"], 0);
  EXPECT_EQ(part["selected"], 0);

  // The lyrics stream (type 4) is not listed.
  const Json& streams = part["streams"];
  ASSERT_EQ(streams.size(), 5u);
  std::vector<std::string> ids;
  for (const Json& stream : streams) ids.push_back(stream["id"]);
  // The ids show that the streams keep their document order, which the fixed positions used below
  // rely on: 0 is video, 1 and 2 are audio, 3 and 4 are subtitles.
  EXPECT_EQ(ids, (std::vector<std::string>{"3001", "3002", "3003", "3004", "3005"}));

  const Json& video = streams[0];
  // Video, audio and subtitle streams each have their own set of keys. They share only id, type
  // and selected, and selected comes last in all three.
  EXPECT_EQ(keys(video), (std::vector<std::string>{"id",
                                                   "type",
                                                   "video_codec",
                                                   "video_codec_level",
                                                   "video_bitrate",
                                                   "video_bit_depth",
                                                   "video_chroma_subsampling",
                                                   "video_color_primaries",
                                                   "video_color_range",
                                                   "video_color_space",
                                                   "video_color_trc",
                                                   "video_dynamic_range",
                                                   "video_dovi_bl_present",
                                                   "video_dovi_el_present",
                                                   "video_dovi_level",
                                                   "video_dovi_present",
                                                   "video_dovi_profile",
                                                   "video_dovi_rpu_present",
                                                   "video_dovi_version",
                                                   "video_frame_rate",
                                                   "video_ref_frames",
                                                   "video_height",
                                                   "video_width",
                                                   "video_language",
                                                   "video_language_code",
                                                   "video_profile",
                                                   "video_scan_type",
                                                   "selected"}));
  EXPECT_EQ(video["type"], "1");
  EXPECT_EQ(video["video_codec_level"], "41");
  EXPECT_EQ(video["video_bit_depth"], "8");
  EXPECT_EQ(video["video_dynamic_range"], "SDR");
  EXPECT_EQ(video["video_dovi_level"], 0);
  // The version is the one Dolby Vision value that must be a float; the level above is compared as
  // a whole number.
  EXPECT_TRUE(video["video_dovi_version"].is_number_float());
  EXPECT_EQ(video["video_scan_type"], "progressive");

  const Json& audio = streams[1];
  EXPECT_EQ(keys(audio),
            (std::vector<std::string>{"id", "type", "audio_codec", "audio_bitrate", "audio_bitrate_mode",
                                      "audio_channels", "audio_channel_layout", "audio_sample_rate", "audio_language",
                                      "audio_language_code", "audio_profile", "audio_atmos", "selected"}));
  EXPECT_EQ(audio["type"], "2");
  EXPECT_EQ(audio["audio_channel_layout"], "5.1(side)");  // the stream's own text, not the channel table
  EXPECT_EQ(audio["audio_bitrate_mode"], "cbr");
  EXPECT_EQ(audio["audio_atmos"], 1);
  EXPECT_EQ(audio["selected"], 1);
  EXPECT_EQ(streams[2]["audio_atmos"], 0);
  EXPECT_EQ(streams[2]["selected"], 0);

  const Json& subtitle = streams[3];
  EXPECT_EQ(keys(subtitle), (std::vector<std::string>{"id", "type", "subtitle_codec", "subtitle_container",
                                                      "subtitle_format", "subtitle_forced", "subtitle_location",
                                                      "subtitle_language", "subtitle_language_code", "selected"}));
  EXPECT_EQ(subtitle["subtitle_forced"], 1);
  EXPECT_EQ(subtitle["subtitle_location"], "embedded");
  EXPECT_EQ(streams[4]["subtitle_location"], "external");
  EXPECT_EQ(streams[4]["subtitle_forced"], 0);
  EXPECT_EQ(streams[4]["subtitle_format"], "ass");
}

// Every case is one Media element with its parts. The short resolution is lower case and without
// its trailing i or p, while the full one either has its letters in upper case or gets an i or p
// taken from the scan type.
TEST_F(MediaInfoTest, ResolutionAndDisplayResolution) {
  struct Case {
    std::string media_attrs;
    std::string parts;
    std::string resolution;
    std::string full;
  };
  // For example "1080i" is cut to "1080", and the interlaced scan type puts the i back to give
  // "1080i". "720" without a scan type gets the default p, so "720p". Names such as "4k" and "sd"
  // get no suffix even when the stream is progressive. With no resolution at all, the empty text
  // plus the default gives just "p".
  const std::vector<Case> cases = {
      {R"(videoResolution="4k")", R"(<Part><Stream streamType="1" scanType="progressive"/></Part>)", "4k", "4K"},
      {R"(videoResolution="sd")", R"(<Part><Stream streamType="1" scanType="progressive"/></Part>)", "sd", "SD"},
      {R"(videoResolution="2K")", "<Part/>", "2k", "2K"},
      {R"(videoResolution="1080i")", R"(<Part><Stream streamType="1" scanType="interlaced"/></Part>)", "1080", "1080i"},
      {R"(videoResolution="1080p")", R"(<Part><Stream streamType="1" scanType="progressive"/></Part>)", "1080",
       "1080p"},
      {R"(videoResolution="720")", R"(<Part><Stream streamType="1"/></Part>)", "720", "720p"},
      // A track: no resolution and no video stream.
      {R"(audioCodec="flac")", R"(<Part><Stream streamType="2" codec="flac"/></Part>)", "", "p"},
      // The scan type of the first video stream that names one, over all parts.
      {R"(videoResolution="1080")",
       R"(<Part><Stream streamType="2"/></Part><Part><Stream streamType="1" scanType="interlaced"/></Part>)", "1080",
       "1080i"},
      {R"(videoResolution="576")",
       R"(<Part><Stream streamType="1" scanType=""/><Stream streamType="1" scanType="interlaced"/></Part>)"
       R"(<Part><Stream streamType="1" scanType="progressive"/></Part>)",
       "576", "576i"},
      // A scan type on a stream that is not video does not count.
      {R"(videoResolution="480")", R"(<Part><Stream streamType="3" scanType="interlaced"/></Part>)", "480", "480p"},
  };
  for (const Case& c : cases) {
    // The attributes go into the Media tag and the parts between its tags, so a case can vary
    // either one alone.
    Item item("<Video><Media " + c.media_attrs + ">" + c.parts + "</Media></Video>");
    const Json list = item.media_info();
    ASSERT_EQ(list.size(), 1u) << c.media_attrs;
    // The attributes and parts are printed on failure because the loop would otherwise not tell
    // which case went wrong.
    EXPECT_EQ(list[0]["video_resolution"], c.resolution) << c.media_attrs << " " << c.parts;
    EXPECT_EQ(list[0]["video_full_resolution"], c.full) << c.media_attrs << " " << c.parts;
  }
}

// Covers what single attributes turn into when they are present, missing or malformed. The item
// has three media, so that channel counts and proxy types can be compared side by side.
TEST_F(MediaInfoTest, ValueRulesOfMediaAndStreams) {
  // The ids name the stream kind: a for audio, v for video, s for subtitle and l for the type 4
  // stream that is left out.
  Item item(R"(<Track>
    <Media id="1" audioChannels="5" proxyType="42" beginsAt="1700000000" endsAt="abc">
      <Part id="10" indexes="SD" selected="true">
        <Stream id="a1" streamType="2" profile="Dolby TrueHD + Dolby ATMOS" selected="1"/>
        <Stream id="a2" streamType="2" profile="lc"/>
        <Stream id="a3" streamType="2"/>
        <Stream id="v1" streamType="1" DOVIVersion="1.0" DOVIProfile="8" DOVIPresent="1" DOVILevel="6"/>
        <Stream id="v2" streamType="1" DOVIVersion="x"/>
        <Stream id="s1" streamType="3" key="" forced="0"/>
      </Part>
      <Part id="11" indexes="sd"><Stream id="l1" streamType="4"/></Part>
    </Media>
    <Media id="2" audioChannels="6" proxyType="43"/>
    <Media id="3" audioChannels="2"/>
  </Track>)");
  const Json list = item.media_info();
  ASSERT_EQ(list.size(), 3u);
  // A channel count without a name in the table falls back to the count itself: 5 stays "5", while
  // 6 becomes "5.1" and 2 becomes "Stereo".
  EXPECT_EQ(list[0]["audio_channel_layout"], "5");
  EXPECT_EQ(list[1]["audio_channel_layout"], "5.1");
  EXPECT_EQ(list[2]["audio_channel_layout"], "Stereo");
  // Only the proxy type decides this flag: 42 sets it, while 43 on the second media leaves it at
  // 0.
  EXPECT_EQ(list[0]["optimized_version"], 1);
  EXPECT_EQ(list[1]["optimized_version"], 0);
  EXPECT_EQ(list[0]["begins_at"], 1700000000);
  // Text that is not a number, here "abc", reads as 0 and does not fail the whole record.
  EXPECT_EQ(list[0]["ends_at"], 0);
  // A media without parts still has the key, with an empty array, so a reader can loop over it
  // without a check.
  EXPECT_EQ(list[1]["parts"], Json::array());
  EXPECT_EQ(list[2]["id"], "3");

  const Json& parts = list[0]["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["indexes"], 0);   // only the exact text "sd" counts
  EXPECT_EQ(parts[0]["selected"], 0);  // flags are the text "1" only
  EXPECT_EQ(parts[1]["indexes"], 1);
  // The part's only stream is of type 4. It is filtered out, but the part stays in the list with
  // an empty array.
  EXPECT_EQ(parts[1]["streams"], Json::array());

  const Json& streams = parts[0]["streams"];
  // Six streams in document order: 0 to 2 are audio, 3 and 4 video, 5 the subtitle.
  ASSERT_EQ(streams.size(), 6u);
  // The flag comes from the profile text, which names ATMOS here. Another profile such as "lc" and
  // a missing profile both give 0.
  EXPECT_EQ(streams[0]["audio_atmos"], 1);
  EXPECT_EQ(streams[0]["selected"], 1);
  EXPECT_EQ(streams[1]["audio_atmos"], 0);
  EXPECT_EQ(streams[2]["audio_atmos"], 0);
  EXPECT_EQ(streams[3]["video_dovi_version"], 1.0);
  EXPECT_TRUE(streams[3]["video_dovi_version"].is_number_float());
  EXPECT_EQ(streams[3]["video_dovi_profile"], 8);
  EXPECT_EQ(streams[3]["video_dovi_present"], 1);
  EXPECT_EQ(streams[3]["video_dovi_level"], 6);
  // A version that is no number becomes 0.0, and the missing DOVIPresent attribute beside it
  // becomes 0.
  EXPECT_EQ(streams[4]["video_dovi_version"], 0.0);
  EXPECT_EQ(streams[4]["video_dovi_present"], 0);
  EXPECT_EQ(streams[5]["subtitle_location"], "embedded");  // an empty key is no key
  EXPECT_EQ(streams[5]["subtitle_forced"], 0);
}

// Both an item with no Media child and a null node give an empty array, never null, so callers
// need no test before they iterate.
TEST_F(MediaInfoTest, AnItemWithoutMediaHasAnEmptyList) {
  // The temporary Item lives until the end of the full expression, so its document still exists
  // while the list is built.
  EXPECT_EQ(Item(R"(<Directory ratingKey="1" type="show"/>)").media_info(), Json::array());
  EXPECT_EQ(media_info::list(pugi::xml_node()), Json::array());
}

// Follows the range from the setting through to the finished stream map. The stream is the same
// both times; only the server version changes.
TEST_F(MediaInfoTest, VideoStreamsCarryTheirDynamicRange) {
  CONFIG->set_setting("PMS_VERSION", "1.25.5.5492");
  Item item(R"(<Video><Media><Part>
    <Stream id="1" streamType="1" bitDepth="10" colorTrc="smpte2084" extendedDisplayTitle="4K HDR10"/>
  </Part></Media></Video>)");
  // Before the version limit the range comes from the stream's bit depth and transfer curve: 10
  // bits with smpte2084 is plain "HDR", whatever the title says.
  EXPECT_EQ(item.media_info()[0]["parts"][0]["streams"][0]["video_dynamic_range"], "HDR");
  CONFIG->set_setting("PMS_VERSION", "1.32.0.1");
  // From the version limit on, the title's "HDR10" is the label. The list is built anew from the
  // same document, so the new setting takes effect on the next call.
  EXPECT_EQ(item.media_info()[0]["parts"][0]["streams"][0]["video_dynamic_range"], "HDR10");
}

// Runs each stream against each version, so both rules and the exact point where they change over
// are covered.
TEST_F(MediaInfoTest, DynamicRangeByServerVersion) {
  struct Case {
    std::string attrs;
    std::string newer;  // 1.25.6.5545 and later: labels from the display title
    std::string older;
  };
  // The newer rule wants a bit depth above 8 and then joins the labels found in the title with a
  // slash, so "4K DoVi/HDR10" gives "Dolby Vision/HDR10", and a title without labels gives "SDR".
  // The older rule ignores the title: a DOVIProfile wins even at 8 bits, otherwise 10 or more bits
  // with an HDR transfer curve give "HDR". A missing bit depth is "SDR" under both.
  const std::vector<Case> cases = {
      {R"x(bitDepth="8" colorTrc="smpte2084" extendedDisplayTitle="4K DoVi HDR10 HLG")x", "SDR", "SDR"},
      {R"x(bitDepth="10" colorTrc="smpte2084" extendedDisplayTitle="4K (HEVC Main 10)")x", "SDR", "HDR"},
      {R"x(DOVIProfile="8" bitDepth="10" colorTrc="smpte2084" extendedDisplayTitle="4K DoVi/HDR10 (HEVC)")x",
       "Dolby Vision/HDR10", "Dolby Vision"},
      {R"x(bitDepth="10" colorTrc="arib-std-b67" extendedDisplayTitle="4K HLG HDR (HEVC)")x", "HLG/HDR", "HDR"},
      {R"x(DOVIProfile="5" bitDepth="8" extendedDisplayTitle="1080p (HEVC)")x", "SDR", "Dolby Vision"},
      {R"x(DOVIProfile="5" bitDepth="10" colorTrc="bt709" extendedDisplayTitle="4K Dolby Vision HDR")x",
       "Dolby Vision/HDR", "Dolby Vision"},
      // The title words are matched with their case.
      {R"x(bitDepth="12" colorTrc="smpte2084" extendedDisplayTitle="4K dovi hdr10 hlg")x", "SDR", "HDR"},
      {R"(bitDepth="10" colorTrc="smpte2084")", "SDR", "HDR"},
      {R"x(extendedDisplayTitle="HDR10")x", "SDR", "SDR"},
  };
  // The limit itself counts as newer, and a suffix after a dash does not matter. "1.25.6" lacks
  // the fourth number and sorts below 1.25.6.5545, and an empty version falls to the older rule as
  // well.
  const std::vector<std::pair<std::string, bool>> versions = {
      {"1.25.6.5545-abc", true}, {"1.25.6.5545", true}, {"1.40.0.7998-c29d4c0c8", true},
      {"1.25.5.5492", false},    {"1.25.6", false},     {"", false},
  };
  for (const auto& [version, newer] : versions) {
    CONFIG->set_setting("PMS_VERSION", version);
    for (const Case& c : cases) {
      // The stream is the document element here, since get_dynamic_range takes one stream and no
      // surrounding media.
      Item stream("<Stream streamType=\"1\" " + c.attrs + "/>");
      EXPECT_EQ(PmsConnect::get_dynamic_range(stream.node()), newer ? c.newer : c.older)
          << "version '" << version << "' stream " << c.attrs;
    }
  }
}

}  // namespace
}  // namespace vornix
