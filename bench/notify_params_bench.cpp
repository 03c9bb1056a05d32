// The media parameters of one episode stream event, with TheMovieDB and
// TVmaze lookups and the Imgur poster already cached, against a loopback
// media server answering the fixture library; next to it the one metadata
// read the notification road makes for such an event. Goal: the builder
// under 1 ms beyond that read.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/notify/notification_handler_params.h"
#include "vornix/pms/pmsconnect.h"

namespace {

using vornix::Json;
using vornix::bench::pms_fixture;

// Both benchmarks get their stream from this fixture record; the start time is pinned below, so
// the values derived from it begin at the same instant in every run.
Json golden_episode() {
  std::ifstream in(std::string(KESTRUNE_FIXTURES) + "/golden/golden.session_record.episode_transcode.json");
  Json record = Json::parse(in);
  record["started"] = 1'700'000'000;
  return record;
}

// The media server and every outside service on one loopback server.
struct Services {
  // The routes and the logger are set before the listening thread starts, so no request can arrive
  // ahead of them; the loop at the end holds the constructor back until the server answers.
  Services() {
    server.Get("/library/metadata/202", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pms_fixture("pms.metadata.202.xml"), "text/xml");
    });
    server.Get("/photo/:/transcode", [](const httplib::Request&, httplib::Response& res) {
      // Only the eight-byte PNG signature goes out, with its length given, not a whole picture.
      res.set_content(std::string("\x89PNG\r\n\x1a\n", 8), "image/png");
    });
    server.Get("/lookup/shows", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id": 169, "url": "https://tvmaze.example/shows/169", "externals": {"thetvdb": 200}})",
                      "application/json");
    });
    // The path is a regular expression, so a find request gets this same show whatever id it asks
    // for.
    server.Get(R"(/3/find/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"tv_results": [{"id": 1396}]})", "application/json");
    });
    server.Get(R"(/3/tv/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"id": 1396})", "application/json");
    });
    server.Post("/3/image", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"data": {"link": "http://i.example/up.png", "deletehash": "dh"}})", "application/json");
    });
    server.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests; });
    // The port must be known before the thread starts: url() builds every base address from it.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes listen_after_bind() return; without it the join would wait forever, and
  // destroying a thread that is still joinable would end the program.
  ~Services() {
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  httplib::Server server;
  int port = 0;
  // Atomic because the server's threads raise it while the benchmark thread reads it.
  std::atomic<int> requests{0};
  std::thread thread;
};

// The members are built in declaration order before the constructor body, which needs them all:
// the server's address, the history folder and the stream for the warm-up build.
struct EpisodeEvent {
  EpisodeEvent() : history(1'000) {
    vornix::logger::initLogger(false, "", false);
    for (auto service : vornix::service_urls::all()) vornix::service_urls::set_base(service, services.url());
    auto& config = *vornix::CONFIG;
    config.set_setting("PMS_URL", services.url());
    config.set_setting("PMS_TOKEN", "bench-token");
    config.set_setting("PMS_UUID", "0123456789abcdef0123456789abcdef");
    config.set_setting("PMS_IDENTIFIER", "bench-server");
    config.set_setting("THEMOVIEDB_LOOKUP", 1);
    config.set_setting("THEMOVIEDB_APIKEY", "bench-key");
    config.set_setting("TVMAZE_LOOKUP", 1);
    config.set_setting("NOTIFY_UPLOAD_POSTERS", 1);
    config.set_setting("IMGUR_CLIENT_ID", "bench-client");
    vornix::bench::add_live_sessions(vornix::DB_FILE, 5);
    // The first build fills the lookup and poster caches.
    (void)vornix::notification_handler::build_media_notify_params("on_pause", stream, nullptr);
  }
  // The bases are reset while the server still runs, since members are destroyed after this body;
  // no base is left pointing at a stopped server.
  ~EpisodeEvent() { vornix::service_urls::reset(); }

  Services services;
  vornix::bench::HistoryFolder history;
  Json stream = golden_episode();
};

void BM_EpisodeMediaParamsCached(benchmark::State& state) {
  EpisodeEvent event;
  std::size_t size = 0;
  // The baseline comes after the warm-up build in the constructor, whose lookups and upload would
  // otherwise show up in the counter.
  const int before = event.services.requests;
  for (auto _ : state) {
    const auto params = vornix::notification_handler::build_media_notify_params("on_pause", event.stream, nullptr);
    size = params.size();
    benchmark::DoNotOptimize(size);
  }
  state.counters["parameters"] = static_cast<double>(size);
  // Cached lookups and poster: the builder asks no outside service.
  state.counters["requests"] = event.services.requests - before;
  // A build that lost parameters would look faster for doing less, so the run is marked as failed
  // instead of giving a time.
  if (size < 306) state.SkipWithError("the map lacks parameters");
}
BENCHMARK(BM_EpisodeMediaParamsCached)->Unit(benchmark::kMicrosecond);

void BM_EpisodeMetadataRead(benchmark::State& state) {
  EpisodeEvent event;
  for (auto _ : state) {
    // The client is made anew in each pass, so its construction is timed along with the round trip
    // and the parsing of the reply.
    vornix::PmsConnect pms;
    const Json record = pms.get_metadata_details(vornix::MetadataQuery{.rating_key = "202"});
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_EpisodeMetadataRead)->Unit(benchmark::kMicrosecond);

}  // namespace
