// The kept history groups and their value list: they equal the groups counted
// afresh from the history after every kind of write (inserts, deletes,
// updates, regrouping, user renames, an import, a re-key), and the history
// pages read from them answer exactly what the plain LIKE query over every
// group answers, for a table of searches and every sort, with resumed
// groups, live streams and odd values in the history.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/schema.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/imports.h"

namespace vornix::test {
namespace {

class HistoryKeptTest : public DataTestBed {
 protected:
  Json rows(const std::string& sql, const Json& args = Json::array()) {
    return MonitorDatabase(db_path).select(sql, args);
  }
  void sql(const std::string& statement, const Json& args = Json::array()) {
    MonitorDatabase(db_path).action(statement, args);
  }

  Json kept_groups() { return rows("SELECT * FROM kept_history_groups ORDER BY row_id"); }

  // What the kept tables hold that a refill computes from the history now:
  // the groups, each combination's and each listed value's number of groups
  // (a value no group shows any more may stay listed, with none).
  static constexpr const char* kKeptQueries[] = {
      "SELECT * FROM kept_history_groups ORDER BY row_id",
      "SELECT who_key, user_id, section_id, friendly_name, ip_address, platform, product, player, groups FROM "
      "kept_history_who ORDER BY who_key",
      "SELECT column_name, LOWER(value) AS value, groups FROM kept_history_values WHERE groups > 0 ORDER BY "
      "column_name, LOWER(value)",
  };
  Json kept_now() {
    Json out = Json::array();
    for (const char* query : kKeptQueries) out.push_back(rows(query));
    return out;
  }

  // The same as a refill computes them (rolled back).
  Json counted_groups() {
    auto conn = database::open_connection(db_path);
    database::execute(conn.get(), "BEGIN");
    database::fill_history_groups(conn.get());
    Json out = Json::array();
    for (const char* query : kKeptQueries) {
      const auto found = database::execute(conn.get(), query);
      out.push_back(found ? *found : Json::array());
    }
    database::execute(conn.get(), "ROLLBACK");
    return out;
  }

  // Every searched value of a kept group is in the value list (as LIKE sees
  // it), and the search index matches the list.
  void expect_values_listed(const std::string& label) {
    for (auto column : schema::history_search_columns()) {
      const std::string c(column);
      EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM kept_history_groups AS g WHERE g." + c +
                     " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM kept_history_values AS v WHERE v.column_name = '" + c +
                     "' AND v.value = g." + c + " COLLATE NOCASE)")[0]["n"],
                0)
          << label << ": " << c;
    }
    // The search index holds the list once it has caught up.
    sql(schema::history_search_catch_up_statement());
    EXPECT_NO_THROW(sql("INSERT INTO kept_history_search (kept_history_search) VALUES ('integrity-check')")) << label;
  }

  void expect_kept(const std::string& label) {
    EXPECT_EQ(kept_now(), counted_groups()) << label;
    expect_values_listed(label);
  }

  // A small history with what the roads must get right: resumed groups (one
  // whose latest row ties on its start), a group with plays of two users, a
  // play without its media info row, titles
  // that differ in case, a non-ASCII title, one with % and _, a blank and a
  // missing friendly name, and three live streams.
  void add_history() {
    add_user(1, "ann", "Ann Heat");
    add_user(2, "bob", " ");
    add_user(3, "cy");
    const std::int64_t first = add_play({.user_id = 1,
                                         .title = "Alien",
                                         .started = kNow - 90000,
                                         .paused_counter = 30,
                                         .player = "Living Room",
                                         .ip_address = "10.0.0.5"});
    add_play({.user_id = 1,
              .title = "Alien",
              .started = kNow - 80000,
              .reference_id = first,
              .player = "Phone",
              .ip_address = "192.168.1.20"});
    add_play({.user_id = 1, .title = "Alien", .started = kNow - 80000, .reference_id = first, .player = "PHONE"});
    const std::int64_t mixed = add_play({.user_id = 2, .title = "ALIEN", .started = kNow - 70000, .player = "tablet"});
    add_play({.user_id = 3, .section_id = 2, .title = "ALIEN", .started = kNow - 69000, .reference_id = mixed});
    add_play({.user_id = 2,
              .title = "\xc3\x89milie et les \xc3\xa9toiles",
              .started = kNow - 60000,
              .stopped = 0,
              .player = "Office"});
    add_play({.user_id = 3, .title = "100%_Pure", .started = kNow - 50000, .platform = "Roku"});
    add_play({.user_id = 3, .title = "Heat", .started = kNow - 40000, .player = "Phone"});
    const std::int64_t bare = add_play({.user_id = 1, .title = "Up", .started = kNow - 30000});
    sql("DELETE FROM session_history_media_info WHERE id = ?", Json::array({bare}));
    add_play({.user_id = 4,
              .media_type = "episode",
              .title = "Pilot",
              .grandparent_title = "Show",
              .started = kNow - 20000});
    for (int i = 0; i < 3; ++i)
      add_session({.session_key = 10 + i,
                   .user_id = 1 + i,
                   .title = i == 0 ? "Alien" : "Live News",
                   .started = kNow - 600 * (i + 1),
                   .player = i == 1 ? "phone" : "Chrome"});
  }
};

TEST_F(HistoryKeptTest, KeptGroupsFollowEveryWrite) {
  add_history();
  expect_kept("as written");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM kept_history_groups WHERE uniform = 0")[0]["n"], 1);

  struct Write {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Write> writes = {
      {"a resumed play",
       [&] { add_play({.user_id = 1, .title = "Alien", .started = kNow - 10000, .reference_id = 1}); }},
      {"a new play", [&] { add_play({.user_id = 2, .title = "New", .started = kNow - 9000}); }},
      {"a group's latest row deleted",
       [&] {
         sql("DELETE FROM session_history WHERE id = (SELECT MAX(id) FROM "
             "session_history WHERE reference_id = 1)");
       }},
      {"a metadata row deleted",
       [&] { sql("DELETE FROM session_history_metadata WHERE id = (SELECT MIN(id) FROM session_history_metadata)"); }},
      {"times and pauses changed",
       [&] {
         sql("UPDATE session_history SET stopped = stopped + 60, paused_counter = "
             "paused_counter + 5 WHERE id % 2 = 0");
       }},
      {"a row moved to another group and user",
       [&] { sql("UPDATE session_history SET reference_id = 4, user_id = 3 WHERE id = 3"); }},
      {"a row's id changed",
       [&] {
         sql("UPDATE session_history SET id = 500 WHERE id = 2");
         sql("UPDATE session_history_metadata SET id = 500 WHERE id = 2");
         sql("UPDATE session_history_media_info SET id = 500 WHERE id = 2");
       }},
      {"a title changed", [&] { sql("UPDATE session_history_metadata SET full_title = 'Alien 2' WHERE id = 4"); }},
      {"a user renamed",
       [&] {
         set_user(1, {{"friendly_name", "Annie"}});
       }},
      {"a user deleted", [&] { sql("DELETE FROM users WHERE user_id = 3"); }},
      {"a user added", [&] { add_user(4, "dee", "Dee"); }},
      {"a row without a group", [&] { sql("UPDATE session_history SET reference_id = NULL WHERE id = 8"); }},
      {"regrouped",
       [&] {
         MonitorDatabase db(db_path);
         database::fill_reference_ids(db.connection());
       }},
      {"re-keyed",
       [&] {
         DataFactory().update_metadata_details(
             "100", "101", {{"media_type", "movie"}, {"rating_key", "101"}, {"title", "Aliens"}}, Json::array({1, 4}));
       }},
      {"every play deleted", [&] { sql("DELETE FROM session_history"); }},
  };
  for (const auto& write : writes) {
    write.run();
    expect_kept(std::string("after ") + write.name);
  }
}

TEST_F(HistoryKeptTest, KeptGroupsFollowAnImport) {
  std::filesystem::create_directories(tmp.file("cache"));
  CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
  const std::string source = tmp.file("cache/other.import.db");
  database::dbcheck(source);
  add_history();
  const std::string saved = db_path;
  db_path = source;
  add_play({.user_id = 2, .title = "Imported", .started = kNow - 100000});
  add_play({.user_id = 2, .title = "Imported", .started = kNow - 99000, .reference_id = 1});
  db_path = saved;

  ASSERT_EQ(imports::import_kestrune_db(source, "merge", false), imports::ImportOutcome::imported) << log_text();
  expect_kept("after a merge");
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM kept_history_groups WHERE full_title = 'Imported'")[0]["n"], 1);
  for (const auto& trigger : schema::history_groups_triggers())
    EXPECT_EQ(rows("SELECT sql FROM sqlite_master WHERE name = ?", Json::array({std::string(trigger.name)}))[0]["sql"],
              trigger.sql);
  // The imported file went with the import (it lay in the cache folder).
  database::dbcheck(source);
  db_path = source;
  add_play({.user_id = 3, .title = "Overwritten", .started = kNow - 8000});
  add_play({.user_id = 3, .title = "Overwritten", .started = kNow - 7000, .reference_id = 1});
  db_path = saved;
  ASSERT_EQ(imports::import_kestrune_db(source, "overwrite", false), imports::ImportOutcome::imported) << log_text();
  EXPECT_EQ(rows("SELECT row_id, full_title FROM kept_history_groups"),
            Json::parse(R"([{"row_id": 2, "full_title": "Overwritten"}])"));
  expect_kept("after an overwrite");
  // The triggers are back: the next play follows.
  add_play({.user_id = 1, .title = "After", .started = kNow - 5000});
  expect_kept("after a play after the import");
}

TEST_F(HistoryKeptTest, AFileWithoutThemIsFilledAtStart) {
  add_history();
  const Json before = kept_groups();
  for (const auto& trigger : schema::history_groups_triggers()) sql("DROP TRIGGER " + std::string(trigger.name));
  for (const char* table : {"kept_history_search", "kept_history_values", "kept_history_groups"})
    sql("DROP TABLE " + std::string(table));
  database::dbcheck(db_path);
  EXPECT_EQ(kept_groups(), before);
  expect_values_listed("after the check");
  for (const char* table : {"session_history", "session_history_metadata", "session_history_media_info"})
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM " + std::string(table))[0]["n"],
              std::string(table) == "session_history_media_info" ? 9 : 10)
        << table;
}

// The page's request: its columns (as the browser sends them), one order,
// one page.
Json page_request(std::size_t order_column, bool desc, std::int64_t start, std::int64_t length,
                  const std::string& search) {
  const char* names[] = {"date",       "friendly_name", "ip_address",     "platform", "product",  "player",
                         "full_title", "started",       "paused_counter", "stopped",  "duration", "watched_status"};
  Json columns = Json::array();
  for (std::size_t i = 0; i < std::size(names); ++i)
    columns.push_back({{"data", names[i]}, {"orderable", i != 11}, {"searchable", i >= 1 && i <= 6}});
  Json json_data = {{"draw", 3},
                    {"columns", columns},
                    {"order", Json::array({{{"column", order_column}, {"dir", desc ? "desc" : "asc"}}})},
                    {"start", start},
                    {"length", length},
                    {"search", {{"value", search}}}};
  return {{"json_data", json_data.dump()}};
}

TEST_F(HistoryKeptTest, NewRoadsAnswerAsThePlainQuery) {
  add_history();
  // One letter, two letters, a word, a word with % and _, a case change, a
  // non-ASCII title (its other case too), a user name, a player, an address;
  // texts that find groups by their titles and by their other values, some
  // both ways.
  const std::vector<std::string> searches = {
      "",      "a",       "ph",  "Alien", "0%_p", "aLiEn", "\xc3\x89milie", "\xc3\xa9milie", "Ann",
      "phone", "192.168", "zzz", "e",     "ho",   "o"};
  std::filesystem::create_directories(tmp.file("cache"));
  CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
  const std::string source = tmp.file("cache/other.import.db");
  database::dbcheck(source);
  const std::string saved = db_path;
  db_path = source;
  add_play({.user_id = 2, .title = "Imported Alien", .started = kNow - 100000, .player = "Phone"});
  db_path = saved;

  struct State {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<State> states = {
      {"as written", [] {}},
      {"after inserts",
       [&] {
         add_play({.user_id = 1, .title = "Alien", .started = kNow - 1000, .reference_id = 1, .player = "Phone"});
         add_play({.user_id = 3, .title = "Up", .started = kNow - 900, .ip_address = "192.168.7.7"});
       }},
      // The group of two users goes with its second row: every group then
      // lies within one user, and the pages of one user read the kept groups.
      {"after deletes", [&] { sql("DELETE FROM session_history WHERE id IN (3, 5, 7)"); }},
      {"after an import",
       [&] {
         ASSERT_EQ(imports::import_kestrune_db(source, "merge", false), imports::ImportOutcome::imported) << log_text();
       }},
      {"after a re-key",
       [&] {
         DataFactory().update_metadata_details(
             "100", "102", {{"media_type", "movie"}, {"rating_key", "102"}, {"title", "Phone Home"}}, Json::array({4}));
       }},
      // Last: the page then answers from the history.
      {"with a row without a group",
       [&] { sql("UPDATE session_history SET reference_id = NULL WHERE id = (SELECT MAX(id) FROM session_history)"); }},
  };
  using Path = DataFactory::HistoryPath;
  std::size_t pages = 0, filled = 0;
  for (const auto& state : states) {
    state.run();
    for (const auto& search : searches)
      for (std::size_t column = 0; column < 11; ++column)
        for (const bool desc : {false, true})
          for (const std::int64_t start : {0, 3}) {
            // Every sort without a search; a search with one text, one
            // number and one name column, from the first row.
            if (!search.empty() && ((column != 1 && column != 6 && column != 8) || start != 0)) continue;
            const Json kwargs = page_request(column, desc, start, 4, search);
            for (const auto& filters :
                 {datatables::CustomWhere{}, datatables::CustomWhere{{"session_history.user_id", 1}}}) {
              DataFactory::HISTORY_PATH = Path::exact;
              const auto plain = DataFactory().get_datatables_history(kwargs, filters, true, true);
              DataFactory::HISTORY_PATH = Path::quick;
              const auto quick = DataFactory().get_datatables_history(kwargs, filters, true, true);
              const std::string label = std::string(state.name) + ", search '" + search + "', column " +
                                        std::to_string(column) + (desc ? " desc" : " asc") + ", start " +
                                        std::to_string(start) + (filters.empty() ? "" : ", user 1");
              ASSERT_TRUE(plain && quick) << label;
              EXPECT_EQ(*quick, *plain) << label;
              ++pages;
              if (!(*plain)["data"].empty()) ++filled;
            }
          }
  }
  // Most searches find something on most of their pages.
  EXPECT_GT(filled, pages / 3);
}

}  // namespace
}  // namespace vornix::test
