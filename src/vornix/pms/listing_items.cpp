/*
 * Turns one item element into a JSON map by walking a single table, in which each row names an
 * output key, the source of its value and a bit mask of the listings that carry it. The builder
 * maps the requested listing to its bit, keeps the rows that have that bit and reads each value
 * from the item, from the surrounding container or from the tag elements below the item. Section
 * items can get a second pass that adds the media fields. Nothing is kept between calls, since the
 * tables are constant.
 */
#include "vornix/pms/listing_items.h"

#include <unicode/unistr.h>

#include <array>
#include <cstdint>

#include "vornix/core/helpers.h"

namespace vornix::listing_items {

namespace {

// One bit per listing, so that a row's mask and the listing being built are matched with a single
// AND. The mask kRich | RE of "duration", for example, is 3 | 8 = 11: every listing but section
// items.
enum Set : unsigned { RA = 1, CH = 2, SI = 4, RE = 8 };

// Tells value_of where to look. For attribute and tags the place is the same in every listing; for
// the other four it depends on the listing being built.
enum class Source { attribute, media_type, section_id, library_name, parent_thumb, tags };

struct Field {
  std::string_view key;
  Source source;
  const char* attribute;          // of the item (or of the tag elements)
  const char* element = nullptr;  // the tag elements of a list
  // A row that leaves this at 0 appears in no listing.
  unsigned sets = 0;
};

constexpr unsigned kAll = RA | CH | SI | RE;
constexpr unsigned kRich = RA | CH;
constexpr unsigned kNoRelated = RA | CH | SI;

// Keys must stay unique, since build assigns by key and a later row would overwrite an earlier
// one. The masks decide the field counts given in the header: "guids" and "child_count" carry RA
// alone, hence 43 fields for recently added and 41 for children.
constexpr std::array kFields{
    Field{"media_type", Source::media_type, "type", nullptr, kNoRelated},
    Field{"section_id", Source::section_id, "librarySectionID", nullptr, kAll},
    Field{"library_name", Source::library_name, "librarySectionTitle", nullptr, kRich},
    Field{"rating_key", Source::attribute, "ratingKey", nullptr, kAll},
    Field{"parent_rating_key", Source::attribute, "parentRatingKey", nullptr, kAll},
    Field{"grandparent_rating_key", Source::attribute, "grandparentRatingKey", nullptr, kNoRelated},
    Field{"title", Source::attribute, "title", nullptr, kAll},
    Field{"parent_title", Source::attribute, "parentTitle", nullptr, kAll},
    Field{"grandparent_title", Source::attribute, "grandparentTitle", nullptr, kNoRelated},
    Field{"original_title", Source::attribute, "originalTitle", nullptr, kNoRelated},
    Field{"sort_title", Source::attribute, "titleSort", nullptr, kNoRelated},
    Field{"media_index", Source::attribute, "index", nullptr, kAll},
    Field{"parent_media_index", Source::attribute, "parentIndex", nullptr, kNoRelated},
    Field{"studio", Source::attribute, "studio", nullptr, kRich},
    Field{"content_rating", Source::attribute, "contentRating", nullptr, kRich},
    Field{"summary", Source::attribute, "summary", nullptr, kRich},
    Field{"tagline", Source::attribute, "tagline", nullptr, kRich},
    Field{"rating", Source::attribute, "rating", nullptr, kRich},
    Field{"rating_image", Source::attribute, "ratingImage", nullptr, kRich},
    Field{"audience_rating", Source::attribute, "audienceRating", nullptr, kRich},
    Field{"audience_rating_image", Source::attribute, "audienceRatingImage", nullptr, kRich},
    Field{"user_rating", Source::attribute, "userRating", nullptr, kRich},
    Field{"duration", Source::attribute, "duration", nullptr, kRich | RE},
    Field{"year", Source::attribute, "year", nullptr, kAll},
    Field{"thumb", Source::attribute, "thumb", nullptr, kAll},
    Field{"parent_thumb", Source::parent_thumb, "parentThumb", nullptr, kAll},
    Field{"grandparent_thumb", Source::attribute, "grandparentThumb", nullptr, kNoRelated},
    Field{"art", Source::attribute, "art", nullptr, kRich},
    Field{"banner", Source::attribute, "banner", nullptr, kRich},
    Field{"originally_available_at", Source::attribute, "originallyAvailableAt", nullptr, kRich},
    Field{"added_at", Source::attribute, "addedAt", nullptr, kNoRelated},
    Field{"updated_at", Source::attribute, "updatedAt", nullptr, kRich},
    Field{"last_viewed_at", Source::attribute, "lastViewedAt", nullptr, kRich},
    Field{"guid", Source::attribute, "guid", nullptr, kRich},
    Field{"directors", Source::tags, "tag", "Director", kRich},
    Field{"writers", Source::tags, "tag", "Writer", kRich},
    Field{"actors", Source::tags, "tag", "Role", kRich},
    Field{"genres", Source::tags, "tag", "Genre", kRich},
    Field{"labels", Source::tags, "tag", "Label", kRich},
    Field{"collections", Source::tags, "tag", "Collection", kRich},
    Field{"guids", Source::tags, "id", "Guid", RA},
    Field{"full_title", Source::attribute, "title", nullptr, kRich},
    Field{"child_count", Source::attribute, "childCount", nullptr, RA},
};

// The media fields of section items: (key, attribute of the "Media" element).
constexpr std::array<std::pair<std::string_view, const char*>, 7> kMediaFields{{
    {"container", "container"},
    {"bitrate", "bitrate"},
    {"video_codec", "videoCodec"},
    {"video_resolution", "videoResolution"},
    {"video_framerate", "videoFrameRate"},
    {"audio_codec", "audioCodec"},
    {"audio_channels", "audioChannels"},
}};

unsigned set_of(Columns columns) {
  switch (columns) {
    case Columns::recently_added:
      return RA;
    case Columns::children:
      return CH;
    case Columns::section_items:
      return SI;
    case Columns::related:
      return RE;
  }
  // Reached only by a value outside the enumeration; build then matches no row and returns an
  // empty object.
  return 0;
}

// A null node reads as a node without attributes, so callers may pass a missing container or
// "Part" unchecked.
std::string text(const pugi::xml_node& node, const char* name) {
  return node ? helpers::get_xml_attr(node, name) : std::string();
}

Json value_of(const Field& field, const pugi::xml_node& item, unsigned set, const Context& context) {
  switch (field.source) {
    case Source::attribute:
      return text(item, field.attribute);
    case Source::media_type:
      // Recently added keeps the raw type: a photo "Directory" stays "photo" there but becomes
      // "photo_album" among children and section items.
      return set == RA ? text(item, "type") : media_type(item);
    case Source::section_id:
      if (set == RA) {
        auto own = text(item, field.attribute);
        // When the caller asked for no particular section either, this is "" as well.
        return own.empty() ? context.section_id : own;
      }
      return text(context.container, field.attribute);
    case Source::library_name:
      return text(set == RA ? item : context.container, field.attribute);
    case Source::parent_thumb:
      return set == RE ? text(context.container, "thumb") : text(item, field.attribute);
    case Source::tags: {
      Json list = Json::array();
      // The search covers all levels below the item, and an item without such elements gets an
      // empty list, not "".
      each_descendant(item, field.element,
                      [&](const pugi::xml_node& tag) { list.push_back(text(tag, field.attribute)); });
      return list;
    }
  }
  return "";
}

void add_media_fields(Json& out, const pugi::xml_node& item) {
  // Setting every key first gives an item without a "Media" element the same nine keys as the
  // others.
  for (const auto& [key, attribute] : kMediaFields) out[std::string(key)] = "";
  out["file"] = "";
  out["file_size"] = "";
  each_descendant(item, "Media", [&](const pugi::xml_node& media) {
    for (const auto& [key, attribute] : kMediaFields) out[std::string(key)] = text(media, attribute);
    // Replaces the text the loop has just stored with its lower-cased form, so it must stay after
    // the loop.
    out["video_resolution"] = helpers::lower_ascii(text(media, "videoResolution"));
    // Only the first "Part" counts. A "Media" without one resets both file fields to "", even when
    // an earlier "Media" had filled them.
    const auto part = media.child("Part");
    out["file"] = text(part, "file");
    out["file_size"] = text(part, "size");
  });
}

}  // namespace

std::string media_type(const pugi::xml_node& item) {
  auto type = text(item, "type");
  if (type == "photo" && std::string_view(item.name()) == "Directory") return "photo_album";
  return type;
}

Json build(const pugi::xml_node& item, Columns columns, const Context& context) {
  const unsigned set = set_of(columns);
  Json out = Json::object();
  for (const auto& field : kFields)
    if (field.sets & set) out[std::string(field.key)] = value_of(field, item, set, context);
  // The flag has no effect on the other three listings.
  if (set == SI && context.media_fields) add_media_fields(out, item);
  return out;
}

std::string title_key(std::string_view title) {
  std::string out;
  // Lower-casing runs on UTF-16 text so that letters beyond ASCII change too. Without an argument
  // toLower() follows ICU's default locale, so keys match only when formed under the same one.
  // toUTF8String appends, which is why the result starts out empty.
  icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<std::int32_t>(title.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

}  // namespace vornix::listing_items
