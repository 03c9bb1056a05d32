// The charts of the graphs page: plays or play time per local day, weekday,
// hour and month, the top ten platforms and users, stream types per day, the
// daily peak of concurrent streams, source and delivered resolutions, and
// the stream types of the top platforms and users.
//
// Each chart is {categories: [labels], series: [{name, data: [numbers]}]},
// one number per category. Days, weekdays, hours and months are those of the
// local zone (helpers::set_time_zone), and the statements get their bounds as
// parameters: no statement uses SQLite's own local time. A guest's charts
// count only his own plays.
//
// Thread safety: Graphs has no state; make one per request on any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "vornix/core/json.h"

namespace vornix {

class Graphs {
 public:
  // `time_range` is a count of days (months for the month chart) as text or
  // number: 0, a negative count or anything but a whole number gives 30 (12
  // months), and more than 36,500 days (1,200 months) counts as that.
  // `y_axis` "plays" counts plays, anything else sums play seconds.
  // `user_id` is a comma list of user ids (all digits, else no condition);
  // `grouping` defaults to GROUP_HISTORY_TABLES. Each answers its chart, or
  // nothing (a warning naming the operation) on a database error.
  std::optional<Json> get_total_plays_per_day(const Json& time_range = "30", const std::string& y_axis = "plays",
                                              const std::string& user_id = "",
                                              std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_total_plays_per_dayofweek(const Json& time_range = "30", const std::string& y_axis = "plays",
                                                    const std::string& user_id = "",
                                                    std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_total_plays_per_hourofday(const Json& time_range = "30", const std::string& y_axis = "plays",
                                                    const std::string& user_id = "",
                                                    std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_total_plays_per_month(const Json& time_range = "12", const std::string& y_axis = "plays",
                                                const std::string& user_id = "",
                                                std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_total_plays_by_top_10_platforms(const Json& time_range = "30",
                                                          const std::string& y_axis = "plays",
                                                          const std::string& user_id = "",
                                                          std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_total_plays_by_top_10_users(const Json& time_range = "30",
                                                      const std::string& y_axis = "plays",
                                                      const std::string& user_id = "",
                                                      std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_total_plays_per_stream_type(const Json& time_range = "30",
                                                      const std::string& y_axis = "plays",
                                                      const std::string& user_id = "",
                                                      std::optional<bool> grouping = std::nullopt);
  // Per local day: the highest number of streams at once of each stream type
  // and of all streams (a stream counts on the day it started).
  std::optional<Json> get_total_concurrent_streams_per_stream_type(const Json& time_range = "30",
                                                                   const std::string& user_id = "");
  std::optional<Json> get_total_plays_by_source_resolution(const Json& time_range = "30",
                                                           const std::string& y_axis = "plays",
                                                           const std::string& user_id = "",
                                                           std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_total_plays_by_stream_resolution(const Json& time_range = "30",
                                                           const std::string& y_axis = "plays",
                                                           const std::string& user_id = "",
                                                           std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_stream_type_by_top_10_platforms(const Json& time_range = "30",
                                                          const std::string& y_axis = "plays",
                                                          const std::string& user_id = "",
                                                          std::optional<bool> grouping = std::nullopt);
  std::optional<Json> get_stream_type_by_top_10_users(const Json& time_range = "30",
                                                      const std::string& y_axis = "plays",
                                                      const std::string& user_id = "",
                                                      std::optional<bool> grouping = std::nullopt);

  // The user condition over session_history AS h ("" for none) and its
  // parameters: a guest's own id whatever `user_id` says; else the ids of
  // `user_id` when every part is all digits; else none.
  std::pair<std::string, Json> _make_user_cond(const std::string& user_id);
};

}  // namespace vornix
