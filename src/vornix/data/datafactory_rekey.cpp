// DataFactory: re-keying. When the media server lists an item under new
// rating keys (a fixed match), the recorded plays are moved from the old
// keys to the new ones, with the item's whole show or artist, and the item
// records the history keeps are rewritten from the media server's.
//
// The two rating-key trees (the history's, built here, and the media
// server's, PmsConnect::get_rating_keys_list) key their entries alike: a
// show or artist by "0" or its lower-cased title, a season or album by its
// number or lower-cased title, an episode or track by its number, or by its
// lower-cased title when it has none or 0.
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/schema.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"
#include "vornix/pms/listing_items.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {

namespace {

using registry_internal::text_of;

// IN lists stay well inside SQLite's limit on bound values.
constexpr std::size_t kChunk = 500;

// A whole number of a key or index (a number, or a text of digits).
std::optional<std::int64_t> whole(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  const std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (!helpers::all_digits(text) || text.size() > 18) return std::nullopt;
  return helpers::cast_to_int(Json(text));
}

// The tree key of a season or album matched by index: its number, else (none
// stored) its title.
std::string parent_key(const Json& index, const Json& title, bool by_title) {
  if (!by_title)
    if (auto number = whole(index)) return std::to_string(*number);
  return listing_items::title_key(text_of(title));
}

std::string item_key(const Json& index, const Json& title) {
  if (auto number = whole(index); number && *number != 0) return std::to_string(*number);
  return listing_items::title_key(text_of(title));
}

bool matched_by_title(std::string_view media_type) {
  return media_type == "artist" || media_type == "album" || media_type == "track";
}

// The rows of the history whose item, parent or grandparent key is `key`.
constexpr std::string_view kAnyLevel =
    " FROM session_history AS h JOIN session_history_metadata AS m ON m.id = h.id "
    "WHERE h.rating_key = ? OR h.parent_rating_key = ? OR h.grandparent_rating_key = ?";

// (old key, new key) of every entry that both trees hold at the same place,
// in walking order: an entry, then its children.
void pair_entries(const Json& old_map, const Json& new_map, std::vector<std::pair<std::int64_t, std::int64_t>>& pairs) {
  if (!old_map.is_object() || !new_map.is_object()) return;
  for (const auto& [key, old_entry] : old_map.items()) {
    const auto found = new_map.find(key);
    if (!old_entry.is_object() || found == new_map.end() || !found->is_object()) continue;
    const auto old_key = whole(json::field(old_entry, "rating_key"));
    const auto new_key = whole(json::field(*found, "rating_key"));
    if (old_key && new_key) pairs.emplace_back(*old_key, *new_key);
    pair_entries(json::field(old_entry, "children"), json::field(*found, "children"), pairs);
  }
}

// Runs one statement of a re-keying run.
using Run = std::function<void(const std::string& sql, const Json& args)>;

// `sql_head` followed by "id IN (...)" over `ids` in chunks, each bound after
// `values`.
void for_chunks(const Run& run, const std::string& sql_head, const Json& values, const std::vector<std::int64_t>& ids) {
  for (std::size_t from = 0; from < ids.size(); from += kChunk) {
    const std::size_t n = std::min(kChunk, ids.size() - from);
    Json args = values;
    for (std::size_t i = 0; i < n; ++i) args.push_back(ids[from + i]);
    run(sql_head + "id IN (" + registry_internal::placeholders(n) + ")", args);
  }
}

std::string joined(const Json& value) {
  if (!value.is_array()) return text_of(value);
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) text += (i ? ";" : "") + text_of(value[i]);
  return text;
}

std::string full_title(const Json& metadata) {
  const std::string type = json::str(metadata, "media_type");
  const std::string title = json::str(metadata, "title");
  if (type == "episode") return json::str(metadata, "grandparent_title") + " - " + title;
  if (type == "track") {
    std::string artist = json::str(metadata, "original_title");
    if (artist.empty()) artist = json::str(metadata, "grandparent_title");
    return title + " - " + artist;
  }
  return title;
}

constexpr std::string_view kRecordColumns[] = {"rating_key",
                                               "parent_rating_key",
                                               "grandparent_rating_key",
                                               "title",
                                               "parent_title",
                                               "grandparent_title",
                                               "original_title",
                                               "full_title",
                                               "media_index",
                                               "parent_media_index",
                                               "thumb",
                                               "parent_thumb",
                                               "grandparent_thumb",
                                               "art",
                                               "media_type",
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
                                               "directors",
                                               "writers",
                                               "actors",
                                               "genres",
                                               "studio",
                                               "labels"};

// The UPDATE of the item record columns, without its WHERE, and their
// values from a metadata record, in the same order.
std::string record_update_sql() {
  std::string sql = "UPDATE session_history_metadata SET ";
  for (auto column : kRecordColumns) sql += std::string(column) + " = ?, ";
  sql.resize(sql.size() - 2);
  return sql;
}

Json record_values(const Json& metadata) {
  Json values = Json::array();
  for (auto column : kRecordColumns) {
    if (column == "full_title")
      values.push_back(full_title(metadata));
    else if (column == "directors" || column == "writers" || column == "actors" || column == "genres" ||
             column == "labels")
      values.push_back(joined(json::field(metadata, column)));
    else
      values.push_back(json::field(metadata, column));
  }
  return values;
}

void write_details(const Run& run, const std::string& old_key, const std::string& new_key, const Json& metadata,
                   const std::vector<std::int64_t>& ids) {
  if (!metadata.is_object() || metadata.empty() || ids.empty()) return;
  logger::debug("Kestrune DataFactory :: Updating metadata in the database for rating_key {} -> {}.", old_key, new_key);
  // Rows already in that section are left alone: rewriting the same value
  // would only make the kept totals count them out and in again.
  const Json section = json::field(metadata, "section_id");
  for_chunks(run, "UPDATE session_history SET section_id = ? WHERE section_id IS NOT ? AND ", {section, section}, ids);
  for_chunks(run, record_update_sql() + " WHERE ", record_values(metadata), ids);
}

// One move of a run: the pair and the new item's record.
struct Move {
  std::int64_t old_key = 0;
  std::int64_t new_key = 0;
  Json metadata;
};

// The level a move works at, by the new item's type: 0 the show or artist,
// 1 the season or album, 2 the item.
int level_of(const Move& move) {
  const std::string type = json::str(move.metadata, "media_type");
  return type == "show" || type == "artist" ? 0 : type == "season" || type == "album" ? 1 : 2;
}

constexpr const char* kLevelColumns[] = {"grandparent_rating_key", "parent_rating_key", "rating_key"};

// What a run does to one history row.
struct RowChange {
  std::int64_t id = 0;
  std::int64_t keys[3] = {0, 0, 0};  // the stored keys
  bool key_stored[3] = {false, false, false};
  Json section;  // the stored section id
  // The stored values of indexed_record_columns(), null when the row has no
  // item record.
  Json record = nullptr;
  // The move (index into the run's moves) that moved the row at each level,
  // -1 for none.
  int moved_by[3] = {-1, -1, -1};
};

// The rows that take the same writes: the moves at each level and so the
// values they get.
using WriteSet = std::array<int, 3>;

const std::string kIdList = "id IN (SELECT value FROM json_each(?))";

// The item record columns (positions in kRecordColumns) that an index of the
// metadata table holds. SQLite rewrites the index entry of every column named
// in an UPDATE, changed or not, and the entries of titles, guids and
// durations lie scattered over their indexes: rewriting them unchanged cost
// more than all the rest of the rows' writes. They are set only where they
// differ.
const std::vector<std::size_t>& indexed_record_columns() {
  static const std::vector<std::size_t> positions = [] {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < std::size(kRecordColumns); ++i)
      for (const auto& index : schema::indexes()) {
        if (index.table != "session_history_metadata") continue;
        bool holds = false;
        for (const auto& part : helpers::split_string(index.columns, ",")) {
          const std::string_view column = helpers::trim_blanks(part);
          holds = holds || column.substr(0, column.find(' ')) == kRecordColumns[i];
        }
        if (holds) {
          out.push_back(i);
          break;
        }
      }
    return out;
  }();
  return positions;
}

// The record a write set gives its rows: the item's, but for the keys of a
// show or season move that came after the item's own.
Json item_record(const std::vector<Move>& moves, const WriteSet& writes) {
  Json record = record_values(moves[static_cast<std::size_t>(writes[2])].metadata);
  for (int level = 0; level < 2; ++level)
    if (writes[level] > writes[2])
      record[static_cast<std::size_t>(2 - level)] = moves[static_cast<std::size_t>(writes[level])].new_key;
  return record;
}

// Whether storing `value` where `stored` is leaves the column as it is. Only
// the plain cases count (the same text, the same whole number, in an integer
// column also given as its digits, or null for null); anything else is taken
// for a change and written.
bool stays(const Json& stored, const Json& value, bool integer_column) {
  if (stored.is_null() || value.is_null()) return stored.is_null() && value.is_null();
  if (stored.is_string()) return value.is_string() && stored == value;
  if (!stored.is_number_integer()) return false;
  if (value.is_number_integer()) return stored == value;
  return integer_column && value.is_string() &&
         value.get_ref<const std::string&>() == std::to_string(stored.get<std::int64_t>());
}

// The rows of one write set.
struct Group {
  Json ids = Json::array();
  // Those whose stored section differs from the new item's (only those are
  // rewritten: the same value would only make the kept totals count them out
  // and in again).
  Json other_section = Json::array();
  // With an item move, the rows by which indexed record columns differ from
  // the new record (bit b for indexed_record_columns()[b]).
  std::map<unsigned, Json> by_changes;
};
using Plan = std::map<WriteSet, Group>;

// Runs one read of a re-keying run.
using Read = std::function<Json(const std::string& sql, const Json& args)>;

// Works out what a run writes. Each move takes the rows that hold its old key
// at its level and that no earlier move of the run moved at that level (two
// swapped episodes are not moved back); every row is then written once per
// table, with the values the moves one after another would have left, rather
// than once per move and level. Only reads: it may run before the write lock
// is taken.
Plan plan_moves(const Read& read, const std::vector<Move>& moves) {
  Json old_keys[3] = {Json::array(), Json::array(), Json::array()};
  for (const auto& move : moves) old_keys[level_of(move)].push_back(move.old_key);
  const auto& indexed = indexed_record_columns();
  std::string stored_columns;
  for (std::size_t b = 0; b < indexed.size(); ++b)
    stored_columns += ", m." + std::string(kRecordColumns[indexed[b]]) + " AS r" + std::to_string(b);
  std::vector<RowChange> rows;
  for (const auto& found :
       read("SELECT h.id, h.grandparent_rating_key, h.parent_rating_key, h.rating_key, h.section_id, m.id AS record" +
                stored_columns +
                " FROM session_history AS h LEFT JOIN session_history_metadata AS m ON m.id = h.id WHERE "
                "h.grandparent_rating_key IN (SELECT value FROM json_each(?1)) OR h.parent_rating_key IN (SELECT "
                "value FROM json_each(?2)) OR h.rating_key IN (SELECT value FROM json_each(?3))",
            Json::array({old_keys[0].dump(), old_keys[1].dump(), old_keys[2].dump()}))) {
    RowChange row;
    row.id = json::integer(found, "id");
    if (!json::field(found, "record").is_null()) {
      row.record = Json::array();
      for (std::size_t b = 0; b < indexed.size(); ++b)
        row.record.push_back(json::field(found, "r" + std::to_string(b)));
    }
    // Only a whole number equals a key, as in SQL.
    for (int level = 0; level < 3; ++level)
      if (const Json& key = json::field(found, kLevelColumns[level]); key.is_number_integer()) {
        row.keys[level] = key.get<std::int64_t>();
        row.key_stored[level] = true;
      }
    row.section = json::field(found, "section_id");
    rows.push_back(row);
  }
  std::unordered_map<std::int64_t, std::vector<std::size_t>> holding[3];  // rows by stored key, per level
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (int level = 0; level < 3; ++level)
      if (rows[i].key_stored[level]) holding[level][rows[i].keys[level]].push_back(i);

  for (std::size_t m = 0; m < moves.size(); ++m) {
    const Move& move = moves[m];
    const int level = level_of(move);
    logger::debug("Kestrune DataFactory :: Mapping for rating_key {} -> {} ({})", move.old_key, move.new_key,
                  json::str(move.metadata, "media_type"));
    const auto found = holding[level].find(move.old_key);
    if (found == holding[level].end()) continue;
    bool any = false;
    for (const std::size_t i : found->second)
      if (rows[i].moved_by[level] < 0) {
        rows[i].moved_by[level] = static_cast<int>(m);
        any = true;
      }
    if (any && level == 2)
      logger::debug("Kestrune DataFactory :: Updating metadata in the database for rating_key {} -> {}.", move.old_key,
                    move.new_key);
  }

  Plan plan;
  std::map<WriteSet, Json> records;  // the new record of each write set that moves the item
  std::vector<bool> integer_column;
  for (const std::size_t i : indexed) {
    const auto* column = schema::find_column("session_history_metadata", kRecordColumns[i]);
    integer_column.push_back(column && column->declaration.starts_with("INTEGER"));
  }
  for (const auto& row : rows) {
    const WriteSet writes{row.moved_by[0], row.moved_by[1], row.moved_by[2]};
    if (writes == WriteSet{-1, -1, -1}) continue;
    Group& group = plan[writes];
    group.ids.push_back(row.id);
    if (writes[2] < 0) continue;
    const Json& section = json::field(moves[static_cast<std::size_t>(writes[2])].metadata, "section_id");
    const bool same = section.is_null()
                          ? row.section.is_null()
                          : row.section.is_number_integer() && whole(section) == row.section.get<std::int64_t>();
    if (!same) group.other_section.push_back(row.id);
    if (row.record.is_null()) continue;
    auto record = records.find(writes);
    if (record == records.end()) record = records.emplace(writes, item_record(moves, writes)).first;
    unsigned changes = 0;
    for (std::size_t b = 0; b < indexed.size(); ++b)
      if (!stays(row.record[b], record->second[indexed[b]], integer_column[b])) changes |= 1u << b;
    group.by_changes[changes].push_back(row.id);
  }

  return plan;
}

// Applies a plan within the run's transaction.
void write_plan(MonitorDatabase::Transaction& t, const std::vector<Move>& moves, const Plan& plan) {
  const auto& indexed = indexed_record_columns();
  for (const auto& [writes, group] : plan) {
    const Json id_list = group.ids.dump();
    // The history's own keys; a level whose move keeps the key (every row of
    // the group holds the move's old key there) is not named, sparing its
    // indexes.
    std::string sets;
    Json values = Json::array();
    for (int level = 0; level < 3; ++level)
      if (writes[level] >= 0) {
        const Move& move = moves[static_cast<std::size_t>(writes[level])];
        if (move.new_key == move.old_key) continue;
        sets += std::string(sets.empty() ? "" : ", ") + kLevelColumns[level] + " = ?";
        values.push_back(move.new_key);
      }
    if (!sets.empty()) {
      values.push_back(id_list);
      t.action("UPDATE session_history SET " + sets + " WHERE " + kIdList, values);
    }
    if (writes[2] < 0) {
      // Moved with its show or season only: the item record keeps its values
      // but for those keys.
      std::string key_sets;
      Json key_values = Json::array();
      for (int level = 0; level < 2; ++level)
        if (writes[level] >= 0) {
          key_sets += std::string(key_sets.empty() ? "" : ", ") + kLevelColumns[level] + " = ?";
          key_values.push_back(moves[static_cast<std::size_t>(writes[level])].new_key);
        }
      key_values.push_back(id_list);
      t.action("UPDATE session_history_metadata SET " + key_sets + " WHERE " + kIdList, key_values);
      continue;
    }
    const Move& item = moves[static_cast<std::size_t>(writes[2])];
    t.action("UPDATE session_history_media_info SET rating_key = ? WHERE " + kIdList,
             Json::array({item.new_key, id_list}));
    if (!group.other_section.empty()) {
      const Json section = json::field(item.metadata, "section_id");
      t.action("UPDATE session_history SET section_id = ? WHERE section_id IS NOT ? AND " + kIdList,
               Json::array({section, section, group.other_section.dump()}));
    }
    const Json record = item_record(moves, writes);
    for (const auto& [changes, ids] : group.by_changes) {
      std::string sql = "UPDATE session_history_metadata SET ";
      Json args = Json::array();
      for (std::size_t i = 0; i < record.size(); ++i) {
        const auto at = std::find(indexed.begin(), indexed.end(), i);
        if (at != indexed.end() && (changes & (1u << (at - indexed.begin()))) == 0) continue;
        sql += std::string(kRecordColumns[i]) + " = ?, ";
        args.push_back(record[i]);
      }
      sql.resize(sql.size() - 2);
      args.push_back(ids.dump());
      t.action(sql + " WHERE " + kIdList, args);
    }
  }
}

}  // namespace

std::optional<Json> DataFactory::get_search_query(const std::string& rating_key) {
  // Fixing a match is the administrator's; a guest learns nothing here.
  if (session::get_session_user_id()) return std::nullopt;
  const auto key = whole(Json(rating_key));
  if (!key) return std::nullopt;
  const Json row = MonitorDatabase().select_single(
      "SELECT m.rating_key, m.parent_rating_key, m.grandparent_rating_key, m.title, m.parent_title, "
      "m.grandparent_title, m.media_index, m.parent_media_index, m.year, m.media_type" +
          std::string(kAnyLevel) + " LIMIT 1",
      Json::array({*key, *key, *key}));
  if (row.empty()) return std::nullopt;
  const std::string asked = std::to_string(*key);
  const std::string type = json::str(row, "media_type");
  std::string query, media_type;
  if (text_of(json::field(row, "rating_key")) == asked) {
    query = json::str(row, "title");
    media_type = type;
  } else if (text_of(json::field(row, "parent_rating_key")) == asked) {
    if (type == "episode") query = json::str(row, "grandparent_title"), media_type = "season";
    if (type == "track") query = json::str(row, "parent_title"), media_type = "album";
  } else if (text_of(json::field(row, "grandparent_rating_key")) == asked) {
    if (type == "episode") query = json::str(row, "grandparent_title"), media_type = "show";
    if (type == "track") query = json::str(row, "grandparent_title"), media_type = "artist";
  }
  if (query.empty() || media_type.empty()) return std::nullopt;
  return Json{{"query_string", query},
              {"title", json::field(row, "title")},
              {"parent_title", json::field(row, "parent_title")},
              {"grandparent_title", json::field(row, "grandparent_title")},
              {"media_index", json::field(row, "media_index")},
              {"parent_media_index", json::field(row, "parent_media_index")},
              {"year", json::field(row, "year")},
              {"media_type", media_type},
              {"rating_key", rating_key}};
}

Json DataFactory::get_rating_keys_list(const std::string& rating_key, const std::string& media_type) {
  if (session::get_session_user_id()) return Json::object();
  const auto key = whole(Json(rating_key));
  if (media_type == "movie") return key ? Json{{"0", {{"rating_key", *key}}}} : Json::object();
  MonitorDatabase db;
  Json top_key;
  try {
    if (!key) throw std::runtime_error("rating key is not a number");
    const Json row = db.select_single("SELECT h.grandparent_rating_key" + std::string(kAnyLevel) + " LIMIT 1",
                                      Json::array({*key, *key, *key}));
    if (row.empty()) throw std::runtime_error("no play of rating key " + rating_key);
    top_key = json::field(row, "grandparent_rating_key");
    if (!whole(top_key)) throw std::runtime_error("no grandparent_rating_key of rating key " + rating_key);
  } catch (const std::exception& e) {
    logger::warn("Kestrune DataFactory :: Unable to execute database query for get_rating_keys_list: {}.", e.what());
    return Json::object();
  }
  const bool by_title = matched_by_title(media_type);
  const Json args = Json::array({*whole(top_key)});
  constexpr std::string_view kFrom =
      " FROM session_history AS h JOIN session_history_metadata AS m ON m.id = h.id WHERE h.grandparent_rating_key = ?";
  // Each level's titles and numbers from its newest row.
  const Json top =
      db.select_single("SELECT m.grandparent_title" + std::string(kFrom) + " ORDER BY h.id DESC LIMIT 1", args);
  Json parents = Json::object();
  std::vector<std::pair<std::int64_t, std::string>> parent_keys;
  for (const auto& row :
       db.select("SELECT h.parent_rating_key, m.parent_media_index, m.parent_title, MAX(h.id)" + std::string(kFrom) +
                     " AND h.parent_rating_key IS NOT NULL GROUP BY h.parent_rating_key "
                     "ORDER BY h.parent_rating_key DESC",
                 args)) {
    const auto parent = whole(json::field(row, "parent_rating_key"));
    if (!parent) continue;
    const std::string k =
        parent_key(json::field(row, "parent_media_index"), json::field(row, "parent_title"), by_title);
    parents[k] = {{"rating_key", *parent}, {"children", Json::object()}};
    parent_keys.emplace_back(*parent, k);
  }
  for (const auto& row :
       db.select("SELECT h.parent_rating_key, h.rating_key, m.media_index, m.title, MAX(h.id)" + std::string(kFrom) +
                     " AND h.parent_rating_key IS NOT NULL GROUP BY h.parent_rating_key, "
                     "h.rating_key ORDER BY h.parent_rating_key DESC, h.rating_key DESC",
                 args)) {
    const auto parent = whole(json::field(row, "parent_rating_key"));
    const auto item = whole(json::field(row, "rating_key"));
    if (!parent || !item) continue;
    // Two parents of one key (the same season number twice): the items go
    // to the entry that stands, the later one.
    for (const auto& [parent_rating_key, k] : parent_keys)
      if (parent_rating_key == *parent && parents[k]["rating_key"] == *parent)
        parents[k]["children"][item_key(json::field(row, "media_index"), json::field(row, "title"))] = {
            {"rating_key", *item}};
  }
  const std::string name = by_title ? listing_items::title_key(json::str(top, "grandparent_title")) : "0";
  return {{name, {{"rating_key", top_key}, {"children", std::move(parents)}}}};
}

std::string DataFactory::update_metadata(const Json& old_key_list, const Json& new_key_list,
                                         const std::string& /*media_type*/, bool /*single_update*/) {
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  if (!session::get_session_user_id()) pair_entries(old_key_list, new_key_list, pairs);
  if (pairs.empty()) return "Unable to update metadata in database. No changes were made.";
  logger::info("Kestrune DataFactory :: Updating metadata in the database.");

  // Every record first, so that nothing is written when the media server
  // fails half-way, and nothing is asked of it while the database is locked.
  std::vector<Move> moves;
  PmsConnect server;
  for (const auto& [old_key, new_key] : pairs) {
    Json metadata = server.get_metadata_details({.rating_key = std::to_string(new_key), .media_info = false});
    if (!metadata.is_object() || metadata.empty()) continue;
    moves.push_back({old_key, new_key, std::move(metadata)});
  }

  // The rows and their values are worked out before the write lock is taken,
  // and worked out again inside it only when another connection committed in
  // between (SQLite's data version of this connection tells).
  MonitorDatabase db;
  const auto data_version = [](auto& reader) {
    return json::integer(reader.select_single("PRAGMA data_version"), "data_version", -1);
  };
  const std::int64_t version = data_version(db);
  Plan plan = plan_moves([&db](const std::string& sql, const Json& args) { return db.select(sql, args); }, moves);
  db.transaction([&](MonitorDatabase::Transaction& t) {
    if (data_version(t) != version)
      plan = plan_moves([&t](const std::string& sql, const Json& args) { return t.select(sql, args); }, moves);
    write_plan(t, moves, plan);
  });
  return "Updated metadata in database.";
}

void DataFactory::update_metadata_details(const std::string& old_rating_key, const std::string& new_rating_key,
                                          const Json& metadata, const Json& ids) {
  std::vector<std::int64_t> rows;
  if (ids.is_array())
    for (const auto& id : ids)
      if (auto n = whole(id)) rows.push_back(*n);
  if (!metadata.is_object() || metadata.empty() || rows.empty()) return;
  MonitorDatabase().transaction([&](MonitorDatabase::Transaction& t) {
    write_details([&t](const std::string& sql, const Json& args) { t.action(sql, args); }, old_rating_key,
                  new_rating_key, metadata, rows);
  });
}

}  // namespace vornix
