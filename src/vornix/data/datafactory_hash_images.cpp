// Image requests stored under their hashes (image_hash_lookup): the names of
// self-hosted links, proxied images and hosted uploads.
#include <exception>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/data/datafactory.h"

namespace vornix {

std::string DataFactory::set_hash_image_info(images::ImageRequest request, bool add_to_db, bool normalised) {
  // Nothing to name: callers use the fallback itself, which the public image
  // route answers with the default image.
  if (request.img.empty() && request.rating_key.empty()) return request.fallback;
  if (!normalised) images::normalise(request);
  const std::string img_hash = images::image_hash(CONFIG ? CONFIG->get_str("PMS_UUID") : "", request);
  if (!add_to_db) return img_hash;
  try {
    MonitorDatabase db;
    Json values = images::lookup_columns(request);
    values["img_hash"] = img_hash;
    if (db.upsert("image_hash_lookup", values, Json{{"img_hash", img_hash}}) == UpsertOutcome::constraint_failed)
      logger::warning("Kestrune DataFactory :: Unable to execute database query for set_hash_image_info: {}.",
                      "constraint failed");
  } catch (const std::exception& e) {
    logger::warning("Kestrune DataFactory :: Unable to execute database query for set_hash_image_info: {}.", e.what());
  }
  return img_hash;
}

Json DataFactory::get_hash_image_info(const std::string& img_hash) {
  if (img_hash.empty()) return Json::object();
  try {
    MonitorDatabase db;
    return db.select_single("SELECT * FROM image_hash_lookup WHERE img_hash = ?", Json::array({img_hash}));
  } catch (const std::exception& e) {
    logger::warning("Kestrune DataFactory :: Unable to execute database query for get_hash_image_info: {}.", e.what());
    return Json::object();
  }
}

}  // namespace vornix
