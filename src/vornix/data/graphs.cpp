#include "vornix/data/graphs.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/schema.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/datafactory_stats_internal.h"
#include "vornix/data/libraries.h"
#include "vornix/data/local_calendar.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"

namespace vornix {

namespace {

using registry_internal::placeholders;

constexpr std::int64_t kDefaultDays = 30, kDefaultMonths = 12;
// More than any history holds; a bigger request would only build categories.
constexpr std::int64_t kMaxDays = 36'500, kMaxMonths = 1'200;

std::int64_t count_of(const Json& time_range, std::int64_t fallback, std::int64_t most) {
  const std::int64_t n = datafactory_stats::request_int(time_range);
  if (n <= 0) return fallback;
  return std::min(n, most);
}

void warn_query(std::string_view operation, const std::exception& e) {
  logger::warn("Kestrune Graphs :: Unable to execute database query for {}: {}.", operation, e.what());
}

// The series a play counts in, by its latest row.
enum MediaSeries { kTv, kMovies, kMusic, kLiveTv };
enum StreamSeries { kDirectPlay, kDirectStream, kTranscode };

int media_series(std::string_view media_type, bool live) {
  if (live) return kLiveTv;
  if (media_type == "episode") return kTv;
  if (media_type == "movie") return kMovies;
  if (media_type == "track") return kMusic;
  return -1;
}

int stream_series(std::string_view decision) {
  if (decision == "direct play") return kDirectPlay;
  if (decision == "copy") return kDirectStream;
  if (decision == "transcode") return kTranscode;
  return -1;
}

// The seconds a row adds to its play: none until it has stopped.
std::int64_t row_seconds(std::int64_t started, std::int64_t stopped, std::int64_t paused) {
  return stopped > 0 ? stopped - started - paused : 0;
}

// Plays per bucket: the rows of one grouping key (reference id, or id
// without grouping) in one bucket form one play, whose category and series
// are those of its latest row (latest start, ties by the greatest id).
class PlayCounter {
 public:
  explicit PlayCounter(bool grouping) : grouping_(grouping) {}

  // Room for `plays` plays without growing: a year's window is a quarter
  // of a million plays.
  void reserve(std::size_t plays) {
    std::size_t capacity = 16;
    while (capacity < plays + plays / 2) capacity *= 2;  // at most two thirds full
    if (capacity > slots_.size()) rehash(capacity);
  }

  void add(std::int64_t bucket, std::int64_t id, std::int64_t reference_id, std::int64_t started, std::int64_t stopped,
           std::int64_t paused, std::int64_t category, int series) {
    if ((size_ + 1) * 3 > slots_.size() * 2) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const std::int64_t group = grouping_ ? reference_id : id;
    Slot& slot = find(bucket, group);
    Play& p = slot.play;
    if (!slot.used) {
      slot = {bucket, group, true, Play{category, series, started, id, 0}};
      ++size_;
    } else if (started > p.started || (started == p.started && id > p.id)) {
      p.category = category;
      p.series = series;
      p.started = started;
      p.id = id;
    }
    p.seconds += row_seconds(started, stopped, paused);
  }

  // values[series][category] of `series_count` series over `categories`,
  // and into `totals` and `counts` (when given) the value and the number of
  // every play per category.
  std::vector<std::vector<std::int64_t>> values(int series_count, std::size_t categories, bool by_plays,
                                                std::vector<std::int64_t>* totals = nullptr,
                                                std::vector<std::int64_t>* counts = nullptr) const {
    std::vector<std::vector<std::int64_t>> out(static_cast<std::size_t>(series_count),
                                               std::vector<std::int64_t>(categories, 0));
    if (totals) totals->assign(categories, 0);
    if (counts) counts->assign(categories, 0);
    for (const auto& slot : slots_) {
      if (!slot.used) continue;
      const Play& p = slot.play;
      if (p.category < 0 || static_cast<std::size_t>(p.category) >= categories) continue;
      const std::int64_t v = by_plays ? 1 : p.seconds;
      if (totals) (*totals)[static_cast<std::size_t>(p.category)] += v;
      if (counts) ++(*counts)[static_cast<std::size_t>(p.category)];
      if (p.series >= 0) out[static_cast<std::size_t>(p.series)][static_cast<std::size_t>(p.category)] += v;
    }
    return out;
  }

 private:
  struct Play {
    std::int64_t category;
    int series;
    std::int64_t started, id, seconds;
  };
  // One slot of an open-addressing table: a quarter of a million plays in
  // one block rather than as many nodes.
  struct Slot {
    std::int64_t bucket = 0, group = 0;
    bool used = false;
    Play play{};
  };

  Slot& find(std::int64_t bucket, std::int64_t group) {
    const std::size_t mask = slots_.size() - 1;
    std::uint64_t h = static_cast<std::uint64_t>(group) * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint64_t>(bucket);
    h ^= h >> 29;
    for (std::size_t i = static_cast<std::size_t>(h) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used || (slot.bucket == bucket && slot.group == group)) return slot;
    }
  }

  void rehash(std::size_t capacity) {
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    for (const auto& slot : old)
      if (slot.used) find(slot.bucket, slot.group) = slot;
  }

  bool grouping_;
  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// The statement of the live flags of the metadata rows with ids from ?1 to
// ?2, over the live index alone: one range per kind of stored value, so that
// no branch walks the table. The flag is the stored value, 1 for live.
constexpr const char* kLiveFlagsSql =
    "SELECT id, 0 FROM session_history_metadata WHERE live = 0 AND id BETWEEN ?1 AND ?2 "
    "UNION ALL SELECT id, 0 FROM session_history_metadata WHERE live IS NULL AND id BETWEEN ?1 AND ?2 "
    "UNION ALL SELECT id, 1 FROM session_history_metadata WHERE live = 1 AND id BETWEEN ?1 AND ?2 "
    "UNION ALL SELECT id, live FROM session_history_metadata WHERE live < 0 AND +id BETWEEN ?1 AND ?2 "
    "UNION ALL SELECT id, live FROM session_history_metadata WHERE live > 0 AND live < 1 AND +id BETWEEN ?1 AND ?2 "
    "UNION ALL SELECT id, live FROM session_history_metadata WHERE live > 1 AND +id BETWEEN ?1 AND ?2";

// A history row of a media chart, read without its metadata row.
struct PendingRow {
  std::int64_t id, reference_id, started, stopped, paused, bucket, category;
  int media;  // the series of the row when it is not live
};

constexpr std::int8_t kNoMetadata = -1;

// The live flag of each row's metadata row (1 live, 0 not), kNoMetadata for
// a row without one (it counts in no media chart). A window of a year is a
// quarter of a million rows: looking each up in the wide metadata table cost
// several times the rest of the chart, while the live index holds every
// metadata row's id and flag in a few pages. Rows spread very thinly over
// the ids (a user's few plays of a long window) are looked up by id instead:
// a lookup costs some twenty steps of the index. `Db` is a gateway or one of
// its transactions.
template <class Db>
std::vector<std::int8_t> media_flags(Db& db, const std::vector<PendingRow>& rows) {
  std::vector<std::int8_t> flags(rows.size(), kNoMetadata);
  if (rows.empty()) return flags;
  std::int64_t low = rows.front().id, high = low;
  for (const auto& r : rows) {
    low = std::min(low, r.id);
    high = std::max(high, r.id);
  }
  const auto span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
  const auto flag_of = [](const database::RowView& v) { return static_cast<std::int8_t>(v.integer(1) == 1); };
  if (span <= 16 * rows.size() + 4096) {
    std::vector<std::int8_t> dense(span, kNoMetadata);
    db.stream(kLiveFlagsSql, Json::array({low, high}),
              [&](const database::RowView& v) { dense[static_cast<std::size_t>(v.integer(0) - low)] = flag_of(v); });
    for (std::size_t i = 0; i < rows.size(); ++i) flags[i] = dense[static_cast<std::size_t>(rows[i].id - low)];
    return flags;
  }
  Json ids = Json::array();
  for (const auto& r : rows) ids.push_back(r.id);
  std::unordered_map<std::int64_t, std::int8_t> sparse;
  sparse.reserve(rows.size());
  db.stream("SELECT m.id, m.live FROM json_each(?) AS wanted JOIN session_history_metadata m ON m.id = wanted.value",
            Json::array({ids.dump()}), [&](const database::RowView& v) { sparse[v.integer(0)] = flag_of(v); });
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (const auto it = sparse.find(rows[i].id); it != sparse.end()) flags[i] = it->second;
  return flags;
}

// Counts the rows that have a metadata row, each in "Live TV" when that row
// is live.
void count_media_rows(MonitorDatabase& db, const std::vector<PendingRow>& rows, PlayCounter& counter) {
  const std::vector<std::int8_t> flags = media_flags(db, rows);
  counter.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (flags[i] == kNoMetadata) continue;
    const PendingRow& r = rows[i];
    counter.add(r.bucket, r.id, r.reference_id, r.started, r.stopped, r.paused, r.category,
                flags[i] == 1 ? kLiveTv : r.media);
  }
}

// What one chart reads and how it answers.
struct ChartRequest {
  std::string_view operation;
  bool by_plays = true;
  bool grouping = true;
  std::pair<std::string, Json> user_cond;
};

ChartRequest make_request(Graphs& graphs, std::string_view operation, const std::string& y_axis,
                          const std::string& user_id, std::optional<bool> grouping) {
  return {operation, y_axis == "plays", grouping.value_or(CONFIG->get_bool("GROUP_HISTORY_TABLES")),
          graphs._make_user_cond(user_id)};
}

// The media series present, by the sections the server has, in order.
std::vector<std::pair<int, const char*>> present_media_series() {
  std::vector<std::pair<int, const char*>> out;
  const std::pair<int, const char*> all[] = {{kTv, "TV"}, {kMovies, "Movies"}, {kMusic, "Music"}, {kLiveTv, "Live TV"}};
  const char* const types[] = {"show", "movie", "artist", "live"};
  for (int i = 0; i < 4; ++i)
    if (libraries::has_library_type(types[i])) out.push_back(all[i]);
  return out;
}

constexpr std::pair<int, const char*> kStreamSeries[] = {
    {kDirectPlay, "Direct Play"}, {kDirectStream, "Direct Stream"}, {kTranscode, "Transcode"}};

Json chart(Json categories, const std::vector<std::pair<int, const char*>>& names,
           const std::vector<std::vector<std::int64_t>>& values, const std::vector<std::size_t>& order, bool total) {
  Json series = Json::array();
  std::vector<std::int64_t> sum(order.size(), 0);
  for (const auto& [index, name] : names) {
    Json data = Json::array();
    for (std::size_t i = 0; i < order.size(); ++i) {
      const std::int64_t v = values[static_cast<std::size_t>(index)][order[i]];
      data.push_back(v);
      sum[i] += v;
    }
    series.push_back({{"name", name}, {"data", std::move(data)}});
  }
  if (total && !names.empty()) series.push_back({{"name", "Total"}, {"data", sum}});
  return {{"categories", std::move(categories)}, {"series", std::move(series)}};
}

std::vector<std::size_t> identity(std::size_t n) {
  std::vector<std::size_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

// The local dates of a per-day chart: `days` dates ending today, with the
// local midnights that bound them (one more than the dates).
struct DayRange {
  std::vector<std::int64_t> bounds;
  Json labels = Json::array();

  explicit DayRange(std::int64_t days) {
    const date::local_days today = local_calendar::day_of(clock::timestamp());
    const date::local_days first = today - date::days{static_cast<int>(days - 1)};
    bounds.reserve(static_cast<std::size_t>(days) + 1);
    for (std::int64_t i = 0; i <= days; ++i) {
      const date::local_days day = first + date::days{static_cast<int>(i)};
      bounds.push_back(local_calendar::midnight(day));
      if (i < days) labels.push_back(date::format("%F", day));
    }
  }
  // The date index of `started`, -1 outside the dates.
  std::int64_t index_of(std::int64_t started) const {
    const auto it = std::upper_bound(bounds.begin(), bounds.end(), started);
    if (it == bounds.begin() || it == bounds.end()) return -1;
    return static_cast<std::int64_t>(it - bounds.begin()) - 1;
  }
  std::size_t size() const { return bounds.size() - 1; }
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// year * 12 + month - 1 of the local month of `started`.
std::int64_t local_month_key(local_calendar::LocalClock& local, std::int64_t started) {
  const date::year_month_day ymd{date::local_days{date::days{floor_div(local.local_seconds(started), 86400)}}};
  return static_cast<int>(ymd.year()) * 12 + static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
}

// The kept month chart (schema::chart_month_tables): a month is counted once
// and read back until a write to the history touches it. A year of history
// is a quarter of a million rows to read and count; the kept rows of a month
// are a few per user.
namespace kept_months {

struct Bounds {
  std::int64_t start, end;  // the local midnights of the month's first day and of the next month's
  bool operator==(const Bounds&) const = default;
};

Bounds bounds_of(std::int64_t key) {
  const date::year_month ym = date::year{static_cast<int>(key / 12)} / date::month{static_cast<unsigned>(key % 12 + 1)};
  return {local_calendar::midnight(date::local_days{ym / 1}),
          local_calendar::midnight(date::local_days{(ym + date::months{1}) / 1})};
}

// The user whose kept rows answer `req`: -1 for every user, nothing when the
// condition names several users (a play of two of them is one play there).
std::optional<std::int64_t> kept_user(const ChartRequest& req) {
  const Json& args = req.user_cond.second;
  if (args.empty()) return -1;
  if (args.size() != 1) return std::nullopt;
  if (args[0].is_number_integer()) return args[0].get<std::int64_t>();
  if (!args[0].is_string()) return std::nullopt;
  const std::string text = args[0].get<std::string>();
  if (!helpers::all_digits(text) || text.size() > 18) return std::nullopt;
  return std::stoll(text);
}

// Whether the kept tables, their triggers and the index of odd rows are all
// there: without a trigger, a write may have gone unnoted.
bool in_place(MonitorDatabase& db) {
  std::vector<std::string> names;
  for (const auto& table : schema::chart_month_tables()) names.emplace_back(table.name);
  for (const auto& trigger : schema::chart_month_triggers()) names.emplace_back(trigger.name);
  names.emplace_back(schema::chart_odd_rows_index().name);
  return registry_internal::all_in_schema(db, names);
}

// Rows the chart reads beyond what a month's kept rows hold: a stop before
// the start counts by the window of the request, not by its month.
bool has_odd_rows(MonitorDatabase& db) {
  const std::string sql = "SELECT 1 AS odd FROM session_history INDEXED BY " +
                          std::string(schema::chart_odd_rows_index().name) + " WHERE " +
                          std::string(schema::chart_odd_rows_condition()) + " LIMIT 1";
  return !db.select(sql).empty();
}

// Forgets the months that the noted changes touched: a day's rows may fall
// in the months on either side of it, whatever the zone.
void forget_changed(MonitorDatabase::Transaction& tx) {
  std::vector<std::int64_t> days;
  tx.stream("SELECT day FROM chart_changes ORDER BY day", nullptr,
            [&](const database::RowView& v) { days.push_back(v.integer(0)); });
  if (days.empty()) return;
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;  // seconds, merged
  for (const std::int64_t day : days) {
    const std::int64_t lo = (day - 1) * 86400, hi = (day + 2) * 86400;
    if (!spans.empty() && lo <= spans.back().second)
      spans.back().second = std::max(spans.back().second, hi);
    else
      spans.emplace_back(lo, hi);
  }
  for (const auto& [lo, hi] : spans) {
    const Json args = Json::array({lo, hi});
    tx.action(
        "DELETE FROM chart_month_plays WHERE month IN (SELECT month FROM chart_months WHERE month_start < ?2 AND "
        "month_end > ?1)",
        args);
    tx.action("DELETE FROM chart_months WHERE month_start < ?2 AND month_end > ?1", args);
  }
  tx.action("DELETE FROM chart_changes");
}

// A kept month's numbers per media series and cell: the plays and their
// seconds with grouping by reference_id, and row by row.
class MonthTally {
 public:
  MonthTally(std::size_t cells, std::size_t rows)
      : cells_(cells), rows_(4, std::vector<std::int64_t>(cells)), row_seconds_(rows_) {
    plays_.reserve(rows);
  }
  void add(std::int64_t cell, const PendingRow& r, int series) {
    plays_.add(cell, r.id, r.reference_id, r.started, r.stopped, r.paused, cell, series);
    if (series < 0) return;
    const auto s = static_cast<std::size_t>(series), c = static_cast<std::size_t>(cell);
    ++rows_[s][c];
    row_seconds_[s][c] += row_seconds(r.started, r.stopped, r.paused);
  }
  // After the last add.
  void finish() {
    play_counts_ = plays_.values(4, cells_, true);
    play_seconds_ = plays_.values(4, cells_, false);
  }
  // Appends the chart_month_plays rows of `cell` that hold anything.
  void keep(Json& out, std::int64_t month, std::int64_t user, std::size_t cell) const {
    for (std::size_t s = 0; s < 4; ++s) {
      if (rows_[s][cell] == 0 && row_seconds_[s][cell] == 0 && play_counts_[s][cell] == 0) continue;
      out.push_back(Json::array(
          {month, user, s, play_counts_[s][cell], play_seconds_[s][cell], rows_[s][cell], row_seconds_[s][cell]}));
    }
  }

 private:
  std::size_t cells_;
  PlayCounter plays_{true};
  std::vector<std::vector<std::int64_t>> rows_, row_seconds_, play_counts_, play_seconds_;
};

// Counts the months `keys` (ascending) from the history and keeps them.
void count_months(MonitorDatabase::Transaction& tx, const std::vector<std::int64_t>& keys,
                  const std::vector<Bounds>& bounds) {
  const std::int64_t first = keys.front();
  std::vector<std::int64_t> slot(static_cast<std::size_t>(keys.back() - first + 1), -1);
  for (std::size_t i = 0; i < keys.size(); ++i)
    slot[static_cast<std::size_t>(keys[i] - first)] = static_cast<std::int64_t>(i);
  std::vector<PendingRow> pending;
  std::vector<std::int64_t> row_users;  // the user index of each pending row, -1 for none
  std::vector<std::int64_t> user_ids;
  std::unordered_map<std::int64_t, std::int64_t> user_index;
  local_calendar::LocalClock local;
  // A month's rows stop at or after its start (odd rows aside, which the
  // kept months never answer for); a day more for a zone whose midnight
  // repeats.
  tx.stream(
      "SELECT h.id, h.reference_id, h.started, h.stopped, h.paused_counter, h.media_type, h.user_id FROM "
      "session_history h WHERE h.stopped >= ?",
      Json::array({bounds.front().start - 86400}), [&](const database::RowView& v) {
        const std::int64_t started = v.integer(2);
        const std::int64_t key = local_month_key(local, started);
        if (key < first || key > keys.back()) return;
        const std::int64_t f = slot[static_cast<std::size_t>(key - first)];
        if (f < 0) return;
        const std::int64_t id = v.integer(0);
        const std::int64_t reference_id = v.is_null(1) ? id : v.integer(1);
        pending.push_back(
            {id, reference_id, started, v.integer(3), v.integer(4), f, f, media_series(v.text(5), false)});
        std::int64_t u = -1;
        if (!v.is_null(6)) {
          const auto [it, fresh] = user_index.try_emplace(v.integer(6), static_cast<std::int64_t>(user_ids.size()));
          if (fresh) user_ids.push_back(v.integer(6));
          u = it->second;
        }
        row_users.push_back(u);
      });
  const std::vector<std::int8_t> flags = media_flags(tx, pending);
  const std::size_t months = keys.size(), users = user_ids.size();
  // Cells: a month of all users, and a month of one user (month * users + user).
  MonthTally all(months, pending.size()), per_user(months * users, pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (flags[i] == kNoMetadata) continue;
    const PendingRow& r = pending[i];
    const int series = flags[i] == 1 ? kLiveTv : r.media;
    all.add(r.bucket, r, series);
    if (row_users[i] >= 0) per_user.add(r.bucket * static_cast<std::int64_t>(users) + row_users[i], r, series);
  }
  all.finish();
  per_user.finish();
  Json kept = Json::array();
  Json counted = Json::array();
  for (std::size_t f = 0; f < months; ++f) {
    counted.push_back(Json::array({keys[f], bounds[f].start, bounds[f].end}));
    all.keep(kept, keys[f], -1, f);
    for (std::size_t u = 0; u < users; ++u) per_user.keep(kept, keys[f], user_ids[u], f * users + u);
  }
  const Json months_json = Json::array({counted.dump()});
  tx.action("DELETE FROM chart_month_plays WHERE month IN (SELECT value ->> 0 FROM json_each(?))", months_json);
  tx.action(
      "INSERT INTO chart_month_plays (month, user_id, series, plays, seconds, row_plays, row_seconds) SELECT "
      "value ->> 0, value ->> 1, value ->> 2, value ->> 3, value ->> 4, value ->> 5, value ->> 6 FROM json_each(?)",
      Json::array({kept.dump()}));
  tx.action(
      "INSERT OR REPLACE INTO chart_months (month, month_start, month_end) SELECT value ->> 0, value ->> 1, value "
      "->> 2 FROM json_each(?)",
      months_json);
}

// values[series][category] of the month chart of `categories` months from
// `first`, from the kept months (counting those not kept first), or nothing
// when they cannot answer this request.
std::optional<std::vector<std::vector<std::int64_t>>> values(const ChartRequest& req, std::int64_t first,
                                                             std::size_t categories) {
  const auto user = kept_user(req);
  if (!user) return std::nullopt;
  std::vector<std::vector<std::int64_t>> out(4, std::vector<std::int64_t>(categories, 0));
  try {
    MonitorDatabase db;
    if (!in_place(db) || has_odd_rows(db)) return std::nullopt;
    const std::int64_t last = first + static_cast<std::int64_t>(categories) - 1;
    db.transaction([&](MonitorDatabase::Transaction& tx) {
      forget_changed(tx);
      std::unordered_map<std::int64_t, Bounds> stored;
      tx.stream("SELECT month, month_start, month_end FROM chart_months WHERE month BETWEEN ? AND ?",
                Json::array({first, last}), [&](const database::RowView& v) {
                  stored[v.integer(0)] = {v.integer(1), v.integer(2)};
                });
      std::vector<std::int64_t> missing;
      std::vector<Bounds> missing_bounds;
      for (std::int64_t key = first; key <= last; ++key) {
        const Bounds b = bounds_of(key);
        const auto it = stored.find(key);
        if (it != stored.end() && it->second == b) continue;
        missing.push_back(key);
        missing_bounds.push_back(b);
      }
      if (!missing.empty()) count_months(tx, missing, missing_bounds);
      const char* column =
          req.by_plays ? (req.grouping ? "plays" : "row_plays") : (req.grouping ? "seconds" : "row_seconds");
      tx.stream(std::string("SELECT month, series, ") + column +
                    " FROM chart_month_plays WHERE month BETWEEN ? AND ? AND user_id = ?",
                Json::array({first, last, *user}), [&](const database::RowView& v) {
                  const std::int64_t series = v.integer(1);
                  if (series < 0 || series > 3) return;
                  out[static_cast<std::size_t>(series)][static_cast<std::size_t>(v.integer(0) - first)] += v.integer(2);
                });
    });
  } catch (const std::exception& e) {
    logger::debug("Kestrune Graphs :: The kept months could not answer, counting the history: {}.", e.what());
    return std::nullopt;
  }
  return out;
}

}  // namespace kept_months

enum class Bucket { day, weekday, hour, month };

// The statement of the bucketed charts: each row's id, reference id, times,
// paused seconds and what decides its series.
std::string bucket_sql(bool stream_types, const ChartRequest& req) {
  std::string sql = "SELECT h.id, h.reference_id, h.started, h.stopped, h.paused_counter, ";
  sql += stream_types
             ? "mi.transcode_decision FROM session_history h JOIN session_history_media_info mi ON mi.id = h.id"
             : "h.media_type FROM session_history h";
  sql += " WHERE h.stopped >= ?";
  if (!req.user_cond.first.empty()) sql += " AND " + req.user_cond.first;
  return sql;
}

Json bind_args(std::int64_t since, const ChartRequest& req) {
  Json args = Json::array({since});
  for (const auto& a : req.user_cond.second) args.push_back(a);
  return args;
}

std::optional<Json> bucket_chart(const ChartRequest& req, Bucket bucket, bool stream_types, const Json& time_range) {
  const bool month = bucket == Bucket::month;
  const std::int64_t count =
      month ? count_of(time_range, kDefaultMonths, kMaxMonths) : count_of(time_range, kDefaultDays, kMaxDays);
  const std::int64_t now = clock::timestamp();
  std::int64_t since = now - count * 86400;
  std::optional<DayRange> days;
  Json labels = Json::array();
  std::size_t categories = 0;
  std::int64_t first_month = 0;  // year * 12 + month - 1 of the first category
  const bool monday = CONFIG->get_int("WEEK_START_MONDAY") == 1;
  switch (bucket) {
    case Bucket::day:
      days.emplace(count);
      labels = days->labels;
      categories = days->size();
      break;
    case Bucket::weekday: {
      const char* names[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
      for (int i = 0; i < 7; ++i) labels.push_back(names[(i + (monday ? 1 : 0)) % 7]);
      categories = 7;
      break;
    }
    case Bucket::hour:
      for (int h = 0; h < 24; ++h) labels.push_back((h < 10 ? "0" : "") + std::to_string(h));
      categories = 24;
      break;
    case Bucket::month: {
      // From the first day, 00:00 UTC, of the month `count` months before the
      // current UTC date: before the local start of the first category.
      const date::sys_days utc_today = date::floor<date::days>(date::sys_seconds{std::chrono::seconds(now)});
      const date::year_month utc_month =
          date::year_month_day{utc_today}.year() / date::year_month_day{utc_today}.month();
      since = date::sys_seconds{date::sys_days{(utc_month - date::months{static_cast<int>(count)}) / 1}}
                  .time_since_epoch()
                  .count();
      const date::year_month_day local_today{local_calendar::day_of(now)};
      const date::year_month last = local_today.year() / local_today.month();
      const date::year_month first = last - date::months{static_cast<int>(count - 1)};
      first_month = static_cast<int>(first.year()) * 12 + static_cast<int>(static_cast<unsigned>(first.month())) - 1;
      for (std::int64_t i = 0; i < count; ++i)
        labels.push_back(date::format("%b %Y", date::local_days{(first + date::months{static_cast<int>(i)}) / 1}));
      categories = static_cast<std::size_t>(count);
      break;
    }
  }
  if (month && !stream_types)
    if (auto kept = kept_months::values(req, first_month, categories))
      return chart(std::move(labels), present_media_series(), *kept, identity(categories), false);
  PlayCounter counter(req.grouping);
  std::vector<PendingRow> pending;
  local_calendar::LocalClock local;
  try {
    MonitorDatabase db;
    db.stream(bucket_sql(stream_types, req), bind_args(since, req), [&](const database::RowView& v) {
      const std::int64_t started = v.integer(2);
      std::int64_t b = -1;
      switch (bucket) {
        case Bucket::day:
          b = days->index_of(started);
          break;
        case Bucket::weekday: {
          // 1970-01-01 was a Thursday (4, counting from Sunday).
          const std::int64_t weekday = (floor_div(local.local_seconds(started), 86400) % 7 + 7 + 4) % 7;
          b = monday ? (weekday + 6) % 7 : weekday;
          break;
        }
        case Bucket::hour:
          b = floor_div(local.local_seconds(started), 3600) % 24;
          b = (b + 24) % 24;
          break;
        case Bucket::month:
          b = local_month_key(local, started) - first_month;
          if (b >= static_cast<std::int64_t>(categories)) b = -1;
          break;
      }
      if (b < 0) return;
      const std::int64_t id = v.integer(0);
      const std::int64_t reference_id = v.is_null(1) ? id : v.integer(1);
      if (stream_types)
        counter.add(b, id, reference_id, started, v.integer(3), v.integer(4), b, stream_series(v.text(5)));
      else
        pending.push_back(
            {id, reference_id, started, v.integer(3), v.integer(4), b, b, media_series(v.text(5), false)});
    });
    count_media_rows(db, pending, counter);
  } catch (const std::exception& e) {
    warn_query(req.operation, e);
    return std::nullopt;
  }
  const auto values = counter.values(stream_types ? 3 : 4, categories, req.by_plays);
  std::vector<std::pair<int, const char*>> names;
  if (stream_types)
    names.assign(std::begin(kStreamSeries), std::end(kStreamSeries));
  else
    names = present_media_series();
  return chart(std::move(labels), names, values, identity(categories), bucket == Bucket::day && !stream_types);
}

enum class Rank { platform, user, source_resolution, stream_resolution };

// The delivered resolution band of a transcode without a delivered
// resolution.
std::string transcode_band(const database::RowView& v, int column) {
  if (v.is_null(column)) return "unknown";
  const std::int64_t height = v.integer(column);
  if (height <= 360) return "SD";
  if (height <= 480) return "480";
  if (height <= 576) return "576";
  if (height <= 720) return "720";
  if (height <= 1080) return "1080";
  if (height <= 1440) return "QHD";
  if (height <= 2160) return "4k";
  return "unknown";
}

std::optional<Json> ranked_chart(const ChartRequest& req, Rank rank, bool stream_types, const Json& time_range) {
  const std::int64_t since = clock::timestamp() - count_of(time_range, kDefaultDays, kMaxDays) * 86400;
  const bool resolution = rank == Rank::source_resolution || rank == Rank::stream_resolution;
  std::string sql = "SELECT h.id, h.reference_id, h.started, h.stopped, h.paused_counter, ";
  sql += stream_types ? "mi.transcode_decision, 0" : "h.media_type, 0";
  switch (rank) {
    case Rank::platform:
      sql += ", h.platform";
      break;
    case Rank::user:
      sql += ", h.user_id, u.username, u.friendly_name";
      break;
    default:
      sql += ", mi.video_full_resolution, mi.stream_video_full_resolution, mi.video_decision, mi.transcode_height";
  }
  sql += " FROM session_history h";
  if (stream_types || resolution) sql += " JOIN session_history_media_info mi ON mi.id = h.id";
  if (rank == Rank::user) sql += " JOIN users u ON u.user_id = h.user_id";
  sql += " WHERE h.stopped >= ?";
  if (resolution) sql += " AND h.media_type IN ('movie', 'episode')";
  if (!req.user_cond.first.empty()) sql += " AND " + req.user_cond.first;

  // Categories as stored, in the order first seen; their labels.
  std::unordered_map<std::string, std::int64_t> index;
  std::vector<std::string> stored;
  std::vector<std::string> labels;
  std::vector<std::int64_t> user_ids;
  const auto category_of = [&](std::string key, const std::function<std::string()>& label) {
    auto [it, fresh] = index.try_emplace(std::move(key), static_cast<std::int64_t>(stored.size()));
    if (fresh) {
      stored.push_back(it->first);
      labels.push_back(label());
    }
    return it->second;
  };
  const auto guest = session::get_session_user_id();
  const auto guest_name = session::get_session_user();
  PlayCounter counter(req.grouping);
  std::vector<PendingRow> pending;
  try {
    MonitorDatabase db;
    db.stream(sql, bind_args(since, req), [&](const database::RowView& v) {
      std::int64_t category = 0;
      switch (rank) {
        case Rank::platform: {
          const std::string platform(v.text(7));
          category = category_of(platform, [&] { return common::platform_display_name(platform); });
          break;
        }
        case Rank::user: {
          const std::string user_id(v.text(7));
          category = category_of(user_id, [&] {
            if (guest)
              return user_id == *guest ? guest_name.value_or(std::string(v.text(8))) : std::string("Plex User");
            const std::string friendly(helpers::trim_blanks(v.text(9)));
            return friendly.empty() ? std::string(v.text(8)) : std::string(v.text(9));
          });
          if (static_cast<std::size_t>(category) == user_ids.size()) user_ids.push_back(v.integer(7));
          break;
        }
        default: {
          std::string res;
          if (rank == Rank::source_resolution || !v.is_null(8))
            res = v.text(rank == Rank::source_resolution ? 7 : 8);
          else if (v.text(9) == "transcode")
            res = transcode_band(v, 10);
          else
            res = v.text(7);
          category = category_of(res, [&] { return common::video_resolution_display(res); });
        }
      }
      const std::int64_t id = v.integer(0);
      const std::int64_t reference_id = v.is_null(1) ? id : v.integer(1);
      if (stream_types)
        counter.add(0, id, reference_id, v.integer(2), v.integer(3), v.integer(4), category, stream_series(v.text(5)));
      else
        pending.push_back(
            {id, reference_id, v.integer(2), v.integer(3), v.integer(4), 0, category, media_series(v.text(5), false)});
    });
    count_media_rows(db, pending, counter);
  } catch (const std::exception& e) {
    warn_query(req.operation, e);
    return std::nullopt;
  }
  std::vector<std::int64_t> totals, counts;
  const auto values = counter.values(stream_types ? 3 : 4, stored.size(), req.by_plays, &totals, &counts);
  std::vector<std::size_t> order = identity(stored.size());
  // Most first; ties by the stored value (a user's id), ascending.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (totals[a] != totals[b]) return totals[a] > totals[b];
    if (rank == Rank::user) return user_ids[a] < user_ids[b];
    return stored[a] < stored[b];
  });
  // A value seen only on rows that were not a play's latest is no category.
  std::erase_if(order, [&](std::size_t i) { return counts[i] == 0; });
  if (order.size() > 10) order.resize(10);
  Json categories = Json::array();
  for (auto i : order) categories.push_back(labels[i]);
  std::vector<std::pair<int, const char*>> names;
  if (stream_types)
    names.assign(std::begin(kStreamSeries), std::end(kStreamSeries));
  else
    names = present_media_series();
  return chart(std::move(categories), names, values, order, false);
}

}  // namespace

std::pair<std::string, Json> Graphs::_make_user_cond(const std::string& user_id) {
  if (const auto guest = session::get_session_user_id()) return {"h.user_id = ?", Json::array({*guest})};
  const auto parts = helpers::split_strip(user_id, ",");
  if (parts.empty() ||
      !std::all_of(parts.begin(), parts.end(), [](const std::string& p) { return helpers::all_digits(p); }))
    return {"", Json::array()};
  Json args = Json::array();
  for (const auto& p : parts) args.push_back(p);
  return {"h.user_id IN (" + placeholders(parts.size()) + ")", args};
}

std::optional<Json> Graphs::get_total_plays_per_day(const Json& time_range, const std::string& y_axis,
                                                    const std::string& user_id, std::optional<bool> grouping) {
  return bucket_chart(make_request(*this, "get_total_plays_per_day", y_axis, user_id, grouping), Bucket::day, false,
                      time_range);
}

std::optional<Json> Graphs::get_total_plays_per_dayofweek(const Json& time_range, const std::string& y_axis,
                                                          const std::string& user_id, std::optional<bool> grouping) {
  return bucket_chart(make_request(*this, "get_total_plays_per_dayofweek", y_axis, user_id, grouping), Bucket::weekday,
                      false, time_range);
}

std::optional<Json> Graphs::get_total_plays_per_hourofday(const Json& time_range, const std::string& y_axis,
                                                          const std::string& user_id, std::optional<bool> grouping) {
  return bucket_chart(make_request(*this, "get_total_plays_per_hourofday", y_axis, user_id, grouping), Bucket::hour,
                      false, time_range);
}

std::optional<Json> Graphs::get_total_plays_per_month(const Json& time_range, const std::string& y_axis,
                                                      const std::string& user_id, std::optional<bool> grouping) {
  return bucket_chart(make_request(*this, "get_total_plays_per_month", y_axis, user_id, grouping), Bucket::month, false,
                      time_range);
}

std::optional<Json> Graphs::get_total_plays_by_top_10_platforms(const Json& time_range, const std::string& y_axis,
                                                                const std::string& user_id,
                                                                std::optional<bool> grouping) {
  return ranked_chart(make_request(*this, "get_total_plays_by_top_10_platforms", y_axis, user_id, grouping),
                      Rank::platform, false, time_range);
}

std::optional<Json> Graphs::get_total_plays_by_top_10_users(const Json& time_range, const std::string& y_axis,
                                                            const std::string& user_id, std::optional<bool> grouping) {
  return ranked_chart(make_request(*this, "get_total_plays_by_top_10_users", y_axis, user_id, grouping), Rank::user,
                      false, time_range);
}

std::optional<Json> Graphs::get_total_plays_per_stream_type(const Json& time_range, const std::string& y_axis,
                                                            const std::string& user_id, std::optional<bool> grouping) {
  return bucket_chart(make_request(*this, "get_total_plays_per_stream_type", y_axis, user_id, grouping), Bucket::day,
                      true, time_range);
}

std::optional<Json> Graphs::get_total_concurrent_streams_per_stream_type(const Json& time_range,
                                                                         const std::string& user_id) {
  constexpr std::string_view kName = "get_total_concurrent_streams_per_stream_type";
  const std::int64_t count = count_of(time_range, kDefaultDays, kMaxDays);
  const DayRange days(count);
  const auto cond = _make_user_cond(user_id);
  std::string sql =
      "SELECT h.started, h.stopped, mi.transcode_decision FROM session_history h "
      "JOIN session_history_media_info mi ON mi.id = h.id WHERE h.stopped >= ?";
  if (!cond.first.empty()) sql += " AND " + cond.first;
  Json args = Json::array({clock::timestamp() - count * 86400});
  for (const auto& a : cond.second) args.push_back(a);
  // Streams per date: by decision (the three series), then all.
  std::vector<std::vector<datafactory::StreamSpan>> streams[4];
  for (auto& kind : streams) kind.resize(days.size());
  try {
    MonitorDatabase db;
    db.stream(sql, args, [&](const database::RowView& v) {
      const std::int64_t day = days.index_of(v.integer(0));
      if (day < 0) return;
      const datafactory::StreamSpan span{v.integer(0), v.integer(1)};
      const int series = stream_series(v.text(2));
      if (series >= 0) streams[series][static_cast<std::size_t>(day)].push_back(span);
      streams[3][static_cast<std::size_t>(day)].push_back(span);
    });
  } catch (const std::exception& e) {
    warn_query(kName, e);
    return std::nullopt;
  }
  std::vector<std::vector<std::int64_t>> values(4, std::vector<std::int64_t>(days.size(), 0));
  for (std::size_t kind = 0; kind < 4; ++kind)
    for (std::size_t d = 0; d < days.size(); ++d)
      if (!streams[kind][d].empty()) values[kind][d] = datafactory::calc_most_concurrent(streams[kind][d]).count;
  std::vector<std::pair<int, const char*>> names(std::begin(kStreamSeries), std::end(kStreamSeries));
  names.emplace_back(3, "Max. Concurrent Streams");
  return chart(days.labels, names, values, identity(days.size()), false);
}

std::optional<Json> Graphs::get_total_plays_by_source_resolution(const Json& time_range, const std::string& y_axis,
                                                                 const std::string& user_id,
                                                                 std::optional<bool> grouping) {
  return ranked_chart(make_request(*this, "get_total_plays_by_source_resolution", y_axis, user_id, grouping),
                      Rank::source_resolution, true, time_range);
}

std::optional<Json> Graphs::get_total_plays_by_stream_resolution(const Json& time_range, const std::string& y_axis,
                                                                 const std::string& user_id,
                                                                 std::optional<bool> grouping) {
  return ranked_chart(make_request(*this, "get_total_plays_by_stream_resolution", y_axis, user_id, grouping),
                      Rank::stream_resolution, true, time_range);
}

std::optional<Json> Graphs::get_stream_type_by_top_10_platforms(const Json& time_range, const std::string& y_axis,
                                                                const std::string& user_id,
                                                                std::optional<bool> grouping) {
  return ranked_chart(make_request(*this, "get_stream_type_by_top_10_platforms", y_axis, user_id, grouping),
                      Rank::platform, true, time_range);
}

std::optional<Json> Graphs::get_stream_type_by_top_10_users(const Json& time_range, const std::string& y_axis,
                                                            const std::string& user_id, std::optional<bool> grouping) {
  return ranked_chart(make_request(*this, "get_stream_type_by_top_10_users", y_axis, user_id, grouping), Rank::user,
                      true, time_range);
}

}  // namespace vornix
