#include "vornix/data/session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/viewer.h"
#include "vornix/data/users.h"

namespace vornix::test {
namespace {

using session::TypeFilter;

class SessionScopeTest : public DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    point_services_at_closed_port();
    users::reset_refresh_limits();
    CONFIG->set_setting("PMS_IDENTIFIER", kServerId);
    CONFIG->set_setting("PMS_TOKEN", "admin-token");
    add_user(7, "guest7");
    set_user(7, {{"shared_libraries", "1;2"},
                 {"server_token", "guest-server-token"},
                 {"filter_tv", "contentRating=TV-Y|label=kids"},
                 {"filter_movies", "label!=Gore"}});
  }

  static viewer::Login guest() { return {.user_id = "7", .user = "guest7", .user_group = "guest"}; }

  // A row of a live session of user 8 in section 1 that passes every filter.
  static Json row(Json changes = Json::object()) {
    Json r = {{"user_id", 8},
              {"user", "bob"},
              {"friendly_name", "Bob B"},
              {"ip_address", "10.1.1.1"},
              {"machine_id", "bob-machine"},
              {"player", "Bob's TV"},
              {"section_id", 1},
              {"media_type", "episode"},
              {"title", "An Episode"},
              {"rating_key", "202"},
              {"guid", "plex://episode/1"},
              {"content_rating", "TV-Y"},
              {"labels", Json::array()}};
    for (auto& [key, value] : changes.items()) {
      if (value == "-")
        r.erase(key);
      else
        r[key] = value;
    }
    return r;
  }
};

TEST_F(SessionScopeTest, TheAdministratorScopeAllowsAllAndLeavesListsUntouched) {
  const Json rows = Json::array({row(), row({{"section_id", 99}}), row({{"user_id", "-"}, {"section_id", "-"}})});
  const viewer::Login admin{.user_id = "1", .user = "owner", .user_group = "admin"};
  for (const bool in_request : {false, true}) {
    std::optional<viewer::Scope> scope;
    if (in_request) scope.emplace(admin);
    SCOPED_TRACE(in_request ? "admin login" : "no login");
    EXPECT_TRUE(session::allow_session_user(8));
    EXPECT_TRUE(session::allow_session_user(nullptr));
    EXPECT_TRUE(session::allow_session_library(99));
    EXPECT_EQ(session::filter_session_info(rows, "user_id"), rows);
    EXPECT_EQ(session::filter_session_info(rows, "section_id"), rows);
    EXPECT_EQ(session::mask_session_info(rows), rows);
    Json copy = rows;
    EXPECT_EQ(session::friendly_name_to_username(copy), rows);
    EXPECT_EQ(session::get_session_user_token(), "admin-token");
    EXPECT_TRUE(session::get_session_shared_libraries().empty());
    EXPECT_EQ(session::get_session_library_filters(), Json::object());
  }
}

TEST_F(SessionScopeTest, TheGuestIsAllowedHisOwnUserAndSharedSectionsOnly) {
  viewer::Scope scope(guest());
  struct Case {
    Json value;
    bool user, library;
  };
  const std::vector<Case> cases = {
      {"7", true, false}, {7, true, false},   {8, false, false}, {nullptr, false, false},
      {"", false, false}, {"1", false, true}, {2, false, true},  {"3", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session::allow_session_user(c.value), c.user) << c.value;
    EXPECT_EQ(session::allow_session_library(c.value), c.library) << c.value;
  }
  EXPECT_EQ(session::get_session_user_token(), "guest-server-token");
  EXPECT_EQ(session::get_session_shared_libraries(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(SessionScopeTest, FilterRule) {
  struct Case {
    const char* name;
    Json rating;
    Json labels;
    TypeFilter filter;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"no filter", "R", Json::array({"Gore"}), {}, true},
      {"labels ignore case", "TV-MA", Json::array({"Kids"}), {{"TV-Y"}, {"kids"}}, true},
      {"ratings are exact", "tv-y", Json::array(), {{"TV-Y"}, {}}, false},
      {"rating allowed", "TV-Y", Json::array(), {{"TV-Y"}, {}}, true},
      {"rating and no labels", "TV-MA", Json::array({"Kids"}), {{"TV-Y"}, {}}, false},
      {"label only", "TV-MA", Json::array({"Other", "KIDS"}), {{}, {"kids"}}, true},
      {"label missing", "TV-Y", Json::array({"Other"}), {{}, {"kids"}}, false},
      {"either when both", "TV-Y", Json::array(), {{"TV-Y"}, {"kids"}}, true},
      {"neither when both", "PG", Json::array({"x"}), {{"TV-Y"}, {"kids"}}, false},
      {"labels as stored text", "PG", "Other;Kids", {{}, {"kids"}}, true},
      {"row without rating or labels", nullptr, nullptr, {{"G"}, {}}, false},
      {"excluded rating", "R", Json::array(), {{}, {}, {"R"}, {}}, false},
      {"excluded rating beats an allowed label", "R", Json::array({"kids"}), {{}, {"kids"}, {"R"}, {}}, false},
      {"excluded label ignores case", "G", Json::array({"Gore"}), {{}, {}, {}, {"gore"}}, false},
      {"other label passes an exclusion", "G", Json::array({"Drama"}), {{}, {}, {}, {"gore"}}, true},
  };
  for (const auto& c : cases) {
    Json r = Json::object();
    if (!c.rating.is_null()) r["content_rating"] = c.rating;
    if (!c.labels.is_null()) r["labels"] = c.labels;
    EXPECT_EQ(session::passes_filter(r, c.filter), c.passes) << c.name;
  }
}

TEST_F(SessionScopeTest, EachMediaTypeTakesItsFilter) {
  Json filters = Json::object();
  for (const char* name : {"filter_all", "filter_movies", "filter_tv", "filter_music", "filter_photos"})
    filters[name] = {{"content_rating", Json::array({name})}, {"labels", Json::array({"A"})}};
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"movie", "filter_movies"},   {"show", "filter_tv"},      {"season", "filter_tv"},
      {"episode", "filter_tv"},     {"artist", "filter_music"}, {"album", "filter_music"},
      {"track", "filter_music"},    {"photo", "filter_photos"}, {"photo_album", "filter_photos"},
      {"picture", "filter_photos"}, {"clip", "filter_photos"},  {"collection", "filter_all"},
      {"playlist", "filter_all"},   {"", "filter_all"},
  };
  for (const auto& [type, name] : cases) {
    const TypeFilter f = session::get_session_library_filters_type(filters, type);
    EXPECT_EQ(f.content_ratings, std::vector<std::string>{name}) << type;
    EXPECT_EQ(f.labels, std::vector<std::string>{"a"}) << type;
  }
  EXPECT_TRUE(session::get_session_library_filters_type(Json::object(), "movie").content_ratings.empty());
}

TEST_F(SessionScopeTest, MaskingForAGuest) {
  viewer::Scope scope(guest());
  struct Case {
    const char* name;
    Json row;
    bool identity_masked;
    bool item_masked;
  };
  const std::vector<Case> cases = {
      {"his own row", row({{"user_id", 7}, {"user", "guest7"}}), false, false},
      {"his id as text", row({{"user_id", "7"}, {"user", "-"}}), false, false},
      {"another id with his user name", row({{"user", "guest7"}}), false, false},
      {"another user", row(), true, false},
      {"neither user key", row({{"user_id", "-"}, {"user", "-"}}), true, false},
      {"unshared section", row({{"section_id", "3"}}), true, true},
      {"no section id", row({{"section_id", "-"}}), true, true},
      {"failing the tv filter", row({{"content_rating", "TV-MA"}}), true, true},
      {"passing by label", row({{"content_rating", "TV-MA"}, {"labels", Json::array({"Kids"})}}), true, false},
      {"no media type", row({{"media_type", "-"}, {"content_rating", "R"}}), true, false},
      {"collection under filter_all", row({{"media_type", "collection"}, {"content_rating", "TV-MA"}}), true, false},
      {"excluded label", row({{"media_type", "movie"}, {"labels", Json::array({"gore"})}}), true, true},
  };
  Json rows = Json::array();
  for (const auto& c : cases) rows.push_back(c.row);
  const Json masked = session::mask_session_info(rows);
  ASSERT_EQ(masked.size(), rows.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const Json& before = rows[i];
    const Json& after = masked[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(after.size(), before.size());
    for (const auto& [key, value] : before.items()) EXPECT_TRUE(after.contains(key)) << key;
    EXPECT_EQ(after["friendly_name"], c.identity_masked ? "Plex User" : "guest7");
    if (c.identity_masked) {
      EXPECT_EQ(after.value("user", "Plex User"), "Plex User");
      EXPECT_EQ(after.contains("user_id") ? after["user_id"] : Json(""), "");
      EXPECT_EQ(after["ip_address"], "N/A");
      EXPECT_EQ(after["machine_id"], "");
      EXPECT_EQ(after["player"], "Player");
    } else {
      EXPECT_EQ(after["ip_address"], before["ip_address"]);
      EXPECT_EQ(after["player"], before["player"]);
    }
    if (c.item_masked) {
      EXPECT_EQ(after["title"], "Plex Media");
      EXPECT_EQ(after["rating_key"], "");
      EXPECT_EQ(after["guid"], "");
      EXPECT_EQ(after["labels"], Json::array());
      EXPECT_EQ(after.contains("section_id") ? after["section_id"] : Json(""), "");
    } else {
      EXPECT_EQ(after["title"], before["title"]);
      EXPECT_EQ(after["rating_key"], before["rating_key"]);
    }
  }
  // Without item masking only identities change.
  const Json identities = session::mask_session_info(rows, false);
  EXPECT_EQ(identities[5]["title"], "An Episode");
  EXPECT_EQ(identities[5]["user"], "Plex User");
}

TEST_F(SessionScopeTest, FilteringForAGuestKeepsOrderAndHisRowsOnly) {
  viewer::Scope scope(guest());
  const Json rows = Json::array({
      row({{"title", "a"}, {"user_id", 7}}),
      row({{"title", "b"}, {"section_id", 3}}),
      row({{"title", "c"}, {"media_type", "-"}}),
      row({{"title", "d"}, {"content_rating", "TV-MA"}}),
      row({{"title", "e"}, {"section_id", "2"}, {"user_id", "7"}}),
      row({{"title", "f"}, {"section_id", "-"}}),
      row({{"title", "g"}, {"user_id", "-"}}),
  });
  const auto titles = [](const Json& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r["title"]);
    return out;
  };
  const Json by_section = session::filter_session_info(rows, "section_id");
  EXPECT_EQ(titles(by_section), (std::vector<std::string>{"a", "c", "e", "g"}));
  EXPECT_EQ(by_section[0]["friendly_name"], "guest7");
  EXPECT_EQ(by_section[1]["friendly_name"], "Plex User");  // another user's row read as his play otherwise
  EXPECT_EQ(titles(session::filter_session_info(rows, "user_id")), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(titles(session::filter_session_info(rows, "")), titles(rows));

  set_user(7, {{"shared_libraries", nullptr}});
  EXPECT_EQ(session::filter_session_info(rows, "section_id"), Json::array());
}

}  // namespace
}  // namespace vornix::test
