// The two default recently-added templates (data/newsletters) rendered by the
// newsletter template renderer with the template values of every image
// hosting mode (tests/fixtures/newsletter): what mail clients need of them,
// the links per hosting mode, escaping, and the two markers the newsletter
// looks for.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/main_log.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/state.h"
#include "vornix/notify/newsletter_templates.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;

const std::string kIgnoreSave = "<!-- IGNORE SAVE -->";
const std::string kFooter = "<!-- FOOTER MESSAGE - DO NOT REMOVE -->";

Json fixture(const std::string& mode) {
  const auto text =
      read_file(std::string(KESTRUNE_FIXTURES) + "/newsletter/newsletter.recently_added." + mode + ".json");
  auto values = Json::parse(text, nullptr, false);
  EXPECT_TRUE(values.is_object()) << mode;
  return values;
}

std::string template_text(const std::string& name) {
  return read_file((fs::path(PROG_DIR) / "data" / "newsletters" / name).string());
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The values of one attribute, in document order.
std::vector<std::string> attribute_values(const std::string& html, const std::string& attribute) {
  std::vector<std::string> out;
  const std::regex re("\\s" + attribute + "=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator(); ++it)
    out.push_back((*it)[1]);
  return out;
}

// What a template must show as the `src` of a poster: the hosted address, or
// the self-hosted hash through the image route (relative in a preview, which
// the web interface shows; from the run's own address elsewhere), or nothing.
std::string expected_src(const Json& entry, const Json& values) {
  const auto url = entry.value("thumb_url", "");
  if (!url.empty()) return url;
  const auto hash = entry.value("thumb_hash", "");
  if (hash.empty()) return "";
  if (values.value("preview", false)) return "image/" + hash;
  return values["parameters"]["newsletter_url"].get<std::string>() + "/../image/" + hash;
}

// Every poster of the values in the order the templates list them.
std::vector<std::string> expected_srcs(const Json& values) {
  std::vector<std::string> out;
  const auto& added = values["data"]["recently_added"];
  auto add = [&](const Json& entry) {
    if (auto src = expected_src(entry, values); !src.empty()) out.push_back(src);
  };
  for (const auto& e : added.value("movie", Json::array())) add(e);
  for (const auto& e : added.value("show", Json::array())) add(e);
  for (const auto& artist : added.value("artist", Json::array()))
    for (const auto& album : artist["album"]) add(album);
  for (const auto& e : added.value("other_video", Json::array())) add(e);
  return out;
}

// `text` as the renderer escapes it.
std::string html_escaped(const std::string& text) {
  static const std::map<char, std::string> kEntities{
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&apos;"}};
  std::string out;
  for (char c : text) out += kEntities.count(c) ? kEntities.at(c) : std::string(1, c);
  return out;
}

struct Case {
  std::string mode;
  bool inline_styles;
  bool preview;
};

std::string name_of(const Case& c) {
  return c.mode + (c.inline_styles ? "_inline" : "_internal") + (c.preview ? "_preview" : "");
}

void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (const char* mode : {"self_hosted", "imgur", "cloudinary", "none"})
    for (bool inline_styles : {true, false})
      for (bool preview : {false, true}) out.push_back({mode, inline_styles, preview});
  return out;
}

class DefaultTemplates : public TempDirTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
    log = std::make_unique<MainLog>(tmp.file("logs"));
    CONFIG->set_setting("NEWSLETTER_INLINE_STYLES", GetParam().inline_styles ? 1 : 0);
    values = fixture(GetParam().mode);
    values["preview"] = GetParam().preview;
  }
  void TearDown() override {
    log.reset();
    CONFIG.reset();
  }
  std::string render() {
    const auto out = newsletters::serve_template("recently_added.html", values);
    EXPECT_FALSE(out.error) << out.html;
    return out.html;
  }

  std::unique_ptr<MainLog> log;
  Json values;
};

TEST_P(DefaultTemplates, PostersComeOnlyFromTheGivenLinks) {
  const auto html = render();
  const auto srcs = expected_srcs(values);
  EXPECT_EQ(attribute_values(html, "src"), srcs);
  // No poster cell without its poster.
  EXPECT_EQ(count_of(html, "<td width=\"100\""), static_cast<int>(srcs.size()));
  // Nothing else is fetched: no scripts, style sheets, fonts or frames.
  for (const char* banned : {"<script", "<link", "<iframe", "@import", "url(", "@font-face"})
    EXPECT_EQ(html.find(banned), std::string::npos) << banned;
}

TEST_P(DefaultTemplates, LinksPointOnlyAtTheRunAndTheMediaServerApp) {
  const auto html = render();
  const auto& p = values["parameters"];
  const std::string app = p["pms_web_url"].get<std::string>() + "#!/server/" + p["pms_identifier"].get<std::string>() +
                          "/details?key=%2Flibrary%2Fmetadata%2F";
  std::set<std::string> item_links;
  int run_links = 0;
  for (const auto& href : attribute_values(html, "href")) {
    if (href == p["newsletter_url"]) {
      ++run_links;
    } else {
      ASSERT_EQ(href.rfind(app, 0), 0u) << href;
      item_links.insert(href.substr(app.size()));
    }
  }
  // Every movie, show, artist, album and video once by its own key.
  EXPECT_EQ(item_links, (std::set<std::string>{"1101", "1102", "2100", "3100", "3110", "3120", "4101"}));
  EXPECT_EQ(run_links, GetParam().preview ? 0 : 1);
}

TEST_P(DefaultTemplates, TheOnlineLinkIsOneUnsavedLineAndTheFooterMarkerIsThere) {
  const auto html = render();
  EXPECT_EQ(count_of(html, kFooter), 1);
  std::vector<std::string> unsaved;
  for (const auto& line : lines_of(html))
    if (line.find(kIgnoreSave) != std::string::npos) unsaved.push_back(line);
  if (GetParam().preview) {
    EXPECT_TRUE(unsaved.empty());
  } else {
    ASSERT_EQ(unsaved.size(), 1u);
    EXPECT_NE(unsaved[0].find("href=\"" + values["parameters"]["newsletter_url"].get<std::string>() + "\""),
              std::string::npos);
  }
}

TEST_P(DefaultTemplates, StylesAreInlineOrInOneBlock) {
  const auto html = render();
  if (GetParam().inline_styles) {
    EXPECT_EQ(html.find("<style"), std::string::npos);
    EXPECT_GT(count_of(html, " style=\""), 50);
  } else {
    EXPECT_EQ(count_of(html, "<style>"), 1);
    EXPECT_EQ(count_of(html, " style=\""), 0);
  }
}

TEST_P(DefaultTemplates, ShowsEveryEntryWithOutsideTextEscaped) {
  const auto html = render();
  const auto& added = values["data"]["recently_added"];
  std::vector<std::string> titles;
  for (const auto& kind : {"movie", "show", "artist", "other_video"})
    for (const auto& e : added[kind]) titles.push_back(e["title"]);
  for (const auto& album : added["artist"][0]["album"]) titles.push_back(album["title"]);
  for (const auto& title : titles) EXPECT_NE(html.find(">" + html_escaped(title) + "<"), std::string::npos) << title;
  // The hostile title and summary stay text.
  EXPECT_EQ(html.find("<Big>"), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt; stays text."), std::string::npos);
  // Seasons with their episode ranges, albums with their track counts.
  EXPECT_NE(html.find("<strong>Season 1</strong> &middot; episodes 01-03"), std::string::npos);
  EXPECT_NE(html.find("<strong>Season 3</strong> &middot; episodes 05"), std::string::npos);
  EXPECT_NE(html.find("2026 &middot; tracks: 12"), std::string::npos);
  EXPECT_NE(html.find("2026 &middot; tracks: 1<"), std::string::npos);
  // The header: server, window and the message with its line break kept.
  EXPECT_NE(html.find(">Basement Plex</h1>"), std::string::npos);
  EXPECT_NE(html.find(">Dec 6, 2026 &ndash; Dec 13, 2026</p>"), std::string::npos);
  EXPECT_NE(html.find("a film night pick &amp; a whole season.\nEnjoy!</p>"), std::string::npos);
  EXPECT_NE(html.find("<title>Recently Added to Basement Plex! (Dec 13, 2026)</title>"), std::string::npos);
}

TEST_P(DefaultTemplates, EmptyTextsLeaveNoEmptyMarkup) {
  // Empty texts leave out their separator or their block.
  for (auto& movie : values["data"]["recently_added"]["movie"])
    for (const char* key : {"content_rating", "studio"}) movie[key] = "";
  values["message"] = "";
  values["parameters"]["server_name"] = "";
  const auto html = render();
  EXPECT_EQ(html.find("<h1"), std::string::npos);
  EXPECT_NE(html.find(">2024</p>"), std::string::npos);
  EXPECT_NE(html.find(">2025</p>"), std::string::npos);
  EXPECT_EQ(count_of(html, GetParam().inline_styles ? "white-space:pre-line" : "class=\"message\""), 0);
}

TEST_P(DefaultTemplates, NoTextRunsOverALineEnd) {
  // The e-mail joins the stripped lines without a separator, so a text that
  // ran over a line end would lose its space there.
  values["message"] = "One line.";
  const auto html = render();
  bool in_style = false;
  for (const auto& raw : lines_of(html)) {
    const auto line = trimmed(raw);
    if (line.rfind("<style", 0) == 0) in_style = true;
    if (in_style) {
      in_style = line != "</style>";
      continue;
    }
    if (line.empty()) continue;
    EXPECT_EQ(line.front(), '<') << line;
    EXPECT_EQ(line.back(), '>') << line;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryHostingMode, DefaultTemplates, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return name_of(info.param); });

// Every name a default template asks for is one the values have: a
// misspelt name renders empty, unseen.
TEST(DefaultTemplateNames, EveryTagNamesAGivenValue) {
  std::set<std::string> keys;
  std::function<void(const Json&)> collect = [&](const Json& v) {
    if (v.is_object()) {
      for (const auto& [k, child] : v.items()) {
        keys.insert(k);
        collect(child);
      }
    } else if (v.is_array()) {
      for (const auto& child : v) collect(child);
    }
  };
  const auto values = fixture("self_hosted");
  collect(values);
  const std::regex tag("\\{\\{([#^/&]?)\\s*([^}!>]+?)\\s*\\}\\}");
  for (const char* name : {"recently_added.html", "recently_added.internal.html"}) {
    const auto text = template_text(name);
    ASSERT_FALSE(text.empty()) << name;
    int tags = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), tag); it != std::sregex_iterator(); ++it) {
      const std::string path = (*it)[2];
      ++tags;
      if (path == ".") continue;
      if (path.find('.') != std::string::npos) {
        // A dotted name is read from the values' root.
        const Json* at = &values;
        std::istringstream parts(path);
        for (std::string part; std::getline(parts, part, '.');) {
          ASSERT_TRUE(at->is_object() && at->contains(part)) << name << ": " << path;
          at = &(*at)[part];
        }
      } else {
        EXPECT_TRUE(keys.count(path)) << name << ": " << path;
      }
    }
    EXPECT_GT(tags, 50) << name;
  }
}

}  // namespace
}  // namespace vornix::test
