/*
 * Turns one notifier's stored settings into an agent object that can describe its form and send
 * through it, and derives titles, links and pictures from an item's parameters. The constructor
 * reduces the given settings to the keys the agent declares, and the send and the form both read
 * that validated copy. A send enters through notify, which checks the texts before the virtual
 * agent_notify; an agent that sends over HTTP can finish in make_request. The form is built row by
 * row from the same declarations and masked last, after overriding agents have added their own
 * rows. PrettyMetadata is independent of the agent and works from its parameter map alone.
 */
#include "vornix/notify/notifiers_base.h"

#include <stdexcept>

#include "vornix/core/common.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/notifiers.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {

namespace notifiers {

// Builds the base class itself, whose agent_notify answers false, so a send through this object
// can pass the blank checks in notify and still fails.
std::unique_ptr<Notifier> make_base_notifier(const AgentDescriptor& agent, const Json& config) {
  return std::make_unique<Notifier>(agent, config);
}

}  // namespace notifiers

namespace {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// Converts the declaration's text into the JSON type of the setting. The type matters beyond the
// value, because _validate_config picks its conversion by looking at the type of the default.
Json declared_default(const SettingDecl& s) {
  switch (s.kind) {
    case SettingKind::integer:
      return s.int_default;
    case SettingKind::list:
    case SettingKind::map: {
      // List and map defaults are declared as JSON text. Text that does not parse to the declared
      // shape falls back to an empty list or map, so the default keeps its type.
      Json parsed = json::parse_or_null(s.text_default);
      if (s.kind == SettingKind::list && !parsed.is_array()) return Json::array();
      if (s.kind == SettingKind::map && !parsed.is_object()) return Json::object();
      return parsed;
    }
    case SettingKind::text:
    case SettingKind::form:
      break;
  }
  return std::string(s.text_default);
}

bool blank(const std::string& text) { return helpers::trim_blanks(text).empty(); }

}  // namespace

// The defaults are computed from agent_ while config_ is being initialised, so agent_ must stay
// declared before config_ in the class.
Notifier::Notifier(const notifiers::AgentDescriptor& agent, const Json& config)
    : agent_(agent), config_(_validate_config(config, _DEFAULT_CONFIG())) {}

// Form rows are skipped since they hold no setting. As _validate_config copies only keys found
// here, they cannot enter the stored settings either.
Json Notifier::_DEFAULT_CONFIG() const {
  Json out = Json::object();
  for (const SettingDecl& s : agent_.settings)
    if (s.kind != SettingKind::form) out[std::string(s.key)] = declared_default(s);
  return out;
}

// Walks the defaults rather than the given settings: a key the agent no longer declares drops out,
// and a newly declared one appears with its default.
Json Notifier::_validate_config(const Json& config, const Json& defaults) {
  if (!config.is_object() || config.empty()) return defaults;
  Json out = Json::object();
  for (const auto& [key, def] : defaults.items()) {
    const bool given = config.contains(key);
    if (def.is_number_integer() || def.is_boolean()) {
      // Boolean defaults share the integer path, so a default of true comes out as 1.
      out[key] = helpers::cast_to_int(given ? config[key] : def);
    } else if (def.is_array()) {
      if (!given)
        out[key] = def;
      else
        out[key] = config[key].is_array() ? config[key] : Json::array({config[key]});
    } else {
      out[key] = given ? config[key] : def;
    }
  }
  return out;
}

bool Notifier::notify(const std::string& subject, const std::string& body, const std::string& action,
                      const Json& kwargs) {
  // Script and Webhook are matched by their log name, so renaming either in the agent table would
  // make a blank subject fail for it.
  const bool subject_optional = NAME() == "Script" || NAME() == "Webhook";
  // An agent without an incl_subject setting counts as including the subject, so the blank check
  // applies to it.
  const bool incl_subject = !config_.contains("incl_subject") || helpers::cast_to_int(config_["incl_subject"]) != 0;
  if (!subject_optional && incl_subject && blank(subject)) {
    logger::error("Kestrune Notifiers :: {} notification subject cannot be blank.", NAME());
    return false;
  }
  if (blank(body)) {
    logger::error("Kestrune Notifiers :: {} notification body cannot be blank.", NAME());
    return false;
  }
  return agent_notify(subject, body, action, kwargs);
}

bool Notifier::agent_notify(const std::string&, const std::string&, const std::string&, const Json&) { return false; }

// Both ways of failing, an exception and an answer of 400 or above, end in the same log lines and
// a false result. The method argument replaces whatever method the options carried.
bool Notifier::make_request(const std::string& url, const std::string& method, request::Options options) {
  logger::info("Kestrune Notifiers :: Sending {} notification...", NAME());
  options.method = method;
  request::Response2 r;
  try {
    r = request::request_response2(url, options);
  } catch (const std::exception& e) {
    // The exception is stored as the error of an otherwise empty answer, so it takes the failure
    // path below instead of reaching the agent.
    r.error = std::string("Request raised an exception: ") + e.what();
  }
  if (r.response && !r.error && r.response->status < 400) {
    logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
    return true;
  }
  // The hint about settings is given for 400 to 499 only: a 404 gets it, while a 503 or a request
  // without an answer does not.
  const bool client_error = r.response && r.response->status >= 400 && r.response->status < 500;
  logger::error("Kestrune Notifiers :: {} notification failed.{}", NAME(),
                client_error ? " Verify your notification agent settings are correct." : "");
  if (r.error) logger::error("Kestrune Notifiers :: {}", *r.error);
  if (r.server_message) logger::debug("Kestrune Notifiers :: Request response: {}", *r.server_message);
  return false;
}

Json Notifier::option_record(const SettingDecl& s) const {
  Json record = Json::object();
  record["label"] = std::string(s.label);
  // Form rows have no entry in config_, so their value comes straight from the declaration.
  if (s.kind == SettingKind::form)
    record["value"] = std::string(s.text_default);
  else
    record["value"] = json::field(config_, s.key);
  // The "{agent}_{key}" name is what set_notifier_config splits again when the form is saved, so
  // both must use the same prefix.
  record["name"] = std::string(agent_.name) + "_" + std::string(s.key);
  record["description"] = std::string(s.description);
  record["input_type"] = std::string(s.input_type);
  if (!s.select_options.empty()) {
    Json options = Json::object();
    for (const auto& o : s.select_options) options[std::string(o.value)] = std::string(o.label);
    record["select_options"] = std::move(options);
  }
  return record;
}

Json Notifier::_return_config_options() {
  Json out = Json::array();
  for (const SettingDecl& s : agent_.settings) out.push_back(option_record(s));
  return out;
}

// Sets the dialog flag only around the virtual call, so an override can ask building_dialog()
// whether to look up costly choices.
Json Notifier::return_config_options(bool mask_passwords, bool for_dialog) {
  building_dialog_ = for_dialog;
  Json options = _return_config_options();
  building_dialog_ = false;
  if (mask_passwords) {
    std::set<std::string, std::less<>> names;
    // Option records carry the prefixed name, so the bare secret keys get the same prefix; without
    // it, a flagged key whose name lacks "password" would stay readable.
    for (const auto& key : notifiers::secret_keys(agent_)) names.insert(std::string(agent_.name) + "_" + key);
    notifiers::mask_config_passwords(options, names);
  }
  return options;
}

// ---- PrettyMetadata ----

PrettyMetadata::PrettyMetadata(Json parameters)
    : parameters_(parameters.is_object() ? std::move(parameters) : Json::object()),
      media_type_(json::str(parameters_, "media_type")) {}

std::string PrettyMetadata::param(std::string_view key) const { return json::str(parameters_, key); }

Json PrettyMetadata::get_movie_providers() {
  return Json{{"", ""},
              {"plexweb", "Plex Web"},
              {"imdb", "IMDB"},
              {"themoviedb", "The Movie Database"},
              {"thetvdb", "TheTVDB"},
              {"trakt", "Trakt"},
              {"simkl", "Simkl"}};
}

Json PrettyMetadata::get_tv_providers() {
  return Json{{"", ""},
              {"plexweb", "Plex Web"},
              {"imdb", "IMDB"},
              {"themoviedb", "The Movie Database"},
              {"thetvdb", "TheTVDB"},
              {"tvmaze", "TVmaze"},
              {"trakt", "Trakt"},
              {"simkl", "Simkl"}};
}

Json PrettyMetadata::get_music_providers() {
  return Json{{"", ""}, {"plexweb", "Plex Web"}, {"lastfm", "Last.fm"}, {"musicbrainz", "MusicBrainz"}};
}

Json PrettyMetadata::get_parameters() {
  Json out = Json::object();
  // The blank entry lets a form offer "no parameter" as a choice.
  out[""] = "";
  for (const auto& category : common::NOTIFICATION_PARAMETERS())
    for (const auto& p : json::field(category, "parameters")) out[json::str(p, "value")] = json::str(p, "name");
  return out;
}

// An unknown or empty provider gives an empty name. The table size is written out as 9 and must
// change together with its rows.
std::string PrettyMetadata::get_provider_name(std::string_view provider) {
  static constexpr common::Table<std::string_view, 9> names{{{"plexweb", "Plex Web"},
                                                             {"imdb", "IMDb"},
                                                             {"thetvdb", "TheTVDB"},
                                                             {"themoviedb", "The Movie Database"},
                                                             {"tvmaze", "TVmaze"},
                                                             {"trakt", "Trakt"},
                                                             {"simkl", "Simkl"},
                                                             {"lastfm", "Last.fm"},
                                                             {"musicbrainz", "MusicBrainz"}}};
  return std::string(common::find_in(names, provider).value_or(""));
}

std::string PrettyMetadata::get_poster_url() const {
  std::string url = param("poster_url");
  if (!url.empty()) return url;
  if (media_type_ == "artist" || media_type_ == "album" || media_type_ == "track") return common::ONLINE_COVER_THUMB();
  return common::ONLINE_POSTER_THUMB();
}

std::string PrettyMetadata::get_provider_link(std::string_view provider) const {
  // Plex Web is handled first because its address is stored as plex_url, which the general rule
  // would miss: that rule turns "imdb" into "imdb_url".
  if (provider == "plexweb") return get_plex_url();
  if (provider.empty()) return "";
  return param(std::string(provider) + "_url");
}

std::string PrettyMetadata::get_caption(std::string_view provider) const {
  return "View on " + get_provider_name(provider);
}

// Each media type reads its own parameters: a movie with title "Example" and year "2020" gives
// "Example (2020)". The divider is used for episodes only, between the short season and the
// episode number; an unlisted type gives an empty title.
std::string PrettyMetadata::get_title(std::string_view divider) const {
  const std::string& t = media_type_;
  if (t == "movie") return param("title") + " (" + param("year") + ")";
  if (t == "show") return param("show_name") + " (" + param("year") + ")";
  if (t == "season") return param("show_name") + " - " + param("season_name");
  if (t == "episode")
    return param("show_name") + " - " + param("episode_name") + " (" + helpers::short_season(param("season_name")) +
           " " + std::string(divider) + " E" + param("episode_num") + ")";
  if (t == "artist") return param("artist_name");
  if (t == "album") return param("artist_name") + " - " + param("album_name");
  if (t == "track") return param("track_name") + " - " + param("track_artist");
  return "";
}

std::string PrettyMetadata::get_description() const {
  return media_type_ == "track" ? param("album_name") : param("summary");
}

std::string PrettyMetadata::get_plex_url() const { return param("plex_url"); }

std::optional<std::tuple<std::string, std::string, std::string>> PrettyMetadata::get_image() const {
  std::optional<std::pair<std::string, std::string>> image;
  const std::string thumb = param("poster_thumb");
  // Without a thumb no request is made, and the empty result falls into the same error as a failed
  // or empty download.
  if (!thumb.empty()) {
    ImageRequest request;
    request.img = thumb;
    image = PmsConnect().get_image(request);
  }
  if (!image || image->first.empty()) {
    logger::error("Kestrune Notifiers :: Unable to retrieve image for notification.");
    return std::nullopt;
  }
  return std::make_tuple("poster_" + param("rating_key") + ".png", std::move(image->first), std::string("image/png"));
}

}  // namespace vornix
