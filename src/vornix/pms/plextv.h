// The client of the Plex account service: one raw request per kind, the
// parsers of its answers (server token, server connections, the wizard's
// server list, media server releases, Plex Pass, account details, address
// geolocation, ping and token check, the account's users with their shared
// libraries, the synced items) and two functions that act on the process:
// get_server_resources stores the media server's connection values and
// notify_token_expired raises "on_tokenexpired".
//
// Every value put into a request path or query is percent-encoded; sync ids
// must be all digits. Tokens read from an answer are added to the log mask
// words as they are read. Answers handed out in the "dict" or "json" form
// carry no token: attributes named authToken, accessToken or token (and the
// account's authentication-token element) are dropped at any depth; the
// parsers read the XML and keep them.
//
// Thread safety: an instance belongs to the thread that built it; build one
// per task. The module functions may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornix/core/http_transport.h"
#include "vornix/core/json.h"
#include "vornix/pms/http_handler.h"

namespace vornix {

// The arguments of PlexTV::get_synced_items; every filter is optional. A
// filter is null, one value or (user and rating key) a list of values; all
// are compared as text, and an empty one ("" or []) filters nothing.
struct SyncedItemsQuery {
  std::string machine_id{};  // "" means PMS_IDENTIFIER
  Json client_id_filter{};
  Json user_id_filter{};
  Json rating_key_filter{};
  Json sync_id_filter{};
};

class PlexTV {
 public:
  using Answer = std::optional<HttpAnswer>;

  // `token` empty: the client token rule (http_handler::client_token: a
  // guest's stored server token inside his request, else PMS_TOKEN). Without
  // any token the error "Kestrune PlexTV :: PlexTV called, but no token
  // provided." is logged and requests go without one. A non-empty `headers`
  // map replaces the identity headers. Base address: the account service of
  // the service table; certificates always verified; time-out PMS_TIMEOUT.
  explicit PlexTV(const std::string& token = "", const HttpFields& headers = {});

  const std::string& token() const { return token_; }
  const HTTPHandler& request_handler() const { return request_handler_; }

  // Raw requests: what make_request answers in `output_format` (raw bytes
  // when empty), or nothing on failure.
  // POST "/api/v2/pins?strong=true", or GET "/api/v2/pins/<pin>"; no token.
  Answer get_plextv_pin(const std::string& pin = "", const std::string& output_format = "");
  Answer get_plextv_friends(const std::string& output_format = "");       // GET /api/users
  Answer get_plextv_user_details(const std::string& output_format = "");  // GET /users/account
  Answer get_plextv_devices_list(const std::string& output_format = "");  // GET /devices.xml
  Answer get_plextv_server_list(const std::string& output_format = "");   // GET /pms/servers.xml
  Answer get_plextv_shared_servers(const std::string& machine_id, const std::string& output_format = "");
  Answer get_plextv_sync_lists(const std::string& machine_id, const std::string& output_format = "");
  Answer get_plextv_resources(bool include_https = false, const std::string& output_format = "");
  Answer get_plextv_downloads(bool plexpass = false, const std::string& output_format = "");
  Answer delete_plextv_device(const std::string& device_id, const std::string& output_format = "");
  // GET "/devices/<client id>/sync_items".
  Answer delete_plextv_device_sync_lists(const std::string& client_id, const std::string& output_format = "");
  // DELETE "/devices/<client id>/sync_items/<sync id>"; the response itself
  // for a success status. A sync id that is not all digits: a warning, no
  // request, nothing.
  Answer delete_plextv_sync(const std::string& client_id, const std::string& sync_id);
  Answer get_public_ip(const std::string& output_format = "");  // GET /:/ip
  Answer get_plextv_geoip(const std::string& ip_address, const std::string& output_format = "");
  // GET /api/v2/ping; with `return_response` the response whatever its
  // status (raise_errors off).
  Answer ping_plextv(bool return_response = false, const std::string& output_format = "");

  // The accessToken of the first server Device of PMS_IDENTIFIER; "" when
  // there is none; nothing (a warning) when the resources cannot be read.
  std::optional<std::string> get_server_token();
  // {id, code, token} of the first "pin" element; nothing without one.
  std::optional<Json> get_pin(const std::string& pin = "");
  // {pms_identifier, pms_name, pms_version, pms_platform, pms_presence,
  // connections: [{protocol, address, port, uri, local}]} of the Device
  // with that identifier, else of the first server Device with a
  // connection at `pms_ip` and `pms_port`; {} when none or on a failure.
  Json get_server_connections(const std::string& pms_identifier, const std::string& pms_ip, int pms_port = 32400,
                              bool include_https = true);
  // {created_at, updated_at, version} of this server in /pms/servers.xml; {}.
  Json get_server_times();
  // The wizard's list of servers: this machine's media server (when it
  // answers on the local probe) and the account's present, owned servers,
  // sorted by label, local first, then address; [] on a failure.
  Json discover(bool all_servers = false);
  // The downloads document of the channel ("beta": the Plex Pass one); {}
  // when there is no answer or it is no JSON object.
  Json get_plex_downloads(const std::string& update_channel);
  // The offered media server release (pms_download_info); {} on any failure.
  // Refreshes PMS_VERSION from the media server first.
  Json get_plex_update();
  // True when the account has an active Plex Pass subscription.
  bool get_plexpass_status();
  // One map per Device of /devices.xml; [] on a failure.
  Json get_devices_list();
  // The account details of the token's owner; nothing on a failure.
  std::optional<Json> get_plex_account_details();
  // The geolocation of an address; nothing for an invalid address (no
  // request) or on a failure.
  std::optional<Json> get_geoip_lookup(const std::string& ip_address);
  // The truth of the pong; nothing when the answer cannot be read.
  std::optional<bool> ping();
  // False when the account service rejects the token (401), true for any
  // other status, nothing when it does not answer.
  std::optional<bool> check_token();

  // The account's users: the owner, then the friends, each in document
  // order, with the server token and shared sections of this server's
  // shares; [] when any of the three answers cannot be read.
  Json get_full_users_list();
  // The sync items of a server's sync lists, filtered, and for a guest viewer
  // only his own; nothing when the sync lists cannot be read.
  std::optional<Json> get_synced_items(const SyncedItemsQuery& query = {});
  // True when the account service accepted the deletion of the sync item.
  bool delete_sync(const std::string& client_id, const std::string& sync_id);

 private:
  Answer request(HttpCall call);
  Answer get(const std::string& uri, const std::string& output_format);

  std::string token_;
  HTTPHandler request_handler_;
};

namespace plextv {

// The arguments of get_server_resources.
struct ServerResourcesQuery {
  bool return_presence = false;     // answer the Device's presence text (0 when it is not known)
  bool return_server = false;       // answer the resolved record, store nothing
  bool return_info = false;         // answer the record of the settings, no request
  Json overrides = Json::object();  // server-record fields over the settings (names in any case)
};

// Resolves the media server's record (name, version, platform, address,
// port, SSL, URL, identifier, Plex Pass, remote flag) from the settings and
// the account service. With return_info, return_presence or return_server
// answers what they name; otherwise stores every field as its setting,
// writes the configuration once and answers null.
Json get_server_resources(const ServerResourcesQuery& query = {});

// Puts {"notify_action": "on_tokenexpired"} on NOTIFY_QUEUE when the account
// service rejects PMS_TOKEN; nothing when it accepts it or does not answer.
void notify_token_expired();

// The number of a media server version text: version_to_tuple of the part
// before the first "-"; empty when it holds no number above zero.
std::vector<std::int64_t> server_version_number(const std::string& version);

}  // namespace plextv
}  // namespace vornix
