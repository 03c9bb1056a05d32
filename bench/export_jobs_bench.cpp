// Whole export jobs against a loopback media server of generated libraries:
// a 5,000-movie section at metadata level 1 to CSV and to JSON (goal under
// 10 s each) and at level 9 with media info level 9 to JSON (goal under
// 60 s); a 20,000-track music section (200 artists, 10 albums of 10 tracks
// each) at media info level 9, whose peak RSS growth is the counter
// "peak_rss_growth_mb" (goal under 100 MB). Floor beside them: the bare
// fetch of the same answers (every listing and every item's document) on one
// thread, without records or files.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/http_transport.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/export/exporter.h"
#include "vornix/pms/plex.h"

namespace {

namespace fs = std::filesystem;

// Serves generated Plex XML from an HTTP server inside the benchmark process, points the program's
// global settings at it, and times whole export jobs or bare fetches against it. The first call of
// library() builds the server, a temporary folder, the settings and the database. The benchmarks
// make that call before their timed loop, so setup stays out of the results. run_job then starts a
// job, waits for it and hands back its database row, whose complete column decides whether the run
// counts. Server and exporter share one process, so the server's work and memory are part of what
// is measured.
constexpr int kMovies = 5000;
// 200 * 10 * 10 gives the 20,000 tracks. The key scheme below leaves two digits for the album and
// two for the track, so kAlbums and kTracks must stay at 100 or less, kArtists at 1,000 or less,
// and kMovies below 100,000, or the key ranges run into each other.
constexpr int kArtists = 200, kAlbums = 10, kTracks = 10;

// size counts the items in this answer and total those of the whole listing, so a client that
// pages can tell when it is done: the second page of 100 movies carries size 100, totalSize 5000
// and offset 100.
std::string container(const std::string& items, int size, int total, int offset) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaContainer size=\"" + std::to_string(size) +
         "\" totalSize=\"" + std::to_string(total) + "\" offset=\"" + std::to_string(offset) +
         "\" librarySectionID=\"1\" librarySectionTitle=\"Movies\">\n" + items + "</MediaContainer>\n";
}

// Media, part and stream ids are the movie's key with one more digit, which keeps them distinct
// across the library: movie 7 has media 71, part 72 and streams 73 to 75.
std::string movie(int key, bool full) {
  const std::string k = std::to_string(key);
  std::string xml = "<Video ratingKey=\"" + k + "\" key=\"/library/metadata/" + k + "\" type=\"movie\" title=\"Movie " +
                    k + "\" titleSort=\"Movie " + k +
                    "\" year=\"2001\" duration=\"7200000\" addedAt=\"1700000000\" thumb=\"/library/metadata/" + k +
                    "/thumb/1\"";
  // The start tag is still open at this point. The listing form closes it at once, while the full
  // form goes on adding attributes and then child elements.
  if (!full) return xml + "/>\n";
  xml += " summary=\"A generated film, number " + k +
         ".\" studio=\"Bench Studios\" rating=\"7.5\" originallyAvailableAt=\"2001-02-03\" updatedAt=\"1700000500\">\n"
         "<Media id=\"" +
         k +
         "1\" duration=\"7200000\" bitrate=\"12000\" width=\"1920\" height=\"1080\" "
         "videoCodec=\"h264\" audioCodec=\"eac3\" container=\"mkv\" videoResolution=\"1080\">"
         "<Part id=\"" +
         k + "2\" file=\"/media/movies/Movie " + k +
         ".mkv\" size=\"5400000000\" container=\"mkv\">"
         "<Stream id=\"" +
         k +
         "3\" streamType=\"1\" codec=\"h264\" bitDepth=\"8\" colorTrc=\"bt709\" height=\"1080\" width=\"1920\"/>"
         "<Stream id=\"" +
         k +
         "4\" streamType=\"2\" codec=\"eac3\" channels=\"6\" language=\"English\"/>"
         "<Stream id=\"" +
         k +
         "5\" streamType=\"3\" codec=\"srt\" language=\"English\"/>"
         "</Part></Media>"
         "<Genre id=\"1\" tag=\"Drama\"/><Genre id=\"2\" tag=\"Thriller\"/><Director id=\"3\" tag=\"Ada\"/>"
         "<Role id=\"4\" tag=\"Cy\" role=\"Lead\"/><Role id=\"5\" tag=\"Di\" role=\"Support\"/>"
         "<Guid id=\"imdb://tt" +
         k + "\"/></Video>\n";
  return xml;
}

std::string track(int key, int album, int artist) {
  const std::string k = std::to_string(key);
  return "<Track ratingKey=\"" + k + "\" key=\"/library/metadata/" + k + "\" parentRatingKey=\"" +
         std::to_string(album) + "\" grandparentRatingKey=\"" + std::to_string(artist) +
         "\" type=\"track\" title=\"Track " + k +
         "\" grandparentTitle=\"Artist\" parentTitle=\"Album\" index=\"1\" "
         "duration=\"240000\" addedAt=\"1700000000\"><Media id=\"" +
         k +
         "1\" duration=\"240000\" bitrate=\"1411\" "
         "audioChannels=\"2\" audioCodec=\"flac\" container=\"flac\"><Part id=\"" +
         k + "2\" file=\"/media/music/" + k + ".flac\" size=\"42000000\" container=\"flac\"><Stream id=\"" + k +
         "3\" streamType=\"2\" codec=\"flac\" channels=\"2\" samplingRate=\"44100\" bitDepth=\"16\"/></Part></Media>"
         "</Track>\n";
}

// Empty text and text without leading digits both give 0. A listing request without a container
// size therefore gets an empty page that still states the true total.
int number(const std::string& text) { return text.empty() ? 0 : std::atoi(text.c_str()); }

// Artists 100000 + a, albums 200000 + a * 100 + b, tracks 300000 + (a * 100 + b) * 100 + t.
struct Library {
  Library() {
    // mkdtemp writes the chosen name over the X characters, so the path has to be a mutable string
    // of its own.
    std::string dir = (fs::temp_directory_path() / "kestrune-exportjobs-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    folder = dir;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<MediaContainer friendlyName=\"Bench\" machineIdentifier=\"bench\"/>", "text/xml");
    });
    server.Get("/library/sections", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<MediaContainer size=\"2\"><Directory key=\"1\" type=\"movie\" title=\"Movies\"/>"
          "<Directory key=\"2\" type=\"artist\" title=\"Music\"/></MediaContainer>",
          "text/xml");
    });
    // httplib matches a pattern against the whole path, so this route and the metadata routes
    // below don't take each other's requests, whatever their order.
    server.Get(R"(/library/sections/(\d+)/all)", [](const httplib::Request& req, httplib::Response& res) {
      const int start = number(req.get_param_value("X-Plex-Container-Start"));
      const int size = number(req.get_param_value("X-Plex-Container-Size"));
      // Section 1 is the movies; any other section number is answered with the artists.
      const bool movies = req.matches[1] == "1";
      const int total = movies ? kMovies : kArtists;
      std::string items;
      int count = 0;
      // Stops at the end of the library or of the page, whichever comes first: start 4950 with
      // size 100 yields 50 movies, keys 4951 to 5000. Movie keys start at 1, artist keys at
      // 100000.
      for (int i = start; i < total && count < size; ++i, ++count)
        items += movies ? movie(i + 1, false)
                        : "<Directory ratingKey=\"" + std::to_string(100000 + i) +
                              "\" type=\"artist\" title=\"Artist " + std::to_string(i) + "\"/>\n";
      res.set_content(container(items, count, total, start), "text/xml");
    });
    server.Get(R"(/library/metadata/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int key = number(req.matches[1]);
      std::string item;
      // The key's range alone picks the kind of item, and nothing checks that the key appears in a
      // listing. A track fetched this way carries 0 as its album and artist key.
      if (key < 100000)
        item = movie(key, true);
      else if (key < 200000)
        item = "<Directory ratingKey=\"" + std::to_string(key) + "\" type=\"artist\" title=\"Artist\"/>\n";
      else if (key < 300000)
        item = "<Directory ratingKey=\"" + std::to_string(key) + "\" type=\"album\" title=\"Album\"/>\n";
      else
        item = track(key, 0, 0);
      res.set_content(container(item, 1, 1, 0), "text/xml");
    });
    // No item keeps an image list of its own here.
    server.Get(R"(/library/metadata/(\d+)/(posters|arts|clearLogos|squareArts|themes))",
               [](const httplib::Request&, httplib::Response& res) {
                 res.set_content("<MediaContainer size=\"0\"/>", "text/xml");
               });
    server.Get(R"(/library/metadata/(\d+)/children)", [](const httplib::Request& req, httplib::Response& res) {
      const int key = number(req.matches[1]);
      std::string items;
      int count = 0;
      // Artist 100003 has a = 3 and so albums 200300 to 200309. Keys that are neither an artist's
      // nor an album's fall through to an empty container.
      if (key >= 100000 && key < 200000) {
        const int a = key - 100000;
        for (int b = 0; b < kAlbums; ++b, ++count)
          items += "<Directory ratingKey=\"" + std::to_string(200000 + a * 100 + b) +
                   "\" type=\"album\" title=\"Album\"/>\n";
      } else if (key >= 200000 && key < 300000) {
        // Album 200304 gives 300000 + 304 * 100, so its tracks are 330400 to 330409.
        for (int t = 0; t < kTracks; ++t, ++count) items += track(300000 + (key - 200000) * 100 + t, key, 0);
      }
      res.set_content(container(items, count, count, 0), "text/xml");
    });
    // Binding before the thread starts makes the port known here, in time for the settings below.
    port = server.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until the server is stopped, hence the thread. The wait that
    // follows keeps setup from going on before the server accepts requests.
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // These are globals of the process, so one Library serves all benchmarks. CONFIG must exist
    // before its settings are written, and the object client comes last, when the server answers
    // and its address is set.
    vornix::DATA_DIR = dir;
    vornix::DB_FILE = dir + "/kestrune.db";
    vornix::logger::initLogger(false, "", false);
    vornix::CONFIG = std::make_unique<vornix::Config>(dir + "/config.ini");
    vornix::CONFIG->set_setting("PMS_IP", "127.0.0.1");
    vornix::CONFIG->set_setting("PMS_PORT", port);
    vornix::CONFIG->set_setting("PMS_TOKEN", "bench-token");
    vornix::CONFIG->set_setting("EXPORT_DIR", dir + "/exports");
    vornix::database::dbcheck(vornix::DB_FILE);
    vornix::plex::initialize_object_client();
  }
  // stop() makes the listen call return, without which join() would wait forever; destroying a
  // thread that is still joinable would end the process. The error code keeps remove_all from
  // throwing out of the destructor.
  ~Library() {
    server.stop();
    thread.join();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  httplib::Server server;
  std::thread thread;
  int port = 0;
  fs::path folder;
};

// Built on the first call and destroyed at program exit, so the benchmarks share one server and
// one database, whichever of them runs first.
Library& library() {
  static Library made;
  return made;
}

// Runs one job to its end; the job's row.
vornix::Json run_job(const std::string& section, const std::string& format, int metadata, int media_info) {
  vornix::exporter::ExportOptions options;
  options.section_id = section;
  options.file_format = format;
  options.metadata_level = metadata;
  options.media_info_level = media_info;
  // The result holds either the new job's id or another alternative, which means that no job
  // began. Aborting then avoids timing an empty run.
  auto started = vornix::exporter::start_export(options);
  if (!std::holds_alternative<std::int64_t>(started)) std::abort();
  // The job runs in the background, so its row is read after this wait; earlier it could still
  // show an unfinished job.
  vornix::exporter::wait_for_exports();
  return vornix::MonitorDatabase().select_single("SELECT complete, file_size FROM exports WHERE id = ?",
                                                 vornix::Json::array({std::get<std::int64_t>(started)}));
}

// The field must include its colon and stand at the start of a line. atoll skips the blanks and
// stops at the unit, so "VmRSS:   2048 kB" gives 2048. A missing field or an unreadable file gives
// 0.
std::int64_t status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::string(field).size());
  return 0;
}

void BM_ExportTracks20000MediaInfo9PeakRss(benchmark::State& state) {
  library();
  for (auto _ : state) {
    // Resets the peak to the current RSS, so the growth is this job's.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The temporary stream above is destroyed at the end of its statement, which flushes the reset
    // before this baseline is read.
    const std::int64_t before = status_kb("VmRSS:");
    const auto row = run_job("2", "csv", 1, 9);
    if (row.value("complete", 0) != 1) state.SkipWithError("the job failed");
    // Both values are in KiB, so a growth of 51200 is shown as 50.
    state.counters["peak_rss_growth_mb"] = static_cast<double>(status_kb("VmHWM:") - before) / 1024.0;
  }
}
// Registered ahead of the movie jobs: memory that an earlier job freed but the allocator kept
// would raise the baseline and hide part of the growth. Wall time is the measure, as the benchmark
// thread mostly waits.
BENCHMARK(BM_ExportTracks20000MediaInfo9PeakRss)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ExportMovies5000(benchmark::State& state) {
  library();
  const std::string format = state.range(0) == 0 ? "csv" : "json";
  // The second argument sets metadata and media info level together, 1 or 9. The three registered
  // pairs are CSV at level 1, JSON at level 1 and JSON at level 9.
  const int level = state.range(1) ? 9 : 1;
  for (auto _ : state) {
    const auto row = run_job("1", format, level, level);
    if (row.value("complete", 0) != 1) state.SkipWithError("the job failed");
  }
  state.SetLabel(format + " level " + std::to_string(level));
}
BENCHMARK(BM_ExportMovies5000)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

// The floor: every answer of the 5,000-movie job fetched once, bare.
void BM_ExportMovies5000BareFetchFloor(benchmark::State& state) {
  auto& lib = library();
  const std::string base = "http://127.0.0.1:" + std::to_string(lib.port);
  for (auto _ : state) {
    const auto get = [&](const std::string& path) {
      vornix::HttpRequest request;
      request.url = base + path;
      auto result = vornix::http_transport::perform(request);
      benchmark::DoNotOptimize(result);
    };
    // Fifty listing pages, starting at 0, 100 and so on to 4900, and then 5,000 single documents
    // make 5,050 requests, one after the other.
    for (int start = 0; start < kMovies; start += 100)
      get("/library/sections/1/all?X-Plex-Container-Start=" + std::to_string(start) + "&X-Plex-Container-Size=100");
    for (int key = 1; key <= kMovies; ++key) get("/library/metadata/" + std::to_string(key));
  }
}
BENCHMARK(BM_ExportMovies5000BareFetchFloor)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
