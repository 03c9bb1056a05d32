// The logs and synced-items routes through the dispatcher: the viewer over
// the log files with its kept parse, clearing a log without an early
// rotation, the debug switch, the script-error receiver, the media server
// log tail, the synced items of a guest, and the six API commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"
#include "vornix/web/routes/logs.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;

// Drives the log and synced-items routes through the dispatcher with the base fixture's call,
// as_guest and api helpers, then checks the reply and often what it left behind: files in a
// temporary log folder, settings or database rows. CONFIG, VERBOSE, QUIET and the logger are
// shared beyond a single request, so SetUp saves the two switches and points the log folder at the
// temporary directory, and TearDown puts the switches back. Several tests depend on the order of
// their steps, because a kept parse, a file size or a rate limit carries over from one request to
// the next.
class LogRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // The logs() helper builds its paths from this same folder, so a file a test writes there is
    // the one the routes open.
    CONFIG->set_setting("LOG_DIR", tmp.file("logs"));
    set_http_root("/");
    saved_verbose = VERBOSE.load();
    saved_quiet = QUIET.load();
    QUIET = true;  // the verbose switch sets the console up again
  }
  void TearDown() override {
    VERBOSE = saved_verbose;
    QUIET = saved_quiet;
    set_http_root("");
    RoutesTest::TearDown();
  }

  // Same as call() but with the method fixed to POST. Routes that change something answer 405 to a
  // plain call(), so the tests use the pair to check both sides.
  web::Response post(const std::string& route, const std::string& query = "",
                     const std::optional<viewer::Login>& login = std::nullopt) {
    return call(route, query, login, "POST");
  }
  std::string logs(const std::string& name) { return tmp.file("logs") + "/" + name; }

  // Percent-encodes every byte that is not a letter or digit, so quotes, braces, & and = in the
  // JSON cannot split the query string. For example {"start":-1} becomes
  // json_data=%7B%22start%22%3A%2D1%7D.
  static std::string json_data(const std::string& json) {
    std::string out = "json_data=";
    for (char c : json) {
      // The cast is needed because isalnum is undefined for negative values, which a plain char
      // may hold for bytes above 0x7F.
      if (std::isalnum(static_cast<unsigned char>(c)))
        out += c;
      else
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
  }

  bool saved_verbose = false;
  bool saved_quiet = false;
};

TEST_F(LogRoutesTest, ViewerReadsTheChosenFileAndKeepsItsParse) {
  // Four lines but three entries: the indented line folds into the ERROR entry above it, which is
  // why the totals below are 3.
  write_file(logs(logger::FILENAME_API),
             "2024-05-01 10:00:00 - INFO    :: Api : first\n"
             "2024-05-01 10:00:01 - ERROR   :: Api : second\n  trace line\n"
             "2024-05-01 10:00:02 - INFO    :: Api : third\n");
  const std::string page1 =
      "logfile=kestrune_api&" +
      json_data(R"({"start":0,"length":2,"order":[{"column":0,"dir":"desc"}],"search":{"value":""}})");
  const std::string page2 =
      "logfile=kestrune_api&" +
      json_data(R"({"start":2,"length":2,"order":[{"column":0,"dir":"desc"}],"search":{"value":""}})");
  // The counter keeps running across requests, so only its difference from this starting value is
  // compared.
  const std::uint64_t before = web::log_viewer::parse_count();
  const Json first = body_of(call("get_log", page1));
  EXPECT_EQ(first, Json::parse(R"({"recordsFiltered":3,"recordsTotal":3,"data":[
      ["2024-05-01 10:00:02","INFO","third"],
      ["2024-05-01 10:00:01","ERROR","second<br>&nbsp;&nbsp;&nbsp;&nbsp;trace line"]]})"));
  // Starting at 2 with three entries leaves a single row, the oldest one under the descending
  // order.
  const Json second = body_of(call("get_log", page2));
  EXPECT_EQ(second["data"], Json::parse(R"([["2024-05-01 10:00:00","INFO","first"]])"));
  EXPECT_EQ(web::log_viewer::parse_count(), before + 1) << "the second page re-read the file";

  // A line written since is seen: the kept parse belongs to the old size.
  std::ofstream(logs(logger::FILENAME_API), std::ios::app) << "2024-05-01 10:00:03 - WARNING :: Api : fourth\n";
  // The temporary stream above closes at the end of its statement, so the new line is on disk
  // before this request. WARNING keeps errors as well: the old ERROR and the new WARNING make 2 of
  // the four entries.
  EXPECT_EQ(body_of(call("get_log", page1 + "&log_level=WARNING"))["recordsFiltered"], 2);
  EXPECT_EQ(web::log_viewer::parse_count(), before + 2);

  // The main log is the default choice and holds this test's own lines.
  logger::info("a line for the viewer");
  // No logfile is named here. A length of -1 asks for all rows, so the search alone narrows the
  // table to the one line just logged.
  const Json main =
      body_of(call("get_log", json_data(R"({"start":0,"length":-1,"search":{"value":"for the viewer"}})")));
  ASSERT_EQ(main["data"].size(), 1u) << main;
  EXPECT_EQ(main["data"][0][1], "INFO");

  // A file that is not there is an empty table; bad paging is refused.
  fs::remove(logs(logger::FILENAME_PLEX_WEBSOCKET));
  // fs::remove returns false for a missing file instead of throwing, so the step above works
  // whether or not the logger had created this one.
  EXPECT_EQ(body_of(call("get_log", "logfile=plex_websocket")),
            Json::parse(R"({"recordsFiltered":0,"recordsTotal":0,"data":[]})"));
  // In turn: a negative start, a length below the -1 that means all rows, a start that is not a
  // number, JSON that is not an object, and text that is not JSON.
  for (const char* bad : {R"({"start":-1})", R"({"length":-2})", R"({"start":"x"})", R"([1])", "not json"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(call("get_log", json_data(bad)).status, 400);
  }
}

TEST_F(LogRoutesTest, ClearedLogIsNotRotatedBeforeItFillsAgain) {
  // The fill loop stops with room for no more than three such lines. If the size from before the
  // clear still counted, the 20 lines logged afterwards would cross MAX_SIZE within the first few
  // and create a ".1" file. file_size throws on a missing file, so the main log must exist before
  // the loop starts.
  const std::string line(100'000, 'x');
  // Near the rotation size, then cleared.
  while (fs::file_size(logs(logger::FILENAME)) < logger::MAX_SIZE - 3 * line.size()) logger::info(line);
  const Json cleared = body_of(post("delete_logs"));
  EXPECT_EQ(cleared, (Json{{"result", "success"}, {"message", "Cleared the kestrune.log file."}}));
  // Less than one file's worth of new lines: still one file.
  for (int i = 0; i < 20; ++i) logger::info(line);
  EXPECT_FALSE(fs::exists(logs(std::string(logger::FILENAME) + ".1"))) << "rotated after the clear";
  // Twenty lines hold 2,000,000 bytes of x, and their prefixes push the size above that. The upper
  // bound leaves 200,000 bytes for prefixes and other lines, so the earlier bulk must be gone too.
  EXPECT_GT(fs::file_size(logs(logger::FILENAME)), 20 * line.size());
  EXPECT_LT(fs::file_size(logs(logger::FILENAME)), 22 * line.size());

  // The API log is cleared by name; GET changes nothing.
  write_file(logs(logger::FILENAME_API), "old\n");
  EXPECT_EQ(call("delete_logs", "logfile=kestrune_api").status, 405);
  EXPECT_EQ(body_of(post("delete_logs", "logfile=kestrune_api"))["message"], "Cleared the kestrune_api.log file.");
  EXPECT_EQ(read_file(logs(logger::FILENAME_API)), "");

  // A folder that cannot be written: the failure message and its log line.
  CONFIG->set_setting("LOG_DIR", tmp.file("no/such/folder"));
  // Only the setting has changed and the logger is not set up again here, so log_text() must still
  // find the line about this failure.
  EXPECT_EQ(body_of(post("delete_logs", "logfile=plex_websocket")),
            (Json{{"result", "error"}, {"message", "Failed to clear the plex_websocket.log file."}}));
  const std::string text = log_text();
  // The thread name stands between the level and the message, so the two parts are looked up
  // separately.
  EXPECT_NE(text.find("ERROR   :: "), std::string::npos);
  EXPECT_NE(text.find(" : Failed to clear the plex_websocket.log file: No such file or directory."), std::string::npos)
      << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
}

TEST_F(LogRoutesTest, VerboseSwitchIsPostOnlyAndTwiceRestoresTheLevel) {
  // The flag, the stored setting and the logger all start in the off state, since each is checked
  // or relied on separately below.
  VERBOSE = false;
  CONFIG->set_setting("VERBOSE_LOGS", 0);
  ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), false));
  EXPECT_EQ(call("toggleVerbose").status, 405);
  EXPECT_FALSE(VERBOSE.load());

  const web::Response on = post("toggleVerbose");
  // 303 makes the browser fetch /logs with GET, so reloading that page does not flip the switch
  // again.
  EXPECT_EQ(on.status, 303);
  EXPECT_EQ(web::header_value(on.headers, "Location"), "/logs");
  EXPECT_TRUE(VERBOSE.load());
  EXPECT_EQ(CONFIG->get_str("VERBOSE_LOGS"), "1");
  // A second Config built from the same file reads what is on disk, which tells a saved value from
  // one changed only in memory.
  EXPECT_EQ(Config(CONFIG->filename()).get_str("VERBOSE_LOGS"), "1") << "not saved";
  EXPECT_TRUE(logged("INFO", "Verbose toggled, set to True"));
  // This line can appear only if the level was raised before it was written.
  EXPECT_TRUE(logged("DEBUG", "If you read this message, debug logging is available"));
  logger::debug("debug while verbose");

  EXPECT_EQ(post("toggleVerbose").status, 303);
  EXPECT_FALSE(VERBOSE.load());
  EXPECT_EQ(CONFIG->get_str("VERBOSE_LOGS"), "0");
  logger::debug("debug after the switch back");
  // Finding the earlier debug line shows that the lookup works for this level, which gives the
  // missing line below its meaning.
  EXPECT_TRUE(logged("DEBUG", "debug while verbose"));
  EXPECT_FALSE(logged("DEBUG", "debug after the switch back"));
}

TEST_F(LogRoutesTest, ScriptErrorsAreOneBoundedLineAndRateLimited) {
  const web::Response res = post("log_js_errors",
                                 "page=%2Fweb%2Fhome&message=x%20%3Cb%3E%0A2026-01-01%2000%3A00%3A00%20-%20INFO&"
                                 "file=http%3A%2F%2Fh%2Fjs%2Fhome.js%3Fv%3D3&line=12",
                                 guest_login());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "js error logged.");
  // The break became a blank: no forged second line.
  EXPECT_TRUE(logged("ERROR", "WebUI :: /home : x &lt;b&gt; 2026-01-01 00:00:00 - INFO. (home.js:12)")) << log_text();

  const std::string huge(5000, 'm');
  EXPECT_EQ(post("log_js_errors", "page=p&message=" + huge + "&file=f.js&line=1").status, 200);
  const std::string text = log_text();
  // The message is cut at 1024 characters. This check alone would also pass for an uncut message,
  // as the last 1024 of 5000 match too; the next one rules out a longer run.
  EXPECT_NE(text.find(std::string(1024, 'm') + ". (f.js:1)"), std::string::npos);
  EXPECT_EQ(text.find(std::string(1025, 'm')), std::string::npos);

  EXPECT_EQ(post("log_js_errors", "page=p&message=m&file=f.js").status, 400);
  EXPECT_EQ(call("log_js_errors", "page=p&message=m&file=f.js&line=1").status, 405);

  // One login's burst is cut off; the next minute it may log again.
  int refused = 0;
  // The clock is not advanced inside the loop, so the 40 posts count as one burst. Between 10 and
  // 12 refusals means 28 to 30 were accepted.
  for (int i = 0; i < 40; ++i)
    if (post("log_js_errors", "page=p&message=burst&file=f.js&line=1", guest_login()).status == 429) ++refused;
  EXPECT_GE(refused, 10);
  EXPECT_LE(refused, 12);
  // One second more than a minute, so the burst no longer counts against this login.
  manual_clock->advance(std::chrono::seconds(61));
  EXPECT_EQ(post("log_js_errors", "page=p&message=later&file=f.js&line=1", guest_login()).status, 200);
}

TEST_F(LogRoutesTest, MediaServerLogTail) {
  // Must come before PMS_LOGS_FOLDER is set below, as it checks the answer without a folder.
  EXPECT_EQ(body_of(call("get_plex_log")),
            (Json{{"result", "error"}, {"message", "Plex log folder not set in the settings."}}));
  const std::string folder = tmp.file("pms_logs");
  fs::create_directories(folder);
  CONFIG->set_setting("PMS_LOGS_FOLDER", folder);
  write_file(folder + "/Plex Media Scanner.log",
             "Dec 17, 2026 10:00:00.000 [0x1] DEBUG - one\nDec 17, 2026 10:00:01.000 [0x2] ERROR - two\n");
  write_file(folder + "/Plex Media Server.log", "Dec 17, 2026 09:00:00.000 [0x9] INFO - server\n");
  // The log type is matched without regard to case, and a window of 1 returns just the last of the
  // two lines, with its line break kept.
  const Json scanner = body_of(call("get_plex_log", "log_type=sCaNnEr&window=1"));
  EXPECT_EQ(scanner, Json::parse(R"({"data":[["Dec 17, 2026 10:00:01.000","ERROR","two\n"]]})"));
  // With no parameters the server log is chosen.
  EXPECT_EQ(body_of(call("get_plex_log"))["data"][0][2], "server\n");
  // The name is given without its extension; the reply adds ".log", while the logged warning keeps
  // the name as sent.
  EXPECT_EQ(body_of(call("get_plex_log", "logfile=Nothing%20Here")),
            (Json{{"result", "error"}, {"message", "Plex log file 'Nothing Here.log' not found."}}));
  EXPECT_TRUE(logged("WARNING", "Unable to retrieve Plex log file 'Nothing Here'."));
  EXPECT_EQ(call("get_plex_log", "window=ten").status, 400);
  // In the folder's own order.
  const std::string page = call("logs").body;
  // Directory iteration has no specified order, so either sequence is right.
  EXPECT_TRUE(page == "page=logs;title=Log;files=[Plex Media Scanner][Plex Media Server]\n" ||
              page == "page=logs;title=Log;files=[Plex Media Server][Plex Media Scanner]\n")
      << page;

  const auto [status, answer] = api("get_plex_log", "logfile=Plex%20Media%20Scanner");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(answer["result"], "success");
  // The API wraps the route's own table, hence data inside data. No window is given, so both lines
  // come back.
  EXPECT_EQ(answer["data"]["data"].size(), 2u) << answer;
}

TEST_F(LogRoutesTest, GuestSeesOnlyHisOwnSyncedItems) {
  add_guest_world();
  const Json all = body_of(call("get_sync"));
  ASSERT_GE(all["data"].size(), 2u) << all;
  const std::string other = "3";
  const Json others = body_of(call("get_sync", "user_id=" + other));
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(others["data"].empty());
  for (const auto& item : others["data"]) EXPECT_EQ(json::to_text(item["user_id"], ""), other);

  // A guest asking for another user's items is not refused: the parameter is overruled and his own
  // rows come back. The text "null" gives the same answer.
  const Json guest = body_of(as_guest("get_sync", "user_id=" + other));
  ASSERT_FALSE(guest["data"].empty()) << guest;
  for (const auto& item : guest["data"]) EXPECT_EQ(json::to_text(item["user_id"], ""), std::to_string(kGuest));
  EXPECT_EQ(body_of(as_guest("get_sync", "user_id=null")), guest);
  // The value decodes to "3 OR 1"; a user_id that is not a plain number gets a 400.
  EXPECT_EQ(call("get_sync", "user_id=3%20OR%201").status, 400);

  // The client ID is present but the sync ID is not; both are required.
  EXPECT_EQ(body_of(post("delete_sync_rows", "client_id=player-iphone-1")),
            (Json{{"result", "error"}, {"message", "Missing client ID and sync ID."}}));
  EXPECT_EQ(as_guest("sync").body, "page=sync;title=Synced Items\n");
}

TEST_F(LogRoutesTest, LogTablesAndClearingThroughTheApi) {
  MonitorDatabase db;
  (void)db.action(
      "INSERT INTO notify_log (timestamp, notifier_id, agent_id, agent_name, notify_action, subject_text, "
      "body_text, success) VALUES (?, 1, 13, 'telegram', 'test', 'Subject <b>', 'Body', 1)",
      Json::array({kNow}));
  (void)db.action(
      "INSERT INTO newsletter_log (timestamp, newsletter_id, agent_id, agent_name, notify_action, subject_text, "
      "body_text, start_date, end_date, uuid, success) VALUES (?, 1, 0, 'recently_added', 'on_cron', 'News', "
      "'View', '2026-12-01', '2026-12-07', 'abcd1234', 1)",
      Json::array({kNow}));

  // The web answer is sanitised, the API's is not.
  const Json web_page = body_of(call(
      "get_notification_log",
      json_data(
          R"({"draw":4,"columns":[{"data":"timestamp","orderable":true,"searchable":true}],"order":[{"column":0,"dir":"desc"}],"start":0,"length":10,"search":{"value":""}})")));
  ASSERT_EQ(web_page["data"].size(), 1u) << web_page;
  EXPECT_EQ(web_page["data"][0]["subject_text"], "Subject &lt;b&gt;");
  // The API takes the order and the search as plain parameters instead of the json_data object
  // that the web route reads.
  auto [status, notes] = api("get_notification_log", "order_column=agent_name&order_dir=asc&search=telegram");
  EXPECT_EQ(status, 200);
  ASSERT_EQ(notes["data"]["data"].size(), 1u) << notes;
  EXPECT_EQ(notes["data"]["data"][0]["subject_text"], "Subject <b>");
  auto [nstatus, letters] = api("get_newsletter_log", "order_column=uuid");
  EXPECT_EQ(nstatus, 200);
  ASSERT_EQ(letters["data"]["data"].size(), 1u) << letters;
  EXPECT_EQ(letters["data"]["data"][0]["uuid"], "abcd1234");

  struct Case {
    const char* cmd;
    const char* message;
    const char* table;
  };
  // For each command GET is refused, POST empties the table, and the API call then runs on a table
  // that is already empty and must still report success.
  for (const Case& c : {Case{"delete_notification_log", "Cleared notification logs.", "notify_log"},
                        Case{"delete_newsletter_log", "Cleared newsletter logs.", "newsletter_log"},
                        Case{"delete_login_log", "Cleared login logs.", "user_login"}}) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(call(c.cmd).status, 405);
    EXPECT_EQ(body_of(post(c.cmd))["message"], c.message);
    // A placeholder cannot stand for a table name in SQL, so the name is joined in from the
    // literals above.
    EXPECT_EQ(db.select(std::string("SELECT * FROM ") + c.table).size(), 0u);
    const auto [s, answer] = api(c.cmd);
    EXPECT_EQ(s, 200);
    EXPECT_EQ(answer["result"], "success") << answer;
  }

  // Each of the six commands is documented.
  const auto [dstatus, docs] = api("docs");
  EXPECT_EQ(dstatus, 200);
  for (const char* cmd : {"get_plex_log", "get_notification_log", "get_newsletter_log", "delete_notification_log",
                          "delete_newsletter_log", "delete_login_log"}) {
    SCOPED_TRACE(cmd);
    // docs is const, so indexing cannot add a missing key; the key has to be confirmed before it
    // is read below.
    ASSERT_TRUE(docs["data"].contains(cmd)) << docs["data"].dump().substr(0, 300);
    EXPECT_FALSE(docs["data"][cmd].get<std::string>().empty());
  }
}

TEST_F(LogRoutesTest, LogFileIsEscapedText) {
  write_file(logs(logger::FILENAME_PLEX_WEBSOCKET), "a <script>x</script> & b\n");
  const web::Response res = call("logFile", "logfile=plex_websocket");
  // The ampersand must be escaped before the angle brackets, or &lt; would turn into &amp;lt;. The
  // line break stays as it is because the text sits inside a pre element.
  EXPECT_EQ(res.body, "<pre>a &lt;script&gt;x&lt;/script&gt; &amp; b\n</pre>");
  // rfind with position 0 tests for a prefix, so a charset after the type is accepted.
  EXPECT_EQ(res.content_type.rfind("text/html", 0), 0u);
  fs::remove(logs(logger::FILENAME_PLEX_WEBSOCKET));
  EXPECT_EQ(call("logFile", "logfile=plex_websocket").body, "Log file not found.");
}

}  // namespace
}  // namespace vornix::test
