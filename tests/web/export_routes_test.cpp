// The export routes through the dispatcher, over jobs run against the fake
// media server and over rows written straight into the exports table: the
// answers of each route for every state of an export, what a view shows,
// what a download sends and what it leaves behind, and the deletions.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/data/users.h"
#include "vornix/export/exporter.h"
#include "vornix/pms/plex.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "web/page_values.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps CR LF pairs as they are. A file that cannot be opened reads as an empty
// string, so a comparison with non-empty text fails instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of its statement, so the text is flushed to
// disk before a route is asked to read it.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The entry names and sizes of a zip, read back with libarchive.
std::set<std::string> zip_entries(const std::string& path) {
  // A set makes the comparison independent of the order in which the zip was filled. Each element
  // joins name and size, so a file "a.csv" of six bytes becomes "a.csv 6".
  std::set<std::string> out;
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  if (archive_read_open_filename(reader, path.c_str(), 16384) != ARCHIVE_OK) {
    ADD_FAILURE() << "not a zip: " << path;
    archive_read_free(reader);
    return out;
  }
  archive_entry* entry = nullptr;
  // The loop ends at the end of the archive and equally on a read error, so a damaged zip shows up
  // as missing entries. The entry belongs to the reader and is not freed on its own.
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK)
    out.insert(std::string(archive_entry_pathname(entry)) + " " + std::to_string(archive_entry_size(entry)));
  archive_read_free(reader);
  return out;
}

// Tests insert rows with add_row and place matching files with job_file or folder, so that an
// export can be put in any state without running a job. Real jobs run against the fake server that
// SetUp configures.
class ExportRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    CONFIG->set_setting("PMS_IP", "127.0.0.1");
    CONFIG->set_setting("PMS_PORT", pms.port());
    CONFIG->set_setting("EXPORT_DIR", tmp.file("exports"));
    // The client is initialized after the address settings, so that it finds the fake server's
    // host and port in place.
    plex::initialize_object_client();
    // Section 9 holds the two movies, one of them with a title of markup.
    pms.on("GET", "/library/sections", xml_response(R"(<?xml version="1.0" encoding="UTF-8"?>
<MediaContainer size="1"><Directory key="9" type="movie" title="Export Movies"/></MediaContainer>)"));
  }
  void TearDown() override {
    // A job runs in the background and may still use the object client and the temporary folder.
    // Waiting first keeps both alive until the last job has ended.
    exporter::wait_for_exports();
    plex::unbind_object_client();
    RoutesTest::TearDown();
  }

  // A row of `exports` as a finished job would leave it; its folder.
  std::int64_t add_row(const std::string& title, const std::string& format, int complete, int thumb_level = 0,
                       int individual = 0) {
    // The timestamp is the same constant that folder() uses, which ties the row to its path on
    // disk. No file is created here: a row with complete = 1 and no write_file call stands for an
    // export whose file is gone.
    MonitorDatabase().action(
        "INSERT INTO exports (timestamp, section_id, media_type, title, file_format, thumb_level, individual_files, "
        "complete) VALUES (1700000000, 9, 'movie', ?, ?, ?, ?, ?)",
        Json::array({title, format, thumb_level, individual, complete}));
    // The highest id is that of the row just inserted, which holds as long as no job adds rows at
    // the same time.
    return MonitorDatabase().select_single("SELECT MAX(id) AS id FROM exports").at("id");
  }
  fs::path folder(const std::string& title, std::int64_t id) {
    return fs::path(exporter::export_dir()) / exporter::format_export_directory(title, 1700000000, id);
  }
  // The title names both the folder and the file, so it must be the one given to add_row, as must
  // the format.
  fs::path job_file(const std::string& title, const std::string& format, std::int64_t id) {
    return folder(title, id) / exporter::format_export_filename(title, format);
  }
  web::Response post(const std::string& route, const std::string& body) {
    return call(route, body, std::nullopt, "POST");
  }
};

// Sends each request first as a guest and then as an admin. The admin's 200 shows that the guest's
// 303 comes from the login and not from a route that is broken or absent.
TEST_F(ExportRoutesTest, AGuestGetsNoneOfTheRoutes) {
  CONFIG->set_setting("JWT_SECRET", "export-routes-secret");
  add_guest_world();
  // Signs the record and also stores the login with the same token, so that the cookie sent later
  // matches a recorded login. The record is taken by value because the expiry is added to it.
  const auto cookie = [](Json record) {
    record["exp"] = kNow + 3600;
    const std::string token = webauth::encode_jwt(record, CONFIG->get_str("JWT_SECRET"));
    LoginAttempt attempt;
    // The admin record carries a null user_id, on which get<std::string>() would throw. The
    // attempt then keeps its default user_id.
    if (record["user_id"].is_string()) attempt.user_id = record["user_id"].get<std::string>();
    attempt.user = record["user"];
    attempt.user_group = record["user_group"];
    attempt.success = true;
    attempt.expiry = kNow + 3600;
    attempt.jwt_token = token;
    Users().set_user_login(attempt);
    return webauth::jwt_cookie_name() + "=" + token;
  };
  const std::string guest =
      cookie({{"user_id", std::to_string(kGuest)}, {"user", "friend_one"}, {"user_group", "guest"}});
  const std::string admin = cookie({{"user_id", nullptr}, {"user", "boss"}, {"user_group", "admin"}});
  // Builds the request by hand because this test needs dispatch hooks with authentication switched
  // on. The login travels as a plain Cookie header.
  const auto request = [](const std::string& route, const std::string& method, const std::string& query,
                          const std::string& login) {
    web::Request r;
    r.method = method;
    r.path = route;
    r.segments = {route};
    r.query = query;
    EXPECT_TRUE(web::form::parse_urlencoded(query, r.params));
    r.headers.emplace_back("Cookie", login);
    web::RequestContext context;
    // The scope refers to this context, so both are locals that live until dispatch has returned.
    web::RequestScope scope(context);
    web::DispatchHooks hooks;
    hooks.auth_enabled = true;
    hooks.check_auth = webauth::check_auth;
    return web::dispatch(web::web_interface(), r, hooks);
  };
  const std::int64_t id = add_row("Guest", "csv", 1);
  write_file(job_file("Guest", "csv", id), "a\r\n1\r\n");
  const std::string query = "section_id=9&media_type=movie&export_id=" + std::to_string(id);
  for (const auto& [route, method] : std::vector<std::pair<std::string, std::string>>{{"get_export_list", "GET"},
                                                                                      {"export_metadata_modal", "GET"},
                                                                                      {"get_export_fields", "GET"},
                                                                                      {"export_metadata", "POST"},
                                                                                      {"view_export", "GET"},
                                                                                      {"download_export", "GET"},
                                                                                      {"delete_export", "POST"},
                                                                                      {"exporter_docs", "GET"}}) {
    // The guest sends complete parameters with a valid export_id, so a delete or an export that
    // slipped through would have a real effect for the checks after the loop to catch.
    const auto res = request(route, method, query, guest);
    EXPECT_EQ(res.status, 303) << route << ": " << res.body;
    EXPECT_TRUE(res.file.empty()) << route;
    // Admin POSTs go without parameters: they reach the route and answer 200, but neither start an
    // export nor delete the row that later passes of the loop still need.
    EXPECT_EQ(request(route, method, method == "POST" ? "" : query, admin).status, 200) << route;
  }
  // The file and the single row must survive the whole loop. A delete that got through would
  // remove them, and an export that started would add a second row.
  EXPECT_TRUE(fs::exists(job_file("Guest", "csv", id)));
  EXPECT_EQ(MonitorDatabase().select_single("SELECT COUNT(*) AS n FROM exports").at("n"), 1);
}

TEST_F(ExportRoutesTest, ViewAndDownloadAnswerEachStateOfAnExport) {
  // In these rows complete is 0 for a running export, -1 for a failed one and 1 for a finished
  // one. "Missing" and "Single gone" are finished rows for which no file is written.
  const std::int64_t running = add_row("Running", "csv", 0);
  const std::int64_t failed = add_row("Failed", "csv", -1);
  const std::int64_t missing = add_row("Missing", "csv", 1);
  const std::int64_t individual = add_row("Single", "csv", 1, 0, 1);
  // The text is three bytes for "x" with CR LF and three for "1" with CR LF, which gives the
  // "a.csv 6" expected from the zip.
  write_file(folder("Single", individual) / "a.csv", "x\r\n1\r\n");
  const std::int64_t individual_running = add_row("Single running", "csv", 0, 0, 1);
  const std::int64_t individual_gone = add_row("Single gone", "csv", 1, 0, 1);
  const std::string id = std::to_string(running);
  struct Case {
    std::string query;
    const char* view;      // the view's message
    const char* download;  // the download's message, nullptr for a file
  };
  // The first five queries must not resolve to a row: no id, an empty one, a number followed by
  // text once %20 is decoded, a number too large for 64 bits, and a well-formed id that is not in
  // the table.
  const Case cases[] = {
      {"", "Invalid export_id provided.", "Invalid export_id provided."},
      {"export_id=", "Invalid export_id provided.", "Invalid export_id provided."},
      {"export_id=1%20OR%201", "Invalid export_id provided.", "Invalid export_id provided."},
      {"export_id=99999999999999999999999", "Invalid export_id provided.", "Invalid export_id provided."},
      {"export_id=4242", "Invalid export_id provided.", "Invalid export_id provided."},
      {"export_id=" + std::to_string(running), "Export is still being processed.", "Export is still being processed."},
      {"export_id=" + std::to_string(failed), "Export failed to process.", "Export failed to process."},
      {"export_id=" + std::to_string(missing), "Export file does not exist.", "Export file does not exist."},
      {"export_id=" + std::to_string(individual_running), "Export is still being processed.",
       "Export is still being processed."},
      {"export_id=" + std::to_string(individual_gone), "Export file does not exist.", "Export file does not exist."},
      // The folder of an individual-files export is only downloaded, as a zip.
      {"export_id=" + std::to_string(individual), "Invalid export_id provided.", nullptr},
  };
  for (const auto& c : cases) {
    const auto view = call("view_export", c.query);
    // Refusals also answer with status 200, so the JSON body is what tells one state from another.
    EXPECT_EQ(view.status, 200) << c.query;
    EXPECT_EQ(view.content_type, "application/json;charset=UTF-8") << c.query;
    EXPECT_EQ(body_of(view), (Json{{"result", "error"}, {"message", c.view}})) << c.query;
    const auto down = call("download_export", c.query);
    EXPECT_EQ(down.status, 200) << c.query;
    if (c.download) {
      EXPECT_TRUE(down.file.empty()) << c.query;
      EXPECT_EQ(body_of(down), (Json{{"result", "error"}, {"message", c.download}})) << c.query;
    } else {
      EXPECT_EQ(down.content_type, "application/zip");
      EXPECT_TRUE(down.temporary_file);
      EXPECT_EQ(zip_entries(down.file), (std::set<std::string>{"a.csv 6"}));
      // The zip is flagged temporary, but no server sends it here, so the test has to remove it.
      fs::remove(down.file);
    }
  }
  EXPECT_TRUE(fs::exists(folder("Single", individual) / "a.csv"));
}

TEST_F(ExportRoutesTest, ABareFileIsSentInPlaceAndAFolderWithResourcesAsAStoredZip) {
  // Thumbs asked but all skipped leave a stored level of 0: the bare file.
  const std::int64_t bare = add_row("Bare", "json", 1, 0);
  write_file(job_file("Bare", "json", bare), R"([{"title": "A"}])");
  const auto file = call("download_export", "export_id=" + std::to_string(bare));
  // The answer names the job's own file instead of a copy. It must therefore not be flagged
  // temporary, or the export would be deleted once it was sent.
  EXPECT_EQ(file.file, job_file("Bare", "json", bare).string());
  EXPECT_FALSE(file.temporary_file);
  // Calling back() on an empty header list is undefined, so the test stops here if there are no
  // headers.
  ASSERT_FALSE(file.headers.empty());
  EXPECT_EQ(file.headers.back().second, "attachment; filename=\"Bare.json\"");

  // A thumb_level other than 0 makes the download cover the whole folder, images included, where
  // the row above led to a single file.
  const std::int64_t posters = add_row("Posters", "json", 1, 9);
  // A run of one repeated character would deflate to a tiny fraction of its size. That lets the
  // size check below tell a stored zip from a compressed one.
  const std::string big(200000, 'p');
  write_file(job_file("Posters", "json", posters), "[]");
  write_file(folder("Posters", posters) / "Posters.thumb" / "1.jpg", big);
  write_file(folder("Posters", posters) / "Posters.thumb" / "2.jpg", "two");
  const auto zip = call("download_export", "export_id=" + std::to_string(posters));
  EXPECT_EQ(zip.content_type, "application/zip");
  EXPECT_TRUE(zip.temporary_file);
  // The zip is built outside the export's folder, so it cannot become part of the export or of a
  // later zip of it.
  EXPECT_NE(fs::path(zip.file).parent_path(), folder("Posters", posters));
  EXPECT_EQ(zip_entries(zip.file),
            (std::set<std::string>{"Posters.json 2", "Posters.thumb/1.jpg 200000", "Posters.thumb/2.jpg 3"}));
  // Stored, not deflated: the zip is at least as large as its content.
  EXPECT_GE(fs::file_size(zip.file), big.size());
  const std::string disposition = zip.headers.back().second;
  // A zip is named after the export's folder, which includes the timestamp and id, while a bare
  // file is offered under its own file name.
  EXPECT_EQ(disposition, "attachment; filename=\"" + folder("Posters", posters).filename().string() + ".zip\"");
  fs::remove(zip.file);
  EXPECT_EQ(read_file(folder("Posters", posters) / "Posters.thumb" / "1.jpg"), big);
}

TEST_F(ExportRoutesTest, ViewShowsJobFilesInlineAndCsvAsEscapedTableOfAtMostAThousandRows) {
  for (const auto& [format, type] :
       std::vector<std::pair<std::string, std::string>>{{"json", "application/json;charset=UTF-8"},
                                                        {"xml", "application/xml;charset=UTF-8"},
                                                        {"m3u", "text/plain;charset=UTF-8"}}) {
    const std::int64_t id = add_row("Inline", format, 1);
    // The text is neither valid JSON nor XML. The content type follows from the row's format, and
    // the file is passed on without being parsed.
    write_file(job_file("Inline", format, id), "content");
    const auto res = call("view_export", "export_id=" + std::to_string(id));
    EXPECT_EQ(res.content_type, type);
    EXPECT_EQ(res.file, job_file("Inline", format, id).string());
    EXPECT_FALSE(res.temporary_file) << format;
    // Without a Content-Disposition header the browser displays the file instead of saving it.
    for (const auto& [name, value] : res.headers) EXPECT_NE(name, "Content-Disposition") << format;
  }

  // Each row tests the CSV parser and the escaping together. Row 0 has a first cell that parses to
  // <img src=x onerror=alert(1)> "0", with its quotes doubled in the file, and a second cell with
  // a line break inside. The heading has a comma within quotes.
  const auto rows_of = [](std::size_t n) {
    std::string csv = "title,\"summary, long\"\r\n";
    for (std::size_t i = 0; i < n; ++i)
      csv += "\"<img src=x onerror=alert(1)> \"\"" + std::to_string(i) + "\"\"\",\"a\r\nb\"\r\n";
    return csv;
  };
  struct Case {
    std::size_t rows;
    std::size_t shown;
    bool cut;
  };
  // The sizes lie on both sides of the limit: 1000 rows are shown in full without a notice, while
  // 1001 rows lose the last one and get it.
  for (const Case c : {Case{2, 2, false}, Case{1000, 1000, false}, Case{1001, 1000, true}}) {
    const std::int64_t id = add_row("Table", "csv", 1);
    write_file(job_file("Table", "csv", id), rows_of(c.rows));
    const auto res = call("view_export", "export_id=" + std::to_string(id));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type.rfind("text/html", 0), 0u);
    const std::string& html = res.body;
    EXPECT_EQ(html.find("<img"), std::string::npos);
    EXPECT_NE(html.find("<th>summary, long</th>"), std::string::npos) << html.substr(0, 400);
    EXPECT_NE(html.find("<td>&lt;img src=x onerror=alert(1)&gt; &quot;0&quot;</td><td>a\r\nb</td>"), std::string::npos)
        << html.substr(0, 800);
    std::size_t shown = 0;
    // Data rows open with <tr><td> and the heading uses <th>, so the heading is not counted.
    // Advancing by one keeps the search from finding the same row again.
    for (std::size_t at = 0; (at = html.find("<tr><td>", at)) != std::string::npos; ++at) ++shown;
    EXPECT_EQ(shown, c.shown) << c.rows;
    // Rows are numbered from 0, so the number equal to the shown count is the first that must be
    // absent. With 1001 rows, 0 to 999 appear and 1000 does not.
    EXPECT_EQ(html.find(" &quot;" + std::to_string(c.shown) + "&quot;"), std::string::npos) << c.rows;
    const bool cut = html.find("Showing the first 1000 rows only.") != std::string::npos;
    EXPECT_EQ(cut, c.cut) << c.rows;
    if (c.cut) {
      EXPECT_NE(html.find("download_export?export_id=" + std::to_string(id)), std::string::npos);
    }
  }
}

TEST_F(ExportRoutesTest, AnExportStartedThroughTheRouteRunsListsViewsAndIsDeleted) {
  const auto started = post("export_metadata", "section_id=9&file_format=csv&metadata_level=1");
  const Json answer = body_of(started);
  // Stops with the body in the message if the start was refused, since the answer would then have
  // no export_id to read.
  ASSERT_EQ(answer.value("result", ""), "success") << started.body;
  EXPECT_EQ(answer["message"], "Metadata export has started.");
  const std::int64_t id = answer.at("export_id");
  // The route answers before the job has finished. Without this wait the list could still show the
  // row as running.
  exporter::wait_for_exports();

  const Json page = body_of(call("get_export_list", "section_id=9"));
  ASSERT_EQ(page.at("data").size(), 1u) << page.dump();
  const Json row = page["data"][0];
  EXPECT_EQ(row["export_id"], id);
  EXPECT_EQ(row["complete"], 1);
  EXPECT_EQ(row["exists"], true);
  EXPECT_EQ(body_of(call("get_export_list", "section_id=8")).at("data").size(), 0u);

  const auto view = call("view_export", "export_id=" + std::to_string(id));
  // The title with quotes and markup comes from the fake server, so this follows it through the
  // export file, the CSV parser and the escaping of the view.
  EXPECT_NE(view.body.find("Commas, &quot;Quotes&quot; &amp; &lt;b&gt;"), std::string::npos) << view.body;
  // A real job sets its own timestamp, so the path is built from the listed row instead of
  // folder(). That helper serves here just for its parent, the export directory, and its title and
  // id drop out.
  const std::string file =
      (folder("Library - Export Movies - All [9]", 0).parent_path() /
       exporter::format_export_directory(row["title"], row["timestamp"], id) / row["filename"].get<std::string>())
          .string();
  const auto down = call("download_export", "export_id=" + std::to_string(id));
  EXPECT_EQ(down.file, file);
  EXPECT_FALSE(down.temporary_file);

  const auto deleted = post("delete_export", "export_id=" + std::to_string(id));
  EXPECT_EQ(body_of(deleted), (Json{{"result", "success"}, {"message", "Export deleted successfully."}}));
  // Deleting removes the export's whole folder, not just the file in it.
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  EXPECT_EQ(body_of(call("get_export_list", "")).at("recordsTotal"), 0);
}

TEST_F(ExportRoutesTest, StartRefusalsAndDeletions) {
  struct Case {
    const char* body;
    const char* message;
  };
  // A rating_key names a single item, for which individual files are refused. The empty body shows
  // that at least one of the three ids is needed.
  const Case refusals[] = {
      {"rating_key=9001&individual_files=1", "Individual file export is only allowed for library or user export."},
      {"", "Export called but no section_id, user_id, or rating_key provided."},
  };
  for (const auto& c : refusals) {
    const auto res = post("export_metadata", c.body);
    EXPECT_EQ(body_of(res), (Json{{"result", "error"}, {"message", c.message}})) << c.body;
  }
  // A number with trailing text is rejected with 400 and a GET with 405, unlike the refusals
  // above, which arrive as a JSON message.
  EXPECT_EQ(post("export_metadata", "section_id=9x").status, 400);
  EXPECT_EQ(call("export_metadata", "section_id=9").status, 405);
  // A refusal must come before a row is inserted, or the list would show an export that never ran.
  EXPECT_EQ(MonitorDatabase().select_single("SELECT COUNT(*) AS n FROM exports").at("n"), 0);

  const std::int64_t running = add_row("Running", "csv", 0);
  const std::int64_t done = add_row("Done", "csv", 1);
  write_file(job_file("Done", "csv", done), "a\r\n");
  // A running export cannot be deleted, and the answer is the same as for an id that is not a
  // number.
  EXPECT_EQ(body_of(post("delete_export", "export_id=" + std::to_string(running))),
            (Json{{"result", "error"}, {"message", "Failed to delete export."}}));
  EXPECT_EQ(body_of(post("delete_export", "export_id=x")),
            (Json{{"result", "error"}, {"message", "Failed to delete export."}}));
  EXPECT_EQ(body_of(post("delete_export", "delete_all=true")),
            (Json{{"result", "error"}, {"message", "Failed to delete all exports."}}));
  // The refused calls leave the finished export's file untouched.
  EXPECT_TRUE(fs::exists(job_file("Done", "csv", done)));
  // Turns the running row into a failed one, so no export is in state 0 when delete_all=1 is sent.
  // That call then covers a failed row with no files and a finished one with a folder.
  MonitorDatabase().action("UPDATE exports SET complete = -1 WHERE id = ?", Json::array({running}));
  EXPECT_EQ(body_of(post("delete_export", "delete_all=1")),
            (Json{{"result", "success"}, {"message", "All exports deleted successfully."}}));
  EXPECT_FALSE(fs::exists(folder("Done", done)));
  // The individual folders go, but the export directory itself stays.
  EXPECT_TRUE(fs::exists(exporter::export_dir()));
}

TEST_F(ExportRoutesTest, TheDialogFieldsAndDocs) {
  for (const auto& [query, name] :
       std::vector<std::pair<std::string, std::string>>{{"section_id=1&media_type=movie&export_type=all", "section"},
                                                        {"rating_key=400&media_type=photo_album", "photo_album"}}) {
    // The recorder is created before the call, so that last() returns the values this request gave
    // to the page.
    PageValues recorded;
    EXPECT_EQ(call("export_metadata_modal", query).status, 200) << query;
    expect_page_golden("export_metadata_modal", name, recorded.last());
  }
  // Parameters that are present but empty are accepted like absent ones, and photo_album reaches
  // the page as photoalbum.
  const auto modal = call("export_metadata_modal",
                          "section_id=&rating_key=400&media_type=photo_album&sub_media_type=&export_type=all");
  EXPECT_EQ(modal.status, 200);
  EXPECT_NE(modal.body.find("title=Export Metadata;"), std::string::npos) << modal.body;
  EXPECT_NE(modal.body.find("rating_key=400;media_type=photoalbum;"), std::string::npos) << modal.body;
  EXPECT_NE(modal.body.find("formats=csv,json,xml,m3u,"), std::string::npos) << modal.body;

  struct Case {
    const char* query;
    bool empty;
  };
  // A collection has no fields until sub_media_type says what it contains, and an unknown type
  // gives empty lists instead of an error.
  for (const Case c : {Case{"media_type=collection", true}, Case{"media_type=nothing", true},
                       Case{"media_type=movie", false}, Case{"media_type=collection&sub_media_type=movie", false}}) {
    const Json fields = body_of(call("get_export_fields", c.query));
    // Reading a missing key from a const Json with [] is undefined, so the key is checked before
    // it is used.
    ASSERT_TRUE(fields.contains("metadata_fields")) << fields.dump();
    EXPECT_EQ(fields["metadata_fields"].empty(), c.empty) << c.query;
    EXPECT_EQ(fields["media_info_fields"].empty(), c.empty) << c.query;
  }
  const auto docs = call("exporter_docs");
  EXPECT_TRUE(docs.body.starts_with("<pre>")) << docs.body.substr(0, 40);
  EXPECT_TRUE(docs.body.ends_with("</pre>"));
  EXPECT_NE(docs.body.find("Movie"), std::string::npos);
}

TEST_F(ExportRoutesTest, TheFiveCommandsThroughTheApi) {
  for (const char* cmd :
       {"get_exports_table", "get_export_fields", "export_metadata", "download_export", "delete_export"}) {
    const auto [status, docs] = api("docs");
    ASSERT_EQ(status, 200);
    ASSERT_TRUE(docs.contains("data") && docs["data"].contains(cmd)) << cmd;
    EXPECT_FALSE(docs["data"][cmd].get<std::string>().empty()) << cmd;
  }
  // The titles go in out of order, so finding "A" first proves the sort. With length=2, the page
  // has two rows while recordsTotal still counts three.
  for (const char* title : {"B", "A", "C"}) add_row(title, "csv", 1);
  const auto [status, table] = api("get_exports_table", "order_column=title&order_dir=asc&length=2");
  ASSERT_EQ(status, 200) << table.dump();
  EXPECT_EQ(table["data"]["recordsTotal"], 3);
  ASSERT_EQ(table["data"]["data"].size(), 2u);
  EXPECT_EQ(table["data"]["data"][0]["title"], "A");

  const std::int64_t id = add_row("Api", "json", 1);
  write_file(job_file("Api", "json", id), "[1]");
  // This uses call instead of api because a successful download answers with a file and not with a
  // JSON envelope. The key therefore has to be put into the query by hand.
  const auto raw =
      call("api/v2", std::string("cmd=download_export&apikey=") + kKey + "&export_id=" + std::to_string(id));
  EXPECT_EQ(raw.file, job_file("Api", "json", id).string());
  EXPECT_FALSE(raw.temporary_file);
  const auto [fields_status, fields] = api("get_export_fields", "media_type=movie");
  EXPECT_EQ(fields_status, 200);
  EXPECT_FALSE(fields["data"]["metadata_fields"].empty());
}

}  // namespace
}  // namespace vornix::test
