// The import, download, file browser, cache deletion and support routes
// through the dispatcher: what lands in the cache, what a download holds,
// which folders a deletion refuses, and the messages of each.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/http_transport.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/data/imports.h"
#include "vornix/web/routes/files.h"
#include "vornix/web/routes/images.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Parent folders are made first, so a test can name a nested path such as tree/b.db in one call.
// An existing file is overwritten. The stream is a temporary, so its data is flushed and closed
// when the statement ends, before any route reads the file.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened gives an empty string, not a failure, so the caller's comparison
// with the expected content is what reveals it.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Directory order is unspecified, so the names are sorted and two listings can be compared
// directly. A missing or unreadable folder gives an empty list through the error code instead of
// throwing, so an empty result does not prove that the folder exists.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts through its own read-only connection, so the result is what the file on disk holds and a
// missing file is not created by looking at it. A failure to open, prepare or step leaves -1,
// which keeps an expected count of 0 from passing on a broken file.
std::int64_t count_rows(const std::string& db_file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t out = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = sqlite3_column_int64(st, 0);
    // The statement is finalized before the close, since sqlite3_close refuses a connection that
    // still has one. Finalizing null is allowed, so a failed prepare needs no branch. The close
    // stands outside the open check because a failed open can still hand back a handle.
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// Points the process-wide paths and folder settings into the temporary folder of the bed, and puts
// the paths back afterwards. post() sends forms and uploads, cache_imports() shows what an import
// left behind, and wait_for_import_end() joins up with the background import.
class FileRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    // These three are globals that outlive the fixture, so the old values are kept for TearDown to
    // restore.
    saved_data_dir_ = DATA_DIR;
    saved_db_file_ = DB_FILE;
    saved_config_file_ = CONFIG_FILE;
    DATA_DIR = tmp.str();
    DB_FILE = db_path;
    CONFIG_FILE = tmp.file("config.ini");
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"CACHE_DIR", tmp.file("cache")},
                                                                               {"LOG_DIR", tmp.file("logs")},
                                                                               {"BACKUP_DIR", tmp.file("backups")},
                                                                               {"EXPORT_DIR", tmp.file("exports")}})
      CONFIG->set_setting(k, v);
    // Of the four folders just configured, the cache folder is the one made here. Tests that need
    // log files get their folder from write_file().
    fs::create_directories(tmp.file("cache"));
    // A prepared config import is held for the whole process, and import_config refuses another
    // while one is held. Resetting it here and in TearDown keeps one test's import out of the
    // next.
    config::set_import_thread();
  }
  void TearDown() override {
    // The faults go first, because a test's lambda may capture its locals by reference and those
    // are gone once the test body has returned.
    imports::set_statement_fault(nullptr);
    database::set_open_fault(nullptr);
    // An import started here ends before the bed goes.
    for (int i = 0; i < 2000 && database::is_importing(); ++i) std::this_thread::sleep_for(5ms);
    config::set_import_thread();
    set_signal("");
    // The paths are restored after the wait for a running import, so that its thread does not see
    // them change while it still works on this test's files.
    DATA_DIR = saved_data_dir_;
    DB_FILE = saved_db_file_;
    CONFIG_FILE = saved_config_file_;
    RoutesTest::TearDown();
  }

  // A POST with form values and file parts (field, client file name, content).
  web::Response post(const std::string& route, const Json& form,
                     const std::vector<std::tuple<std::string, std::string, std::string>>& files = {}) {
    // The request is built by hand and given straight to the dispatcher, with no socket and no
    // multipart parsing. Each file part is therefore written to disk here, and the request carries
    // its path and size.
    web::Request request;
    request.method = "POST";
    request.path = route;
    request.segments = {route};
    request.params = form;
    int n = 0;
    for (const auto& [field, filename, content] : files) {
      // n numbers the parts within one request and uploads_ runs on across the whole test, so no
      // two parts share a path. The first single-file post of a test writes upload-1-0, the next
      // upload-1-1.
      const std::string path = tmp.file("upload-" + std::to_string(++n) + "-" + std::to_string(uploads_++));
      write_file(path, content);
      // The client's file name travels beside the storage path, so a route sees a name such as
      // dup.db while the content lies in an upload- file.
      request.files.push_back({field, filename, "application/octet-stream", path, content.size()});
    }
    // The scope refers to the context, so the context is declared first and is destroyed last.
    // Both live until dispatch has returned.
    web::RequestContext context;
    web::RequestScope scope(context);
    return web::dispatch(web::web_interface(), request, {});
  }

  // A database of this program: a copy of the bed's.
  std::string program_database(const std::string& name) {
    const std::string path = tmp.file(name);
    database::copy_database(path);
    return path;
  }
  // Gives the content of a real database for use as an upload. The file itself is removed once
  // read, so the import can get it from the request part alone.
  std::string program_database_bytes() {
    const std::string path = program_database("bytes-" + std::to_string(uploads_++) + ".db");
    std::string bytes = read_file(path);
    fs::remove(path);
    return bytes;
  }

  // Picks out the import copies by their two endings, so other cache entries such as images do not
  // count. The order is that of names_in(), which lets a test compare the lists from before and
  // after a request.
  std::vector<std::string> cache_imports() const {
    std::vector<std::string> out;
    for (const auto& n : names_in(tmp.file("cache")))
      if (n.ends_with(".import.db") || n.ends_with(".import.ini")) out.push_back(n);
    return out;
  }

  // Polls for up to 2000 times 5 ms, about ten seconds. A fatal assertion in a helper returns from
  // the helper alone, so the calling test goes on after a timeout.
  void wait_for_import_end() {
    for (int i = 0; i < 2000 && database::is_importing(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_FALSE(database::is_importing());
  }

  static Json started() {
    return {{"result", "success"}, {"message", "Database import has started. Check the logs to monitor any problems."}};
  }
  static Json error(const std::string& message) { return {{"result", "error"}, {"message", message}}; }

 private:
  std::string saved_data_dir_, saved_db_file_, saved_config_file_;
  // Shared by post() and program_database_bytes() as a source of unused file names. It starts at 0
  // for each test, as the fixture is built anew.
  int uploads_ = 0;
};

// ---- Imports --------------------------------------------------------------------

TEST_F(FileRoutesTest, ImportDatabaseRefusesWhatItCannotUse) {
  // The app is checked before the database: the first request names a file but no app, the second
  // an app but no file. Both are turned away before anything is copied, hence the empty cache.
  EXPECT_EQ(body_of(post("import_database", {{"database_path", tmp.file("x.db")}})),
            error("No app specified for import"));
  EXPECT_EQ(body_of(post("import_database", {{"app", "kestrune"}})), error("No database specified for import"));
  EXPECT_TRUE(cache_imports().empty());

  write_file(tmp.file("foreign.db"), "not a database at all");
  // An unknown app is noticed after the file has been copied into the cache, so this refusal
  // leaves one import file where the two above left none.
  EXPECT_EQ(body_of(post("import_database", {{"app", "tautology"}, {"database_path", tmp.file("foreign.db")}})),
            error("App not recognized for import"));
  ASSERT_EQ(cache_imports().size(), 1u);  // the copy stays

  // A path that cannot be copied fails the request.
  EXPECT_EQ(post("import_database", {{"app", "kestrune"}, {"database_path", tmp.file("missing.db")}}).status, 500);
  // Still the one copy from the step before: the failed request left no partial file.
  EXPECT_EQ(cache_imports().size(), 1u);
  EXPECT_EQ(call("import_database", "app=kestrune").status, 405);
}

TEST_F(FileRoutesTest, AFailedCheckDeletesAnUploadAndKeepsACopy) {
  // One file name in two folders, with different content, so that a cache name built from the file
  // name alone would let the second copy overwrite the first.
  write_file(tmp.file("a/same.db"), "garbage one");
  write_file(tmp.file("b/same.db"), "garbage two");
  for (const char* folder : {"a", "b"}) {
    const auto res =
        post("import_database", {{"app", "kestrune"}, {"database_path", tmp.file(std::string(folder) + "/same.db")}});
    EXPECT_EQ(body_of(res), error("Invalid database specified"));
  }
  // Two imports of one name: two files, each with its own content.
  auto kept = cache_imports();
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& name : kept) EXPECT_TRUE(name.starts_with("same.db.")) << name;
  // Collected in a set, because the part of the name that tells the two copies apart decides their
  // order, and the test does not fix which content comes first.
  std::set<std::string> contents;
  for (const auto& name : kept) contents.insert(read_file(tmp.file("cache/" + name)));
  EXPECT_EQ(contents, (std::set<std::string>{"garbage one", "garbage two"}));

  // An upload that fails its check is gone.
  EXPECT_EQ(body_of(post("import_database", {{"app", "kestrune"}}, {{"database_file", "mine.db", "garbage three"}})),
            error("Invalid database specified"));
  // The count stays at the two copies made from database_path. The upload was removed after the
  // same failed check, as the cache file was its sole purpose.
  EXPECT_EQ(cache_imports().size(), 2u);
  // The search text stops after "mine.db." because the rest of the cache name differs from run to
  // run.
  EXPECT_NE(
      log_text().find("Received database file 'mine.db' for import. Saving to cache: " + tmp.file("cache/mine.db.")),
      std::string::npos);

  // History tools are checked against their table.
  for (const char* app : {"plexwatch", "PlexIvity"}) {
    // The odd spelling PlexIvity shows that case is ignored here too. The message ends with a full
    // stop, unlike the one for kestrune above, so the two are separate texts to keep.
    const auto res = post("import_database", {{"app", app}, {"table_name", "processed"}},
                          {{"database_file", "watch.db", "garbage four"}});
    EXPECT_EQ(body_of(res), error("Invalid database specified.")) << app;
  }
  EXPECT_EQ(cache_imports().size(), 2u);
}

TEST_F(FileRoutesTest, AnUploadOfOneNameTwiceIsKeptTwice) {
  for (const char* content : {"first upload", "second upload"})
    EXPECT_EQ(body_of(post("import_database", {{"app", "other"}}, {{"database_file", "dup.db", content}})),
              error("App not recognized for import"));
  // An unknown app is refused after its upload is saved, which leaves both files in place to be
  // inspected.
  const auto kept = cache_imports();
  ASSERT_EQ(kept.size(), 2u);
  std::set<std::string> contents;
  for (const auto& name : kept) {
    EXPECT_TRUE(name.starts_with("dup.db.") && name.ends_with(".import.db")) << name;
    contents.insert(read_file(tmp.file("cache/" + name)));
    struct stat st {};
    ASSERT_EQ(::stat(tmp.file("cache/" + name).c_str(), &st), 0);
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600, read and write for
    // the owner and nothing for others. An imported database can hold tokens.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(contents, (std::set<std::string>{"first upload", "second upload"}));
}

TEST_F(FileRoutesTest, TheImportRunsOnItsThreadAndASecondOneIsRefused) {
  // The importer waits in its first statement until the test lets it go.
  std::promise<void> release;
  // Holding the importer keeps the import running for as long as the checks below need. Without it
  // a small database could be finished before the second request is sent, and nothing would be
  // refused.
  std::shared_future<void> go = release.get_future().share();
  std::atomic<int> statements{0};
  // The counter is raised after it is compared, so the first statement sees 0 and waits while
  // later ones see 1, 2 and so on and pass. Returning 0 injects no error, so the import does its
  // real work.
  imports::set_statement_fault([&](std::string_view) {
    if (statements++ == 0) go.wait();
    return 0;
  });
  const std::string bytes = program_database_bytes();
  // The release comes further down on this same thread. If the route ran the import itself, post()
  // would wait for it forever, so getting an answer at all shows that the import has its own
  // thread.
  const auto t0 = std::chrono::steady_clock::now();
  // "Kestrune" is compared in lower case.
  EXPECT_EQ(body_of(post("import_database", {{"app", "Kestrune"}, {"method", "merge"}},
                         {{"database_file", "other.db", bytes}})),
            started());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(database::is_importing());

  // Meanwhile: the error, and nothing new in the cache.
  const auto before = cache_imports();
  EXPECT_EQ(body_of(post("import_database", {{"app", "kestrune"}, {"method", "merge"}},
                         {{"database_file", "again.db", bytes}})),
            error("Database import is in progress. Please wait until it is finished."));
  EXPECT_EQ(cache_imports(), before);
  // No file some.ini is written in this test, so the expected message depends on the running
  // import being checked before the config file is touched.
  EXPECT_EQ(body_of(post("import_config", {{"config_path", tmp.file("some.ini")}})),
            error("Database import is in progress. Please wait until it is finished to import a config."));
  EXPECT_FALSE(config::import_thread_held());

  release.set_value();
  wait_for_import_end();
  // More than one statement means that the importer went on past the one it was held in.
  EXPECT_GT(statements.load(), 1);
  // The importer removes its cache copy when done.
  for (int i = 0; i < 400 && !cache_imports().empty(); ++i) std::this_thread::sleep_for(5ms);
  // The importing flag can drop before the cache copy is deleted, so the files get a wait of their
  // own, up to 400 times 5 ms or two seconds.
  EXPECT_TRUE(cache_imports().empty());
}

TEST_F(FileRoutesTest, ImportConfigIsPreparedOnceAndImportedByTheStart) {
  EXPECT_EQ(body_of(post("import_config", Json::object())), error("No config specified for import"));
  write_file(tmp.file("other.ini"), "[PMS]\npms_name = Imported Name\n");
  // The form value is the text "false", as a browser would send it, not a JSON boolean.
  const auto res =
      post("import_config", {{"backup", "false"}}, {{"config_file", "other.ini", read_file(tmp.file("other.ini"))}});
  EXPECT_EQ(body_of(res),
            (Json{{"result", "success"},
                  {"message",
                   "Config import has started. Check the logs to monitor any problems. Kestrune will restart "
                   "automatically."}}));
  // The route has only prepared the import, whatever its message says: the import stays held until
  // start_import_thread() is called below.
  ASSERT_TRUE(config::import_thread_held());
  const auto kept = cache_imports();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("other.ini.") && kept[0].ends_with(".import.ini")) << kept[0];

  // While that one waits, another is refused and its copy removed.
  EXPECT_EQ(body_of(post("import_config", Json::object(), {{"config_file", "late.ini", "[PMS]\npms_name = Late\n"}})),
            error("A config import is already pending. Please wait until it is finished."));
  // The same single name as before, so the refused late.ini left nothing behind and did not
  // replace the waiting file.
  EXPECT_EQ(cache_imports(), kept);

  ASSERT_TRUE(config::start_import_thread());
  for (int i = 0; i < 1000 && config::import_thread_held(); ++i) std::this_thread::sleep_for(5ms);
  // The setting is read back under its upper-case key although the file spells it pms_name. The
  // value also shows that the first config was imported and not the refused one named Late.
  EXPECT_EQ(CONFIG->get_str("PMS_NAME"), "Imported Name");

  // During a database import nothing is prepared.
  database::set_is_importing(true);
  EXPECT_EQ(body_of(post("import_config", {{"config_path", tmp.file("other.ini")}})),
            error("Database import is in progress. Please wait until it is finished to import a config."));
  // The flag was set by hand, with no import behind it to lower it. Left up, it would make
  // TearDown wait out its full ten seconds.
  database::set_is_importing(false);
  EXPECT_FALSE(config::import_thread_held());
}

TEST_F(FileRoutesTest, TheImportDialogs) {
  struct Case {
    std::string app, body;
  };
  // The app name is compared exactly here: "Kestrune" gives an empty page, although
  // import_database accepts that spelling. An unknown app is answered with status 200 and an empty
  // body, plus the warning checked after the loop.
  for (const auto& c : std::vector<Case>{
           {"kestrune", "page=app_import;title=Import Kestrune Database;app=Kestrune\n"},
           {"plexwatch", "page=app_import;title=Import PlexWatch Database;app=PlexWatch\n"},
           {"plexivity", "page=app_import;title=Import Plexivity Database;app=Plexivity\n"},
           {"Kestrune", ""},
           {"", ""},
       }) {
    // An empty name sends no query at all, so the last row covers a missing app parameter and not
    // an empty one.
    const auto res = call("import_database_tool", c.app.empty() ? "" : "app=" + c.app);
    EXPECT_EQ(res.status, 200) << c.app;
    EXPECT_EQ(res.body, c.body) << c.app;
  }
  EXPECT_TRUE(logged("WARNING", "No app specified for import."));
  EXPECT_EQ(call("import_config_tool").body, "page=config_import;title=Import Kestrune Configuration\n");
  EXPECT_EQ(call("support").body, "page=support;title=Support\n");
}

// ---- The file browser -----------------------------------------------------------

TEST_F(FileRoutesTest, BrowsePath) {
  // The files are made out of alphabetical order, and the hidden names must not appear in any
  // listing, so the expected lists test both sorting and filtering.
  write_file(tmp.file("tree/b.db"), "");
  write_file(tmp.file("tree/a.txt"), "");
  write_file(tmp.file("tree/.hidden.db"), "");
  fs::create_directories(tmp.file("tree/sub"));
  fs::create_directories(tmp.file("tree/.hidden_dir"));
  const std::string tree = tmp.file("tree");
  const auto titles = [](const Json& body) {
    std::vector<std::string> out;
    for (const auto& e : body["data"]) out.push_back(json::str(e, "title"));
    return out;
  };
  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // The key is the folder path in base64. That alphabet includes characters with a meaning of
  // their own in a query string, so the key is quoted before it is sent.
  const std::string key = helpers::base64str(tree);
  // The parent entry comes first, then folders, then files. Folders pass every filter so that the
  // user can keep descending: .folderonly leaves "..", sub, and .db adds b.db. The path of a file
  // lists the folder that holds it.
  for (const auto& c : std::vector<Case>{
           {"path=" + tree, {"..", "sub", "a.txt", "b.db"}},
           {"path=" + tree + "&filter_ext=.folderonly", {"..", "sub"}},
           {"path=" + tree + "&filter_ext=.db", {"..", "sub", "b.db"}},
           {"path=" + tree + "/a.txt", {"..", "sub", "a.txt", "b.db"}},
           // The key wins over the path.
           {"key=" + http_transport::quote(key) + "&path=/nowhere", {"..", "sub", "a.txt", "b.db"}},
       }) {
    const auto body = body_of(call("browse_path", c.query));
    EXPECT_EQ(body["result"], "success") << c.query;
    EXPECT_EQ(titles(body), c.titles) << c.query;
  }
  auto body = body_of(call("browse_path", "key=" + http_transport::quote(key)));
  EXPECT_EQ(body["path"], tree);
  // Entry 0 is the parent, so entry 1 is the sub folder. Its key is its full path, encoded in the
  // form that the next request sends back.
  EXPECT_EQ(body["data"][1]["key"], helpers::base64str(tree + "/sub"));

  // DATA_DIR by default.
  body = body_of(call("browse_path"));
  EXPECT_EQ(body["path"], DATA_DIR);
  EXPECT_NE(std::find(titles(body).begin(), titles(body).end(), "tree"), titles(body).end());

  // Neither this path nor its parent exists, so stepping up from a file to its folder does not
  // help here.
  EXPECT_EQ(body_of(call("browse_path", "path=" + tmp.file("none/here"))), error("Invalid path."));
  // Bad keys fail at two stages. The first decodes from the query to "%%notbase64", which is not
  // base64. The second is proper base64, but its bytes FF FE are not UTF-8 text.
  EXPECT_EQ(call("browse_path", "key=%25%25notbase64").status, 400);
  EXPECT_EQ(call("browse_path", "key=" + http_transport::quote(helpers::base64str("\xff\xfe"))).status, 400);
  // A parameter that the route does not know is answered with 404 and not ignored.
  EXPECT_EQ(call("browse_path", "path=/&other=1").status, 404);
}

// ---- Downloads ------------------------------------------------------------------

TEST_F(FileRoutesTest, DownloadConfigBlanksOnlyTheTwoSecrets) {
  CONFIG->set_setting("PMS_TOKEN", "the-owner-token");
  CONFIG->set_setting("JWT_SECRET", "the-jwt-secret");
  CONFIG->set_setting("PMS_NAME", "Kept Name");
  CONFIG->set_setting("HOME_REFRESH_INTERVAL", 42);
  const auto res = call("download_config");
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_FALSE(res.file.empty());
  EXPECT_TRUE(res.temporary_file);
  EXPECT_TRUE(res.file.ends_with(".config.ini")) << res.file;
  // The copy is made in the system's temporary folder, while the database download below uses the
  // cache folder.
  EXPECT_EQ(fs::path(res.file).parent_path(), fs::temp_directory_path());
  EXPECT_EQ(web::header_value(res.headers, "Content-Disposition"), "attachment; filename=\"config.ini\"");
  struct stat st {};
  ASSERT_EQ(::stat(res.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Json copy = Config(res.file, true).tree();
  Json live = CONFIG->tree();
  EXPECT_EQ(copy["PMS"]["pms_token"], "");
  EXPECT_EQ(copy["Advanced"]["jwt_secret"], "");
  EXPECT_EQ(copy["PMS"]["pms_name"], "Kept Name");
  // With the two blanked entries taken out of both trees, everything else must be equal, so
  // blanking or losing one more setting would fail the comparison.
  copy["PMS"].erase("pms_token");
  copy["Advanced"].erase("jwt_secret");
  live["PMS"].erase("pms_token");
  live["Advanced"].erase("jwt_secret");
  // Entry order within a section is the file's business.
  EXPECT_EQ(nlohmann::json(copy), nlohmann::json(live));
  EXPECT_EQ(CONFIG->get_str("PMS_TOKEN"), "the-owner-token");
  // No server sends the answer in this test, so the temporary file has to be removed by hand.
  fs::remove(res.file);
}

TEST_F(FileRoutesTest, DownloadDatabaseBlanksTheTokensOfTheCopyOnly) {
  add_user(5, "tokened");
  set_user(5, {{"user_token", "user-secret"}, {"server_token", "server-secret"}});
  {
    // The inner block ends this database object before the download starts. The login row gives
    // the jwt_token column something to blank.
    MonitorDatabase db;
    (void)db.action("INSERT INTO user_login (timestamp, user_id, user, jwt_token) VALUES (?, 5, 'tokened', 'jwt-hash')",
                    Json::array({kNow}));
  }
  const auto res = call("download_database");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(res.temporary_file);
  EXPECT_EQ(fs::path(res.file).parent_path(), fs::path(tmp.file("cache")));
  EXPECT_TRUE(res.file.ends_with(".kestrune.db")) << res.file;
  EXPECT_EQ(web::header_value(res.headers, "Content-Disposition"), "attachment; filename=\"kestrune.db\"");
  struct stat st {};
  ASSERT_EQ(::stat(res.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(count_rows(res.file, "SELECT COUNT(*) FROM users WHERE user_token IS NOT NULL OR server_token IS NOT NULL"),
            0);
  EXPECT_EQ(count_rows(res.file, "SELECT COUNT(*) FROM user_login WHERE jwt_token IS NOT NULL"), 0);
  // Blanking clears the token columns and keeps the row: user 5 is still in the copy, and the
  // history has as many rows as the source.
  EXPECT_EQ(count_rows(res.file, "SELECT COUNT(*) FROM users WHERE user_id = 5"), 1);
  EXPECT_EQ(count_rows(res.file, "SELECT COUNT(*) FROM session_history"),
            count_rows(db_path, "SELECT COUNT(*) FROM session_history"));
  // Both original tokens must still match in the live database, which shows that the blanking ran
  // on the copy.
  EXPECT_EQ(count_rows(db_path,
                       "SELECT COUNT(*) FROM users WHERE user_token = 'user-secret' AND server_token = "
                       "'server-secret'"),
            1);
  EXPECT_EQ(count_rows(db_path, "SELECT COUNT(*) FROM user_login WHERE jwt_token = 'jwt-hash'"), 1);
  fs::remove(res.file);
  // Once the copy is deleted the cache must be empty, so the export left no helper file beside it.
  EXPECT_TRUE(names_in(tmp.file("cache")).empty());
}

TEST_F(FileRoutesTest, AFailedDatabaseDownloadLeavesNothing) {
  // A non-zero return makes the open fail. The leading dot in the ending picks out the export
  // copy, whose name has a prefix before it, while a path ending in /kestrune.db still opens.
  database::set_open_fault([](const std::string& path) { return path.ends_with(".kestrune.db") ? 14 : 0; });
  const auto res = call("download_database");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(body_of(res), error("Error downloading database. Check the logs."));
  EXPECT_TRUE(res.file.empty());
  EXPECT_TRUE(names_in(tmp.file("cache")).empty());
  EXPECT_NE(log_text().find("Kestrune WebInterface :: Failed to export database: "), std::string::npos);
}

TEST_F(FileRoutesTest, DownloadLogSendsTheCurrentFileOnly) {
  write_file(tmp.file("logs/kestrune.log"), "current main\n");
  write_file(tmp.file("logs/kestrune.log.1"), "older main\n");
  write_file(tmp.file("logs/kestrune_api.log"), "current api\n");
  write_file(tmp.file("logs/plex_websocket.log"), "current websocket\n");
  struct Case {
    std::string logfile, name, content;
  };
  // An unknown name falls back to the main log, so the path in the last row is not used as a path.
  // The rotated kestrune.log.1 exists next to it, and its content must not turn up.
  for (const auto& c : std::vector<Case>{{"", "kestrune.log", "current main\n"},
                                         {"kestrune_api", "kestrune_api.log", "current api\n"},
                                         {"plex_websocket", "plex_websocket.log", "current websocket\n"},
                                         {"../../etc/passwd", "kestrune.log", "current main\n"}}) {
    const auto res = call("download_log", c.logfile.empty() ? "" : "logfile=" + c.logfile);
    ASSERT_EQ(res.status, 200) << c.logfile;
    EXPECT_EQ(read_file(res.file), c.content) << c.logfile;
    EXPECT_TRUE(res.file.ends_with("." + c.name)) << res.file;
    EXPECT_EQ(web::header_value(res.headers, "Content-Disposition"), "attachment; filename=\"" + c.name + "\"");
    fs::remove(res.file);
  }
  fs::remove(tmp.file("logs/kestrune_api.log"));
  // With its file gone, a known log name fails and does not fall back to the main log.
  EXPECT_EQ(call("download_log", "logfile=kestrune_api").status, 500);
}

TEST_F(FileRoutesTest, DownloadPlexLog) {
  // This has to run before the setting is made, as it relies on the log folder being unset.
  EXPECT_EQ(body_of(call("download_plex_log")), error("Plex log folder not set in the settings."));
  CONFIG->set_setting("PMS_LOGS_FOLDER", tmp.file("plex/logs"));
  write_file(tmp.file("plex/logs/Plex Media Server.log"), "server log\n");
  write_file(tmp.file("plex/logs/Plex Media Scanner.log"), "scanner log\n");
  // Lies one level above the log folder, where ../secret leads. The file exists, so "not found"
  // below comes from the name leaving the folder and not from a missing file.
  write_file(tmp.file("plex/secret.log"), "outside\n");
  struct Case {
    std::string query, name, content;
  };
  // log_type is brought to a leading capital with the rest in lower case, so sCANNER selects "Plex
  // Media Scanner.log". With neither parameter the server log is sent.
  for (const auto& c : std::vector<Case>{{"", "Plex Media Server.log", "server log\n"},
                                         {"log_type=sCANNER", "Plex Media Scanner.log", "scanner log\n"},
                                         {"logfile=Plex Media Scanner", "Plex Media Scanner.log", "scanner log\n"}}) {
    const auto res = call("download_plex_log", c.query);
    ASSERT_FALSE(res.file.empty()) << c.query << res.body;
    EXPECT_EQ(read_file(res.file), c.content) << c.query;
    EXPECT_EQ(web::header_value(res.headers, "Content-Disposition"), "attachment; filename=\"" + c.name + "\"");
    fs::remove(res.file);
  }
  // The first two names both resolve to plex/secret.log from inside plex/logs. The third stays
  // inside but has no file, and it gets the same message, so the answers do not tell the cases
  // apart.
  for (const char* name : {"../secret", "../../plex/secret", "Plex Media Missing"}) {
    const auto res = call("download_plex_log", "logfile=" + http_transport::quote(name));
    EXPECT_TRUE(res.file.empty()) << name;
    EXPECT_EQ(body_of(res), error("Plex log file '" + std::string(name) + ".log' not found.")) << name;
  }
}

// ---- Deletions ------------------------------------------------------------------

TEST_F(FileRoutesTest, DeleteCacheAndImageCache) {
  struct Case {
    std::string route, query;
    std::string message;
    bool cache_file_kept;
  };
  // The last column says whether a file outside the images folder survives. delete_cache clears
  // everything unless images=true narrows it to the images, which is what delete_image_cache does.
  for (const auto& c : std::vector<Case>{{"delete_cache", "", "Cleared the cache.", false},
                                         {"delete_cache", "images=true", "Cleared the images cache.", true},
                                         {"delete_image_cache", "", "Cleared the images cache.", true}}) {
    write_file(tmp.file("cache/session-42.json"), "cached");
    write_file(tmp.file("cache/images/abc.png"), "image");
    // Storing through the image cache gives it a counted size, asserted on the next line.
    // Otherwise the check for no size after the deletion could pass without the deletion having
    // reset anything.
    ASSERT_TRUE(web::routes::image_cache::store("def.png", "more"));
    EXPECT_TRUE(web::routes::image_cache::counted_size());
    const auto res = call(c.route, c.query, std::nullopt, "POST");
    EXPECT_EQ(body_of(res), (Json{{"result", "success"}, {"message", c.message}})) << c.route << c.query;
    // The images folder must be back when just the images were cleared. After a full clearing
    // either state is accepted, and only the cache folder itself is required.
    EXPECT_TRUE(fs::is_directory(tmp.file("cache/images")) || !c.cache_file_kept);
    EXPECT_TRUE(fs::is_directory(tmp.file("cache")));
    EXPECT_FALSE(fs::exists(tmp.file("cache/images/abc.png")));
    EXPECT_EQ(fs::exists(tmp.file("cache/session-42.json")), c.cache_file_kept);
    EXPECT_EQ(web::routes::image_cache::counted_size(), std::nullopt);
  }
  EXPECT_EQ(call("delete_cache").status, 405);
}

TEST_F(FileRoutesTest, ACacheFolderThatCannotBeMadeAgain) {
  // A plain file stands where a parent folder would have to be. No folder can be made below it
  // whatever the rights of the user, so the failure does not depend on who runs the test.
  write_file(tmp.file("plain-file"), "a file");
  CONFIG->set_setting("CACHE_DIR", tmp.file("plain-file/cache"));
  const std::string folder = tmp.file("plain-file/cache");
  EXPECT_EQ(body_of(call("delete_cache", "", std::nullopt, "POST")), error("Failed to make " + folder + "."));
  EXPECT_NE(log_text().find("Failed to create " + folder + ": "), std::string::npos);
  EXPECT_EQ(body_of(call("delete_image_cache", "", std::nullopt, "POST")),
            error("Failed to make " + folder + "/images."));
}

TEST_F(FileRoutesTest, DeleteCacheRefusesFoldersThatHoldWhatMustStay) {
  struct Case {
    std::string name;
    std::string cache_dir;
    // Moves one protected path into the folder of the case, so each case has its own reason for
    // refusal.
    std::function<void()> arrange;
  };
  const std::string data = tmp.str();
  const std::vector<Case> cases = {
      {"the data folder itself", data, [] {}},
      {"a folder above the data folder", fs::path(data).parent_path().string(), [] {}},
      {"the root folder", "/", [] {}},
      {"no folder at all", "", [] {}},
      {"a folder that holds the database", tmp.file("dbhome"), [&] { DB_FILE = tmp.file("dbhome/kestrune.db"); }},
      {"a folder that holds the configuration", tmp.file("cfghome"),
       [&] { CONFIG_FILE = tmp.file("cfghome/config.ini"); }},
      {"the log folder", tmp.file("logs"), [] {}},
      {"a folder that holds the backups", tmp.file("keep"),
       [&] { CONFIG->set_setting("BACKUP_DIR", tmp.file("keep/backups")); }},
      {"a folder that holds the exports", tmp.file("keep2"),
       [&] { CONFIG->set_setting("EXPORT_DIR", tmp.file("keep2/deep/exports")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The settings are shared by all cases, so they are put back before arrange() changes one.
    // Otherwise a database moved to dbhome would still be there for the cases after it, which
    // would no longer test their own folder.
    DATA_DIR = data;
    DB_FILE = db_path;
    CONFIG_FILE = tmp.file("config.ini");
    CONFIG->set_setting("BACKUP_DIR", tmp.file("backups"));
    CONFIG->set_setting("EXPORT_DIR", tmp.file("exports"));
    c.arrange();
    CONFIG->set_setting("CACHE_DIR", c.cache_dir);
    // The sentinel shows that a refusal deleted nothing, as an error message alone would not. The
    // root folder and the empty setting are left out, since the test should not write there.
    if (!c.cache_dir.empty() && c.cache_dir != "/") write_file(fs::path(c.cache_dir) / "sentinel", "stay");
    const auto body = body_of(call("delete_cache", "", std::nullopt, "POST"));
    EXPECT_EQ(body["result"], "error");
    // Only the start is compared, because the rest of the message can differ between the cases.
    EXPECT_TRUE(json::str(body, "message").starts_with("Refused to clear")) << body.dump();
    if (!c.cache_dir.empty() && c.cache_dir != "/") {
      EXPECT_TRUE(fs::exists(fs::path(c.cache_dir) / "sentinel"));
    }
  }
  EXPECT_TRUE(fs::exists(db_path));
}

TEST_F(FileRoutesTest, DeleteHostedImagesAndLookupInfoMessages) {
  struct Case {
    std::string route, form;
    Json answer;
  };
  // The cases run in order on the same rows. rating_key=100 comes before delete_all for tvmaze,
  // which then clears what is left. delete_all=false counts as not asking for everything, so
  // without a rating_key it is refused.
  const std::vector<Case> cases = {
      {"delete_hosted_images",
       "rating_key=100&service=imgur",
       {{"result", "success"}, {"message", "Deleted hosted images from Imgur."}}},
      // The service cannot be reached here: a failed deletion.
      {"delete_hosted_images", "delete_all=true&service=cloudinary",
       error("Failed to delete hosted images: rating_key not provided.")},
      {"delete_hosted_images", "service=imgur", error("Failed to delete hosted images: rating_key not provided.")},
      {"delete_hosted_images", "rating_key=100&service=flickr",
       error("Failed to delete hosted images: invalid service 'flickr' provided.")},
      {"delete_lookup_info", "rating_key=100", {{"result", "success"}, {"message", "Deleted lookup info."}}},
      {"delete_lookup_info",
       "delete_all=true&service=tvmaze",
       {{"result", "success"}, {"message", "Deleted lookup info."}}},
      {"delete_lookup_info", "delete_all=false&service=themoviedb", error("Failed to delete lookup info.")},
      {"delete_lookup_info", "delete_all=true&service=nothing", error("Failed to delete lookup info.")},
  };
  {
    MonitorDatabase db;
    (void)db.action("INSERT INTO tvmaze_lookup (rating_key, tvmaze_id) VALUES (100, 5), (200, 6)");
    (void)db.action("INSERT INTO themoviedb_lookup (rating_key, themoviedb_id) VALUES (300, 7)");
  }
  for (const auto& c : cases) {
    const auto res = call(c.route, c.form, std::nullopt, "POST");
    EXPECT_EQ(body_of(res), c.answer) << c.route << "?" << c.form;
  }
  // The tvmaze rows went (one by key, the rest with delete_all); the
  // refused run left themoviedb's.
  EXPECT_EQ(count_rows(db_path, "SELECT COUNT(*) FROM tvmaze_lookup"), 0);
  EXPECT_EQ(count_rows(db_path, "SELECT COUNT(*) FROM themoviedb_lookup"), 1);
  // The value decodes to "1 OR 1". It is not a whole number, so the request is turned away with
  // 400 before it can reach a query.
  for (const char* route : {"delete_hosted_images", "delete_lookup_info"})
    EXPECT_EQ(call(route, "rating_key=1%20OR%201", std::nullopt, "POST").status, 400) << route;
}

}  // namespace
}  // namespace vornix::test
