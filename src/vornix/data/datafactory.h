// The data layer over the recorded plays: the history table (one page of
// plays, grouped by resumed series and merged with the streams playing now)
// the total play time of a filtered history, and the record of the items
// announced as recently added.
//
// Thread safety: DataFactory has no state; every call opens its own database
// connection, so any thread may make one and use it.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "vornix/core/json.h"
#include "vornix/data/datatables.h"

namespace vornix {

class DataFactory {
 public:
  // How the history table answers a page. `quick` (the default) reads the
  // kept history totals, walks the latest plays for the usual page, looks a
  // search up in the indexes, and ranks every group on a narrow pass for the
  // rest; `narrow` takes that pass for every bounded page; `exact` forms
  // every group in full. All three give the same answers: tests and
  // benchmarks switch between them to compare.
  enum class HistoryPath { exact, narrow, quick };
  static std::atomic<HistoryPath> HISTORY_PATH;

  // One page of the history for the table request kwargs["json_data"]:
  // recordsFiltered, recordsTotal, draw, data (the history rows), and the
  // play times filter_duration (this page) and total_duration (every play the
  // filters match) as words. `grouping` and `include_activity` default to the
  // settings GROUP_HISTORY_TABLES and HISTORY_TABLE_ACTIVITY. A guest sees his
  // own plays only. Nothing, with a warning logged, when a query fails or the
  // request cannot be read.
  std::optional<Json> get_datatables_history(const Json& kwargs, const datatables::CustomWhere& custom_where = {},
                                             std::optional<bool> grouping = std::nullopt,
                                             std::optional<bool> include_activity = std::nullopt);

  // Play seconds of the history rows the filters match (stopped - started
  // for stopped rows, less the paused seconds); null when no row matches;
  // nothing, with a warning logged, on a database error.
  std::optional<Json> get_total_duration(const datatables::CustomWhere& custom_where = {});

  // Every column of the recently_added rows of a rating key; [] for an empty
  // key, when there are none, or (a warning) on a database error.
  Json get_recently_added_item(const std::string& rating_key);
  // Reads the item from the media server and stores its recently_added row
  // (keyed by rating key): true when stored; false, storing nothing, when the
  // item cannot be read or (a warning) on a database error.
  bool set_recently_added_item(const std::string& rating_key);
};

}  // namespace vornix
