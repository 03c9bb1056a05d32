// What a guest gets from each data operation in the guest world: never the
// other user's identity, the unshared section or an item he may not see.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/http_fake.h"
#include "fakes/offline_services.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/libraries.h"
#include "vornix/data/session.h"
#include "vornix/data/users.h"

namespace vornix::test {
namespace {

// Builds the keyword arguments a table operation takes: the table's request goes in as JSON text
// under "json_data", not as nested JSON. Sorting is descending on column 0, so the first name in
// columns decides the order and the list must not be empty. Start 0 with length -1 is the
// DataTables way to ask for all rows, so a leak cannot hide on a later page.
Json table_request(const std::vector<std::string>& columns, const std::string& search = "") {
  Json list = Json::array();
  for (const auto& name : columns) list.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  const Json request = {{"draw", 1},  {"columns", list}, {"order", Json::array({{{"column", 0}, {"dir", "desc"}}})},
                        {"start", 0}, {"length", -1},    {"search", {{"value", search}}}};
  return {{"json_data", request.dump()}};
}

// Fixture that gives each test a fresh guest world with outside services out of reach, so answers
// come from the test's own database and cache folder.
class GuestScopeTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    users::reset_refresh_limits();
    // The settings come after the base SetUp, whose temporary folder they use. The server address
    // points at a closed port, so a call that tries the server fails at once instead of leaving
    // the machine.
    CONFIG->set_setting("PMS_IDENTIFIER", kServerId);
    CONFIG->set_setting("PMS_URL", "http://127.0.0.1:" + std::to_string(closed_port()));
    CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
    add_guest_world();
  }

  // Runs the SQL as written and returns the raw rows. The tests take ids from them, or hand them
  // to the masking as its input.
  Json select(const std::string& sql) { return MonitorDatabase(db_path).select(sql); }
};

TEST_F(GuestScopeTest, NoOperationShowsTheGuestWhatIsNotHis) {
  const std::vector<std::string> history_columns = {"date", "friendly_name", "ip_address", "player", "full_title"};
  // Read once, before any operation runs, and covering the plays of all users. These rows are
  // input for the masking and supply the keys, guids and media types for the lookups below, so
  // items the guest may not see are asked for too. The inner join leaves out a play without a
  // metadata row.
  const Json history_rows = select(
      "SELECT h.id AS row_id, h.user_id, h.user, h.ip_address, h.machine_id, h.player, h.section_id, h.media_type, "
      "h.rating_key, m.title, m.full_title, m.grandparent_title, m.guid, m.content_rating, m.labels "
      "FROM session_history h JOIN session_history_metadata m ON m.id = h.id");
  struct Operation {
    const char* name;
    // Held as a function so that the operation runs when the check calls it, not while the table
    // is being built. Lambdas that capture by reference use locals of this test, which outlive the
    // loop.
    std::function<Json()> call;
  };
  const std::vector<Operation> operations = {
      {"get_datatables_history",
       [&] {
         // An operation may answer with nothing, which value_or turns into a null for the check to
         // read. Where plain value() is used instead, an empty result throws, so the test fails if
         // that operation gives no answer.
         return DataFactory().get_datatables_history(table_request(history_columns), {}, true, true).value_or(Json());
       }},
      {"get_datatables_history ungrouped with a search",
       [&] {
         // "Film" is part of titles on both sides of the line, "Open Film" and "Forbidden Film",
         // so the search has a hidden title it could give away.
         return DataFactory()
             .get_datatables_history(table_request(history_columns, "Film"), {}, false, true)
             .value_or(Json());
       }},
      {"Users.get_user_names", [] { return Users().get_user_names().value_or(Json()); }},
      {"Users.get_details of the guest", [] { return Users().get_details({.user_id = "2"}); }},
      {"Users.get_datatables_list", [] { return Users().get_datatables_list(table_request({"user_id"})).value(); }},
      {"Users.get_datatables_list naming the other user",
       [] {
         Json kwargs = table_request({"user_id"});
         // The id sits beside "json_data", as a filter the caller chooses: the guest, user 2, asks
         // for user 9 by name.
         kwargs["user_id"] = "9";
         return Users().get_datatables_list(kwargs).value();
       }},
      {"Users.get_datatables_unique_ips of the guest",
       [] { return Users().get_datatables_unique_ips(table_request({"ip_address"}), "2").value(); }},
      {"Users.get_datatables_unique_ips of the other user",
       [] { return Users().get_datatables_unique_ips(table_request({"ip_address"}), "9").value(); }},
      {"Users.get_player_stats of the other user", [] { return Users().get_player_stats("9"); }},
      {"Users.get_recently_watched of the guest", [] { return Users().get_recently_watched("2"); }},
      {"Users.get_recently_watched of the other user", [] { return Users().get_recently_watched("9"); }},
      {"Libraries.get_datatables_list",
       [] { return Libraries().get_datatables_list(table_request({"section_id"})).value(); }},
      {"Libraries.get_user_stats of a shared section", [] { return Libraries().get_user_stats("3"); }},
      {"Libraries.get_recently_watched of a shared section", [] { return Libraries().get_recently_watched("3"); }},
      {"Libraries.get_recently_watched of the unshared section", [] { return Libraries().get_recently_watched("2"); }},
      {"session.mask_session_info of the live sessions",
       [&] { return session::mask_session_info(select("SELECT * FROM sessions")); }},
      {"session.mask_session_info of the history rows", [&] { return session::mask_session_info(history_rows); }},
      {"DataFactory.get_stream_details of every play and stream",
       [&] {
         // Answers are gathered into one array, so a single check covers them all and a reported
         // path starts with the index of the answer.
         Json all = Json::array();
         for (const auto& row : select("SELECT id FROM session_history"))
           all.push_back(DataFactory().get_stream_details(std::to_string(row["id"].get<std::int64_t>())).value());
         // An empty first argument leaves the session key to pick a live stream instead of a play.
         for (const auto& row : select("SELECT session_key FROM sessions"))
           all.push_back(
               DataFactory().get_stream_details("", std::to_string(row["session_key"].get<std::int64_t>())).value());
         return all;
       }},
      {"DataFactory.get_metadata_details of every item by key and guid",
       [&] {
         Json all = Json::array();
         for (const auto& row : history_rows) {
           const std::string key = std::to_string(row["rating_key"].get<std::int64_t>());
           all.push_back(DataFactory().get_metadata_details(key).value_or(Json()));
           // The same item is asked for again by guid alone, since hiding it by key would be of
           // little use if its guid still opened it.
           all.push_back(DataFactory().get_metadata_details("", row["guid"]).value_or(Json()));
         }
         return all;
       }},
      {"DataFactory.get_session_ip and get_user_devices",
       [&] {
         Json all = Json::array();
         for (const auto& row : select("SELECT session_key FROM sessions"))
           all.push_back(DataFactory().get_session_ip(std::to_string(row["session_key"].get<std::int64_t>())));
         // Both users are asked for, with and without history_only, which makes four device lists.
         for (const auto user : {kGuest, kOther})
           for (const bool history_only : {true, false})
             all.push_back(DataFactory().get_user_devices(std::to_string(user), history_only));
         return all;
       }},
      {"DataFactory re-keying reads",
       [&] {
         Json all = Json::array();
         for (const auto& row : history_rows) {
           const std::string key = std::to_string(row["rating_key"].get<std::int64_t>());
           all.push_back(DataFactory().get_search_query(key).value_or(Json()));
           all.push_back(DataFactory().get_rating_keys_list(key, row["media_type"]));
         }
         return all;
       }},
      {"Libraries media info, collections and playlists",
       [&] {
         // The administrator's caches hold what the guest may not see; his
         // pages never read them.
         std::filesystem::create_directories(tmp.file("cache"));
         // Each temporary stream closes at the end of its statement, so the file is complete
         // before the reads below. The folder is the CACHE_DIR from SetUp. Rating key 3002 and its
         // title are planted under all three sections, so an answer built from any of these files
         // would carry them.
         for (const char* section : {"1", "2", "3"})
           std::ofstream(tmp.file("cache") + "/media_info_" + section + ".json")
               << R"({"last_refreshed": 1, "rows": [{"rating_key": "3002", "title": "Forbidden Film"}]})";
         Json all = Json::array();
         for (const char* section : {"1", "2", "3"}) {
           all.push_back(Libraries().get_datatables_media_info(section, "", "", false, table_request({"title"})));
           all.push_back(libraries::get_collections(section));
           // Playlists are requested with the other user's id, not the guest's own.
           all.push_back(libraries::get_playlists(section, std::to_string(kOther)));
         }
         return all;
       }},
  };
  for (const auto& operation : operations) {
    // Adds the operation's name to any failure raised inside the check, including one that does
    // not mention it.
    SCOPED_TRACE(operation.name);
    expect_guest_sees_only_his_own(operation.name, operation.call);
  }

  // The guest still sees his own plays, whole where he may see the item.
  viewer::Scope scope(guest_login());
  const Json page = DataFactory().get_datatables_history(table_request(history_columns), {}, true, false).value();
  // Plays of hidden items are masked, not dropped: two plays keep their real titles and three show
  // the same placeholder, and all 5 are counted.
  EXPECT_EQ(page["recordsFiltered"], 5);
  std::vector<std::string> titles;
  for (const auto& row : page["data"]) titles.push_back(row["full_title"]);
  // The page is ordered by date, so sorting the titles keeps the comparison independent of when
  // the plays happened.
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Allowed Film", "Open Film", "Plex Media", "Plex Media", "Plex Media"}));
}

// The check itself finds what leaks.
TEST_F(GuestScopeTest, TheCheckNamesWhatLeaks) {
  // Each answer is paired with text the failure must contain. They cover a plain value, a number
  // in a nested row, an id under a differently named key, and a name inside a longer string. The
  // bare number 9 would say little, so that case expects its path: {"rows": [{"user_id": 9}]}
  // gives /rows/0/user_id.
  const std::vector<std::pair<Json, std::string>> leaks = {
      {{{"user", "zed_secretname"}}, "zed_secretname"},
      {{{"rows", Json::array({{{"user_id", 9}}})}}, "/rows/0/user_id"},
      {{{"grandparent_rating_key", "3002"}}, "3002"},
      {Json::array({"in Hidden Section Name"}), "Hidden Section Name"},
  };
  for (const auto& [answer, named] : leaks) {
    ::testing::TestPartResultArray failures;
    {
      ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      // The failure raised here is expected, so the reporter collects it instead of failing this
      // test. The inner block ends the interception, so the assertions after it report normally
      // again.
      expect_guest_sees_only_his_own("probe", [&] { return answer; });
    }
    // Must be an ASSERT: the next line reads result 0, and Google Test aborts on an index that
    // does not exist. Exactly one failure is wanted, so a leak is neither missed nor reported
    // twice.
    ASSERT_EQ(failures.size(), 1) << answer;
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(named), std::string::npos) << answer;
  }
  ::testing::TestPartResultArray none;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &none);
    // The opposite case: the guest's own id and a title he may see must pass, or a check that
    // objected to everything would satisfy the loop above.
    expect_guest_sees_only_his_own("probe", [] { return Json{{"user_id", 2}, {"title", "Open Film"}}; });
  }
  EXPECT_EQ(none.size(), 0);
}

}  // namespace
}  // namespace vornix::test
