// Item-level work on the generated million-play history, against a media
// server on loopback:
// - re-keying a show of 40,000 plays (goal: under 2 s, the database lock held
//   under 1 s): the show's history is moved between two sets of keys, back
//   and forth, one update_metadata call per iteration; reported with the
//   longest wait of a reader thread for the database and the time from
//   BEGIN IMMEDIATE to the COMMIT;
// - the floor under that re-key (reported): the bare UPDATEs of only the key
//   columns of the show's rows in the three history tables, in one
//   transaction, timed the same way;
// - the media info page of a 20,000-item section read from its cache file
//   (goal: under 50 ms), the default page and one ordered by play count, and
//   the first build of that cache from the media server (reported).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/libraries.h"

namespace fs = std::filesystem;
using vornix::Json;

namespace {

constexpr int kPlays = 1'000'000;
constexpr int kShowPlays = 40'000;
constexpr int kSectionItems = 20'000;

// The show that the episode plays of the generated history are gathered
// into, under two sets of keys: season s and episode e of key set k.
std::int64_t show_key(int k) { return k == 0 ? 600000 : 700000; }
std::int64_t season_key(int k, int s) { return (k == 0 ? 500000 : 510000) + s; }
std::int64_t episode_key(int k, int s, int e) { return (k == 0 ? 20000 : 40000) + s * 10 + e; }

std::string metadata_xml(std::int64_t key) {
  const auto container = [](const std::string& item) {
    return "<MediaContainer size=\"1\" librarySectionID=\"2\" librarySectionTitle=\"TV\">" + item + "</MediaContainer>";
  };
  for (int k : {0, 1}) {
    if (key == show_key(k))
      return container("<Directory ratingKey=\"" + std::to_string(key) + "\" type=\"show\" title=\"Show 0\"/>");
    for (int s = 1; s <= 3; ++s) {
      if (key == season_key(k, s))
        return container("<Directory ratingKey=\"" + std::to_string(key) + "\" type=\"season\" title=\"Season " +
                         std::to_string(s) + "\" index=\"" + std::to_string(s) + "\"/>");
      for (int e = 1; e <= 8; ++e)
        if (key == episode_key(k, s, e))
          return container("<Video ratingKey=\"" + std::to_string(key) + "\" parentRatingKey=\"" +
                           std::to_string(season_key(k, s)) + "\" grandparentRatingKey=\"" +
                           std::to_string(show_key(k)) + "\" type=\"episode\" title=\"Episode " + std::to_string(e) +
                           "\" grandparentTitle=\"Show 0\" parentTitle=\"Season " + std::to_string(s) + "\" index=\"" +
                           std::to_string(e) + "\" parentIndex=\"" + std::to_string(s) +
                           "\" year=\"2001\" duration=\"1500000\" addedAt=\"1600000000\"><Genre tag=\"Drama\"/>"
                           "<Director tag=\"Someone\"/></Video>");
    }
  }
  return "";
}

Json server_tree(int k) {
  Json seasons = Json::object();
  for (int s = 1; s <= 3; ++s) {
    Json episodes = Json::object();
    for (int e = 1; e <= 8; ++e) episodes[std::to_string(e)] = {{"rating_key", episode_key(k, s, e)}};
    seasons[std::to_string(s)] = {{"rating_key", season_key(k, s)}, {"children", episodes}};
  }
  return {{"0", {{"rating_key", show_key(k)}, {"children", seasons}}}};
}

// One page of the 20,000 movies of section 1 (keys 10000 on; the first
// 1,500 are the generated history's movies).
std::string section_page(std::size_t start, std::size_t size) {
  const std::size_t end = std::min<std::size_t>(kSectionItems, start + size);
  std::string xml = "<MediaContainer size=\"" + std::to_string(end - start) + "\" totalSize=\"" +
                    std::to_string(kSectionItems) + "\" offset=\"" + std::to_string(start) +
                    "\" librarySectionID=\"1\">";
  for (std::size_t i = start; i < end; ++i) {
    const std::string key = std::to_string(10000 + i);
    xml += "<Video ratingKey=\"" + key + "\" type=\"movie\" title=\"Movie " + std::to_string(i) +
           "\" year=\"2001\" thumb=\"/library/metadata/" + key + "/thumb/1600000000\" addedAt=\"" +
           std::to_string(1600000000 + i) + "\"><Media bitrate=\"" + std::to_string(1000 + i % 9000) +
           "\" videoResolution=\"" +
           (i % 3 == 0   ? "4k"
            : i % 3 == 1 ? "1080"
                         : "720") +
           "\" videoCodec=\"hevc\" videoFrameRate=\"24p\" audioCodec=\"eac3\" audioChannels=\"6\" container=\"mkv\">"
           "<Part size=\"" +
           std::to_string(1000000000 + i * 1000) + "\"/></Media></Video>";
  }
  return xml + "</MediaContainer>";
}

std::size_t number(const httplib::Request& req, const char* name, std::size_t fallback) {
  std::string text = req.has_param(name) ? req.get_param_value(name) : req.get_header_value(name);
  return text.empty() ? fallback : std::stoul(text);
}

// The history with the show gathered (its library sections are the
// generator's), the settings and the loopback media server, made once per
// run.
struct World {
  World() : history(kPlays) {
    const fs::path dir = fs::path(vornix::DATA_DIR);
    fs::create_directories(dir / "logs");
    fs::create_directories(dir / "cache");
    vornix::logger::initLogger(false, (dir / "logs").string(), false);
    vornix::CONFIG->set_setting("CACHE_DIR", (dir / "cache").string());
    vornix::CONFIG->set_setting("PMS_TOKEN", "bench-token");
    vornix::CONFIG->set_setting("PMS_IDENTIFIER", "bench-server");
    vornix::MonitorDatabase db;
    // The latest 40,000 episode plays of every show become plays of show 0,
    // keeping their season and episode numbers.
    const std::string ids =
        "SELECT id FROM session_history WHERE media_type = 'episode' AND section_id = 2 ORDER BY id DESC LIMIT " +
        std::to_string(kShowPlays);
    db.action(
        "UPDATE session_history SET rating_key = 20000 + rating_key % 100, parent_rating_key = 500000 + "
        "parent_rating_key % 10, grandparent_rating_key = 600000 WHERE id IN (" +
        ids + ")");
    db.action(
        "UPDATE session_history_metadata SET rating_key = 20000 + rating_key % 100, parent_rating_key = "
        "500000 + parent_rating_key % 10, grandparent_rating_key = 600000, grandparent_title = 'Show 0' "
        "WHERE id IN (SELECT id FROM session_history WHERE grandparent_rating_key = 600000)");
    db.action(
        "UPDATE session_history_media_info SET rating_key = 20000 + rating_key % 100 WHERE id IN (SELECT id "
        "FROM session_history WHERE grandparent_rating_key = 600000)");
    show_plays = vornix::json::integer(
        db.select_single("SELECT COUNT(*) AS n FROM session_history WHERE grandparent_rating_key = 600000"), "n");

    server.Get(R"(/library/metadata/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string xml = metadata_xml(std::stoll(req.matches[1]));
      if (xml.empty())
        res.status = 404;
      else
        res.set_content(xml, "text/xml");
    });
    server.Get("/library/sections/1/all", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          section_page(number(req, "X-Plex-Container-Start", 0), number(req, "X-Plex-Container-Size", kSectionItems)),
          "text/xml");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vornix::CONFIG->set_setting("PMS_URL", "http://127.0.0.1:" + std::to_string(port));
  }
  ~World() {
    server.stop();
    thread.join();
    vornix::logger::initLogger(false, "", false);
  }

  vornix::bench::HistoryFolder history;
  httplib::Server server;
  std::thread thread;
  std::int64_t show_plays = 0;
};

World& world() {
  static World w;
  return w;
}

// The longest a reader waited for one small statement while `work` ran.
template <class Work>
double longest_wait_ms(Work&& work) {
  std::atomic<bool> done{false};
  double longest = 0;
  std::thread reader([&] {
    vornix::MonitorDatabase db;
    while (!done) {
      const auto start = std::chrono::steady_clock::now();
      db.select_single("SELECT 1 AS one");
      longest = std::max(longest,
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  reader.join();
  return longest;
}

// The time a transaction holds the write lock: from BEGIN IMMEDIATE to the
// start of its COMMIT (a reader's wait covers the COMMIT too), taken from
// the gateway's statement hook while the timer lives.
class WriteLockTimer {
 public:
  WriteLockTimer() {
    vornix::database::set_statement_fault([this](sqlite3*, std::string_view sql) {
      if (sql == "BEGIN IMMEDIATE") begun_ = Clock::now();
      if (sql == "COMMIT") committing_ = Clock::now();
      return SQLITE_OK;
    });
  }
  ~WriteLockTimer() { vornix::database::set_statement_fault(nullptr); }
  WriteLockTimer(const WriteLockTimer&) = delete;
  WriteLockTimer& operator=(const WriteLockTimer&) = delete;
  // Of the last transaction.
  double held_ms() const { return std::chrono::duration<double, std::milli>(committing_ - begun_).count(); }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point begun_{}, committing_{};
};

void BM_RekeyShowOf40000Plays(benchmark::State& state) {
  World& w = world();
  vornix::DataFactory data;
  int from = 0;
  double longest = 0, held = 0;
  WriteLockTimer lock;
  for (auto _ : state) {
    state.PauseTiming();
    const Json old_tree = data.get_rating_keys_list(std::to_string(show_key(from)), "show");
    state.ResumeTiming();
    std::string answer;
    longest =
        std::max(longest, longest_wait_ms([&] { answer = data.update_metadata(old_tree, server_tree(1 - from)); }));
    held = std::max(held, lock.held_ms());
    if (answer != "Updated metadata in database.") state.SkipWithError(answer.c_str());
    from = 1 - from;
  }
  state.counters["show_plays"] = static_cast<double>(w.show_plays);
  state.counters["lock_wait_max_ms"] = longest;
  state.counters["write_lock_to_commit_max_ms"] = held;
}
BENCHMARK(BM_RekeyShowOf40000Plays)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

// Any re-key of the show must at least run these; what the re-key spends
// above them is its own.
void BM_RekeyFloorBareKeyUpdates(benchmark::State& state) {
  World& w = world();
  vornix::MonitorDatabase db;
  const auto plays_of = [&](int k) {
    return vornix::json::integer(db.select_single("SELECT COUNT(*) AS n FROM session_history WHERE "
                                                  "grandparent_rating_key = ?",
                                                  Json::array({show_key(k)})),
                                 "n");
  };
  int from = plays_of(0) > 0 ? 0 : 1;
  double held = 0;
  WriteLockTimer lock;
  for (auto _ : state) {
    state.PauseTiming();
    Json ids = Json::array();
    for (const auto& row :
         db.select("SELECT id FROM session_history WHERE grandparent_rating_key = ?", Json::array({show_key(from)})))
      ids.push_back(row["id"]);
    const std::string id_list = ids.dump();
    const std::int64_t to = 1 - from;
    const std::int64_t episode_shift = episode_key(to, 0, 0) - episode_key(from, 0, 0);
    const std::int64_t season_shift = season_key(to, 0) - season_key(from, 0);
    state.ResumeTiming();
    db.transaction([&](vornix::MonitorDatabase::Transaction& t) {
      for (const char* table : {"session_history", "session_history_metadata"})
        t.action(std::string("UPDATE ") + table +
                     " SET rating_key = rating_key + ?, parent_rating_key = parent_rating_key + ?, "
                     "grandparent_rating_key = ? WHERE id IN (SELECT value FROM json_each(?))",
                 Json::array({episode_shift, season_shift, show_key(to), id_list}));
      t.action(
          "UPDATE session_history_media_info SET rating_key = rating_key + ? WHERE id IN (SELECT value FROM "
          "json_each(?))",
          Json::array({episode_shift, id_list}));
    });
    held = std::max(held, lock.held_ms());
    from = 1 - from;
  }
  state.counters["show_plays"] = static_cast<double>(w.show_plays);
  state.counters["write_lock_to_commit_max_ms"] = held;
}
BENCHMARK(BM_RekeyFloorBareKeyUpdates)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

Json media_info_request(int order_column, const char* dir) {
  Json columns = Json::array();
  for (const char* name : {"sort_title", "container", "video_resolution", "file_size", "play_count", "last_played"})
    columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  return {{"json_data", Json{{"draw", 1},
                             {"columns", columns},
                             {"order", Json::array({{{"column", order_column}, {"dir", dir}}})},
                             {"start", 0},
                             {"length", 25},
                             {"search", {{"value", ""}}}}
                            .dump()}};
}

void BM_MediaInfoFirstBuild(benchmark::State& state) {
  world();
  for (auto _ : state) {
    const Json page = vornix::Libraries().get_datatables_media_info("1", "", "", true, media_info_request(0, "asc"));
    if (page["recordsTotal"] != kSectionItems) state.SkipWithError("the section was not read whole");
  }
}
BENCHMARK(BM_MediaInfoFirstBuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void media_info_cached(benchmark::State& state, int order_column, const char* dir) {
  world();
  const Json kwargs = media_info_request(order_column, dir);
  vornix::Libraries libraries;
  if (libraries._load_media_info_cache("1", "").row_count != kSectionItems)
    (void)libraries.get_datatables_media_info("1", "", "", true, kwargs);
  for (auto _ : state) {
    const Json page = libraries.get_datatables_media_info("1", "", "", false, kwargs);
    if (page["data"].size() != 25) state.SkipWithError("no page");
    benchmark::DoNotOptimize(page);
  }
}
void BM_MediaInfoPageFromCache(benchmark::State& state) { media_info_cached(state, 0, "asc"); }
void BM_MediaInfoPageFromCacheByPlayCount(benchmark::State& state) { media_info_cached(state, 4, "desc"); }
BENCHMARK(BM_MediaInfoPageFromCache)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MediaInfoPageFromCacheByPlayCount)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
