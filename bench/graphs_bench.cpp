// The twelve charts of the graphs page on a million plays, as the graph
// routes call them (a fresh Graphs and connection per call), next to the
// bare statements that count the same series. The program clock stands at
// the history's last stop and local time is Europe/Oslo.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench_history.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"
#include "vornix/data/graphs.h"

namespace fs = std::filesystem;
using vornix::Json;

namespace {

// Times the chart methods of Graphs and, beside them, plain SQL that counts the same series on the
// same prepared history. An index from 0 to 11 ties the two together: it picks the entry in
// kCharts and the case in bare_sql. The benchmarks go through use_history() before touching the
// database, and the bare ones count back from the time it returns. Two further benchmarks take the
// month chart alone and change the database, untimed, before each answer.
constexpr std::int64_t kDay = 86400;

std::int64_t use_history() { return vornix::bench::use_statistics_history(); }

using vornix::Graphs;
using Chart = std::optional<Json> (Graphs::*)(const Json&, const std::string&, const std::string&, std::optional<bool>);

struct Named {
  const char* name;
  Chart chart;  // nullptr: the daily peak
};

// The order is a contract: position n must be the chart that case n of bare_sql counts. A new
// entry also needs a wider DenseRange in the three registrations that walk this table.
const Named kCharts[] = {
    {"per_day", &Graphs::get_total_plays_per_day},
    {"per_dayofweek", &Graphs::get_total_plays_per_dayofweek},
    {"per_hourofday", &Graphs::get_total_plays_per_hourofday},
    {"per_month", &Graphs::get_total_plays_per_month},
    {"top_10_platforms", &Graphs::get_total_plays_by_top_10_platforms},
    {"top_10_users", &Graphs::get_total_plays_by_top_10_users},
    {"per_stream_type", &Graphs::get_total_plays_per_stream_type},
    {"concurrent_per_stream_type", nullptr},
    {"source_resolution", &Graphs::get_total_plays_by_source_resolution},
    {"stream_resolution", &Graphs::get_total_plays_by_stream_resolution},
    {"stream_type_by_top_10_platforms", &Graphs::get_stream_type_by_top_10_platforms},
    {"stream_type_by_top_10_users", &Graphs::get_stream_type_by_top_10_users},
};

void run_chart(benchmark::State& state, bool guest, const Json& time_range) {
  use_history();
  const Named& c = kCharts[state.range(0)];
  state.SetLabel(c.name);
  // Declared outside the loop so that the guest login lasts for all iterations; without a guest it
  // stays empty.
  std::optional<vornix::viewer::Scope> scope;
  if (guest)
    scope.emplace(vornix::viewer::Login{.user_id = "1", .user = "user1", .user_group = "guest", .exp = std::nullopt});
  for (auto _ : state) {
    Graphs graphs;
    // A null time range means the chart's default, and the month chart counts in months where the
    // others count in days: "12" against "30".
    const bool month = c.chart == &Graphs::get_total_plays_per_month;
    const Json range = time_range.is_null() ? Json(month ? "12" : "30") : time_range;
    // The daily peak has a method with other parameters, which doesn't fit the Chart pointer type,
    // so its null entry leads to a call of its own.
    auto answer = c.chart ? (graphs.*c.chart)(range, "plays", "", std::nullopt)
                          : graphs.get_total_concurrent_streams_per_stream_type(range, "");
    // An answer without categories would be quick and meaningless, so it fails the run and isn't
    // reported as a time.
    if (!answer || (*answer)["categories"].empty()) {
      state.SkipWithError("no chart");
      break;
    }
    benchmark::DoNotOptimize(answer->size());
  }
}

void BM_Chart(benchmark::State& state) { run_chart(state, false, nullptr); }
void BM_ChartGuest(benchmark::State& state) { run_chart(state, true, nullptr); }
BENCHMARK(BM_Chart)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ChartGuest)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The month chart answers from its kept months (counted once, and again for
// the months a write touched). Its first answer after the kept months are
// emptied counts every month; on a live server a new play touches only the
// current month before the next answer.
void run_month_chart(benchmark::State& state, const std::function<void(vornix::MonitorDatabase&)>& before) {
  use_history();
  vornix::MonitorDatabase db;
  for (auto _ : state) {
    // The change to the database happens with the clock stopped; the timed part is the new Graphs
    // and its one answer.
    state.PauseTiming();
    before(db);
    state.ResumeTiming();
    auto answer = Graphs().get_total_plays_per_month("12");
    if (!answer || (*answer)["categories"].empty()) {
      state.SkipWithError("no chart");
      break;
    }
    benchmark::DoNotOptimize(answer->size());
  }
}

void BM_ChartPerMonthCounted(benchmark::State& state) {
  run_month_chart(state, [](vornix::MonitorDatabase& db) {
    // Both tables are emptied before each answer, so nothing kept from the previous iteration can
    // shorten the count.
    db.action("DELETE FROM chart_month_plays");
    db.action("DELETE FROM chart_months");
  });
}
BENCHMARK(BM_ChartPerMonthCounted)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ChartPerMonthAfterANewPlay(benchmark::State& state) {
  // Collects the ids of the inserted plays, one per iteration, for removal after the run.
  std::vector<std::int64_t> added;
  run_month_chart(state, [&](vornix::MonitorDatabase& db) {
    const std::int64_t now = vornix::clock::timestamp();
    db.action(
        "INSERT INTO session_history (started, stopped, rating_key, user_id, user, media_type, paused_counter) "
        "VALUES (?, ?, 1, 1, 'user1', 'movie', 0)",
        Json::array({now - 3600, now}));
    added.push_back(db.last_insert_id());
    // The id is known only after the insert, so the row is pointed at itself in a second step.
    // Plays are grouped by reference_id, which makes this one a play of its own.
    db.action("UPDATE session_history SET reference_id = id WHERE id = ?", Json::array({added.back()}));
    // Metadata shares the id of its history row, and the bare statements join on it; a play
    // without this row would drop out of that join.
    db.action("INSERT INTO session_history_metadata (id, rating_key, media_type, live) VALUES (?, 1, 'movie', 0)",
              Json::array({added.back()}));
  });
  // Takes the inserted plays out again, since the benchmarks share one database and later runs
  // would otherwise count them too.
  vornix::MonitorDatabase db;
  for (const std::int64_t id : added) {
    db.action("DELETE FROM session_history_metadata WHERE id = ?", Json::array({id}));
    db.action("DELETE FROM session_history WHERE id = ?", Json::array({id}));
  }
}
BENCHMARK(BM_ChartPerMonthAfterANewPlay)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ChartPerDay365(benchmark::State& state) { run_chart(state, false, 365); }
BENCHMARK(BM_ChartPerDay365)->Arg(0)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The bare statements: the same rows counted in SQL per bucket and play,
// the bucket from the same first local midnight (or local offset) bound as
// a parameter.
constexpr const char* kMediaType = "CASE WHEN m.live = 1 THEN 'live' ELSE h.media_type END";

// The inner query leaves one row per bucket and reference_id, the outer one counts those rows. A
// play stored as three rows counts once if all fall in one day, and twice if they span two. The
// bucket expression uses ?1, and ?2 is the earliest stop.
std::string bare_bucket(const std::string& bucket, bool stream) {
  const std::string type = stream ? "mi.transcode_decision" : kMediaType;
  const std::string join = stream ? " JOIN session_history_media_info mi ON mi.id = h.id"
                                  : " JOIN session_history_metadata m ON m.id = h.id";
  return "SELECT b, t, COUNT(*) FROM (SELECT " + bucket + " AS b, " + type + " AS t FROM session_history h" + join +
         " WHERE h.stopped >= ?2 GROUP BY b, h.reference_id) GROUP BY b, t";
}

// Grouping by reference_id alone counts a play once over the whole period. ?1 = ?1 is true for the
// numbers bound here and lets the statement take the same two parameters as the bucket ones. A
// column taken from mi needs stream set, because the join that defines mi depends on it.
std::string bare_ranked(const std::string& column, const std::string& joins, bool stream, const std::string& where) {
  const std::string type = stream ? "mi.transcode_decision" : kMediaType;
  const std::string join = stream ? " JOIN session_history_media_info mi ON mi.id = h.id"
                                  : " JOIN session_history_metadata m ON m.id = h.id";
  return "SELECT c, t, COUNT(*) AS n FROM (SELECT " + column + " AS c, " + type + " AS t FROM session_history h" +
         join + joins + " WHERE h.stopped >= ?2 AND ?1 = ?1" + where +
         " GROUP BY h.reference_id) GROUP BY c, t ORDER BY n DESC";
}

// ?1 changes its meaning with the case: cases 0 and 6 subtract it as the first midnight, cases 1
// to 3 add it as the local offset in seconds.
std::string bare_sql(int chart) {
  const std::string resolution_join = " JOIN session_history_media_info r ON r.id = h.id";
  const std::string videos = " AND h.media_type IN ('movie', 'episode')";
  switch (chart) {
    case 0:
      return bare_bucket("(h.started - ?1) / 86400", false);
    case 1:
      // Day 0 of the Unix epoch was a Thursday, so adding 4 makes Sunday 0: day 0 gives 4, and day
      // 3 gives 7 % 7 = 0.
      return bare_bucket("((h.started + ?1) / 86400 + 4) % 7", false);
    case 2:
      // With an offset of 3600, a start at 84600 (23:30 UTC) becomes 88200, which is hour 24 and
      // so bucket 0 of the next local day.
      return bare_bucket("((h.started + ?1) / 3600) % 24", false);
    case 3:
      return bare_bucket("strftime('%Y-%m', h.started + ?1, 'unixepoch')", false);
    case 4:
      return bare_ranked("h.platform", "", false, "");
    case 5:
      // The inner join drops plays whose user has no row in users.
      return bare_ranked("h.user_id", " JOIN users u ON u.user_id = h.user_id", false, "");
    case 6:
      return bare_bucket("(h.started - ?1) / 86400", true);
    case 7:
      // Returns the plain intervals; the caller works out the peaks from them.
      return "SELECT h.started, h.stopped, mi.transcode_decision FROM session_history h JOIN "
             "session_history_media_info mi ON mi.id = h.id WHERE h.stopped >= ?2 AND ?1 = ?1";
    case 8:
      return bare_ranked("mi.video_full_resolution", "", true, videos);
    case 9:
      // A stored stream resolution wins. Without one, a transcoded video takes the first step its
      // height fits, so 700 becomes '720', and a missing height ends as 'unknown'. Anything not
      // transcoded keeps its source resolution.
      return bare_ranked(
          "COALESCE(mi.stream_video_full_resolution, CASE WHEN mi.video_decision = 'transcode' THEN CASE WHEN "
          "mi.transcode_height <= 360 THEN 'SD' WHEN mi.transcode_height <= 480 THEN '480' WHEN mi.transcode_height "
          "<= 576 THEN '576' WHEN mi.transcode_height <= 720 THEN '720' WHEN mi.transcode_height <= 1080 THEN "
          "'1080' WHEN mi.transcode_height <= 1440 THEN 'QHD' WHEN mi.transcode_height <= 2160 THEN '4k' ELSE "
          "'unknown' END ELSE mi.video_full_resolution END)",
          "", true, videos);
    case 10:
      return bare_ranked("h.platform", "", true, "");
    default:
      return bare_ranked("h.user_id", " JOIN users u ON u.user_id = h.user_id", true, "");
  }
}

void BM_BareChart(benchmark::State& state) {
  const std::int64_t now = use_history();
  const int chart = static_cast<int>(state.range(0));
  state.SetLabel(kCharts[chart].name);
  const std::string sql = bare_sql(chart);
  // The first local midnight of the 30 dates, the local offset, or 12 months.
  const std::int64_t since = chart == 3 ? now - 365 * kDay : now - 30 * kDay;
  const std::int64_t first = chart == 0 || chart == 6 ? now - 30 * kDay : 3600;
  vornix::MonitorDatabase db;
  for (auto _ : state) {
    if (chart == 7) {
      // Starts from 30 days back up to now span the indexes 0 to 30, hence 31 lists.
      std::vector<std::vector<std::pair<std::int64_t, int>>> per_day(31);
      db.stream(sql, Json::array({first, since}), [&](const vornix::database::RowView& row) {
        // Division truncates toward zero, so a start up to a day before the bound lands in day 0.
        // An earlier one turns negative, becomes a huge unsigned value and is dropped by the next
        // check.
        const auto day = static_cast<std::size_t>((row.integer(0) - since) / kDay);
        if (day >= per_day.size()) return;
        // Both events go to the day of the start, even when the play stops after midnight.
        per_day[day].emplace_back(row.integer(0), 1);
        per_day[day].emplace_back(row.integer(1), 0);
      });
      std::int64_t peaks = 0;
      for (auto& events : per_day) {
        // At equal times a stop (0) sorts before a start (1), so a play that begins in the second
        // another ends doesn't overlap it: plays 10 to 20 and 20 to 30 give the counts 1, 0, 1, 0
        // and a peak of 1.
        std::sort(events.begin(), events.end());
        std::int64_t count = 0, best = 0;
        for (const auto& [t, kind] : events) best = std::max(best, count += kind == 0 ? -1 : 1);
        peaks += best;
      }
      benchmark::DoNotOptimize(peaks);
    } else {
      const Json rows = db.select(sql, Json::array({first, since}));
      benchmark::DoNotOptimize(rows.size());
    }
  }
}
BENCHMARK(BM_BareChart)->DenseRange(0, 11)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
