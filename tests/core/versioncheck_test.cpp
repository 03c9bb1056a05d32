/*
 * Runs the update code against temporary folders, a scripted HTTP server and real git
 * repositories, then compares log lines, update state, commits and file bytes with the expected
 * ones. The base fixture points the process-wide paths, settings and service addresses into a
 * temporary folder before a test and puts them back after it, so derived fixtures must call its
 * SetUp first and its TearDown last. Those add a bare remote with a clone as the program folder, a
 * real child process as the running program, or a signed archive to download. Programs and build
 * scripts are mainly small shell scripts that print a version, so the bytes of a program tell
 * which one is installed.
 */
#include "vornix/core/versioncheck.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "fakes/http_fake.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/versioncheck_internal.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;
namespace vc = versioncheck;
using test::FakeResponse;
using test::HttpFake;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

// Forty hex digits, the length of a SHA-1 commit name, so both pass where the check demands a
// commit hash. An answer that is no hash ends the check before the comparison request, as the test
// of the repository names shows.
const std::string kOld = "1111111111111111111111111111111111111111";
const std::string kNew = "2222222222222222222222222222222222222222";

// Returned by value, so a test can still change the answer before scripting it, as the slow answer
// with its delay does.
FakeResponse json_answer(const Json& body, int status = 200) {
  return {status, body.dump(), "application/json", {}, {}};
}

// Runs git for a test repository, with an identity of its own.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  // Each -c holds for this one call and wins over the config files of the machine. Commits need a
  // name and an address, signing would ask for a key, and a new repository must start on master,
  // because the tests push and pull that name.
  std::vector<std::string> argv{"git",
                                "-c",
                                "user.name=Test",
                                "-c",
                                "user.email=test@example.invalid",
                                "-c",
                                "commit.gpgsign=false",
                                "-c",
                                "init.defaultBranch=master",
                                "-c",
                                "advice.detachedHead=false"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = vc::run_process(argv, dir, 60s);
  // An EXPECT, because an ASSERT needs a function that returns void. A failing git marks the test
  // as failed, and the caller goes on with whatever git printed.
  EXPECT_EQ(r.exit_code, 0) << "git failed: " << r.output;
  return r.output;
}

// Cuts line ends from the end alone: git's "abc\n" becomes "abc" and then compares equal to a
// plain hash, while blanks and inner line ends stay.
std::string strip(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The mode is replaced, not added to, so the file ends up as 0700 whatever it had before. The test
// that checks that the mode is kept therefore sets 0755 itself afterwards.
void make_executable(const std::string& path, const std::string& script) {
  write_file(path, script);
  fs::permissions(path, fs::perms::owner_all);
}

// Every file below `dir` (links as "-> target") with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& dir, const std::vector<std::string>& skip = {}) {
  // The map is ordered by relative path, so two snapshots compare equal whatever order the file
  // system lists its entries in, and a changed, added or missing file makes them differ.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error code a missing folder gives an empty map and an error on the way ends the walk,
  // where the plain overloads would throw.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto rel = it->path().lexically_relative(dir).generic_string();
    // A prefix test on the relative path: "update-build" drops that folder and also
    // "update-build/objects/a.o". The walk still enters a skipped folder, but what lies in it has
    // the same prefix and is dropped too.
    if (std::any_of(skip.begin(), skip.end(), [&](const auto& s) { return rel.starts_with(s); })) continue;
    // Asked before the file test, because is_regular_file follows links and would record a link to
    // a file as the file's bytes instead of its target.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = read_file(it->path().string());
    } else {
      // The slash keeps an empty folder visible in the snapshot and tells a folder from an empty
      // file of the same name.
      out[rel + "/"] = "";
    }
  }
  return out;
}

// Gives each test its own program, data, log and cache folder below one temporary folder. The
// globals that name them outlive a test, so SetUp saves seven of them for TearDown, and the other
// shared settings go back to fixed values there.
class VersionCheckTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // Saved before the first of them is overwritten. The order must match the std::tie in
    // TearDown: all seven are strings, so two swapped names would still compile and put a path
    // into the wrong global.
    saved_ = {PROG_DIR, DATA_DIR, FULL_PATH, CONFIG_FILE, DB_FILE, CURRENT_VERSION, PREV_RELEASE};
    prog = tmp.path() / "prog";
    data = tmp.path() / "data";
    fs::create_directories(prog);
    fs::create_directories(data);
    fs::create_directories(tmp.path() / "logs");
    fs::create_directories(tmp.path() / "cache");
    PROG_DIR = prog.string();
    DATA_DIR = data.string();
    CONFIG_FILE = (data / "config.ini").string();
    DB_FILE = (data / "kestrune.db").string();
    CURRENT_VERSION = kOld;
    CONFIG = std::make_unique<Config>(CONFIG_FILE);
    CONFIG->process_kwargs(Json{{"CACHE_DIR", tmp.file("cache")},
                                {"LOG_DIR", tmp.file("logs")},
                                {"GIT_BRANCH", "master"},
                                {"GIT_REMOTE", "origin"},
                                {"VERIFY_SSL_CERT", 0}});
    // Comes after the log folder is made. Many tests judge by log lines, which log_text() reads
    // from this folder, so a logger that does not start ends the test here instead of failing it
    // later for another reason.
    ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
    // Both addresses lead to the same server, so API calls and archive downloads land in one
    // request list and one count.
    service_urls::set_base(Service::code_hosting_api, fake.url());
    service_urls::set_base(Service::code_hosting_web, fake.url());
    // State and queue belong to the process, not to the fixture. What an earlier test left in them
    // would count as a result of this one.
    set_update_state({});
    drain_queue();
  }
  void TearDown() override {
    logger::initLogger(true, "", false);
    // Writes the saved values back through references, in the order in which SetUp stored them.
    std::tie(PROG_DIR, DATA_DIR, FULL_PATH, CONFIG_FILE, DB_FILE, CURRENT_VERSION, PREV_RELEASE) = saved_;
    CONFIG.reset();
    DOCKER = false;
    SNAP = false;
    FROZEN = false;
    service_urls::reset();
    vc::set_build_recipe(std::nullopt);
    vc::set_signing_key(std::nullopt);
    vc::set_auto_update_action(nullptr);
    set_update_state({});
    drain_queue();
    // The cache test installs a clock that moves by hand; without this line later tests in the
    // same process would run on it.
    clock::reset_clock();
  }

  static std::vector<Json> drain_queue() {
    std::vector<Json> items;
    std::optional<Json> item;
    // try_get reports whether an entry was taken, and the entry itself may be empty. Such an entry
    // is removed from the queue but not returned, so the size of the result counts real events.
    while (NOTIFY_QUEUE.try_get(item))
      if (item) items.push_back(*item);
    return items;
  }

  // Reads the log from the start of the test. A loop over cases that needs the lines of the
  // current case notes the size first and searches from there, since a line of an earlier case
  // would match as well.
  std::string log_text() const { return read_file(tmp.file("logs") + "/" + logger::FILENAME); }
  bool logged(const std::string& text) const { return log_text().find(text) != std::string::npos; }

  // A running program that answers v2.18.1, and a build that runs the
  // sources' own build.sh (which makes the new program in the staging folder).
  void install_program(const std::string& type) {
    // Lies outside the program folder, so replacing the program and changing the sources can be
    // checked apart from each other. Tests that want the program inside the checkout set FULL_PATH
    // again.
    FULL_PATH = tmp.file("bin/Kestrune");
    fs::create_directories(tmp.path() / "bin");
    make_executable(FULL_PATH, "#!/bin/sh\necho v2.18.1\n");
    vc::BuildRecipe recipe;
    recipe.tools = {"/bin/sh"};
    // The words in braces are filled in by the update code. The script therefore gets the staging
    // folder as $1 and has to leave the program there under the name given in `binary`.
    recipe.steps = {{"/bin/sh", "{source}/build.sh", "{staging}"}};
    recipe.binary = "Kestrune";
    recipe.timeout = 60s;
    vc::set_build_recipe(recipe);
    set_install_type(type);
  }

  // Reads the whole state, changes one field and writes it back, so what a test set before, such
  // as the latest version, is kept.
  void set_install_type(const std::string& type) {
    auto s = get_update_state();
    s.install_type = type;
    set_update_state(s);
  }

  // The three answers of a check: latest commit, comparison, releases.
  void script_service(const Json& version, const Json& compare, const Json& releases, int compare_status = 200,
                      const std::string& branch = "master") {
    // The comparison path runs from kOld to the sha in `version`, so these answers fit a check
    // made while CURRENT_VERSION is kOld. Tests with another installed commit script their paths
    // themselves.
    fake.on("GET", "/repos/Kestrune/Kestrune/commits/" + branch, json_answer(version));
    fake.on("GET", "/repos/Kestrune/Kestrune/compare/" + kOld + "..." + json::str(version, "sha"),
            json_answer(compare, compare_status));
    fake.on("GET", "/repos/Kestrune/Kestrune/releases", json_answer(releases));
  }

  // Google Test makes a new fixture object for each test, so scripted answers and the request
  // count start afresh and tests can compare absolute counts.
  HttpFake fake;
  fs::path prog, data;

 private:
  std::tuple<std::string, std::string, std::string, std::string, std::string, std::string, std::string> saved_;
};

// ---- Update check -------------------------------------------------------

Json commits(int n, const std::vector<int>& skip_ci) {
  // Numbers the commits from 1 and gives number i a sha of forty times the letter 'a' + i: number
  // 1 is all 'b', number 3 all 'd'. Up to number 5 the letter is a hex digit. The numbers listed
  // in skip_ci get a message with the [skip ci] mark.
  Json list = Json::array();
  for (int i = 1; i <= n; ++i) {
    const bool skip = std::find(skip_ci.begin(), skip_ci.end(), i) != skip_ci.end();
    list.push_back(Json{{"sha", std::string(40, static_cast<char>('a' + i))},
                        {"commit", {{"message", skip ? "Bump [skip ci]" : "Change " + std::to_string(i)}}}});
  }
  return list;
}

// The default target is no commit of the tests. Passing kOld instead makes a release that was
// built from the installed commit, which the check must not offer as an update.
Json release(const std::string& tag, bool prerelease, const std::string& target = "main-commit") {
  return Json{{"tag_name", tag}, {"prerelease", prerelease}, {"target_commitish", target}, {"html_url", "u"}};
}

// One row of the table below. The fields down to `releases` are input, those from `log` on are the
// expected result. Rows are filled by position, so a new field has to be added at the same place
// in each row.
struct CheckCase {
  std::string name;
  std::string branch = "master";
  bool docker = false;
  std::string current = kOld;
  Json version;  // the latest commit answer
  Json compare;
  int compare_status = 200;
  Json releases;
  std::string log;  // a line the check must log
  // Compared with commits_behind.value_or(-1), so a 0 here demands a count that was set to 0 and
  // does not accept a missing one.
  int behind;
  std::string latest_version;
  std::string latest_release;
  std::string available;
};

TEST_F(VersionCheckTest, CheckSetsTheUpdateStateByTheServiceAnswers) {
  // The nightly stands first, so the result shows which releases a branch admits: beta passes over
  // it and takes v2.18.2-beta, while nightly takes it.
  const Json two_releases = Json::array({release("v2.19.0-nightly", true), release("v2.18.2-beta", true)});
  // In the container row the service reports 5 commits, of which 4 and 5 carry [skip ci]. That
  // leaves 3 behind, and the latest version becomes commit 3, forty times 'd', instead of the kNew
  // answered for the branch. In the last row the newest release targets kOld, the installed
  // commit, so the result is up to date with 0 behind although the comparison says 3.
  const std::vector<CheckCase> cases = {
      {"comparison answered 404",
       "master",
       false,
       kOld,
       {{"sha", kNew}},
       {{"message", "Not Found"}},
       404,
       two_releases,
       "Cannot compare versions. Are you running a local development version?",
       0,
       kNew,
       "",
       "false"},
      {"beta takes the first release that is no nightly",
       "beta",
       false,
       kOld,
       {{"sha", kNew}},
       {{"ahead_by", 4}, {"commits", commits(4, {})}},
       200,
       two_releases,
       "New version is available. You are 4 commits behind",
       4,
       kNew,
       "v2.18.2-beta",
       "release"},
      {"master takes the first full release",
       "master",
       false,
       kOld,
       {{"sha", kNew}},
       {{"ahead_by", 2}, {"commits", commits(2, {})}},
       200,
       Json::array({release("v2.19.0-beta", true), release("v2.18.1", false), release("v2.18.0", false)}),
       "New version is available. You are 2 commits behind",
       2,
       kNew,
       "v2.18.1",
       "commit"},
      {"nightly container skips [skip ci] commits",
       "nightly",
       true,
       kOld,
       {{"sha", kNew}},
       {{"ahead_by", 5}, {"commits", commits(5, {4, 5})}},
       200,
       two_releases,
       "Docker container 3 commits behind",
       3,
       std::string(40, 'd'),
       "v2.19.0-nightly",
       "release"},
      {"latest commit installed",
       "master",
       false,
       kOld,
       {{"sha", kOld}},
       Json::object(),
       200,
       two_releases,
       "Kestrune is up to date",
       0,
       kOld,
       "",
       "false"},
      {"unknown installed version",
       "master",
       false,
       "",
       {{"sha", kNew}},
       Json::object(),
       200,
       two_releases,
       "You are running an unknown version of Kestrune. Run the updater to identify your version",
       0,
       kNew,
       "",
       ""},
      {"release built from the installed commit",
       "master",
       false,
       kOld,
       {{"sha", kNew}},
       {{"ahead_by", 3}, {"commits", commits(3, {})}},
       200,
       Json::array({release("v2.18.2", false, kOld)}),
       "Kestrune is up to date",
       0,
       kNew,
       "v2.18.2",
       "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CONFIG->set_setting("GIT_BRANCH", c.branch);
    DOCKER = c.docker;
    CURRENT_VERSION = c.current;
    // Scripted here and not by script_service, because the comparison path starts at the installed
    // version, which differs between rows and is empty in one of them.
    fake.on("GET", "/repos/Kestrune/Kestrune/commits/" + c.branch, json_answer(c.version));
    fake.on("GET", "/repos/Kestrune/Kestrune/compare/" + c.current + "..." + json::str(c.version, "sha"),
            json_answer(c.compare, c.compare_status));
    fake.on("GET", "/repos/Kestrune/Kestrune/releases", json_answer(c.releases));
    // Two rows expect "Kestrune is up to date", so a search in the whole log could find the line
    // of an earlier row. Searching from this offset judges the current row alone.
    const auto log_before = log_text().size();

    vc::check_update();

    const auto s = get_update_state();
    EXPECT_NE(log_text().substr(log_before).find(c.log), std::string::npos) << log_text().substr(log_before);
    EXPECT_EQ(s.commits_behind.value_or(-1), c.behind);
    EXPECT_EQ(s.latest_version, c.latest_version);
    EXPECT_EQ(s.latest_release, c.latest_release);
    EXPECT_EQ(s.update_available, c.available);
    // Clears the result, so that a later row whose check sets nothing cannot pass on the values of
    // this one.
    set_update_state({});
  }
}

TEST_F(VersionCheckTest, TheTokenGoesWithCommitAndCompareButNotWithReleases) {
  CONFIG->set_setting("GIT_TOKEN", "secret-token-123");
  script_service({{"sha", kNew}}, {{"ahead_by", 1}, {"commits", commits(1, {})}},
                 Json::array({release("v2.19.0", false)}));
  vc::check_update();
  const auto requests = fake.requests();
  // Has to be an ASSERT: with fewer requests the indexing below would read past the end of the
  // list. The order is that of the check, first the commit, then the comparison, then the
  // releases.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Authorization"), "token secret-token-123");
  EXPECT_EQ(requests[1].header("Authorization"), "token secret-token-123");
  EXPECT_FALSE(requests[2].has_header("Authorization"));
}

TEST_F(VersionCheckTest, HostileRepositoryNamesMakeNoRequest) {
  CONFIG->set_setting("GIT_TOKEN", "secret-token-123");
  script_service({{"sha", kNew}}, {{"ahead_by", 1}, {"commits", commits(1, {})}},
                 Json::array({release("v2.19.0", false)}));
  // These values become part of a request path or of a git command line. "../../etc" would climb
  // out of the repository's path, "r?x=1" would turn the rest of the path into a query, and git
  // would read a name with a leading dash as an option.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GIT_BRANCH", "../../etc"},
      {"GIT_BRANCH", "-x"},
      {"GIT_USER", "../x"},
      {"GIT_USER", "a/b"},
      {"GIT_REPO", ".."},
      {"GIT_REPO", "r?x=1"},
      {"GIT_REMOTE", "--upload-pack=touch x"},
  };
  for (const auto& [key, name] : cases) {
    SCOPED_TRACE(key + " " + name);
    // Puts all four names back to good values before one is spoiled, so each case has a single bad
    // name and the refusal can be traced to it.
    CONFIG->process_kwargs(
        Json{{"GIT_BRANCH", "master"}, {"GIT_REMOTE", "origin"}, {"GIT_USER", "Kestrune"}, {"GIT_REPO", "Kestrune"}});
    CONFIG->set_setting(key, name);
    const auto before = log_text().size();
    vc::check_update();
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_NE(log_text().substr(before).find("Refusing the git"), std::string::npos);
    EXPECT_EQ(get_update_state().commits_behind.value_or(-1), 0);
  }
  // A service answer that is no commit hash does not reach the next path either.
  CONFIG->process_kwargs(
      Json{{"GIT_BRANCH", "master"}, {"GIT_REMOTE", "origin"}, {"GIT_USER", "Kestrune"}, {"GIT_REPO", "Kestrune"}});
  fake.on("GET", "/repos/Kestrune/Kestrune/commits/master", json_answer({{"sha", "../../../user"}}));
  vc::check_update();
  // The branch name is good this time, so the commit request goes out and the count rises from 0
  // to 1. A count of 2 would mean that the answered text had been put into the comparison path.
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(VersionCheckTest, FailedRequestsStopTheCheckWithTheirWarning) {
  struct Case {
    std::string name;
    bool version_ok, compare_ok, releases_ok;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"no latest commit", false, true, true,
       "Could not get the latest version from GitHub. Are you running a local development version?"},
      {"no comparison", true, false, true, "Could not get commits behind from GitHub."},
      {"no releases", true, true, false, "Could not get releases from GitHub."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case. On a shared one the answer scripted for an earlier case would
    // still be there when a case means to leave it out.
    HttpFake service;
    service_urls::set_base(Service::code_hosting_api, service.url());
    if (c.version_ok) service.on("GET", "/repos/Kestrune/Kestrune/commits/master", json_answer({{"sha", kNew}}));
    // A list where an object belongs is no answer either.
    if (c.compare_ok)
      service.on("GET", "/repos/Kestrune/Kestrune/compare/" + kOld + "..." + kNew,
                 json_answer({{"ahead_by", 2}, {"commits", commits(2, {})}}));
    else
      service.on("GET", "/repos/Kestrune/Kestrune/compare/" + kOld + "..." + kNew, json_answer(Json::array()));
    if (c.releases_ok)
      service.on("GET", "/repos/Kestrune/Kestrune/releases", json_answer(Json::array({release("v3", false)})));
    const auto before = log_text().size();
    // The second argument asks for the update event. Even so the queue must stay empty, because a
    // check that stops half-way has nothing complete to announce.
    vc::check_update(false, true);
    EXPECT_NE(log_text().substr(before).find(c.warning), std::string::npos) << log_text().substr(before);
    // The releases are asked last, so when they alone are missing the count of 2 from the
    // comparison already stands. Without a commit or a comparison the count is 0.
    EXPECT_EQ(get_update_state().commits_behind.value_or(-1), c.version_ok && c.compare_ok ? 2 : 0);
    EXPECT_TRUE(drain_queue().empty());
    set_update_state({});
  }
}

TEST_F(VersionCheckTest, TheUpdateEventIsQueuedOnlyWithNotify) {
  const auto rel = release("v2.19.0", false);
  script_service({{"sha", kNew}}, {{"ahead_by", 2}, {"commits", commits(2, {})}}, Json::array({rel}));
  // The first argument marks a call by the scheduler and the second asks for the event. The
  // service answers are the same for both calls, so the second argument alone makes the
  // difference.
  vc::check_update(true, false);
  EXPECT_TRUE(drain_queue().empty());

  vc::check_update(true, true);
  const auto items = drain_queue();
  ASSERT_EQ(items.size(), 1u);
  // Compares the whole event, so an added, renamed or missing key fails the test too. The release
  // goes in as the complete object the service sent, not as its tag.
  EXPECT_EQ(items[0], (Json{{"notify_action", "on_vornixupdate"},
                            {"vornix_download_info", rel},
                            {"vornix_update_commit", kNew},
                            {"vornix_update_behind", 2}}));
}

TEST_F(VersionCheckTest, AutomaticUpdateRunsOnlyFromTheSchedulerOutsideContainers) {
  script_service({{"sha", kNew}}, {{"ahead_by", 2}, {"commits", commits(2, {})}},
                 Json::array({release("v2.19.0", false)}));
  int runs = 0;
  // A counter takes the place of the real action, so the test can count runs without starting an
  // update.
  vc::set_auto_update_action([&] { ++runs; });
  CONFIG->set_setting("VORNIX_AUTO_UPDATE", 1);
  // The setting is on for all three calls. A call that is not from the scheduler leaves the
  // counter at 0, a scheduled one raises it to 1, and the same scheduled call inside a container
  // leaves it at 1.
  vc::check_update(false, false);
  EXPECT_EQ(runs, 0);
  vc::check_update(true, false);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(logged("Running automatic update."));
  DOCKER = true;
  vc::check_update(true, false);
  EXPECT_EQ(runs, 1);
}

TEST_F(VersionCheckTest, TheStartupCheckUsesAFreshCacheOfTheSameReleaseOnly) {
  // Time moves by advance() alone, so the age of the cache is exact: stored at 0 s and read at
  // 3599 s, one second short of the limit of 3600 s.
  auto manual = std::make_shared<clock::ManualClock>();
  clock::set_clock(manual);
  CONFIG->set_setting("CHECK_GITHUB_CACHE_SECONDS", 3600);
  script_service({{"sha", kNew}}, {{"ahead_by", 2}, {"commits", commits(2, {})}},
                 Json::array({release("v2.19.0", false)}));
  vc::check_update(false, false, true);  // nothing cached yet: asks and stores
  ASSERT_EQ(fake.request_count(), 3u);
  const auto first = get_update_state();

  // Clears the state first, so that the values checked below can only come from the cached answers
  // and not from the first check.
  set_update_state({});
  manual->advance(3599s);
  vc::check_update(false, false, true);
  EXPECT_EQ(fake.request_count(), 3u) << "a fresh cache of this release sends no request";
  EXPECT_EQ(get_update_state().commits_behind, first.commits_behind);
  EXPECT_EQ(get_update_state().latest_release, "v2.19.0");

  vc::check_update();  // other callers always ask
  // The cache is still fresh here, but without the third argument it is not consulted, so the
  // three requests are sent again and 3 becomes 6.
  EXPECT_EQ(fake.request_count(), 6u);

  // The cache was written by another release: ignored.
  const auto version_file = tmp.file("cache") + "/github_version.json";
  auto cached = json::parse_or_null(read_file(version_file));
  ASSERT_TRUE(cached.is_object());
  // Each cached answer carries the release that wrote it. Writing another release into one file
  // makes that file alone unusable, so the next check sends one request instead of three and the
  // count goes from 6 to 7.
  EXPECT_EQ(cached["_release_version"], std::string(common::RELEASE));
  cached["_release_version"] = "v2.0.0";
  write_file(version_file, cached.dump());
  vc::check_update(false, false, true);
  EXPECT_EQ(fake.request_count(), 7u) << "only the stale kind is asked again";

  manual->advance(3600s);
  vc::check_update(false, false, true);
  // The version answer was last fetched at 3599 s and the clock now reads 7199 s. Its age is
  // exactly the limit of 3600 s, which already counts as stale, so all three are asked again and 7
  // becomes 10.
  EXPECT_EQ(fake.request_count(), 10u) << "an hour old: every kind is asked again";
}

TEST_F(VersionCheckTest, ASecondCheckWaitsForTheRunningOne) {
  const auto releases = Json::array({release("v2.19.0", false)});
  script_service({{"sha", kNew}}, {{"ahead_by", 2}, {"commits", commits(2, {})}}, releases);
  // The first answer is slow, so a second check that did not wait would ask
  // for the latest commit before the first check compares.
  auto slow = json_answer({{"sha", kNew}});
  slow.delay = 300ms;
  // Takes the place of the quick answer that script_service gave for the same path.
  fake.on("GET", "/repos/Kestrune/Kestrune/commits/master", slow);
  std::thread first([] { vc::check_update(); });
  // The second check may start only once the first is under way, which the arrival of a request
  // proves. The limit of 10 s keeps the loop from running for ever if no request comes.
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (fake.request_count() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  std::thread second([] { vc::check_update(); });
  first.join();
  second.join();
  std::vector<std::string> paths;
  // Keeps the last part of each path: ".../commits/master" becomes "master" and the comparison
  // becomes the two hashes with three dots between them.
  for (const auto& r : fake.requests()) paths.push_back(r.path.substr(r.path.rfind('/') + 1));
  const std::vector<std::string> one_check{"master", kOld + "..." + kNew, "releases"};
  std::vector<std::string> two_checks = one_check;
  two_checks.insert(two_checks.end(), one_check.begin(), one_check.end());
  // Two checks that overlapped would show "master" twice in a row. One after the other they give
  // commit, comparison and releases, and then the same three again.
  EXPECT_EQ(paths, two_checks);
  EXPECT_EQ(get_update_state().update_available, "release");
}

// ---- Installed version and git ------------------------------------------

class GitInstallTest : public VersionCheckTest {
 protected:
  // The order counts. The remote is empty until `upstream` has pushed a first commit, and the
  // program folder is cloned after that, so it has a commit to stand on and git knows
  // origin/master as the branch it follows. The base SetUp made the program folder, so it is
  // removed and git creates it again.
  void SetUp() override {
    VersionCheckTest::SetUp();
    // The bare "remote" sits where the clone address of the code-hosting
    // service points (a reset sets the remote to that address).
    remote = tmp.path() / "hosting" / "Kestrune" / "Kestrune.git";
    service_urls::set_base(Service::code_hosting_web, "file://" + (tmp.path() / "hosting").string());
    upstream = tmp.path() / "upstream";
    fs::create_directories(remote);
    git(remote, {"init", "-q", "--bare"});
    git(tmp.path(), {"clone", "-q", remote.string(), upstream.string()});
    commit_version(upstream, "2.18.1", false);
    git(upstream, {"push", "-q", "origin", "master"});
    fs::remove_all(prog);
    git(tmp.path(), {"clone", "-q", remote.string(), prog.string()});
    old_commit = head(prog);
    // Replaces the kOld of the base fixture by a commit that exists in the repository, so that git
    // can relate the installed version to the pulled one.
    CURRENT_VERSION = old_commit;

    install_program("git");
  }

  static std::string head(const fs::path& dir) { return strip(git(dir, {"rev-parse", "HEAD"})); }

  // A commit of the throw-away project at `version`; its build script makes
  // a program that answers the version (or fails with `broken`).
  void commit_version(const fs::path& dir, const std::string& version, bool broken, const std::string& answers = "") {
    // The script gets the staging folder as $1 and writes a program there that prints one word.
    // For version 2.19.0 its bytes are "#!/bin/sh\necho v2.19.0\n", the text the tests compare
    // with. `answers` replaces the printed word, which makes a program that builds well but
    // disagrees with the version in CMakeLists.txt.
    commit_build(dir, version,
                 broken ? "echo 'error: does not compile'\nexit 1\n"
                        : "mkdir -p \"$1\"\nprintf '#!/bin/sh\\necho " + (answers.empty() ? "v" + version : answers) +
                              "\\n' > \"$1/Kestrune\"\nchmod 755 \"$1/Kestrune\"\n");
  }

  // A commit at `version` whose build runs `build_sh` ($1: the staging folder).
  void commit_build(const fs::path& dir, const std::string& version, const std::string& build_sh) {
    // The version in this line is the one the update expects the new program to answer to
    // --version, with a "v" in front.
    write_file((dir / "CMakeLists.txt").string(), "project(Kestrune VERSION " + version + " LANGUAGES CXX)\n");
    write_file((dir / "build.sh").string(), build_sh);
    git(dir, {"add", "-A"});
    // Without --allow-empty git refuses a commit that changes no file. The reset test needs one:
    // it commits 2.18.1 again with the same build script as the first commit.
    git(dir, {"commit", "-q", "--allow-empty", "-m", "Release " + version});
  }

  // Commits in `upstream` and pushes to the bare repository. The program folder learns of the
  // commit when it pulls or fetches, so a test can compare its state before and after an update.
  void publish_build(const std::string& version, const std::string& build_sh) {
    commit_build(upstream, version, build_sh);
    git(upstream, {"push", "-q", "origin", "master"});
  }

  void publish_version(const std::string& version, bool broken, const std::string& answers = "") {
    commit_version(upstream, version, broken, answers);
    git(upstream, {"push", "-q", "origin", "master"});
  }

  // Data as a git install keeps it, none of it covered by ignore rules.
  void write_data(const fs::path& dir) {
    // Points the globals at `dir` as well, so the update code sees these files as the user's data.
    // Callers pass a folder inside the checkout or the checkout itself, where a clean or a
    // rollback could reach them.
    DATA_DIR = dir.string();
    CONFIG_FILE = (dir / "config.ini").string();
    DB_FILE = (dir / "kestrune.db").string();
    fs::create_directories(dir / "backups");
    fs::create_directories(dir / "logs");
    write_file(CONFIG_FILE, "[General]\nhttp_port = 8181\n");
    // The length is given because the text has a zero byte in it: 15 characters, the zero and two
    // more bytes make 18. Without it the string would end at the zero.
    write_file(DB_FILE, std::string("SQLite format 3\0\x01\x02", 18));
    write_file((dir / "backups" / "kestrune.backup.db").string(), "backup bytes");
    write_file((dir / "logs" / "kestrune.log").string(), "log line\n");
    CONFIG->set_setting("BACKUP_DIR", (dir / "backups").string());
    CONFIG->set_setting("LOG_DIR", (dir / "logs").string());
  }

  fs::path remote, upstream;
  std::string old_commit;
};

TEST_F(GitInstallTest, GetVersionReadsGitAndKeepsAConfiguredBranchWhenAsked) {
  auto v = vc::get_version();
  EXPECT_EQ(get_update_state().install_type, "git");
  EXPECT_EQ(v.current_version, old_commit);
  EXPECT_EQ(v.git_remote, "origin");
  EXPECT_EQ(v.git_branch, "master");

  // Neither "mine" nor "develop" exists in the clone, so these names can come from the settings
  // alone. The commit is still read from git.
  CONFIG->process_kwargs(Json{{"DO_NOT_OVERRIDE_GIT_BRANCH", 1}, {"GIT_BRANCH", "develop"}, {"GIT_REMOTE", "mine"}});
  v = vc::get_version();
  EXPECT_EQ(v.current_version, old_commit);
  EXPECT_EQ(v.git_remote, "mine");
  EXPECT_EQ(v.git_branch, "develop");

  // Without an upstream git has nothing to say: the settings stand in.
  CONFIG->set_setting("DO_NOT_OVERRIDE_GIT_BRANCH", 0);
  git(prog, {"branch", "--unset-upstream"});
  v = vc::get_version();
  // The settings still hold the names of the step before. There they won because of the flag; now
  // the flag is off and they serve as the fallback.
  EXPECT_EQ(v.git_remote, "mine");
  EXPECT_EQ(v.git_branch, "develop");
  EXPECT_TRUE(logged("Could not retrieve remote name from git. Falling back to mine."));
  EXPECT_TRUE(logged("Could not retrieve branch name from git. Falling back to develop."));
}

TEST_F(VersionCheckTest, GetVersionOfOtherInstallsReadsTheVersionFiles) {
  struct Case {
    std::string name;
    bool docker, snap;
    std::optional<std::string> version_txt, branch_txt;
    std::string type, version, branch;
  };
  // The first case has a blank before and a CR LF after the hash, and both are cut off. Without
  // branch.txt the branch comes from the built-in common::BRANCH, and without version.txt the
  // version stays empty. DOCKER and SNAP decide the install type, since none of these folders is a
  // git checkout.
  const std::vector<Case> cases = {
      {"source with both files", false, false, " abc123\r\n", "beta\n", "source", "abc123", "beta"},
      {"container without branch.txt", true, false, "v2.18.1\n", std::nullopt, "docker", "v2.18.1",
       std::string(common::BRANCH)},
      {"snap without version.txt", false, true, std::nullopt, "nightly", "snap", "", "nightly"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DOCKER = c.docker;
    SNAP = c.snap;
    // An earlier case may have written these files. Removing one that does not exist is no error
    // for fs::remove.
    fs::remove(prog / "version.txt");
    fs::remove(prog / "branch.txt");
    if (c.version_txt) write_file((prog / "version.txt").string(), *c.version_txt);
    if (c.branch_txt) write_file((prog / "branch.txt").string(), *c.branch_txt);
    const auto v = vc::get_version();
    EXPECT_EQ(get_update_state().install_type, c.type);
    EXPECT_EQ(v.current_version, c.version);
    EXPECT_EQ(v.git_remote, "origin");
    EXPECT_EQ(v.git_branch, c.branch);
  }
}

TEST_F(VersionCheckTest, RunGitJudgesTheOutput) {
  struct Case {
    std::string name;
    std::string script;  // empty: GIT_PATH names no program
    std::optional<std::string> answer;
    std::string log;
  };
  // The scripts all exit with 0, so the verdict rests on the text alone: "fatal:" counts even when
  // it comes over stderr. In the last case both streams arrive as " out\nerr\n", and stripping the
  // ends leaves "out\nerr".
  const std::vector<Case> cases = {
      {"no such program", "", std::nullopt, "Command failed: "},
      {"fatal answer", "echo 'fatal: not a git repository' >&2", std::nullopt,
       "Git returned bad info. Are you sure this is a git installation?"},
      {"command not found", "echo 'git: command not found'", std::nullopt, "Unable to find git with command "},
      {"merged output, stripped", "echo ' out'; echo err >&2", "out\nerr", "Git output: out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the vector gives each case its own number and so its own
    // path. This needs `c` to be a reference into the vector. The first case writes no file, so
    // its path names no program.
    const auto path = tmp.file("git-" + std::to_string(&c - cases.data()));
    if (!c.script.empty()) make_executable(path, "#!/bin/sh\n" + c.script + "\n");
    CONFIG->set_setting("GIT_PATH", path);
    EXPECT_EQ(vc::runGit({"status"}), c.answer);
    EXPECT_TRUE(logged(c.log));
  }
}

TEST(GitNames, OnlyNamesGitTakesAsRefsAndNoOptions) {
  // A slash between parts, a dash inside a name, dots and underscores are all allowed, so the
  // check must not refuse such characters outright.
  for (const char* good : {"master", "nightly", "feature/new-ui", "v2.18.1", "origin", "my_remote"})
    EXPECT_TRUE(vc::valid_git_name(good)) << good;
  // Git forbids such names for refs: two dots, ".lock" at the end, "@{", a lone "@", an empty part
  // between slashes, blanks and control characters. The names with a leading dash are refused
  // because a git command would take them as options.
  for (const char* bad : {"",      "-x",      "--upload-pack=touch x",
                          "a b",   "a..b",    "a/",
                          "/a",    ".hidden", "a.lock",
                          "x@{1}", "a~1",     "a^",
                          "a:b",   "a?",      "a*",
                          "a[",    "a\\b",    "end.",
                          "@",     "a//b",    "tab\tname"})
    EXPECT_FALSE(vc::valid_git_name(bad)) << bad;
}

TEST_F(GitInstallTest, RefusedNamesRunNothingAndCreateNothing) {
  // A git that records every call: a refused name must not reach it at all.
  const auto calls = tmp.file("git-calls");
  const auto recorder = tmp.file("recording-git");
  // Writes its arguments to the file and then becomes the real git through exec, so the caller
  // sees git's own output and exit code. The file comes into being with the first call, which
  // makes its absence the proof that git was not run.
  make_executable(recorder, "#!/bin/sh\necho \"$@\" >> '" + calls + "'\nexec git \"$@\"\n");
  CONFIG->set_setting("GIT_PATH", recorder);
  // Takes in the .git folder too, so a moved branch, a changed remote or fetched objects would
  // show and not just changed sources.
  const auto before = snapshot(prog);

  for (const std::string name : {"--upload-pack=touch x", "-x"}) {
    for (const char* key : {"GIT_BRANCH", "GIT_REMOTE"}) {
      SCOPED_TRACE(std::string(key) + " " + name);
      // Resets both names, so that the one set on the next line is the only bad one. Both loops
      // end up testing each bad text in each of the two settings.
      CONFIG->process_kwargs(Json{{"GIT_BRANCH", "master"}, {"GIT_REMOTE", "origin"}});
      CONFIG->set_setting(key, name);
      EXPECT_EQ(vc::update(), vc::UpdateOutcome::refused);
      vc::checkout_git_branch();
      vc::reset_git_install();
      EXPECT_FALSE(fs::exists(calls)) << read_file(calls);
      EXPECT_EQ(snapshot(prog), before);
      EXPECT_FALSE(fs::exists(prog / "x"));
      EXPECT_TRUE(logged("Refusing the git"));
    }
  }

  // A good name does reach git, after the end of its options.
  CONFIG->process_kwargs(Json{{"GIT_BRANCH", "master"}, {"GIT_REMOTE", "origin"}});
  // There is nothing new to pull, so the outcome is up_to_date, which also shows that the
  // recording script passes git's answers on unchanged.
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::up_to_date);
  EXPECT_NE(read_file(calls).find("pull --ff-only --end-of-options origin master"), std::string::npos)
      << read_file(calls);
}

TEST_F(GitInstallTest, UpdateBuildsThePulledSourcesAndSwapsTheBinary) {
  const auto data_dir = prog / "data";
  write_data(data_dir);
  write_file((prog / "stray.o").string(), "left over");  // untracked, in no folder the pull removed: kept
  // The update builds in a folder below the data folder. That folder is the update's own and is
  // left out, while the rest of the data has to stay the same to the byte.
  const auto data_before = snapshot(data_dir, {"update-build"});
  // A service user runs the program: the new one keeps the old one's mode.
  fs::permissions(FULL_PATH, static_cast<fs::perms>(0755));
  publish_version("2.19.0", false);
  const auto new_commit = head(upstream);

  EXPECT_EQ(vc::update(), vc::UpdateOutcome::updated) << log_text();

  EXPECT_EQ(head(prog), new_commit);
  EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.19.0\n");
  EXPECT_EQ(fs::status(FULL_PATH).permissions(), static_cast<fs::perms>(0755));
  // The replaced program stays beside the new one under this name, from where a failed first start
  // can bring it back. The ".new" file exists just for the time of the swap, so none may be left
  // afterwards.
  EXPECT_EQ(read_file(FULL_PATH + ".previous"), "#!/bin/sh\necho v2.18.1\n");
  EXPECT_FALSE(fs::exists(FULL_PATH + ".new"));
  EXPECT_EQ(snapshot(data_dir, {"update-build"}), data_before);
  EXPECT_TRUE(fs::exists(prog / "stray.o"));
  EXPECT_TRUE(logged("The web interface, monitoring and scheduled jobs stay stopped until the new version is built"));
}

TEST_F(GitInstallTest, APullWithTheDataInTheProgramFolderLeavesTheDataAlone) {
  write_data(prog);  // the default of a git install
  write_file((prog / "stray.o").string(), "left over");
  // Leaves out git's own folder, the build folder and the two sources that the pull replaces,
  // since these have to change. The stray object file stays in the comparison and must survive as
  // well as the data.
  const auto before = snapshot(prog, {".git", "update-build", "CMakeLists.txt", "build.sh"});
  publish_version("2.19.0", false);

  EXPECT_EQ(vc::update(), vc::UpdateOutcome::updated) << log_text();
  EXPECT_EQ(snapshot(prog, {".git", "update-build", "CMakeLists.txt", "build.sh"}), before);
  EXPECT_TRUE(logged("Not cleaning the git install"));
}

TEST_F(GitInstallTest, AFailedBuildLeavesTheOldBinaryCommitAndData) {
  struct Case {
    std::string name;
    bool broken;
    std::string answers;
    std::string log;
  };
  // The second build ends without an error, but its program prints v2.18.1 while CMakeLists.txt
  // says 2.19.0. It must be turned down by its answer to --version, before it replaces the old
  // one.
  const std::vector<Case> cases = {
      {"the build fails", true, "", "error: does not compile"},
      {"the new program answers another version", false, "v2.18.1",
       "The new program answers 'v2.18.1' to --version instead of 'v2.19.0'"},
  };
  const auto data_dir = prog / "data";
  write_data(data_dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data_before = snapshot(data_dir, {"update-build"});
    // Read again for each case. As the first case goes back after its failure, the second starts
    // from the same commit although upstream is already one commit further.
    const auto before = head(prog);
    publish_version("2.19.0", c.broken, c.answers);

    EXPECT_EQ(vc::update(), vc::UpdateOutcome::failed);

    EXPECT_EQ(head(prog), before);
    // Untracked files such as the data do not count here. An empty answer means that each tracked
    // file matches the restored commit, so going back did not just move the branch.
    EXPECT_EQ(strip(git(prog, {"status", "--porcelain", "--untracked-files=no"})), "");
    EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.18.1\n");
    EXPECT_FALSE(fs::exists(FULL_PATH + ".previous"));
    EXPECT_FALSE(fs::exists(FULL_PATH + ".new"));
    EXPECT_EQ(snapshot(data_dir, {"update-build"}), data_before);
    EXPECT_TRUE(logged(c.log)) << log_text();
    EXPECT_TRUE(logged("Kestrune restarts on its installed version"));
  }
}

TEST_F(GitInstallTest, WithoutAToolchainTheUpdateIsRefusedBeforeThePull) {
  publish_version("2.19.0", false);
  // Starts from the recipe a real build uses and swaps its tools for a path that does not exist,
  // so the refusal must come from the search for the tools. The unchanged commit below shows that
  // this search runs before the pull.
  auto recipe = vc::default_build_recipe();
  recipe.tools = {"/nonexistent/cmake"};
  vc::set_build_recipe(recipe);
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::refused);
  EXPECT_EQ(head(prog), old_commit);
  EXPECT_TRUE(logged("no build toolchain for Kestrune (missing: /nonexistent/cmake)"));
}

TEST_F(GitInstallTest, TheRunningProgramsBuildFolderSurvivesGoodAndFailedUpdates) {
  // A folder the next release removes, with a leftover of an old build in it.
  fs::create_directories(upstream / "old_module");
  write_file((upstream / "old_module" / "a.cpp").string(), "int a;\n");
  publish_version("2.18.2", false);
  // Brings old_module into the checkout by hand, so that the update in the first round of the loop
  // is the one that removes it.
  git(prog, {"pull", "-q", "--ff-only"});
  make_executable(FULL_PATH, "#!/bin/sh\necho v2.18.1\n");
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "a failed update" : "a good update");
    // Built with "cmake -B out": an untracked folder inside the checkout.
    FULL_PATH = (prog / "out" / "src" / "Kestrune").string();
    fs::create_directories(prog / "out" / "src");
    make_executable(FULL_PATH, "#!/bin/sh\necho v2.18.1\n");
    write_file((prog / "out" / "CMakeCache.txt").string(), "cache");
    write_file((prog / "notes.txt").string(), "mine");  // untracked, nothing the update touched
    // Git deletes the tracked a.cpp during the pull but leaves the untracked a.o, and with it the
    // folder. The update has to remove that rest itself, while notes.txt and out/ were not touched
    // by the pull and must stay.
    if (!broken) write_file((prog / "old_module" / "a.o").string(), "object");
    // In the second round this is the 2.19.0 commit that the first round installed, so the failed
    // update has to return there and not to the commit the test began with.
    const auto running = head(prog);
    if (!broken) git(upstream, {"rm", "-q", "-r", "old_module"});
    publish_version(broken ? "2.20.0" : "2.19.0", broken);

    EXPECT_EQ(vc::update(), broken ? vc::UpdateOutcome::failed : vc::UpdateOutcome::updated) << log_text();

    EXPECT_EQ(read_file(FULL_PATH), broken ? "#!/bin/sh\necho v2.18.1\n" : "#!/bin/sh\necho v2.19.0\n");
    EXPECT_EQ(read_file((prog / "out" / "CMakeCache.txt").string()), "cache");
    EXPECT_EQ(read_file((prog / "notes.txt").string()), "mine");
    if (broken) {
      EXPECT_EQ(head(prog), running);
    } else {
      EXPECT_EQ(read_file(FULL_PATH + ".previous"), "#!/bin/sh\necho v2.18.1\n");
      EXPECT_FALSE(fs::exists(prog / "old_module")) << "what the pull removed goes with its leftovers";
    }
  }
}

TEST_F(GitInstallTest, AFailedUpdateAfterAnUnfinishedOneGoesBackToWhatWasBuilt) {
  // The binary runs the old commit (the update records that), the sources
  // moved on without a finished build, as a crash during the build leaves them.
  ASSERT_EQ(vc::update(), vc::UpdateOutcome::up_to_date);
  publish_version("2.19.0", false);
  git(prog, {"pull", "-q", "--ff-only"});
  // Three commits are in play now: the program runs old_commit, 2.19.0 is checked out but was not
  // built, and 2.20.0 will be pulled and fail. Undoing just the last pull would stop at 2.19.0,
  // whose program does not exist, so the update must use the commit it recorded for the running
  // program.
  publish_version("2.20.0", true);

  EXPECT_EQ(vc::update(), vc::UpdateOutcome::failed);

  EXPECT_EQ(head(prog), old_commit) << "back on the commit the program was built from";
  EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.18.1\n");
}

TEST_F(GitInstallTest, AFailedBuildRemovesItsStagingFolder) {
  // A disk that fills half-way through the build (a file size limit stands
  // in for it): the build's files must not stay to fill it for good.
  publish_build("2.19.0",
                "mkdir -p \"$1/objects\"\necho partial > \"$1/objects/a.o\"\nulimit -f 16\n"
                "dd if=/dev/zero of=\"$1/objects/big.o\" bs=1024 count=4096 2>&1 || { echo 'No space left on device'; "
                "exit 1; }\n");
  // dd wants to write 4096 blocks of 1024 bytes, 4 MiB, which is far above the file size limit of
  // 16 blocks. It fails, the script prints its message and exits with 1, and by then a.o and part
  // of big.o already lie in the staging folder.
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::failed);
  EXPECT_FALSE(fs::exists(data / "update-build"));
  EXPECT_EQ(head(prog), old_commit);
  EXPECT_TRUE(logged("No space left on device"));
  EXPECT_TRUE(logged("Kestrune restarts on its installed version"));
}

TEST_F(GitInstallTest, TooLittleFreeSpaceRefusesTheUpdateBeforeThePull) {
  publish_version("2.19.0", false);
  auto recipe = vc::default_build_recipe();
  EXPECT_GT(recipe.space_needed, 1ull << 30) << "a release build takes gigabytes";
  recipe = {{"/bin/sh"}, {{"/bin/sh", "{source}/build.sh", "{staging}"}}, "Kestrune", 60s};
  // Has to follow the assignment above, which replaces the whole recipe and with it this field.
  // The free space plus 1 TiB (1 << 40) is more than the disk can offer, however large it is.
  recipe.space_needed = fs::space(data).available + (1ull << 40);
  vc::set_build_recipe(recipe);

  EXPECT_EQ(vc::update(), vc::UpdateOutcome::refused);
  EXPECT_EQ(head(prog), old_commit);
  EXPECT_FALSE(fs::exists(data / "update-build"));
  EXPECT_TRUE(logged("Unable to update: building it needs")) << log_text();
}

TEST_F(GitInstallTest, ASecondInstanceDoesNotChangeALockedProgramFolder) {
  publish_version("2.19.0", false);
  {
    // Another Kestrune with its own data folder updates the same program folder.
    vc::detail::FolderLock other(prog);
    ASSERT_TRUE(other.held());
    // The checkout and the reset return nothing, so their refusal is read from the unchanged
    // commit and program and from the log.
    EXPECT_EQ(vc::update(), vc::UpdateOutcome::refused);
    vc::reset_git_install();
    vc::checkout_git_branch();
    EXPECT_EQ(head(prog), old_commit);
    EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.18.1\n");
    EXPECT_TRUE(logged("another Kestrune is updating it"));
  }
  // The lock ended with the block above. The same call now succeeds, so the refusal hung on the
  // lock alone and the refused calls left nothing behind that blocks a later update.
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::updated) << log_text();
}

TEST_F(GitInstallTest, TheGuardOfABuildStepHoldsNoneOfTheProgramsDescriptors) {
  // The step's parent is the guard that outlives a killed program by the
  // tools' grace time: it must not keep the folder lock (or any other
  // close-on-exec descriptor of the program) for that long.
  vc::detail::FolderLock lock(prog);
  ASSERT_TRUE(lock.held());
  // $PPID is the parent of the shell, which is the guard. Each entry of its fd folder is a link to
  // what the descriptor has open, so ls -l prints the targets.
  const auto r = vc::run_process({"/bin/sh", "-c", "ls -l /proc/$PPID/fd"}, prog, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Makes sure that the listing shows descriptors at all. An empty listing would pass the next
  // check without proving anything.
  EXPECT_NE(r.output.find("pipe:"), std::string::npos) << "the listing shows the guard's output pipe: " << r.output;
  // A lock passed on to the guard would show up as a path with the program folder in it.
  EXPECT_EQ(r.output.find(prog.string()), std::string::npos) << r.output;
}

TEST(BuildJobs, OnePerCoreAsFarAsTheMemoryGoes) {
  constexpr std::uintmax_t gib = 1ull << 30;
  struct Case {
    unsigned cores;
    std::uintmax_t memory;
    int jobs;
  };
  // A zero means unknown in either column: unknown memory leaves the 2 cores as the answer, and
  // unknown cores give 1 job in spite of 8 GiB. Otherwise the tighter limit wins. 8 cores with 64
  // GiB give 8, 4 cores with 3 GiB give 2, and 1 GiB still gives 1, as a build cannot run with no
  // job.
  for (const auto& c : std::vector<Case>{{8, 64 * gib, 8},  // a desktop
                                         {4, 3 * gib, 2},   // a Raspberry Pi with 4 GiB
                                         {4, gib, 1},       // a small NAS: still one
                                         {2, 0, 2},         // memory unknown: the cores
                                         {0, 8 * gib, 1}})  // cores unknown
    EXPECT_EQ(vc::build_jobs(c.cores, c.memory), c.jobs) << c.cores << " cores, " << c.memory << " bytes";
  // Without arguments the result depends on the machine that runs the test, so only the lower
  // bound can be checked.
  EXPECT_GE(vc::build_jobs(), 1);
}

// ---- The program around an update -----------------------------------------

// The update tests' stand-in for Kestrune (tests/core/update_runner) as the
// running program of the git install, started as a child process.
class UpdateRunTest : public GitInstallTest {
 protected:
  void SetUp() override {
    GitInstallTest::SetUp();
    // fs::copy_file without options fails when the target exists, so the shell script of the base
    // fixture has to go first.
    fs::remove(FULL_PATH);
    fs::copy_file(UPDATE_RUNNER_BIN, FULL_PATH);
    // Kept to tell later whether the file under the program's name is the runner again or the
    // program that the update built.
    runner_bytes = read_file(FULL_PATH);
  }
  // Kills what still runs among the processes that wrote their id into the data folder, and then
  // lets the base fixture undo its part. Without this a failed test could leave a runner waiting
  // for a word that is never sent.
  void TearDown() override {
    // The runner may have ended up as an orphan (a rolled-back start).
    for (const auto pid : runner_pids())
      if (alive(pid)) ::kill(pid, SIGKILL);
    GitInstallTest::TearDown();
  }

  // The request file makes the runner update as soon as it starts; without it the runner just
  // waits for a word. `env` is a copy, so entries of the caller, such as the one that makes a
  // build hang, are completed here with the three that each start needs.
  std::unique_ptr<test::ChildProcess> start(bool update, std::map<std::string, std::string> env = {}) {
    if (update) write_file((data / "update-requested").string(), "");
    env["KESTRUNE_GIT_PATH"] = "git";
    env["KESTRUNE_TEST_SIGNAL_FILE"] = signal_file;
    env["KESTRUNE_TEST_PROG"] = prog.string();
    return std::make_unique<test::ChildProcess>(FULL_PATH, std::vector<std::string>{"--prog", prog, "--data", data},
                                                out, err, env);
  }
  // Writes the word under another name and renames the file, which is atomic within one folder.
  // The waiting runner therefore finds no file or the complete word, but not half of it.
  void send_word(const std::string& word) {
    write_file(signal_file + ".tmp", word);
    fs::rename(signal_file + ".tmp", signal_file);
  }
  std::string runner_log() const { return read_file((data / "logs" / logger::FILENAME).string()); }
  // The runner's starts all append to the same log. `times` asks for that many occurrences, so a
  // wait for a second start does not end at the line of the first.
  bool wait_in_log(const std::string& text, int times = 1) const {
    return test::wait_for_text((data / "logs" / logger::FILENAME).string(), text, 60s, times);
  }
  // Each start of the runner adds one line, so the size counts the starts and the last entry is
  // the newest. A restart that replaces the program within its process adds the same id again.
  std::vector<pid_t> runner_pids() const {
    std::vector<pid_t> pids;
    std::istringstream in(read_file((data / "runner.pid").string()));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }
  // Running and not a zombie (an orphan's zombie may never be reaped here).
  static bool alive(pid_t pid) {
    // The line reads like "1234 (name) S 1 ...". The name can hold blanks and brackets itself, so
    // the state letter is taken two places after the last ')'. Text without a ')' means that there
    // is no such process.
    const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
  }
  // Polls /proc every 20 ms, because waitpid works for a process's own children alone, and these
  // may be grandchildren or orphans.
  static bool ends_within(pid_t pid, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (alive(pid)) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  const std::string signal_file = tmp.file("signal");
  const std::string out = tmp.file("out.txt");
  const std::string err = tmp.file("err.txt");
  std::string runner_bytes;
};

TEST_F(UpdateRunTest, ABuildKilledHalfWayIsNotInstalledAndTheNextUpdateBuildsIt) {
  // The path serves two ends. Named in the environment it makes the build hang, and once the file
  // exists it shows that the build is under way and holds the id of the sleeping tool. The
  // variable is set for the child alone, so the later vc::update() in the test's own process
  // builds the same commit without hanging.
  const auto hang = tmp.file("hanging-build");
  // The build hangs in a tool of its own while the hang file is named.
  publish_build("2.19.0",
                "if [ -n \"$KESTRUNE_TEST_HANG\" ]; then sleep 300 & echo $! > \"$KESTRUNE_TEST_HANG.tmp\"; "
                "mv \"$KESTRUNE_TEST_HANG.tmp\" \"$KESTRUNE_TEST_HANG\"; wait; fi\n"
                "mkdir -p \"$1\"\nprintf '#!/bin/sh\\necho v2.19.0\\n' > \"$1/Kestrune\"\nchmod 755 \"$1/Kestrune\"\n");
  const auto new_commit = head(upstream);
  auto child = start(true, {{"KESTRUNE_TEST_HANG", hang}});
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!fs::exists(hang) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(hang)) << read_file(out) << read_file(err);
  // The script writes the id to a temporary name and moves it into place, so the number is
  // complete as soon as the file exists.
  const pid_t tool = std::stoi(read_file(hang));

  child->send(SIGKILL);  // power loss, the out-of-memory killer
  // A process ended by a signal is reported as 128 plus the signal number, here 128 + 9 = 137.
  ASSERT_EQ(child->wait_exit(10s), 128 + SIGKILL);
  // SIGKILL reaches the program alone and leaves it no chance to clean up. The sleeping tool must
  // be ended by the guard process between the program and the build step, within the 15 s allowed
  // here.
  const bool tool_ended = ends_within(tool, 15s);
  // Comes before the EXPECT, and outside of it, so that a failing test does not leave a process
  // that sleeps for 300 s.
  if (!tool_ended) ::kill(tool, SIGKILL);
  EXPECT_TRUE(tool_ended) << "the build's tools outlived the program";
  ASSERT_EQ(head(prog), new_commit) << "the pull was done before the kill";

  // The next start: the update is not installed.
  const auto v = vc::get_version();
  // The checkout already stands on new_commit, so asking git alone would report the update as
  // installed. The version has to be that of the commit the running program was built from.
  EXPECT_EQ(v.current_version, old_commit);
  EXPECT_TRUE(logged("running program was built from " + old_commit + ": that update is not installed"));
  CURRENT_VERSION = v.current_version;
  // Scripted by hand, because script_service compares from kOld and this test uses real commits.
  fake.on("GET", "/repos/Kestrune/Kestrune/commits/master", json_answer({{"sha", new_commit}}));
  fake.on("GET", "/repos/Kestrune/Kestrune/compare/" + old_commit + "..." + new_commit,
          json_answer({{"ahead_by", 1}, {"commits", commits(1, {})}}));
  fake.on("GET", "/repos/Kestrune/Kestrune/releases", json_answer(Json::array({release("v2.19.0", false)})));
  vc::check_update();
  // The check compares from the reported old commit, so the update that was pulled but not built
  // is offered again and not hidden as up to date.
  EXPECT_EQ(get_update_state().commits_behind, 1);
  EXPECT_NE(get_update_state().update_available, "false");

  // The next update builds what was pulled, though git has nothing new.
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::updated) << log_text();
  EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.19.0\n");
  EXPECT_EQ(vc::get_version().current_version, new_commit);
}

TEST_F(UpdateRunTest, ANewProgramThatFailsItsFirstStartIsRolledBack) {
  // The program answers --version with the right release, so it passes the check after the build
  // and is swapped in. It fails when it is started for real, which the test before the swap cannot
  // tell.
  publish_build(
      "2.19.0",
      "mkdir -p \"$1\"\nprintf '#!/bin/sh\\nif [ \"$1\" = --version ]; then echo v2.19.0; exit 0; fi\\n"
      "echo \"the new program cannot start\" >&2\\nexit 1\\n' > \"$1/Kestrune\"\nchmod 755 \"$1/Kestrune\"\n");
  auto child = start(true);
  // The process that was the program is now the new program, which fails.
  // The runner's log tells how far it got should it end otherwise.
  ASSERT_EQ(child->wait_exit(120s), 1) << read_file(out) << read_file(err) << runner_log();
  EXPECT_NE(read_file(err).find("the new program cannot start"), std::string::npos);

  // The test's own child has ended with the new program. The rolled-back runner is not a child
  // that this test can wait for, so it is followed through the log and the file of process ids.
  ASSERT_TRUE(wait_in_log("Kestrune is ready!")) << runner_log() << read_file(err);
  const auto log = runner_log();
  EXPECT_NE(log.find("The new program " + FULL_PATH + " ended before it was ready"), std::string::npos) << log;
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both binaries into the test output
  // on a mismatch.
  EXPECT_TRUE(read_file(FULL_PATH) == runner_bytes) << "the previous program is back under the program's name";
  EXPECT_FALSE(fs::exists(FULL_PATH + ".previous"));
  EXPECT_EQ(head(prog), old_commit) << "the sources went back with it";

  const auto pids = runner_pids();
  // One line comes from the first runner and one from the runner that was put back. The failing
  // program in between is a script that writes none.
  ASSERT_EQ(pids.size(), 2u);
  send_word("shutdown");
  EXPECT_TRUE(ends_within(pids.back(), 20s)) << runner_log();
  std::cout << "---- the runner's log ----\n" << log << "----\n";
}

TEST_F(UpdateRunTest, TheProgramUpdatesItselfThenStaysOnItsVersionWhenTheNextCommitDoesNotBuild) {
  // The new program is the runner again, answering the release of the
  // sources; its first start is watched, and it tells the watcher it is ready.
  const std::string copy_runner = "mkdir -p \"$1\"\ncp '" + std::string(UPDATE_RUNNER_BIN) + "' \"$1/Kestrune\"\n";
  publish_build("2.19.0", copy_runner);
  const auto good_commit = head(upstream);
  auto child = start(true);
  // The runner that asks for the update shuts down before it gets to wait, so this line comes from
  // the start after the update.
  ASSERT_TRUE(wait_in_log("Kestrune is ready!")) << runner_log() << read_file(err);
  EXPECT_NE(runner_log().find("Kestrune has been updated"), std::string::npos) << runner_log();
  EXPECT_NE(runner_log().find("Running commit " + good_commit), std::string::npos) << runner_log();
  EXPECT_EQ(head(prog), good_commit);
  EXPECT_TRUE(fs::exists(FULL_PATH + ".previous"));

  // Then a commit that does not compile; the update is asked with a restart.
  publish_version("2.20.0", true);
  // Has to be written before the word is sent. The runner looks for this file once, while it
  // starts, so a file that came after the restart would not be seen.
  write_file((data / "update-requested").string(), "");
  send_word("restart");
  // The log already holds this line from the first update, so the wait is for the second
  // occurrence.
  ASSERT_TRUE(wait_in_log("Kestrune is ready!", 2)) << runner_log() << read_file(err);
  const auto log = runner_log();
  EXPECT_NE(log.find("error: does not compile"), std::string::npos) << log;
  EXPECT_NE(log.find("Kestrune restarts on its installed version"), std::string::npos) << log;
  EXPECT_EQ(head(prog), good_commit);
  EXPECT_TRUE(read_file(FULL_PATH) == runner_bytes);
  // Left from the first, good update: the failed build swaps nothing, so it does not touch the
  // kept program either.
  EXPECT_TRUE(fs::exists(FULL_PATH + ".previous"));

  send_word("shutdown");
  // `child` is still the process started at the top. Each restart replaced the program inside it,
  // so its exit code after the last shutdown reaches the test.
  EXPECT_EQ(child->wait_exit(20s), 0) << "one process all along";
  std::cout << "---- the runner's log ----\n" << runner_log() << "----\n";
}

TEST_F(GitInstallTest, BranchSwitchBuildsTheBranchOrGoesBackToTheOldOne) {
  struct Case {
    std::string name;
    bool broken;
    std::string branch_after, binary_after;
  };
  const std::vector<Case> cases = {
      {"the branch builds", false, "develop", "#!/bin/sh\necho v2.20.0\n"},
      {"the branch does not build", true, "master", "#!/bin/sh\necho v2.18.1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // -B moves an existing develop back to master. The commit of the second case then does not
    // build on that of the first, and the push needs --force because the remote branch is not its
    // ancestor.
    git(upstream, {"checkout", "-q", "-B", "develop", "master"});
    commit_version(upstream, "2.20.0", c.broken);
    git(upstream, {"push", "-q", "--force", "origin", "develop"});
    git(upstream, {"checkout", "-q", "master"});
    CONFIG->set_setting("GIT_BRANCH", "develop");

    vc::checkout_git_branch();

    EXPECT_EQ(strip(git(prog, {"rev-parse", "--abbrev-ref", "HEAD"})), c.branch_after);
    // The branch name alone would not show whether the work tree followed, so the commit is
    // compared as well: that of develop after a good build, the old one after a failed build.
    EXPECT_EQ(head(prog), c.broken ? old_commit : strip(git(upstream, {"rev-parse", "develop"})));
    EXPECT_EQ(read_file(FULL_PATH), c.binary_after);
    EXPECT_TRUE(logged("Attempting to checkout git branch \"origin/develop\""));
    // Undoes the switch for the next case, together with the local branch and the program. A
    // develop left over from the first case would let the second succeed or fail for another
    // reason.
    git(prog, {"checkout", "-q", "master"});
    git(prog, {"branch", "-q", "-D", "develop"});
    make_executable(FULL_PATH, "#!/bin/sh\necho v2.18.1\n");
  }
}

TEST_F(GitInstallTest, ResetGoesToTheReleaseFromTheHostedRepositoryOnlyWhenItBuilds) {
  const std::string tag(common::RELEASE);
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "the release does not build" : "the release builds");
    commit_version(upstream, "2.18.1", broken);
    // -f moves the tag in the second round, where it already exists, to the release that does not
    // build.
    git(upstream, {"tag", "-f", tag});
    git(upstream, {"push", "-q", "--force", "origin", tag});
    const auto release_commit = head(upstream);
    publish_version("2.19.0", false);
    // This address leads nowhere, so the reset can get at the tag only after it has set the remote
    // to the address of the hosting service.
    git(prog, {"remote", "set-url", "origin", "/nonexistent/elsewhere.git"});
    // Names the repository by its path, since origin was just made unusable. The reset to
    // FETCH_HEAD then puts the checkout on 2.19.0, ahead of the tagged release, so the reset under
    // test has to go backwards.
    git(prog, {"fetch", "-q", remote.string(), "master"});
    git(prog, {"reset", "-q", "--hard", "FETCH_HEAD"});
    (void)vc::run_process({"git", "tag", "-d", tag}, prog, 60s);  // a moved tag is not fetched over a local one
    const auto running_commit = head(prog);
    make_executable(FULL_PATH, "#!/bin/sh\necho v2.19.0\n");
    // Removed so that the file checked at the end can come only from this round's swap.
    fs::remove(FULL_PATH + ".previous");

    vc::reset_git_install();

    // Holds in both rounds: a build that fails takes the commit back, but the corrected address of
    // the remote stays.
    EXPECT_EQ(strip(git(prog, {"remote", "get-url", "origin"})), "file://" + remote.string());
    EXPECT_TRUE(logged("Attempting to reset git install to \"origin/master/" + tag + "\""));
    EXPECT_TRUE(logged("Kestrune installation reset successfully."));
    EXPECT_EQ(strip(git(prog, {"rev-parse", "--abbrev-ref", "HEAD"})), "master");
    if (broken) {
      EXPECT_EQ(head(prog), running_commit) << "back on the commit that ran";
      EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.19.0\n");
    } else {
      EXPECT_EQ(head(prog), release_commit);
      EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.18.1\n");
      EXPECT_EQ(read_file(FULL_PATH + ".previous"), "#!/bin/sh\necho v2.19.0\n");
    }
  }
}

TEST_F(VersionCheckTest, UpdateChangesNothingOnContainerSnapAndPackagedInstalls) {
  const auto calls = tmp.file("git-calls");
  make_executable(tmp.file("recording-git"), "#!/bin/sh\necho \"$@\" >> '" + calls + "'\n");
  CONFIG->set_setting("GIT_PATH", tmp.file("recording-git"));
  write_file((prog / "version.txt").string(), "abc\n");
  // Covers the whole temporary folder, so a call of the recording script would show here too, as
  // it would add the file with the calls. The logs are left out because the update code writes to
  // them.
  const auto before = snapshot(tmp.path(), {"logs"});
  for (const char* type : {"docker", "snap", "windows", "macos"}) {
    SCOPED_TRACE(type);
    set_install_type(type);
    EXPECT_EQ(vc::update(), vc::UpdateOutcome::not_applicable);
    vc::checkout_git_branch();
    vc::reset_git_install();
  }
  EXPECT_EQ(snapshot(tmp.path(), {"logs"}), before);
  EXPECT_EQ(fake.request_count(), 0u);
}

// ---- Source installs and archives ---------------------------------------

struct Member {
  // How `content` is read depends on `kind`: the bytes for a file, the target for both sorts of
  // link, and nothing for a folder.
  std::string name;
  enum Kind { file, dir, symlink, hardlink } kind = file;
  std::string content;  // file bytes, or a link's target
};

// Builds the archive in memory. Members are written in the given order and their names go in
// unchecked, so a test can pack paths that climb out of the folder or run through a link packed
// before them.
std::string make_tar_gz(const std::vector<Member>& members) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](struct archive*, void* buf, const void* data, size_t n) -> la_ssize_t {
        // libarchive hands the &out given at opening back as `buf`. Returning n reports that the
        // whole block was taken; a smaller number would count as a partial write.
        static_cast<std::string*>(buf)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.kind == Member::dir ? 0755 : 0644);
    switch (m.kind) {
      case Member::file:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size is part of the tar header, so it must be known before the header is written.
        // The other kinds carry no data.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
        break;
      case Member::dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case Member::symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.content.c_str());
        break;
      case Member::hardlink:
        // In a tar file a hard link is a regular entry with the name of an earlier member and no
        // bytes of its own.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.content.c_str());
        break;
    }
    archive_write_header(a, e);
    if (m.kind == Member::file) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar format and what the gzip filter still holds back through the
  // callback. Before this call `out` is not a complete archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

TEST_F(VersionCheckTest, SafeExtractRefusesMembersThatLeaveTheFolderAndUnpacksNothing) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string refused;
  };
  // Stands first in each case. An extraction that wrote while it checked would already have
  // unpacked it when it met the bad member, so the empty folder below shows that all members are
  // judged before the first is written.
  const Member good{"good.txt", Member::file, "fine"};
  // In the last case a/up points to "..", which is the target folder itself and therefore allowed.
  // Read as text, "a/up/../x" would be a/x inside the folder, but through the link it goes to the
  // target folder and then one level above it.
  const std::vector<Case> cases = {
      {"climbing name", {good, {"../x", Member::file, "evil"}}, "../x"},
      {"climbing inside a name", {good, {"a/../../x", Member::file, "evil"}}, "a/../../x"},
      {"absolute name", {good, {"/tmp/kestrune-evil", Member::file, "evil"}}, "/tmp/kestrune-evil"},
      {"link out of the folder", {good, {"out", Member::symlink, "../../outside"}}, "out"},
      {"absolute link", {good, {"etc", Member::symlink, "/etc"}}, "etc"},
      {"hard link out of the folder", {good, {"hard", Member::hardlink, "../outside"}}, "hard"},
      // The link itself stays inside (it names the folder); a file through it does not.
      {"file through a link",
       {good, {"a", Member::dir, ""}, {"a/up", Member::symlink, ".."}, {"a/up/../x", Member::file, "evil"}},
       "a/up/../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto archive = tmp.file("case.tar.gz");
    write_file(archive, make_tar_gz(c.members));
    // Two levels deep, so that what climbs out by one or by two steps still lands in the temporary
    // folder, where the checks below can look for it.
    const auto target = tmp.path() / "target" / "inner";
    fs::remove_all(tmp.path() / "target");
    try {
      vc::safe_extract(archive, target);
      ADD_FAILURE() << "not refused";
    } catch (const vc::ExtractError& e) {
      EXPECT_EQ(std::string(e.what()), "Path traversal detected: " + c.refused);
    }
    // fs::is_empty throws when the folder does not exist, so this also expects the refused
    // extraction to have made the target folder.
    EXPECT_TRUE(fs::is_empty(target)) << "something was unpacked";
    EXPECT_FALSE(fs::exists(tmp.path() / "target" / "x"));
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
  }
}

TEST_F(VersionCheckTest, SafeExtractUnpacksLinksThatStayInside) {
  const auto archive = tmp.file("ok.tar.gz");
  // The order matters: top/link names sub, and top/link/b.txt is then written through it and
  // arrives as top/sub/b.txt. The target of a hard link counts from the root of the archive, that
  // of a symbolic link from the folder the link lies in.
  write_file(archive, make_tar_gz({{"top", Member::dir, ""},
                                   {"top/sub", Member::dir, ""},
                                   {"top/sub/a.txt", Member::file, "alpha"},
                                   {"top/link", Member::symlink, "sub"},
                                   {"top/link/b.txt", Member::file, "beta"},
                                   {"top/same", Member::hardlink, "top/sub/a.txt"}}));
  const auto target = tmp.path() / "out";
  vc::safe_extract(archive, target);
  EXPECT_EQ(read_file((target / "top/sub/a.txt").string()), "alpha");
  EXPECT_EQ(read_file((target / "top/sub/b.txt").string()), "beta");
  EXPECT_EQ(fs::read_symlink(target / "top/link"), "sub");
  EXPECT_EQ(read_file((target / "top/same").string()), "alpha");
}

// A key pair made for the test, and signatures with it.
class SigningKey {
 public:
  // EVP_PKEY_Q_keygen takes its further arguments by key type: an EC key needs the name of a
  // curve, while ED25519 takes none.
  explicit SigningKey(const char* type = "EC")
      : key_(std::string(type) == "EC" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                                       : EVP_PKEY_Q_keygen(nullptr, nullptr, type)) {}
  ~SigningKey() { EVP_PKEY_free(key_); }
  // The object owns the key and frees it in its destructor, so a copy would free the same key
  // twice.
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  std::string public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // BIO_get_mem_data lends a pointer into the BIO's own buffer. The text has to be copied before
    // BIO_free releases it, and by length, because the buffer does not end with a zero byte.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
  std::string sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its hashing itself, and OpenSSL expects a null digest for it. For the EC key
    // SHA-256 is named.
    const EVP_MD* md = EVP_PKEY_base_id(key_) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
    EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_);
    std::size_t n = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    // The first call has no buffer and just asks how much room the signature may need. The second
    // signs and sets n to the real length. An ECDSA signature varies in length, for P-256 up to 72
    // bytes, so the rest has to be cut off afterwards.
    EVP_DigestSign(ctx, nullptr, &n, in, data.size());
    std::string sig(n, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n, in, data.size());
    sig.resize(n);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_;
};

TEST(UpdateSignature, OnlyTheRightKeyOverTheSameBytesVerifies) {
  const SigningKey ec, other, ed("ED25519");
  const std::string data = "archive bytes";
  // No value means that the signature verifies; otherwise the result is the reason as text. A
  // wrong key, changed bytes and an empty signature share one reason, while a key that cannot be
  // parsed has its own.
  EXPECT_EQ(vc::verify_signature(data, ec.sign(data), ec.public_pem()), std::nullopt);
  EXPECT_EQ(vc::verify_signature(data, ed.sign(data), ed.public_pem()), std::nullopt);
  EXPECT_EQ(vc::verify_signature(data + "!", ec.sign(data), ec.public_pem()),
            "the signature does not match the archive");
  EXPECT_EQ(vc::verify_signature(data, other.sign(data), ec.public_pem()), "the signature does not match the archive");
  EXPECT_EQ(vc::verify_signature(data, "", ec.public_pem()), "the signature does not match the archive");
  EXPECT_EQ(vc::verify_signature(data, ec.sign(data), "not a key"), "the signing key of this build cannot be read");
}

class SourceInstallTest : public VersionCheckTest {
 protected:
  void SetUp() override {
    VersionCheckTest::SetUp();
    install_program("source");
    auto s = get_update_state();
    // Stands in for an update check made before. The update writes this value into version.txt,
    // which is how the tests tell a finished update from one that stopped.
    s.latest_version = kNew;
    set_update_state(s);
    write_file((prog / "CMakeLists.txt").string(), "project(Kestrune VERSION 2.18.1)\n");
    write_file((prog / "a.txt").string(), "old a");
    // The archive has no such file. A finished update must leave it alone, so the new sources are
    // laid over the folder and do not replace it as a whole.
    write_file((prog / "keep.txt").string(), "not in the archive");
    write_file((prog / "version.txt").string(), kOld);
  }

  // The branch archive of a new release and its signature, as published.
  void publish(const std::vector<Member>& extra = {}, const std::string& signature_of = "") {
    // The members share one top folder, which the update drops: "Kestrune-Kestrune-2222/a.txt"
    // becomes a.txt in the program folder. `extra` goes to the end, so a spoiled member comes
    // after the good ones.
    std::vector<Member> members{
        {"Kestrune-Kestrune-2222/", Member::dir, ""},
        {"Kestrune-Kestrune-2222/CMakeLists.txt", Member::file, "project(Kestrune VERSION 2.19.0)\n"},
        {"Kestrune-Kestrune-2222/build.sh", Member::file,
         "mkdir -p \"$1\"\nprintf '#!/bin/sh\\necho v2.19.0\\n' > \"$1/Kestrune\"\nchmod 755 \"$1/Kestrune\"\n"},
        {"Kestrune-Kestrune-2222/a.txt", Member::file, "new a"},
        {"Kestrune-Kestrune-2222/docs/", Member::dir, ""},
        {"Kestrune-Kestrune-2222/docs/guide.md", Member::file, "guide"},
    };
    members.insert(members.end(), extra.begin(), extra.end());
    archive = make_tar_gz(members);
    fake.on("GET", "/Kestrune/Kestrune/tarball/master", {200, archive, "application/x-gzip", {}, {}});
    // Signs the archive itself unless the test names other bytes. In that case the signature is
    // well formed and made with the right key, but over something else.
    fake.on("GET", "/Kestrune/Kestrune/tarball/master.sig",
            {200, key.sign(signature_of.empty() ? archive : signature_of), "application/octet-stream", {}, {}});
  }

  SigningKey key;
  std::string archive;
};

TEST_F(SourceInstallTest, ASignedArchiveIsBuiltAndSwappedInWhole) {
  vc::set_signing_key(key.public_pem());
  publish();
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::updated) << log_text();
  EXPECT_EQ(read_file((prog / "a.txt").string()), "new a");
  EXPECT_EQ(read_file((prog / "docs/guide.md").string()), "guide");
  EXPECT_EQ(read_file((prog / "keep.txt").string()), "not in the archive");
  EXPECT_EQ(read_file((prog / "version.txt").string()), kNew);
  EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.19.0\n");
  EXPECT_EQ(read_file(FULL_PATH + ".previous"), "#!/bin/sh\necho v2.18.1\n");
  // The working folders of the update, in the data folder and in the program folder, have to be
  // gone once it is done.
  EXPECT_FALSE(fs::exists(data / "master-github"));
  EXPECT_FALSE(fs::exists(data / "update"));
  EXPECT_FALSE(fs::exists(prog / ".kestrune-update-backup"));
}

TEST_F(SourceInstallTest, TheBuildOfADownloadedTreeUsesTheInstalledThemeLibraries) {
  // The archive holds no node_modules: the build must be pointed at the
  // installed program's, which the theme's own check then compares with the
  // new lock.
  vc::set_signing_key(key.public_pem());
  const auto seen = tmp.file("theme-modules.txt");
  vc::BuildRecipe recipe;
  recipe.tools = {"/bin/sh"};
  // With "sh -c" the word after the script becomes $0 and the next one $1, so this step writes the
  // filled-in placeholder to the file `seen`. printf %s adds no line end, so the file holds the
  // bare path. The normal build step follows and lets the update finish.
  recipe.steps = {{"/bin/sh", "-c", "printf %s \"$0\" > \"$1\"", "{theme_modules}", seen},
                  {"/bin/sh", "{source}/build.sh", "{staging}"}};
  recipe.binary = "Kestrune";
  recipe.timeout = 60s;
  vc::set_build_recipe(recipe);
  publish();
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::updated) << log_text();
  EXPECT_EQ(read_file(seen), (prog / "data" / "interfaces" / "default" / "node_modules").string());
}

TEST_F(SourceInstallTest, ArchivesThatFailTheirChecksChangeNothing) {
  struct Case {
    std::string name;
    bool with_key;
    std::vector<Member> extra;
    std::string signed_bytes;  // empty: the archive itself
    std::string log;
  };
  const std::vector<Case> cases = {
      {"no key in this build", false, {}, "", "Invalid update archive: no signing key in this build"},
      {"signature of other bytes", true, {}, "other bytes", "Invalid update archive: the signature does not match"},
      {"signed but climbing out",
       true,
       {{"../escape.txt", Member::file, "evil"}},
       "",
       "Invalid update archive: Path traversal detected: ../escape.txt"},
      {"two top folders", true, {{"second/", Member::dir, ""}}, "", "Invalid update data, update failed: "},
  };
  // Taken once for all cases: none of them may change the program folder, so the same snapshot
  // must hold after each.
  const auto before = snapshot(prog);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vc::set_signing_key(c.with_key ? std::optional(key.public_pem()) : std::optional<std::string>(""));
    publish(c.extra, c.signed_bytes);
    const auto requests = fake.request_count();
    const auto outcome = vc::update();
    // Without a key nothing is tried and the outcome is refused, with no request sent. With a key
    // the archive is downloaded before it can be judged, so a bad one ends as failed.
    EXPECT_EQ(outcome, c.with_key ? vc::UpdateOutcome::failed : vc::UpdateOutcome::refused);
    if (!c.with_key) {
      EXPECT_EQ(fake.request_count(), requests) << "refused before downloading";
    }
    EXPECT_TRUE(logged(c.log)) << log_text();
    EXPECT_EQ(snapshot(prog), before);
    EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.18.1\n");
    EXPECT_FALSE(fs::exists(data / "master-github"));
    EXPECT_FALSE(fs::exists(data / "update"));
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt"));
  }
}

TEST_F(SourceInstallTest, ASwapThatFailsHalfWayPutsEveryFileBack) {
  vc::set_signing_key(key.public_pem());
  // The program folder has a folder where the archive has a file, met after
  // a.txt and CMakeLists.txt were already replaced.
  fs::create_directories(prog / "zz");
  write_file((prog / "zz" / "inside.txt").string(), "stays");
  // A folder with something in it cannot be replaced by a file, so the swap fails at this member,
  // when others have been replaced already.
  publish({{"Kestrune-Kestrune-2222/zz", Member::file, "a file now"}});
  // Includes version.txt and the content of zz, so it is not enough that the replaced sources come
  // back.
  const auto before = snapshot(prog);
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::failed);
  EXPECT_EQ(snapshot(prog), before);
  EXPECT_EQ(read_file(FULL_PATH), "#!/bin/sh\necho v2.18.1\n");
  EXPECT_FALSE(fs::exists(FULL_PATH + ".new"));
  EXPECT_TRUE(logged("the old ones are back in place"));
}

TEST_F(SourceInstallTest, TheArchiveDownloadVerifiesCertificatesWhateverTheSetting) {
  vc::set_signing_key(key.public_pem());
  HttpFake tls(test::make_self_signed());  // a certificate no one trusts
  // Also fills `archive`, so it has to come before the line that hands the archive to the TLS
  // server.
  publish();
  tls.on("GET", "/Kestrune/Kestrune/tarball/master", {200, archive, "application/x-gzip", {}, {}});
  service_urls::set_base(Service::code_hosting_web, tls.url());
  CONFIG->set_setting("VERIFY_SSL_CERT", 0);
  EXPECT_EQ(vc::update(), vc::UpdateOutcome::failed);
  // The certificate is turned down during the handshake, before a request is sent. Had the setting
  // been followed, the server would have counted one.
  EXPECT_EQ(tls.request_count(), 0u);
  EXPECT_TRUE(logged("Unable to retrieve new version from '" + tls.url("/Kestrune/Kestrune/tarball/master") +
                     "', can't update"));
  EXPECT_EQ(read_file((prog / "a.txt").string()), "old a");
}

// ---- Changelog ----------------------------------------------------------

constexpr const char* kChangelog =
    "# Changelog\n"
    "\n"
    "## v2.19.0 (2024-06-01)\n"
    "* New: a\n"
    "  * detail a1\n"
    "* Fix: b\n"
    "\n"
    "## v2.18.1 (2024-05-01)\n"
    "* Fix: c\n"
    "\n"
    "## v2.18.0 (2024-04-01)\n"
    "* New: d\n"
    "\n"
    "## v2.18.0-beta (2024-03-01)\n"
    "* Beta: e\n"
    "\n"
    "## v2.17.0 (2024-01-01)\n"
    "* Old: f\n";

TEST_F(VersionCheckTest, ChangelogSectionsAsHtml) {
  // Two blanks before an item put it one level deeper. Its list then stands in the outer list,
  // after the item it belongs to and not inside it.
  const std::string s19 =
      "<h2>v2.19.0 (2024-06-01)</h2><ul><li>New: a</li><ul><li>detail a1</li></ul><li>Fix: b</li></ul>";
  const std::string s181 = "<h2>v2.18.1 (2024-05-01)</h2><ul><li>Fix: c</li></ul>";
  const std::string s180 = "<h2>v2.18.0 (2024-04-01)</h2><ul><li>New: d</li></ul>";
  const std::string beta = "<h2>v2.18.0-beta (2024-03-01)</h2><ul><li>Beta: e</li></ul>";
  const std::string s17 = "<h2>v2.17.0 (2024-01-01)</h2><ul><li>Old: f</li></ul>";
  struct Case {
    std::string name;
    bool latest_only, since_prev;
    std::string prev;
    std::string html;
  };
  // The full log ignores the previous release and keeps the order of the file. With since_prev the
  // order turns to oldest first. After v2.18.0 that leaves v2.18.1 and v2.19.0, as the previous
  // release is left out. After v2.18.0-beta the final v2.18.0 comes in as well, because a beta
  // user has not seen it, while the beta's own section and older ones stay out.
  const std::vector<Case> cases = {
      {"everything", false, false, "v2.18.1", s19 + s181 + s180 + beta + s17},
      {"latest only", true, false, "v2.18.1", s19},
      {"since a previous beta: down to its final release, oldest first", false, true, "v2.18.0-beta",
       s180 + s181 + s19},
      {"since a previous release", false, true, "v2.18.0", s181 + s19},
      {"since the newest release", false, true, "v2.19.0", ""},
  };
  write_file((prog / "CHANGELOG.md").string(), kChangelog);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PREV_RELEASE = c.prev;
    EXPECT_EQ(vc::read_changelog(c.latest_only, c.since_prev), c.html);
  }
  // A missing file gives a short heading to show in place of the log and no error.
  fs::remove(prog / "CHANGELOG.md");
  EXPECT_EQ(vc::read_changelog(), "<h4>Missing changelog file</h4>");
}

// The change log that ships in the program folder of a build from the tree
// (which is also the folder of an install): its newest section is the
// running release, so that the dialog after an update to it has something
// to show; on a fresh install the dialog shows that section alone.
TEST_F(VersionCheckTest, ShippedChangelogOpensWithTheRunningRelease) {
  // The path comes from the build. The base TearDown puts the old PROG_DIR and PREV_RELEASE back.
  PROG_DIR = KESTRUNE_SOURCE_PROG_DIR;
  PREV_RELEASE = std::string(common::RELEASE);
  const std::string newest = vc::read_changelog(true, false);
  // The " (" after the release ends the match at the date. Without it, a heading for v2.18.10
  // would also pass for v2.18.1.
  EXPECT_TRUE(newest.starts_with("<h2>" + std::string(common::RELEASE) + " (")) << newest;
  EXPECT_NE(newest.find("<li>"), std::string::npos) << newest;
}

}  // namespace
}  // namespace vornix
