// The home page's statistics on a million plays, as the web handlers call
// them (a fresh DataFactory and connection per call), next to the bare
// statements that give the same rows. The program clock stands at the
// history's last stop and local time is Europe/Oslo.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_history.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datafactory.h"

namespace fs = std::filesystem;
using vornix::Json;

namespace {

constexpr std::int64_t kDay = 86400;

// Returns the time that the bare statements below take as now when they work out the start of a
// window.
std::int64_t use_history() { return vornix::bench::use_statistics_history(); }

vornix::viewer::Login busiest_guest() {
  return {.user_id = "1", .user = "user1", .user_group = "guest", .exp = std::nullopt};
}

// The position in this list is the benchmark argument. bare_card switches on the same numbers, and
// BM_BareHomeStatsCard treats 10, most_concurrent, apart, so reordering means changing all three.
const char* const kCards[] = {"top_movies", "popular_movies", "top_tv",         "popular_tv",
                              "top_music",  "popular_music",  "last_watched",   "top_libraries",
                              "top_users",  "top_platforms",  "most_concurrent"};

// The guest is not handed to get_home_stats: the Scope object alone carries it, so it sits outside
// the loop and lives until the function returns. An empty list of cards counts as a failure, since
// it would time a query that found nothing.
void run_home_stats(benchmark::State& state, vornix::HomeStatsQuery query, bool guest) {
  use_history();
  std::optional<vornix::viewer::Scope> scope;
  if (guest) scope.emplace(busiest_guest());
  for (auto _ : state) {
    auto cards = vornix::DataFactory().get_home_stats(query);
    if (!cards || cards->empty()) {
      state.SkipWithError("no cards");
      break;
    }
    benchmark::DoNotOptimize(cards->size());
  }
}

void BM_HomeStatsDefault(benchmark::State& state) { run_home_stats(state, {}, false); }
void BM_HomeStatsDefaultGuest(benchmark::State& state) { run_home_stats(state, {}, true); }
void BM_HomeStats365(benchmark::State& state) { run_home_stats(state, {.time_range = 365}, false); }
BENCHMARK(BM_HomeStatsDefault)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HomeStatsDefaultGuest)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HomeStats365)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// An argument picks one card through stat_id, so its time can be read beside BM_BareHomeStatsCard
// with the same argument.
void BM_HomeStatsCard(benchmark::State& state) {
  run_home_stats(state, {.stat_id = kCards[state.range(0)]}, false);
  state.SetLabel(kCards[state.range(0)]);
}
void BM_HomeStatsCardGuest(benchmark::State& state) {
  run_home_stats(state, {.stat_id = kCards[state.range(0)]}, true);
  state.SetLabel(kCards[state.range(0)]);
}
BENCHMARK(BM_HomeStatsCard)
    ->DenseRange(0, 10)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HomeStatsCardGuest)
    ->DenseRange(0, 10)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// The best plain statement per card: the window's plays grouped over the
// window's own index, then ranked, with the card's page.
constexpr const char* kPlaysOf =
    "SELECT h.id, h.user_id, h.section_id, h.platform, MAX(h.started) AS started, SUM(CASE WHEN h.stopped > 0 THEN "
    "h.stopped - h.started - COALESCE(h.paused_counter, 0) ELSE 0 END) AS d FROM session_history h ";

// Builds a two-step statement. The inner query folds the rows of one reference_id into one play,
// summing their watched time: rows of 100 to 400 with 50 paused and 500 to 900 with none give 250
// + 400 = 650. With MAX(started) as its only MAX or MIN, SQLite takes the plain columns, such as
// id and platform, from the row that started last. The outer query then counts and ranks these
// plays by group.
std::string bare_ranked(const std::string& type, const std::string& group, bool popular, bool metadata) {
  // INDEXED BY makes the statement fail to prepare if the index is missing or unusable, so a
  // slower plan can't slip into the figures. The type is pasted into the text as a literal, which
  // leaves the window's start as the one bound value.
  const std::string index = type.empty() ? "INDEXED BY idx_session_history_stopped WHERE h.stopped >= ?"
                                         : "INDEXED BY idx_session_history_media_type_stopped WHERE h.media_type = '" +
                                               type + "' AND h.stopped >= ?";
  // A popular card ranks by distinct users before plays: a title with 3 users and 5 plays stands
  // above one with 1 user and 40 plays. Ties go to the later last_play. The metadata join uses
  // p.id, the row that started last in each play.
  return "SELECT " + group + ", COUNT(*) AS total_plays, SUM(p.d) AS total_duration, MAX(p.started) AS last_play" +
         (popular ? ", COUNT(DISTINCT p.user_id) AS users_watched" : "") + ", MAX(p.id) AS row_id FROM (" + kPlaysOf +
         index + " GROUP BY h.reference_id) p" + (metadata ? " JOIN session_history_metadata m ON m.id = p.id" : "") +
         " GROUP BY " + group + " ORDER BY " + (popular ? "users_watched DESC, " : "") +
         "total_plays DESC, last_play DESC LIMIT 10";
}

// Each statement takes exactly one parameter, the earliest stop time, so the caller can bind all
// of them alike.
std::string bare_card(int card) {
  switch (card) {
    case 0:
      return bare_ranked("movie", "m.full_title, m.year", false, true);
    case 1:
      return bare_ranked("movie", "m.full_title, m.year", true, true);
    case 2:
      return bare_ranked("episode", "m.grandparent_title", false, true);
    case 3:
      return bare_ranked("episode", "m.grandparent_title", true, true);
    case 4:
      return bare_ranked("track", "m.original_title, m.grandparent_title", false, true);
    case 5:
      return bare_ranked("track", "m.original_title, m.grandparent_title", true, true);
    case 6:
      // The HAVING clause keeps a play only when its furthest offset reaches 85% of the duration:
      // for 6,000,000 the offset must be at least 5,100,000. It compares maxima over the group, so
      // any row of the play may supply the offset.
      return "SELECT MAX(h.id) AS id, MAX(h.started) AS started, MAX(h.view_offset) AS view_offset, "
             "MAX(m.duration) AS duration FROM session_history h INDEXED BY idx_session_history_stopped "
             "JOIN session_history_metadata m ON m.id = h.id WHERE h.stopped >= ? AND h.media_type IN ('movie', "
             "'episode') GROUP BY h.reference_id HAVING MAX(h.view_offset) >= MAX(m.duration) * 0.85 "
             "ORDER BY started DESC LIMIT 10";
    case 7:
      return bare_ranked("", "p.section_id", false, true);
    case 8:
      return bare_ranked("", "p.user_id", false, true);
    case 9:
      return bare_ranked("", "p.platform", false, false);
    default:
      // No grouping or limit here: the peak depends on every stream in the window, and the caller
      // computes it from the rows. It reads the three columns by position, so their order matters.
      return "SELECT h.started, h.stopped, mi.transcode_decision FROM session_history h INDEXED BY "
             "idx_session_history_stopped JOIN session_history_media_info mi ON mi.id = h.id WHERE h.stopped >= ?";
  }
}

// A plain sort and sweep of (started, stopped) streams.
std::int64_t plain_sweep(std::vector<std::pair<std::int64_t, int>>& events) {
  // Pairs sort by time and then by kind, and a stop is 0 while a start is 1, so at equal times the
  // stop comes first. Streams of 100 to 200 and 200 to 300 run the count 1, 0, 1, 0 and give a
  // peak of 1, not 2. An empty list gives 0.
  std::sort(events.begin(), events.end());
  std::int64_t count = 0, best = 0;
  for (const auto& [t, kind] : events) {
    count += kind == 0 ? -1 : 1;
    best = std::max(best, count);
  }
  return best;
}

// The connection and the SQL text are made once, before the loop, whereas the DataFactory
// benchmarks build a new object in each iteration.
void BM_BareHomeStatsCard(benchmark::State& state) {
  const std::int64_t now = use_history();
  const int card = static_cast<int>(state.range(0));
  const std::string sql = bare_card(card);
  state.SetLabel(kCards[card]);
  vornix::MonitorDatabase db;
  for (auto _ : state) {
    if (card == 10) {
      // Declared inside the loop so that each iteration starts with empty lists; otherwise events
      // would pile up from one to the next.
      std::vector<std::pair<std::int64_t, int>> all, by[3];
      db.stream(sql, Json::array({now - 30 * kDay}), [&](const vornix::database::RowView& row) {
        const std::string_view decision = row.text(2);
        // Any other decision gives -1: such a stream counts towards the overall peak but towards
        // none of the three by kind.
        const int k = decision == "transcode" ? 0 : decision == "copy" ? 1 : decision == "direct play" ? 2 : -1;
        // Each stream adds two events to the overall list and, when its decision is known, to that
        // decision's list. The null pointer stands for no second list.
        for (auto* list : {&all, k >= 0 ? &by[k] : nullptr}) {
          if (!list) continue;
          list->emplace_back(row.integer(0), 1);
          list->emplace_back(row.integer(1), 0);
        }
      });
      // Adding the four peaks has no meaning as a figure; it makes the result depend on every
      // sweep, so none can be optimised away.
      std::int64_t peaks = plain_sweep(all);
      for (auto& list : by) peaks += plain_sweep(list);
      benchmark::DoNotOptimize(peaks);
    } else {
      const Json rows = db.select(sql, Json::array({now - 30 * kDay}));
      benchmark::DoNotOptimize(rows.size());
    }
  }
}
BENCHMARK(BM_BareHomeStatsCard)
    ->DenseRange(0, 10)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Argument 0 runs without a viewer scope and 1 as the guest; the item benchmarks below use the
// same convention.
void BM_LibraryStats(benchmark::State& state) {
  use_history();
  std::optional<vornix::viewer::Scope> scope;
  if (state.range(0)) scope.emplace(busiest_guest());
  for (auto _ : state) {
    auto cards = vornix::DataFactory().get_library_stats({"1", "2", "3", "999999"});
    if (!cards || cards->empty()) {
      state.SkipWithError("no cards");
      break;
    }
    benchmark::DoNotOptimize(cards->size());
  }
}
BENCHMARK(BM_LibraryStats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The most played show of the generated history.
const std::string& busiest_show() {
  // The static runs the query once per process, and later calls return the stored key. use_history
  // must come first, because the database opened here is the one it sets up. Rows without a show
  // key are left out, or they would form a group of their own that could win.
  static const std::string key = [] {
    use_history();
    return vornix::json::to_text(vornix::MonitorDatabase().select_single(
        "SELECT grandparent_rating_key AS k FROM session_history WHERE media_type = 'episode' AND "
        "grandparent_rating_key IS NOT NULL GROUP BY grandparent_rating_key ORDER BY COUNT(*) DESC LIMIT 1")["k"]);
  }();
  return key;
}

// The key is looked up before the loop and before any guest scope opens, so the search for it is
// not timed and both arguments ask about the same show.
void BM_ItemWatchTime(benchmark::State& state) {
  const std::string& key = busiest_show();
  std::optional<vornix::viewer::Scope> scope;
  if (state.range(0)) scope.emplace(busiest_guest());
  for (auto _ : state) {
    const Json stats = vornix::DataFactory().get_watch_time_stats(key, "", "show");
    // One entry is expected per time window, matching the four that BM_BareItemWatchTime loops
    // over.
    if (stats.size() != 4) {
      state.SkipWithError("no windows");
      break;
    }
    benchmark::DoNotOptimize(stats.size());
  }
}
void BM_ItemUserStats(benchmark::State& state) {
  const std::string& key = busiest_show();
  std::optional<vornix::viewer::Scope> scope;
  if (state.range(0)) scope.emplace(busiest_guest());
  for (auto _ : state) {
    const Json stats = vornix::DataFactory().get_user_stats(key, "", "show");
    if (stats.empty()) {
      state.SkipWithError("no users");
      break;
    }
    benchmark::DoNotOptimize(stats.size());
  }
}
BENCHMARK(BM_ItemWatchTime)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ItemUserStats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same rows by plain statements: the four windows of the show's plays,
// and its plays per user.
void BM_BareItemWatchTime(benchmark::State& state) {
  const std::string& key = busiest_show();
  const std::int64_t now = use_history();
  vornix::MonitorDatabase db;
  for (auto _ : state) {
    std::size_t n = 0;
    // Zero days stands for all time and binds 0 as the earliest stop, while 7 binds now - 604,800.
    // The four windows are four separate statements, timed together as one iteration.
    for (const std::int64_t days : {1, 7, 30, 0}) {
      // Without GROUP BY the aggregates give one row even when no play matches. The key is bound
      // three times, so it matches at whichever of the three levels it belongs to, and DISTINCT
      // counts the rows of one reference_id as a single play.
      const Json row = db.select_single(
          "SELECT SUM(CASE WHEN h.stopped > 0 THEN h.stopped - h.started - COALESCE(h.paused_counter, 0) ELSE 0 "
          "END) AS total_time, COUNT(DISTINCT h.reference_id) AS total_plays, h.section_id FROM session_history h "
          "JOIN session_history_metadata m ON m.id = h.id WHERE (h.grandparent_rating_key = ? OR "
          "h.parent_rating_key = ? OR h.rating_key = ?) AND h.stopped >= ?",
          Json::array({key, key, key, days > 0 ? now - days * kDay : 0}));
      n += row.size();
    }
    benchmark::DoNotOptimize(n);
  }
}
// Unlike the watch time there is no window, so the show's whole history is read. The inner join to
// users leaves out plays whose user_id has no row there.
void BM_BareItemUserStats(benchmark::State& state) {
  const std::string& key = busiest_show();
  use_history();
  vornix::MonitorDatabase db;
  for (auto _ : state) {
    const Json rows = db.select(
        "SELECT u.user_id, u.username, u.friendly_name, u.thumb, u.custom_avatar_url, COUNT(DISTINCT "
        "h.reference_id) AS total_plays, SUM(CASE WHEN h.stopped > 0 THEN h.stopped - h.started - "
        "COALESCE(h.paused_counter, 0) ELSE 0 END) AS total_time, h.section_id FROM session_history h "
        "JOIN session_history_metadata m ON m.id = h.id JOIN users u ON u.user_id = h.user_id WHERE "
        "(h.grandparent_rating_key = ? OR h.parent_rating_key = ? OR h.rating_key = ?) GROUP BY h.user_id "
        "ORDER BY total_plays DESC, total_time DESC",
        Json::array({key, key, key}));
    benchmark::DoNotOptimize(rows.size());
  }
}
BENCHMARK(BM_BareItemWatchTime)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BareItemUserStats)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
