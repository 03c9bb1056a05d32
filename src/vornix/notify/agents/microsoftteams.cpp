/*
 * Turns a notification into an Adaptive Card and posts it to a Teams webhook. The card's body is a
 * list of blocks filled in display order: the subject if wanted, the text, then, for a media item,
 * a set of columns with poster and title and a row of link buttons. What goes in is decided by the
 * settings declared here and by whether a poster or link was found. The finished list is wrapped
 * twice, first as a card and then as the attachment of a message, before make_request() sends it.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "vornix/core/json.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"
#include "vornix/notify/agents/http_agent_support.h"

namespace vornix::agents {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

namespace {
// The values are factors as well as choices: the send multiplies them by 75 pixels, so Small is
// 75, Medium 150 and Large 225 high, and "0" drops the picture.
constexpr SelectOption kTeamsPosterSizes[] = {{"0", "None"}, {"1", "Small"}, {"2", "Medium"}, {"3", "Large"}};
}  // namespace

// The chat:: entries are shared declarations, so an edit to one of them is made outside this
// table. The keys have to stay the names that agent_notify() looks up; the default poster_size of
// 2 gives a picture 150 pixels high.
constexpr SettingDecl MICROSOFTTEAMS_SETTINGS[] = {
    {.key = "hook",
     .kind = SettingKind::text,
     .input_type = "token",
     .label = "Teams Webhook URL",
     .description = "Your Microsoft Teams incoming webhook URL.",
     .secret = true},
    chat::INCL_SUBJECT,
    chat::INCL_CARD_HOSTED,
    chat::INCL_DESCRIPTION,
    chat::INCL_PMSLINK,
    {.key = "poster_size",
     .kind = SettingKind::integer,
     .int_default = 2,
     .input_type = "select",
     .label = "Poster Size",
     .description = "Select the size of the poster on the info card.",
     .select_options = kTeamsPosterSizes},
    chat::MOVIE_PROVIDER,
    chat::TV_PROVIDER,
    chat::MUSIC_PROVIDER,
};

std::unique_ptr<Notifier> make_microsoftteams(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<MICROSOFTTEAMS>(agent, config);
}

// The action is left unnamed because the card does not depend on it. The result is that of the
// request.
bool MICROSOFTTEAMS::agent_notify(const std::string& subject, const std::string& body, const std::string&,
                                  const Json& kwargs) {
  const Json& c = config();
  Json blocks = Json::array();
  if (chat::flag(c, "incl_subject"))
    blocks.push_back({{"type", "TextBlock"}, {"size", "Large"}, {"weight", "Bolder"}, {"text", subject}});
  // Without "wrap" a text block stays on one line and longer text is cut off.
  blocks.push_back({{"type", "TextBlock"}, {"text", body}, {"wrap", true}});

  const Json parameters = chat::parameters_of(kwargs);
  // The switch alone is not enough: an event without a media type has nothing to describe, so it
  // gets the text blocks and neither columns nor buttons.
  if (chat::flag(c, "incl_card") && !json::str(parameters, "media_type").empty()) {
    const PrettyMetadata pretty(parameters);
    const std::string provider = agents::link_source(c, pretty.media_type());
    const std::string provider_link = pretty.get_provider_link(provider);
    const std::string poster_url = pretty.get_poster_url();
    const std::string title = pretty.get_title("\u00b7");
    // The select offers 0 to 3; a stored value beyond that is read as the
    // nearest size rather than as a height that cannot be represented.
    const std::int64_t poster_size = std::clamp<std::int64_t>(json::integer(c, "poster_size"), 0, 3);

    Json columns = Json::array();
    // Either an empty address or size 0 leaves the picture column out; the text column then stands
    // alone and stretches over the full width.
    if (!poster_url.empty() && poster_size != 0) {
      // A stored size of 3 gives "225px". As the size was clamped above, that is also the greatest
      // height, even for a stored 50.
      Json image = {{"type", "Image"},
                    {"url", poster_url},
                    {"altText", title},
                    {"size", "Large"},
                    {"height", std::to_string(75 * poster_size) + "px"}};
      columns.push_back({{"type", "Column"}, {"width", "auto"}, {"items", Json::array({std::move(image)})}});
    }
    // The title is put in unconditionally, so the text column has at least one block even when the
    // description is switched off.
    Json items = Json::array({{{"type", "TextBlock"}, {"weight", "Bolder"}, {"text", title}, {"wrap", true}}});
    if (chat::flag(c, "incl_description"))
      items.push_back({{"type", "TextBlock"},
                       {"text", pretty.get_description()},
                       {"size", "Small"},
                       {"spacing", "Small"},
                       {"wrap", true}});
    columns.push_back({{"type", "Column"}, {"width", "stretch"}, {"items", std::move(items)}});
    blocks.push_back({{"type", "ColumnSet"}, {"padding", "Default"}, {"spacing", "Large"}, {"columns", columns}});

    Json actions = Json::array();
    if (!provider_link.empty())
      actions.push_back({{"type", "Action.OpenUrl"},
                         {"title", "View on " + PrettyMetadata::get_provider_name(provider)},
                         {"url", provider_link}});
    if (chat::flag(c, "incl_pmslink"))
      actions.push_back({{"type", "Action.OpenUrl"}, {"title", "View on Plex"}, {"url", pretty.get_plex_url()}});
    // The button row is added only when it has a button, so a card without links carries no empty
    // ActionSet.
    if (!actions.empty()) blocks.push_back({{"type", "ActionSet"}, {"actions", std::move(actions)}});
  }

  // Blocks are moved in here, so a further block has to be pushed before this point.
  Json content = {{"$schema", std::string(ADAPTIVE_CARD_SCHEMA)},
                  {"type", "AdaptiveCard"},
                  {"version", "1.4"},
                  {"body", std::move(blocks)}};
  // The content type of the attachment tells Teams to read its content as an Adaptive Card.
  Json data = {
      {"type", "message"},
      {"attachments",
       Json::array({{{"contentType", "application/vnd.microsoft.card.adaptive"}, {"content", std::move(content)}}})}};

  request::Options options;
  options.headers = {{"Content-type", "application/json"}};
  options.json = std::move(data);
  return make_request(json::str(c, "hook"), "POST", std::move(options));
}

// The base class builds the options first; the provider choices are then worked into that result.
Json MICROSOFTTEAMS::_return_config_options() {
  return chat::with_provider_options(Notifier::_return_config_options());
}

}  // namespace vornix::agents
