// Seeded random templates through the formatter, the sanitiser and the
// expression parser: every outcome is a text or a documented error, never a
// crash, a stray exception or a hang (the run has a fixed size).
#include <gtest/gtest.h>

#include <random>

#include "notify_text_test.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notify_text.h"

namespace vornix::test {
namespace {

// Builds a text from template, HTML and expression fragments, because random bytes would hardly
// ever form a valid field. The last three pieces are broken UTF-8 on their own, though \xc3
// followed by \x80 happens to make a valid character.
std::string random_text(std::mt19937& rng, bool expression) {
  static const char* kPieces[] = {"{",
                                  "}",
                                  "{{",
                                  "}}",
                                  "[",
                                  "]",
                                  "<",
                                  ">",
                                  ":",
                                  "!",
                                  "`",
                                  "'",
                                  "\"",
                                  "(",
                                  ")",
                                  ",",
                                  ".",
                                  " ",
                                  "\\n",
                                  "\n",
                                  "0",
                                  "1",
                                  "-1",
                                  "99",
                                  "title",
                                  "year",
                                  "genres",
                                  "datestamp",
                                  "meta",
                                  "labels",
                                  "len(",
                                  "str(",
                                  "round(",
                                  "divmod(",
                                  " if ",
                                  " else ",
                                  " and ",
                                  " not ",
                                  " in ",
                                  "**",
                                  "//",
                                  "+",
                                  "*",
                                  "%",
                                  "=",
                                  ">5",
                                  "^8",
                                  ".2f",
                                  ",d",
                                  "!u",
                                  "!c",
                                  "!r",
                                  "[0]",
                                  "[:2]",
                                  "[-1]",
                                  "dddd",
                                  "[x]",
                                  "<b>",
                                  "</b>",
                                  "<script>",
                                  "</script>",
                                  "<movie>",
                                  "</movie>",
                                  "<episode>",
                                  "&amp;",
                                  "&lt;",
                                  "<a href='x'>",
                                  "</a>",
                                  "<!--",
                                  "é",
                                  "\xff",
                                  "\xc3",
                                  "\x80"};
  // The count may be zero, so empty texts and an expression of two bare backticks occur too.
  std::uniform_int_distribution<std::size_t> count(0, expression ? 12 : 24);
  // Both bounds of the distribution are inclusive, hence the minus one; without it pick could
  // index past the array.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  // The number of pieces is drawn once, before the loop, and only counted down after that.
  for (std::size_t n = count(rng); n > 0; --n) out += kPieces[pick(rng)];
  return out;
}

TEST_F(NotifyTextTest, RandomTemplatesNeverCrashOrEscape) {
  // With evaluation on, backticked fields inside the random templates reach the evaluator through
  // str_format too, not only through the direct str_eval calls below.
  set_eval(true);
  // The fixed seed makes a failure repeatable with the same standard library. Another library may
  // produce other texts, since the standard fixes the engine's output but not that of the
  // distributions.
  std::mt19937 rng(20241216);
  auto media = media_parameters();
  auto server = server_parameters();
  const int agents[] = {agent_ids::TELEGRAM, agent_ids::PUSHBULLET, agent_ids::PUSHOVER,
                        agent_ids::DISCORD,  agent_ids::SCRIPTS,    agent_ids::WEBHOOK};
  int formatted = 0, failed = 0, evaluated = 0, refused = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text = random_text(rng, false);
    try {
      // Odd rounds use media parameters and even rounds server parameters, so unknown names are
      // met both as empty texts and as fields that stay. Only FormatError is caught, so another
      // exception type ends the test as a failure.
      notify_text::str_format(text, i % 2 ? media : server);
      ++formatted;
    } catch (const notify_text::FormatError&) {
      ++failed;
    }
    // Outside {...} fields nothing but the allowed tags comes through.
    std::string unfielded = text;
    // The cleaning leaves the inside of fields alone, so a tag between braces could rightly
    // survive and trip the checks below. Without braces there are no fields.
    std::erase_if(unfielded, [](char c) { return c == '{' || c == '}'; });
    std::string telegram = notify_text::strip_tag(unfielded, agent_ids::TELEGRAM);
    // The search leaves out the closing bracket, so a tag that carries attributes or was cut short
    // is found as well.
    EXPECT_EQ(telegram.find("<script"), std::string::npos) << unfielded;
    EXPECT_EQ(telegram.find("<movie"), std::string::npos) << unfielded;
    // These three calls get the text with its braces, and their results are dropped: it is enough
    // that they return.
    notify_text::strip_tag(text, agent_ids::TELEGRAM);
    notify_text::strip_tag(text, agent_ids::PUSHBULLET);
    // In every third round the media type is empty, the case in which no block matches and all
    // closed ones are dropped.
    notify_text::remove_media_blocks(text, i % 3 ? "episode" : "");

    // The random part can hold backticks of its own, so the evaluator also meets expressions that
    // end early.
    std::string expression = "`" + random_text(rng, true) + "`";
    try {
      notify_text::str_eval(expression, media);
      ++evaluated;
    } catch (const notify_text::EvalError&) {
      ++refused;
    }
    // The whole road never throws, whatever the template.
    auto out = notify_text::build_notify_text(text, expression, "on_play", media, agents[i % std::size(agents)]);
    // The template went in as the subject and the expression as the body, so this ceiling is
    // checked on the body only.
    EXPECT_LE(out.body.size(), 4 * notify_text::MAX_EVAL_TEXT_BYTES);
  }
  // The generator reaches both outcomes of each part.
  EXPECT_GT(formatted, 0);
  EXPECT_GT(failed, 0);
  EXPECT_GT(evaluated, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vornix::test
