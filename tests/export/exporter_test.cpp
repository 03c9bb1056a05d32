// Export jobs against the fake media server: the option checks, one golden
// job per file format, resources, failures, deleting and listing.
#include "vornix/export/exporter.h"

#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "export_test_bed.h"
#include "golden.h"
#include "vornix/core/database.h"
#include "vornix/core/json.h"

namespace vornix::exporter {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps carriage returns, so the text's size can be compared with file_size and the
// csv line ends can be checked. A file that can't be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each job is followed through its row in the exports table: run() answers the row, and
// folder_of() rebuilds the job's folder from three of its columns. Tests look at both, since a row
// may say complete while the files tell more.
class ExporterTest : public test::ExportTestBed {
 protected:
  // The base comes first: it points CONFIG at the fake server, and the settings and route below
  // are added on top of that.
  void SetUp() override {
    ExportTestBed::SetUp();
    // Jobs write below the test's temporary folder. folder_of() reads the same setting through
    // export_dir(), so both follow when a test changes it.
    CONFIG->set_setting("EXPORT_DIR", tmp.file("exports"));
    // The fixture library with the test section 9 of two movies.
    server.on("GET", "/library/sections", test::xml_response(R"(<?xml version="1.0" encoding="UTF-8"?>
<MediaContainer size="4">
  <Directory key="2" type="show" title="TV Shows"/>
  <Directory key="3" type="artist" title="Music"/>
  <Directory key="4" type="photo" title="Photos"/>
  <Directory key="9" type="movie" title="Export Movies"/>
</MediaContainer>)"));
  }

  // Runs the job to its end and answers its row.
  Json run(const ExportOptions& options) {
    // The answer is one of two types: a string with the reason of a refusal, or the id of the new
    // row as a 64 bit integer.
    auto started = start_export(options);
    if (auto* message = std::get_if<std::string>(&started)) {
      // ASSERT macros need a void function, so the failure is only recorded here. The empty object
      // then makes the caller's value("complete", 0) give 0, and the caller's own ASSERT stops the
      // test before it reads columns that are not there.
      ADD_FAILURE() << *message;
      return Json::object();
    }
    // start_export answers while the job may still be at work. Read before this wait, the row
    // could still show complete 0 and no final counts or sizes.
    wait_for_exports();
    return MonitorDatabase().select_single("SELECT * FROM exports WHERE id = ?",
                                           Json::array({std::get<std::int64_t>(started)}));
  }

  // The name is made by the exporter's own format function, so a change of the naming scheme needs
  // no change here. at() throws on a missing column, so check a row for success before passing it
  // in.
  fs::path folder_of(const Json& row) {
    return fs::path(export_dir()) / format_export_directory(row.at("title").get<std::string>(),
                                                            row.at("timestamp").get<std::int64_t>(),
                                                            row.at("id").get<std::int64_t>());
  }

  // COUNT(*) gives one row even for an empty table, so at("n") holds a number in that case too.
  std::int64_t rows() { return MonitorDatabase().select_single("SELECT COUNT(*) AS n FROM exports").at("n"); }
};

// A case with one wrong option shows that its check exists; a case with two wrong options shows
// which check speaks first. Keep the second kind when adding options, as it alone fixes the order.
TEST_F(ExporterTest, OptionChecksInOrder) {
  struct Case {
    ExportOptions options;
    const char* message;
  };
  // Starts from options that name section 9 and are otherwise at their defaults, so a case's
  // message can come only from what its change sets.
  const auto section = [](auto&& change) {
    ExportOptions o;
    o.section_id = "9";
    change(o);
    return o;
  };
  // The first two cases share one message: a section_id of "0" counts as no section, just like the
  // empty default.
  const Case cases[] = {
      {ExportOptions{}, "Export called but no section_id, user_id, or rating_key provided."},
      {section([](ExportOptions& o) { o.section_id = "0"; }),
       "Export called but no section_id, user_id, or rating_key provided."},
      {section([](ExportOptions& o) { o.metadata_level = 4; }), "Export called with invalid metadata_level '4'."},
      {section([](ExportOptions& o) {
         // A level given as text does not end the export at the metadata check. The answer names
         // the 5 of media_info_level, so the checks went on past the "x".
         o.metadata_level = "x";
         o.media_info_level = 5;
       }),
       "Export called with invalid media_info_level '5'."},
      {section([](ExportOptions& o) {
         // Both levels are out of range and the answer names thumb_level, so thumb is checked
         // ahead of art.
         o.thumb_level = 3;
         o.art_level = 3;
       }),
       "Export called with invalid thumb_level '3'."},
      {section([](ExportOptions& o) { o.art_level = 3; }), "Export called with invalid art_level '3'."},
      {section([](ExportOptions& o) { o.logo_level = 3; }), "Export called with invalid logo_level '3'."},
      {section([](ExportOptions& o) { o.squareArt_level = 3; }), "Export called with invalid squareArt_level '3'."},
      {section([](ExportOptions& o) { o.theme_level = 3; }), "Export called with invalid theme_level '3'."},
      {section([](ExportOptions& o) { o.file_format = "XLS"; }), "Export called with invalid file_format 'xls'."},
      {section([](ExportOptions& o) { o.export_type = "album"; }), "Export called with invalid export_type 'album'."},
      {section([](ExportOptions& o) {
         // Emptying the section turns this into a user export. export_type stays at its default,
         // which is why the message speaks of 'all'.
         o.section_id = "";
         o.user_id = "2";
       }),
       "Export called with invalid export_type 'all'. Only export_type 'playlist' is allowed for user export."},
      {section([](ExportOptions& o) {
         // section_id is still "9" here. The rating key beside it is enough to make this an item
         // export, for which individual files are refused.
         o.rating_key = "9001";
         o.individual_files = true;
       }),
       "Individual file export is only allowed for library or user export."},
      // The m3u format ignores the asked levels, so they are never refused.
      {section([](ExportOptions& o) {
         o.file_format = "m3u";
         o.metadata_level = 4;
         // The wrong type is there so that the case still ends in a refusal; its message shows
         // that metadata_level 4 was passed over.
         o.export_type = "x";
       }),
       "Export called with invalid export_type 'x'."},
  };
  for (const auto& c : cases) {
    auto answer = start_export(c.options);
    // Stops at an accepted case, since std::get below would throw if the answer held an id instead
    // of a message.
    ASSERT_TRUE(std::holds_alternative<std::string>(answer)) << c.message;
    EXPECT_EQ(std::get<std::string>(answer), c.message);
    EXPECT_TRUE(logged("ERROR", std::string("Kestrune Exporter :: ") + c.message)) << c.message;
  }
  // A refusal comes before the job has any effect: no row is left in the table and the media
  // server has not been asked for anything.
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(server.request_count(), 0u);
}

// A user's playlists are read with that user's own server_token. User 2 is added without one, and
// the export must end there instead of going on with the owner's token from the configuration.
TEST_F(ExporterTest, UserWithoutServerTokenIsRefused) {
  add_user(2, "friend_one");
  ExportOptions options;
  options.user_id = "2";
  options.export_type = "playlist";
  auto answer = start_export(options);
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  // Only a fragment of the message is compared, so the rest of its wording may change freely.
  EXPECT_NE(std::get<std::string>(answer).find("never borrowed"), std::string::npos);
  EXPECT_EQ(rows(), 0);
  // The server may have been asked for other things on the way, so the count is not checked. What
  // matters is that no playlists were fetched under another token.
  for (const auto& request : server.requests()) EXPECT_NE(request.path, "/playlists");
}

// The same two movies go through the four formats with the same levels. The golden files hold the
// whole output, and the checks after them name the properties a refreshed golden file must not
// lose.
TEST_F(ExporterTest, GoldenMovieSectionJobPerFormat) {
  for (const std::string format : {"csv", "json", "xml", "m3u"}) {
    ExportOptions options;
    options.section_id = "9";
    options.file_format = format;
    options.metadata_level = 2;
    options.media_info_level = 1;
    const Json row = run(options);
    // value() with a default also works on the empty object of a refused start, and the log text
    // tells why a job failed. The lines below rely on a finished row.
    ASSERT_EQ(row.value("complete", 0), 1) << format << ": " << log_text();
    EXPECT_EQ(row["title"], "Library - Export Movies - All [9]");
    EXPECT_EQ(row["total_items"], 2);
    EXPECT_EQ(row["exported_items"], 2);
    const fs::path file = folder_of(row) / ("Library - Export Movies - All [9]." + format);
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::string text = read_file(file);
    // With no resource files asked for, the job's size is exactly that of its one data file,
    // counted in bytes.
    EXPECT_EQ(row["file_size"], static_cast<std::int64_t>(text.size()));
    test::expect_golden("golden.export.job.movies." + format, text);
    // Parsing the file again proves the escaping: the first movie's title has a comma, quotes, an
    // ampersand and angle brackets, and must come back unchanged.
    if (format == "xml") {
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(text.c_str())) << text;
      EXPECT_EQ(std::string(doc.child("export").attribute("sectionID").value()), "9");
      EXPECT_EQ(std::string(doc.child("export").child("movie").attribute("title").value()), "Commas, \"Quotes\" & <b>");
    }
    // A field with commas or quotes is wrapped in quotes and its inner quotes are doubled, so
    // "Quotes" is written as ""Quotes"". Rows end in CR LF, which is visible only because the file
    // was read in binary mode.
    if (format == "csv") {
      EXPECT_TRUE(text.starts_with("ratingKey,title,titleSort,")) << text.substr(0, 80);
      EXPECT_NE(text.find("\"Commas, \"\"Quotes\"\" & <b>\""), std::string::npos);
      EXPECT_NE(text.find("\r\n"), std::string::npos);
    }
    // The records are the top level array itself, with no object around them, and the file ends
    // without a newline.
    if (format == "json") {
      EXPECT_TRUE(Json::parse(text).is_array());
      EXPECT_FALSE(text.ends_with("\n"));
    }
  }
}

// Every file of a job folder with its size, one per line, paths relative.
std::string listing(const fs::path& folder) {
  std::vector<std::string> lines;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file())
      lines.push_back(fs::relative(entry.path(), folder).string() + " " + std::to_string(entry.file_size()));
  // Directory iteration has no fixed order, so the lines are sorted to give the golden file the
  // same text on each run and platform.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// One job for each kind of source: a section, a single item with its tree, a user and a photo
// album. Each golden file holds the folder listing first and the exported text after it, so a
// missing resource shows as clearly as a changed field.
TEST_F(ExporterTest, GoldenJobsOfEachSource) {
  add_user(2, "friend_one");
  // Without this token the playlist case would be refused, as in UserWithoutServerTokenIsRefused.
  set_user(2, {{"server_token", test::kFriendToken}});
  // The artist with a theme, for the resource files of a whole tree.
  std::string artist = test::fixture("pms.metadata.300.xml");
  // Replacing zero characters inserts the theme in front of addedAt. Should the fixture lose that
  // attribute, find gives npos and replace throws, so the test can't run on unnoticed without a
  // theme.
  artist.replace(artist.find("addedAt=\"1700003000\""), 0, "theme=\"/library/metadata/300/theme/1700003000\" ");
  server.on("GET", "/library/metadata/300", test::xml_response(artist), {.query = {{"includeMarkers", "1"}}});
  // The second album's track, which the fixture library lists but does not hold.
  std::string track = test::fixture("pms.metadata.303.xml");
  // Each search starts at the beginning again. This ends because every round turns a 3 into a 4,
  // so the text runs out of matches.
  for (std::size_t at; (at = track.find("303")) != std::string::npos;) track.replace(at, 3, "304");
  // 14 is the length of "Opening Number"; a different search text needs a different count.
  track.replace(track.find("Opening Number"), 14, "Hidden Track");
  server.on("GET", "/library/metadata/304", test::xml_response(track), {.query = {{"includeMarkers", "1"}}});
  struct Case {
    const char* name;
    ExportOptions options;
    const char* file;  // the job file, or "" for individual files
  };
  // Sets json as the common format; a case that needs csv or xml overrides it in its own change.
  const auto options = [](auto&& change) {
    ExportOptions o;
    o.file_format = "json";
    change(o);
    return o;
  };
  const Case cases[] = {
      {"show_section_individual", options([](ExportOptions& o) {
         // The export is split over several files, so there is no single name to give and the file
         // column stays empty.
         o.section_id = "2";
         o.individual_files = true;
         o.file_format = "csv";
       }),
       ""},
      {"artist_resources", options([](ExportOptions& o) {
         o.rating_key = "300";
         o.thumb_level = 9;
         o.art_level = 9;
         o.theme_level = 9;
       }),
       "Artist - The Fixtures [300].json"},
      {"user_playlists", options([](ExportOptions& o) {
         o.user_id = "2";
         o.export_type = "playlist";
         o.file_format = "xml";
       }),
       "User - friend_one - Playlist [2].xml"},
      {"photo_album", options([](ExportOptions& o) {
         o.rating_key = "400";
         o.metadata_level = 9;
         o.media_info_level = 9;
       }),
       "Photoalbum - Holiday [400].json"},
  };
  for (const auto& c : cases) {
    const Json row = run(c.options);
    ASSERT_EQ(row.value("complete", 0), 1) << c.name << ": " << log_text();
    const fs::path folder = folder_of(row);
    std::string text = listing(folder);
    // Tests the first character: for "" it is the terminating zero, and the files directly in the
    // folder are read instead. That loop does not go into subfolders, whose files appear in the
    // listing only.
    if (*c.file)
      text += "\n" + read_file(folder / c.file);
    else
      for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) text += "\n" + read_file(entry.path());
    test::expect_golden(std::string("golden.export.job.") + c.name + ".txt", text);
  }
}

// An m3u needs playable files, so the show in the collection is replaced by its episodes 202 and
// 203. The expected text has no entry for movie 9002.
TEST_F(ExporterTest, M3uOfACollectionWithAShowListsItsEpisodes) {
  server.on("GET", "/library/collections/500/children", test::xml_response(R"(<?xml version="1.0" encoding="UTF-8"?>
<MediaContainer size="2">
  <Directory ratingKey="200" key="/library/metadata/200/children" type="show" title="Fixture Show"/>
  <Video ratingKey="9002" key="/library/metadata/9002" type="movie" title="Plain"/>
</MediaContainer>)"));
  ExportOptions options;
  options.rating_key = "500";
  options.file_format = "m3u";
  options.metadata_level = 9;  // ignored for m3u
  options.thumb_level = 9;
  const Json row = run(options);
  ASSERT_EQ(row.value("complete", 0), 1) << log_text();
  // The row keeps the levels the job really used: the asked 9 and 9 are stored as 1 for the
  // metadata and 0 for the thumbs.
  EXPECT_EQ(row["metadata_level"], 1);
  EXPECT_EQ(row["thumb_level"], 0);
  EXPECT_EQ(read_file(folder_of(row) / "Collection - Test Collection [500].m3u"),
            "#EXTM3U\n"
            "# Playlist: Collection - Test Collection [500]\n"
            "# {\"title\": \"Collection - Test Collection [500]\", \"type\": \"collection\", \"ratingKey\": 500, "
            "\"sectionID\": 1}\n"
            "\n"
            "# {\"type\": \"episode\", \"ratingKey\": 202}\n"
            "#EXTINF:2700,Fixture Show - Pilot\n"
            "/media/tv/Fixture Show/Season 01/S01E01.mp4\n"
            "\n"
            "# {\"type\": \"episode\", \"ratingKey\": 203}\n"
            "#EXTINF:2650,Fixture Show - Second Take\n"
            "/media/tv/Fixture Show/Season 01/S01E02.mp4\n");
}

// One item's picture fails in a job of two. The failure must stay in that one field: the job
// completes and the other movie still gets its thumb.
TEST_F(ExporterTest, StalledThumbLeavesTheFieldEmptyAndTheJobFinishes) {
  // One second against the four seconds of the answer below: the request has to run into the
  // timeout, and the test does not wait out the full delay.
  CONFIG->set_setting("PMS_TIMEOUT", 1);
  server.on("GET", "/library/metadata/9001/thumb/1700000000",
            test::FakeResponse{200, "late", "image/jpeg", {}, std::chrono::milliseconds(4000)});
  ExportOptions options;
  options.section_id = "9";
  options.file_format = "json";
  options.thumb_level = 9;
  options.art_level = 9;
  // A server that keeps no art list for the item: the provider is nothing.
  options.custom_fields = "artProvider";
  server.on("GET", "/library/metadata/9001/arts", test::FakeResponse{404, "", "text/plain", {}, {}});
  const Json row = run(options);
  ASSERT_EQ(row.value("complete", 0), 1) << log_text();
  const Json records = Json::parse(read_file(folder_of(row) / "Library - Export Movies - All [9].json"));
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["thumbFile"], nullptr);
  // The outside art gets no request with the token: it is not downloaded here.
  EXPECT_EQ(records[0]["artFile"], nullptr);
  EXPECT_EQ(records[0]["artProvider"], nullptr);
  const std::string thumb = records[1]["thumbFile"].get<std::string>();
  // The path in the record is relative to the job folder, so it stays right when the folder is
  // moved; the next line joins the two to find the file.
  EXPECT_EQ(thumb, "Movie - Plain [9002].resources/Plain [9002].thumb.jpg");
  EXPECT_TRUE(fs::exists(folder_of(row) / thumb));
  // The stored level follows what was written. One thumb out of two is enough to keep the 9.
  EXPECT_EQ(row["thumb_level"], 9);
  EXPECT_EQ(row["art_level"], 0);  // no art file was written
  // file_size counts the resources too: it is larger than the thumb alone because the json file is
  // added to it.
  EXPECT_GT(row["file_size"].get<std::int64_t>(), static_cast<std::int64_t>(fs::file_size(folder_of(row) / thumb)));
}

// thumb_level is left at its default and the thumb is asked for by name. The row then stores 10,
// which keeps this apart from an export that asked for level 9.
TEST_F(ExporterTest, ThumbAsCustomFieldAtLevelZeroStoresLevelTen) {
  ExportOptions options;
  options.section_id = "9";
  options.custom_fields = "thumbFile, seasons.title";
  const Json row = run(options);
  ASSERT_EQ(row.value("complete", 0), 1) << log_text();
  EXPECT_EQ(row["thumb_level"], 10);
  // The list is stored tidied, without the space after the comma, and still holds the field that
  // was skipped.
  EXPECT_EQ(row["custom_fields"], "thumbFile,seasons.title");
  // A movie has no seasons: the field is only reported.
  EXPECT_TRUE(logged("WARNING", "Unknown export attribute 'seasons.title', skipping...")) << log_text();
}

TEST_F(ExporterTest, LongTitleAndTwoJobsInOneSecondKeepTheirFiles) {
  // 300 characters is more than the 255 bytes that common file systems allow for one name, so the
  // title has to be cut for both the folder and the file.
  const std::string title(300, 'x');
  server.on("GET", "/library/metadata/9003",
            test::xml_response("<MediaContainer size=\"1\" librarySectionID=\"9\"><Video ratingKey=\"9003\" "
                               "type=\"movie\" title=\"" +
                               title + "\"/></MediaContainer>"),
            {.query = {{"includeMarkers", "1"}}});
  ExportOptions options;
  options.rating_key = "9003";
  const Json first = run(options);
  const Json second = run(options);  // the bed's clock stands still: the same second
  ASSERT_EQ(first.value("complete", 0), 1) << log_text();
  ASSERT_EQ(second.value("complete", 0), 1) << log_text();
  EXPECT_EQ(first["timestamp"], second["timestamp"]);
  // Title and timestamp are equal, so only the row id in the folder name keeps the second job from
  // writing over the first.
  EXPECT_NE(folder_of(first), folder_of(second));
  for (const auto& row : {first, second}) {
    // The file is named by the stored title plus ".csv", so the title in the row is already the
    // shortened one: at most 251 bytes to stay within 255.
    const fs::path file = folder_of(row) / (row["title"].get<std::string>() + ".csv");
    EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_LE(file.filename().string().size(), 255u);
    EXPECT_LE(folder_of(row).filename().string().size(), 255u);
  }
}

// The server fails only once the job is under way, so the start still gives an id and run() can
// answer a row. The -1 is the job's own mark; a refused start would show as the default 0.
TEST_F(ExporterTest, ListingFailureFailsTheJob) {
  server.on("GET", "/library/sections/9/all", test::FakeResponse{500, "broken", "text/plain", {}, {}});
  ExportOptions options;
  options.section_id = "9";
  const Json row = run(options);
  EXPECT_EQ(row.value("complete", 0), -1);
  EXPECT_TRUE(logged("ERROR", "status 500.")) << log_text();
}

TEST_F(ExporterTest, RunningExportIsNotDeletedAndCancelMarksItFailed) {
  MonitorDatabase db;
  // Written by hand, with no job behind it: complete 0 alone makes an export count as running. 1
  // stands for finished and -1 for failed.
  db.action("INSERT INTO exports (timestamp, title, file_format, complete) VALUES (1, 'Running', 'csv', 0)");
  // Taken before the next insert, which would change the answer to the id of 'Done'.
  const std::int64_t running = db.last_insert_id();
  db.action("INSERT INTO exports (timestamp, title, file_format, complete) VALUES (1, 'Done', 'csv', 1)");
  const fs::path folder = fs::path(export_dir()) / format_export_directory("Running", 1, running);
  fs::create_directories(folder);
  EXPECT_FALSE(delete_export(std::to_string(running)));
  EXPECT_TRUE(fs::exists(folder));
  // One running export blocks the whole call. The select below still finds the finished row, so
  // nothing was deleted in part.
  EXPECT_FALSE(delete_all_exports());
  cancel_exports();
  EXPECT_EQ(db.select("SELECT complete FROM exports ORDER BY id"),
            Json::parse(R"([{"complete": -1}, {"complete": 1}])"));
  // Once marked as failed the same export may be deleted, and its folder goes with the row.
  EXPECT_TRUE(delete_export(std::to_string(running)));
  EXPECT_FALSE(fs::exists(folder));
  // The id must be a number as a whole; leading digits are not enough. An id without a row, as
  // below, counts as deleted.
  EXPECT_FALSE(delete_export("1x"));
  EXPECT_TRUE(delete_export("4242"));  // no such row
}

TEST_F(ExporterTest, DeleteAllInTheDataFolderRemovesOnlyJobFolders) {
  // The export folder is now the one that also holds the database. Deleting it as a whole would
  // take the database along, so job folders have to be picked out by the names built from their
  // rows.
  CONFIG->set_setting("EXPORT_DIR", tmp.str());
  MonitorDatabase db;
  db.action("INSERT INTO exports (timestamp, title, file_format, complete) VALUES (1, 'Old', 'csv', 1)");
  const fs::path job = tmp.path() / format_export_directory("Old", 1, db.last_insert_id());
  fs::create_directories(job);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // delete and the folder is not empty.
  std::ofstream(job / "Old.csv") << "x";
  fs::create_directories(tmp.path() / "keep");
  EXPECT_TRUE(delete_all_exports());
  EXPECT_FALSE(fs::exists(job));
  EXPECT_TRUE(fs::exists(tmp.path() / "keep"));
  EXPECT_TRUE(fs::exists(db_path));
  EXPECT_EQ(rows(), 0);
}

TEST_F(ExporterTest, DatatablePagesAndSortsWithFilenames) {
  MonitorDatabase db;
  // Inserted out of order so that sorting has an effect. A is an export of individual files, and D
  // below belongs to section 8, so the filter has something to leave out.
  for (const auto& [title, individual] : {std::pair{"B", 0}, std::pair{"A", 1}, std::pair{"C", 0}})
    db.action(
        "INSERT INTO exports (timestamp, section_id, media_type, title, file_format, individual_files, complete) "
        "VALUES (1, 9, 'photoalbum', ?, 'csv', ?, 1)",
        Json::array({title, individual}));
  db.action(
      "INSERT INTO exports (timestamp, section_id, media_type, title, file_format) VALUES (1, 8, 'movie', 'D', 'csv')");
  const Json first = db.select_single("SELECT id FROM exports WHERE title = 'B'");
  const fs::path folder = fs::path(export_dir()) / format_export_directory("B", 1, first.at("id"));
  fs::create_directories(folder);
  // Only B gets a file on disk, which is what sets its exists flag to true.
  std::ofstream(folder / "B.csv") << "x";
  const Json request = {{"draw", 3},
                        {"start", 0},
                        {"length", 2},
                        {"columns", Json::array({{{"data", "title"}, {"searchable", true}, {"orderable", true}}})},
                        {"order", Json::array({{{"column", 0}, {"dir", "asc"}}})},
                        {"search", {{"value", ""}, {"regex", false}}}};
  // The table request travels as text under json_data, so it is dumped first. An empty answer
  // means failure, hence the ASSERT before it is dereferenced.
  const auto page = get_export_datatable("9", "", "", Json{{"json_data", request.dump()}});
  ASSERT_TRUE(page) << log_text();
  // Filtered counts the three rows of section 9 before paging, while the total of 4 includes D.
  // The page itself holds two rows, A and B.
  EXPECT_EQ((*page)["recordsFiltered"], 3);
  EXPECT_EQ((*page)["recordsTotal"], 4);
  EXPECT_EQ((*page)["draw"], 3);
  const Json& data = (*page)["data"];
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["title"], "A");
  // An export of individual files has no single file to name, so the filename is null and exists
  // is false.
  EXPECT_EQ(data[0]["filename"], nullptr);
  EXPECT_EQ(data[0]["exists"], false);
  EXPECT_EQ(data[0]["media_type_title"], "Photo Album");
  EXPECT_EQ(data[1]["title"], "B");
  EXPECT_EQ(data[1]["filename"], "B.csv");
  EXPECT_EQ(data[1]["exists"], true);
}

}  // namespace
}  // namespace vornix::exporter
