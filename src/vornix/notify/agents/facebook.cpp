/*
 * Gets a Graph API token by OAuth and posts notifications to a group's feed. The login runs in
 * steps: _get_authorization stores the app's values and returns the dialog address,
 * _get_credentials trades the returned code for a token and clears those values, and collect_token
 * hands the token out. These steps share one global record under a mutex, so it holds one login at
 * a time. Posting is separate and takes its token and group from the agent's config. Graph calls
 * go through GraphApi::call, which reports failures as GraphError for the caller to log.
 */
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/core/http_transport.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"
#include "vornix/notify/agents/http_agent_support.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// Posting reads access_token and group_id from here. The app ID, app secret and redirect address
// reach the login as arguments of _get_authorization, not through the agent's config.
constexpr SettingDecl FACEBOOK_SETTINGS[] = {
    {.key = "redirect_uri",
     .kind = SettingKind::text,
     .label = "OAuth Redirect URI",
     .description = "Fill in this address for the Valid OAuth redirect URIs of your Facebook App."},
    {.key = "app_id",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Facebook App ID",
     .description = "Your Facebook app ID.",
     .secret = true},
    {.key = "app_secret",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Facebook App Secret",
     .description = "Your Facebook app secret.",
     .secret = true},
    {.key = "facebook_auth",
     .kind = SettingKind::form,
     .text_default = "Request Authorization",
     .input_type = "button",
     .label = "Request Authorization",
     .description = "Request Facebook authorization. (Ensure you allow the browser pop-up)."},
    {.key = "access_token",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Facebook Access Token",
     .description = "Your Facebook access token. Automatically filled in after requesting authorization.",
     .secret = true},
    {.key = "group_id",
     .kind = SettingKind::text,
     .label = "Facebook Group ID",
     .description = "Your Facebook Group ID."},
    chat::INCL_SUBJECT,
    chat::INCL_CARD_HOSTED,
    chat::MOVIE_PROVIDER,
    chat::TV_PROVIDER,
    chat::MUSIC_PROVIDER,
};

std::unique_ptr<Notifier> make_facebook(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<FACEBOOK>(agent, config);
}

namespace {

// ---- The Graph API client ----
// Facebook has moved these before; every address the client uses is here.
constexpr std::string_view kGraphDialogPath = "/dialog/oauth";       // on Service::facebook_dialog
// Serves both exchanges: the code for a first token, and that token for an extended one.
constexpr std::string_view kGraphTokenPath = "/oauth/access_token";  // on Service::facebook_graph
// The scope asked for in the dialog; put_object needs it to write to a group's feed.
constexpr std::string_view kGraphPermissions = "publish_to_groups";

// The version goes between host and path, so path must begin with its own slash.
std::string graph_address(Service service, std::string_view path) {
  return service_urls::base(service) + "/v" + std::string(FACEBOOK::GRAPH_VERSION) + std::string(path);
}

// A failed Graph API call, with the service's own message when it sent one.
class GraphError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A thin client around one access token. The token may be empty for access_token_from_code, which
// does not use it; extend_access_token and put_object send it.
class GraphApi {
 public:
  explicit GraphApi(std::string access_token = "") : access_token_(std::move(access_token)) {}

  // Only builds the address for the user's browser and sends nothing. The state is left out when
  // empty, and an address that cannot be built comes back as an empty string, not as an exception.
  static std::string auth_url(const std::string& app_id, const std::string& redirect_uri, const std::string& state) {
    std::vector<std::pair<std::string, std::string>> query = {
        {"client_id", app_id}, {"redirect_uri", redirect_uri}, {"scope", std::string(kGraphPermissions)}};
    if (!state.empty()) query.emplace_back("state", state);
    return http_transport::build_url(graph_address(Service::facebook_dialog, kGraphDialogPath), query).value_or("");
  }

  // The redirect address must be the same one the dialog was opened with, since OAuth compares the
  // two. That is why it is kept from _get_authorization until this call.
  std::string access_token_from_code(const std::string& code, const std::string& redirect_uri,
                                     const std::string& app_id, const std::string& app_secret) const {
    request::Options options;
    options.params = {
        {"client_id", app_id}, {"redirect_uri", redirect_uri}, {"client_secret", app_secret}, {"code", code}};
    return token_of(call(graph_address(Service::facebook_graph, kGraphTokenPath), std::move(options)));
  }

  // Trades the token held by this object for an extended one. The object keeps its old token; the
  // new one is only returned.
  std::string extend_access_token(const std::string& app_id, const std::string& app_secret) const {
    request::Options options;
    options.params = {{"grant_type", "fb_exchange_token"},
                      {"client_id", app_id},
                      {"client_secret", app_secret},
                      {"fb_exchange_token", access_token_}};
    return token_of(call(graph_address(Service::facebook_graph, kGraphTokenPath), std::move(options)));
  }

  // Posts `values` to the connection of a parent object ("{group}/feed").
  Json put_object(const std::string& parent_id, const std::string& connection, const Json& values) const {
    request::Options options;
    options.method = "post";
    // Each value is sent as a form field in text form, so a nested value would arrive as text.
    for (const auto& [key, value] : values.items()) options.data.emplace_back(key, json::to_text(value));
    // In the body, not the address: the token stays out of any logged address.
    options.data.emplace_back("access_token", access_token_);
    return call(graph_address(Service::facebook_graph, "/" + http_transport::quote(parent_id) + "/" + connection),
                std::move(options));
  }

 private:
  // The single way out to the service. A thrown exception, a missing response, an error object in
  // the body and a bad status all end as GraphError, so callers need one catch.
  static Json call(const std::string& url, request::Options options) {
    request::Response2 r;
    try {
      r = request::request_response2(url, options);
    } catch (const std::exception& e) {
      throw GraphError(e.what());
    }
    if (!r.response) throw GraphError(r.error.value_or("No answer from the Graph API."));
    const Json answer = json::parse_or_null(r.response->body);
    // The body is checked before the status because the service's own message explains more than a
    // status line, and so an error object sent with a success status is caught too.
    const Json& error = json::field(answer, "error");
    if (error.is_object()) {
      std::string message = json::str(error, "message");
      // An error without a message is shown whole. The replace handler keeps dump from throwing on
      // invalid UTF-8.
      if (message.empty()) message = error.dump(-1, ' ', false, Json::error_handler_t::replace);
      throw GraphError(message);
    }
    // Reached when the body holds no error object. The transport's own error comes first, else a
    // status such as 404 gives "[404] " and the reason.
    if (r.response->status >= 400 || r.error)
      throw GraphError(r.error.value_or("[" + std::to_string(r.response->status) + "] " + r.response->reason));
    return answer;
  }

  // An answer without a token counts as a failure, so the login cannot go on with an empty one.
  static std::string token_of(const Json& answer) {
    std::string token = json::str(answer, "access_token");
    if (token.empty()) throw GraphError("The answer holds no access token.");
    return token;
  }

  std::string access_token_;
};

// ---- The authorization values (web threads read and clear them) ----
std::mutex g_facebook_mu;
// Guarded by the mutex above. The token reads "temp" while a login is pending, then holds the new
// token, or is empty after a failure or once collected.
FacebookAuthorization g_facebook_auth;

// An empty text is refused explicitly, since all_of is true for an empty range.
bool facebook_all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The secret is masked first, before anything later can log it. Storing "temp" tells collect_token
// that the login is still pending, and the stored values wait for _get_credentials.
std::string FACEBOOK::_get_authorization(const std::string& app_id, const std::string& app_secret,
                                         const std::string& redirect_uri, const std::string& state) {
  logger::add_mask_words({app_secret});
  {
    std::lock_guard lock(g_facebook_mu);
    g_facebook_auth.app_id = app_id;
    g_facebook_auth.app_secret = app_secret;
    g_facebook_auth.redirect_uri = redirect_uri;
    g_facebook_auth.token = "temp";
  }
  return GraphApi::auth_url(app_id, redirect_uri, state);
}

std::string FACEBOOK::_get_credentials(const std::string& code) {
  logger::info("Kestrune Notifiers :: Requesting access token from {}.", "Facebook");
  // Works on a copy, so the lock is not held during the two network calls and other threads can
  // still ask for the state.
  FacebookAuthorization pending = authorization();
  std::string token;
  try {
    const std::string short_lived =
        GraphApi().access_token_from_code(code, pending.redirect_uri, pending.app_id, pending.app_secret);
    // Each token is masked as soon as it is known, before the next request could put it in a log.
    logger::add_mask_words({short_lived});
    token = GraphApi(short_lived).extend_access_token(pending.app_id, pending.app_secret);
    logger::add_mask_words({token});
  } catch (const GraphError& e) {
    logger::error("Kestrune Notifiers :: Error requesting {} access token: {}", "Facebook", e.what());
    token.clear();
  }
  // Success and failure end alike: the token, empty on failure, replaces "temp" so that waiting
  // stops, and the app's values are wiped. Another attempt must start again at _get_authorization.
  std::lock_guard lock(g_facebook_mu);
  g_facebook_auth.token = token;
  g_facebook_auth.app_id.clear();
  g_facebook_auth.app_secret.clear();
  g_facebook_auth.redirect_uri.clear();
  return g_facebook_auth.token;
}

// Returns a copy, which the caller can read without the lock. While a login is pending it includes
// the app secret.
FacebookAuthorization FACEBOOK::authorization() {
  std::lock_guard lock(g_facebook_mu);
  return g_facebook_auth;
}

// May be called repeatedly while a login runs: "temp" is returned and left in place. A finished
// token is returned once and cleared in the same locked step, so two callers cannot both get it.
// Empty means that the login failed or there is nothing to collect.
std::string FACEBOOK::collect_token() {
  std::lock_guard lock(g_facebook_mu);
  if (g_facebook_auth.token == "temp") return g_facebook_auth.token;
  return std::exchange(g_facebook_auth.token, std::string());
}

bool FACEBOOK::_post_facebook(const Json& post) {
  const std::string group_id = json::str(config(), "group_id");
  if (group_id.empty()) {
    logger::error("Kestrune Notifiers :: Error sending {0} post: No {0} Group ID provided.", NAME());
    return false;
  }
  // The ID becomes part of the request path, so anything but digits is refused before a request is
  // made.
  if (!facebook_all_digits(group_id)) {
    logger::error("Kestrune Notifiers :: Error sending {0} post: The {0} Group ID must be all digits.", NAME());
    return false;
  }
  try {
    GraphApi(json::str(config(), "access_token")).put_object(group_id, "feed", post);
  } catch (const GraphError& e) {
    logger::error("Kestrune Notifiers :: Error sending {} post: {}", NAME(), e.what());
    return false;
  }
  logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
  return true;
}

bool FACEBOOK::agent_notify(const std::string& subject, const std::string& body, const std::string&,
                            const Json& kwargs) {
  const Json& c = config();
  Json post = {{"message", chat::join_text(c, subject, body, "\r\n")}};
  const Json parameters = chat::parameters_of(kwargs);
  // The link is added only when cards are on, the notification names a media type and a provider
  // link is found. Otherwise the post goes out with its message alone.
  if (chat::flag(c, "incl_card") && !json::str(parameters, "media_type").empty()) {
    const PrettyMetadata pretty(parameters);
    if (std::string link = pretty.get_provider_link(agents::link_source(c, pretty.media_type())); !link.empty())
      post["link"] = std::move(link);
  }
  return _post_facebook(post);
}

Json FACEBOOK::_return_config_options() { return chat::with_provider_options(Notifier::_return_config_options()); }

}  // namespace vornix::agents
