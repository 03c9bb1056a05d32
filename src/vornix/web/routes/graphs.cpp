// The graphs page: the page itself, the user names of its filter, the twelve
// chart data routes (one table) and the dialog with the plays behind a point.
#include <fmt/format.h>

#include "vornix/core/helpers.h"
#include "vornix/data/graphs.h"
#include "vornix/data/session.h"
#include "vornix/data/users.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/routes/sources.h"

namespace vornix::web::routes {

namespace {

using ChartFn = std::optional<Json> (*)(Graphs&, const ChartArgs&);

// One chart of the page. The same chart is named twice: operation is the name given to a
// replacement source, and run is the direct call on Graphs, so the two must agree. The route name
// also serves as the API command.
struct ChartRow {
  const char* route;
  const char* operation;
  const char* time_range;  // the default: days, or months for the month chart
  bool full;               // y_axis and grouping are passed on too
  // A plain function pointer, so the lambdas of the table cannot capture anything; what they need
  // comes in through the two parameters.
  ChartFn run;
  const char* summary;
};

// Makes the function for a chart that takes all four arguments. The order of the arguments is
// fixed here for all such charts, and the macro is undefined again right after the table.
#define KESTRUNE_CHART(OP) \
  [](Graphs& g, const ChartArgs& a) { return g.OP(a.time_range, a.y_axis, a.user_id, a.grouping); }

// The route handlers keep references to these rows, so the table must live as long as the program,
// which its place at namespace scope ensures.
const ChartRow kCharts[] = {
    {"get_plays_by_date", "get_total_plays_per_day", "30", true, KESTRUNE_CHART(get_total_plays_per_day),
     "Get graph data by date."},
    {"get_plays_by_dayofweek", "get_total_plays_per_dayofweek", "30", true,
     KESTRUNE_CHART(get_total_plays_per_dayofweek), "Get graph data by day of the week."},
    {"get_plays_by_hourofday", "get_total_plays_per_hourofday", "30", true,
     KESTRUNE_CHART(get_total_plays_per_hourofday), "Get graph data by hour of the day."},
    {"get_plays_per_month", "get_total_plays_per_month", "12", true, KESTRUNE_CHART(get_total_plays_per_month),
     "Get graph data by month."},
    {"get_plays_by_top_10_platforms", "get_total_plays_by_top_10_platforms", "30", true,
     KESTRUNE_CHART(get_total_plays_by_top_10_platforms), "Get graph data by the top 10 platforms."},
    {"get_plays_by_top_10_users", "get_total_plays_by_top_10_users", "30", true,
     KESTRUNE_CHART(get_total_plays_by_top_10_users), "Get graph data by the top 10 users."},
    {"get_plays_by_stream_type", "get_total_plays_per_stream_type", "30", true,
     KESTRUNE_CHART(get_total_plays_per_stream_type), "Get graph data by stream type by date."},
    {"get_concurrent_streams_by_stream_type", "get_total_concurrent_streams_per_stream_type", "30", false,
     [](Graphs& g, const ChartArgs& a) {
       // This operation takes no y_axis or grouping, which is why its row has full set to false
       // and a lambda of its own.
       return g.get_total_concurrent_streams_per_stream_type(a.time_range, a.user_id);
     },
     "Get graph data for concurrent streams by stream type by date."},
    {"get_plays_by_source_resolution", "get_total_plays_by_source_resolution", "30", true,
     KESTRUNE_CHART(get_total_plays_by_source_resolution), "Get graph data by source resolution."},
    {"get_plays_by_stream_resolution", "get_total_plays_by_stream_resolution", "30", true,
     KESTRUNE_CHART(get_total_plays_by_stream_resolution), "Get graph data by stream resolution."},
    {"get_stream_type_by_top_10_users", "get_stream_type_by_top_10_users", "30", true,
     KESTRUNE_CHART(get_stream_type_by_top_10_users), "Get graph data by stream type by top 10 users."},
    {"get_stream_type_by_top_10_platforms", "get_stream_type_by_top_10_platforms", "30", true,
     KESTRUNE_CHART(get_stream_type_by_top_10_platforms), "Get graph data by stream type by top 10 platforms."},
};

#undef KESTRUNE_CHART

// Writes the help from the row, so that it lists just the arguments which chart reads for it.
std::string chart_help(const ChartRow& c) {
  std::vector<std::string> optional;
  // The unit is derived from the default range: "12" marks the month chart and gives "months", any
  // other text gives "days". A chart by days with a default of "12" would be described wrongly.
  optional.push_back(std::string("time_range (str):       The number of ") +
                     (std::string_view(c.time_range) == "12" ? "months" : "days") + " of data to return");
  // The two conditional entries are pushed in place, not together, to keep the order time_range,
  // y_axis, user_id, grouping.
  if (c.full) optional.push_back("y_axis (str):           \"plays\" or \"duration\"");
  optional.push_back("user_id (str):          Comma separated list of user id to filter the data");
  if (c.full) optional.push_back("grouping (int):         0 or 1");
  return api2::help_text(c.summary, {}, optional,
                         "json:\n"
                         "    {\"categories\":\n"
                         "        [\"YYYY-MM-DD\", \"YYYY-MM-DD\", ...]\n"
                         "     \"series\":\n"
                         "        [{\"name\": \"Movies\", \"data\": [...]}\n"
                         "         {\"name\": \"TV\", \"data\": [...]},\n"
                         "         ...\n"
                         "         ]\n"
                         "     }");
}

// Serves all chart routes: fills the arguments, with the row's default for a missing time_range,
// then gets the data from the replacement source or from Graphs.
Reply chart(const ChartRow& c, const Call& call) {
  ChartArgs args;
  args.time_range = call.arg("time_range").value_or(c.time_range);
  args.user_id = id_list_arg(call, "user_id");
  // For a chart that is not full, y_axis and grouping in the request are ignored and ChartArgs
  // keeps its defaults.
  if (c.full) {
    args.y_axis = call.arg("y_axis").value_or("plays");
    args.grouping = helpers::bool_true_or_none(json::field(call.kwargs, "grouping"));
  }
  std::optional<Json> result;
  // A replacement source serves all charts through one function, so it needs the operation's name
  // to tell them apart.
  if (auto& source = sources().chart) {
    result = source(c.operation, args);
  } else {
    Graphs graphs;
    result = c.run(graphs, args);
  }
  // Three outcomes: no result gives null with a warning, an empty result is returned as it is with
  // a warning, and anything else goes out without one.
  if (!result || empty_value(*result)) {
    warn_no_data(c.route);
    return result ? std::move(*result) : Json();
  }
  return std::move(*result);
}

Json graphs_page(const Call&) { return Json(serve_template("graphs.html", {{"title", "Graphs"}})); }

Json user_names(const Call&) {
  std::optional<Json> names = Users().get_user_names();
  // No list of names gives null, without a warning in the log.
  return names ? std::move(*names) : Json();
}

// Hands the request's arguments to the dialog's template. When they name a user whom the session
// may not see, the page is still served, but with null in place of the data.
Json history_modal(const Call& call) {
  Json data = call.kwargs;
  if (const Json& user_id = json::field(call.kwargs, "user_id"); !user_id.is_null()) {
    if (!session::allow_session_user(user_id)) data = nullptr;
  }
  return Json(serve_template("history_table_modal.html", {{"title", "History Data"}, {"data", std::move(data)}}));
}

}  // namespace

std::vector<Route> graph_routes() {
  std::vector<Route> out;
  // Adds a route open to any login and returns a reference to it inside the vector. The next call
  // may move the vector's storage, so the reference is good only until then.
  auto row = [&](std::string name, Output output, Handler handler) -> Route& {
    Route r;
    r.name = std::move(name);
    r.access = Access::any_login;
    r.output = output;
    r.handler = std::move(handler);
    out.push_back(std::move(r));
    return out.back();
  };
  row("graphs", Output::page, graphs_page);

  // The extra fields have to be set before the next call of row, for the reason given there.
  Route& names = row("get_user_names", Output::json, user_names);
  names.sanitize_out = true;
  names.api_names = {"get_user_names"};
  names.api_help = api2::help_text("Get a list of all user and user ids.", {}, {},
                                   "json:\n"
                                   "    [{\"friendly_name\": \"Jon Snow\", \"user_id\": 133788},\n"
                                   "     {\"friendly_name\": \"DanyKhaleesi69\", \"user_id\": 8008135},\n"
                                   "     ...\n"
                                   "     ]");

  row("history_table_modal", Output::page, history_modal);

  for (const ChartRow& c : kCharts) {
    // Here c refers to the table's own element and not to a copy, so the captured reference stays
    // valid after this function has returned.
    Route& r = row(c.route, Output::json, [&c](const Call& call) { return chart(c, call); });
    r.api_names = {c.route};
    r.api_help = chart_help(c);
  }
  return out;
}

}  // namespace vornix::web::routes
