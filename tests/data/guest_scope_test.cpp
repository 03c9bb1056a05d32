// What a guest gets from each data operation in the guest world: never the
// other user's identity, the unshared section or an item he may not see.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <functional>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/libraries.h"
#include "vornix/data/session.h"
#include "vornix/data/users.h"

namespace vornix::test {
namespace {

Json table_request(const std::vector<std::string>& columns, const std::string& search = "") {
  Json list = Json::array();
  for (const auto& name : columns) list.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  const Json request = {{"draw", 1},  {"columns", list}, {"order", Json::array({{{"column", 0}, {"dir", "desc"}}})},
                        {"start", 0}, {"length", -1},    {"search", {{"value", search}}}};
  return {{"json_data", request.dump()}};
}

class GuestScopeTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    users::reset_refresh_limits();
    CONFIG->set_setting("PMS_IDENTIFIER", kServerId);
    add_guest_world();
  }

  Json select(const std::string& sql) { return MonitorDatabase(db_path).select(sql); }
};

TEST_F(GuestScopeTest, NoOperationShowsTheGuestWhatIsNotHis) {
  const std::vector<std::string> history_columns = {"date", "friendly_name", "ip_address", "player", "full_title"};
  const Json history_rows = select(
      "SELECT h.id AS row_id, h.user_id, h.user, h.ip_address, h.machine_id, h.player, h.section_id, h.media_type, "
      "h.rating_key, m.title, m.full_title, m.grandparent_title, m.guid, m.content_rating, m.labels "
      "FROM session_history h JOIN session_history_metadata m ON m.id = h.id");
  struct Operation {
    const char* name;
    std::function<Json()> call;
  };
  const std::vector<Operation> operations = {
      {"get_datatables_history",
       [&] {
         return DataFactory().get_datatables_history(table_request(history_columns), {}, true, true).value_or(Json());
       }},
      {"get_datatables_history ungrouped with a search",
       [&] {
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
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.name);
    expect_guest_sees_only_his_own(operation.name, operation.call);
  }

  // The guest still sees his own plays, whole where he may see the item.
  viewer::Scope scope(guest_login());
  const Json page = DataFactory().get_datatables_history(table_request(history_columns), {}, true, false).value();
  EXPECT_EQ(page["recordsFiltered"], 5);
  std::vector<std::string> titles;
  for (const auto& row : page["data"]) titles.push_back(row["full_title"]);
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"Allowed Film", "Open Film", "Plex Media", "Plex Media", "Plex Media"}));
}

// The check itself finds what leaks.
TEST_F(GuestScopeTest, TheCheckNamesWhatLeaks) {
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
      expect_guest_sees_only_his_own("probe", [&] { return answer; });
    }
    ASSERT_EQ(failures.size(), 1) << answer;
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(named), std::string::npos) << answer;
  }
  ::testing::TestPartResultArray none;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &none);
    expect_guest_sees_only_his_own("probe", [] { return Json{{"user_id", 2}, {"title", "Open Film"}}; });
  }
  EXPECT_EQ(none.size(), 0);
}

}  // namespace
}  // namespace vornix::test
