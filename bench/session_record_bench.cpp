// One session record as live monitoring builds it on every "playing"
// message: the transcoded episode of the fixtures, its session document
// parsed once, with a stub user store. The item's metadata record comes from
// a fresh session cache file (the usual case; goal: well under 1 ms per
// record), or is built from the fixture XML of a loopback media server past
// the cache (the first message of a session). Median and p99 per record are
// the counters "median_us" and "p99_us".
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using vornix::bench::pms_fixture;

// A loopback media server answering the fixture library's metadata, and the
// settings of a temporary data folder pointed at it.
struct FixtureServer {
  FixtureServer() {
    std::string dir = (fs::temp_directory_path() / "kestrune-sessionbench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    folder = dir;
    server.Get(R"(/library/metadata/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      try {
        res.set_content(pms_fixture("pms.metadata." + req.matches[1].str() + ".xml"), "text/xml");
      } catch (...) {
        res.status = 404;
      }
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vornix::logger::initLogger(false, "", false);
    vornix::CONFIG = std::make_unique<vornix::Config>(dir + "/config.ini");
    vornix::CONFIG->set_setting("PMS_IP", "127.0.0.1");
    vornix::CONFIG->set_setting("PMS_PORT", port);
    vornix::CONFIG->set_setting("PMS_TOKEN", "bench-token");
    vornix::CONFIG->set_setting("PMS_VERSION", "1.40.0.7998");
    vornix::CONFIG->set_setting("CACHE_DIR", dir + "/cache");
    vornix::pms::hooks().user_details = [](const vornix::pms::UserQuery& q) {
      vornix::Json user = vornix::pms::default_user_record();
      user["user_id"] = 2;
      user["username"] = user["friendly_name"] = q.user.empty() ? "friend_one" : q.user;
      return user;
    };
  }
  ~FixtureServer() {
    server.stop();
    thread.join();
    vornix::CONFIG.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string folder;
};

FixtureServer& fixture_server() {
  static FixtureServer s;
  return s;
}

void report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[static_cast<std::size_t>(0.99 * static_cast<double>(us.size() - 1))];
}

void session_each(benchmark::State& state, bool from_cache) {
  fixture_server();
  auto doc = vornix::helpers::parse_xml(pms_fixture("pms.status_sessions.episode_transcode.xml"));
  if (!doc) std::abort();
  auto session = doc->document_element().child("Video");
  vornix::PmsConnect client;
  // The first read writes the session's cache file.
  if (client.get_session_each(session, true).value("title", vornix::Json()) != "Pilot") {
    state.SkipWithError("the fixture item could not be read");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto record = client.get_session_each(session, !from_cache);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(record);
  }
  report(state, std::move(us));
}

void BM_SessionRecordFromCache(benchmark::State& state) { session_each(state, true); }
BENCHMARK(BM_SessionRecordFromCache)->Unit(benchmark::kMicrosecond);

void BM_SessionRecordFromServer(benchmark::State& state) { session_each(state, false); }
BENCHMARK(BM_SessionRecordFromServer)->Unit(benchmark::kMicrosecond);

// The record alone, over an item record read beforehand.
void BM_SessionRecordBuildOnly(benchmark::State& state) {
  fixture_server();
  auto doc = vornix::helpers::parse_xml(pms_fixture("pms.status_sessions.episode_transcode.xml"));
  if (!doc) std::abort();
  auto session = doc->document_element().child("Video");
  vornix::MetadataQuery query;
  query.rating_key = "202";
  const vornix::Json metadata = vornix::PmsConnect().get_metadata_details(query);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto record = vornix::pmsconnect::session_record(session, metadata);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    benchmark::DoNotOptimize(record);
  }
  report(state, std::move(us));
}
BENCHMARK(BM_SessionRecordBuildOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
