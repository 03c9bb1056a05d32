/*
 * Collects what was added to the included libraries within the newsletter's time window and shapes
 * it for the newsletter. retrieve_data works out the media types of the included sections, has
 * _get_recently_added build one list per type, adds image links to the entries and stores the
 * result in data_, which _has_data reads afterwards. Movies and other videos stay flat items,
 * while shows are nested into seasons and episodes and artists into albums, at the cost of further
 * server requests. The included test on the configured library ids is shared by the data and by
 * the library names in the parameters.
 */
#include "vornix/notify/newsletter_recently_added.h"

#include <algorithm>
#include <set>
#include <vector>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/image_hash.h"
#include "vornix/core/logger.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/libraries.h"
#include "vornix/notify/notification_handler_images.h"
#include "vornix/notify/notification_handler_params.h"
#include "vornix/pms/pmsconnect.h"

// Helpers in a namespace of this file's own: unity builds put several
// sources of the subsystem into one unit.
namespace vornix::nl_recently_added {
namespace {

// The media server pages its recently added lists in tens.
constexpr int kPageSize = 10;
// A media server that keeps answering full pages inside the window is
// asked no further than this.
constexpr int kMaxPages = 1000;

// The media server's two identifiers of the empty metadata agent.
bool no_metadata_agent(const std::string& agent) {
  return agent == "com.plexapp.agents.none" || agent == "tv.plex.agents.none";
}

// A null CONFIG gives an empty text instead of being dereferenced.
std::string setting(std::string_view name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }

// Strictly inside (start, end).
bool inside(const Json& item, double start, double end) {
  // With a window from 1000 to 2000, an item added at 1001 or 1999 is in, and one added at exactly
  // 1000 or 2000 is out.
  const auto added = static_cast<double>(helpers::cast_to_int(json::field(item, "added_at")));
  return added > start && added < end;
}

// Serves episodes and seasons alike, since both carry their number as media_index. Order and
// duplicates are kept.
std::vector<std::int64_t> indexes(const Json& items) {
  std::vector<std::int64_t> out;
  for (const auto& item : items) out.push_back(helpers::cast_to_int(json::field(item, "media_index")));
  return out;
}

}  // namespace
}  // namespace vornix::nl_recently_added

namespace vornix {

std::unique_ptr<RecentlyAdded> RecentlyAdded::create(NewsletterArgs args) {
  // Construction and init are separate steps because a base constructor cannot reach the overrides
  // of a derived class; work that depends on them has to wait until the object is complete.
  std::unique_ptr<RecentlyAdded> newsletter(new RecentlyAdded());
  newsletter->init(std::move(args));
  return newsletter;
}

Json RecentlyAdded::_DEFAULT_CONFIG() const {
  Json defaults = Newsletter::_DEFAULT_CONFIG();
  // Added on top of the base defaults, whose other keys stay. The empty list selects no library at
  // all, and retrieve_data then warns and gathers nothing.
  defaults["incl_libraries"] = Json::array();
  return defaults;
}

bool RecentlyAdded::included(const Json& section_id) const {
  // Ids are compared as text, so the number 3 in a section and "3" in the config are the same
  // library. An empty id is refused first, or it would match an empty entry of the config.
  const std::string id = json::to_text(section_id);
  if (id.empty()) return false;
  for (const auto& library : json::field(config(), "incl_libraries"))
    if (json::to_text(library) == id) return true;
  return false;
}

Json RecentlyAdded::_get_sections() {
  Json out = Json::array();
  // Stays empty when the read throws, so callers get an empty array and need no error handling of
  // their own.
  std::optional<Json> sections;
  try {
    sections = Libraries().get_sections();
  } catch (const std::exception& e) {
    logger::warning("Kestrune Newsletters :: Unable to read the library sections: {}", e.what());
  }
  if (!sections || !sections->is_array()) return out;
  for (Json section : *sections) {
    // media_type can differ from section_type: a movie section with one of the empty agents
    // becomes other_video, while a show section with the same agent stays show. Code that groups
    // sections has to use media_type, or these libraries would be counted as movies.
    std::string media_type = json::str(section, "section_type");
    if (media_type == "movie" && nl_recently_added::no_metadata_agent(json::str(section, "agent")))
      media_type = "other_video";
    section["media_type"] = media_type;
    out.push_back(std::move(section));
  }
  return out;
}

Json RecentlyAdded::_get_sections_options() {
  // The first of each pair must be a media_type as _get_sections sets it. A section of a type that
  // is not listed here is not offered for selection.
  static constexpr std::pair<const char*, const char*> kGroups[] = {{"movie", "Movie Libraries"},
                                                                    {"show", "TV Show Libraries"},
                                                                    {"artist", "Music Libraries"},
                                                                    {"other_video", "Other Video Libraries"}};
  const Json sections = _get_sections();
  Json out = Json::object();
  for (const auto& [media_type, group] : kGroups) {
    Json options = Json::array();
    for (const auto& section : sections)
      if (json::str(section, "media_type") == media_type)
        options.push_back({{"value", json::str(section, "section_id")}, {"text", json::str(section, "section_name")}});
    // A group without sections is left out, so the selection shows no empty heading.
    if (!options.empty()) out[group] = std::move(options);
  }
  return out;
}

Json RecentlyAdded::_return_config_options() {
  // The value holds the chosen ids and the options carry section_id as their value. Both must stay
  // ids, since included compares ids and not names.
  return Json::array({Json{{"label", "Included Libraries"},
                           {"value", json::field(config(), "incl_libraries")},
                           {"description", "Select the libraries to include in the newsletter."},
                           {"name", "newsletter_config_incl_libraries"},
                           {"input_type", "selectize"},
                           {"select_options", _get_sections_options()},
                           {"select_all", true}}});
}

NotifyParameters RecentlyAdded::build_params() {
  std::vector<std::string> names;
  for (const auto& section : _get_sections())
    if (included(json::field(section, "section_id"))) names.push_back(json::str(section, "section_name"));
  // Sorting makes the text independent of the order in which sections are read. The comparison is
  // by bytes, so capitals come before small letters.
  std::sort(names.begin(), names.end());
  std::string libraries;
  // "Films" and "Shows" become "Films, Shows"; with no included section the text is empty.
  for (const auto& name : names) libraries += (libraries.empty() ? "" : ", ") + name;
  NotifyParameters::Builder out = _build_params();
  out.set("newsletter_libraries", Json(libraries))
      .set("pms_identifier", Json(nl_recently_added::setting("PMS_IDENTIFIER")))
      .set("pms_web_url", Json(nl_recently_added::setting("PMS_WEB_URL")));
  return out.build();
}

// Works in two phases: it first pages through the server's list back to the start of the window,
// then filters or groups what it found. For shows and artists the listed items only tell which
// show or artist to look at, and the contents come from a separate query of its children. A media
// type other than the four known ones gives an empty array.
Json RecentlyAdded::_get_recently_added(const std::string& media_type) {
  PmsConnect pms;
  const double start = start_time(), end = end_time();

  Json recently_added = Json::array();
  for (int page = 0; page < nl_recently_added::kMaxPages; ++page) {
    // The first argument is an item offset and not a page number: page 2 asks for ten items from
    // offset 20.
    const Json answer = pms.get_recently_added_details(std::to_string(page * nl_recently_added::kPageSize),
                                                       std::to_string(nl_recently_added::kPageSize), media_type);
    int kept = 0;
    for (const auto& item : json::field(answer, "recently_added"))
      if (static_cast<double>(helpers::cast_to_int(json::field(item, "added_at"))) > start) {
        recently_added.push_back(item);
        ++kept;
      }
    // Relies on the lists coming newest first: a page that is not full of items after the start
    // has reached the window's beginning. Ten on the first page and four on the second give 14
    // items and no third request. Items later than the end count as well, because dropping them
    // here could stop the paging before it reaches the window.
    if (kept < nl_recently_added::kPageSize) break;
  }

  Json out = Json::array();
  if (media_type == "movie" || media_type == "other_video") {
    // The paging tested just the start and no library, so the library and both bounds are applied
    // here.
    for (const auto& item : recently_added)
      if (included(json::field(item, "section_id")) && nl_recently_added::inside(item, start, end)) out.push_back(item);
    return out;
  }

  const bool shows = media_type == "show";
  if (!shows && media_type != "artist") return out;
  // Holds the rating keys already handled, so that a show or artist listed many times is queried
  // and added once.
  std::set<std::string> done;
  for (const auto& item : recently_added) {
    if (!included(json::field(item, "section_id"))) continue;
    const std::string type = json::str(item, "media_type");
    // Leads each item to its show or artist: the item itself, the parent of a season or album, or
    // the grandparent of an episode or track. Three episodes with the grandparent_rating_key 40
    // all give "40".
    std::string key;
    if (type == (shows ? "show" : "artist"))
      key = json::str(item, "rating_key");
    else if (type == (shows ? "season" : "album"))
      key = json::str(item, "parent_rating_key");
    else if (type == (shows ? "episode" : "track"))
      key = json::str(item, "grandparent_rating_key");
    else
      continue;
    // insert reports false for a key that was there before. An item without a key is skipped, as
    // there is nothing to query.
    if (key.empty() || !done.insert(key).second) continue;

    Json record = pms.get_metadata_details({.rating_key = key, .media_info = false});
    // Without usable metadata the entry starts as an empty object and can still carry its
    // children.
    if (!record.is_object()) record = Json::object();
    // What comes back is treated below as episodes from across the seasons for a show, and as
    // albums for an artist.
    const Json children = json::field(pms.get_item_children(key, shows ? "" : "artist", shows), "children_list");
    Json kept = Json::array();
    for (const auto& child : children)
      if (nl_recently_added::inside(child, start, end)) kept.push_back(child);
    // Happens when the listed item lies after the end of the window, for example, and no child
    // lies inside it. Such a show or artist is left out completely.
    if (kept.empty()) continue;

    if (shows) {
      // The grouping below joins neighbours only, so episodes of a season must stand together.
      // Comparing numbers puts season 10 after season 2, and the stable sort keeps the server's
      // order within a season.
      std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
        return helpers::cast_to_int(json::field(a, "parent_media_index")) <
               helpers::cast_to_int(json::field(b, "parent_media_index"));
      });
      Json seasons = Json::array();
      // The inner loop moves i forward. It takes at least one episode each time, because index and
      // title were read from the element at i, so the loop ends. Season numbers 1, 1, 2 give two
      // seasons with two episodes and one. A change of title under the same number starts a new
      // group.
      for (std::size_t i = 0; i < kept.size();) {
        const std::string index = json::str(kept[i], "parent_media_index");
        const std::string title = json::str(kept[i], "parent_title");
        Json episodes = Json::array();
        for (; i < kept.size() && json::str(kept[i], "parent_media_index") == index &&
               json::str(kept[i], "parent_title") == title;
             ++i)
          episodes.push_back(kept[i]);
        // The range is built from the kept episodes and therefore covers what is new, not the
        // whole season.
        const auto [plain, padded] = notification_handler::format_group_index(nl_recently_added::indexes(episodes));
        // A braced list is evaluated from left to right, so episode_count must stay ahead of the
        // entry that moves the episodes away.
        seasons.push_back({{"media_index", index},
                           {"title", title},
                           {"episode_range", padded},
                           {"episode_count", episodes.size()},
                           {"episode", std::move(episodes)}});
      }
      // The seasons hold media_index as text, which indexes turns back into numbers.
      const auto [plain, padded] = notification_handler::format_group_index(nl_recently_added::indexes(seasons));
      record["season_range"] = padded;
      record["season_count"] = seasons.size();
      record["season"] = std::move(seasons);
    } else {
      // Oldest album first. The times are compared as text, which agrees with their order as
      // numbers as long as they have the same number of digits.
      std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
        return json::str(a, "added_at") < json::str(b, "added_at");
      });
      Json albums = Json::array();
      for (const auto& album : kept) {
        // The full metadata replaces the child record, which means one more request for each
        // album. An answer that is not an object still leaves an entry, so album_count equals the
        // number of albums in the window.
        Json album_record =
            pms.get_metadata_details({.rating_key = json::str(album, "rating_key"), .media_info = false});
        if (!album_record.is_object()) album_record = Json::object();
        // The metadata record counts an album's tracks as children_count.
        const Json& count = album_record.contains("children_count") ? album_record["children_count"]
                                                                    : json::field(album_record, "child_count");
        album_record["track_count"] = helpers::cast_to_int(count);
        albums.push_back(std::move(album_record));
      }
      record["album_count"] = albums.size();
      record["album"] = std::move(albums);
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Gives an entry either image hashes or image URLs. All five keys are set on every path, with
// empty text for the kind not used, so a reader finds them whatever the service is. With another
// service and no preview, all of them are empty.
void RecentlyAdded::add_image_links(Json& entry, bool album, const std::string& service) const {
  const std::string thumb = json::str(entry, "thumb");
  const std::string art = json::str(entry, "art");
  const std::string rating_key = json::str(entry, "rating_key");
  // Album covers are square, 150 by 150; posters are 150 by 225, a ratio of two to three.
  const int thumb_height = album ? 150 : 225;
  const char* fallback = album ? "cover" : "poster";
  std::string thumb_hash, art_hash, thumb_url, art_url;
  // A preview takes this branch whatever the service is, so it does not call get_img_info.
  if (is_preview() || service == "self-hosted") {
    DataFactory data_factory;
    thumb_hash =
        data_factory.set_hash_image_info({.img = thumb, .width = 150, .height = thumb_height, .fallback = fallback});
    // Only the background may be absent: without art its hash stays empty, while the thumb goes
    // through even when empty and brings its fallback along.
    if (!art.empty())
      art_hash = data_factory.set_hash_image_info({.img = art,
                                                   .width = 500,
                                                   .height = 280,
                                                   .opacity = 25,
                                                   .background = "282828",
                                                   .blur = 3,
                                                   .fallback = "art"});
  } else if (service == "imgur" || service == "cloudinary") {
    const std::string title = json::str(entry, "title");
    thumb_url = json::str(notification_handler::get_img_info({.img = thumb,
                                                              .rating_key = rating_key,
                                                              .title = title,
                                                              .width = 150,
                                                              .height = thumb_height,
                                                              .fallback = fallback}),
                          "img_url");
    // The thumb gets a public stand-by picture when no URL came back. The art has none, so art_url
    // can stay empty.
    if (thumb_url.empty()) thumb_url = common::ONLINE_POSTER_THUMB();
    art_url = json::str(notification_handler::get_img_info({.img = art,
                                                            .rating_key = rating_key,
                                                            .title = title,
                                                            .width = 500,
                                                            .height = 280,
                                                            .opacity = 25,
                                                            .background = "282828",
                                                            .blur = 3,
                                                            .fallback = "art"}),
                        "img_url");
  }
  entry["thumb_hash"] = thumb_hash;
  entry["art_hash"] = art_hash;
  entry["thumb_url"] = thumb_url;
  entry["art_url"] = art_url;
  // The same address under a second key; it is empty in the hash case, like thumb_url.
  entry["poster_url"] = thumb_url;
}

Json RecentlyAdded::retrieve_data() {
  Json recently_added = Json::object();
  // Nothing is fetched in this case, but the empty object is still stored below and replaces the
  // data of an earlier call.
  if (json::field(config(), "incl_libraries").empty()) {
    logger::warning("Kestrune Newsletters :: Failed to retrieve {} newsletter data: no libraries selected.", NAME());
  } else {
    // Each type is listed once, in the order first seen, because one query covers all its
    // libraries: two movie libraries lead to a single movie list.
    std::vector<std::string> media_types;
    for (const auto& section : _get_sections()) {
      if (!included(json::field(section, "section_id"))) continue;
      const std::string media_type = json::str(section, "media_type");
      if (media_type != "movie" && media_type != "show" && media_type != "artist" && media_type != "other_video")
        continue;
      if (std::find(media_types.begin(), media_types.end(), media_type) == media_types.end())
        media_types.push_back(media_type);
    }
    for (const auto& media_type : media_types) recently_added[media_type] = _get_recently_added(media_type);

    // Read once, so all entries of this run use the same service.
    const std::string service = helpers::get_img_service(true);
    for (auto& [media_type, entries] : recently_added.items()) {
      if (media_type == "artist") {
        // The links go to the albums, and the artist's own record gets none. The references matter
        // here, since the entries are changed in place.
        for (auto& artist : entries)
          for (auto& album : artist["album"]) add_image_links(album, true, service);
      } else if (media_type == "movie" || media_type == "show" || media_type == "other_video") {
        for (auto& entry : entries) add_image_links(entry, false, service);
      }
    }
  }
  data_["recently_added"] = std::move(recently_added);
  return data_;
}

bool RecentlyAdded::_has_data() const {
  // Before retrieve_data has run there is no such list, and the answer is false.
  const Json& recently_added = json::field(data_, "recently_added");
  // A type that was queried without a result is stored as an empty list, so the presence of its
  // key proves nothing and the list itself must hold an entry.
  for (const char* media_type : {"movie", "show", "artist", "other_video"})
    if (const Json& list = json::field(recently_added, media_type); list.is_array() && !list.empty()) return true;
  return false;
}

}  // namespace vornix
