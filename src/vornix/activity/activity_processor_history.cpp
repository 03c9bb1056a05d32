// The history half of ActivityProcessor: the logging rules, the one
// transaction that stores a play, play grouping and the regroup.
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/activity/activity_processor.h"
#include "vornix/activity/activity_processor_internal.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {

namespace {

using activity::bind_key;
using activity::text_of;

// session_history columns taken from the working map, then the three the
// writer fills itself.
const std::vector<std::string>& history_columns() {
  // Five columns are left out. The insert returns the id, group_play sets reference_id, and the
  // other three come back through kHistoryTail. The list is built on the first call and kept, like
  // the static insert text made from it.
  static const std::vector<std::string> names =
      activity::catalog_columns("session_history", {"id", "reference_id", "started", "stopped", "section_id"});
  return names;
}
// write_session_history pushes these three values right after those of history_columns(), so a
// change of order here needs the same change there.
const std::vector<std::string> kHistoryTail = {"started", "stopped", "section_id"};

// Every session_history_media_info column comes from the working map.
const std::vector<std::string>& media_info_columns() {
  // The id is left out because this table has none of its own: the history row's id is appended
  // through kIdColumn.
  static const std::vector<std::string> names = activity::catalog_columns("session_history_media_info", {"id"});
  return names;
}

// session_history_metadata columns from the working map, from the metadata
// record, from its lists, and from the media entry.
const std::vector<std::string> kMetadataWorkColumns = {
    "rating_key",     "parent_rating_key", "grandparent_rating_key",
    "title",          "parent_title",      "grandparent_title",
    "original_title", "full_title",        "media_type",
    "live",
};
// Read from the metadata record, not from the working map. The name lists fix the order of both
// the insert's columns and the pushed values, so moving a name to another list also changes where
// its value comes from.
const std::vector<std::string> kMetadataRecordColumns = {
    "media_index",
    "parent_media_index",
    "thumb",
    "parent_thumb",
    "grandparent_thumb",
    "art",
    "year",
    "originally_available_at",
    "added_at",
    "updated_at",
    "last_viewed_at",
    "content_rating",
    "summary",
    "tagline",
    "rating",
    "duration",
    "guid",
    "studio",
};
const std::vector<std::string> kMetadataLists = {"directors", "writers", "actors", "genres", "labels"};
const std::vector<std::string> kChannelColumns = {
    "channel_call_sign", "channel_id", "channel_identifier", "channel_title", "channel_thumb", "channel_vcn",
};

// Plays of the same programme within this many seconds before a Live TV
// play's stop join its group.
constexpr std::int64_t kLiveGroupWindow = 86'400;
// Rows regrouped per transaction. A page with fewer rows than this tells regroup_history that it
// has reached the end.
constexpr int kRegroupPage = 1000;

// A key missing from the working map reads as empty text.
Json value_of(const Json& map, std::string_view key) { return json::has(map, key) ? map[std::string(key)] : Json(""); }

// A list of the metadata record joined with ";"; a text as it is.
Json joined(const Json& record, std::string_view key) {
  const Json& value = json::field(record, key);
  if (!value.is_array()) return json::has(record, key) ? value : Json("");
  std::string text;
  // A list of "a" and "b" becomes "a;b", an empty list becomes empty text, and a null element
  // leaves an empty place between the separators.
  for (std::size_t i = 0; i < value.size(); ++i) text += (i ? ";" : "") + text_of(value[i]);
  return text;
}

Json markers_of(const Json& record) {
  // Anything but an array becomes an empty array, so get_first_final_marker gets a list even when
  // the record has no markers.
  const Json& markers = json::field(record, "markers");
  return markers.is_array() ? markers : Json::array();
}

// The start offset of a marker map; null for none.
Json marker_start(const Json& marker) {
  return marker.is_object() ? Json(helpers::cast_to_int(json::field(marker, "start_time_offset"))) : Json();
}

const std::vector<std::string> kIdColumn = {"id"};
const std::vector<std::string> kMarkerColumns = {"marker_credits_first", "marker_credits_final"};

// The working map: a copy of the row overlaid with its stored session record,
// but for the row's own identity, stop stamp and offset.
Json working_map(const Json& session) {
  Json work = session;
  const Json raw = json::parse_or_null(json::str(session, "raw_stream_info"));
  // A record that does not parse to a JSON object leaves the row's columns as they are.
  if (raw.is_object())
    for (auto it = raw.begin(); it != raw.end(); ++it) {
      const std::string& key = it.key();
      // For these four keys the row wins. With view_offset 500 in the row and 200 in the stored
      // record, the map keeps 500, and that is the value stored and later compared by group_play.
      // Every other key of the record replaces the row's.
      if (key == "id" || key == "session_key" || key == "stopped" || key == "view_offset") continue;
      work[key] = it.value();
    }
  return work;
}

// What grouping needs of one play.
struct GroupPlay {
  // The play's id in session_history. The row must already be stored when group_play runs, because
  // its queries look the play up by this id.
  std::int64_t id = 0;
  Json user_id;
  Json rating_key;
  std::string media_type;
  Json duration;
  bool live = false;
  std::string guid;
  // Marker maps when taken from a metadata record, stored start offsets when read back from a row.
  // group_play hands either form on to check_watched.
  Json first_marker;
  Json final_marker;
  std::string session_key;  // for the log line
  // Set when a metadata record was given, so a regroup of the whole table does not write a debug
  // line for each play.
  bool log = false;
};

// Gathers the grouping values from one of two sources. With a metadata record the guid and the
// markers come from it; without one, as in the regroup, they come from the columns of the session
// row itself. The keys pass through bind_key so that text and integer forms match the same rows.
GroupPlay group_input(std::int64_t last_id, const Json& session, const Json& metadata) {
  GroupPlay play;
  play.id = last_id;
  play.user_id = bind_key(json::field(session, "user_id"));
  play.rating_key = bind_key(json::field(session, "rating_key"));
  play.media_type = json::str(session, "media_type");
  play.duration = json::field(session, "duration");
  play.live = helpers::bool_true(json::field(session, "live"));
  play.session_key = text_of(json::field(session, "session_key"));
  if (metadata.is_object()) {
    play.guid = json::str(metadata, "guid");
    std::tie(play.first_marker, play.final_marker) = helpers::get_first_final_marker(markers_of(metadata));
    play.log = true;
  } else {
    play.guid = json::str(session, "guid");
    play.first_marker = json::field(session, "marker_credits_first");
    play.final_marker = json::field(session, "marker_credits_final");
  }
  return play;
}

// Gives the play a reference_id: that of the previous play when the two belong together, otherwise
// its own id. A joined play copies the previous reference, so a whole group points at its first
// play: if 11 joins 10 and 12 joins 11, all three carry 10. The previous play must therefore have
// its final reference before this one is handled.
void group_play(MonitorDatabase::Transaction& tx, const GroupPlay& play) {
  bool grouped = false;
  Json reference_id;
  if (play.live) {
    // Epoch seconds on both sides, and only plays before this one, so a
    // regroup finds what the write found.
    const Json previous = tx.select_single(
        "SELECT h.reference_id, m.guid FROM session_history AS h "
        "JOIN session_history_metadata AS m ON m.id = h.id "
        "WHERE h.user_id = ?1 AND h.id < ?2 AND h.started > (SELECT stopped FROM session_history WHERE id = ?2) - ?3 "
        "ORDER BY h.id DESC LIMIT 1",
        Json::array({play.user_id, play.id, kLiveGroupWindow}));
    // Just the user's newest earlier play in the window is compared. With a stop at 200000, that
    // play must have started after 113600. If its guid differs, a new group begins, even when an
    // older play in the window would match.
    if (!previous.empty()) {
      reference_id = previous["reference_id"];
      grouped = text_of(previous["guid"]) == play.guid;
    }
  } else {
    // The newest row with id <= play.id is this play itself, so rows[0] is this play and rows[1]
    // the one before it of the same item. A single row means a first play, which starts its own
    // group.
    const Json rows = tx.select(
        "SELECT id, view_offset, reference_id FROM session_history WHERE id <= ? AND user_id = ? AND rating_key = ? "
        "ORDER BY id DESC LIMIT 2",
        Json::array({play.id, play.user_id, play.rating_key}));
    if (rows.size() == 2) {
      const Json previous_offset = helpers::cast_to_int(rows[1]["view_offset"]);
      const bool watched =
          helpers::check_watched(play.media_type, previous_offset, play.duration, play.first_marker, play.final_marker);
      reference_id = rows[1]["reference_id"];
      // A play joins when the previous one was left unwatched and this one got at least as far.
      // After an unwatched stop at 600000, an offset of 900000 or 600000 joins, while 300000
      // counts as starting over and opens a new group.
      grouped = !watched && previous_offset <= helpers::cast_to_int(rows[0]["view_offset"]);
    }
  }
  if (grouped) {
    if (play.log) logger::debug("Kestrune ActivityProcessor :: Grouping history for sessionKey {}", play.session_key);
  } else {
    // reference_id may already hold the previous play's value at this point, although the plays do
    // not belong together, so it is replaced with the play's own id.
    reference_id = play.id;
    if (play.log)
      logger::debug("Kestrune ActivityProcessor :: Not grouping history for sessionKey {}", play.session_key);
  }
  tx.action("UPDATE session_history SET reference_id = ? WHERE id = ?", Json::array({reference_id, play.id}));
}

bool keeps_history(const Json& record) { return helpers::cast_to_int(json::field(record, "keep_history")) != 0; }

}  // namespace

// Judges a play first and stores it last: user and library records, stop time, logging rules and
// metadata all come before the transaction. A live play that fails a rule still goes through the
// transaction, which removes its sessions row without adding history. Returns that come earlier
// leave the sessions row in place for another attempt. An exception is logged and reported as the
// retry outcome instead of reaching the caller.
HistoryWrite ActivityProcessor::write_session_history(const Json& session, const HistoryWriteOptions& options) {
  HistoryWrite result;
  if (!session.is_object()) {
    logger::error("Kestrune ActivityProcessor :: Unable to write a play that is not a session map.");
    return result;
  }
  // Set ahead of the checks, so that the early returns below also tell the caller which row they
  // were about.
  result.row_id = json::field(session, "id");
  const bool is_import = options.is_import;
  const Json work = working_map(session);
  const std::string session_key = text_of(json::field(work, "session_key"));
  const std::string rating_key = text_of(json::field(work, "rating_key"));
  const std::string media_type = json::str(work, "media_type");
  const bool live = helpers::bool_true(json::field(work, "live"));
  const Json import_metadata = options.import_metadata.is_object() ? options.import_metadata : Json::object();

  try {
    // 1-2. The user and library records of a monitored play.
    const std::string section_id = text_of(json::field(is_import ? import_metadata : work, "section_id"));
    Json user;
    Json library;
    // An imported play has no need of these records: its section comes from import_metadata, and
    // the keep_history rules further down skip it.
    if (!is_import) {
      user = pms::user_details(pms::UserQuery{.user_id = text_of(json::field(work, "user_id"))});
      library = pms::library_details(section_id);
      if (!user.is_object() || user.empty() || !library.is_object() || library.empty()) {
        logger::warn("Kestrune ActivityProcessor :: No user or library record for sessionKey {} ratingKey {}.",
                     session_key, rating_key);
        return result;
      }
    }

    // 3. The stop time.
    std::int64_t stopped = 0;
    const Json& row_stopped = json::field(session, "stopped");
    if (!is_import) {
      stopped = helpers::cast_to_int(row_stopped);
      // Zero or less means that no stop was stamped yet. The current time is then passed to
      // set_session_state before the later steps, so an attempt that ends without a write leaves a
      // stamp for the next one instead of a later stop time.
      if (stopped <= 0) {
        stopped = clock::timestamp();
        const Json id = bind_key(result.row_id);
        // The row id names one row exactly; the session key serves when the id is not an integer.
        const SessionTarget target =
            id.is_number_integer() ? SessionTarget::row(id.get<std::int64_t>()) : SessionTarget(session_key);
        (void)set_session_state(target, "stopped", Json{{"stopped", stopped}});
      }
    } else {
      // An import accepts an integer or a text made of digits. Any other value, such as a
      // formatted date, is replaced by the current time.
      const bool digits = row_stopped.is_number_integer() ||
                          (row_stopped.is_string() && helpers::all_digits(row_stopped.get<std::string>()));
      stopped = digits ? helpers::cast_to_int(row_stopped) : clock::timestamp();
    }
    const std::int64_t started = helpers::cast_to_int(json::field(work, "started"));
    // Wall-clock seconds without the pauses: started 1000, stopped 1600 and paused 120 give 480.
    // The duration of an item is in milliseconds, which is why the track rule below compares it
    // with 30'000.
    const std::int64_t play_time = stopped - started - helpers::cast_to_int(json::field(work, "paused_counter"));
    // A stop before the start is the wall clock set back during the play, not
    // a short play: its length cannot be judged, so no length rule drops it.
    const bool clock_stepped = !is_import && stopped < started;
    if (clock_stepped)
      logger::warn(
          "Kestrune ActivityProcessor :: Session {} ratingKey {} stopped at {}, before it started at {}: the clock "
          "was set back, so its play duration is not judged.",
          session_key, rating_key, stopped, started);

    // 5-6. The logging rules.
    bool logging = true;
    if (!helpers::all_digits(rating_key) ||
        (media_type != "movie" && media_type != "episode" && media_type != "track")) {
      logger::debug(
          "Kestrune ActivityProcessor :: Session {} ratingKey {} not logged. Does not meet logging criteria. Media "
          "type is '{}'",
          session_key, rating_key, media_type);
      // A live play goes on from here with logging off, because its sessions row still has to be
      // deleted and its continued stamp written. An import has neither, so it returns at once.
      logging = false;
      if (is_import) {
        result.outcome = HistoryOutcome::not_logged;
        return result;
      }
    }
    const bool video = media_type == "movie" || media_type == "episode";
    if (logging && !is_import) {
      // Zero switches the rule off. With 120, a movie or episode of 119 seconds is dropped and one
      // of 120 is kept; tracks have their own rule below. The rules do not stop at the first
      // refusal, so one play can log several reasons.
      const std::int64_t ignore_interval = CONFIG->get_int("LOGGING_IGNORE_INTERVAL");
      if (ignore_interval != 0 && video && play_time < ignore_interval && !clock_stepped) {
        logger::debug(
            "Kestrune ActivityProcessor :: Play duration for session {} ratingKey {} is {} secs which is less than {} "
            "seconds, so we're not logging it.",
            session_key, rating_key, play_time, ignore_interval);
        logging = false;
      }
      // A skipped track: under 15 s of a track of 30 s or longer.
      if (media_type == "track" && play_time < 15 && !clock_stepped &&
          helpers::cast_to_int(json::field(work, "duration")) >= 30'000) {
        logger::debug(
            "Kestrune ActivityProcessor :: Play duration for session {} ratingKey {} is {} secs, looks like it was "
            "skipped so we're not logging it",
            session_key, rating_key, play_time);
        logging = false;
      }
      if (!keeps_history(user)) {
        logger::debug("Kestrune ActivityProcessor :: History logging for user '{}' is disabled.",
                      json::str(user, "username"));
        logging = false;
      } else if (!keeps_history(library)) {
        logger::debug("Kestrune ActivityProcessor :: History logging for library '{}' is disabled.",
                      json::str(library, "section_name"));
        logging = false;
      }
    }
    // The import counterpart takes its interval from the caller. The clock exception does not hold
    // here: an import whose stop lies before its start has a negative play time and falls below
    // any positive interval.
    if (logging && is_import && options.import_ignore_interval != 0 && video &&
        play_time < options.import_ignore_interval) {
      logger::debug(
          "Kestrune ActivityProcessor :: Play duration for ratingKey {} is {} secs which is less than {} seconds, so "
          "we're not logging it.",
          rating_key, play_time, options.import_ignore_interval);
      result.outcome = HistoryOutcome::not_logged;
      return result;
    }

    // 7. The metadata record and the media entry, before anything is stored.
    Json metadata;
    // Stays empty unless a source below fills it; the channel columns then fall back to the
    // working map.
    Json media_entry = Json::object();
    if (logging) {
      if (is_import) {
        metadata = import_metadata;
        media_entry = work;
      } else if (options.from_stored_row) {
        // A play rebuilt from its stored row serves as its own metadata, so no request to the
        // server is made.
        metadata = work;
      } else {
        logger::debug("Kestrune ActivityProcessor :: Fetching metadata for item ratingKey {}", rating_key);
        MetadataQuery query;
        query.rating_key = rating_key;
        // Live TV is looked up under its session key, with cached details allowed.
        if (live) {
          query.cache_key = session_key;
          query.return_cache = true;
        }
        // A metadata_ function, when set, takes the place of the server request. Either way the
        // fetch is over before the transaction starts, so no database transaction waits for the
        // network.
        metadata = metadata_ ? metadata_(query) : PmsConnect().get_metadata_details(query);
        if (!metadata.is_object() || metadata.empty()) {
          if (!live) {
            logger::warn(
                "Kestrune ActivityProcessor :: Unable to get metadata for ratingKey {}; sessionKey {} not "
                "written yet.",
                rating_key, session_key);
            // The sessions row is untouched here, so the play can be tried again once its metadata
            // can be read.
            return result;
          }
          // A Live TV play is not held back: it is stored from what the session itself recorded.
          metadata = work;
        } else if (const Json& media = json::field(metadata, "media_info"); media.is_array() && !media.empty()) {
          if (media[0].is_object()) media_entry = media[0];
        }
      }
    }

    // The play as one transaction.
    const Json live_row = is_import ? Json() : bind_key(result.row_id);
    bool gone = false;
    std::int64_t history_id = 0;
    const auto write = [&](MonitorDatabase::Transaction& tx) {
      // The delete doubles as the claim on the play. If two callers write the same row, one gets
      // the id back and the other gets nothing, sets gone and stores nothing. It shares the
      // transaction with the inserts, so the live row and its history change together. A row id
      // that is not an integer skips this claim.
      if (live_row.is_number_integer() &&
          tx.select("DELETE FROM sessions WHERE id = ? RETURNING id", Json::array({live_row})).empty()) {
        gone = true;
        return;
      }
      if (!is_import)
        activity::upsert_continued_session(tx, json::field(work, "user_id"), json::field(work, "machine_id"),
                                           json::field(work, "media_type"), stopped);
      if (!logging) return;

      // Values are bound by position, so the pushes must follow the order of the name lists given
      // to insert_sql.
      Json args = Json::array();
      for (const auto& name : history_columns()) args.push_back(value_of(work, name));
      args.push_back(value_of(work, "started"));
      // The stop time worked out above is stored, not the working map's, which may still be empty
      // or zero.
      args.push_back(stopped);
      args.push_back(value_of(metadata, "section_id"));
      static const std::string history_sql =
          activity::insert_sql("session_history", {history_columns(), kHistoryTail}) + " RETURNING id";
      history_id = helpers::cast_to_int(tx.select(history_sql, args).at(0)["id"]);

      // This must follow the insert: group_play reads the new row back, its stop time for Live TV
      // and its view_offset otherwise, and then updates its reference_id.
      group_play(tx, group_input(history_id, work, metadata));

      args = Json::array();
      for (const auto& name : media_info_columns()) args.push_back(value_of(work, name));
      args.push_back(history_id);
      static const std::string media_info_sql =
          activity::insert_sql("session_history_media_info", {media_info_columns(), kIdColumn});
      tx.action(media_info_sql, args);

      args = Json::array();
      for (const auto& name : kMetadataWorkColumns) args.push_back(value_of(work, name));
      for (const auto& name : kMetadataRecordColumns) args.push_back(value_of(metadata, name));
      for (const auto& name : kMetadataLists) args.push_back(joined(metadata, name));
      // The first media entry wins for a channel column, and the working map fills what that entry
      // lacks.
      for (const auto& name : kChannelColumns)
        args.push_back(json::has(media_entry, name) ? media_entry[name] : value_of(work, name));
      const auto [first, final] = helpers::get_first_final_marker(markers_of(metadata));
      args.push_back(marker_start(first));
      args.push_back(marker_start(final));
      args.push_back(history_id);
      static const std::string metadata_sql = activity::insert_sql(
          "session_history_metadata",
          {kMetadataWorkColumns, kMetadataRecordColumns, kMetadataLists, kChannelColumns, kMarkerColumns, kIdColumn});
      tx.action(metadata_sql, args);
    };
    // Inside the caller's transaction the commit or rollback belongs to the caller, who learns of
    // a failure through the retry outcome and not through an exception.
    if (is_import && options.transaction)
      write(*options.transaction);
    else
      with_db([&](MonitorDatabase& db) { db.transaction(write); });
    if (gone) {
      logger::debug("Kestrune ActivityProcessor :: Session {} ratingKey {} was already written.", session_key,
                    rating_key);
      result.outcome = HistoryOutcome::already_written;
      return result;
    }
    // For a play that was not logged, history_id is still 0.
    result.outcome = logging ? HistoryOutcome::logged : HistoryOutcome::not_logged;
    result.history_id = history_id;
    return result;
  } catch (const std::exception& e) {
    logger::error("Kestrune ActivityProcessor :: Unable to write sessionKey {} ratingKey {} to the history: {}",
                  session_key, rating_key, e.what());
    result.outcome = HistoryOutcome::retry;
    result.history_id = 0;
    return result;
  }
}

// Groups one play that is already stored, in a transaction of its own. last_id is that play's
// history id.
void ActivityProcessor::group_history(std::int64_t last_id, const Json& session, const Json& metadata) {
  const GroupPlay play = group_input(last_id, session, metadata);
  with_db(
      [&](MonitorDatabase& db) { db.transaction([&](MonitorDatabase::Transaction& tx) { group_play(tx, play); }); });
}

// Recomputes reference_id for the stored plays, oldest first, in pages of kRegroupPage rows. No
// row is changed unless a backup was made. It returns false when the backup or a page fails.
bool ActivityProcessor::regroup_history() {
  logger::info("Kestrune ActivityProcessor :: Creating database backup...");
  bool backed_up = false;
  try {
    backed_up = database::make_backup(false, false);
  } catch (const std::exception& e) {
    logger::error("Kestrune ActivityProcessor :: Unable to back up the database: {}", e.what());
  }
  if (!backed_up) return false;

  logger::info("Kestrune ActivityProcessor :: Regrouping session history...");
  try {
    with_db([&](MonitorDatabase& db) {
      // The count and the pages share this join, so a history row without metadata is missing from
      // both and the percentage stays right.
      constexpr const char* joined_rows =
          " FROM session_history AS h JOIN session_history_metadata AS m ON m.id = h.id";
      const Json bounds = db.select_single(std::string("SELECT COUNT(*) AS n, MAX(h.id) AS last") + joined_rows);
      const std::int64_t total = helpers::cast_to_int(json::field(bounds, "n"));
      // The highest id at the start bounds the run. Plays stored between two pages lie above it
      // and were grouped by their own write.
      const std::int64_t last = helpers::cast_to_int(json::field(bounds, "last"));
      const std::string page_sql =
          std::string(
              "SELECT h.id, h.user_id, m.rating_key, m.media_type, m.duration, m.live, m.guid, "
              "m.marker_credits_first, m.marker_credits_final") +
          joined_rows + " WHERE h.id > ? AND h.id <= ? ORDER BY h.id LIMIT " + std::to_string(kRegroupPage);
      // The pages continue from the last id handled, not from a row offset. With an empty table
      // total is 0, so the loop does not start and the division by total is not reached.
      std::int64_t after = 0;
      std::int64_t done = 0;
      std::int64_t step = 0;
      for (bool more = total > 0; more;) {
        db.transaction([&](MonitorDatabase::Transaction& tx) {
          const Json page = tx.select(page_sql, Json::array({after, last}));
          for (const Json& row : page) {
            ++done;
            // Progress counts whole tenths: with 2500 rows, row 250 gives step 1 and logs 10%. A
            // small table can skip steps; with 3 rows the first one logs 30%.
            if (const std::int64_t now_step = done * 10 / total; now_step > step) {
              step = now_step;
              logger::info("Kestrune ActivityProcessor :: Regrouping session history: {}%", step * 10);
            }
            after = helpers::cast_to_int(row["id"]);
            // The ascending id order matters here, because group_play copies the reference of an
            // earlier play, which must already be regrouped.
            group_play(tx, group_input(after, row, nullptr));
          }
          // A full page asks for another one. With exactly 1000 rows, the second page is empty and
          // ends the loop.
          more = page.size() == static_cast<std::size_t>(kRegroupPage);
        });
      }
    });
  } catch (const std::exception& e) {
    logger::error("Kestrune ActivityProcessor :: Error regrouping session history: {}", e.what());
    return false;
  }
  logger::info("Kestrune ActivityProcessor :: Regrouping session history complete.");
  return true;
}

namespace activity_processor {

bool regroup_history() { return ActivityProcessor().regroup_history(); }

}  // namespace activity_processor
}  // namespace vornix
