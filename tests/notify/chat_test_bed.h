// The bed of the chat and social agent tests: every outside service and the
// hooks on one recording fake, the fake media server answering poster
// requests, agents built by id through the registry, and parameter maps of a
// movie, an episode and a track.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fakes/plex_fakes.h"
#include "hosting_test_bed.h"
#include "vornix/core/json.h"
#include "vornix/core/state.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::test {

class ChatTestBed : public HostingTestBed {
 protected:
  // What the media server's photo transcoder answers.
  static inline const std::string kPoster = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("poster\0bytes", 12);

  void SetUp() override {
    HostingTestBed::SetUp();
    set("PMS_URL", pms.url());
    set("PMS_TOKEN", kOwnerToken);
    pms.on("GET", "/photo/:/transcode", FakeResponse{200, kPoster, "image/png"});
  }
  void TearDown() override {
    VERBOSE = false;
    HostingTestBed::TearDown();
  }

  // The agent of `agent_id` built through the registry with `config`. The
  // tests use it at once: none built fails the test here, not through a null
  // pointer that would end the whole batch.
  static std::unique_ptr<Notifier> agent(int agent_id, const Json& config) {
    auto built = notifiers::get_agent_class(std::to_string(agent_id), config);
    if (!built) throw std::runtime_error("no agent of id " + std::to_string(agent_id));
    return built;
  }

  // One send of the action "play" with these notification parameters.
  static bool send(Notifier& agent, const Json& parameters, const std::string& subject = "Kestrune (Home)",
                   const std::string& body = "alice started playing The Film.") {
    return agent.notify(subject, body, "play", Json{{"notification_id", 1}, {"parameters", parameters}});
  }

  static Json movie() {
    return {{"media_type", "movie"},
            {"title", "The Film"},
            {"year", "2001"},
            {"summary", "A film about testing."},
            {"rating_key", "153"},
            {"poster_thumb", "/library/metadata/153/thumb/1700000000"},
            {"poster_url", "https://images.example/poster-153.png"},
            {"plex_url", "https://app.plex.example/#!/server/abc/details?key=153"},
            {"imdb_url", "https://www.imdb.example/title/tt0000153"},
            {"themoviedb_url", "https://www.themoviedb.example/movie/153"},
            {"utctime", "2023-11-14 22:13:20"}};
  }
  static Json episode() {
    return {{"media_type", "episode"},
            {"show_name", "The Show"},
            {"episode_name", "Pilot"},
            {"season_name", "Season 1"},
            {"episode_num", "1"},
            {"summary", "The first one."},
            {"rating_key", "201"},
            {"poster_thumb", "/library/metadata/200/thumb/1700000000"},
            {"poster_url", "https://images.example/poster-200.png"},
            {"plex_url", "https://app.plex.example/#!/server/abc/details?key=201"},
            {"thetvdb_url", "https://thetvdb.example/episode/201"},
            {"utctime", "2023-11-14 22:13:20"}};
  }
  static Json track() {
    return {{"media_type", "track"},
            {"track_name", "The Song"},
            {"track_artist", "The Band"},
            {"album_name", "The Album"},
            {"rating_key", "3001"},
            {"poster_thumb", "/library/metadata/3000/thumb/1700000000"},
            {"poster_url", ""},
            {"plex_url", "https://app.plex.example/#!/server/abc/details?key=3001"},
            {"lastfm_url", "https://www.last.example/music/The+Band"},
            {"utctime", "2023-11-14 22:13:20"}};
  }

  RecordedRequest only_request() {
    const auto all = fake.requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? RecordedRequest{} : all.back();
  }
  static Json json_of(const std::string& text) { return json::parse_or_null(text); }
  static const RecordedPart* part(const RecordedRequest& request, const std::string& name) {
    for (const auto& p : request.parts)
      if (p.name == name) return &p;
    return nullptr;
  }
  // How often `text` occurs in the main log.
  int times_logged(const std::string& text) const {
    int n = 0;
    const std::string log = log_text();
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }

  FakeMediaServer pms;
};

}  // namespace vornix::test
