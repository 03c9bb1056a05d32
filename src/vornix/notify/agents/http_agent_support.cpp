/*
 * Serves the HTTP agents at two moments. While sending, parameters_of supplies the metadata and
 * link_source maps its media type to the configured provider; while the settings form is built,
 * the other helpers edit its records in place, finding them by name. Options that are not a list
 * are left untouched.
 */
#include "vornix/notify/agents/http_agent_support.h"

#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

std::string link_source(const Json& config, std::string_view media_type) {
  if (media_type == "movie") return json::str(config, "movie_provider");
  if (media_type == "show" || media_type == "season" || media_type == "episode")
    return json::str(config, "tv_provider");
  if (media_type == "artist" || media_type == "album" || media_type == "track")
    return json::str(config, "music_provider");
  return "";
}

void set_option_field(Json& options, std::string_view name, std::string_view key, Json value) {
  if (!options.is_array()) return;
  for (auto& record : options)
    if (json::str(record, "name") == name) {
      record[std::string(key)] = std::move(value);
      return;
    }
}

void add_link_source_choices(Json& options, std::string_view agent_name) {
  if (!options.is_array()) return;
  // For an agent named "x" the records sought are "x_movie_provider", "x_tv_provider" and
  // "x_music_provider"; the rest are passed over.
  const std::string prefix = std::string(agent_name) + "_";
  for (auto& record : options) {
    const std::string name = json::str(record, "name");
    Json choices;
    if (name == prefix + "movie_provider")
      choices = PrettyMetadata::get_movie_providers();
    else if (name == prefix + "tv_provider")
      choices = PrettyMetadata::get_tv_providers();
    else if (name == prefix + "music_provider")
      choices = PrettyMetadata::get_music_providers();
    else
      continue;
    record["select_options"] = std::move(choices);
    // The note is appended to the existing text, so call this once per freshly built list.
    record["description"] = json::str(record, "description") + std::string(LINK_SOURCE_NOTE);
  }
}

const Json& parameter(const Json& kwargs, std::string_view key) {
  return json::field(json::field(kwargs, "parameters"), key);
}

Json parameters_of(const Json& kwargs) {
  const Json& p = json::field(kwargs, "parameters");
  // Anything but an object counts as no parameters, so callers can rely on getting an object.
  return p.is_object() ? p : Json::object();
}

}  // namespace vornix::agents
