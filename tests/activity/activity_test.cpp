/*
 * Isolates each activity test from process-wide state and supplies its data. SetUp saves the
 * database retry policy, empties the hooks and drains the notification queue; TearDown undoes what
 * a test changed before the underlying bed goes. The record builders feed played_row and the
 * processors, and rows reads the results back through a database object of its own.
 */
#include "activity_test.h"

#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"

#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/database.h"
#include "vornix/core/state.h"
#include "vornix/pms/services.h"

namespace vornix::test {

namespace {
// Written by SetUp and read by TearDown. One variable is enough as long as the tests of a process
// run one after another.
database::RetryPolicy g_saved_policy;
}

void ActivityTest::SetUp() {
  DataTestBed::SetUp();
  g_saved_policy = database::retry_policy();
  pms::hooks() = {};
  activity::hooks() = {};
  drain_queue();
}

void ActivityTest::TearDown() {
  // The fault goes first so that the clean-up cannot hit it, and this thread's connection is
  // released before the bed that owns the database file is torn down.
  database::set_statement_fault(nullptr);
  database::set_retry_policy(g_saved_policy);
  database::release_thread_connection();
  pms::hooks() = {};
  activity::hooks() = {};
  drain_queue();
  DataTestBed::TearDown();
}

// The defaults describe a play 600000 ms into 7200000 ms, one twelfth of the film. Values are
// texts, as numbers are in the builder's own keys, so an override should normally be a text too.
Json ActivityTest::session_record(int session_key, int rating_key, const Json& extra) {
  Json record = {{"session_key", std::to_string(session_key)},
                 {"session_id", "session-" + std::to_string(session_key)},
                 {"rating_key", std::to_string(rating_key)},
                 {"section_id", "1"},
                 {"media_type", "movie"},
                 {"state", "playing"},
                 {"user_id", "1"},
                 {"user", "alice"},
                 {"friendly_name", "Alice"},
                 {"machine_id", "machine-1"},
                 {"player", "Living Room"},
                 {"product", "Plex Web"},
                 {"product_version", "4.1"},
                 {"platform", "Chrome"},
                 {"platform_version", "120"},
                 {"profile", "Web"},
                 {"ip_address", "10.0.0.5"},
                 {"title", "The Long Test"},
                 {"full_title", "The Long Test"},
                 {"guid", "plex://movie/5d776b59ad5437001f79c6f8"},
                 {"view_offset", "600000"},
                 {"duration", "7200000"},
                 {"transcode_decision", "direct play"},
                 {"video_bit_depth", "8"},
                 {"stream_video_width", "1280"},
                 {"stream_video_height", "720"},
                 {"bandwidth", "20000"},
                 {"location", "lan"},
                 {"secure", "1"},
                 {"relayed", "0"},
                 {"live", "0"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  return record;
}

Json ActivityTest::metadata_record(int rating_key, const Json& extra) {
  Json record = {{"media_type", "movie"},
                 {"section_id", "1"},
                 {"rating_key", std::to_string(rating_key)},
                 {"title", "The Long Test"},
                 {"year", "2019"},
                 {"duration", "7200000"},
                 {"guid", "plex://movie/5d776b59ad5437001f79c6f8"},
                 {"art", "/library/metadata/100/art/1"},
                 {"summary", "A film that runs through every check."},
                 {"directors", Json::array({"Ada Example"})},
                 {"writers", Json::array({"Bo Writer"})},
                 {"actors", Json::array({"Cy Actor", "Di Actress"})},
                 {"genres", Json::array({"Drama", "Thriller"})},
                 {"labels", Json::array()},
                 {"markers", Json::array()},
                 {"media_info", Json::array({{{"container", "mkv"}}})}};
  for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  return record;
}

// Opens its own MonitorDatabase for each call, so a test need not hold one to look at the tables.
Json ActivityTest::rows(const std::string& sql, const Json& args) const {
  MonitorDatabase db(db_path);
  return db.select(sql, args);
}

std::int64_t ActivityTest::count(const std::string& table) const {
  // A table name cannot be a bound parameter, so it is joined into the text; pass fixed names
  // only.
  return rows("SELECT COUNT(*) AS n FROM " + table)[0]["n"].get<std::int64_t>();
}

std::vector<Json> ActivityTest::drain_queue() const {
  std::vector<Json> items;
  // The loop ends when try_get finds nothing. An entry can itself be empty; it is taken off and
  // dropped without ending the loop.
  for (std::optional<Json> item; NOTIFY_QUEUE.try_get(item);)
    if (item) items.push_back(*item);
  return items;
}

Json ActivityTest::played_row(const Json& record, std::int64_t seconds) {
  // Works on a copy, so the caller's record stays unchanged and can be used again.
  Json copy = record;
  ActivityProcessor store;
  EXPECT_TRUE(store.write_session(copy, false));
  // The clock moves between the write and the stop: with 600 seconds, "stopped" lies 600 seconds
  // after the moment the row was written.
  manual_clock->advance(std::chrono::seconds(seconds));
  const std::string key = json::str(record, "session_key");
  EXPECT_TRUE(store.set_session_state(key, "", Json{{"stopped", clock::timestamp()}}));
  return store.get_session_by_key(key);
}

ActivityProcessor ActivityTest::processor_with(const Json& metadata) {
  // The metadata is captured by value, but the recording goes through this, so the processor must
  // not outlive the test. Each request gets the same answer, whatever it asks for.
  return ActivityProcessor(nullptr, [this, metadata](const MetadataQuery& query) {
    metadata_queries.push_back(query);
    return metadata;
  });
}

// Needs CONFIG and the temporary folder, so call it after SetUp of the base class.
void ActivityTest::use_media_server(int port) {
  CONFIG->set_setting("PMS_IP", "127.0.0.1");
  CONFIG->set_setting("PMS_PORT", port);
  CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
  CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
  CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
}

void ActivityTest::fast_lock_retries() {
  // The waits between attempts run on the program clock: a manual one would
  // hold them until a test moves it.
  clock::reset_clock();
  // TearDown puts the saved policy back. From here on manual_clock no longer drives the program
  // clock, so a later played_row would stamp its stop at almost the same time as its write.
  database::set_retry_policy({std::chrono::milliseconds(1), std::chrono::milliseconds(1), 2});
}

}  // namespace vornix::test
