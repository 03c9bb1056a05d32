// The session metadata cache through get_metadata_details, on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fakes/plex_fakes.h"
#include "pms_test.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/pms/metadata_cache.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// The title differs from the one in the cache files the tests write, so the title alone tells
// where a record came from.
constexpr const char* kMovie =
    R"(<?xml version="1.0"?><MediaContainer size="1" librarySectionID="1" librarySectionTitle="Movies">)"
    R"(<Video type="movie" ratingKey="1" title="From the server"/></MediaContainer>)";

class MetadataCacheTest : public test::PmsTest {
 protected:
  // The base class sets up first, because the lines after it use its temporary folder and its fake
  // server. The manual clock stands still until a test advances it, which makes ages exact to the
  // second.
  void SetUp() override {
    test::PmsTest::SetUp();
    clock::set_clock(clock_);
    CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
    pms.on("GET", "/library/metadata/1", test::xml_response(kMovie));
  }
  std::string file(const std::string& session_key = "12") const {
    return tmp.file("cache") + "/session_metadata/metadata-sessionKey-" + session_key + ".json";
  }
  // A cache file for session 12 holding `content` as it is.
  void put(const std::string& content) {
    // The cache may not have written anything yet, so the folder has to be made before the file.
    fs::create_directories(tmp.file("cache") + "/session_metadata");
    test::write_file(file(), content);
  }
  // Stores a record that was written age_seconds ago by the manual clock. Without an age the
  // _cache_time key is left out altogether.
  void put_record(std::optional<std::int64_t> age_seconds, const std::string& title = "From the cache") {
    Json stored{{"media_type", "movie"}, {"title", title}};
    if (age_seconds) stored["_cache_time"] = clock::timestamp() - *age_seconds;
    put(stored.dump());
  }
  Json read(MetadataQuery query = {}) {
    query.rating_key = "1";
    // Only a missing key is replaced by session 12. An empty one is passed on as it is, which the
    // test of keys that are not digits needs.
    if (!query.cache_key) query.cache_key = "12";
    query.media_info = false;
    return PmsConnect().get_metadata_details(query);
  }
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>();
};

TEST_F(MetadataCacheTest, FreshUntilTheConfiguredAgeThenReadAgain) {
  struct Case {
    std::optional<std::int64_t> age;  // nothing: no _cache_time in the file
    bool return_cache;
    const char* title;
  };
  // With the default setting a record of exactly 1800 seconds is still fresh and one of 1801 is
  // not. A record without a time counts as stale, and return_cache accepts a record whatever its
  // age.
  const Case cases[] = {
      {1800, false, "From the cache"},  {1801, false, "From the server"},
      {0, false, "From the cache"},     {std::nullopt, false, "From the server"},
      {999999, true, "From the cache"}, {std::nullopt, true, "From the cache"},
  };
  for (const auto& c : cases) {
    put_record(c.age);
    pms.clear_requests();
    Json record = read({.return_cache = c.return_cache});
    EXPECT_EQ(record["title"], c.title) << c.age.value_or(-1) << " " << c.return_cache;
    EXPECT_FALSE(record.contains("_cache_time"));
    // A cached answer must cost no request at all, and a read from the server exactly one.
    EXPECT_EQ(pms.request_count(), record["title"] == "From the cache" ? 0u : 1u);
  }
  CONFIG->set_setting("METADATA_CACHE_SECONDS", "60");
  // One second past the new limit of 60, though far below the default, so the setting must be what
  // decides.
  put_record(61);
  EXPECT_EQ(read()["title"], "From the server");
}

TEST_F(MetadataCacheTest, ReadFromTheServerIsWrittenWithItsTime) {
  Json record = read();
  EXPECT_EQ(record["title"], "From the server");
  Json stored = Json::parse(test::read_file(file()));
  EXPECT_EQ(stored["_cache_time"], clock::timestamp());
  stored.erase("_cache_time");
  // Apart from the time stamp, the file holds just what the caller received.
  EXPECT_EQ(stored, record);

  // 100 seconds is well inside the default limit, so the next read has to come from the file.
  clock_->advance(std::chrono::seconds(100));
  pms.clear_requests();
  Json cached = read();
  EXPECT_EQ(cached, record);  // the same keys in the same order, no time stamp
  EXPECT_EQ(pms.request_count(), 0u);
  // Keyed by session alone: another rating key gets the session's record.
  EXPECT_EQ(PmsConnect().get_metadata_details({.rating_key = "2", .cache_key = "12"}), record);
}

TEST_F(MetadataCacheTest, SkipCacheReadsTheServerAndRewritesTheFile) {
  put_record(10);
  Json record = read({.skip_cache = true});
  EXPECT_EQ(record["title"], "From the server");
  EXPECT_EQ(Json::parse(test::read_file(file()))["title"], "From the server");
}

// Covers an empty object, arrays, a cut-off text, an empty file and bare values. Each is passed
// over without a log line, and the server is asked once.
TEST_F(MetadataCacheTest, UnusableFilesCountAsNoCache) {
  for (const char* content : {"{}", "[]", "[{\"title\": \"x\"}]", "{\"title\": ", "", "null", "\"text\""}) {
    put(content);
    pms.clear_requests();
    EXPECT_EQ(read()["title"], "From the server") << content;
    EXPECT_EQ(pms.request_count(), 1u) << content;
  }
  EXPECT_TRUE(quiet()) << log();
}

TEST_F(MetadataCacheTest, StaleRecordStandsInOnlyForAnEmptyAnswer) {
  // 5000 seconds is past the limit, so the server is asked first and the record is only a
  // fallback.
  put_record(5000);
  pms.on("GET", "/library/metadata/1", test::xml_response(R"(<MediaContainer size="0"/>)"));
  Json record = read();
  EXPECT_EQ(record, Json::parse(R"({"media_type": "movie", "title": "From the cache"})"));

  pms.on("GET", "/library/metadata/1",
         test::xml_response(R"(<MediaContainer size="1"><Video type="odd"/></MediaContainer>)"));
  // An item of an unknown type yields no record, and so counts as an empty answer too.
  EXPECT_EQ(read()["title"], "From the cache");

  pms.on("GET", "/library/metadata/1", test::FakeResponse{500, "down"});
  // A failed request, by status 500 here or by a refused connection below, gives the empty record
  // even though the stale file is still there.
  EXPECT_EQ(read(), Json::object());
  CONFIG->set_setting("PMS_PORT", std::to_string(test::closed_port()));
  EXPECT_EQ(read(), Json::object());
}

TEST_F(MetadataCacheTest, FileIsAsciiAndReadsBackEqual) {
  pms.on(
      "GET", "/library/metadata/1",
      test::xml_response(R"(<MediaContainer size="1"><Video type="movie" title="Amélie – 東京 😀"/></MediaContainer>)"));
  Json record = read();
  const std::string text = test::read_file(file());
  // The loop variable is unsigned because bytes from 0x80 up could be negative in a plain char and
  // would then pass the check.
  for (unsigned char c : text) ASSERT_LT(c, 0x80) << text;
  EXPECT_NE(text.find("\\u00e9"), std::string::npos);
  clock_->advance(std::chrono::seconds(1));
  Json cached = read();
  EXPECT_EQ(cached["title"], "Amélie – 東京 😀");
  EXPECT_EQ(cached, record);
}

TEST_F(MetadataCacheTest, SessionKeysThatAreNotDigitsTouchNoFile) {
  for (const char* key : {"../x", "10a", "", "1/2"}) {
    pms.clear_requests();
    EXPECT_EQ(read({.cache_key = key})["title"], "From the server") << key;
    EXPECT_EQ(pms.request_count(), 1u) << key;
    // No path is formed for such a key, so a key like "../x" cannot lead out of the cache folder.
    EXPECT_FALSE(metadata_cache::cache_file(key)) << key;
  }
  // Counts whatever lies under the temporary folder except the config file and the logs, so a file
  // written to an unexpected place is found as well.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
    if (entry.is_regular_file() && entry.path().filename() != "config.ini" &&
        entry.path().parent_path().filename() != "logs")
      ++files;
  EXPECT_EQ(files, 0u);
}

TEST_F(MetadataCacheTest, UnwritableCacheIsLoggedAndTheRecordStillAnswered) {
  // A regular file stands where the cache folder should be, so the folder below it cannot be
  // created.
  test::write_file(tmp.file("blocker"), "a file where the folder should be");
  CONFIG->set_setting("CACHE_DIR", tmp.file("blocker"));
  EXPECT_EQ(read()["title"], "From the server");
  EXPECT_TRUE(logged("ERROR", "Unable to create cache file for metadata (sessionKey 12)")) << log();
}

// Two threads rewrite the same session while this one keeps reading. The long title makes a partly
// written file likely to show up as a missing or shortened title.
TEST_F(MetadataCacheTest, ReadersNeverSeeAHalfWrittenFile) {
  const std::string title(200000, 'x');
  std::atomic<int> writers_left{2};
  std::atomic<int> torn{0};
  auto writer = [&](const std::string& tag) {
    for (int i = 0; i < 100; ++i)
      metadata_cache::write("12", Json{{"media_type", "movie"}, {"title", title}, {"writer", tag}});
    --writers_left;
  };
  std::thread first(writer, "a"), second(writer, "b");
  while (writers_left > 0)
    if (auto entry = metadata_cache::read("12"))
      if (json::str(entry->record, "title") != title) ++torn;
  // Both threads are joined before the final checks, so the last read sees a finished file.
  first.join();
  second.join();
  EXPECT_EQ(torn, 0);
  auto last = metadata_cache::read("12");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->record["title"], title);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.file("cache") + "/session_metadata")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST_F(MetadataCacheTest, DeleteRemovesOnlyThatSession) {
  read();
  read({.cache_key = "13"});
  EXPECT_TRUE(metadata_cache::delete_metadata_cache("12"));
  EXPECT_FALSE(fs::exists(file("12")));
  EXPECT_TRUE(fs::exists(file("13")));
  // A second delete returns false, as there is no file any more. The "../13" below is refused, and
  // the count after it shows that the record of session 13 is still there.
  EXPECT_FALSE(metadata_cache::delete_metadata_cache("12"));
  EXPECT_FALSE(metadata_cache::delete_metadata_cache("../13"));
  // No temporary file is left beside the records.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.file("cache") + "/session_metadata")) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace vornix
