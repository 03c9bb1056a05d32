// Zapier: the notification as JSON to a Zapier webhook.
#include "vornix/notify/agents/zapier.h"

#include "vornix/core/common.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/http_agent_support.h"

namespace vornix::agents {

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// The sample item: addresses to show only, never requested.
constexpr std::string_view kZapierSampleImdbTitle = "/title/tt0133093/";
// The key holds the path /library/metadata/1 with its slashes percent-encoded, as it is a query
// value.
constexpr std::string_view kZapierSamplePlexItem = "#!/server/sample/details?key=%2Flibrary%2Fmetadata%2F1";

}  // namespace

bool ZAPIER::agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                          const Json& kwargs) {
  // These three fields are sent with each notification. The poster, provider and player links join
  // them only when there is a media type.
  Json values = {{"subject", subject}, {"body", body}, {"action", action}};
  const PrettyMetadata pretty(parameters_of(kwargs));
  if (!pretty.media_type().empty()) {
    // The provider depends on the media type. Name and link are both taken from this one choice,
    // so they cannot disagree.
    const std::string provider = link_source(config(), pretty.media_type());
    values["poster_url"] = pretty.get_poster_url();
    values["provider_name"] = PrettyMetadata::get_provider_name(provider);
    values["provider_link"] = pretty.get_provider_link(provider);
    values["plex_url"] = pretty.get_plex_url();
  }
  request::Options options;
  options.headers = {{"Content-type", "application/json"}};
  // `values` is moved from here on and must not be read again, so fields have to be added above.
  options.json = std::move(values);
  return make_request(json::str(config(), "hook"), "POST", std::move(options));
}

// The sample has the same seven keys as a notification with a media type, so the test step sees
// each field that agent_notify() can send. A field added there needs a counterpart here. Hook and
// method match the real send too.
bool ZAPIER::_test_hook() {
  request::Options options;
  options.headers = {{"Content-type", "application/json"}};
  options.json = Json{{"subject", "Subject"},
                      {"body", "Body"},
                      {"action", "Action"},
                      {"poster_url", common::ONLINE_POSTER_THUMB()},
                      {"provider_name", "Provider Name"},
                      {"provider_link", service_urls::base(Service::imdb_web) + std::string(kZapierSampleImdbTitle)},
                      {"plex_url", service_urls::base(Service::plex_web_app) + std::string(kZapierSamplePlexItem)}};
  return make_request(json::str(config(), "hook"), "POST", std::move(options));
}

Json ZAPIER::_return_config_options() {
  // The base class builds the list first; the link source choices are then worked into that same
  // list, using the agent's name.
  Json options = Notifier::_return_config_options();
  add_link_source_choices(options, agent().name);
  return options;
}

extern const SettingDecl ZAPIER_SETTINGS[5] = {
    {.key = "hook",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Zapier Webhook URL",
     .description = "Your Zapier webhook address.",
     .secret = true},
    {.key = "test_hook",
     .kind = SettingKind::form,
     .text_default = "Send Test Data",
     .input_type = "button",
     .label = "Test Zapier Webhook",
     .description = "Send test data to the webhook while Zapier's test step waits for it."},
    MOVIE_PROVIDER,
    TV_PROVIDER,
    MUSIC_PROVIDER,
};

std::unique_ptr<Notifier> make_zapier(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<ZAPIER>(agent, config);
}

}  // namespace vornix::agents
