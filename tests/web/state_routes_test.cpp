// The state-change family through the dispatcher: the state pages (POST
// only, their signal and page values, the cases that redirect home or
// refuse), the restart after a prepared configuration import, the update
// check's answers on the web and under the HTTP API, the change log and its
// "shown" flag, the single regrouping and the two flushes.
#include "vornix/web/routes/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/web/webserve.h"
#include "web/page_values.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
namespace sc = web::state_change;
using namespace std::chrono_literals;

// Fixture for the state routes. The routes act on process-wide values (the signal, the HTTP root,
// a held import, the update state, the container flags), so SetUp and TearDown both put them back
// and no test inherits another's. The slow or external work behind the routes is replaced by hooks
// that count their calls in the fixture's atomics.
class StateRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    set_signal("");
    set_http_root("/");
    config::set_import_thread();
    // origin/master is the baseline: asking for it again redirects home, and a refused switch must
    // leave exactly these two values.
    CONFIG->set_setting("GIT_REMOTE", "origin");
    CONFIG->set_setting("GIT_BRANCH", "master");
    sc::StateHooks h;
    // Only counts. The answer of update_check then depends solely on what a test passed to
    // set_update_state.
    h.check_update = [this] { ++checks; };
    // A switch is checked against this list, so "upstream" is accepted and "elsewhere" refused
    // without running git.
    h.remotes = [] { return std::vector<std::string>{"origin", "upstream"}; };
    // Stays inside the hook until the test sets release_regroup, which keeps a regrouping running
    // for as long as a test needs to send a second request. The POST returns while the hook still
    // blocks, so it runs on another thread.
    h.regroup_history = [this] {
      ++regroups;
      while (!release_regroup) std::this_thread::sleep_for(2ms);
      return true;
    };
    sc::set_state_hooks(h);
  }
  void TearDown() override {
    // The order matters: without the release a blocked hook would never end and the wait would run
    // into its 10 s limit. The wait comes before the hooks are removed because the running lambda
    // uses members of this fixture.
    release_regroup = true;
    EXPECT_TRUE(sc::wait_for_regroup(10000));
    sc::set_state_hooks(std::nullopt);
    set_update_state({});
    DOCKER = false;
    SNAP = false;
    config::set_import_thread();
    set_signal("");
    set_http_root("");
    RoutesTest::TearDown();
  }

  web::Response post(const std::string& route, const std::string& query = "") {
    return call(route, query, std::nullopt, "POST");
  }
  std::string stored(const char* key) { return CONFIG->get_str(key); }
  // The configuration as it is on disk, where stored() reads the values in memory. Tests compare
  // both to tell a changed setting from a written one.
  std::string file_text() { return read_file(CONFIG->filename()); }

  // Atomic because the regroup hook reads and writes its members from a thread other than the
  // test's.
  std::atomic<int> checks{0};
  std::atomic<int> regroups{0};
  std::atomic<bool> release_regroup{false};
};

TEST_F(StateRoutesTest, StatePagesArePostOnlyAndSetTheirSignal) {
  struct Case {
    const char* route;
    const char* query;
    const char* signal;
    std::string title;
    int timer;
  };
  // restart_import_config expects an empty signal because no import is held here; it still shows
  // its page. The checkout entry names a remote and branch that differ from the baseline,
  // otherwise it would redirect instead of switching.
  const std::vector<Case> cases = {
      {"shutdown", "", "shutdown", "Shutting Down", 15},
      {"restart", "", "restart", "Restarting", 30},
      {"update", "", "update", "Updating", 120},
      {"checkout_git_branch", "git_remote=upstream&git_branch=nightly", "checkout", "Switching Git Branches", 120},
      {"reset_git_install", "", "reset", "Resetting to " + std::string(common::RELEASE), 120},
      {"restart_import_config", "", "", "Importing a Config", 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    set_signal("");
    // The GET carries the same query as the POST after it, so the 405 and the empty signal come
    // from the method alone.
    const auto get = call(c.route, c.query);
    EXPECT_EQ(get.status, 405) << get.body;
    EXPECT_EQ(get_signal(), "");

    const auto res = post(c.route, c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(get_signal(), c.signal);
    // The page's values in a fixed order, up to the quote, which varies. For restart this gives
    // "shutdown|signal=[restart]|title=[Restarting]|message=[Restarting]|timer=[30]|root=[/]|quote=[".
    const std::string shown = std::string("shutdown|signal=[") + c.signal + "]|title=[" + c.title + "]|message=[" +
                              c.title + "]|timer=[" + std::to_string(c.timer) + "]|root=[/]|quote=[";
    EXPECT_TRUE(res.body.starts_with(shown)) << res.body;
    // One of the film quotes, as the template escapes it.
    std::string quote = res.body.substr(shown.size(), res.body.rfind(']') - shown.size());
    // &amp; has to be last: an escaped "&amp;lt;" must become the text "&lt;", and replacing &amp;
    // first would let the &lt; step turn it into "<". Each search resumes behind the inserted
    // text, so a replacement is not scanned again. The quote was cut at the last "]" of the body,
    // so a bracket inside it does no harm.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"&apos;", "'"}, {"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
      for (auto at = quote.find(from); at != std::string::npos; at = quote.find(from, at + to.size()))
        quote.replace(at, from.size(), to);
    const auto& quotes = web::film_quotes();
    EXPECT_NE(std::find(quotes.begin(), quotes.end(), quote), quotes.end()) << quote;
  }
  // The update marks the change log for the next start; the switch stores
  // the branch it switches to.
  EXPECT_EQ(CONFIG->get_int("UPDATE_SHOW_CHANGELOG"), 1);
  EXPECT_EQ(stored("GIT_REMOTE"), "upstream");
  EXPECT_EQ(stored("GIT_BRANCH"), "nightly");
  // The branch must also have reached the file, since the process that starts after the switch
  // reads its settings from there.
  EXPECT_NE(file_text().find("nightly"), std::string::npos);
}

TEST_F(StateRoutesTest, PageValuesOfTheStatePage) {
  // Created before the request so that it is there to record the values the page is rendered with.
  test::PageValues pages;
  ASSERT_EQ(post("restart").status, 200);
  const Json recorded = pages.last();
  // The quote differs from run to run, so the recorded text is swapped for a fixed placeholder
  // before the comparison.
  test::expect_page_golden("restart", "page", recorded, {{json::str(recorded["values"], "quote"), "{quote}"}});
}

// The page is rendered before the signal is set. With the order reversed, the program would go
// down although the user got an error instead of the page.
TEST_F(StateRoutesTest, APageThatCannotRenderSetsNoSignal) {
  fs::remove(fs::path(tmp.str()) / "data" / "interfaces" / "default" / "shutdown.html");
  // Templates already loaded are dropped, so the removed file is really missed at the next render.
  web::reset_templates();
  const auto res = post("shutdown");
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_EQ(get_signal(), "");
}

// The configured root is brought to one form: a single slash at each end, with empty or slash-only
// settings giving "/". "kestrune" becomes "/kestrune/" and "/a/b//" becomes "/a/b/".
TEST_F(StateRoutesTest, NewWebRootOfThePage) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"/", "/"}, {"///", "/"}, {"kestrune", "/kestrune/"}, {"/kestrune/", "/kestrune/"},
      {"/a/b//", "/a/b/"}};
  for (const auto& [setting, root] : cases) {
    CONFIG->set_setting("HTTP_ROOT", setting);
    EXPECT_EQ(sc::new_http_root(), root) << setting;
  }
  // The page says where the program will be, not where it is now.
  CONFIG->set_setting("HTTP_ROOT", "/moved");
  // The running root is still "/" from SetUp, so "/moved/" can only come from the changed setting.
  const auto res = post("restart");
  EXPECT_NE(res.body.find("|root=[/moved/]|"), std::string::npos) << res.body;
}

TEST_F(StateRoutesTest, StateChangesThatGoHomeOrAreRefused) {
  struct Case {
    const char* name;
    const char* route;
    const char* query;
    // Runs after the flags, the signal and the change log setting are reset, and prepares what
    // this one case needs.
    std::function<void()> before;
    int status;
    const char* log;  // a line the refusal logs
  };
  // 303 is for requests with nothing to do here, 400 for input that is refused. "%3D" decodes to
  // "=", so that remote arrives as "--upload-pack=x"; like "-bad", it would read as an option on a
  // git command line. The last case leaves out git_remote altogether.
  const std::vector<Case> cases = {
      {"update in a container", "update", "", [] { DOCKER = true; }, 303, nullptr},
      {"update in a snap", "update", "", [] { SNAP = true; }, 303, nullptr},
      {"the current branch", "checkout_git_branch", "git_remote=origin&git_branch=master", [] {}, 303,
       "Already on the master branch"},
      {"a branch git refuses", "checkout_git_branch", "git_remote=origin&git_branch=-bad", [] {}, 400,
       "not a valid branch name"},
      {"a branch with a double dot", "checkout_git_branch", "git_remote=origin&git_branch=a..b", [] {}, 400,
       "not a valid branch name"},
      {"a remote git does not list", "checkout_git_branch", "git_remote=elsewhere&git_branch=nightly", [] {}, 400,
       "git does not list it"},
      {"a remote that is an option", "checkout_git_branch", "git_remote=--upload-pack%3Dx&git_branch=nightly", [] {},
       400, "git does not list it"},
      {"no remote", "checkout_git_branch", "git_branch=nightly", [] {}, 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DOCKER = false;
    SNAP = false;
    set_signal("");
    CONFIG->set_setting("UPDATE_SHOW_CHANGELOG", 0);
    c.before();
    // Taken after the case's preparation and right before the request, so that any difference
    // later is the route's doing.
    const std::string file_before = file_text();
    const auto res = post(c.route, c.query);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 303) {
      EXPECT_EQ(web::header_value(res.headers, "Location"), "/home");
    }
    // Whether redirected or refused, the request leaves no trace: no signal, the same remote and
    // branch, no change log mark and a file identical to the one before.
    EXPECT_EQ(get_signal(), "");
    EXPECT_EQ(stored("GIT_REMOTE"), "origin");
    EXPECT_EQ(stored("GIT_BRANCH"), "master");
    EXPECT_EQ(CONFIG->get_int("UPDATE_SHOW_CHANGELOG"), 0);
    EXPECT_EQ(file_text(), file_before);
    if (c.log) {
      EXPECT_NE(read_file(tmp.file("logs/kestrune.log")).find(c.log), std::string::npos);
    }
  }
}

TEST_F(StateRoutesTest, RestartAfterImportStartsTheHeldImportOnce) {
  // Nothing held: the page, no signal.
  auto res = post("restart_import_config");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("|timer=[15]|"), std::string::npos);
  EXPECT_EQ(get_signal(), "");

  // A held import of a file that sets one setting.
  const std::string imported = tmp.file("imported.ini");
  {
    // The inner scope ends this Config before the import opens the same file.
    Config source(imported);
    source.set_setting("DATE_FORMAT", "DD/MM/YYYY");
    ASSERT_TRUE(source.write());
  }
  // From here an import is held but not running; the next restart_import_config starts it.
  ASSERT_TRUE(config::set_import_thread(imported, false));
  res = post("restart_import_config");
  ASSERT_EQ(res.status, 200) << res.body;
  // The second request finds the import already taken. It gets the same page but must not start
  // another run, which the count of log lines below confirms.
  res = post("restart_import_config");
  ASSERT_EQ(res.status, 200) << res.body;
  // The import runs in the background and raises the restart signal once it is through, so the
  // test polls for it, for at most 2000 × 5 ms = 10 s.
  for (int i = 0; i < 2000 && get_signal().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(get_signal(), "restart");
  EXPECT_EQ(stored("DATE_FORMAT"), "DD/MM/YYYY");
  const std::string log = read_file(tmp.file("logs/kestrune.log"));
  std::size_t imports = 0;
  for (auto at = log.find("Kestrune config import complete."); at != std::string::npos;
       at = log.find("Kestrune config import complete.", at + 1))
    ++imports;
  EXPECT_EQ(imports, 1u);
  // Starting the import also gives up the hold, which leaves room for a later one.
  EXPECT_FALSE(config::import_thread_held());
}

TEST_F(StateRoutesTest, UpdateCheckAnswers) {
  CURRENT_VERSION = "aaaa111";
  struct Case {
    const char* name;
    // Filled by position: install type, latest version, commits behind, latest release, and the
    // kind of update.
    UpdateState state;
    Json web;  // the route's answer
  };
  const std::string repo = service_urls::base(Service::code_hosting_web) + "/Kestrune/Kestrune";
  // The release and commit cases differ only in the last field of the state, which alone picks the
  // answer: "release" links to the release tag, "commit" to a comparison of aaaa111 with bbbb222.
  // An absent commit count gives the unknown-version error, with update null rather than false.
  const std::vector<Case> cases = {
      {"unknown version",
       {"git", "", std::nullopt, "", ""},
       {{"result", "error"}, {"update", nullptr}, {"message", "You are running an unknown version of Kestrune."}}},
      {"release",
       {"git", "bbbb222", 3, "v9.9.9", "release"},
       {{"result", "success"},
        {"update", true},
        {"release", true},
        {"message", "A new release (v9.9.9) of Kestrune is available."},
        {"current_release", std::string(common::RELEASE)},
        {"latest_release", "v9.9.9"},
        {"release_url", repo + "/releases/tag/v9.9.9"}}},
      {"commit",
       {"git", "bbbb222", 3, "v9.9.9", "commit"},
       {{"result", "success"},
        {"update", true},
        {"release", false},
        {"message", "A newer version of Kestrune is available."},
        {"current_version", "aaaa111"},
        {"latest_version", "bbbb222"},
        {"commits_behind", 3},
        {"compare_url", repo + "/compare/aaaa111...bbbb222"}}},
      {"up to date",
       {"git", "aaaa111", 0, "", "false"},
       {{"result", "success"}, {"update", false}, {"message", "Kestrune is up to date."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_update_state(c.state);
    // The counter runs on across the cases, so each is measured from its own start: one request,
    // one check.
    const int before = checks;
    const auto res = call("update_check");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(body_of(res), c.web);
    EXPECT_EQ(checks, before + 1);
  }

  // Under the API: result and message in the envelope, the rest the data.
  set_update_state({"git", "aaaa111", 0, "", "false"});
  const auto [status, response] = api("update_check");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(response["result"], "success");
  EXPECT_EQ(response["message"], "Kestrune is up to date.");
  EXPECT_EQ(response["data"], (Json{{"update", false}}));

  // A container install says so.
  DOCKER = true;
  set_update_state({"docker", "aaaa111", 0, "", "false"});
  // The cases above compare the complete answer and contain no install_type, so the key appears
  // for this kind of install only.
  EXPECT_EQ(body_of(call("update_check"))["install_type"], "docker");
  // TearDown does not reset this global, so the test does.
  CURRENT_VERSION.clear();
}

TEST_F(StateRoutesTest, ChangelogSinceThePreviousReleaseAndTheShownFlag) {
  // Newest section first, with one distinct word in each, so a search for that word shows whether
  // the section was included.
  write_file(tmp.file("CHANGELOG.md"),
             "# Changelog\n\n## v3.0.0 (2026-03-01)\n* Third\n\n## v2.0.0 (2026-02-01)\n* Second\n\n"
             "## v1.0.0 (2026-01-01)\n* First\n");
  const std::string saved_prev = PREV_RELEASE;
  const auto body = [&](const std::string& query) {
    const auto res = call("get_changelog", query);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  };

  // A fresh install (previous release = the running one): the newest section.
  PREV_RELEASE = std::string(common::RELEASE);
  // Nothing lies between the two releases here, so the route falls back to the top section,
  // v3.0.0, instead of an empty list.
  std::string text = body("since_prev_release=true");
  EXPECT_NE(text.find("Third"), std::string::npos) << text;
  EXPECT_EQ(text.find("Second"), std::string::npos) << text;
  // After an update from v1.0.0: everything since.
  PREV_RELEASE = "v1.0.0";
  // The previous release itself is left out: from v1.0.0 the answer holds v3.0.0 and v2.0.0.
  text = body("since_prev_release=true");
  EXPECT_NE(text.find("Third"), std::string::npos) << text;
  EXPECT_NE(text.find("Second"), std::string::npos) << text;
  EXPECT_EQ(text.find("First"), std::string::npos) << text;
  text = body("");
  EXPECT_NE(text.find("First"), std::string::npos) << text;
  PREV_RELEASE = saved_prev;

  // "Shown" is written on a POST only.
  CONFIG->set_setting("UPDATE_SHOW_CHANGELOG", 1);
  // Writes the 1 to disk first. The 0 read back from the file at the end then proves that the POST
  // saved it and did not just change memory.
  ASSERT_TRUE(CONFIG->write());
  body("update_shown=true");
  EXPECT_EQ(CONFIG->get_int("UPDATE_SHOW_CHANGELOG"), 1);
  const auto res = call("get_changelog", "update_shown=true", std::nullopt, "POST");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(CONFIG->get_int("UPDATE_SHOW_CHANGELOG"), 0);
  EXPECT_EQ(Config(CONFIG->filename()).get_int("UPDATE_SHOW_CHANGELOG"), 0);
}

TEST_F(StateRoutesTest, OneRegroupingAtATime) {
  EXPECT_EQ(call("regroup_history").status, 405);
  auto res = post("regroup_history");
  EXPECT_EQ(body_of(res),
            (Json{{"result", "success"},
                  {"message", "Regrouping play history started. Check the logs to monitor any problems."}}));
  // The answer can arrive before the worker has entered the hook. Waiting for the count, at most
  // 2000 × 2 ms = 4 s, makes sure the first regrouping is under way and already counted.
  for (int i = 0; i < 2000 && regroups == 0; ++i) std::this_thread::sleep_for(2ms);
  // While it runs, on the web and under the API.
  res = post("regroup_history");
  EXPECT_EQ(body_of(res), (Json{{"result", "error"}, {"message", "Regrouping is already running."}}));
  // The same refusal in two forms: the web route reports it in the body, the API also turns it
  // into status 400.
  const auto [status, response] = api("regroup_history");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(response["message"], "Regrouping is already running.");
  // Still one: neither refused request reached the hook.
  EXPECT_EQ(regroups, 1);
  // Once it has ended another may start.
  release_regroup = true;
  // Setting the flag only lets the hook return. A new request before the run has fully ended could
  // still be refused. The flag stays true, so the second run passes straight through.
  ASSERT_TRUE(sc::wait_for_regroup(10000));
  res = post("regroup_history");
  EXPECT_EQ(body_of(res)["result"], "success");
  ASSERT_TRUE(sc::wait_for_regroup(10000));
  EXPECT_EQ(regroups, 2);
}

TEST_F(StateRoutesTest, FlushesEmptyTheirTableOrSayTheyFailed) {
  MonitorDatabase db;
  // One row in each table, so the counts below can only be 1 (kept) or 0 (flushed).
  ASSERT_TRUE(db.action("INSERT INTO sessions (session_key, rating_key) VALUES (1, 100)"));
  ASSERT_TRUE(db.action("INSERT INTO recently_added (rating_key, added_at) VALUES (100, 1)"));
  struct Case {
    const char* route;
    const char* table;
    const char* done;
    const char* failed;
  };
  const std::vector<Case> cases = {
      {"delete_temp_sessions", "sessions", "Temporary sessions flushed.", "Flush sessions failed."},
      {"delete_recently_added", "recently_added", "Recently added flushed.", "Flush recently added failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    EXPECT_EQ(call(c.route).status, 405);
    EXPECT_EQ(db.select_single(std::string("SELECT COUNT(*) AS n FROM ") + c.table).at("n"), 1);

    // Makes opening the database fail for the request that follows, which must then report the
    // failure and keep the row.
    database::set_open_fault([](const std::string&) { return 10; });  // SQLITE_IOERR
    auto res = post(c.route);
    // Removed before the count, which needs a working database itself, and before the second
    // request, which is expected to succeed.
    database::set_open_fault(nullptr);
    EXPECT_EQ(body_of(res), (Json{{"result", "error"}, {"message", c.failed}}));
    EXPECT_EQ(db.select_single(std::string("SELECT COUNT(*) AS n FROM ") + c.table).at("n"), 1);

    res = post(c.route);
    EXPECT_EQ(body_of(res), (Json{{"result", "success"}, {"message", c.done}}));
    EXPECT_EQ(db.select_single(std::string("SELECT COUNT(*) AS n FROM ") + c.table).at("n"), 0);
  }
}

}  // namespace
}  // namespace vornix::test
