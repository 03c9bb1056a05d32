/*
 * Checks the base layer that notification agents share: the blank-text gate before a send, the
 * merging of stored settings with defaults, the logging of request outcomes, and the titles, links
 * and images made from media parameters. Most tests are tables of inputs with the expected result,
 * run in a loop with SCOPED_TRACE naming the failing case. Agents are built straight from
 * descriptors, without the database, and a recording agent shows whether a send got past the gate.
 * Requests go to local fake servers, and failures are judged by both the return value and the log
 * lines.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/data_test_bed.h"
#include "fakes/http_fake.h"
#include "fakes/plex_fakes.h"
#include "notify_test_agents.h"
#include "support/ports.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/state.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix {
namespace {

using test::FakeResponse;

class NotifierBase : public test::DataTestBed {};

// True when `log` has a line at `level` whose message begins with `start`.
bool line_starting(const std::string& log, std::string_view level, const std::string& start) {
  // The level and the message start are looked for separately because other text of the log line
  // stands between them. The leading " : " ties `start` to the beginning of the message.
  const std::string marker = " : " + start;
  std::size_t from = 0;
  while (from < log.size()) {
    // A last line without a newline makes find() return npos, which min() turns into the end of
    // the log. `from` then becomes size + 1 and the loop ends.
    const std::size_t end = std::min(log.find('\n', from), log.size());
    const std::string_view line(log.data() + from, end - from);
    if (line.find(std::string(" - ") + std::string(level)) != std::string_view::npos &&
        line.find(marker) != std::string_view::npos)
      return true;
    from = end + 1;
  }
  return false;
}

// Uses the same two names for the name and label fields, and a recording factory. Leaving out
// `settings` gives an agent without declared settings, as the script and webhook cases need.
constexpr notifiers::AgentDescriptor row(int id, std::string_view name, std::string_view NAME,
                                         std::span<const notifiers::SettingDecl> settings = {}) {
  return {id, name, NAME, name, NAME, notifiers::ALL_ACTIONS, settings, &test::make_recording_agent};
}

// A refused text must show three ways at once: notify() returns false, the agent records no send,
// and the error line is logged. An accepted one returns true with exactly one send.
TEST_F(NotifierBase, NotifyRefusesBlankTexts) {
  struct Case {
    const char* name;
    notifiers::AgentDescriptor agent;
    Json config;
    std::string subject, body;
    std::string refused;  // the error line, empty when the agent is called
  };
  const std::string prefix = "Kestrune Notifiers :: ";
  // Whitespace counts as blank. An empty subject passes when incl_subject is "0" or the agent is
  // the script or webhook one, but an agent lacking that setting is treated as if it were on. The
  // body has no such exemption: even the script agent is refused without one.
  const Case cases[] = {
      {"subject and body", row(20, "discord", "Discord", test::kHookSettings), {}, "Hi", "There", ""},
      {"blank subject",
       row(20, "discord", "Discord", test::kHookSettings),
       {},
       "",
       "There",
       prefix + "Discord notification subject cannot be blank."},
      {"blanks only",
       row(20, "discord", "Discord", test::kHookSettings),
       {},
       " \t\n",
       "There",
       prefix + "Discord notification subject cannot be blank."},
      {"subject switched off", row(20, "discord", "Discord", test::kHookSettings), Json{{"incl_subject", "0"}}, "",
       "There", ""},
      {"no incl_subject setting counts as on",
       row(30, "ntfy", "ntfy", test::kTopicSettings),
       {},
       "",
       "There",
       prefix + "ntfy notification subject cannot be blank."},
      {"script", row(15, "scripts", "Script"), {}, "", "There", ""},
      {"webhook", row(25, "webhook", "Webhook"), {}, "", "There", ""},
      {"blank body",
       row(20, "discord", "Discord", test::kHookSettings),
       {},
       "Hi",
       "",
       prefix + "Discord notification body cannot be blank."},
      {"blank body of a script",
       row(15, "scripts", "Script"),
       {},
       "",
       "",
       prefix + "Script notification body cannot be blank."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The send log is shared by the whole process, so it is emptied per case for the count of 1 or
    // 0 to hold.
    test::SendLog::get().clear();
    test::RecordingAgent agent(c.agent, c.config);
    const bool sent = agent.notify(c.subject, c.body, "play", Json{{"notification_id", 3}});
    EXPECT_EQ(sent, c.refused.empty());
    EXPECT_EQ(test::SendLog::get().sends().size(), c.refused.empty() ? 1u : 0u);
    if (!c.refused.empty()) {
      EXPECT_TRUE(logged("ERROR", c.refused)) << log_text();
    }
  }
}

// The type of the default value decides the cast, and the defaults decide which keys exist in the
// result.
TEST_F(NotifierBase, ValidateConfigCastsByTheDefaultsType) {
  const Json defaults = {{"flag", 1}, {"count", 0}, {"devices", Json::array()}, {"text", "x"}, {"map", Json::object()}};
  // A null config and an empty one both give the defaults unchanged.
  EXPECT_EQ(Notifier::_validate_config(nullptr, defaults), defaults);
  EXPECT_EQ(Notifier::_validate_config(Json::object(), defaults), defaults);
  // Traced by key: "0" becomes the integer 0, "12abc" becomes 0 and not 12, a lone "phone" is
  // wrapped into a list, and 5 stays a number although the default is text. "extra" has no default
  // and is dropped, while the absent "map" is filled in.
  const Json given = {{"flag", "0"}, {"count", "12abc"}, {"devices", "phone"}, {"text", Json(5)}, {"extra", "dropped"}};
  EXPECT_EQ(Notifier::_validate_config(given, defaults),
            (Json{{"flag", 0}, {"count", 0}, {"devices", {"phone"}}, {"text", 5}, {"map", Json::object()}}));
  EXPECT_EQ(Notifier::_validate_config(Json{{"devices", {"a", "b"}}, {"count", 7.9}}, defaults)["devices"],
            Json({"a", "b"}));
  // Fractions are cut off, not rounded: 7.9 gives 7.
  EXPECT_EQ(Notifier::_validate_config(Json{{"count", 7.9}}, defaults)["count"], 7);
  // Giving one key leaves the others at their defaults, here flag at 1.
  EXPECT_EQ(Notifier::_validate_config(Json{{"count", "7"}}, defaults)["flag"], 1);

  test::RecordingAgent topic(test::kTopicAgent, Json::object());
  EXPECT_EQ(
      topic.return_default_config(),
      (Json{{"topic", ""}, {"password", ""}, {"priority", 3}, {"tags", Json::array()}, {"headers", Json::object()}}));
  // The constructor runs the same merge, so an agent made with an empty config already holds the
  // full defaults.
  EXPECT_EQ(topic.config(), topic.return_default_config());
}

TEST_F(NotifierBase, MakeRequestReportsTheOutcome) {
  test::HttpFake service;
  service.on("POST", "/created", FakeResponse{201, "{}", "application/json"});
  service.on("POST", "/unauthorized", FakeResponse{401, "bad token", "text/plain"});
  service.on("POST", "/broken", FakeResponse{500, "oops", "text/plain"});
  // Nothing listens on this port, which yields a connection failure with no HTTP status.
  const int closed = test::free_loopback_port();
  const std::string prefix = "Kestrune Notifiers :: ";
  struct Case {
    std::string url;
    bool sent;
    std::string failure;  // the failure line, empty when sent
    std::string error;    // the request layer's error, when any
  };
  // Only the 401 adds the advice to verify the settings; a 500 and a refused connection give the
  // plain failure line. The request layer logs its own error beside it, so a failed case expects
  // two error lines.
  const Case cases[] = {
      {service.url("/created"), true, "", ""},
      {service.url("/unauthorized"), false,
       "Discord notification failed. Verify your notification agent settings are correct.",
       "Request raised a HTTP error: [401]"},
      {service.url("/broken"), false, "Discord notification failed.", "Request raised a HTTP error: [500]"},
      {"http://127.0.0.1:" + std::to_string(closed) + "/x", false, "Discord notification failed.",
       "Unable to connect to remote host. Check if the remote host is up and running."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The log grows across cases, so the text after this mark belongs to the current case alone.
    const std::size_t before = log_text().size();
    // A plain Notifier, not the recording one, since make_request() itself is under test.
    Notifier agent(row(20, "discord", "Discord", test::kHookSettings), Json::object());
    request::Options options;
    options.json = Json{{"content", "hello"}};
    EXPECT_EQ(agent.make_request(c.url, "POST", options), c.sent);
    const std::string log = log_text().substr(before);
    EXPECT_TRUE(line_starting(log, "INFO", prefix + "Sending Discord notification...")) << log;
    if (c.sent) {
      EXPECT_NE(log.find(prefix + "Discord notification sent."), std::string::npos) << log;
      continue;
    }
    EXPECT_TRUE(logged("ERROR", prefix + c.failure)) << log;
    // Guards against the settings advice appearing for failures that have nothing to do with
    // credentials.
    if (c.failure.find("Verify") == std::string::npos) {
      EXPECT_EQ(log.find("Verify your notification agent settings"), std::string::npos) << log;
    }
    EXPECT_TRUE(line_starting(log, "ERROR", prefix + c.error)) << log;
  }
  ASSERT_EQ(service.count("POST", "/created"), 1u);
  // The created case runs first, so request 0 is its POST, and the body shows that options.json
  // was sent as JSON.
  EXPECT_EQ(json::parse_or_null(service.requests()[0].body), (Json{{"content", "hello"}}));
}

// Titles are chosen by media_type, each type drawing on its own fields; an unknown type or no
// parameters gives an empty title.
TEST_F(NotifierBase, PrettyMetadataTitles) {
  struct Case {
    Json parameters;
    std::string divider, title;
  };
  // For episodes, "Season 2" shortens to S2 and joins the episode number through the divider: "(S2
  // - E5)". A season name without that form, such as "Christmas Specials", is kept whole. The
  // bytes C2 B7 are a middle dot in UTF-8, and episode_num may be a number or a string.
  const Case cases[] = {
      {{{"media_type", "movie"}, {"title", "Heat"}, {"year", 1995}}, "-", "Heat (1995)"},
      {{{"media_type", "show"}, {"show_name", "The Wire"}, {"year", "2002"}}, "-", "The Wire (2002)"},
      {{{"media_type", "season"}, {"show_name", "The Wire"}, {"season_name", "Season 2"}}, "-", "The Wire - Season 2"},
      {{{"media_type", "episode"},
        {"show_name", "The Wire"},
        {"episode_name", "Collateral Damage"},
        {"season_name", "Season 2"},
        {"episode_num", 5}},
       "-",
       "The Wire - Collateral Damage (S2 - E5)"},
      {{{"media_type", "episode"},
        {"show_name", "The Wire"},
        {"episode_name", "Collateral Damage"},
        {"season_name", "Season 2"},
        {"episode_num", "5"}},
       "\xC2\xB7",
       "The Wire - Collateral Damage (S2 \xC2\xB7 E5)"},
      {{{"media_type", "episode"},
        {"show_name", "Doctor Who"},
        {"episode_name", "The Snowmen"},
        {"season_name", "Christmas Specials"},
        {"episode_num", 1}},
       "-",
       "Doctor Who - The Snowmen (Christmas Specials - E1)"},
      {{{"media_type", "artist"}, {"artist_name", "Miles Davis"}}, "-", "Miles Davis"},
      {{{"media_type", "album"}, {"artist_name", "Miles Davis"}, {"album_name", "Kind of Blue"}},
       "-",
       "Miles Davis - Kind of Blue"},
      {{{"media_type", "track"}, {"track_name", "So What"}, {"track_artist", "Miles Davis"}},
       "-",
       "So What - Miles Davis"},
      {{{"media_type", "photo"}, {"title", "Beach"}}, "-", ""},
      {Json::object(), "-", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters.dump());
    EXPECT_EQ(PrettyMetadata(c.parameters).get_title(c.divider), c.title);
  }
  // A track is described by its album even when a summary exists; the movie below uses its summary
  // even when an album name is present.
  EXPECT_EQ(
      PrettyMetadata(Json{{"media_type", "track"}, {"album_name", "Kind of Blue"}, {"summary", "s"}}).get_description(),
      "Kind of Blue");
  EXPECT_EQ(
      PrettyMetadata(Json{{"media_type", "movie"}, {"album_name", "a"}, {"summary", "A heist."}}).get_description(),
      "A heist.");
}

TEST_F(NotifierBase, PrettyMetadataLinksAndPosters) {
  const PrettyMetadata movie(
      Json{{"media_type", "movie"}, {"plex_url", "https://app.plex.tv/x"}, {"imdb_url", "https://imdb.com/t"}});
  EXPECT_EQ(movie.get_provider_link("plexweb"), "https://app.plex.tv/x");
  EXPECT_EQ(movie.get_provider_link("imdb"), "https://imdb.com/t");
  // A known provider whose link is missing from the parameters gives an empty string, as does the
  // blank provider name.
  EXPECT_EQ(movie.get_provider_link("trakt"), "");
  EXPECT_EQ(movie.get_provider_link(""), "");
  EXPECT_EQ(movie.get_caption("imdb"), "View on IMDb");
  EXPECT_EQ(PrettyMetadata::get_provider_name("bogus"), "");

  // Collects keys in iteration order, so the comparisons below check the order of the choices as
  // well as their presence. Movies and shows differ by tvmaze, which is in the show list alone.
  auto keys = [](const Json& map) {
    std::vector<std::string> out;
    for (const auto& [k, v] : map.items()) out.push_back(k);
    return out;
  };
  EXPECT_EQ(keys(PrettyMetadata::get_movie_providers()),
            (std::vector<std::string>{"", "plexweb", "imdb", "themoviedb", "thetvdb", "trakt", "simkl"}));
  EXPECT_EQ(keys(PrettyMetadata::get_tv_providers()),
            (std::vector<std::string>{"", "plexweb", "imdb", "themoviedb", "thetvdb", "tvmaze", "trakt", "simkl"}));
  EXPECT_EQ(PrettyMetadata::get_music_providers(),
            (Json{{"", ""}, {"plexweb", "Plex Web"}, {"lastfm", "Last.fm"}, {"musicbrainz", "MusicBrainz"}}));
  // The provider list spells the name "IMDB", while the caption above reads "View on IMDb"; the
  // two texts are separate.
  EXPECT_EQ(PrettyMetadata::get_movie_providers()["imdb"], "IMDB");
  const Json parameters = PrettyMetadata::get_parameters();
  // The extra entry is the blank choice, whose key and value are both empty.
  EXPECT_EQ(parameters.size(), common::NOTIFICATION_PARAMETERS_TYPES().size() + 1);
  EXPECT_EQ(parameters[""], "");
  EXPECT_EQ(parameters["user"], "User");

  struct Poster {
    std::string media_type, poster_url, want;
  };
  // A given poster address is returned as it is. Without one, artist, album and track fall back to
  // the square-cover constant's value, and the remaining types, a blank one included, to the
  // poster constant's.
  for (const Poster& p :
       {Poster{"movie", "https://img.invalid/p.jpg", "https://img.invalid/p.jpg"},
        Poster{"movie", "", common::ONLINE_POSTER_THUMB()}, Poster{"episode", "", common::ONLINE_POSTER_THUMB()},
        Poster{"artist", "", common::ONLINE_COVER_THUMB()}, Poster{"album", "", common::ONLINE_COVER_THUMB()},
        Poster{"track", "", common::ONLINE_COVER_THUMB()}, Poster{"", "", common::ONLINE_POSTER_THUMB()}}) {
    SCOPED_TRACE(p.media_type);
    EXPECT_EQ(PrettyMetadata(Json{{"media_type", p.media_type}, {"poster_url", p.poster_url}}).get_poster_url(),
              p.want);
  }
  // If the two constants were equal, the table above could not tell the right fallback from the
  // wrong one.
  EXPECT_NE(common::ONLINE_POSTER_THUMB(), common::ONLINE_COVER_THUMB());
}

TEST_F(NotifierBase, PrettyMetadataImageFromTheMediaServer) {
  test::FakeMediaServer pms;
  CONFIG->set_setting("PMS_URL", pms.url());
  CONFIG->set_setting("PMS_TOKEN", test::kOwnerToken);
  pms.on("GET", "/photo/:/transcode", FakeResponse{200, "PNGBYTES", "image/png"});
  const auto image =
      PrettyMetadata(Json{{"poster_thumb", "/library/metadata/5/thumb/9"}, {"rating_key", 5}}).get_image();
  ASSERT_TRUE(image) << log_text();
  // The result is a tuple of file name, bytes and content type; the name carries the rating key,
  // so 5 gives poster_5.png.
  EXPECT_EQ(*image, std::make_tuple(std::string("poster_5.png"), std::string("PNGBYTES"), std::string("image/png")));
  ASSERT_EQ(pms.count("GET", "/photo/:/transcode"), 1u);
  // The thumb path travels inside the transcode request's `url` parameter, not as the request
  // path.
  EXPECT_NE(pms.requests().back().param("url").find("/library/metadata/5/thumb/9"), std::string::npos);

  // Answers the same route with 404 from here on: the result is then empty and an error is logged.
  // Without a poster_thumb the result is empty too.
  pms.on("GET", "/photo/:/transcode", FakeResponse{404, "", "text/plain"});
  EXPECT_FALSE(PrettyMetadata(Json{{"poster_thumb", "/library/metadata/5/thumb/9"}, {"rating_key", 5}}).get_image());
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Unable to retrieve image for notification."));
  EXPECT_FALSE(PrettyMetadata(Json{{"rating_key", 5}}).get_image());
}

}  // namespace
}  // namespace vornix
