// The client of the media server's HTTP API: raw endpoint wrappers that hand
// the answer back in the output format the caller names, the paged library
// list, and the parsers of server information, preferences, remote access,
// images and DVRs.
//
// Every argument that goes into a request path is checked first: rating
// keys, section ids, sync ids, start and count must be all digits (else a
// warning, no request and nothing); list types, label keys and the search
// query are percent-encoded; sort suffixes must be made of the pieces of our
// own table (pmsconnect::type_filter, pmsconnect::artist_albums_filter).
//
// Thread safety: an instance belongs to the thread that built it; build one
// per task and drop it afterwards.
#pragma once

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/pms/http_handler.h"

namespace vornix {

// An element of a parsed answer and the document that keeps it alive.
struct XmlElement {
  XmlDocument document;
  pugi::xml_node node;
};

// The arguments of get_image.
struct ImageRequest {
  std::string img;  // a path of the media server, or a web address ("http...")
  std::string width = "1000";
  std::string height = "1500";
  std::string opacity;
  std::string background;
  std::string blur;
  std::string img_format = "png";
  bool clip = false;     // `img` is a clip's image address that has a query of its own
  bool refresh = false;  // ask past the server's image cache
};

// The arguments of get_metadata_details; all optional. Exactly one of
// rating_key, plex_guid and epg_key selects the source (in that order).
struct MetadataQuery {
  std::string rating_key{};                // the item on the media server
  std::string plex_guid{};                 // "plex://movie/..." or "plex://episode/...": the online metadata provider
  std::string epg_key{};                   // a programme-guide path on the media server
  std::string section_id{};                // used when the answer names no section
  bool skip_cache = false;                 // do not read the session's cache file (it is still written)
  std::optional<std::string> cache_key{};  // the session key whose cache file is read and written
  bool return_cache = false;               // answer a cache file whatever its age
  bool media_info = true;                  // build the media_info list
};

// The arguments of get_library_children_details.
struct LibraryChildrenQuery {
  std::string section_id{};
  std::string section_type{};  // picks the type filter ("movie", "season", "picture", ...)
  std::string list_type = "all";
  std::string count{};       // one page of this many items; empty: every page
  std::string rating_key{};  // list this item's children instead (an artist's albums for "album")
  std::string label_key{};
  bool get_media_info = false;  // add the media fields of each item
};

class PmsConnect {
 public:
  using Answer = std::optional<HttpAnswer>;

  // `url` empty: PMS_URL, else "http://" PMS_IP ":" PMS_PORT. `token` empty:
  // the client token rule (http_handler::client_token). Time-out
  // PMS_TIMEOUT, certificate checks as VERIFY_SSL_CERT.
  explicit PmsConnect(const std::string& url = "", const std::string& token = "");

  const std::string& url() const { return url_; }
  const std::string& token() const { return token_; }
  HTTPHandler& request_handler() { return request_handler_; }

  // Raw endpoints: what make_request answers. An empty output format means
  // the raw bytes.
  Answer get_sessions(const std::string& output_format = "");
  // The HTTP response itself; nothing after a failure.
  std::optional<HttpResponse> get_sessions_terminate(const std::string& session_id, const std::string& reason);
  Answer get_metadata(const std::string& rating_key, const std::string& output_format = "");
  // Sent without raise_errors: an unknown guide entry is nothing, silently.
  Answer get_epg_metadata(const std::string& epg_key, const std::string& output_format = "");
  Answer get_metadata_children(const std::string& rating_key, bool collection = false,
                               const std::string& output_format = "");
  Answer get_metadata_grandchildren(const std::string& rating_key, const std::string& output_format = "");
  Answer get_playlist_items(const std::string& rating_key, const std::string& output_format = "");
  Answer get_recently_added(const std::string& start = "0", const std::string& count = "0",
                            const std::string& output_format = "");
  Answer get_library_recently_added(const std::string& section_id, const std::string& start = "0",
                                    const std::string& count = "0", const std::string& output_format = "");
  Answer get_children_list_related(const std::string& rating_key, const std::string& output_format = "");
  Answer get_childrens_list(const std::string& rating_key, const std::string& output_format = "");
  Answer get_server_list(const std::string& output_format = "");
  Answer get_server_prefs(const std::string& output_format = "");
  Answer get_local_server_identity(const std::string& output_format = "");
  Answer get_libraries_list(const std::string& output_format = "");
  Answer get_library_list(const std::string& section_id, const std::string& list_type = "all",
                          const std::string& start = "0", const std::string& count = "0",
                          const std::string& sort_type = "", const std::string& label_key = "",
                          const std::string& output_format = "");
  Answer get_library_labels(const std::string& section_id, const std::string& output_format = "");
  Answer get_sync_item(const std::string& sync_id, const std::string& output_format = "");
  Answer get_sync_transcode_queue(const std::string& output_format = "");
  // `limit` empty: none; else all digits.
  Answer get_search(const std::string& query, const std::string& limit = "", const std::string& output_format = "");
  Answer get_account(const std::string& output_format = "");
  Answer put_refresh_reachability();
  Answer put_updater(const std::string& output_format = "");
  Answer get_updater(const std::string& output_format = "");
  // `media_type`: the server's type number, or empty.
  Answer get_hub_recently_added(const std::string& start = "0", const std::string& count = "0",
                                const std::string& media_type = "", bool other_video = false,
                                const std::string& output_format = "");
  Answer get_dvrs(const std::string& output_format = "");
  // Asks the server to look for an update, then answers its update status.
  Answer get_update_staus(const std::string& output_format = "");

  // The "MediaContainer" element of every page of a section's list, pages of
  // `count` items (one page only) or of 100 until "totalSize" is reached. A
  // page that cannot be read ends the list with the pages before it, after
  // a warning.
  std::vector<XmlElement> fetch_library_list(const std::string& section_id, const std::string& list_type = "all",
                                             const std::string& count = "", const std::string& sort_type = "",
                                             const std::string& label_key = "");

  // One {name, machine_identifier, host, port, version} per server of
  // /servers; [] when the answer cannot be read.
  Json get_servers_info();
  // {machine_identifier, version} of /identity; {} when it cannot be read.
  Json get_server_identity();
  // The value of the preference with exactly that id; "" when the server does
  // not list it or cannot be read; nothing (debug line) without a name.
  std::optional<std::string> get_server_pref(const std::string& pref);
  // The image through the server's photo transcoder as (bytes, content
  // type); nothing when it cannot be had or the path is refused.
  std::optional<std::pair<std::string, std::string>> get_image(const ImageRequest& request);
  // The remote-access record of the last "MyPlex" element ({} without one);
  // nothing when the answer cannot be read.
  std::optional<Json> get_server_response();
  // Stores the server's version as PMS_VERSION and saves the configuration;
  // a failed read keeps the stored value.
  void set_server_version();
  // "beta" or "public" from the server for PMS_UPDATE_CHANNEL "plex", else
  // the configured channel.
  std::string get_server_update_channel();
  // One DVR entry per "Dvr" element; [] when the answer cannot be read.
  Json get_dvrs_list();

  // --- Stream termination ----------------------------------------------------
  // What terminate_session did: the server accepted the request, refused it
  // (an error status, or no answer), or nothing was sent for the reason in
  // `failure`.
  struct Termination {
    enum class Outcome { accepted, refused, failed };
    Outcome outcome = Outcome::failed;
    std::string failure;
    bool operator==(const Termination&) const = default;
  };
  // Ends one stream that the live activity monitoring recorded and shows the
  // viewer `message` ("The server owner has ended the stream." when empty).
  // The stream is found by its session key (all digits) in the live-session
  // store, else by its session id; the id sent is always the stored row's
  // own. Needs an active Plex Pass on the token's account. Every failure is
  // logged as a warning; nothing is sent for one.
  [[nodiscard]] Termination terminate_session(const std::string& session_key = "", const std::string& session_id = "",
                                              const std::string& message = "");

  // --- Metadata record and media info ---------------------------------------
  // The metadata record of one item; {} (or a stale cached record) when it
  // cannot be read. Never throws for a missing, unreachable or unreadable item.
  Json get_metadata_details(const MetadataQuery& query);
  // "SDR", "HDR", "HDR10", "HLG", "Dolby Vision" or a "/"-joined combination
  // for one video "Stream" element (reads PMS_VERSION).
  static std::string get_dynamic_range(const pugi::xml_node& stream);

  // --- Library listings and search ------------------------------------------
  // {children_count, children_type, title, children_list} of an item's
  // children (grandchildren on request); {children_count: 0, children_list: []}
  // when there are none or they cannot be read.
  Json get_item_children(const std::string& rating_key, const std::string& media_type = "",
                         bool get_grandchildren = false);
  // {recently_added: [items, newest first]}. A media type "movie", "show",
  // "artist" or "other_video" reads the home hub of that type; else a section
  // id reads that section's list; else the four types are merged (each read
  // from its first item, so that pages of the merged list neither skip nor
  // repeat items). {recently_added: []} when there is nothing or it cannot
  // be read.
  Json get_recently_added_details(const std::string& start = "0", const std::string& count = "0",
                                  const std::string& media_type = "", const std::string& section_id = "");
  // The metadata records of an item's playable children (an artist's albums'
  // tracks through `section_id`); with `get_children` also those of its
  // children's children. [] when it cannot be read.
  Json get_metadata_children_details(const std::string& rating_key, bool get_children = false,
                                     const std::string& media_type = "", const std::string& section_id = "");
  // {results_count, results_list: {movie, show, season, episode, artist,
  // album, track: [items]}} of the item's "collection.related" hubs; [] when
  // the answer cannot be read, null when it holds no container.
  Json get_item_children_related(const std::string& rating_key);
  // {libraries_count (text), title, libraries_list: [{section_id,
  // section_type, section_name, agent, thumb, art}]}; {libraries_count: "0",
  // libraries_list: []} without sections; [] when it cannot be read.
  Json get_server_children();
  // {library_count (text), children_list: [items]} of a section (or of an
  // item's children when `rating_key` is given); {library_count: "0",
  // children_list: []} when empty; [] when it cannot be read or neither id
  // is a number.
  Json get_library_children_details(const LibraryChildrenQuery& query);
  // Every section with its counts: {section_id, section_name, section_type,
  // agent, thumb, art, count, is_active: 1} and for show, artist and photo
  // sections parent_count and child_count. A section whose count cannot be
  // read is left out; [] when the sections cannot be read.
  Json get_library_details();
  // {results_count, results_list: {movie, show, season, episode, artist,
  // album, track, collection: [metadata records]}}; a show found also adds
  // its seasons. [] when the search cannot be read.
  Json get_search_results(const std::string& query, const std::string& limit = "");
  // The rating-key tree of an item: {"0": {rating_key}} for a movie; else
  // {<top key>: {rating_key, children: {<parent key>: {rating_key, children:
  // {<child key>: {rating_key}}}}}, section_id, library_name}, keys being
  // index numbers or lower-cased titles (listing_items::title_key) as texts.
  // {} when any level cannot be read or a season or album is empty.
  Json get_rating_keys_list(const std::string& rating_key, const std::string& media_type);
  // {metadata: {media_type "library", section_id, library, title, art, thumb
  // [, section_type]}} of one section; {metadata: null} when there is none;
  // [] when the sections cannot be read.
  Json get_library_metadata_details(const std::string& section_id);
  // [{label_key, label_title}] of a section's labels ([] when none); null
  // when they cannot be read.
  Json get_library_label_details(const std::string& section_id);

  // --- Sessions --------------------------------------------------------------
  // The session list of /status/sessions: {stream_count, sessions}, where
  // stream_count is the container's "size" text (it also counts the
  // sessions left out) and sessions the records of the Track (without
  // "library://" guids), Video and Photo elements ordered by session_key as
  // text, masked for the viewer (pms::mask_session_info). Nothing, after the
  // warning "Unable to parse XML for get_current_activity", when there is no
  // answer, no XML or no MediaContainer; a list without sessions otherwise.
  // `skip_cache` reads every item from the server, past its cache file.
  std::optional<Json> get_current_activity(bool skip_cache = false);
  // The record of the one listed session whose sessionKey is `session_key`
  // (as integers), built as get_current_activity builds it but asking the
  // server for that session's item alone (past its cache file with
  // `skip_cache`): the other sessions cost no request. Null when it is not
  // listed; nothing when the list cannot be read (logged as above).
  std::optional<Json> get_current_session(std::int64_t session_key, bool skip_cache = false);
  // The session record of one Track, Video or Photo element of that answer:
  // the item's metadata record (read with the session key as cache key) and
  // the session's own values merged. Never throws for odd input; a missing
  // User, Player, Media or Part element leaves that group's empty values.
  Json get_session_each(const pugi::xml_node& session, bool skip_cache = false);

 private:
  Answer get(const std::string& uri, const std::string& output_format);
  // GET before + rating key + after, for a rating key that is all digits.
  Answer get_by_key(std::string_view caller, const std::string& rating_key, std::string_view before,
                    std::string_view after, const std::string& output_format);

  std::string url_;
  std::string token_;
  int timeout_;
  bool ssl_verify_;
  HTTPHandler request_handler_;
};

namespace pmsconnect {

// The media server's address from the settings: PMS_URL when not empty,
// else "http://" PMS_IP ":" PMS_PORT (an IPv6 address in brackets).
std::string server_url();

// The server's name: the FriendlyName preference, else the name of the
// /servers entry of PMS_IDENTIFIER; a new name is stored as PMS_NAME and the
// configuration saved. "" when none is found.
std::string get_server_friendly_name();

// The type filter of a section type for library lists ("&type=1" for
// "movie", ...; "" for a photo section and unknown types).
std::string type_filter(const std::string& section_type);
// "&artist.id=<key>&type=9" (an artist's albums); "" when the key is not all
// digits.
std::string artist_albums_filter(const std::string& rating_key);

// The session record of one session element, given its item's metadata
// record as get_metadata_details answered it ({} when the item could not be
// read; not used for a channel stream, whose rating key is not all digits).
// Asks nothing of the media server; looks the user up through
// pms::user_details.
Json session_record(const pugi::xml_node& session, Json metadata);

}  // namespace pmsconnect
}  // namespace vornix
