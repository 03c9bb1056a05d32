/*
 * Talks to the media server over HTTP and turns its XML answers into JSON records or lists of
 * elements. The thin request methods build a path and hand it to one shared request handler;
 * values placed in a path are checked to be digits, matched against known pieces or quoted, except
 * for EPG keys, which are used as the path. The reading methods call these with "xml", pass the
 * answer through document_or_warn and then pick attributes with XPath. Free functions at the end
 * work out the server's address and name and build the filter suffixes that library lists accept.
 */
#include "vornix/pms/pmsconnect.h"

#include <array>
#include <cctype>
#include <string_view>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/pms/pmsconnect_internal.h"

namespace vornix {

namespace pmsconnect_detail {

// Guards values that are joined to a path without escaping. The warning names the calling method
// and the kind of value but not the value itself, so refused input does not end up in the log.
bool digits_or_warn(std::string_view caller, std::string_view what, const std::string& value) {
  if (helpers::all_digits(value)) return true;
  logger::warning("Kestrune Pmsconnect :: {} refused: the {} is not a number.", caller, what);
  return false;
}

void parse_warning(std::string_view name, std::string_view reason) {
  logger::warning("Kestrune Pmsconnect :: Unable to parse XML for {}: {}.", name, reason);
}

// Turns both kinds of failure, no answer and an answer without a root element, into a null
// document after one warning. Callers therefore test a single pointer and need not log again.
XmlDocument document_or_warn(const PmsConnect::Answer& answer, std::string_view name) {
  if (!answer) {
    parse_warning(name, "no answer from the server");
    return nullptr;
  }
  if (!answer->xml || !answer->xml->document_element()) {
    parse_warning(name, "the answer is not XML");
    return nullptr;
  }
  return answer->xml;
}

// The null test lets callers pass the result of a failed search straight in and get "".
std::string attr(const pugi::xml_node& node, const char* name) {
  return node ? helpers::get_xml_attr(node, name) : std::string();
}

}  // namespace pmsconnect_detail

namespace {

using http_handler::quote;
using http_handler::quote_plus;
using pmsconnect_detail::attr;
using pmsconnect_detail::digits_or_warn;
using pmsconnect_detail::document_or_warn;
using pmsconnect_detail::parse_warning;

// The type filters of library lists by section type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypeFilters{{
    {"movie", "&type=1"},
    {"show", "&type=2"},
    {"season", "&type=3"},
    {"episode", "&type=4"},
    {"artist", "&type=8"},
    {"album", "&type=9"},
    {"track", "&type=10"},
    {"photo_album", "&type=14"},
    {"picture", "&type=13&clusterZoomLevel=1"},
    {"clip", "&type=12&clusterZoomLevel=1"},
}};

// True when every "&name=value" piece of `suffix` is one that the filters
// above or artist_albums_filter make.
bool known_sort_suffix(std::string_view suffix) {
  // Works on one piece without its "&". The 10 is the length of "artist.id=", so what follows must
  // be digits. Other pieces must equal a piece from the table: "&type=13&clusterZoomLevel=1" is
  // known as "type=13" and as "clusterZoomLevel=1". Pieces are judged singly, so their order and
  // combination are not checked.
  auto known_piece = [](std::string_view piece) {
    if (piece.starts_with("artist.id=")) return helpers::all_digits(piece.substr(10));
    for (const auto& [type, filter] : kTypeFilters)
      for (const auto& known : helpers::split_string(filter.substr(1), "&"))
        if (known == piece) return true;
    return false;
  };
  if (suffix.empty()) return true;
  // The suffix is glued directly behind the container size, so text without the leading "&" would
  // become part of that number.
  if (suffix.front() != '&') return false;
  for (const auto& piece : helpers::split_string(suffix.substr(1), "&"))
    if (!known_piece(piece)) return false;
  return true;
}

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char can hold for non-ASCII bytes.
bool istarts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// A media server path that the transcoder may fetch from the server itself:
// one leading "/", no user part, backslash, fragment, control character or
// ".." segment that could move the request to another host or folder.
bool safe_image_path(const std::string& img) {
  // A second "/" would make the text a "//host/path" reference, which names another host. The size
  // test also makes reading img[1] valid.
  if (img.size() < 2 || img[0] != '/' || img[1] == '/') return false;
  // Iterating as unsigned char matters: as signed values, UTF-8 bytes would be negative and count
  // as below 0x20. This test covers the query too, unlike the folder test that follows.
  for (unsigned char c : img)
    if (c == '@' || c == '\\' || c == '#' || c < 0x20 || c == 0x7F) return false;
  // Only the part before "?" is split into folders, so dots in a query value do no harm to an
  // otherwise good path. Without a "?" the whole text is taken.
  std::string path = img.substr(0, img.find('?'));
  for (auto& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-casing first lets one search find "%2E" as well as "%2e". For "/a/%2E%2e/b" the copy
  // becomes "/a/../b" and is refused. Each replacement shortens the text by two characters, so the
  // loop ends.
  for (std::size_t at; (at = path.find("%2e")) != std::string::npos;) path.replace(at, 3, ".");
  for (const auto& piece : helpers::split_string(path, "/"))
    if (piece == "..") return false;
  return true;
}

// Changes the setting and writes the configuration out at once, so a new value does not wait for
// some later save. Without a CONFIG nothing happens.
void store_setting(const char* name, const std::string& value) {
  if (!CONFIG) return;
  CONFIG->set_setting(name, value);
  CONFIG->write();
}

}  // namespace

// An empty url falls back to the configured server, and without a CONFIG the timeout is 15 and
// certificates are verified. The request handler is built from the other members, and C++
// initialises members in the order the class declares them, so request_handler_ must stay declared
// after url_, token_, timeout_ and ssl_verify_.
PmsConnect::PmsConnect(const std::string& url, const std::string& token)
    : url_(url.empty() ? pmsconnect::server_url() : url),
      token_(http_handler::client_token(token)),
      timeout_(CONFIG ? static_cast<int>(CONFIG->get_int("PMS_TIMEOUT")) : 15),
      ssl_verify_(CONFIG ? CONFIG->get_bool("VERIFY_SSL_CERT") : true),
      request_handler_({url_}, {}, token_, timeout_, ssl_verify_) {}

// The common path for plain requests. Methods that need another verb, the raw response or the
// content type fill in their own HttpCall.
PmsConnect::Answer PmsConnect::get(const std::string& uri, const std::string& output_format) {
  HttpCall call;
  call.uri = uri;
  call.output_format = output_format;
  return request_handler_.make_request(call);
}

// Checks the key before joining the path, so a refused key costs no request. With
// "/library/metadata/", "42" and "/children" the path is "/library/metadata/42/children". A
// refusal and a failed request both give an empty answer; the warning names the caller.
PmsConnect::Answer PmsConnect::get_by_key(std::string_view caller, const std::string& rating_key,
                                          std::string_view before, std::string_view after,
                                          const std::string& output_format) {
  if (!digits_or_warn(caller, "rating key", rating_key)) return std::nullopt;
  return get(std::string(before) + rating_key + std::string(after), output_format);
}

PmsConnect::Answer PmsConnect::get_sessions(const std::string& output_format) {
  return get("/status/sessions", output_format);
}

// Both values are free text and go into the query, so they are quoted rather than checked for
// digits. return_response asks for the response itself, which is moved out to let the caller look
// at the outcome.
std::optional<HttpResponse> PmsConnect::get_sessions_terminate(const std::string& session_id,
                                                               const std::string& reason) {
  HttpCall call;
  call.uri = "/status/sessions/terminate?sessionId=" + quote_plus(session_id) + "&reason=" + quote_plus(reason);
  call.return_response = true;
  auto answer = request_handler_.make_request(call);
  if (!answer) return std::nullopt;
  return std::move(answer->response);
}

PmsConnect::Answer PmsConnect::get_metadata(const std::string& rating_key, const std::string& output_format) {
  return get_by_key("get_metadata", rating_key, "/library/metadata/", "?includeMarkers=1", output_format);
}

// The key is used as the whole path, so the digits check of get_by_key cannot apply here. The call
// also turns raise_errors off, which is why it does not go through get().
PmsConnect::Answer PmsConnect::get_epg_metadata(const std::string& epg_key, const std::string& output_format) {
  HttpCall call;
  call.uri = epg_key;
  call.output_format = output_format;
  call.raise_errors = false;
  return request_handler_.make_request(call);
}

// The flag chooses the root of the path: "/library/collections/7/children" for a collection,
// "/library/metadata/7/children" otherwise.
PmsConnect::Answer PmsConnect::get_metadata_children(const std::string& rating_key, bool collection,
                                                     const std::string& output_format) {
  return get_by_key("get_metadata_children", rating_key, collection ? "/library/collections/" : "/library/metadata/",
                    "/children", output_format);
}

PmsConnect::Answer PmsConnect::get_metadata_grandchildren(const std::string& rating_key,
                                                          const std::string& output_format) {
  return get_by_key("get_metadata_grandchildren", rating_key, "/library/metadata/", "/grandchildren", output_format);
}

PmsConnect::Answer PmsConnect::get_playlist_items(const std::string& rating_key, const std::string& output_format) {
  return get_by_key("get_playlist_items", rating_key, "/playlists/", "/items", output_format);
}

PmsConnect::Answer PmsConnect::get_recently_added(const std::string& start, const std::string& count,
                                                  const std::string& output_format) {
  // The tests stop at the first bad value, so one refused call logs one warning. Both values go
  // into the query unescaped and rely on this check.
  if (!digits_or_warn("get_recently_added", "start", start) || !digits_or_warn("get_recently_added", "count", count))
    return std::nullopt;
  return get("/library/recentlyAdded?X-Plex-Container-Start=" + start + "&X-Plex-Container-Size=" + count,
             output_format);
}

PmsConnect::Answer PmsConnect::get_library_recently_added(const std::string& section_id, const std::string& start,
                                                          const std::string& count, const std::string& output_format) {
  constexpr std::string_view kName = "get_library_recently_added";
  if (!digits_or_warn(kName, "section id", section_id) || !digits_or_warn(kName, "start", start) ||
      !digits_or_warn(kName, "count", count))
    return std::nullopt;
  return get("/library/sections/" + section_id + "/recentlyAdded?X-Plex-Container-Start=" + start +
                 "&X-Plex-Container-Size=" + count,
             output_format);
}

PmsConnect::Answer PmsConnect::get_children_list_related(const std::string& rating_key,
                                                         const std::string& output_format) {
  return get_by_key("get_children_list_related", rating_key, "/hubs/metadata/", "/related", output_format);
}

PmsConnect::Answer PmsConnect::get_childrens_list(const std::string& rating_key, const std::string& output_format) {
  return get_by_key("get_childrens_list", rating_key, "/library/metadata/", "/allLeaves", output_format);
}

PmsConnect::Answer PmsConnect::get_server_list(const std::string& output_format) {
  return get("/servers", output_format);
}

PmsConnect::Answer PmsConnect::get_server_prefs(const std::string& output_format) {
  return get("/:/prefs", output_format);
}

PmsConnect::Answer PmsConnect::get_local_server_identity(const std::string& output_format) {
  return get("/identity", output_format);
}

PmsConnect::Answer PmsConnect::get_libraries_list(const std::string& output_format) {
  return get("/library/sections", output_format);
}

// Each input is handled by its kind: numbers must be digits, list_type and label_key are quoted,
// and sort_type is appended as it stands because its "&" and "=" must survive. Section 2, list
// "all", start 0, count 100 and "&type=1" give
// "/library/sections/2/all?X-Plex-Container-Start=0&X-Plex-Container-Size=100&type=1".
PmsConnect::Answer PmsConnect::get_library_list(const std::string& section_id, const std::string& list_type,
                                                const std::string& start, const std::string& count,
                                                const std::string& sort_type, const std::string& label_key,
                                                const std::string& output_format) {
  constexpr std::string_view kName = "get_library_list";
  if (!digits_or_warn(kName, "section id", section_id) || !digits_or_warn(kName, "start", start) ||
      !digits_or_warn(kName, "count", count))
    return std::nullopt;
  // Since the suffix is added unquoted, it must consist of pieces that type_filter or
  // artist_albums_filter can produce. A new filter has to be made known there first, or lists that
  // use it are refused here.
  if (!known_sort_suffix(sort_type)) {
    logger::warning("Kestrune Pmsconnect :: get_library_list refused: unknown sort suffix.");
    return std::nullopt;
  }
  std::string uri = "/library/sections/" + section_id + "/" + quote(list_type) + "?X-Plex-Container-Start=" + start +
                    "&X-Plex-Container-Size=" + count + sort_type;
  if (!label_key.empty()) uri += "&label=" + quote(label_key);
  return get(uri, output_format);
}

PmsConnect::Answer PmsConnect::get_library_labels(const std::string& section_id, const std::string& output_format) {
  if (!digits_or_warn("get_library_labels", "section id", section_id)) return std::nullopt;
  return get("/library/sections/" + section_id + "/label", output_format);
}

PmsConnect::Answer PmsConnect::get_sync_item(const std::string& sync_id, const std::string& output_format) {
  if (!digits_or_warn("get_sync_item", "sync id", sync_id)) return std::nullopt;
  return get("/sync/items/" + sync_id, output_format);
}

PmsConnect::Answer PmsConnect::get_sync_transcode_queue(const std::string& output_format) {
  return get("/sync/transcodeQueue", output_format);
}

PmsConnect::Answer PmsConnect::get_search(const std::string& query, const std::string& limit,
                                          const std::string& output_format) {
  // An empty limit means that none is sent, so it is let through before the digits test.
  if (!limit.empty() && !digits_or_warn("get_search", "limit", limit)) return std::nullopt;
  std::string uri = "/hubs/search?query=" + quote(query, "/") + "&includeCollections=1";
  if (!limit.empty()) uri += "&limit=" + limit;
  return get(uri, output_format);
}

PmsConnect::Answer PmsConnect::get_account(const std::string& output_format) {
  return get("/myplex/account", output_format);
}

PmsConnect::Answer PmsConnect::put_refresh_reachability() {
  HttpCall call;
  call.uri = "/myplex/refreshReachability";
  call.request_type = "PUT";
  return request_handler_.make_request(call);
}

PmsConnect::Answer PmsConnect::put_updater(const std::string& output_format) {
  HttpCall call;
  call.uri = "/updater/check?download=0";
  call.request_type = "PUT";
  call.output_format = output_format;
  return request_handler_.make_request(call);
}

PmsConnect::Answer PmsConnect::get_updater(const std::string& output_format) {
  return get("/updater/status", output_format);
}

PmsConnect::Answer PmsConnect::get_hub_recently_added(const std::string& start, const std::string& count,
                                                      const std::string& media_type, bool other_video,
                                                      const std::string& output_format) {
  constexpr std::string_view kName = "get_hub_recently_added";
  if (!digits_or_warn(kName, "start", start) || !digits_or_warn(kName, "count", count)) return std::nullopt;
  // The media type is optional. When it is empty the query still carries "&type=" with no value
  // after it.
  if (!media_type.empty() && !digits_or_warn(kName, "media type", media_type)) return std::nullopt;
  return get("/hubs/home/recentlyAdded?X-Plex-Container-Start=" + start + "&X-Plex-Container-Size=" + count +
                 "&type=" + media_type + (other_video ? "&personal=1" : ""),
             output_format);
}

PmsConnect::Answer PmsConnect::get_dvrs(const std::string& output_format) { return get("/livetv/dvrs", output_format); }

PmsConnect::Answer PmsConnect::get_update_staus(const std::string& output_format) {
  // The check is requested first so that the status read next can reflect it. Its own answer is
  // dropped: a failed check does not stop the status request.
  put_updater();
  return get_updater(output_format);
}

// Collects the MediaContainer elements of a library list. A count asks for a single page of that
// size from position 0; an empty count reads pages of 100 until the total is reached. When a later
// page fails, the containers read so far are returned, so a caller cannot tell a shortened result
// from a complete one except by the logged warning.
std::vector<XmlElement> PmsConnect::fetch_library_list(const std::string& section_id, const std::string& list_type,
                                                       const std::string& count, const std::string& sort_type,
                                                       const std::string& label_key) {
  std::vector<XmlElement> containers;
  if (!count.empty() && !digits_or_warn("fetch_library_list", "count", count)) return containers;
  const bool one_page = !count.empty();
  const std::int64_t page_size = one_page ? helpers::cast_to_int(count) : 100;

  for (std::int64_t start = 0;;) {
    auto answer = get_library_list(section_id, list_type, std::to_string(start), std::to_string(page_size), sort_type,
                                   label_key, "xml");
    XmlDocument doc = document_or_warn(answer, "fetch_library_list");
    if (!doc) return containers;
    std::vector<XmlElement> page;
    // A pugi node is only a handle into its document, so each element carries the document along
    // with the node to keep it usable after this method returns.
    for (auto node : doc->select_nodes("//MediaContainer")) page.push_back({doc, node.node()});
    if (page.empty()) {
      parse_warning("fetch_library_list", "no MediaContainer element");
      return containers;
    }
    // The total is checked before the page is added, so a page without a numeric totalSize is left
    // out even when only one page was asked for.
    std::string total_text = attr(page.front().node, "totalSize");
    if (!helpers::all_digits(total_text)) {
      parse_warning("fetch_library_list", "no totalSize attribute");
      return containers;
    }
    const std::int64_t total = helpers::cast_to_int(total_text);
    for (auto& element : page) containers.push_back(std::move(element));
    // With a total of 250 the requests start at 0, 100 and 200; then start is 300 and the loop
    // ends. A total of exactly 200 takes two requests, because reaching the total is enough. The
    // total is read afresh from each page, so a list that grows meanwhile is followed.
    start += page_size;
    if (one_page || start >= total) return containers;
  }
}

// The result is an array in all cases; a failed request and an answer without servers both give an
// empty one.
Json PmsConnect::get_servers_info() {
  XmlDocument doc = document_or_warn(get_server_list("xml"), "get_server_list");
  Json servers = Json::array();
  if (!doc) return servers;
  for (auto node : doc->select_nodes("//Server")) {
    const auto& server = node.node();
    servers.push_back({{"name", attr(server, "name")},
                       {"machine_identifier", attr(server, "machineIdentifier")},
                       {"host", attr(server, "host")},
                       {"port", attr(server, "port")},
                       {"version", attr(server, "version")}});
  }
  return servers;
}

// An empty object stands for failure. set_server_version relies on this to tell a missing identity
// from one that was read.
Json PmsConnect::get_server_identity() {
  XmlDocument doc = document_or_warn(get_local_server_identity("xml"), "get_local_server_identity");
  if (!doc) return Json::object();
  pugi::xml_node container = doc->select_node("//MediaContainer").node();
  if (!container) {
    parse_warning("get_local_server_identity", "no MediaContainer element");
    return Json::object();
  }
  return {{"machine_identifier", attr(container, "machineIdentifier")}, {"version", attr(container, "version")}};
}

// Returns nothing only when no name was given. A failed request and an unknown preference both
// give "", so callers that need a default must test for the empty text. The first Setting with a
// matching id wins, and the comparison is case-sensitive.
std::optional<std::string> PmsConnect::get_server_pref(const std::string& pref) {
  if (pref.empty()) {
    logger::debug("Kestrune Pmsconnect :: Server preferences queried but no parameter received.");
    return std::nullopt;
  }
  XmlDocument doc = document_or_warn(get_server_prefs("xml"), "get_local_server_name");
  if (!doc) return std::string();
  for (auto node : doc->select_nodes("//Setting"))
    if (pref == node.node().attribute("id").value()) return attr(node.node(), "value");
  return std::string();
}

// Builds a transcoder request for an image and returns its bytes with the content type. The steps
// depend on their order: the path is checked as received, then rewritten, and only then joined
// with the token and encoded. An empty or "0" size falls back to 1000 by 1500.
std::optional<std::pair<std::string, std::string>> PmsConnect::get_image(const ImageRequest& request) {
  std::string width = request.width.empty() || request.width == "0" ? "1000" : request.width;
  std::string height = request.height.empty() || request.height == "0" ? "1500" : request.height;
  std::string img = request.img;
  if (img.empty()) {
    logger::error("Kestrune Pmsconnect :: Image proxy queried but no input received.");
    return std::nullopt;
  }
  // A web address is recognised whatever its case and skips the local path check. Resource paths
  // are checked like other local ones but are exempt from the refresh rewrite below.
  const bool web_image = istarts_with(img, "http");
  const bool resource_image = img.starts_with("/:/resources");
  if (!web_image && !safe_image_path(img)) {
    logger::warning("Kestrune Pmsconnect :: Image proxy refused an image path that is not a local path.");
    return std::nullopt;
  }

  // For a collection the composite picture is swapped for its thumb:
  // "/library/collections/7/composite/12" becomes "/library/collections/7/thumb/12". The loop ends
  // because the replacement does not contain the word searched for.
  if (img.find("collection") != std::string::npos && img.find("composite") != std::string::npos)
    for (std::size_t at; (at = img.find("composite")) != std::string::npos;) img.replace(at, 9, "thumb");

  if (request.refresh && !web_image && !resource_image) {
    // Refreshing puts the current time in place of a trailing number, so the path differs from the
    // one used before: "/library/metadata/5/thumb/1600000000" loses its last piece and gets the
    // present timestamp. A path without a trailing number just gets the time appended, and slashes
    // at the end are removed first to avoid a double one.
    auto slash = img.rfind('/');
    if (slash != std::string::npos && helpers::all_digits(std::string_view(img).substr(slash + 1))) img.erase(slash);
    while (!img.empty() && img.back() == '/') img.pop_back();
    img += "/" + std::to_string(helpers::timestamp());
  }

  // The token is added only to paths, not to a web address, since that address may belong to a
  // different host.
  std::string source;
  if (web_image)
    source = img;
  else if (request.clip)
    source = img + "&" + http_handler::urlencode({{"X-Plex-Token", token_}});
  else
    source = service_urls::base(Service::pms_local) + img + "?" + http_handler::urlencode({{"X-Plex-Token", token_}});

  // The source is itself an address with its own "?" and "&". Encoding it as the value of "url"
  // keeps those from being read as parameters of the transcode request.
  HttpFields params{{"url", source}, {"width", width}, {"height", height}, {"format", request.img_format}};
  // These three are optional: an empty value or "0" leaves the parameter out altogether.
  for (const auto& [name, value] : {std::pair{"opacity", &request.opacity},
                                    std::pair{"background", &request.background}, std::pair{"blur", &request.blur}})
    if (!value->empty() && *value != "0") params.emplace_back(name, *value);

  HttpCall call;
  call.uri = "/photo/:/transcode?" + http_handler::urlencode(params);
  // Asks the handler to report the content type with the body. If the answer has none, the caller
  // gets "" as the type and still receives the image.
  call.return_type = true;
  auto answer = request_handler_.make_request(call);
  if (!answer) return std::nullopt;
  return std::pair{std::move(answer->text), answer->content_type.value_or("")};
}

// Nothing means that the account answer could not be read, while an empty object means that it
// held no MyPlex element. Should there be several, the last one replaces the others.
std::optional<Json> PmsConnect::get_server_response() {
  XmlDocument doc = document_or_warn(get_account("xml"), "get_server_response");
  if (!doc) return std::nullopt;
  Json record = Json::object();
  for (auto node : doc->select_nodes("//MyPlex")) {
    const auto& myplex = node.node();
    std::string state = attr(myplex, "mappingState");
    std::string error = attr(myplex, "mappingError");
    // The state is judged before the error: the error matters only when the state is "mapped" or
    // "waiting". A missing state is "" and so counts as not mapped. An empty reason means that
    // none of the known problems applied, as for "mapped" with no error.
    std::string reason;
    if (state == "unknown")
      reason = "Plex remote access port mapping unknown";
    else if (state != "mapped" && state != "waiting")
      reason = "Plex remote access port not mapped";
    else if (error == "unreachable")
      reason = "Plex remote access port mapped, but the Plex account service cannot reach it";
    else if (error == "publisherror")
      reason = "Plex remote access port mapped, but it could not be published to the Plex account service";
    record = {{"mapping_state", state},
              {"mapping_error", error},
              {"sign_in_state", attr(myplex, "signInState")},
              {"public_address", attr(myplex, "publicAddress")},
              {"public_port", attr(myplex, "publicPort")},
              {"private_address", attr(myplex, "privateAddress")},
              {"private_port", attr(myplex, "privatePort")},
              {"reason", reason}};
  }
  return record;
}

// Starts from the stored version and replaces it only when an identity came back, so a server that
// is down does not wipe the setting.
void PmsConnect::set_server_version() {
  Json identity = get_server_identity();
  std::string version = CONFIG ? CONFIG->get_str("PMS_VERSION") : std::string();
  if (!identity.empty()) version = json::str(identity, "version");
  store_setting("PMS_VERSION", version);
}

// A configured channel other than "plex" is returned without asking the server. With "plex" the
// server's own preference decides: "8" gives "beta", and anything else, including a failed
// request, gives "public".
std::string PmsConnect::get_server_update_channel() {
  std::string channel = CONFIG ? CONFIG->get_str("PMS_UPDATE_CHANNEL") : std::string("plex");
  if (channel != "plex") return channel;
  return get_server_pref("ButlerUpdateChannel").value_or("") == "8" ? "beta" : "public";
}

Json PmsConnect::get_dvrs_list() {
  XmlDocument doc = document_or_warn(get_dvrs("xml"), "get_dvrs_list");
  Json dvrs = Json::array();
  if (!doc) return dvrs;
  // An empty array covers both a failed request and a server without DVRs. Only Dvr elements
  // directly below a MediaContainer are taken.
  for (auto container : doc->select_nodes("//MediaContainer"))
    for (auto dvr : container.node().children("Dvr"))
      dvrs.push_back({{"key", attr(dvr, "key")},
                      {"uuid", attr(dvr, "uuid")},
                      {"language", attr(dvr, "language")},
                      {"lineup_title", attr(dvr, "lineupTitle")},
                      {"lineup", attr(dvr, "lineup")},
                      {"country", attr(dvr, "country")},
                      {"refreshedAt", attr(dvr, "refreshedAt")},
                      {"epg_identifier", attr(dvr, "epgIdentifier")}});
  return dvrs;
}

namespace pmsconnect {

std::string server_url() {
  if (!CONFIG) return "http://127.0.0.1:32400";
  std::string url = CONFIG->get_str("PMS_URL");
  if (!url.empty()) return url;
  std::string ip = CONFIG->get_str("PMS_IP");
  if (ip.find(':') != std::string::npos && !ip.starts_with("[")) ip = "[" + ip + "]";
  return "http://" + ip + ":" + CONFIG->get_str("PMS_PORT");
}

// Asks for the FriendlyName preference first. If that is empty, it looks in the server list for
// the entry whose identifier is the configured one. When both fail it returns "" and leaves the
// stored name alone.
std::string get_server_friendly_name() {
  logger::info("Kestrune Pmsconnect :: Requesting name from server...");
  std::string name = PmsConnect().get_server_pref("FriendlyName").value_or("");
  if (name.empty()) {
    const std::string identifier = CONFIG ? CONFIG->get_str("PMS_IDENTIFIER") : std::string();
    for (const auto& server : PmsConnect().get_servers_info())
      if (json::str(server, "machine_identifier") == identifier) {
        name = json::str(server, "name");
        break;
      }
  }
  // Saving only a changed, non-empty name avoids writing the configuration on each call.
  if (!name.empty() && CONFIG && name != CONFIG->get_str("PMS_NAME")) {
    store_setting("PMS_NAME", name);
    logger::info("Kestrune Pmsconnect :: Server name retrieved.");
  }
  return name;
}

// Gives the suffix for get_library_list, for instance "&type=8" for "artist". An unknown type
// gives "", which known_sort_suffix accepts, so the list is then simply not filtered by type.
std::string type_filter(const std::string& section_type) {
  for (const auto& [type, filter] : kTypeFilters)
    if (type == section_type) return std::string(filter);
  return "";
}

// For key "42" the suffix is "&artist.id=42&type=9", the albums of that artist in a form that
// known_sort_suffix accepts. A key that is not a number gives "", which means no filter rather
// than an error.
std::string artist_albums_filter(const std::string& rating_key) {
  if (!helpers::all_digits(rating_key)) return "";
  return "&artist.id=" + rating_key + "&type=9";
}

}  // namespace pmsconnect
}  // namespace vornix
