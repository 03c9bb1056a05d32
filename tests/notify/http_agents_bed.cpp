/*
 * Builds notifier agents by id and supplies sample parameters for a movie, an episode and a track.
 * The media server exists only after serve_poster, which also points the settings at it. new_log
 * returns the text logged since its previous call and lines_with counts matching lines in such a
 * piece, so a test usually calls new_log once to move the mark, acts, and then calls it again.
 */
#include "http_agents_bed.h"

#include <stdexcept>

#include "vornix/core/config.h"
#include "vornix/core/state.h"
#include "vornix/notify/notifiers.h"

namespace vornix::test {

void HttpAgentsBed::TearDown() {
  // VERBOSE is global and outlives the fixture, so a test that turned it on would change the
  // logging of those after it.
  VERBOSE = false;
  pms.reset();
  HostingTestBed::TearDown();
}

std::unique_ptr<Notifier> HttpAgentsBed::agent(int agent_id, const Json& config) {
  auto built = notifiers::get_agent_class(std::to_string(agent_id), config);
  // Used at once by the tests: fail here rather than through a null pointer.
  if (!built) throw std::runtime_error("no agent of id " + std::to_string(agent_id));
  return built;
}

Json HttpAgentsBed::movie_params() {
  return Json{{"media_type", "movie"},
              {"title", "Heat"},
              {"year", 1995},
              {"rating_key", 5},
              {"thumb", "/library/metadata/5/thumb/9"},
              {"poster_thumb", "/library/metadata/5/thumb/9"},
              {"poster_url", "https://img.invalid/heat.jpg"},
              {"imdb_url", "https://www.imdb.invalid/title/tt0113277"},
              {"plex_url", "https://app.plex.invalid/desktop#!/server/s/details?key=5"},
              {"summary", "A heist goes wrong."},
              {"user", "alice"},
              {"user_id", 7},
              {"user_thumb", "https://plex.invalid/users/7/avatar"},
              {"player", "Firefox"},
              {"platform", "Chrome"},
              {"machine_id", "machine-1"},
              {"session_key", 12}};
}

Json HttpAgentsBed::episode_params() {
  return Json{{"media_type", "episode"},
              {"show_name", "The Wire"},
              {"episode_name", "Collateral Damage"},
              {"season_name", "Season 2"},
              {"season_num", 2},
              {"episode_num", 5},
              {"rating_key", 202},
              {"grandparent_thumb", "/library/metadata/200/thumb/1"},
              {"poster_url", "https://img.invalid/wire.jpg"},
              {"thetvdb_url", "https://thetvdb.invalid/series/wire"},
              {"summary", "Sobotka's troubles."}};
}

// The track and its album have different keys and thumbs, 303 and 301, so a test can tell which of
// the two an agent used.
Json HttpAgentsBed::track_params() {
  return Json{{"media_type", "track"},
              {"track_name", "So What"},
              {"track_artist", "Miles Davis"},
              {"album_name", "Kind of Blue"},
              {"artist_name", "Miles Davis"},
              {"year", 1959},
              {"rating_key", 303},
              {"parent_rating_key", 301},
              {"thumb", "/library/metadata/303/thumb/1"},
              {"parent_thumb", "/library/metadata/301/thumb/1"},
              {"lastfm_url", "https://www.last.invalid/music/Miles+Davis"}};
}

// Each call starts a new server, so its address has to be stored again. An empty poster stands for
// a missing image and is answered with 404.
void HttpAgentsBed::serve_poster(const std::string& poster) {
  pms = std::make_unique<FakeMediaServer>();
  CONFIG->set_setting("PMS_URL", pms->url());
  CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
  if (poster.empty())
    pms->on("GET", "/photo/:/transcode", FakeResponse{404, "", "text/plain"});
  else
    pms->on("GET", "/photo/:/transcode", FakeResponse{200, poster, "image/png"});
}

std::string HttpAgentsBed::new_log() {
  const std::string all = log_text();
  // The mark can lie past the end if the log has become shorter, and substr throws on such a
  // start; min turns that into an empty result.
  const std::string out = all.substr(std::min(log_seen_, all.size()));
  log_seen_ = all.size();
  return out;
}

int HttpAgentsBed::lines_with(const std::string& log, std::string_view text) {
  int n = 0;
  std::size_t from = 0;
  while (from < log.size()) {
    // A last line without a line break makes find return npos, which min cuts to the size. For
    // "a\nb" the ends are 1 and 3, and from then becomes 4, which stops the loop.
    const std::size_t end = std::min(log.find('\n', from), log.size());
    // Counts lines, not occurrences: a line that holds the text twice adds one.
    if (std::string_view(log).substr(from, end - from).find(text) != std::string_view::npos) ++n;
    from = end + 1;
  }
  return n;
}

}  // namespace vornix::test
