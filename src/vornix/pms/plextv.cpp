/*
 * Talks to the Plex account service and turns its answers into the program's own JSON records.
 * Thin methods build one call each and send it through request(), which strips tokens from dict
 * and JSON answers; XML answers keep theirs. The methods that return records mostly ask for XML,
 * let document_or_warn() log what is unusable, and pass the tokens they read to the logger's mask
 * words. On top of them, free functions merge the account's view of the server with the settings,
 * store the result in CONFIG, and report a refused token. A missing answer usually ends as an
 * empty or null result, not as an exception.
 */
#include "vornix/pms/plextv.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>
#include <tuple>
#include <utility>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/pms/plextv_internal.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {

namespace {

using http_handler::quote;
using plextv_internal::attr;
using plextv_internal::document_or_warn;

// Attribute and element names under which account answers carry a token.
constexpr std::array<std::string_view, 5> kTokenNames{"authToken", "accessToken", "token", "authenticationToken",
                                                      "authentication-token"};

// A leading '@' is ignored, so "@authToken" and "authToken" both match. The comparison is exact in
// case.
bool token_key(std::string_view key) {
  if (key.starts_with('@')) key.remove_prefix(1);
  return std::find(kTokenNames.begin(), kTokenNames.end(), key) != kTokenNames.end();
}

// Walks the whole tree in place, objects and arrays alike. A matching key goes with everything
// below it; other values are searched further, and plain values are left alone.
void drop_tokens(Json& value) {
  if (value.is_object()) {
    // The keys are collected first and erased after the loop, because erasing inside it would
    // invalidate the iterator.
    std::vector<std::string> doomed;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (token_key(it.key()))
        doomed.push_back(it.key());
      else
        drop_tokens(it.value());
    }
    for (const auto& key : doomed) value.erase(key);
  } else if (value.is_array()) {
    for (auto& item : value) drop_tokens(item);
  }
}

// Without a loaded configuration the timeout is 15 seconds, so a PlexTV object can be made before
// CONFIG exists.
int setting_timeout() { return CONFIG ? static_cast<int>(CONFIG->get_int("PMS_TIMEOUT")) : 15; }

// Without a configuration each setting reads as empty, which the callers handle like one that is
// not set.
std::string setting(const char* name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }

// An empty text is null.
Json text_or_null(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// The number of a coordinate text; null when it is not one.
Json coordinate(std::string_view text) {
  // The number must fill the text once the blanks around it are gone: " 52.5" gives 52.5, while
  // "52.5N" and an empty text give null.
  text = helpers::trim_blanks(text);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return nullptr;
  return value;
}

// Puts an IPv6 host in brackets, as its colons would otherwise run into the port: "a::b" becomes
// "[a::b]", and a bracketed one stays. The host must come without a port, since any colon is taken
// for IPv6.
std::string host_for_url(std::string host) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return host;
}

// The server connections map of one Device.
Json connections_map(const pugi::xml_node& device) {
  // All values stay text, the port and the local flag included, so comparisons elsewhere are with
  // "1" or a port turned into text. The "pms_" names are those of the server record, into which
  // get_server_resources() copies them.
  Json connections = Json::array();
  for (auto connection : device.children("Connection"))
    connections.push_back({{"protocol", attr(connection, "protocol")},
                           {"address", attr(connection, "address")},
                           {"port", attr(connection, "port")},
                           {"uri", attr(connection, "uri")},
                           {"local", attr(connection, "local")}});
  return Json{{"pms_identifier", attr(device, "clientIdentifier")}, {"pms_name", attr(device, "name")},
              {"pms_version", attr(device, "productVersion")},      {"pms_platform", attr(device, "platform")},
              {"pms_presence", attr(device, "presence")},           {"connections", std::move(connections)}};
}

// The identifier the media server on this machine answers on its identity
// path; nothing when it does not answer. Quick, unverified and silent: the
// wizard asks while the user waits, and most machines run no media server.
// Host and port of the address the local server is probed at
// ("http://127.0.0.1:32400" unless pointed elsewhere).
std::pair<std::string, std::string> local_server_address() {
  // Scheme and path are cut off first, then the rest is split into host and port, by hand because
  // the port may be missing and the host may be IPv6.
  const std::string base = service_urls::base(Service::pms_local);
  std::string_view rest = base;
  const bool https = rest.starts_with("https://");
  if (const auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string_view host = rest;
  std::string_view port;
  // A colon separates the port only when it stands behind the closing bracket: "[a::b]:81" splits
  // into "[a::b]" and "81", while "[a::b]" alone has no port.
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // Without a port in the address the scheme decides: 443 for https, 80 otherwise.
  return {std::string(host), port.empty() ? (https ? "443" : "80") : std::string(port)};
}

// Uses a handler of its own with an empty token, so the account token does not go to the local
// port. No answer, no XML or no MediaContainer all give nothing, and discover() then lists no
// local server.
std::optional<std::string> local_server_identifier() {
  HTTPHandler probe({service_urls::base(Service::pms_local)}, {}, "", 1, false, true);
  HttpCall call;
  call.uri = "/identity";
  call.output_format = "xml";
  auto answer = probe.make_request(call);
  if (!answer || !answer->xml) return std::nullopt;
  auto container = answer->xml->select_node("//MediaContainer").node();
  if (!container) return std::nullopt;
  return attr(container, "machineIdentifier");
}

}  // namespace

namespace plextv_internal {

// The guard lets callers pass the result of a failed node search; they get an empty text.
std::string attr(const pugi::xml_node& node, const char* name) {
  return node ? helpers::get_xml_attr(node, name) : std::string();
}

// Every account answer that is read as XML passes here. Null means that the reason is already in
// the log, so callers just return their own empty result. `warning` is the start of the logged
// line, not a condition.
XmlDocument document_or_warn(const std::optional<HttpAnswer>& answer, std::string_view warning) {
  if (!answer) {
    logger::warning("Kestrune PlexTV :: {}: no answer from the account service.", warning);
    return nullptr;
  }
  // An XML document without a root element is refused as well, so a returned document can be
  // searched at once.
  if (!answer->xml || !answer->xml->document_element()) {
    logger::warning("Kestrune PlexTV :: {}: the answer is not XML.", warning);
    return nullptr;
  }
  return answer->xml;
}

}  // namespace plextv_internal

// The handler is given token_, so token_ must be declared before request_handler_ in the class:
// members are initialised in the order of declaration. A missing token is logged but does not stop
// the construction, and calls marked no_token can still be made.
PlexTV::PlexTV(const std::string& token, const HttpFields& headers)
    : token_(http_handler::client_token(token)),
      request_handler_({service_urls::base(Service::account)}, headers, token_, setting_timeout(), true) {
  if (token_.empty()) logger::error("Kestrune PlexTV :: PlexTV called, but no token provided.");
}

// The one way out to the account service. The call is taken by value because its output format may
// be changed before it is sent.
PlexTV::Answer PlexTV::request(HttpCall call) {
  const std::string format = helpers::lower_ascii(call.output_format);
  const bool as_dict = format == "dict";
  const bool as_json = format == "json";
  // Both leave the program as they are: the owner's tokens come out first.
  if (as_json) call.output_format = "dict";
  // JSON was asked for as dict just above, since tokens can be dropped from a parsed tree but not
  // from raw text.
  auto answer = request_handler_.make_request(call);
  // A missing answer, another format or a body that did not become a dict goes back unchanged, so
  // an XML answer still has its tokens and its reader has to mask them.
  if (!answer || !(as_dict || as_json) || answer->kind != HttpAnswer::Kind::dict) return answer;
  drop_tokens(answer->dict);
  // The caller wanted text, so the cleaned tree is written out again, compact, and the answer's
  // kind is set to match. The replace handler puts a substitute character for invalid UTF-8; the
  // default one would throw.
  if (as_json) {
    answer->kind = HttpAnswer::Kind::bytes;
    answer->text = answer->dict.dump(-1, ' ', false, Json::error_handler_t::replace);
    answer->dict = Json();
  }
  return answer;
}

// The short form for calls that need no more than a path and a format; the other fields of
// HttpCall keep their defaults. The path goes out as given, so callers quote the parts they
// insert.
PlexTV::Answer PlexTV::get(const std::string& uri, const std::string& output_format) {
  HttpCall call;
  call.uri = uri;
  call.output_format = output_format;
  return request(std::move(call));
}

// An empty `pin` creates a new pin with a POST, any other reads the state of that pin. Both are
// sent without the token, because a pin is how a token is obtained.
PlexTV::Answer PlexTV::get_plextv_pin(const std::string& pin, const std::string& output_format) {
  HttpCall call;
  call.output_format = output_format;
  call.no_token = true;
  if (pin.empty()) {
    call.uri = "/api/v2/pins?strong=true";
    call.request_type = "POST";
  } else {
    call.uri = "/api/v2/pins/" + quote(pin);
  }
  return request(std::move(call));
}

PlexTV::Answer PlexTV::get_plextv_friends(const std::string& output_format) { return get("/api/users", output_format); }

PlexTV::Answer PlexTV::get_plextv_user_details(const std::string& output_format) {
  return get("/users/account", output_format);
}

PlexTV::Answer PlexTV::get_plextv_devices_list(const std::string& output_format) {
  return get("/devices.xml", output_format);
}

PlexTV::Answer PlexTV::get_plextv_server_list(const std::string& output_format) {
  return get("/pms/servers.xml", output_format);
}

// The identifier is quoted, so a slash or '?' in it stays part of one path segment. The other
// methods that put an id into a path do the same.
PlexTV::Answer PlexTV::get_plextv_shared_servers(const std::string& machine_id, const std::string& output_format) {
  return get("/api/servers/" + quote(machine_id) + "/shared_servers", output_format);
}

PlexTV::Answer PlexTV::get_plextv_sync_lists(const std::string& machine_id, const std::string& output_format) {
  return get("/servers/" + quote(machine_id) + "/sync_lists", output_format);
}

PlexTV::Answer PlexTV::get_plextv_resources(bool include_https, const std::string& output_format) {
  return get(include_https ? "/api/resources?includeHttps=1" : "/api/resources", output_format);
}

// The flag picks the channel of the query; get_plex_downloads() sets it for "beta" only.
PlexTV::Answer PlexTV::get_plextv_downloads(bool plexpass, const std::string& output_format) {
  return get(plexpass ? "/api/downloads/5.json?channel=plexpass" : "/api/downloads/5.json", output_format);
}

// The ".xml" belongs to the path of the service and does not set the format of the answer;
// `output_format` does that.
PlexTV::Answer PlexTV::delete_plextv_device(const std::string& device_id, const std::string& output_format) {
  HttpCall call;
  call.uri = "/devices/" + quote(device_id) + ".xml";
  call.request_type = "DELETE";
  call.output_format = output_format;
  return request(std::move(call));
}

// Sends its request through get() and sets no DELETE; one sync item is removed by
// delete_plextv_sync().
PlexTV::Answer PlexTV::delete_plextv_device_sync_lists(const std::string& client_id, const std::string& output_format) {
  return get("/devices/" + quote(client_id) + "/sync_items", output_format);
}

// The sync id goes into the path as it is, so it must consist of digits; anything else is refused
// before a request is made. The client id may be any text and is quoted.
PlexTV::Answer PlexTV::delete_plextv_sync(const std::string& client_id, const std::string& sync_id) {
  if (!helpers::all_digits(sync_id)) {
    logger::warning("Kestrune PlexTV :: delete_plextv_sync refused: the sync id is not a number.");
    return std::nullopt;
  }
  HttpCall call;
  call.uri = "/devices/" + quote(client_id) + "/sync_items/" + sync_id;
  call.request_type = "DELETE";
  // Keeps the response in the answer, from which delete_sync() reads the status.
  call.return_response = true;
  return request(std::move(call));
}

PlexTV::Answer PlexTV::get_public_ip(const std::string& output_format) { return get("/:/ip", output_format); }

PlexTV::Answer PlexTV::get_plextv_geoip(const std::string& ip_address, const std::string& output_format) {
  return get("/api/v2/geoip?ip_address=" + quote(ip_address), output_format);
}

// Serves two callers: ping() wants the parsed body and lets the handler treat a bad status as a
// failure, while check_token() wants the bare response, including a 401.
PlexTV::Answer PlexTV::ping_plextv(bool return_response, const std::string& output_format) {
  HttpCall call;
  call.uri = "/api/v2/ping";
  call.output_format = output_format;
  call.return_response = return_response;
  // The caller of the response judges its status itself (401: token rejected).
  call.raise_errors = !return_response;
  return request(std::move(call));
}

// Gives three results: nothing when the service gave no usable answer, an empty text when no
// identifier is set or no device matches, else the token. Callers can so tell a failed request
// from a server that is not on the account.
std::optional<std::string> PlexTV::get_server_token() {
  auto doc = document_or_warn(get_plextv_resources(false, "xml"), "Unable to parse XML for get_server_token");
  if (!doc) return std::nullopt;
  const std::string identifier = setting("PMS_IDENTIFIER");
  if (identifier.empty()) return std::string();
  for (const auto& found : doc->select_nodes("//Device")) {
    const auto device = found.node();
    if (attr(device, "clientIdentifier") != identifier) continue;
    // Searched for as a part of the text, since a device may provide several things:
    // "client,server" is accepted too.
    if (attr(device, "provides").find("server") == std::string::npos) continue;
    std::string token = attr(device, "accessToken");
    // Masked before it is returned, so that no later log line can show it.
    logger::add_mask_words({token});
    return token;
  }
  return std::string();
}

// Reads a pin through the call without a token and hands back its id, code and token. An empty
// `pin` creates one, so the same method starts the sign-in and asks for its outcome.
std::optional<Json> PlexTV::get_pin(const std::string& pin) {
  auto answer = get_plextv_pin(pin, "xml");
  // Asked before document_or_warn(), which would log a warning; here a missing answer adds none of
  // its own.
  if (!answer) return std::nullopt;
  auto doc = document_or_warn(answer, "Unable to parse XML for get_pin");
  if (!doc) return std::nullopt;
  auto node = doc->select_node("//pin").node();
  if (!node) {
    logger::warning("Kestrune PlexTV :: Could not get Plex authentication pin.");
    return std::nullopt;
  }
  std::string token = attr(node, "authToken");
  logger::add_mask_words({token});
  return Json{{"id", attr(node, "id")}, {"code", attr(node, "code")}, {"token", token}};
}

// Finds the device of the server in the account's resources and returns its details with all its
// connections. An empty object stands for each failure: no identifier, no answer, no match.
Json PlexTV::get_server_connections(const std::string& pms_identifier, const std::string& pms_ip, int pms_port,
                                    bool include_https) {
  if (pms_identifier.empty()) {
    logger::error("Kestrune PlexTV :: Unable to retrieve server connections: no pms_identifier provided.");
    return Json::object();
  }
  auto doc = document_or_warn(get_plextv_resources(include_https, "xml"), "Unable to parse XML for get_server_urls");
  if (!doc) return Json::object();
  const auto devices = doc->select_nodes("//Device");
  // All devices are tried by identifier before any is tried by address, so an exact match wins
  // even if an earlier device has the same address.
  for (const auto& found : devices)
    if (attr(found.node(), "clientIdentifier") == pms_identifier) return connections_map(found.node());
  // The server may have a new identifier: find it again by its address.
  const std::string port = std::to_string(pms_port);
  // Here the device must be a server and nothing else, and one of its connections must have both
  // the address and the port. The returned map then holds the device's present identifier, which
  // replaces the old one in the server record.
  for (const auto& found : devices) {
    const auto device = found.node();
    if (attr(device, "provides") != "server") continue;
    for (auto connection : device.children("Connection"))
      if (attr(connection, "address") == pms_ip && attr(connection, "port") == port) return connections_map(device);
  }
  return Json::object();
}

// Returns the creation and update times and the version of the configured server as the service
// wrote them, as text. An empty object means no answer or no server with this identifier.
Json PlexTV::get_server_times() {
  auto doc = document_or_warn(get_plextv_server_list("xml"), "Unable to parse XML for get_server_times");
  if (!doc) return Json::object();
  const std::string identifier = setting("PMS_IDENTIFIER");
  for (const auto& found : doc->select_nodes("//Server")) {
    const auto server = found.node();
    if (attr(server, "machineIdentifier") != identifier) continue;
    return Json{{"created_at", attr(server, "createdAt")},
                {"updated_at", attr(server, "updatedAt")},
                {"version", attr(server, "version")}};
  }
  return Json::object();
}

// Lists the servers the user can choose from: those of the account that are present and owned, one
// entry for each usable connection, and a server on this machine if the probe found one.
// `all_servers` keeps the connections that are useless from the current network too.
Json PlexTV::discover(bool all_servers) {
  std::optional<std::string> local_id = local_server_identifier();
  // The local server as the probe found it, at the address it answered on.
  const auto [local_host, local_port] = local_server_address();
  const std::string local_value = local_host + ":" + local_port;
  const Json local_entry{{"httpsRequired", "0"}, {"clientIdentifier", local_id.value_or("")},
                         {"label", "Local"},     {"ip", local_host},
                         {"port", local_port},   {"uri", service_urls::base(Service::pms_local)},
                         {"local", "1"},         {"value", local_value}};
  // The device of the local server lists that address again among its own
  // connections: it is shown once.
  std::string local_device;

  auto doc = document_or_warn(get_plextv_resources(true, "xml"), "Failed to get servers from plex");
  Json servers = Json::array();
  // The account's answer is needed even for the local server: without it the list is empty,
  // whatever the probe found.
  if (!doc) return servers;
  for (const auto& found : doc->select_nodes("//MediaContainer")) {
    const auto container = found.node();
    // A container that says it is empty ends the search at once, before the local entry could be
    // added.
    if (attr(container, "size") == "0") return Json::array();
    for (auto device : container.children("Device")) {
      if (attr(device, "presence") != "1" || attr(device, "owned") != "1" || attr(device, "provides") != "server")
        continue;
      const std::string matches = attr(device, "publicAddressMatches");
      for (auto connection : device.children("Connection")) {
        const std::string local = attr(connection, "local");
        // Outside the home network only the remote addresses reach the
        // server, inside it only the local ones.
        if (!all_servers && ((matches == "0" && local == "1") || (matches == "1" && local == "0"))) continue;
        // The first kept connection of the device with the probed identifier puts the local entry
        // in front, under the name the account knows. Clearing local_id makes sure it happens
        // once, and local_device remembers the identifier for the duplicate check below. The
        // connection itself is still handled after this.
        if (local_id && attr(device, "clientIdentifier") == *local_id) {
          Json entry = local_entry;
          entry["httpsRequired"] = attr(device, "httpsRequired");
          entry["label"] = attr(device, "name");
          servers.push_back(std::move(entry));
          local_device = *local_id;
          local_id.reset();
        }
        const std::string address = attr(connection, "address");
        const std::string port = attr(connection, "port");
        // Only the very address of the probe is skipped; the same device's other connections are
        // listed.
        if (!local_device.empty() && attr(device, "clientIdentifier") == local_device &&
            address + ":" + port == local_value)
          continue;
        servers.push_back({{"httpsRequired", attr(device, "httpsRequired")},
                           {"clientIdentifier", attr(device, "clientIdentifier")},
                           {"label", attr(device, "name")},
                           {"ip", address},
                           {"port", port},
                           {"uri", attr(connection, "uri")},
                           {"local", local},
                           {"value", address + ":" + port}});
      }
    }
    // Nobody claimed the local server: it is not on the account, or all its connections were
    // filtered out. It is added under the label "Local", at most once, as the reset also covers
    // further containers.
    if (local_id) {
      servers.push_back(local_entry);
      local_id.reset();
    }
  }
  // Sorted by label, then local connections first, since false sorts before true, then by address.
  // Addresses are compared as text, so one ending in 10 comes before one ending in 9. Equal
  // entries keep their order.
  std::stable_sort(servers.begin(), servers.end(), [](const Json& a, const Json& b) {
    return std::make_tuple(json::str(a, "label"), json::str(a, "local") != "1", json::str(a, "ip")) <
           std::make_tuple(json::str(b, "label"), json::str(b, "local") != "1", json::str(b, "ip"));
  });
  return servers;
}

// Failure and an answer that is no object both give an empty object, with a warning logged, so
// callers need to test for empty only.
Json PlexTV::get_plex_downloads(const std::string& update_channel) {
  auto answer = get_plextv_downloads(update_channel == "beta");
  if (!answer) {
    logger::warning("Kestrune PlexTV :: Unable to load JSON for get_plex_updates: no answer from the account service");
    return Json::object();
  }
  Json document = json::parse_or_null(answer->text);
  if (!document.is_object()) {
    logger::warning("Kestrune PlexTV :: Unable to load JSON for get_plex_updates: the answer is not a JSON object");
    return Json::object();
  }
  return document;
}

// Compares the running server's version with the one the service offers for its platform and
// describes the matching download. Every early return gives an empty object; a record comes back
// even when there is no update, with "update_available" false.
Json PlexTV::get_plex_update() {
  logger::debug("Kestrune PlexTV :: Retrieving current server version.");
  PmsConnect pms;
  pms.set_server_version();
  const std::string channel = pms.get_server_update_channel();
  logger::debug("Kestrune PlexTV :: Plex update channel is {}.", channel);

  const Json document = get_plex_downloads(channel);
  // The reason was logged by get_plex_downloads() already.
  if (document.empty()) return Json::object();

  // The service lists some platforms under another name than the server reports. Without the
  // renaming, the lookup by key below would miss them.
  std::string platform = setting("PMS_PLATFORM");
  if (auto renamed = common::find_in(common::PMS_PLATFORM_NAME_OVERRIDES, platform)) platform = std::string(*renamed);
  // Points into `document`, as `release` does further down, so the document has to stay alive and
  // unchanged until the record is built.
  const Json* entry = nullptr;
  // The platform is looked up among the computers first and then among the NAS systems; the first
  // group that has an object under the name wins.
  for (const char* group : {"computer", "nas"}) {
    const Json& candidate = json::field(json::field(document, group), platform);
    if (candidate.is_object()) {
      entry = &candidate;
      break;
    }
  }
  if (!entry) {
    logger::error("Kestrune PlexTV :: Unable to retrieve Plex updates: Could not match server platform: {}.", platform);
    return Json::object();
  }

  const std::string current = setting("PMS_VERSION");
  const std::string offered = json::str(*entry, "version");
  const auto current_number = plextv::server_version_number(current);
  const auto offered_number = plextv::server_version_number(offered);
  // An empty number marks a version that could not be read. It has to be caught here, because each
  // non-empty number compares greater than an empty one and would be announced as an update.
  if (current_number.empty()) {
    logger::error("Kestrune PlexTV :: Unable to retrieve Plex updates: Invalid current server version: {}.", current);
    return Json::object();
  }
  if (offered_number.empty()) {
    logger::error("Kestrune PlexTV :: Unable to retrieve Plex updates: Invalid new server version: {}.", offered);
    return Json::object();
  }

  const Json& releases = json::field(*entry, "releases");
  const Json* release = nullptr;
  if (releases.is_array()) {
    const std::string distro = setting("PMS_UPDATE_DISTRO");
    const std::string build = setting("PMS_UPDATE_DISTRO_BUILD");
    for (const auto& candidate : releases) {
      const Json& d = json::field(candidate, "distro");
      const Json& b = json::field(candidate, "build");
      // Distribution and build must both match the settings. If no release does, the first of the
      // list is taken, so the download may be for another distribution than the one configured.
      if (d.is_string() && b.is_string() && d == distro && b == build) {
        release = &candidate;
        break;
      }
    }
    if (!release && !releases.empty()) release = &releases.front();
  }
  // Without any release the four fields read through this are null, while the version and the
  // change notes remain.
  const auto of_release = [&](const char* key) { return release ? json::field(*release, key) : Json(nullptr); };

  // Vectors compare part by part as numbers: {1, 10} is greater than {1, 9}, which a comparison as
  // text would get wrong. Equal numbers are no update, even if the texts differ behind the '-'.
  return Json{{"update_available", offered_number > current_number},
              {"platform", json::field(*entry, "name")},
              {"release_date", json::field(*entry, "release_date")},
              {"version", json::field(*entry, "version")},
              {"requirements", json::field(*entry, "requirements")},
              {"extra_info", json::field(*entry, "extra_info")},
              {"changelog_added", json::field(*entry, "items_added")},
              {"changelog_fixed", json::field(*entry, "items_fixed")},
              {"label", of_release("label")},
              {"distro", of_release("distro")},
              {"distro_build", of_release("build")},
              {"download_url", of_release("url")}};
}

// True needs a subscription that is marked active. False also covers a failed request, so it does
// not prove that the account has none.
bool PlexTV::get_plexpass_status() {
  auto doc = document_or_warn(get_plextv_user_details("xml"), "Unable to parse XML for get_plexpass_status");
  if (!doc) return false;
  auto subscription = doc->select_node("//subscription").node();
  if (subscription && attr(subscription, "active") == "1") return true;
  logger::debug("Kestrune PlexTV :: Plex Pass subscription not found.");
  return false;
}

// Returns every device of the account, each with its token, which is masked in the log but present
// in the result. Without an answer the list is empty.
Json PlexTV::get_devices_list() {
  auto doc = document_or_warn(get_plextv_devices_list("xml"), "Unable to parse XML for get_devices_list");
  Json devices = Json::array();
  if (!doc) return devices;
  for (const auto& found : doc->select_nodes("//Device")) {
    const auto device = found.node();
    std::string token = attr(device, "token");
    logger::add_mask_words({token});
    devices.push_back({{"device_name", attr(device, "name")},
                       {"product", attr(device, "product")},
                       {"product_version", attr(device, "productVersion")},
                       {"platform", attr(device, "platform")},
                       {"platform_version", attr(device, "platformVersion")},
                       {"device", attr(device, "device")},
                       {"model", attr(device, "model")},
                       {"vendor", attr(device, "vendor")},
                       {"provides", attr(device, "provides")},
                       {"device_identifier", attr(device, "clientIdentifier")},
                       {"device_id", attr(device, "id")},
                       {"token", token}});
  }
  return devices;
}

// Maps the "user" element to the program's own field names. Flags such as "is_home_user" stay
// text. The result holds the account token, and nothing is returned when the answer has no user.
std::optional<Json> PlexTV::get_plex_account_details() {
  auto doc = document_or_warn(get_plextv_user_details("xml"), "Unable to parse XML for get_plex_account_details");
  if (!doc) return std::nullopt;
  auto user = doc->select_node("//user").node();
  if (!user) return std::nullopt;
  std::string token = attr(user, "authToken");
  logger::add_mask_words({token});
  return Json{{"user_id", attr(user, "id")},
              {"username", attr(user, "username")},
              {"thumb", attr(user, "thumb")},
              {"email", attr(user, "email")},
              {"is_home_user", attr(user, "home")},
              {"is_restricted", attr(user, "restricted")},
              {"filter_all", attr(user, "filterAll")},
              {"filter_movies", attr(user, "filterMovies")},
              {"filter_tv", attr(user, "filterTelevision")},
              {"filter_music", attr(user, "filterMusic")},
              {"filter_photos", attr(user, "filterPhotos")},
              {"user_token", token}};
}

std::optional<Json> PlexTV::get_geoip_lookup(const std::string& ip_address) {
  // Checked first, so no request is made for an empty or malformed address.
  if (ip_address.empty() || !helpers::is_valid_ip(ip_address)) return std::nullopt;
  auto doc = document_or_warn(get_plextv_geoip(ip_address, "xml"), "Unable to parse XML for get_geoip_lookup");
  if (!doc) return std::nullopt;
  auto location = doc->select_node("//location").node();
  if (!location) return std::nullopt;
  Json latitude = nullptr, longitude = nullptr;
  // "52.5,13.4" splits into latitude and longitude. With any other number of parts both stay null,
  // and a part that is no number makes only its own coordinate null.
  const auto parts = helpers::split_string(attr(location, "coordinates"), ",");
  if (parts.size() == 2) {
    latitude = coordinate(parts[0]);
    longitude = coordinate(parts[1]);
  }
  // Empty texts become null, so a reader can tell an unknown city from a name. "accuracy" is null
  // in every record.
  return Json{{"city", text_or_null(attr(location, "city"))},
              {"code", text_or_null(attr(location, "code"))},
              {"continent", text_or_null(attr(location, "continent_code"))},
              {"country", text_or_null(attr(location, "country"))},
              {"latitude", latitude},
              {"longitude", longitude},
              {"postal_code", text_or_null(attr(location, "postal_code"))},
              {"region", text_or_null(attr(location, "subdivisions"))},
              {"timezone", text_or_null(attr(location, "time_zone"))},
              {"accuracy", nullptr}};
}

// No value means that no readable answer came, false that the answer came without a "pong" or with
// one that is not true.
std::optional<bool> PlexTV::ping() {
  logger::info("Kestrune PlexTV :: Pinging Plex.tv to refresh token.");
  auto doc = document_or_warn(ping_plextv(false, "xml"), "Unable to parse XML for ping");
  if (!doc) return std::nullopt;
  auto pong = doc->select_node("//pong").node();
  if (!pong) return false;
  return helpers::bool_true(Json(std::string(pong.text().get())));
}

// Only a 401 counts as a refused token. A status such as 500 gives true, because it says nothing
// about the token, and no answer at all gives no value.
std::optional<bool> PlexTV::check_token() {
  auto answer = ping_plextv(true);
  if (!answer) return std::nullopt;
  return answer->response.status != 401;
}

// A refused sync id and a missing answer both end as false, as does any status outside 200 to 299.
bool PlexTV::delete_sync(const std::string& client_id, const std::string& sync_id) {
  logger::info("Kestrune PlexTV :: Deleting sync item '{}'.", sync_id);
  auto answer = delete_plextv_sync(client_id, sync_id);
  return answer && answer->response.status >= 200 && answer->response.status < 300;
}

namespace plextv {

// Cuts the build suffix off and splits the rest: "1.2.3-abc" gives {1, 2, 3}, and a text without
// '-' is used whole. A number without any part above zero is made empty, the sign for an
// unreadable version that get_plex_update() tests for.
std::vector<std::int64_t> server_version_number(const std::string& version) {
  auto number = helpers::version_to_tuple(std::string_view(version).substr(0, version.find('-')));
  if (std::all_of(number.begin(), number.end(), [](std::int64_t part) { return part <= 0; })) number.clear();
  return number;
}

// Builds the server record in steps: settings, overrides, the account's details, then the address
// to use. The query's flags leave at different points, for the plain settings, the presence or the
// finished record; without them the record is stored and null returned. Null is also the result
// when storing fails, so only the log tells the two apart.
Json get_server_resources(const ServerResourcesQuery& query) {
  if (!CONFIG) return nullptr;
  if (!query.return_presence && !query.return_info)
    logger::info("Kestrune PlexTV :: Requesting resources for server...");

  // The names are the settings' own in lower case; storing them later only turns them back into
  // upper case.
  Json record{{"pms_name", helpers::pms_name()},
              {"pms_version", CONFIG->get_setting("PMS_VERSION")},
              {"pms_platform", CONFIG->get_setting("PMS_PLATFORM")},
              {"pms_ip", CONFIG->get_setting("PMS_IP")},
              {"pms_port", CONFIG->get_setting("PMS_PORT")},
              {"pms_ssl", CONFIG->get_setting("PMS_SSL")},
              {"pms_url", CONFIG->get_setting("PMS_URL")},
              {"pms_url_manual", CONFIG->get_setting("PMS_URL_MANUAL")},
              {"pms_identifier", CONFIG->get_setting("PMS_IDENTIFIER")},
              {"pms_plexpass", CONFIG->get_setting("PMS_PLEXPASS")}};
  // Leaves before the overrides and before any request, so this is the cheap and purely local
  // form.
  if (query.return_info) return record;

  if (query.overrides.is_object() && !query.overrides.empty()) {
    for (const auto& [name, value] : query.overrides.items()) {
      const std::string key = helpers::lower_ascii(name);
      // Only the record's own fields: anything else is no setting to store.
      if (record.contains(key) || key == "pms_is_remote") record[key] = value;
    }
    // Overrides may arrive as text, while these two are compared with 1 below and stored as
    // numbers.
    record["pms_ssl"] = helpers::cast_to_int(record["pms_ssl"]);
    record["pms_url_manual"] = helpers::cast_to_int(record["pms_url_manual"]);
  }

  const bool manual = helpers::cast_to_int(record["pms_url_manual"]) == 1;
  const bool ssl = helpers::cast_to_int(record["pms_ssl"]) == 1;
  const std::string ip = json::to_text(record["pms_ip"]);
  const std::string port = json::to_text(record["pms_port"]);
  // Only a manual address with SSL gets https here. With SSL but no manual address the secure
  // address has to come from the account, and this is merely the plain way out.
  const std::string fallback = std::string(manual && ssl ? "https" : "http") + "://" + host_for_url(ip) + ":" + port;

  PlexTV client;
  Json connections = Json::array();
  // Stays the number 0 when the account does not know the server; otherwise it becomes the text
  // the account sent.
  Json presence = 0;
  Json server = client.get_server_connections(json::to_text(record["pms_identifier"]), ip,
                                              static_cast<int>(helpers::cast_to_int(record["pms_port"])), ssl);
  if (!server.empty()) {
    connections = server["connections"];
    // Taken out before the copy, as is the presence after it: what stays in the record is stored
    // as a setting at the end.
    server.erase("connections");
    // The account's name, version, platform and identifier replace the ones from the settings, so
    // a server found again by its address gets its new identifier stored.
    for (const auto& [name, value] : server.items()) record[name] = value;
    presence = record["pms_presence"];
    record.erase("pms_presence");
  }
  if (query.return_presence) return presence;

  record["pms_plexpass"] = client.get_plexpass_status() ? 1 : 0;

  // Automatic SSL takes the address from the account's connections. The other three combinations
  // use the address built from host and port.
  if (!manual && ssl) {
    if (!connections.empty()) {
      // The connection with the configured address and port is preferred; if none has both, the
      // first one listed is used.
      const Json* chosen = &connections.front();
      for (const auto& connection : connections)
        if (json::str(connection, "address") == ip && json::str(connection, "port") == port) {
          chosen = &connection;
          break;
        }
      record["pms_url"] = json::str(*chosen, "uri");
      record["pms_is_remote"] = json::str(*chosen, "local") == "0" ? 1 : 0;
      logger::info("Kestrune PlexTV :: Server URL retrieved.");
    }
    // With no connections found, the record still has the address from the settings, and that one
    // is kept. The plain address is used only when there was none.
    if (json::to_text(record["pms_url"]).empty()) {
      record["pms_url"] = fallback;
      record["pms_is_remote"] = 0;
      logger::warning("Kestrune PlexTV :: Unable to retrieve server URLs. Using user-defined value without SSL.");
    }
  } else {
    record["pms_url"] = fallback;
    record["pms_is_remote"] = 0;
    logger::info("Kestrune PlexTV :: Using user-defined URL.");
  }

  // The record is complete here but nothing has been stored, so a caller can look at a server
  // without changing the configuration.
  if (query.return_server) return record;

  logger::info("Kestrune PlexTV :: Selected server: {} ({}) ({} - Version {})", json::to_text(record["pms_name"]),
               json::to_text(record["pms_url"]), json::to_text(record["pms_platform"]),
               json::to_text(record["pms_version"]));
  Json settings = Json::object();
  for (const auto& [name, value] : record.items()) settings[helpers::upper_ascii(name)] = value;
  // An exception ends here with a log line, and the write below is not reached, so a failed update
  // is not written to the file.
  try {
    CONFIG->process_kwargs(settings);
  } catch (const std::exception& e) {
    logger::error("Kestrune PlexTV :: Unable to store the server record: {}", e.what());
    return nullptr;
  }
  CONFIG->write();
  return nullptr;
}

// Does nothing unless the service clearly refused the token: no answer leaves the question open,
// and a network failure must not be reported as an expired token.
void notify_token_expired() {
  auto valid = PlexTV().check_token();
  if (!valid || *valid) return;
  // Said once and plainly: every request with this token will fail.
  logger::error(
      "Kestrune PlexTV :: The Plex account service refused the token: set a valid pms_token in the [PMS] section "
      "of config.ini (while Kestrune is stopped).");
  // The notification is only queued here, so this function does not wait for it to be sent.
  NOTIFY_QUEUE.put(Json{{"notify_action", "on_tokenexpired"}});
}

}  // namespace plextv
}  // namespace vornix
