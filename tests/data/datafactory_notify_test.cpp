/*
 * Seeds notify_log and newsletter_log with raw SQL, then checks how DataFactory pages through them
 * and clears them. Helpers insert rows through MonitorDatabase at db_path, and a new DataFactory
 * made for each call has to find them there. Requests travel as JSON text under json_data; answers
 * are compared as JSON. A failed call shows as a false result plus a log entry naming the method.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_test_bed.h"
#include "vornix/core/database.h"
#include "vornix/data/datafactory.h"

namespace vornix::test {
namespace {

// The column number in order is an index into names, so the default sorts by the first name,
// ascending. A length of -1 asks for all rows.
Json table_request(const std::vector<std::string>& names, const std::string& search = "", std::int64_t length = -1,
                   Json order = Json::array({{{"column", 0}, {"dir", "asc"}}})) {
  Json columns = Json::array();
  for (const auto& name : names) columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  Json request = {{"draw", 4},  {"columns", columns}, {"order", std::move(order)},
                  {"start", 0}, {"length", length},   {"search", {{"value", search}}}};
  return {{"json_data", request.dump()}};
}

// The callers compare the result with an unsorted list, so they rely on Json keeping its keys in
// insertion order.
std::vector<std::string> keys(const Json& row) {
  std::vector<std::string> out;
  for (const auto& [k, v] : row.items()) out.push_back(k);
  return out;
}

// Serves both as the requested columns and as the expected row keys. Positions count: subject_text
// is index 10, which the search request below sorts by.
const std::vector<std::string> kNotifyColumns = {
    "id",       "timestamp",  "session_key",   "rating_key",   "user_id",   "user",   "notifier_id",
    "agent_id", "agent_name", "notify_action", "subject_text", "body_text", "success"};
const std::vector<std::string> kNewsletterColumns = {"id",         "timestamp",     "newsletter_id", "agent_id",
                                                     "agent_name", "notify_action", "subject_text",  "body_text",
                                                     "start_date", "end_date",      "uuid",          "success"};

class NotificationLogs : public DataTestBed {
 protected:
  // The body is Json rather than a string so that a test can store NULL. script_args and tag are
  // filled although a page row must not contain them.
  void notify_row(const std::string& subject, const Json& body, int success = 1) {
    MonitorDatabase(db_path).action(
        "INSERT INTO notify_log (timestamp, session_key, rating_key, user_id, user, notifier_id, agent_id, agent_name, "
        "notify_action, subject_text, body_text, script_args, success, tag) "
        "VALUES (?, 7, 100, 1, 'alice', 2, 20, 'discord', 'on_play', ?, ?, '[\"-x\"]', ?, 'tag')",
        Json::array({kNow, subject, body, success}));
  }
  void newsletter_row(const std::string& subject, const std::string& body) {
    MonitorDatabase(db_path).action(
        "INSERT INTO newsletter_log (timestamp, newsletter_id, agent_id, agent_name, notify_action, subject_text, "
        "body_text, message_text, start_date, end_date, uuid, success) "
        "VALUES (?, 3, 0, 'recently_added', 'newsletter', ?, ?, 'msg', '2023-11-07', '2023-11-14', ?, 1)",
        Json::array({kNow, subject, body, subject + "-uuid"}));
  }
  // A table name cannot be bound as an SQL parameter, so it is joined into the statement.
  std::int64_t count(const std::string& table) {
    return json::integer(MonitorDatabase(db_path).select_single("SELECT COUNT(*) AS n FROM " + table), "n");
  }
};

// Both "\r\n" and "\n" become a single break, so "three\r\n\nfour" gets two. A lone "\r" stays and
// a NULL body turns into "". Rows come back by ascending id, so data[i] is the i-th insert.
TEST_F(NotificationLogs, NotificationPageShowsLineBreaksOnce) {
  notify_row("crlf", "one\r\ntwo\nthree\r\n\nfour");
  notify_row("plain", "no breaks");
  notify_row("empty", nullptr, 0);
  notify_row("lone cr", "a\rb");
  const auto page = DataFactory().get_notification_log(table_request(kNotifyColumns));
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["recordsTotal"], 4);
  EXPECT_EQ((*page)["recordsFiltered"], 4);
  EXPECT_EQ((*page)["draw"], 4);
  const Json& data = (*page)["data"];
  ASSERT_EQ(data.size(), 4u);
  EXPECT_EQ(keys(data[0]), kNotifyColumns);
  EXPECT_EQ(data[0]["body_text"], "one<br />two<br />three<br /><br />four");
  EXPECT_EQ(data[1]["body_text"], "no breaks");
  EXPECT_EQ(data[2]["body_text"], "");
  EXPECT_EQ(data[3]["body_text"], "a\rb");
  EXPECT_EQ(data[0]["user"], "alice");
  EXPECT_EQ(data[0]["notifier_id"], 2);
  EXPECT_EQ(data[2]["success"], 0);

  // The request decides search, order and paging.
  const auto searched = DataFactory().get_notification_log(
      table_request(kNotifyColumns, "plain", 1, Json::array({{{"column", 10}, {"dir", "desc"}}})));
  ASSERT_TRUE(searched);
  // recordsFiltered follows the search, while recordsTotal still counts all four rows.
  EXPECT_EQ((*searched)["recordsFiltered"], 1);
  EXPECT_EQ((*searched)["recordsTotal"], 4);
  ASSERT_EQ((*searched)["data"].size(), 1u);
  EXPECT_EQ((*searched)["data"][0]["subject_text"], "plain");
}

// Unlike a notification body, the newsletter's HTML keeps its newline unchanged.
TEST_F(NotificationLogs, NewsletterPageKeepsItsBody) {
  newsletter_row("weekly", "<p>a</p>\n<p>b</p>");
  const auto page = DataFactory().get_newsletter_log(table_request(kNewsletterColumns));
  ASSERT_TRUE(page);
  ASSERT_EQ((*page)["data"].size(), 1u);
  const Json& row = (*page)["data"][0];
  EXPECT_EQ(keys(row), kNewsletterColumns);
  EXPECT_EQ(row["body_text"], "<p>a</p>\n<p>b</p>");
  EXPECT_EQ(row["uuid"], "weekly-uuid");
  EXPECT_EQ(row["start_date"], "2023-11-07");
}

TEST_F(NotificationLogs, UnreadableRequestGivesNothing) {
  // Two kinds of bad input: text that does not parse, and below it "[]", which parses but is an
  // array instead of an object.
  EXPECT_FALSE(DataFactory().get_notification_log({{"json_data", "{not json"}}));
  EXPECT_NE(log_text().find("Kestrune DataFactory :: Unable to execute database query for get_notification_log: "),
            std::string::npos);
  EXPECT_FALSE(DataFactory().get_newsletter_log({{"json_data", "[]"}}));
  EXPECT_NE(log_text().find("Kestrune DataFactory :: Unable to execute database query for get_newsletter_log: "),
            std::string::npos);
}

TEST_F(NotificationLogs, ClearsDeleteEveryRowAndCompact) {
  // About 600,000 bytes of bodies make the file large enough for the page count to show a clear
  // drop.
  for (int i = 0; i < 300; ++i) notify_row("row " + std::to_string(i), std::string(2000, 'x'));
  newsletter_row("weekly", "body");
  // SQLite normally keeps the pages freed by a DELETE inside the file, so the row count alone
  // would not show whether it was compacted.
  const auto pages = [&] {
    return json::integer(MonitorDatabase(db_path).select_single("PRAGMA page_count"), "page_count");
  };
  const auto before = pages();
  EXPECT_TRUE(DataFactory().delete_notification_log());
  EXPECT_TRUE(logged("INFO", "Kestrune DataFactory :: Clearing notification logs from database."));
  EXPECT_EQ(count("notify_log"), 0);
  EXPECT_EQ(count("newsletter_log"), 1);
  EXPECT_LT(pages(), before / 2);  // the file shrank: VACUUM ran

  EXPECT_TRUE(DataFactory().delete_newsletter_log());
  EXPECT_TRUE(logged("INFO", "Kestrune DataFactory :: Clearing newsletter logs from database."));
  EXPECT_EQ(count("newsletter_log"), 0);

  // With the table gone the delete has to fail. This comes last because the checks above still
  // read the table.
  MonitorDatabase(db_path).action("DROP TABLE newsletter_log");
  EXPECT_FALSE(DataFactory().delete_newsletter_log());
  EXPECT_NE(log_text().find("Kestrune DataFactory :: Unable to execute database query for delete_newsletter_log: "),
            std::string::npos);
}

}  // namespace
}  // namespace vornix::test
