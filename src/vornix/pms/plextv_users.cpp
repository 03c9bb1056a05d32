// PlexTV: the account's users with their shared libraries, and the synced
// items of the server's sync lists.
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <utility>
#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/pms/playlists.h"
#include "vornix/pms/plextv.h"
#include "vornix/pms/plextv_internal.h"
#include "vornix/pms/services.h"

namespace vornix {

namespace {

using plextv_internal::attr;
using plextv_internal::document_or_warn;

// Without a loaded CONFIG this gives "", so the callers below pass an empty identifier on instead
// of dereferencing null.
std::string setting(const char* name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }

// The fields the owner and a friend share, up to the library filters.
Json base_record(const pugi::xml_node& user, bool owner) {
  // Attributes are stored as text, while is_active and is_admin are numbers. is_allow_sync mixes
  // both: the number 1 for the owner, the attribute's text for a friend, so code that compares it
  // must cope with either type. The token and library fields are left out here, because the
  // owner's come from the account answer and a friend's from the shared servers.
  return Json{{"user_id", attr(user, "id")},
              {"username", attr(user, "username")},
              {"title", attr(user, "title")},
              {"thumb", attr(user, "thumb")},
              {"email", attr(user, "email")},
              {"is_active", 1},
              {"is_admin", owner ? 1 : 0},
              {"is_home_user", attr(user, "home")},
              {"is_allow_sync", owner ? Json(1) : Json(attr(user, "allowSync"))},
              {"is_restricted", attr(user, "restricted")},
              {"filter_all", attr(user, "filterAll")},
              {"filter_movies", attr(user, "filterMovies")},
              {"filter_tv", attr(user, "filterTelevision")},
              {"filter_music", attr(user, "filterMusic")},
              {"filter_photos", attr(user, "filterPhotos")}};
}

// What one SharedServer element grants one user. The list starts as an empty array, not null, so a
// share with no shared section still reads as a list.
struct Share {
  std::string server_token;
  Json shared_libraries = Json::array();
};

// A filter as the texts it allows; nothing when it filters nothing.
std::optional<std::vector<std::string>> filter_values(const Json& filter) {
  // Null, an empty array, "" and [""] all end as nullopt, which allows() takes as "let everything
  // through". A single value becomes a list of one: 5 and ["5"] both match the text "5". An empty
  // text beside other values is kept, so ["", "5"] also matches items whose attribute is missing.
  std::vector<std::string> values;
  if (filter.is_array()) {
    for (const auto& value : filter) values.push_back(json::to_text(value));
  } else if (!filter.is_null()) {
    values.push_back(json::to_text(filter));
  }
  if (values.empty() || (values.size() == 1 && values.front().empty())) return std::nullopt;
  return values;
}

// The comparison is exact and on text, which is why filter_values turns its input into text first.
bool allows(const std::optional<std::vector<std::string>>& filter, const std::string& value) {
  return !filter || std::find(filter->begin(), filter->end(), value) != filter->end();
}

// With repeated children the last one wins. With none the result is a null node, for which attr
// gives "", so callers need no check of their own.
pugi::xml_node last_child(const pugi::xml_node& node, const char* name) {
  pugi::xml_node last;
  for (auto child : node.children(name)) last = child;
  return last;
}

}  // namespace

// Joins three account answers into one list, the owner's records first and the friends' after
// them. If one of the three cannot be read the result is an empty array, even when users were
// already gathered, so a caller never gets a list that lacks friends or shares because of a failed
// request.
Json PlexTV::get_full_users_list() {
  // All three are asked before any is read.
  auto own = get_plextv_user_details("xml");
  auto friends = get_plextv_friends("xml");
  auto shared = get_plextv_shared_servers(setting("PMS_IDENTIFIER"), "xml");

  auto own_doc = document_or_warn(own, "Unable to parse own account XML for get_full_users_list");
  if (!own_doc) return Json::array();
  Json users = Json::array();
  // XPath names are case-sensitive: the owner's answer is searched for "user", the friends' answer
  // further down for "User". Swapping the two would find nothing and raise no warning.
  for (const auto& found : own_doc->select_nodes("//user")) {
    Json record = base_record(found.node(), true);
    const std::string token = attr(found.node(), "authToken");
    // The token is registered with the logger before it is copied into the record, so that later
    // log lines can already mask it.
    logger::add_mask_words({token});
    record["user_token"] = token;
    record["server_token"] = token;
    // Null marks the owner as having no share list, unlike the empty array of a share without
    // sections. A share entry that carries the owner's id would still replace it in the last loop.
    record["shared_libraries"] = nullptr;
    users.push_back(std::move(record));
  }

  auto friends_doc = document_or_warn(friends, "Unable to parse friends list XML for get_full_users_list");
  if (!friends_doc) return Json::array();
  for (const auto& found : friends_doc->select_nodes("//User")) users.push_back(base_record(found.node(), false));

  auto shared_doc = document_or_warn(shared, "Unable to parse shared server list XML for get_full_users_list");
  if (!shared_doc) return Json::array();
  // Keyed by the user's id as text, so the final loop can match users with one lookup each instead
  // of searching the XML again.
  std::map<std::string, Share> shares;
  for (const auto& found : shared_doc->select_nodes("//SharedServer")) {
    const auto server = found.node();
    Share share;
    share.server_token = attr(server, "accessToken");
    logger::add_mask_words({share.server_token});
    // The leading dot keeps the search below this SharedServer. A plain "//Section" would start at
    // the document root and give each user the sections of all the others.
    for (const auto& section : server.select_nodes(".//Section"))
      if (attr(section.node(), "shared") == "1") share.shared_libraries.push_back(attr(section.node(), "key"));
    // A second SharedServer with the same userID replaces the first; their libraries are not
    // merged.
    shares[attr(server, "userID")] = std::move(share);
  }

  // Users without an entry are left as they are: a friend's record then has no server_token or
  // shared_libraries field at all, while the owner keeps the values set above. The loop variable
  // has to be a reference, or the fields would be written to a copy.
  for (auto& user : users) {
    auto it = shares.find(json::str(user, "user_id"));
    if (it == shares.end()) continue;
    user["server_token"] = it->second.server_token;
    user["shared_libraries"] = it->second.shared_libraries;
  }
  return users;
}

// Walks SyncList, SyncItems and SyncItem and makes one row per item that passes the four filters.
// Nothing is returned when the lists could not be read; an empty array going into the final step
// means that no item matched.
std::optional<Json> PlexTV::get_synced_items(const SyncedItemsQuery& query) {
  const std::string machine_id = query.machine_id.empty() ? setting("PMS_IDENTIFIER") : query.machine_id;
  const auto client_filter = filter_values(query.client_id_filter);
  const auto user_filter = filter_values(query.user_id_filter);
  const auto rating_key_filter = filter_values(query.rating_key_filter);
  const auto sync_id_filter = filter_values(query.sync_id_filter);

  auto doc = document_or_warn(get_plextv_sync_lists(machine_id, "xml"), "Unable to parse XML for get_synced_items");
  if (!doc) return std::nullopt;

  Json items = Json::array();
  for (const auto& found : doc->select_nodes("//SyncList")) {
    const auto sync_list = found.node();
    const std::string client_id = attr(sync_list, "clientIdentifier");
    if (!allows(client_filter, client_id)) continue;

    // The client and user filters are tested before the user lookup, so a list that is filtered
    // out costs no call to pms::user_details.
    const auto device = last_child(sync_list, "Device");
    const std::string user_id = attr(device, "userID");
    if (!allows(user_filter, user_id)) continue;
    std::string username, friendly_name;
    if (!user_id.empty()) {
      const Json user = pms::user_details({.user_id = user_id});
      username = json::str(user, "username");
      friendly_name = json::str(user, "friendly_name");
    }
    // Asked once per sync list, when a playlist item needs it.
    std::optional<std::string> server_token;

    for (auto sync_items : sync_list.children("SyncItems")) {
      for (auto item : sync_items.children("SyncItem")) {
        // Both stay null when no Location has a known scheme. If an item has several, the last
        // library or playlist one decides, because each branch sets both values anew.
        Json rating_key = nullptr;
        Json sync_media_type = nullptr;
        for (auto location : item.children("Location")) {
          const std::string uri = helpers::url_decode(attr(location, "uri"), false);
          if (uri.starts_with("library://")) {
            sync_media_type = uri.find("collection") != std::string::npos ? Json("collection") : Json(nullptr);
            rating_key = nullptr;
            const auto pieces = helpers::split_string(uri, "/");
            for (std::size_t i = 0; i < pieces.size(); ++i)
              if (pieces[i] == "metadata" || pieces[i] == "collections") {
                if (i + 1 < pieces.size()) rating_key = pieces[i + 1];
                break;
              }
          } else if (uri.starts_with("playlist://")) {
            sync_media_type = "playlist";
            rating_key = nullptr;
            if (!server_token) server_token = pms::get_tokens(user_id).server_token;
            // A media server that cannot list the playlists leaves the key
            // unknown; the other items are still listed.
            if (auto listed = playlists::list_playlists(*server_token))
              if (auto key = playlists::rating_key_for_uri(*listed, uri)) rating_key = *key;
          }
        }
        if (!allows(rating_key_filter, json::to_text(rating_key))) continue;
        const std::string sync_id = attr(item, "id");
        if (!allows(sync_id_filter, sync_id)) continue;

        // Either node may be null when the item lacks that child; the row then holds "" for its
        // fields.
        const auto status = last_child(item, "Status");
        const auto settings = last_child(item, "MediaSettings");
        const std::string item_count = attr(status, "itemsCount");
        const std::string downloaded = attr(status, "itemsDownloadedCount");
        items.push_back({{"device_name", attr(device, "name")},
                         {"platform", attr(device, "platform")},
                         {"user_id", user_id},
                         {"user", friendly_name},
                         {"username", username},
                         {"root_title", attr(item, "rootTitle")},
                         {"sync_title", attr(item, "title")},
                         {"metadata_type", attr(item, "metadataType")},
                         {"content_type", attr(item, "contentType")},
                         {"rating_key", rating_key},
                         {"state", attr(status, "state")},
                         {"item_count", item_count},
                         {"item_complete_count", attr(status, "itemsCompleteCount")},
                         {"item_downloaded_count", downloaded},
                         {"item_downloaded_percent_complete", helpers::get_percent(Json(downloaded), Json(item_count))},
                         {"video_bitrate", attr(settings, "maxVideoBitrate")},
                         {"audio_bitrate", attr(settings, "musicBitrate")},
                         {"photo_quality", attr(settings, "photoQuality")},
                         {"video_quality", attr(settings, "videoQuality")},
                         {"total_size", attr(status, "totalSize")},
                         {"failure", attr(status, "failure")},
                         {"client_id", client_id},
                         {"sync_id", sync_id},
                         {"sync_media_type", sync_media_type}});
      }
    }
  }
  // The rows pass through the session filter under the name "user_id", the field that each row
  // sets above; renaming it there means changing it here too.
  return pms::filter_session_info(std::move(items), "user_id");
}

}  // namespace vornix
