// The listings of PmsConnect that are made of metadata records: an item's
// playable children, the search, and the rating-key tree.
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

using listing_items::each_descendant;
using pmsconnect_detail::attr;
using pmsconnect_detail::document_or_warn;
using pmsconnect_detail::empty_container;
using pmsconnect_detail::parse_warning;
using pmsconnect_detail::read_containers;

// The nodes are handles into the parsed document, so the container they came from must outlive the
// returned vector. Collecting them first lets callers test for none before choosing another tag.
std::vector<pugi::xml_node> elements_named(const pugi::xml_node& node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  each_descendant(node, name, [&](const pugi::xml_node& element) { out.push_back(element); });
  return out;
}

// A library is shallow (show, season, episode; or a collection of shows
// above that): deeper nesting can only be a server answer that contains
// itself, which must not recurse without end.
constexpr int kMaxChildDepth = 3;

// Fetches one level of children and turns it into full metadata records, calling itself for each
// directory when get_children is set. An artist's albums come from a filtered list of its section,
// which is why section_id matters only for that type. Records whose details come back empty are
// left out.
Json metadata_children(PmsConnect& client, const std::string& rating_key, bool get_children,
                       const std::string& media_type, const std::string& section_id, int depth) {
  std::vector<XmlElement> containers;
  if (media_type == "artist") {
    containers = client.fetch_library_list(section_id, "all", "", pmsconnect::artist_albums_filter(rating_key));
  } else {
    containers = read_containers(client.get_metadata_children(rating_key, false, "xml"), "get_metadata_children");
  }
  Json records = Json::array();
  const auto add_records_of = [&](const std::vector<pugi::xml_node>& items) {
    for (const auto& item : items) {
      Json record = client.get_metadata_details({.rating_key = attr(item, "ratingKey")});
      if (!record.empty()) records.push_back(std::move(record));
    }
  };
  for (const auto& container : containers) {
    // An empty container ends this whole level, returning what earlier containers gave, and does
    // not merely skip to the next one.
    if (empty_container(container.node)) return records;
    // The first kind found wins per container: videos, then tracks, then directories. A container
    // holding both videos and directories yields its videos alone.
    if (auto videos = elements_named(container.node, "Video"); !videos.empty()) {
      add_records_of(videos);
    } else if (auto tracks = elements_named(container.node, "Track"); !tracks.empty()) {
      add_records_of(tracks);
    } else if (get_children) {
      // The check comes after the video and track branches, so playable items at the deepest level
      // are still collected. For a collection, depth 0 lists shows, depth 1 seasons and depth 2
      // episodes; directories met at depth 2 give 2 + 1 >= 3 and are not followed.
      if (depth + 1 >= kMaxChildDepth) {
        logger::warning("Kestrune Pmsconnect :: get_metadata_children_details stopped at {}: nested too deep.",
                        rating_key);
        continue;
      }
      for (const auto& directory : elements_named(container.node, "Directory")) {
        const auto child_key = attr(directory, "ratingKey");
        // A directory without a rating key has nothing to ask the server for, so it is passed
        // over.
        if (child_key.empty()) continue;
        // The type and section are passed on empty, so the albums of an artist are expanded by the
        // plain children request and not by the artist filter again.
        for (auto& record : metadata_children(client, child_key, get_children, "", "", depth + 1))
          records.push_back(std::move(record));
      }
    }
  }
  return records;
}

// The integer of a rating key or index that is all digits.
std::optional<std::int64_t> whole(const std::string& text) {
  // Eighteen digits fit in a signed 64-bit integer whatever they are, while nineteen may not, so
  // longer text is refused before the cast.
  if (!helpers::all_digits(text) || text.size() > 18) return std::nullopt;
  return helpers::cast_to_int(text);
}

// The key of a parent or child in the tree: its index (as text of the
// integer) when matching by index and it has one, else its lower-cased title.
// An episode or track numbered 0 has no number to pair by (a season 0 is the
// show's specials and keeps it), so it goes by its title too.
enum class TreeLevel { parent, item };
// An index of "03" and one of "3" both give "3". A season with index "0" gives "0", but an episode
// with index "0" gives its title key, as does an element whose index is missing or not a plain
// number.
std::string tree_key(const pugi::xml_node& element, bool by_title, TreeLevel level) {
  if (!by_title)
    if (auto index = whole(attr(element, "index")); index && (*index != 0 || level == TreeLevel::parent))
      return std::to_string(*index);
  return listing_items::title_key(attr(element, "title"));
}

}  // namespace

Json PmsConnect::get_metadata_children_details(const std::string& rating_key, bool get_children,
                                               const std::string& media_type, const std::string& section_id) {
  return metadata_children(*this, rating_key, get_children, media_type, section_id, 0);
}

// Looks up full details for every hit in the hubs of a known type and sorts the records by their
// own media_type. An unreadable answer gives an empty array, not the object with results_count and
// results_list, so callers must expect both shapes.
Json PmsConnect::get_search_results(const std::string& query, const std::string& limit) {
  XmlDocument doc = document_or_warn(get_search(query, limit, "xml"), "get_search_result");
  if (!doc) return Json::array();

  // Creating the lists up front keeps each type present in the result even with no hits, and makes
  // their keys the filter for accepted hub and record types.
  Json lists = Json::object();
  for (const char* type : {"movie", "show", "season", "episode", "artist", "album", "track", "collection"})
    lists[type] = Json::array();
  // Files a record under its type and tells whether it was kept. The type is read before the
  // record is moved away; an empty record or an unlisted type is dropped.
  const auto add = [&](Json record) {
    const auto type = json::str(record, "media_type");
    if (record.empty() || !lists.contains(type)) return false;
    lists[type].push_back(std::move(record));
    return true;
  };

  for (auto container : doc->select_nodes("//MediaContainer"))
    for (const auto& hub : elements_named(container.node(), "Hub")) {
      // Skipping an unlisted hub here saves a details request for each of its hits.
      if (empty_container(hub) || !lists.contains(attr(hub, "type"))) continue;
      for (const char* tag : {"Video", "Directory", "Track"})
        for (const auto& hit : elements_named(hub, tag)) {
          const auto rating_key = attr(hit, "ratingKey");
          Json record = get_metadata_details({.rating_key = rating_key});
          // This must be worked out before the next line moves the record, after which its
          // media_type is gone.
          const bool show = std::string_view(tag) == "Directory" && json::str(record, "media_type") == "show";
          if (!add(std::move(record)) || !show) continue;
          // A show found brings its seasons along.
          Json seasons = get_item_children(rating_key);
          // The count is tested before children_list is indexed, so a show without children never
          // reaches that lookup.
          if (json::integer(seasons, "children_count") == 0) continue;
          for (const auto& season : seasons["children_list"]) {
            const auto season_key = json::str(season, "rating_key");
            if (season_key.empty()) continue;
            Json season_record = get_metadata_details({.rating_key = season_key});
            if (!season_record.empty()) lists["season"].push_back(std::move(season_record));
          }
        }
    }

  // Seasons brought along by a show are counted too: one show with three seasons gives 4, so the
  // total can exceed the limit asked of the search.
  std::size_t total = 0;
  for (const auto& [type, list] : lists.items()) total += list.size();
  return {{"results_count", total}, {"results_list", std::move(lists)}};
}

// Builds a tree from the top item through its parents to their children, each node holding an
// integer rating_key. A movie is a single node under "0" without children. Any failed step gives
// an empty object, so a caller gets a whole tree or none.
Json PmsConnect::get_rating_keys_list(const std::string& rating_key, const std::string& media_type) {
  constexpr std::string_view kName = "get_rating_keys_list";
  if (media_type == "movie") {
    auto key = whole(rating_key);
    if (!key) return Json::object();
    return {{"0", {{"rating_key", *key}}}};
  }
  // Music is paired by title at the artist and album levels; tracks are still paired by number
  // further down.
  const bool by_title = media_type == "artist" || media_type == "album" || media_type == "track";

  // The top of the tree: the show or artist of the item.
  std::string top_rating_key = rating_key, title;
  Json section_id = nullptr, library_name = nullptr;
  const bool parent_top = media_type == "season" || media_type == "album";
  const bool grandparent_top = media_type == "episode" || media_type == "track";
  // Types outside this list skip the lookup: the given key itself becomes the top, and the section
  // and library stay null.
  if (parent_top || grandparent_top || media_type == "show" || media_type == "artist") {
    Json record = get_metadata_details({.rating_key = rating_key, .media_info = false});
    const std::string prefix = parent_top ? "parent_" : grandparent_top ? "grandparent_" : "";
    // For an episode this reads grandparent_rating_key, its show; for a season, parent_rating_key.
    // A show or artist keeps the key it was given.
    if (parent_top || grandparent_top) top_rating_key = json::str(record, prefix + "rating_key");
    title = json::str(record, prefix + "title");
    if (record.empty() || top_rating_key.empty()) {
      logger::warning("Kestrune Pmsconnect :: Unable to get {}rating_key for get_rating_keys_list: {}.",
                      parent_top ? "parent_" : "grandparent_", rating_key);
      return Json::object();
    }
    section_id = json::str(record, "section_id");
    library_name = json::str(record, "library_name");
  }
  // The tree stores keys as integers, so a top key that is not all digits cannot be placed in it.
  const auto top_key = whole(top_rating_key);
  if (!top_key) return Json::object();

  std::vector<XmlElement> containers;
  if (by_title) {
    containers =
        fetch_library_list(json::to_text(section_id), "all", "", pmsconnect::artist_albums_filter(top_rating_key));
    if (containers.empty()) parse_warning(kName, "no album list of the artist");
  } else {
    containers = read_containers(get_metadata_children(top_rating_key, false, "xml"), kName);
  }
  if (containers.empty()) return Json::object();

  Json parents = Json::object();
  for (const auto& container : containers) {
    // One empty container discards the tree, even if earlier ones had entries.
    if (empty_container(container.node)) return Json::object();
    // Directories without a numeric rating key are left out. When two share a tree key, the later
    // one replaces the earlier.
    for (const auto& parent : elements_named(container.node, "Directory"))
      if (auto key = whole(attr(parent, "ratingKey")))
        parents[tree_key(parent, by_title, TreeLevel::parent)] = {{"rating_key", *key}, {"children", Json::object()}};
  }

  // Only the values are changed while walking, by filling each parent's children in place; adding
  // or removing parents here would disturb the iteration.
  for (auto& [parent_key, parent] : parents.items()) {
    const auto parent_rating_key = std::to_string(parent["rating_key"].get<std::int64_t>());
    auto children = read_containers(get_metadata_children(parent_rating_key, false, "xml"), kName);
    // A single parent whose children cannot be read, or whose container is empty, also drops
    // everything gathered for the others.
    if (children.empty()) return Json::object();
    for (const auto& container : children) {
      if (empty_container(container.node)) return Json::object();
      auto items = elements_named(container.node, "Video");
      if (items.empty()) items = elements_named(container.node, "Track");
      // Matching by title is off here even for music: track 3 goes under "3", and a track without
      // a usable number under its title.
      for (const auto& child : items)
        if (auto key = whole(attr(child, "ratingKey")))
          parent["children"][tree_key(child, false, TreeLevel::item)] = {{"rating_key", *key}};
    }
  }

  const std::string top = by_title ? listing_items::title_key(title) : "0";
  // The section and library sit beside the top node in the same object, so code walking the result
  // must not take every key for a tree node.
  return {{top, {{"rating_key", *top_key}, {"children", std::move(parents)}}},
          {"section_id", std::move(section_id)},
          {"library_name", std::move(library_name)}};
}

}  // namespace vornix
