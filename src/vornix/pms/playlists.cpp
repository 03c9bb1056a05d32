/*
 * Fetches the playlists one token can see as pairs of rating key and guid, which
 * rating_key_for_uri then searches for the end of a uri. Failure stays apart from an empty result:
 * no value means no usable answer, while an empty vector means valid XML without playlists.
 */
#include "vornix/pms/playlists.h"

#include <pugixml.hpp>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/pms/http_handler.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::playlists {

std::optional<std::vector<PlaylistRef>> list_playlists(const std::string& token) {
  if (token.empty()) return std::nullopt;
  const int timeout = CONFIG ? static_cast<int>(CONFIG->get_int("PMS_TIMEOUT")) : 15;
  const bool verify = CONFIG ? CONFIG->get_bool("VERIFY_SSL_CERT") : true;
  HTTPHandler handler({pmsconnect::server_url()}, {}, token, timeout, verify);
  HttpCall call;
  call.uri = "/playlists";
  call.output_format = "xml";
  auto answer = handler.make_request(call);
  if (!answer) return std::nullopt;
  if (!answer->xml || !answer->xml->document_element()) {
    logger::warning("Kestrune Pmsconnect :: Unable to parse XML for list_playlists: the answer is not XML.");
    return std::nullopt;
  }
  std::vector<PlaylistRef> out;
  for (const auto& found : answer->xml->select_nodes("//Playlist")) {
    const auto node = found.node();
    out.push_back({helpers::get_xml_attr(node, "ratingKey"), helpers::get_xml_attr(node, "guid")});
  }
  return out;
}

std::optional<std::string> rating_key_for_uri(const std::vector<PlaylistRef>& playlists, const std::string& uri) {
  // The loop has no early exit, so a later match overwrites an earlier one: for a uri ending in
  // "b/7", guid "b/7" with key 3 followed by guid "7" with key 5 gives 5.
  std::optional<std::string> key;
  for (const auto& playlist : playlists)
    if (!playlist.guid.empty() && uri.ends_with(playlist.guid)) key = playlist.rating_key;
  return key;
}

}  // namespace vornix::playlists
