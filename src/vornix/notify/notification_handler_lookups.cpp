/*
 * Finds an item's ids and pages on three metadata services and keeps each finding in a cache
 * table. The lookups follow one path: read the cache row, build a request from the arguments
 * given, pull one JSON object through fetch_object, check that it carries a usable id, and write
 * the row through store. TheMovieDB takes two requests: lookup_themoviedb_by_id finds the id and
 * hands it to get_themoviedb_info, which fetches the details and writes the same table. The
 * MusicBrainz guard behind pacing is the one mutable object held here between calls.
 */
#include "vornix/notify/notification_handler_lookups.h"

#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"
#include "vornix/pms/http_handler.h"

namespace vornix::notification_handler {

namespace {

// A database failure of one lookup, logged with the lookup's query name.
struct QueryName {
  const char* name;
  void warn(const std::exception& e) const {
    logger::warning("Kestrune NotificationHandler :: Unable to execute database query for {}: {}.", name, e.what());
  }
};
// These texts are log labels and choose no SQL. Two functions write themoviedb_lookup, so their
// separate labels show which of them failed.
constexpr QueryName kTvmazeQuery{"lookup_tvmaze_by_tvdb_id"};
constexpr QueryName kTheMovieDbQuery{"lookup_themoviedb_by_imdb_id"};
constexpr QueryName kTheMovieDbInfoQuery{"get_themoviedb_info"};
constexpr QueryName kMusicBrainzQuery{"lookup_musicbrainz"};

void log_failure(const std::string& error, const std::optional<std::string>& server_message = std::nullopt) {
  logger::error("Kestrune NotificationHandler :: {}", error);
  if (server_message) logger::debug("Kestrune NotificationHandler :: Request response: {}", *server_message);
}

// The answer as a JSON object, or nothing after logging why not.
std::optional<Json> fetch_object(const std::string& url, const request::Options& options) {
  const auto r = request::request_response2(url, options);
  // A response that arrives together with an error is refused too, so a body sent along with a
  // failure is not parsed as data.
  if (!r.response || r.error) {
    log_failure(r.error.value_or("Request failed without an answer."), r.server_message);
    return std::nullopt;
  }
  std::optional<Json> read = json::parse(r.response->body);
  if (!read) {
    log_failure("Response returned invalid JSON data");
    return std::nullopt;
  }
  Json value = std::move(*read);
  // Valid JSON of another kind, such as a list or a bare null, stops here because the callers
  // search the result by key.
  if (!value.is_object()) {
    log_failure("Response returned unexpected JSON data");
    return std::nullopt;
  }
  return value;
}

// The cached row of the rating key with `columns`; {} when there is none.
Json cached_row(const std::string& table, const std::string& columns, const std::string& rating_key) {
  MonitorDatabase db;
  // Only the rating key is bound. The table and column names enter the SQL as text, so callers
  // must pass constants written in the code, never values from an item or a service.
  return db.select_single("SELECT " + columns + " FROM " + table + " WHERE rating_key = ?", Json::array({rating_key}));
}

// Writes the row of one outside id. rating_key is unique as well, so the
// item's row of another outside id goes first; both in one transaction.
void store_row(const std::string& table, const std::string& id_column, const Json& id, const Json& values) {
  MonitorDatabase db;
  db.transaction([&](MonitorDatabase::Transaction& tx) {
    // IS NOT also matches a row whose id is NULL, which a plain inequality would pass over. Say
    // item 10 is cached under id 5 and is now found as 7: the row of 5 is deleted, then 7 is
    // written. If 7 belonged to item 20, the upsert hands that row to item 10. The delete has to
    // come first, or the old row would still hold the unique rating key.
    tx.action("DELETE FROM " + table + " WHERE rating_key = ? AND " + id_column + " IS NOT ?",
              Json::array({values["rating_key"], id}));
    // The upsert reports a broken constraint as a return value. Throwing turns it into a failure
    // like the other database errors, which store catches and answers with false.
    if (tx.upsert(table, values, Json{{id_column, id}}) == UpsertOutcome::constraint_failed)
      throw DatabaseError(DatabaseError::Kind::integrity, 0, "the row of " + table + " broke a constraint");
  });
}

// The answer of a cached lookup: the row of the rating key, {} after a
// failed query (logged), nothing when the item is not cached.
std::optional<Json> cached(const QueryName& query, const std::string& table, const std::string& columns,
                           const std::string& rating_key) {
  try {
    Json row = cached_row(table, columns, rating_key);
    // The two empty outcomes differ for the caller. No row gives nothing, and the lookup goes on
    // to the network; a database error gives an engaged {}, which the caller returns at once as if
    // it were a hit, so no request is sent.
    if (!row.empty()) return row;
    return std::nullopt;
  } catch (const std::exception& e) {
    query.warn(e);
    return Json::object();
  }
}

// store_row with the JSON column added; false after a failure (logged).
bool store(const QueryName& query, const std::string& table, const std::string& id_column, const Json& id, Json values,
           const std::string& json_column, const std::string& json_text) {
  // values is the function's own copy, so the raw JSON goes into the row but not into the object
  // the caller returns.
  values[json_column] = json_text;
  try {
    store_row(table, id_column, id, values);
    return true;
  } catch (const std::exception& e) {
    query.warn(e);
    return false;
  }
}

// A value of the answer as it came, or "" when absent.
Json value_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  // JSON null counts as absent, so the columns and the id checks see one form of a missing value.
  // Other values keep their type: a numeric id stays a number in the row and in the answer.
  return it == object.end() || it->is_null() ? Json("") : *it;
}

// The text of an id for building addresses and for testing whether there is one at all. The number
// 1399 gives "1399" and a string passes unchanged; null, fractions, lists and objects give "",
// which the lookups treat as no id.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return "";
}

std::string tmdb_media_type(const std::string& media_type) {
  return media_type == "show" || media_type == "season" || media_type == "episode" ? "tv" : media_type;
}

std::string tmdb_page(const std::string& media_type, const Json& id) {
  return service_urls::base(Service::themoviedb_web) + "/" + http_handler::quote(media_type) + "/" +
         http_handler::quote(id_text(id));
}

request::Options tmdb_options(HttpFields params) {
  request::Options options;
  // CONFIG may be null, in which case the key is sent empty. The caller's parameters are appended
  // after it.
  options.params = {{"api_key", CONFIG ? CONFIG->get_str("THEMOVIEDB_APIKEY") : ""}};
  options.params.insert(options.params.end(), params.begin(), params.end());
  return options;
}

// A strict MusicBrainz search term: the value quoted, its quotes and
// backslashes escaped.
std::string search_term(const std::string& field, const std::string& value) {
  // With field release and value Live "A" the result is release:"Live \"A\"". Without the escapes
  // the inner quote would end the term early and the rest would be read as query syntax.
  std::string out = field + ":\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The guard is built on first use, once even if several threads arrive together. The owning
// pointer is returned by reference so that reset_musicbrainz_pacing can replace what it holds.
std::unique_ptr<TimedLock>& pacing() {
  static std::unique_ptr<TimedLock> lock = std::make_unique<TimedLock>(1.0);
  return lock;
}

}  // namespace

RequestLock& musicbrainz_lock() { return *pacing(); }

// The assignment destroys the old guard, while a running lookup may still hold its address in
// options.lock; that is why no lookup may run meanwhile.
void reset_musicbrainz_pacing() { pacing() = std::make_unique<TimedLock>(1.0); }

Json lookup_tvmaze_by_id(const std::string& rating_key, const std::string& thetvdb_id, const std::string& imdb_id,
                         const std::string& title) {
  if (auto hit = cached(kTvmazeQuery, "tvmaze_lookup", "imdb_id, tvmaze_id, tvmaze_url", rating_key)) return *hit;
  // Every lookup on the table's HTTPS address: the answer's page addresses
  // end up in notifications.
  const std::string base = service_urls::base(Service::tvmaze);
  std::string url;
  request::Options options;
  // The first filled argument decides alone. When the TheTVDB id finds nothing, the IMDb id and
  // the title are not tried.
  if (!thetvdb_id.empty()) {
    logger::debug("Kestrune NotificationHandler :: Looking up TVmaze info for thetvdb_id '{}'.", thetvdb_id);
    url = base + "/lookup/shows";
    options.params = {{"thetvdb", thetvdb_id}};
  } else if (!imdb_id.empty()) {
    logger::debug("Kestrune NotificationHandler :: Looking up TVmaze info for imdb_id '{}'.", imdb_id);
    url = base + "/lookup/shows";
    options.params = {{"imdb", imdb_id}};
  } else if (!title.empty()) {
    logger::debug("Kestrune NotificationHandler :: Looking up TVmaze info for '{}'.", title);
    url = base + "/singlesearch/shows";
    options.params = {{"q", title}};
  } else {
    return Json::object();
  }
  const auto show = fetch_object(url, options);
  if (!show) return Json::object();
  const Json tvmaze_id = value_or_empty(*show, "id");
  // The id is the key of the cache row, so a show without one cannot be stored and is treated as a
  // bad answer.
  if (id_text(tvmaze_id).empty()) {
    log_failure("Response returned unexpected JSON data");
    return Json::object();
  }
  const Json externals =
      show->contains("externals") && (*show)["externals"].is_object() ? (*show)["externals"] : Json::object();
  Json answer{{"rating_key", rating_key},
              {"thetvdb_id", value_or_empty(externals, "thetvdb")},
              {"imdb_id", value_or_empty(externals, "imdb")},
              {"tvmaze_url", value_or_empty(*show, "url")},
              {"tvmaze_id", tvmaze_id}};
  if (!store(kTvmazeQuery, "tvmaze_lookup", "tvmaze_id", tvmaze_id, answer, "tvmaze_json", show->dump()))
    return Json::object();
  return answer;
}

Json get_themoviedb_info(const std::string& rating_key, const std::string& media_type,
                         const std::string& themoviedb_id) {
  const std::string type = tmdb_media_type(media_type);
  try {
    const Json row = cached_row("themoviedb_lookup", "themoviedb_json", rating_key);
    // A null column or text that does not parse to an object does not end the lookup; given an id
    // and a type, the details are fetched again and the row is rewritten.
    if (row.contains("themoviedb_json") && row["themoviedb_json"].is_string()) {
      Json details = json::parse_or_null(row["themoviedb_json"].get<std::string>());
      if (details.is_object()) return details;
    }
  } catch (const std::exception& e) {
    kTheMovieDbInfoQuery.warn(e);
    return Json::object();
  }
  // Tested after the cache, so a cached item is answered even when the caller has no id.
  if (themoviedb_id.empty() || type.empty()) return Json::object();
  logger::debug("Kestrune NotificationHandler :: Looking up The Movie Database info for themoviedb_id '{}'.",
                themoviedb_id);
  const auto details = fetch_object(service_urls::base(Service::themoviedb) + "/3/" + http_handler::quote(type) + "/" +
                                        http_handler::quote(themoviedb_id),
                                    tmdb_options({}));
  if (!details) return Json::object();
  const Json id = value_or_empty(*details, "id");
  if (id_text(id).empty()) {
    log_failure("Response returned unexpected JSON data");
    return Json::object();
  }
  const Json values{{"rating_key", rating_key},
                    {"imdb_id", value_or_empty(*details, "imdb_id")},
                    {"themoviedb_url", tmdb_page(type, id)},
                    {"themoviedb_id", id}};
  if (!store(kTheMovieDbInfoQuery, "themoviedb_lookup", "themoviedb_id", id, values, "themoviedb_json",
             details->dump()))
    return Json::object();
  return *details;
}

Json lookup_themoviedb_by_id(const std::string& rating_key, const std::string& thetvdb_id, const std::string& imdb_id,
                             const std::string& title, const std::string& year, const std::string& media_type) {
  if (auto hit = cached(kTheMovieDbQuery, "themoviedb_lookup", "thetvdb_id, imdb_id, themoviedb_id, themoviedb_url",
                        rating_key))
    return *hit;
  std::string type = tmdb_media_type(media_type);
  const std::string base = service_urls::base(Service::themoviedb);
  std::optional<Json> answer;
  if (!thetvdb_id.empty() || !imdb_id.empty()) {
    const bool tvdb = !thetvdb_id.empty();
    const std::string& id = tvdb ? thetvdb_id : imdb_id;
    logger::debug("Kestrune NotificationHandler :: Looking up The Movie Database info for {} '{}'.",
                  tvdb ? "thetvdb_id" : "imdb_id", id);
    answer = fetch_object(base + "/3/find/" + http_handler::quote(id),
                          tmdb_options({{"external_source", tvdb ? "tvdb_id" : "imdb_id"}}));
  } else if (!title.empty() && !year.empty() && !type.empty()) {
    logger::debug("Kestrune NotificationHandler :: Looking up The Movie Database info for '{} ({})'.", title, year);
    answer =
        fetch_object(base + "/3/search/" + http_handler::quote(type), tmdb_options({{"query", title}, {"year", year}}));
  } else {
    return Json::object();
  }
  if (!answer) return Json::object();

  // The TV entry first; an entry of a typed list says what kind it is.
  Json themoviedb_id;
  // An entry from tv_results or movie_results sets type itself, so "movie" from the caller becomes
  // "tv" if the TV list matched. The empty kind of results keeps the type that was searched for. A
  // list whose first entry has no usable id is passed over for the next one.
  constexpr std::pair<const char*, const char*> kLists[] = {
      {"tv_results", "tv"}, {"movie_results", "movie"}, {"results", ""}};
  for (const auto& [list, kind] : kLists) {
    auto it = answer->find(list);
    if (it == answer->end() || !it->is_array() || it->empty() || !(*it)[0].is_object()) continue;
    themoviedb_id = value_or_empty((*it)[0], "id");
    if (id_text(themoviedb_id).empty()) continue;
    if (*kind) type = kind;
    break;
  }
  if (id_text(themoviedb_id).empty() || type.empty()) return Json::object();

  // A fresh fetch in this call already stores a row for the id, but without thetvdb_id. The store
  // below writes the row for that id again with it, and includes the details text because
  // get_themoviedb_info reads its cached answer from that column.
  const Json details = get_themoviedb_info(rating_key, type, id_text(themoviedb_id));
  if (details.empty()) return Json::object();
  Json result{{"rating_key", rating_key},
              {"thetvdb_id", thetvdb_id},
              {"imdb_id", !imdb_id.empty() ? Json(imdb_id) : value_or_empty(details, "imdb_id")},
              {"themoviedb_url", tmdb_page(type, themoviedb_id)},
              {"themoviedb_id", themoviedb_id}};
  if (!store(kTheMovieDbQuery, "themoviedb_lookup", "themoviedb_id", themoviedb_id, result, "themoviedb_json",
             details.dump()))
    return Json::object();
  return result;
}

Json lookup_musicbrainz_info(const std::string& musicbrainz_type, const std::string& rating_key,
                             const std::string& artist, const std::string& release, const std::string& recording,
                             const std::string& tracks, const std::string& tnum) {
  if (auto hit = cached(kMusicBrainzQuery, "musicbrainz_lookup", "musicbrainz_id, musicbrainz_url, musicbrainz_type",
                        rating_key))
    return *hit;
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string& kind = musicbrainz_type;
  if (kind == "artist") {
    logger::debug("Kestrune NotificationHandler :: Looking up MusicBrainz info for {} '{}'.", kind, artist);
    fields = {{"artist", artist}};
  } else if (kind == "release") {
    logger::debug("Kestrune NotificationHandler :: Looking up MusicBrainz info for {} '{} - {}'.", kind, artist,
                  release);
    fields = {{"artist", artist}, {"release", release}, {"tracks", tracks}};
  } else if (kind == "recording") {
    logger::debug("Kestrune NotificationHandler :: Looking up MusicBrainz info for {} '{} - {} - {}'.", kind, artist,
                  release, recording);
    fields = {{"artist", artist}, {"release", release}, {"recording", recording}, {"tracks", tracks}, {"tnum", tnum}};
  } else {
    logger::warning("Kestrune NotificationHandler :: No match found on MusicBrainz.");
    return Json::object();
  }
  std::string query;
  // Empty fields are left out and the rest must all match. Artist X, no release, recording Y and
  // tnum 3 give artist:"X" AND recording:"Y" AND tnum:"3".
  for (const auto& [field, value] : fields)
    if (!value.empty()) query += (query.empty() ? "" : " AND ") + search_term(field, value);
  if (query.empty()) {
    logger::warning("Kestrune NotificationHandler :: No match found on MusicBrainz.");
    return Json::object();
  }

  request::Options options;
  options.params = {{"query", query}, {"fmt", "json"}, {"limit", "1"}};
  options.headers = {{"User-Agent", std::string(common::PRODUCT) + "/" + std::string(common::RELEASE) + " ( " +
                                        service_urls::base(Service::project_site) + " )"}};
  // All lookups share this one guard, which is what keeps requests from different workers apart.
  // Cached answers returned earlier and do not wait for it.
  options.lock = &musicbrainz_lock();
  const std::string base = service_urls::base(Service::musicbrainz);
  const auto answer = fetch_object(base + "/ws/2/" + kind, options);
  if (!answer) return Json::object();
  // The list is named by the plural of the kind: a search for "release" is read from "releases". A
  // missing list is a malformed answer and logged as an error, unlike an empty one, which only
  // means no match.
  const auto list = answer->find(kind + "s");
  if (list == answer->end() || !list->is_array()) {
    log_failure("Response returned unexpected JSON data");
    return Json::object();
  }
  // An empty list becomes a null entry and so an empty id, ending in the warning below. Nothing is
  // stored for a miss, so the next call searches again.
  const Json entry = list->empty() ? Json() : (*list)[0];
  const std::string id = entry.is_object() ? id_text(value_or_empty(entry, "id")) : "";
  if (id.empty()) {
    logger::warning("Kestrune NotificationHandler :: No match found on MusicBrainz.");
    return Json::object();
  }
  Json result{{"rating_key", rating_key},
              {"musicbrainz_url", base + "/" + kind + "/" + http_handler::quote(id)},
              {"musicbrainz_type", kind},
              {"musicbrainz_id", id}};
  // The JSON column receives the matched entry alone, not the whole search answer around it.
  if (!store(kMusicBrainzQuery, "musicbrainz_lookup", "musicbrainz_id", id, result, "musicbrainz_json", entry.dump()))
    return Json::object();
  return result;
}

}  // namespace vornix::notification_handler
