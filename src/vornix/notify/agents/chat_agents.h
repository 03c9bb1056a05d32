// The chat and social agents: Discord, Slack and Microsoft Teams through the
// webhook address the user pastes in, Telegram and GroupMe through their bot
// interfaces, a Facebook group's feed and Twitter. Each class lives in its
// own file of this folder; the small text rules they share are here.
//
// An agent object is built for one send and never shared between threads.
// The Facebook authorization values are process-wide and guarded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vornix/core/json.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

class DISCORD : public Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
  Json _return_config_options() override;
};

class SLACK : public Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
  Json _return_config_options() override;
};

class MICROSOFTTEAMS : public Notifier {
 public:
  // Written into every card as its schema; never requested.
  static constexpr std::string_view ADAPTIVE_CARD_SCHEMA = "http://adaptivecards.io/schemas/adaptive-card.json";

  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
  Json _return_config_options() override;
};

class TELEGRAM : public Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
};

class GROUPME : public Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
};

// The four authorization values of one Facebook authorization: idle (all
// empty), pending (`token` "temp", app values set), done (`token` the
// long-lived token or empty, app values cleared).
struct FacebookAuthorization {
  std::string app_id;
  std::string app_secret;
  std::string redirect_uri;
  std::string token;
  bool operator==(const FacebookAuthorization&) const = default;
};

class FACEBOOK : public Notifier {
 public:
  // The Graph API version every address names.
  static constexpr std::string_view GRAPH_VERSION = "2.12";

  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
  Json _return_config_options() override;

  // Starts an authorization: keeps the three values, sets the token to
  // "temp" and answers the address of the OAuth dialog for them (naming
  // `state` when given, which Facebook hands back to the redirect).
  static std::string _get_authorization(const std::string& app_id, const std::string& app_secret,
                                        const std::string& redirect_uri, const std::string& state = "");
  // Turns the code of the redirect into a long-lived token, keeps it (empty
  // after any error), clears the app values and answers the token.
  static std::string _get_credentials(const std::string& code);
  // Posts {"message", optional "link"} to the configured group's feed.
  bool _post_facebook(const Json& post);

  // A copy of the current values.
  static FacebookAuthorization authorization();
  // The waiting dialog's read: "temp" while pending (kept); otherwise the
  // token (possibly empty), which is emptied so it is handed out once.
  static std::string collect_token();
};

class TWITTER : public Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;

  // Posts one status; `attachment` is an image address or empty.
  bool _send_tweet(const std::string& message, const std::string& attachment);
};

// ---- Shared text rules ----
namespace chat {

// The plain message: subject, `line_break` and body with `incl_subject` on,
// else the body.
std::string join_text(const Json& config, const std::string& subject, const std::string& body,
                      std::string_view line_break);

// The first `limit` characters (code points) of UTF-8 `text` and "..." when
// it had more; a cut never splits a character.
std::string cut_chars(std::string_view text, std::size_t limit);
// Number of characters (code points) of UTF-8 text.
std::size_t char_count(std::string_view text);

// True for "#" and 3 or 6 hexadecimal digits.
bool is_hex_color(std::string_view color);

// The notification parameters of a send (an empty map when none).
Json parameters_of(const Json& kwargs);

// True when the integer setting `key` is on.
bool flag(const Json& config, std::string_view key);

// The form records with the choices of the three link-source selects filled
// in from PrettyMetadata.
Json with_provider_options(Json records);

// Form rows several agents share.
using notifiers::SettingDecl;
using notifiers::SettingKind;

inline constexpr SettingDecl INCL_SUBJECT{.key = "incl_subject",
                                          .kind = SettingKind::integer,
                                          .int_default = 1,
                                          .input_type = "checkbox",
                                          .label = "Include Subject Line",
                                          .description = "Include the subject line with the notifications."};
inline constexpr SettingDecl INCL_CARD{.key = "incl_card",
                                       .kind = SettingKind::integer,
                                       .input_type = "checkbox",
                                       .label = "Include Rich Metadata Info",
                                       .description =
                                           "Include an info card with a poster and metadata with the "
                                           "notifications."};
// For services that show a poster only from an image host.
#define KESTRUNE_HOSTING_NOTE                                          \
  "<br>Note: Image hosting must be enabled under the settings tab <a " \
  "data-tab-destination=\"3rd_party_apis\" data-dismiss=\"modal\" "    \
  "data-target=\"notify_upload_posters\">3rd Party APIs</a>."
inline constexpr SettingDecl INCL_CARD_HOSTED{.key = "incl_card",
                                              .kind = SettingKind::integer,
                                              .input_type = "checkbox",
                                              .label = "Include Rich Metadata Info",
                                              .description =
                                                  "Include an info card with a poster and metadata with "
                                                  "the notifications." KESTRUNE_HOSTING_NOTE};
inline constexpr SettingDecl INCL_POSTER_HOSTED{
    .key = "incl_poster",
    .kind = SettingKind::integer,
    .input_type = "checkbox",
    .label = "Include Poster Image",
    .description = "Include a poster with the notifications." KESTRUNE_HOSTING_NOTE};
#undef KESTRUNE_HOSTING_NOTE
inline constexpr SettingDecl INCL_POSTER{.key = "incl_poster",
                                         .kind = SettingKind::integer,
                                         .input_type = "checkbox",
                                         .label = "Include Poster Image",
                                         .description = "Include a poster with the notifications."};
inline constexpr SettingDecl INCL_DESCRIPTION{.key = "incl_description",
                                              .kind = SettingKind::integer,
                                              .int_default = 1,
                                              .input_type = "checkbox",
                                              .label = "Include Summary",
                                              .description = "Include a summary for the media on the info card."};
inline constexpr SettingDecl INCL_PMSLINK{.key = "incl_pmslink",
                                          .kind = SettingKind::integer,
                                          .input_type = "checkbox",
                                          .label = "Include Link to Plex Web",
                                          .description =
                                              "Include a second link to the media in Plex Web on the "
                                              "info card."};
inline constexpr SettingDecl INCL_THUMBNAIL{.key = "incl_thumbnail",
                                            .kind = SettingKind::integer,
                                            .input_type = "checkbox",
                                            .label = "Use Poster Thumbnail",
                                            .description =
                                                "Use a thumbnail instead of a full sized poster on the "
                                                "info card."};

#define KESTRUNE_LINK_SOURCE_HELP(what)                                          \
  "Select the source for " what                                                  \
  " links on the info cards. Leave blank to disable.<br>"                        \
  "Note: 3rd party API lookup may need to be enabled under the settings tab <a " \
  "data-tab-destination=\"3rd_party_apis\" data-dismiss=\"modal\">3rd Party APIs</a>."

// The choices of the three selects come from PrettyMetadata (see
// with_provider_options).
inline constexpr SettingDecl MOVIE_PROVIDER{.key = "movie_provider",
                                            .kind = SettingKind::text,
                                            .input_type = "select",
                                            .label = "Movie Link Source",
                                            .description = KESTRUNE_LINK_SOURCE_HELP("movie")};
inline constexpr SettingDecl TV_PROVIDER{.key = "tv_provider",
                                         .kind = SettingKind::text,
                                         .input_type = "select",
                                         .label = "TV Show Link Source",
                                         .description = KESTRUNE_LINK_SOURCE_HELP("tv show")};
inline constexpr SettingDecl MUSIC_PROVIDER{.key = "music_provider",
                                            .kind = SettingKind::text,
                                            .input_type = "select",
                                            .label = "Music Link Source",
                                            .description = KESTRUNE_LINK_SOURCE_HELP("music")};
#undef KESTRUNE_LINK_SOURCE_HELP

}  // namespace chat
}  // namespace vornix::agents
