// The image proxy and the public image route: posters, artwork and user
// pictures fetched from the media server's image transcoder at the asked
// size and effects, kept in a bounded cache of files
// (CACHE_DIR/images/<hash>.<png|jpg>), with a default image or a fallback
// path when the media server cannot deliver.
//
// Thread safety: every function may run on many web workers at once. The
// cache's size is counted once from its folder and then kept in memory under
// one lock, which also orders the writes and evictions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/web/webserve.h"

namespace vornix::web::routes {

// Cache lifetimes the proxy sends: 30 days for an image, an hour for the
// public route, and none at all for a default or fallback answer.
inline constexpr const char* kImageCacheControl = "max-age=2592000";
inline constexpr const char* kPublicImageCacheControl = "max-age=3600";
inline constexpr const char* kNoCacheControl = "max-age=0,no-cache,no-store";
// The public route serves its cached copy while it is younger than this.
inline constexpr std::int64_t kPublicImageMaxAge = 3600;

// The proxy of one image request (the API command `pms_image_proxy`): the
// request's values by name (img, rating_key, width, height, opacity,
// background, blur, img_format, fallback, refresh, clip, return_hash).
// Answers the image bytes with their type, {"img_hash"} with return_hash, or
// an empty body. HttpError(400) for a rating key that is not all digits.
Reply real_pms_image_proxy(const Json& kwargs);

// The public image route `image` (no login): the path segments name a
// self-hosted image hash (with any extension), a default image, or
// "images/<file>" of the theme. The newsletter page serves its images
// through it.
Reply public_image(const Call& call);

// The image route rows: pms_image_proxy (any login) and image (public).
std::vector<Route> image_routes();

// The API-only command pms_image_proxy's help text.
std::string image_proxy_help();

namespace image_cache {

// CACHE_DIR + "/images".
std::string folder();
// The cap in bytes: CACHE_IMAGES_SIZEMB MiB (1024 when below 1).
std::uint64_t cap_bytes();
// Writes `bytes` as `name` in the folder (created when missing), replacing
// an older copy by an atomic rename; its time is the program clock's, its
// fetch time. When the folder then holds more than the cap, the oldest
// copies go until it holds at most 90 % of it. False, nothing left behind,
// when the file cannot be written.
bool store(const std::string& name, std::string_view bytes);
// Forgets the counted size: the next store counts the folder again (after
// the folder was emptied or removed).
void reset();
// The size kept in memory; nothing before the first count.
std::optional<std::uint64_t> counted_size();

}  // namespace image_cache

}  // namespace vornix::web::routes
