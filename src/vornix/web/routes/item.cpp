// The page of one library item with its fragments and statistics, the
// search page and its results, the manual recently-added notice, and the
// fix-match routes that move an item's history to its new rating keys.
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/session.h"
#include "vornix/data/users.h"
#include "vornix/notify/notifiers.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/route_values.h"
#include "vornix/web/routes/routes.h"

namespace vornix::web::routes {

namespace {

// Page handlers read their arguments, fetch Json from the media server through PmsConnect or from
// the history through DataFactory, and hand it to a template; JSON handlers return it directly.
// Missing or empty data is usually logged under the route's name, and templates then get null in
// its place. Fix-match takes two steps: fix_match_page() shows the search query of an item, and
// update_metadata_details() reads the old key tree from the history and the new one from the
// server and has DataFactory apply the change. item_routes() ties the handlers to names and access
// levels, with small lambdas that supply the route name and the flags the shared handlers need.
bool non_empty_map(const Json& value) { return value.is_object() && !value.empty(); }

// Null and values of another type count as empty too, so a failed lookup and an empty answer take
// the same branch.
bool non_empty_list(const Json& value) { return value.is_array() && !value.empty(); }

// Leaves the handler by exception, so callers need no return after it and the code below them may
// rely on the check having passed.
[[noreturn]] void to_web_root() { throw HttpRedirect(get_http_root()); }

std::string render(const std::string& template_name, Json values) { return serve_template(template_name, values); }

// The fix-match page for `rating_key`: the history's search query, with the
// request's query text in place of its own.
std::string fix_match_page(const std::string& rating_key, const std::optional<std::string>& query, bool update) {
  // An empty key skips the lookup and ends in the same state as a key the history does not know: a
  // warning, and a page whose query is null.
  std::optional<Json> search = rating_key.empty() ? std::nullopt : DataFactory().get_search_query(rating_key);
  // Only the text is replaced; the other fields of the stored query remain. Without a stored query
  // the request's text is not used.
  if (search && query) (*search)["query_string"] = *query;
  if (!search) warn_no_data("update_metadata");
  return render("update_metadata.html", {{"title", "Info"}, {"query", search ? *search : Json()}, {"update", update}});
}

// Looks the item up on the server, then if asked in the history, and checks the library of what
// was found before rendering. An item that neither source knows ends in a redirect or, for an
// administrator, in the fix-match page.
Reply info(const Call& call) {
  const Json& kwargs = call.kwargs;
  const std::string rating_key = text_or_empty(kwargs, "rating_key");
  // An empty key is let through, because an item from the history can also be found by its guid.
  if (!rating_key.empty() && !helpers::is_id(rating_key)) to_web_root();
  const std::string guid = text_or_empty(kwargs, "guid");
  const auto source = text_arg(kwargs, "source");
  const std::string section_id = id_arg(kwargs, "section_id");
  const std::string user_id = id_arg(kwargs, "user_id");

  Json user_info = Json::object();
  // Details are loaded only for a user this session may see; otherwise the template gets an empty
  // map.
  if (!user_id.empty() && session::allow_session_user(user_id)) user_info = Users().get_details(UserKey{user_id});

  Json metadata = Json::object();
  if (!rating_key.empty()) {
    MetadataQuery query;
    query.rating_key = rating_key;
    query.section_id = section_id;
    metadata = PmsConnect().get_metadata_details(query);
  }
  // The history is asked only when the link says it came from there, so an item that has left the
  // server can still be shown. A missing source compares unequal to "history".
  if (!non_empty_map(metadata) && source == "history")
    metadata = DataFactory().get_metadata_details(rating_key, guid).value_or(Json::object());

  if (!non_empty_map(metadata)) {
    // Fix-match changes history records, so anyone but an administrator is sent to the web root
    // instead.
    if (viewer::get_session_info().user_group != "admin") to_web_root();
    return Json(fix_match_page(rating_key, std::nullopt, false));
  }

  DataFactory data;
  // Both lookups finish before the loop starts, so the second does not see the fields the first
  // adds. On equal names the lookup info replaces the poster info, and either replaces the field
  // in metadata.
  for (const Json& extra : {data.get_poster_info(rating_key, metadata), data.get_lookup_info(rating_key, metadata)})
    if (extra.is_object())
      for (const auto& [key, value] : extra.items()) metadata[key] = value;
  // The check uses the section of the item that was found, not the section_id of the request, and
  // therefore has to wait until the metadata is loaded.
  if (const std::string section = json::str(metadata, "section_id");
      !section.empty() && !session::allow_session_library(section))
    to_web_root();

  return Json(render("info.html", {{"title", "Info"},
                                   {"metadata", metadata},
                                   {"config",
                                    {{"pms_identifier", CONFIG->get_str("PMS_IDENTIFIER")},
                                     {"pms_web_url", CONFIG->get_str("PMS_WEB_URL")}}},
                                   {"source", source ? Json(*source) : Json()},
                                   {"user_info", user_info}}));
}

// The children map of an item; nothing (a warning for `route`) when the
// server lists none.
Json item_children(const Json& kwargs, const char* route) {
  // Returns what the server gave even when its list is empty, and leaves it to the caller whether
  // that becomes null.
  const std::string rating_key = id_arg(kwargs, "rating_key");
  const std::string media_type = text_or_empty(kwargs, "media_type");
  Json children = rating_key.empty() ? Json() : PmsConnect().get_item_children(rating_key, media_type);
  // The route name is passed in because two routes share this function, and the log should show
  // which one found nothing.
  if (!non_empty_list(json::field(children, "children_list"))) warn_no_data(route);
  return children;
}

Reply get_item_children(const Call& call) {
  Json children = item_children(call.kwargs, "get_item_children");
  // item_children() has already logged the warning; the test is repeated to give the template null
  // in place of a map without children.
  if (!non_empty_list(json::field(children, "children_list"))) children = nullptr;
  // Kept optional so that the template can tell a media type that was not sent, which becomes
  // null, from one that was.
  const auto media_type = text_arg(call.kwargs, "media_type");
  return Json(render(
      "info_children_list.html",
      {{"title", "Children List"}, {"data", children}, {"media_type", media_type ? Json(*media_type) : Json()}}));
}

Reply get_item_children_related(const Call& call) {
  const std::string rating_key = id_arg(call.kwargs, "rating_key");
  Json related = rating_key.empty() ? Json() : PmsConnect().get_item_children_related(rating_key);
  // Here the test is for an empty map, not for an empty list inside it, and no warning is logged.
  if (!non_empty_map(related)) related = nullptr;
  return Json(render("info_collection_list.html", {{"title", text_or_empty(call.kwargs, "title")}, {"data", related}}));
}

// The fragment of an item statistic: acts on rating_key or guid.
Reply stats_fragment(const Call& call, const char* route, const char* template_name, const char* title,
                     bool watch_time) {
  const std::string rating_key = id_arg(call.kwargs, "rating_key");
  const std::string guid = text_or_empty(call.kwargs, "guid");
  const std::string media_type = text_or_empty(call.kwargs, "media_type");
  // Starts as null, so a request with neither key nor guid fails the list test below and is
  // reported like an empty result.
  Json result;
  if (!rating_key.empty() || !guid.empty())
    result = watch_time ? DataFactory().get_watch_time_stats(rating_key, guid, media_type)
                        : DataFactory().get_user_stats(rating_key, guid, media_type);
  if (!non_empty_list(result)) {
    warn_no_data(route);
    result = nullptr;
  }
  return Json(render(template_name, {{"title", title}, {"data", result}}));
}

// The JSON form of an item statistic: acts on rating_key only.
Reply stats_json(const Call& call, const char* route, const char* no_key_warning, bool watch_time) {
  const std::string rating_key = id_arg(call.kwargs, "rating_key");
  // A missing key gets its own warning and a null answer, and the database is not asked.
  if (rating_key.empty()) {
    logger::warn(no_key_warning);
    return Json();
  }
  const std::string media_type = text_or_empty(call.kwargs, "media_type");
  // The result can be "not given", which is passed on as such and is not turned into false.
  const auto grouping = helpers::bool_true_or_none(json::field(call.kwargs, "grouping"));
  Json result = watch_time ? DataFactory().get_watch_time_stats(rating_key, "", media_type, grouping,
                                                                text_or_empty(call.kwargs, "query_days"))
                           : DataFactory().get_user_stats(rating_key, "", media_type, grouping);
  // An empty list is logged but returned as it is; a caller of the JSON form gets the list, where
  // stats_fragment() would put null.
  if (!non_empty_list(result)) warn_no_data(route);
  return result;
}

// Refuses what cannot be sent, loads the item, and then queues one event for the notification
// side. The order matters: the notifier check needs no request to the media server, so it comes
// before the metadata is fetched.
Reply send_manual_on_created(const Call& call) {
  const Json failed = {{"result", "error"}, {"message", "Notification failed."}};
  const std::string rating_key = id_arg(call.kwargs, "rating_key");
  const std::string notifier_id = id_arg(call.kwargs, "notifier_id");
  if (rating_key.empty()) return failed;
  // A notice that no notifier would send is not "queued": say so instead.
  if (!notifier_id.empty() ? !notifiers::get_notifier_config(notifier_id).has_value()
                           : notifiers::get_notifiers(std::nullopt, std::string("on_created")).empty())
    return Json{{"result", "error"},
                {"message", notifier_id.empty() ? "Notification failed: no notifier has recently added enabled."
                                                : "Notification failed: invalid notifier id " + notifier_id + "."}};
  MetadataQuery query;
  query.rating_key = rating_key;
  // One connection object serves both the metadata and the children request.
  PmsConnect pms;
  const Json metadata = pms.get_metadata_details(query);
  // Without metadata the event would have no content, so nothing is queued for a key the server
  // does not know.
  if (!non_empty_map(metadata)) return failed;

  Json event = {{"timeline_data", metadata}, {"notify_action", "on_created"}, {"manual_trigger", true}};
  const std::string media_type = json::str(metadata, "media_type");
  // Movies, episodes and tracks are announced by themselves. For other types, such as a show or an
  // album, the event also carries the keys of the direct children.
  if (media_type != "movie" && media_type != "episode" && media_type != "track") {
    Json keys = Json::array();
    const Json children = pms.get_item_children(rating_key);
    // Children without a key are skipped. A key made of digits goes in as a number, "1220" as
    // 1220, and any other stays text. If no child has a key the event still carries an empty list.
    for (const auto& child : json::field(children, "children_list"))
      if (const std::string key = json::str(child, "rating_key"); !key.empty())
        keys.push_back(helpers::all_digits(key) ? Json(helpers::cast_to_int(Json(key))) : Json(key));
    event["child_keys"] = std::move(keys);
  }
  // The field is added only when one notifier was chosen; without it the event is meant for all
  // enabled ones.
  if (!notifier_id.empty()) event["notifier_id"] = helpers::cast_to_int(Json(notifier_id));
  // Success below means that the event is in the queue, not that a notice was delivered.
  NOTIFY_QUEUE.put(std::move(event));
  return Json{{"result", "success"}, {"message", "Notification queued."}};
}

// Used by the page fragment and by the JSON route, so both send the same query. The limit travels
// as text, and a missing one as empty text.
Json search_results(const Json& kwargs) {
  return PmsConnect().get_search_results(text_or_empty(kwargs, "query"), text_or_empty(kwargs, "limit"));
}

Reply get_search_results_children(const Call& call) {
  Json results = search_results(call.kwargs);
  if (!non_empty_map(results)) {
    warn_no_data("get_search_results_children");
    return Json(render("info_search_results_list.html", {{"title", "Search Result List"}, {"data", nullptr}}));
  }
  // With a media type the results are narrowed to that one type; without one they go to the
  // template as they came.
  if (const auto media_type = text_arg(call.kwargs, "media_type")) {
    Json kept = json::field(json::field(results, "results_list"), *media_type);
    // A type the search did not return gives an empty list, so the template still finds a list
    // under the asked name.
    if (!kept.is_array()) kept = Json::array();
    // Seasons can be narrowed further by number: with season_index "2" only entries whose
    // media_index reads "2" stay. The comparison is between texts, so "02" matches nothing that
    // reads "2".
    if (*media_type == "season")
      if (const auto index = text_arg(call.kwargs, "season_index")) {
        Json seasons = Json::array();
        // Entries are moved out of kept, which is safe to do because the filtered list replaces it
        // right after the loop.
        for (auto& season : kept)
          if (json::str(season, "media_index") == *index) seasons.push_back(std::move(season));
        kept = std::move(seasons);
      }
    // Replaces the whole map of types, so the other types disappear from the page; the remaining
    // fields of results are untouched.
    results["results_list"] = Json{{*media_type, std::move(kept)}};
  }
  return Json(render("info_search_results_list.html", {{"title", "Search Result List"}, {"data", results}}));
}

// Moves the history from one item to another by comparing two trees of keys, one as the history
// knows the item and one as the server lists it now.
Reply update_metadata_details(const Call& call) {
  const std::string old_rating_key = id_arg(call.kwargs, "old_rating_key");
  const std::string new_rating_key = id_arg(call.kwargs, "new_rating_key");
  const std::string media_type = text_or_empty(call.kwargs, "media_type");
  const bool single_update = helpers::bool_true(json::field(call.kwargs, "single_update"));
  std::string result;
  // Both keys are needed. With one missing nothing is read or changed, and the answer is "no data
  // received".
  if (!new_rating_key.empty() && !old_rating_key.empty()) {
    DataFactory data;
    // The old tree has to come from the history, since the server may no longer know the old key;
    // the new tree has to come from the server, since the history may not have seen the new key
    // yet.
    const Json old_tree = data.get_rating_keys_list(old_rating_key, media_type);
    const Json new_tree = PmsConnect().get_rating_keys_list(new_rating_key, media_type);
    result = data.update_metadata(old_tree, new_tree, media_type, single_update);
  }
  // An empty text from update_metadata() is reported in the same words as missing keys.
  return Json{{"message", result.empty() ? "no data received" : result}};
}

// A rating-key tree; the warning for `route` when it is empty.
Reply rating_keys(const Call& call, const char* route, bool from_history) {
  const std::string rating_key = id_arg(call.kwargs, "rating_key");
  const std::string media_type = text_or_empty(call.kwargs, "media_type");
  // Starts as an empty map, so a request without a key answers {} and not null, after the warning.
  Json tree = Json::object();
  // from_history selects the side: the history for the old keys, the media server for the new
  // ones.
  if (!rating_key.empty())
    tree = from_history ? DataFactory().get_rating_keys_list(rating_key, media_type)
                        : PmsConnect().get_rating_keys_list(rating_key, media_type);
  if (!non_empty_map(tree)) warn_no_data(route);
  return tree;
}

// Builds a row that is reachable both as a web route and as an API command. The two names are
// separate because some differ, such as "send_manual_on_created" and "notify_recently_added".
Route api_row(std::string name, Access access, Output output, Handler handler, std::string api_name, std::string help) {
  Route row = route_row(std::move(name), access, output, std::move(handler));
  row.api_names = {std::move(api_name)};
  row.api_help = std::move(help);
  return row;
}

}  // namespace

// Page rows are open to any login except the fix-match page; the JSON rows that double as API
// commands are for administrators.
std::vector<Route> item_routes() {
  using api2::help_text;
  std::vector<Route> out;
  out.push_back(route_row("info", Access::any_login, Output::page, info));
  out.push_back(route_row("get_item_children", Access::any_login, Output::page, get_item_children));
  out.push_back(route_row("get_item_children_related", Access::any_login, Output::page, get_item_children_related));
  // A handler receives just the call, so the lambda supplies what tells this fragment apart: the
  // name for the log, the template, the title, and true for watch times.
  out.push_back(route_row("item_watch_time_stats", Access::any_login, Output::page, [](const Call& call) {
    return stats_fragment(call, "item_watch_time_stats", "user_watch_time_stats.html", "Watch Stats", true);
  }));
  // The same function with false, which selects the statistics per user.
  out.push_back(route_row("item_user_stats", Access::any_login, Output::page, [](const Call& call) {
    return stats_fragment(call, "item_user_stats", "library_user_stats.html", "Player Stats", false);
  }));

  // Reads the same figures as the item_watch_time_stats fragment, but takes only a rating key and
  // also accepts grouping and query_days.
  out.push_back(api_row(
      "get_item_watch_time_stats", Access::admin, Output::json,
      [](const Call& call) {
        return stats_json(call, "get_item_watch_time_stats",
                          "Item watch time stats requested but no rating_key received.", true);
      },
      "get_item_watch_time_stats",
      help_text("Get the watch time stats for the media item.", {"rating_key (str):      Rating key of the item"},
                {"media_type (str):      Media type of the item (only required for a collection)",
                 "grouping (int):        0 or 1", "query_days (str):      Comma separated days, e.g. \"1,7,30,0\""},
                "json:\n    [{\"query_days\": 1, \"total_time\": 0, \"total_plays\": 0},\n     {\"query_days\": 0, "
                "\"total_time\": 12345, \"total_plays\": 4}]")));
  out.push_back(api_row(
      "get_item_user_stats", Access::admin, Output::json,
      [](const Call& call) {
        return stats_json(call, "get_item_user_stats", "Item user stats requested but no rating_key received.", false);
      },
      "get_item_user_stats",
      help_text("Get the user stats for the media item.", {"rating_key (str):      Rating key of the item"},
                {"media_type (str):      Media type of the item (only required for a collection)",
                 "grouping (int):        0 or 1"},
                "json:\n    [{\"friendly_name\": \"Jon Snow\", \"user_id\": 1601089, \"user_thumb\": \"\", "
                "\"username\": \"jsnow@thewinteriscoming.com\",\n      \"total_plays\": 6, \"total_time\": 28743}]")));
  // The API name is shorter than the route name. The children map is returned even when its list
  // is empty, where the page fragment would pass null.
  out.push_back(api_row(
      "get_children_metadata_details", Access::admin, Output::json,
      [](const Call& call) -> Reply { return item_children(call.kwargs, "get_children_metadata_details"); },
      "get_children_metadata",
      help_text("Get the metadata for the children of a media item.",
                {"rating_key (str):      Rating key of the item", "media_type (str):      Media type of the item"}, {},
                "json:\n    {\"children_count\": 9, \"children_type\": \"season\", \"title\": \"Show Name\",\n     "
                "\"children_list\": [{\"rating_key\": \"12345\", \"media_type\": \"season\", \"title\": \"Season "
                "1\", ...}]}")));
  Route notify =
      api_row("send_manual_on_created", Access::admin, Output::json, send_manual_on_created, "notify_recently_added",
              help_text("Send a recently added notification using Kestrune recently added scripts.",
                        {"rating_key (int):      The rating key for the media"},
                        {"notifier_id (int):     The ID number of the notification agent.",
                         "                       The notification will send to all enabled notification agents if "
                         "notifier id is not specified."},
                        "json:\n    {\"result\": \"success\", \"message\": \"Notification queued.\"}"));
  // The request causes notices to be sent, so it must not be started by merely opening a link.
  notify.post_only = true;
  out.push_back(std::move(notify));

  // Puts the query text into the page and runs no search itself.
  out.push_back(route_row("search", Access::any_login, Output::page, [](const Call& call) -> Reply {
    return Json(render("search.html", {{"title", "Search"}, {"query", text_or_empty(call.kwargs, "query")}}));
  }));
  // The API command is called "search", while the web route of that name is the page above; the
  // JSON route therefore goes by "search_results".
  out.push_back(api_row(
      "search_results", Access::admin, Output::json,
      [](const Call& call) -> Reply {
        Json results = search_results(call.kwargs);
        if (!non_empty_map(results)) warn_no_data("search_results");
        return results;
      },
      "search",
      help_text("Get search results from the Plex server.", {"query (str):           The query string to search for"},
                {"limit (int):           The maximum number of items to return per media type"},
                "json:\n    {\"results_count\": 69,\n     \"results_list\": {\"movie\": [{...}], \"episode\": [{...}], "
                "\"track\": [{...}], ...}}")));
  out.push_back(route_row("get_search_results_children", Access::any_login, Output::page, get_search_results_children));

  // The page only displays the match and passes the update flag to the template; changing the
  // history is left to update_metadata_details.
  out.push_back(route_row("update_metadata", Access::admin, Output::page, [](const Call& call) -> Reply {
    const std::string rating_key = id_arg(call.kwargs, "rating_key");
    return Json(fix_match_page(rating_key, text_arg(call.kwargs, "query"),
                               helpers::bool_true(json::field(call.kwargs, "update"))));
  }));
  Route rekey = api_row(
      "update_metadata_details", Access::admin, Output::json, update_metadata_details, "update_metadata_details",
      help_text("Update the metadata in the Kestrune database by matching rating keys, with the item's parents "
                "and children.",
                {"old_rating_key (str):  12345", "new_rating_key (str):  54321",
                 "media_type (str):      \"movie\", \"show\", \"season\", \"episode\", \"artist\", \"album\", "
                 "\"track\""},
                {}, "json:\n    None"));
  // Rewrites history records, so like the manual notice it is limited to POST.
  rekey.post_only = true;
  // media_type is listed because the handler tests only the two keys and passes the type on as it
  // came.
  rekey.required = {"old_rating_key", "new_rating_key", "media_type"};
  out.push_back(std::move(rekey));
  // Both key routes answer the same shape, so they share one example: each level maps an index to
  // a key and its children.
  const std::string tree_example =
      "json:\n    {\"0\":\n         {\"rating_key\": 1219,\n          \"children\": {\"1\": {\"rating_key\": 1220, "
      "\"children\": {...}}}}}";
  // false reads the tree from the media server; its counterpart below passes true and reads the
  // history, so the two can be compared before an update.
  out.push_back(api_row(
      "get_new_rating_keys", Access::admin, Output::json,
      [](const Call& call) { return rating_keys(call, "get_new_rating_keys", false); }, "get_new_rating_keys",
      help_text("Get a list of new rating keys for the Plex Media Server of all of the item's parent/children.",
                {"rating_key (str):      '12345'",
                 "media_type (str):      \"movie\", \"show\", \"season\", \"episode\", \"artist\", \"album\", "
                 "\"track\""},
                {}, tree_example)));
  out.push_back(api_row(
      "get_old_rating_keys", Access::admin, Output::json,
      [](const Call& call) { return rating_keys(call, "get_old_rating_keys", true); }, "get_old_rating_keys",
      help_text("Get a list of old rating keys from the Kestrune database for all of the item's parent/children.",
                {"rating_key (str):      '12345'",
                 "media_type (str):      \"movie\", \"show\", \"season\", \"episode\", \"artist\", \"album\", "
                 "\"track\""},
                {}, tree_example)));
  return out;
}

}  // namespace vornix::web::routes
