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

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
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
}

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

  // The item's children, asked of the server: a show's seasons, a season's
  // episodes, an artist's albums, an album's tracks, a photo album's albums,
  // photos and clips, a collection's or a playlist's items. [] without a
  // request for items that hold none (movies, episodes, tracks, photos,
  // clips) and for the empty object. Raises as the server's lookups do.
  std::vector<PlexItem> children() const;

 protected:
  friend struct plex::Connection;
  PlexItem(std::shared_ptr<const plex::Connection> connection, std::shared_ptr<const pugi::xml_document> document,
           pugi::xml_node_struct* node);

  std::shared_ptr<const plex::Connection> connection_;
  std::shared_ptr<const pugi::xml_document> document_;
  pugi::xml_node_struct* node_ = nullptr;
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
  // The item with that rating key (all digits, else PlexBadId), markers
  // included; PlexNotFound when the server does not know it.
  PlexItem fetch_item(std::string_view rating_key) const;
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
