// status and server_status: the plain answers, the database check behind the
// login in form-login mode and behind basic credentials in basic mode, one
// check at a time, and a damaged database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"
#include "vornix/web/routes/status.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "vornix/web/webstart.h"
#include "web/routes_fixture.h"
#include "web/web_fixture.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class StatusRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // The lambda holds this, so the hook must not outlive the fixture; TearDown clears it.
    web::routes::set_integrity_check([this] {
      ++checks;
      return Json{{"integrity_check", "ok"}};
    });
  }
  // The hook and both flags are process-wide and would leak into the next test. gtest runs this
  // even after a failed ASSERT, so tests may change them without restoring them.
  void TearDown() override {
    web::routes::set_integrity_check(nullptr);
    AUTH_ENABLED = false;
    PLEX_SERVER_UP = ServerUp::unknown;
    RoutesTest::TearDown();
  }
  // Atomic because the check also runs on server and std::async threads while the test thread
  // reads the count.
  std::atomic<int> checks{0};
};

TEST_F(StatusRoutesTest, WhatEachFormAnswers) {
  struct Case {
    std::string path, query;
    Json body;
    int checks;
  };
  const Json plain = {{"result", "success"}, {"message", "Ok"}};
  const Json database_ok = {{"result", "success"}, {"message", "Database ok"}, {"integrity_check", "ok"}};
  // The check can be asked for by path segment or by query, and "database" may be one item of a
  // comma list. An unknown segment or parameter falls back to the plain answer with no check run.
  const std::vector<Case> cases = {
      {"status", "", plain, 0},
      {"status", "foo=bar", plain, 0},
      {"status/other", "", plain, 0},
      {"status/database", "", database_ok, 1},
      {"status", "check=database", database_ok, 1},
      {"status", "check=database,other", database_ok, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    // Reset per case, so that the count belongs to this one request.
    checks = 0;
    const auto res = call(c.path, c.query);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(body_of(res), c.body);
    EXPECT_EQ(web::header_value(res.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
    EXPECT_EQ(checks, c.checks);
  }
}

TEST_F(StatusRoutesTest, AFailedCheckIsAnError) {
  // Replaces the fixture's counting stub. A text other than "ok", here a report of a bad page, has
  // to turn the answer into an error.
  web::routes::set_integrity_check([] { return Json{{"integrity_check", "*** in database main ***\nPage 5 bad"}}; });
  auto body = body_of(call("status/database"));
  EXPECT_EQ(body["result"], "error");
  EXPECT_EQ(body["message"], "Database not ok");
  // A check that could not run is no better.
  web::routes::set_integrity_check([] { return Json::object(); });
  body = body_of(call("status", "check=database"));
  EXPECT_EQ(body["result"], "error");
  EXPECT_EQ(body["message"], "Database not ok");
}

TEST_F(StatusRoutesTest, ADamagedDatabaseIsNotOk) {
  // With the hook cleared the route checks the real file. The "Database ok" before the damage
  // proves that the later failure comes from the overwritten bytes and not from the setup.
  web::routes::set_integrity_check(nullptr);
  EXPECT_EQ(body_of(call("status/database"))["message"], "Database ok");
  {
    // Fill pages, then overwrite the middle of the file.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    // 2000 rows of 200 digits make about 400 KB of table, and the index stores the same text
    // again. The file is then large enough for an offset two thirds in to fall among these pages,
    // well past the header and the schema at its start.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE filler (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                           "FROM n WHERE i < 2000) INSERT INTO filler SELECT printf('%0200d', i) FROM n; "
                           "CREATE INDEX filler_x ON filler (x);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // Let go before the file changes underneath it, so that pages this thread's connection has
  // already read cannot hide the damage from the next check.
  database::release_thread_connection();
  const auto size = fs::file_size(db_path);
  {
    // Opening with both in and out keeps the contents; out alone would truncate the file and leave
    // an empty database instead of a damaged one.
    std::fstream f(db_path, std::ios::in | std::ios::out | std::ios::binary);
    // For a file of 900000 bytes the 8192 garbage bytes start at offset 600000.
    f.seekp(static_cast<std::streamoff>(size * 2 / 3));
    const std::string garbage(8192, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const auto body = body_of(call("status/database"));
  EXPECT_EQ(body["result"], "error");
  EXPECT_EQ(body["message"], "Database not ok");
}

TEST_F(StatusRoutesTest, FormLoginGuardsEverythingButTheBareAnswer) {
  AUTH_ENABLED = true;
  web::Request request;
  request.method = "GET";
  // Builds the request by hand and passes check_auth to dispatch, so the login rule is applied
  // without a server. The one request object is reused, hence path, segments, query and params are
  // all set again on each call. The scope is declared after the context it refers to and so ends
  // before it.
  const auto send = [&](const std::string& path, const std::string& query) {
    request.path = path;
    request.segments = helpers::split_string(path, "/");
    request.query = query;
    request.params = Json::object();
    EXPECT_TRUE(web::form::parse_urlencoded(query, request.params));
    request.headers = {{"X-Requested-With", "XMLHttpRequest"}};
    web::RequestContext context;
    web::RequestScope scope(context);
    return web::dispatch(web::web_interface(), request, {true, webauth::check_auth, nullptr});
  };
  EXPECT_EQ(send("status", "").status, 200);
  EXPECT_EQ(send("server_status", "").status, 200);
  // Even foo=1 needs a login, although it would get the plain answer: only the form without a
  // query is open. The test accepts any status but 200, so it does not fix how the refusal looks.
  for (const auto& [path, query] : std::vector<std::pair<std::string, std::string>>{
           {"status", "foo=1"}, {"status/database", ""}, {"status", "check=database"}}) {
    const auto res = send(path, query);
    EXPECT_NE(res.status, 200) << path << "?" << query;
  }
  // The refusal has to come before the check runs, not merely hide its result.
  EXPECT_EQ(checks, 0);
  // The API's key is its only guard.
  const auto [status, response] = api("status", "check=database");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(response["message"], "Database ok");
  EXPECT_EQ(checks, 1);
}

TEST_F(StatusRoutesTest, OneCheckRunsAtATime) {
  std::promise<void> release;
  // Shared, because a second check started by mistake would wait on it too; the count would then
  // show 2 instead of the wait failing.
  std::shared_future<void> go = release.get_future().share();
  std::atomic<bool> started{false};
  web::routes::set_integrity_check([&] {
    ++checks;
    started = true;
    go.wait();
    return Json{{"integrity_check", "ok"}};
  });
  auto first = std::async(std::launch::async, [] { return web::routes::shared_integrity_check(); });
  while (!started) std::this_thread::sleep_for(1ms);
  // Started only once the first check is known to be running, so this call has a check to join.
  auto second = std::async(std::launch::async, [] { return web::routes::shared_integrity_check(); });
  // Gives the second caller time to reach the running check. One that arrives after the release
  // would start its own and make the count 2.
  std::this_thread::sleep_for(50ms);
  // Must come before the get() calls, which would otherwise wait forever on a check that waits for
  // this.
  release.set_value();
  EXPECT_EQ(first.get(), (Json{{"integrity_check", "ok"}}));
  EXPECT_EQ(second.get(), (Json{{"integrity_check", "ok"}}));
  EXPECT_EQ(checks, 1);
  // Once done, the next caller runs a check of its own.
  web::routes::set_integrity_check([&] {
    ++checks;
    return Json{{"integrity_check", "ok"}};
  });
  (void)web::routes::shared_integrity_check();
  EXPECT_EQ(checks, 2);
}

TEST_F(StatusRoutesTest, ServerStatusTellsTheConnection) {
  // An unknown state is answered as null, not false, so a client can tell "not known yet" from
  // "down".
  for (const auto& [state, connected] : std::vector<std::pair<ServerUp, Json>>{
           {ServerUp::up, true}, {ServerUp::down, false}, {ServerUp::unknown, nullptr}}) {
    PLEX_SERVER_UP = state;
    const auto res = call("server_status");
    EXPECT_EQ(body_of(res), (Json{{"result", "success"}, {"connected", connected}}));
    EXPECT_EQ(web::header_value(res.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
  }
  PLEX_SERVER_UP = ServerUp::up;
  const auto [status, response] = api("server_status");
  EXPECT_EQ(status, 200);
  // The API puts the payload under "data", while the web route has "connected" at the top level
  // beside "result".
  EXPECT_EQ(response["data"], (Json{{"connected", true}}));
}

// Basic authentication over the real server: the plain answers need no
// credentials, the database check needs valid ones.
TEST_F(StatusRoutesTest, BasicModeAsksCredentialsForTheCheckOnly) {
  // Clears what earlier tests may have left remembered, so that these credentials are judged
  // afresh.
  webauth::reset_basic_auth_cache();
  webstart::Options options;
  options.http_basic_auth = true;
  options.http_username = "admin";
  // The option takes the hash; the client below sends the clear password.
  options.http_password = quick_hash("s3cret");
  // A local object, so the server stops at the end of the test body, before TearDown clears the
  // hook its threads may call.
  const test::LoopbackWebServer server(web::web_interface(), options);
  ASSERT_EQ(server.error, std::nullopt);
  auto client = server.client();

  auto res = client.Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = client.Get("/server_status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  res = client.Get("/status/database");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // The Basic challenge is what makes a browser ask for a name and password.
  EXPECT_NE(res->get_header_value("WWW-Authenticate").find("Basic"), std::string::npos);
  res = client.Get("/status?check=database", {httplib::make_basic_authentication_header("admin", "wrong")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  // Neither the missing nor the wrong credentials got as far as the check.
  EXPECT_EQ(checks, 0);
  res = client.Get("/status/database", {httplib::make_basic_authentication_header("admin", "s3cret")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("Database ok"), std::string::npos) << res->body;
  EXPECT_EQ(checks, 1);
  // Other pages still need the credentials.
  res = client.Get("/support");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

}  // namespace
}  // namespace vornix::test
