// Plex's own mobile notifications: the Plex notification service forwards
// a new item, a playback start or a new device to the Plex apps of the
// chosen users, who each switch the matching Kestrune triggers on in the app.
#include <array>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/data/users.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

namespace {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

// Ties a trigger's name to what the service expects. The group also steers the send: "media"
// requires a supported media type and adds the item's metadata, "admin" does neither. The views
// point at string literals, which last as long as the program.
struct PlexMobileKind {
  std::string_view action;
  std::string_view group;
  std::string_view identifier;  // the Plex notification service's type
};

// In the order a test send goes through them.
constexpr std::array<PlexMobileKind, 3> kPlexMobileKinds{{
    {"created", "media", "tv.plex.notification.library.new"},
    {"play", "media", "tv.plex.notification.playback.started"},
    {"newdevice", "admin", "tv.plex.notification.device.new"},
}};

// The media server's library provider, as it appears in item addresses.
constexpr std::string_view kPlexLibraryIdentifier = "com.plexapp.plugins.library";

// add_metadata() compares the stored value with "play"; any other value opens the item's page.
constexpr SelectOption kPlexMobileTapActions[] = {{"preplay", "Go to media pre-play screen"},
                                                  {"play", "Start playing the media"}};

// The pointer leads into the constant table, so it stays valid and must not be freed. Null means
// that the action has no counterpart at the service.
const PlexMobileKind* plex_mobile_kind(std::string_view action) {
  for (const auto& kind : kPlexMobileKinds)
    if (kind.action == action) return &kind;
  return nullptr;
}

// Builds one message per notification: the kind gives group and identifier, the settings give the
// recipients, and the parameters give player, user and item. A test uses fixed sample details in
// place of the parameters.
class PLEXMOBILEAPP : public Notifier {
 public:
  using Notifier::Notifier;

  // User id to friendly name of every stored user but the local one (id 0).
  // Reads the users table only when building the settings dialog.
  Json get_users() const {
    Json users = Json::object();
    if (!building_dialog()) return users;
    for (const auto& user : Users().get_users()) {
      const Json& id = json::field(user, "user_id");
      // Null is tested before the conversion, so an entry without an id is skipped as well as the
      // local user.
      if (id.is_null() || helpers::cast_to_int(id) == 0) continue;
      // Keys of a JSON object are text, so the id 42 is stored under "42".
      users[json::to_text(id)] = json::field(user, "friendly_name");
    }
    return users;
  }

  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override {
    // A plain test sends one message of each kind by calling this method again with
    // "test_created", "test_play" and "test_newdevice". None of these equals "test", so it goes no
    // deeper than one level.
    if (action == "test") {
      bool all_sent = true;
      // The call stands to the left of && so that it runs even after an earlier failure. The other
      // way round, the first failure would skip the remaining kinds. One failure makes the whole
      // result false.
      for (const auto& kind : kPlexMobileKinds)
        all_sent = agent_notify(subject, body, "test_" + std::string(kind.action), kwargs) && all_sent;
      return all_sent;
    }
    const bool is_test = action.starts_with("test_");
    // The 5 is the length of "test_", so "test_play" is looked up as "play". The view refers to
    // action, which outlives its use here.
    const PlexMobileKind* kind =
        plex_mobile_kind(is_test ? std::string_view(action).substr(5) : std::string_view(action));
    if (!kind) {
      logger::error("Kestrune Notifiers :: Notification action {} not allowed for {}.", action, NAME());
      return false;
    }

    const Json params = parameters_of(kwargs);
    // Tests are exempt because their metadata is made up below. A new device belongs to the
    // "admin" group and has no media type to check.
    if (!is_test && kind->group == "media" && !supported_media_type(json::str(params, "media_type"))) {
      logger::error("Kestrune Notifiers :: Media type {} not supported for {}.", json::str(params, "media_type"),
                    NAME());
      return false;
    }
    const std::string server_id = CONFIG->get_str("PMS_IDENTIFIER");
    // The recipients are passed on just as they are stored in the user_ids setting.
    Json message = {{"group", std::string(kind->group)},
                    {"identifier", std::string(kind->identifier)},
                    {"to", json::field(config(), "user_ids")},
                    {"data", {{"provider", {{"identifier", server_id}, {"title", helpers::pms_name()}}}}}};
    // A reference, not a copy: what is written to data below becomes part of message. It must not
    // be used once message has been moved into the options.
    Json& data = message["data"];

    if (is_test) {
      data["player"] = {{"title", "Device"}, {"platform", "Platform"}, {"machineIdentifier", "Kestrune"}};
      data["user"] = {{"title", "User"}, {"id", 0}};
      // The sample item is shown as a film, with the subject in the place of its title and the
      // body in the place of its year.
      message["metadata"] = {{"type", "movie"}, {"title", subject}, {"year", body}};
    } else {
      // A "created" message carries neither player nor user, since it is about the item alone.
      if (kind->action == "play" || kind->action == "newdevice") {
        data["player"] = {{"title", value(params, "player")},
                          {"platform", value(params, "platform")},
                          {"machineIdentifier", value(params, "machine_id")}};
        data["user"] = {
            {"title", value(params, "user")}, {"id", value(params, "user_id")}, {"thumb", value(params, "user_thumb")}};
      }
      if (kind->group == "media") add_metadata(message, params, server_id);
    }

    request::Options options;
    // The service identifies the sender by the media server's Plex token.
    options.headers = {{"X-Plex-Token", CONFIG->get_str("PMS_TOKEN")}};
    options.json = std::move(message);
    return make_request(service_urls::base(Service::plex_notifications) + "/api/v1/notifications", "POST",
                        std::move(options));
  }

  Json _return_config_options() override {
    Json options = Notifier::_return_config_options();
    // The option is found by the agent's name followed by "_user_ids"; its choices are filled in
    // from the users table.
    set_option_field(options, std::string(agent().name) + "_user_ids", "select_options", get_users());
    return options;
  }

 private:
  static Json value(const Json& params, std::string_view key) { return json::field(params, key); }

  // Compares exactly, in lower case. A type added here also needs its own branch in
  // add_metadata(), or it would be treated as an album.
  static bool supported_media_type(std::string_view type) {
    for (std::string_view known : {"movie", "show", "season", "episode", "artist", "album", "track"})
      if (type == known) return true;
    return false;
  }

  // Adds "metadata", "uri" and "play" for the item of the parameters (of a
  // supported media type).
  void add_metadata(Json& message, const Json& params, const std::string& server_id) const {
    const std::string media_type = json::str(params, "media_type");
    Json metadata;
    // The item that the tap leads to. It is the notified item itself, except for a track.
    Json rating_key = value(params, "rating_key");
    if (media_type == "movie") {
      metadata = {{"type", "movie"},
                  {"title", value(params, "title")},
                  {"year", value(params, "year")},
                  {"thumb", value(params, "thumb")}};
    } else if (media_type == "show" || media_type == "season") {
      // A season is presented as its show, with the number of its episodes added as "count" under
      // "data". The address below still leads to the season, as rating_key is left alone.
      metadata = {{"type", "show"}, {"title", value(params, "show_name")}, {"thumb", value(params, "thumb")}};
      if (media_type == "season") message["data"]["count"] = value(params, "episode_count");
    } else if (media_type == "episode") {
      // The show's name and picture go in the grandparent fields and the season's number in
      // parentIndex, following Plex's order of show, season and episode.
      metadata = {{"type", "episode"},
                  {"title", value(params, "episode_name")},
                  {"grandparentTitle", value(params, "show_name")},
                  {"index", value(params, "episode_num")},
                  {"parentIndex", value(params, "season_num")},
                  {"grandparentThumb", value(params, "grandparent_thumb")}};
    } else if (media_type == "artist") {
      metadata = {{"type", "artist"}, {"title", value(params, "artist_name")}, {"thumb", value(params, "thumb")}};
    } else {  // album or track
      // A track is shown as its album: the apps open albums, not tracks.
      const bool track = media_type == "track";
      // Relies on the caller having refused other media types, as this branch does not check
      // again.
      metadata = {{"type", "album"},
                  {"title", value(params, "album_name")},
                  {"year", value(params, "year")},
                  {"parentTitle", value(params, "artist_name")},
                  {"thumb", value(params, track ? "parent_thumb" : "thumb")}};
      // Keeps the address in step with the album shown: for a track with key 12 on an album with
      // key 10, the address ends in /library/metadata/10.
      if (track) rating_key = value(params, "parent_rating_key");
    }
    message["metadata"] = std::move(metadata);
    message["uri"] = "server://" + server_id + "/" + std::string(kPlexLibraryIdentifier) + "/library/metadata/" +
                     json::to_text(rating_key);
    // True only for the stored value "play", so an empty setting opens the item's page instead of
    // starting it.
    message["play"] = json::str(config(), "tap_action") == "play";
  }
};

}  // namespace

// The default "[]" is an empty list written as text: until users are chosen, the message has no
// recipients.
extern const SettingDecl PLEXMOBILEAPP_SETTINGS[2] = {
    {.key = "user_ids",
     .kind = SettingKind::list,
     .text_default = "[]",
     .input_type = "select",
     .label = "Plex User(s)",
     .description = "Choose the users to notify.<br>Note: each user must enable notifications for the matching "
                    "Kestrune triggers in the settings of his Plex Android or iOS app."},
    {.key = "tap_action",
     .kind = SettingKind::text,
     .text_default = "preplay",
     .input_type = "select",
     .label = "Notification Tap Action",
     .description = "Choose what happens when the notification is tapped.",
     .select_options = kPlexMobileTapActions},
};

std::unique_ptr<Notifier> make_plexmobileapp(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<PLEXMOBILEAPP>(agent, config);
}

}  // namespace vornix::agents
