/*
 * Checks the clean-up of HTML-like markup in notification texts. Blocks for media types are kept
 * or dropped by the type of the event, tags are filtered by what each agent accepts, and
 * strip_html removes them all. Template fields have to come through the filtering untouched, since
 * they use angle brackets too. Two tests feed very large inputs to guard running time and stack
 * depth.
 */
#include <gtest/gtest.h>

#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notify_text.h"

namespace vornix {
namespace {

using notify_text::remove_media_blocks;
using notify_text::strip_tag;

// The tags of the matching type go and their content stays; blocks of other types go as a whole.
// Names match in any letter case. A block ends at the first closing tag, so a nested show block
// leaves "c</show>" behind, and an unclosed block of another type is kept as text.
TEST(MediaBlocks, KeepsTheTypesOwnBlockAndDropsTheOthers) {
  struct Case {
    const char* text;
    const char* media_type;
    const char* expected;
  };
  const char* body = "<movie>M {title}</movie><episode>E {title}\nS{season_num}</episode> end";
  const Case cases[] = {
      {body, "episode", "E {title}\nS{season_num} end"},
      {body, "movie", "M {title} end"},
      {body, "clip", " end"},
      {body, "", " end"},
      {"<MOVIE>a</Movie><Episode>b</EPISODE>", "episode", "b"},
      {"<show>a</show>b<show>c</show>d", "movie", "bd"},
      {"<show>a<show>b</show>c</show>", "movie", "c</show>"},
      {"<show>unclosed {title}", "movie", "<show>unclosed {title}"},
      {"x</show>y", "movie", "x</show>y"},
      {"</episode>stray<episode>", "episode", "stray"},
      {"<track>t</track><album>a</album><artist>r</artist><season>s</season>", "album", "a"},
      {"<b>kept</b> <movie >not a tag</movie >", "show", "<b>kept</b> <movie >not a tag</movie >"},
  };
  for (const auto& c : cases) EXPECT_EQ(remove_media_blocks(c.text, c.media_type), c.expected) << c.text;
}

TEST(MediaBlocks, ManyUnclosedBlocksStayLinear) {
  std::string text;
  // If each open tag searched to the end of the 140000 bytes for its partner, the run would take
  // about 1.4 billion steps. No time is asserted; a slow run is the only sign.
  for (int i = 0; i < 20000; ++i) text += "<show>x";
  EXPECT_EQ(remove_media_blocks(text, "movie"), text);
}

// Filtering works on attributes too: a Telegram span keeps its class and loses its style. Agents
// without a list get their text back unchanged, bare ampersands included.
TEST(StripTag, PerAgentAllowLists) {
  struct Case {
    int agent;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {agent_ids::TELEGRAM, "<b>{title}</b> <script>alert(1)</script>", "<b>{title}</b> alert(1)"},
      {agent_ids::TELEGRAM, "<span class=\"tg-spoiler\" style=\"x\">s</span><div>d</div>",
       "<span class=\"tg-spoiler\">s</span>d"},
      {agent_ids::TELEGRAM, "<a href='x\"y&amp;z' onclick=\"evil()\">l</a>", "<a href=\"x&quot;y&amp;z\">l</a>"},
      {agent_ids::TELEGRAM, "<blockquote expandable>q</blockquote><tg-spoiler>t</tg-spoiler>",
       "<blockquote expandable>q</blockquote><tg-spoiler>t</tg-spoiler>"},
      {agent_ids::TELEGRAM, "a < b & c", "a &lt; b &amp; c"},
      {agent_ids::TELEGRAM, "<B>upper</B><i>open", "<b>upper</b><i>open</i>"},
      {agent_ids::PUSHOVER, "<b>b</b><i>i</i><font color=\"red\" size=\"3\">f</font><p>p</p><strong>s</strong>",
       "<b>b</b><i>i</i><font color=\"red\">f</font>ps"},
      {agent_ids::PUSHBULLET, "<b>Bold</b> &amp; <i>more</i><!-- note -->\n<br>line", "Bold & more\nline"},
      {agent_ids::GOTIFY, "<p>{title}</p>", "{title}"},
      {agent_ids::DISCORD, "<b>x</b><script>y</script>", "<b>x</b><script>y</script>"},
      {agent_ids::EMAIL, "<p>a & b</p>", "<p>a & b</p>"},
      {agent_ids::SLACK, "<i>{x}</i>", "<i>{x}</i>"},
      {agent_ids::WEBHOOK, "{\"a\": \"<b>\"}", "{\"a\": \"<b>\"}"},
      // prefix and suffix fields survive the cleaning
      {agent_ids::PUSHBULLET, "{Tagline: <tagline>\\n}<b>{Rated <rating>/10}</b>",
       "{Tagline: <tagline>\\n}{Rated <rating>/10}"},
      {agent_ids::TELEGRAM, "<b>{pre<`a & b`>suf}</b>", "<b>{pre<`a & b`>suf}</b>"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_tag(c.text, c.agent), c.expected) << c.agent << " " << c.text;
}

// None of the 40000 tags is closed, so a clean-up that recurses per level could exhaust the stack.
// The exact output is left open; the text must survive and the div tags must not.
TEST(StripTag, DeepNestingIsCleanedWithoutCrashing) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "<b><div>";
  text += "x";
  auto out = strip_tag(text, agent_ids::TELEGRAM);
  EXPECT_NE(out.find('x'), std::string::npos);
  EXPECT_EQ(out.find("<div>"), std::string::npos);
}

TEST(StripHtml, GivesPlainText) {
  // Tags leave no separator behind, so the heading, "a", "b" and the script's content run
  // together; the entity is decoded.
  EXPECT_EQ(notify_text::strip_html("<h1>Title &amp; more</h1><p>a<br>b</p><script>s</script>"), "Title & moreabs");
}

}  // namespace
}  // namespace vornix
