// The data layer over the recorded plays: the history table (one page of
// plays, grouped by resumed series and merged with the streams playing now)
// the total play time of a filtered history, the stream data and kept item
// record of single plays, the devices of a user, the re-keying of an item's
// history after a new match, the record of the items
// announced as recently added, and the pages and clears of the notification
// and newsletter logs.
//
// Thread safety: DataFactory has no state; every call opens its own database
// connection, so any thread may make one and use it.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vornix/core/image_hash.h"
#include "vornix/core/json.h"
#include "vornix/data/datatables.h"

namespace vornix {

namespace datafactory {

// One stream of the concurrency sweep: when it started and stopped.
struct StreamSpan {
  std::int64_t started = 0;
  std::int64_t stopped = 0;
};

// The highest number of streams playing at once and the latest interval
// that reaches it (from the start that made the count to the first end after
// it). A stream that starts at the second another stops does not overlap it.
// {0, 0, 0} without streams.
struct Concurrency {
  std::int64_t count = 0;
  std::int64_t started = 0;
  std::int64_t stopped = 0;
};
Concurrency calc_most_concurrent(const std::vector<StreamSpan>& streams);

}  // namespace datafactory

// What get_home_stats is asked for. Numbers may come as text from a
// request (0 when they are not numbers).
struct HomeStatsQuery {
  std::optional<bool> grouping{};    // default GROUP_HISTORY_TABLES
  Json time_range = 30;              // days
  std::string stats_type = "plays";  // "duration" ranks by play seconds
  Json stats_start = 0;
  Json stats_count = 10;
  std::string stat_id{};                                  // one card, answered as a map
  std::optional<std::vector<std::string>> stats_cards{};  // default HOME_STATS_CARDS
  std::string section_id{};
  std::string user_id{};
  std::string before{};  // "YYYY-MM-DD" or empty
  std::string after{};
};

class DataFactory {
 public:
  // How the history table answers a page. `quick` (the default) reads the
  // kept history totals, walks the latest plays for the usual page, looks a
  // search up in the indexes, and ranks every group on a narrow pass for the
  // rest; `narrow` takes that pass for every bounded page; `exact` forms
  // every group in full. All three give the same answers: tests and
  // benchmarks switch between them to compare.
  enum class HistoryPath { exact, narrow, quick };
  static std::atomic<HistoryPath> HISTORY_PATH;

  // One page of the history for the table request kwargs["json_data"]:
  // recordsFiltered, recordsTotal, draw, data (the history rows), and the
  // play times filter_duration (this page) and total_duration (every play the
  // filters match) as words. `grouping` and `include_activity` default to the
  // settings GROUP_HISTORY_TABLES and HISTORY_TABLE_ACTIVITY. A guest sees his
  // own plays only. Nothing, with a warning logged, when a query fails or the
  // request cannot be read.
  std::optional<Json> get_datatables_history(const Json& kwargs, const datatables::CustomWhere& custom_where = {},
                                             std::optional<bool> grouping = std::nullopt,
                                             std::optional<bool> include_activity = std::nullopt);

  // The output names of the history table's columns, the names a table
  // request may order by.
  static std::vector<std::string> history_column_names();

  // Play seconds of the history rows the filters match (stopped - started
  // for stopped rows, less the paused seconds); null when no row matches;
  // nothing, with a warning logged, on a database error.
  std::optional<Json> get_total_duration(const datatables::CustomWhere& custom_where = {});

  // ---- Home statistics, library cards and item statistics.

  // The home statistics cards ({stat_id, stat_title, rows}, plus stat_type
  // on the ranking cards) in the order asked, or the one card of `stat_id`
  // (an empty list when it names no card). Guests see every user's plays
  // masked, and only their shared sections on top_libraries. Nothing, with
  // a warning naming the card, on a database error. Throws
  // helpers::HelperError for a `before` or `after` that is not a date.
  std::optional<Json> get_home_stats(const HomeStatsQuery& query = {});

  // The library cards of the section ids in `library_cards` (a guest with
  // shares: his shared sections; without: none), grouped by section type in
  // a map, each with its section's last play. {} when there are none;
  // nothing, with a warning, on a database error.
  std::optional<Json> get_library_stats(const std::vector<std::string>& library_cards);

  // The watch time of an item (by rating key at the item, parent or
  // grandparent level; for a collection or playlist its children; else by
  // guid) per window of `query_days` days ("1,7,30,0" by default; 0 is all
  // time): [{query_days, total_time, total_plays}]. [] without key and
  // guid, or for a guest when the item is outside his sections.
  Json get_watch_time_stats(const std::string& rating_key = "", const std::string& guid = "",
                            const std::string& media_type = "", std::optional<bool> grouping = std::nullopt,
                            const std::string& query_days = "");
  // The plays of an item per user, most plays first: [{friendly_name,
  // user_id, user_thumb, username, total_plays, total_time}]; [] as above,
  // or (a warning) on a database error.
  Json get_user_stats(const std::string& rating_key = "", const std::string& guid = "",
                      const std::string& media_type = "", std::optional<bool> grouping = std::nullopt);

  // ---- Single plays, items and devices (a guest: his own plays and streams,
  // and items of his shared sections that pass his filters only).

  // The stream data of one play (`row_id`, a session_history id) or of one
  // stream playing now (`session_key`): the flat map of the delivered and
  // source values, every null, zero, false or empty value as "". A play
  // recorded before the delivered values were kept has them derived from the
  // source and transcode values (pre_kestrune 1). {} when no row is found or
  // an id is not all digits; nothing when neither is given. Throws
  // DatabaseError.
  std::optional<Json> get_stream_details(const std::string& row_id = "", const std::string& session_key = "");
  // The item record the history keeps, from its newest play: by `guid`
  // (its part before "?" taken as an exact prefix) when given, else by
  // `rating_key`. Nothing when none is found or the viewer may not see it.
  // Throws DatabaseError.
  std::optional<Json> get_metadata_details(const std::string& rating_key = "", const std::string& guid = "");
  // The address of the stream playing now under `session_key`; "N/A" when
  // the key is not a number, no stream (of the guest's) has it, or (a
  // warning) the query fails.
  std::string get_session_ip(const std::string& session_key);
  // The machine ids the user played from: of his history (`history_only`),
  // else of his history and his continued sessions. [] for an empty user id
  // or (a warning) on a database error.
  Json get_user_devices(const std::string& user_id, bool history_only = true);

  // ---- Re-keying: moving an item's history to its new rating keys after the
  // media server matched it anew.

  // What to search the media server for to find the item of `rating_key`
  // (item, season, show, album or artist key of the history): query_string,
  // title, parent_title, grandparent_title, media_index, parent_media_index,
  // year, media_type, rating_key. Nothing when the history does not know the
  // key. Throws DatabaseError.
  std::optional<Json> get_search_query(const std::string& rating_key);
  // The rating-key tree of the history around `rating_key`, from its show or
  // artist down (the same shape and keys as PmsConnect::get_rating_keys_list,
  // without section_id and library_name); {"0": {rating_key}} for a movie.
  // {} (a warning) when the key is unknown or the first lookup fails.
  Json get_rating_keys_list(const std::string& rating_key, const std::string& media_type);
  // Moves the history from the keys of `old_key_list` (the history's tree) to
  // those of `new_key_list` (the media server's) where both trees have an
  // entry at the same place, and rewrites the kept item records from the
  // media server's. Every new record is read before anything is written;
  // then every move is one transaction, so a failure (raised as
  // DatabaseError) leaves the history as it was. A row moved at one level is
  // not moved again at that level within the call. `media_type` and
  // `single_update` are accepted and not needed. Answers the result message.
  std::string update_metadata(const Json& old_key_list, const Json& new_key_list, const std::string& media_type = "",
                              bool single_update = false);
  // Writes `metadata` (a media server metadata record) into the history rows
  // `ids` (session_history ids): their section, and the 32 item columns of
  // their kept records. Nothing for an empty record. Throws DatabaseError.
  void update_metadata_details(const std::string& old_rating_key, const std::string& new_rating_key,
                               const Json& metadata, const Json& ids);

  // Every column of the recently_added rows of a rating key; [] for an empty
  // key, when there are none, or (a warning) on a database error.
  Json get_recently_added_item(const std::string& rating_key);
  // Reads the item from the media server and stores its recently_added row
  // (keyed by rating key): true when stored; false, storing nothing, when the
  // item cannot be read or (a warning) on a database error.
  bool set_recently_added_item(const std::string& rating_key);

  // One page of notify_log for the table request kwargs["json_data"]: id,
  // timestamp, session_key, rating_key, user_id, user, notifier_id, agent_id,
  // agent_name, notify_action, subject_text, body_text (line breaks as
  // "<br />") and success. Nothing, with a warning logged, when the query
  // fails or the request cannot be read.
  std::optional<Json> get_notification_log(const Json& kwargs);
  // Deletes every notify_log row and compacts the database file; false,
  // with a warning logged, on a database error.
  bool delete_notification_log();
  // One page of newsletter_log: id, timestamp, newsletter_id, agent_id,
  // agent_name, notify_action, subject_text, body_text, start_date, end_date,
  // uuid, success. Nothing, with a warning logged, on failure.
  std::optional<Json> get_newsletter_log(const Json& kwargs);
  bool delete_newsletter_log();

  // ---- Image requests by hash, hosted images and the outside lookup caches.
  // Every value is bound; column and table names come from the schema
  // catalog or our own short lists, never from the input.

  // The hash of the normalised request; with `add_to_db` its
  // image_hash_lookup row is written (updated or inserted). Without path and
  // rating key the fallback name itself, nothing stored. A database failure
  // is logged and still answers the hash. With `normalised` the request is
  // taken as it is (the image proxy cuts paths by its own, wider rule).
  std::string set_hash_image_info(images::ImageRequest request, bool add_to_db = true, bool normalised = false);
  // The image_hash_lookup row of `img_hash`; {} when none or on failure.
  Json get_hash_image_info(const std::string& img_hash);

  // The hosted images of `service` ("imgur" or "cloudinary") whose image
  // request matches every column of `conditions` (image_hash_lookup column
  // to value), ordered by `order_by` descending when given: [{img_title,
  // img_url}]. [] with a warning for another service, a column the table does
  // not have, or a failed query.
  Json get_img_info(const Json& conditions, const std::string& order_by, const std::string& service);
  // Stores (updates or inserts by hash) one upload of `service`; false, with
  // a warning, for another service or a failed write.
  bool set_img_info(const std::string& img_hash, const std::string& img_title, const std::string& img_url,
                    const std::string& delete_hash, const std::string& service);
  // Deletes the hosted images of `rating_key` (or all with `delete_all`) at
  // their service and then their upload rows, keeping image_hash_lookup.
  // Only rows whose outside deletion succeeded are removed. Answers the
  // service name when all went well, false when something failed (or without
  // key and flag), nothing for an unknown service.
  std::optional<Json> delete_img_info(const std::string& rating_key = "", const std::string& service = "",
                                      bool delete_all = false);
  // {poster_title, poster_url, img_service} of the item's tallest hosted
  // poster; {} when it has none.
  Json get_poster_info(const std::string& rating_key = "", const Json& metadata = nullptr,
                       const std::string& service = "");
  // {tvmaze_id, themoviedb_id, musicbrainz_id} cached for the item (seasons
  // and episodes read their show's rows); "" for each not cached.
  Json get_lookup_info(const std::string& rating_key = "", const Json& metadata = nullptr);
  // Deletes the cached lookups of `rating_key` from the three tables (true),
  // or with `delete_all` every row of `service` (true); false without key and
  // flag or on a failed write; nothing for an unknown or missing service.
  std::optional<bool> delete_lookup_info(const std::string& rating_key = "", const std::string& service = "",
                                         bool delete_all = false);
};

}  // namespace vornix
