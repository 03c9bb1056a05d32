// The fixed vocabulary of notifications: the 22 notification actions (events)
// and the 28 notification agents, each declared once as data. Listing,
// loading, saving, the settings form and building an agent object all read
// these two tables.
//
// An agent row holds its settings declaration and its factory. An agent's own
// file defines both and its row names them; a row whose agent is not built
// yet uses the base `Notifier` (its sends fail) and no settings.
//
// Thread safety: the tables are constants; read them from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>

namespace vornix {

class Notifier;

namespace notifiers {

// ---- Actions ----

inline constexpr std::string_view DEFAULT_SUBJECT = "Kestrune ({server_name})";

struct ActionDescriptor {
  std::string_view name;   // "on_play"; also the flag column of `notifiers`
  std::string_view label;  // "Playback Start"
  std::string_view icon;   // "fa-play"
  // Item types whose text preview the settings dialog shows; "server" marks
  // the server events. Unused slots are empty.
  std::array<std::string_view, 7> media_types;
  std::string_view default_subject;
  std::string_view default_body;
  std::string_view description;  // the settings dialog's line
};

inline constexpr std::size_t ACTION_COUNT = 22;

// In this order everywhere (listings and every loop over actions).
inline constexpr std::array<ActionDescriptor, ACTION_COUNT> NOTIFY_ACTIONS{{
    {"on_play",
     "Playback Start",
     "fa-play",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} ({player}) started playing {title}.",
     "Trigger a notification when a stream is started."},
    {"on_stop",
     "Playback Stop",
     "fa-stop",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} ({player}) has stopped {title}.",
     "Trigger a notification when a stream is stopped."},
    {"on_pause",
     "Playback Pause",
     "fa-pause",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} ({player}) has paused {title}.",
     "Trigger a notification when a stream is paused."},
    {"on_resume",
     "Playback Resume",
     "fa-play",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} ({player}) has resumed {title}.",
     "Trigger a notification when a stream is resumed."},
    {"on_error",
     "Playback Error",
     "fa-exclamation-triangle",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} ({player}) encountered an error trying to play {title}.",
     "Trigger a notification when a stream encounters an error."},
    {"on_change",
     "Transcode Decision Change",
     "fa-exchange-alt",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} ({player}) has changed transcode decision for {title}.",
     "Trigger a notification when a stream changes transcode decision."},
    {"on_intro",
     "Intro Marker",
     "fa-bookmark",
     {"episode"},
     DEFAULT_SUBJECT,
     "{user} ({player}) has reached an intro marker for {title}.",
     "Trigger a notification when a video stream reaches any intro marker."},
    {"on_commercial",
     "Commercial Marker",
     "fa-bookmark",
     {"movie", "episode"},
     DEFAULT_SUBJECT,
     "{user} ({player}) has reached a commercial marker for {title}.",
     "Trigger a notification when a video stream reaches any commercial marker."},
    {"on_credits",
     "Credits Marker",
     "fa-bookmark",
     {"movie", "episode"},
     DEFAULT_SUBJECT,
     "{user} ({player}) has reached a credits marker for {title}.",
     "Trigger a notification when a video stream reaches any credits marker."},
    {"on_watched",
     "Watched",
     "fa-eye",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} ({player}) has watched {title}.",
     "Trigger a notification when a stream reaches the specified watched or listened threshold."},
    {"on_buffer",
     "Buffer Warning",
     "fa-spinner",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} ({player}) is buffering {title}.",
     "Trigger a notification when a stream exceeds the specified buffer threshold."},
    {"on_concurrent",
     "User Concurrent Streams",
     "fa-arrow-circle-o-right",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} has {user_streams} concurrent streams.",
     "Trigger a notification when a user exceeds the concurrent stream threshold."},
    {"on_newdevice",
     "User New Device",
     "fa-desktop",
     {"movie", "episode", "track"},
     DEFAULT_SUBJECT,
     "{user} is streaming from a new device: {player}.",
     "Trigger a notification when a user streams from a new device."},
    {"on_created",
     "Recently Added",
     "fa-download",
     {"movie", "show", "season", "episode", "artist", "album", "track"},
     DEFAULT_SUBJECT,
     "{title} was recently added to Plex.",
     "Trigger a notification when a media item is added to the Plex Media Server."},
    {"on_intdown",
     "Plex Server Down",
     "fa-server",
     {"server"},
     DEFAULT_SUBJECT,
     "The Plex Media Server is down.",
     "Trigger a notification when the Plex Media Server cannot be reached internally."},
    {"on_intup",
     "Plex Server Back Up",
     "fa-server",
     {"server"},
     DEFAULT_SUBJECT,
     "The Plex Media Server is back up.",
     "Trigger a notification when the Plex Media Server can be reached internally after being down."},
    {"on_extdown",
     "Plex Remote Access Down",
     "fa-server",
     {"server"},
     DEFAULT_SUBJECT,
     "The Plex Media Server remote access is down. ({remote_access_reason})",
     "Trigger a notification when the Plex Media Server cannot be reached externally."},
    {"on_extup",
     "Plex Remote Access Back Up",
     "fa-server",
     {"server"},
     DEFAULT_SUBJECT,
     "The Plex Media Server remote access is back up.",
     "Trigger a notification when the Plex Media Server can be reached externally after being down."},
    {"on_pmsupdate",
     "Plex Update Available",
     "fa-refresh",
     {"server"},
     DEFAULT_SUBJECT,
     "An update is available for the Plex Media Server (version {update_version}).",
     "Trigger a notification when an update for the Plex Media Server is available."},
    {"on_vornixupdate",
     "Kestrune Update Available",
     "fa-refresh",
     {"server"},
     DEFAULT_SUBJECT,
     "An update is available for Kestrune (version {kestrune_update_version}).",
     "Trigger a notification when an update for the Kestrune is available."},
    {"on_vornixdbcorrupt",
     "Kestrune Database Corruption",
     "fa-database",
     {"server"},
     DEFAULT_SUBJECT,
     "Kestrune database corruption detected. Automatic cleanup of database backups is suspended.",
     "Trigger a notification if Kestrune database corruption is detected when backing up the database."},
    {"on_tokenexpired",
     "Kestrune Plex Token Expired",
     "fa-key",
     {"server"},
     DEFAULT_SUBJECT,
     "The Kestrune Plex account token has expired.",
     "Trigger a notification when the Kestrune Plex account token has expired."},
}};

// The descriptor of an action name, nothing for any other text.
constexpr const ActionDescriptor* find_action(std::string_view name) {
  for (const auto& a : NOTIFY_ACTIONS)
    if (a.name == name) return &a;
  return nullptr;
}

// ---- Agent settings, declared as data ----

// How a stored value is validated on load: `integer` through cast_to_int,
// `list` wrapped into a list, `text` and `map` taken as they are. `form`
// rows (help texts, buttons) are only shown in the settings form and hold no
// setting.
enum class SettingKind { integer, text, list, map, form };

struct SelectOption {
  std::string_view value;
  std::string_view label;
};

struct SettingDecl {
  std::string_view key;  // form field "{agent}_{key}"
  SettingKind kind;
  // The default: for `integer` the number, for `text` and `form` rows the
  // text (a form row's shown value), for `list` and `map` JSON text.
  std::int64_t int_default = 0;
  std::string_view text_default = {};
  std::string_view input_type = "text";  // token, text, password, number, checkbox, select, ...
  std::string_view label = {};
  std::string_view description = {};
  std::span<const SelectOption> select_options = {};
  // Passwords, tokens, keys and hook addresses: masked as four spaces when
  // shown, kept when four spaces come back, and added to the log mask.
  bool secret = false;
};

// ---- Agents ----

struct AgentDescriptor;
using AgentFactory = std::unique_ptr<Notifier> (*)(const AgentDescriptor& agent, const nlohmann::ordered_json& config);

struct AgentDescriptor {
  int id;                       // `agent_id` of notifiers and notify_log
  std::string_view name;        // "discord"; the prefix of its form fields
  std::string_view label;       // "Discord"
  std::string_view class_name;  // "DISCORD"
  std::string_view NAME;        // the agent's name in log lines
  // Action names the agent accepts; {"all"} for every action. Unused slots
  // are empty.
  std::array<std::string_view, 3> action_types;
  std::span<const SettingDecl> settings;
  AgentFactory factory;
};

// Builds the base `Notifier`, whose sends fail: the factory of every agent
// whose own class is not built yet.
std::unique_ptr<Notifier> make_base_notifier(const AgentDescriptor& agent, const nlohmann::ordered_json& config);

}  // namespace notifiers

// Agent ids as `notifiers.agent_id` and `notify_log.agent_id` store them. The
// ids 4, 5 and 19 are not used.
namespace agent_ids {
inline constexpr int GROWL = 0;
inline constexpr int PROWL = 1;
inline constexpr int XBMC = 2;
inline constexpr int PLEX = 3;
inline constexpr int PUSHBULLET = 6;
inline constexpr int PUSHOVER = 7;
inline constexpr int OSX = 8;
inline constexpr int BOXCAR = 9;
inline constexpr int EMAIL = 10;
inline constexpr int TWITTER = 11;
inline constexpr int IFTTT = 12;
inline constexpr int TELEGRAM = 13;
inline constexpr int SLACK = 14;
inline constexpr int SCRIPTS = 15;
inline constexpr int FACEBOOK = 16;
inline constexpr int BROWSER = 17;
inline constexpr int JOIN = 18;
inline constexpr int DISCORD = 20;
inline constexpr int KESTRUNEREMOTEAPP = 21;
inline constexpr int GROUPME = 22;
inline constexpr int MQTT = 23;
inline constexpr int ZAPIER = 24;
inline constexpr int WEBHOOK = 25;
inline constexpr int LUNASEA = 27;
inline constexpr int PLEXMOBILEAPP = 26;
inline constexpr int MICROSOFTTEAMS = 28;
inline constexpr int GOTIFY = 29;
inline constexpr int NTFY = 30;
}  // namespace agent_ids

// The push, hook and media-player agents over HTTP: each file
// agents/<name>.cpp defines its settings and its factory.
namespace agents {
using notifiers::AgentDescriptor;
using notifiers::SettingDecl;
extern const SettingDecl PUSHOVER_SETTINGS[13];
extern const SettingDecl PUSHBULLET_SETTINGS[5];
extern const SettingDecl PROWL_SETTINGS[2];
extern const SettingDecl BOXCAR_SETTINGS[2];
extern const SettingDecl JOIN_SETTINGS[8];
extern const SettingDecl GOTIFY_SETTINGS[9];
extern const SettingDecl NTFY_SETTINGS[12];
extern const SettingDecl LUNASEA_SETTINGS[3];
extern const SettingDecl PLEXMOBILEAPP_SETTINGS[2];
extern const SettingDecl WEBHOOK_SETTINGS[2];
extern const SettingDecl IFTTT_SETTINGS[3];
extern const SettingDecl ZAPIER_SETTINGS[5];
extern const SettingDecl XBMC_SETTINGS[5];
extern const SettingDecl PLEX_SETTINGS[5];
extern const SettingDecl SCRIPTS_SETTINGS[4];
extern const SettingDecl EMAIL_SETTINGS[11];
extern const SettingDecl MQTT_SETTINGS[11];
extern const SettingDecl BROWSER_SETTINGS[3];
extern const SettingDecl GROWL_SETTINGS[2];
extern const SettingDecl OSX_SETTINGS[2];
extern const SettingDecl REMOTEAPP_SETTINGS[3];
std::unique_ptr<Notifier> make_pushover(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_pushbullet(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_prowl(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_boxcar(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_join(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_gotify(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_ntfy(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_lunasea(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_plexmobileapp(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_webhook(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_ifttt(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_zapier(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_xbmc(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_plex(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_scripts(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_email(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_mqtt(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_browser(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_growl(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_osx(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
// True when the macOS layer can load the notification service; the
// launcher gives it to set_osx_notify_available.
bool osx_validate();
std::unique_ptr<Notifier> make_remoteapp(const AgentDescriptor& agent, const nlohmann::ordered_json& config);
// The companion devices offered to the notifier dialog.
nlohmann::ordered_json remoteapp_devices();

// The chat and social agents (agents/chat_agents.h).
extern const notifiers::SettingDecl DISCORD_SETTINGS[13];
extern const notifiers::SettingDecl SLACK_SETTINGS[13];
extern const notifiers::SettingDecl MICROSOFTTEAMS_SETTINGS[9];
extern const notifiers::SettingDecl TELEGRAM_SETTINGS[7];
extern const notifiers::SettingDecl GROUPME_SETTINGS[4];
extern const notifiers::SettingDecl FACEBOOK_SETTINGS[11];
extern const notifiers::SettingDecl TWITTER_SETTINGS[6];
std::unique_ptr<Notifier> make_discord(const notifiers::AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_slack(const notifiers::AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_microsoftteams(const notifiers::AgentDescriptor& agent,
                                              const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_telegram(const notifiers::AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_groupme(const notifiers::AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_facebook(const notifiers::AgentDescriptor& agent, const nlohmann::ordered_json& config);
std::unique_ptr<Notifier> make_twitter(const notifiers::AgentDescriptor& agent, const nlohmann::ordered_json& config);
}  // namespace agents

namespace notifiers {

inline constexpr std::array<std::string_view, 3> ALL_ACTIONS{"all"};

// Every agent, in listing order. The last row (macOS) is listed only where the
// operating system's notification service can be loaded (see
// `available_notification_agents`).
inline constexpr std::array<AgentDescriptor, 28> AGENT_TABLE{{
    {agent_ids::KESTRUNEREMOTEAPP, "remoteapp", "Kestrune Remote App", "KESTRUNEREMOTEAPP", "Kestrune Remote App",
     ALL_ACTIONS, agents::REMOTEAPP_SETTINGS, &agents::make_remoteapp},
    {agent_ids::BOXCAR, "boxcar", "Boxcar", "BOXCAR", "Boxcar", ALL_ACTIONS, agents::BOXCAR_SETTINGS,
     &agents::make_boxcar},
    {agent_ids::BROWSER, "browser", "Browser", "BROWSER", "Browser", ALL_ACTIONS, agents::BROWSER_SETTINGS,
     &agents::make_browser},
    {agent_ids::DISCORD, "discord", "Discord", "DISCORD", "Discord", ALL_ACTIONS, agents::DISCORD_SETTINGS,
     &agents::make_discord},
    {agent_ids::EMAIL, "email", "Email", "EMAIL", "Email", ALL_ACTIONS, agents::EMAIL_SETTINGS, &agents::make_email},
    {agent_ids::FACEBOOK, "facebook", "Facebook", "FACEBOOK", "Facebook", ALL_ACTIONS, agents::FACEBOOK_SETTINGS,
     &agents::make_facebook},
    {agent_ids::GOTIFY, "gotify", "Gotify", "GOTIFY", "Gotify", ALL_ACTIONS, agents::GOTIFY_SETTINGS,
     &agents::make_gotify},
    {agent_ids::GROUPME, "groupme", "GroupMe", "GROUPME", "GroupMe", ALL_ACTIONS, agents::GROUPME_SETTINGS,
     &agents::make_groupme},
    {agent_ids::GROWL, "growl", "Growl", "GROWL", "Growl", ALL_ACTIONS, agents::GROWL_SETTINGS, &agents::make_growl},
    {agent_ids::IFTTT, "ifttt", "IFTTT", "IFTTT", "IFTTT", ALL_ACTIONS, agents::IFTTT_SETTINGS, &agents::make_ifttt},
    {agent_ids::JOIN, "join", "Join", "JOIN", "Join", ALL_ACTIONS, agents::JOIN_SETTINGS, &agents::make_join},
    {agent_ids::XBMC, "xbmc", "Kodi", "XBMC", "Kodi", ALL_ACTIONS, agents::XBMC_SETTINGS, &agents::make_xbmc},
    {agent_ids::LUNASEA, "lunasea", "LunaSea", "LUNASEA", "LunaSea", ALL_ACTIONS, agents::LUNASEA_SETTINGS,
     &agents::make_lunasea},
    {agent_ids::MICROSOFTTEAMS, "microsoftteams", "Microsoft Teams", "MICROSOFTTEAMS", "Microsoft Teams", ALL_ACTIONS,
     agents::MICROSOFTTEAMS_SETTINGS, &agents::make_microsoftteams},
    {agent_ids::MQTT, "mqtt", "MQTT", "MQTT", "MQTT", ALL_ACTIONS, agents::MQTT_SETTINGS, &agents::make_mqtt},
    {agent_ids::NTFY, "ntfy", "ntfy", "NTFY", "ntfy", ALL_ACTIONS, agents::NTFY_SETTINGS, &agents::make_ntfy},
    {agent_ids::PLEX, "plex", "Plex Home Theater", "PLEX", "Plex Home Theater", ALL_ACTIONS, agents::PLEX_SETTINGS,
     &agents::make_plex},
    {agent_ids::PLEXMOBILEAPP,
     "plexmobileapp",
     "Plex Android / iOS App",
     "PLEXMOBILEAPP",
     "Plex Android / iOS App",
     {"on_play", "on_created", "on_newdevice"},
     agents::PLEXMOBILEAPP_SETTINGS,
     &agents::make_plexmobileapp},
    {agent_ids::PROWL, "prowl", "Prowl", "PROWL", "Prowl", ALL_ACTIONS, agents::PROWL_SETTINGS, &agents::make_prowl},
    {agent_ids::PUSHBULLET, "pushbullet", "Pushbullet", "PUSHBULLET", "Pushbullet", ALL_ACTIONS,
     agents::PUSHBULLET_SETTINGS, &agents::make_pushbullet},
    {agent_ids::PUSHOVER, "pushover", "Pushover", "PUSHOVER", "Pushover", ALL_ACTIONS, agents::PUSHOVER_SETTINGS,
     &agents::make_pushover},
    {agent_ids::SCRIPTS, "scripts", "Script", "SCRIPTS", "Script", ALL_ACTIONS, agents::SCRIPTS_SETTINGS,
     &agents::make_scripts},
    {agent_ids::SLACK, "slack", "Slack", "SLACK", "Slack", ALL_ACTIONS, agents::SLACK_SETTINGS, &agents::make_slack},
    {agent_ids::TELEGRAM, "telegram", "Telegram", "TELEGRAM", "Telegram", ALL_ACTIONS, agents::TELEGRAM_SETTINGS,
     &agents::make_telegram},
    {agent_ids::TWITTER, "twitter", "Twitter", "TWITTER", "Twitter", ALL_ACTIONS, agents::TWITTER_SETTINGS,
     &agents::make_twitter},
    {agent_ids::WEBHOOK, "webhook", "Webhook", "WEBHOOK", "Webhook", ALL_ACTIONS, agents::WEBHOOK_SETTINGS,
     &agents::make_webhook},
    {agent_ids::ZAPIER, "zapier", "Zapier", "ZAPIER", "Zapier", ALL_ACTIONS, agents::ZAPIER_SETTINGS,
     &agents::make_zapier},
    {agent_ids::OSX, "osx", "macOS Notification Center", "OSX", "macOS", ALL_ACTIONS, agents::OSX_SETTINGS,
     &agents::make_osx},
}};

// True when an agent accepts every action.
constexpr bool accepts_all_actions(const AgentDescriptor& agent) { return agent.action_types[0] == "all"; }

// Agents whose texts are blank by default and may send a blank subject.
constexpr bool has_blank_default_texts(std::string_view agent_name) {
  return agent_name == "scripts" || agent_name == "webhook";
}

}  // namespace notifiers
}  // namespace vornix
