// Records of media server items read through the object model, and the
// object model's export needs: reloads, threads, errors, resources.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "export_test_bed.h"
#include "golden.h"
#include "vornix/core/helpers.h"
#include "vornix/export/exporter_fields.h"
#include "vornix/export/exporter_item.h"

namespace vornix::exporter {
namespace {

// Exercises items fetched from the test bed's fake media server: turning them into JSON records,
// reloading partial entries, sharing one item between threads, typed errors, artwork addresses and
// downloads. Records are built by get_attrs_to_dict, with the item as source and a spec chosen by
// type and levels. Several checks read the server's request log by position or count, so the order
// of calls inside those tests matters.
class ItemRecordTest : public test::ExportTestBed {
 protected:
  // The type argument, not the item, picks the spec and so the fields of the record. A test that
  // names no levels gets 9 for both, the levels the golden files are taken at.
  Json record_of(const PlexItem& item, const std::string& type, int metadata_level = 9, int media_info_level = 9) {
    return get_attrs_to_dict(ItemSource(item), select_attrs(type, metadata_level, media_info_level), field_functions());
  }
  // Matching by prefix lets a target with a query string count as well, but also a longer path
  // that begins the same way.
  std::size_t count_target(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& r : server.requests())
      if (r.target.starts_with(prefix)) ++n;
    return n;
  }
};

TEST_F(ItemRecordTest, GoldenRecordsAtLevelNine) {
  // Key and type together name the golden file, as in golden.export.record.movie_100.json.
  const std::pair<const char*, const char*> items[] = {
      {"100", "movie"}, {"202", "episode"}, {"303", "track"}, {"401", "photo"}, {"400", "photoalbum"}};
  const Plex plex;
  for (const auto& [key, type] : items) {
    // Sorting the keys keeps the text independent of the order in which fields were gathered,
    // since the golden comparison is on the whole text.
    const Json record = sort_obj(record_of(plex.get_item(key), type));
    test::expect_golden(std::string("golden.export.record.") + type + "_" + key + ".json", record.dump(4) + "\n");
  }
}

TEST_F(ItemRecordTest, ValuesAreTyped) {
  const Json movie = record_of(Plex().get_item("100"), "movie");
  EXPECT_EQ(movie["addedAt"], "2023-11-14T22:13:20");
  EXPECT_EQ(movie["originallyAvailableAt"], "2019-05-04");
  // The key goes in as the string "100" and must come back as a JSON number.
  EXPECT_EQ(movie["ratingKey"], 100);
  EXPECT_EQ(movie["rating"], 7.5);
  // The key has to be there with a null value: the record is const, and indexing an absent key of
  // a const Json is undefined rather than null.
  EXPECT_EQ(movie["lastRatedAt"], nullptr);  // the item lacks it
  EXPECT_EQ(movie["durationHuman"], helpers::human_duration(7200000));
  EXPECT_EQ(movie["hasCreditsMarker"], true);
  EXPECT_EQ(movie["librarySectionID"], 1);
  EXPECT_EQ(movie["locations"], Json::array({"/media/movies/The Long Test (2019)/part1.mkv",
                                             "/media/movies/The Long Test (2019)/part2.mkv"}));
  // No chapters: one record of nothing.
  EXPECT_EQ(sort_obj(movie["chapters"]),
            sort_obj(Json::parse(R"([{"id": null, "tag": null, "index": null, "start": null, "end": null,
                                      "thumb": null}])")));
  const Json& part = movie["media"][0]["parts"][0];
  EXPECT_EQ(part["videoStreams"].size(), 1u);
  EXPECT_EQ(part["audioStreams"].size(), 2u);
  EXPECT_EQ(part["subtitleStreams"].size(), 2u);
  EXPECT_EQ(part["videoStreams"][0]["hdr"], false);
  EXPECT_EQ(part["sizeHuman"], helpers::human_file_size(5400000000));
  // The flag belongs to the marker and not to its place in the list: the second entry has it, the
  // third does not.
  EXPECT_EQ(movie["markers"][1]["first"], true);
  EXPECT_EQ(movie["markers"][2]["first"], false);

  EXPECT_EQ(record_of(Plex().get_item("400"), "photoalbum")["type"], "photoalbum");
  // Even at metadata level 1 and media level 0 the derived fields are present; season 1 shows as
  // the number 1 and, padded to two digits, as s01.
  const Json episode = record_of(Plex().get_item("202"), "episode", 1, 0);
  EXPECT_EQ(episode["seasonEpisode"], "s01e01");
  EXPECT_EQ(episode["seasonNumber"], 1);
  EXPECT_EQ(episode["hasCommercialMarker"], false);
}

TEST_F(ItemRecordTest, PartialEntryReloadsWithTheFileCheckOnlyWhenAsked) {
  const Plex plex;
  const auto items = plex.get_library("1").items();
  ASSERT_FALSE(items.empty());
  EXPECT_TRUE(items[0].partial());
  EXPECT_FALSE(plex.get_item("100").partial());
  // Drops the requests made by the listing and by get_item, so that the counts and indexes below
  // refer to the reloads alone.
  server.clear_requests();
  // A reload returns a new item and leaves the listed entry partial, which the last check of this
  // test relies on.
  const PlexItem plain = items[0].reload(false);
  EXPECT_FALSE(plain.partial());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].param("checkFiles"), "");
  const PlexItem checked = items[0].reload(true);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].param("checkFiles"), "1");
  EXPECT_EQ(server.requests()[1].param("includeChapters"), "1");
  EXPECT_EQ(checked.attr("tagline"), "Nothing is skipped.");  // only the full item has it
  // Reading an attribute the listing did not carry gives empty text; it does not fetch the full
  // item behind the caller's back.
  EXPECT_EQ(items[0].attr("tagline"), "");
}

TEST_F(ItemRecordTest, FourThreadsReadTheSameRecords) {
  const PlexItem item = Plex().get_item("100");
  const Json expected = record_of(item, "movie");
  // Sized before the threads start: each one writes only its own element, so no lock is needed and
  // nothing reallocates under them.
  std::vector<Json> records(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < records.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) records[i] = record_of(item, "movie");
      (void)item.resources(plex::ResourceKind::thumb);
    });
  for (auto& thread : threads) thread.join();
  for (const auto& record : records) EXPECT_EQ(record, expected);
  // All four threads ask for the posters of the same item, yet a single request may reach the
  // server.
  EXPECT_EQ(count_target("/library/metadata/100/posters"), 1u);  // read once for the item
}

TEST_F(ItemRecordTest, UnreachableServerAndUnknownKeyRaiseTypedErrors) {
  const Plex plex;
  EXPECT_THROW(plex.get_item("999999"), PlexNotFound);
  // A key that is not a number has its own error type, apart from a well-formed key the server
  // does not know.
  EXPECT_THROW(plex.get_item("12a"), PlexBadId);
  // Comes last because the checks above need the working port; the failure is raised by the
  // constructor, before any item is asked for.
  CONFIG->set_setting("PMS_PORT", test::closed_port());
  EXPECT_THROW(Plex(), PlexUnreachable);
}

TEST_F(ItemRecordTest, ResourceListsAndAddresses) {
  const PlexItem item = Plex().get_item("100");
  const auto posters = item.resources(plex::ResourceKind::thumb);
  ASSERT_EQ(posters.size(), 2u);
  EXPECT_TRUE(posters[0].selected);
  EXPECT_EQ(posters[0].rating_key, "upload://posters/abc");
  EXPECT_EQ(posters[1].provider, "com.plexapp.agents.movie");
  EXPECT_TRUE(item.resources(plex::ResourceKind::logo).empty());

  const auto own = item.resource_url(plex::ResourceKind::thumb);
  ASSERT_TRUE(own);
  // A path on the server is completed with its base address and the token.
  EXPECT_EQ(*own, server.url("/library/metadata/100/thumb/1700000500?X-Plex-Token=") + test::kOwnerToken);
  EXPECT_FALSE(item.resource_url(plex::ResourceKind::theme));  // the item has none

  // This thumb is already a full address on another host, so it must come back unchanged and
  // without the token.
  const std::string outside = R"(<?xml version="1.0" encoding="UTF-8"?>
<MediaContainer size="1" librarySectionID="1"><Video ratingKey="9100" type="movie" title="Far" thumb="http://127.0.0.2:9/far.jpg"/></MediaContainer>)";
  server.on("GET", "/library/metadata/9100", test::xml_response(outside), {.query = {{"includeMarkers", "1"}}});
  const auto far = Plex().get_item("9100").resource_url(plex::ResourceKind::thumb);
  ASSERT_TRUE(far);
  EXPECT_EQ(*far, "http://127.0.0.2:9/far.jpg");
}

TEST_F(ItemRecordTest, DownloadsStoreWholeAnswersOnly) {
  const PlexItem item = Plex().get_item("100");
  const std::string path = tmp.file("poster.jpg");
  const auto stored = item.download(*item.resource_url(plex::ResourceKind::thumb), path);
  EXPECT_TRUE(stored.stored) << stored.error;
  EXPECT_EQ(stored.bytes, static_cast<std::int64_t>(std::filesystem::file_size(path)));
  EXPECT_GT(stored.bytes, 0);
  // The token travels as a header; the check takes the last logged request, so no other request
  // may come between.
  EXPECT_EQ(server.requests().back().header("X-Plex-Token"), test::kOwnerToken);

  const std::string missing = tmp.file("missing.jpg");
  const auto absent = item.download(server.url("/library/metadata/100/nothing"), missing);
  EXPECT_FALSE(absent.stored);
  EXPECT_EQ(absent.status, 404);
  EXPECT_FALSE(std::filesystem::exists(missing));
  // A failed download leaves neither the target nor a .part file beside it.
  EXPECT_FALSE(std::filesystem::exists(missing + ".part"));
}

TEST_F(ItemRecordTest, StalledDownloadEndsAtItsTimeOutWithNoFile) {
  CONFIG->set_setting("PMS_TIMEOUT", 1);
  const PlexItem item = Plex().get_item("100");
  // The answer is a valid 200 that comes 4000 ms late, so the lateness is what makes the download
  // fail.
  server.on("GET", "/library/metadata/100/thumb/stalled",
            test::FakeResponse{200, "late", "image/jpeg", {}, std::chrono::milliseconds(4000)});
  const std::string path = tmp.file("stalled.jpg");
  const auto result = item.download(server.url("/library/metadata/100/thumb/stalled"), path);
  EXPECT_FALSE(result.stored);
  EXPECT_TRUE(result.timed_out) << result.error;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
}

}  // namespace
}  // namespace vornix::exporter
