/*
 * Turns a media server image into a URL on the configured host. The request is normalised, reduced
 * to the form that is kept on the host, and looked up by that form in the upload tables. On a miss
 * the image is fetched from the media server, uploaded and recorded. The rows are written after
 * the upload gave a link, so a failed attempt leaves no row and the next call tries again.
 */
#include "vornix/notify/notification_handler_images.h"

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/image_hash.h"
#include "vornix/data/datafactory.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::notification_handler {

namespace {

Json hosted(const Json& title, const Json& url) { return Json{{"img_title", title}, {"img_url", url}}; }

}  // namespace

Json get_img_info(const HostedImageRequest& request) {
  const Json none = hosted("", "");
  if (request.img.empty() && request.rating_key.empty()) return none;
  const std::string service = helpers::get_img_service();
  if (service.empty()) return none;
  const bool cloudinary = service == "cloudinary";

  images::ImageRequest wanted{request.img,     request.rating_key, request.width, request.height,
                              request.opacity, request.background, request.blur,  request.fallback};
  images::normalise(wanted);
  // Cloudinary keeps one master per image and resizes on delivery.
  images::ImageRequest stored = wanted;
  // Size and effects are fixed here so that requests differing only in them find one row. A
  // "poster" wanted at 300x450 and opacity 40 is stored as 1000x1500 at opacity 100, and the
  // transform below takes 300, 450 and 40 from wanted. For Imgur, stored stays equal to wanted, so
  // another size is another upload.
  if (cloudinary) {
    if (wanted.fallback == "cover")
      stored.width = 1000, stored.height = 1000;
    else if (wanted.fallback.starts_with("art"))
      stored.width = 1920, stored.height = 1080;
    else
      stored.width = 1000, stored.height = 1500;
    stored.opacity = 100;
    stored.background = "000000";
    stored.blur = 0;
  }

  DataFactory data;
  Json answer = none;
  const Json rows = data.get_img_info(images::lookup_columns(stored), "", service);
  if (!rows.empty()) {
    // A hit answers with the title stored at upload, which may differ from request.title.
    answer = hosted(rows[0]["img_title"], rows[0]["img_url"]);
  } else {
    auto image = PmsConnect().get_image({.img = stored.img,
                                         .width = std::to_string(stored.width),
                                         .height = std::to_string(stored.height),
                                         .opacity = std::to_string(stored.opacity),
                                         .background = stored.background,
                                         .blur = std::to_string(stored.blur),
                                         .img_format = "png",
                                         .refresh = true});
    if (!image || image->first.empty()) return none;
    std::string link, delete_hash;
    if (cloudinary)
      link = helpers::upload_to_cloudinary(image->first, request.title, stored.rating_key, stored.fallback);
    else
      std::tie(link, delete_hash) =
          helpers::upload_to_imgur(image->first, request.title, stored.rating_key, stored.fallback);
    if (link.empty()) return none;
    // The hash is made from stored, the form the search above used, so that the next call finds
    // this row.
    const std::string img_hash = data.set_hash_image_info(stored);
    data.set_img_info(img_hash, request.title, link, delete_hash, service);
    answer = hosted(request.title, link);
  }
  // Applies to cached rows and fresh uploads alike, since both hold the master's URL. If the
  // transform gives nothing, that URL stays in the answer.
  if (cloudinary && answer["img_url"].is_string() && !answer["img_url"].get_ref<const std::string&>().empty()) {
    const std::string url = helpers::cloudinary_transform(
        stored.rating_key, {.width = wanted.width,
                            .height = wanted.height,
                            .opacity = wanted.opacity,
                            .background = wanted.background,
                            .blur = wanted.blur,
                            .img_format = "png",
                            .img_title = answer["img_title"].is_string() ? answer["img_title"].get<std::string>() : "",
                            .fallback = stored.fallback});
    if (!url.empty()) answer["img_url"] = url;
  }
  return answer;
}

}  // namespace vornix::notification_handler
