// The newsletter template renderer: which folder and file it reads, HTML
// escaping, partials confined to the folder, and the error page.
#include <gtest/gtest.h>

#include "newsletter_test_bed.h"
#include "vornix/notify/newsletter_templates.h"

namespace vornix::test {
namespace {

using newsletters::serve_template;

// Writes the same two file names into the default and the custom folder with different words in
// each, so the rendered text alone tells which folder and which file were used.
class NewsletterTemplates : public NewsletterTestBed {
 protected:
  void SetUp() override {
    NewsletterTestBed::SetUp();
    custom = tmp.file("custom");  // inside the data folder: never a mount
    write_file("recently_added.html", "default inline {{who}}");
    write_file("recently_added.internal.html", "default internal {{who}}");
    write_file("recently_added.html", "custom inline {{who}}", custom);
    write_file("recently_added.internal.html", "custom internal {{who}}", custom);
  }
  std::string custom;
};

TEST_F(NewsletterTemplates, FolderAndFileFollowTheSettings) {
  // `logged` is null where no line is expected to be checked; the loop then looks at the rendered
  // text alone.
  struct Case {
    const char* name;
    std::string custom_dir;
    int inline_styles;
    const char* want;
    const char* logged;  // a line at info or warning level
  };
  // With inline styles off, the default folder answers with the .internal file; the custom folder
  // keeps to the plain name although it has an .internal file as well. A refused folder does not
  // make rendering fail: it falls back to the default one with a warning.
  const Case cases[] = {
      {"default folder, inline styles", "", 1, "default inline x", nullptr},
      {"default folder, a style block", "", 0, "default internal x", nullptr},
      {"custom folder ignores the style setting", custom, 0, "custom inline x",
       "Using custom newsletter template directory."},
      {"a mounted custom folder is refused", "/proc/kestrune-newsletters", 1, "default inline x",
       "Custom newsletter template directory is on a mounted path which is not allowed. Using default templates "
       "instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("NEWSLETTER_CUSTOM_DIR", c.custom_dir);
    set("NEWSLETTER_INLINE_STYLES", c.inline_styles);
    const auto rendered = serve_template("recently_added.html", {{"who", "x"}});
    EXPECT_FALSE(rendered.error) << rendered.html;
    EXPECT_EQ(rendered.html, c.want);
    if (c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos);
    }
  }
}

TEST_F(NewsletterTemplates, ValuesAreEscapedAndPartialsComeFromTheFolder) {
  write_file("page.html",
             "{{title}}|{{{raw}}}|{{#items}}{{> item.html}}{{/items}}|{{#flag}}on{{/flag}}{{^none}}empty{{/none}}"
             "|{{#blank}}shown{{/blank}}{{^blank}}hidden{{/blank}}[{{blank}}]");
  // Rendered once per item with that item's values. The second item has no count, and a missing
  // value leaves nothing behind.
  write_file("item.html", "[{{name}}:{{count}}]");
  const auto rendered = serve_template("page.html", {{"title", "<b>Tom & \"Jerry\"</b>"},
                                                     {"raw", "<i>ok</i>"},
                                                     {"items", {{{"name", "a"}, {"count", 2}}, {{"name", "<b>"}}}},
                                                     {"flag", true},
                                                     {"none", nullptr},
                                                     {"blank", ""}});
  EXPECT_FALSE(rendered.error) << rendered.html;
  // Double braces escape and triple braces do not. The two items give [a:2] and [&lt;b&gt;:]. An
  // empty string counts as false for a section, so the inverted one shows "hidden", and as a value
  // it leaves empty brackets.
  EXPECT_EQ(rendered.html,
            "&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;|<i>ok</i>|[a:2][&lt;b&gt;:]|onempty|hidden[]");
}

// A failure is not thrown: it comes back as a page with the error flag set, naming the problem and
// the template folder.
TEST_F(NewsletterTemplates, FailuresAnswerTheErrorPage) {
  // The word "outside" marks the file beyond the folder, so finding it in a page would show that
  // the file had been read.
  write_file("secret.html", "outside", tmp.str());
  write_file("escape.html", "{{> ../../../secret.html}}");
  write_file("unknown_partial.html", "a{{> nowhere.html}}b");
  // Neither file includes itself directly; the circle closes when loop_b.html asks for loop.html
  // again, so the whole chain of partials has to be followed.
  write_file("loop.html", "{{> loop_b.html}}");
  write_file("loop_b.html", "{{> loop.html}}");
  write_file("unclosed.html", "{{#items}}never closed");
  // Switches the delimiters to <% and %> first, so its partial tag is not written in the usual
  // braces. It is refused with a message of its own, not as a partial including itself.
  write_file("hidden_loop.html", "{{=<% %>=}}<%> hidden_loop.html%>");
  struct Case {
    const char* name;
    std::string template_name;
    const char* message;
  };
  const Case cases[] = {
      {"a missing template", "missing.html", "Template not found: missing.html"},
      {"a name leaving the folder", "../secret.html", "Template name is not allowed: ../secret.html"},
      {"a partial leaving the folder", "escape.html", "Template name is not allowed: ../../../secret.html"},
      {"a partial that is not there", "unknown_partial.html", "Template not found: nowhere.html"},
      {"partials including each other", "loop.html", "Partial includes itself: loop.html"},
      {"a section never closed", "unclosed.html", "Unclosed section"},
      {"a partial reaching itself through other delimiters", "hidden_loop.html",
       "Partial is not allowed: hidden_loop.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The data is empty in each case, so what fails is the template and not a value.
    const auto rendered = serve_template(c.template_name, Json::object());
    EXPECT_TRUE(rendered.error);
    EXPECT_NE(rendered.html.find("Newsletter template error"), std::string::npos) << rendered.html;
    EXPECT_NE(rendered.html.find(c.message), std::string::npos) << rendered.html;
    EXPECT_NE(rendered.html.find(template_dir()), std::string::npos) << rendered.html;
    EXPECT_EQ(rendered.html.find("outside"), std::string::npos);
  }
}

}  // namespace
}  // namespace vornix::test
