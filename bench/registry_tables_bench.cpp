// The user and library pages on a million plays: the users and libraries
// tables, and the figures of the busiest user and of the TV section, each
// through Users or Libraries as the web handler calls them, next to the
// statements they run stepped bare, and next to the plain grouped SQL that
// gives the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_history.h"
#include "vornix/core/database.h"
#include "vornix/core/json.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"

using vornix::Json;

namespace {

constexpr int kPlays = 1'000'000;
// Kept as text because it is both passed to Libraries as an id and joined into the plain SQL.
constexpr const char* kTvSection = "2";

// The generated history as the program's database, and its busiest user.
const std::string& busiest_user() {
  // Both statics are made on the first call and shared by every later benchmark, so the million
  // plays are generated once. The folder must stand before the user, whose query reads the
  // generated database. A benchmark that has no use for the user still has to call this function
  // first.
  static vornix::bench::HistoryFolder folder(kPlays);
  static const std::string user = [] {
    vornix::MonitorDatabase db;
    return std::to_string(
        db.select_single(
              "SELECT user_id, COUNT(*) AS n FROM session_history GROUP BY user_id ORDER BY n DESC LIMIT 1")["user_id"]
            .get<std::int64_t>());
  }();
  return user;
}

// Builds the table request for the first 25 rows, sorted downwards by one column. The request
// names that column by its index, not by its name.
Json page_request(const char* order_by, const std::vector<std::string>& columns) {
  Json list = Json::array();
  for (const auto& name : columns) list.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  // Finds the index of the sort column: "plays" in kUserColumns gives 6, "last_seen" gives 1. A
  // name that isn't in the list would leave the index one past the end, so callers must pass a
  // listed one.
  std::size_t at = 0;
  while (at < columns.size() && columns[at] != order_by) ++at;
  const Json request = {{"draw", 1},  {"columns", list}, {"order", Json::array({{{"column", at}, {"dir", "desc"}}})},
                        {"start", 0}, {"length", 25},    {"search", {{"value", ""}}}};
  // The table calls take the request as JSON text under one key, so it is dumped here and not
  // nested as an object.
  return {{"json_data", request.dump()}};
}

// The order of the names matters, as the index sent for sorting counts positions in this list.
const std::vector<std::string> kUserColumns = {"friendly_name", "last_seen",   "ip_address", "platform",
                                               "player",        "last_played", "plays",      "duration"};
const std::vector<std::string> kLibraryColumns = {"section_name", "section_type", "count",
                                                  "parent_count", "child_count",  "last_accessed",
                                                  "last_played",  "plays",        "duration"};
const std::vector<std::string> kAddressColumns = {"last_seen",   "ip_address", "platform",  "player",
                                                  "last_played", "play_count", "first_seen"};

// SQLite calls this as a traced statement starts; the third argument is then the statement itself.
// The expanded text belongs to the caller and must go back through sqlite3_free, which accepts
// null, so a failed expansion is just left out.
int keep_statement(unsigned, void* context, void* statement, void*) {
  char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
  if (sql) static_cast<std::vector<std::string>*>(context)->push_back(sql);
  sqlite3_free(sql);
  return 0;
}

// Every statement `call` runs, with its values written in: the thread's kept
// connection is traced while the call runs.
std::vector<std::string> statements_of(const std::function<void()>& call) {
  std::vector<std::string> statements;
  {
    // The trace is set on the connection, not on this short-lived object, so it outlasts the
    // block. It sees the statements of the call only if the call runs on this thread and uses the
    // same kept connection.
    vornix::MonitorDatabase db;
    sqlite3_trace_v2(db.connection(), SQLITE_TRACE_STMT, keep_statement, &statements);
  }
  call();
  {
    // The trace has to be taken off before the return: its context points to the local vector, and
    // a later statement would write into it after its end.
    vornix::MonitorDatabase db;
    sqlite3_trace_v2(db.connection(), 0, nullptr, nullptr);
  }
  // An empty list would have run_bare time a loop that does nothing, and the result would pass for
  // a very fast one.
  if (statements.empty()) throw std::runtime_error("no statement was traced");
  return statements;
}

// Steps `statements` bare on a connection of the gateway's settings.
void run_bare(benchmark::State& state, const std::vector<std::string>& statements) {
  vornix::MonitorDatabase db;
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const auto& sql : statements) {
      sqlite3_stmt* stmt = nullptr;
      // Preparing is inside the timed loop, so every pass pays for compiling the SQL as well as
      // for stepping it.
      if (sqlite3_prepare_v2(db.connection(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
        throw std::runtime_error(sqlite3_errmsg(db.connection()));
      const int columns = sqlite3_column_count(stmt);
      while (sqlite3_step(stmt) == SQLITE_ROW)
        for (int i = 0; i < columns; ++i) sum += sqlite3_column_bytes(stmt, i);
      sqlite3_finalize(stmt);
    }
    benchmark::DoNotOptimize(sum);
  }
}

// An operation, and its own statements stepped bare.
#define REGISTRY_BENCH(name, call)                                                                 \
  void BM_##name(benchmark::State& state) {                                                        \
    const std::string& user = busiest_user();                                                      \
    (void)user;                                                                                    \
    for (auto _ : state) {                                                                         \
      auto answer = call;                                                                          \
      benchmark::DoNotOptimize(answer);                                                            \
    }                                                                                              \
  }                                                                                                \
  void BM_##name##Statements(benchmark::State& state) {                                            \
    const std::string& user = busiest_user();                                                      \
    (void)user;                                                                                    \
    run_bare(state, statements_of([&] { (void)call; }));                                           \
  }                                                                                                \
  BENCHMARK(BM_##name)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true); \
  BENCHMARK(BM_##name##Statements)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)

// Each use makes two benchmarks, here BM_UsersTableByLastSeen and
// BM_UsersTableByLastSeenStatements. The first evaluates the whole expression in every pass,
// building the page request included. The second evaluates it once, untimed, to collect its SQL,
// and then times those statements alone. Commas in the expression must stay within parentheses, or
// the macro would see more arguments.
REGISTRY_BENCH(UsersTableByLastSeen, vornix::Users().get_datatables_list(page_request("last_seen", kUserColumns)));
REGISTRY_BENCH(UsersTableByPlays, vornix::Users().get_datatables_list(page_request("plays", kUserColumns)));
REGISTRY_BENCH(LibrariesTable, vornix::Libraries().get_datatables_list(page_request("section_name", kLibraryColumns)));
// The name user in the expression is the local variable the macro declares in both functions, so
// it can't be renamed in one place only.
REGISTRY_BENCH(BusiestUserWatchTime, vornix::Users().get_watch_time_stats(user));
REGISTRY_BENCH(BusiestUserRecentlyWatched, vornix::Users().get_recently_watched(user, "10"));
REGISTRY_BENCH(BusiestUserPlayers, vornix::Users().get_player_stats(user));
REGISTRY_BENCH(BusiestUserAddresses,
               vornix::Users().get_datatables_unique_ips(page_request("last_seen", kAddressColumns), user));
// The user plays no part here, but the macro still fetches it, and that call is what brings the
// generated database into being.
REGISTRY_BENCH(TvSectionUsers, vornix::Libraries().get_user_stats(kTvSection));
REGISTRY_BENCH(TvSectionRecentlyWatched, vornix::Libraries().get_recently_watched(kTvSection, "10"));

// The plain grouped SQL of the same rows, as the pages could ask for them.
void run_plain(benchmark::State& state, const std::function<std::string(const std::string& user)>& sql) {
  // The SQL text is built before run_bare starts its loop, so only compiling and stepping are
  // timed.
  run_bare(state, {sql(busiest_user())});
}

// Watched seconds over a group: a play from 100 to 700 with 60 paused gives 600 - 60 = 540. A row
// that hasn't stopped adds no span, and a null pause counts as 0. Every query that uses it must
// name session_history h.
constexpr const char* kSeconds =
    "SUM(CASE WHEN h.stopped > 0 THEN h.stopped - h.started ELSE 0 END) - SUM(COALESCE(h.paused_counter, 0))";

// One grouped join over every play: each user's totals and newest play.
void BM_PlainUsersTableJoin(benchmark::State& state) {
  run_plain(state, [](const std::string&) {
    // The left joins keep users without plays, with 0 plays and a null last_seen, which SQLite
    // sorts last in descending order. Rows that share a reference_id count as one play.
    return std::string("SELECT u.user_id, u.username, COUNT(DISTINCT h.reference_id) AS plays, ") + kSeconds +
           " AS duration, MAX(h.started) AS last_seen, MAX(h.id) AS history_row_id, m.full_title, h.ip_address, "
           "h.platform, h.player, mi.transcode_decision FROM users AS u LEFT JOIN session_history AS h ON "
           "h.user_id = u.user_id LEFT JOIN session_history_metadata AS m ON m.id = h.id LEFT JOIN "
           "session_history_media_info AS mi ON mi.id = h.id WHERE u.deleted_user = 0 GROUP BY u.user_id "
           "ORDER BY last_seen DESC LIMIT 25";
  });
}
// A single pass, so the figure is one sample and not an aggregate like those of the table
// benchmarks above.
BENCHMARK(BM_PlainUsersTableJoin)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainLibrariesTableJoin(benchmark::State& state) {
  run_plain(state, [](const std::string&) {
    // Sections are grouped by server as well as by number, so equal numbers on two servers stay
    // separate rows.
    return std::string("SELECT ls.section_id, ls.section_name, COUNT(DISTINCT h.reference_id) AS plays, ") + kSeconds +
           " AS duration, MAX(h.started) AS last_accessed, MAX(h.id) AS history_row_id, m.full_title FROM "
           "library_sections AS ls LEFT JOIN session_history AS h ON h.section_id = ls.section_id LEFT JOIN "
           "session_history_metadata AS m ON m.id = h.id WHERE ls.deleted_section = 0 GROUP BY ls.server_id, "
           "ls.section_id ORDER BY ls.section_name DESC LIMIT 25";
  });
}
BENCHMARK(BM_PlainLibrariesTableJoin)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PlainBusiestUserWatchTime(benchmark::State& state) {
  run_plain(state, [](const std::string& user) {
    // Without GROUP BY the query always gives one row. The user id was read as an integer, so it
    // can be joined to the text as a bare number.
    return std::string("SELECT ") + kSeconds + ", COUNT(DISTINCT h.reference_id) FROM session_history AS h JOIN " +
           "session_history_metadata AS m ON m.id = h.id WHERE h.user_id = " + user;
  });
}
BENCHMARK(BM_PlainBusiestUserWatchTime)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_PlainBusiestUserRecentlyWatched(benchmark::State& state) {
  run_plain(state, [](const std::string& user) {
    // With a single MAX in the query, SQLite takes the plain columns from the row that holds it,
    // so id and title belong to the newest play of the group. Tracks group by their parent: two
    // tracks with parent 50 make one row, while two episodes with keys 51 and 52 make two.
    return "SELECT h.id, MAX(h.started) AS time, m.title, m.full_title, m.thumb FROM session_history AS h JOIN "
           "session_history_metadata AS m ON m.id = h.id WHERE h.user_id = " +
           user +
           " GROUP BY CASE WHEN m.media_type = 'track' THEN m.parent_rating_key ELSE m.rating_key END ORDER BY "
           "time DESC LIMIT 10";
  });
}
BENCHMARK(BM_PlainBusiestUserRecentlyWatched)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_PlainTvSectionRecentlyWatched(benchmark::State& state) {
  run_plain(state, [](const std::string&) {
    // The first piece is made a std::string because kTvSection is a plain character pointer, and
    // two of those can't be added. Grouping is by rating_key alone, without the case for tracks.
    return std::string(
               "SELECT h.id, MAX(h.started) AS time, m.title, m.full_title, m.thumb FROM session_history AS h JOIN "
               "session_history_metadata AS m ON m.id = h.id WHERE h.section_id = ") +
           kTvSection + " GROUP BY m.rating_key ORDER BY time DESC LIMIT 10";
  });
}
BENCHMARK(BM_PlainTvSectionRecentlyWatched)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
