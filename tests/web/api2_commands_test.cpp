// The API's own commands through the endpoint, and the table-request
// builder of the table commands.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/datatables.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"
#include "vornix/web/api2.h"
#include "web/api_fixture.h"

using vornix::Json;
using vornix::test::read_file;
using vornix::test::write_file;
namespace fs = std::filesystem;
namespace web = vornix::web;
namespace api2 = vornix::web::api2;

namespace {

// Lines in the logger's layout, with a trace, a blank line and a line of
// one character among them.
std::string fixture_log() {
  // Thirteen entries come out of this text: three up to the error, the warning, eight from the
  // loop and the last line. The two frame lines belong to the error, and the blank line and the
  // "x" make no entry.
  std::string text;
  text += "2024-01-02 03:04:00 - INFO    :: MainThread : Starting Kestrune\n";
  text += "2024-01-02 03:04:01 - DEBUG   :: Thread-1 : Key : value : more\n";
  text += "2024-01-02 03:04:02 - ERROR   :: Worker : Uncaught exception: boom\n";
  text += "  at frame one\n";
  text += "  at <frame> two\n";
  text += "\n";
  text += "x\n";
  // The only line that ends in a carriage return and a line feed. The expected message has
  // neither, so the reader must strip both.
  text += "2024-01-02 03:04:03 - WARNING :: Worker : Watch <this>\r\n";
  // Gives the seconds 04 to 11. The time is padded to two digits but the message is not, so i = 4
  // reads "03:04:04" and "Entry 4".
  for (int i = 4; i < 12; ++i) text += fmt::format("2024-01-02 03:04:{:02} - INFO    :: MainThread : Entry {}\n", i, i);
  text += "2024-01-02 03:04:12 - DEBUG   :: Thread-1 : Last one";  // no line break at the end
  return text;
}

// Picks one member out of each entry, in order, so that a test can compare both the choice and the
// order of entries with a plain list.
std::vector<std::string> field(const Json& entries, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e[key]);
  return out;
}

class LogEntriesTest : public vornix::test::TempDirTest {
 protected:
  // Runs after the members are built, so `path` is already set although it is declared below.
  void SetUp() override { write_file(path, fixture_log()); }
  Json read(const api2::LogQuery& q) { return api2::read_log_entries(path, q); }
  // Initialised from `tmp`, which belongs to the base class and is therefore built before this
  // member.
  const std::string path = tmp.file("kestrune.log");
};

TEST_F(LogEntriesTest, LinesBecomeEntries) {
  api2::LogQuery q;
  // Ascending is the order of the file, so the indexes below follow the lines of fixture_log.
  q.order = "asc";
  const Json entries = read(q);
  // 3 + 1 + 8 + 1 entries. A count of 14 or more would mean that a trace line or the stray "x" had
  // become an entry of its own.
  ASSERT_EQ(entries.size(), 13u);
  // The time keeps the space that stands before the dash in the log line. Other expected times in
  // these tests carry it too.
  EXPECT_EQ(entries[0], (Json{{"loglevel", "INFO"},
                              {"msg", "Starting Kestrune"},
                              {"thread", "MainThread"},
                              {"time", "2024-01-02 03:04:00 "}}));
  // Only the first " : " after the thread name separates the fields; later ones are part of the
  // message.
  EXPECT_EQ(entries[1]["msg"], "Key : value : more");
  EXPECT_EQ(entries[1]["thread"], "Thread-1");
  // Lines without the logger's layout are joined to the entry before them with line breaks,
  // keeping their indentation. Angle brackets come out as entities, while the blank line and the
  // one-character line that follow are dropped.
  EXPECT_EQ(entries[2]["msg"], "Uncaught exception: boom\n  at frame one\n  at &lt;frame&gt; two");
  EXPECT_EQ(entries[3]["msg"], "Watch &lt;this&gt;");
  EXPECT_EQ(entries[3]["loglevel"], "WARNING");
  // Index 12 is the line without a line break at its end, which must still count as complete.
  EXPECT_EQ(entries[12]["msg"], "Last one");
}

TEST_F(LogEntriesTest, QueriesFilterOrderSortAndSlice) {
  struct Case {
    std::string name;
    api2::LogQuery q;
    const char* key;
    std::vector<std::string> expected;
  };
  // Lists the fields in the order in which LogQuery declares them, since the braces fill them by
  // position. A field added in the middle of LogQuery would shift the values here.
  auto q = [](std::string sort, std::string search, std::string order, std::string regex, std::int64_t start,
              std::int64_t end) { return api2::LogQuery{sort, search, order, regex, start, end}; };
  // Start and end cut the list after filtering, reversing and sorting; end is exclusive and 0
  // means no end. Descending with start 10 leaves places 10 to 12 of the reversed list: the error
  // (Worker), the debug line (Thread-1) and the first line (MainThread). A sort key is applied in
  // ascending order even with "desc", which only reverses the list beforehand: sorting by thread
  // then puts the MainThread entries first, and these keep their reversed order, 11, 10, 9, 8.
  const std::vector<Case> cases = {
      {"newest first by default", q("", "entry 1", "desc", "", 0, 0), "msg", {"Entry 11", "Entry 10"}},
      {"search any field, any case",
       q("", "WORKER", "asc", "", 0, 0),
       "time",
       {"2024-01-02 03:04:02 ", "2024-01-02 03:04:03 "}},
      {"search the message text", q("", "VALUE : MORE", "asc", "", 0, 0), "thread", {"Thread-1"}},
      {"regex over key and value pairs",
       q("", "", "asc", "loglevel(warn|err)", 0, 0),
       "loglevel",
       {"ERROR", "WARNING"}},
      {"regex across the pairs",
       q("", "", "asc", "03:04:0[0-1]\\s+loglevel\\w+ msg.*threadthread-1", 0, 0),
       "msg",
       {"Key : value : more"}},
      {"stable sort keeps file order within a level",
       q("loglevel", "", "asc", "", 0, 0),
       "time",
       {"2024-01-02 03:04:01 ", "2024-01-02 03:04:12 ", "2024-01-02 03:04:02 ", "2024-01-02 03:04:00 ",
        "2024-01-02 03:04:04 ", "2024-01-02 03:04:05 ", "2024-01-02 03:04:06 ", "2024-01-02 03:04:07 ",
        "2024-01-02 03:04:08 ", "2024-01-02 03:04:09 ", "2024-01-02 03:04:10 ", "2024-01-02 03:04:11 ",
        "2024-01-02 03:04:03 "}},
      {"stable sort after reversing",
       q("thread", "", "desc", "", 0, 4),
       "msg",
       {"Entry 11", "Entry 10", "Entry 9", "Entry 8"}},
      {"start alone runs to the end", q("", "", "desc", "", 10, 0), "thread", {"Worker", "Thread-1", "MainThread"}},
      {"start and end", q("", "", "asc", "", 2, 4), "loglevel", {"ERROR", "WARNING"}},
      {"start past the end", q("", "", "asc", "", 40, 0), "msg", {}},
      {"an unknown sort key leaves the order",
       q("bogus", "", "asc", "", 0, 2),
       "msg",
       {"Starting Kestrune", "Key : value : more"}},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, as all rows share the two checks below.
    SCOPED_TRACE(c.name);
    const Json entries = read(c.q);
    // Comparing one member is enough to identify the entries, because each row picks a member that
    // tells its expected entries apart from a wrong choice or order.
    EXPECT_EQ(field(entries, c.key), c.expected);
  }
}

TEST_F(LogEntriesTest, BadAndRunawayPatternsAreErrors) {
  api2::LogQuery bad;
  bad.regex = "(unclosed";
  // The unclosed group must surface as a runtime_error, the type the runaway pattern below also
  // ends in, so one kind of handler covers both.
  EXPECT_THROW(read(bad), std::runtime_error);

  // A run of 64 letters can be split into pieces of one and two in about 17 trillion ways, and the
  // exclamation mark keeps the end anchor from matching after it. A backtracking matcher would try
  // them all, so only a limit inside the reader can end the search.
  write_file(path, "2024-01-02 03:04:00 - INFO    :: MainThread : " + std::string(64, 'a') + "!\n");
  api2::LogQuery runaway;
  runaway.regex = "(a|aa)+$";
  // A steady clock, so that a change of the system time during the run cannot distort the measured
  // span.
  const auto t0 = std::chrono::steady_clock::now();
  try {
    read(runaway);
    // Reached only when no exception came, which would mean that the matcher finished or gave up
    // without saying so.
    ADD_FAILURE() << "the pattern ran to its end";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("took too long"), std::string::npos) << e.what();
  }
  // A wide bound that allows for slow machines. It shows that the search was cut off, not how
  // quickly.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// Points the program's global folders at the test's own temporary folder and puts them back
// afterwards. These are process-wide variables, so a test that skipped the restore would hand its
// deleted folder to the next one.
class OwnCommandTest : public vornix::test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    saved_data_dir = vornix::DATA_DIR;
    saved_prog_dir = vornix::PROG_DIR;
    saved_db_file = vornix::DB_FILE;
    // Emptied so that a database path left by an earlier test in the same process cannot be used
    // here.
    vornix::DB_FILE.clear();
    vornix::DATA_DIR = tmp.str();
    vornix::PROG_DIR = tmp.str();
    vornix::CONFIG->set_setting("BACKUP_DIR", tmp.file("backups"));
  }
  void TearDown() override {
    // Comes first, while the globals still point into the temporary folder. That folder is deleted
    // after TearDown, when the fixture itself is destroyed, so no connection of this thread should
    // outlive this step.
    vornix::database::release_thread_connection();
    vornix::DATA_DIR = saved_data_dir;
    vornix::PROG_DIR = saved_prog_dir;
    vornix::DB_FILE = saved_db_file;
    // The restart and update commands leave a signal in a process-wide place; clearing it keeps it
    // from showing up in later tests.
    vornix::set_signal("");
    ApiTest::TearDown();
  }
  // Names of the database archives in the backup folder. The order is whatever the file system
  // gives, so the tests compare only how many there are.
  std::vector<std::string> archives() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist yet gives an empty list instead of an
    // exception. The first check in the SQL test relies on this.
    for (const auto& e : fs::directory_iterator(tmp.file("backups"), ec))
      if (e.path().string().ends_with(".db.zip")) out.push_back(e.path().filename().string());
    return out;
  }
  std::string saved_data_dir, saved_prog_dir, saved_db_file;
};

TEST_F(OwnCommandTest, GetLogsReadsTheMainLog) {
  // write_file creates no folders, so the logs folder has to exist by this point.
  write_file(tmp.file("logs/kestrune.log"), fixture_log());
  auto res = call_with_key("cmd=get_logs&start=10");
  ASSERT_EQ(res.status, 200) << res.body;
  // The call names no order, and places 10 to 12 are the three oldest entries, so the command
  // lists the newest first unless told otherwise.
  EXPECT_EQ(field(response_of(res)["data"], "thread"), (std::vector<std::string>{"Worker", "Thread-1", "MainThread"}));
  // %28 is an opening parenthesis, an incomplete pattern on its own. The reader's exception
  // becomes a 400 whose message quotes the pattern.
  res = call_with_key("cmd=get_logs&regex=%28");
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(response_of(res)["message"].get<std::string>().starts_with("Invalid regex '('")) << res.body;
}

// Each secret value contains the word MARKER, so one search of a whole answer shows whether any of
// them got out, whatever its section or format. The exact replacement values are checked
// afterwards.
TEST_F(OwnCommandTest, GetSettingsHidesEverySecret) {
  // Entries this version does not define, as an older file may hold them.
  write_file(tmp.file("other.ini"),
             "[General]\nold_plex_token = MARKER-old-token\nlegacy_password = MARKER-legacy\n"
             "flag_on = 1\nflag_off = 0\nplain = kept\n[Extra]\nsome_apikey = MARKER-apikey\n"
             "client_secret = MARKER-client\nempty_token = \"\"\n");
  // The new configuration replaces the fixture's, including its API key. The key has to be set
  // again below or each call would be refused before it reached the command.
  vornix::CONFIG = std::make_unique<vornix::Config>(tmp.file("other.ini"));
  vornix::CONFIG->set_setting("API_KEY", vornix::test::kApiKey);
  const char* secrets[] = {"HTTP_PASSWORD",     "NEWSLETTER_PASSWORD",  "GIT_TOKEN", "CLOUDINARY_API_SECRET",
                           "THEMOVIEDB_APIKEY", "ANALYTICS_API_SECRET", "PMS_TOKEN", "JWT_SECRET"};
  for (const char* key : secrets) vornix::CONFIG->set_setting(key, std::string("MARKER-") + key);
  // These two folders are what interface_list is expected to name. They are created in the
  // opposite order to the expected one, which is alphabetical.
  fs::create_directories(tmp.file("data/interfaces/default"));
  fs::create_directories(tmp.file("data/interfaces/alt"));

  // Covers the whole tree, the XML writer, one known section, a section found only in the file,
  // and debug output, since each could take a different path to the text.
  for (const char* query : {"cmd=get_settings", "cmd=get_settings&out_type=xml", "cmd=get_settings&key=PMS",
                            "cmd=get_settings&key=Extra", "cmd=get_settings&debug=1"}) {
    const auto res = call_with_key(query);
    EXPECT_EQ(res.status, 200) << query;
    EXPECT_EQ(res.body.find("MARKER"), std::string::npos) << query << "\n" << res.body;
  }
  const Json data = response_of(call_with_key("cmd=get_settings"))["data"];
  const Json& general = data["General"];
  EXPECT_EQ(general["http_password"], "    ");
  EXPECT_EQ(general["git_token"], "    ");
  EXPECT_EQ(general["themoviedb_apikey"], "    ");
  // No definition exists for this entry, so it can be recognised as a secret only by its name. The
  // same holds for the password, apikey and secret entries checked below.
  EXPECT_EQ(general["old_plex_token"], "    ");
  EXPECT_EQ(general["legacy_password"], "    ");
  EXPECT_EQ(data["Extra"]["some_apikey"], "    ");
  EXPECT_EQ(data["Extra"]["client_secret"], "    ");
  // Empty stays empty: four blanks stand for a value that is set, so a caller can tell the two
  // apart.
  EXPECT_EQ(data["Extra"]["empty_token"], "");
  EXPECT_EQ(data["Newsletter"]["newsletter_password"], "    ");
  EXPECT_EQ(data["Cloudinary"]["cloudinary_api_secret"], "    ");
  // This token and the JWT secret read null even though both were set above, unlike the secrets
  // that show four blanks.
  EXPECT_TRUE(data["PMS"]["pms_token"].is_null());
  EXPECT_TRUE(data["Advanced"]["jwt_secret"].is_null());
  // Undefined entries holding 1 and 0 come out as booleans, whereas a defined number such as the
  // port stays a number.
  EXPECT_EQ(general["flag_on"], true);
  EXPECT_EQ(general["flag_off"], false);
  EXPECT_EQ(general["plain"], "kept");
  EXPECT_EQ(general["http_port"], 8181);
  EXPECT_EQ(general["api_key"], vornix::test::kApiKey);  // its holder is the caller
  EXPECT_EQ(general["interface"], tmp.file("data/interfaces") + "/");
  EXPECT_EQ(general["interface_list"], (Json{"alt", "default"}));

  // An unset secret reads empty.
  vornix::CONFIG->set_setting("GIT_TOKEN", "");
  EXPECT_EQ(response_of(call_with_key("cmd=get_settings&key=General"))["data"]["git_token"], "");

  // With a key, the data is the section itself and is not wrapped in a map under the section's
  // name.
  const Json pms = response_of(call_with_key("cmd=get_settings&key=PMS"))["data"];
  EXPECT_TRUE(pms.contains("pms_ip"));
  EXPECT_FALSE(pms.contains("General"));
  // An unknown section is an error whose message is null, so a caller has to look at the result or
  // the status.
  const auto missing = call_with_key("cmd=get_settings&key=Nope");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(response_of(missing)["result"], "error");
  EXPECT_TRUE(response_of(missing)["message"].is_null());
}

// Moves a file's times into the past. The assertion inside leaves only this helper when it fails,
// and the calling test goes on.
void age_file(const std::string& path, std::chrono::seconds age) {
  const auto then = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch()).count();
  // The first element is the access time and the second the modification time; both get the same
  // whole second.
  struct timeval times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

TEST_F(OwnCommandTest, SqlRunsOnlyWhenAllowedAndBacksUpFirst) {
  vornix::MonitorDatabase().action("CREATE TABLE plays (id INTEGER, title TEXT)");
  vornix::MonitorDatabase().action("INSERT INTO plays VALUES (1, 'Heat')");

  // SQL is still switched off, and that is reported before the query is looked at. With it
  // switched on, a missing query is the next thing refused.
  auto res = call_with_key("cmd=sql&query=SELECT%201");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(response_of(res)["message"], "SQL not enabled for the API.");
  vornix::CONFIG->set_setting("API_SQL", 1);
  res = call_with_key("cmd=sql");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(response_of(res)["message"], "No SQL query provided.");
  // Neither refused call may leave a backup behind.
  EXPECT_TRUE(archives().empty());

  // An archive younger than a day: no new backup.
  fs::create_directories(tmp.file("backups"));
  // The file name carries a date in 2099 and stays the same in both halves of the test. Only the
  // file's own time changes, so the differing results show that the age is taken from there.
  write_file(tmp.file("backups/kestrune.backup-20991231000000.db.zip"), "recent");
  res = call_with_key("cmd=sql&query=SELECT%20id%2C%20title%20FROM%20plays");
  ASSERT_EQ(res.status, 200) << res.body;
  // Each row becomes a map from column name to value, and integers stay numbers.
  EXPECT_EQ(response_of(res)["data"], (Json{{{"id", 1}, {"title", "Heat"}}}));
  EXPECT_EQ(archives().size(), 1u);

  // Only an old one: a backup is made before the query runs.
  age_file(tmp.file("backups/kestrune.backup-20991231000000.db.zip"), std::chrono::hours(25));
  // A statement that changes data, so that its effect can be checked below along with its answer,
  // an empty list.
  res = call_with_key("cmd=sql&query=DELETE%20FROM%20plays");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(response_of(res)["data"], Json::array());
  // The aged archive and the new one: making a backup did not remove the old file here.
  EXPECT_EQ(archives().size(), 2u);
  EXPECT_TRUE(vornix::MonitorDatabase().select("SELECT * FROM plays").empty());
}

TEST_F(OwnCommandTest, BackupsAnswerWhatHappened) {
  vornix::MonitorDatabase().action("CREATE TABLE t (x INTEGER)");
  for (const char* cmd : {"backup_config", "backup_db"}) {
    // Set again in each round, because the first round ends with the setting pointing below the
    // blocking file.
    vornix::CONFIG->set_setting("BACKUP_DIR", tmp.file("backups"));
    auto res = call_with_key(std::string("cmd=") + cmd);
    EXPECT_EQ(res.status, 200) << cmd;
    EXPECT_EQ(response_of(res)["result"], "success") << cmd;
    EXPECT_EQ(response_of(res)["data"], true) << cmd;

    // A folder that cannot be made: a file stands where it would go.
    write_file(tmp.file("blocker"), "x");
    // A folder cannot be created beneath a regular file even by root, so this fails whatever user
    // runs the tests, which a read-only folder would not ensure.
    vornix::CONFIG->set_setting("BACKUP_DIR", tmp.file("blocker") + "/backups");
    res = call_with_key(std::string("cmd=") + cmd);
    EXPECT_EQ(res.status, 400) << cmd;
    EXPECT_EQ(response_of(res)["result"], "error") << cmd;
    // The outcome is in the data as well as in the status: true after a backup, false after a
    // failed one.
    EXPECT_EQ(response_of(res)["data"], false) << cmd;
  }
}

TEST_F(OwnCommandTest, RestartUpdateAndTolvane) {
  struct Case {
    const char* cmd;
    const char* signal;
    const char* message;
  };
  for (const auto& c :
       {Case{"restart", "restart", "Restarting Kestrune"}, Case{"update", "update", "Updating Kestrune"}}) {
    // Cleared in each round, so the check below cannot pass on a signal that was set earlier.
    vornix::set_signal("");
    const auto res = call_with_key(std::string("cmd=") + c.cmd);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(response_of(res)["result"], "success");
    EXPECT_EQ(response_of(res)["message"], c.message);
    // The command only leaves a signal for the program to act on, which is why the test process
    // survives a restart command.
    EXPECT_EQ(vornix::get_signal(), c.signal);
  }
  const auto res = call_with_key("cmd=tolvane");
  ASSERT_EQ(res.status, 200);
  const auto& quotes = web::film_quotes();
  const std::string quote = response_of(res)["data"];
  // The choice may differ from call to call, so the test asks only that the quote is one of the
  // known ones.
  EXPECT_NE(std::find(quotes.begin(), quotes.end(), quote), quotes.end()) << quote;
}

TEST_F(OwnCommandTest, RefreshesAskTheAccountServiceAndTheMediaServer) {
  // All services are first sent to a closed port and only the account service is then given a
  // working address. A request to any other service fails at once instead of leaving the machine.
  vornix::test::point_services_at_closed_port();
  vornix::test::FakeMediaServer server;
  vornix::test::FakeAccountService account;
  vornix::service_urls::set_base(vornix::Service::account, account.url());
  // These limits are kept in the process, so a refresh in an earlier test could otherwise hold
  // back the ones below.
  vornix::users::reset_refresh_limits();
  vornix::libraries::reset_refresh_limits();
  vornix::database::dbcheck(tmp.file(vornix::database::FILENAME));
  vornix::CONFIG->set_setting("PMS_URL", server.url());
  vornix::CONFIG->set_setting("PMS_TOKEN", vornix::test::kOwnerToken);
  vornix::CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));

  // Not set up yet: no media server identifier.
  for (const char* cmd : {"refresh_users_list", "refresh_libraries_list"}) {
    const auto res = call_with_key(std::string("cmd=") + cmd);
    EXPECT_EQ(res.status, 400) << cmd;
    EXPECT_EQ(response_of(res)["data"], false) << cmd;
  }
  vornix::CONFIG->set_setting("PMS_IDENTIFIER", vornix::test::kMachineIdentifier);
  // Requests from the refused round are forgotten, so the checks below count only what the
  // successful refreshes send.
  account.clear_requests();
  server.clear_requests();

  auto res = call_with_key("cmd=refresh_users_list");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(response_of(res)["data"], true);
  EXPECT_GT(account.request_count(), 0u);
  EXPECT_FALSE(vornix::MonitorDatabase().select("SELECT user_id FROM users").empty());

  res = call_with_key("cmd=refresh_libraries_list");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(response_of(res)["data"], true);
  bool asked_sections = false;
  // A position of 0 means the target begins with this path, so query parameters after it do not
  // matter. Other requests to the server are allowed.
  for (const auto& r : server.requests()) asked_sections = asked_sections || r.target.find("/library/sections") == 0;
  EXPECT_TRUE(asked_sections);
  EXPECT_FALSE(vornix::MonitorDatabase().select("SELECT section_id FROM library_sections").empty());
  // The fake servers go away at the end of this scope, so the process-wide base address must not
  // keep pointing at one.
  vornix::test::point_services_at_closed_port();
}

// Columns are addressed by position in what is built: date is 0, user 1 and title 2. The two flags
// after each name are orderable and searchable, as the check of the third column confirms.
TEST(BuildDatatablesJsonTest, ReadsThePlainParameters) {
  const std::vector<vornix::datatables::TableColumn> columns = {
      {"date", true, false}, {"user", true, true}, {"title", false, true}};
  struct Case {
    Json params;
    std::string default_sort;
    Json order;
    std::int64_t start, length;
    std::string search;
  };
  // Names and directions are paired by position. In the third row "user,title,date" meets the
  // single "ASC", so user (1) is ascending and title (2) and date (0) fall back to descending.
  // Without names the default column is used, or column 0 when there is none, in descending order.
  // Text that is no number gives start 0 and length 25.
  const std::vector<Case> cases = {
      {Json::object(), "", {{{"column", 0}, {"dir", "desc"}}}, 0, 25, ""},
      {Json::object(), "user", {{{"column", 1}, {"dir", "desc"}}}, 0, 25, ""},
      // The shorter list is padded: the missing directions read desc.
      {{{"order_column", "user,title,date"}, {"order_dir", "ASC"}},
       "",
       {{{"column", 1}, {"dir", "asc"}}, {{"column", 2}, {"dir", "desc"}}, {{"column", 0}, {"dir", "desc"}}},
       0,
       25,
       ""},
      // An unknown direction reads desc; a padded name is no column.
      {{{"order_column", "title"}, {"order_dir", "up,asc"}}, "", {{{"column", 2}, {"dir", "desc"}}}, 0, 25, ""},
      {{{"order_column", "nope, user"}, {"order_dir", "asc,Asc"}}, "", {{{"column", 1}, {"dir", "asc"}}}, 0, 25, ""},
      {{{"start", "10"}, {"length", "50"}, {"search", "bob"}}, "", {{{"column", 0}, {"dir", "desc"}}}, 10, 50, "bob"},
      {{{"start", "x"}, {"length", ""}}, "", {{{"column", 0}, {"dir", "desc"}}}, 0, 25, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    // A copy, since the builder removes the parameters it has used from the map it is given.
    Json params = c.params;
    params["other"] = "stays";
    const std::string text = api2::build_datatables_json(params, columns, c.default_sort);
    const Json built = Json::parse(text);
    EXPECT_EQ(built["draw"], 1);
    EXPECT_EQ(built["order"], c.order);
    EXPECT_EQ(built["start"], c.start);
    EXPECT_EQ(built["length"], c.length);
    EXPECT_EQ(built["search"], (Json{{"value", c.search}}));
    EXPECT_EQ(built["columns"][2], (Json{{"data", "title"}, {"orderable", false}, {"searchable", true}}));
    // Only the unrelated parameter is left, so a command can pass the rest on as filters without
    // the table settings among them.
    EXPECT_EQ(params, (Json{{"other", "stays"}}));
    // The table engine reads what was built.
    const auto request = vornix::datatables::TableRequest::parse(text);
    EXPECT_EQ(request.columns.size(), 3u);
    // As many order entries as expected come through the parser, including one for title, which is
    // marked as not orderable.
    EXPECT_EQ(request.order.size(), c.order.size());
  }
}

}  // namespace
