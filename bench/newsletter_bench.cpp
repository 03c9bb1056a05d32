// One recently-added newsletter of 50 items (30 movies, 10 shows with an
// episode each, 10 albums of 10 artists) against a loopback media server,
// self-hosted images, rendered with the default template; next to it the
// template step alone on the same values. Goal: generate_newsletter under
// 200 ms.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_history.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/notify/newsletter_recently_added.h"
#include "vornix/notify/newsletter_templates.h"

namespace {

namespace fs = std::filesystem;
using vornix::Json;

// Measures how long a newsletter takes from a new object to finished HTML, and how long the
// template takes alone. A loopback HTTP server holds prebuilt XML for movies, shows and albums,
// and answers the listing and detail requests from it. A run object starts that server, points the
// global configuration at it and registers the three matching libraries; both benchmarks build
// their newsletters from such a run. The item counts here size the generated library and are also
// the total that the finished newsletter is checked against.
constexpr int kMovies = 30, kShows = 10, kAlbums = 10;

// The attributes and items are pasted in as they are, so they must already be valid XML. The size
// is that of this page, not of the whole list.
std::string container(const std::string& attributes, const std::string& items, int size) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MediaContainer size=\"" + std::to_string(size) + "\" " +
         attributes + ">" + items + "</MediaContainer>";
}

// The items of a page as the media server pages them.
std::string page_of(const std::vector<std::string>& items, const httplib::Request& req) {
  const auto number = [&](const char* name, std::size_t fallback) {
    return req.has_param(name) ? std::stoul(req.get_param_value(name)) : fallback;
  };
  // Without parameters the whole list is returned. With 30 movies, a start of 20 and a size of 50,
  // items 20 to 29 go out with size 10 and totalSize 30. A start beyond the end gives an empty
  // page that still states the total.
  const std::size_t start = number("X-Plex-Container-Start", 0);
  const std::size_t size = number("X-Plex-Container-Size", items.size());
  std::string out;
  int count = 0;
  for (std::size_t i = start; i < items.size() && i < start + size; ++i, ++count) out += items[i];
  return container("totalSize=\"" + std::to_string(items.size()) + "\"", out, count);
}

// The lists and maps are filled before the server starts, and the handlers just read them, so
// requests on several threads need no lock. The handlers capture `this`, so the object must stay
// where it was built.
struct MediaServer {
  MediaServer() {
    const std::int64_t now = vornix::clock::timestamp();
    // Items are a minute apart, the newest ten minutes old: index 0 gets now - 600 and index 29
    // gets now - 2340. The first item of each list is thus its newest.
    const auto added = [&](int i) { return std::to_string(now - 600 - i * 60); };
    const std::string summary(400, 's');
    for (int i = 0; i < kMovies; ++i) {
      // Movies, shows, albums and artists count from 10000, 20000, 30000 and 40000. The ranges
      // must not meet, because shows, albums and artists share the metadata map.
      const auto key = std::to_string(10000 + i);
      // A movie carries its summary, genre and images in the listing. It has no entry in the
      // metadata map, so a request for its details gets a 404.
      movies.push_back("<Video ratingKey=\"" + key + "\" type=\"movie\" title=\"Movie " + key +
                       "\" librarySectionID=\"1\" librarySectionTitle=\"Movies\" year=\"2024\" summary=\"" + summary +
                       "\" duration=\"6000000\" thumb=\"/library/metadata/" + key +
                       "/thumb/1\" art=\"/library/metadata/" + key + "/art/1\" addedAt=\"" + added(i) +
                       "\"><Genre tag=\"Drama\"/></Video>");
    }
    for (int i = 0; i < kShows; ++i) {
      const auto key = std::to_string(20000 + i);
      // The listing entry of a show is short; its summary and images come from the metadata entry
      // below.
      shows.push_back("<Directory ratingKey=\"" + key + "\" type=\"show\" title=\"Show " + key +
                      "\" librarySectionID=\"2\" librarySectionTitle=\"TV Shows\" addedAt=\"" + added(i) + "\"/>");
      metadata[key] =
          container("librarySectionID=\"2\" librarySectionTitle=\"TV Shows\"",
                    "<Directory ratingKey=\"" + key + "\" type=\"show\" title=\"Show " + key + "\" summary=\"" +
                        summary + "\" thumb=\"/library/metadata/" + key + "/thumb/1\" art=\"/library/metadata/" + key +
                        "/art/1\" addedAt=\"" + added(i) + "\"/>",
                    1);
      // The episode and season keys are the show's key with a digit added: show 20000 has season
      // 200000 and episode 200001. The grandparent key leads back to the show.
      grandchildren[key] = container("librarySectionID=\"2\" viewGroup=\"episode\"",
                                     "<Video ratingKey=\"" + key + "1\" parentRatingKey=\"" + key + "0\" " +
                                         "grandparentRatingKey=\"" + key +
                                         "\" type=\"episode\" title=\"Pilot\" parentTitle=\"Season 1\" index=\"1\" "
                                         "parentIndex=\"1\" addedAt=\"" +
                                         added(i) + "\"/>",
                                     1);
    }
    for (int i = 0; i < kAlbums; ++i) {
      const auto key = std::to_string(30000 + i), artist = std::to_string(40000 + i);
      // The same element serves the listing, the album's details and the artist's album list, so
      // the three cannot disagree. Each artist has exactly one album.
      const std::string album = "<Directory ratingKey=\"" + key + "\" parentRatingKey=\"" + artist +
                                "\" type=\"album\" title=\"Album " + key + "\" parentTitle=\"Band " + artist +
                                "\" librarySectionID=\"3\" librarySectionTitle=\"Music\" thumb=\"/library/metadata/" +
                                key + "/thumb/1\" leafCount=\"11\" addedAt=\"" + added(i) + "\"/>";
      albums.push_back(album);
      metadata[key] = container("librarySectionID=\"3\" librarySectionTitle=\"Music\"", album, 1);
      metadata[artist] = container("librarySectionID=\"3\" librarySectionTitle=\"Music\"",
                                   "<Directory ratingKey=\"" + artist + "\" type=\"artist\" title=\"Band " + artist +
                                       "\" summary=\"" + summary + "\"/>",
                                   1);
      artist_albums[artist] = container("librarySectionID=\"3\" viewGroup=\"album\"", album, 1);
    }

    server.Get("/hubs/home/recentlyAdded", [this](const httplib::Request& req, httplib::Response& res) {
      const auto type = req.get_param_value("type");
      // A movie request with the "personal" parameter falls through to the empty list, so the
      // movies are not handed out a second time as personal videos. All four choices are members
      // of one type, so the reference binds without copying a list.
      const auto& items = type == "1" && !req.has_param("personal") ? movies
                          : type == "2"                             ? shows
                          : type == "8"                             ? albums
                                                                    : none;
      res.set_content(page_of(items, req), "text/xml");
    });
    // The pattern must match the whole path, so a path ending in /grandchildren is not taken here
    // and reaches the next route.
    server.Get(R"(/library/metadata/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto it = metadata.find(req.matches[1]);
      if (it == metadata.end())
        res.status = 404;
      else
        res.set_content(it->second, "text/xml");
    });
    server.Get(R"(/library/metadata/(\d+)/grandchildren)", [this](const httplib::Request& req, httplib::Response& res) {
      const auto it = grandchildren.find(req.matches[1]);
      if (it == grandchildren.end())
        res.status = 404;
      else
        res.set_content(it->second, "text/xml");
    });
    // An unknown artist gets an empty container with a normal status, unlike the 404 of the two
    // routes above.
    server.Get("/library/sections/3/all", [this](const httplib::Request& req, httplib::Response& res) {
      const auto it = artist_albums.find(req.get_param_value("artist.id"));
      res.set_content(it == artist_albums.end() ? container("", "", 0) : page_of({it->second}, req), "text/xml");
    });
    // Binding first makes the port known before the thread starts. The constructor then waits
    // until the server runs, so url() can be used as soon as the object exists.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~MediaServer() {
    // Stopping makes the listening call return, so the join can finish. The thread must be joined
    // before its member is destroyed, or the program would terminate.
    server.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::vector<std::string> movies, shows, albums, none;
  std::map<std::string, std::string> metadata, grandchildren, artist_albums;
  httplib::Server server;
  int port = 0;
  std::thread thread;
};

// The members are built in the order of their declaration, so the server is up before the history
// folder is made, and it outlives that folder on the way down. CONFIG must exist when the body
// runs.
struct NewsletterRun {
  NewsletterRun() : history(1'000) {
    vornix::logger::initLogger(false, "", false);
    // Goes two levels up from the fixtures: /src/tests/fixtures would give /src.
    vornix::PROG_DIR = fs::path(KESTRUNE_FIXTURES).parent_path().parent_path().string();
    auto& config = *vornix::CONFIG;
    config.set_setting("PMS_URL", pms.url());
    config.set_setting("PMS_TOKEN", "bench-token");
    config.set_setting("PMS_UUID", "0123456789abcdef0123456789abcdef");
    config.set_setting("PMS_NAME", "Bench Server");
    config.set_setting("NOTIFY_UPLOAD_POSTERS", 2);
    vornix::MonitorDatabase db;
    // Old rows are cleared so that the three libraries below are the whole table. Their ids 1, 2
    // and 3 must agree with librarySectionID in the server's XML and with incl_libraries in
    // make().
    db.action("DELETE FROM library_sections");
    for (const auto& [id, name, type] :
         {std::tuple{1, "Movies", "movie"}, {2, "TV Shows", "show"}, {3, "Music", "artist"}})
      db.action(
          "INSERT INTO library_sections (server_id, section_id, section_name, section_type, agent) "
          "VALUES ('bench', ?, ?, ?, 'tv.plex.agents.movie')",
          Json::array({id, name, type}));
  }
  std::unique_ptr<vornix::RecentlyAdded> make() const {
    return vornix::RecentlyAdded::create({.config = {{"incl_libraries", {"1", "2", "3"}}}});
  }
  // Adds up the lengths of the lists under "recently_added", one list per type; an empty list adds
  // nothing.
  static std::size_t items(const Json& data) {
    std::size_t n = 0;
    for (const auto& [type, list] : data["recently_added"].items()) n += list.size();
    return n;
  }

  MediaServer pms;
  vornix::bench::HistoryFolder history;
};

void BM_GenerateNewsletter50(benchmark::State& state) {
  NewsletterRun run;
  std::size_t size = 0, items = 0;
  for (auto _ : state) {
    // Each pass takes a new newsletter object, so no data gathered by an earlier object is reused.
    // The server and the configuration are set up once, outside the timing.
    auto newsletter = run.make();
    const std::string html = newsletter->generate_newsletter();
    size = html.size();
    items = NewsletterRun::items(newsletter->data());
    if (newsletter->template_error()) state.SkipWithError("the template failed");
    benchmark::DoNotOptimize(size);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["html_bytes"] = static_cast<double>(size);
  // 30 + 10 + 10 must come out as 50. Without this check, a newsletter that lost items would pass
  // as a fast one.
  if (items != kMovies + kShows + kAlbums) state.SkipWithError("the newsletter lacks items");
}
BENCHMARK(BM_GenerateNewsletter50)->Unit(benchmark::kMillisecond);

// The template step alone, on the values one run gathered.
void BM_NewsletterTemplate50(benchmark::State& state) {
  NewsletterRun run;
  auto newsletter = run.make();
  // The data has to be gathered before the values below are read, as generate_newsletter() is not
  // called here.
  newsletter->retrieve_data();
  // Built once, so the loop times neither the gathering nor the formatting of subject, body and
  // message.
  const Json values{{"uuid", newsletter->uuid()},
                    {"subject", newsletter->subject_formatted()},
                    {"body", newsletter->body_formatted()},
                    {"message", newsletter->message_formatted()},
                    {"parameters", newsletter->parameters().to_json()},
                    {"data", newsletter->data()},
                    {"preview", false}};
  std::size_t size = 0;
  for (auto _ : state) {
    const auto rendered = vornix::newsletters::serve_template(newsletter->_TEMPLATE(), values);
    if (rendered.error) state.SkipWithError("the template failed");
    size = rendered.html.size();
    benchmark::DoNotOptimize(size);
  }
  // Carries the same name as the counter of the full run, so the two page sizes can be compared.
  state.counters["html_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_NewsletterTemplate50)->Unit(benchmark::kMillisecond);

}  // namespace
