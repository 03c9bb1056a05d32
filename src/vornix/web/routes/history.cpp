// The history page and its data: the history table with its filter builder,
// the stream data of one play or stream, the address dialog and the deletion
// of history rows.
#include "vornix/web/routes/history.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>
#include <chrono>
#include <cstdio>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/session.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/route_values.h"
#include "vornix/web/routes/routes.h"

namespace vornix::web::routes {

namespace {

using datatables::CustomWhere;

// Epoch seconds of local midnight at the start of a "YYYY-MM-DD" date.
std::int64_t local_midnight(std::string_view name, const std::string& ymd) {
  // A date the helper cannot read leaves here as a refused request that names the value and shows
  // its text. The catch block returns nothing, so bad_value has to throw.
  try {
    return static_cast<std::int64_t>(helpers::YMD_to_timestamp(ymd));
  } catch (const helpers::HelperError&) {
    bad_value(name, ymd);
  }
}

// The calendar date after a valid "YYYY-MM-DD" date.
std::string next_date(const std::string& ymd) {
  // The scan's result goes unchecked, so the date must already have passed local_midnight;
  // otherwise the zeros set here could reach the calendar arithmetic.
  int y = 0;
  unsigned m = 0, d = 0;
  std::sscanf(ymd.c_str(), "%d-%u-%u", &y, &m, &d);
  // Adding the day on a day count instead of on the day number lets month ends, year ends and leap
  // days roll over: 2024-02-28 becomes 2024-02-29, and 2023-12-31 becomes 2024-01-01.
  const std::chrono::year_month_day next{std::chrono::sys_days(std::chrono::year{y} / m / d) + std::chrono::days{1}};
  // The zero padding matters, because the result goes back into local_midnight, which reads the
  // "YYYY-MM-DD" form.
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                     static_cast<unsigned>(next.day()));
}

// An empty vector becomes an empty JSON array, not null, which the collection filter relies on
// when a collection has no children.
Json as_list(const std::vector<std::int64_t>& ids) { return Json(ids); }

// One "all" anywhere in the list is enough for the callers to drop the filter, so "movie" together
// with "all" restricts nothing. The comparison is exact and minds the case.
bool holds_all(const std::vector<std::string>& values) {
  return std::find(values.begin(), values.end(), "all") != values.end();
}

// The first key after every text that begins with `prefix`; nothing when
// there is none (a prefix of bytes 0xFF only).
Json prefix_end(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xFF) prefix.pop_back();
  if (prefix.empty()) return nullptr;
  // Raising the last byte that can still grow gives the exclusive upper bound: "ab" ends at "ac".
  // A trailing 0xFF was cut off before, so "a" followed by 0xFF ends at "b".
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

// A whole number of 64 bits from a JSON number or a text; nothing otherwise.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) {
    // The JSON library counts unsigned numbers as integers too, and reading one above INT64_MAX as
    // signed would turn it into another number, so it is refused first.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
    return value.get<std::int64_t>();
  }
  if (!value.is_string()) return std::nullopt;
  // The view points into the string held by `value`; nothing is copied, so it must not outlive
  // that value.
  const std::string_view text = helpers::trim_blanks(value.get_ref<const std::string&>());
  std::int64_t out = 0;
  const char* first = text.data();
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over by
  // hand: "+25" reads as 25.
  if (!text.empty() && text.front() == '+') ++first;
  const auto [end, ec] = std::from_chars(first, text.data() + text.size(), out);
  // Parsing has to end exactly at the end of the text: "25x" stops after 25 and is refused, and a
  // number too large for 64 bits sets the error code.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// `start` and `length` as the engine may read them: absent, or whole numbers
// with start >= 0 and length >= -1.
void check_paging(const Json& values, const std::string& what) {
  // Each name is paired with its lowest allowed value, so a length of -1 passes while a start of
  // -1 does not.
  for (const auto& [name, least] : {std::pair{"start", 0}, std::pair{"length", -1}}) {
    const Json& v = json::field(values, name);
    if (v.is_null()) continue;
    // A fraction such as 1.5 is neither an integer nor a text, so it is refused like a number out
    // of range. The error names the value "json_data start" for a table request and plain "start"
    // for API values.
    const auto n = whole_number(v);
    if (!n || *n < least) bad_value(what.empty() ? std::string(name) : what + " " + name, json::to_text(v, v.dump()));
  }
}

// Built on the first call and shared by reference afterwards. The request built from these columns
// still goes through check_table_request, so a column that is ordered by here must also be among
// the names DataFactory reports.
const std::vector<datatables::TableColumn>& api_columns() {
  static const std::vector<datatables::TableColumn> columns = {
      {"date", true, false},      {"friendly_name", true, true}, {"ip_address", true, true},
      {"platform", true, true},   {"product", true, true},       {"player", true, true},
      {"full_title", true, true}, {"started", true, false},      {"paused_counter", true, false},
      {"stopped", true, false},   {"duration", true, false},     {"watched_status", false, false},
  };
  return columns;
}

// The table request as the history table reads it; HttpError(400) otherwise.
void check_table_request(const Json& request) {
  // Paging is checked on the raw JSON, before the table request is parsed, so a bad start or
  // length is reported under its own name.
  check_paging(request, "json_data");
  datatables::TableRequest parsed;
  try {
    // A parse error of the table engine is turned into a 400 with the engine's own reason, because
    // the fault lies in what the caller sent.
    parsed = datatables::TableRequest::from_json(request);
  } catch (const datatables::TableRequestError& e) {
    throw HttpError(400, fmt::format("Invalid value for json_data: {}.", e.what()));
  }
  static const std::vector<std::string> names = DataFactory::history_column_names();
  for (const auto& order : parsed.order) {
    const std::string& data = parsed.columns[order.column].data;
    // An order column is known by its data name, compared without regard to ASCII case, or, when
    // it carries no name, by its position. With 20 known names, an unnamed column 19 passes and 20
    // is refused.
    const bool known =
        data.empty() ? order.column < names.size() : std::any_of(names.begin(), names.end(), [&](const std::string& n) {
          return helpers::iequals_ascii(n, data);
        });
    if (!known) bad_value("json_data order column", data.empty() ? std::to_string(order.column) : data);
  }
}

Reply get_history(const Call& call) {
  const Json& kwargs = call.kwargs;
  // The ids are checked against the viewer before anything else is built. One user he may not see
  // is enough to answer with the empty page, even when other ids in the list are allowed.
  const std::vector<std::int64_t> user_ids = id_list(kwargs, "user_id");
  for (const auto id : user_ids)
    if (!session::allow_session_user(std::to_string(id))) return empty_history_page();

  // The table request and the filters are both checked before the history is read, so a malformed
  // value ends the call with a 400 and no history query. Building the filters may ask the media
  // server for the children of a collection.
  const std::string json_data = history_table_request(kwargs);
  const CustomWhere filters = history_filters(kwargs, media_server_child_keys);
  const auto grouping = helpers::bool_true_or_none(json::field(kwargs, "grouping"));
  const auto include_activity = helpers::bool_true_or_none(json::field(kwargs, "include_activity"));

  auto page = DataFactory().get_datatables_history(Json{{"json_data", json_data}}, filters, grouping, include_activity);
  if (!page) {
    // The error carries a JSON body with result and message, the same shape the deletion handler
    // answers with, besides the 500 status.
    HttpError failure(500, "Unable to retrieve history.");
    failure.body = {{"result", "error"}, {"message", "Unable to retrieve history."}};
    throw failure;
  }
  // The explicit move is needed: `*page` is the content of an optional, not a local variable by
  // itself, so a plain return would copy the whole page.
  return std::move(*page);
}

// The stream details of a play or stream; ids checked first.
std::optional<Json> stream_details(const std::string& row_id, const std::string& session_key) {
  // Callers must have passed both texts through id_arg. An empty optional means that no details
  // were obtained, and both callers turn it into a null.
  return DataFactory().get_stream_details(row_id, session_key);
}

Reply get_stream_data(const Call& call) {
  const std::string row_id = id_arg(call.kwargs, "row_id");
  const std::string session_key = id_arg(call.kwargs, "session_key");
  // A missing play is no error here: the template is still rendered, with null data, and has to
  // cope with that. The user text plays no part in the lookup and is passed on for display.
  const auto data = stream_details(row_id, session_key);
  const auto user = text_arg(call.kwargs, "user");
  return Json(serve_template(
      "stream_data.html",
      {{"title", "Stream Data"}, {"data", data ? *data : Json()}, {"user", user ? Json(*user) : Json()}}));
}

Reply get_stream_data_api(const Call& call) {
  // When the request has an "id", it takes the place of "row_id", which is then not looked at.
  const std::string row_id = json::has(call.kwargs, "id") ? id_arg(call.kwargs, "id") : id_arg(call.kwargs, "row_id");
  const std::string session_key = id_arg(call.kwargs, "session_key");
  const auto data = stream_details(row_id, session_key);
  return data ? *data : Json();
}

Reply get_ip_address_details(const Call& call) {
  Json address;
  bool is_public = false;
  // The address reaches the page only if it parses as an IP address. Otherwise the template gets
  // null data and `public` stays false, without an error answer.
  if (const auto given = text_arg(call.kwargs, "ip_address"); given && helpers::is_valid_ip(*given)) {
    address = *given;
    is_public = helpers::is_public_ip(*given);
  }
  // Work goes on in a copy, so the call's own values stay as they are. Starting from an empty
  // object when there are none matters, since erasing a key from a JSON null throws.
  Json request_values = call.kwargs.is_object() ? call.kwargs : Json::object();
  // The raw address is taken out, so the template receives it through `data` alone, where it has
  // been checked.
  request_values.erase("ip_address");
  return Json(serve_template(
      "ip_address_modal.html",
      {{"title", "IP Address Details"}, {"data", address}, {"public", is_public}, {"request_values", request_values}}));
}

Reply delete_history_rows(const Call& call) {
  const std::vector<std::int64_t> ids = id_list(call.kwargs, "row_ids");
  // An empty id list is answered here and never reaches the database call. This case and a failed
  // deletion are both reported in the JSON result, not as an HTTP error.
  if (ids.empty()) return Json{{"result", "error"}, {"message", "No row ids received."}};
  if (database::delete_session_history_rows(ids)) return Json{{"result", "success"}, {"message", "Deleted history."}};
  return Json{{"result", "error"}, {"message", "Failed to delete history."}};
}

}  // namespace

CustomWhere history_filters(const Json& kwargs, const ChildKeys& children) {
  CustomWhere out;
  // Ids win over names. The names are read only when user_id is absent or empty; a user_id text
  // that yields no ids adds no user filter and does not fall back to the names.
  if (const auto users = id_list(kwargs, "user_id"); !users.empty()) {
    out.emplace_back("session_history.user_id IN", as_list(users));
  } else if (text_arg(kwargs, "user_id").value_or("").empty()) {
    if (const auto names = text_list(kwargs, "user"); !names.empty())
      out.emplace_back("session_history.user IN", Json(names));
  }

  const std::string media_type = text_or_empty(kwargs, "media_type");
  // Set once a collection or playlist has been turned into key filters. The plain rating_key and
  // media_type filters below must then be skipped, since both values describe the container and
  // not the plays. Without a rating_key it stays false and the media type is filtered like any
  // other.
  bool media_type_used = false;
  if (media_type == "collection" || media_type == "playlist") {
    const std::string rating_key = id_arg(kwargs, "rating_key");
    if (!rating_key.empty()) {
      // One group of three alternatives: a child is an item, a season or a
      // show, an album or an artist.
      const Json keys = as_list(children ? children(rating_key, media_type) : std::vector<std::int64_t>{});
      // The same keys are tried at three levels: for a collection that holds show 351, an
      // episode's play matches through its grandparent key. The entries are added for an empty key
      // list too, so the collection request is not silently forgotten.
      out.emplace_back("session_history.rating_key IN OR", keys);
      out.emplace_back("session_history.parent_rating_key IN OR", keys);
      out.emplace_back("session_history.grandparent_rating_key IN OR", keys);
      media_type_used = true;
    }
  }
  if (!media_type_used)
    if (const auto keys = id_list(kwargs, "rating_key"); !keys.empty())
      out.emplace_back("session_history.rating_key IN", as_list(keys));
  // Unlike rating_key, these two are read for a collection or playlist as well.
  for (const char* name : {"parent_rating_key", "grandparent_rating_key"})
    if (const auto keys = id_list(kwargs, name); !keys.empty())
      out.emplace_back(std::string("session_history.") + name + " IN", as_list(keys));

  if (const auto dates = text_list(kwargs, "start_date"); !dates.empty()) {
    // Each date is the range of its local calendar day, 23 or 25 hours
    // long on the days the clocks change.
    Json ranges = Json::array();
    for (const auto& date : dates) {
      // This call has to come before next_date: it refuses a malformed date, which next_date would
      // scan without checking.
      const std::int64_t from = local_midnight("start_date", date);
      // The end is the next date's midnight, not the start plus 86400 seconds, which would be off
      // by an hour when the clocks change. For 2024-03-05 the pair holds the midnights of 5 and 6
      // March.
      ranges.push_back(Json::array({from, local_midnight("start_date", next_date(date))}));
    }
    out.emplace_back("session_history.started RANGE", std::move(ranges));
  }
  // Both bounds are the midnight that begins the given date, so the two are not mirror images:
  // before 2024-03-05 ends with the plays of 4 March, while after 2024-03-05 takes in the plays of
  // 5 March itself.
  for (const auto& [name, spec] :
       {std::pair{"before", "session_history.started<"}, std::pair{"after", "session_history.started>"}}) {
    const auto dates = text_list(kwargs, name);
    if (dates.empty()) continue;
    Json bounds = Json::array();
    for (const auto& date : dates) bounds.push_back(local_midnight(name, date));
    out.emplace_back(spec, std::move(bounds));
  }
  for (const char* name : {"reference_id", "section_id"})
    if (const auto ids = id_list(kwargs, name); !ids.empty())
      out.emplace_back(std::string("session_history.") + name + " IN", as_list(ids));

  // The list form is read here, so several types can be asked for at once; an "all" among them
  // leaves the filter out.
  if (!media_type_used)
    if (const auto types = text_list(kwargs, "media_type"); !types.empty() && !holds_all(types))
      out.emplace_back("media_type_live IN", Json(types));
  if (const auto decisions = text_list(kwargs, "transcode_decision"); !decisions.empty() && !holds_all(decisions))
    out.emplace_back("session_history_media_info.transcode_decision IN", Json(decisions));

  if (const auto guid = text_arg(kwargs, "guid")) {
    // An exact prefix as a range, so that "%" and "_" (music agents' guids
    // hold percent-encoded names) match only themselves.
    Json ranges = Json::array();
    for (const auto& prefix : helpers::split_strip(Json(guid->substr(0, guid->find('?')))))
      ranges.push_back(Json::array({prefix, prefix_end(prefix)}));
    if (!ranges.empty()) out.emplace_back("session_history_metadata.guid RANGE", std::move(ranges));
  }
  return out;
}

std::vector<std::int64_t> media_server_child_keys(const std::string& rating_key, const std::string& media_type) {
  std::vector<std::int64_t> keys;
  const Json children = PmsConnect().get_item_children(rating_key, media_type);
  for (const auto& child : json::field(children, "children_list")) {
    const std::string key = json::str(child, "rating_key");
    // Keys that are empty or hold anything but digits are skipped, so the filters receive numbers
    // only. Order and duplicates stay as the server lists them.
    if (helpers::all_digits(key)) keys.push_back(helpers::cast_to_int(Json(key)));
  }
  return keys;
}

std::string history_table_request(Json kwargs) {
  const Json& given = json::field(kwargs, "json_data");
  if (!given.is_null()) {
    // json_data may arrive as text or as a JSON value already parsed. Text that does not parse
    // ends up in the same refusal as an array or a number, because only an object is accepted.
    Json request = given.is_string() ? json::parse_or_null(given.get_ref<const std::string&>()) : given;
    if (!request.is_object()) bad_value("json_data", json::to_text(given, given.dump()));
    check_table_request(request);
    return json_text(request);
  }
  // The paging values are checked under the caller's own names before they are built into a
  // request, so an error speaks of "start" and not of json_data.
  check_paging(kwargs, "");
  std::string text = api2::build_datatables_json(kwargs, api_columns(), "date");
  // The built request goes through the same check as a given one, so an order_column that the
  // history table lacks is refused on this path too.
  check_table_request(json::parse_or_null(text));
  return text;
}

Json empty_history_page() {
  // The history table answers with two totals beyond the common table page. They are texts here as
  // in a filled answer, where they read like "10 hrs 12 mins", so the page's reader finds the same
  // fields and types.
  Json page = datatables::empty_table_page();
  page["filter_duration"] = "0";
  page["total_duration"] = "0";
  return page;
}

std::vector<Route> history_routes() {
  std::vector<Route> out;
  // The page's grouping and live-session switches start as the settings
  // have them; the table's requests then say which one the viewer chose.
  out.push_back(route_row("history", Access::any_login, Output::page, [](const Call&) -> Reply {
    return Json(
        serve_template("history.html", {{"title", "History"},
                                        {"config",
                                         {{"database_is_importing", database::is_importing()},
                                          {"group_history_tables", CONFIG->get_bool("GROUP_HISTORY_TABLES")},
                                          {"history_table_activity", CONFIG->get_bool("HISTORY_TABLE_ACTIVITY")}}}}));
  }));

  Route history = route_row("get_history", Access::any_login, Output::json, get_history);
  history.sanitize_out = true;
  history.api_names = {"get_history"};
  history.api_help = api2::help_text(
      "Get the Kestrune history.", {},
      {"grouping (int):                 0 or 1", "include_activity (int):         0 or 1",
       "user (str):                     \"Jon Snow\"", "user_id (int):                  133788",
       "rating_key (int):               4348", "parent_rating_key (int):        544",
       "grandparent_rating_key (int):   351", "start_date (str):               \"YYYY-MM-DD\"",
       "before (str):                   \"YYYY-MM-DD\"", "after (str):                    \"YYYY-MM-DD\"",
       "section_id (int):               2",
       "media_type (str):               \"movie\", \"episode\", \"track\", \"live\", \"collection\", \"playlist\"",
       "transcode_decision (str):       \"direct play\", \"copy\", \"transcode\"",
       "guid (str):                     Plex guid for an item, e.g. \"com.plexapp.agents.thetvdb://121361/6/1\"",
       "order_column (str):             \"date\", \"friendly_name\", \"ip_address\", \"platform\", \"player\", "
       "\"full_title\", \"started\", \"paused_counter\", \"stopped\", \"duration\"",
       "order_dir (str):                \"desc\" or \"asc\"", "start (int):                    Row to start from, 0",
       "length (int):                   Number of items to return, 25",
       "search (str):                   A string to search for, \"Thrones\""},
      "json:\n    {\"draw\": 1, \"recordsTotal\": 1000, \"recordsFiltered\": 250, \"total_duration\": \"42 days 5 hrs "
      "18 mins\",\n     \"filter_duration\": \"10 hrs 12 mins\", \"data\": [{\"date\": 1462687607, "
      "\"friendly_name\": \"Mother of Dragons\",\n       \"full_title\": \"Game of Thrones - The Red Woman\", "
      "\"row_id\": 1124, \"user_id\": 133788, ...}]}");
  out.push_back(std::move(history));

  out.push_back(route_row("get_stream_data", Access::any_login, Output::page, get_stream_data));

  // The stream data has two routes: the page fragment above, and this JSON form, which the API
  // offers under the fragment's route name, get_stream_data. Changing one name must not disturb
  // the other.
  Route stream_api = route_row("get_stream_data_api", Access::any_login, Output::json, get_stream_data_api);
  stream_api.api_names = {"get_stream_data"};
  stream_api.api_help = api2::help_text(
      "Get the stream details from history or current stream.",
      {"row_id (int):       The row ID number for the history item, OR",
       "session_key (int):  The session key of the current stream"},
      {},
      "json:\n    {\"aspect_ratio\": \"2.35\", \"bitrate\": 4347, \"container\": \"mkv\", \"current_session\": "
      "\"\",\n     \"media_type\": \"movie\", \"pre_kestrune\": \"\", \"quality_profile\": \"Original\", "
      "\"stream_bitrate\": 4347,\n     \"title\": \"Frozen\", \"video_codec\": \"h264\", ...}");
  out.push_back(std::move(stream_api));

  out.push_back(route_row("get_ip_address_details", Access::any_login, Output::page, get_ip_address_details));

  // Deletion is limited to administrators and to POST requests, so following a plain link cannot
  // remove rows. The API name differs from the route name here.
  Route del = route_row("delete_history_rows", Access::admin, Output::json, delete_history_rows);
  del.post_only = true;
  del.api_names = {"delete_history"};
  del.api_help = api2::help_text("Delete history rows from Kestrune.",
                                 {"row_ids (str):      Comma separated row ids to delete, e.g. \"65,110,2,3645\""}, {},
                                 "json:\n    None");
  out.push_back(std::move(del));
  return out;
}

}  // namespace vornix::web::routes
