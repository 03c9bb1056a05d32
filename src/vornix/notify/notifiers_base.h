// The base of every notification agent (`Notifier`) and the presentation of
// an item that agents draw cards and links from (`PrettyMetadata`).
//
// An agent object is built for one read or one send from the stored settings
// of one notifier and then dropped; it is never shared between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "vornix/core/json.h"
#include "vornix/core/request.h"
#include "vornix/notify/agents/agent_table.h"

namespace vornix {

class Notifier {
 public:
  // `config` is validated against the agent's declared settings.
  Notifier(const notifiers::AgentDescriptor& agent, const Json& config);
  virtual ~Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The agent's name in log lines; empty for an id without a descriptor.
  std::string_view NAME() const { return agent_.NAME; }
  const notifiers::AgentDescriptor& agent() const { return agent_; }
  // The validated settings.
  const Json& config() const { return config_; }

  // The declared settings' keys and defaults, in declaration order.
  Json _DEFAULT_CONFIG() const;
  Json return_default_config() const { return _DEFAULT_CONFIG(); }
  Json set_config(const Json& config, const Json& defaults) const { return _validate_config(config, defaults); }

  // A map with exactly the keys of `defaults`: an integer default takes
  // cast_to_int of the given value (the default when it is missing), a list
  // default takes the given value wrapped into a list when it is none, any
  // other default the value as given. No settings at all (null or {}) give
  // the defaults.
  static Json _validate_config(const Json& config, const Json& defaults);

  // Refuses a blank subject (unless the agent is Script or Webhook or its
  // `incl_subject` setting is off) and a blank body, each with an error
  // line; otherwise answers agent_notify. `kwargs` carries the further
  // values of the send (notification_id, script_args, parameters, ...).
  bool notify(const std::string& subject, const std::string& body, const std::string& action,
              const Json& kwargs = Json::object());

  // The send itself. The base sends nothing and fails.
  virtual bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                            const Json& kwargs);

  // One request through the request layer with its default time-outs unless
  // `options` sets one; logs the attempt and its outcome. True for an answer
  // below 400 without an error.
  bool make_request(const std::string& url, const std::string& method = "POST", request::Options options = {});

  // The settings form: _return_config_options, secrets shown as four spaces
  // when `mask_passwords`. Choices that cost a request to a service or a
  // read of the users (device and user lists) are looked up only
  // `for_dialog`, when the settings dialog shows the form; otherwise (every
  // send reads the form) they offer only what is stored.
  Json return_config_options(bool mask_passwords = false, bool for_dialog = false);
  // The fixed form rows of the declaration with the current values; agents
  // add their dynamic options (devices, sounds, scripts) by overriding it.
  virtual Json _return_config_options();

 protected:
  // The config option record of one declared row.
  Json option_record(const notifiers::SettingDecl& setting) const;
  // True while return_config_options builds the form for the settings dialog.
  bool building_dialog() const { return building_dialog_; }

 private:
  notifiers::AgentDescriptor agent_;
  Json config_;
  bool building_dialog_ = false;
};

// Presentation of an item from its notification parameters.
class PrettyMetadata {
 public:
  explicit PrettyMetadata(Json parameters = Json::object());

  const Json& parameters() const { return parameters_; }
  const std::string& media_type() const { return media_type_; }

  // Provider key to label, the choices of the agents' link-source settings.
  static Json get_movie_providers();
  static Json get_tv_providers();
  static Json get_music_providers();
  // Every notification parameter to its display name, plus "" to "".
  static Json get_parameters();
  static std::string get_provider_name(std::string_view provider);

  // `poster_url`, else the online fallback cover (artist, album, track) or
  // poster.
  std::string get_poster_url() const;
  std::string get_provider_link(std::string_view provider) const;
  std::string get_caption(std::string_view provider) const;
  std::string get_title(std::string_view divider = "-") const;
  std::string get_description() const;
  std::string get_plex_url() const;

  // The poster from the media server as (file name "poster_{rating_key}.png",
  // bytes, "image/png"); nothing, with an error line, when it cannot be had.
  std::optional<std::tuple<std::string, std::string, std::string>> get_image() const;

 private:
  std::string param(std::string_view key) const;
  Json parameters_;
  std::string media_type_;
};

}  // namespace vornix
