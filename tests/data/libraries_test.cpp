/*
 * Exercises the library section table: filling it from the media server, reading details,
 * deleting, restoring and configuring sections. The tests seed rows for the current server and for
 * "old-server", call the functions under test, then read the table back through a connection of
 * their own, so a result is checked apart from the code that wrote it. The fake server's request
 * count shows when a refresh went out, and the manual clock moves the limit on repeated refreshes.
 * Refresh limits, service addresses and the statement fault outlive a single object, so set-up and
 * tear-down put them back.
 */
#include "vornix/data/libraries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/service_urls.h"
#include "vornix/pms/services.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;

class LibrariesTest : public DataTestBed {
 protected:
  // The refresh limits are kept per section outside the test objects. Without the reset, a miss in
  // an earlier test could hold back the refresh that a later one expects.
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    libraries::reset_refresh_limits();
    CONFIG->set_setting("PMS_URL", server.url());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
  }
  // Clears the hook before the base tears down, so that neither the clean-up nor the next test
  // runs into a failing statement.
  void TearDown() override {
    database::set_statement_fault(nullptr);
    DataTestBed::TearDown();
  }

  // Looks a row up by server and section together, since two servers can use the same section id.
  // A row that does not exist comes back as an empty value.
  Json section(const std::string& server_id, std::int64_t section_id) {
    return MonitorDatabase(db_path).select_single(
        "SELECT * FROM library_sections WHERE server_id = ? AND section_id = ?", Json::array({server_id, section_id}));
  }
  // The query must name its result column n.
  int count(const std::string& sql) {
    return static_cast<int>(MonitorDatabase(db_path).select_single(sql)["n"].get<std::int64_t>());
  }
  std::size_t section_list_requests() const { return server.count("GET", "/library/sections"); }

  FakeMediaServer server;
};

TEST_F(LibrariesTest, RefreshStoresEachSectionOnceAndRetiresTheRest) {
  // One row for each way a stored section can meet a refresh: another server's section, one that
  // the current server no longer lists, and an inactive Live TV row.
  add_section(1, "Old Movies", "movie", "old-server");
  add_section(9, "Gone", "movie", kMachineIdentifier);
  add_section(common::LIVE_TV_SECTION_ID, "Live TV", "live", kMachineIdentifier, {{"is_active", 0}});
  CONFIG->set_setting("HOME_LIBRARY_CARDS", Json::array({"2", "first_run"}));

  ASSERT_EQ(libraries::refresh_libraries(), true);
  EXPECT_EQ(section_list_requests(), 1u);
  // Three seeded rows plus the five sections the server lists. Section 1 of old-server is not
  // reused for section 1 of the current server, which is why the sum is 8 and not 7.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 8);
  const Json movies = section(kMachineIdentifier, 1);
  EXPECT_EQ(movies["section_name"], "Movies");
  EXPECT_EQ(movies["section_type"], "movie");
  EXPECT_EQ(movies["agent"], "tv.plex.agents.movie");
  EXPECT_EQ(movies["is_active"], 1);
  EXPECT_TRUE(movies["count"].is_number_integer());
  // Movies have no second level, so that column stays null, while the show section has a number
  // for its children.
  EXPECT_EQ(movies["parent_count"], nullptr);
  EXPECT_TRUE(section(kMachineIdentifier, 2)["child_count"].is_number_integer());
  // The server does not list Live TV, yet its row is turned on again and not retired like section
  // 9.
  EXPECT_EQ(section(kMachineIdentifier, common::LIVE_TV_SECTION_ID)["is_active"], 1);
  EXPECT_EQ(section(kMachineIdentifier, common::LIVE_TV_SECTION_ID)["thumb"],
            std::string(common::DEFAULT_LIVE_TV_THUMB));
  EXPECT_EQ(section("old-server", 1)["is_active"], 0);
  EXPECT_EQ(section(kMachineIdentifier, 9)["is_active"], 0);
  EXPECT_TRUE(logged("INFO", "Kestrune Libraries :: Libraries list refreshed."));

  // Entries already present keep their place, even one that is not a section id, and only the
  // missing ids are appended: "2" is there, so "1", "3", "4" and "5" follow.
  const std::vector<std::string> cards = {"2", "first_run", "1", "3", "4", "5"};
  EXPECT_EQ(CONFIG->get_list("HOME_LIBRARY_CARDS"), cards);
  // A second Config read from the file sees the same list, so the change reached the disk and not
  // just memory.
  EXPECT_EQ(Config(tmp.file("config.ini")).get_list("HOME_LIBRARY_CARDS"), cards);  // saved

  // Running it again must change neither the cards nor the number of rows: known sections are
  // updated in place.
  ASSERT_EQ(libraries::refresh_libraries(), true);
  EXPECT_EQ(CONFIG->get_list("HOME_LIBRARY_CARDS"), cards);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 8);
}

// Separates the two ways to fail: no value when the refresh could not be tried, false when it was
// tried and the server gave no usable list.
TEST_F(LibrariesTest, RefreshWithoutServerOrSections) {
  CONFIG->set_setting("PMS_IDENTIFIER", "");
  EXPECT_EQ(libraries::refresh_libraries(), std::nullopt);
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Libraries :: No PMS identifier, cannot refresh libraries. Verify server "
                     "in settings."));
  EXPECT_EQ(server.request_count(), 0u);

  CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
  server.on("GET", "/library/sections", FakeResponse{500, "", "text/plain", {}, {}});
  EXPECT_EQ(libraries::refresh_libraries(), false);
  EXPECT_TRUE(logged("WARNING", "Kestrune Libraries :: Unable to refresh libraries list."));
  // A failed fetch leaves the table as it was, here empty.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 0);
}

TEST_F(LibrariesTest, TheLiveTvRowIsMadeByTheFirstLivePlayOnly) {
  // With true the call adds nothing. With false it adds the row once, and a repeat finds it there.
  libraries::add_live_tv_library(true);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 0);
  libraries::add_live_tv_library(false);
  libraries::add_live_tv_library(false);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 1);
  const Json live = section(kMachineIdentifier, common::LIVE_TV_SECTION_ID);
  EXPECT_EQ(live["section_name"], "Live TV");
  EXPECT_EQ(live["section_type"], "live");
  EXPECT_EQ(live["art"], std::string(common::DEFAULT_LIVE_TV_ART_FULL));
  const std::string line = "Kestrune Libraries :: Adding Live TV library to the database.";
  // The first and last place of the line are the same, so the second call did not log it again.
  EXPECT_EQ(log_text().find(line), log_text().rfind(line));

  // Without a server identifier there is no owner to store a row under, so the count stays at the
  // one row made before.
  CONFIG->set_setting("PMS_IDENTIFIER", "");
  libraries::add_live_tv_library(false);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 1);
}

TEST_F(LibrariesTest, DetailsOfStoredSections) {
  // The custom thumb equals the server's own, while the custom art differs from it. The details
  // must therefore show "/t" for the thumb and the custom "/mine" for the art.
  add_section(1, "Movies", "movie", kMachineIdentifier,
              {{"thumb", "/t"}, {"custom_thumb_url", "/t"}, {"art", "/a"}, {"custom_art_url", "/mine"}});
  add_section(1, "Other Movies", "movie", "old-server", {{"deleted_section", 1}});
  add_play({.section_id = 1, .started = kNow - 100});

  // An empty server id means the current server, so the deleted section with the same number on
  // old-server does not get in the way.
  const Json record = Libraries().get_details("1", "", true);
  EXPECT_EQ(record["server_id"], kMachineIdentifier);
  EXPECT_EQ(record["section_name"], "Movies");
  EXPECT_EQ(record["library_thumb"], "/t");
  EXPECT_EQ(record["library_art"], "/mine");
  EXPECT_EQ(record["last_accessed"], kNow - 100);
  // A stored section and the default record have the same number of fields, so callers meet one
  // shape either way.
  EXPECT_EQ(record.size(), pms::default_library_record().size());
  EXPECT_EQ(Libraries().get_details("1", "old-server")["section_name"], "Other Movies");  // deleted ones too
  EXPECT_EQ(Libraries().get_details("1", "old-server")["library_thumb"], std::string(common::DEFAULT_COVER_THUMB));
  // Both lookups were answered from the table, so no refresh was needed.
  EXPECT_EQ(section_list_requests(), 0u);

  // The hook holds a shared pointer to the counter, so the count stays valid for as long as the
  // hook is installed. It returns 0 and only counts.
  auto statements = std::make_shared<std::atomic<int>>(0);
  database::set_statement_fault([statements](sqlite3*, std::string_view) {
    ++*statements;
    return 0;
  });
  // Ids that mean no section are answered with the default record before the database is touched.
  EXPECT_EQ(Libraries().get_details("0"), pms::default_library_record());
  EXPECT_EQ(Libraries().get_details(""), pms::default_library_record());
  EXPECT_EQ(*statements, 0);
}

// A lookup that finds nothing refreshes the list and tries once more, and the refresh is limited
// per section id. The two warnings mark the two steps: the first before the refresh, the second
// when the section is still missing after it.
TEST_F(LibrariesTest, AMissRefreshesOnceAMinutePerSection) {
  const std::string first =
      "Kestrune Libraries :: Unable to retrieve library 42 from database. Requesting library list refresh.";
  const std::string last =
      "Kestrune Libraries :: Unable to retrieve library 42 from database. Returning 'Local' library.";
  EXPECT_EQ(Libraries().get_details("42", "", true), pms::default_library_record());
  EXPECT_EQ(section_list_requests(), 1u);
  EXPECT_TRUE(logged("WARNING", first));
  EXPECT_TRUE(logged("WARNING", last));
  // Half a minute later the miss for 42 gets the default record at once, with no new request.
  manual_clock->advance(30s);
  EXPECT_EQ(Libraries().get_details("42"), pms::default_library_record());
  EXPECT_EQ(section_list_requests(), 1u);
  // Another section has its own minute; the refresh brings it in.
  MonitorDatabase(db_path).action("DELETE FROM library_sections WHERE section_id = 3");
  EXPECT_EQ(Libraries().get_details("3")["section_name"], "Music");
  EXPECT_EQ(section_list_requests(), 2u);
  // Now 61 s have passed since the first refresh for 42, but only 31 s since the miss that was
  // held back. The request goes out, so a held-back miss does not start the minute anew.
  manual_clock->advance(31s);
  EXPECT_EQ(Libraries().get_details("42"), pms::default_library_record());
  EXPECT_EQ(section_list_requests(), 3u);
  // An id that can never be stored asks nobody.
  EXPECT_EQ(Libraries().get_details("x1"), pms::default_library_record());
  EXPECT_EQ(section_list_requests(), 3u);
}

// Plays carry a section id but are matched to the current server only, so deleting section 1 of
// old-server must not take the plays of the current server's section 1 with it.
TEST_F(LibrariesTest, DeletingAnotherServersSectionKeepsItsHistory) {
  add_section(1, "Movies", "movie", kMachineIdentifier);
  add_section(1, "Old Movies", "movie", "old-server");
  add_section(2, "Shows", "show", kMachineIdentifier);
  add_play({.section_id = 1});
  add_play({.section_id = 2});

  EXPECT_TRUE(Libraries().delete_library("old-server", "1"));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM session_history WHERE section_id = 1"), 1);
  // The row is flagged and kept, which is what makes the undelete further down possible.
  EXPECT_EQ(section("old-server", 1)["deleted_section"], 1);
  EXPECT_EQ(section("old-server", 1)["keep_history"], 0);
  EXPECT_EQ(section(kMachineIdentifier, 1)["deleted_section"], 0);
  // (The identifier itself may be masked in the log, as the secrets of earlier tests are.)
  EXPECT_NE(log_text().find("Kestrune Libraries :: Library history not deleted for library section_id 1 because "
                            "library server_id old-server does not match Plex server identifier "),
            std::string::npos);

  // This form takes row ids of the table, not section ids, as a comma-separated list. The entry
  // "x" is skipped and the valid one is still handled.
  const std::string row_of_shows = std::to_string(section(kMachineIdentifier, 2)["id"].get<std::int64_t>());
  EXPECT_TRUE(Libraries().delete_library("", "", row_of_shows + ",x", true));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM session_history WHERE section_id = 2"), 0);
  EXPECT_EQ(section(kMachineIdentifier, 2)["deleted_section"], 0);  // purge only
  EXPECT_FALSE(Libraries().delete_library("", "x"));

  // Undelete also turns history keeping back on, which the deletion had switched off. It finds
  // sections by id or by name and tells an unknown section (false) from missing input (no value).
  EXPECT_EQ(Libraries().undelete("1"), true);
  EXPECT_EQ(section("old-server", 1)["deleted_section"], 0);
  EXPECT_EQ(section("old-server", 1)["keep_history"], 1);
  EXPECT_EQ(Libraries().undelete("", "Old Movies"), true);
  EXPECT_EQ(Libraries().undelete("77"), false);
  EXPECT_EQ(Libraries().undelete(""), std::nullopt);

  // The list covers both servers: two rows of the current one and the restored one.
  EXPECT_EQ(Libraries().get_sections()->size(), 3u);
  EXPECT_TRUE(libraries::has_library_type("show"));
  EXPECT_FALSE(libraries::has_library_type("photo"));
}

// Two rows share section id 1, and only the one of the configured server may change.
TEST_F(LibrariesTest, SetConfigChangesTheCurrentServersStoredSectionOnly) {
  add_section(1, "Movies", "movie", kMachineIdentifier);
  add_section(1, "Old Movies", "movie", "old-server");
  // keep_history arrives as the text "0" and is read back as the number 0.
  Libraries().set_config("1", {.custom_thumb = "/c", .keep_history = "0"});
  EXPECT_EQ(section(kMachineIdentifier, 1)["custom_thumb_url"], "/c");
  EXPECT_EQ(section(kMachineIdentifier, 1)["keep_history"], 0);
  EXPECT_EQ(section("old-server", 1)["custom_thumb_url"], nullptr);
  EXPECT_EQ(section("old-server", 1)["keep_history"], 1);
  // An unknown section and an id that is not a number are both ignored; neither call creates a
  // row.
  Libraries().set_config("7", {.custom_art = "/x"});
  Libraries().set_config("x", {.custom_art = "/x"});
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 2);
}

TEST_F(LibrariesTest, DuplicateLibrariesOfOtherServersAreRemoved) {
  add_section(1, "Movies", "movie", kMachineIdentifier);
  add_section(1, "Old Movies", "movie", "old-server");
  FakeAccountService account;
  // Account requests go to a local fake during this test only, in place of the closed port from
  // SetUp.
  service_urls::set_base(Service::account, account.url());
  EXPECT_EQ(Libraries().delete_duplicate_libraries(), "Deleted duplicate libraries from the database.");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 1);
  EXPECT_FALSE(section(kMachineIdentifier, 1).empty());
  // Done while the fake still exists, so the account address does not outlast the server behind
  // it.
  point_services_at_closed_port();
}

TEST_F(LibrariesTest, ADatabaseFailureGivesTheWarningAndTheEmptyAnswer) {
  add_section(1, "Movies", "movie", kMachineIdentifier);
  // Each call turns its result into JSON so that one loop can compare them all. The operation is
  // the name expected in the log line.
  struct Case {
    const char* operation;
    std::function<Json()> call;
    Json empty;
  };
  // The fallbacks passed to value_or differ from the expected answers where false is expected: a
  // missing value would turn into true and fail the check. For get_sections it is the reverse,
  // since there the missing value itself, shown as "nothing", is expected and not an empty list.
  const std::vector<Case> cases = {
      {"get_library_details", [] { return Libraries().get_library_details("1"); }, Json::object()},
      {"get_sections", [] { return Libraries().get_sections().value_or(Json("nothing")); }, "nothing"},
      {"delete", [] { return Json(Libraries().delete_library("", "", "1")); }, false},
      {"undelete", [] { return Json(Libraries().undelete("1").value_or(true)); }, false},
      {"set_config",
       [] {
         // This call returns nothing, so a null value is handed back; the check is that no
         // exception escapes and the warning is logged.
         Libraries().set_config("1", {.custom_art = "/x"});
         return Json();
       },
       nullptr},
      {"refresh_libraries", [] { return Json(libraries::refresh_libraries().value_or(true)); }, false},
      {"add_live_tv_library",
       [] {
         libraries::add_live_tv_library(false);
         return Json();
       },
       nullptr},
  };
  // Each statement fails, whatever its text, so the first access of an operation is enough to
  // trigger its warning.
  database::set_statement_fault([](sqlite3*, std::string_view) {
    return 10; /* SQLITE_IOERR */
  });
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), c.empty) << c.operation;
    EXPECT_NE(log_text().find(std::string("Kestrune Libraries :: Unable to execute database query for ") + c.operation +
                              ": "),
              std::string::npos)
        << c.operation;
  }
  // These two do not pass the failure on: the details fall back to the default record, and the
  // type check answers no.
  EXPECT_EQ(Libraries().get_details("1"), pms::default_library_record());
  EXPECT_FALSE(libraries::has_library_type("movie"));
  // The hook must go before the table is read back. The row is then unchanged, and neither the
  // Live TV call nor the refresh has added one.
  database::set_statement_fault(nullptr);
  EXPECT_EQ(section(kMachineIdentifier, 1)["custom_art_url"], nullptr);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM library_sections"), 1);
}

}  // namespace
}  // namespace vornix::test
