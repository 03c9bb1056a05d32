// The cached results of the outside metadata lookups (TVmaze, TheMovieDB,
// MusicBrainz), read and deleted by item.
#include <array>
#include <exception>
#include <string>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/datafactory_item_key.h"

namespace vornix {

namespace {

// Each service's table and id column; the only names these queries are built from.
struct LookupTable {
  std::string_view service, table, id;
};
// Table and column names cannot be bound as SQL values, so they are joined into the statements
// from these literals, while rating keys are bound.
constexpr std::array kLookupTables{
    LookupTable{"tvmaze", "tvmaze_lookup", "tvmaze_id"},
    LookupTable{"themoviedb", "themoviedb_lookup", "themoviedb_id"},
    LookupTable{"musicbrainz", "musicbrainz_lookup", "musicbrainz_id"},
};

}  // namespace

Json DataFactory::get_lookup_info(const std::string& rating_key, const Json& metadata) {
  // An all-digit rating_key is used as it is. Otherwise the media type picks the level: with an
  // empty rating_key, an episode whose grandparent_rating_key is 512 is looked up under "512", its
  // show's key, and a season under its parent's.
  const std::string key = datafactory::item_key(
      rating_key, metadata, {{"movie", "show", "artist", "album", "track"}, {"season"}, {"episode"}});
  Json answer = Json::object();
  // Each id starts as "", so the answer has the same three fields when there is no key, no row or
  // a failed query.
  for (const auto& t : kLookupTables) answer[std::string(t.id)] = "";
  if (key.empty()) return answer;
  try {
    MonitorDatabase db;
    for (const auto& t : kLookupTables) {
      const Json row =
          db.select_single("SELECT " + std::string(t.id) + " FROM " + std::string(t.table) + " WHERE rating_key = ?",
                           Json::array({key}));
      // The contains test must come first, as indexing a const Json by an absent key is undefined.
      // A null id leaves the "" in place.
      if (row.contains(t.id) && !row[std::string(t.id)].is_null()) answer[std::string(t.id)] = row[std::string(t.id)];
    }
  } catch (const std::exception& e) {
    // Ids read before the failure stay in the answer; the others remain "".
    logger::warning("Kestrune DataFactory :: Unable to execute database query for get_lookup_info: {}.", e.what());
  }
  return answer;
}

// Gives true once the delete has run, even if no row matched, false for a missing key or a failed
// query, and nothing when delete_all comes without a known service. A rating_key takes precedence
// over service and delete_all: with "512" and "tvmaze", the rows of 512 go from all three tables.
std::optional<bool> DataFactory::delete_lookup_info(const std::string& rating_key, const std::string& service,
                                                    bool delete_all) {
  if (rating_key.empty() && !delete_all) {
    logger::error("Kestrune DataFactory :: Unable to delete lookup info: rating_key not provided.");
    return false;
  }
  try {
    if (!rating_key.empty()) {
      logger::info("Kestrune DataFactory :: Deleting lookup info for rating_key {} from the database.", rating_key);
      MonitorDatabase db;
      // One transaction covers the three deletes, so a failure does not leave the item cleared in
      // some tables only.
      db.transaction([&](MonitorDatabase::Transaction& tx) {
        for (const auto& t : kLookupTables)
          tx.action("DELETE FROM " + std::string(t.table) + " WHERE rating_key = ?", Json::array({rating_key}));
      });
      return true;
    }
    if (service.empty()) return std::nullopt;
    for (const auto& t : kLookupTables) {
      // ASCII case is ignored, so "TVmaze" finds the tvmaze entry.
      if (!helpers::iequals_ascii(service, t.service)) continue;
      logger::info("Kestrune DataFactory :: Deleting all lookup info for '{}' from the database.", service);
      MonitorDatabase db;
      // The table name comes from the matched entry, not from the caller's service text.
      db.action("DELETE FROM " + std::string(t.table));
      return true;
    }
    logger::error("Kestrune DataFactory :: Unable to delete lookup info: invalid service '{}' provided.", service);
    return std::nullopt;
  } catch (const std::exception& e) {
    logger::warning("Kestrune DataFactory :: Unable to execute database query for delete_lookup_info: {}.", e.what());
    return false;
  }
}

}  // namespace vornix
