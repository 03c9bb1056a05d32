// The export record of one loaded movie (the fixtures' movie 100, fetched
// once from a loopback media server) at metadata and media info level 9,
// through the field catalogue and the object model. Goal: under 1 ms per
// record. Floor beside it: the bare copy of the same XML tree, every
// attribute of every element into a Json map.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/export/exporter_fields.h"
#include "vornix/export/exporter_item.h"
#include "vornix/pms/plex.h"

namespace {

namespace fs = std::filesystem;
using vornix::Json;
using vornix::bench::pms_fixture;

struct LoadedMovie {
  LoadedMovie() {
    std::string dir = (fs::temp_directory_path() / "kestrune-exportbench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    folder = dir;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pms_fixture("pms.root.default.xml"), "text/xml");
    });
    server.Get(R"(/library/metadata/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(pms_fixture("pms.metadata." + req.matches[1].str() + ".xml"), "text/xml");
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    vornix::logger::initLogger(false, "", false);
    vornix::CONFIG = std::make_unique<vornix::Config>(dir + "/config.ini");
    vornix::CONFIG->set_setting("PMS_IP", "127.0.0.1");
    vornix::CONFIG->set_setting("PMS_PORT", port);
    vornix::CONFIG->set_setting("PMS_TOKEN", "bench-token");
    vornix::plex::initialize_object_client();
    item = vornix::Plex().get_item("100");
  }
  ~LoadedMovie() {
    server.stop();
    thread.join();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  httplib::Server server;
  std::thread thread;
  int port = 0;
  fs::path folder;
  vornix::PlexItem item;
};

LoadedMovie& movie() {
  static LoadedMovie loaded;
  return loaded;
}

Json bare_copy(const vornix::PlexItem& item) {
  Json out = item.attributes();
  Json children = Json::array();
  for (const auto& element : item.elements()) children.push_back(bare_copy(element));
  out["children"] = std::move(children);
  return out;
}

void BM_ExportRecordMovieLevel9(benchmark::State& state) {
  const auto& item = movie().item;
  const Json spec = vornix::exporter::select_attrs("movie", 9, 9);
  const auto functions = vornix::exporter::field_functions();
  const vornix::exporter::ItemSource source(item);
  for (auto _ : state) benchmark::DoNotOptimize(vornix::exporter::get_attrs_to_dict(source, spec, functions));
}
BENCHMARK(BM_ExportRecordMovieLevel9)->Unit(benchmark::kMicrosecond);

void BM_ExportRecordMovieBareCopyFloor(benchmark::State& state) {
  const auto& item = movie().item;
  for (auto _ : state) benchmark::DoNotOptimize(bare_copy(item));
}
BENCHMARK(BM_ExportRecordMovieBareCopyFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
