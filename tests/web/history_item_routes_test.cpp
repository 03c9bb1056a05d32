// The history table, stream data, address dialog and history deletion
// routes, and the item page, search and fix-match routes, over a real
// database and the fake media server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "data/data_test_bed.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/users.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notifiers.h"
#include "vornix/pms/services.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/history.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webserve.h"
#include "vornix/web/webstart.h"
#include "web/page_values.h"
#include "web/web_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;

// Joins the history and item routes in one table, so a test can dispatch to either family and the
// API commands below are built from the same rows. The item rows are moved out of the temporary
// vector, which the loop keeps alive until it ends.
web::RouteTable family_table() {
  std::vector<web::Route> rows = web::routes::history_routes();
  for (auto& row : web::routes::item_routes()) rows.push_back(std::move(row));
  return web::RouteTable(std::move(rows));
}

// Each test gets a fresh fixture with a database from DataTestBed, a fake media server and the two
// route families. Most tests dispatch in process through call() or api(). The interrupted search
// needs a real socket and starts its own loopback server.
class HistoryItemRoutesTest : public DataTestBed {
 protected:
  // Runs the base set-up first, then points the settings at the fake server, whose URL is known by
  // now because members are constructed before SetUp. The API key stored here must equal the one
  // api() sends.
  void SetUp() override {
    DataTestBed::SetUp();
    CONFIG->set_setting("PMS_URL", server.url());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("API_ENABLED", true);
    CONFIG->set_setting("API_KEY", "0123456789abcdef0123456789abcdef");
    PROG_DIR = tmp.str();
    // The fixture's templates go to the theme directory below PROG_DIR. They print one plain line
    // of fields parted by bars, such as "history|History|importing=no", which is why tests can
    // compare a whole page body.
    const fs::path theme = fs::path(tmp.str()) / "data" / "interfaces" / "default";
    fs::create_directories(theme);
    for (const auto& entry : fs::directory_iterator(fixture_dir() + "/templates"))
      fs::copy_file(entry.path(), theme / entry.path().filename(), fs::copy_options::overwrite_existing);
    web::reset_templates();
    set_http_root("/");
    // A guest's media server calls carry his own server token.
    pms::hooks().get_tokens = [](const std::string& user_id) { return Users().get_tokens(user_id); };
    // The notification queue outlives a test, so events left by an earlier one are taken out here.
    // Otherwise the test that counts queued events could read a stranger's event. The loop ends
    // when try_get finds nothing.
    std::optional<Json> item;
    while (NOTIFY_QUEUE.try_get(item)) {
    }
  }
  // Puts back the process-wide state that SetUp changed, namely templates, hooks and PROG_DIR,
  // before the base class takes down its own part. A new global set in SetUp needs its counterpart
  // here.
  void TearDown() override {
    web::reset_templates();
    pms::hooks() = {};
    PROG_DIR.clear();
    DataTestBed::TearDown();
  }

  // Sends a request straight to the dispatcher, without a socket. The name becomes the single path
  // segment, so this suits one-segment routes; the API path with two segments goes through api().
  // A viewer::Scope open in the test decides whose data the route may answer.
  web::Response call(const std::string& name, const Json& params = Json::object(), const std::string& method = "GET") {
    web::Request request;
    request.method = method;
    request.path = name;
    request.segments = {name};
    request.params = params;
    return web::dispatch(table, request, {});
  }
  // Parses without exceptions: a body that is not JSON gives a discarded value and a failed
  // expectation that shows the body, and the test goes on.
  Json json_of(const web::Response& res) {
    Json body = Json::parse(res.body, nullptr, false);
    EXPECT_FALSE(body.is_discarded()) << res.body;
    return body;
  }
  // The API envelope's response for `cmd`.
  std::pair<int, Json> api(const std::string& cmd, Json params = Json::object()) {
    // The parameters were taken by value, so adding the command and key leaves the caller's object
    // alone. Both the request and run() get the completed set.
    params["cmd"] = cmd;
    params["apikey"] = "0123456789abcdef0123456789abcdef";
    web::Request request;
    request.method = "GET";
    request.path = "api/v2";
    request.segments = {"api", "v2"};
    request.params = params;
    web::api2::API2 call_api(commands, request);
    // The status comes from the web response, while the envelope is unwrapped, so tests read
    // "result", "message" and "data" directly.
    const web::Response res = call_api.run(params);
    return {res.status, json_of(res)["response"]};
  }
  // Counts straight from the table and not through a route, so a test can tell whether a request
  // changed the stored history whatever the route answered.
  std::int64_t history_rows() {
    return MonitorDatabase(db_path).select_single("SELECT COUNT(*) AS n FROM session_history")["n"].get<std::int64_t>();
  }
  // The ids of the plays a history page lists.
  static std::vector<std::int64_t> row_ids(const Json& page) {
    // The ids are sorted to compare which plays are listed without regard to the page's own order.
    // Expected lists must therefore be written in ascending order.
    std::vector<std::int64_t> ids;
    for (const auto& row : page["data"]) ids.push_back(row["row_id"].get<std::int64_t>());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // The smallest table request the tests need: one sortable column, newest first, no search text,
  // from row 0. It is dumped to text because the route takes json_data as a string holding JSON.
  static std::string table_request(int length = 25) {
    return Json{{"draw", 3},
                {"columns", {{{"data", "date"}, {"orderable", true}, {"searchable", false}}}},
                {"order", {{{"column", 0}, {"dir", "desc"}}}},
                {"start", 0},
                {"length", length},
                {"search", {{"value", ""}}}}
        .dump();
  }
  // Fills in a standard table request unless the test brings its own, and expects status 200.
  // Cases that should be refused must use call() instead.
  Json history(Json params) {
    if (!params.contains("json_data")) params["json_data"] = table_request();
    const auto res = call("get_history", params);
    EXPECT_EQ(res.status, 200) << res.body;
    return json_of(res);
  }

  // Declaration order matters here: commands is built from table, so table has to come before it.
  FakeMediaServer server;
  web::RouteTable table = family_table();
  web::api2::CommandTable commands = web::api2::build_commands(table, {});
};

// ---- The filter builder -------------------------------------------------------

TEST_F(HistoryItemRoutesTest, FilterTableOneRowPerParameter) {
  // Passed for the cases that are no collection. Asking for children there would mean a needless
  // call to the media server, so the call itself fails the test.
  auto no_children = [](const std::string&, const std::string&) -> std::vector<std::int64_t> {
    ADD_FAILURE() << "children asked for";
    return {};
  };
  // Stands in for the media server's list of children and checks that the builder hands over the
  // key as text together with the media type.
  auto three_children = [](const std::string& key, const std::string& type) -> std::vector<std::int64_t> {
    EXPECT_EQ(key, "500");
    EXPECT_EQ(type, "collection");
    return {100, 101, 102};
  };
  // One list of children is matched against three columns, since a child may be the played item
  // itself, its parent or its grandparent. A play of an episode is found this way when its show is
  // in the collection.
  const Json keys = {100, 101, 102};
  struct Case {
    const char* name;
    Json params;
    datatables::CustomWhere expected;
    bool collection = false;
  };
  const Case cases[] = {
      {"user_id list", {{"user_id", " 1, 2 ,"}}, {{"session_history.user_id IN", {1, 2}}}},
      {"user beside user_id", {{"user_id", "3"}, {"user", "bob"}}, {{"session_history.user_id IN", {3}}}},
      {"user alone", {{"user", "bob, carol"}}, {{"session_history.user IN", {"bob", "carol"}}}},
      {"collection",
       {{"rating_key", "500"}, {"media_type", "collection"}},
       {{"session_history.rating_key IN OR", keys},
        {"session_history.parent_rating_key IN OR", keys},
        {"session_history.grandparent_rating_key IN OR", keys}},
       true},
      {"rating keys",
       {{"rating_key", "7,8"}, {"parent_rating_key", "6"}, {"grandparent_rating_key", "5"}},
       {{"session_history.rating_key IN", {7, 8}},
        {"session_history.parent_rating_key IN", {6}},
        {"session_history.grandparent_rating_key IN", {5}}}},
      {"all media types", {{"media_type", "movie,all"}, {"transcode_decision", "all, copy"}}, {}},
      {"media type and decision",
       {{"media_type", "movie, live"}, {"transcode_decision", "direct play"}},
       {{"media_type_live IN", {"movie", "live"}},
        {"session_history_media_info.transcode_decision IN", {"direct play"}}}},
      {"guid cut at ?",
       {{"guid", "com.x://a_b?lang=en"}},
       {{"session_history_metadata.guid RANGE", Json::array({Json::array({"com.x://a_b", "com.x://a_c"})})}}},
      {"reference and section",
       {{"reference_id", "12"}, {"section_id", "1,3"}},
       {{"session_history.reference_id IN", {12}}, {"session_history.section_id IN", {1, 3}}}},
      {"present but empty", {{"user_id", " , "}, {"rating_key", ""}, {"guid", "?x"}}, {}},
  };
  for (const auto& c : cases) {
    const auto got = c.collection ? web::routes::history_filters(c.params, three_children)
                                  : web::routes::history_filters(c.params, no_children);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(HistoryItemRoutesTest, FilterBuilderRefusesBadIdsAndDates) {
  // Six id parameters are each tried with four bad values: a letter in a list, a negative number,
  // SQL text, and 99999999999999999999, which is above the 64-bit limit of 9223372036854775807.
  for (const char* name :
       {"user_id", "rating_key", "parent_rating_key", "grandparent_rating_key", "reference_id", "section_id"})
    for (const char* value : {"1,x", "-1", "1 OR 1=1", "99999999999999999999"}) {
      // A plain try block is used and not EXPECT_THROW, because the status and the text are
      // checked too: the message has to name the offending parameter.
      try {
        (void)web::routes::history_filters(Json{{name, value}}, nullptr);
        ADD_FAILURE() << name << "=" << value << " accepted";
      } catch (const web::HttpError& e) {
        EXPECT_EQ(e.status, 400);
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      }
    }
  // 2023-02-30 has the right shape but is no day of the calendar, so checking the pattern alone
  // would let it through.
  for (const char* name : {"start_date", "before", "after"})
    EXPECT_THROW((void)web::routes::history_filters(Json{{name, "2023-02-30"}}, nullptr), web::HttpError) << name;
}

// ---- The history table --------------------------------------------------------

TEST_F(HistoryItemRoutesTest, UserIdListFiltersOnExactlyThoseUsers) {
  // User 12 is there to catch a comparison by text: its id contains both 1 and 2, yet the list "1,
  // 2" must not select it.
  const auto a = add_play({.user_id = 1, .user = "alice"});
  const auto b = add_play({.user_id = 2, .user = "bob"});
  add_play({.user_id = 3, .user = "carol"});
  add_play({.user_id = 12, .user = "dave"});
  EXPECT_EQ(row_ids(history({{"user_id", " 1, 2 ,"}})), (std::vector<std::int64_t>{a, b}));
  // user is ignored beside user_id.
  EXPECT_EQ(row_ids(history({{"user_id", "1"}, {"user", "carol"}})), (std::vector<std::int64_t>{a}));
}

TEST_F(HistoryItemRoutesTest, GuidIsAnExactPrefix) {
  // In an SQL LIKE pattern "_" stands for one character of any kind, so a_b would also match aXb
  // and a%b. The range filter compares the characters as they are and finds just the first play.
  const auto hit = add_play({.rating_key = 1, .guid = "com.x://a_b/1"});
  add_play({.rating_key = 2, .guid = "com.x://aXb/1"});
  add_play({.rating_key = 3, .guid = "com.x://a%b/1"});
  EXPECT_EQ(row_ids(history({{"guid", "com.x://a_b?lang=en"}})), (std::vector<std::int64_t>{hit}));
}

TEST_F(HistoryItemRoutesTest, BeforeAndAfterOfOneDateSelectLocalMidnightAlsoOnADstDay) {
  // The zone has to be set before the requests, since the dates in them are turned into times by
  // local midnight.
  use_time_zone("America/New_York");
  // 2023-03-12 has 23 hours there: midnight is 05:00 UTC, the next one 04:00 UTC.
  const std::int64_t midnight = 1678597200;
  // Four plays sit on the edges of the day: at its first second, one minute before its end, one
  // second before its start, and at the first second of the next day.
  const auto at_midnight = add_play({.started = midnight, .stopped = midnight + 60});
  const auto late = add_play({.started = midnight + 23 * 3600 - 60, .stopped = midnight + 23 * 3600});
  add_play({.started = midnight - 1, .stopped = midnight + 60});
  add_play({.started = midnight + 23 * 3600, .stopped = midnight + 23 * 3600 + 60});
  // Both bounds compare the start time with the same midnight and include it, so the window is a
  // single instant. The later play of that day is left out, and so is the one that began a second
  // earlier but stopped after midnight.
  EXPECT_EQ(row_ids(history({{"before", "2023-03-12"}, {"after", "2023-03-12"}})),
            (std::vector<std::int64_t>{at_midnight}));
  // start_date covers the local day, here 23 hours. If the end were taken as 24 hours after
  // midnight, the play at midnight + 23 * 3600 would wrongly be listed.
  EXPECT_EQ(row_ids(history({{"start_date", "2023-03-12"}})), (std::vector<std::int64_t>{at_midnight, late}));
}

TEST_F(HistoryItemRoutesTest, CollectionFiltersOnItsChildrenWithoutAMediaTypeAndAGuestSeesHisOwn) {
  add_guest_world();
  // The guest needs his own server token, because the children of the collection are asked for
  // with the token that the get_tokens hook returns for him.
  set_user(kGuest, {{"server_token", kFriendToken}, {"filter_movies", ""}});
  // Two plays are of items in collection 500, one by the guest and one by another user. The third,
  // of item 102, is outside it and must not turn up in the page, although it is the guest's own.
  const auto own = add_play({.user_id = kGuest, .user = "friend_one", .rating_key = 100});
  const auto other = add_play({.user_id = kOther, .user = "other", .rating_key = 101});
  add_play({.user_id = kGuest, .user = "friend_one", .rating_key = 102});
  const Json admin_page = history({{"rating_key", "500"}, {"media_type", "collection"}});
  // The two plays are looked for one by one instead of comparing the full list, so the page may
  // hold further plays of the same items.
  for (const auto id : {own, other}) {
    const auto ids = row_ids(admin_page);
    EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  }
  for (const auto& row : admin_page["data"])
    EXPECT_TRUE(row["rating_key"] == 100 || row["rating_key"] == 101) << row.dump();

  // The scope lasts until the end of the test, so the unrestricted page above has to be fetched
  // before it.
  viewer::Scope guest(guest_login());
  const Json guest_page = history({{"rating_key", "500"}, {"media_type", "collection"}});
  // An empty page would let the loop below pass without checking a single row, so it is ruled out
  // first.
  ASSERT_FALSE(guest_page["data"].empty());
  for (const auto& row : guest_page["data"]) EXPECT_EQ(row["user_id"], kGuest) << row.dump();
}

TEST_F(HistoryItemRoutesTest, APlaylistPastTheBindLimitAnswersItsPage) {
  // This play has the last of the 100000 keys, so it is lost if the list is cut short. The second
  // play's key is outside the list.
  const auto last = add_play({.rating_key = 100000});
  add_play({.rating_key = 200000});
  std::vector<std::int64_t> keys;
  // SQLite by default takes at most 32766 bound values in one statement. A list of 100000 keys
  // cannot be bound one value at a time under that limit.
  for (std::int64_t k = 1; k <= 100000; ++k) keys.push_back(k);
  const auto filters = web::routes::history_filters(Json{{"rating_key", "600"}, {"media_type", "playlist"}},
                                                    [&](const std::string&, const std::string&) { return keys; });
  // The data layer is called directly with the finished filters, because the list of children
  // comes from the lambda and not from the fake server.
  const auto page = DataFactory().get_datatables_history(Json{{"json_data", table_request()}}, filters, false, false);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(row_ids(*page), (std::vector<std::int64_t>{last}));
}

TEST_F(HistoryItemRoutesTest, AGuestAskingForAnotherUserGetsTheEmptyPage) {
  add_guest_world();
  viewer::Scope guest(guest_login());
  // The request is answered with status 200 and a fixed empty page, not with an error. Its draw is
  // 0 although the request sent 3, which shows that the page is not the result of an ordinary
  // query.
  const Json page = history({{"user_id", std::to_string(kOther)}});
  EXPECT_EQ(page, (Json{{"recordsFiltered", 0},
                        {"recordsTotal", 0},
                        {"draw", 0},
                        {"data", Json::array()},
                        {"filter_duration", "0"},
                        {"total_duration", "0"}}));
  // Naming his own id is still allowed and gives rows, so the empty page above is due to the other
  // user's id and not to the parameter.
  const Json own = history({{"user_id", std::to_string(kGuest)}});
  ASSERT_FALSE(own["data"].empty());
  for (const auto& row : own["data"]) EXPECT_EQ(row["user_id"], kGuest);
}

TEST_F(HistoryItemRoutesTest, AGuestSeesOnlyHisOwnOverTheDataRoutes) {
  // Each lambda makes one kind of request, and the shared helper judges what a guest gets from it.
  // A further data route is covered by adding one more call here.
  add_guest_world();
  expect_guest_sees_only_his_own("get_history", [&] { return history({{"include_activity", "1"}}); });
  expect_guest_sees_only_his_own("get_history ungrouped", [&] { return history({{"grouping", "0"}}); });
  expect_guest_sees_only_his_own("get_history of another user", [&] {
    return history({{"user_id", std::to_string(kOther)}});
  });
  expect_guest_sees_only_his_own("get_stream_data_api", [&] {
    Json answers = Json::array();
    // The ids are read from the tables themselves, so the route is also asked for rows a guest
    // would not find in his own pages. The answers are gathered in one array for the helper to
    // examine as a whole.
    MonitorDatabase db(db_path);
    for (const auto& row : db.select("SELECT id FROM session_history"))
      answers.push_back(json_of(call("get_stream_data_api", {{"row_id", json::to_text(row["id"])}})));
    for (const auto& row : db.select("SELECT session_key FROM sessions"))
      answers.push_back(json_of(call("get_stream_data_api", {{"session_key", json::to_text(row["session_key"])}})));
    return answers;
  });
}

TEST_F(HistoryItemRoutesTest, BadInputAnswers400AndChangesNothing) {
  add_play({});
  add_play({.user_id = 2});
  const auto before = history_rows();
  // Takes the valid table request and replaces the given fields, so that each case built with it
  // is wrong in one respect and is refused for that reason.
  auto request = [](Json change) {
    Json r = Json::parse(table_request());
    for (auto& [k, v] : change.items()) r[k] = v;
    return r.dump();
  };
  // In the last case the first id is well formed and the second is not. The list has to be refused
  // as a whole, before anything is deleted for the 1.
  const std::pair<const char*, Json> cases[] = {
      {"get_history", {{"user_id", "1,x"}}},
      {"get_history", {{"json_data", "{not json"}}},
      {"get_history", {{"json_data", R"({"draw": 1})"}}},
      {"get_history", {{"json_data", request({{"start", -1}})}}},
      {"get_history", {{"json_data", request({{"length", -2}})}}},
      {"get_history", {{"json_data", request({{"start", "99999999999999999999"}})}}},
      {"get_history", {{"json_data", request({{"columns", {{{"data", "secret_column"}}}}})}}},
      {"get_history", {{"start", "1.5"}}},
      {"get_history", {{"length", "-5"}}},
      {"get_stream_data", {{"row_id", "1;"}}},
      {"get_stream_data_api", {{"id", "x"}}},
      {"delete_history_rows", {{"row_ids", "1,x"}}},
  };
  for (const auto& [route, params] : cases) {
    // POST is used throughout because the deletion route answers GET with 405, which would hide
    // the 400 expected here.
    const auto res = call(route, params, "POST");
    EXPECT_EQ(res.status, 400) << route << " " << params.dump() << " " << res.body;
    EXPECT_EQ(test::error_of(res)["error"], true) << res.body;
  }
  EXPECT_EQ(history_rows(), before);
  // The next request is served.
  EXPECT_EQ(history({})["data"].size(), 2u);
  // Under the API: an error envelope with the status.
  const auto [status, response] = api("get_history", {{"section_id", "x"}});
  EXPECT_EQ(status, 400);
  EXPECT_EQ(response["result"], "error");
  EXPECT_NE(response["message"].get<std::string>().find("section_id"), std::string::npos);
}

// The history table asks again for each newer search and drops the older
// request's connection: the server stops reading the database for the
// request whose client has gone, and answers the newer one.
TEST_F(HistoryItemRoutesTest, ANewerSearchInterruptsTheQueryOfTheRequestWhoseClientHasGone) {
  // Enough plays that the older search reads the history for a while: it
  // looks for a digit, which the times hold, so every group is read.
  MonitorDatabase(db_path).action(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 3000) INSERT INTO session_history "
      "(id, reference_id, started, stopped, user_id, user, player, platform, product, ip_address, media_type, "
      "section_id, rating_key) SELECT 1000 + x, 1000 + x, ? + x, ? + x + 600, 1, 'alice', 'Den', 'Roku', 'Plex for "
      "Roku', '10.0.0.1', 'movie', 1, 1000 + x FROM n",
      Json::array({kNow - 100000, kNow - 100000}));
  // Ids run from 1001 to 4000, and the title is built from the id. All have four digits, so "Movie
  // 1234" can match just one play, while a search for "1" has to go through the whole history.
  MonitorDatabase(db_path).action(
      "INSERT INTO session_history_metadata (id, rating_key, title, full_title, media_type, duration) SELECT id, "
      "rating_key, 'Movie ' || id, 'Movie ' || id, 'movie', 7200000 FROM session_history");
  // The three tables share the id, and these rows complete each play for the history query, which
  // fails without the media info table.
  MonitorDatabase(db_path).action(
      "INSERT INTO session_history_media_info (id, rating_key, transcode_decision) SELECT id, rating_key, 'direct "
      "play' FROM session_history");

  // A real server is needed because the test is about a connection that closes, and call() has
  // none.
  const test::LoopbackWebServer server(table);
  ASSERT_FALSE(server.error.has_value()) << *server.error;

  auto search = [](const std::string& text) {
    const std::string json_data = Json{
        {"draw", 1},
        {"columns",
         {{{"data", "date"}, {"orderable", true}, {"searchable", false}},
          {{"data", "full_title"}, {"orderable", true}, {"searchable", true}}}},
        {"order", {{{"column", 0}, {"dir", "desc"}}}},
        {"start", 0},
        {"length", 25},
        {"search", {{"value", text}}}}.dump();
    std::string encoded;
    // Percent-encodes everything except letters and digits, so braces, quotes and spaces survive
    // in the query string. The characters are unsigned because isalnum is undefined for negative
    // values, and so that the hex form has exactly two digits: "{" becomes %7B, which with the
    // closing null fills the four bytes.
    for (unsigned char c : json_data) {
      if (std::isalnum(c)) {
        encoded += static_cast<char>(c);
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    return "/get_history?json_data=" + encoded;
  };

  {
    // The older search's statements wait for the database until its client
    // has gone, whenever the server takes the request up.
    std::unique_lock held(database::db_lock);
    // A bare socket is used instead of the HTTP client, which would wait for the answer. Here the
    // request is sent and the connection dropped at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(webstart::port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The request ends with the blank line and is therefore complete: the server can take it up
    // although the client closes straight afterwards.
    const std::string older = "GET " + search("1") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a broken connection into an error return. Without it SIGPIPE would end
    // the whole test program.
    ASSERT_EQ(::send(fd, older.data(), older.size(), MSG_NOSIGNAL), static_cast<ssize_t>(older.size()));
    ::close(fd);
  }

  httplib::Client client("127.0.0.1", webstart::port());
  // The newer search may have to wait for the older one to give up the database, so the client is
  // given a full minute.
  client.set_read_timeout(60, 0);
  const auto newer = client.Get(search("Movie 1234"));
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->status, 200) << newer->body;
  const Json page = Json::parse(newer->body, nullptr, false);
  ASSERT_FALSE(page.is_discarded()) << newer->body;
  // Exactly one play matches, which also shows that the answer belongs to the newer search and not
  // to the one for "1".
  EXPECT_EQ(page["recordsFiltered"], 1);
  ASSERT_EQ(page["data"].size(), 1u);
  EXPECT_EQ(page["data"][0]["full_title"], "Movie 1234");

  // The older request's reading was interrupted (and it answered nobody).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (log_text().find("Unable to execute database query for get_history: interrupted") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(log_text().find("Unable to execute database query for get_history: interrupted"), std::string::npos)
      << log_text();
}

TEST_F(HistoryItemRoutesTest, ADataLayerFailureAnswers500) {
  add_play({});
  // Removing a table that the history query reads makes the SQL itself fail, while the request
  // stays valid. This separates the 500 from the 400 given for bad input.
  MonitorDatabase(db_path).action("DROP TABLE session_history_media_info");
  const auto res = call("get_history", {{"json_data", table_request()}});
  EXPECT_EQ(res.status, 500);
  // The answer is a fixed sentence and carries nothing of the database error.
  EXPECT_EQ(json_of(res), (Json{{"result", "error"}, {"message", "Unable to retrieve history."}}));
  const auto [status, response] = api("get_history");
  EXPECT_EQ(status, 500);
  EXPECT_EQ(response["message"], "Unable to retrieve history.");
}

TEST_F(HistoryItemRoutesTest, TheApiBuildsItsTableRequestAndTheWebAnswerIsSanitised) {
  // The plays start two, three and four hours before kNow, so ordering by start time is well
  // defined.
  for (int i = 0; i < 3; ++i) add_play({.title = "<b>Film</b>", .started = kNow - 3600 * (i + 2)});
  // No json_data is sent: the table request is made from the plain length and order_column. The
  // page then holds two rows, while recordsFiltered still counts all three.
  const auto [status, response] = api("get_history", {{"length", "2"}, {"order_column", "started"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(response["data"]["data"].size(), 2u);
  EXPECT_EQ(response["data"]["recordsFiltered"], 3);
  // The API returns the title as stored, while the web route escapes it for HTML. Moving the
  // escaping into the shared data code would break the first of these two checks.
  EXPECT_EQ(response["data"]["data"][0]["title"], "<b>Film</b>");
  EXPECT_EQ(history({})["data"][0]["title"], "&lt;b&gt;Film&lt;/b&gt;");
}

// ---- Stream data, address dialog, deletion ------------------------------------

TEST_F(HistoryItemRoutesTest, StreamDataIdReplacesRowIdAndNeitherAnswersNull) {
  const auto first = add_play({.title = "First"});
  const auto second = add_play({.title = "Second"});
  // With both parameters given, id wins, so the second play is returned. With neither, the body is
  // the JSON word null and the status is no error.
  auto res = call("get_stream_data_api", {{"row_id", std::to_string(first)}, {"id", std::to_string(second)}});
  EXPECT_EQ(json_of(res)["title"], "Second");
  EXPECT_EQ(call("get_stream_data_api").body, "null");
  res = call("get_stream_data", {{"row_id", std::to_string(first)}, {"user", "alice"}});
  EXPECT_EQ(res.body, "stream|Stream Data|user=alice|title=First|media_type=movie|none=\n");
  // Under the API the command get_stream_data returns the data as JSON. On the web that name
  // renders the dialog, and the JSON is found at get_stream_data_api.
  const auto [status, response] = api("get_stream_data", {{"id", std::to_string(first)}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(response["data"]["title"], "First");
}

TEST_F(HistoryItemRoutesTest, AGuestGetsNoStreamDataOfAnotherUsersRow) {
  add_guest_world();
  const auto other = add_play({.user_id = kOther, .user = "other"});
  viewer::Scope guest(guest_login());
  // The guest gets an empty object, which differs from the null for a request without an id, and
  // nothing in it tells him that the row exists.
  EXPECT_EQ(json_of(call("get_stream_data_api", {{"row_id", std::to_string(other)}})), Json::object());
}

TEST_F(HistoryItemRoutesTest, AddressDialogDecidesAddressAndPublic) {
  const std::pair<Json, std::string> cases[] = {
      {"8.8.8.8", "data=8.8.8.8|public=yes"},    {"192.168.1.20", "data=192.168.1.20|public=no"},
      {"127.0.0.1", "data=127.0.0.1|public=no"}, {"2001:4860:4860::8888", "data=2001:4860:4860::8888|public=yes"},
      {"300.1.1.1", "data=|public=no"},          {nullptr, "data=|public=no"},
  };
  for (const auto& [address, expected] : cases) {
    // An unrelated parameter is sent along to check that it reaches the template unchanged.
    Json params = {{"extra", "kept"}};
    if (!address.is_null()) params["ip_address"] = address;
    EXPECT_EQ(call("get_ip_address_details", params).body, "ip|IP Address Details|" + expected + "|extra=kept\n")
        << address;
  }
}

TEST_F(HistoryItemRoutesTest, DeleteHistoryRowsAnswersItsThreeMessages) {
  const auto a = add_play({});
  const auto b = add_play({});
  EXPECT_EQ(json_of(call("delete_history_rows", Json::object(), "POST")),
            (Json{{"result", "error"}, {"message", "No row ids received."}}));
  EXPECT_EQ(json_of(call("delete_history_rows", {{"row_ids", std::to_string(a)}}, "POST")),
            (Json{{"result", "success"}, {"message", "Deleted history."}}));
  EXPECT_EQ(history_rows(), 1);
  // Deletion by GET is refused with 405, and the row has to survive it, because the rest of the
  // test still needs play b.
  EXPECT_EQ(call("delete_history_rows", {{"row_ids", std::to_string(b)}}).status, 405);
  // With the metadata table gone the deletion fails part of the way. The count at the end checks
  // that the history row is still there, so a failed deletion must not leave half of a play
  // removed.
  MonitorDatabase(db_path).action("DROP TABLE session_history_metadata");
  EXPECT_EQ(json_of(call("delete_history_rows", {{"row_ids", std::to_string(b)}}, "POST")),
            (Json{{"result", "error"}, {"message", "Failed to delete history."}}));
  EXPECT_EQ(history_rows(), 1);
}

TEST_F(HistoryItemRoutesTest, HistoryPageShowsTheImportFlag) {
  EXPECT_EQ(call("history").body, "history|History|importing=no\n");
  // The flag is process-wide and is set back below. The checks between are EXPECT and not ASSERT,
  // so a failed one does not skip the reset.
  database::set_is_importing(true);
  EXPECT_EQ(call("history").body, "history|History|importing=yes\n");
  database::set_is_importing(false);
}

// The grouping and live-session switches of the page start as the settings
// have them, each on its own.
TEST_F(HistoryItemRoutesTest, HistoryPageSwitchesStartAsTheSettingsHaveThem) {
  // The two settings are given opposite values in both rounds. A page that took one switch from
  // the other's setting would fail, which equal values would not reveal.
  for (const bool grouped : {false, true}) {
    CONFIG->set_setting("GROUP_HISTORY_TABLES", grouped ? 1 : 0);
    CONFIG->set_setting("HISTORY_TABLE_ACTIVITY", grouped ? 0 : 1);
    // Captures the values handed to the template, so it has to exist before the page is requested.
    // The settings are stored as 1 and 0, but the page must hold real booleans, since a JSON
    // number does not equal a JSON boolean.
    PageValues pages;
    ASSERT_EQ(call("history").status, 200);
    const Json config = pages.last()["values"]["config"];
    EXPECT_EQ(config["group_history_tables"], grouped);
    EXPECT_EQ(config["history_table_activity"], !grouped);
  }
}

// ---- Item page ----------------------------------------------------------------

TEST_F(HistoryItemRoutesTest, InfoRedirectsLettersAndShowsTheServersItem) {
  auto res = call("info", {{"rating_key", "abc"}});
  EXPECT_EQ(res.status, 303);
  EXPECT_EQ(web::header_value(res.headers, "Location"), "/");
  // A key that is not a number is turned away before the media server is asked. This count has to
  // be checked here, because the next request does reach the server.
  EXPECT_EQ(server.requests().size(), 0u);

  add_user(7, "seven");
  res = call("info", {{"rating_key", "100"}, {"user_id", "7"}});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("info|Info|key=100|title=The Long Test|section=1|"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("user=7:seven|web=https://app.plex.tv/desktop"), std::string::npos) << res.body;
}

TEST_F(HistoryItemRoutesTest, InfoFromTheHistoryShowsAnItemTheServerNoLongerHas) {
  // Item 999 is known to the history alone. With source=history the page is filled from the stored
  // play, so it still opens after the item has left the server.
  add_play({.rating_key = 999, .title = "Gone From The Server", .guid = "plex://movie/999"});
  const auto res = call("info", {{"rating_key", "999"}, {"source", "history"}});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("key=999|title=Gone From The Server|"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("source=history"), std::string::npos) << res.body;
}

TEST_F(HistoryItemRoutesTest, InfoMergesThePosterAndLookupValues) {
  MonitorDatabase db(db_path);
  db.action(
      "INSERT INTO tvmaze_lookup (rating_key, thetvdb_id, imdb_id, tvmaze_id, tvmaze_url, tvmaze_json) "
      "VALUES (100, 0, '', 4242, '', '')");
  auto res = call("info", {{"rating_key", "100"}});
  EXPECT_NE(res.body.find("tvmaze=4242"), std::string::npos) << res.body;
  // Without an image service no hosted poster is looked up.
  EXPECT_NE(res.body.find("|poster=|"), std::string::npos) << res.body;

  // A poster hosted on Imgur for the film.
  CONFIG->set_setting("NOTIFY_UPLOAD_POSTERS", 1);
  // The poster is found in two steps: the item's rating key leads to an image hash in this table,
  // and the hash leads to the hosted address in the next one. Both rows must carry the same hash.
  db.action(
      "INSERT INTO image_hash_lookup (img_hash, img, rating_key, width, height, fallback) "
      "VALUES ('hash-100', '/library/metadata/100/thumb', 100, 1000, 1500, 'poster')");
  db.action(
      "INSERT INTO imgur_lookup (img_hash, imgur_title, imgur_url) VALUES ('hash-100', 'The Long Test', "
      "'https://images.example/p100.png')");
  res = call("info", {{"rating_key", "100"}});
  EXPECT_NE(res.body.find("|poster=https://images.example/p100.png|tvmaze=4242|"), std::string::npos) << res.body;
}

TEST_F(HistoryItemRoutesTest, InfoForAGuestAndForAnUnknownItem) {
  add_guest_world();
  set_user(kGuest, {{"server_token", kFriendToken}, {"filter_movies", ""}});
  {
    // The scope ends with this block, so that the last request of the test runs without the
    // guest's limits.
    viewer::Scope guest(guest_login());
    // Another user's record stays out of the page.
    auto res = call("info", {{"rating_key", "100"}, {"user_id", std::to_string(kOther)}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find("|user=:|"), std::string::npos) << res.body;
    // Section 2 is not shared with him.
    res = call("info", {{"rating_key", "200"}});
    EXPECT_EQ(res.status, 303);
    // Nobody knows 98765.
    res = call("info", {{"rating_key", "98765"}});
    EXPECT_EQ(res.status, 303);
  }
  // The same unknown key sends a guest away with a redirect but gives the unrestricted viewer the
  // fix-match page, marked as having no data.
  const auto res = call("info", {{"rating_key", "98765"}});
  EXPECT_EQ(res.body, "fixmatch|Info|query=|key=|update=no|none=yes\n");
}

TEST_F(HistoryItemRoutesTest, ChildrenAndRelatedFragments) {
  EXPECT_EQ(call("get_item_children", {{"rating_key", "200"}, {"media_type", "show"}}).body,
            "children|Children List|type=show|count=2|keys=201,204,|none=\n");
  // For an unknown item the fragment is still rendered, with none=yes in place of the list, and
  // the failure shows in the log. The related fragment below does the same and takes its heading
  // from the request.
  EXPECT_EQ(call("get_item_children", {{"rating_key", "98765"}}).body,
            "children|Children List|type=|count=|keys=|none=yes\n");
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for get_item_children."));
  EXPECT_EQ(call("get_item_children_related", {{"rating_key", "98765"}, {"title", "More"}}).body,
            "related|More|count=|none=yes\n");
}

// ---- Manual recently-added notice ---------------------------------------------

TEST_F(HistoryItemRoutesTest, ManualRecentlyAddedQueuesOneEvent) {
  // Notifiers 1 to 4, the last with recently added on: a notice has somewhere to go.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(notifiers::add_notifier_config(std::to_string(agent_ids::WEBHOOK)));
  // Just notifier 4 is switched on for this event, and the request names it by that id.
  ASSERT_TRUE(notifiers::set_notifier_config("4", Json{{"on_created", 1}}));
  auto res = call("send_manual_on_created", {{"rating_key", "200"}, {"notifier_id", "4"}}, "POST");
  EXPECT_EQ(json_of(res), (Json{{"result", "success"}, {"message", "Notification queued."}}));
  std::optional<Json> event;
  ASSERT_TRUE(NOTIFY_QUEUE.try_get(event));
  ASSERT_TRUE(event.has_value());
  // The event keeps the rating key as the text that was sent, but the notifier id has become a
  // number. Item 200 is a show, so the keys of its children 201 and 204 travel with it.
  EXPECT_EQ((*event)["notify_action"], "on_created");
  EXPECT_EQ((*event)["manual_trigger"], true);
  EXPECT_EQ((*event)["timeline_data"]["rating_key"], "200");
  EXPECT_EQ((*event)["child_keys"], (Json{201, 204}));
  EXPECT_EQ((*event)["notifier_id"], 4);
  // A second event would mean a double notice, so the queue must be empty after the first.
  EXPECT_FALSE(NOTIFY_QUEUE.try_get(event));

  res = call("send_manual_on_created", {{"rating_key", "100"}}, "POST");
  ASSERT_TRUE(NOTIFY_QUEUE.try_get(event));
  // A film has no children, and no notifier was named. Both fields are then left out altogether
  // instead of being present and empty.
  EXPECT_FALSE(event->contains("child_keys"));
  EXPECT_FALSE(event->contains("notifier_id"));

  // A missing key and an item the server does not know are answered alike, and neither may leave
  // an event in the queue.
  for (const Json& params : {Json::object(), Json{{"rating_key", "98765"}}}) {
    res = call("send_manual_on_created", params, "POST");
    EXPECT_EQ(json_of(res), (Json{{"result", "error"}, {"message", "Notification failed."}})) << params.dump();
    EXPECT_FALSE(NOTIFY_QUEUE.try_get(event));
  }
}

// ---- Search and fix-match -----------------------------------------------------

TEST_F(HistoryItemRoutesTest, SearchFragmentCutsByTypeAndSeason) {
  const auto all = call("get_search_results_children", {{"query", "fixture"}}).body;
  // The server no longer has 999: the search leaves it out.
  EXPECT_NE(all.find("movie=100,|show=200,|season=1,2,1,|"), std::string::npos) << all;
  // The count is cut out of the first answer, so the test does not depend on its exact number. It
  // must be unchanged in the answer for one media type: narrowing trims the lists, while the count
  // stays that of the whole search.
  const std::string count = all.substr(all.find("count="), all.find("|movie") - all.find("count="));
  auto res = call("get_search_results_children", {{"query", "fixture"}, {"media_type", "movie"}});
  EXPECT_EQ(res.body, "results|Search Result List|" + count + "|movie=100,|show=|season=|episode=|none=\n");
  // The season lists held the indexes 1, 2 and 1 before. With season_index 2 just the middle one
  // may remain.
  res = call("get_search_results_children", {{"query", "fixture"}, {"media_type", "season"}, {"season_index", "2"}});
  EXPECT_NE(res.body.find("|season=2,|"), std::string::npos) << res.body;
  EXPECT_EQ(res.body.find("|season=1"), std::string::npos) << res.body;
  EXPECT_EQ(call("search", {{"query", "Movie 123"}}).body, "search|Search|query=Movie 123\n");
  const auto [status, response] = api("search", {{"query", "fixture"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(response["data"]["results_list"]["movie"].size(), 1u);
}

TEST_F(HistoryItemRoutesTest, FixMatchPageAndReKeying) {
  add_play({.rating_key = 4321, .title = "Old Match", .guid = "plex://movie/old"});
  // A query in the request is shown as it is. Without one, as in the next request, the search
  // words come from the title stored in the history.
  auto res = call("update_metadata", {{"rating_key", "4321"}, {"query", "Better Words"}, {"update", "true"}});
  EXPECT_EQ(res.body, "fixmatch|Info|query=Better Words|key=4321|update=yes|none=\n");
  res = call("update_metadata", {{"rating_key", "4321"}});
  EXPECT_NE(res.body.find("query=Old Match|"), std::string::npos) << res.body;

  const Json rekey = {{"old_rating_key", "4321"}, {"new_rating_key", ""}, {"media_type", "movie"}};
  // An empty new key counts as no data. The play must keep its old key, which the row count below
  // confirms.
  EXPECT_EQ(json_of(call("update_metadata_details", rekey, "POST")), (Json{{"message", "no data received"}}));
  EXPECT_EQ(MonitorDatabase(db_path).select("SELECT id FROM session_history WHERE rating_key = 4321").size(), 1u);

  Json moved = rekey;
  moved["new_rating_key"] = "100";
  res = call("update_metadata_details", moved, "POST");
  // The wording of the success message is left open. What counts is that the play is now found
  // under key 100.
  EXPECT_NE(json_of(res)["message"], "no data received") << res.body;
  EXPECT_EQ(MonitorDatabase(db_path).select("SELECT id FROM session_history WHERE rating_key = 100").size(), 1u);

  // For a film the answer has a single entry under "0". An item the server does not know gives an
  // empty object and a warning.
  EXPECT_EQ(json_of(call("get_old_rating_keys", {{"rating_key", "100"}, {"media_type", "movie"}})),
            (Json{{"0", {{"rating_key", 100}}}}));
  EXPECT_EQ(json_of(call("get_new_rating_keys", {{"rating_key", "98765"}, {"media_type", "show"}})), Json::object());
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for get_new_rating_keys."));
}

// ---- Item statistics ----------------------------------------------------------

TEST_F(HistoryItemRoutesTest, ItemStatisticsActOnRatingKeyOrGuid) {
  add_user(1, "alice");
  add_play({.user_id = 1, .rating_key = 100, .guid = "plex://movie/stats"});
  // Without a rating key or a guid there is nothing to compute, so the body is null and a warning
  // is logged, still without an error answer.
  EXPECT_EQ(call("get_item_watch_time_stats").body, "null");
  EXPECT_TRUE(logged("WARNING", "Item watch time stats requested but no rating_key received."));
  EXPECT_EQ(call("get_item_user_stats").body, "null");
  EXPECT_TRUE(logged("WARNING", "Item user stats requested but no rating_key received."));

  const Json stats = json_of(call("get_item_user_stats", {{"rating_key", "100"}}));
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0]["total_plays"], 1);
  // The guid alone is enough to find the play, so the statistics do not depend on a rating key
  // being sent.
  EXPECT_NE(call("item_user_stats", {{"guid", "plex://movie/stats"}}).body.find("1:1,"), std::string::npos);
  EXPECT_NE(call("item_watch_time_stats", {{"guid", "plex://movie/stats"}}).body.find("0:1,"), std::string::npos);
  // The template shared with the user page prints this line first.
  EXPECT_TRUE(call("item_watch_time_stats").body.starts_with("watch|Watch Stats||none=yes\n"));
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve data for item_watch_time_stats."));
}

}  // namespace
}  // namespace vornix::test
