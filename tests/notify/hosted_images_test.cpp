// Hosted images end to end: the notification road's get_img_info over the
// fake media server and image hosts, and the data layer's upload tables.
#include <gtest/gtest.h>

#include <optional>

#include "fakes/plex_fakes.h"
#include "hosting_test_bed.h"
#include "vornix/core/image_hash.h"
#include "vornix/data/datafactory.h"
#include "vornix/notify/notification_handler_images.h"

namespace vornix::test {
namespace {

using notification_handler::get_img_info;

// Two fakes take part: pms plays the media server that renders the image, and the bed's fake plays
// the image hosts. Keeping them apart lets a test tell a failed render from a failed upload. gtest
// builds a new fixture for each test, so their routes and requests do not carry over.
class HostedImagesTest : public HostingTestBed {
 protected:
  void SetUp() override {
    HostingTestBed::SetUp();
    set("PMS_URL", pms.url());
    set("PMS_TOKEN", kOwnerToken);
    set("IMGUR_CLIENT_ID", "imgur-client-9876");
    // The link is given with http on purpose: the Imgur test expects it back with https.
    fake.on("POST", "/3/image",
            FakeResponse{200, R"({"data": {"link": "http://i.example/up.png", "deletehash": "dh"}})"});
    fake.on("POST", "/v1_1/cloudy/image/upload", FakeResponse{200, R"({"url": "http://res.example/master.png"})"});
  }

  // Uses the same identifier that the bed stores as PMS_UUID, so the result can be compared with
  // hashes made by the code under test.
  std::string hash_of(images::ImageRequest r) { return images::image_hash(kUuid, r); }

  // One stored upload: its image request and its row of the service's table.
  void seed(const std::string& service, const std::string& hash, int rating_key, int height, const std::string& title,
            const std::string& delete_hash = "", const std::string& fallback = "poster") {
    // Width, opacity, background and blur are the same for every seeded row, so lookups can tell
    // rows apart only by key, height, fallback and hash.
    exec(
        "INSERT INTO image_hash_lookup (img_hash, img, rating_key, width, height, opacity, background, blur, "
        "fallback) VALUES (?, ?, ?, 1000, ?, 100, '000000', 0, ?)",
        Json::array(
            {hash, "/library/metadata/" + std::to_string(rating_key) + "/thumb", rating_key, height, fallback}));
    // Any service other than "imgur" lands in the Cloudinary table, which has no delete hash; one
    // passed for it is ignored.
    if (service == "imgur")
      exec("INSERT INTO imgur_lookup (img_hash, imgur_title, imgur_url, delete_hash) VALUES (?, ?, ?, ?)",
           Json::array({hash, title, "https://i.example/" + hash + ".png", delete_hash}));
    else
      exec("INSERT INTO cloudinary_lookup (img_hash, cloudinary_title, cloudinary_url) VALUES (?, ?, ?)",
           Json::array({hash, title, "https://res.example/" + hash + ".png"}));
  }

  // The order is that of the ids, so tests can compare with a plain list written in the order of
  // seeding.
  std::vector<std::string> hashes(const std::string& table) {
    std::vector<std::string> out;
    for (const auto& row : rows(table)) out.push_back(row["img_hash"]);
    return out;
  }

  FakeMediaServer pms;
};

TEST_F(HostedImagesTest, HashOfARequestIsStoredOnceNormalised) {
  DataFactory data;
  // With neither an image nor a key there is nothing to hash: the fallback's name itself comes
  // back and no row is written.
  EXPECT_EQ(data.set_hash_image_info({.fallback = "poster"}), "poster");
  EXPECT_TRUE(rows("image_hash_lookup").empty());

  // The key in the path beats the one given, so "99" gives way to 153037, and the trailing
  // timestamp is cut off. Otherwise the same picture would get a new hash whenever its timestamp
  // changed.
  const std::string hash = data.set_hash_image_info(
      {.img = "/library/metadata/153037/thumb/1462175060", .rating_key = "99", .fallback = "poster"});
  EXPECT_EQ(hash, hash_of({.img = "/library/metadata/153037/thumb", .rating_key = "153037", .fallback = "poster"}));
  // The fallback is part of the hash, so one picture asked for as a poster and as a cover has two
  // hashes.
  EXPECT_NE(hash, hash_of({.img = "/library/metadata/153037/thumb", .rating_key = "153037", .fallback = "cover"}));
  const Json row = data.get_hash_image_info(hash);
  EXPECT_EQ(row["img"], "/library/metadata/153037/thumb");
  EXPECT_EQ(row["rating_key"], 153037);
  // The request names no size; 750 by 1000 are the defaults that get stored.
  EXPECT_EQ(row["width"], 750);
  EXPECT_EQ(row["height"], 1000);
  // A key and a fallback alone build the path /library/metadata/153037/thumb, so this is the same
  // request as above and must not add a second row.
  EXPECT_EQ(data.set_hash_image_info({.rating_key = "153037", .fallback = "poster"}), hash);
  EXPECT_EQ(rows("image_hash_lookup").size(), 1u);
  // The false flag asks for the hash alone, which is why the row count below stays at 1. The "art"
  // fallback makes the built path end in /art instead of /thumb.
  EXPECT_EQ(data.set_hash_image_info({.rating_key = "5", .fallback = "art"}, false),
            hash_of({.img = "/library/metadata/5/art", .rating_key = "5", .fallback = "art"}));
  EXPECT_EQ(rows("image_hash_lookup").size(), 1u);
  // An unknown hash gives an empty object, not null, so callers can look up keys in the answer
  // either way.
  EXPECT_EQ(data.get_hash_image_info("missing"), Json::object());
}

TEST_F(HostedImagesTest, ImgurMissUploadsOnceAndTheNextCallIsAHit) {
  set("NOTIFY_UPLOAD_POSTERS", 1);
  const notification_handler::HostedImageRequest request{
      .img = "/library/metadata/153037/thumb/1462175060", .rating_key = "99", .title = "A Show", .fallback = "poster"};
  const Json expected{{"img_title", "A Show"}, {"img_url", "https://i.example/up.png"}};
  EXPECT_EQ(get_img_info(request), expected);
  ASSERT_EQ(pms.count("GET", "/photo/:/transcode"), 1u);
  const auto transcode = pms.requests().back();
  // The timestamp in the request is replaced by the current time of the test, so the media server
  // is asked for /thumb/ followed by kNow and not by 1462175060.
  EXPECT_NE(transcode.param("url").find("/library/metadata/153037/thumb/" + std::to_string(kNow) + "?"),
            std::string::npos)
      << transcode.param("url");
  EXPECT_EQ(transcode.param("width"), "1000");
  EXPECT_EQ(transcode.param("height"), "1500");
  EXPECT_EQ(fake.count("POST", "/3/image"), 1u);
  // The upload is named after the key found in the path, not the "99" of the request.
  EXPECT_EQ(field(form_fields(fake.requests()[0].body), "name"), "153037.png");

  // The size here is the one fetched for the upload, 1000 by 1500, since that is the image the
  // stored row describes.
  const std::string hash = hash_of({.img = "/library/metadata/153037/thumb",
                                    .rating_key = "153037",
                                    .width = 1000,
                                    .height = 1500,
                                    .fallback = "poster"});
  const Json stored = rows("image_hash_lookup");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["img_hash"], hash);
  EXPECT_EQ(stored[0]["img"], "/library/metadata/153037/thumb");
  EXPECT_EQ(stored[0]["rating_key"], 153037);
  const Json uploads = rows("imgur_lookup");
  ASSERT_EQ(uploads.size(), 1u);
  // The shared hash is what ties an upload to its image request; a later call finds the link
  // through it.
  EXPECT_EQ(uploads[0]["img_hash"], hash);
  EXPECT_EQ(uploads[0]["delete_hash"], "dh");

  // Both fakes are emptied so that the two zeros below prove the second answer came from the
  // tables alone.
  pms.clear_requests();
  fake.clear_requests();
  EXPECT_EQ(get_img_info(request), expected);
  EXPECT_EQ(pms.request_count(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HostedImagesTest, CloudinaryUploadsOneMasterAndAnswersTheCallersSize) {
  set("NOTIFY_UPLOAD_POSTERS", 3);
  use_cloudinary();
  // Delivery addresses also start at the fake, because the bed replaces the base address of every
  // service.
  const std::string delivery = fake.url() + "/cloudy/image/upload/";
  const std::string version = "/v" + std::to_string(kNow) + "/";
  struct Case {
    std::string fallback;
    int master_width, master_height;
  };
  // The uploaded master has a fixed size for its fallback, whatever size the caller asks for:
  // square for covers, 1920 by 1080 for both kinds of art, 1000 by 1500 for posters.
  const Case cases[] = {{"cover", 1000, 1000}, {"art", 1920, 1080}, {"art-live", 1920, 1080}, {"poster", 1000, 1500}};
  int key = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fallback);
    pms.clear_requests();
    // A new key in each round, 501 to 504, makes every call a miss that has to render and upload.
    const std::string rating_key = std::to_string(++key);
    const Json answer = get_img_info(
        {.rating_key = rating_key, .title = "T", .width = 500, .height = 750, .opacity = 80, .fallback = c.fallback});
    ASSERT_EQ(pms.count("GET", "/photo/:/transcode"), 1u);
    EXPECT_EQ(pms.requests().back().param("width"), std::to_string(c.master_width));
    EXPECT_EQ(pms.requests().back().param("height"), std::to_string(c.master_height));
    // The caller's size and opacity appear only as options in the address. The first round ends in
    // "c_fill,f_auto,h_750,o_80,q_auto,w_500", the version, and "cover_501.png". The address in
    // the upload's answer is not used.
    EXPECT_EQ(answer["img_url"],
              delivery + "c_fill,f_auto,h_750,o_80,q_auto,w_500" + version + c.fallback + "_" + rating_key + ".png");
    const Json stored = rows("image_hash_lookup").back();
    EXPECT_EQ(stored["width"], c.master_width);
    EXPECT_EQ(stored["height"], c.master_height);
    // The caller asked for 80, but the master is stored at full opacity so that one upload can
    // serve other requests.
    EXPECT_EQ(stored["opacity"], 100);
  }
  // Only pms is cleared in the loop, so the fake's count adds up over all four rounds.
  EXPECT_EQ(fake.count("POST", "/v1_1/cloudy/image/upload"), 4u);
  EXPECT_EQ(rows("cloudinary_lookup").size(), 4u);

  // The master's own size: a hit, answered without size options.
  pms.clear_requests();
  fake.clear_requests();
  // key is still 504, the key of the last case. This works only while "poster" stays last in the
  // table, as the lookup needs that fallback.
  const Json master = get_img_info({.rating_key = std::to_string(key), .title = "T", .fallback = "poster"});
  EXPECT_EQ(master["img_url"], delivery + "f_auto,q_auto" + version + "poster_" + std::to_string(key) + ".png");
  EXPECT_EQ(pms.request_count(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HostedImagesTest, NothingIsHostedWithoutAnUploadService) {
  // Neither value selects an image host, unlike 1 and 3, which the tests above use for Imgur and
  // Cloudinary.
  for (int setting : {0, 2}) {
    SCOPED_TRACE(setting);
    set("NOTIFY_UPLOAD_POSTERS", setting);
    EXPECT_EQ(get_img_info({.rating_key = "100", .title = "T", .fallback = "poster"}),
              (Json{{"img_title", ""}, {"img_url", ""}}));
  }
  set("NOTIFY_UPLOAD_POSTERS", 1);
  // Here a host is configured, but without an image or a key there is nothing to upload. The
  // answer keeps both keys with empty texts, as it does when no host is set.
  EXPECT_EQ(get_img_info({.title = "T", .fallback = "poster"}), (Json{{"img_title", ""}, {"img_url", ""}}));
  EXPECT_EQ(pms.request_count(), 0u);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HostedImagesTest, AFailedTranscodeOrUploadStoresNothing) {
  set("NOTIFY_UPLOAD_POSTERS", 1);
  const Json none{{"img_title", ""}, {"img_url", ""}};
  pms.on("GET", "/photo/:/transcode", FakeResponse{500, "broken"});
  EXPECT_EQ(get_img_info({.rating_key = "100", .title = "T", .fallback = "poster"}), none);
  // A render that fails ends the call before any image host is contacted.
  EXPECT_EQ(fake.request_count(), 0u);

  pms.on("GET", "/photo/:/transcode", FakeResponse{200, "PNG", "image/png"});
  fake.on("POST", "/3/image", FakeResponse{500, "down"});
  // The same request as before now gets as far as Imgur, so the first failure was not remembered
  // as a hit. The count below shows a single attempt, without a retry.
  EXPECT_EQ(get_img_info({.rating_key = "100", .title = "T", .fallback = "poster"}), none);
  EXPECT_EQ(fake.count("POST", "/3/image"), 1u);
  // The image request must not stay behind either: a failed upload leaves both tables empty.
  EXPECT_TRUE(rows("image_hash_lookup").empty());
  EXPECT_TRUE(rows("imgur_lookup").empty());
}

TEST_F(HostedImagesTest, ReadingAndStoringUploadsChecksServiceAndColumns) {
  DataFactory data;
  seed("imgur", "h1", 100, 750, "small");
  seed("imgur", "h2", 100, 1500, "large");
  // Sorting by a column runs from high to low: h2 with 1500 comes before h1 with 750, although h1
  // was stored first.
  EXPECT_EQ(data.get_img_info({{"rating_key", "100"}, {"fallback", "poster"}}, "height", "imgur"),
            (Json::array({{{"img_title", "large"}, {"img_url", "https://i.example/h2.png"}},
                          {{"img_title", "small"}, {"img_url", "https://i.example/h1.png"}}})));
  // A null value means no filter on that column, so only the height counts and h1 alone remains.
  // Every seeded width is 1000, so a comparison with null would have matched nothing.
  EXPECT_EQ(data.get_img_info({{"rating_key", "100"}, {"height", 750}, {"width", nullptr}}, "", "imgur").size(), 1u);
  // The service picks the table: the key has uploads, but only on Imgur.
  EXPECT_TRUE(data.get_img_info({{"rating_key", "100"}}, "", "cloudinary").empty());

  EXPECT_TRUE(data.get_img_info({{"rating_key", "100"}}, "", "flickr").empty());
  EXPECT_TRUE(logged(
      "WARNING", "Kestrune DataFactory :: Unable to execute database query for get_img_info: service not provided."));
  // SQL can bind values but not column names, so names need a check against the known columns. A
  // bad filter name and a bad sort column both give an empty answer.
  EXPECT_TRUE(data.get_img_info({{"rating_key = 100 OR 1", "1"}}, "", "imgur").empty());
  EXPECT_TRUE(data.get_img_info({{"rating_key", "100"}}, "height; DROP TABLE imgur_lookup", "imgur").empty());
  EXPECT_TRUE(logged("WARNING",
                     "Kestrune DataFactory :: Unable to execute database query for get_img_info: "
                     "unknown column 'rating_key = 100 OR 1'."));
  // Both rows are still there, so the text after the semicolon was not run.
  EXPECT_EQ(rows("imgur_lookup").size(), 2u);

  // Storing under a known hash replaces the upload's data instead of adding a row, hence still two
  // rows, with h2 second.
  EXPECT_TRUE(data.set_img_info("h2", "renamed", "https://new", "dh2", "imgur"));
  EXPECT_EQ(rows("imgur_lookup").size(), 2u);
  ASSERT_GT(rows("imgur_lookup").size(), 1u);
  EXPECT_EQ(rows("imgur_lookup")[1]["imgur_title"], "renamed");
  EXPECT_FALSE(data.set_img_info("h3", "x", "y", "", "self-hosted"));
  EXPECT_TRUE(logged(
      "WARNING", "Kestrune DataFactory :: Unable to execute database query for set_img_info: service not provided."));
}

TEST_F(HostedImagesTest, DeletingHostedImages) {
  use_cloudinary();
  struct Case {
    std::string name;
    std::string rating_key, service;
    bool delete_all;
    int upload_setting;
    std::string failing_delete_hash;  // Imgur answers 500 for it
    int cloudinary_status;
    // There are three kinds of answer: nullopt for a service that is not known, false for a
    // missing key or a failed deletion, and on success the service's name in the caller's own
    // spelling.
    std::optional<Json> answer;
    std::vector<std::string> imgur_left, cloudinary_left;
    std::size_t imgur_deletes, cloudinary_deletes;
    std::string line;
  };
  const std::vector<std::string> all_imgur{"i1", "i2", "i3", "i4"}, all_cloudinary{"c1", "c2"};
  // Key 100 has three Imgur images and key 200 one, so deleting by key sends three requests or
  // one, and deleting all sends four. Cloudinary takes a single request by tag, for one key or for
  // all. When d2 fails, the other two deletions still go ahead and only i2 keeps its row, while
  // the answer as a whole is false. An empty service falls back to the configured one, but not
  // together with the delete-all flag.
  const Case cases[] = {
      {"no key, no flag", "", "imgur", false, 1, "", 200, Json(false), all_imgur, all_cloudinary, 0, 0,
       "Kestrune DataFactory :: Unable to delete hosted images: rating_key not provided."},
      {"flag without service", "", "", true, 1, "", 200, std::nullopt, all_imgur, all_cloudinary, 0, 0,
       "Kestrune DataFactory :: Unable to delete hosted images: invalid service '' provided."},
      {"unknown service", "100", "flickr", false, 1, "", 200, std::nullopt, all_imgur, all_cloudinary, 0, 0,
       "Kestrune DataFactory :: Unable to delete hosted images: invalid service 'flickr' provided."},
      {"configured imgur by key",
       "200",
       "",
       false,
       1,
       "",
       200,
       Json("imgur"),
       {"i1", "i2", "i3"},
       all_cloudinary,
       1,
       0,
       "Kestrune DataFactory :: Deleting Imgur info for rating_key 200 from the database."},
      {"imgur in capitals",
       "100",
       "IMGUR",
       false,
       0,
       "",
       200,
       Json("IMGUR"),
       {"i4"},
       all_cloudinary,
       3,
       0,
       "Kestrune DataFactory :: Deleting Imgur info for rating_key 100 from the database."},
      {"one imgur deletion fails",
       "100",
       "imgur",
       false,
       0,
       "d2",
       200,
       Json(false),
       {"i2", "i4"},
       all_cloudinary,
       3,
       0,
       "Kestrune Helpers :: Unable to delete image 't2' (poster) from Imgur: Request raised a HTTP error: [500] "
       "Internal Server Error (remote server error)."},
      {"all imgur",
       "",
       "Imgur",
       true,
       0,
       "",
       200,
       Json("Imgur"),
       {},
       all_cloudinary,
       4,
       0,
       "Kestrune DataFactory :: Deleting Imgur info from the database."},
      {"cloudinary by key",
       "100",
       "cloudinary",
       false,
       0,
       "",
       200,
       Json("cloudinary"),
       all_imgur,
       {"c2"},
       0,
       1,
       "Kestrune DataFactory :: Deleting Cloudinary info for rating_key 100 from the database."},
      {"cloudinary fails", "100", "cloudinary", false, 0, "", 500, Json(false), all_imgur, all_cloudinary, 0, 1,
       "Kestrune Helpers :: Unable to delete images from Cloudinary: Request raised a HTTP error: [500] Internal "
       "Server Error (remote server error)."},
      {"all cloudinary",
       "",
       "CLOUDINARY",
       true,
       0,
       "",
       200,
       Json("CLOUDINARY"),
       all_imgur,
       {},
       0,
       1,
       "Kestrune DataFactory :: Deleting Cloudinary info from the database."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round deletes rows, so all three tables are emptied and seeded again to give every case
    // the same start.
    for (const char* table : {"image_hash_lookup", "imgur_lookup", "cloudinary_lookup"})
      exec(std::string("DELETE FROM ") + table);
    seed("imgur", "i1", 100, 1500, "t1", "d1");
    seed("imgur", "i2", 100, 750, "t2", "d2");
    seed("imgur", "i3", 100, 500, "t3", "d3");
    seed("imgur", "i4", 200, 1500, "t4", "d4");
    seed("cloudinary", "c1", 100, 1500, "t5");
    seed("cloudinary", "c2", 200, 1500, "t6");
    set("NOTIFY_UPLOAD_POSTERS", c.upload_setting);
    fake.clear_requests();
    // Registered anew in each round so that it reads the current case. With an empty failing hash
    // the compared path is just "/3/image/", which none of d1 to d4 produces, so every deletion
    // succeeds.
    fake.on("DELETE", "/3/image/{}", [&](const RecordedRequest& r) {
      return FakeResponse{r.path == "/3/image/" + c.failing_delete_hash ? 500 : 200, "{}"};
    });
    fake.on("DELETE", "/v1_1/cloudy/resources/image/tags/{}", FakeResponse{c.cloudinary_status, "{}"});

    EXPECT_EQ(DataFactory().delete_img_info(c.rating_key, c.service, c.delete_all), c.answer);
    EXPECT_EQ(hashes("imgur_lookup"), c.imgur_left);
    EXPECT_EQ(hashes("cloudinary_lookup"), c.cloudinary_left);
    // Deleting uploads touches only the services' tables; the six image requests stay.
    EXPECT_EQ(rows("image_hash_lookup").size(), 6u);
    EXPECT_EQ(fake.count("DELETE", "/3/image/{}"), c.imgur_deletes);
    EXPECT_EQ(fake.count("DELETE", "/v1_1/cloudy/resources/image/tags/{}"), c.cloudinary_deletes);
    // No two cases expect the same line, so text logged in an earlier round for its own case
    // cannot stand in for this one.
    EXPECT_NE(log_text().find(c.line), std::string::npos) << log_text();
  }
}

TEST_F(HostedImagesTest, PosterOfAnItem) {
  // The tallest poster should win, so the smaller one is stored first. The art image is taller
  // still at 1920, but its fallback is not "poster", so it must not be chosen.
  seed("imgur", "m1", 100, 750, "movie small");
  seed("imgur", "m2", 100, 1500, "movie large");
  seed("imgur", "a1", 100, 1920, "movie art", "", "art");
  seed("cloudinary", "s1", 200, 1500, "show");
  struct Case {
    std::string name, rating_key;
    Json metadata;
    std::string service;
    int setting;
    Json answer;
  };
  const Json movie{
      {"poster_title", "movie large"}, {"poster_url", "https://i.example/m2.png"}, {"img_service", "Imgur"}};
  const Json show{
      {"poster_title", "show"}, {"poster_url", "https://res.example/s1.png"}, {"img_service", "Cloudinary"}};
  // A key of digits is used directly; otherwise the metadata supplies one. Episodes and tracks use
  // the parent's key, and their own key "9" has no uploads, so taking the wrong one would give an
  // empty answer. The parent key may be a number or text. The service is reported as "Imgur" even
  // when asked for as "IMGUR". Without any usable key the answer is an empty object.
  const Case cases[] = {
      {"digit key", "100", nullptr, "imgur", 0, movie},
      {"configured service", "100", nullptr, "", 1, movie},
      {"no service configured", "100", nullptr, "", 2, Json::object()},
      {"movie's own key", "abc", {{"media_type", "movie"}, {"rating_key", "100"}}, "imgur", 0, movie},
      {"episode takes its parent's",
       "",
       {{"media_type", "episode"}, {"rating_key", "9"}, {"parent_rating_key", 200}},
       "cloudinary",
       0,
       show},
      {"track takes its parent's",
       "",
       {{"media_type", "track"}, {"rating_key", "9"}, {"parent_rating_key", "100"}},
       "IMGUR",
       0,
       {{"poster_title", "movie large"}, {"poster_url", "https://i.example/m2.png"}, {"img_service", "Imgur"}}},
      {"season is its own",
       "",
       {{"media_type", "season"}, {"rating_key", "200"}, {"parent_rating_key", "100"}},
       "cloudinary",
       0,
       show},
      {"other service's uploads", "200", nullptr, "imgur", 0, Json::object()},
      {"no key", "", nullptr, "imgur", 0, Json::object()},
      {"not a digit key", "1 OR 1", nullptr, "imgur", 0, Json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set("NOTIFY_UPLOAD_POSTERS", c.setting);
    EXPECT_EQ(DataFactory().get_poster_info(c.rating_key, c.metadata, c.service), c.answer);
  }
}

}  // namespace
}  // namespace vornix::test
