/*
 * Turns the Media elements of a metadata item into nested JSON: versions, their parts, and the
 * streams of each part. Constant tables name the output keys and say how each value is read from
 * its attribute; one generic builder walks a table and asks a callback for the values that need
 * more than one plain read. The work runs from the inside out, because a version's full resolution
 * depends on a scan type found among its streams. The dynamic range of a video stream is worked
 * out separately from its colour attributes, the server version and its display title.
 */
#include "vornix/pms/media_info.h"

#include <array>
#include <pugixml.hpp>
#include <vector>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {
namespace {

// How a key's value is read from its attribute. `computed` keys are filled by
// the builder of their map; the table still fixes their place.
enum class Form { text, whole, flag, decimal, computed };

// One output key and its source. For a computed field the builder ignores the attribute name, so
// changing it there has no effect on the value. The views point at string literals, which live as
// long as the program.
struct Field {
  std::string_view key;
  std::string_view attribute;
  Form form;
};

// Measures such as bitrate and height stay text, as the server sent them; only the begin and end
// times become integers. The array size must match the number of rows: a larger one would add rows
// with an empty key. A new computed key also needs its own branch in media_map, or it falls
// through to the one that returns the parts.
constexpr std::array<Field, 26> kMediaFields{{
    {"id", "id", Form::text},
    {"container", "container", Form::text},
    {"bitrate", "bitrate", Form::text},
    {"height", "height", Form::text},
    {"width", "width", Form::text},
    {"aspect_ratio", "aspectRatio", Form::text},
    {"video_codec", "videoCodec", Form::text},
    {"video_resolution", "videoResolution", Form::computed},
    {"video_full_resolution", "", Form::computed},
    {"video_framerate", "videoFrameRate", Form::text},
    {"video_profile", "videoProfile", Form::text},
    {"audio_codec", "audioCodec", Form::text},
    {"audio_channels", "audioChannels", Form::text},
    {"audio_channel_layout", "audioChannels", Form::computed},
    {"audio_profile", "audioProfile", Form::text},
    {"optimized_version", "proxyType", Form::computed},
    {"channel_call_sign", "channelCallSign", Form::text},
    {"channel_id", "channelID", Form::text},
    {"channel_identifier", "channelIdentifier", Form::text},
    {"channel_title", "channelTitle", Form::text},
    {"channel_thumb", "channelThumb", Form::text},
    {"channel_vcn", "channelVcn", Form::text},
    {"protocol", "protocol", Form::text},
    {"begins_at", "beginsAt", Form::whole},
    {"ends_at", "endsAt", Form::whole},
    {"parts", "", Form::computed},
}};

// Two keys are computed here: streams, which is handed over ready-made, and indexes, which is 1
// only for the exact text "sd".
constexpr std::array<Field, 6> kPartFields{{
    {"id", "id", Form::text},
    {"file", "file", Form::text},
    {"file_size", "size", Form::text},
    {"indexes", "indexes", Form::computed},
    {"streams", "", Form::computed},
    {"selected", "selected", Form::flag},
}};

// The dynamic range is the only computed key, and the callback in stream_map relies on that by
// ignoring the key it is given. A second computed row would receive the dynamic range as well.
constexpr std::array<Field, 28> kVideoFields{{
    {"id", "id", Form::text},
    {"type", "streamType", Form::text},
    {"video_codec", "codec", Form::text},
    {"video_codec_level", "level", Form::text},
    {"video_bitrate", "bitrate", Form::text},
    {"video_bit_depth", "bitDepth", Form::text},
    {"video_chroma_subsampling", "chromaSubsampling", Form::text},
    {"video_color_primaries", "colorPrimaries", Form::text},
    {"video_color_range", "colorRange", Form::text},
    {"video_color_space", "colorSpace", Form::text},
    {"video_color_trc", "colorTrc", Form::text},
    {"video_dynamic_range", "", Form::computed},
    {"video_dovi_bl_present", "DOVIBLPresent", Form::flag},
    {"video_dovi_el_present", "DOVIELPresent", Form::flag},
    {"video_dovi_level", "DOVILevel", Form::whole},
    {"video_dovi_present", "DOVIPresent", Form::flag},
    {"video_dovi_profile", "DOVIProfile", Form::whole},
    {"video_dovi_rpu_present", "DOVIRPUPresent", Form::flag},
    {"video_dovi_version", "DOVIVersion", Form::decimal},
    {"video_frame_rate", "frameRate", Form::text},
    {"video_ref_frames", "refFrames", Form::text},
    {"video_height", "height", Form::text},
    {"video_width", "width", Form::text},
    {"video_language", "language", Form::text},
    {"video_language_code", "languageCode", Form::text},
    {"video_profile", "profile", Form::text},
    {"video_scan_type", "scanType", Form::text},
    {"selected", "selected", Form::flag},
}};

// The profile attribute is used twice: as text for audio_profile and as the source of the
// audio_atmos flag.
constexpr std::array<Field, 13> kAudioFields{{
    {"id", "id", Form::text},
    {"type", "streamType", Form::text},
    {"audio_codec", "codec", Form::text},
    {"audio_bitrate", "bitrate", Form::text},
    {"audio_bitrate_mode", "bitrateMode", Form::text},
    {"audio_channels", "channels", Form::text},
    {"audio_channel_layout", "audioChannelLayout", Form::text},
    {"audio_sample_rate", "samplingRate", Form::text},
    {"audio_language", "language", Form::text},
    {"audio_language_code", "languageCode", Form::text},
    {"audio_profile", "profile", Form::text},
    {"audio_atmos", "profile", Form::computed},
    {"selected", "selected", Form::flag},
}};

// The location is derived from whether the stream has a key attribute; the key itself is not put
// in the map.
constexpr std::array<Field, 10> kSubtitleFields{{
    {"id", "id", Form::text},
    {"type", "streamType", Form::text},
    {"subtitle_codec", "codec", Form::text},
    {"subtitle_container", "container", Form::text},
    {"subtitle_format", "format", Form::text},
    {"subtitle_forced", "forced", Form::flag},
    {"subtitle_location", "key", Form::computed},
    {"subtitle_language", "language", Form::text},
    {"subtitle_language_code", "languageCode", Form::text},
    {"selected", "selected", Form::flag},
}};

// The first server version whose streams name their dynamic range in the
// extended display title.
constexpr std::string_view kDisplayTitleRangeVersion = "1.25.6.5545";

std::string attr(const pugi::xml_node& node, std::string_view name) { return helpers::get_xml_attr(node, name); }

// A flag is 1 only for the exact text "1", so a missing attribute gives 0. Computed fields do not
// reach this function from build_map; the null covers a direct call with one.
Json read_field(const pugi::xml_node& node, const Field& field) {
  switch (field.form) {
    case Form::text:
      return attr(node, field.attribute);
    case Form::whole:
      return helpers::cast_to_int(attr(node, field.attribute));
    case Form::flag:
      return attr(node, field.attribute) == "1" ? 1 : 0;
    case Form::decimal:
      return helpers::cast_to_float(attr(node, field.attribute));
    case Form::computed:
      break;
  }
  return nullptr;
}

// The map of `fields` in their order: read values directly, computed ones
// through `compute(key)`.
template <std::size_t N, class Compute>
Json build_map(const pugi::xml_node& node, const std::array<Field, N>& fields, Compute&& compute) {
  // The callback runs once per computed row, in table order. Callers that move a finished value
  // out of it depend on that.
  Json out = Json::object();
  for (const Field& field : fields)
    out[std::string(field.key)] = field.form == Form::computed ? compute(field.key) : read_field(node, field);
  return out;
}

// Elements named `name` anywhere below `node`, in document order.
void collect(const pugi::xml_node& node, const char* name, std::vector<pugi::xml_node>& out) {
  // A match is added before the search goes into it, so an outer element precedes one nested
  // inside it. Text and comment nodes are passed over.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    if (std::string_view(child.name()) == name) out.push_back(child);
    collect(child, name, out);
  }
}

std::vector<pugi::xml_node> below(const pugi::xml_node& node, const char* name) {
  std::vector<pugi::xml_node> out;
  collect(node, name, out);
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Types "1" and "2" are video and audio, and anything else is mapped as a subtitle, so the caller
// must filter out other types first.
Json stream_map(const pugi::xml_node& stream, std::string_view type) {
  if (type == "1") {
    return build_map(stream, kVideoFields,
                     [&](std::string_view) -> Json { return PmsConnect::get_dynamic_range(stream); });
  }
  if (type == "2") {
    return build_map(stream, kAudioFields, [&](std::string_view) -> Json {
      // The profile is lower-cased first, so "Dolby Atmos" and "dolby atmos" both give 1.
      return contains(helpers::lower_ascii(attr(stream, "profile")), "atmos") ? 1 : 0;
    });
  }
  return build_map(stream, kSubtitleFields,
                   [&](std::string_view) -> Json { return attr(stream, "key").empty() ? "embedded" : "external"; });
}

// Builds one version of an item. The parts must be finished before the version's own map, because
// reading their streams is what fills scan_type.
Json media_map(const pugi::xml_node& media) {
  // The display resolution takes its letter from the first video stream that
  // names a scan type, over all parts of this version.
  std::string scan_type;
  Json parts = Json::array();
  for (const pugi::xml_node& part : below(media, "Part")) {
    Json streams = Json::array();
    for (const pugi::xml_node& stream : below(part, "Stream")) {
      const std::string type = attr(stream, "streamType");
      // Other stream types, and streams without a type, are left out; passed on, they would come
      // out as subtitles.
      if (type != "1" && type != "2" && type != "3") continue;
      if (type == "1" && scan_type.empty()) scan_type = attr(stream, "scanType");
      streams.push_back(stream_map(stream, type));
    }
    parts.push_back(build_map(part, kPartFields, [&](std::string_view key) -> Json {
      // Moving is allowed because the part table names "streams" once; a second row with that key
      // would find the value already taken.
      if (key == "streams") return std::move(streams);
      return attr(part, "indexes") == "sd" ? 1 : 0;
    }));
  }

  // Worked out once and shared by two keys, so the plain and the full resolution agree on the
  // base: "1080i" gives "1080" here, and the full form adds its letter from the scan type.
  const std::string resolution = media_info::video_resolution(attr(media, "videoResolution"));
  return build_map(media, kMediaFields, [&](std::string_view key) -> Json {
    if (key == "video_resolution") return resolution;
    if (key == "video_full_resolution") return media_info::full_resolution(resolution, scan_type);
    if (key == "audio_channel_layout") return common::audio_channel_layout(attr(media, "audioChannels"));
    if (key == "optimized_version") return attr(media, "proxyType") == "42" ? 1 : 0;
    // Reached for "parts", the one computed key without a test above. The list is moved, so this
    // can serve only one row.
    return std::move(parts);
  });
}

}  // namespace

namespace media_info {

// A null item gives an empty array. Media elements are found at any depth below the item, not just
// among its direct children.
Json list(const pugi::xml_node& item) {
  Json out = Json::array();
  if (!item) return out;
  for (const pugi::xml_node& media : below(item, "Media")) out.push_back(media_map(media));
  return out;
}

// "1080p" and "1080i" both give "1080", and "4K" gives "4k". Lower-casing comes first, so an
// upper-case "P" or "I" at the end is removed too.
std::string video_resolution(std::string_view resolution) {
  std::string out = helpers::lower_ascii(resolution);
  while (!out.empty() && (out.back() == 'i' || out.back() == 'p')) out.pop_back();
  return out;
}

// An override is returned as it stands, without a letter. Otherwise the first character of the
// scan type is added: "1080" with "interlaced" gives "1080i", and with no scan type "1080p".
std::string full_resolution(std::string_view resolution, std::string_view scan_type) {
  if (auto fixed = common::find_in(common::VIDEO_RESOLUTION_OVERRIDES, resolution)) return std::string(*fixed);
  return std::string(resolution) + (scan_type.empty() ? 'p' : scan_type.front());
}

}  // namespace media_info

// Decides first whether the stream has an extended range at all, and only then looks for the name
// to show. A null stream gives "SDR".
std::string PmsConnect::get_dynamic_range(const pugi::xml_node& stream) {
  if (!stream) return "SDR";
  const std::string title = helpers::get_xml_attr(stream, "extendedDisplayTitle");
  const bool hdr = helpers::is_hdr(helpers::cast_to_int(helpers::get_xml_attr(stream, "bitDepth")),
                                   helpers::get_xml_attr(stream, "colorTrc"));
  // Any non-empty profile counts, even "0", so such a stream passes the next test without meeting
  // the HDR one.
  const bool dolby_vision = !helpers::get_xml_attr(stream, "DOVIProfile").empty();
  // With neither sign present the result is "SDR" whatever the display title says.
  if (!hdr && !dolby_vision) return "SDR";

  const std::string server_version = CONFIG ? CONFIG->get_str("PMS_VERSION") : "";
  std::vector<std::string_view> labels;
  // Tuples compare part by part and the first difference decides, so a version equal to the
  // threshold takes the title branch.
  if (!(helpers::version_to_tuple(server_version) < helpers::version_to_tuple(kDisplayTitleRangeVersion))) {
    if (contains(title, "Dolby Vision") || contains(title, "DoVi")) labels.push_back("Dolby Vision");
    if (contains(title, "HLG")) labels.push_back("HLG");
    // "HDR10" contains "HDR", so the longer name is tested first and the shorter only when it
    // fails; otherwise one title would yield both labels.
    if (contains(title, "HDR10"))
      labels.push_back("HDR10");
    else if (contains(title, "HDR"))
      labels.push_back("HDR");
  } else {
    // Without a usable title just one label is possible, and Dolby Vision wins when the stream is
    // also HDR.
    labels.push_back(dolby_vision ? "Dolby Vision" : "HDR");
  }
  // This happens only in the title branch, when the title names none of the known ranges.
  if (labels.empty()) return "SDR";
  std::string out;
  // Labels join in the order they were added: a title with "DoVi" and "HDR10" gives "Dolby
  // Vision/HDR10".
  for (std::string_view label : labels) {
    if (!out.empty()) out += '/';
    out += label;
  }
  return out;
}

}  // namespace vornix
