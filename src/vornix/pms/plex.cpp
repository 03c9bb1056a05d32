/*
 * Turns the server's XML answers into server, section and item objects. Plex settles the address
 * and token and, if the layer is bound, calls PlexServer::connect, which sets up one connection
 * and reads the root. Objects made from later answers share that connection and hold the document
 * their node points into. Lookups check the id, put it into a path, fetch that and wrap the
 * elements found; without a connection they return empty results before any check or request.
 */
#include "vornix/pms/plex.h"
#include "vornix/pms/plex_internal.h"

#include <pugixml.hpp>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/http_transport.h"
#include "vornix/core/json.h"
#include "vornix/pms/http_handler.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {

namespace {

// Consulted when a Plex is built. Clearing it later does not disconnect servers that already hold
// a connection.
std::atomic<bool> g_bound{false};

std::string setting(const char* name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }

pugi::xml_node node_of(pugi::xml_node_struct* node) { return pugi::xml_node(node); }

// The value of a text of digits; nothing for any other text or one too large.
std::optional<std::int64_t> parse_whole(std::string_view text) {
  std::int64_t value = 0;
  // from_chars alone would accept "-5", so the digit check comes first. A value beyond 64 bits
  // then fails through ec.
  if (!helpers::all_digits(text)) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Ids are pasted into request paths, so this check must run before the path is used; it keeps
// characters such as "/" and "?" out.
void require_digits(std::string_view text, const char* what) {
  if (!helpers::all_digits(text)) throw PlexBadId(std::string("The ") + what + " is not a whole number.");
}

}  // namespace

namespace plex {

void initialize_object_client() { g_bound.store(true); }
bool object_client_bound() { return g_bound.load(); }
void unbind_object_client() { g_bound.store(false); }

}  // namespace plex

// node_ is a bare pointer into the tree owned by document_, so the two must stay together or the
// node would dangle. The state sits behind a shared pointer, so copies of an item see the same
// one.
PlexItem::PlexItem(std::shared_ptr<const plex::Connection> connection,
                   std::shared_ptr<const pugi::xml_document> document, pugi::xml_node_struct* node, bool partial)
    : connection_(std::move(connection)),
      document_(std::move(document)),
      node_(node),
      state_(std::make_shared<plex::ItemState>()) {
  state_->partial = partial;
}

std::string PlexItem::tag() const { return empty() ? std::string() : node_of(node_).name(); }

std::string PlexItem::attr(std::string_view name, std::string_view fallback) const {
  if (empty()) return std::string(fallback);
  // A string view need not end in a null character, hence the copy before c_str().
  auto attribute = node_of(node_).attribute(std::string(name).c_str());
  // An attribute that is present but empty gives "", not the fallback.
  return attribute ? attribute.value() : std::string(fallback);
}

bool PlexItem::has(std::string_view name) const {
  return !empty() && node_of(node_).attribute(std::string(name).c_str());
}

Json PlexItem::attributes() const {
  Json out = Json::object();
  if (empty()) return out;
  for (auto attribute : node_of(node_).attributes()) out[attribute.name()] = attribute.value();
  return out;
}

std::vector<PlexItem> PlexItem::elements(std::string_view tag) const {
  std::vector<PlexItem> out;
  if (empty()) return out;
  // Text and comment nodes are skipped. Each result shares the document, so it may outlive the
  // item it came from.
  for (auto child : node_of(node_).children())
    if (child.type() == pugi::node_element && (tag.empty() || tag == child.name()))
      out.push_back(plex::Connection::make<PlexItem>(connection_, document_, child));
  return out;
}

std::vector<PlexItem> PlexItem::children() const {
  if (empty() || !connection_) return {};
  const std::string element = tag();
  const std::string item_type = type();
  // The order of the tests matters: a collection is itself a "Directory" element, so it must be
  // recognised by type before the general "Directory" case, or it would get the metadata path.
  std::string path;
  if (element == "Playlist" || item_type == "playlist")
    path = "/playlists/{}/items";
  else if (item_type == "collection")
    path = "/library/collections/{}/children";
  else if (element == "Directory")
    path = "/library/metadata/{}/children";
  else
    return {};
  const std::string key = rating_key();
  require_digits(key, "rating key");
  // Key 42 of a show turns the template into "/library/metadata/42/children".
  path.replace(path.find("{}"), 2, key);
  return plex::Connection::listing<PlexItem>(connection_, connection_->get(path));
}

std::vector<PlexItem> PlexSection::items(const std::string& libtype) const {
  if (empty() || !connection_) return {};
  const std::string id = section_id();
  require_digits(id, "section id");
  // Page by page as the client's own library lists do, but a page that
  // cannot be read raises instead of shortening the listing.
  constexpr std::int64_t kPageSize = 100;
  const std::string filter = pmsconnect::type_filter(libtype);
  std::vector<PlexItem> out;
  // With a total of 250 the starts are 0, 100 and 200, and 200 + 100 >= 250 ends the loop. With
  // exactly 200 it ends after start 100, without asking for an empty third page.
  for (std::int64_t start = 0;; start += kPageSize) {
    auto page = connection_->get("/library/sections/" + id + "/all?X-Plex-Container-Start=" + std::to_string(start) +
                                 "&X-Plex-Container-Size=" + std::to_string(kPageSize) + filter);
    auto items = plex::Connection::listing<PlexItem>(connection_, page);
    out.insert(out.end(), items.begin(), items.end());
    const auto total = parse_whole(page->child("MediaContainer").attribute("totalSize").value());
    // An empty page stops the loop even if the total promises more, which prevents endless
    // requests. A missing or unreadable total means the page is taken as the whole list.
    if (items.empty() || !total || start + kPageSize >= *total) return out;
  }
}

std::vector<PlexItem> PlexSection::collections() const {
  if (empty() || !connection_) return {};
  const std::string id = section_id();
  require_digits(id, "section id");
  return plex::Connection::listing<PlexItem>(connection_, connection_->get("/library/sections/" + id + "/collections"));
}

std::vector<PlexItem> PlexSection::playlists() const {
  if (empty() || !connection_) return {};
  const std::string id = section_id();
  require_digits(id, "section id");
  return plex::Connection::listing<PlexItem>(connection_, connection_->get("/playlists?type=15&sectionID=" + id),
                                             "Playlist");
}

// Leaves connection_ null, which is what bound() and the early exits of the lookups test.
PlexServer::PlexServer(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

PlexServer PlexServer::connect(std::string url, std::string token) {
  PlexServer server(std::move(url), std::move(token));
  // The connection is filled in while this pointer is still mutable; the server and its items see
  // it only as const, which lets threads share it.
  auto connection = std::make_shared<plex::Connection>();
  connection->url = server.url_;
  connection->token = server.token_;
  connection->headers = http_handler::identity_headers();
  if (!server.token_.empty()) connection->headers.emplace_back("X-Plex-Token", server.token_);
  connection->timeout = CONFIG ? static_cast<int>(CONFIG->get_int("PMS_TIMEOUT")) : 15;
  // A configured value of 0 or below is raised to 1.
  if (connection->timeout < 1) connection->timeout = 1;
  connection->verify = CONFIG ? CONFIG->get_bool("VERIFY_SSL_CERT") : true;
  server.connection_ = connection;
  // A failure here raises before the server is returned, so a caller never holds a bound server
  // whose root was not read.
  auto root = connection->get("/");
  server.info_ = plex::Connection::make<PlexItem>(connection, root, root->child("MediaContainer"));
  return server;
}

std::vector<PlexSection> PlexServer::sections() const {
  if (!connection_) return {};
  return plex::Connection::listing<PlexSection>(connection_, connection_->get("/library/sections"), "Directory");
}

PlexSection PlexServer::section(std::int64_t section_id) const {
  if (!connection_) return {};
  for (auto& section : sections())
    if (parse_whole(section.section_id()) == section_id) return section;
  throw PlexNotFound("The media server has no library section " + std::to_string(section_id) + ".");
}

PlexItem PlexServer::fetch_item(std::string_view rating_key, bool check_files) const {
  if (!connection_) return {};
  require_digits(rating_key, "rating key");
  std::string path = "/library/metadata/" + std::string(rating_key) + "?includeMarkers=1&includeChapters=1";
  if (check_files) path += "&checkFiles=1";
  auto document = connection_->get(path);
  // The first element in the container is taken as the item, and the false argument marks it as a
  // full item rather than a listing entry. A container without elements falls through to
  // PlexNotFound.
  for (auto child : document->child("MediaContainer").children())
    if (child.type() == pugi::node_element)
      return plex::Connection::make<PlexItem>(connection_, document, child, false);
  throw PlexNotFound("The media server has no item " + std::string(rating_key) + ".");
}

std::vector<PlexItem> PlexServer::playlists() const {
  if (!connection_) return {};
  return plex::Connection::listing<PlexItem>(connection_, connection_->get("/playlists"), "Playlist");
}

Plex::Plex(const std::string& url, const std::string& token) {
  // Address and token fall back separately, so a caller may pass one and take the other from the
  // settings.
  std::string address = url.empty() ? pmsconnect::server_url() : url;
  std::string key = token.empty() ? setting("PMS_TOKEN") : token;
  server_ = plex::object_client_bound() ? PlexServer::connect(std::move(address), std::move(key))
                                        : PlexServer(std::move(address), std::move(key));
}

PlexSection Plex::get_library(std::string_view section_id) const {
  // Tested before parsing, so the unbound layer answers even a malformed id with the empty section
  // instead of raising.
  if (!server_.bound()) return {};
  auto id = parse_whole(helpers::trim_blanks(section_id));
  if (!id) throw PlexBadId("The section id is not a whole number.");
  return server_.section(*id);
}

PlexSection Plex::get_library(std::int64_t section_id) const { return server_.section(section_id); }

std::vector<PlexItem> Plex::get_library_items(std::string_view section_id) const {
  // The empty section of an unbound layer has no node, so items() returns an empty list without a
  // request.
  return get_library(section_id).items();
}

PlexItem Plex::get_item(std::string_view rating_key) const { return server_.fetch_item(rating_key); }

}  // namespace vornix
