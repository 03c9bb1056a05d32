/*
 * Disturbs the write of a finished play with a failed statement, a killed process, a second thread
 * or a locked database, and checks that the play is stored whole and once, or that the tables stay
 * as they were. The usual path is ready_play() for empty tables and a live row, snapshot() for the
 * state before, the disturbed write, a second snapshot to compare, and a plain write of the same
 * row that must succeed. The statement hook sees the SQL of a write as it runs and can let it
 * pass, fail it or kill the process.
 */
#include <signal.h>
#include <sqlite3.h>

#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "activity_test.h"
#include "vornix/core/clock.h"
#include "vornix/core/database.h"

namespace vornix::test {
namespace {

class HistoryDurabilityTest : public ActivityTest {
 protected:
  // Every row of the tables a play write touches.
  Json snapshot() const {
    // The rows are sorted by id because SQLite promises no order without ORDER BY, and two
    // snapshots are compared with plain equality.
    Json all = Json::object();
    for (const char* table : {"sessions", "sessions_continued", "session_history", "session_history_media_info",
                              "session_history_metadata"})
      all[table] = rows(std::string("SELECT * FROM ") + table + " ORDER BY id");
    return all;
  }

  void clear_tables() {
    MonitorDatabase db(db_path);
    for (const char* table : {"sessions", "sessions_continued", "session_history", "session_history_media_info",
                              "session_history_metadata"})
      db.action(std::string("DELETE FROM ") + table);
  }

  // A live row ready to write, beside an earlier play it resumes.
  Json ready_play() {
    // Starting from empty tables lets the callers expect exact counts after a write: the earlier
    // play plus this one makes 2.
    clear_tables();
    add_play({.rating_key = 100, .view_offset = 300000});
    return played_row(session_record(7, 100), 600);
  }

  // A processor with the metadata in hand that records nothing (usable from
  // several threads).
  static ActivityProcessor quiet_processor() {
    // The callback outlives this function inside the returned processor, so it captures the record
    // by copy, not by reference.
    const Json metadata = metadata_record(100);
    return ActivityProcessor(nullptr, [metadata](const MetadataQuery&) { return metadata; });
  }
};

TEST_F(HistoryDurabilityTest, AFailureAtAnyStatementLeavesTheFileAsBefore) {
  // The statements of one write, in order.
  std::vector<std::string> statements;
  Json row = ready_play();
  database::set_statement_fault([&](sqlite3*, std::string_view sql) {
    statements.emplace_back(sql);
    return 0;
  });
  ASSERT_EQ(quiet_processor().write_session_history(row).outcome, HistoryOutcome::logged);
  database::set_statement_fault(nullptr);
  // Guards the loop below, which runs one round per recorded statement: with an empty list it
  // would test nothing and still pass.
  ASSERT_GE(statements.size(), 8u);  // begin, delete, stamp, three inserts, grouping, commit

  for (std::size_t fail_at = 0; fail_at < statements.size(); ++fail_at) {
    SCOPED_TRACE("failing statement " + std::to_string(fail_at) + ": " + statements[fail_at]);
    // Built anew each round, because the successful retry that ends a round takes the live row
    // away.
    row = ready_play();
    const Json before = snapshot();
    std::size_t seen = 0;
    // Fails exactly one statement: with fail_at 2 the calls numbered 0 and 1 pass, the third gets
    // SQLITE_FULL, and later ones pass again.
    database::set_statement_fault([&](sqlite3*, std::string_view) { return seen++ == fail_at ? SQLITE_FULL : 0; });
    const HistoryWrite failed = quiet_processor().write_session_history(row);
    database::set_statement_fault(nullptr);
    EXPECT_EQ(failed.outcome, HistoryOutcome::retry);
    EXPECT_EQ(snapshot(), before);

    // The retry writes the play once.
    EXPECT_EQ(quiet_processor().write_session_history(row).outcome, HistoryOutcome::logged);
    EXPECT_EQ(count("session_history"), 2);
    EXPECT_EQ(count("session_history_metadata"), 2);
    EXPECT_EQ(count("sessions"), 0);
  }
  EXPECT_NE(log_text().find("Unable to write sessionKey 7 ratingKey 100 to the history: "), std::string::npos);
}

TEST_F(HistoryDurabilityTest, AWriterKilledBetweenInsertsLeavesTheLiveRowForTheRetry) {
  // The fast style forks and runs the statement at once, so the child works on the row and tables
  // prepared here; the threadsafe style would run the test again from its start.
  GTEST_FLAG_SET(death_test_style, "fast");
  const Json row = ready_play();
  const Json before = snapshot();
  // The child must not share this thread's open connection.
  database::release_thread_connection();
  EXPECT_EXIT(
      {
        database::set_statement_fault([](sqlite3*, std::string_view sql) {
          // SIGKILL cannot be caught, so no destructor or rollback runs in the child. If no
          // statement matched, the child would reach _Exit(0) and the expected signal would be
          // missing.
          if (sql.starts_with("INSERT INTO session_history_metadata")) ::raise(SIGKILL);
          return 0;
        });
        (void)quiet_processor().write_session_history(row);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGKILL), "");

  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(quiet_processor().write_session_history(row).outcome, HistoryOutcome::logged);
  for (const char* table : {"session_history", "session_history_media_info", "session_history_metadata"})
    EXPECT_EQ(count(table), 2) << table;
  EXPECT_EQ(count("sessions"), 0);
}

TEST_F(HistoryDurabilityTest, TwoThreadsWritingOneRowGiveOnePlay) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const Json row = ready_play();
    // Both threads build their processor first and wait here for each other, so that the two
    // writes overlap as far as possible.
    std::latch start(2);
    HistoryOutcome outcomes[2] = {HistoryOutcome::retry, HistoryOutcome::retry};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        ActivityProcessor writer = quiet_processor();
        start.arrive_and_wait();
        outcomes[t] = writer.write_session_history(row).outcome;
        database::release_thread_connection();
      });
    for (auto& thread : threads) thread.join();
    // Either thread may win, so the outcomes are compared without regard to order.
    std::multiset<std::string_view> seen = {to_string(outcomes[0]), to_string(outcomes[1])};
    EXPECT_EQ(seen, (std::multiset<std::string_view>{"logged", "already written"}));
    EXPECT_EQ(count("session_history"), 2);  // the earlier play and this one
    EXPECT_EQ(count("session_history_media_info"), 2);
  }
}

TEST_F(HistoryDurabilityTest, LockedDatabaseAnswersRetryAndKeepsThePlay) {
  const Json row = ready_play();
  const Json before = snapshot();
  fast_lock_retries();
  database::Connection other = database::open_connection(db_path);
  // BEGIN IMMEDIATE takes the write lock at once, without a change to any row. It needs a
  // connection of its own, since a lock does not block the connection that holds it.
  ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const HistoryWrite locked = quiet_processor().write_session_history(row);
  ASSERT_EQ(sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);

  EXPECT_EQ(locked.outcome, HistoryOutcome::retry);
  EXPECT_FALSE(locked.done());
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(quiet_processor().write_session_history(row).outcome, HistoryOutcome::logged);
}

}  // namespace
}  // namespace vornix::test
