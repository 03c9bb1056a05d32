// The PlexWatch and Plexivity importers against tiny source files of each
// tool's layout, through the real history writer.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/service_urls.h"
#include "vornix/data/imports.h"
#include "vornix/data/users.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
using imports::ImportOutcome;

// One play row of a source table; times as the tool stores them.
struct SourcePlay {
  // Held as JSON because one tool stores epoch seconds and the other text. A null stop stands for
  // a play that never recorded its end.
  Json time = nullptr;
  Json stopped = nullptr;
  std::string rating_key{};  // PlexWatch's own column
  std::string user = "bob";
  std::string ip_address{};
  std::int64_t paused_counter = 0;
  // The importers store this as the player's name; the platform of a play comes from the Player
  // element in the XML.
  std::string platform = "Roku";
  std::string xml{};
  std::string title = "Full Title";
  // For an episode this is the show's title and orig_title_ep the episode's own. For a movie it is
  // the movie's title, and the other is empty or "n/a".
  std::string orig_title{};
  std::string orig_title_ep{};
};

// The XML of one play: `root` with the item's attributes, then children.
std::string play_xml(const std::string& root, const std::string& attributes, const std::string& children) {
  // Nothing is escaped, so the callers must pass attributes and children that are already valid
  // XML.
  return "<" + root + " " + attributes + ">" + children + "</" + root + ">";
}
const std::string kMedia =
    R"(<Media bitrate="8000" height="1080" width="1920" videoCodec="h264" audioCodec="aac" container="mkv" )"
    R"(audioChannels="6" videoResolution="1080" aspectRatio="1.78" videoFrameRate="24p"/>)";
// This address is used only when the row brings none of its own.
const std::string kPlayer =
    R"(<Player address="192.168.0.9" machineIdentifier="m-1" platform="Android" title="Phone"/>)";
// The fake account does not list id 42, so importing a play of this user also has to add him to
// the users table.
const std::string kUser = R"(<User id="42" title="bob"/>)";

// Runs the importers against the test database, with the account service faked and every other
// service out of reach. The source files are built in the temporary directory by make_source, and
// the results are read back through rows and stored.
class HistoryImportTest : public DataTestBed {
 protected:
  // The order counts: the closed port is set for all services, the account among them, so the fake
  // account's address has to be set after it. An import refreshes the users list first, and the
  // limits on refreshing are reset so that a refresh in an earlier test does not hold this one
  // back.
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    service_urls::set_base(Service::account, account.url());
    users::reset_refresh_limits();
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
  }
  // The fake account is a member and goes away after this method, so its address must not stay
  // configured.
  void TearDown() override {
    point_services_at_closed_port();
    DataTestBed::TearDown();
  }

  Json rows(const std::string& sql, const Json& args = Json::array()) {
    return MonitorDatabase(db_path).select(sql, args);
  }
  // A PlexWatch ("processed") or Plexivity ("grouped") file holding `plays`.
  std::string make_source(bool plexivity, const std::vector<SourcePlay>& plays, const std::string& name = "src.db") {
    const std::string path = tmp.file(name);
    MonitorDatabase db(path);
    const std::string table = plexivity ? "grouped" : "processed";
    // The columns time and stopped have no declared type, so SQLite keeps a number as a number and
    // a text as text. The PlexWatch ratingKey is text and can therefore hold an empty or malformed
    // key. Plexivity's layout has no key columns, and its keys must come from the XML.
    db.action("CREATE TABLE " + table + " (id INTEGER PRIMARY KEY AUTOINCREMENT, time, stopped, " +
              (plexivity ? "" : "ratingKey TEXT, parentRatingKey INTEGER, grandparentRatingKey INTEGER, ") +
              "user TEXT, ip_address TEXT, paused_counter INTEGER, platform TEXT, xml TEXT, rating TEXT, summary "
              "TEXT, title TEXT, orig_title TEXT, orig_title_ep TEXT)");
    // Rows go in one by one, so the ids count up from 1 in the order of the plays, and log
    // messages that name an id can be matched to an entry.
    for (const auto& p : plays) {
      if (plexivity)
        db.action(
            "INSERT INTO grouped (time, stopped, user, ip_address, paused_counter, platform, xml, rating, "
            "summary, title, orig_title, orig_title_ep) VALUES (?, ?, ?, ?, ?, ?, ?, 'PG', 'A summary', ?, ?, ?)",
            Json::array({p.time, p.stopped, p.user, p.ip_address, p.paused_counter, p.platform, p.xml, p.title,
                         p.orig_title, p.orig_title_ep}));
      else
        db.action(
            "INSERT INTO processed (time, stopped, ratingKey, parentRatingKey, grandparentRatingKey, user, "
            "ip_address, paused_counter, platform, xml, rating, summary, title, orig_title, orig_title_ep) "
            "VALUES (?, ?, ?, 20, 30, ?, ?, ?, ?, ?, 'PG', 'A summary', ?, ?, ?)",
            Json::array({p.time, p.stopped, p.rating_key, p.user, p.ip_address, p.paused_counter, p.platform, p.xml,
                         p.title, p.orig_title, p.orig_title_ep}));
    }
    return path;
  }
  // The stored play of an item, its three rows joined; null when none.
  Json stored(const std::string& rating_key) {
    // The inner joins mean that a play missing any of its three rows counts as not stored. The
    // metadata key needs an alias because the history row already brings a column named
    // rating_key.
    const Json found = rows(
        "SELECT h.*, m.title, m.grandparent_title, m.genres, m.labels, m.content_rating, m.summary, m.full_title, "
        "m.rating_key AS metadata_rating_key, mi.transcode_decision, mi.bitrate FROM session_history AS h "
        "JOIN session_history_metadata AS m ON m.id = h.id JOIN session_history_media_info AS mi ON mi.id = h.id "
        "WHERE h.rating_key = ?",
        Json::array({rating_key}));
    return found.empty() ? Json() : found[0];
  }

  FakeAccountService account;
};

const std::int64_t kStart = 1'600'000'000;

TEST_F(HistoryImportTest, PlexWatchRowsBecomePlaysWithTheirEdgeCases) {
  // The XML names key 101, and two of the skipped rows below reuse it. That they are skipped shows
  // the PlexWatch importer takes the key from the row and does not fall back to the XML.
  const std::string movie = R"(ratingKey="101" type="movie" title="Heat" librarySectionID="1" duration="6000000")";
  const std::vector<SourcePlay> plays = {
      // An episode under its show; the row's own address wins.
      {.time = kStart,
       .stopped = kStart + 1500,
       .rating_key = "201",
       .ip_address = "10.1.1.1",
       .xml =
           play_xml("opt", R"(type="episode" parentTitle="Season 1" librarySectionID="2")", kMedia + kPlayer + kUser),
       .title = "Show - Pilot",
       .orig_title = "Show",
       .orig_title_ep = "Pilot"},
      // A movie without a Player element: no address, machine or platform.
      {.time = kStart,
       .stopped = kStart + 1500,
       .rating_key = "101",
       .xml = play_xml("opt", movie, kMedia + kUser),
       .orig_title = "Heat"},
      // Two genres and a label, the XML's address when the row has none.
      {.time = kStart,
       .stopped = kStart + 1500,
       .rating_key = "102",
       .xml = play_xml("opt", R"(type="movie" librarySectionID="1")",
                       R"(<Genre tag="a"/><Genre tag="b"/><Label tag="kept"/>)" + kPlayer + kUser +
                           R"(<TranscodeSession videoDecision="copy" audioDecision="transcode"/>)"),
       .orig_title = "Tagged"},
      // Skipped: malformed XML, XML without an "opt", no rating key, a bad key.
      {.time = kStart, .stopped = kStart + 1500, .rating_key = "103", .xml = "<opt type=\"movie\"", .orig_title = "x"},
      {.time = kStart,
       .stopped = kStart + 1500,
       .rating_key = "104",
       .xml = "<Video type=\"movie\"/>",
       .orig_title = "x"},
      {.time = kStart,
       .stopped = kStart + 1500,
       .rating_key = "",
       .xml = play_xml("opt", movie, ""),
       .orig_title = "x"},
      {.time = kStart,
       .stopped = kStart + 1500,
       .rating_key = "10a",
       .xml = play_xml("opt", movie, ""),
       .orig_title = "x"},
      // No stop: the program clock's now.
      {.time = kNow - 4000,
       .stopped = nullptr,
       .rating_key = "105",
       .xml = play_xml("opt", R"(type="movie" librarySectionID="1")", kUser),
       .orig_title = "Unfinished"},
  };
  const std::string path = make_source(false, plays);
  // Validation answers a text, not a flag: "success" or the message to show.
  ASSERT_EQ(plexwatch_import::validate_database(path, "processed"), "success");
  // The last argument is the shortest played time in seconds for a video to be imported; 0 keeps
  // them all.
  ASSERT_EQ(plexwatch_import::import_from_plexwatch(path, "processed", 0), ImportOutcome::imported);
  EXPECT_FALSE(database::is_importing());
  // Eight rows go in and four are skipped. This count is also what covers the row with the empty
  // key, which cannot be looked up by key below.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history")[0]["n"], 4);

  struct Expect {
    std::string rating_key;
    Json values;
  };
  // In 201 the player Roku comes from the row and the platform Android from the XML, and with no
  // TranscodeSession the decision is direct play. In 101 the missing Player element leaves empty
  // texts, not nulls. In 102 a copied video with transcoded audio counts as a transcode, and the
  // missing Media element leaves a null bitrate. In 105 the missing stop becomes kNow, 4000
  // seconds after the start.
  const std::vector<Expect> expected = {
      {"201",
       {{"title", "Pilot"},
        {"grandparent_title", "Show"},
        {"ip_address", "10.1.1.1"},
        {"machine_id", "m-1"},
        {"platform", "Android"},
        {"player", "Roku"},
        {"media_type", "episode"},
        {"section_id", 2},
        {"user_id", 42},
        {"full_title", "Show - Pilot"},
        {"content_rating", "PG"},
        {"summary", "A summary"},
        {"bitrate", 8000},
        {"parent_rating_key", 20},
        {"transcode_decision", "direct play"}}},
      {"101",
       {{"title", "Heat"},
        {"grandparent_title", nullptr},
        {"ip_address", ""},
        {"machine_id", ""},
        {"platform", ""},
        {"player", "Roku"}}},
      {"102",
       {{"ip_address", "192.168.0.9"},
        {"genres", "a;b"},
        {"labels", "kept"},
        {"transcode_decision", "transcode"},
        {"bitrate", nullptr}}},
      {"105", {{"started", kNow - 4000}, {"stopped", kNow}, {"title", "Unfinished"}}},
  };
  for (const auto& e : expected) {
    const Json play = stored(e.rating_key);
    // Ends the test if a play is missing, since the columns below could not be compared.
    ASSERT_FALSE(play.is_null()) << e.rating_key;
    for (const auto& [column, value] : e.values.items())
      EXPECT_EQ(play[column], value) << e.rating_key << " " << column;
  }
  for (const char* skipped : {"103", "104", "10a"}) EXPECT_TRUE(stored(skipped).is_null()) << skipped;
  // A skipped row leaves a trace and does not end the import: play 105 comes after all of them and
  // is stored. Unreadable XML is reported with the row's key, an empty key as null, and a
  // malformed one with its text.
  EXPECT_TRUE(logged("ERROR", "Kestrune Importer :: Skipping record with ratingKey 103 due to malformed xml."));
  EXPECT_TRUE(logged("ERROR", "Kestrune Importer :: Skipping record with ratingKey 104 due to malformed xml."));
  EXPECT_TRUE(logged("WARNING", "Kestrune Importer :: Error parsing XML for PlexWatch database."));
  EXPECT_TRUE(logged("ERROR", "Kestrune Importer :: Skipping record due to null ratingKey."));
  EXPECT_TRUE(logged("DEBUG", "Kestrune Importer :: Item has bad rating_key: 10a"));
  EXPECT_TRUE(logged("DEBUG", "Kestrune Importer :: PlexWatch data import complete."));
  // The history's user that the account does not list is added.
  EXPECT_EQ(rows("SELECT username FROM users WHERE user_id = 42"), Json::parse(R"([{"username": "bob"}])"));
}

TEST_F(HistoryImportTest, PlexivityRowsReadTheirKeysTimesAndAddressesFromTheirOwnForms) {
  // The keys sit in the XML here. The title "T" plus the key differs from the row's orig_title, so
  // the checks can tell which of the two is stored.
  const auto video = [](const std::string& key, const std::string& type, const std::string& children) {
    return play_xml("Video",
                    R"(ratingKey=")" + key + R"(" parentRatingKey="8" grandparentRatingKey="9" type=")" + type +
                        R"(" librarySectionID="3" title="T)" + key + R"(")",
                    children);
  };
  // The first address is an IPv4 address in its mapped IPv6 form and is expected back without the
  // prefix. An episode title of "n/a" means the play has no episode, so "Clock" becomes the title
  // and there is no show.
  const std::vector<SourcePlay> plays = {
      {.time = "2015-05-03 13:45:12",
       .stopped = "2015-05-03 14:00:00",
       .xml = video("301", "movie", R"(<Player address="::ffff:10.9.8.7" platform="iOS"/>)" + kUser),
       .orig_title = "Clock",
       .orig_title_ep = "n/a"},
      {.time = "2015-05-03T13:45:12+02:00",
       .stopped = "2015-05-03T14:45:12+02:00",
       .xml = video("302", "episode", kPlayer + kUser),
       .orig_title = "Show",
       .orig_title_ep = "Pilot"},
      {.time = "2015-05-03 13:45:12", .stopped = "2015-05-03 14:00:00", .xml = "<Video", .orig_title = "x"},
      {.time = "2015-05-03 13:45:12",
       .stopped = "2015-05-03 14:00:00",
       .xml = video("", "movie", kUser),
       .orig_title = "x"},
  };
  const std::string path = make_source(true, plays);
  ASSERT_EQ(plexivity_import::validate_database(path, "grouped"), "success");
  ASSERT_EQ(plexivity_import::import_from_plexivity(path, "grouped", 0), ImportOutcome::imported);

  const Json clock_play = stored("301");
  ASSERT_FALSE(clock_play.is_null());
  // 1430660712 is 13:45:12 UTC on that day. From there to 14:00:00 is 14 minutes and 48 seconds,
  // which makes 888.
  EXPECT_EQ(clock_play["started"], 1430660712);
  EXPECT_EQ(clock_play["stopped"].get<std::int64_t>() - clock_play["started"].get<std::int64_t>(), 888);
  EXPECT_EQ(clock_play["ip_address"], "10.9.8.7");
  EXPECT_EQ(clock_play["title"], "Clock");
  EXPECT_TRUE(clock_play["grandparent_title"].is_null());
  EXPECT_EQ(clock_play["parent_rating_key"], 8);
  EXPECT_EQ(clock_play["metadata_rating_key"], 301);

  const Json episode = stored("302");
  ASSERT_FALSE(episode.is_null());
  // With +02:00 written in the time, 13:45:12 is 11:45:12 UTC, so 7200 seconds earlier than the
  // same clock time in the first row.
  EXPECT_EQ(episode["started"], 1430660712 - 7200) << "the written offset counts";
  EXPECT_EQ(episode["title"], "Pilot");
  EXPECT_EQ(episode["grandparent_title"], "Show");
  // The row has no address of its own, so the one in the Player element is taken.
  EXPECT_EQ(episode["ip_address"], "192.168.0.9");

  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history")[0]["n"], 2);
  // This table has no key column and the XML cannot be read, so the message names the row's id;
  // the broken row is the third.
  EXPECT_TRUE(logged("ERROR", "Kestrune Importer :: Skipping record with id 3 due to malformed xml."));
  EXPECT_TRUE(logged("WARNING", "Kestrune Importer :: Error parsing XML for Plexivity database."));
  // The fourth row's key is empty, so the message ends after the colon. PlexWatch reports an empty
  // key differently, as null.
  EXPECT_TRUE(logged("DEBUG", "Kestrune Importer :: Item has bad rating_key: "));
  EXPECT_TRUE(logged("DEBUG", "Kestrune Importer :: Plexivity data import complete."));
}

TEST_F(HistoryImportTest, IgnoreIntervalSkipsShortVideoButNotShortTracks) {
  const auto item = [](const std::string& type) {
    return play_xml("opt", R"(type=")" + type + R"(" librarySectionID="1" duration="200000")", kUser);
  };
  // With an interval of 300, the movie of 200 seconds is dropped and the track of the same length
  // stays, because the limit applies to video only. The episode of 400 seconds passes. The last
  // movie also spans 400 seconds, but 150 of them were paused, which leaves 250.
  const std::vector<SourcePlay> plays = {
      {.time = kStart, .stopped = kStart + 200, .rating_key = "401", .xml = item("movie"), .orig_title = "Short"},
      {.time = kStart, .stopped = kStart + 200, .rating_key = "402", .xml = item("track"), .orig_title = "Song"},
      {.time = kStart,
       .stopped = kStart + 400,
       .rating_key = "403",
       .xml = item("episode"),
       .orig_title = "Show",
       .orig_title_ep = "Long enough"},
      // Paused seconds do not count as played.
      {.time = kStart,
       .stopped = kStart + 400,
       .rating_key = "404",
       .paused_counter = 150,
       .xml = item("movie"),
       .orig_title = "Paused"},
  };
  // Rows skipped for being short do not make the import a failure.
  ASSERT_EQ(plexwatch_import::import_from_plexwatch(make_source(false, plays), "processed", 300),
            ImportOutcome::imported);
  EXPECT_TRUE(stored("401").is_null());
  EXPECT_FALSE(stored("402").is_null());
  EXPECT_FALSE(stored("403").is_null());
  EXPECT_TRUE(stored("404").is_null());
}

TEST_F(HistoryImportTest, FailedUsersRefreshAbortsBeforeAnyRow) {
  // Undoes the fake account address from SetUp, so the refresh of the users list cannot connect.
  point_services_at_closed_port();
  const std::vector<SourcePlay> plays = {{.time = kStart,
                                          .stopped = kStart + 1500,
                                          .rating_key = "101",
                                          .xml = play_xml("opt", R"(type="movie")", kUser),
                                          .orig_title = "Heat"}};
  // The row itself could be imported, so the empty history below is due to the abort alone. The
  // outcome is failed, not refused, because the source was accepted and the work had begun.
  EXPECT_EQ(plexwatch_import::import_from_plexwatch(make_source(false, plays), "processed", 0), ImportOutcome::failed);
  EXPECT_TRUE(logged("DEBUG", "Kestrune Importer :: Unable to refresh the users list. Aborting import."));
  // The importing flag must be dropped on the failing path as well, or later imports would be
  // refused.
  EXPECT_FALSE(database::is_importing());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history")[0]["n"], 0);
}

TEST_F(HistoryImportTest, DatabaseErrorWhileWritingEndsTheImportAndKeepsEarlierPlays) {
  std::vector<SourcePlay> plays;
  for (const char* key : {"601", "602", "603"})
    plays.push_back({.time = kStart,
                     .stopped = kStart + 1500,
                     .rating_key = key,
                     .xml = play_xml("opt", R"(type="movie" librarySectionID="1")", kUser),
                     .orig_title = "Film"});
  const std::string path = make_source(false, plays);
  int inserts = 0;
  // The hook keeps a reference to the local counter, so it must be removed before this test ends.
  database::set_statement_fault([&](sqlite3*, std::string_view statement) {
    // The search at position 0 tests how the statement begins. The opening bracket after the name
    // keeps the metadata and media info tables, whose names start the same way, out of the count.
    if (statement.rfind("INSERT INTO session_history (", 0) != 0) return SQLITE_OK;
    // Only the second play's insert fails. The third would succeed if it were tried, so its
    // absence shows that the import stopped and did not just skip one play.
    return ++inserts == 2 ? SQLITE_IOERR : SQLITE_OK;
  });
  const auto outcome = plexwatch_import::import_from_plexwatch(path, "processed", 0);
  // Removed before the checks, so that they read the database without the hook.
  database::set_statement_fault(nullptr);
  EXPECT_EQ(outcome, ImportOutcome::failed);
  // Plays are kept one by one: the failure at the second does not undo the first.
  EXPECT_FALSE(stored("601").is_null());
  EXPECT_TRUE(stored("602").is_null());
  EXPECT_TRUE(stored("603").is_null()) << "the import ends at the failed play";
  EXPECT_FALSE(database::is_importing());
  EXPECT_NE(log_text().find("Kestrune Importer :: PlexWatch data import failed:"), std::string::npos);
}

TEST_F(HistoryImportTest, RefusedWhileAnotherImportRunsAndForTablesThatAreNotThere) {
  const std::vector<SourcePlay> plays = {{.time = kStart,
                                          .stopped = kStart + 1500,
                                          .rating_key = "101",
                                          .xml = play_xml("opt", R"(type="movie")", kUser),
                                          .orig_title = "Heat"}};
  const std::string path = make_source(false, plays);
  {
    // The guard holds the importing flag for the length of the block, as a running import does.
    // The file and table would pass either importer's validation, so the refusals can only come
    // from the flag.
    const imports::ImportGuard running;
    EXPECT_EQ(plexwatch_import::import_from_plexwatch(path, "processed", 0), ImportOutcome::refused);
    EXPECT_EQ(plexivity_import::import_from_plexivity(path, "processed", 0), ImportOutcome::refused);
    EXPECT_TRUE(database::is_importing()) << "the running import keeps its flag";
  }
  EXPECT_FALSE(database::is_importing());

  // The view shows the same columns as the table, so only a check that the name belongs to a real
  // table turns it down.
  MonitorDatabase(path).action("CREATE VIEW played AS SELECT * FROM processed");
  // An existing file that is no SQLite database, as opposed to the last case, where there is no
  // file.
  write_file(tmp.file("text.db"), std::string(4096, 'x'));
  struct Case {
    std::string file;
    std::string table;
    std::string answer;
  };
  // The fourth name carries a quote and further SQL and has to be taken as one unknown table name.
  // The row count at the end of the test shows that no part of it ran.
  const std::vector<Case> cases = {
      {path, "processed", "success"},
      {path, "missing", "Invalid database specified."},
      {path, "played", "Invalid database specified."},
      {path, "processed\" WHERE 0; DROP TABLE processed; --", "Invalid database specified."},
      {tmp.file("text.db"), "processed", "Invalid database specified."},
      {tmp.file("missing.db"), "processed", "Invalid database specified."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plexwatch_import::validate_database(c.file, c.table), c.answer) << c.table;
    // The importer validates for itself and does not rely on the caller having done so. It answers
    // refused, which means nothing was started.
    if (c.answer != "success") {
      EXPECT_EQ(plexwatch_import::import_from_plexwatch(c.file, c.table, 0), ImportOutcome::refused) << c.table;
    }
  }
  // Plexivity looks for the xml column, which both layouts have; PlexWatch
  // for ratingKey, which Plexivity's lacks.
  const std::string plexivity = make_source(true, {}, "plexivity.db");
  EXPECT_EQ(plexivity_import::validate_database(plexivity, "grouped"), "success");
  EXPECT_EQ(plexwatch_import::validate_database(plexivity, "grouped"), "Invalid database specified.");
  // The source still holds its one row after all the refused calls.
  EXPECT_EQ(MonitorDatabase(path).select("SELECT COUNT(*) AS n FROM processed")[0]["n"], 1);
  // SQLite by default creates a file that it is asked to open, so the importers must not leave an
  // empty database behind for a wrong path.
  EXPECT_FALSE(fs::exists(tmp.file("missing.db")));
  EXPECT_FALSE(database::is_importing());
}

TEST_F(HistoryImportTest, ImportUsersAddsOnlyMissingAccountIds) {
  add_user(5, "eve", "Eve Stored");
  // User 5 is already stored under another name, 42 appears twice, and the last three rows have no
  // id, an id that is no number, or no name. Only 42 is to be added, once, and eve keeps her
  // stored names. User 1 is not added either.
  MonitorDatabase(db_path).action(
      "INSERT INTO session_history (started, stopped, user_id, user) VALUES (1, 2, 1, 'owner'), (1, 2, 5, "
      "'eve-renamed'), (1, 2, 42, 'bob'), (1, 2, 42, 'bob'), (1, 2, NULL, 'nobody'), (1, 2, 'abc', 'letters'), "
      "(1, 2, 43, NULL)");
  // The second run must find nothing left to add; a repeated import would otherwise duplicate
  // users.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(plexwatch_import::import_users());
    EXPECT_EQ(rows("SELECT user_id, username, friendly_name FROM users ORDER BY id"),
              Json::parse(R"([{"user_id": 0, "username": "Local", "friendly_name": null},
                              {"user_id": 5, "username": "eve", "friendly_name": "Eve Stored"},
                              {"user_id": 42, "username": "bob", "friendly_name": null}])"))
        << "run " << run;
  }
  EXPECT_TRUE(logged("DEBUG", "Kestrune Importer :: Users imported."));
}

TEST_F(HistoryImportTest, ExtractReadsTheLastItemAndDerivesTheDecision) {
  // Several items side by side are accepted without a common root, and the last one wins. A
  // TranscodeSession without a width gives an empty text, while no session at all gives null.
  // Accents are folded to plain letters, so "Café" becomes "Cafe". Empty text, an unclosed element
  // or a different root yields nothing.
  const struct {
    std::string xml;
    Json expected;  // a few keys; null: nothing
  } cases[] = {
      {"<opt title=\"First\"/><opt title=\"Last\" type=\"movie\"/>", {{"title", "Last"}, {"media_type", "movie"}}},
      {"<opt><TranscodeSession videoDecision=\"copy\" audioDecision=\"direct play\"/></opt>",
       {{"transcode_decision", "copy"}, {"transcode_width", ""}}},
      {"<opt/>",
       {{"transcode_decision", "direct play"},
        {"video_decision", "direct play"},
        {"transcode_width", nullptr},
        {"width", nullptr},
        {"user_id", nullptr},
        {"genres", Json::array()}}},
      {"<opt title=\"Caf\xc3\xa9\"/>", {{"title", "Cafe"}}},
      // An entity of the document type is never expanded.
      {"<!DOCTYPE opt [<!ENTITY big \"boom\">]><opt title=\"&big;\"/>", {{"title", "&big;"}}},
      {"", nullptr},
      {"<opt title=\"unclosed\">", nullptr},
      {"<Video title=\"other root\"/>", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = plexwatch_import::extract_plexwatch_xml(c.xml);
    // Nothing was extracted in these cases, so there are no keys to compare.
    if (c.expected.is_null()) {
      EXPECT_FALSE(got.has_value()) << c.xml;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.xml;
    // at() throws for a key that is not there, so an expected null means that the key is present
    // and holds null.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(got->at(key), value) << c.xml << " " << key;
  }
}

}  // namespace
}  // namespace vornix::test
