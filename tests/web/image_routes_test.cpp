// The image proxy and the public image route through the dispatcher,
// against the fake media server's photo transcoder: what is fetched, what is
// kept in the image cache, the fallbacks, and the cache's bound.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/image_hash.h"
#include "vornix/data/datafactory.h"
#include "vornix/web/routes/images.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Registering the fake answer, counting the fetches and listing their urls all go by this one
// path, so they speak of the same requests.
constexpr const char* kTranscode = "/photo/:/transcode";

// Creates the missing parent folders and replaces an existing file. A failed write is not reported
// here; it shows up later as a wrong body in the test.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ImageRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
    CONFIG->set_setting("CACHE_IMAGES", 1);
    // This value goes into the image hashes, and hash_of uses the same one; if they differed, the
    // expected file names would not match the cache.
    CONFIG->set_setting("PMS_UUID", "test-uuid");
    // The cache's bookkeeping lives outside the fixture, so it is reset before and after each
    // test; otherwise the size counted in one test would carry into the next.
    web::routes::image_cache::reset();
    const fs::path images = fs::path(tmp.str()) / "data" / "interfaces" / "default" / "images";
    // Each file has its own text, so the body of an answer tells which file was served.
    write_file(images / "poster.png", "default-poster");
    write_file(images / "art.png", "default-art");
    write_file(images / "logo.svg", "<svg/>");
    write_file(images / "photo.jpg", "jpeg-bytes");
    // Lies three levels above the images folder, exactly where "../../../secret.png" leads. The
    // file exists, so an empty answer to such a path means it was refused, not that nothing was
    // found.
    write_file(fs::path(tmp.str()) / "data" / "secret.png", "outside");
    serve_images("fetched-image", "image/png");
  }
  void TearDown() override {
    // Cleared first, because a test that stops at a failed ASSERT may leave the fault set, and it
    // would then reach the base class's teardown and later tests.
    database::set_open_fault(nullptr);
    web::routes::image_cache::reset();
    RoutesTest::TearDown();
  }

  // Tests call this again halfway to change the answer; when the body then stays the old one, it
  // came from the cache.
  void serve_images(const std::string& body, const std::string& type) {
    pms.on("GET", kTranscode, FakeResponse{200, body, type, {}, {}});
  }

  // The pms_image_proxy route with extra request headers.
  web::Response proxy(const std::string& query, const std::optional<viewer::Login>& login = std::nullopt,
                      const web::Headers& headers = {}) {
    // The request is built by hand and dispatched directly, with no HTTP server in between.
    // Without a login the tests take the sender as the administrator. Context and scope are new
    // for each call, so a guest's login does not carry over to the next request.
    web::Request request;
    request.method = "GET";
    request.path = "pms_image_proxy";
    request.segments = {"pms_image_proxy"};
    request.query = query;
    request.headers = headers;
    EXPECT_TRUE(web::form::parse_urlencoded(query, request.params));
    web::RequestContext context;
    if (login)
      context.login = {{"user_id", login->user_id ? Json(*login->user_id) : Json()},
                       {"user", login->user ? Json(*login->user) : Json()},
                       {"user_group", login->user_group}};
    web::RequestScope scope(context);
    return web::dispatch(web::web_interface(), request, {});
  }

  // Counts since the last clear_requests, failed answers included.
  std::size_t fetches() const { return pms.count("GET", kTranscode); }
  // The "url" values the transcoder was asked for, in order.
  std::vector<std::string> fetched_urls() const {
    std::vector<std::string> out;
    for (const auto& r : pms.requests())
      if (r.path == kTranscode) out.push_back(r.param("url"));
    return out;
  }
  // Names of the files directly in the cache folder. A folder that is missing, or is a plain file,
  // sets the error code and gives an empty list. Sorting makes the result independent of the
  // directory's own order.
  std::vector<std::string> cached_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(tmp.file("cache/images"), ec), end; !ec && it != end; it.increment(ec))
      out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string header(const web::Response& res, const std::string& name) {
    return web::header_value(res.headers, name);
  }
  // The hash a request should have, computed outside the route. Fields left out keep their
  // defaults, as they do for a query that omits them.
  static std::string hash_of(images::ImageRequest request) { return images::image_hash("test-uuid", request); }
};

// One request of a case: its query, whether a guest sends it, and whether
// it carries "Cache-Control: no-cache".
struct Ask {
  // The cases fill these by position: a query alone is a plain request of the administrator, one
  // "true" makes it a guest's, and a second adds the no-cache header.
  std::string query;
  bool guest = false;
  bool no_cache = false;
};

// The two counts cover all asks of the case together: fetches adds up over them, and cached_files
// is what lies in the folder after the last one.
struct ProxyCase {
  std::string name;
  std::vector<Ask> asks;
  bool cache_images = true;
  std::size_t fetches;
  std::size_t cached_files;
  std::string first_url_part;  // the transcoder's "url" of the first fetch holds this
};

TEST_F(ImageRoutesTest, WhatTheProxyFetchesAndKeeps) {
  // A guest's misses are fetched with his own server token.
  add_user(kGuest, "friend_one");
  set_user(kGuest, {{"server_token", kFriendToken}});
  // The expected url parts end in "?", which pins the end of the path:
  // "/library/metadata/100/thumb?" would not be found if the time stamp 1111 were still sent.
  // Where a number must stay, as in a playlist's composite, it stands before the "?".
  const std::vector<ProxyCase> cases = {
      {"a rating key with fallback art fetches the item's art",
       {{"rating_key=153037&fallback=art"}},
       true,
       1,
       1,
       "/library/metadata/153037/art?"},
      {"a rating key with fallback poster fetches its thumb",
       {{"rating_key=153037&fallback=poster"}},
       true,
       1,
       1,
       "/library/metadata/153037/thumb?"},
      {"two time stamps of one path share one cache file",
       {{"img=/library/metadata/100/thumb/1111"}, {"img=/library/metadata/100/thumb/2222"}},
       true,
       1,
       1,
       "/library/metadata/100/thumb?"},
      {"a preview thumbnail is never cached",
       {{"img=/library/parts/5/indexes/sd/1000"}, {"img=/library/parts/5/indexes/sd/1000"}},
       true,
       2,
       0,
       "/library/parts/5/indexes?"},
      {"with the cache off every request is fetched",
       {{"img=/library/metadata/100/thumb/1"}, {"img=/library/metadata/100/thumb/1"}},
       false,
       2,
       0,
       "/library/metadata/100/thumb?"},
      {"a guest's no-cache request comes from his cache",
       {{"img=/library/metadata/101/thumb/1", true},
        {"img=/library/metadata/101/thumb/1", true, true},
        {"img=/library/metadata/101/thumb/1&refresh=1", true}},
       true,
       1,
       1,
       "/library/metadata/101/thumb?"},
      {"the administrator's copy is not the guest's: he fetches his own",
       {{"img=/library/metadata/101/thumb/1"}, {"img=/library/metadata/101/thumb/1", true}},
       true,
       2,
       2,
       "/library/metadata/101/thumb?"},
      {"the administrator's no-cache request is fetched again",
       {{"img=/library/metadata/101/thumb/1"}, {"img=/library/metadata/101/thumb/1", false, true}},
       true,
       2,
       1,
       "/library/metadata/101/thumb?"},
      {"a playlist's composite keeps its last number",
       {{"img=/playlists/600/composite/1700000000"}, {"img=/playlists/600/composite/1700000001"}},
       true,
       2,
       2,
       "/playlists/600/composite/1700000000?"},
      {"a collection's composite keeps all six parts",
       {{"img=/library/collections/500/composite/1700000000/x"}},
       true,
       1,
       1,
       "/library/collections/500/thumb/1700000000?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Several cases ask for the same path, such as metadata 101. Without emptying the folder and
    // resetting the cache, a copy left by one case would be a hit in the next and lower its fetch
    // count.
    fs::remove_all(tmp.file("cache/images"), ec);
    web::routes::image_cache::reset();
    pms.clear_requests();
    CONFIG->set_setting("CACHE_IMAGES", c.cache_images ? 1 : 0);
    for (const auto& ask : c.asks) {
      const auto res = proxy(ask.query, ask.guest ? std::optional(guest_login()) : std::nullopt,
                             ask.no_cache ? web::Headers{{"Cache-Control", "no-cache"}} : web::Headers{});
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "fetched-image") << ask.query;
      // 30 days in seconds, 30 * 86400. Fetched and cached answers carry the same value.
      EXPECT_EQ(header(res, "Cache-Control"), "max-age=2592000");
    }
    EXPECT_EQ(fetches(), c.fetches);
    EXPECT_EQ(cached_files().size(), c.cached_files);
    const auto urls = fetched_urls();
    // Stops here when nothing was fetched, as front() needs an element.
    ASSERT_FALSE(urls.empty());
    EXPECT_NE(urls.front().find(c.first_url_part), std::string::npos) << urls.front();
  }
}

TEST_F(ImageRoutesTest, TheCacheFileIsNamedByTheRequestsHash) {
  ASSERT_EQ(proxy("img=/library/metadata/100/thumb/1690000000&width=300&height=450&fallback=poster").body,
            "fetched-image");
  // The query gives no rating key and its path ends in a time stamp. The hash is still that of the
  // shortened path with rating key 100, so both are worked out from the path before hashing.
  const std::string hash = hash_of(
      {.img = "/library/metadata/100/thumb", .rating_key = "100", .width = 300, .height = 450, .fallback = "poster"});
  EXPECT_EQ(cached_files(), std::vector<std::string>{hash + ".png"});
}

TEST_F(ImageRoutesTest, AHitTouchesNeitherTheDatabaseNorTheMediaServer) {
  ASSERT_EQ(proxy("img=/library/metadata/100/thumb/1").body, "fetched-image");
  pms.clear_requests();
  // From here on, opening the database fails. A hit must therefore find its file from the query
  // alone; a lookup on the way would change the answer.
  database::set_open_fault([](const std::string&) { return 14; });  // SQLITE_CANTOPEN
  const auto res = proxy("img=/library/metadata/100/thumb/1");
  EXPECT_EQ(res.body, "fetched-image");
  EXPECT_EQ(res.content_type, "image/png");
  EXPECT_EQ(pms.request_count(), 0u);
}

TEST_F(ImageRoutesTest, AJpegHitIsSentAsJpeg) {
  serve_images("jpeg-from-server", "image/jpeg");
  EXPECT_EQ(proxy("img=/library/metadata/100/thumb/1&img_format=jpg").content_type, "image/jpeg");
  // The fetch count stays at 1, so the type of this answer is not the media server's: it must come
  // from the copy or from the format asked for.
  const auto hit = proxy("img=/library/metadata/100/thumb/1&img_format=jpg");
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(hit.body, "jpeg-from-server");
  EXPECT_EQ(hit.content_type, "image/jpeg");
  ASSERT_EQ(cached_files().size(), 1u);
  EXPECT_TRUE(cached_files()[0].ends_with(".jpg"));
  // Another format falls back to png.
  EXPECT_EQ(proxy("img=/library/metadata/100/thumb/1&img_format=gif").body, "jpeg-from-server");
  // The unsupported format makes a copy of its own beside the .jpg, although the fake server sends
  // the same bytes for both.
  EXPECT_EQ(cached_files().size(), 2u);
}

TEST_F(ImageRoutesTest, FailuresAnswerTheFallbackUncached) {
  pms.on("GET", kTranscode, FakeResponse{500, "broken", "text/plain", {}, {}});
  auto res = proxy("img=/library/metadata/100/thumb/1&fallback=poster");
  EXPECT_EQ(res.body, "default-poster");
  EXPECT_EQ(res.content_type, "image/png");
  EXPECT_EQ(header(res, "Cache-Control"), "max-age=0,no-cache,no-store");
  EXPECT_TRUE(logged("WARNING", "Failed to get image /library/metadata/100/thumb, falling back to poster."));

  // Another path as the fallback is tried once, itself without a fallback.
  pms.clear_requests();
  res = proxy("img=/library/metadata/100/thumb/1&fallback=/library/metadata/200/thumb/5");
  EXPECT_EQ(res.body, "");
  // One fetch for the image and one for its fallback. The fallback fails as well, and the answer
  // is then empty instead of a further attempt.
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(header(res, "Cache-Control"), "max-age=0,no-cache,no-store");
  const auto urls = fetched_urls();
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_NE(urls[1].find("/library/metadata/200/thumb?"), std::string::npos) << urls[1];

  // Nothing to fetch: a default image key, else nothing.
  EXPECT_EQ(proxy("fallback=art").body, "default-art");
  // With neither an image, a rating key nor a fallback, the answer is an empty body and a warning
  // in the log.
  EXPECT_EQ(proxy("").body, "");
  EXPECT_TRUE(logged("WARNING", "No image input received."));
}

TEST_F(ImageRoutesTest, ACacheCopyThatCannotBeWrittenAnswersTheFallback) {
  // A plain file at this path keeps the cache folder from being created, so storing the copy
  // fails.
  write_file(tmp.file("cache/images"), "a file where the folder should be");
  const auto res = proxy("img=/library/metadata/100/thumb/1&fallback=poster");
  // The fetch itself took place, so the default image below results from the failed write; the
  // fetched bytes are not passed on.
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(res.body, "default-poster");
  EXPECT_EQ(header(res, "Cache-Control"), "max-age=0,no-cache,no-store");
}

TEST_F(ImageRoutesTest, ThemeImagesStayInsideTheirFolder) {
  auto res = proxy("img=interfaces/default/images/logo.svg");
  EXPECT_EQ(res.body, "<svg/>");
  EXPECT_EQ(res.content_type, "image/svg+xml");
  res = proxy("img=interfaces/default/images/photo.jpg");
  EXPECT_EQ(res.content_type, "image/jpeg");
  // Both paths end at data/secret.png: "images/../images" in the second leads back to the same
  // folder before the climb starts. Refusal shows as status 200 with an empty body, not as an
  // error status.
  for (const char* escape : {"img=interfaces/default/images/../../../secret.png",
                             "img=interfaces/default/images/../images/../../../secret.png"}) {
    res = proxy(escape);
    EXPECT_EQ(res.status, 200) << escape;
    EXPECT_EQ(res.body, "") << escape;
  }
  // Covers all the requests above: theme images are read from disk, and a refused path is not
  // passed on to the media server either.
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(ImageRoutesTest, BadRatingKeysAreRefused) {
  EXPECT_EQ(proxy("rating_key=12;drop").status, 400);
  // "%2F" decodes to a slash, so the key reads "1/../2" and would alter the path built from it.
  // The key is checked after decoding, and the 400 comes before any fetch.
  const auto [status, response] = api("pms_image_proxy", "rating_key=1%2F..%2F2");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(fetches(), 0u);
}

TEST_F(ImageRoutesTest, ReturnHashStoresOnlyMediaServerImages) {
  const auto [status, response] = api("pms_image_proxy", "img=/library/metadata/100/thumb/1&return_hash=true");
  ASSERT_EQ(status, 200);
  const std::string hash = json::str(response["data"], "img_hash");
  // The stored request bears the same hash as a cached copy of it would, with the time stamp
  // already gone. That lets the public route find both from one name.
  EXPECT_EQ(hash, hash_of({.img = "/library/metadata/100/thumb", .rating_key = "100"}));
  EXPECT_EQ(json::str(DataFactory().get_hash_image_info(hash), "img"), "/library/metadata/100/thumb");
  EXPECT_EQ(fetches(), 0u);

  // An address outside the media server still gets a hash of 64 characters, but no row is stored
  // for it, so the public route has nothing to look up and answers empty.
  const auto outside = api("pms_image_proxy", "img=https%3A%2F%2Fexample.org%2Fa.png&return_hash=1");
  ASSERT_EQ(outside.first, 200);
  const std::string outside_hash = json::str(outside.second["data"], "img_hash");
  EXPECT_EQ(outside_hash.size(), 64u);
  EXPECT_EQ(DataFactory().get_hash_image_info(outside_hash), Json::object());
  EXPECT_EQ(call("image/" + outside_hash).body, "");
  // Neither form of the call has reached the media server so far: asking for a hash does not fetch
  // the image.
  EXPECT_EQ(pms.request_count(), 0u);

  // "false" through the API is off: the image itself comes back.
  const auto image = call("api/v2", std::string("cmd=pms_image_proxy&apikey=") + kKey +
                                        "&img=/library/metadata/100/thumb/1&return_hash=false");
  EXPECT_EQ(image.body, "fetched-image");
}

TEST_F(ImageRoutesTest, ThePublicRouteServesDefaultsThemeFilesAndStoredRequests) {
  // The default images must answer while the database cannot be opened, with and without the
  // extension in their name.
  database::set_open_fault([](const std::string&) { return 14; });
  for (const char* path : {"image/poster", "image/poster.png"}) {
    const auto res = call(path);
    EXPECT_EQ(res.body, "default-poster") << path;
    EXPECT_EQ(res.content_type, "image/png");
  }
  // Lifted before the remaining paths, so that their empty answers do not come from a failing
  // database.
  database::set_open_fault(nullptr);
  auto res = call("image/images/photo.jpg");
  EXPECT_EQ(res.body, "jpeg-bytes");
  EXPECT_EQ(res.content_type, "image/jpeg");
  // One hour for a theme file here, against 30 days for an image fetched by the proxy.
  EXPECT_EQ(header(res, "Cache-Control"), "max-age=3600");
  EXPECT_EQ(call("image/images/missing.png").body, "");
  EXPECT_EQ(call("image/images/../../../secret.png").body, "");
  EXPECT_EQ(call("image").body, "");
  // Has the length of a hash, but no request is stored under it, so the answer is empty and
  // nothing is fetched.
  EXPECT_EQ(call("image/" + std::string(64, 'a')).body, "");
  EXPECT_EQ(pms.request_count(), 0u);
}

TEST_F(ImageRoutesTest, ThePublicRouteRefetchesOnlyAfterAnHour) {
  // Stores the request with its size and fallback and fetches nothing; the copy appears only with
  // the first call of the public route below.
  const auto [status, response] =
      api("pms_image_proxy", "rating_key=100&fallback=poster&width=300&height=450&return_hash=1");
  ASSERT_EQ(status, 200);
  const std::string hash = json::str(response["data"], "img_hash");
  ASSERT_EQ(hash.size(), 64u);

  // The extension is not part of the hash: the route finds the stored request with it here and
  // without it at the end.
  auto res = call("image/" + hash + ".png");
  EXPECT_EQ(res.body, "fetched-image");
  EXPECT_EQ(fetches(), 1u);
  ASSERT_EQ(cached_files(), std::vector<std::string>{hash + ".png"});
  const fs::path copy = tmp.file("cache/images/" + hash + ".png");

  // Sets the file's time back from the program's own clock, so an hour passes without waiting.
  // from_sys is needed because file times may count from another epoch than system time.
  const auto age_copy = [&](std::chrono::seconds age) {
    const auto when = fs::file_time_type::clock::from_sys(clock::wall_now() - age);
    fs::last_write_time(copy, when);
  };
  // From now on a new fetch changes the body, so the text alone tells a cached answer from a
  // renewed one.
  serve_images("renewed-image", "image/png");
  // One second short of the hour of 3600 seconds, the copy is still served; at 3601 below it is
  // fetched again. The exact limit is left open.
  age_copy(3599s);
  res = call("image/" + hash + ".png");
  EXPECT_EQ(res.body, "fetched-image");
  EXPECT_EQ(fetches(), 1u);

  age_copy(3601s);
  res = call("image/" + hash + ".png");
  EXPECT_EQ(res.body, "renewed-image");
  EXPECT_EQ(fetches(), 2u);
  EXPECT_NE(fetched_urls().back().find("/library/metadata/100/thumb"), std::string::npos);
  // The fresh copy replaced the old one.
  res = call("image/" + hash);
  // The renewed copy has a new file time, so its hour starts over and the fetch count stays at 2.
  EXPECT_EQ(res.body, "renewed-image");
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(ImageRoutesTest, TheCacheStaysWithinItsCapOldestFirst) {
  CONFIG->set_setting("CACHE_IMAGES_SIZEMB", 1);
  const std::uint64_t cap = 1024 * 1024;
  serve_images(std::string(300 * 1024, 'x'), "image/png");
  const auto img = [](int n) { return "img=/library/metadata/" + std::to_string(n) + "/thumb/1"; };
  // The name under which image n is cached for the administrator, so the test can tell which
  // images were evicted and not just how many.
  const auto file_of = [&](int n) {
    return hash_of({.img = "/library/metadata/" + std::to_string(n) + "/thumb", .rating_key = std::to_string(n)}) +
           ".png";
  };
  // Adds up the sizes on disk, independent of the cache's own running total, which is compared
  // with it after each image.
  const auto folder_bytes = [&] {
    std::uint64_t total = 0;
    for (const auto& name : cached_files()) total += fs::file_size(tmp.file("cache/images/" + name));
    return total;
  };
  for (int n = 1; n <= 6; ++n) {
    // Eviction goes by age, so the clock moves between requests and no two images are asked for at
    // the same moment.
    manual_clock->advance(1s);
    ASSERT_EQ(proxy(img(n)).body.size(), 300u * 1024);
    // Checked after each image and not just at the end: the cap has to hold as soon as a request
    // has been answered.
    EXPECT_LE(folder_bytes(), cap) << "after image " << n;
    EXPECT_EQ(web::routes::image_cache::counted_size(), folder_bytes());
  }
  // 300 KB each: from the fourth on, every write passes the cap and takes the
  // oldest copy out (an eviction leaves at most 90 % of the cap).
  EXPECT_EQ(cached_files().size(), 3u);
  for (int gone : {1, 2, 3}) EXPECT_FALSE(fs::exists(tmp.file("cache/images/" + file_of(gone)))) << gone;
  for (int kept : {4, 5, 6}) EXPECT_TRUE(fs::exists(tmp.file("cache/images/" + file_of(kept)))) << kept;

  // An evicted image is fetched again.
  pms.clear_requests();
  manual_clock->advance(1s);
  ASSERT_EQ(proxy(img(1)).body.size(), 300u * 1024);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_LE(folder_bytes(), cap);
  // The folder was full again, and the new copy must not be the one taken out to make room for
  // itself.
  EXPECT_TRUE(fs::exists(tmp.file("cache/images/" + file_of(1))));
}

TEST_F(ImageRoutesTest, TheCacheSizeIsCountedFromTheFolderOnce) {
  // This file was not written by the cache, so its size can only be known by reading the folder.
  // SetUp reset the count, and the first request then has to find these bytes: 1000 plus 13 for
  // its own copy.
  write_file(tmp.file("cache/images/old.png"), std::string(1000, 'o'));
  ASSERT_EQ(proxy("img=/library/metadata/100/thumb/1").body, "fetched-image");
  EXPECT_EQ(web::routes::image_cache::counted_size(), 1000u + std::string("fetched-image").size());
}

// The guest shares section 1; the episode 202 lies in the hidden section 2.
// Over every way an image reaches him (the proxy, its rating-key form, a
// fallback path, his refresh, a stored hash, the public route), the media
// server is asked with his own token, and no copy fetched with the owner's
// token is handed to him.
TEST_F(ImageRoutesTest, AGuestsImagesAreFetchedWithHisOwnTokenOnly) {
  add_guest_world();
  set_user(kGuest, {{"server_token", kFriendToken}, {"shared_libraries", "1"}});
  // The token of each transcoder request, in order of arrival. The list is not cleared between
  // cases, so they compare its length before and after.
  const auto transcoder_tokens = [&] {
    std::vector<std::string> out;
    for (const auto& r : pms.requests())
      if (r.path == kTranscode) out.push_back(r.token());
    return out;
  };
  // Number of stored requests, read from the database each time; it must not change when the guest
  // asks for a hash.
  const auto hashes = [] {
    return MonitorDatabase().select_single("SELECT COUNT(*) AS n FROM image_hash_lookup")["n"].get<std::int64_t>();
  };
  serve_images("owner-copy", "image/png");
  // The administrator's pages fetched and cached the hidden item's poster.
  ASSERT_EQ(proxy("img=/library/metadata/202/thumb/1").body, "owner-copy");
  ASSERT_EQ(transcoder_tokens(), std::vector<std::string>{kOwnerToken});
  const std::size_t hashes_before = static_cast<std::size_t>(hashes());

  // Here fetches counts only the requests of this one ask, unlike in ProxyCase, where it covers a
  // whole case.
  struct Ask {
    std::string name;
    std::string query;
    web::Headers headers;
    std::size_t fetches;  // new transcoder requests, each with the guest's token
  };
  // The order matters: the second and third asks expect no fetch because the first left the guest
  // a copy of his own. The folder is not emptied in between, and the owner's copy stays in it
  // throughout.
  const std::vector<Ask> asks = {
      {"the owner's copy is not served to him", "img=/library/metadata/202/thumb/1", {}, 1},
      {"his own copy serves him again", "img=/library/metadata/202/thumb/1", {}, 0},
      {"his refresh is served from his copy",
       "img=/library/metadata/202/thumb/1&refresh=1",
       {{"Cache-Control", "no-cache"}},
       0},
      {"the rating-key form", "rating_key=202&fallback=art", {}, 1},
      {"a fallback path, after the first fails",
       "img=/library/metadata/203/thumb/1&fallback=/library/metadata/202/art",
       {},
       2},
  };
  // The transcoder now sends another text, so a body of "owner-copy" in the loop would mean that
  // the guest was given the administrator's file.
  serve_images("guest-copy", "image/png");
  for (const auto& ask : asks) {
    SCOPED_TRACE(ask.name);
    // From this ask on, the transcoder answers by url: item 203 fails and everything else
    // succeeds. That makes two fetches, the failed image and then the fallback, and both must
    // carry the guest's token.
    if (ask.name.starts_with("a fallback"))
      pms.on("GET", kTranscode, [](const RecordedRequest& r) {
        return r.param("url").find("/203/") != std::string::npos ? FakeResponse{404, "", "text/plain", {}, {}}
                                                                 : FakeResponse{200, "guest-copy", "image/png", {}, {}};
      });
    const std::size_t before = transcoder_tokens().size();
    const auto res = proxy(ask.query, guest_login(), ask.headers);
    EXPECT_EQ(res.body, "guest-copy");
    const auto tokens = transcoder_tokens();
    EXPECT_EQ(tokens.size() - before, ask.fetches);
    for (std::size_t i = before; i < tokens.size(); ++i) EXPECT_EQ(tokens[i], kFriendToken) << i;
  }

  // He cannot store a request that the public route would fetch with the
  // owner's token for anyone.
  const auto stored = proxy("img=/library/metadata/202/thumb/1&return_hash=1", guest_login());
  EXPECT_EQ(stored.status, 403);
  // The refusal must not give the hash away either, and the row count below shows that nothing was
  // stored before the 403.
  EXPECT_EQ(stored.body.find("img_hash"), std::string::npos);
  EXPECT_EQ(static_cast<std::size_t>(hashes()), hashes_before);
  // The administrator's cached copy bears this very name. The public route still answers empty,
  // because without a stored request it serves neither that file nor a new fetch.
  const std::string would_be = hash_of({.img = "/library/metadata/202/thumb", .rating_key = "202"});
  const std::size_t before = transcoder_tokens().size();
  EXPECT_EQ(call("image/" + would_be + ".png").body, "");
  EXPECT_EQ(transcoder_tokens().size(), before);
  // The owner's copy is where it was, apart from his.
  EXPECT_EQ(proxy("img=/library/metadata/202/thumb/1").body, "owner-copy");
}

}  // namespace
}  // namespace vornix::test
