// The media server set-up routes of the settings page: the server's
// identifier and websocket test, its record and preferences, the token
// check, the downloads, manual backups, the configuration, scheduler and
// queue fragments, and new API keys.
#include <openssl/rand.h>

#include <mutex>
#include <pugixml.hpp>
#include <stdexcept>

#include "vornix/activity/activity_sched.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/config.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/state.h"
#include "vornix/notify/newsletter_handler_schedule.h"
#include "vornix/pms/http_handler.h"
#include "vornix/pms/plextv.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/settings.h"

namespace vornix::web::settings {

namespace {

// Guards g_random and is also held while a replacement source runs, so such a source is called by
// one thread at a time. It must not call set_random_source itself: this mutex is not recursive and
// the call would block for ever.
std::mutex g_random_mu;
// Empty means random_bytes draws from OpenSSL.
std::optional<RandomSource> g_random;

// A replacement source's answer is returned as it comes, with no check of its length, so a test
// source decides the length of the key made from it. Without one, the bytes come from RAND_bytes
// outside the lock.
std::string random_bytes(std::size_t count) {
  {
    std::lock_guard g(g_random_mu);
    if (g_random) return (*g_random)(count);
  }
  // The string is sized first because RAND_bytes writes straight into its buffer and does not grow
  // it.
  std::string out(count, '\0');
  // RAND_bytes answers 1 only on success. Any other result throws, so a key is not built from the
  // zero bytes the buffer started with.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("no random source for an API key");
  return out;
}

// Turns standard Base64 into the URL-safe alphabet and drops the padding. The 24 bytes of an API
// key are a multiple of 3, so they give 32 characters and no padding; 16 bytes would give 24
// characters with two '=' to strip, leaving 22.
std::string urlsafe_base64(std::string_view bytes) {
  std::string out = helpers::base64str(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::optional<std::string> arg_text(const Call& call, std::string_view name) { return call.arg(name); }

// The fallback stands in only for an argument that is absent. One that is present but empty goes
// to bool_true like any other text.
bool arg_true(const Call& call, std::string_view name, bool fallback = false) {
  const auto v = call.arg(name);
  return v ? helpers::bool_true(Json(*v)) : fallback;
}

std::string host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// A host and port that only name a server: an address or a host name, and a
// port number. Anything else could steer the request elsewhere.
bool plain_host_port(const std::string& host, const std::string& port) {
  // The limit of five characters, with the digit test below, keeps std::stoi from throwing: the
  // largest text that gets through is "99999", which fits an int.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  const int number = std::stoi(port);
  // Five digits can still be out of range: "70000" and "0" pass the tests above and are refused
  // here.
  if (number < 1 || number > 65535) return false;
  return helpers::is_valid_ip(host).has_value() || helpers::is_hostname(host);
}

// The identifier of a published server at this address and port.
std::optional<std::string> published_identifier(const std::string& host, const std::string& port) {
  // An answer that is not a list counts as no match, so the caller goes on to ask the server
  // itself.
  const Json servers = PlexTV().discover();
  if (!servers.is_array()) return std::nullopt;
  std::string resolved;
  // The host name is looked up at most once, and only when an entry has the right port but another
  // address. A list without such an entry costs no lookup.
  bool looked_up = false;
  for (const auto& server : servers) {
    // Ports are compared as text, so "032400" does not match an entry with "32400".
    if (json::str(server, "port") != port) continue;
    const std::string ip = json::str(server, "ip");
    if (ip == host) return json::str(server, "clientIdentifier");
    if (!looked_up) {
      resolved = helpers::get_ip(host);
      looked_up = true;
    }
    // A failed lookup leaves resolved empty. Without the first test it would equal an entry whose
    // address is empty and return the wrong server's identifier.
    if (!resolved.empty() && ip == resolved) return json::str(server, "clientIdentifier");
  }
  return std::nullopt;
}

// The machine identifier the server itself gives on "/identity" (no token,
// any certificate).
std::optional<std::string> asked_identifier(const std::string& host, const std::string& port, bool ssl) {
  const std::string base = std::string(ssl ? "https" : "http") + "://" + host_for_url(host) + ":" + port;
  const auto timeout = static_cast<int>(CONFIG->get_int("PMS_TIMEOUT"));
  // A PMS_TIMEOUT of zero or less is replaced by 15.
  HTTPHandler handler({base}, {}, "", timeout > 0 ? timeout : 15, false);
  HttpCall request;
  request.uri = "/identity";
  request.output_format = "xml";
  request.no_token = true;
  const auto answer = handler.make_request(request);
  // A failed request and an answer that did not parse as XML both end as "no identifier".
  if (!answer || !answer->xml) return std::nullopt;
  // find_node searches the whole tree, so the element need not be the document's first child.
  const pugi::xml_node container = answer->xml->find_node(
      [](const pugi::xml_node& node) { return std::string_view(node.name()) == "MediaContainer"; });
  // When no element or attribute was found, pugixml hands back null handles whose text is "", so
  // one test for empty covers a missing element, a missing attribute and a blank value.
  const std::string id = container.attribute("machineIdentifier").as_string();
  if (id.empty()) return std::nullopt;
  return id;
}

// "ws[s]://host[:port][/path]" as a websocket target.
std::optional<web_socket::Target> websocket_target(const std::string& url) {
  web_socket::Target t;
  std::string rest;
  if (url.starts_with("wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return std::nullopt;
  }
  const auto slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as host and port.
  std::string hostport = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  // A bracketed IPv6 host is cut at its closing bracket, because its own colons would mislead the
  // search for the port: "[::1]:32400" gives host "::1" and port "32400". A missing closing
  // bracket makes the address invalid.
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string::npos) return std::nullopt;
    t.host = hostport.substr(1, close - 1);
    t.port = close + 1 < hostport.size() && hostport[close + 1] == ':' ? hostport.substr(close + 2) : "";
  } else {
    const auto colon = hostport.rfind(':');
    // With no colon the position is npos, so the whole text is the host and the port is left for
    // the default below.
    t.host = hostport.substr(0, colon);
    t.port = colon == std::string::npos ? "" : hostport.substr(colon + 1);
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.empty()) return std::nullopt;
  t.address = url;
  return t;
}

// Opens a real websocket to the server's notification address and reports whether that worked. The
// ssl argument only changes the wording of the first log line; whether TLS is used follows from
// the scheme of the URL.
bool test_websocket(const std::string& url, bool ssl) {
  std::string ws_url = url;
  if (const auto at = ws_url.find("http"); at != std::string::npos) ws_url.replace(at, 4, "ws");
  ws_url += "/:/websockets/notifications";
  logger::debug("Testing {}websocket connection...", ssl ? "secure " : "");
  auto target = websocket_target(ws_url);
  // This text is logged when the address does not parse; otherwise open is given the same string
  // to report its own failure in.
  std::string error = "invalid websocket address";
  if (target) {
    target->token = CONFIG->get_str("PMS_TOKEN");
    // The certificate is verified only for a TLS target, and then only if the setting asks for it.
    target->verify = target->tls && CONFIG->get_bool("VERIFY_SSL_CERT");
    target->word = target->tls ? "secure " : "";
    const auto timeout = static_cast<int>(CONFIG->get_int("PMS_TIMEOUT"));
    // A timeout of zero or less keeps the default of Target.
    if (timeout > 0) target->timeout_seconds = timeout;
    if (auto connection = web_socket::Connection::open(*target, error)) {
      // Opening the connection is the whole test. What is read after the close is dropped, so a
      // failure there does not turn the result into an error.
      connection->close();
      web_socket::Connection::Failure failure{};
      std::string ignored;
      (void)connection->receive(failure, ignored);
      logger::debug("Websocket connection test successful.");
      return true;
    }
  }
  logger::error("Websocket connection test failed: {}", error);
  return false;
}

// The server-record fields of a form, for the resource lookup.
Json posted_server(const Call& call) {
  // A field absent from the form is left out rather than sent as empty text, so the lookup can
  // tell "not given" from "given as blank".
  Json overrides = Json::object();
  for (const char* name : {"pms_ip", "pms_port", "pms_ssl", "pms_url_manual", "pms_identifier"})
    if (auto v = call.arg(name)) overrides[name] = *v;
  return overrides;
}

// Finds an identifier in three steps, stopping at the first that gives one: the posted value, the
// list of published servers, then the server's own "/identity" page. With get_url it also resolves
// the server's URL, and with test_websocket it tries a websocket on that URL.
Json server_id(const Call& call) {
  const std::string host = arg_text(call, "hostname").value_or("");
  const std::string port = arg_text(call, "port").value_or("");
  std::string identifier = arg_text(call, "identifier").value_or("");
  const bool ssl = arg_true(call, "ssl");
  // Guards both lookups below: a host or port that fails the check reaches neither, and the answer
  // is a null identifier unless one was posted.
  const bool plain = plain_host_port(host, port);
  if (identifier.empty() && plain) identifier = published_identifier(host, port).value_or("");
  if (identifier.empty() && plain) identifier = asked_identifier(host, port, ssl).value_or("");
  if (identifier.empty()) {
    logger::warning("Unable to retrieve the PMS identifier.");
    return {{"identifier", nullptr}};
  }
  Json out{{"identifier", identifier}};
  if (arg_true(call, "get_url")) {
    plextv::ServerResourcesQuery query;
    query.return_server = true;
    // The overrides use the posted address and the identifier just found, with the two switches
    // turned into 1 or 0.
    query.overrides = {{"pms_ip", host},
                       {"pms_port", port},
                       {"pms_ssl", ssl ? 1 : 0},
                       {"pms_url_manual", helpers::bool_true(Json(arg_text(call, "manual").value_or("0"))) ? 1 : 0},
                       {"pms_identifier", identifier}};
    const Json server = plextv::get_server_resources(query);
    const std::string url = json::str(server, "pms_url");
    out["url"] = url;
    // Null means the websocket was not tested. False covers a failed test and also a test asked
    // for when no URL was found.
    out["ws"] = nullptr;
    if (arg_true(call, "test_websocket")) out["ws"] = !url.empty() && test_websocket(url, ssl);
  }
  return out;
}

// A job without a next run gives an empty text.
std::string local_time(const std::optional<clock::WallTime>& when) {
  if (!when) return "";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when->time_since_epoch()).count();
  return helpers::timestamp_to_YMDHMS(seconds, true);
}

// Shared by the three schedulers below, so each job has the same three fields wherever it is
// listed.
Json job_rows(const Scheduler& sched) {
  Json rows = Json::array();
  for (const auto& job : sched.get_jobs())
    rows.push_back({{"id", job.id}, {"trigger", job.trigger}, {"next_run", local_time(job.next_run)}});
  return rows;
}

// SCHED_LOCK is held while the jobs are read, which keeps code that takes the same lock from
// replacing SCHED halfway through. No scheduler gives an empty list.
Json main_jobs() {
  std::lock_guard g(SCHED_LOCK);
  return SCHED ? job_rows(*SCHED) : Json::array();
}

// The scheduler is fetched once into a local, so the null test and the walk concern the same one.
Json activity_jobs() {
  const auto sched = activity::activity_sched();
  return sched ? job_rows(*sched) : Json::array();
}

Json newsletter_jobs() {
  const auto sched = newsletter_handler::newsletter_sched();
  return sched ? job_rows(*sched) : Json::array();
}

// Turns a std::exception from the backup into a logged error and false, so the route can answer
// with its own failure message. The result is a JSON boolean, which the callers read back with
// get<bool>().
Json backup(const char* what, bool (*make)(bool, bool)) {
  bool ok = false;
  try {
    ok = make(false, false);
  } catch (const std::exception& e) {
    logger::error("Unable to back up the {}: {}", what, e.what());
  }
  return ok;
}

// Sets only the name, handler and JSON output. Rows that need more, such as post_only or
// api_names, are changed by the caller before they are moved into the list.
Route json_row(std::string name, Handler handler) {
  Route r;
  r.name = std::move(name);
  r.handler = std::move(handler);
  r.output = Output::json;
  return r;
}

// Leaves the output kind at the default of Route.
Route page_row(std::string name, Handler handler) {
  Route r;
  r.name = std::move(name);
  r.handler = std::move(handler);
  return r;
}

}  // namespace

// An empty optional brings OpenSSL back. The call waits for a draw from a replacement source that
// is still under way.
void set_random_source(std::optional<RandomSource> source) {
  std::lock_guard g(g_random_mu);
  g_random = std::move(source);
}

// Draws keys until one is neither the current API_KEY nor a known device token. The key is only
// returned here; API_KEY itself is not changed.
std::string generate_api_key(bool device) {
  const auto hooks = api2::companion_hooks();
  const std::string current = CONFIG->get_str("API_KEY");
  std::string key;
  // A repeating source would loop for ever; a real one never repeats.
  for (int draws = 0;; ++draws) {
    // After 1000 refused draws the next pass throws, which ends a test source that returns the
    // same bytes each time.
    if (draws == 1000) throw std::runtime_error("the random source keeps repeating");
    key = urlsafe_base64(random_bytes(24));
    if (key.empty() || key == current) continue;
    // Without the hook the device test is skipped and only API_KEY is compared.
    if (hooks.device_by_token && hooks.device_by_token(key)) continue;
    break;
  }
  // The key is masked before it is handed to the hook or the caller, so that later log lines do
  // not show it.
  logger::add_mask_words({key});
  logger::info("New API key generated.");
  if (device && hooks.add_temp_device_token) hooks.add_temp_device_token(key);
  return key;
}

std::vector<Route> server_setup_rows() {
  std::vector<Route> out;

  Route token = json_row("check_pms_token", [](const Call&) -> Reply {
    Response res;
    res.content_type = "application/json";
    // The body is the same for each outcome; the status carries the verdict.
    res.body = "null";
    // Only a definite "not valid" gives 401. A check that returned no verdict keeps the default
    // status.
    if (const auto valid = PlexTV().check_token(); valid && !*valid) res.status = 401;
    return res;
  });
  token.output = Output::raw;
  out.push_back(std::move(token));

  Route downloads = json_row("get_pms_downloads", [](const Call& call) -> Reply {
    // Dereferencing relies on the argument being there, which is why the row lists it as required
    // below. If it is taken off that list, this line needs a test of its own.
    return PlexTV().get_plex_downloads(*call.arg("update_channel"));
  });
  downloads.required = {"update_channel"};
  out.push_back(std::move(downloads));

  out.push_back(json_row("get_server_resources", [](const Call& call) -> Reply {
    plextv::ServerResourcesQuery query;
    query.return_server = true;
    query.overrides = posted_server(call);
    return plextv::get_server_resources(query);
  }));

  Route config_backup = json_row("backup_config", [](const Call&) -> Reply {
    if (backup("configuration", config::make_backup).get<bool>())
      return Json{{"result", "success"}, {"message", "Config backup successful."}};
    return Json{{"result", "error"}, {"message", "Config backup failed."}};
  });
  // The backup writes a file, so a plain GET must not start one.
  config_backup.post_only = true;
  out.push_back(std::move(config_backup));

  Route db_backup = json_row("backup_db", [](const Call&) -> Reply {
    if (backup("database", database::make_backup).get<bool>())
      return Json{{"result", "success"}, {"message", "Database backup successful."}};
    return Json{{"result", "error"}, {"message", "Database backup failed."}};
  });
  db_backup.post_only = true;
  out.push_back(std::move(db_backup));

  out.push_back(page_row("get_configuration_table", [](const Call&) -> Reply {
    const Json paths{{"config_file", CONFIG->filename()},
                     {"db_file", DB_FILE},
                     {"log_dir", CONFIG->get_str("LOG_DIR")},
                     {"backup_dir", CONFIG->get_str("BACKUP_DIR")},
                     {"cache_dir", CONFIG->get_str("CACHE_DIR")},
                     {"export_dir", CONFIG->get_str("EXPORT_DIR")},
                     {"newsletter_dir", CONFIG->get_str("NEWSLETTER_DIR")}};
    return Json(serve_template("configuration_table.html", {{"kestrune_info", get_kestrune_info()}, {"paths", paths}}));
  }));

  out.push_back(page_row("get_scheduler_table", [](const Call&) -> Reply {
    // The job lists are gathered one after another, each from its own scheduler, so the table is
    // not a snapshot of a single moment.
    const Json schedulers = Json::array({{{"name", "main"}, {"jobs", main_jobs()}},
                                         {{"name", "activity"}, {"jobs", activity_jobs()}},
                                         {{"name", "newsletter"}, {"jobs", newsletter_jobs()}}});
    return Json(serve_template("scheduler_table.html", {{"schedulers", schedulers}}));
  }));

  out.push_back(page_row("get_queue_modal", [](const Call& call) -> Reply {
    const std::string queue = call.arg("queue").value_or("");
    Json values{{"queue", queue}};
    // "notify" is a plain queue and shows only its length, while the other three show job lists.
    // An unknown or missing name renders with neither depth nor jobs.
    if (queue == "notify")
      values["depth"] = NOTIFY_QUEUE.size();
    else if (queue == "main")
      values["jobs"] = main_jobs();
    else if (queue == "activity")
      values["jobs"] = activity_jobs();
    else if (queue == "newsletter")
      values["jobs"] = newsletter_jobs();
    return Json(serve_template("queue_modal.html", values));
  }));

  out.push_back(json_row("get_server_update_params", [](const Call&) -> Reply {
    std::string platform = CONFIG->get_str("PMS_PLATFORM");
    // Only this one platform name is changed for the page; the stored setting stays as it is.
    if (platform == "MacOSX") platform = "Mac";
    return Json{{"plexpass", PlexTV().get_plexpass_status()},
                {"pms_platform", platform},
                {"pms_update_channel", CONFIG->get_str("PMS_UPDATE_CHANNEL")},
                {"pms_update_distro", CONFIG->get_str("PMS_UPDATE_DISTRO")},
                {"pms_update_distro_build", CONFIG->get_str("PMS_UPDATE_DISTRO_BUILD")}};
  }));

  // POST only on the web: it sends PMS_TOKEN to the host it is given, so a
  // lured link must not run it past the CSRF check.
  Route id = json_row("get_server_id", [](const Call& call) -> Reply { return server_id(call); });
  id.post_only = true;
  id.api_names = {"get_server_id"};
  id.api_help = api2::help_text("Get the PMS server identifier.",
                                {"hostname (str):     'localhost' or '192.160.0.10'", "port (int):         32400"},
                                {"ssl (int):          0 or 1"},
                                "json:\n    {\"identifier\": \"08u2phnlkdshf890bhdlksghnljsahgleikjfg9t\"}");
  out.push_back(std::move(id));

  Route info = json_row("get_server_info", [](const Call&) -> Reply {
    plextv::ServerResourcesQuery query;
    // No overrides are set here, unlike in get_server_resources above, so nothing from the request
    // affects the lookup.
    query.return_info = true;
    return plextv::get_server_resources(query);
  });
  info.api_names = {"get_server_info"};
  info.api_help = api2::help_text("Get the PMS server information.", {}, {},
                                  "json:\n    {\"pms_identifier\": \"08u2phnlkdshf890bhdlksghnljsahgleikjfg9t\",\n"
                                  "     \"pms_ip\": \"10.10.10.1\",\n"
                                  "     \"pms_name\": \"Media-Server\",\n     \"pms_platform\": \"Windows\",\n"
                                  "     \"pms_plexpass\": 1,\n     \"pms_port\": 32400,\n     \"pms_ssl\": 0,\n"
                                  "     \"pms_url\": \"http://10.10.10.1:32400\",\n     \"pms_url_manual\": 0,\n"
                                  "     \"pms_version\": \"1.20.0.3133-fede5bdc7\"\n     }");
  out.push_back(std::move(info));

  Route pref = json_row("get_server_pref", [](const Call& call) -> Reply {
    std::string value;
    // A missing argument, a failed read and a preference with an empty value all end as "", which
    // is logged and answered with an empty body.
    if (auto name = call.arg("pref")) value = PmsConnect().get_server_pref(*name).value_or("");
    if (value.empty()) logger::warning("Unable to retrieve data for get_server_pref.");
    Response res;
    res.content_type = "text/plain;charset=utf-8";
    res.body = value;
    return res;
  });
  // The handler builds its own plain text response, so the value is not wrapped as JSON.
  pref.output = Output::raw;
  pref.api_names = {"get_server_pref"};
  pref.api_help = api2::help_text("Get a specified PMS server preference.", {"pref (str):         Name of preference"},
                                  {}, "string:    Value of preference");
  out.push_back(std::move(pref));

  Route key = json_row("generate_api_key",
                       [](const Call& call) -> Reply { return Json(generate_api_key(arg_true(call, "device"))); });
  // A call can register a device token, so it has to be a POST.
  key.post_only = true;
  out.push_back(std::move(key));

  return out;
}

}  // namespace vornix::web::settings
