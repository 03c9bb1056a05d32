/*
 * Pins how an image request is brought to a standard form and then hashed. Normalising edits the
 * request in place, and the hash test starts from a request already in that form.
 */
#include "vornix/core/image_hash.h"

#include <gtest/gtest.h>

namespace images = vornix::images;

TEST(ImageRequest, NormalisesPathAndKey) {
  struct Case {
    images::ImageRequest in;
    std::string img;
    std::string rating_key;
  } cases[] = {
      {{.rating_key = "7", .fallback = "art-full"}, "/library/metadata/7/art", "7"},
      {{.rating_key = "7", .fallback = "poster"}, "/library/metadata/7/thumb", "7"},
      {{.img = "/library/metadata/12/thumb/1690000000", .rating_key = "99"}, "/library/metadata/12/thumb", "12"},
      {{.img = "/library/metadata/12/thumb"}, "/library/metadata/12/thumb", "12"},
      {{.img = "/photo/:/transcode?url=x"}, "/photo/:/transcode?url=x", ""},
      {{}, "", ""},
  };
  for (auto& c : cases) {
    // A key found in the path wins over the given one: metadata/12 replaces "99". Without a path,
    // one is built from the key, and art-full selects /art.
    images::normalise(c.in);
    EXPECT_EQ(c.in.img, c.img);
    EXPECT_EQ(c.in.rating_key, c.rating_key);
  }
}

TEST(ImageRequest, HashCoversEveryValueIncludingTheFallback) {
  // The numbers in the hashed text are not set here, so changing their defaults changes the
  // digest.
  images::ImageRequest r{.img = "/library/metadata/7/art", .rating_key = "7", .fallback = "art-full"};
  // sha256 of "u./library/metadata/7/art.7.750.1000.100.000000.0.art-full", worked out by hand.
  EXPECT_EQ(images::image_hash("u", r), "616d5d8f4179ab85421680c81e09312eb17022e73747bcc14f0f5cffd3ead7b7");
  auto other = r;
  other.fallback = "art";
  EXPECT_NE(images::image_hash("u", other), images::image_hash("u", r));
  EXPECT_NE(images::image_hash("v", r), images::image_hash("u", r));
}
