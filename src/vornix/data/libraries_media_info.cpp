// Libraries: the media info table of the library pages and its cache files.
//
// A section's (or an item's) rows are read from the media server once and
// kept as ASCII JSON in CACHE_DIR ("media_info_<section>.json",
// "media_info_<section>-<rating key>.json", section 0 for an item asked for
// without one), written through the cache folder's one atomic writer. Every
// page then searches, sorts and pages the cached rows in memory; the play
// counts come from the history for the rows that need them.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/datatables.h"
#include "vornix/data/libraries.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"
#include "vornix/pms/metadata_cache.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix {

namespace {

namespace fs = std::filesystem;
using registry_internal::text_of;

// The listing values a media info row keeps, after section_id and
// section_type, in the row's order.
constexpr std::string_view kListingKeys[] = {
    "added_at",        "media_type",  "rating_key",     "parent_rating_key", "grandparent_rating_key",
    "title",           "sort_title",  "year",           "media_index",       "parent_media_index",
    "thumb",           "container",   "bitrate",        "video_codec",       "video_resolution",
    "video_framerate", "audio_codec", "audio_channels", "file_size"};

std::string cache_dir() { return CONFIG ? CONFIG->get_str("CACHE_DIR") : std::string(); }

// "rating_key 5" or "section_id 1", for the log lines.
std::string subject(const std::string& section_id, const std::string& rating_key) {
  return rating_key.empty() ? "section_id " + section_id : "rating_key " + rating_key;
}

std::optional<fs::path> cache_file(const std::string& section_id, const std::string& rating_key) {
  const std::string dir = cache_dir();
  if (dir.empty()) return std::nullopt;
  if (helpers::all_digits(rating_key))
    return fs::path(dir) /
           ("media_info_" + (section_id.empty() ? std::string("0") : section_id) + "-" + rating_key + ".json");
  if (helpers::all_digits(section_id)) return fs::path(dir) / ("media_info_" + section_id + ".json");
  return std::nullopt;
}

Json empty_media_info_page() {
  return {{"recordsFiltered", 0},    {"recordsTotal", 0},    {"data", Json::array()},    {"draw", 0},
          {"filtered_file_size", 0}, {"total_file_size", 0}, {"last_refreshed", nullptr}};
}

std::int64_t whole(const Json& value) {
  if (value.is_number()) return helpers::cast_to_int(value);
  return helpers::cast_to_int(Json(text_of(value)));
}

// The grouping column of the play counts of rows of a type.
std::string count_column(const std::string& section_type) {
  if (section_type == "show" || section_type == "artist") return "grandparent_rating_key";
  if (section_type == "season" || section_type == "album") return "parent_rating_key";
  return "rating_key";
}

struct PlayCount {
  Json last_played;
  Json play_count;
};

// The play counts by the text of the grouping column's value: of every
// value, or with `keys` only of those.
std::map<std::string, PlayCount> play_counts(const std::string& section_id, const std::string& section_type,
                                             const std::vector<std::int64_t>* keys) {
  const std::string column = count_column(section_type);
  const bool grouped = CONFIG && CONFIG->get_bool("GROUP_HISTORY_TABLES");
  std::string sql = "SELECT " + column + " AS count_key, MAX(started) AS last_played, COUNT(DISTINCT " +
                    (grouped ? "reference_id" : "id") + ") AS play_count FROM session_history WHERE 1";
  Json args = Json::array();
  if (!section_id.empty()) {
    // With the page's keys their index must drive: the section's own index
    // would walk every play of the section for 25 items.
    sql += keys ? " AND +section_id = ?" : " AND section_id = ?";
    args.push_back(helpers::cast_to_int(Json(section_id)));
  }
  if (keys) {
    if (keys->empty()) return {};
    sql += " AND " + column + " IN (" + registry_internal::placeholders(keys->size()) + ")";
    for (auto key : *keys) args.push_back(key);
  }
  std::map<std::string, PlayCount> counts;
  MonitorDatabase db;
  db.stream(sql + " GROUP BY " + column, args, [&](const database::RowView& row) {
    if (row.is_null(0)) return;
    counts[std::string(row.text(0))] = {row.value(1), row.value(2)};
  });
  return counts;
}

// The order value of one row for one column: a whole number or a text.
struct SortValue {
  std::int64_t number = 0;
  std::string text;
  bool operator<(const SortValue& other) const {
    return number != other.number ? number < other.number : text < other.text;
  }
};

enum class SortKind { number, resolution, index, text };

SortKind sort_kind(const std::string& column, bool children) {
  if (children && column == "sort_title") return SortKind::index;
  if (column == "file_size" || column == "bitrate" || column == "added_at" || column == "last_played" ||
      column == "play_count")
    return SortKind::number;
  if (column == "video_resolution") return SortKind::resolution;
  return SortKind::text;
}

SortValue sort_value(const std::string& value, SortKind kind) {
  switch (kind) {
    case SortKind::number:
    case SortKind::index:
      return {helpers::cast_to_int(Json(value)), {}};
    case SortKind::resolution: {
      std::string text = helpers::lower_ascii(value);
      if (text == "4k") text = "2160p";
      if (!text.empty() && text.back() == 'p') text.pop_back();
      return {helpers::cast_to_int(Json(text)), {}};
    }
    case SortKind::text:
      break;
  }
  return {0, helpers::lower_ascii(value)};
}

// The table request of kwargs["json_data"] (text or map) and its draw
// counter, which the in-memory reader leaves to its callers.
std::pair<datatables::TableRequest, std::int64_t> read_request(const Json& kwargs) {
  Json data = json::field(kwargs, "json_data");
  if (data.is_string()) data = json::parse_or_null(data.get<std::string>());
  auto request = datatables::TableRequest::from_json(data, datatables::TableRequest::Use::rows);
  return {std::move(request), helpers::cast_to_int(json::field(data, "draw"))};
}

bool needs_counts(const std::string& column) { return column == "last_played" || column == "play_count"; }

// ---- The rows of a page as JSON text ---------------------------------------
// A whole section is thousands of rows; building a JSON value of each costs
// far more than the page needs. The rows stay the text of the cache file: a
// scan finds each row object and the raw text of its values, only the
// values that the search and the order read are decoded, and only the rows
// of the page are parsed.

struct RowText {
  std::size_t begin = 0, end = 0;
};

// The value texts that a page reads of every row, as offsets into the text:
// `at[row * keys.size() + k]` for `keys[k]`, empty when the row has no such
// key (the first one counts when a key comes twice).
struct RowFields {
  const std::vector<std::string>* keys = nullptr;
  std::vector<RowText> at;
};

struct TextRows {
  std::string text;
  std::vector<RowText> rows;
  Json last_refreshed;
};

// Character classes of the scanner, one table lookup per character: the
// characters that end a run inside a string, and those of a bare scalar.
struct CharClasses {
  bool string_stop[256] = {};
  bool scalar[256] = {};
  constexpr CharClasses() {
    for (int c = 0; c < 0x20; ++c) string_stop[c] = true;
    string_stop[static_cast<unsigned char>('"')] = true;
    string_stop[static_cast<unsigned char>('\\')] = true;
    for (int c = '0'; c <= '9'; ++c) scalar[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) scalar[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) scalar[c] = true;
    scalar[static_cast<unsigned char>('-')] = scalar[static_cast<unsigned char>('+')] =
        scalar[static_cast<unsigned char>('.')] = true;
  }
};
constexpr CharClasses kChars;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : t_(text) {}
  std::size_t at() const { return i_; }
  std::string_view text() const { return t_; }
  bool done() {
    blanks();
    return i_ == t_.size();
  }
  bool take(char c) {
    blanks();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek(char c) {
    blanks();
    return i_ < t_.size() && t_[i_] == c;
  }
  // A string's raw text, quotes included; empty when there is none here.
  std::string_view string() {
    blanks();
    if (i_ >= t_.size() || t_[i_] != '"') return {};
    const std::size_t from = i_++;
    const std::size_t size = t_.size();
    const char* data = t_.data();
    while (i_ < size) {
      while (i_ < size && !kChars.string_stop[static_cast<unsigned char>(data[i_])]) ++i_;
      if (i_ >= size) break;
      const auto c = static_cast<unsigned char>(data[i_]);
      if (c == '"') break;
      if (c < 0x20) return {};
      i_ += 2;  // a backslash and the character it escapes
    }
    if (i_ >= t_.size()) return {};
    return t_.substr(from, ++i_ - from);
  }
  // A value that holds no array or object: its raw text; empty when there
  // is none here.
  std::string_view scalar() {
    blanks();
    if (peek('"')) return string();
    const std::size_t from = i_;
    while (i_ < t_.size() && kChars.scalar[static_cast<unsigned char>(t_[i_])]) ++i_;
    return t_.substr(from, i_ - from);
  }

 private:
  void blanks() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  std::string_view t_;
  std::size_t i_ = 0;
};

// The rows of a list of flat objects (the scanner at its "["), and with
// `fields` the values of its keys in the same pass; false when the text holds
// anything else.
bool scan_rows(Scanner& in, std::vector<RowText>& rows, RowFields* fields) {
  if (!in.take('[')) return false;
  if (in.take(']')) return true;
  const std::size_t stride = fields ? fields->keys->size() : 0;
  do {
    if (!in.peek('{')) return false;
    RowText row;
    row.begin = in.at();
    const std::size_t first = fields ? fields->at.size() : 0;
    if (stride) fields->at.resize(first + stride);
    std::size_t missing = stride;
    in.take('{');
    if (!in.take('}')) {
      do {
        const std::string_view name = in.string();
        if (name.empty() || !in.take(':')) return false;
        const std::string_view value = in.scalar();
        if (value.empty()) return false;
        if (missing == 0) continue;
        const std::string_view bare = name.substr(1, name.size() - 2);
        for (std::size_t k = 0; k < stride; ++k) {
          RowText& slot = fields->at[first + k];
          if (slot.end == 0 && bare == (*fields->keys)[k]) {
            // The scalar's own start: blanks before it are not its text.
            const auto begin = static_cast<std::size_t>(value.data() - in.text().data());
            slot = {begin, begin + value.size()};
            --missing;
            break;
          }
        }
      } while (in.take(','));
      if (!in.take('}')) return false;
    }
    row.end = in.at();
    rows.push_back(row);
  } while (in.take(','));
  return in.take(']');
}

// The rows of a cache file's text (taken over on success): an object with
// last_refreshed and rows, or a bare list. Nothing, leaving the text, when it
// is not that shape of JSON.
std::optional<TextRows> scan_cache(std::string& text, RowFields* fields) {
  TextRows out;
  Scanner in(text);
  bool have_rows = false;
  if (in.peek('[')) {
    have_rows = scan_rows(in, out.rows, fields);
    if (!have_rows) return std::nullopt;
  } else {
    if (!in.take('{')) return std::nullopt;
    if (!in.take('}')) do {
        const std::string_view key = in.string();
        if (key.empty() || !in.take(':')) return std::nullopt;
        if (key == "\"rows\"") {
          out.rows.clear();
          if (fields) fields->at.clear();
          if (!scan_rows(in, out.rows, fields)) return std::nullopt;
          have_rows = true;
        } else {
          const std::string_view value = in.scalar();
          if (value.empty()) return std::nullopt;
          if (key == "\"last_refreshed\"") {
            const Json stamp = json::parse_or_null(value);
            out.last_refreshed = stamp.is_number() ? Json(helpers::cast_to_int(stamp)) : Json();
          }
        }
      } while (in.take(','));
    if (!in.take('}')) return std::nullopt;
  }
  if (!have_rows || !in.done()) return std::nullopt;
  out.text = std::move(text);
  return out;
}

// The rows as text, whatever shape of JSON the file has (a slower read for
// rows that hold more than flat values). With `fields`, flat rows also give
// the values of its keys; after the slower read `fields->at` is empty.
std::optional<TextRows> text_rows(std::string text, RowFields* fields = nullptr) {
  if (fields) fields->at.clear();
  if (auto scanned = scan_cache(text, fields)) return scanned;
  if (fields) fields->at.clear();
  Json parsed = json::parse_or_null(text);
  Json* rows = parsed.is_array() ? &parsed : parsed.is_object() ? &parsed["rows"] : nullptr;
  if (!rows || !rows->is_array()) return std::nullopt;
  TextRows out;
  if (parsed.is_object()) {
    const Json& stamp = json::field(parsed, "last_refreshed");
    out.last_refreshed = stamp.is_number() ? Json(helpers::cast_to_int(stamp)) : Json();
  }
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    const std::size_t begin = out.text.size();
    out.text += row.dump(-1, ' ', true, Json::error_handler_t::replace);
    out.rows.push_back({begin, out.text.size()});
  }
  return out;
}

// The raw text of one value of a row; empty when the row has no such key.
std::string_view raw_field(std::string_view row, std::string_view key) {
  Scanner in(row);
  in.take('{');
  if (in.take('}')) return {};
  do {
    const std::string_view name = in.string();
    in.take(':');
    const std::string_view value = in.scalar();
    if (name.size() == key.size() + 2 && name.substr(1, key.size()) == key) return value;
  } while (in.take(','));
  return {};
}

// The raw text of several values of a row in one scan, as raw_field finds
// each: `out[k]` for `keys[k]`, empty when the row has no such key.
void raw_fields(std::string_view row, const std::vector<std::string>& keys, std::vector<std::string_view>& out) {
  out.assign(keys.size(), {});
  std::vector<bool> found(keys.size(), false);
  std::size_t missing = keys.size();
  Scanner in(row);
  in.take('{');
  if (in.take('}')) return;
  do {
    const std::string_view name = in.string();
    in.take(':');
    const std::string_view value = in.scalar();
    if (name.size() < 2) continue;
    const std::string_view bare = name.substr(1, name.size() - 2);
    for (std::size_t k = 0; k < keys.size(); ++k)
      if (!found[k] && bare == keys[k]) {
        found[k] = true;
        out[k] = value;
        if (--missing == 0) return;
      }
  } while (in.take(','));
}

// A raw value as text ("" for null and a missing key).
std::string raw_text(std::string_view raw) {
  if (raw.empty() || raw == "null") return "";
  if (raw.front() != '"') return std::string(raw);
  if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
  const Json decoded = json::parse_or_null(raw);
  return decoded.is_string() ? decoded.get<std::string>() : std::string();
}

// The whole content of a file; nothing when it cannot be read.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(text.data(), size)) return std::nullopt;
  return text;
}

// The media info row of one listing item.
Json media_info_row(const Json& item, const Json& library) {
  Json row = {{"section_id", json::field(library, "section_id")},
              {"section_type", json::field(library, "section_type")}};
  for (auto key : kListingKeys) {
    const Json& value = json::field(item, key);
    row[std::string(key)] = value.is_null() ? Json("") : value;
  }
  if (text_of(row["sort_title"]).empty()) row["sort_title"] = row["title"];
  return row;
}

// The sum of the part sizes of the playable items below a row.
std::int64_t size_below(PmsConnect& server, const Json& row, const std::string& section_id) {
  std::int64_t total = 0;
  const Json records = server.get_metadata_children_details(text_of(json::field(row, "rating_key")), true,
                                                            text_of(json::field(row, "media_type")), section_id);
  if (!records.is_array()) return 0;
  for (const auto& record : records) {
    const Json& media = json::field(record, "media_info");
    if (!media.is_array() || media.empty()) continue;
    const Json& parts = json::field(media[0], "parts");
    if (!parts.is_array() || parts.empty()) continue;
    const Json* part = &parts[0];
    for (const auto& candidate : parts)
      if (json::integer(candidate, "selected") == 1) {
        part = &candidate;
        break;
      }
    total += whole(json::field(*part, "file_size"));
  }
  return total;
}

}  // namespace

Libraries::MediaInfoCache Libraries::_load_media_info_cache(const std::string& section_id,
                                                            const std::string& rating_key) {
  MediaInfoCache cache;
  const auto path = cache_file(section_id, rating_key);
  if (!path) return cache;
  std::ifstream in(*path, std::ios::binary);
  Json parsed;
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    parsed = json::parse_or_null(text.str());
  }
  if (parsed.is_object() && json::field(parsed, "rows").is_array()) {
    const Json& stamp = json::field(parsed, "last_refreshed");
    cache.last_refreshed = stamp.is_number() ? Json(helpers::cast_to_int(stamp)) : Json();
    cache.rows = std::move(parsed["rows"]);
  } else if (parsed.is_array()) {
    cache.rows = std::move(parsed);
  } else {
    logger::debug("Kestrune Libraries :: No media info cache for {}.", subject(section_id, rating_key));
    return cache;
  }
  cache.row_count = static_cast<std::int64_t>(cache.rows.size());
  logger::debug("Kestrune Libraries :: Loaded media info from cache for {} ({} items).",
                subject(section_id, rating_key), cache.row_count);
  return cache;
}

std::optional<std::int64_t> Libraries::_save_media_info_cache(const std::string& section_id,
                                                              const std::string& rating_key, const Json& rows) {
  const auto path = cache_file(section_id, rating_key);
  const std::string what = subject(section_id, rating_key);
  if (!path) {
    logger::debug("Kestrune Libraries :: Unable to create cache file for {}.", what);
    return std::nullopt;
  }
  const std::int64_t now = clock::timestamp();
  const Json stored = {{"last_refreshed", now}, {"rows", rows}};
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  // ASCII only; bytes that are not UTF-8 become U+FFFD rather than failing.
  const std::string failure =
      metadata_cache::replace_file(path->string(), stored.dump(-1, ' ', true, Json::error_handler_t::replace));
  if (!failure.empty()) {
    logger::debug("Kestrune Libraries :: Unable to create cache file for {}.", what);
    return std::nullopt;
  }
  logger::debug("Kestrune Libraries :: Saved media info cache for {}.", what);
  return now;
}

std::optional<std::string> Libraries::delete_media_info_cache(const std::string& section_id) {
  if (!helpers::all_digits(section_id)) return "Unable to delete media info table cache, section_id not valid.";
  const std::string dir = cache_dir();
  const std::string section_file = "media_info_" + section_id + ".json";
  const std::string item_prefix = "media_info_" + section_id + "-";
  try {
    if (!dir.empty() && fs::is_directory(dir))
      for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const bool item = name.starts_with(item_prefix) && name.ends_with(".json") &&
                          helpers::all_digits(
                              std::string_view(name).substr(item_prefix.size(), name.size() - item_prefix.size() - 5));
        if (name == section_file || item) fs::remove(entry.path());
      }
  } catch (const std::exception& e) {
    logger::warning("Kestrune Libraries :: Unable to delete media info table cache: {}.", e.what());
    return std::nullopt;
  }
  logger::debug("Kestrune Libraries :: Deleted media info table cache for section_id {}.", section_id);
  return "Deleted media info table cache for library with id " + section_id + ".";
}

Json Libraries::get_datatables_media_info(const std::string& section_id, const std::string& section_type,
                                          const std::string& rating_key, bool refresh, const Json& kwargs) {
  if (!session::allow_session_library(Json(section_id))) return empty_media_info_page();
  if (!section_id.empty() && !helpers::all_digits(section_id)) {
    logger::warning("Kestrune Libraries :: Datatable media info called but invalid section_id provided.");
    return empty_media_info_page();
  }
  if (!rating_key.empty() && !helpers::all_digits(rating_key)) {
    logger::warning("Kestrune Libraries :: Datatable media info called but invalid rating_key provided.");
    return empty_media_info_page();
  }
  if (section_id.empty() && rating_key.empty()) {
    logger::warning("Kestrune Libraries :: Datatable media info called but no input provided.");
    return empty_media_info_page();
  }
  const auto [request, draw] = read_request(kwargs);
  const Json library = get_details(section_id);
  const std::string type = section_type.empty() ? text_of(json::field(library, "section_type")) : section_type;

  // Search: the request's searchable columns and the title.
  const std::string needle = helpers::lower_ascii(request.search);
  std::vector<std::string> searched;
  for (const auto& column : request.columns)
    if (column.searchable && !column.data.empty()) searched.push_back(column.data);
  searched.push_back("title");
  bool all_counts = std::any_of(request.order.begin(), request.order.end(), [&](const datatables::TableOrder& o) {
    return o.column < request.columns.size() && needs_counts(request.columns[o.column].data);
  });
  if (!needle.empty()) all_counts = all_counts || std::any_of(searched.begin(), searched.end(), needs_counts);

  // The values the page reads of every row.
  const bool children = !rating_key.empty();
  std::vector<std::string> keys = {"rating_key", "file_size", "sort_title"};
  const auto key_of = [&](const std::string& column) {
    const auto found = std::find(keys.begin(), keys.end(), column);
    if (found != keys.end()) return static_cast<std::size_t>(found - keys.begin());
    keys.push_back(column);
    return keys.size() - 1;
  };
  if (!needle.empty())
    for (const auto& column : searched)
      if (!needs_counts(column)) key_of(column);
  for (const auto& order : request.order)
    if (order.column < request.columns.size()) {
      const std::string& column = request.columns[order.column].data;
      if (column.empty() || needs_counts(column)) continue;
      key_of(sort_kind(column, children) == SortKind::index ? std::string("media_index") : column);
    }
  const std::size_t stride = keys.size();
  RowFields found_fields{&keys, {}};

  // A guest's page is his own read, with his token, as the media server
  // shares it with him; caches hold the administrator's.
  const bool guest = session::get_session_user_id().has_value();
  std::optional<TextRows> cache;
  std::int64_t item_count = 0;
  const auto path = cache_file(section_id, rating_key);
  const std::string what = subject(section_id, rating_key);
  if (!guest && !refresh && path) {
    if (auto text = read_file(*path)) cache = text_rows(std::move(*text), &found_fields);
    if (cache && !cache->rows.empty()) {
      item_count = static_cast<std::int64_t>(cache->rows.size());
      logger::debug("Kestrune Libraries :: Loaded media info from cache for {} ({} items).", what, item_count);
    } else {
      logger::debug("Kestrune Libraries :: No media info cache for {}.", what);
    }
  }
  if (!cache || cache->rows.empty()) {
    const std::string token = guest ? session::get_session_user_token() : CONFIG->get_str("PMS_TOKEN");
    if (token.empty()) return empty_media_info_page();
    const Json items = PmsConnect("", token).get_library_children_details(
        {.section_id = section_id, .section_type = type, .rating_key = rating_key, .get_media_info = true});
    if (!items.is_object()) {
      logger::warning("Kestrune Libraries :: Unable to get a list of library items.");
      return empty_media_info_page();
    }
    Json rows = Json::array();
    for (const auto& item : json::field(items, "children_list")) rows.push_back(media_info_row(item, library));
    if (rows.empty()) return empty_media_info_page();
    item_count = whole(json::field(items, "library_count"));
    Json last_refreshed;
    if (!guest)
      if (auto written = _save_media_info_cache(section_id, rating_key, rows)) last_refreshed = *written;
    cache = text_rows(Json{{"last_refreshed", last_refreshed}, {"rows", std::move(rows)}}.dump(
                          -1, ' ', true, Json::error_handler_t::replace),
                      &found_fields);
    if (!cache) return empty_media_info_page();
  }
  const std::string_view text = cache->text;
  const auto row_text = [&](const RowText& row) { return text.substr(row.begin, row.end - row.begin); };

  std::map<std::string, PlayCount> counts;
  try {
    if (all_counts) counts = play_counts(section_id, type, nullptr);
  } catch (const std::exception& e) {
    logger::warning("Kestrune Libraries :: Unable to execute database query for get_datatables_media_info2: {}.",
                    e.what());
    return empty_media_info_page();
  }
  const auto count_of = [&](const std::string& key, std::string_view column) -> Json {
    const auto found = counts.find(key);
    if (found == counts.end()) return nullptr;
    return column == "last_played" ? found->second.last_played : found->second.play_count;
  };

  // The values the page reads of every row: found while the rows were
  // scanned, else in one scan of each row rather than one per value.
  std::vector<std::string_view> fields(cache->rows.size() * stride);
  if (found_fields.at.size() == fields.size()) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      fields[i] = text.substr(found_fields.at[i].begin, found_fields.at[i].end - found_fields.at[i].begin);
  } else {
    std::vector<std::string_view> one;
    for (std::size_t r = 0; r < cache->rows.size(); ++r) {
      raw_fields(row_text(cache->rows[r]), keys, one);
      std::copy(one.begin(), one.end(), fields.begin() + static_cast<std::ptrdiff_t>(r * stride));
    }
  }

  struct Entry {
    std::size_t row;
    std::string rating_key;
  };
  // The text of a column of a row, play counts included.
  const auto value_text = [&](const Entry& e, const std::string& column) {
    if (needs_counts(column)) return text_of(count_of(e.rating_key, column));
    const auto found = std::find(keys.begin(), keys.end(), column);
    if (found == keys.end()) return raw_text(raw_field(row_text(cache->rows[e.row]), column));
    return raw_text(fields[e.row * stride + static_cast<std::size_t>(found - keys.begin())]);
  };
  std::vector<Entry> matches;
  matches.reserve(cache->rows.size());
  for (std::size_t r = 0; r < cache->rows.size(); ++r) {
    Entry entry{r, raw_text(fields[r * stride])};
    bool match = needle.empty();
    for (std::size_t i = 0; !match && i < searched.size(); ++i)
      match = helpers::lower_ascii(value_text(entry, searched[i])).find(needle) != std::string::npos;
    if (match) matches.push_back(std::move(entry));
  }

  // The base order by sort title, then the order keys from the least
  // significant, each a stable sort. A sort by the very key the rows are
  // already in changes nothing and is left out.
  std::optional<std::tuple<std::string, SortKind, bool>> sorted_by;
  const auto sort_by = [&](const std::string& column, SortKind kind, bool desc) {
    if (sorted_by == std::make_tuple(column, kind, desc)) return;
    sorted_by = std::make_tuple(column, kind, desc);
    std::vector<std::pair<SortValue, std::size_t>> keyed;
    keyed.reserve(matches.size());
    const std::string& source = kind == SortKind::index ? std::string("media_index") : column;
    for (std::size_t i = 0; i < matches.size(); ++i)
      keyed.emplace_back(sort_value(value_text(matches[i], source), kind), i);
    std::stable_sort(keyed.begin(), keyed.end(),
                     [desc](const auto& a, const auto& b) { return desc ? b.first < a.first : a.first < b.first; });
    std::vector<Entry> sorted;
    sorted.reserve(matches.size());
    for (const auto& [value, i] : keyed) sorted.push_back(std::move(matches[i]));
    matches = std::move(sorted);
  };
  sort_by("sort_title", SortKind::text, false);
  for (auto entry = request.order.rbegin(); entry != request.order.rend(); ++entry) {
    if (entry->column >= request.columns.size()) continue;
    const std::string& column = request.columns[entry->column].data;
    if (column.empty()) continue;
    sort_by(column, sort_kind(column, children), entry->desc);
  }

  const auto size_of = [&](const Entry& e) {
    const std::string_view raw = fields[e.row * stride + 1];
    // A file size is a bare number but for sizes never measured.
    std::int64_t n = 0;
    if (!raw.empty() && raw.size() < 19) {
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
      if (ec == std::errc() && end == raw.data() + raw.size()) return n;
    }
    return helpers::cast_to_int(Json(raw_text(raw)));
  };
  std::int64_t total_size = 0;
  for (const auto& entry : matches) total_size += size_of(entry);
  const std::size_t begin =
      std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(request.start, 0)), matches.size());
  const std::size_t end =
      request.length < 0 ? matches.size() : std::min(matches.size(), begin + static_cast<std::size_t>(request.length));
  if (!all_counts) {
    std::vector<std::int64_t> keys;
    for (std::size_t i = begin; i < end; ++i)
      if (helpers::all_digits(matches[i].rating_key) && matches[i].rating_key.size() < 19)
        keys.push_back(helpers::cast_to_int(Json(matches[i].rating_key)));
    try {
      counts = play_counts(section_id, type, &keys);
    } catch (const std::exception& e) {
      logger::warning("Kestrune Libraries :: Unable to execute database query for get_datatables_media_info2: {}.",
                      e.what());
      return empty_media_info_page();
    }
  }
  Json data = Json::array();
  std::int64_t page_size = 0;
  for (std::size_t i = begin; i < end; ++i) {
    Json row = json::parse_or_null(row_text(cache->rows[matches[i].row]));
    if (!row.is_object()) continue;
    row["last_played"] = count_of(matches[i].rating_key, "last_played");
    row["play_count"] = count_of(matches[i].rating_key, "play_count");
    page_size += size_of(matches[i]);
    data.push_back(std::move(row));
  }
  return {{"recordsFiltered", matches.size()},
          {"recordsTotal", item_count},
          {"data", std::move(data)},
          {"draw", draw},
          {"filtered_file_size", page_size},
          {"total_file_size", total_size},
          {"last_refreshed", cache->last_refreshed}};
}

bool Libraries::get_media_info_file_sizes(const std::string& section_id, const std::string& rating_key) {
  if (session::get_session_user_id() || !session::allow_session_library(Json(section_id))) return false;
  if (!section_id.empty() && !helpers::all_digits(section_id)) {
    logger::warning("Kestrune Libraries :: Datatable media info file size called but invalid section_id provided.");
    return false;
  }
  if (!rating_key.empty() && !helpers::all_digits(rating_key)) {
    logger::warning("Kestrune Libraries :: Datatable media info file size called but invalid rating_key provided.");
    return false;
  }
  if (text_of(json::field(get_details(section_id), "section_type")) == "photo") return false;

  MediaInfoCache cache = _load_media_info_cache(section_id, rating_key);
  if (rating_key.empty())
    logger::debug("Kestrune Libraries :: Fetting file sizes for section_id {}.", section_id);
  else
    logger::debug("Kestrune Libraries :: Getting file sizes for rating_key {}.", rating_key);
  PmsConnect server("", CONFIG->get_str("PMS_TOKEN"));
  for (auto& row : cache.rows) {
    if (!row.is_object() || text_of(json::field(row, "rating_key")).empty()) continue;
    if (whole(json::field(row, "file_size")) != 0) continue;
    row["file_size"] = size_below(server, row, section_id);
  }
  (void)_save_media_info_cache(section_id, rating_key, cache.rows);
  logger::debug("Kestrune Libraries :: File sizes updated for {}.", subject(section_id, rating_key));
  return true;
}

}  // namespace vornix
