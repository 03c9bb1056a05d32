// Discord, Slack and Microsoft Teams: the message each posts to its webhook,
// asserted on what the recording fake received.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "chat_test_bed.h"
#include "vornix/core/common.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/agents/chat_agents.h"

namespace vornix::test {
namespace {

// `times` counts copies of the unit, not bytes, so a two-byte character repeated 3000 times gives
// 6000 bytes but 3000 characters. The length tests rely on that difference.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// Each helper below clears the fake's log, sends once and returns the part of the message that the
// tests of that service look into, so a test may call it repeatedly in a loop.
class ChatAgentsTest : public ChatTestBed {
 protected:
  void SetUp() override {
    // The base goes first: it points PMS_URL at the fake media server and gives the poster route a
    // good answer, which a test may replace afterwards.
    ChatTestBed::SetUp();
    fake.on("POST", "/hook", FakeResponse{200, "{}", "application/json"});
  }

  // Keys in `extra` win over the two defaults, so a test names just the settings it is about. The
  // card is on by default here, unlike in slack_message.
  Json discord_config(const Json& extra = Json::object()) {
    Json config = {{"hook", fake.url("/hook")}, {"incl_card", 1}};
    config.update(extra);
    return config;
  }

  // The message of a Discord request: the "payload_json" part of a
  // multipart body, else the JSON body.
  static Json discord_message(const RecordedRequest& request) {
    // part() returns a pointer into `request`, so the payload is parsed here while the request is
    // still alive.
    if (const RecordedPart* payload = part(request, "payload_json")) return json_of(payload->content);
    return json_of(request.body);
  }

  Json discord_embed(const Json& config, const Json& parameters) {
    // only_request() expects exactly one recorded request; without the clearing, the second call
    // within one test would fail.
    fake.clear_requests();
    // EXPECT and not ASSERT, since a fatal assertion returns void and cannot stand in a function
    // that returns a value.
    EXPECT_TRUE(send(*agent(agent_ids::DISCORD, config), parameters)) << log_text();
    const Json message = discord_message(only_request());
    return message["embeds"][0];
  }

  Json slack_message(const Json& config, const Json& parameters) {
    fake.clear_requests();
    // Only the hook is preset, so a Slack test that wants the card has to ask for it with
    // "incl_card".
    Json full = {{"hook", fake.url("/hook")}};
    full.update(config);
    EXPECT_TRUE(send(*agent(agent_ids::SLACK, full), parameters)) << log_text();
    const RecordedRequest request = only_request();
    EXPECT_EQ(request.header("Content-type"), "application/json");
    return json_of(request.body);
  }

  // Checks the envelope that is the same for every Teams message and returns just the card's body,
  // the array of blocks. The subject is a parameter because it becomes a block of its own at the
  // front.
  Json teams_body(const Json& config, const Json& parameters, const std::string& subject = "Kestrune (Home)") {
    fake.clear_requests();
    Json full = {{"hook", fake.url("/hook")}, {"incl_card", 1}};
    full.update(config);
    EXPECT_TRUE(send(*agent(agent_ids::MICROSOFTTEAMS, full), parameters, subject)) << log_text();
    const Json message = json_of(only_request().body);
    EXPECT_EQ(message["type"], "message");
    const Json& attachment = message["attachments"][0];
    EXPECT_EQ(attachment["contentType"], "application/vnd.microsoft.card.adaptive");
    EXPECT_EQ(attachment["content"]["$schema"], std::string(agents::MICROSOFTTEAMS::ADAPTIVE_CARD_SCHEMA));
    EXPECT_EQ(attachment["content"]["type"], "AdaptiveCard");
    EXPECT_EQ(attachment["content"]["version"], "1.4");
    return attachment["content"]["body"];
  }
};

// ---- Discord ----

TEST_F(ChatAgentsTest, DiscordColourIsReadOnlyFromHashAndThreeOrSixHexDigits) {
  // The absent value means that the embed must have no "color" key at all, not a zero or a null.
  struct Case {
    const char* color;
    std::optional<std::int64_t> sent;
  };
  // Three digits are doubled one by one: "#09f" becomes 00 99 FF, sent as the number 0x0099FF. The
  // refused ones each break one rule: no hash, four digits, letters past f, nothing at all, and
  // the right length with one bad digit.
  const Case cases[] = {
      {"#abc", 0xAABBCC},      {"#ABCDEF", 0xABCDEF},  {"#09f", 0x0099FF}, {"abc", std::nullopt},
      {"#abcd", std::nullopt}, {"#ggg", std::nullopt}, {"", std::nullopt}, {"#abcdeg", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.color);
    const Json embed = discord_embed(discord_config({{"color", c.color}}), movie());
    if (c.sent)
      EXPECT_EQ(embed["color"], *c.sent);
    else
      EXPECT_FALSE(embed.contains("color")) << embed.dump();
  }
}

// The dots come on top of the 2045 kept characters, so a cut summary is 2048 characters long. A
// summary of 2046 therefore grows by two when it is cut, while one of exactly 2045 stays as it is.
TEST_F(ChatAgentsTest, DiscordSummaryIsCutByCharactersAt2045) {
  struct Case {
    const char* name;
    std::string summary, sent;
  };
  // The last two cases tell characters from bytes: 3000 two-byte characters are 6000 bytes, and a
  // cut at byte 2045, an odd number, would split a character and leave broken UTF-8.
  const Case cases[] = {
      {"longer", repeat("a", 3000), repeat("a", 2045) + "..."},
      {"exactly 2045", repeat("b", 2045), repeat("b", 2045)},
      {"2046", repeat("c", 2046), repeat("c", 2045) + "..."},
      {"two-byte characters", repeat("\xc3\xa9", 3000), repeat("\xc3\xa9", 2045) + "..."},
      {"four-byte characters", repeat("\xf0\x9f\x8e\xac", 2100), repeat("\xf0\x9f\x8e\xac", 2045) + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json parameters = movie();
    parameters["summary"] = c.summary;
    const Json embed = discord_embed(discord_config(), parameters);
    EXPECT_EQ(embed["description"], c.sent);
  }
  Json parameters = movie();
  parameters["summary"] = "Not shown.";
  // Switching the description off leaves the key out; it does not send an empty string.
  EXPECT_FALSE(discord_embed(discord_config({{"incl_description", 0}}), parameters).contains("description"));
}

// The bed's media server answers the poster request with image bytes, and having those bytes is
// what makes the message multipart: one part for the file, one for the JSON that refers to it.
TEST_F(ChatAgentsTest, DiscordCardWithAFetchedPosterIsMultipart) {
  ASSERT_TRUE(send(*agent(agent_ids::DISCORD, discord_config({{"movie_provider", "imdb"}, {"incl_pmslink", 1}})),
                   movie(), "Subject", "Body"))
      << log_text();
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/hook");
  EXPECT_EQ(request.param("wait"), "True");
  EXPECT_NE(request.header("Content-Type").find("multipart/form-data"), std::string::npos);
  ASSERT_EQ(request.parts.size(), 2u);

  const RecordedPart* file = part(request, "files[0]");
  // part() gives null for a missing name, so the pointer must be asserted before the lines below
  // read through it.
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->has_filename);
  EXPECT_EQ(file->filename, "poster_153.png");
  EXPECT_EQ(file->content_type, "image/png");
  // kPoster holds a zero byte in its middle, so this also shows that the image is not cut short as
  // a C string would be.
  EXPECT_EQ(file->content, kPoster);

  const RecordedPart* payload = part(request, "payload_json");
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->has_filename) << "payload_json named the file '" << payload->filename << "'";
  EXPECT_EQ(payload->content_type, "application/json");

  const Json message = json_of(payload->content);
  // Discord gets subject and body joined by a carriage return and a newline; the Slack tests
  // expect a bare newline.
  EXPECT_EQ(message["content"], "Subject\r\nBody");
  ASSERT_EQ(message["embeds"].size(), 1u);
  const Json& embed = message["embeds"][0];
  EXPECT_EQ(embed["title"], "The Film (2001)");
  EXPECT_EQ(embed["timestamp"], "2023-11-14 22:13:20");
  EXPECT_EQ(embed["image"], (Json{{"url", "attachment://poster_153.png"}}));
  EXPECT_FALSE(embed.contains("thumbnail"));
  EXPECT_EQ(embed["description"], "A film about testing.");
  EXPECT_EQ(embed["url"], "https://www.imdb.example/title/tt0000153");
  // The provider's link comes first and the Plex link second. The provider's address is used
  // twice, here and as the link of the embed's title.
  EXPECT_EQ(
      embed["fields"],
      (Json::array(
          {{{"name", "View Details"}, {"value", "[IMDb](https://www.imdb.example/title/tt0000153)"}, {"inline", true}},
           {{"name", "View Details"},
            {"value", "[Plex Web](https://app.plex.example/#!/server/abc/details?key=153)"},
            {"inline", true}}})));
}

TEST_F(ChatAgentsTest, DiscordWithoutAPosterSendsJsonWithThePosterAddress) {
  // Replaces the good answer set up by the bed. With no image bytes to upload, the message falls
  // back to plain JSON and the "poster_url" of the parameters.
  pms.on("GET", "/photo/:/transcode", FakeResponse{404, "", "text/plain"});
  ASSERT_TRUE(send(*agent(agent_ids::DISCORD, discord_config({{"incl_thumbnail", 1},
                                                              {"username", "Kestrune Bot"},
                                                              {"avatar_url", "https://images.example/bot.png"},
                                                              {"tts", 1}})),
                   episode()))
      << log_text();
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Unable to retrieve image for notification."));
  const RecordedRequest request = only_request();
  EXPECT_EQ(request.param("wait"), "True");
  EXPECT_TRUE(request.parts.empty());
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  const Json message = json_of(request.body);
  EXPECT_EQ(message["username"], "Kestrune Bot");
  EXPECT_EQ(message["avatar_url"], "https://images.example/bot.png");
  // The setting is the number 1, but the message has to carry a JSON boolean.
  EXPECT_EQ(message["tts"], true);
  const Json& embed = message["embeds"][0];
  // episode() has no season number of its own, only the name "Season 1", and still the title must
  // read S1.
  EXPECT_EQ(embed["title"], "The Show - Pilot (S1 \u00b7 E1)");
  // "incl_thumbnail" moves the poster from "image" to "thumbnail"; the two are never expected
  // together.
  EXPECT_EQ(embed["thumbnail"], (Json{{"url", "https://images.example/poster-200.png"}}));
  EXPECT_FALSE(embed.contains("image"));
  // No link source and no Plex link: no fields at all, not an empty list.
  EXPECT_FALSE(embed.contains("fields"));
  EXPECT_FALSE(embed.contains("url"));
}

TEST_F(ChatAgentsTest, DiscordPlainMessageWithoutCardOrSubject) {
  // The configuration is written out here because discord_config would switch the card on.
  ASSERT_TRUE(send(*agent(agent_ids::DISCORD, {{"hook", fake.url("/hook")}, {"incl_subject", 0}}), movie(), "",
                   "Only the body"));
  const Json message = json_of(only_request().body);
  // Comparing the whole object also proves that unset options such as the username, the avatar and
  // "tts" add no keys, and that an empty subject leaves no line break before the body.
  EXPECT_EQ(message, (Json{{"content", "Only the body"}}));
  // Without a card the poster is of no use, so the media server must not even be asked for it.
  EXPECT_EQ(pms.count("GET", "/photo/:/transcode"), 0u);
}

// ---- Slack ----

TEST_F(ChatAgentsTest, SlackChannelAndIcon) {
  struct Case {
    const char* name;
    Json config;
    Json want;  // the message without "text"
  };
  // A channel without the hash is dropped, not repaired. The one setting "icon_emoji" feeds two
  // keys: an emoji name stays under "icon_emoji", while a web address goes out as "icon_url".
  const Case cases[] = {
      {"channel without #", {{"channel", "general"}}, Json::object()},
      {"channel with #", {{"channel", "#general"}}, {{"channel", "#general"}}},
      {"emoji", {{"icon_emoji", ":tada:"}}, {{"icon_emoji", ":tada:"}}},
      {"image address",
       {{"icon_emoji", "https://images.example/icon.png"}},
       {{"icon_url", "https://images.example/icon.png"}}},
      {"username", {{"username", "Kestrune"}}, {{"username", "Kestrune"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json message = slack_message(c.config, movie());
    EXPECT_EQ(message["text"], "Kestrune (Home)\nalice started playing The Film.");
    // With the text checked and removed, the rest is compared as a whole, so any key the case does
    // not expect fails it.
    message.erase("text");
    EXPECT_EQ(message, c.want);
  }
}

// Slack lays fields out in two columns, filled row by row. Both titles must therefore come before
// both links, so that each link lands under its own title.
TEST_F(ChatAgentsTest, SlackCardFieldsAreTitlesThenValues) {
  const Json provider_only = {{"incl_card", 1}, {"movie_provider", "imdb"}};
  const Json both = {{"incl_card", 1}, {"movie_provider", "imdb"}, {"incl_pmslink", 1}};
  const Json link = {{"type", "mrkdwn"}, {"text", "<https://www.imdb.example/title/tt0000153|IMDb>"}};
  const Json plex = {{"type", "mrkdwn"}, {"text", "<https://app.plex.example/#!/server/abc/details?key=153|Plex Web>"}};
  const Json details = {{"type", "mrkdwn"}, {"text", "View Details"}};
  // Takes the place of the second title when there is one link only. Without it the link would
  // move up beside the title instead of standing below it.
  const Json filler = {{"type", "plain_text"}, {"text", " "}};

  // The blocks are copied out of a temporary message; a reference in place of the `Json` value
  // would dangle after this statement.
  Json blocks = slack_message(provider_only, movie())["attachments"][0]["blocks"];
  ASSERT_EQ(blocks.size(), 3u) << blocks.dump();
  EXPECT_EQ(
      blocks[0],
      (Json{{"type", "section"},
            {"text",
             {{"type", "mrkdwn"},
              {"text", "*<https://www.imdb.example/title/tt0000153|The Film (2001)>*\nA film about testing."}}}}));
  EXPECT_EQ(blocks[1], (Json{{"type", "section"}, {"fields", {details, filler, link}}}));
  EXPECT_EQ(blocks[2], (Json{{"type", "image"},
                             {"image_url", "https://images.example/poster-153.png"},
                             {"alt_text", "The Film (2001)"}}));

  blocks = slack_message(both, movie())["attachments"][0]["blocks"];
  ASSERT_EQ(blocks.size(), 3u);
  // Two links fill both columns, so the filler is gone: two titles in the first row, two links in
  // the second.
  EXPECT_EQ(blocks[1], (Json{{"type", "section"}, {"fields", {details, details, link, plex}}}));

  // No link at all: the title alone, no fields block; the thumbnail rides on
  // the first block instead of an image block.
  blocks = slack_message({{"incl_card", 1}, {"incl_thumbnail", 1}, {"incl_description", 0}},
                         track())["attachments"][0]["blocks"];
  ASSERT_EQ(blocks.size(), 1u) << blocks.dump();
  // With no link source the title is bold text without link markup, and with the description off
  // no newline follows it.
  EXPECT_EQ(blocks[0]["text"]["text"], "*The Song - The Band*");
  // track() has an empty "poster_url", so the image falls back to the stock cover.
  EXPECT_EQ(blocks[0]["accessory"], (Json{{"type", "image"},
                                          {"image_url", std::string(common::ONLINE_COVER_THUMB())},
                                          {"alt_text", "The Song - The Band"}}));
}

// Slack gets the colour as the text that was typed: "#abc" stays "#abc" and is not widened to six
// digits as for Discord.
TEST_F(ChatAgentsTest, SlackColourIsKeptOnlyWithHash) {
  struct Case {
    const char* color;
    bool kept;
  };
  for (const Case& c : {Case{"#abc", true}, Case{"#A0B1C2", true}, Case{"abc", false}, Case{"#abcd", false}}) {
    SCOPED_TRACE(c.color);
    const Json attachment = slack_message({{"incl_card", 1}, {"color", c.color}}, movie())["attachments"][0];
    if (c.kept)
      EXPECT_EQ(attachment["color"], c.color);
    else
      EXPECT_FALSE(attachment.contains("color"));
  }
}

// The limit covers the whole text of the block, title line included, so 2997 - 18 = 2979
// characters are left for the summary. With the dots a cut text has 3000.
TEST_F(ChatAgentsTest, SlackCardTextIsCutAt2997Characters) {
  Json parameters = movie();
  const std::string title = "*The Film (2001)*\n";  // 18 characters
  struct Case {
    std::string summary, sent;
  };
  // The first case fills the limit exactly and gets no dots. The second would be 18 + 3000 = 3018
  // characters and is cut. The third repeats it with two-byte characters to show that bytes are
  // not what is counted.
  const Case cases[] = {
      {repeat("x", 2997 - 18), title + repeat("x", 2997 - 18)},
      {repeat("x", 3000), title + repeat("x", 2997 - 18) + "..."},
      {repeat("\xc3\xa9", 3000), title + repeat("\xc3\xa9", 2997 - 18) + "..."},
  };
  for (const Case& c : cases) {
    parameters["summary"] = c.summary;
    // No link source is set on purpose: a linked title would be longer than the 18 characters
    // counted above.
    EXPECT_EQ(slack_message({{"incl_card", 1}}, parameters)["attachments"][0]["blocks"][0]["text"]["text"], c.sent);
  }
}

// ---- Microsoft Teams ----

TEST_F(ChatAgentsTest, TeamsPosterSizeSetsTheImageHeight) {
  struct Case {
    std::int64_t poster_size;
    const char* height;  // nullptr: no poster column
  };
  // Each step adds 75 pixels up to size 3, and larger sizes stay at 225. The largest 64-bit value
  // shows that the size is limited before it is multiplied, as the product would overflow. Zero
  // and negative sizes leave the poster out.
  for (const Case& c : {Case{1, "75px"}, Case{2, "150px"}, Case{3, "225px"}, Case{0, nullptr}, Case{-4, nullptr},
                        Case{std::numeric_limits<std::int64_t>::max(), "225px"}}) {
    SCOPED_TRACE(c.poster_size);
    const Json body = teams_body({{"poster_size", c.poster_size}}, movie());
    // Subject, text and the card's columns; no link is configured, so there is no fourth block
    // with actions.
    ASSERT_EQ(body.size(), 3u) << body.dump();
    const Json& columns = body[2]["columns"];
    EXPECT_EQ(body[2]["type"], "ColumnSet");
    // Must be fatal, because the poster column is read by index below.
    ASSERT_EQ(columns.size(), c.height ? 2u : 1u);
    if (c.height) {
      EXPECT_EQ(columns[0], (Json{{"type", "Column"},
                                  {"width", "auto"},
                                  {"items",
                                   {{{"type", "Image"},
                                     {"url", "https://images.example/poster-153.png"},
                                     {"altText", "The Film (2001)"},
                                     {"size", "Large"},
                                     {"height", c.height}}}}}));
    }
    // The text column is the last one with or without a poster, hence back() and not a fixed
    // index.
    EXPECT_EQ(columns.back()["width"], "stretch");
    EXPECT_EQ(columns.back()["items"][0]["text"], "The Film (2001)");
    EXPECT_EQ(columns.back()["items"][1]["text"], "A film about testing.");
  }
}

TEST_F(ChatAgentsTest, TeamsSubjectBlockAndActions) {
  Json body = teams_body({{"movie_provider", "themoviedb"}, {"incl_pmslink", 1}}, movie(), "The subject");
  // The order is subject, text, card, actions. The card itself is checked in the poster size test,
  // so index 2 is passed over here.
  ASSERT_EQ(body.size(), 4u) << body.dump();
  EXPECT_EQ(body[0], (Json{{"type", "TextBlock"}, {"size", "Large"}, {"weight", "Bolder"}, {"text", "The subject"}}));
  EXPECT_EQ(body[1], (Json{{"type", "TextBlock"}, {"text", "alice started playing The Film."}, {"wrap", true}}));
  EXPECT_EQ(body[3], (Json{{"type", "ActionSet"},
                           {"actions",
                            {{{"type", "Action.OpenUrl"},
                              {"title", "View on The Movie Database"},
                              {"url", "https://www.themoviedb.example/movie/153"}},
                             {{"type", "Action.OpenUrl"},
                              {"title", "View on Plex"},
                              {"url", "https://app.plex.example/#!/server/abc/details?key=153"}}}}}));

  // With subject and card both off, the text block is all that remains, and it moves to index 0.
  body = teams_body({{"incl_subject", 0}, {"incl_card", 0}}, movie(), "");
  EXPECT_EQ(body, Json::array({{{"type", "TextBlock"}, {"text", "alice started playing The Film."}, {"wrap", true}}}));
  // teams_body clears the log before it sends, not after, so its request can still be read here.
  EXPECT_EQ(only_request().header("Content-type"), "application/json");
}

// ---- Settings forms ----

TEST_F(ChatAgentsTest, LinkSourceFollowsTheMediaType) {
  // All three link sources are set at once, so only the media type of the parameters can decide
  // which one is used.
  const Json config = {{"incl_card", 1},
                       {"movie_provider", "imdb"},
                       {"tv_provider", "thetvdb"},
                       {"music_provider", "lastfm"},
                       {"incl_pmslink", 0}};
  struct Case {
    Json parameters;
    const char* link;
  };
  // The clip keeps the movie's IMDb address. A missing link is therefore due to its media type and
  // not to a lack of data.
  Json clip = movie();
  clip["media_type"] = "clip";
  const Case cases[] = {{movie(), "https://www.imdb.example/title/tt0000153"},
                        {episode(), "https://thetvdb.example/episode/201"},
                        {track(), "https://www.last.example/music/The+Band"},
                        {clip, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parameters["media_type"].get<std::string>());
    const Json embed = discord_embed(discord_config(config), c.parameters);
    if (c.link)
      EXPECT_EQ(embed["url"], c.link);
    else
      EXPECT_FALSE(embed.contains("url"));
  }
}

// The form must offer exactly what PrettyMetadata lists, so a provider added there has to show up
// in the selects of all four agents.
TEST_F(ChatAgentsTest, LinkSourceSelectsOfferThePresentationsProviders) {
  for (int id : {agent_ids::DISCORD, agent_ids::SLACK, agent_ids::MICROSOFTTEAMS, agent_ids::FACEBOOK}) {
    const auto built = agent(id, Json::object());
    const Json options = built->return_config_options();
    // Setting names in a form carry the agent's name in front, as in the name followed by
    // "_movie_provider".
    const std::string prefix = std::string(built->agent().name) + "_";
    int found = 0;
    for (const Json& record : options) {
      const std::string name = record["name"];
      const Json* want = nullptr;
      const Json movies = PrettyMetadata::get_movie_providers(), shows = PrettyMetadata::get_tv_providers(),
                 music = PrettyMetadata::get_music_providers();
      if (name == prefix + "movie_provider") want = &movies;
      if (name == prefix + "tv_provider") want = &shows;
      if (name == prefix + "music_provider") want = &music;
      // The other settings of the form are of no concern here.
      if (!want) continue;
      ++found;
      EXPECT_EQ(record["input_type"], "select");
      EXPECT_EQ(record["select_options"], *want) << name;
      EXPECT_NE(std::string(record["description"]).find("data-tab-destination=\"3rd_party_apis\""), std::string::npos);
    }
    // The loop alone would pass for a form with none of these selects; the count makes a missing
    // or renamed one fail.
    EXPECT_EQ(found, 3) << prefix;
  }
}

}  // namespace
}  // namespace vornix::test
