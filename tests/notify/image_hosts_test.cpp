// The Imgur and Cloudinary clients against the recording fake.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "hosting_test_bed.h"
#include "vornix/core/helpers.h"
#include "vornix/core/state.h"

namespace vornix::test {
namespace {

// Checks the image host helpers by three things: what they return, the requests the fake recorded
// and the lines they logged. A test first stores the service's settings, then registers the fake's
// answers, then calls the helper. The Imgur path hands the delete hash of an upload on to the
// deletion, while Cloudinary images are found again by names and tags built from the rating key.
// Requests and log lines pile up within a test, so indexes and counts refer to everything since
// the start or the last clear_requests().
constexpr const char* kClientId = "imgur-client-9876";
// The lengths are given because the second piece starts with a zero byte: built from the bare
// literal it would be empty. The 8 and 9 bytes make 17, and the zero shows that the upload treats
// the image as binary.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\1\2 bytes", 9);

class ImageHostsTest : public HostingTestBed {
 protected:
  // VERBOSE is a global, so a test that turned it on must not leave it on for the next one.
  void TearDown() override {
    VERBOSE = false;
    HostingTestBed::TearDown();
  }
};

TEST_F(ImageHostsTest, ServiceFollowsTheUploadSetting) {
  struct Case {
    int setting;
    const char* without_self;
    const char* with_self;
  };
  // Setting 2 names a service only when the caller passes true, so a caller that cannot use
  // self-hosted images gets "" for it. 0 and the unknown value 4 give "" either way.
  const Case cases[] = {
      {0, "", ""}, {1, "imgur", "imgur"}, {2, "", "self-hosted"}, {3, "cloudinary", "cloudinary"}, {4, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    set("NOTIFY_UPLOAD_POSTERS", c.setting);
    EXPECT_EQ(helpers::get_img_service(), c.without_self);
    EXPECT_EQ(helpers::get_img_service(true), c.with_self);
  }
}

TEST_F(ImageHostsTest, ImgurUploadAndDeletion) {
  set("IMGUR_CLIENT_ID", kClientId);
  fake.on("POST", "/3/image",
          FakeResponse{200, R"({"data": {"link": "http://i.imgur.example/abc.png", "deletehash": "DH 1/x"}})",
                       "application/json"});
  fake.on("DELETE", "/3/image/{}", FakeResponse{200, R"({"success": true})", "application/json"});

  const auto [link, delete_hash] = helpers::upload_to_imgur(kPng, "Some Title \xc3\xa9", "153037", "poster");
  // The service answered with an http link; the helper hands it out as https.
  EXPECT_EQ(link, "https://i.imgur.example/abc.png");
  // The hash comes back unescaped, with its space and slash, because the escaping belongs to the
  // deletion address.
  EXPECT_EQ(delete_hash, "DH 1/x");
  ASSERT_EQ(fake.request_count(), 1u);
  const auto upload = fake.requests()[0];
  EXPECT_EQ(upload.header("Authorization"), std::string("Client-ID ") + kClientId);
  const Fields form = form_fields(upload.body);
  // This upload is a form field, so the binary image travels as base64 text.
  EXPECT_EQ(field(form, "image"), helpers::base64str(kPng));
  EXPECT_EQ(field(form, "title"), "Some Title \xc3\xa9");
  // The file name is the rating key plus the extension: "153037" becomes "153037.png".
  EXPECT_EQ(field(form, "name"), "153037.png");
  EXPECT_EQ(field(form, "type"), "png");
  EXPECT_TRUE(logged("DEBUG", "Kestrune Helpers :: Image 'Some Title \xc3\xa9' (poster) uploaded to Imgur."));

  EXPECT_TRUE(helpers::delete_from_imgur(delete_hash, "Some Title", "poster"));
  ASSERT_EQ(fake.request_count(), 2u);
  const auto deletion = fake.requests()[1];
  EXPECT_EQ(deletion.method, "DELETE");
  // "DH 1/x" becomes DH%201%2Fx. Left as it is, the slash would begin another path segment and
  // name a different resource.
  EXPECT_EQ(deletion.target, "/3/image/DH%201%2Fx");
  EXPECT_EQ(deletion.header("Authorization"), std::string("Client-ID ") + kClientId);
  EXPECT_TRUE(logged("DEBUG", "Kestrune Helpers :: Image 'Some Title' (poster) deleted from Imgur."));
}

// The test sets no client id and relies on the bed leaving that setting empty.
TEST_F(ImageHostsTest, ImgurWithoutClientIdSendsNothing) {
  // A failed upload gives a pair of empty strings, so callers test the link for emptiness.
  EXPECT_EQ(helpers::upload_to_imgur(kPng, "T", "1", "poster"), (std::pair<std::string, std::string>{}));
  EXPECT_FALSE(helpers::delete_from_imgur("abc", "T", "poster"));
  // The client id is checked before the network is used, even though no route is registered here
  // that could answer.
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(logged(
      "ERROR", "Kestrune Helpers :: Cannot upload image to Imgur. No Imgur client id specified in the settings."));
  EXPECT_TRUE(logged(
      "ERROR", "Kestrune Helpers :: Cannot delete image from Imgur. No Imgur client id specified in the settings."));
}

TEST_F(ImageHostsTest, ImgurRefusalIsLoggedWithTheClientIdMasked) {
  VERBOSE = true;
  set("IMGUR_CLIENT_ID", kClientId);
  // The refusal quotes the client id back, which is how it could reach the log through the logged
  // response.
  fake.on("POST", "/3/image", FakeResponse{400, std::string("Invalid client id ") + kClientId, "text/plain"});
  fake.on("DELETE", "/3/image/{}", FakeResponse{500, "down", "text/plain"});

  // The result equals that of a missing client id; the log is what tells the two cases apart.
  EXPECT_EQ(helpers::upload_to_imgur(kPng, "T", "1", "poster"), (std::pair<std::string, std::string>{}));
  EXPECT_FALSE(helpers::delete_from_imgur("abc", "T", "poster"));
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Helpers :: Unable to upload image 'T' (poster) to Imgur: Request raised a HTTP error: "
                     "[400] Bad Request (local client error)."))
      << log_text();
  EXPECT_TRUE(logged("DEBUG", "Kestrune Helpers :: Request response: Invalid client id ****************"))
      << log_text();
  // The wording follows the status class: 400 above is called a local client error, 500 a remote
  // server error.
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Helpers :: Unable to delete image 'T' (poster) from Imgur: Request raised a HTTP "
                     "error: [500] Internal Server Error (remote server error)."));
  // Searches the whole log, so it covers the deletion too, whose request carried the id in its
  // header.
  EXPECT_EQ(log_text().find(kClientId), std::string::npos);
}

TEST_F(ImageHostsTest, CloudinaryUploadIsSignedWithTagsAndContext) {
  use_cloudinary();
  fake.on("POST", "/v1_1/cloudy/image/upload",
          FakeResponse{200, R"({"url": "http://res.example/cloudy/poster_153037.png"})", "application/json"});
  // The title holds both characters that have a meaning in the context field: | separates entries
  // and = separates a name from its value.
  const std::string title = "Tom | Jerry = Friends";
  EXPECT_EQ(helpers::upload_to_cloudinary(kPng, title, "153037", "poster"),
            "http://res.example/cloudy/poster_153037.png");
  ASSERT_EQ(fake.request_count(), 1u);
  const auto upload = fake.requests()[0];
  // Unlike the Imgur form, this upload is multipart, so its fields are read from the parts.
  const Fields fields = part_fields(upload);
  // Kind and rating key make the name. The delivery addresses are built from the same pair, so a
  // change here has to be made there too.
  EXPECT_EQ(field(fields, "public_id"), "poster_153037");
  // Deletion works by tag: the first tag finds all uploads and the last finds those of one item,
  // so both must be present.
  EXPECT_EQ(field(fields, "tags"), "kestrune,poster,153037");
  // The separators inside the title are escaped with a backslash; without that, "Tom | Jerry =
  // Friends" would read as two entries.
  EXPECT_EQ(field(fields, "context"), "title=Tom \\| Jerry \\= Friends|rating_key=153037|fallback=poster");
  EXPECT_EQ(field(fields, "timestamp"), std::to_string(kNow));
  EXPECT_EQ(field(fields, "api_key"), "cloud-key-1234");
  const auto file = std::find_if(upload.parts.begin(), upload.parts.end(), [](auto& p) { return p.name == "file"; });
  // Stops the test here, because dereferencing the end iterator below would be undefined.
  ASSERT_NE(file, upload.parts.end());
  // The file part holds the raw bytes, not base64.
  EXPECT_EQ(file->content, kPng);
  EXPECT_EQ(file->filename, title);

  // The service's check: every parameter but the file, the key and the
  // signature, sorted by name, then the secret.
  std::map<std::string, std::string> signed_params;
  for (const auto& [name, value] : fields)
    if (name != "file" && name != "api_key" && name != "signature") signed_params[name] = value;
  std::string to_sign;
  // The map yields context, public_id, tags, timestamp, joined as name=value with &, and the
  // secret follows the last value with no separator. A field added to the upload enters this text
  // by itself, so the helper has to sign it as well.
  for (const auto& [name, value] : signed_params) to_sign += (to_sign.empty() ? "" : "&") + name + "=" + value;
  EXPECT_EQ(field(fields, "signature"), sha1_hex(to_sign + "cloud-secret-5678"));
  EXPECT_TRUE(logged("DEBUG", "Kestrune Helpers :: Image '" + title + "' (poster) uploaded to Cloudinary."));

  // Registering the route again replaces the earlier answer.
  fake.on("POST", "/v1_1/cloudy/image/upload", FakeResponse{401, R"({"error": {"message": "bad"}})"});
  EXPECT_EQ(helpers::upload_to_cloudinary(kPng, "T", "1", "art"), "");
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Helpers :: Unable to upload image 'T' (art) to Cloudinary: Request raised a HTTP error: "
                     "[401] Unauthorized (local client error)."));
}

TEST_F(ImageHostsTest, CloudinaryDeliveryUrlsCarryOnlyTheChangedOptions) {
  use_cloudinary();
  const std::string prefix = fake.url() + "/cloudy/image/upload/";
  // The version is the manual clock's time in seconds, so the expected address is exact.
  const std::string version = "/v" + std::to_string(kNow) + "/";
  struct Case {
    helpers::CloudinaryTransform options;
    std::string transformation;
  };
  // Options left at their default are omitted: width 1000 with height 500 yields h_500 but no w_
  // part. A size brings c_fill with it, f_auto and q_auto are in every case, and the parts are in
  // alphabetical order. Blur is scaled by 100, so 3 becomes e_blur:300.
  const Case cases[] = {
      {{.width = 500, .height = 750, .fallback = "poster"}, "c_fill,f_auto,h_750,q_auto,w_500"},
      {{.fallback = "poster"}, "f_auto,q_auto"},
      {{.width = 1000, .height = 500, .fallback = "poster"}, "c_fill,f_auto,h_500,q_auto"},
      {{.opacity = 40, .fallback = "poster"}, "f_auto,o_40,q_auto"},
      {{.background = "ff8800", .fallback = "poster"}, "b_rgb:ff8800,f_auto,q_auto"},
      {{.blur = 3, .fallback = "poster"}, "e_blur:300,f_auto,q_auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transformation);
    EXPECT_EQ(helpers::cloudinary_transform("153037", c.options),
              prefix + c.transformation + version + "poster_153037.png");
  }
  // A later call is a new address.
  manual_clock->advance(std::chrono::seconds(5));
  EXPECT_EQ(helpers::cloudinary_transform("7", {.fallback = "art"}),
            prefix + "f_auto,q_auto/v" + std::to_string(kNow + 5) + "/art_7.png");
  // The addresses are put together locally; nothing has been sent.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(ImageHostsTest, CloudinaryDeletionFollowsEveryPage) {
  use_cloudinary();
  // Three pages: no cursor leads to c1, c1 to c2, and c2 gets partial = false, which ends the
  // paging.
  fake.on("DELETE", "/v1_1/cloudy/resources/image/tags/kestrune", [](const RecordedRequest& r) {
    const std::string cursor = r.param("next_cursor");
    if (cursor.empty()) return FakeResponse{200, R"({"partial": true, "next_cursor": "c1"})", "application/json"};
    if (cursor == "c1") return FakeResponse{200, R"({"partial": true, "next_cursor": "c2"})", "application/json"};
    return FakeResponse{200, R"({"partial": false})", "application/json"};
  });
  fake.on("DELETE", "/v1_1/cloudy/resources/image/tags/153037", FakeResponse{200, R"({"partial": false})"});

  // With an empty rating key and the flag set, the helper deletes by the tag that all uploads
  // share.
  EXPECT_TRUE(helpers::delete_from_cloudinary("", true));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].param("next_cursor"), "");
  EXPECT_EQ(requests[1].param("next_cursor"), "c1");
  EXPECT_EQ(requests[2].param("next_cursor"), "c2");
  // Deletion identifies itself by Basic credentials of key and secret, where the upload sends a
  // signature.
  EXPECT_EQ(requests[0].header("Authorization"), "Basic " + helpers::base64str("cloud-key-1234:cloud-secret-5678"));
  EXPECT_TRUE(logged("DEBUG", "Kestrune Helpers :: Deleted all images from Cloudinary."));

  fake.clear_requests();
  EXPECT_TRUE(helpers::delete_from_cloudinary("153037"));
  EXPECT_EQ(fake.count("DELETE", "/v1_1/cloudy/resources/image/tags/153037"), 1u);
  EXPECT_EQ(fake.request_count(), 1u);
  EXPECT_TRUE(logged("DEBUG", "Kestrune Helpers :: Deleted images from Cloudinary with rating_key 153037."));

  // Values of another type end the paging instead of the caller.
  fake.clear_requests();
  // "yes" is a string and not the boolean true, and 5 is not a text cursor. The helper ends after
  // this page and still reports success.
  fake.on("DELETE", "/v1_1/cloudy/resources/image/tags/kestrune",
          FakeResponse{200, R"({"partial": "yes", "next_cursor": 5})"});
  EXPECT_TRUE(helpers::delete_from_cloudinary("", true));
  EXPECT_EQ(fake.request_count(), 1u);

  // A failed page stops the deletion and says so.
  fake.on("DELETE", "/v1_1/cloudy/resources/image/tags/153037", FakeResponse{500, "down"});
  EXPECT_FALSE(helpers::delete_from_cloudinary("153037"));
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Helpers :: Unable to delete images from Cloudinary: Request raised a HTTP error: [500] "
                     "Internal Server Error (remote server error)."));
}

TEST_F(ImageHostsTest, CloudinaryWithoutSettingsSendsNothing) {
  // Each of the three settings is required.
  for (int missing = 0; missing < 3; ++missing) {
    SCOPED_TRACE(missing);
    // Pass 0 blanks the cloud name, pass 1 the key and pass 2 the secret, with the other two
    // filled in.
    use_cloudinary(missing == 0 ? "" : "cloudy", missing == 1 ? "" : "k", missing == 2 ? "" : "s");
    EXPECT_EQ(helpers::upload_to_cloudinary(kPng, "T", "1", "poster"), "");
    EXPECT_FALSE(helpers::delete_from_cloudinary("1"));
    EXPECT_EQ(helpers::cloudinary_transform("1", {}), "");
  }
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Helpers :: Cannot upload image to Cloudinary. Cloudinary settings not "
                     "specified in the settings."));
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Helpers :: Cannot delete image from Cloudinary. Cloudinary settings not "
                     "specified in the settings."));
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune Helpers :: Cannot transform image on Cloudinary. Cloudinary settings not "
                     "specified in the settings."));
}

}  // namespace
}  // namespace vornix::test
