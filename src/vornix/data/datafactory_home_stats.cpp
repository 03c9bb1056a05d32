// The home statistics cards and the library cards.
//
// The cards read the window's history rows in one streamed pass, driven by
// the window's own index (stopped or started), and form plays and card rows
// in memory: a GROUP BY reference_id over the window would let SQLite walk
// the reference index through the whole history instead. Only the rows a
// card shows are then read in full, by id.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/datafactory_stats_internal.h"
#include "vornix/data/local_calendar.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"

namespace vornix {

namespace datafactory {

// Starts and ends are sorted apart, because the sweep needs just the number of open streams and
// not which stream closes. Spans 10-20, 15-30 and 20-40 give starts 10, 15, 20 and ends 20, 30,
// 40: the count reaches 2 at 15 and falls at 20, reaches 2 again at 20 and falls at 30, so the
// answer is {2, 20, 30}.
Concurrency calc_most_concurrent(const std::vector<StreamSpan>& streams) {
  std::vector<std::int64_t> starts, ends;
  starts.reserve(streams.size());
  ends.reserve(streams.size());
  for (const auto& s : streams) {
    starts.push_back(s.started);
    ends.push_back(s.stopped);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  Concurrency best;
  std::int64_t count = 0, candidate = 0;
  std::size_t i = 0, j = 0;
  // The loop is driven by the ends: an interval is recorded when a stream stops, so a start with
  // no later end left to meet it cannot change the result.
  while (j < ends.size()) {
    // At one second an end goes first, so streams that only meet do not overlap.
    if (i < starts.size() && starts[i] < ends[j]) {
      ++count;
      // A start that reaches or passes the best count so far opens a new candidate interval. It
      // becomes the result when the next end closes it.
      if (count >= best.count) candidate = starts[i];
      ++i;
    } else {
      // A tie replaces the result: the latest interval at the peak is kept.
      if (count > 0 && count >= best.count) best = {count, candidate, ends[j]};
      --count;
      ++j;
    }
  }
  return best;
}

}  // namespace datafactory

namespace datafactory_stats {

using registry_internal::text_of;

// Empty parts are dropped, so "a;;b;" gives ["a", "b"] and an empty text gives an empty list,
// never a list with one empty label.
Json split_labels(const Json& stored) {
  Json labels = Json::array();
  for (auto& label : helpers::split_string(text_of(stored), ";"))
    if (!label.empty()) labels.push_back(std::move(label));
  return labels;
}

// The grandparent's image wins when there is one, so an episode is shown with its show's image.
// Otherwise the item's own value is passed on unchanged, even when it is empty.
Json row_thumb(const Json& thumb, const Json& grandparent_thumb) {
  return text_of(grandparent_thumb).empty() ? thumb : grandparent_thumb;
}

// A friendly name made of blanks counts as missing. Trimming serves the test alone: a name that
// passes is returned with its blanks as stored.
Json friendly_or_username(const Json& friendly_name, const Json& username) {
  return helpers::trim_blanks(text_of(friendly_name)).empty() ? username : friendly_name;
}

Json user_thumb(const Json& custom_avatar, const Json& thumb) {
  return registry_internal::chosen_image(custom_avatar, thumb, std::string(common::DEFAULT_USER_THUMB));
}

void warn_query(std::string_view operation, const std::exception& e) {
  logger::warn("Kestrune DataFactory :: Unable to execute database query for {}: {}.", operation, e.what());
}

// Clamps before multiplying, since the number of days comes from a request and signed overflow is
// undefined in C++. At the limit, 10^14 * 86400 = 8.64 * 10^18 is still below the 64-bit maximum
// of about 9.22 * 10^18. Beyond it, a huge range means no lower bound and a huge negative one a
// bound no play reaches.
std::int64_t days_before(std::int64_t now, std::int64_t days) {
  constexpr std::int64_t kFar = 100'000'000'000'000;  // days; times 86400 still fits
  if (days > kFar) return std::numeric_limits<std::int64_t>::min();
  if (days < -kFar) return std::numeric_limits<std::int64_t>::max();
  return now - days * 86400;
}

// Text must be digits with at most one leading sign, apart from surrounding blanks. So "30" and "
// -5 " go on to the cast, while "3.5" and "1e3" answer 0 instead of being read in part. Values
// that are not text go straight to the cast.
std::int64_t request_int(const Json& value) {
  if (value.is_string()) {
    const std::string_view text = helpers::trim_blanks(value.get_ref<const std::string&>());
    const bool sign = !text.empty() && (text[0] == '-' || text[0] == '+');
    if (!helpers::all_digits(sign ? text.substr(1) : text)) return 0;
  }
  return helpers::cast_to_int(value);
}

}  // namespace datafactory_stats

namespace {

using datafactory_stats::friendly_or_username;
using datafactory_stats::row_thumb;
using datafactory_stats::split_labels;
using registry_internal::placeholders;
using registry_internal::text_of;

// Stand for an open end of the time window: no stored time lies below the one or above the other.
constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();

// The kind decides how a card is made: the media type it reads, the key its plays are grouped by
// and the function that builds its rows. A new kind needs a look at each switch over it, as their
// default branches would take it in silently.
enum class Kind { movies, tv, music, last_watched, libraries, users, platforms, concurrent };

struct CardDef {
  std::string_view id;
  std::string_view title;
  Kind kind;
  // A popular card ranks by the number of different users before plays or seconds, reports that
  // number as users_watched and leaves out total_duration.
  bool popular;
  bool ranked;  // carries stat_type
};

// The ids are matched against the request and the HOME_STATS_CARDS setting, so a renamed id no
// longer finds its card. The table is constant for the whole run, which lets the code below keep
// plain pointers to its entries.
constexpr CardDef kCards[] = {
    {"top_movies", "Most Watched Movies", Kind::movies, false, true},
    {"popular_movies", "Most Popular Movies", Kind::movies, true, false},
    {"top_tv", "Most Watched TV Shows", Kind::tv, false, true},
    {"popular_tv", "Most Popular TV Shows", Kind::tv, true, false},
    {"top_music", "Most Played Artists", Kind::music, false, true},
    {"popular_music", "Most Popular Artists", Kind::music, true, false},
    {"last_watched", "Recently Watched", Kind::last_watched, false, false},
    {"top_libraries", "Most Active Libraries", Kind::libraries, false, true},
    {"top_users", "Most Active Users", Kind::users, false, true},
    {"top_platforms", "Most Active Platforms", Kind::platforms, false, true},
    {"most_concurrent", "Most Concurrent Streams", Kind::concurrent, false, false},
};

// Exact, case-sensitive match. The null pointer for an unknown id is what get_home_stats uses to
// leave that id out.
const CardDef* find_card(std::string_view id) {
  for (const auto& card : kCards)
    if (card.id == id) return &card;
  return nullptr;
}

// An empty result means the kind is not tied to a single media type. That includes last_watched,
// which takes movies and episodes, so read_window and card_rows test for that kind before they
// rely on this value.
std::string_view media_type_of(Kind kind) {
  switch (kind) {
    case Kind::movies:
      return "movie";
    case Kind::tv:
      return "episode";
    case Kind::music:
      return "track";
    default:
      return "";
  }
}

// The condition of the time window over session_history AS h.
struct Window {
  // The text refers to the history table as h, so a query that uses it must give session_history
  // that alias. Its question marks are filled from args in the same order, and further conditions
  // have to append both text and values after these.
  std::string where;
  Json args = Json::array();
};

// The local midnight `days` calendar days from `day`; far beyond any stored
// time it is the lowest or highest time there is.
std::int64_t midnight_from(date::local_days day, std::int64_t days) {
  // The limit also keeps the day count within an int for the cast below. Adding calendar days
  // instead of multiples of 86400 seconds keeps the bound at local midnight when the clocks change
  // in between.
  constexpr std::int64_t kSpan = 3'000'000;  // days, past every stored play
  if (days > kSpan) return kHighest;
  if (days < -kSpan) return kLowest;
  return local_calendar::midnight(day + date::days{static_cast<int>(days)});
}

// With both dates the day count is not used; with one date it sets the far end. For `before`
// 2024-03-10 and 30 days the window runs from midnight of 2024-02-09 to midnight of 2024-03-10.
// Without dates it rolls back from the current second, not from a midnight. A date that cannot be
// parsed throws out of here.
Window make_window(const HomeStatsQuery& query, std::int64_t days) {
  Window w;
  const bool before = !query.before.empty(), after = !query.after.empty();
  if (before && after) {
    w.where = "h.started >= ? AND h.started <= ?";
    w.args = {local_calendar::midnight(local_calendar::parse_date(query.after)),
              local_calendar::midnight(local_calendar::parse_date(query.before))};
  } else if (before) {
    const auto day = local_calendar::parse_date(query.before);
    // The far bound tests the stop time, so a play that began before the window but ended inside
    // it still counts. The branch for `after` mirrors this: there a play must also have stopped by
    // the far end.
    w.where = "h.started <= ? AND h.stopped >= ?";
    w.args = {local_calendar::midnight(day), midnight_from(day, -days)};
  } else if (after) {
    const auto day = local_calendar::parse_date(query.after);
    w.where = "h.started >= ? AND h.stopped <= ?";
    w.args = {local_calendar::midnight(day), midnight_from(day, days)};
  } else {
    w.where = "h.stopped >= ?";
    w.args = {datafactory_stats::days_before(clock::timestamp(), days)};
  }
  return w;
}

// One history row of the window as the cards read it.
struct HistRow {
  std::int64_t id = 0, reference_id = 0, started = 0, stopped = 0, paused = 0, user_id = 0, section_id = 0;
  // Optional because null differs from zero here: watched() replaces a missing value with a
  // fallback but takes a stored zero as it is.
  std::optional<double> view_offset, duration, credits_first, credits_final;
  // Stays false for every row when the pass was read without the metadata join, so it says
  // something about a row just when the join was made.
  bool has_metadata = false;
  std::string media_type, platform, full_title, year, grandparent_title, original_title;
};

// One play: the rows of one reference id (or one row without grouping).
struct Play {
  // Both members are positions in the vector of window rows, not row ids. That vector must keep
  // its order for as long as the plays made from it are in use.
  std::size_t latest = 0;   // row with the latest start, ties by the greatest id
  std::size_t highest = 0;  // row with the greatest id
  std::int64_t seconds = 0;
};

// Ids break ties between equal start times, so two different rows are never equal in this order
// and sorts by it give the same result each time.
bool later(const HistRow& a, const HistRow& b) { return a.started != b.started ? a.started > b.started : a.id > b.id; }

// Plays of the rows that `take` admits, in the order of their first row.
template <class Take>
std::vector<Play> form_plays(const std::vector<HistRow>& rows, bool grouping, Take take) {
  // One pass folds the rows into plays. With grouping, row 7 (100 to 200, paused 10) and row 9
  // (300 to 500, not paused) of reference id 7 become one play of 90 + 200 = 290 seconds whose
  // latest and highest row is row 9. Just the rows of the window are seen, so parts of a series
  // outside it add nothing.
  std::vector<Play> plays;
  std::unordered_map<std::int64_t, std::size_t> index;
  index.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const HistRow& r = rows[i];
    if (!take(r)) continue;
    const std::int64_t key = grouping ? r.reference_id : r.id;
    // The map holds the play's position in the result. For a new key that is the current size,
    // which is where the push below puts it.
    auto [it, fresh] = index.try_emplace(key, plays.size());
    if (fresh) plays.push_back({i, i, 0});
    Play& p = plays[it->second];
    if (later(r, rows[p.latest])) p.latest = i;
    if (r.id > rows[p.highest].id) p.highest = i;
    // A row without a stop time would give a large negative length, so it adds no seconds, though
    // it still counts towards the play.
    if (r.stopped > 0) p.seconds += r.stopped - r.started - r.paused;
  }
  return plays;
}

// One row of a ranking card before its values are read.
struct Ranked {
  // The grouping key doubles as the last tie-break. The platform card also reads its platform from
  // it, and the library card finds its section by it.
  std::string key;
  std::int64_t plays = 0, seconds = 0, users = 0;
  std::size_t latest = 0;  // row of the latest play
};

template <class KeyOf>
std::vector<Ranked> rank(const std::vector<HistRow>& rows, const std::vector<Play>& plays, const CardDef& card,
                         bool by_duration, KeyOf key_of) {
  // Gathers plays under a key taken from their latest row, so a series resumed on another platform
  // counts wholly for the platform used last. By plays, a group with 5 plays and 3600 seconds
  // comes before one with 3 plays and 7200 seconds; by duration the order is reversed.
  std::unordered_map<std::string, std::size_t> index;
  std::vector<Ranked> out;
  std::vector<std::unordered_set<std::int64_t>> users;
  for (const Play& p : plays) {
    const HistRow& r = rows[p.latest];
    std::string key = key_of(r);
    auto [it, fresh] = index.try_emplace(key, out.size());
    if (fresh) {
      // The key can be moved away here because the map has made its own copy. The set added below
      // keeps `users` parallel to `out`, so one position serves both.
      out.push_back({std::move(key), 0, 0, 0, p.latest});
      users.emplace_back();
    }
    Ranked& g = out[it->second];
    ++g.plays;
    g.seconds += p.seconds;
    if (later(r, rows[g.latest])) g.latest = p.latest;
    // A set counts a user once, however many of the plays are his. For cards that are not popular
    // the sets stay empty and the user number is 0.
    if (card.popular) users[it->second].insert(r.user_id);
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i].users = static_cast<std::int64_t>(users[i].size());
  const auto value = [by_duration](const Ranked& g) { return by_duration ? g.seconds : g.plays; };
  std::sort(out.begin(), out.end(), [&](const Ranked& a, const Ranked& b) {
    // On a popular card the plays or seconds decide just between groups with equally many users.
    if (card.popular && a.users != b.users) return a.users > b.users;
    if (value(a) != value(b)) return value(a) > value(b);
    const HistRow &ra = rows[a.latest], &rb = rows[b.latest];
    if (ra.started != rb.started) return ra.started > rb.started;
    // Keys are unique within the result, so this makes the order total. std::sort does not keep
    // equal elements in place, and without it groups could change pages between two requests.
    return a.key < b.key;
  });
  return out;
}

// The part of `items` from `start`, at most `count` long.
template <class T>
std::vector<T> page(std::vector<T> items, std::int64_t start, std::int64_t count) {
  // Negative numbers from a request count as 0, so a negative count gives an empty page.
  start = std::max<std::int64_t>(start, 0);
  count = std::max<std::int64_t>(count, 0);
  if (start >= static_cast<std::int64_t>(items.size())) return {};
  const auto first = items.begin() + start;
  // Comparing the count with what is left, instead of adding it to the start, avoids overflow and
  // an iterator past the end. With 12 items, start 10 and count 10 the page has 2 items.
  const auto last = static_cast<std::int64_t>(items.end() - first) > count ? first + count : items.end();
  return std::vector<T>(first, last);
}

// The full values of the history rows `ids` (with their metadata and user),
// by id.
std::unordered_map<std::int64_t, Json> read_rows(MonitorDatabase& db, const std::vector<std::int64_t>& ids) {
  // The left joins keep a history row that has no metadata or user record, with nulls in those
  // columns. The result has no order, so callers walk their own ranked list and look the rows up
  // here.
  std::unordered_map<std::int64_t, Json> out;
  // With no ids there is nothing to ask for, and the query is not run with an empty list.
  if (ids.empty()) return out;
  Json args = Json::array();
  for (auto id : ids) args.push_back(id);
  for (auto& row : db.select(
           "SELECT h.id AS row_id, h.started, h.user_id, h.user, h.section_id, h.media_type, h.platform, h.player, "
           "m.rating_key, m.grandparent_rating_key, m.full_title, m.title, m.grandparent_title, m.original_title, "
           "m.year, m.media_index, m.parent_media_index, m.thumb, m.grandparent_thumb, m.art, m.content_rating, "
           "m.rating, m.labels, m.live, m.guid, u.username, u.friendly_name, u.thumb AS user_thumb, "
           "u.custom_avatar_url FROM session_history h LEFT JOIN session_history_metadata m ON m.id = h.id "
           "LEFT JOIN users u ON u.user_id = h.user_id WHERE h.id IN (" +
               placeholders(ids.size()) + ")",
           args)) {
    const std::int64_t id = json::integer(row, "row_id");
    out[id] = std::move(row);
  }
  return out;
}

// The non-deleted library_sections rows of `section_ids`, by section id; the
// current server's row first when several servers share an id.
std::map<std::string, Json> read_sections(MonitorDatabase& db, const Json& section_ids) {
  std::map<std::string, Json> out;
  if (section_ids.empty()) return out;
  Json args = section_ids;
  // Goes last because the question mark in ORDER BY comes after those of the IN list.
  args.push_back(CONFIG->get_str("PMS_IDENTIFIER"));
  for (auto& row :
       db.select("SELECT * FROM library_sections WHERE deleted_section = 0 AND section_id IN (" +
                     placeholders(section_ids.size()) + ") ORDER BY CASE WHEN server_id = ? THEN 0 ELSE 1 END",
                 args)) {
    std::string id = text_of(row["section_id"]);
    // The first row for an id stays and later ones are ignored; together with the sort this
    // prefers the current server's section. The id is taken out before the row is moved.
    out.try_emplace(std::move(id), std::move(row));
  }
  return out;
}

Json library_thumb(const Json& section) {
  return registry_internal::chosen_image(json::field(section, "custom_thumb_url"), json::field(section, "thumb"),
                                         std::string(common::DEFAULT_COVER_THUMB));
}

// A custom image is used when it is set and differs from the section's own art. `live_art` swaps
// the full live TV default for the other default image: the top_libraries card asks for that,
// while get_library_stats keeps the stored value.
Json library_art(const Json& section, bool live_art) {
  const Json& custom = json::field(section, "custom_art_url");
  const Json& art = json::field(section, "art");
  if (!text_of(custom).empty() && text_of(custom) != text_of(art)) return custom;
  if (live_art && text_of(art) == common::DEFAULT_LIVE_TV_ART_FULL) return std::string(common::DEFAULT_LIVE_TV_ART);
  return art;
}

// The item values of a play's row that the user, library and library cards
// show.
void put_item_values(Json& out, const Json& r) {
  // The titles shift here: `title` carries the full title and the item's own title goes to
  // `grandchild_title`. mask_rows relies on these names when it hides an item. Values already in
  // `out` under the same names are overwritten.
  out["thumb"] = row_thumb(json::field(r, "thumb"), json::field(r, "grandparent_thumb"));
  out["grandparent_thumb"] = json::field(r, "grandparent_thumb");
  out["art"] = json::field(r, "art");
  out["title"] = json::field(r, "full_title");
  out["grandparent_title"] = json::field(r, "grandparent_title");
  out["grandchild_title"] = json::field(r, "title");
  out["year"] = json::field(r, "year");
  out["media_index"] = json::field(r, "media_index");
  out["parent_media_index"] = json::field(r, "parent_media_index");
  out["rating_key"] = json::field(r, "rating_key");
  out["grandparent_rating_key"] = json::field(r, "grandparent_rating_key");
  out["media_type"] = json::field(r, "media_type");
  out["content_rating"] = json::field(r, "content_rating");
  out["labels"] = split_labels(json::field(r, "labels"));
  out["live"] = json::field(r, "live");
  out["guid"] = json::field(r, "guid");
  out["row_id"] = json::field(r, "row_id");
}

// Totals come from the ranked group, while what is displayed comes from the full row of its latest
// play. The user and platform values are left empty, since the row stands for plays by several
// users and platforms.
Json item_row(Kind kind, const CardDef& card, const Ranked& g, const Json& r) {
  const bool live = helpers::cast_to_int(json::field(r, "live")) == 1;
  const Json& gp_key = json::field(r, "grandparent_rating_key");
  const Json& gp_thumb = json::field(r, "grandparent_thumb");
  Json row = Json::object();
  row["row_id"] = json::field(r, "row_id");
  row["user"] = "";
  row["friendly_name"] = "";
  row["platform"] = "";
  switch (kind) {
    case Kind::movies:
      row["title"] = json::field(r, "full_title");
      break;
    case Kind::tv:
      row["title"] = json::field(r, "grandparent_title");
      break;
    default: {
      // A track's own artist is preferred where one is stored; otherwise the grandparent title is
      // the name shown. The ranking key for music uses the same two values.
      const Json& original = json::field(r, "original_title");
      row["title"] = text_of(original).empty() ? json::field(r, "grandparent_title") : original;
    }
  }
  row["year"] = json::field(r, "year");
  row["total_plays"] = g.plays;
  // Popular cards carry users_watched in place of a play time; on the others users_watched is
  // empty text, so the field exists on both.
  if (!card.popular) row["total_duration"] = g.seconds;
  row["users_watched"] = card.popular ? Json(g.users) : Json("");
  // A row stands for the show or artist, so it carries the grandparent's key. Movies have no such
  // level, and a live TV row keeps its own key.
  row["rating_key"] = kind == Kind::movies || (kind == Kind::tv && live) ? json::field(r, "rating_key") : gp_key;
  row["grandparent_rating_key"] = kind == Kind::movies ? Json("") : gp_key;
  row["last_play"] = json::field(r, "started");
  row["grandparent_thumb"] = kind == Kind::movies ? Json("") : gp_thumb;
  row["thumb"] = kind == Kind::movies ? json::field(r, "thumb") : gp_thumb;
  row["art"] = json::field(r, "art");
  row["section_id"] = json::field(r, "section_id");
  row["media_type"] = json::field(r, "media_type");
  row["content_rating"] = json::field(r, "content_rating");
  row["rating"] = json::field(r, "rating");
  row["labels"] = split_labels(json::field(r, "labels"));
  row["live"] = json::field(r, "live");
  row["guid"] = json::field(r, "guid");
  return row;
}

// The section is an empty object when read_sections found no row for it, for example because it is
// marked deleted. Its name and images then have no value, but the row still appears with its
// totals.
Json library_row(const Ranked& g, const Json& r, const Json& section) {
  Json row = Json::object();
  row["total_plays"] = g.plays;
  row["total_duration"] = g.seconds;
  row["section_type"] = json::field(section, "section_type");
  row["section_name"] = json::field(section, "section_name");
  row["section_id"] = json::field(r, "section_id");
  row["last_play"] = json::field(r, "started");
  row["library_thumb"] = section.empty() ? Json() : library_thumb(section);
  row["library_art"] = section.empty() ? Json() : library_art(section, true);
  put_item_values(row, r);
  row["user"] = "";
  row["friendly_name"] = "";
  row["users_watched"] = "";
  row["platform"] = "";
  return row;
}

Json user_row(const Ranked& g, const Json& r) {
  Json row = Json::object();
  row["user"] = json::field(r, "user");
  row["user_id"] = json::field(r, "user_id");
  row["friendly_name"] = friendly_or_username(json::field(r, "friendly_name"), json::field(r, "username"));
  row["total_plays"] = g.plays;
  row["total_duration"] = g.seconds;
  row["last_play"] = json::field(r, "started");
  row["user_thumb"] = datafactory_stats::user_thumb(json::field(r, "custom_avatar_url"), json::field(r, "user_thumb"));
  put_item_values(row, r);
  row["users_watched"] = "";
  row["platform"] = "";
  return row;
}

// Built from the rows in memory, without a further query. Plays were grouped by the raw platform
// name and the display name is applied here, so two raw names with the same display name stay two
// rows.
Json platform_row(const Ranked& g, const HistRow& latest) {
  const std::string shown = common::platform_display_name(g.key);
  Json row = Json::object();
  row["total_plays"] = g.plays;
  row["total_duration"] = g.seconds;
  row["last_play"] = latest.started;
  row["platform"] = shown;
  row["platform_name"] = common::platform_icon(shown);
  // Empty fields give platform rows the same item and user names as the other ranking rows.
  for (const char* key : {"title", "thumb", "grandparent_thumb", "art", "users_watched", "rating_key",
                          "grandparent_rating_key", "user", "friendly_name", "row_id"})
    row[key] = "";
  return row;
}

// The start time is passed in from the window row that was judged as watched. Unlike user_row,
// this falls back to null, not to a default image, when the user has no custom avatar.
Json last_watched_row(const Json& r, std::int64_t last_watch) {
  const Json& avatar = json::field(r, "custom_avatar_url");
  Json row = Json::object();
  row["row_id"] = json::field(r, "row_id");
  row["user"] = json::field(r, "user");
  row["friendly_name"] = friendly_or_username(json::field(r, "friendly_name"), json::field(r, "username"));
  row["user_id"] = json::field(r, "user_id");
  row["user_thumb"] = text_of(avatar).empty() ? Json() : avatar;
  row["title"] = json::field(r, "full_title");
  for (const char* key : {"grandparent_title", "title", "year", "media_index", "parent_media_index", "rating_key",
                          "grandparent_rating_key"})
    row[std::string_view(key) == "title" ? "grandchild_title" : key] = json::field(r, key);
  row["thumb"] = row_thumb(json::field(r, "thumb"), json::field(r, "grandparent_thumb"));
  for (const char* key : {"grandparent_thumb", "art", "section_id", "media_type", "content_rating", "rating"})
    row[key] = json::field(r, key);
  row["labels"] = split_labels(json::field(r, "labels"));
  row["last_watch"] = last_watch;
  for (const char* key : {"live", "guid", "player"}) row[key] = json::field(r, key);
  return row;
}

// Whether the play's last row counts as watched by WATCHED_MARKER.
bool watched(const HistRow& r, std::int64_t marker, double movie_percent, double tv_percent) {
  // A missing offset counts as 0.1 and a missing duration as 1.0, so a row without either stands
  // at 10 percent.
  const double offset = r.view_offset.value_or(0.1);
  const double duration = r.duration.value_or(1.0);
  const double percent = r.media_type == "movie" ? movie_percent : tv_percent;
  // The offset from which an item counts as watched by percentage alone. It also replaces a
  // credits marker that is not stored: a duration of 6000 at 85 percent gives 5100.
  const double threshold = duration * percent / 100.0;
  switch (marker) {
    case 1:
      return offset >= r.credits_final.value_or(threshold);
    case 2:
      return offset >= r.credits_first.value_or(threshold);
    case 3:
      // Takes whichever point comes first. With a threshold of 5100 and first credits at 4800, an
      // offset of 4900 is watched here, while the default case would still say no.
      return offset >= std::min(threshold, r.credits_first.value_or(threshold));
    default:
      // The duration test comes first to keep the division away from zero; an item of no length is
      // not watched.
      return duration > 0 && offset / duration * 100.0 >= percent;
  }
}

// What one call asks of the history.
struct Request {
  // A reference, so the query passed to get_home_stats has to outlive the request. Both live for a
  // single call.
  const HomeStatsQuery& query;
  bool grouping = true;
  bool by_duration = false;
  std::int64_t start = 0, count = 10;
  Window window;
  // No value means the viewer is not a guest and nothing is filtered. An empty list is different:
  // a guest with no shared sections, who gets no rows on the library card.
  std::optional<std::vector<std::string>> guest_sections;  // a guest's shared sections
};

// The window's rows under the id conditions, in one streamed pass over the
// media types the cards need (all when a card takes every type).
std::vector<HistRow> read_window(MonitorDatabase& db, const Request& req, const std::vector<const CardDef*>& cards) {
  // All cards of the pass share one query, so it has to read what the most demanding card needs.
  // The rows can therefore hold media types that a given card does not want, and card_rows filters
  // them again.
  bool all_types = false, metadata = false;
  std::vector<std::string> types;
  for (const CardDef* card : cards) {
    const std::string_view type = media_type_of(card->kind);
    if (card->kind == Kind::last_watched) {
      types.insert(types.end(), {"movie", "episode"});
      metadata = true;
    } else if (!type.empty()) {
      types.emplace_back(type);
      metadata = true;
    } else {
      // One card that takes every type is enough to drop the media type condition for the whole
      // pass.
      all_types = true;
      // The platform card needs no item data. When it is alone in the pass, the metadata table is
      // not joined at all.
      metadata = metadata || card->kind != Kind::platforms;
    }
  }
  std::sort(types.begin(), types.end());
  // The top and popular cards of a kind ask for the same type; unique removes just neighbours,
  // hence the sort before it.
  types.erase(std::unique(types.begin(), types.end()), types.end());

  std::string sql =
      "SELECT h.id, h.reference_id, h.started, h.stopped, h.paused_counter, h.user_id, h.section_id, h.view_offset, "
      "h.media_type, h.platform";
  // Columns 10 to 17 exist just with the join. The reader below takes them by position, so a
  // change to this list has to be made there as well.
  sql += metadata ? ", m.id IS NOT NULL, m.duration, m.marker_credits_first, m.marker_credits_final, m.full_title, "
                    "m.year, m.grandparent_title, m.original_title FROM session_history h "
                    "LEFT JOIN session_history_metadata m ON m.id = h.id"
                  : " FROM session_history h";
  sql += " WHERE " + req.window.where;
  // Values are appended in the order in which their conditions join the text: window, media types,
  // section, user. Swapping two blocks means moving text and values together.
  Json args = req.window.args;
  if (!all_types) {
    sql += " AND h.media_type IN (" + placeholders(types.size()) + ")";
    for (const auto& t : types) args.push_back(t);
  }
  if (!req.query.section_id.empty()) {
    sql += " AND h.section_id = ?";
    args.push_back(req.query.section_id);
  }
  if (!req.query.user_id.empty()) {
    sql += " AND h.user_id = ?";
    args.push_back(req.query.user_id);
  }
  std::vector<HistRow> rows;
  const auto optional_real = [](const database::RowView& v, int i) {
    return v.is_null(i) ? std::optional<double>() : std::optional<double>(v.real(i));
  };
  db.stream(sql, args, [&](const database::RowView& v) {
    HistRow r;
    r.id = v.integer(0);
    // A row without a reference id becomes its own group. A shared fallback such as 0 would merge
    // unrelated plays into one.
    r.reference_id = v.is_null(1) ? r.id : v.integer(1);
    r.started = v.integer(2);
    r.stopped = v.integer(3);
    r.paused = v.integer(4);
    r.user_id = v.integer(5);
    r.section_id = v.integer(6);
    r.view_offset = optional_real(v, 7);
    r.media_type = v.text(8);
    r.platform = v.text(9);
    if (metadata) {
      r.has_metadata = v.integer(10) != 0;
      r.duration = optional_real(v, 11);
      r.credits_first = optional_real(v, 12);
      r.credits_final = optional_real(v, 13);
      r.full_title = v.text(14);
      r.year = v.text(15);
      r.grandparent_title = v.text(16);
      r.original_title = v.text(17);
    }
    rows.push_back(std::move(r));
  });
  return rows;
}

// The rows of one card from the window's rows.
Json card_rows(MonitorDatabase& db, const Request& req, const CardDef& card, const std::vector<HistRow>& rows) {
  const Kind kind = card.kind;
  if (kind == Kind::last_watched) {
    const std::int64_t marker = CONFIG->get_int("WATCHED_MARKER");
    const double movie = static_cast<double>(CONFIG->get_int("MOVIE_WATCHED_PERCENT"));
    const double tv = static_cast<double>(CONFIG->get_int("TV_WATCHED_PERCENT"));
    const auto plays = form_plays(rows, req.grouping, [](const HistRow& r) {
      return r.has_metadata && (r.media_type == "movie" || r.media_type == "episode");
    });
    std::vector<std::size_t> taken;
    // A play is judged by its row with the greatest id, so how far the last recorded part got
    // decides, not the best of its parts.
    for (const Play& p : plays)
      if (watched(rows[p.highest], marker, movie, tv)) taken.push_back(p.highest);
    std::sort(taken.begin(), taken.end(), [&](std::size_t a, std::size_t b) { return later(rows[a], rows[b]); });
    // Paging comes before the full read, so read_rows fetches no more rows than the card shows.
    taken = page(std::move(taken), req.start, req.count);
    std::vector<std::int64_t> ids;
    for (auto i : taken) ids.push_back(rows[i].id);
    const auto full = read_rows(db, ids);
    Json out = Json::array();
    // Walks the sorted positions to keep the order, which the map does not have. A row removed
    // between the two queries is left out.
    for (auto i : taken)
      if (auto it = full.find(rows[i].id); it != full.end())
        out.push_back(last_watched_row(it->second, rows[i].started));
    return out;
  }

  const std::string_view type = media_type_of(kind);
  std::unordered_set<std::string> shared;
  if (kind == Kind::libraries && req.guest_sections)
    shared.insert(req.guest_sections->begin(), req.guest_sections->end());
  const auto plays = form_plays(rows, req.grouping, [&](const HistRow& r) {
    if (!type.empty() && r.media_type != type) return false;
    // The item and user cards skip plays without a metadata record. Platforms are exempt because
    // their pass may have been read without the join, where has_metadata is false throughout.
    if (kind != Kind::platforms && !r.has_metadata) return false;
    // Filtering before the ranking matters: removed afterwards, hidden sections would still take
    // up places on the page and shift its start.
    if (kind == Kind::libraries && req.guest_sections && !shared.contains(std::to_string(r.section_id))) return false;
    return true;
  });
  const auto ranked = page(rank(rows, plays, card, req.by_duration,
                                [kind](const HistRow& r) -> std::string {
                                  switch (kind) {
                                    case Kind::movies:
                                      // The separator keeps the two parts apart: without it "A1"
                                      // with "2" and "A" with "12" would form the same key.
                                      // Grouping by title and year, not by rating key, counts
                                      // copies of a movie in two libraries together.
                                      return r.full_title + '\x1f' + r.year;
                                    case Kind::tv:
                                      // Shows are grouped by title, so episodes of shows with the
                                      // same title count as one.
                                      return r.grandparent_title;
                                    case Kind::music:
                                      return r.original_title + '\x1f' + r.grandparent_title;
                                    case Kind::libraries:
                                      return std::to_string(r.section_id);
                                    case Kind::users:
                                      return std::to_string(r.user_id);
                                    default:
                                      return r.platform;
                                  }
                                }),
                           req.start, req.count);
  Json out = Json::array();
  if (kind == Kind::platforms) {
    for (const auto& g : ranked) out.push_back(platform_row(g, rows[g.latest]));
    return out;
  }
  std::vector<std::int64_t> ids;
  for (const auto& g : ranked) ids.push_back(rows[g.latest].id);
  const auto full = read_rows(db, ids);
  std::map<std::string, Json> sections;
  if (kind == Kind::libraries) {
    Json section_ids = Json::array();
    for (const auto& g : ranked) section_ids.push_back(rows[g.latest].section_id);
    sections = read_sections(db, section_ids);
  }
  for (const auto& g : ranked) {
    const auto it = full.find(rows[g.latest].id);
    // The history row may have been deleted since the window was read; the card then has one row
    // fewer and does not fail.
    if (it == full.end()) continue;
    const Json& r = it->second;
    if (kind == Kind::libraries) {
      // The key is the section id as text, the same form that read_sections uses for its map.
      const auto s = sections.find(g.key);
      out.push_back(library_row(g, r, s == sections.end() ? Json::object() : s->second));
    } else if (kind == Kind::users) {
      out.push_back(user_row(g, r));
    } else {
      out.push_back(item_row(kind, card, g, r));
    }
  }
  return out;
}

// Counts history rows, not plays: the grouping setting has no part here, since the parts of a
// resumed series are streams of their own. Rows without a media info record are left out by the
// join, even from the overall figure.
Json concurrent_rows(MonitorDatabase& db, const Request& req) {
  std::vector<datafactory::StreamSpan> all, transcode, copy, direct;
  db.stream(
      "SELECT h.started, h.stopped, mi.transcode_decision FROM session_history h "
      "JOIN session_history_media_info mi ON mi.id = h.id WHERE " +
          req.window.where,
      req.window.args, [&](const database::RowView& v) {
        const datafactory::StreamSpan s{v.integer(0), v.integer(1)};
        // The overall list takes every decision, including values none of the three lists below
        // accept, so its peak need not be the sum of theirs.
        all.push_back(s);
        const std::string_view decision = v.text(2);
        if (decision == "transcode")
          transcode.push_back(s);
        else if (decision == "copy")
          copy.push_back(s);
        else if (decision == "direct play")
          direct.push_back(s);
      });
  Json out = Json::array();
  const std::pair<const char*, const std::vector<datafactory::StreamSpan>*> kinds[] = {
      {"Concurrent Streams", &all},
      {"Concurrent Transcodes", &transcode},
      {"Concurrent Direct Streams", &copy},
      {"Concurrent Direct Plays", &direct}};
  for (const auto& [title, streams] : kinds) {
    // A kind without streams gets no row at all, not a row with count 0.
    if (streams->empty()) continue;
    const auto peak = datafactory::calc_most_concurrent(*streams);
    out.push_back({{"title", title},
                   {"count", peak.count},
                   {"started", std::to_string(peak.started)},
                   {"stopped", std::to_string(peak.stopped)}});
  }
  return out;
}

// The rows as the viewer may see them. A row's section id stays: a guest is
// shown only sections shared with him, even where the item is masked.
Json mask_rows(Json rows, bool mask_metadata) {
  // The unmasked copy is needed to see afterwards what the masking changed. This relies on the
  // masked list having the same rows in the same order.
  const Json before = rows;
  rows = session::mask_session_info(std::move(rows), mask_metadata);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Json& row = rows[i];
    const Json& was = before[i];
    if (row.contains("section_name")) row["section_id"] = json::field(was, "section_id");
    // The episode or track title goes with the item's other titles.
    const bool masked = json::field(row, "title") != json::field(was, "title") ||
                        json::field(row, "rating_key") != json::field(was, "rating_key");
    // A changed title or rating key is taken as the sign that the item was hidden. The masking
    // rules are thus not repeated here, and an item the viewer may see keeps its episode or track
    // title.
    if (masked && row.contains("grandchild_title")) row["grandchild_title"] = "Plex Media";
  }
  return rows;
}

}  // namespace

// Settles the cards and the request first, then reads the window once for the cards that share it
// and forms them in the order asked. Any failure after that drops the whole answer, not just the
// card concerned.
std::optional<Json> DataFactory::get_home_stats(const HomeStatsQuery& query) {
  using datafactory_stats::request_int;
  std::vector<std::string> ids;
  if (!query.stat_id.empty())
    ids = {query.stat_id};
  else
    ids = query.stats_cards.value_or(CONFIG->get_list("HOME_STATS_CARDS"));
  std::vector<const CardDef*> cards;
  // Unknown ids are skipped without a warning. An id given twice yields its card twice.
  for (const auto& id : ids)
    if (const CardDef* card = find_card(id)) cards.push_back(card);

  Request req{query, true, false, 0, 10, {}, std::nullopt};
  req.grouping = query.grouping.value_or(CONFIG->get_bool("GROUP_HISTORY_TABLES"));
  req.by_duration = query.stats_type == "duration";
  req.start = request_int(query.stats_start);
  req.count = request_int(query.stats_count);
  // Stays outside the try block on purpose of the contract: a bad date has to reach the caller as
  // an exception, while failures inside the block become an empty optional.
  req.window = make_window(query, request_int(query.time_range));  // throws for a bad date
  if (session::get_session_user_id()) req.guest_sections = session::get_session_shared_libraries();

  std::vector<const CardDef*> pass_cards;
  // The concurrency card runs a query of its own over media info, so it must not widen the shared
  // pass to every media type.
  for (const CardDef* card : cards)
    if (card->kind != Kind::concurrent) pass_cards.push_back(card);

  Json answer = Json::array();
  // The card a failure is reported under: the first card of the shared pass.
  std::string_view current = pass_cards.empty() ? std::string_view() : pass_cards.front()->id;
  // Without shared cards the first concurrency card is named instead, so that a failure to open
  // the database still has a card in its warning.
  if (current.empty() && !cards.empty()) current = cards.front()->id;
  try {
    MonitorDatabase db;
    std::vector<HistRow> rows;
    if (!pass_cards.empty()) rows = read_window(db, req, pass_cards);
    for (const CardDef* card : cards) {
      // Set before any work on the card, so the warning names the card that was being built.
      current = card->id;
      Json rows_of_card = card->kind == Kind::concurrent ? concurrent_rows(db, req) : card_rows(db, req, *card, rows);
      // Concurrency rows hold no user or item and skip the masking. Platform rows go through it
      // without the item part, as their item fields are empty.
      if (card->kind != Kind::concurrent)
        rows_of_card = mask_rows(std::move(rows_of_card), card->kind != Kind::platforms);
      Json made = {{"stat_id", std::string(card->id)}};
      if (card->ranked) made["stat_type"] = req.by_duration ? "total_duration" : "total_plays";
      made["stat_title"] = std::string(card->title);
      made["rows"] = std::move(rows_of_card);
      answer.push_back(std::move(made));
    }
  } catch (const std::exception& e) {
    datafactory_stats::warn_query("get_home_stats: " + std::string(current), e);
    return std::nullopt;
  }
  // An unknown stat_id leaves the answer empty, and the empty list is returned below in place of a
  // map.
  if (!query.stat_id.empty() && !answer.empty()) return answer[0];
  return answer;
}

std::optional<Json> DataFactory::get_library_stats(const std::vector<std::string>& library_cards) {
  std::vector<std::string> ids = library_cards;
  // For a guest the requested ids are replaced, not intersected, so asking for other sections has
  // no effect.
  if (session::get_session_user_id()) ids = session::get_session_shared_libraries();
  // Only ids of digits name a section.
  std::erase_if(ids, [](const std::string& id) { return !helpers::all_digits(id); });
  if (ids.empty()) return Json::object();
  try {
    MonitorDatabase db;
    Json args = Json::array();
    for (const auto& id : ids) args.push_back(id);
    // The subquery picks the newest play of each section, by the greater id when two began
    // together, and gives null for a section never played. Within a type the largest sections come
    // first.
    const Json sections = db.select(
        "SELECT s.*, (SELECT h.id FROM session_history h WHERE h.section_id = s.section_id "
        "ORDER BY h.started DESC, h.id DESC LIMIT 1) AS last_id FROM library_sections s "
        "WHERE s.deleted_section = 0 AND s.section_id IN (" +
            placeholders(ids.size()) +
            ") ORDER BY s.section_type, s.count DESC, s.parent_count DESC, "
            "s.child_count DESC",
        args);
    std::vector<std::int64_t> last_ids;
    for (const auto& s : sections)
      if (!json::field(s, "last_id").is_null()) last_ids.push_back(json::integer(s, "last_id"));
    const auto plays = read_rows(db, last_ids);
    Json cards = Json::array();
    for (const auto& s : sections) {
      Json card = Json::object();
      for (const char* key : {"section_id", "section_name", "section_type"}) card[key] = json::field(s, key);
      card["library_thumb"] = library_thumb(s);
      card["library_art"] = library_art(s, false);
      card["count"] = json::field(s, "count");
      // The counts are named one level apart: the section's parent_count is shown as child_count,
      // and its child_count as grandchild_count.
      card["child_count"] = json::field(s, "parent_count");
      card["grandchild_count"] = json::field(s, "child_count");
      const auto it = json::field(s, "last_id").is_null() ? plays.end() : plays.find(json::integer(s, "last_id"));
      // A section that was never played gets an empty object, so the item fields still exist on
      // its card but carry no value. The loop below then turns the missing images into empty text.
      const Json play = it == plays.end() ? Json::object() : it->second;
      put_item_values(card, play);
      for (const char* key : {"thumb", "grandparent_thumb", "art"})
        if (card[key].is_null()) card[key] = "";
      // The section's own id stays on the card whether it was played or not.
      card["section_id"] = json::field(s, "section_id");
      cards.push_back(std::move(card));
    }
    // Masking runs before the grouping, while the cards are still the flat list that mask_rows
    // compares row by row.
    cards = mask_rows(std::move(cards), true);
    Json answer = Json::object();
    for (auto& [type, group] : helpers::group_by_keys(cards, {"section_type"})) answer[text_of(type)] = group;
    return answer;
  } catch (const std::exception& e) {
    datafactory_stats::warn_query("get_library_stats", e);
    return std::nullopt;
  }
}

}  // namespace vornix
