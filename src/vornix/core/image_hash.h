// Image requests and their hashes. An image request (an image path of the
// media server with size and effects) is named by its hash everywhere: the
// image lookup tables, the image proxy's cache files and self-hosted links.
// Every component that stores or looks up an image request normalises it and
// hashes it here, so that the same request always gets the same name.
//
// Thread safety: pure functions.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace vornix::images {

struct ImageRequest {
  std::string img{};         // media server path, e.g. "/library/metadata/42/thumb/1690000000"
  std::string rating_key{};  // as text; empty when none
  int width = 750;
  int height = 1000;
  int opacity = 100;
  std::string background = "000000";
  int blur = 0;
  std::string fallback{};  // "poster", "art", "cover", ...
};

// With a rating key and no path, the item's art (a fallback beginning "art")
// or thumb path; a path under "/library/metadata" loses everything after its
// fifth "/"-part (a trailing version) and its fourth part becomes the rating
// key. A request with neither path nor key is left as it is.
void normalise(ImageRequest& request);

// 64 lower-case hexadecimal digits: the SHA-256 of the installation's id,
// path, rating key, width, height, opacity, background, blur and fallback,
// joined with ".". The request is hashed as given (normalise first).
std::string image_hash(const std::string& pms_uuid, const ImageRequest& request);

// The request as the columns of its image_hash_lookup row, every column but
// `img_hash`: img, rating_key, width, height, opacity, background, blur and
// fallback.
nlohmann::ordered_json lookup_columns(const ImageRequest& request);

}  // namespace vornix::images
