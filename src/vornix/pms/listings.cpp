// Library listings of PmsConnect: children, recently added, related items,
// sections, section items and section counts.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/pms/listing_items.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/pmsconnect_internal.h"

namespace vornix {

namespace {

using listing_items::Columns;
using listing_items::each_descendant;
using pmsconnect_detail::attr;
using pmsconnect_detail::digits_or_warn;
using pmsconnect_detail::document_or_warn;
using pmsconnect_detail::empty_container;
using pmsconnect_detail::parse_warning;
using pmsconnect_detail::read_containers;

// Visits the whole subtree even after a match, because each_descendant offers no way to stop
// early.
bool has_descendant(const pugi::xml_node& node, std::string_view name) {
  bool found = false;
  each_descendant(node, name, [&](const pugi::xml_node&) { found = true; });
  return found;
}

// The answer of get_item_children when a request fails or the list is empty. It has neither
// "children_type" nor "title", so readers must allow for both being absent.
Json children_default() { return {{"children_count", 0}, {"children_list", Json::array()}}; }

// The home hub's type number of a recently-added media type, and whether it
// asks for personal media only.
struct HubType {
  std::string_view media_type;
  const char* number;
  bool other_video;
};
// "movie" and "other_video" share the number "1" and differ only in the flag. The order of the
// rows matters as well: in the merged list it decides between items of different types with equal
// "added_at".
constexpr std::array<HubType, 4> kHubTypes{{
    {"movie", "1", false},
    {"show", "2", false},
    {"artist", "8", false},
    {"other_video", "1", true},
}};

// Accepts a text made of a non-negative number and nothing else: "25" gives 25, while "", "-5",
// "2x" and a number too large for 64 bits give nothing. The check of the end pointer is what
// rejects "2x", since from_chars alone would read the 2 and report success.
std::optional<std::int64_t> whole_number(const std::string& text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// Compares the texts, not numbers, so the order is by time as long as the values have equally many
// digits ("999" would sort as newer than "1000"). Items without "added_at" hold "" and go last;
// the stable sort keeps the order of equal ones.
void sort_newest_first(Json& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return json::str(a, "added_at") > json::str(b, "added_at"); });
}

}  // namespace

namespace pmsconnect_detail {

std::vector<XmlElement> read_containers(const PmsConnect::Answer& answer, std::string_view name) {
  std::vector<XmlElement> out;
  XmlDocument doc = document_or_warn(answer, name);
  if (!doc) return out;
  // Each node is paired with the shared document because a pugi node is only a handle into the
  // document's memory and must not outlive it. An empty result means failure to the callers: the
  // document was unreadable or had no container.
  for (auto node : doc->select_nodes("//MediaContainer")) out.push_back({doc, node.node()});
  if (out.empty()) parse_warning(name, "no MediaContainer element");
  return out;
}

// Only the literal "0" counts as empty. A container without a "size" attribute does not, and its
// elements are still read.
bool empty_container(const pugi::xml_node& container) { return attr(container, "size") == "0"; }

}  // namespace pmsconnect_detail

// An artist's children are read from the album list of his section, filtered by his key, which
// takes a metadata request first to learn the section. Playlists and collections are decided
// before get_grandchildren is looked at, so that flag matters only for the remaining types.
Json PmsConnect::get_item_children(const std::string& rating_key, const std::string& media_type,
                                   bool get_grandchildren) {
  constexpr std::string_view kName = "get_item_children";
  std::vector<XmlElement> containers;
  if (media_type == "artist") {
    const auto section_id =
        json::str(get_metadata_details({.rating_key = rating_key, .media_info = false}), "section_id");
    if (section_id.empty()) return children_default();
    containers = fetch_library_list(section_id, "all", "", pmsconnect::artist_albums_filter(rating_key));
    if (containers.empty()) {
      parse_warning(kName, "no album list of the artist");
      return children_default();
    }
  } else {
    Answer answer;
    if (media_type == "playlist")
      answer = get_playlist_items(rating_key, "xml");
    else if (media_type == "collection")
      answer = get_metadata_children(rating_key, true, "xml");
    else if (get_grandchildren)
      answer = get_metadata_grandchildren(rating_key, "xml");
    else
      answer = get_metadata_children(rating_key, false, "xml");
    containers = read_containers(answer, kName);
    if (containers.empty()) return children_default();
  }

  Json children = Json::array();
  for (const auto& container : containers) {
    // One empty container ends the call with the default answer, dropping any children already
    // gathered from the containers before it.
    if (empty_container(container.node)) {
      logger::debug("Kestrune Pmsconnect :: No children data.");
      return children_default();
    }
    // Only direct children are items here, unlike the listings that use each_descendant; elements
    // with other names are skipped.
    for (auto item : container.node.children()) {
      const std::string_view tag = item.name();
      if (tag == "Directory" || tag == "Video" || tag == "Track" || tag == "Photo")
        children.push_back(listing_items::build(item, Columns::children, {.container = container.node}));
    }
  }

  // Both branches above return on an empty list, so front() is valid. The count is the "size" the
  // server states on the first container, not the length of the list built here, and the two can
  // differ.
  const auto& first = containers.front().node;
  std::string children_type = attr(first, "viewGroup");
  if (children_type.empty() && !children.empty()) children_type = json::str(children[0], "media_type");
  return {{"children_count", helpers::cast_to_int(attr(first, "size"))},
          {"children_type", children_type},
          {"title", attr(first, "title2")},
          {"children_list", std::move(children)}};
}

// A media type from the table takes precedence over the section, which then serves only as the
// fallback for items that name none. With neither a known type nor a section, the method calls
// itself once per type and cuts the page out of the merged result.
Json PmsConnect::get_recently_added_details(const std::string& start, const std::string& count,
                                            const std::string& media_type, const std::string& section_id) {
  constexpr std::string_view kName = "get_recently_added";
  const Json nothing = {{"recently_added", Json::array()}};
  const auto hub = std::find_if(kHubTypes.begin(), kHubTypes.end(),
                                [&](const HubType& type) { return type.media_type == media_type; });

  Answer answer;
  if (hub != kHubTypes.end()) {
    answer = get_hub_recently_added(start, count, hub->number, hub->other_video, "xml");
  } else if (!section_id.empty()) {
    answer = get_library_recently_added(section_id, start, count, "xml");
  } else {
    // Each type is read from its newest item on, so that the page
    // [start, start + count) of the merged list is the same whichever items
    // the types hold.
    const auto first = whole_number(start), size = whole_number(count);
    // The bound is tested by subtraction because computing the sum first could itself overflow,
    // which is undefined for signed integers. With a start of 10 and a count of INT64_MAX the test
    // is 10 > 0, and the call is refused.
    if (!first || !size || *first > (INT64_MAX - *size)) {
      logger::warning("Kestrune Pmsconnect :: get_recently_added_details refused: start and count must be numbers.");
      return nothing;
    }
    Json merged = Json::array();
    for (const auto& type : kHubTypes) {
      // Each type must supply start + count items because the whole page may come from one type:
      // for start 20 and count 10, every type is asked for its newest 30. The recursion stops at
      // one level, since a type from the table takes the first branch.
      Json part = get_recently_added_details("0", std::to_string(*first + *size), std::string(type.media_type));
      for (auto& item : part["recently_added"]) merged.push_back(std::move(item));
    }
    // Must come before the cut, as the merged items are still grouped by type.
    sort_newest_first(merged);
    Json page = Json::array();
    // A start at or beyond the end of the merged list gives an empty page, and a page that runs
    // past the end is shortened.
    for (std::int64_t i = *first; i < *first + *size && i < static_cast<std::int64_t>(merged.size()); ++i)
      page.push_back(std::move(merged[static_cast<std::size_t>(i)]));
    return {{"recently_added", std::move(page)}};
  }

  auto containers = read_containers(answer, kName);
  Json items = Json::array();
  for (const auto& container : containers) {
    if (empty_container(container.node)) return nothing;
    const listing_items::Context context{.container = container.node, .section_id = section_id};
    // Within a container directories are gathered before videos, whatever their document order, so
    // among equal "added_at" values the directories come first.
    for (const char* tag : {"Directory", "Video"})
      each_descendant(container.node, tag, [&](const pugi::xml_node& item) {
        items.push_back(listing_items::build(item, Columns::recently_added, context));
      });
  }
  sort_newest_first(items);
  return {{"recently_added", std::move(items)}};
}

Json PmsConnect::get_item_children_related(const std::string& rating_key) {
  constexpr std::string_view kName = "get_item_children_related";
  XmlDocument doc = document_or_warn(get_children_list_related(rating_key, "xml"), kName);
  // An unreadable answer gives an empty array, whereas a readable document without a container
  // gives null below; callers can tell the two apart.
  if (!doc) return Json::array();
  // Only the first container counts.
  const pugi::xml_node container = doc->select_node("//MediaContainer").node();
  if (!container) return nullptr;

  // All seven keys are present even when nothing is found, and they double as the list of accepted
  // hub types in the test below.
  Json lists = Json::object();
  for (const char* type : {"movie", "show", "season", "episode", "artist", "album", "track"})
    lists[type] = Json::array();
  std::size_t total = 0;
  each_descendant(container, "Hub", [&](const pugi::xml_node& hub) {
    const auto type = attr(hub, "type");
    if (empty_container(hub) || !attr(hub, "hubIdentifier").starts_with("collection.related") || !lists.contains(type))
      return;
    // One element name is chosen per hub, tracks before directories before videos, so a
    // "Directory" in a hub that holds tracks is not listed as an item of its own.
    const char* tag = has_descendant(hub, "Track") ? "Track" : has_descendant(hub, "Directory") ? "Directory" : "Video";
    each_descendant(hub, tag, [&](const pugi::xml_node& item) {
      // The outer container is passed, not the hub, so "section_id" and "parent_thumb" are read
      // from the "MediaContainer".
      lists[type].push_back(listing_items::build(item, Columns::related, {.container = container}));
      ++total;
    });
  });
  return {{"results_count", total}, {"results_list", std::move(lists)}};
}

// The type of the answer tells failure from emptiness: an array when no container could be read,
// an object with the count "0" when the server has no libraries. get_library_details relies on
// this. The counts are texts, not numbers.
Json PmsConnect::get_server_children() {
  auto containers = read_containers(get_libraries_list("xml"), "get_libraries_list");
  if (containers.empty()) return Json::array();
  Json sections = Json::array();
  for (const auto& container : containers) {
    if (empty_container(container.node)) {
      logger::debug("Kestrune Pmsconnect :: No libraries data.");
      return {{"libraries_count", "0"}, {"libraries_list", Json::array()}};
    }
    each_descendant(container.node, "Directory", [&](const pugi::xml_node& section) {
      sections.push_back({{"section_id", attr(section, "key")},
                          {"section_type", attr(section, "type")},
                          {"section_name", attr(section, "title")},
                          {"agent", attr(section, "agent")},
                          {"thumb", attr(section, "thumb")},
                          {"art", attr(section, "art")}});
    });
  }
  const auto& first = containers.front().node;
  return {{"libraries_count", attr(first, "size")}, {"title", attr(first, "title1")}, {"libraries_list", sections}};
}

Json PmsConnect::get_library_children_details(const LibraryChildrenQuery& query) {
  constexpr std::string_view kName = "get_library_children_details";
  const bool album = query.section_type == "album";
  std::vector<XmlElement> containers;
  // A numeric rating key wins over the section and lists that item's children. For albums the key
  // has another role: it narrows the album list to one artist, so "123" adds "&artist.id=123" to
  // the request.
  if (helpers::all_digits(query.rating_key) && !album) {
    containers = read_containers(get_metadata_children(query.rating_key, false, "xml"), kName);
  } else if (helpers::all_digits(query.section_id) || album) {
    std::string suffix = pmsconnect::type_filter(query.section_type);
    if (album && !query.rating_key.empty()) suffix += "&artist.id=" + query.rating_key;
    containers = fetch_library_list(query.section_id, query.list_type, query.count, suffix, query.label_key);
    // A list that could not be read is a failure, not an empty section.
    if (containers.empty()) parse_warning(kName, "no list from the server");
  } else {
    logger::warning("Kestrune Pmsconnect :: get_library_children called by invalid section_id or rating_key provided.");
    return Json::array();
  }
  // An array stands for failure and an object for a list that was read, even an empty one;
  // get_library_details tests for the object.
  if (containers.empty()) return Json::array();

  Json children = Json::array();
  for (const auto& container : containers) {
    if (empty_container(container.node)) {
      logger::debug("Kestrune Pmsconnect :: No library data.");
      return {{"library_count", "0"}, {"children_list", Json::array()}};
    }
    const listing_items::Context context{.container = container.node, .media_fields = query.get_media_info};
    // A "Directory" is listed only when it has a "ratingKey"; the three tags below are taken
    // without that check.
    each_descendant(container.node, "Directory", [&](const pugi::xml_node& item) {
      if (!attr(item, "ratingKey").empty())
        children.push_back(listing_items::build(item, Columns::section_items, context));
    });
    for (const char* tag : {"Video", "Track", "Photo"})
      each_descendant(container.node, tag, [&](const pugi::xml_node& item) {
        children.push_back(listing_items::build(item, Columns::section_items, context));
      });
  }
  const auto& first = containers.front().node;
  // "totalSize" covers the whole list even when only one page was requested, which is what lets
  // get_library_details count with pages of one item. A query with a rating key, albums of an
  // artist included, reports "size" instead.
  return {{"library_count", attr(first, query.rating_key.empty() ? "totalSize" : "size")},
          {"children_list", std::move(children)}};
}

Json PmsConnect::get_library_details() {
  Json server = get_server_children();
  // The type test must come first, because a failed request yields an array, which has no
  // "libraries_count".
  if (!server.is_object() || json::str(server, "libraries_count") == "0") return Json::array();

  // The finer counts of a section type: (key, section type to count).
  const auto further_counts = [](const std::string& type) -> std::vector<std::pair<const char*, const char*>> {
    if (type == "show") return {{"parent_count", "season"}, {"child_count", "episode"}};
    if (type == "artist") return {{"parent_count", "album"}, {"child_count", "track"}};
    if (type == "photo") return {{"parent_count", "picture"}, {"child_count", "clip"}};
    return {};
  };
  // One item per page is enough: the count is the list's "totalSize".
  const auto count_of = [this](const std::string& section_id, const std::string& type) {
    // Called once for every section and twice more for shows, artists and photos, one after the
    // other: a server with one show and one movie section takes 3 + 1 = 4 calls on top of the
    // section list.
    return get_library_children_details({.section_id = section_id, .section_type = type, .count = "1"});
  };

  Json sections = Json::array();
  for (const auto& entry : server["libraries_list"]) {
    const auto section_id = json::str(entry, "section_id");
    const auto section_type = json::str(entry, "section_type");
    Json counts = count_of(section_id, section_type);
    // A section whose main count fails is left out entirely, while a failed finer count below only
    // leaves its own key out.
    if (!counts.is_object()) continue;
    Json section = {{"section_id", section_id},
                    {"section_name", json::str(entry, "section_name")},
                    {"section_type", section_type},
                    {"agent", json::str(entry, "agent")},
                    {"thumb", json::str(entry, "thumb")},
                    {"art", json::str(entry, "art")},
                    {"count", json::str(counts, "library_count")},
                    {"is_active", 1}};
    for (const auto& [key, type] : further_counts(section_type)) {
      Json further = count_of(section_id, type);
      if (further.is_object()) section[key] = json::str(further, "library_count");
    }
    sections.push_back(std::move(section));
  }
  return sections;
}

Json PmsConnect::get_library_metadata_details(const std::string& section_id) {
  auto containers = read_containers(get_libraries_list("xml"), "get_library_metadata_details");
  if (containers.empty()) return Json::array();
  for (const auto& container : containers)
    for (auto section : container.node.children("Directory")) {
      // The first section with this key ends the search.
      if (attr(section, "key") != section_id) continue;
      const auto type = attr(section, "type");
      Json metadata = {
          {"media_type", "library"},         {"section_id", attr(section, "key")}, {"library", type},
          {"title", attr(section, "title")}, {"art", attr(section, "art")},        {"thumb", attr(section, "thumb")}};
      // Names the kind of item at the lowest level of the library: episodes for shows, tracks for
      // artists. For other library types the key is absent.
      if (type == "movie") metadata["section_type"] = "movie";
      if (type == "show") metadata["section_type"] = "episode";
      if (type == "artist") metadata["section_type"] = "track";
      return {{"metadata", std::move(metadata)}};
    }
  // The list was read but holds no such section. A list that could not be read gives an empty
  // array instead.
  return {{"metadata", nullptr}};
}

Json PmsConnect::get_library_label_details(const std::string& section_id) {
  auto containers = read_containers(get_library_labels(section_id, "xml"), "get_library_label_details");
  // Null marks a failed request; a section without labels gives an empty array.
  if (containers.empty()) return nullptr;
  Json labels = Json::array();
  for (const auto& container : containers)
    for (auto label : container.node.children("Directory"))
      labels.push_back({{"label_key", attr(label, "key")}, {"label_title", attr(label, "title")}});
  if (labels.empty()) logger::debug("Kestrune Pmsconnect :: No labels data.");
  return labels;
}

}  // namespace vornix
