/*
 * Checks how a subject and body template become the final texts for an agent. One call to
 * build_notify_text takes the templates, the action, the parameters and the agent id, and the
 * agent decides the path: scripts get an argument list, webhook and MQTT JSON get their strings
 * formatted inside the parsed document, and other agents get plain text with a default to fall
 * back on. The fixture's log is checked beside the results, because several failures give the same
 * empty output and differ just in their message.
 */
#include <gtest/gtest.h>

#include "notify_text_test.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notify_text.h"

namespace vornix::test {
namespace {

using notify_text::build_notify_text;

// Uses empty_text, so a name not set here reads as empty instead of being absent. The title has 13
// characters, which puts title[99] out of range and makes it a dependable formatting failure in
// the tests below.
NotifyParameters blank_title() {
  return NotifyParameters::Builder(NotifyParameters::Missing::empty_text)
      .set("media_type", Json("episode"))
      .set("user", Json("alice"))
      .set("title", Json("The Big Movie"))
      .set("year", Json(2001))
      .set("rating", Json(8.5))
      .build();
}

// Splitting comes first so that a value with spaces stays one argument: {title} is unquoted in the
// template, yet "The Big Movie" arrives whole. Formatting first would give six arguments instead
// of four.
TEST_F(NotifyTextTest, ScriptArgumentsAreSplitBeforeFormatting) {
  auto out = build_notify_text("--user \"{user}\" --title {title}", "<b>{title}</b>", "on_play", blank_title(),
                               agent_ids::SCRIPTS);
  EXPECT_EQ(out.script_args, (std::vector<std::string>{"--user", "alice", "--title", "The Big Movie"}));
  // Subject and body come back cleaned, not formatted.
  EXPECT_EQ(out.subject, "--user \"{user}\" --title {title}");
  EXPECT_EQ(out.body, "{title}");
}

// One bad argument empties the whole list, including the valid "--a" before it. The three inputs
// fail at different points: an index out of range, a quote that is never closed, and a lone brace.
TEST_F(NotifyTextTest, ScriptArgumentFailuresGiveNoArguments) {
  auto out = build_notify_text("--a {title[99]}", "", "on_play", blank_title(), agent_ids::SCRIPTS);
  EXPECT_TRUE(out.script_args.empty());
  EXPECT_EQ(errors("Kestrune NotificationHandler :: Unable to parse parameter title[99] in script argument. Using "
                   "fallback."),
            1);
  out = build_notify_text("--a \"unclosed", "", "on_play", blank_title(), agent_ids::SCRIPTS);
  EXPECT_TRUE(out.script_args.empty());
  out = build_notify_text("--a {", "", "on_play", blank_title(), agent_ids::SCRIPTS);
  EXPECT_TRUE(out.script_args.empty());
  // The log keeps growing through the test, so this counts the unclosed quote and the lone brace
  // together. The title[99] failure has its own wording and is not part of the 2.
  EXPECT_EQ(errors_prefix("Kestrune NotificationHandler :: Unable to parse custom script arguments: "), 2)
      << log->text();
}

// Formatting works on the parsed JSON, in keys as well as values and at any depth shown here. A
// formatted string stays a string, so "{year}" becomes "2001" in quotes, while the bare 5, 1.5,
// true and null pass through unchanged and the keys keep their order.
TEST_F(NotifyTextTest, WebhookTextsFormatEveryStringAndKeepOtherValues) {
  const char* body =
      R"({"{user}": "{title}", "n": 5, "f": 1.5, "t": true, "z": null, "list": ["{year}", 2, {"k{year}": "{rating}"}]})";
  auto out = build_notify_text(R"({"X-User": "{user!u}"})", body, "on_play", blank_title(), agent_ids::WEBHOOK);
  EXPECT_EQ(out.subject, R"({"X-User":"ALICE"})");
  EXPECT_EQ(out.body, R"({"alice":"The Big Movie","n":5,"f":1.5,"t":true,"z":null,"list":["2001",2,{"k2001":"8.5"}]})");
  EXPECT_TRUE(out.script_args.empty());
}

TEST_F(NotifyTextTest, WebhookFailuresGiveEmptyTexts) {
  struct Case {
    int agent;
    bool as_json;
    const char* subject;
    const char* body;
    const char* subject_log;  // prefix
    // Null where the body is empty, as there is then no body failure to look for.
    const char* body_log;
  };
  // "{not json" and "[1," already fail as JSON. The title[99] and lone brace rows are valid JSON
  // and fail later, when their strings are formatted, which is logged with a different message.
  const Case cases[] = {
      {agent_ids::WEBHOOK, false, "{not json", "[1,",
       "Unable to parse custom webhook json header data: ", "Unable to parse custom webhook json body data: "},
      {agent_ids::MQTT, true, "{not json", "", "Unable to parse custom MQTT json header data: ", nullptr},
      {agent_ids::WEBHOOK, false, R"({"a": "{title[99]}"})", R"({"a": "{title[99]}"})",
       "Unable to parse parameter title[99] in webhook header data. Using fallback.",
       "Unable to parse parameter title[99] in webhook body data. Using fallback."},
      {agent_ids::MQTT, true, R"({"a": "{title[99]}"})", R"(["{"])",
       "Unable to parse parameter title[99] in MQTT header data. Using fallback.",
       "Unable to parse custom webhook body data: Single '{' encountered in format string. Using fallback."},
      {agent_ids::WEBHOOK, false, R"(["}"])", "", "Unable to parse custom webhook header data: ", nullptr},
  };
  for (const auto& c : cases) {
    auto out = build_notify_text(c.subject, c.body, "on_play", blank_title(), c.agent, false, c.as_json);
    EXPECT_EQ(out.subject, "") << c.subject;
    EXPECT_EQ(out.body, "") << c.body;
    // A count of 1 holds because each row expects a prefix no other row uses. The log is not
    // emptied between rows, so a new row repeating an earlier prefix would find 2.
    EXPECT_EQ(errors_prefix(std::string("Kestrune NotificationHandler :: ") + c.subject_log), 1) << log->text();
    if (c.body_log) {
      EXPECT_EQ(errors_prefix(std::string("Kestrune NotificationHandler :: ") + c.body_log), 1);
    }
  }
}

// A failure discards the custom text as a whole: "a {" does not keep its "a" but gives way to the
// default text of on_play. Both rows therefore end in the same pair, and the log lines tell the
// causes apart.
TEST_F(NotifyTextTest, EveryFallbackLineOfOtherAgents) {
  auto params = media_parameters();
  struct Case {
    const char* subject;
    const char* body;
    const char* subject_log;
    const char* body_log;
  };
  const Case cases[] = {
      {"{title[99]}", "{meta[x]}", "Unable to parse parameter title[99] in notification subject. Using fallback.",
       "Unable to parse parameter meta[x] in notification body. Using fallback."},
      {"a {", "b }",
       "Unable to parse custom notification subject: Single '{' encountered in format string. Using "
       "fallback.",
       "Unable to parse custom notification body: Single '}' encountered in format string. Using fallback."},
  };
  for (const auto& c : cases) {
    auto out = build_notify_text(c.subject, c.body, "on_play", params, agent_ids::PUSHBULLET);
    EXPECT_EQ(out.subject, "Kestrune (My Server)");
    EXPECT_EQ(out.body, "alice (Firefox) started playing Amélie.");
    EXPECT_EQ(errors_prefix(std::string("Kestrune NotificationHandler :: ") + c.subject_log), 1) << log->text();
    EXPECT_EQ(errors_prefix(std::string("Kestrune NotificationHandler :: ") + c.body_log), 1) << log->text();
  }
}

// The lone braces force both defaults. The one for the subject then meets a name without a value
// and leaves the placeholder as written, and the body is still formatted normally.
TEST_F(NotifyTextTest, FallbackNamingAMissingNameShowsItAndGoesOn) {
  // A server event without server_name: the default subject names it.
  auto out = build_notify_text("{", "{", "on_pmsupdate", server_parameters(), agent_ids::DISCORD);
  EXPECT_EQ(out.subject, "Kestrune ({server_name})");
  EXPECT_EQ(out.body, "An update is available for the Plex Media Server (version 1.2.3).");
}

// The templates are passed as JSON values, so a number or null can arrive where text is expected.
// Each is logged under its own message and replaced by the default, just like a template that
// fails to format.
TEST_F(NotifyTextTest, TextsThatAreNotTextsUseTheFallback) {
  auto out = build_notify_text(Json(5), Json(nullptr), "on_play", media_parameters(), agent_ids::DISCORD);
  EXPECT_EQ(out.subject, "Kestrune (My Server)");
  EXPECT_EQ(out.body, "alice (Firefox) started playing Amélie.");
  EXPECT_EQ(errors("Kestrune NotificationHandler :: Invalid subject text. Using fallback."), 1);
  EXPECT_EQ(errors("Kestrune NotificationHandler :: Invalid body text. Using fallback."), 1);
  // An action without default texts (a test send) falls back to nothing.
  out = build_notify_text("{", "{", "test", media_parameters(), agent_ids::DISCORD);
  EXPECT_EQ(out.subject, "");
  EXPECT_EQ(out.body, "");
}

// Test mode cleans but does not format, so {title} and {user} survive. For an episode the movie
// block goes and "E" stays, the bold tags are removed, and the outer blanks and line ends are
// trimmed, which leaves "E {title}".
TEST_F(NotifyTextTest, TestModeAnswersTheCleanedPair) {
  auto out = build_notify_text(" \t<movie>M</movie><episode>E</episode> <b>{title}</b>\r\n",
                               "<script>x</script>{user}\n", "on_play", blank_title(), agent_ids::PUSHBULLET, true);
  EXPECT_EQ(out.subject, "E {title}");
  // Just the script tags go; the text between them is kept.
  EXPECT_EQ(out.body, "x{user}");
  EXPECT_TRUE(out.script_args.empty());
  out = build_notify_text("<b>{title}</b>", "", "on_play", blank_title(), agent_ids::TELEGRAM, true);
  // Cleaning depends on the agent: Telegram keeps the bold tags that Pushbullet lost above.
  EXPECT_EQ(out.subject, "<b>{title}</b>");
}

TEST_F(NotifyTextTest, EpisodeBlocksThroughTheWholeRoad) {
  auto out = build_notify_text("s", "<movie>{title} ({year})</movie><episode>{title}</episode>", "on_play",
                               blank_title(), agent_ids::TELEGRAM);
  // The media type is episode, so the movie block is dropped together with its year.
  EXPECT_EQ(out.body, "The Big Movie");
  out = build_notify_text("s", "<movie>{title}</movie><episode>{title}</episode>x", "on_play", server_parameters(),
                          agent_ids::TELEGRAM);
  // With the server parameters neither block applies, so what stands outside them is all that
  // remains.
  EXPECT_EQ(out.body, "x");
}

}  // namespace
}  // namespace vornix::test
