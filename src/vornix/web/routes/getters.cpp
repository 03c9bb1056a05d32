// JSON getters for the pages' scripts and the HTTP API: current activity
// with stream counts and bandwidth, item metadata, recently added items, the
// server's libraries and the account's users, home statistics, server
// identity and update status, install information, address lookups, and the
// administrator's raw pass-through answers of the media server and the
// account service.
#include <fmt/format.h>

#include <exception>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/whois.h"
#include "vornix/data/users.h"
#include "vornix/pms/plextv.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/routes/sources.h"

namespace vornix::web::routes {

namespace {

// The value as it came, after the warning when it is empty.
Json checked(std::string_view route, Json value) {
  // The warning only goes beside the answer: an empty value is still returned as it is, so the
  // caller sees the same null, empty list or empty object that the source gave.
  if (empty_value(value)) warn_no_data(route);
  return value;
}

// Answers in one of two shapes: the single matching session when the request names one, otherwise
// the whole activity with stream counts and bandwidth sums added. A caught failure gives null,
// while an answer without usable data gives an empty object, so a script can tell the two apart.
Json activity(const Call& call) {
  const auto key = digits_arg(call, "session_key");
  const auto id = call.arg("session_id");
  std::optional<Json> result;
  try {
    result = PmsConnect("", CONFIG->get_str("PMS_TOKEN")).get_current_activity();
  } catch (const std::exception& e) {
    // The exception stops here and is logged, so a media server that cannot be asked ends in a
    // null answer and not in a failed request.
    logger::exception("Unable to retrieve data for get_activity: {}", e.what());
    return nullptr;
  }
  // Must come before the sessions are read: from here on the code takes the result to be present
  // and an object.
  if (!result || !result->is_object()) {
    warn_no_data("get_activity");
    return Json::object();
  }
  const Json& sessions = json::field(*result, "sessions");
  // An empty session_id counts as not given and leads to the full answer, not to a search for a
  // session without an id.
  if (key || (id && !id->empty())) {
    // session_key wins when both arguments are given; session_id is then ignored. The comparison
    // below is made on text, and the first match is returned.
    const std::string field = key ? "session_key" : "session_id";
    const std::string& wanted = key ? *key : *id;
    for (const auto& s : sessions)
      if (json::str(s, field) == wanted) return s;
    // A session that is not found, perhaps because it has just ended, is an ordinary case: an
    // empty object without a warning.
    return Json::object();
  }
  // Worked example: a "transcode" session of 8000 on "lan", a "copy" session of 4000 on "wan" and
  // a third of 2000 on "lan" with another decision give one stream of each kind, total 14000, lan
  // 10000 and wan 4000.
  std::int64_t transcode = 0, direct_stream = 0, direct_play = 0, total = 0, lan = 0, wan = 0;
  for (const auto& s : sessions) {
    const std::string decision = json::str(s, "transcode_decision");
    if (decision == "transcode") {
      ++transcode;
    } else if (decision == "copy") {
      ++direct_stream;
    } else {
      // The rest falls here, not only an explicit direct play: a decision that is neither
      // "transcode" nor "copy", an empty one included, is counted as direct play.
      ++direct_play;
    }
    const std::int64_t bandwidth = helpers::cast_to_int(json::field(s, "bandwidth"));
    // Each bandwidth is added to the total and to exactly one of lan and wan, so the two always
    // sum to the total. Any location other than "lan" counts as wan.
    total += bandwidth;
    (json::str(s, "location") == "lan" ? lan : wan) += bandwidth;
  }
  // stream_count is taken from the server's answer and not from the loop, so it keeps the type it
  // came with, while the other six values are numbers computed here.
  Json out = {{"stream_count", json::field(*result, "stream_count")},
              {"stream_count_direct_play", direct_play},
              {"stream_count_direct_stream", direct_stream},
              {"stream_count_transcode", transcode},
              {"total_bandwidth", total},
              {"lan_bandwidth", lan},
              {"wan_bandwidth", wan}};
  // The remaining fields of the answer, sessions among them, are copied after the computed ones.
  // The test keeps a field of the same name in the answer from overwriting a value computed above.
  for (const auto& [k, v] : result->items())
    if (!out.contains(k)) out[k] = v;
  return out;
}

// Looks up one item by its numeric key. Failure is told in the body, as an object with result
// "error", and not by an exception or an HTTP error.
Json metadata(const Call& call) {
  const std::string rating_key = call.arg("rating_key").value_or("");
  Json result;
  // A key that is no number names no item: the error answer, nothing asked.
  if (helpers::all_digits(rating_key)) {
    MetadataQuery query;
    query.rating_key = rating_key;
    result = PmsConnect().get_metadata_details(query);
  }
  // A key that was refused leaves result at null, so a skipped lookup and one that found nothing
  // share the warning and the error object below.
  if (!empty_value(result)) return result;
  warn_no_data("get_metadata_details");
  // The key is repeated as it was sent; a request without one shows empty quotes in the message.
  return {{"result", "error"}, {"message", fmt::format("Unable to retrieve metadata for rating_key '{}'", rating_key)}};
}

// Start and count are handed on as text and default to "0"; they are not checked here.
Json recently_added(const Call& call) {
  const std::string start = call.arg("start").value_or("0");
  const std::string count = call.arg("count").value_or("0");
  std::string media_type = call.arg("media_type").value_or("");
  // The argument "type" is a second name for media_type and wins when both are sent:
  // media_type=movie with type=show asks for shows.
  if (auto type = call.arg("type")) media_type = *type;
  const std::string section_id = digits_arg(call, "section_id").value_or("");
  // A function set in sources() takes the place of the media server connection. It gets the same
  // four arguments, and its answer passes through the same check for emptiness.
  auto& source = sources().get_recently_added_details;
  return checked("get_recently_added_details",
                 source ? source(start, count, media_type, section_id)
                        : PmsConnect().get_recently_added_details(start, count, media_type, section_id));
}

// Turns the numeric forms of stats_type into words: 0 becomes "plays" and 1 becomes "duration".
// The comparison is made on text, and any other value is passed on unchanged, so an unknown word
// is left for the query to deal with.
std::string stats_type_of(const Json& value) {
  const std::string text = json::to_text(value);
  if (text == "0") return "plays";
  if (text == "1") return "duration";
  return text;
}

// Collects the request's arguments into one query. Those guarded by an "if" keep the default of
// HomeStatsQuery when missing; those read with value_or become an empty string instead. A new
// argument has to follow one of the two ways on purpose, since the query sees a different value.
Json home_stats(const Call& call) {
  HomeStatsQuery query;
  query.grouping = helpers::bool_true_or_none(json::field(call.kwargs, "grouping"));
  if (auto v = call.arg("time_range")) query.time_range = *v;
  // Read from the raw arguments, not through arg, so that stats_type_of gets the JSON value
  // itself; null stands for not given.
  if (const Json& v = json::field(call.kwargs, "stats_type"); !v.is_null()) query.stats_type = stats_type_of(v);
  if (auto v = call.arg("stats_start")) query.stats_start = *v;
  if (auto v = call.arg("stats_count")) query.stats_count = *v;
  query.stat_id = call.arg("stat_id").value_or("");
  query.section_id = digits_arg(call, "section_id").value_or("");
  query.user_id = digits_arg(call, "user_id").value_or("");
  query.before = call.arg("before").value_or("");
  query.after = call.arg("after").value_or("");
  std::optional<Json> cards;
  // Both the replacement source and DataFactory run inside the try, so a HelperError from either
  // becomes a 400 answer with its text. Other exceptions pass through to the caller.
  try {
    auto& source = sources().get_home_stats;
    cards = source ? source(query) : DataFactory().get_home_stats(query);
  } catch (const helpers::HelperError& e) {
    throw HttpError(400, fmt::format("Invalid date for before or after: {}", e.what()));
  }
  // A missing result is turned into null first, so that checked has a plain value to test and
  // return.
  return checked("get_home_stats", cards ? std::move(*cards) : Json());
}

// Checks run from cheap to costly: a missing address, then a malformed one, and only then the
// lookup. Each of the three failures has its own message, and all are ordinary answers with result
// "error".
Json geoip(const Call& call) {
  const std::string address = call.arg("ip_address").value_or("");
  if (address.empty()) return {{"result", "error"}, {"message", "No IP address provided."}};
  if (!helpers::is_valid_ip(address))
    return {{"result", "error"}, {"message", fmt::format("Invalid IP address provided: {}", address)}};
  // An empty optional means that the lookup failed; it must be tested before the value is moved
  // out below.
  std::optional<Json> found = PlexTV().get_geoip_lookup(address);
  if (!found)
    return {{"result", "error"}, {"message", fmt::format("Failed to lookup GeoIP info for address: {}", address)}};
  return {{"result", "success"}, {"data", std::move(*found)}};
}

// The user filter is set only when the request has a user_id, so that the query's default stays in
// force otherwise; machine_id falls back to an empty string.
Json synced_items(const Call& call) {
  SyncedItemsQuery query;
  query.machine_id = call.arg("machine_id").value_or("");
  if (auto user_id = digits_arg(call, "user_id")) query.user_id_filter = *user_id;
  std::optional<Json> items = PlexTV().get_synced_items(query);
  return checked("get_synced_items", items ? std::move(*items) : Json());
}

// A raw answer as JSON text, sent as one JSON string; `empty` when the call
// gave nothing.
Json raw(std::string_view route, const std::optional<HttpAnswer>& answer, Json empty = nullptr) {
  // A missing answer and one with an empty body are treated alike. The caller chooses the value
  // for this case: get_pms_sessions_json passes false, the other raw routes leave it at null.
  if (!answer || answer->text.empty()) {
    warn_no_data(route);
    return empty;
  }
  // The text is neither parsed nor checked. Because it becomes a JSON string, a body of {"a":1} is
  // sent as "{\"a\":1}", and the receiver has to parse it a second time.
  return Json(answer->text);
}

// One row of the getters table: what getter_routes needs to build a Route. The rows are filled by
// position, so a new field belongs at the end with a default, as sanitize has.
struct Getter {
  const char* name;
  Access access;
  // Must not be null: getter_routes reads its first character to see whether there is a command.
  const char* api_name;  // "" for none
  Handler handler;
  // Copied to the route's sanitize_out. Only the get_synced_items row turns it on.
  bool sanitize = false;
};

// Makes a new table on each call, which lets the caller move the handlers out. A row's route name
// and API name may differ, as with get_full_users_list and get_users. The route name is repeated
// by hand inside many handlers for the warning, so renaming a route means changing both places.
std::vector<Getter> getters() {
  // Short names that keep the rows readable. The login level is used for the activity and the two
  // address lookups; the other rows are for the administrator.
  const Access admin = Access::admin;
  const Access login = Access::any_login;
  return {
      {"get_activity", login, "get_activity", activity},
      {"get_metadata_details", admin, "get_metadata", metadata},
      {"get_recently_added_details", admin, "get_recently_added", recently_added},
      {"get_servers_info", admin, "get_servers_info",
       [](const Call&) -> Reply { return checked("get_servers_info", PmsConnect().get_servers_info()); }},
      {"get_server_identity", admin, "get_server_identity",
       [](const Call&) -> Reply { return checked("get_server_identity", PmsConnect().get_server_identity()); }},
      {"get_server_friendly_name", admin, "get_server_friendly_name",
       [](const Call&) -> Reply {
         // The name is a plain string, so it is wrapped in Json before the common check for
         // emptiness.
         return checked("get_server_friendly_name", Json(pmsconnect::get_server_friendly_name()));
       }},
      {"get_full_libraries_list", admin, "get_libraries",
       [](const Call&) -> Reply { return checked("get_full_libraries_list", PmsConnect().get_library_details()); }},
      {"get_full_users_list", admin, "get_users",
       [](const Call&) -> Reply { return checked("get_full_users_list", Users().get_users()); }},
      {"get_home_stats", admin, "get_home_stats", home_stats},
      {"get_kestrune_info", admin, "get_kestrune_info", [](const Call&) -> Reply { return get_kestrune_info(); }},
      {"get_pms_update", admin, "get_pms_update", [](const Call&) -> Reply { return PlexTV().get_plex_update(); }},
      {"get_geoip_lookup", login, "get_geoip_lookup", geoip},
      {"get_whois_lookup", login, "get_whois_lookup",
       [](const Call& call) -> Reply { return helpers::whois_lookup(call.arg("ip_address").value_or("")); }},
      {"get_vornix_url", admin, "", [](const Call&) -> Reply { return Json(helpers::get_vornix_url()); }},
      {"get_synced_items", admin, "", synced_items, true},
      {"get_pms_sessions_json", admin, "",
       [](const Call&) -> Reply { return raw("get_pms_sessions_json", PmsConnect().get_sessions("json"), false); }},
      {"get_friends_list", admin, "",
       [](const Call&) -> Reply { return raw("get_friends_list", PlexTV().get_plextv_friends("json")); }},
      {"get_user_details", admin, "",
       [](const Call&) -> Reply { return raw("get_user_details", PlexTV().get_plextv_user_details("json")); }},
      {"get_server_list", admin, "",
       [](const Call&) -> Reply { return raw("get_server_list", PlexTV().get_plextv_server_list("json")); }},
      {"get_sync_lists", admin, "",
       [](const Call& call) -> Reply {
         // Without a machine_id the call is still made, with an empty string in its place.
         return raw("get_sync_lists", PlexTV().get_plextv_sync_lists(call.arg("machine_id").value_or(""), "json"));
       }},
      {"get_servers", admin, "",
       [](const Call&) -> Reply { return raw("get_servers", PmsConnect().get_server_list("json")); }},
      {"get_sync_transcode_queue", admin, "",
       [](const Call&) -> Reply {
         return raw("get_sync_transcode_queue", PmsConnect().get_sync_transcode_queue("json"));
       }},
  };
}

// The help texts of the API commands, by command name.
std::string help_of(std::string_view command) {
  using api2::help_text;
  // The commands are matched by API name, not by route name. In the sample below the three kinds
  // of stream add up to the count, 2 + 0 + 3 = 5, and 25318 + 0 gives the total bandwidth, as
  // activity computes them; stream_count is in quotes because it is passed on as it came.
  if (command == "get_activity")
    return help_text("Get the current activity on the media server.", {},
                     {"session_key (int):    Session key for the session info to return, OR",
                      "session_id (str):     Session ID for the session info to return"},
                     "json:\n"
                     "    {\"lan_bandwidth\": 25318,\n"
                     "     \"sessions\": [{...}, ...],\n"
                     "     \"stream_count\": \"5\",\n"
                     "     \"stream_count_direct_play\": 2,\n"
                     "     \"stream_count_direct_stream\": 0,\n"
                     "     \"stream_count_transcode\": 3,\n"
                     "     \"total_bandwidth\": 25318,\n"
                     "     \"wan_bandwidth\": 0\n"
                     "     }");
  // Served by the route get_metadata_details; the sample shows a found item, not the error object
  // that metadata returns otherwise.
  if (command == "get_metadata")
    return help_text("Get the metadata for a media item.", {"rating_key (str):      Rating key of the item"}, {},
                     "json:\n"
                     "    {\"actors\": [...], \"added_at\": \"1461572396\", \"art\": \"/library/metadata/...\",\n"
                     "     \"media_info\": [{\"parts\": [{\"streams\": [...]}]}], \"media_type\": \"episode\",\n"
                     "     \"rating_key\": \"153037\", \"section_id\": \"2\", \"title\": \"...\", \"year\": \"2016\",\n"
                     "     ...\n"
                     "     }");
  if (command == "get_recently_added")
    return help_text(
        "Get all items that where recently added to the media server.",
        {"count (str):          Number of items to return"},
        {"start (str):          The item number to start at",
         "media_type (str):     The media type: movie, show, artist",
         "section_id (str):     The id of the library section"},
        "json:\n"
        "    {\"recently_added\":\n"
        "        [{\"added_at\": \"1461572396\", \"media_type\": \"episode\", \"rating_key\": \"153037\",\n"
        "          ...\n"
        "          },\n"
        "         {...}\n"
        "         ]\n"
        "     }");
  if (command == "get_servers_info")
    return help_text("Get info about the media server.", {}, {},
                     "json:\n"
                     "    [{\"port\": \"32400\",\n"
                     "      \"host\": \"10.0.0.97\",\n"
                     "      \"version\": \"0.9.15.2.1663-7efd046\",\n"
                     "      \"name\": \"Winterfell-Server\",\n"
                     "      \"machine_identifier\": \"ds48g4r354a8v9byrrtr697g3g79w\"\n"
                     "      }\n"
                     "     ]");
  if (command == "get_server_identity")
    return help_text("Get info about the local server.", {}, {},
                     "json:\n"
                     "    [{\"machine_identifier\": \"ds48g4r354a8v9byrrtr697g3g79w\",\n"
                     "      \"version\": \"0.9.15.x.xxx-xxxxxxx\"\n"
                     "      }\n"
                     "     ]");
  // The one command here whose sample is a bare string and not an object or a list.
  if (command == "get_server_friendly_name")
    return help_text("Get the name of the media server.", {}, {}, "string:    \"Winterfell-Server\"");
  // Served by the route get_full_libraries_list.
  if (command == "get_libraries")
    return help_text("Get a list of all libraries on your server.", {}, {},
                     "json:\n"
                     "    [{\"art\": \"/:/resources/show-fanart.jpg\", \"child_count\": \"3745\", \"count\": \"62\",\n"
                     "      \"is_active\": 1, \"parent_count\": \"240\", \"section_id\": \"2\",\n"
                     "      \"section_name\": \"TV Shows\", \"section_type\": \"show\",\n"
                     "      \"thumb\": \"/:/resources/show.png\"\n"
                     "      },\n"
                     "     {...}\n"
                     "     ]");
  // Served by the route get_full_users_list.
  if (command == "get_users")
    return help_text(
        "Get a list of all users that have access to your server.", {}, {},
        "json:\n"
        "    [{\"allow_guest\": 1, \"email\": \"Jon.Snow.1337@CastleBlack.com\", \"filter_all\": \"\",\n"
        "      \"filter_movies\": \"\", \"filter_music\": \"\", \"filter_photos\": \"\", \"filter_tv\": \"\",\n"
        "      \"is_active\": 1, \"is_admin\": 0, \"is_allow_sync\": 1, \"is_home_user\": 1,\n"
        "      \"is_restricted\": 0, \"keep_history\": 1, \"row_id\": 1, \"shared_libraries\": [\"1\", \"2\"],\n"
        "      \"thumb\": \"https://plex.tv/users/k10w42309cynaopq/avatar\", \"user_id\": \"133788\",\n"
        "      \"username\": \"Jon Snow\"\n"
        "      },\n"
        "     {...}\n"
        "     ]");
  // The form "also 0 or 1" of stats_type is what stats_type_of translates. The defaults named in
  // this text are written by hand and must follow those of HomeStatsQuery.
  if (command == "get_home_stats")
    return help_text(
        "Get the homepage watch statistics.", {},
        {"grouping (int):         0 or 1", "time_range (int):       The time range to calculate statistics, 30",
         "stats_type (str):       'plays' or 'duration' (also 0 or 1)",
         "stats_start (int):      The row number of the stat item to start at, 0",
         "stats_count (int):      The number of stat items to return, 10",
         "stat_id (str):          A single stat to return, 'top_movies', 'popular_movies',",
         "                        'top_tv', 'popular_tv', 'top_music', 'popular_music', 'top_libraries',",
         "                        'top_users', 'top_platforms', 'last_watched', 'most_concurrent'",
         "section_id (int):       The id of the library section", "user_id (int):          The id of the user",
         "before (str):           Stats before and including the date, \"YYYY-MM-DD\"",
         "after (str):            Stats after and including the date, \"YYYY-MM-DD\""},
        "json:\n"
        "    [{\"stat_id\": \"top_movies\",\n"
        "      \"stat_type\": \"total_plays\",\n"
        "      \"stat_title\": \"Most Watched Movies\",\n"
        "      \"rows\": [{...}]\n"
        "      },\n"
        "     {...}\n"
        "     ]");
  if (command == "get_kestrune_info")
    return help_text("Get info about the Kestrune server.", {}, {},
                     "json:\n"
                     "    {\"kestrune_install_type\": \"git\",\n"
                     "     \"kestrune_version\": \"v2.8.0\",\n"
                     "     \"kestrune_branch\": \"master\",\n"
                     "     \"kestrune_commit\": \"0c1d5f3\",\n"
                     "     \"kestrune_platform\": \"Linux\",\n"
                     "     \"kestrune_platform_release\": \"6.1.0\",\n"
                     "     \"kestrune_platform_version\": \"#1 SMP Debian\",\n"
                     "     \"kestrune_platform_linux_distro\": \"Debian GNU/Linux 12\",\n"
                     "     \"kestrune_platform_device_name\": \"nas\",\n"
                     "     \"kestrune_runtime_version\": \"GCC 12.2.0\"\n"
                     "     }");
  // This route hands on the update check's answer directly, without the warning for empty data
  // that checked would log.
  if (command == "get_pms_update")
    return help_text("Check for updates to the media server.", {}, {},
                     "json:\n"
                     "    {\"update_available\": true,\n"
                     "     \"platform\": \"Windows\",\n"
                     "     \"release_date\": \"1473721409\",\n"
                     "     \"version\": \"1.1.4.2757-24ffd60\",\n"
                     "     \"requirements\": \"...\",\n"
                     "     \"extra_info\": \"...\",\n"
                     "     \"changelog_added\": \"...\",\n"
                     "     \"changelog_fixed\": \"...\",\n"
                     "     \"label\": \"Download\",\n"
                     "     \"distro\": \"english\",\n"
                     "     \"distro_build\": \"windows-i386\",\n"
                     "     \"download_url\": \"https://downloads.plex.tv/...\",\n"
                     "     }");
  // The sample covers a successful lookup; for an address that is missing, invalid or not found,
  // geoip answers with result "error" and a message.
  if (command == "get_geoip_lookup")
    return help_text("Get the geolocation info for an IP address.", {"ip_address (str):     The IP address to look up"},
                     {},
                     "json:\n"
                     "    {\"city\": \"Mountain View\",\n"
                     "     \"code\": \"US\",\n"
                     "     \"continent\": \"NA\",\n"
                     "     \"country\": \"United States\",\n"
                     "     \"latitude\": 37.386,\n"
                     "     \"longitude\": -122.0838,\n"
                     "     \"postal_code\": \"94035\",\n"
                     "     \"region\": \"California\",\n"
                     "     \"timezone\": \"America/Los_Angeles\",\n"
                     "     \"accuracy\": 1000\n"
                     "     }");
  if (command == "get_whois_lookup")
    return help_text("Get the connection info for an IP address.", {"ip_address (str):     The IP address to look up"},
                     {},
                     "json:\n"
                     "    {\"host\": \"google-public-dns-a.google.com\",\n"
                     "     \"nets\": [{\"description\": \"Google Inc.\",\n"
                     "                \"address\": \"1600 Amphitheatre Parkway\",\n"
                     "                \"city\": \"Mountain View\",\n"
                     "                \"state\": \"CA\",\n"
                     "                \"postal_code\": \"94043\",\n"
                     "                \"country\": \"United States\",\n"
                     "                ...\n"
                     "                },\n"
                     "               {...}\n"
                     "               ]\n"
                     "     }");
  // An unknown command gets an empty help text and no error, so a new API name in the getters
  // table needs its own branch above or it is registered without help.
  return {};
}

}  // namespace

// Turns the getters table into routes. All of them answer in JSON; access, sanitizing and the API
// command come from the row.
std::vector<Route> getter_routes() {
  std::vector<Route> out;
  // The range-for keeps the returned table alive for the whole loop, so moving a handler out of
  // its row is fine: the table is dropped afterwards.
  for (auto& g : getters()) {
    Route r;
    r.name = g.name;
    r.access = g.access;
    r.output = Output::json;
    r.sanitize_out = g.sanitize;
    r.handler = std::move(g.handler);
    // An empty API name leaves api_names and api_help at their defaults, so the route is not
    // offered as an API command.
    if (*g.api_name) {
      r.api_names = {g.api_name};
      r.api_help = help_of(g.api_name);
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vornix::web::routes
