// DataFactory: the recently_added record that keeps an item from being
// announced twice.
#include <exception>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/datafactory.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {

namespace {

// A key of the metadata record as the integer column stores it.
Json integer_or_null(const Json& value) {
  const std::string text = json::to_text(value);
  // Text that is not all digits gives null, so "12a" is bound as NULL instead of reaching an
  // integer column as text.
  return helpers::all_digits(text) ? Json(helpers::cast_to_int(Json(text))) : Json();
}

}  // namespace

// An empty array answers an empty key, an item that is not recorded and a failed query alike; only
// the last leaves a warning in the log.
Json DataFactory::get_recently_added_item(const std::string& rating_key) {
  if (rating_key.empty()) return Json::array();
  try {
    MonitorDatabase db;
    // A key that is not all digits is bound as NULL, and as = is not true for NULL in SQL, the
    // query then matches no row.
    return db.select("SELECT * FROM recently_added WHERE rating_key = ?", Json::array({integer_or_null(rating_key)}));
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for get_recently_added_item: {}.", e.what());
    return Json::array();
  }
}

bool DataFactory::set_recently_added_item(const std::string& rating_key) {
  // The fallback key further down relies on this check to be a number.
  if (!helpers::all_digits(rating_key)) return false;
  const Json metadata = PmsConnect().get_metadata_details({.rating_key = rating_key, .skip_cache = true});
  if (!metadata.is_object() || metadata.empty()) return false;
  try {
    // media_info is stored as JSON text, with "[]" for anything but an array, so the column gets
    // an array in either case.
    const Json values = {{"added_at", integer_or_null(json::field(metadata, "added_at"))},
                         {"section_id", integer_or_null(json::field(metadata, "section_id"))},
                         {"parent_rating_key", integer_or_null(json::field(metadata, "parent_rating_key"))},
                         {"grandparent_rating_key", integer_or_null(json::field(metadata, "grandparent_rating_key"))},
                         {"media_type", json::field(metadata, "media_type")},
                         {"media_info", json::field(metadata, "media_info").is_array() ? metadata["media_info"].dump()
                                                                                       : std::string("[]")}};
    Json key = integer_or_null(json::field(metadata, "rating_key"));
    // The record's own key wins; the asked one steps in when that is not all digits, so the upsert
    // is not keyed on null.
    if (key.is_null()) key = helpers::cast_to_int(Json(rating_key));
    MonitorDatabase db;
    // Any outcome but a failed constraint counts as recorded.
    return db.upsert("recently_added", values, Json{{"rating_key", key}}) != UpsertOutcome::constraint_failed;
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for set_recently_added_item: {}.", e.what());
    return false;
  }
}

}  // namespace vornix
