// The metadata record of one item: sources, type layouts, tag lists, markers,
// parent lookups, the Live TV enrichment and the session metadata cache.
#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/pms/media_info.h"
#include "vornix/pms/metadata_cache.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/pmsconnect_internal.h"
#include "vornix/pms/services.h"

namespace vornix {

namespace {

using std::string;
using std::string_view;

// Where a read sits in the chain of lookups. Parent lookups recurse and
// enrichment lookups may start each other again (a provider record that is
// live asks the guide again), so both are bounded here.
struct Nesting {
  int depth = 0;       // parent lookups above this read
  int enrichment = 0;  // Live TV lookups above this read
};
// A read this many parent lookups deep reads no parents of its own: a key
// cycle ends, and an episode's season still gets its show.
constexpr int kParentDepth = 2;
// A read this many Live TV lookups deep is not enriched: an item's guide
// record still takes the provider's values, the provider's record starts
// no new guide lookups.
constexpr int kEnrichmentDepth = 2;

// Set by fetch just before it asks a source, and read afterwards to choose how parents are looked
// up and how a missing answer is logged. It stays none while a cached record is answered or no
// source applies.
enum class Source { none, rating_key, plex_guid, epg_key };

// ---- Layouts -------------------------------------------------------------

// The text values read straight from one attribute of the item.
struct TextField {
  string_view key;
  const char* attribute;
};
// build reads all of these for every item type and lets the layout drop what the type does not
// use. The array size must grow with the table: a size larger than the list would leave entries
// with a null attribute name. full_title starts as the plain title, which apply_type_rules
// replaces for types that join two titles.
constexpr std::array<TextField, 49> kTextFields{{
    {"rating_key", "ratingKey"},
    {"parent_rating_key", "parentRatingKey"},
    {"grandparent_rating_key", "grandparentRatingKey"},
    {"title", "title"},
    {"parent_title", "parentTitle"},
    {"grandparent_title", "grandparentTitle"},
    {"original_title", "originalTitle"},
    {"sort_title", "titleSort"},
    {"edition_title", "editionTitle"},
    {"slug", "slug"},
    {"parent_slug", "parentSlug"},
    {"grandparent_slug", "grandparentSlug"},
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
    {"parent_year", "parentYear"},
    {"grandparent_year", "grandparentYear"},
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
    {"parent_guid", "parentGuid"},
    {"grandparent_guid", "grandparentGuid"},
    {"full_title", "title"},
    // Only in the collection, clip and playlist layouts.
    {"sub_media_type", "subtype"},
    {"min_year", "minYear"},
    {"max_year", "maxYear"},
    {"child_count", "childCount"},
    {"extra_type", "extraType"},
    {"sub_type", "subtype"},
    {"composite", "composite"},
    {"playlist_type", "playlistType"},
    {"smart", "smart"},  // made a whole number below
}};

// The tag lists and the tag element each is read from.
struct TagList {
  string_view key;
  string_view element;
  const char* attribute;
};
// collect_lists compares these element names with each element below the item at whatever depth,
// so a nested tag counts like a direct child.
constexpr std::array<TagList, 7> kTagLists{{
    {"directors", "Director", "tag"},
    {"writers", "Writer", "tag"},
    {"actors", "Role", "tag"},
    {"genres", "Genre", "tag"},
    {"labels", "Label", "tag"},
    {"collections", "Collection", "tag"},
    {"guids", "Guid", "id"},
}};

using Layout = std::vector<string_view>;

// build copies exactly these keys, in this order, into the record. A value computed under a key
// that the type's layout lacks is dropped without notice, so a new value needs an entry here as
// well as in build.
constexpr std::array<string_view, 55> kCommonLayout{
    "media_type",
    "section_id",
    "library_name",
    "rating_key",
    "parent_rating_key",
    "grandparent_rating_key",
    "title",
    "parent_title",
    "grandparent_title",
    "original_title",
    "sort_title",
    "edition_title",
    "slug",
    "parent_slug",
    "grandparent_slug",
    "media_index",
    "parent_media_index",
    "studio",
    "content_rating",
    "summary",
    "tagline",
    "rating",
    "rating_image",
    "audience_rating",
    "audience_rating_image",
    "user_rating",
    "duration",
    "year",
    "parent_year",
    "grandparent_year",
    "thumb",
    "parent_thumb",
    "grandparent_thumb",
    "art",
    "banner",
    "originally_available_at",
    "added_at",
    "updated_at",
    "last_viewed_at",
    "guid",
    "parent_guid",
    "grandparent_guid",
    "directors",
    "writers",
    "actors",
    "genres",
    "labels",
    "collections",
    "guids",
    "markers",
    "parent_guids",
    "grandparent_guids",
    "full_title",
    "children_count",
    "live",
};

// Written out in full rather than derived from the common layout, so a key added there does not
// reach playlists.
constexpr std::array<string_view, 17> kPlaylistLayout{
    "media_type",     "section_id",     "library_name", "rating_key",    "guid",     "title",
    "summary",        "duration",       "composite",    "thumb",         "added_at", "updated_at",
    "last_viewed_at", "children_count", "smart",        "playlist_type", "live",
};

// The common layout with keys added after others (an empty `after`: at the
// end) and keys left out.
Layout edited_layout(std::initializer_list<std::pair<string_view, string_view>> added,
                     std::initializer_list<string_view> removed) {
  Layout layout;
  // Additions that name the same anchor keep the order in which they are listed: min_year and
  // max_year both follow grandparent_year, in that order.
  auto add_after = [&](string_view key) {
    for (const auto& [new_key, after] : added)
      if (after == key) layout.push_back(new_key);
  };
  // The additions are made even when the anchor key itself is left out, so a removed key can still
  // mark a position.
  for (string_view key : kCommonLayout) {
    if (std::find(removed.begin(), removed.end(), key) == removed.end()) layout.push_back(key);
    add_after(key);
  }
  // No common key is empty, so additions with an empty anchor are made here alone: a collection's
  // smart comes last, after live.
  add_after("");
  return layout;
}

// The layouts are built on the first call and then shared by reference. They hold string views of
// literals, so nothing in them can expire. The common layout also catches unlisted types, but read
// has turned unknown types away before build asks for a layout.
const Layout& layout_of(const string& type) {
  static const Layout common(kCommonLayout.begin(), kCommonLayout.end());
  static const Layout collection = edited_layout({{"sub_media_type", "media_type"},
                                                  {"min_year", "grandparent_year"},
                                                  {"max_year", "grandparent_year"},
                                                  {"child_count", "grandparent_guid"},
                                                  {"smart", ""}},
                                                 {});
  // Clips: extra_type and sub_type between full_title and live.
  static const Layout clip =
      edited_layout({{"extra_type", "full_title"}, {"sub_type", "full_title"}}, {"grandparent_year", "children_count"});
  static const Layout playlist(kPlaylistLayout.begin(), kPlaylistLayout.end());
  if (type == "collection") return collection;
  if (type == "clip") return clip;
  if (type == "playlist") return playlist;
  return common;
}

// Expects the type after read has renamed it: photo_album is the name read gives a Directory
// element of type "photo".
bool known_type(const string& type) {
  static constexpr std::array<string_view, 12> kTypes{"movie",  "show",       "season",   "episode",
                                                      "artist", "album",      "track",    "photo_album",
                                                      "photo",  "collection", "playlist", "clip"};
  return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

// ---- Reading the answer --------------------------------------------------

string text_of(const pugi::xml_node& node, const char* attribute) { return helpers::get_xml_attr(node, attribute); }

std::int64_t whole_of(const pugi::xml_node& node, const char* attribute) {
  return helpers::cast_to_int(text_of(node, attribute));
}

// Text of a parent record's value; "" for a missing key or another type.
string parent_text(const Json& parent, string_view key) {
  const Json& value = json::field(parent, key);
  return value.is_string() ? value.get<string>() : string();
}

// Answers a copy, so the list outlives the parent record. A failed parent lookup is an empty
// object and gives an empty list here.
Json parent_list(const Json& parent, string_view key) {
  const Json& value = json::field(parent, key);
  return value.is_array() ? value : Json::array();
}

// Form encoding of a guid inside an EPG key: ":" and "/" encoded too.
string form_encode(string_view guid) { return http_handler::quote_plus(guid); }

// The EPG key of a parent guid: the item's key with its last piece replaced.
string sibling_epg_key(const string& epg_key, const string& guid) {
  const auto slash = epg_key.rfind('/');
  return (slash == string::npos ? string() : epg_key.substr(0, slash)) + "/" + form_encode(guid);
}

// A movie or episode guid with an id after its last "/".
bool provider_guid(string_view guid) {
  // fetch takes the text after the last "/" as the id, so a guid that ends there would ask for an
  // empty one. A guid refused here does not end fetch, which goes on to the EPG key.
  return (guid.starts_with("plex://movie") || guid.starts_with("plex://episode")) && !guid.ends_with('/');
}

// A programme-guide path: one leading "/", no query, fragment, control
// character, backslash or ".." piece, so it cannot leave the media server's
// guide paths.
bool safe_epg_key(const string& key) {
  // A second leading slash is refused because "//name" at the start of a URL reference names a
  // host, not a path.
  if (key.size() < 2 || key[0] != '/' || key[1] == '/') return false;
  // The bytes are read as unsigned: where char is signed, the bytes of a non-ASCII UTF-8 character
  // would be negative and be taken for control characters.
  for (unsigned char c : key)
    if (c == '?' || c == '#' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  for (const auto& piece : helpers::split_string(key, "/"))
    if (piece == ".." || piece == ".") return false;
  return true;
}

void parse_warning(string_view reason) { pmsconnect_detail::parse_warning("get_metadata_details", reason); }

// ---- The read ------------------------------------------------------------

class MetadataReader {
 public:
  // Keeps references to the client and the query, so both must outlive the reader. A reader serves
  // one read, since source_, stale_ and item_ carry that read's state.
  MetadataReader(PmsConnect& client, const MetadataQuery& query, Nesting nesting)
      : client_(client), query_(query), nesting_(nesting) {}

  // Tries the cache file, asks one source, picks the item out of the answer and builds its record.
  // Live TV values are laid over that record, media_info is added, and the result is written to
  // the cache file. Parents, guide and provider records are read by further readers that lookup
  // creates.
  Json read();

 private:
  // The answer of the source; nothing when no source applies.
  std::optional<PmsConnect::Answer> fetch();
  // Used where no source applies, the container is empty or the type is unknown. A request without
  // an answer, a body that is not XML and a container without an item give an empty object
  // instead, even when a stale record was read.
  Json at_once() const { return stale_ ? *stale_ : Json::object(); }
  Json lookup(MetadataQuery query, bool enrichment) const;
  // The show of a season or an episode: by the guid of the source's kind,
  // else by rating key (not under a plex guid source, and under an EPG
  // source only when `key_under_guide`).
  Json show_by(const char* guid_attribute, const char* rating_key_attribute, bool key_under_guide) const;
  void collect_lists(Json& values) const;
  Json build(const pugi::xml_node& container) const;
  void apply_type_rules(Json& values) const;
  string derive_parent_rating_key() const;
  // The guide record's first media item when a guide was used, else null.
  Json enrich_live_tv(Json& record) const;

  PmsConnect& client_;
  const MetadataQuery& query_;
  Nesting nesting_;
  // show_by and apply_type_rules depend on this, so they may run only after fetch.
  Source source_ = Source::none;
  // Filled only when the cache file was read and found too old; kept as the fallback of at_once.
  std::optional<Json> stale_;
  // A handle into the document that read holds in a local variable, so it must not be used once
  // read has returned.
  pugi::xml_node item_;
  string type_;
};

// The two optional levels mean different things. An empty outer one says that nothing was asked,
// and read falls back to at_once; an outer one holding an empty answer says that the source was
// asked in vain, which read logs before answering an empty object.
std::optional<PmsConnect::Answer> MetadataReader::fetch() {
  if (!query_.rating_key.empty()) {
    source_ = Source::rating_key;
    return std::optional<PmsConnect::Answer>(std::in_place, client_.get_metadata(query_.rating_key, "xml"));
  }
  if (provider_guid(query_.plex_guid)) {
    source_ = Source::plex_guid;
    const string id = query_.plex_guid.substr(query_.plex_guid.rfind('/') + 1);
    // The provider is always asked with the server owner's token and always
    // verified, whoever is looking.
    const auto token = CONFIG ? CONFIG->get_str("PMS_TOKEN") : string();
    const int timeout = CONFIG ? static_cast<int>(CONFIG->get_int("PMS_TIMEOUT")) : 15;
    const string base = service_urls::base(Service::plex_metadata);
    // in_place without a value makes an outer optional that holds an empty answer; returning
    // nullopt here would be taken for "no source applies".
    if (base.empty()) return std::optional<PmsConnect::Answer>(std::in_place);  // no provider: no answer
    HTTPHandler provider({base}, {}, token, timeout, true);
    HttpCall call;
    call.uri = "/library/metadata/" + http_handler::quote(id) + "?includeMarkers=1";
    call.output_format = "xml";
    return std::optional<PmsConnect::Answer>(std::in_place, provider.make_request(call));
  }
  if (!query_.epg_key.empty()) {
    // The check comes before any request, because the key is used as the request path itself.
    if (!safe_epg_key(query_.epg_key)) {
      logger::warning("Kestrune Pmsconnect :: get_metadata_details refused an EPG key that is not a guide path.");
      return std::nullopt;
    }
    source_ = Source::epg_key;
    return std::optional<PmsConnect::Answer>(std::in_place, client_.get_epg_metadata(query_.epg_key, "xml"));
  }
  return std::nullopt;
}

Json MetadataReader::read() {
  // The queries built for parents, guide and provider carry no cache key, so those nested reads
  // neither read nor write a cache file.
  if (query_.cache_key && !query_.skip_cache) {
    if (auto cached = metadata_cache::read(*query_.cache_key)) {
      const std::int64_t max_age = CONFIG ? CONFIG->get_int("METADATA_CACHE_SECONDS") : 1800;
      // The limit is inclusive: with 1800 seconds, a record 1800 seconds old is still answered and
      // one of 1801 seconds becomes the stale fallback.
      if (query_.return_cache || clock::timestamp() - cached->cache_time <= max_age) return std::move(cached->record);
      stale_ = std::move(cached->record);
    }
  }

  auto answer = fetch();
  if (!answer) return at_once();
  if (!*answer) {
    // An item the guide does not know is an everyday answer of the guide.
    if (source_ == Source::epg_key)
      logger::debug("Kestrune Pmsconnect :: No guide record for {}.", query_.epg_key);
    else
      parse_warning("no answer from the server");
    return Json::object();
  }
  // Held until the end of the read, because container and item_ point into this document and
  // build, enrich_live_tv and media_info::list still use them.
  XmlDocument doc = (*answer)->xml;
  if (!doc || !doc->document_element()) {
    parse_warning("the answer is not XML");
    return Json::object();
  }

  pugi::xml_node container;
  // With several containers the last one supplies the item, but a container of size "0" or one
  // without an item ends the read at once.
  for (const auto& found : doc->select_nodes("//MediaContainer")) {
    container = found.node();
    if (string_view(container.attribute("size").value()) == "0") return at_once();
    // Cleared for each container, so that an item found in an earlier one cannot stand in for a
    // missing one.
    item_ = {};
    // The order of the tags decides, not the order in the document: a Directory anywhere below the
    // container is taken before a Video.
    for (const char* tag : {"Directory", "Video", "Track", "Photo", "Playlist"}) {
      item_ = container.find_node([tag](const pugi::xml_node& n) { return std::strcmp(n.name(), tag) == 0; });
      if (item_) break;
    }
    if (!item_) {
      logger::debug("Kestrune Pmsconnect :: Metadata failed");
      return Json::object();
    }
  }
  if (!container) return Json::object();

  type_ = text_of(item_, "type");
  // A photo album and a photo share the type "photo" and differ only in the element name. Without
  // the new name an album would get the parent lookup and title rules of a single photo.
  if (string_view(item_.name()) == "Directory" && type_ == "photo") type_ = "photo_album";
  if (!known_type(type_)) return at_once();

  Json record = build(container);
  Json guide_media;
  // A live item at level 0 asks the guide at level 1; that record, if live, asks the provider at
  // level 2, and the provider's record is not enriched again. This must run before media_info is
  // built, which needs the guide's channel values.
  if (json::integer(record, "live") == 1 && nesting_.enrichment < kEnrichmentDepth)
    guide_media = enrich_live_tv(record);
  if (query_.media_info) {
    Json media = media_info::list(item_);
    // The guide knows the channel better than a live item's own answer.
    if (guide_media.is_object())
      for (auto& media_item : media)
        for (const char* key : {"channel_id", "channel_title", "channel_vcn"})
          media_item[key] = json::has(guide_media, key) ? guide_media[key] : Json("");
    record["media_info"] = std::move(media);
  }
  // Reached only by a complete read, so the early returns above leave an existing cache file as it
  // was.
  if (query_.cache_key) metadata_cache::write(*query_.cache_key, record);
  return record;
}

// The query is taken by value because the nested reader refers to it until its read is done.
Json MetadataReader::lookup(MetadataQuery query, bool enrichment) const {
  Nesting nesting = nesting_;
  if (enrichment) {
    // Parent counting starts again, so a guide or provider record may look up its own parents. The
    // recursion still ends: a lookup raises either depth or enrichment, depth restarts only when
    // enrichment rises, and both have a limit.
    nesting = {0, nesting_.enrichment + 1};
  } else {
    ++nesting.depth;
  }
  return MetadataReader(client_, query, nesting).read();
}

Json MetadataReader::show_by(const char* guid_attribute, const char* rating_key_attribute, bool key_under_guide) const {
  // A guid is preferred under the two guid-based sources. An item without one falls through to the
  // rating key where that is allowed, else to an empty object, from which callers read empty texts
  // and lists.
  const string guid = text_of(item_, guid_attribute);
  if (source_ == Source::plex_guid && !guid.empty()) return lookup({.plex_guid = guid}, false);
  if (source_ == Source::epg_key && !guid.empty())
    return lookup({.epg_key = sibling_epg_key(query_.epg_key, guid)}, false);
  const string key = text_of(item_, rating_key_attribute);
  const bool by_key = source_ == Source::rating_key || (source_ == Source::epg_key && key_under_guide);
  if (by_key && !key.empty()) return lookup({.rating_key = key}, false);
  return Json::object();
}

// The seven tag lists and the markers, in document order from one walk.
void MetadataReader::collect_lists(Json& values) const {
  std::array<Json, kTagLists.size()> lists;
  lists.fill(Json::array());
  Json markers = Json::array();
  // Counts credits markers alone, so an intro does not use up "first": intro, credits, credits
  // give null, true, false.
  int credits = 0;
  for (auto node = item_.first_child(); node && node != item_;) {
    if (node.type() == pugi::node_element) {
      const string_view name = node.name();
      for (std::size_t i = 0; i < kTagLists.size(); ++i)
        if (name == kTagLists[i].element) lists[i].push_back(text_of(node, kTagLists[i].attribute));
      if (name == "Marker") {
        const string type = text_of(node, "type");
        const bool is_credits = type == "credits";
        markers.push_back({{"id", whole_of(node, "id")},
                           {"type", type},
                           {"start_time_offset", whole_of(node, "startTimeOffset")},
                           {"end_time_offset", whole_of(node, "endTimeOffset")},
                           {"first", is_credits ? Json(credits++ == 0) : Json()},
                           {"final", is_credits ? Json(helpers::bool_true(text_of(node, "final"))) : Json()}});
      }
    }
    // Depth-first, document order, without leaving the item.
    if (node.first_child()) {
      // After a leaf the walk climbs to the nearest ancestor with a next sibling. The tests
      // against item_ stop it there; without them it would run on into the item's siblings and
      // collect their tags.
      node = node.first_child();
    } else {
      while (node != item_ && !node.next_sibling()) node = node.parent();
      if (node != item_) node = node.next_sibling();
    }
  }
  // Assigned even when nothing was found, so that a list without tags is an empty array rather
  // than null.
  for (std::size_t i = 0; i < kTagLists.size(); ++i) values[string(kTagLists[i].key)] = std::move(lists[i]);
  values["markers"] = std::move(markers);
}

// Works in two steps: everything is gathered in values whatever the type, then the keys of the
// type's layout are moved into the record. The order of the steps matters, as apply_type_rules
// replaces defaults set before it.
Json MetadataReader::build(const pugi::xml_node& container) const {
  Json values = Json::object();
  values["media_type"] = type_;
  string section_id = text_of(container, "librarySectionID");
  if (section_id.empty()) section_id = query_.section_id;
  string library_name = text_of(container, "librarySectionTitle");
  // The library is looked up only when the answer gives no title but a section id is known, from
  // the answer or the query.
  if (library_name.empty() && !section_id.empty())
    library_name = json::str(pms::library_details(section_id), "section_name");
  values["section_id"] = section_id;
  values["library_name"] = library_name;
  for (const auto& field : kTextFields) values[string(field.key)] = text_of(item_, field.attribute);
  collect_lists(values);
  values["parent_guids"] = Json::array();
  values["grandparent_guids"] = Json::array();
  values["children_count"] = whole_of(item_, "leafCount");
  values["live"] = text_of(item_, "live") == "1" ? 1 : 0;
  // Replaces the text that the field table stored under the same key.
  values["smart"] = whole_of(item_, "smart");
  apply_type_rules(values);

  Json record = Json::object();
  // A layout key that nothing above has filled would come out as null.
  for (string_view key : layout_of(type_)) record[string(key)] = std::move(values[string(key)]);
  return record;
}

// An episode's season key when the answer lacks it: from the season's thumb
// path, else the show's child with the episode's season index.
string MetadataReader::derive_parent_rating_key() const {
  constexpr string_view kPrefix = "/library/metadata/";
  const string thumb = text_of(item_, "parentThumb");
  if (thumb.starts_with(kPrefix)) {
    // "/library/metadata/123/thumb/9" splits into "", "library", "metadata", "123", "thumb" and
    // "9", so the key is piece 3.
    auto pieces = helpers::split_string(thumb, "/");
    if (pieces.size() > 3 && !pieces[3].empty()) return pieces[3];
  }
  const string show_key = text_of(item_, "grandparentRatingKey");
  if (show_key.empty()) return "";
  const string season_index = text_of(item_, "parentIndex");
  // Costs a further request, which is why the thumb path is tried first. The season index is then
  // compared as text.
  const Json children = client_.get_item_children(show_key);
  const Json& seasons = json::field(children, "children_list");
  if (seasons.is_array())
    for (const auto& season : seasons)
      if (json::str(season, "media_index") == season_index) return json::str(season, "rating_key");
  return "";
}

void MetadataReader::apply_type_rules(Json& v) const {
  const bool parents = nesting_.depth < kParentDepth;
  auto own_or = [&](const char* attribute, const Json& parent, string_view key) {
    string own = text_of(item_, attribute);
    return own.empty() ? parent_text(parent, key) : own;
  };
  // The item's own parent thumb, else the show's thumb, else null.
  auto parent_thumb = [&](const Json& show) {
    string thumb = own_or("parentThumb", show, "thumb");
    return thumb.empty() ? Json() : Json(thumb);
  };
  // Replaces the item's own lists, also with empty ones when the parent was not read.
  auto copy_lists = [&](const Json& parent, std::initializer_list<string_view> keys) {
    for (string_view key : keys) v[string(key)] = parent_list(parent, key);
  };
  auto joined = [&](const string& a, const string& b) { return a + " - " + b; };

  if (type_ == "show") {
    // Some agents give a show's duration in minutes.
    const string duration = v["duration"].get<string>();
    // Up to three digits count as minutes: "45" becomes 45 * 60 * 1000 = 2700000, while "2700000"
    // stays as it is. Leading zeros are dropped before counting, so "0045" is also 45 minutes. The
    // std::min covers a text of zeros only, where find_first_not_of answers npos and substr would
    // throw.
    if (helpers::all_digits(duration)) {
      const string_view digits =
          string_view(duration).substr(std::min(duration.find_first_not_of('0'), duration.size()));
      if (digits.size() <= 3) v["duration"] = std::to_string(helpers::cast_to_int(string(digits)) * 60 * 1000);
    }
  } else if (type_ == "season") {
    const Json show = parents ? show_by("parentGuid", "parentRatingKey", false) : Json::object();
    // These come from the show alone and replace the season's own values; they are empty when the
    // show was not read. The summary below keeps the season's own text first.
    for (const char* key : {"studio", "content_rating", "duration", "banner"}) v[key] = parent_text(show, key);
    v["summary"] = own_or("summary", show, "summary");
    v["parent_year"] = parent_text(show, "year");
    v["parent_thumb"] = parent_thumb(show);
    copy_lists(show, {"directors", "writers", "actors", "genres", "labels", "collections"});
    v["parent_guids"] = parent_list(show, "guids");
    v["full_title"] = joined(text_of(item_, "parentTitle"), text_of(item_, "title"));
  } else if (type_ == "episode") {
    Json show = Json::object(), season = Json::object();
    if (parents) {
      show = show_by("grandparentGuid", "grandparentRatingKey", true);
      const string season_key = text_of(item_, "parentRatingKey");
      // The season is read by its rating key whatever the source; only the show lookup follows the
      // kind of source.
      if (!season_key.empty()) season = lookup({.rating_key = season_key}, false);
      if (source_ == Source::rating_key && season_key.empty()) v["parent_rating_key"] = derive_parent_rating_key();
    }
    v["studio"] = parent_text(show, "studio");
    v["banner"] = parent_text(show, "banner");
    v["parent_year"] = parent_text(season, "year");
    v["grandparent_year"] = parent_text(show, "year");
    // Falls back to the show's thumb, not the season's, although the season record is at hand.
    v["parent_thumb"] = parent_thumb(show);
    copy_lists(show, {"actors", "genres", "labels", "collections"});
    v["parent_guids"] = parent_list(season, "guids");
    v["grandparent_guids"] = parent_list(show, "guids");
    v["full_title"] = joined(text_of(item_, "grandparentTitle"), text_of(item_, "title"));
  } else if (type_ == "album" || type_ == "track" || type_ == "photo") {
    // One parent lookup serves all three types. An album's parent is the artist; a track's or a
    // photo's is the album.
    const string key = text_of(item_, "parentRatingKey");
    const Json parent = parents && !key.empty() ? lookup({.rating_key = key}, false) : Json::object();
    v["banner"] = parent_text(parent, "banner");
    v["parent_guids"] = parent_list(parent, "guids");
    if (type_ == "album") {
      v["summary"] = own_or("summary", parent, "summary");
      v["full_title"] = joined(text_of(item_, "parentTitle"), text_of(item_, "title"));
    } else if (type_ == "track") {
      v["year"] = parent_text(parent, "year");
      copy_lists(parent, {"genres", "labels", "collections"});
      // The album record has already read its artist's guids as its own parent_guids, so the track
      // needs no lookup of the artist.
      v["grandparent_guids"] = parent_list(parent, "parent_guids");
      // The track's own artist goes before the artist of the album. Unlike the other joined
      // titles, this one begins with the item's title.
      string artist = text_of(item_, "originalTitle");
      if (artist.empty()) artist = text_of(item_, "grandparentTitle");
      v["full_title"] = joined(text_of(item_, "title"), artist);
    } else {
      copy_lists(parent, {"genres", "labels", "collections"});
      v["guids"] = Json::array();
      string album = text_of(item_, "parentTitle");
      if (album.empty()) album = v["library_name"].get<string>();
      v["full_title"] = joined(album, text_of(item_, "title"));
    }
  } else if (type_ == "collection") {
    const string thumb = v["thumb"].get<string>();
    // Cuts the query off the path; without a "?" find answers npos and substr keeps the whole
    // text.
    v["thumb"] = thumb.substr(0, thumb.find('?'));
    v["children_count"] = whole_of(item_, "childCount");
  } else if (type_ == "playlist") {
    // Copied, not moved, because the playlist layout also lists composite.
    v["thumb"] = v["composite"];
  }
}

// A query without an EPG key goes to the guides of the DVRs, and a guide record goes on to the
// online provider. Both override the section with the Live TV one. A null result makes read leave
// the channel values of media_info as the item's own answer gave them.
Json MetadataReader::enrich_live_tv(Json& record) const {
  const Json section_id = common::LIVE_TV_SECTION_ID;
  const Json library_name = string(common::LIVE_TV_SECTION_NAME);
  if (query_.epg_key.empty()) {
    record["section_id"] = section_id;
    record["library_name"] = library_name;
    const string guid = json::str(record, "guid");
    if (guid.empty()) return nullptr;
    // The DVRs are asked in turn and the first guide that knows the programme ends the search.
    for (const auto& dvr : client_.get_dvrs_list()) {
      const string identifier = json::str(dvr, "epg_identifier");
      if (identifier.empty()) continue;
      const string epg_key = "/" + http_handler::quote(identifier, ":") + "/metadata/" + form_encode(guid);
      // The media list is asked for explicitly, because the start time and the channel are taken
      // from its first entry.
      Json guide = lookup({.epg_key = epg_key, .media_info = true}, true);
      if (guide.empty()) continue;
      record["epg_identifier"] = identifier;
      // The guide wins outright: a key it lacks becomes an empty text, even where the item had a
      // value.
      for (const char* key : {"content_rating", "summary", "duration", "guid", "grandparent_title", "grandparent_thumb",
                              "grandparent_guid", "parent_title", "parent_thumb", "parent_guid"})
        record[key] = json::has(guide, key) ? guide[key] : Json("");
      const Json& media = json::field(guide, "media_info");
      // The guide's texts stay in the record here; only the start time and the channel values are
      // missing.
      if (!media.is_array() || media.empty() || !media[0].is_object()) return nullptr;
      // A programme without a start time keeps the item's own date.
      const std::int64_t begins_at = json::integer(media[0], "begins_at");
      if (begins_at > 0) record["originally_available_at"] = helpers::timestamp_to_YMDHMS(begins_at, true, true);
      return media[0];
    }
  } else if (query_.plex_guid.empty()) {
    record["section_id"] = section_id;
    record["library_name"] = library_name;
    // Works only for a movie or episode guid; for others fetch finds no source, the lookup is
    // empty and the guide's values stay.
    Json provider = lookup({.plex_guid = json::str(record, "guid")}, true);
    if (provider.empty()) return nullptr;
    for (const char* key : {"summary", "rating", "thumb", "grandparent_thumb", "duration", "guid", "grandparent_guid"})
      record[key] = json::has(provider, key) ? provider[key] : Json("");
    record["genres"] = parent_list(provider, "genres");
    // Unlike the values above, the guide's date is kept when the provider gives none that can be
    // converted.
    const string date = helpers::iso_to_YMD(json::str(provider, "originally_available_at"));
    if (!date.empty()) record["originally_available_at"] = date;
  }
  return nullptr;
}

}  // namespace

// Starts both nesting counts at zero. Nested reads go through lookup instead, since calling this
// method from within a read would restart the counts and remove the bound on recursion.
Json PmsConnect::get_metadata_details(const MetadataQuery& query) { return MetadataReader(*this, query, {}).read(); }

}  // namespace vornix
