// The library registry: the table `library_sections`, one row per library
// section of the media server (rows of another server the program once
// followed stay, inactive), with the local settings the administrator gives
// each section, and the synthetic Live TV section that live plays are filed
// under.
//
// The library page's lists that come from the media server (the media info
// table with its cache files, collections, playlists) live here too.
//
// `libraries::refresh_libraries` synchronises the table; `Libraries` is a
// stateless facade, made per use, that looks sections up and maintains them.
// A lookup that finds nothing costs at most one refresh from the media server
// a minute per section; refreshes run one at a time, and a caller that asks
// while one runs waits for it and takes its answer (so HOME_LIBRARY_CARDS
// never gets two appends at once).
//
// Thread safety: any thread may call anything here (each call opens its own
// database connection), but never while it holds the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vornix/core/json.h"

namespace vornix {

namespace libraries {

// Synchronises `library_sections` with the media server: true when done,
// false (a warning) when the server gave no sections or the table could not
// be written, nothing (an error) without PMS_IDENTIFIER. New section ids are
// appended to HOME_LIBRARY_CARDS, which is saved.
std::optional<bool> refresh_libraries();

// Creates the Live TV row of the current server when it is missing (refresh
// false), or rewrites it when it exists (refresh true); otherwise nothing.
// Nothing without PMS_IDENTIFIER.
void add_live_tv_library(bool refresh = false);

// True when a section of that type that is not deleted exists on any server.
bool has_library_type(const std::string& section_type);

// Forgets when each section last caused a refresh (tests).
void reset_refresh_limits();

// ---- Collections and playlists, read from the media server with the
// viewer's own server token (a guest never borrows the administrator's).
// Failures of the media server raise PlexError to the caller.

// One collection map (addedAt, art, childCount, collectionMode (-1 when the
// server gives none), collectionPublished, collectionSort (0 when none),
// contentRating, guid, librarySectionID, librarySectionTitle, maxYear,
// minYear, ratingKey, smart, subtype, summary, thumb, title, titleSort (the
// title when empty), type, updatedAt) per collection of a movie, show or
// artist section, in the server's order; [] for other sections, a section
// id that is not a number, and a guest without a token or without a share
// of the section.
Json get_collections(const std::string& section_id);
// The collections as a table page for the table request
// kwargs["json_data"]; the empty table page without a section id.
Json get_collections_list(const std::string& section_id, const Json& kwargs);
// One playlist map (addedAt, composite, duration, guid, leafCount,
// librarySectionID, playlistType, ratingKey, smart, summary, title, type,
// updatedAt, userID) per playlist of the section, or with a user id of
// every playlist that user's token sees. The administrator reads a user's
// with that user's token, a guest always with his own. [] without a token,
// or for a guest asking for a section not shared with him.
Json get_playlists(const std::string& section_id, const std::string& user_id = "");
// The playlists as a table page; the empty table page without either id.
Json get_playlists_list(const std::string& section_id, const std::string& user_id, const Json& kwargs);

}  // namespace libraries

// The local settings of one section; a field left empty is not written.
struct LibraryConfig {
  std::optional<std::string> custom_thumb{};
  std::optional<std::string> custom_art{};
  std::optional<Json> keep_history{};  // by the true-text rule
};

class Libraries {
 public:
  // Writes the given settings of the section on the current server (section
  // id of digits). A section that is not stored gets no row.
  void set_config(const std::string& section_id, const LibraryConfig& config);

  // The library record (row_id, server_id, section_id, section_name,
  // section_type, library_thumb, library_art, count, parent_count,
  // child_count, is_active, keep_history, deleted_section, last_accessed) of
  // the section on `server_id` (empty: PMS_IDENTIFIER). No section id ("",
  // "0"): the default record "Local" with no database touched. A miss: one
  // libraries refresh (unless this section had one within the minute), then
  // the default record. Never empty.
  Json get_details(const std::string& section_id, const std::string& server_id = "",
                   bool include_last_accessed = false);

  // The library record of a stored section (deleted ones too), or {} (a
  // warning on a database error or a section id that is not digits).
  Json get_library_details(const std::string& section_id, const std::string& server_id = "",
                           bool include_last_accessed = false);

  // {section_id, section_name, section_type, agent} of every section not
  // deleted, of every server; nothing (a warning) on a database error.
  std::optional<Json> get_sections();

  // Deletes the history of the sections of `row_ids` (library_sections.id
  // values joined with ","), or of (`server_id`, `section_id`), and unless
  // `purge_only` marks that row deleted (keep_history 0). The history of a
  // section of another server than the current one is kept (a warning) and
  // counts as deleted. True when every deletion succeeded; false for a
  // section id that is not digits or on a database error (a warning).
  bool delete_library(const std::string& server_id, const std::string& section_id, const std::string& row_ids = "",
                      bool purge_only = false);

  // Restores every row of a section id (of every server), else of a section
  // name: true when a row was found, false when none; nothing without either.
  std::optional<bool> undelete(const std::string& section_id, const std::string& section_name = "");

  // Refreshes the server record from the account service, then removes the
  // rows of every other server; the message, or nothing on a failure.
  std::optional<std::string> delete_duplicate_libraries();

  // ---- The media info table: every item of a section (or child of an item)
  // with its media values and play counts, from a cache file per section or
  // item in CACHE_DIR that only a refresh (or the file size step) rewrites.
  // Caches are built with PMS_TOKEN; a guest's page is read with his own
  // token and never cached.

  // The media info page for the table request kwargs["json_data"]:
  // recordsFiltered, recordsTotal, draw, data, filtered_file_size,
  // total_file_size, last_refreshed. The empty media info page for a section
  // the viewer may not see, an id that is not all digits, neither id, a
  // failed read or no items. Throws TableRequestError for a request it
  // cannot read.
  Json get_datatables_media_info(const std::string& section_id, const std::string& section_type,
                                 const std::string& rating_key, bool refresh, const Json& kwargs);
  // Fills the file sizes of the cached rows that have none (shows, seasons,
  // artists, albums: the sum over their playable items) and rewrites the
  // cache: true when done; false for a section the viewer may not see (or a
  // guest), an id that is not all digits, or a photo section.
  bool get_media_info_file_sizes(const std::string& section_id, const std::string& rating_key);

  struct MediaInfoCache {
    Json last_refreshed;  // epoch seconds, null when the file has none
    Json rows = Json::array();
    std::int64_t row_count = 0;
  };
  // The cache file of an item (with a rating key) or of a section; no time,
  // no rows when there is none or it cannot be read.
  MediaInfoCache _load_media_info_cache(const std::string& section_id, const std::string& rating_key);
  // Writes the cache file with the current time; the time written, or
  // nothing when it could not be written.
  std::optional<std::int64_t> _save_media_info_cache(const std::string& section_id, const std::string& rating_key,
                                                     const Json& rows);
  // Removes the section's cache file and those of its items (not those of
  // another section): the message; nothing when a file could not be removed.
  std::optional<std::string> delete_media_info_cache(const std::string& section_id);

  // ---- The library pages' table and figures. A guest sees his shared
  // sections only, and item values he may not see masked.

  // The libraries table page for the table request kwargs["json_data"]: per
  // section not deleted row_id, server_id, section_id, section_name,
  // section_type, count, parent_count, child_count, library_thumb,
  // library_art, plays (groups with `grouping`, else rows; default
  // GROUP_HISTORY_TABLES), duration, last_accessed, history_row_id and the
  // newest play's last_played, rating_key, media_type, thumb, parent_title,
  // year, media_index, parent_media_index, content_rating, labels (a list),
  // live, originally_available_at, guid; then keep_history, is_active.
  // Nothing, with a warning, on a database error or a request it cannot read.
  std::optional<Json> get_datatables_list(const Json& kwargs, std::optional<bool> grouping = std::nullopt);

  // {query_days, total_time, total_plays} per period of `query_days`
  // (comma-separated days, 0 for all time; "" gives 1,7,30,0). [] for a
  // section the viewer may not see or an id that is not digits.
  Json get_watch_time_stats(const std::string& section_id, std::optional<bool> grouping = std::nullopt,
                            const std::string& query_days = "");

  // {friendly_name, user_id, user_thumb, username, total_plays, total_time}
  // per user with plays in the section, most plays then most time first;
  // other users masked for a guest. [] as above, or (a warning) on a
  // database error.
  Json get_user_stats(const std::string& section_id, std::optional<bool> grouping = std::nullopt);

  // The newest play of each of the section's last `limit` (digits, else 10)
  // items, newest first: row_id, media_type, rating_key, parent_rating_key,
  // grandparent_rating_key, title, parent_title, grandparent_title,
  // original_title, thumb, media_index, parent_media_index, year,
  // originally_available_at, live, guid, time, user, section_id,
  // content_rating, labels (a list). Masked for the viewer; [] as above.
  Json get_recently_watched(const std::string& section_id, const std::string& limit = "10");
};

}  // namespace vornix
