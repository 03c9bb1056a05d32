// The media server's object model: the server, its library sections, items,
// collections and playlists, read from the server's XML answers. The data
// layer's collection and playlist lists, the metadata export and the sync-list
// parser reach the library through these objects instead of parsing XML
// themselves.
//
// Until plex::initialize_object_client binds the layer (once, at start-up) it
// is a placeholder: building a Plex makes no request, every listing is empty
// and every lookup answers the empty object. Bound, building a Plex reads the
// server root "/" once, so an unreachable server or a refused token raises
// there, before any other request.
//
// Errors: a bound request that fails raises a PlexError of the kind that
// matches the cause; nothing here catches or logs them, the callers decide
// what to report. A section id or rating key that is not a whole number
// raises PlexBadId before any request.
//
// Thread safety: nothing changes after construction. One Plex, its server
// and every object it hands out may be used from several threads at once;
// each request runs on a transfer of its own.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pugi {
class xml_document;
struct xml_node_struct;
}  // namespace pugi

namespace vornix {

// Any failure of a request of the object model (an error status other than
// the ones below, an answer that is not XML).
class PlexError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The server gave no answer (refused, unreachable, timed out, TLS failure).
class PlexUnreachable : public PlexError {
 public:
  using PlexError::PlexError;
};
// The server refused the token (status 401).
class PlexUnauthorized : public PlexError {
 public:
  using PlexError::PlexError;
};
// No such section or item (status 404, or a listing without it).
class PlexNotFound : public PlexError {
 public:
  using PlexError::PlexError;
};
// A section id or rating key that is not a whole number; no request was made.
class PlexBadId : public PlexError {
 public:
  using PlexError::PlexError;
};

namespace plex {
struct Connection;
struct ItemState;

// How an attribute's text is read by PlexItem::value.
enum class AttrType {
  text,      // as sent
  integer,   // a whole number ("-1" included); text that is not one stays text
  number,    // a decimal number; text that is not one stays text
  flag,      // "1" or "true" is true, anything else false
  datetime,  // seconds since the epoch, read as local ISO 8601 text ("2023-11-14T22:13:20")
  date,      // "YYYY-MM-DD" (the text before any "T" or blank)
};

// The type of every attribute that is not text, by the server's name; the
// same name has the same type on every element.
inline constexpr std::pair<std::string_view, AttrType> ATTRIBUTE_TYPES[] = {
    {"addedAt", AttrType::datetime},
    {"updatedAt", AttrType::datetime},
    {"lastViewedAt", AttrType::datetime},
    {"lastRatedAt", AttrType::datetime},
    {"deletedAt", AttrType::datetime},
    {"createdAt", AttrType::datetime},
    {"originallyAvailableAt", AttrType::date},
    {"ratingKey", AttrType::integer},
    {"parentRatingKey", AttrType::integer},
    {"grandparentRatingKey", AttrType::integer},
    {"librarySectionID", AttrType::integer},
    {"id", AttrType::integer},
    {"index", AttrType::integer},
    {"parentIndex", AttrType::integer},
    {"year", AttrType::integer},
    {"parentYear", AttrType::integer},
    {"minYear", AttrType::integer},
    {"maxYear", AttrType::integer},
    {"duration", AttrType::integer},
    {"viewOffset", AttrType::integer},
    {"viewCount", AttrType::integer},
    {"skipCount", AttrType::integer},
    {"ratingCount", AttrType::integer},
    {"leafCount", AttrType::integer},
    {"viewedLeafCount", AttrType::integer},
    {"childCount", AttrType::integer},
    {"seasonCount", AttrType::integer},
    {"collectionMode", AttrType::integer},
    {"collectionSort", AttrType::integer},
    {"episodeSort", AttrType::integer},
    {"flattenSeasons", AttrType::integer},
    {"useOriginalTitle", AttrType::integer},
    {"enableCreditsMarkerGeneration", AttrType::integer},
    {"autoDeletionItemPolicyUnwatchedLibrary", AttrType::integer},
    {"autoDeletionItemPolicyWatchedLibrary", AttrType::integer},
    {"subtitleMode", AttrType::integer},
    {"createdAtTZOffset", AttrType::integer},
    {"musicAnalysisVersion", AttrType::integer},
    {"loudnessAnalysisVersion", AttrType::integer},
    {"deepAnalysisVersion", AttrType::integer},
    {"startTimeOffset", AttrType::integer},
    {"endTimeOffset", AttrType::integer},
    {"bitrate", AttrType::integer},
    {"width", AttrType::integer},
    {"height", AttrType::integer},
    {"codedWidth", AttrType::integer},
    {"codedHeight", AttrType::integer},
    {"audioChannels", AttrType::integer},
    {"channels", AttrType::integer},
    {"bitDepth", AttrType::integer},
    {"samplingRate", AttrType::integer},
    {"streamType", AttrType::integer},
    {"refFrames", AttrType::integer},
    {"level", AttrType::integer},
    {"size", AttrType::integer},
    {"packetLength", AttrType::integer},
    {"syncItemId", AttrType::integer},
    {"iso", AttrType::integer},
    {"minLines", AttrType::integer},
    {"score", AttrType::integer},
    {"userID", AttrType::integer},
    {"DOVIBLCompatID", AttrType::integer},
    {"DOVILevel", AttrType::integer},
    {"DOVIProfile", AttrType::integer},
    {"rating", AttrType::number},
    {"audienceRating", AttrType::number},
    {"userRating", AttrType::number},
    {"aspectRatio", AttrType::number},
    {"frameRate", AttrType::number},
    {"albumGain", AttrType::number},
    {"albumPeak", AttrType::number},
    {"albumRange", AttrType::number},
    {"gain", AttrType::number},
    {"loudness", AttrType::number},
    {"lra", AttrType::number},
    {"peak", AttrType::number},
    {"default", AttrType::flag},
    {"selected", AttrType::flag},
    {"forced", AttrType::flag},
    {"locked", AttrType::flag},
    {"final", AttrType::flag},
    {"smart", AttrType::flag},
    {"accessible", AttrType::flag},
    {"exists", AttrType::flag},
    {"hasThumbnail", AttrType::flag},
    {"hasPreviewThumbnails", AttrType::flag},
    {"hasVoiceActivity", AttrType::flag},
    {"hasSonicAnalysis", AttrType::flag},
    {"has64bitOffsets", AttrType::flag},
    {"optimizedForStreaming", AttrType::flag},
    {"anamorphic", AttrType::flag},
    {"cabac", AttrType::flag},
    {"hasScalingMatrix", AttrType::flag},
    {"hearingImpaired", AttrType::flag},
    {"visualImpaired", AttrType::flag},
    {"canAutoSync", AttrType::flag},
    {"perfectMatch", AttrType::flag},
    {"transient", AttrType::flag},
    {"headerCompression", AttrType::flag},
    {"timed", AttrType::flag},
    {"collectionFilterBasedOnUser", AttrType::flag},
    {"collectionPublished", AttrType::flag},
    {"DOVIBLPresent", AttrType::flag},
    {"DOVIELPresent", AttrType::flag},
    {"DOVIPresent", AttrType::flag},
    {"DOVIRPUPresent", AttrType::flag},
};

AttrType attribute_type(std::string_view name);
// The text of an attribute read as its type says; nothing (null) for a
// datetime or date that does not parse.
nlohmann::ordered_json typed_value(std::string_view name, std::string_view text);

// The image and theme kinds an item may carry, and its lists of them.
enum class ResourceKind { thumb, art, logo, squareArt, theme };
// "thumb", "art", "logo", "squareArt", "theme".
std::string_view resource_kind_name(ResourceKind kind);
std::optional<ResourceKind> resource_kind_of(std::string_view name);

// One entry of an item's poster, art, logo, square art or theme list.
struct ResourceEntry {
  bool selected = false;
  std::string rating_key;  // "upload://posters/...", "metadata://...", "https://..."
  std::string provider;    // "" when the server names none
};

// The outcome of a download to a file.
struct Download {
  bool stored = false;     // the whole body is in the file
  int status = 0;          // the answer's status; 0 when there was none
  std::int64_t bytes = 0;  // size of the stored file
  bool timed_out = false;  // a time limit ended it
  std::string error;       // why nothing was stored; "" when stored
};
}  // namespace plex

// One object of the server's answers (a "Video", "Directory", "Track",
// "Photo", "Playlist" element, or one of their sub-elements such as "Media",
// "Part", "Stream", "Genre", "Role", "Guid", "Marker"), with its attributes
// under the server's own names. The empty object (default built, or answered
// by the unbound layer) has no attributes, no elements and no children.
class PlexItem {
 public:
  PlexItem() = default;

  bool empty() const { return node_ == nullptr; }
  explicit operator bool() const { return !empty(); }

  // The element's tag ("Video", "Directory", ...); "" for the empty object.
  std::string tag() const;
  // The attribute's text as the server sent it; `fallback` when it is absent.
  std::string attr(std::string_view name, std::string_view fallback = "") const;
  bool has(std::string_view name) const;
  // Every attribute as text, in the server's order; {} for the empty object.
  nlohmann::ordered_json attributes() const;
  // The sub-elements with that tag (every sub-element for ""), in the
  // server's order, as the answer holds them: no request is made.
  std::vector<PlexItem> elements(std::string_view tag = "") const;

  std::string rating_key() const { return attr("ratingKey"); }
  std::string type() const { return attr("type"); }
  std::string title() const { return attr("title"); }

  // The value of a property under the server's own name, into `out`: an
  // attribute read as ATTRIBUTE_TYPES says, else one of the derived
  // properties below; false (and `out` untouched) when the item has neither.
  // Derived properties, each read from the XML as it stands:
  //   titleSort          the attribute, else the title
  //   seasonCount        the attribute, else childCount (shows)
  //   librarySectionID, librarySectionTitle
  //                      the attribute, else the answer's container's
  //   librarySectionKey  "/library/sections/<librarySectionID>"
  //   locations          media items: every part's file; shows and artists:
  //                      every "Location" path; [] when there are none
  //   seasonNumber       seasons: index; episodes: parentIndex
  //   episodeNumber      episodes: index
  //   seasonEpisode      episodes: "s01e02" (each number at least two digits)
  //   trackNumber        tracks: index
  //   hasCommercialMarker, hasCreditsMarker, hasIntroMarker
  //                      whether a "Marker" of that type is present
  //   isOptimizedVersion media entries: proxyType is "42"
  //   start, end         markers and chapters: startTimeOffset, endTimeOffset
  //   first              credits markers: whether it is the item's first
  //   type               streams: streamType
  //   metadataDirectory  nothing: the XML does not say where the server
  //                      keeps the item's bundle
  bool value(std::string_view name, nlohmann::ordered_json& out) const;
  // The objects of a list property, in the server's order; nothing when the
  // name is no list of objects. Tag lists ("genres": "Genre", "roles",
  // "directors", "writers", "producers", "countries", "collections",
  // "labels", "moods", "similar", "styles", "formats", "subformats", "guids",
  // "fields", "markers", "chapters", a photo's "tag": "Tag"), "media",
  // "parts", and a part's streams split by streamType: "videoStreams" 1,
  // "audioStreams" 2, "subtitleStreams" 3, "lyricStreams" 4.
  std::optional<std::vector<PlexItem>> objects(std::string_view name) const;

  // Whether the item came from a listing (a section's items, children, a
  // collection's or playlist's items), which leaves out details, rather
  // than from its own lookup.
  bool partial() const;
  // The item looked up by its rating key (a full item), asking the server to
  // check the media files with `check_files`; a playlist from "/playlists/"
  // and its key. Raises as fetch_item does.
  PlexItem reload(bool check_files = false) const;

  // The children of one kind, asked of the server: "photoalbums" (a photo
  // album's albums), "photos", "clips", or for other items every child as
  // children() gives; [] for a kind the item does not hold. Raises as
  // children() does.
  std::vector<PlexItem> children(std::string_view kind) const;

  // The title used for file names of seasons, episodes, albums and tracks,
  // with the parents in front: season "<show> - <season>", episode
  // "<show> - s01e02 - <title>", album "<artist> - <album>", track
  // "<artist> - <album> - <title>"; any other item its title. A missing
  // parent title leaves its part out.
  std::string default_sync_title() const;

  // The item's list of one kind (posters for thumb), asked of the server the
  // first time and kept with the item (copies share it); [] for the empty
  // object. Raises as the server's lookups do.
  std::vector<plex::ResourceEntry> resources(plex::ResourceKind kind) const;
  // The full address of the item's image or theme of that kind (the
  // attribute "thumb", "art", "logo", "squareArt" or "theme"); nothing when
  // the item has none. A path of the server gets the server's address and
  // the token; an address of another host is given as it is, without token.
  std::optional<std::string> resource_url(plex::ResourceKind kind) const;
  // Streams `url` into the file `path` (replaced when present) with the
  // server's time-outs (PMS_TIMEOUT to connect and for a stalled transfer).
  // The token goes only to the server's own host, and no redirect is
  // followed. Anything but a whole 200 answer leaves no file.
  plex::Download download(const std::string& url, const std::string& path) const;

  // The item's children, asked of the server: a show's seasons, a season's
  // episodes, an artist's albums, an album's tracks, a photo album's albums,
  // photos and clips, a collection's or a playlist's items. [] without a
  // request for items that hold none (movies, episodes, tracks, photos,
  // clips) and for the empty object. Raises as the server's lookups do.
  std::vector<PlexItem> children() const;

 protected:
  friend struct plex::Connection;
  PlexItem(std::shared_ptr<const plex::Connection> connection, std::shared_ptr<const pugi::xml_document> document,
           pugi::xml_node_struct* node, bool partial = true);

  std::shared_ptr<const plex::Connection> connection_;
  std::shared_ptr<const pugi::xml_document> document_;
  pugi::xml_node_struct* node_ = nullptr;
  std::shared_ptr<plex::ItemState> state_;
};

// One library section (a "Directory" of "/library/sections"): "key" is its
// id, "type" its section type, "title" its name.
class PlexSection : public PlexItem {
 public:
  PlexSection() = default;

  std::string section_id() const { return attr("key"); }

  // Every item of the section, read page by page (shows, not episodes, for a
  // show section). With `libtype` ("movie", "show", "season", "episode",
  // "artist", "album", "track", "photo_album", "picture", "clip") the items
  // of that type. A page that cannot be read raises: the listing is never
  // cut short.
  std::vector<PlexItem> items(const std::string& libtype = "") const;
  // The section's collections ("Directory" elements of type "collection").
  std::vector<PlexItem> collections() const;
  // The playlists made of this section's items that the token's account sees.
  std::vector<PlexItem> playlists() const;

 private:
  friend struct plex::Connection;
  using PlexItem::PlexItem;
};

// The server object: a base address and a token, bound or a placeholder.
class PlexServer {
 public:
  // The placeholder: no request ever, empty answers throughout.
  PlexServer(std::string url = "", std::string token = "");

  // Reads the server root "/" (see Plex). Raises PlexUnreachable,
  // PlexUnauthorized or PlexError.
  static PlexServer connect(std::string url, std::string token);

  bool bound() const { return connection_ != nullptr; }
  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }

  // The attributes of the server root ("friendlyName", "machineIdentifier",
  // "version", ...); the empty object for the placeholder.
  const PlexItem& info() const { return info_; }

  // Every library section, in the server's order.
  std::vector<PlexSection> sections() const;
  // The section whose "key" is `section_id`; PlexNotFound when the server
  // lists none.
  PlexSection section(std::int64_t section_id) const;
  // The item with that rating key (all digits, else PlexBadId), markers and
  // chapters included, the media files checked with `check_files`;
  // PlexNotFound when the server does not know it.
  PlexItem fetch_item(std::string_view rating_key, bool check_files = false) const;
  // The playlists that the token's account sees, of every type, in the
  // server's order: the list that playlists::list_playlists gives for the
  // same token, as whole objects, and raising where that one answers nothing.
  std::vector<PlexItem> playlists() const;

 private:
  std::string url_;
  std::string token_;
  std::shared_ptr<const plex::Connection> connection_;
  PlexItem info_;
};

// The entry point of the rest of the program: one per task, dropped after it.
class Plex {
 public:
  // `url` empty: PMS_URL (else the address of PMS_IP and PMS_PORT); `token`
  // empty: PMS_TOKEN. Bound, reads the server root once and raises as
  // PlexServer::connect does; unbound, makes no request.
  explicit Plex(const std::string& url = "", const std::string& token = "");

  const PlexServer& server() const { return server_; }

  // The section with the integer id `section_id` (text: blanks around it
  // allowed; anything but a whole number raises PlexBadId before any
  // request). Unbound: the empty section.
  PlexSection get_library(std::string_view section_id) const;
  PlexSection get_library(std::int64_t section_id) const;
  // Every item of that section.
  std::vector<PlexItem> get_library_items(std::string_view section_id) const;
  // The item with that rating key, fetched from the server.
  PlexItem get_item(std::string_view rating_key) const;

 private:
  PlexServer server_;
};

namespace plex {

// Binds the object model: every Plex built afterwards talks to the server.
// Called once by the start-up initialisation, before any other thread uses
// the layer.
void initialize_object_client();
// True once initialize_object_client has run.
bool object_client_bound();
// Puts the layer back to the placeholder. Only for tests.
void unbind_object_client();

}  // namespace plex
}  // namespace vornix
