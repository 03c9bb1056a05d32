// What the home, graph and getter routes read, as replaceable calls: each
// member left empty calls the real data layer or media server client; tests
// put recording doubles in. Also the small checks those routes share.
//
// Thread safety: fill the sources before the web server starts (tests: before
// the request); afterwards they are only read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/data/datafactory.h"
#include "vornix/web/webserve.h"

namespace vornix::web::routes {

// The arguments a chart route hands to its chart operation.
struct ChartArgs {
  Json time_range;
  std::string y_axis;
  std::string user_id;
  std::optional<bool> grouping;
  bool operator==(const ChartArgs&) const = default;
};

struct Sources {
  std::function<std::optional<Json>(const HomeStatsQuery& query)> get_home_stats;
  std::function<std::optional<Json>(const std::vector<std::string>& library_cards)> get_library_stats;
  // PmsConnect::get_recently_added_details of a client with the default
  // token rule. An exception stands for a failed read of the server.
  std::function<Json(const std::string& start, const std::string& count, const std::string& media_type,
                     const std::string& section_id)>
      get_recently_added_details;
  // One chart operation of Graphs by its name ("get_total_plays_per_day").
  std::function<std::optional<Json>(const std::string& operation, const ChartArgs& args)> chart;
};
Sources& sources();

// The named argument when it is given and not empty; throws HttpError(400),
// naming the argument, when it is not all digits.
std::optional<std::string> digits_arg(const Call& call, std::string_view name);
// The named argument, a comma list of ids: every part must be all digits
// (blanks around a part allowed), else HttpError(400) naming it. Empty when absent.
std::string id_list_arg(const Call& call, std::string_view name);

// Logs "Unable to retrieve data for <route>." as a warning.
void warn_no_data(std::string_view route);

// True for null, false, "", [] and {}.
bool empty_value(const Json& value);

}  // namespace vornix::web::routes
