// The values every page and fragment route of the home, graph, history,
// item, search, library and user families hands to its template, and the
// JSON answers of their data routes, pinned per route and case by golden
// files (see web/page_values.h; the files are
// tests/fixtures/golden/golden.{page,answer}.<route>.<case>.json, written
// anew by running with KESTRUNE_UPDATE_GOLDEN=1).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/web/webserve.h"
#include "web/page_values.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

enum class Who { admin, guest };

// Filled by position, so a case that sets status must also spell out who, as in {"info",
// "guest_unknown_item", "rating_key=987654", Who::guest, 303}. Three texts alone mean an admin
// request that must answer 200.
struct PageCase {
  std::string route;
  std::string name;   // the case part of the golden file's name
  std::string query;  // the request's query text
  Who who = Who::admin;
  int status = 200;  // 303: sent elsewhere, nothing rendered
};

// Fixture whose run() drives the page tests; JsonAnswers uses only its set-up and loops over its
// own cases.
class PageValuesTest : public RoutesTest {
 protected:
  // The base set-up comes first and the rest adds to it. The golden files depend on these sessions
  // and settings, so a change here can alter the expected values of many cases at once.
  void SetUp() override {
    RoutesTest::SetUp();
    add_guest_world();
    pms.set_sessions({"episode_transcode", "movie_direct"});
    CONFIG->set_setting("HOME_SECTIONS", Json::array({"current_activity", "watch_stats", "library_stats"}));
    CONFIG->set_setting("HOME_LIBRARY_CARDS", Json::array({"1", "3"}));
    CONFIG->set_setting("PMS_NAME", "Fixture Server");
    CONFIG->set_setting("FIRST_RUN_COMPLETE", 1);
  }

  // Runs each case and compares what its template received with its golden
  // file; a case that sends the browser elsewhere must render nothing.
  void run(const std::vector<PageCase>& cases) {
    std::set<std::string> names;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.route + "." + c.name + " ?" + c.query);
      // Route and name together form the golden file's name. Two cases with the same pair would
      // share one file, and in update mode the later would overwrite the earlier.
      EXPECT_TRUE(names.insert(c.route + "." + c.name).second) << "two cases of one name";
      // A fresh recorder for each case, made before the request and destroyed at the end of the
      // iteration, so renders holds this case's output alone and the next case can start its own.
      PageValues pages;
      const auto res = c.who == Who::guest ? as_guest(c.route, c.query) : call(c.route, c.query);
      // A wrong status leaves run() at once, so the later cases of the list are not tried.
      ASSERT_EQ(res.status, c.status) << res.body;
      const Json renders = pages.renders();
      if (c.status != 200) {
        EXPECT_TRUE(renders.empty()) << renders.dump(1);
        continue;
      }
      // Exactly one render is required before renders[0] is read; a route that used two templates,
      // or none, would end the run here.
      ASSERT_EQ(renders.size(), 1u) << renders.dump(1);
      // The media server's address as the settings hold it at the time.
      expect_page_golden(
          c.route, c.name, renders[0],
          {{CONFIG->get_str("PMS_URL"), "{pms_url}"}, {pms.url(), "{pms_url}"}, {account.url(), "{account_url}"}});
    }
  }
};

// Several routes are pinned once per outcome: session_key=12 against 99, or the same query as
// admin and as guest, so a change in what a guest receives shows up in a file of its own.
TEST_F(PageValuesTest, HomeAndGraphPages) {
  run({
      {"home", "admin", ""},
      {"get_current_activity", "sessions", ""},
      {"get_current_activity", "guest_masked", "", Who::guest},
      {"get_current_activity_instance", "by_key", "session_key=12"},
      {"get_current_activity_instance", "unknown_key", "session_key=99"},
      {"open_plex_xml", "endpoint_and_query", "endpoint=%2Flibrary%2Fsections&type=1"},
      {"home_stats", "defaults", ""},
      {"home_stats", "guest", "stats_count=3", Who::guest},
      {"library_stats", "cards", ""},
      {"get_recently_added", "movies", "count=3&media_type=movie"},
      {"graphs", "page", ""},
      {"history_table_modal", "values", "user_id=9&start_date=2023-11-01"},
      {"history_table_modal", "guest_other_user", "user_id=9&start_date=2023-11-01", Who::guest},
  });
}

// The row ids come from add_play at run time and go into the query, while the case names stay
// fixed, so the golden file names do not depend on them. The second play belongs to kOther, which
// lets a guest ask get_stream_data for a row that is not his.
TEST_F(PageValuesTest, HistoryAndItemPages) {
  const std::int64_t row = add_play({.user_id = kGuest, .user = "friend_one", .rating_key = 100});
  const std::int64_t other = add_play({.user_id = kOther, .user = "zed_secretname", .rating_key = 100});
  // His own server token reads the server's items; no film filter.
  set_user(kGuest, {{"server_token", kFriendToken}, {"filter_movies", ""}});
  // An unknown item ends in two ways, both shown with rating_key=987654: the admin still gets a
  // rendered page with status 200, while the guest is sent elsewhere with 303.
  run({
      {"history", "page", ""},
      {"get_stream_data", "row", "row_id=" + std::to_string(row) + "&user=friend_one"},
      {"get_stream_data", "guest_other_row", "row_id=" + std::to_string(other), Who::guest},
      {"get_ip_address_details", "public", "ip_address=8.8.8.8&user_id=2"},
      {"get_ip_address_details", "private", "ip_address=192.168.1.4"},
      {"get_ip_address_details", "invalid", "ip_address=300.1.2.3"},
      {"info", "movie", "rating_key=100&user_id=2"},
      {"info", "history_source", "rating_key=100&source=history"},
      {"info", "guest_other_user", "rating_key=100&user_id=9", Who::guest},
      {"info", "unknown_item_fix_match", "rating_key=987654"},
      {"info", "guest_unknown_item", "rating_key=987654", Who::guest, 303},
      {"get_item_children", "show", "rating_key=200&media_type=show"},
      {"get_item_children_related", "movie", "rating_key=100&title=Related"},
      {"item_watch_time_stats", "movie", "rating_key=100"},
      {"item_watch_time_stats", "no_key", ""},
      {"item_user_stats", "movie", "rating_key=100"},
      {"search", "page", "query=Fixture"},
      {"get_search_results_children", "season_2", "query=fixture&media_type=season&season_index=2"},
      {"update_metadata", "query_replaced", "rating_key=100&query=Another%20Title&update=true"},
  });
}

TEST_F(PageValuesTest, LogAndSyncPages) {
  run({
      {"logs", "page", ""},
      {"sync", "page", "", Who::guest},
  });
}

// A guest who asks for section 2 or user 9 gets 303 from the library and user pages, but
// library_user_stats and user_player_stats answer the same query with 200, and their files pin
// what is then rendered.
TEST_F(PageValuesTest, LibraryAndUserPages) {
  run({
      {"libraries", "page", ""},
      {"library", "shared", "section_id=1", Who::guest},
      {"library", "unshared_guest", "section_id=2", Who::guest, 303},
      {"edit_library_dialog", "section", "section_id=1"},
      {"edit_library_dialog", "no_section", ""},
      {"library_watch_time_stats", "section", "section_id=1"},
      {"library_user_stats", "section", "section_id=1"},
      {"library_user_stats", "guest_unshared", "section_id=2", Who::guest},
      {"library_recently_watched", "section", "section_id=1&limit=5"},
      {"library_recently_added", "section", "section_id=2&limit=2"},
      {"users", "page", ""},
      {"user", "own", "user_id=2", Who::guest},
      {"user", "other_guest", "user_id=9", Who::guest, 303},
      {"edit_user_dialog", "user", "user_id=9"},
      {"edit_user_dialog", "no_user", ""},
      {"user_watch_time_stats", "user", "user_id=2"},
      {"user_watch_time_stats", "only_user_name", "user=friend_one"},
      {"user_player_stats", "user", "user_id=9"},
      {"user_player_stats", "guest_other_user", "user_id=9", Who::guest},
      {"get_user_recently_watched", "user", "user_id=2&limit=3"},
  });
}

// Needs no PageValues, since the compared value is the response body rather than what a template
// received.
TEST_F(PageValuesTest, JsonAnswers) {
  const std::int64_t own = add_play({.user_id = kGuest, .user = "friend_one", .rating_key = 100});
  // Has no status field, because each case here must answer 200, even the one for the unknown
  // rating_key=98765.
  struct AnswerCase {
    std::string route, name, query;
    Who who = Who::admin;
  };
  const std::vector<AnswerCase> cases = {
      {"get_date_formats", "defaults", ""},
      {"get_activity", "sessions", ""},
      {"get_activity", "guest_masked", "", Who::guest},
      {"get_activity", "unknown_key", "session_key=99"},
      {"get_user_names", "admin", ""},
      {"get_user_names", "guest", "user_id=9", Who::guest},
      {"get_plays_by_dayofweek", "guest", "user_id=9", Who::guest},
      {"get_home_stats", "top_users", "stat_id=top_users&stats_count=3"},
      {"get_metadata_details", "unknown", "rating_key=98765"},
      {"get_history", "guest_other_user", "user_id=9", Who::guest},
      {"get_history", "guest_own", "user_id=2&order_column=date&length=5", Who::guest},
      {"get_stream_data_api", "own_row", "row_id=" + std::to_string(own), Who::guest},
      {"get_library", "section", "section_id=1"},
      {"get_library_list", "guest", "", Who::guest},
      {"get_user", "user", "user_id=9"},
      {"get_user_list", "guest", "", Who::guest},
      {"get_user_ips", "guest_own", "user_id=2", Who::guest},
  };
  std::set<std::string> names;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + "." + c.name + " ?" + c.query);
    EXPECT_TRUE(names.insert(c.route + "." + c.name).second) << "two cases of one name";
    const auto res = c.who == Who::guest ? as_guest(c.route, c.query) : call(c.route, c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    // The setting and the fake's own URL share one placeholder, so the file reads the same
    // whichever of them the answer contains; where they are equal, the second pass finds nothing
    // left to replace.
    expect_answer_golden(
        c.route, c.name, body_of(res),
        {{CONFIG->get_str("PMS_URL"), "{pms_url}"}, {pms.url(), "{pms_url}"}, {account.url(), "{account_url}"}});
  }
}

}  // namespace
}  // namespace vornix::test
