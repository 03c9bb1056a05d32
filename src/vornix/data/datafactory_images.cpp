// Hosted images: the uploads to Imgur and Cloudinary (imgur_lookup,
// cloudinary_lookup) joined to their image requests by hash.
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/schema.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/datafactory_item_key.h"

namespace vornix {

using datafactory::key_text;

namespace {

// The upload table of a service and its title and URL columns.
struct HostTable {
  // These views point at string literals, which last as long as the program, so a returned
  // HostTable can be copied and kept freely.
  std::string_view table, title, url;
};

// Matches the service name without regard to ASCII case, so "Imgur" and "imgur" pick the same
// table. An empty or unknown name gives nullopt, which each caller must check before building SQL
// from the result.
std::optional<HostTable> host_table(std::string_view service) {
  if (helpers::iequals_ascii(service, "imgur")) return HostTable{"imgur_lookup", "imgur_title", "imgur_url"};
  if (helpers::iequals_ascii(service, "cloudinary"))
    return HostTable{"cloudinary_lookup", "cloudinary_title", "cloudinary_url"};
  return std::nullopt;
}

// Removes the upload rows of `ids` in one transaction.
void delete_rows(std::string_view table, const std::vector<std::int64_t>& ids) {
  // With nothing to delete, this returns before a database is opened or a transaction started.
  if (ids.empty()) return;
  MonitorDatabase db;
  const std::string sql = "DELETE FROM " + std::string(table) + " WHERE id = ?";
  db.transaction([&](MonitorDatabase::Transaction& t) {
    for (auto id : ids) t.action(sql, Json::array({id}));
  });
}

}  // namespace

// Builds one SELECT over the service's upload table joined to image_hash_lookup. Both conditions
// and order_by refer to image_hash_lookup columns, not to the upload table. An unknown service, an
// unknown column and a database error all give an empty array, so a caller can't tell them from a
// query without matches except through the log.
Json DataFactory::get_img_info(const Json& conditions, const std::string& order_by, const std::string& service) {
  const auto host = host_table(service);
  if (!host) {
    logger::warning("Kestrune DataFactory :: Unable to execute database query for get_img_info: service not provided.");
    return Json::array();
  }
  std::string where;
  Json args = Json::array();
  if (conditions.is_object()) {
    for (const auto& [column, value] : conditions.items()) {
      // A null value drops its condition altogether; it does not search for NULL in that column.
      if (value.is_null()) continue;
      // Column names are joined into the SQL text, where a placeholder can't stand, so each must
      // be a known schema column. Values are bound instead.
      if (!schema::find_column("image_hash_lookup", column)) {
        logger::warning("Kestrune DataFactory :: Unable to execute database query for get_img_info: {}.",
                        "unknown column '" + column + "'");
        return Json::array();
      }
      where += std::string(where.empty() ? " WHERE " : " AND ") + "image_hash_lookup." + column + " = ?";
      // Pushed in the same pass as its "?", so the arguments stay in placeholder order. Two
      // non-null conditions give " WHERE image_hash_lookup.a = ? AND image_hash_lookup.b = ?" and
      // two arguments.
      args.push_back(value);
    }
  }
  std::string order;
  if (!order_by.empty()) {
    if (!schema::find_column("image_hash_lookup", order_by)) {
      logger::warning("Kestrune DataFactory :: Unable to execute database query for get_img_info: {}.",
                      "unknown column '" + order_by + "'");
      return Json::array();
    }
    // The order is always descending, so the row with the largest value comes first;
    // get_poster_info relies on this.
    order = " ORDER BY image_hash_lookup." + order_by + " DESC";
  }
  const std::string table(host->table);
  const std::string sql = "SELECT " + table + "." + std::string(host->title) + " AS img_title, " + table + "." +
                          std::string(host->url) + " AS img_url FROM " + table +
                          " JOIN image_hash_lookup ON image_hash_lookup.img_hash = " + table + ".img_hash" + where +
                          order;
  try {
    MonitorDatabase db;
    return db.select(sql, args);
  } catch (const std::exception& e) {
    logger::warning("Kestrune DataFactory :: Unable to execute database query for get_img_info: {}.", e.what());
    return Json::array();
  }
}

bool DataFactory::set_img_info(const std::string& img_hash, const std::string& img_title, const std::string& img_url,
                               const std::string& delete_hash, const std::string& service) {
  const auto host = host_table(service);
  if (!host) {
    logger::warning("Kestrune DataFactory :: Unable to execute database query for set_img_info: service not provided.");
    return false;
  }
  Json values{{std::string(host->title), img_title}, {std::string(host->url), img_url}};
  // Only the Imgur row gets a delete_hash; for Cloudinary the argument is ignored. delete_img_info
  // later needs this value to remove the image from Imgur.
  if (host->table == "imgur_lookup") values["delete_hash"] = delete_hash;
  try {
    MonitorDatabase db;
    // Every outcome but constraint_failed counts as stored. A failed constraint and an exception
    // both end at the final return of false.
    if (db.upsert(host->table, values, Json{{"img_hash", img_hash}}) != UpsertOutcome::constraint_failed) return true;
    logger::warning("Kestrune DataFactory :: Unable to execute database query for set_img_info: {}.",
                    "constraint failed");
  } catch (const std::exception& e) {
    logger::warning("Kestrune DataFactory :: Unable to execute database query for set_img_info: {}.", e.what());
  }
  return false;
}

// Deletes at the hosting service first, then removes the matching upload rows. The result has
// three forms: nullopt for an invalid service, false for a missing rating_key, a failed deletion
// or an exception, and otherwise the service name. Finding no rows for a rating_key is a success.
std::optional<Json> DataFactory::delete_img_info(const std::string& rating_key, const std::string& service,
                                                 bool delete_all) {
  // The configured service is the fallback only for a single rating_key. With delete_all an empty
  // service stays empty and is rejected below, so deleting everything requires naming the service.
  const std::string chosen = !delete_all && service.empty() ? helpers::get_img_service() : service;
  if (rating_key.empty() && !delete_all) {
    logger::error("Kestrune DataFactory :: Unable to delete hosted images: rating_key not provided.");
    return Json(false);
  }
  const auto host = host_table(chosen);
  if (!host) {
    logger::error("Kestrune DataFactory :: Unable to delete hosted images: invalid service '{}' provided.", chosen);
    return std::nullopt;
  }
  const bool imgur = host->table == "imgur_lookup";
  const std::string for_key = rating_key.empty() || delete_all ? "" : " for rating_key " + rating_key;
  // Cloudinary selects NULL under the name delete_hash, so rows have the same columns for both
  // services.
  std::string sql = "SELECT l.id, l.img_hash, l." + std::string(host->title) + " AS title, " +
                    (imgur ? "l.delete_hash" : "NULL AS delete_hash") + ", h.rating_key, h.fallback FROM " +
                    std::string(host->table) + " AS l JOIN image_hash_lookup AS h ON h.img_hash = l.img_hash";
  Json args = Json::array();
  // delete_all takes precedence: a rating_key passed along with it does not narrow the query.
  if (!delete_all) {
    sql += " WHERE h.rating_key = ?";
    args.push_back(rating_key);
  }
  try {
    Json rows;
    {
      // The inner block ends this database object's lifetime before the calls to the hosting
      // service begin; delete_rows opens its own.
      MonitorDatabase db;
      rows = db.select(sql, args);
    }
    std::vector<std::int64_t> deleted;
    bool failed = false;
    if (imgur) {
      for (const auto& row : rows) {
        const std::string hash = key_text(row["delete_hash"]);
        // A row without a delete hash skips the Imgur call and is only removed locally. One failed
        // image doesn't stop the loop.
        if (hash.empty() || helpers::delete_from_imgur(hash, key_text(row["title"]), key_text(row["fallback"])))
          deleted.push_back(row["id"].get<std::int64_t>());
        else
          failed = true;
      }
      logger::info("Kestrune DataFactory :: Deleting Imgur info{} from the database.", for_key);
    } else if (delete_all) {
      // One call covers the whole service, so either all selected rows are removed or none.
      if (helpers::delete_from_cloudinary("", true))
        for (const auto& row : rows) deleted.push_back(row["id"].get<std::int64_t>());
      else
        failed = true;
      logger::info("Kestrune DataFactory :: Deleting Cloudinary info{} from the database.", for_key);
    } else {
      // Cloudinary images are deleted by rating_key, so rows are grouped to make one call per key.
      // With rows for keys 5, 5 and 7, two calls are made; if the one for 7 fails, both rows of 5
      // are still removed and the result is false.
      std::map<std::string, std::vector<std::int64_t>> by_key;
      for (const auto& row : rows) by_key[key_text(row["rating_key"])].push_back(row["id"].get<std::int64_t>());
      for (const auto& [key, ids] : by_key) {
        if (helpers::delete_from_cloudinary(key))
          deleted.insert(deleted.end(), ids.begin(), ids.end());
        else
          failed = true;
      }
      logger::info("Kestrune DataFactory :: Deleting Cloudinary info{} from the database.", for_key);
    }
    // Runs even after a partial failure, with just the ids that succeeded. Rows that failed stay,
    // so a later call can find them again.
    delete_rows(host->table, deleted);
    if (failed) return Json(false);
    return Json(chosen);
  } catch (const std::exception& e) {
    logger::warning("Kestrune DataFactory :: Unable to execute database query for delete_img_info: {}.", e.what());
    return Json(false);
  }
}

Json DataFactory::get_poster_info(const std::string& rating_key, const Json& metadata, const std::string& service) {
  const std::string key = datafactory::item_key(
      rating_key, metadata, {{"movie", "show", "artist", "collection", "season", "album"}, {"episode", "track"}, {}});
  const std::string chosen = service.empty() ? helpers::get_img_service() : service;
  if (key.empty() || chosen.empty()) return Json::object();
  // Sorting by height puts the tallest poster in rows[0], the only row used below.
  const Json rows = get_img_info(Json{{"rating_key", key}, {"fallback", "poster"}}, "height", chosen);
  if (rows.empty()) return Json::object();
  std::string name = helpers::lower_ascii(chosen);
  // The check for an empty service above guarantees a first character. "IMGUR" becomes "imgur",
  // then "Imgur". The cast is needed because std::toupper is undefined for negative char values.
  name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  return Json{{"poster_title", rows[0]["img_title"]}, {"poster_url", rows[0]["img_url"]}, {"img_service", name}};
}

}  // namespace vornix
