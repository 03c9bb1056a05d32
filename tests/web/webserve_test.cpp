// The web conventions without a server: output sanitising, JSON for script
// blocks, the file browser, file deletion, the film quotes, the form and
// multipart parsers, the route table and the session store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/helpers.h"
#include "vornix/web/webform.h"
#include "vornix/web/weblimits.h"
#include "vornix/web/webserve.h"
#include "vornix/web/websession.h"

namespace fs = std::filesystem;
using vornix::Json;
using vornix::test::write_file;
namespace web = vornix::web;
namespace form = vornix::web::form;

namespace {

// Only string values are rewritten, at whatever depth they sit in arrays and objects. The key
// "a<b" stays as it is, numbers, null and booleans pass through, and "&" is left alone, so "<&>"
// becomes "&lt;&&gt;" and not "&lt;&amp;&gt;".
TEST(SanitizeTest, EscapesAngleBracketsInValuesOnly) {
  const Json in = {{"a<b", "<i>"}, {"n", 5}, {"list", {"x>y", 1.5, nullptr, {{"deep", "<&>"}}}}};
  const Json out = web::sanitize(in);
  EXPECT_EQ(out, (Json{{"a<b", "&lt;i&gt;"}, {"n", 5}, {"list", {"x&gt;y", 1.5, nullptr, {{"deep", "&lt;&&gt;"}}}}}));
  EXPECT_EQ(web::sanitize(Json(true)), Json(true));
}

// The text goes inside a script block, where a literal "</script>" would end the block early. The
// escapes must be ones a JSON parser undoes: parsing the text gives back the input, including the
// key "k<" and the literal "&amp;".
TEST(JsonForHtmlTest, ScriptBreakingCharactersAreEscapedAndTheValueSurvives) {
  const Json in = {{"t", "</script><b>&amp;"}, {"k<", 1}};
  const auto text = web::json_dumps_for_html(in);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_EQ(text.find('>'), std::string::npos);
  EXPECT_EQ(text.find('&'), std::string::npos);
  EXPECT_EQ(Json::parse(text), in);
  // Invalid UTF-8 is replaced, not thrown.
  EXPECT_NO_THROW(web::json_dumps_for_html(Json("\xff")));
}

// The tree has two visible folders, one hidden folder, two visible files and one hidden file. The
// names are made out of alphabetical order, so the expected lists check that the result is sorted.
class BrowsePathTest : public vornix::test::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.path() / "b_dir");
    fs::create_directories(tmp.path() / "a_dir");
    fs::create_directories(tmp.path() / ".hidden_dir");
    write_file(tmp.file("z.txt"), "z");
    write_file(tmp.file("m.log"), "m");
    write_file(tmp.file(".secret"), "s");
  }
  // Reduces a listing to its titles in the order given, so order and content are compared at once.
  // An empty listing gives an empty vector.
  static std::vector<std::string> titles(const Json& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["title"]);
    return out;
  }
};

TEST_F(BrowsePathTest, ListsOneLevelParentFirstThenFoldersThenFiles) {
  const auto entries = web::browse_path(tmp.str());
  EXPECT_EQ(titles(entries), (std::vector<std::string>{"..", "a_dir", "b_dir", "m.log", "z.txt"}));
  // Entry 0 is the way up: its title is "..", but its path is the real parent folder, so a client
  // can ask for it directly.
  EXPECT_EQ(entries[0]["path"], tmp.path().parent_path().string());
  EXPECT_EQ(entries[0]["icon"], "level-up-alt");
  EXPECT_EQ(entries[1]["type"], "folder");
  EXPECT_EQ(entries[4]["type"], "file");
  // The key is the base64 form of the full path, not of the bare file name shown as the title.
  EXPECT_EQ(entries[4]["key"], vornix::helpers::base64str(tmp.file("z.txt")));
}

TEST_F(BrowsePathTest, OptionsAndOddPaths) {
  struct Case {
    std::string path;
    bool hidden;
    std::string filter;
    std::vector<std::string> expected;
  };
  // The filter ".folderonly" drops the files, while ".log" drops files of another kind and keeps
  // the folders. With hidden entries on, names with a leading dot sort ahead within their own
  // group, so ".secret" still comes after "b_dir". A missing path gives an empty list, without
  // even "..".
  const std::vector<Case> cases = {
      {tmp.file("z.txt"), false, "", {"..", "a_dir", "b_dir", "m.log", "z.txt"}},  // a file lists its folder
      {tmp.str() + "/", false, ".folderonly", {"..", "a_dir", "b_dir"}},
      {tmp.str(), false, ".log", {"..", "a_dir", "b_dir", "m.log"}},
      {tmp.str(), true, "", {"..", ".hidden_dir", "a_dir", "b_dir", ".secret", "m.log", "z.txt"}},
      {tmp.file("missing"), false, "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(titles(web::browse_path(c.path, c.hidden, c.filter)), c.expected) << c.path;
}

TEST(BrowseRootTest, RootFolderHasNoParentEntry) {
  const auto entries = web::browse_path("/", false, ".folderonly");
  // Without this check the loop below would pass on an empty listing and prove nothing.
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) EXPECT_NE(e["title"], "..");
}

// The second call finds the file already gone and reports false, so a caller learns of the failure
// from the result and needs no try block.
TEST(DeleteFileTest, RemovesOrReportsWithoutThrowing) {
  vornix::test::TempDir tmp;
  write_file(tmp.file("x"), "1");
  EXPECT_TRUE(web::delete_file(tmp.file("x")));
  EXPECT_FALSE(fs::exists(tmp.file("x")));
  EXPECT_FALSE(web::delete_file(tmp.file("x")));
}

TEST(FilmQuoteTest, ThirtyFiveDistinctOneLineQuotesAndTheRouteAnswersOne) {
  const auto& quotes = web::film_quotes();
  EXPECT_EQ(quotes.size(), 35u);
  // The set drops duplicates, so an equal count means that no quote occurs twice.
  EXPECT_EQ(std::set<std::string>(quotes.begin(), quotes.end()).size(), 35u);
  for (const auto& q : quotes) EXPECT_EQ(q.find('\n'), std::string::npos);

  const auto* route = web::web_interface().find("random_tolvane_quotes");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->access, web::Access::admin);
  EXPECT_EQ(route->api_names, std::vector<std::string>{"tolvane"});
  web::Request request;
  request.method = "GET";
  request.segments = {"random_tolvane_quotes"};
  // Dispatch runs here on a hand-made request, with no server. The row asks for admin access, yet
  // the direct call with an empty third argument answers 200. The body must equal a quote exactly,
  // so it is plain text without JSON quotes around it.
  const auto res = web::dispatch(web::web_interface(), request, {});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(std::find(quotes.begin(), quotes.end(), res.body), quotes.end()) << res.body;
}

// A route is looked up by its name, so two rows of one name would leave one of them out of reach.
// The constructor throws, which shows the mistake when the table is built and not at the first
// request.
TEST(RouteTableTest, TwoRowsOfOneNameAreRefused) {
  web::Route a;
  a.name = "x";
  EXPECT_THROW(web::RouteTable({a, a}), std::invalid_argument);
}

TEST(DispatchTest, OnlyArgsRefusesUnknownNames) {
  web::Route r;
  r.name = "browse";
  r.output = web::Output::json;
  // The list says which names are allowed, not which are required: the first request leaves out
  // "key" and still gets 200. A name outside the list gives 404, even beside a valid "path".
  r.only_args = std::vector<std::string>{"key", "path"};
  r.handler = [](const web::Call& c) -> web::Reply { return c.kwargs; };
  const web::RouteTable table({r});
  web::Request ok;
  ok.segments = {"browse"};
  ok.params = {{"path", "/"}};
  EXPECT_EQ(web::dispatch(table, ok, {}).status, 200);
  web::Request bad = ok;
  bad.params["other"] = "1";
  EXPECT_EQ(web::dispatch(table, bad, {}).status, 404);
}

// A repeated name turns into a list in order of arrival, "+" becomes a space and "%21" becomes
// "!". The empty piece in "&&" and the nameless "=skip" are dropped, "c" without "=" gets an empty
// value, and "%zz" stays as written because it is not hex. Bytes that decode to invalid UTF-8 fail
// the whole parse.
TEST(FormTest, UrlEncodedPairs) {
  Json params = Json::object();
  ASSERT_TRUE(form::parse_urlencoded("a=1&b=x+y%21&a=2&&c&d=%zz&=skip", params));
  EXPECT_EQ(params, (Json{{"a", {"1", "2"}}, {"b", "x y!"}, {"c", ""}, {"d", "%zz"}}));
  Json bad = Json::object();
  EXPECT_FALSE(form::parse_urlencoded("a=%C0%AF", bad));  // overlong "/"
}

TEST(FormTest, Utf8Validation) {
  // The refused texts are a lead byte without its continuation, an encoded surrogate (U+D800), a
  // code point above U+10FFFF (U+110000) and a byte that UTF-8 does not use.
  for (const auto& [text, ok] : std::vector<std::pair<std::string, bool>>{{"plain", true},
                                                                          {"\xC3\xA9", true},
                                                                          {"\xF0\x9F\x8E\xAC", true},
                                                                          {"\xC3", false},
                                                                          {"\xED\xA0\x80", false},
                                                                          {"\xF4\x90\x80\x80", false},
                                                                          {"\xFF", false}})
    EXPECT_EQ(form::valid_utf8(text), ok) << text;
}

// Both parts hold a near miss of the delimiter: the field's value ends in "--Xy", and the file's
// content has a zero byte where the delimiter "--XyZ" would go on with "Z". A parser that gives up
// held-back bytes wrongly would lose or change them. The text before the first delimiter and after
// the last one belongs to no part.
std::string sample_body() {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length. Built from a plain char pointer, the string
  // would end at the zero byte inside the file's content.
  return "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nHello\r\n--Xy\r\n"
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\\\dir\\\\a.db\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n\r\n--Xy\x00Z\r\n--XyZ--\r\nepilogue"s;
}

TEST(MultipartTest, SameResultWhateverTheChunkSize) {
  vornix::test::TempDir tmp;
  const std::string body = sample_body();
  // With a step of 1 the delimiters and headers are split across calls at each byte; the last step
  // feeds the body in one call. The parser must therefore carry its state from one feed to the
  // next.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, body.size()}) {
    form::MultipartParser p("XyZ", tmp.str(), 1024);
    // The last piece is cut to what remains, so that the pointer and length stay inside the body.
    for (std::size_t i = 0; i < body.size(); i += step)
      ASSERT_TRUE(p.feed(body.data() + i, std::min(step, body.size() - i))) << p.error();
    ASSERT_TRUE(p.complete()) << step;
    EXPECT_EQ(p.params, (Json{{"title", "Hello\r\n--Xy"}})) << step;
    ASSERT_EQ(p.files.size(), 1u);
    // The sent name is a Windows path with escaped backslashes. Only its last component is kept,
    // so the client's folders have no say in the name.
    EXPECT_EQ(p.files[0].filename, "a.db");
    // The length 8 is given because the expected content has a zero byte: CR, LF, two dashes, "X",
    // "y", zero and "Z".
    EXPECT_EQ(vornix::test::read_file(p.files[0].path), std::string("\r\n--Xy\0Z", 8));
    fs::remove(p.files[0].path);
  }
}

TEST(MultipartTest, MalformedBodiesAreRefused) {
  vornix::test::TempDir tmp;
  struct Case {
    const char* name;
    std::string body;
    bool fed;  // whether feeding still succeeds (the body just ends early)
  };
  for (const auto& c : std::vector<Case>{
           {"no_end", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue", true},
           {"header_without_colon", "--b\r\nContent-Disposition form-data\r\n\r\nx\r\n--b--", false},
           {"no_disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n--b--", false},
           {"garbage_after_boundary", "--bXX\r\n", false},
           {"fields_too_large",
            "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(2000, 'x') + "\r\n--b--",
            false}}) {
    // The limit of 1024 bytes is what the field of 2000 bytes runs into; the other bodies are far
    // below it.
    form::MultipartParser p("b", tmp.str(), 1024);
    // A body that just stops is no error while feeding, so a true result from feed is not enough:
    // the end is known only from complete().
    EXPECT_EQ(p.feed(c.body.data(), c.body.size()), c.fed) << c.name;
    EXPECT_FALSE(p.complete()) << c.name;
  }
}

TEST(MultipartTest, BoundaryOfTheContentType) {
  EXPECT_EQ(form::multipart_boundary("multipart/form-data; boundary=abc"), "abc");
  // The media type is compared without regard to case, and a quoted value may hold a semicolon, so
  // the parameters can't simply be split at each ";".
  EXPECT_EQ(form::multipart_boundary("Multipart/Form-Data; charset=x; boundary=\"a;b\""), "a;b");
  EXPECT_EQ(form::multipart_boundary("multipart/form-data"), std::nullopt);
  EXPECT_EQ(form::multipart_boundary("text/plain; boundary=abc"), std::nullopt);
}

// A session store on a manual clock, put back to the real clock after.
struct StoreOnManualClock {
  // Members are built before this body runs, so the manual clock exists by the time it is
  // installed.
  StoreOnManualClock() { vornix::clock::set_clock(manual); }
  // Runs also when a failed ASSERT leaves the test early, so the manual clock does not carry over
  // into the next test.
  ~StoreOnManualClock() { vornix::clock::reset_clock(); }
  std::shared_ptr<vornix::clock::ManualClock> manual = std::make_shared<vornix::clock::ManualClock>();
  web::SessionStore store;
};

// Sessions of a login end after 60 idle minutes of the program clock; each
// use starts the idle time again.
TEST(SessionStoreTest, ASessionEndsAfterSixtyIdleMinutes) {
  using namespace std::chrono_literals;
  StoreOnManualClock bed;
  auto& manual = bed.manual;
  auto& store = bed.store;
  const auto [idle_id, idle] = store.create();
  const auto [used_id, used] = store.create();
  store.mark_login(idle_id);
  store.mark_login(used_id);
  ASSERT_NE(idle_id, used_id);
  EXPECT_EQ(idle_id.size(), 64u);

  // At minute 59 both sessions are still valid, but only one is looked up. That lookup restarts
  // its idle time, which is why it outlives the other at minute 61.
  manual->advance(59min);
  EXPECT_EQ(store.find(used_id), used);
  manual->advance(2min);  // idle for 61 minutes; the other used 2 minutes ago
  EXPECT_EQ(store.find(idle_id), nullptr);
  EXPECT_EQ(store.find(used_id), used);
  EXPECT_EQ(store.size(), 1u);

  // The remaining session was last used at minute 61, so it is 61 minutes idle now. Looking up an
  // unknown id is enough to sweep it out.
  manual->advance(61min);
  EXPECT_EQ(store.find("no-such-session"), nullptr);
  EXPECT_EQ(store.size(), 0u);  // swept without being asked for
}

// The sweep runs at most once a minute; a session past its idle hour that is
// asked for between two sweeps is over all the same.
TEST(SessionStoreTest, AnIdleSessionIsOverWhenAskedForBetweenSweeps) {
  using namespace std::chrono_literals;
  StoreOnManualClock bed;
  auto& manual = bed.manual;
  auto& store = bed.store;
  const auto [idle_id, idle] = store.create();
  const auto [used_id, used] = store.create();
  store.mark_login(idle_id);
  store.mark_login(used_id);
  manual->advance(59min + 30s);
  EXPECT_EQ(store.find(used_id), used);  // sweeps: the idle one has 30 s left
  manual->advance(40s);                  // idle 60 min 10 s, 40 s after the sweep
  // No sweep is due yet, so the lookup itself has to compare the idle time with the limit. The
  // size of 1 below shows that the ended session is also removed.
  EXPECT_EQ(store.find(idle_id), nullptr);
  EXPECT_EQ(store.find(used_id), used);
  EXPECT_EQ(store.size(), 1u);
}

// Sessions without a login are few and short: at most the cap, the oldest
// dropped first (a login's session is never dropped for it), and over after
// their short idle time.
TEST(SessionStoreTest, SessionsWithoutALoginAreCappedAndShortLived) {
  using namespace std::chrono_literals;
  StoreOnManualClock bed;
  auto& store = bed.store;
  const auto [kept_id, kept] = store.create();
  store.mark_login(kept_id);
  const auto [oldest_id, oldest] = store.create();
  const auto [second_id, second] = store.create();
  // Starts at 2 because two sessions without a login exist already; the loop fills the store
  // exactly to the cap.
  for (std::size_t i = 2; i < web::limits::kMaxAnonymousSessions; ++i) (void)store.create();
  EXPECT_EQ(store.anonymous_size(), web::limits::kMaxAnonymousSessions);
  // The clock has not moved, so this lookup gives the session no later time than the others have.
  // It is still the one dropped next.
  EXPECT_EQ(store.find(oldest_id), oldest);
  (void)store.create();  // one past the cap: the oldest goes
  EXPECT_EQ(store.anonymous_size(), web::limits::kMaxAnonymousSessions);
  EXPECT_EQ(store.find(oldest_id), nullptr);
  EXPECT_EQ(store.find(second_id), second);
  EXPECT_EQ(store.find(kept_id), kept);
  // The one beyond the cap is the session with a login, which is not counted as anonymous although
  // it was created first.
  EXPECT_EQ(store.size(), web::limits::kMaxAnonymousSessions + 1);

  // One minute before the limit, this lookup restarts the idle time of one session. Two minutes
  // later the untouched ones are a minute past the limit, while the login's session, just as long
  // unused, lives on under its longer one.
  bed.manual->advance(web::limits::kAnonymousSessionIdle - 1min);
  EXPECT_EQ(store.find(second_id), second);
  bed.manual->advance(2min);
  EXPECT_EQ(store.find("no-such-session"), nullptr);  // sweeps
  EXPECT_EQ(store.find(second_id), second);           // used a minute ago
  EXPECT_EQ(store.find(kept_id), kept);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.anonymous_size(), 1u);
}

}  // namespace
