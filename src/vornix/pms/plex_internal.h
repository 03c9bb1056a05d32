// What the object model's sources share: the connection of a bound server
// and the state copies of one item share. Only plex*.cpp include this.
#pragma once

#include <pugixml.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornix/core/http_transport.h"
#include "vornix/pms/http_handler.h"
#include "vornix/pms/plex.h"

namespace vornix {
namespace plex {

// As the program's other XML readers: no DOCTYPE, so no entity of the answer
// is ever expanded.
inline constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_doctype;

// The address, token and identity of one bound server; read only.
struct Connection {
  std::string url;
  std::string token;
  HttpFields headers;
  int timeout = 15;
  bool verify = true;

  // The "MediaContainer" answer of `path` (a path of this server, never a
  // full address), or the error that fits.
  std::shared_ptr<const pugi::xml_document> get(const std::string& path) const {
    if (!path.starts_with("/")) throw PlexError("Not a path of the media server: " + path);
    HttpRequest request;
    request.url = http_handler::resolve(url, path);
    request.headers = headers;
    request.connect_timeout = std::chrono::seconds(timeout);
    request.low_speed_time = std::chrono::seconds(timeout);
    request.timeout = std::chrono::seconds(timeout) * 10;
    request.verify = verify;
    // A redirect would carry the token to wherever it points.
    request.follow_redirects = false;

    HttpResult result = http_transport::perform(request);
    if (auto* error = std::get_if<TransportError>(&result))
      throw PlexUnreachable("The media server cannot be reached for " + path + ": " + error->message);
    const auto& response = std::get<HttpResponse>(result);
    if (response.status == 401) throw PlexUnauthorized("The media server refused the token for " + path + ".");
    if (response.status == 404) throw PlexNotFound("The media server has nothing at " + path + ".");
    if (response.status < 200 || response.status > 299)
      throw PlexError("The media server answered " + path + " with status " + std::to_string(response.status) + ".");

    auto document = std::make_shared<pugi::xml_document>();
    if (!document->load_buffer(response.body.data(), response.body.size(), kParseOptions) ||
        !document->child("MediaContainer"))
      throw PlexError("The media server's answer to " + path + " is not a MediaContainer.");
    return document;
  }

  template <class Object>
  static Object make(const std::shared_ptr<const Connection>& connection,
                     const std::shared_ptr<const pugi::xml_document>& document, pugi::xml_node node,
                     bool partial = true) {
    return Object(connection, document, node.internal_object(), partial);
  }

  // The element children of the answer's "MediaContainer" (only those with
  // `tag` when given), as objects.
  template <class Object>
  static std::vector<Object> listing(const std::shared_ptr<const Connection>& connection,
                                     const std::shared_ptr<const pugi::xml_document>& document,
                                     const char* tag = nullptr) {
    std::vector<Object> out;
    for (auto child : document->child("MediaContainer").children()) {
      if (child.type() != pugi::node_element) continue;
      if (tag && std::string_view(child.name()) != tag) continue;
      out.push_back(make<Object>(connection, document, child));
    }
    return out;
  }
};

// What copies of one item share: whether it is a listing entry, and its
// image and theme lists once read.
struct ItemState {
  bool partial = true;
  std::mutex mu;
  std::map<ResourceKind, std::vector<ResourceEntry>> resources;
};

}  // namespace plex
}  // namespace vornix
