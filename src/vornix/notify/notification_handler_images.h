// Hosted images of the notification road: the poster or art of an item,
// uploaded once to the configured image host (Imgur or Cloudinary) and then
// answered from the upload tables, so that a message read away from home can
// show it.
//
// Thread safety: any notification worker may call it; two workers missing
// the same image at once may both upload it, and the later stored row wins.
#pragma once

#include <string>

#include "vornix/core/json.h"

namespace vornix::notification_handler {

struct HostedImageRequest {
  std::string img{};  // media server image path; empty: the item's thumb or art
  std::string rating_key{};
  std::string title{};  // the upload's title
  int width = 1000;
  int height = 1500;
  int opacity = 100;
  std::string background = "000000";
  int blur = 0;
  std::string fallback{};  // "poster", "cover", "art", ...
};

// {img_title, img_url} of the hosted image; both "" without path and rating
// key, with self-hosting or no host configured, and when the image could not
// be fetched or uploaded (nothing is stored then). For Cloudinary the URL is
// the delivery variant of the caller's size and effects.
Json get_img_info(const HostedImageRequest& request);

}  // namespace vornix::notification_handler
