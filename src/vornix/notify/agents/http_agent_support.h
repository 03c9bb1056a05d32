// What the agents that speak plain HTTP share: the three link-source
// settings (which outside page an item's link points at, one per kind of
// media), the rule that picks one for an item, and small readers of the
// settings and of the settings form.
//
// Thread safety: stateless; call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vornix/core/json.h"
#include "vornix/notify/agents/agent_table.h"

namespace vornix::agents {

inline constexpr std::string_view LINK_SOURCE_NOTE =
    "<br>Note: some sources need the <a data-tab-destination=\"3rd_party_apis\" data-dismiss=\"modal\">"
    "Metadata Lookups</a> setting on the 3rd Party APIs tab.";

inline constexpr notifiers::SettingDecl MOVIE_PROVIDER{
    .key = "movie_provider",
    .kind = notifiers::SettingKind::text,
    .input_type = "select",
    .label = "Movie Link Source",
    .description = "Select the source for movie links. Leave blank to disable."};
inline constexpr notifiers::SettingDecl TV_PROVIDER{
    .key = "tv_provider",
    .kind = notifiers::SettingKind::text,
    .input_type = "select",
    .label = "TV Show Link Source",
    .description = "Select the source for TV show, season and episode links. Leave blank to disable."};
inline constexpr notifiers::SettingDecl MUSIC_PROVIDER{
    .key = "music_provider",
    .kind = notifiers::SettingKind::text,
    .input_type = "select",
    .label = "Music Link Source",
    .description = "Select the source for artist, album and track links. Leave blank to disable."};

// The provider key for an item of `media_type`: `movie_provider` for a film,
// `tv_provider` for a show, season or episode, `music_provider` for an
// artist, album or track; "" for any other type.
std::string link_source(const Json& config, std::string_view media_type);

// Fills the choices of the three link-source records of `options` (named
// "{agent}_movie_provider", ...) and appends the note to their help.
void add_link_source_choices(Json& options, std::string_view agent_name);

// Sets `key` to `value` in the record of `options` named `name`; nothing
// when there is none.
void set_option_field(Json& options, std::string_view name, std::string_view key, Json value);

// A checkbox or number setting: its integer (0 when missing).
inline std::int64_t setting_int(const Json& config, std::string_view key) { return json::integer(config, key); }
inline bool setting_on(const Json& config, std::string_view key) { return json::integer(config, key) != 0; }

// A notification parameter as it is, or null when absent.
const Json& parameter(const Json& kwargs, std::string_view key);
// The notification parameters of a send (an empty map when none came).
Json parameters_of(const Json& kwargs);

}  // namespace vornix::agents
