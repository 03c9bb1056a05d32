// The session list of /status/sessions and the session record of one
// playing stream. The record is a flat map merged from fifteen groups (the
// stream summary, the item's metadata record, its source media, part and
// stream maps, the user, player, session and transcode values and the
// delivered streams), a later group's value standing over an earlier one's
// while the key keeps the place where it first appeared.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornix/core/common.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/pms/media_info.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {

namespace {

// Attribute text; "" for an absent attribute or a missing element.
std::string_view attr_view(const pugi::xml_node& node, const char* name) { return node.attribute(name).as_string(); }
// Copies the text, so the result may outlive the XML document; attr_view() only points into it.
std::string attr(const pugi::xml_node& node, const char* name) { return std::string(attr_view(node, name)); }
// Only the exact text "1" counts as set; "true", "0" and an absent attribute all give 0.
int flag(const pugi::xml_node& node, const char* name) { return attr_view(node, name) == "1" ? 1 : 0; }
std::int64_t whole(std::string_view text) { return helpers::cast_to_int(Json(std::string(text))); }

// The value of a number text; nothing when it is empty or no finite number.
std::optional<double> number(std::string_view text) {
  // from_chars accepts neither leading blanks nor a plus sign, so both are taken off first: "
  // +1.5" is read as 1.5.
  text = helpers::trim_blanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up, so "1.5x" is refused. from_chars also accepts "inf" and "nan",
  // which the finite test turns away, and reports "1e999" as out of range through `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Half to even as a whole number; a value beyond the 64-bit range (the
// media server once sent "1e300") is held at its end, since converting it
// would be undefined.
std::int64_t rounded(std::string_view text) {
  // 2^63 is exact as a double, while the largest 64-bit integer, 2^63 - 1, is not. So the upper
  // test includes the limit itself, and the lower one does not, because -2^63 is still a valid
  // integer. "1e300" gives 9223372036854775807.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  const double value = number(text).value_or(0.0);
  if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return helpers::helper_round(Json(value)).get<std::int64_t>();
}

// Half to even at one decimal, written with one decimal digit ("3.0").
std::string one_decimal(double value) {
  return fmt::format("{:.1f}", helpers::helper_round(Json(value), 1).get<double>());
}

// A record value as text: strings as they are, numbers written out.
std::string text_of(const Json& value) {
  // Lets an id stored as the number 12 match the attribute text "12". Null, booleans, lists and
  // maps all become "", so they look the same as an absent value.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return value.dump();
  return "";
}

// "::ffff:10.0.0.2" is the IPv4 address 10.0.0.2.
std::string plain_address(std::string_view address) {
  // The prefix is 7 characters long, and anything standing before its last occurrence is dropped
  // with it. An address without the prefix is returned unchanged.
  auto at = address.rfind("::ffff:");
  return std::string(at == std::string_view::npos ? address : address.substr(at + 7));
}

// After each replacement the search goes on behind the inserted text, so a `to` that contains
// `from` is not replaced again. `from` must not be empty, since it would then match at every
// position and the loop would not end for a non-empty `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The first child of that name whose "selected" is "1", else the first one.
pugi::xml_node first_selected(const pugi::xml_node& parent, const char* name) {
  // Stays a null node when nothing matches. A null parent simply has no children, so calls can be
  // chained without checks in between.
  pugi::xml_node first;
  for (auto child : parent.children(name)) {
    if (attr_view(child, "selected") == "1") return child;
    if (!first) first = child;
  }
  return first;
}

// The delivered video, audio and subtitle streams of a part: per type the
// last selected stream, else the first one.
struct DeliveredStreams {
  pugi::xml_node video, audio, subtitle;
};

DeliveredStreams choose_streams(const pugi::xml_node& part) {
  DeliveredStreams chosen;
  for (auto stream : part.children("Stream")) {
    auto type = attr_view(stream, "streamType");
    pugi::xml_node* slot = type == "1"   ? &chosen.video
                           : type == "2" ? &chosen.audio
                           : type == "3" ? &chosen.subtitle
                                         : nullptr;
    // An empty slot takes the first stream of its type, and after that only a selected one may
    // replace it. With audio streams A (not selected), B (selected) and C (not selected), A fills
    // the slot, B replaces it and C is passed over.
    if (slot && (!*slot || attr_view(stream, "selected") == "1")) *slot = stream;
  }
  return chosen;
}

// A flat map built by merging: set() on a known key replaces its value in
// place. Kept as a vector with an index so that merging some 250 keys stays
// linear.
class Merged {
 public:
  // A new key gets the current length as its index, which is the position its value is about to
  // take. Items are never removed or reordered, so a stored index stays right.
  void set(const std::string& key, Json value) {
    auto [it, added] = index_.try_emplace(key, items_.size());
    if (added)
      items_.emplace_back(key, std::move(value));
    else
      items_[it->second].second = std::move(value);
  }
  // Every key of a map, except `skip`.
  void merge(Json&& map, std::string_view skip = {}) {
    // Anything that is not a map is passed over, so a group that could not be filled and is still
    // null adds no keys.
    if (!map.is_object()) return;
    for (auto& [key, value] : map.get_ref<Json::object_t&>())
      if (key != skip) set(key, std::move(value));
  }
  // Moves the values out, so it can only be called on a record that is being given up.
  Json finish() && {
    Json out = Json::object();
    auto& object = out.get_ref<Json::object_t&>();
    object.reserve(items_.size());
    // Appends straight to the underlying vector. The ordered map's own insert searches all earlier
    // keys each time, which would make the build quadratic; skipping that search is correct only
    // because `index_` has already kept the keys unique.
    for (auto& [key, value] : items_) object.Container::emplace_back(key, std::move(value));
    return out;
  }

 private:
  std::vector<std::pair<std::string, Json>> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// The entry of a list whose "id" is `id`, else the first; {} for none.
Json entry_by_id(const Json& list, std::string_view id) {
  // An id that matches nothing falls back to the first entry just as an empty id does, so a caller
  // cannot tell a match from a guess. The result is a copy, and always a map, so callers may use
  // value() on it without a check.
  if (!list.is_array() || list.empty()) return Json::object();
  if (!id.empty())
    for (const auto& entry : list)
      if (entry.is_object() && text_of(entry.value("id", Json())) == id) return entry;
  return list.front().is_object() ? list.front() : Json::object();
}

// The source stream map of a delivered stream: the part's stream with the
// delivered id, else its first of that type, else `empty`.
Json source_stream(const Json& source_part, const pugi::xml_node& delivered, std::string_view type, Json empty) {
  auto id = attr_view(delivered, "id");
  // Without a delivered stream, or with one that has no id, there is nothing to look up, and the
  // keys of `empty` keep their place in the record.
  if (!delivered || id.empty()) return empty;
  // value() returns a new object; binding it to a const reference keeps it alive until the
  // function returns.
  const Json& streams = source_part.is_object() ? source_part.value("streams", Json::array()) : Json::array();
  if (!streams.is_array()) return empty;
  // Two separate passes, so that a matching id further down the list wins over an earlier stream
  // that merely has the right type. The type is compared as text too, so 2 and "2" are the same.
  for (const auto& stream : streams)
    if (stream.is_object() && text_of(stream.value("id", Json())) == id) return stream;
  for (const auto& stream : streams)
    if (stream.is_object() && text_of(stream.value("type", Json())) == type) return stream;
  return empty;
}

// Holds the keys of a source video stream with empty text, so that a library item without a video
// stream, such as a music track, still has them in its record.
Json empty_video_map() {
  Json map = Json::object();
  for (const char* key : {"id",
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
                          "video_frame_rate",
                          "video_ref_frames",
                          "video_height",
                          "video_width",
                          "video_language",
                          "video_language_code",
                          "video_scan_type",
                          "video_profile"})
    map[key] = "";
  return map;
}

// The audio counterpart of empty_video_map(). The Atmos flag is the number 0 and not "", since it
// is a flag and not text.
Json empty_audio_map() {
  Json map = Json::object();
  for (const char* key :
       {"id", "type", "audio_codec", "audio_bitrate", "audio_bitrate_mode", "audio_channels", "audio_channel_layout",
        "audio_sample_rate", "audio_language", "audio_language_code", "audio_profile"})
    map[key] = "";
  map["audio_atmos"] = 0;
  return map;
}

// The subtitle counterpart, again with its flag as a number. A stream without subtitles gets this
// map through source_stream().
Json empty_subtitle_map() {
  Json map = Json::object();
  for (const char* key : {"id", "type", "subtitle_codec", "subtitle_container", "subtitle_format", "subtitle_location",
                          "subtitle_language", "subtitle_language_code"})
    map[key] = "";
  map["subtitle_forced"] = 0;
  return map;
}

// The user record of the session's User element: asked by user name for the
// server owner's own account (id "1"), else by id. Without a user store the
// default record carries the session's own user.
Json user_record(const pugi::xml_node& user) {
  if (!user) return pms::user_details({});
  std::string id = attr(user, "id");
  std::string title = attr(user, "title");
  // With a hook installed the record is whatever it answers, and the session's own attributes are
  // used for the query alone. Exactly one of the two query fields is filled: id "1" asks with an
  // empty id and the title as the user name, any other id asks by id.
  if (pms::hooks().user_details)
    return pms::user_details(id == "1" ? pms::UserQuery{"", title} : pms::UserQuery{id, ""});
  Json record = pms::default_user_record();
  // A numeric id is stored as a number, like the default record's 0; any other id is kept as text
  // rather than lost. Empty attributes leave the defaults, such as "Local", in place.
  if (!id.empty()) record["user_id"] = helpers::all_digits(id) ? Json(whole(id)) : Json(id);
  if (!title.empty()) record["username"] = record["friendly_name"] = title;
  if (auto thumb = attr(user, "thumb"); !thumb.empty()) record["user_thumb"] = thumb;
  return record;
}

Json player_values(const pugi::xml_node& player) {
  Json v = Json::object();
  v["ip_address"] = plain_address(attr_view(player, "address"));
  v["ip_address_public"] = plain_address(attr_view(player, "remotePublicAddress"));
  v["device"] = attr(player, "device");
  std::string platform = common::platform_display_name(attr_view(player, "platform"));
  // A DLNA player may report no platform, so its product name stands in. This must come before the
  // icon lookup below, which works on the final name.
  if (platform.empty() && attr_view(player, "product") == "DLNA") platform = "DLNA";
  v["platform"] = platform;
  v["platform_name"] = common::platform_icon(platform);
  v["platform_version"] = attr(player, "platformVersion");
  v["product"] = attr(player, "product");
  v["product_version"] = attr(player, "version");
  v["profile"] = attr(player, "profile");
  auto title = attr(player, "title");
  v["player"] = title.empty() ? attr(player, "product") : title;
  v["machine_id"] = attr(player, "machineIdentifier");
  v["state"] = attr(player, "state");
  v["local"] = flag(player, "local");
  v["relayed"] = 0;  // needs the session's location: set once that is known
  auto secure = attr_view(player, "secure");
  // Null means that the server did not say, which differs from 0, a connection reported as not
  // secure.
  v["secure"] = secure.empty() ? Json() : Json(secure == "1" ? 1 : 0);
  return v;
}

// `local` matters only when the Session element is missing: the location is then derived from the
// player's own flag. An element that is present is taken as it stands, even if its location is
// empty.
Json session_values(const pugi::xml_node& session, bool local) {
  if (!session) return Json{{"session_id", ""}, {"bandwidth", ""}, {"location", local ? "lan" : "wan"}};
  return Json{{"session_id", attr(session, "id")},
              {"bandwidth", attr(session, "bandwidth")},
              {"location", attr(session, "location")}};
}

Json transcode_values(const pugi::xml_node& ts) {
  Json v = Json::object();
  bool present = static_cast<bool>(ts);
  // Reading attributes of a missing element gives "" and 0, so every key below exists whether or
  // not the stream is transcoded. Only the values that need a different answer in that case test
  // `present`.
  v["transcode_key"] = attr(ts, "key");
  v["transcode_throttled"] = flag(ts, "throttled");
  v["transcode_progress"] = present ? rounded(attr_view(ts, "progress")) : 0;
  // Three cases are kept apart: "" without a transcode session, "0" when there is one but its
  // speed cannot be read, and otherwise text with one decimal, so "3" becomes "3.0".
  if (!present)
    v["transcode_speed"] = "";
  else if (auto speed = number(attr_view(ts, "speed")))
    v["transcode_speed"] = one_decimal(*speed);
  else
    v["transcode_speed"] = "0";
  v["transcode_audio_channels"] = attr(ts, "audioChannels");
  v["transcode_audio_codec"] = attr(ts, "audioCodec");
  v["transcode_video_codec"] = attr(ts, "videoCodec");
  v["transcode_width"] = attr(ts, "width");
  v["transcode_height"] = attr(ts, "height");
  v["transcode_container"] = attr(ts, "container");
  v["transcode_protocol"] = attr(ts, "protocol");
  v["transcode_min_offset_available"] = present ? rounded(attr_view(ts, "minOffsetAvailable")) : 0;
  v["transcode_max_offset_available"] = present ? rounded(attr_view(ts, "maxOffsetAvailable")) : 0;
  v["transcode_hw_requested"] = flag(ts, "transcodeHwRequested");
  v["transcode_hw_decode"] = attr(ts, "transcodeHwDecoding");
  v["transcode_hw_decode_title"] = attr(ts, "transcodeHwDecodingTitle");
  v["transcode_hw_encode"] = attr(ts, "transcodeHwEncoding");
  v["transcode_hw_encode_title"] = attr(ts, "transcodeHwEncodingTitle");
  v["transcode_hw_full_pipeline"] = flag(ts, "transcodeHwFullPipeline");
  auto audio = attr(ts, "audioDecision");
  auto video = attr(ts, "videoDecision");
  // No transcode session, or one that names no decision, means the stream is played directly. The
  // subtitle decision has no such default and stays empty, and subtitle_values() passes that on.
  v["audio_decision"] = audio.empty() ? "direct play" : audio;
  v["video_decision"] = video.empty() ? "direct play" : video;
  v["subtitle_decision"] = attr(ts, "subtitleDecision");
  // The same state as "transcode_throttled" above, but as the text "1" or "0" instead of a number.
  // Both keys end up in the record.
  v["throttled"] = attr_view(ts, "throttled") == "1" ? "1" : "0";
  // The attributes name a decoder and an encoder; these two flags tell whether the name is one of
  // the known hardware ones. The names themselves are kept above.
  v["transcode_hw_decoding"] = common::is_hw_decoder(attr_view(ts, "transcodeHwDecoding")) ? 1 : 0;
  v["transcode_hw_encoding"] = common::is_hw_encoder(attr_view(ts, "transcodeHwEncoding")) ? 1 : 0;
  return v;
}

// A missing stream has the decision "", while a stream that is there but carries no decision
// counts as direct play. So "" in the record tells that there is no such stream.
std::string decision_or_direct_play(const pugi::xml_node& stream) {
  auto decision = attr(stream, "decision");
  return !stream || !decision.empty() ? decision : "direct play";
}

Json video_values(const pugi::xml_node& s) {
  Json v = Json::object();
  v["stream_video_bitrate"] = attr(s, "bitrate");
  v["stream_video_bit_depth"] = attr(s, "bitDepth");
  v["stream_video_chroma_subsampling"] = attr(s, "chromaSubsampling");
  v["stream_video_codec"] = attr(s, "codec");
  v["stream_video_codec_level"] = attr(s, "level");
  v["stream_video_color_primaries"] = attr(s, "colorPrimaries");
  v["stream_video_color_range"] = attr(s, "colorRange");
  v["stream_video_color_space"] = attr(s, "colorSpace");
  v["stream_video_color_trc"] = attr(s, "colorTrc");
  // The range is worked out only for a real element; without a video stream the value stays ""
  // like the other text values here.
  v["stream_video_dynamic_range"] = s ? PmsConnect::get_dynamic_range(s) : std::string();
  v["stream_video_dovi_bl_present"] = flag(s, "DOVIBLPresent");
  v["stream_video_dovi_el_present"] = flag(s, "DOVIELPresent");
  v["stream_video_dovi_level"] = whole(attr_view(s, "DOVILevel"));
  v["stream_video_dovi_present"] = flag(s, "DOVIPresent");
  v["stream_video_dovi_profile"] = whole(attr_view(s, "DOVIProfile"));
  v["stream_video_dovi_rpu_present"] = flag(s, "DOVIRPUPresent");
  v["stream_video_dovi_version"] = helpers::cast_to_float(Json(attr(s, "DOVIVersion")));
  v["stream_video_height"] = attr(s, "height");
  v["stream_video_width"] = attr(s, "width");
  v["stream_video_ref_frames"] = attr(s, "refFrames");
  v["stream_video_language"] = attr(s, "language");
  v["stream_video_language_code"] = attr(s, "languageCode");
  v["stream_video_scan_type"] = attr(s, "scanType");
  v["stream_video_decision"] = decision_or_direct_play(s);
  return v;
}

Json audio_values(const pugi::xml_node& s) {
  Json v = Json::object();
  auto channels = attr(s, "channels");
  auto layout = attr(s, "audioChannelLayout");
  auto profile = attr(s, "profile");
  v["stream_audio_bitrate"] = attr(s, "bitrate");
  v["stream_audio_bitrate_mode"] = attr(s, "bitrateMode");
  v["stream_audio_channels"] = channels;
  // The server's own layout text goes first, and the channel count is used only when that is
  // empty. The key with the trailing underscore below keeps the raw attribute, so it can be empty
  // while this one is filled.
  v["stream_audio_channel_layout"] = layout.empty() ? common::audio_channel_layout(channels) : layout;
  v["stream_audio_codec"] = attr(s, "codec");
  v["stream_audio_sample_rate"] = attr(s, "samplingRate");
  v["stream_audio_channel_layout_"] = layout;
  v["stream_audio_language"] = attr(s, "language");
  v["stream_audio_language_code"] = attr(s, "languageCode");
  v["stream_audio_profile"] = profile;
  // Atmos has no attribute of its own here; it is recognised by the word anywhere in the profile,
  // in upper or lower case.
  v["stream_audio_atmos"] = helpers::lower_ascii(profile).find("atmos") != std::string::npos ? 1 : 0;
  v["stream_audio_decision"] = decision_or_direct_play(s);
  return v;
}

Json subtitle_values(const pugi::xml_node& s, const std::string& subtitle_decision) {
  Json v = Json::object();
  v["stream_subtitle_codec"] = attr(s, "codec");
  v["stream_subtitle_container"] = attr(s, "container");
  v["stream_subtitle_format"] = attr(s, "format");
  v["stream_subtitle_forced"] = flag(s, "forced");
  v["stream_subtitle_location"] = attr(s, "location");
  v["stream_subtitle_language"] = attr(s, "language");
  v["stream_subtitle_language_code"] = attr(s, "languageCode");
  auto decision = attr(s, "decision");
  // The stream's own decision goes first, then the one of the transcode session passed in by the
  // caller. Without a subtitle stream it is "" even if the transcode session names one.
  v["stream_subtitle_decision"] = !s ? "" : decision.empty() ? subtitle_decision : decision;
  v["stream_subtitle_transient"] = flag(s, "transient");
  return v;
}

// The item values of a channel stream, read from the session element and
// its delivered media and part.
Json channel_values(const pugi::xml_node& s, const pugi::xml_node& media, const pugi::xml_node& part) {
  // Pairs of record key and XML attribute. "title" appears twice because a channel item has no
  // composed title, so its full title is the plain one. An absent attribute still creates its key
  // with "".
  static constexpr std::pair<const char*, const char*> kAttributes[] = {
      {"media_type", "type"},
      {"section_id", "librarySectionID"},
      {"library_name", "librarySectionTitle"},
      {"rating_key", "ratingKey"},
      {"parent_rating_key", "parentRatingKey"},
      {"grandparent_rating_key", "grandparentRatingKey"},
      {"title", "title"},
      {"parent_title", "parentTitle"},
      {"grandparent_title", "grandparentTitle"},
      {"original_title", "originalTitle"},
      {"sort_title", "titleSort"},
      {"media_index", "index"},
      {"parent_media_index", "parentIndex"},
      {"studio", "studio"},
      {"content_rating", "contentRating"},
      {"summary", "summary"},
      {"tagline", "tagline"},
      {"rating", "rating"},
      {"rating_image", "ratingImage"},
      {"audience_rating", "audienceRating"},
      {"audience_rating_image", "audienceRatingImage"},
      {"user_rating", "userRating"},
      {"duration", "duration"},
      {"year", "year"},
      {"thumb", "thumb"},
      {"parent_thumb", "parentThumb"},
      {"grandparent_thumb", "grandparentThumb"},
      {"art", "art"},
      {"banner", "banner"},
      {"originally_available_at", "originallyAvailableAt"},
      {"added_at", "addedAt"},
      {"updated_at", "updatedAt"},
      {"last_viewed_at", "lastViewedAt"},
      {"guid", "guid"},
      {"full_title", "title"},
      {"channel_icon", "sourceIcon"},
      {"channel_title", "sourceTitle"},
      {"extra_type", "extraType"},
      {"sub_type", "subtype"},
  };
  Json v = Json::object();
  for (const auto& [key, name] : kAttributes) v[key] = attr(s, name);
  // The session element is not searched for these lists, but the keys are set, so a reader can
  // loop over them without a check.
  for (const char* key : {"directors", "writers", "actors", "genres", "labels"}) v[key] = Json::array();
  auto container = attr(media, "container");
  v["container"] = container.empty() ? attr(part, "container") : container;
  v["bitrate"] = attr(media, "bitrate");
  v["height"] = attr(media, "height");
  v["width"] = attr(media, "width");
  v["aspect_ratio"] = attr(media, "aspectRatio");
  v["video_codec"] = attr(media, "videoCodec");
  // Both keys get the same lower-case text.
  v["video_resolution"] = v["video_full_resolution"] = helpers::lower_ascii(attr_view(media, "videoResolution"));
  v["video_framerate"] = attr(media, "videoFrameRate");
  v["video_profile"] = attr(media, "videoProfile");
  auto channels = attr(media, "audioChannels");
  v["audio_codec"] = attr(media, "audioCodec");
  v["audio_channels"] = channels;
  v["audio_channel_layout"] = common::audio_channel_layout(channels);
  v["audio_profile"] = attr(media, "audioProfile");
  return v;
}

bool is_video_type(std::string_view type) { return type == "movie" || type == "episode" || type == "clip"; }

}  // namespace

namespace pmsconnect {

// Works in three steps: each group is built as its own map, the groups are then corrected with
// values from one another, and finally they are merged. Merging moves the values out, so anything
// read from a group must be read before that group is merged. `metadata` is taken over and emptied
// as well.
Json session_record(const pugi::xml_node& session, Json metadata) {
  const std::string media_type = attr(session, "type");
  const std::string rating_key = attr(session, "ratingKey");
  // A rating key that is not a number belongs to no library item. get_session_each() makes the
  // same test before it fetches metadata, so the two must be changed together, or a library item
  // would be built from an empty map.
  const bool channel_stream = !helpers::all_digits(rating_key);

  Json user = user_record(session.child("User"));

  const auto player_node = session.child("Player");
  Json player = player_values(player_node);
  Json session_info = session_values(session.child("Session"), player["local"] == 1);
  if (auto relayed = attr_view(player_node, "relayed"); !relayed.empty())
    player["relayed"] = whole(relayed);
  else
    player["relayed"] = session_info["location"] != "lan" && player["ip_address_public"] == "127.0.0.1" ? 1 : 0;

  const auto transcode_node = session.child("TranscodeSession");
  Json transcode = transcode_values(transcode_node);

  // Media, part and streams are chosen one inside the other. If one level is missing, the levels
  // below are null nodes and their values come out empty, without a check at each step.
  const auto media = first_selected(session, "Media");
  const auto part = first_selected(media, "Part");
  const auto delivered = choose_streams(part);
  Json video = video_values(delivered.video);
  Json audio = audio_values(delivered.audio);
  Json subtitle = subtitle_values(delivered.subtitle, transcode["subtitle_decision"].get<std::string>());

  // A stream at least 3840 wide is "4k" whatever the media element says; a narrower one, 1920 for
  // example, gets its resolution from the media element's own text.
  std::string stream_video_resolution = whole(video["stream_video_width"].get<std::string>()) >= 3840
                                            ? "4k"
                                            : media_info::video_resolution(attr_view(media, "videoResolution"));
  // The duration of the chosen media goes first, because the progress is worked out from it; the
  // session's duration only fills in when it is empty.
  std::string stream_duration = attr(media, "duration");
  if (stream_duration.empty()) stream_duration = attr(session, "duration");
  // Brings the part's spelling into line with the other decisions, which use "direct play". Other
  // values, such as "transcode", pass through unchanged, and so does an empty one.
  std::string container_decision = replace_all(attr(part, "decision"), "directplay", "direct play");
  std::string stream_container = attr(media, "container");
  const int live = flag(session, "live");

  // Item values and the source maps of a library item.
  Json item = Json::object();
  Json source_media, source_part, source_video, source_audio, source_subtitle;
  if (channel_stream) {
    item = channel_values(session, media, part);
  } else {
    Json media_info = Json::array();
    if (metadata.is_object()) {
      if (auto it = metadata.find("media_info"); it != metadata.end()) {
        // The media list is taken out before the rest becomes the item values. Left in, the nested
        // list would be merged into the record, which is meant to be flat.
        media_info = std::move(*it);
        metadata.erase(it);
      }
      item = std::move(metadata);
    }
    // From here on "source" means the file as stored in the library and "delivered" what the
    // player receives. The ids of the delivered elements lead to the stored entries, first the
    // media, then the part within it, then the streams within that part.
    source_media = entry_by_id(media_info, attr_view(media, "id"));
    source_part = entry_by_id(source_media.value("parts", Json::array()), attr_view(part, "id"));
    source_video = source_stream(source_part, delivered.video, "1", empty_video_map());
    source_audio = source_stream(source_part, delivered.audio, "2", empty_audio_map());
    source_subtitle = source_stream(source_part, delivered.subtitle, "3", empty_subtitle_map());
  }

  // For a clip that is an extra, the thumbnail path is made from the artwork path:
  // "/library/metadata/5/art/9" becomes "/library/metadata/5/thumb/9". Without artwork the
  // existing thumbnail stays.
  if (media_type == "clip" && !text_of(item.value("extra_type", Json())).empty()) {
    auto art = text_of(item.value("art", Json()));
    if (!art.empty()) item["thumb"] = replace_all(art, "/art", "/thumb");
  }

  // A live channel through the transcoder is delivered as the transcoder
  // makes it.
  if (live == 1 && transcode_node) {
    container_decision = "transcode";
    stream_container = transcode["transcode_container"].get<std::string>();
    video["stream_video_decision"] = transcode["video_decision"];
    video["stream_video_codec"] = transcode["transcode_video_codec"];
    audio["stream_audio_decision"] = transcode["audio_decision"];
    audio["stream_audio_codec"] = transcode["transcode_audio_codec"];
    audio["stream_audio_channels"] = transcode["transcode_audio_channels"];
    audio["stream_audio_channel_layout"] =
        common::audio_channel_layout(transcode["transcode_audio_channels"].get<std::string>());
  }

  // These are references into the two maps and are still used for the quality profile further
  // down. Replacing values of existing keys is fine, but adding a new key to either map in between
  // could move its entries and leave the references dangling.
  const auto& video_decision = video["stream_video_decision"];
  const auto& audio_decision = audio["stream_audio_decision"];
  // The heavier work wins: video "copy" with audio "transcode" gives "transcode", and "copy" with
  // "direct play" gives "copy". Container and subtitle decisions have no say here.
  std::string transcode_decision = (video_decision == "transcode" || audio_decision == "transcode") ? "transcode"
                                   : (video_decision == "copy" || audio_decision == "copy")         ? "copy"
                                                                                                    : "direct play";

  // "*" stands for the source stream's codec.
  auto source_codec = [](const Json& map, const char* key) {
    // A channel stream has no source maps, so its "*" becomes an empty text instead of staying in
    // the record.
    return map.is_object() ? text_of(map.value(key, Json())) : std::string();
  };
  // The stream value and the transcode value are tested separately, because either may hold the
  // "*" without the other. A live stream has just had its codec copied from the transcoder, "*"
  // included, and is covered too.
  if (audio["stream_audio_codec"] == "*") audio["stream_audio_codec"] = source_codec(source_audio, "audio_codec");
  if (transcode["transcode_audio_codec"] == "*")
    transcode["transcode_audio_codec"] = source_codec(source_audio, "audio_codec");
  if (video["stream_video_codec"] == "*") video["stream_video_codec"] = source_codec(source_video, "video_codec");
  if (transcode["transcode_video_codec"] == "*")
    transcode["transcode_video_codec"] = source_codec(source_video, "video_codec");

  const bool optimized = attr_view(media, "proxyType") == "42";
  const std::int64_t stream_bitrate = whole(attr_view(media, "bitrate"));
  const std::int64_t source_bitrate =
      source_media.is_object() ? helpers::cast_to_int(source_media.value("bitrate", Json())) : 0;
  std::string quality_profile = "Unknown";
  // Stays empty unless the media is an optimized version of a video. A library item with a source
  // bitrate of 4000 and a full resolution of "1080p" gives "4.0 Mbps 1080p".
  std::string optimized_profile;
  // Bitrates matter for video only when the picture is transcoded; a copied or directly played one
  // is "Original" at any bitrate. Music is compared by bitrate in either case, and a type not
  // listed here stays "Unknown".
  if (is_video_type(media_type)) {
    quality_profile =
        video_decision == "transcode" ? common::video_quality_profile(stream_bitrate, source_bitrate) : "Original";
    if (optimized)
      optimized_profile = one_decimal(static_cast<double>(source_bitrate) / 1000.0) + " Mbps " +
                          text_of(source_media.value("video_full_resolution", Json()));
  } else if (media_type == "track") {
    quality_profile = common::audio_quality_profile(stream_bitrate, source_bitrate);
  } else if (media_type == "photo") {
    quality_profile = "Original";
  }

  const std::string view_offset = attr(session, "viewOffset");
  // The order of the calls from here on is part of the result. The values set first take the first
  // places in the record, but they are only provisional: a later group with the same key, such as
  // an item that has its own "media_type", replaces the value and leaves the place.
  Merged record;
  record.set("session_key", attr(session, "sessionKey"));
  record.set("media_type", media_type);
  record.set("view_offset", view_offset);
  record.set("progress_percent", std::to_string(helpers::get_percent(Json(view_offset), Json(stream_duration))));
  record.set("quality_profile", quality_profile);
  record.set("synced_version_profile", "");
  record.set("optimized_version_profile", optimized_profile);
  // Read now because the user map is moved away by its merge further down.
  record.set("user", user.is_object() ? user.value("username", Json("")) : Json(""));
  record.set("channel_stream", channel_stream ? 1 : 0);

  record.merge(std::move(item));
  if (!channel_stream) {
    // The nested lists are left out at both levels, "parts" here and "streams" below, since their
    // chosen entries are merged on their own.
    record.merge(std::move(source_media), "parts");
    record.merge(std::move(source_part), "streams");
    // Where the three stream maps share keys, such as "id" and "type" in the empty maps, the last
    // merge decides, so reordering these lines would change the record.
    record.merge(std::move(source_video));
    record.merge(std::move(source_audio));
    record.merge(std::move(source_subtitle));
  }
  // These four stand over the item and source values. A key such as "keep_history", which a
  // library item and a user may both have, ends with the user's value.
  record.merge(std::move(user));
  record.merge(std::move(player));
  record.merge(std::move(session_info));
  record.merge(std::move(transcode));

  record.set("stream_container", stream_container);
  record.set("stream_bitrate", attr(media, "bitrate"));
  record.set("stream_aspect_ratio", attr(media, "aspectRatio"));
  record.set("stream_video_framerate", attr(media, "videoFrameRate"));
  record.set("stream_video_resolution", stream_video_resolution);
  // Other types, such as music and photos, are not given this key at all. The scan type is read
  // from the video map, so this has to stay ahead of the merge of that map below.
  if (is_video_type(media_type)) {
    record.set(
        "stream_video_full_resolution",
        media_info::full_resolution(stream_video_resolution, video["stream_video_scan_type"].get<std::string>()));
  }
  record.set("stream_duration", stream_duration);
  record.set("stream_container_decision", container_decision);
  record.set("container_decision", container_decision);
  record.set("transcode_decision", transcode_decision);
  record.set("optimized_version", optimized ? 1 : 0);
  record.set("optimized_version_title", attr(media, "title"));
  record.set("synced_version", 0);
  record.set("live", live);
  record.set("live_uuid", attr(media, "uuid"));
  // The preview image path is built only when the part has an "sd" index. Part 12 at view offset
  // 60000 gives "/library/parts/12/indexes/sd/60000".
  const bool indexes = attr_view(part, "indexes") == "sd";
  record.set("indexes", indexes ? 1 : 0);
  record.set("bif_thumb", indexes ? "/library/parts/" + attr(part, "id") + "/indexes/sd/" + view_offset : "");
  record.set("subtitles", delivered.subtitle && !attr_view(delivered.subtitle, "id").empty() &&
                                  delivered.subtitle.attribute("selected")
                              ? 1
                              : 0);

  // Merged last, so the values of the delivered streams stand over everything before them, and
  // because the lines above still read from the video map.
  record.merge(std::move(video));
  record.merge(std::move(audio));
  record.merge(std::move(subtitle));
  return std::move(record).finish();
}

}  // namespace pmsconnect

namespace {

// Why the answer of the session list cannot be read; empty when it can.
template <class Answer>
std::string_view unreadable_session_list(const Answer& answer) {
  // Each test makes the next one possible: the answer must exist before its document is looked at,
  // and the document must have a root before its children are. An empty reason also promises at
  // least one MediaContainer, which get_current_activity() relies on when it reads the first one.
  if (!answer) return "no answer from the server";
  if (!answer->xml || !answer->xml->document_element()) return "the answer is not XML";
  auto containers = answer->xml->children("MediaContainer");
  if (containers.begin() == containers.end()) return "the answer holds no MediaContainer";
  return {};
}

}  // namespace

Json PmsConnect::get_session_each(const pugi::xml_node& session, bool skip_cache) {
  Json metadata = Json::object();
  auto rating_key = attr(session, "ratingKey");
  // A channel stream has no library entry to ask for, so no request is made and the metadata stays
  // an empty map. session_record() then reads the item values from the session element itself.
  if (helpers::all_digits(rating_key)) {
    MetadataQuery query;
    query.rating_key = rating_key;
    query.skip_cache = skip_cache;
    // The session key goes along as the cache key, so the cached metadata is tied to this session
    // and not to the item alone.
    query.cache_key = attr(session, "sessionKey");
    metadata = get_metadata_details(query);
  }
  return pmsconnect::session_record(session, std::move(metadata));
}

// No value means that the answer could not be read; a count of "0" with an empty list means that
// nothing is playing. Callers should keep the two apart, or a server that does not respond looks
// like one where all streams have ended.
std::optional<Json> PmsConnect::get_current_activity(bool skip_cache) {
  auto answer = get_sessions("xml");
  if (const auto reason = unreadable_session_list(answer); !reason.empty()) {
    logger::warning("Kestrune Pmsconnect :: Unable to parse XML for get_current_activity: {}.", reason);
    return std::nullopt;
  }
  auto containers = answer->xml->children("MediaContainer");

  // This is the server's own count, as text, and not the length of the list below. The two can
  // differ, because some tracks are left out and the mask may shorten the list.
  const std::string stream_count = attr(*containers.begin(), "size");
  Json sessions = Json::array();
  for (auto container : containers) {
    // One container of size "0" ends the whole answer at once, before any metadata is fetched.
    if (attr_view(container, "size") == "0") return Json{{"stream_count", "0"}, {"sessions", Json::array()}};
    for (auto track : container.children("Track"))
      if (!attr_view(track, "guid").starts_with("library://")) sessions.push_back(get_session_each(track, skip_cache));
    for (auto video : container.children("Video")) sessions.push_back(get_session_each(video, skip_cache));
    for (auto photo : container.children("Photo")) sessions.push_back(get_session_each(photo, skip_cache));
  }
  // Keys are compared as text, so "10" comes before "9". The sort is stable: records with equal
  // keys keep the order in which they were added, tracks, then videos, then photos within a
  // container.
  std::stable_sort(sessions.begin(), sessions.end(), [](const Json& a, const Json& b) {
    return text_of(a.value("session_key", Json())) < text_of(b.value("session_key", Json()));
  });
  // The mask runs last, on the finished and sorted list. If it fails, the list is empty while the
  // count still holds the server's number.
  return Json{{"stream_count", stream_count}, {"sessions", pms::mask_session_info(std::move(sessions))}};
}

// Has three outcomes: no value when the answer cannot be read, a null Json when the session is not
// listed or the mask leaves nothing of it, and otherwise the masked record.
std::optional<Json> PmsConnect::get_current_session(std::int64_t session_key, bool skip_cache) {
  auto answer = get_sessions("xml");
  if (const auto reason = unreadable_session_list(answer); !reason.empty()) {
    logger::warning("Kestrune Pmsconnect :: Unable to parse XML for get_current_activity: {}.", reason);
    return std::nullopt;
  }
  auto containers = answer->xml->children("MediaContainer");
  const auto listed = [&](const pugi::xml_node& node) {
    const std::string key = attr(node, "sessionKey");
    // A key of up to 18 digits always fits in 64 bits, so the length test keeps std::stoll from
    // throwing on an overlong one. Such a key simply does not match.
    return helpers::all_digits(key) && key.size() < 19 && std::stoll(key) == session_key;
  };
  for (auto container : containers) {
    if (attr_view(container, "size") == "0") return Json();
    for (auto node : container.children()) {
      const std::string_view name = node.name();
      if (name != "Track" && name != "Video" && name != "Photo") continue;
      if (name == "Track" && attr_view(node, "guid").starts_with("library://")) continue;
      // Tested before the record is built, so metadata is fetched for the wanted session alone.
      if (!listed(node)) continue;
      // The mask works on lists, so the single record is wrapped in one and taken out again. This
      // way a viewer's limits apply here just as they do to the full list.
      Json masked = pms::mask_session_info(Json::array({get_session_each(node, skip_cache)}));
      return masked.is_array() && !masked.empty() ? std::move(masked[0]) : Json();
    }
  }
  return Json();
}

}  // namespace vornix
