// The history table against a model of its exact query: random small
// histories (resumed plays, regroups, deletes, live streams) and random
// requests (filters with OR groups, guests, grouping, sorts, searches, pages),
// every answer compared with one the model computes from the filtered rows,
// on the quick path (kept totals, the walk over the latest plays, the indexed
// search), on the narrow pass alone and on the exact queries, also right after
// each kind of write that moves the kept totals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "data_test_bed.h"
#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/helpers.h"
#include "vornix/core/schema.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/datatables.h"
#include "vornix/data/imports.h"
#include "vornix/data/users.h"

namespace vornix::test {
namespace {

using datatables::CustomWhere;

// The columns a model request may show, search and sort.
const std::vector<std::string> kColumns = {"date",    "player",  "platform",      "full_title",
                                           "started", "stopped", "friendly_name", "ip_address"};

// The same condition in two spellings, because history clauses carry the table's name
// ("session_history.user_id") and the sessions table uses bare column names. The calls under test
// receive only the history form; the live form is read by the model alone. A change to one has to
// be mirrored in the other, or the expected live rows stop agreeing with the request.
struct Filter {
  CustomWhere history;  // as the callers give it
  CustomWhere live;     // the same on the sessions table
};

// One group (or live stream) as the exact query forms it.
struct ModelRow {
  // Null for a live stream, as are reference_id and group_count. The sort's tie-break relies on
  // that to tell streams from plays.
  Json row_id;
  Json reference_id;
  std::int64_t date = 0;
  std::int64_t started = 0;
  std::int64_t stopped = 0;
  // Seconds played less the paused ones. It can be negative for a group whose plays have no
  // stopped time.
  std::int64_t play_duration = 0;
  Json group_count;
  std::string player;
  std::string platform;
  std::string full_title;
  Json friendly_name;
  Json ip_address;
  // Null for a play from the history and set for a live stream, so text() uses it to decide
  // whether a stopped time is shown.
  Json session_key;

  // The value of a column as both the search and the sort see it. A name not listed here falls
  // through to full_title, so a new entry in kColumns needs its own line.
  Json text(const std::string& column) const {
    if (column == "date") return date;
    if (column == "started") return started;
    // A live stream holds 0 in the struct but shows null. Otherwise a search for "0" would match
    // each stream through this column.
    if (column == "stopped") return session_key.is_null() ? Json(stopped) : Json();
    if (column == "player") return player;
    if (column == "platform") return platform;
    if (column == "friendly_name") return friendly_name;
    if (column == "ip_address") return ip_address;
    return full_title;
  }
};

// SQLite's order of values: nulls, then numbers, then texts.
bool sql_less(const Json& a, const Json& b) {
  // Three ranks are enough because the columns hold only nulls, numbers and texts. Within one rank
  // the Json comparison decides, which for texts is by bytes, so the caller lowers letter case
  // first.
  auto rank = [](const Json& v) { return v.is_null() ? 0 : v.is_number() ? 1 : 2; };
  if (rank(a) != rank(b)) return rank(a) < rank(b);
  return a < b;
}

std::string lower(std::string text) {
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127
  // becomes where char is signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// SQL's LIKE on ASCII text: "%" any run, "_" any one character, letter case
// ignored.
bool like(std::string_view text, std::string_view pattern) {
  // A used-up pattern matches only used-up text. This is what anchors the match at the end.
  if (pattern.empty()) return text.empty();
  // Tested before the check for empty text, since "%" also matches nothing at all.
  if (pattern[0] == '%') {
    // The skip runs up to and including the text's length, so the sign can swallow the whole rest.
    // For "abc" against "%" the match comes at skip 3, with both sides empty.
    for (std::size_t skip = 0; skip <= text.size(); ++skip)
      if (like(text.substr(skip), pattern.substr(1))) return true;
    return false;
  }
  if (text.empty()) return false;
  if (pattern[0] != '_' &&
      std::tolower(static_cast<unsigned char>(pattern[0])) != std::tolower(static_cast<unsigned char>(text[0])))
    return false;
  return like(text.substr(1), pattern.substr(1));
}

// Whether a value shown in a column matches the table's search text.
bool matches(const Json& value, const std::string& search) {
  // As in SQL, LIKE on null is not true, so even a search of "%" would not find a null value.
  if (value.is_null()) return false;
  // Numbers are searched by their decimal digits, so "10" can hit a start time. The search text is
  // not escaped, and its own "%" and "_" stay wildcards: "a%e" becomes "%a%e%" and finds "Alien".
  return like(value.is_string() ? value.get<std::string>() : value.dump(), "%" + search + "%");
}

// One table request. The defaults are the newest first by date, which is column 0 of kColumns, and
// a page of 25; a negative length asks for the rest of the rows from start on.
struct Request {
  std::string search;
  // An index into kColumns. kwargs() sends the columns in that same order, so the index means the
  // same column to the model and to the code under test.
  std::size_t order_column = 0;
  bool desc = true;
  std::int64_t start = 0;
  std::int64_t length = 25;

  Json kwargs() const {
    Json columns = Json::array();
    for (const auto& name : kColumns) columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
    Json json_data = {{"draw", 1},
                      {"columns", columns},
                      {"order", Json::array({{{"column", order_column}, {"dir", desc ? "desc" : "asc"}}})},
                      {"start", start},
                      {"length", length},
                      {"search", {{"value", search}}}};
    // The request travels as JSON text inside the arguments, not as a nested object.
    return {{"json_data", json_data.dump()}};
  }
};

// What the page must hold.
struct Expected {
  // Only the requested page, already sorted and cut.
  std::vector<ModelRow> rows;
  // Groups and live streams left after filter and search, before the page is cut.
  std::int64_t filtered = 0;
  // Plays in the whole history, ungrouped and with no filter applied.
  std::int64_t total = 0;
  // Null when no play passes the filter, since SUM over no rows is null. It goes to the duration
  // helper as it is.
  Json total_seconds;
};

// The fixture holds the model, the two ways to read the totals and the comparison. Its SQL helpers
// open the database at the current db_path on each call, so a test can point them at another file
// by assigning db_path.
class HistoryModelTest : public DataTestBed {
 protected:
  Json rows(const std::string& sql, const Json& args = Json::array()) {
    return MonitorDatabase(db_path).select(sql, args);
  }
  void sql(const std::string& statement, const Json& args = Json::array()) {
    MonitorDatabase(db_path).action(statement, args);
  }

  // Computes the answer the slow, plain way. SQL only joins and filters the plays; grouping, live
  // rows, search, sort and paging are then done here in that order, so a mistake in the production
  // queries is not repeated by the model. Guest limits are not known here: the caller has to put
  // them into the filter.
  Expected model(const Filter& filter, bool grouped, bool with_live, const Request& request) {
    Expected out;
    std::string history_where = DataTables::build_custom_where(filter.history).clause;
    Json history_args = DataTables::build_custom_where(filter.history).args;
    // The filter applies to single plays before they are grouped, so a group holds only its
    // matching members, and its count and times come from those alone. The groups below keep
    // pointers into this array, which must therefore outlive them unchanged.
    const Json found = rows(
        "SELECT session_history.id, session_history.reference_id, session_history.started, "
        "session_history.stopped, session_history.paused_counter, session_history.player, "
        "session_history.platform, session_history.ip_address, session_history_metadata.full_title, "
        "(CASE WHEN users.friendly_name IS NULL OR TRIM(users.friendly_name) = '' THEN users.username ELSE "
        "users.friendly_name END) AS friendly_name FROM session_history "
        "LEFT OUTER JOIN users ON users.user_id = session_history.user_id "
        "JOIN session_history_metadata ON session_history_metadata.id = session_history.id "
        "JOIN session_history_media_info ON session_history_media_info.id = session_history.id " +
            history_where,
        history_args);

    struct Group {
      std::vector<const Json*> members;
    };
    std::map<std::int64_t, Group> groups;
    for (const auto& row : found) {
      // Ungrouped, the play's own id is the key, so each play becomes a group of one and the code
      // below needs no second case.
      const std::int64_t key = grouped ? row["reference_id"].get<std::int64_t>() : row["id"].get<std::int64_t>();
      groups[key].members.push_back(&row);
    }
    std::vector<ModelRow> all;
    for (const auto& [key, group] : groups) {
      ModelRow m;
      const Json* latest = nullptr;
      std::int64_t seconds = 0, paused = 0;
      // The minimum has to start from a real member, because starting from 0 would leave it at 0.
      // The date and the latest stop are maxima and can start from 0.
      m.started = group.members[0]->at("started").get<std::int64_t>();
      for (const Json* r : group.members) {
        const std::int64_t started = (*r)["started"].get<std::int64_t>();
        const std::int64_t stopped = (*r)["stopped"].get<std::int64_t>();
        m.date = std::max(m.date, started);
        m.started = std::min(m.started, started);
        m.stopped = std::max(m.stopped, stopped);
        // A play with no stopped time adds no seconds, yet its paused time below still counts. A
        // play started at 1000, stopped at 0 and paused for 40 gives 0 - 40 = -40.
        if (stopped > 0) seconds += stopped - started;
        paused += (*r)["paused_counter"].get<std::int64_t>();
        // The shown texts come from the play that started last, with the higher id winning a tie.
        // Of plays 7 and 9 started in the same second, 9 gives the player, the title and the row
        // id.
        if (!latest || started > (*latest)["started"].get<std::int64_t>() ||
            (started == (*latest)["started"].get<std::int64_t>() && (*r)["id"] > (*latest)["id"]))
          latest = r;
      }
      m.play_duration = seconds - paused;
      m.row_id = (*latest)["id"];
      // A group is known by its key; an ungrouped row still reports the group it belongs to.
      m.reference_id = grouped ? Json(key) : (*latest)["reference_id"];
      m.group_count = group.members.size();
      m.player = (*latest)["player"].get<std::string>();
      m.platform = (*latest)["platform"].get<std::string>();
      m.full_title = (*latest)["full_title"].get<std::string>();
      m.friendly_name = (*latest)["friendly_name"];
      m.ip_address = (*latest)["ip_address"];
      all.push_back(m);
    }
    // Taken before the live streams join the list, which are counted apart.
    const std::int64_t history_groups = static_cast<std::int64_t>(all.size());
    std::int64_t live_count = 0;
    if (with_live) {
      const auto live_where = DataTables::build_custom_where(filter.live);
      // The live filter is applied to the sessions table, with one row for each session key. The
      // name falls back to the user column when the friendly name is null or blank, as the history
      // query does with the username.
      for (const auto& live : rows("SELECT session_key, started, paused_counter, player, platform, full_title, "
                                   "ip_address, (CASE WHEN friendly_name IS NULL OR TRIM(friendly_name) = '' THEN user "
                                   "ELSE friendly_name END) AS friendly_name FROM sessions " +
                                       live_where.clause + " GROUP BY session_key",
                                   live_where.args)) {
        ModelRow m;
        m.date = m.started = live["started"].get<std::int64_t>();
        // A stream is still running, so its time is counted up to kNow, the tests' present moment,
        // less its pauses.
        m.play_duration = kNow - m.started - live["paused_counter"].get<std::int64_t>();
        m.player = live["player"].get<std::string>();
        m.platform = live["platform"].get<std::string>();
        m.full_title = live["full_title"].get<std::string>();
        m.friendly_name = live["friendly_name"];
        m.ip_address = live["ip_address"];
        m.session_key = live["session_key"];
        m.stopped = 0;
        all.push_back(m);
        ++live_count;
      }
    }
    // Live rows have no stopped time: it is null in the table and never
    // matches a search.
    std::vector<ModelRow> matched;
    for (const auto& m : all) {
      // With no search text each row matches; otherwise a hit in one column is enough.
      bool match = request.search.empty();
      for (const auto& column : kColumns) match = match || matches(m.text(column), request.search);
      if (match) matched.push_back(m);
    }
    const std::string& sort = kColumns[request.order_column];
    // Orders two rows for std::sort. Distinct rows never compare equal, because the row id or
    // session key settles each tie. The page cut is therefore the same on each run although
    // std::sort is not stable.
    auto compare = [&](const ModelRow& a, const ModelRow& b) {
      const Json x = a.text(sort), y = b.text(sort);
      // Letter case is folded for the sort, so "Phone" and "PHONE" tie and their row ids decide.
      const Json xs = x.is_string() ? Json(lower(x.get<std::string>())) : x;
      const Json ys = y.is_string() ? Json(lower(y.get<std::string>())) : y;
      // Descending swaps the two sides, which also moves nulls from first to last.
      if (xs != ys) return request.desc ? sql_less(ys, xs) : sql_less(xs, ys);
      // Ties: the latest row id, then the session key, both descending with
      // nulls last.
      if (a.row_id != b.row_id) {
        // Exactly one side is a live stream here, since two nulls would have been equal: the play
        // goes before the stream.
        if (a.row_id.is_null() || b.row_id.is_null()) return !a.row_id.is_null();
        return a.row_id > b.row_id;
      }
      // Reached by two live streams, or by a row compared with itself. In the second case it must
      // give false, as std::sort requires.
      if (a.session_key.is_null() || b.session_key.is_null()) return !a.session_key.is_null();
      return a.session_key > b.session_key;
    };
    std::sort(matched.begin(), matched.end(), compare);
    out.filtered = request.search.empty() ? history_groups + live_count : static_cast<std::int64_t>(matched.size());
    // A start past the last match gives an empty page, as does a length of 0; a negative length
    // runs to the end. With start 5 and length 3, rows 5, 6 and 7 are taken.
    for (std::int64_t i = request.start;
         i < static_cast<std::int64_t>(matched.size()) && (request.length < 0 || i < request.start + request.length);
         ++i)
      out.rows.push_back(matched[static_cast<std::size_t>(i)]);
    out.total = rows("SELECT COUNT(*) AS n FROM session_history")[0]["n"].get<std::int64_t>();

    // The total time follows the filter but neither the search, the grouping nor the live streams.
    // Grouping could not change it, since it only adds up the same plays. The metadata table is
    // joined only when the clause needs it, as the filter on full_title does.
    const Json total = rows(
        "SELECT SUM(CASE WHEN stopped > 0 THEN stopped - started ELSE 0 END) - SUM(paused_counter) "
        "AS seconds FROM session_history" +
            std::string(history_where.find("session_history_metadata") != std::string::npos ||
                                history_where.find("live") != std::string::npos
                            ? " JOIN session_history_metadata ON session_history_metadata.id = "
                              "session_history.id"
                            : "") +
            " " + history_where,
        history_args)[0]["seconds"];
    out.total_seconds = total;
    return out;
  }

  // The totals of every scope as the history gives them by counting.
  Json counted_totals() {
    // One row for the whole history, then one for each user and each section. The first part has
    // no GROUP BY and so yields a row even for an empty history, with COALESCE turning its null
    // sum into 0. Pauses are not taken off here. The fixed order lets the result be compared as a
    // whole with the kept totals.
    return rows(
        "SELECT 'all' AS scope, 0 AS scope_id, COUNT(*) AS row_count, COUNT(DISTINCT reference_id) AS group_count, "
        "COALESCE(SUM(CASE WHEN stopped > 0 THEN stopped - started ELSE 0 END), 0) AS played_seconds FROM "
        "session_history "
        "UNION ALL SELECT 'user', user_id, COUNT(*), COUNT(DISTINCT reference_id), "
        "SUM(CASE WHEN stopped > 0 THEN stopped - started ELSE 0 END) FROM session_history GROUP BY user_id "
        "UNION ALL SELECT 'section', section_id, COUNT(*), COUNT(DISTINCT reference_id), "
        "SUM(CASE WHEN stopped > 0 THEN stopped - started ELSE 0 END) FROM session_history GROUP BY section_id "
        "ORDER BY 1, 2");
  }
  // The kept totals of the scopes that have plays.
  Json kept_totals() {
    // A user or section without plays cannot appear in the counted result, so a kept row with a
    // count of 0 is left out. The row for the whole history stays even at 0, because counting
    // gives it too.
    return rows(
        "SELECT scope, scope_id, row_count, group_count, played_seconds FROM history_totals WHERE row_count > 0 "
        "OR scope = 'all' ORDER BY 1, 2");
  }

  // Checks one page against the model. An ASSERT here leaves only this function, so the test goes
  // on with its next request, and the label says which one failed.
  void compare(const Json& page, const Expected& expected, const std::string& label) {
    ASSERT_TRUE(page.is_object()) << label;
    EXPECT_EQ(page["recordsFiltered"], expected.filtered) << label;
    EXPECT_EQ(page["recordsTotal"], expected.total) << label;
    EXPECT_EQ(page["total_duration"], helpers::human_duration(expected.total_seconds, "dhm", "s")) << label;
    // Must stop on a mismatch: the loop below indexes the page by the expected rows.
    ASSERT_EQ(page["data"].size(), expected.rows.size()) << label;
    std::int64_t page_seconds = 0;
    for (std::size_t i = 0; i < expected.rows.size(); ++i) {
      const Json& got = page["data"][i];
      const ModelRow& want = expected.rows[i];
      const std::string at = label + " row " + std::to_string(i);
      EXPECT_EQ(got["row_id"], want.row_id) << at;
      EXPECT_EQ(got["reference_id"], want.reference_id) << at;
      EXPECT_EQ(got["session_key"], want.session_key) << at;
      EXPECT_EQ(got["date"], want.date) << at;
      EXPECT_EQ(got["started"], want.started) << at;
      // The stopped time is compared for plays only; for a stream the model's 0 is just a filler.
      if (!want.row_id.is_null()) {
        EXPECT_EQ(got["stopped"], want.stopped) << at;
      }
      EXPECT_EQ(got["play_duration"], want.play_duration) << at;
      EXPECT_EQ(got["group_count"], want.group_count) << at;
      EXPECT_EQ(got["player"], want.player) << at;
      EXPECT_EQ(got["full_title"], want.full_title) << at;
      page_seconds += want.play_duration;
    }
    // This duration covers the rows on the page, live streams included, while total_duration above
    // covers all the filtered plays.
    EXPECT_EQ(page["filter_duration"], helpers::human_duration(page_seconds, "dhm", "s")) << label;
  }
};

// Builds six random histories and puts each through four rounds of twelve requests. For each
// request the model answers once and the three paths must all agree with it. The writes pile up
// within a history, so later rounds run on data that has already lost a play, been regrouped and
// then been updated.
TEST_F(HistoryModelTest, EveryAnswerIsTheExactQuerys) {
  // Players and titles that differ only in letter case, names taken from
  // the users table or (blank) their user name, addresses with and without
  // digits: what the indexed search must find in full.
  const std::vector<std::string> players = {"Living Room", "Phone", "PHONE", "tablet", "Office"};
  const std::vector<std::string> addresses = {"10.0.0.5", "192.168.1.20", "lan-host"};
  const std::vector<std::string> titles = {"Alien", "ALIEN", "Heat", "Up", "Show - Pilot"};
  // The guest (user 2) shares both sections, so his own plays read in full.
  sql("INSERT INTO users (user_id, username, friendly_name, shared_libraries) VALUES (1, 'user1', 'Ann Heat', NULL), "
      "(2, 'user2', NULL, '1;2'), (3, 'user3', ' ', NULL)");
  // Each entry states one condition for both tables. The set covers no filter, single values,
  // lists, an OR group across two columns, a lower bound on the start, a LIKE that needs the
  // metadata table, and the same condition given twice.
  const std::vector<Filter> filters = {
      {{}, {}},
      {{{"session_history.user_id", 1}}, {{"user_id", 1}}},
      {{{"session_history.user_id", Json::array({2})}}, {{"user_id", Json::array({2})}}},
      {{{"session_history.section_id", 2}}, {{"section_id", 2}}},
      {{{"session_history.user_id OR", 1}, {"session_history.player OR", "Phone"}},
       {{"user_id OR", 1}, {"player OR", "Phone"}}},
      {{{"session_history.user_id IN", Json::array({1, 3})}, {"session_history.started>", kNow - 40000}},
       {{"user_id IN", Json::array({1, 3})}, {"started>", kNow - 40000}}},
      {{{"session_history_metadata.full_title LIKE", "%e%"}}, {{"full_title LIKE", "%e%"}}},
      {{{"session_history.user_id", 2}, {"session_history.user_id", 2}}, {{"user_id", 2}, {"user_id", 2}}},
  };
  // The seed is fixed and std::mt19937 gives the same numbers on each platform, so a failing label
  // can be reproduced. One more or one fewer pick shifts the draws after it and so changes the
  // later cases.
  std::mt19937 rng(20231114);
  // Gives 0 to n - 1; n must not be 0. Plain modulo is used because the results of the standard
  // distributions differ between libraries.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };

  std::size_t compared = 0;
  std::size_t counted_only = 0;
  for (int history = 0; history < 6; ++history) {
    sql("DELETE FROM session_history");
    sql("DELETE FROM session_history_metadata");
    sql("DELETE FROM session_history_media_info");
    sql("DELETE FROM sessions");

    // Plays of three users; a third resume the user's previous play, some
    // at the same second as another play.
    std::map<std::int64_t, std::int64_t> last_group;
    // The plays start 90000 seconds back. With 40 steps of at most 1400 seconds, the last one
    // starts no later than kNow - 34000.
    std::int64_t clock = kNow - 90000;
    for (int i = 0; i < 40; ++i) {
      // Steps of 0, 700 or 1400 seconds; a step of 0 gives two plays the same start, which tests
      // the tie-break by id.
      clock += static_cast<std::int64_t>(pick(3)) * 700;
      const std::int64_t user = 1 + static_cast<std::int64_t>(pick(3));
      Play play{.user_id = user,
                .user = "user" + std::to_string(user),
                .rating_key = 100 + static_cast<std::int64_t>(pick(4)),
                .section_id = 1 + static_cast<std::int64_t>(pick(2)),
                .title = titles[pick(titles.size())],
                .started = clock,
                .stopped = pick(8) == 0 ? 0 : clock + 300 + static_cast<std::int64_t>(pick(2000)),
                .paused_counter = static_cast<std::int64_t>(pick(3)) * 20,
                .player = players[pick(players.size())],
                .ip_address = addresses[pick(addresses.size())]};
      // A resumed play takes the id of the user's last group. The draw happens only when the user
      // has such a group.
      if (last_group.count(user) && pick(3) == 0) play.reference_id = last_group[user];
      const std::int64_t id = add_play(play);
      // Only a play that opens a group is remembered, so a second resume points to the group's
      // first play and not to the resume before it.
      if (!play.reference_id) last_group[user] = id;
    }
    // Three streams with keys 10 to 12. The first two started 600 and 1200 seconds ago, but the
    // third at kNow - 90800, before the oldest possible play, so in a date sort live rows fall at
    // both ends of the history.
    for (int i = 0; i < 3; ++i)
      add_session({.session_key = 10 + i,
                   .user_id = 1 + static_cast<std::int64_t>(pick(3)),
                   .title = titles[pick(titles.size())],
                   .started = kNow - 600 * (i + 1) - (i == 2 ? 89000 : 0),
                   .player = players[pick(players.size())]});

    // The writes that move the kept totals, one before each round of
    // requests.
    for (int round = 0; round < 4; ++round) {
      const std::string write = round == 0 ? "none" : round == 1 ? "delete" : round == 2 ? "regroup" : "update";
      if (write == "delete") {
        // The offset is at most 29 and 40 plays were just added, so a victim is found. It may be
        // the first play of a group, which leaves the others pointing to an id that is gone.
        const Json victim = rows("SELECT id FROM session_history ORDER BY id LIMIT 1 OFFSET ?",
                                 Json::array({static_cast<std::int64_t>(pick(30))}));
        sql("DELETE FROM session_history WHERE id = ?", Json::array({victim[0]["id"]}));
        sql("DELETE FROM session_history_metadata WHERE id = ?", Json::array({victim[0]["id"]}));
        sql("DELETE FROM session_history_media_info WHERE id = ?", Json::array({victim[0]["id"]}));
      } else if (write == "regroup") {
        MonitorDatabase db(db_path);
        database::fill_reference_ids(db.connection());
      } else if (write == "update") {
        // Moves seconds and user in one statement. The group id stays as it was, so one group can
        // now hold plays of two users and counts once for each of them.
        sql("UPDATE session_history SET stopped = stopped + 60, paused_counter = paused_counter + 5, user_id = 3 "
            "WHERE id % 5 = 0 AND stopped > 0");
      }
      for (int r = 0; r < 12; ++r) {
        const Filter& filter = filters[pick(filters.size())];
        const bool grouped = pick(4) != 0;
        const bool with_live = pick(3) != 0;
        Request request;
        // Kinds 0 and 5 search, 1 sorts, 2 does both, and 3 and 4 leave the default order with no
        // search.
        const auto kind = pick(6);
        if (kind == 0 || kind == 2 || kind == 5) {
          // Mixes plain words with wildcards and very short texts. "user3" is found through the
          // user name, as that user's friendly name is blank.
          const std::vector<std::string> searches = {"phone", "ALIEN", "room", "zzz",  "user3", "ann",
                                                     "a%e",   "o_e",   "lan",  "10.0", "0",     "1_9"};
          request.search = searches[pick(searches.size())];
        }
        if (kind == 1 || kind == 2) {
          request.order_column = pick(kColumns.size());
          request.desc = pick(2) == 0;
        }
        // Pages begin at 0, 5, 10 or 15 and hold 3 to 12 rows, or the whole rest. A narrow filter
        // can leave fewer rows than the start, which checks the empty page.
        request.start = static_cast<std::int64_t>(pick(4) * 5);
        request.length = pick(5) == 0 ? -1 : static_cast<std::int64_t>(3 + pick(10));
        const bool guest = pick(5) == 0;

        // The model gets the guest's limit written into its filter, while the call under test gets
        // the plain filter and has to apply the limit from the viewer scope. Passing the effective
        // filter to both would hide a missing limit.
        Filter effective = filter;
        // Lives until the end of this request, so the calls on all three paths run as the guest,
        // and the next request starts without a login.
        std::optional<viewer::Scope> scope;
        if (guest) {
          scope.emplace(viewer::Login{.user_id = "2", .user = "user2", .user_group = "guest", .exp = std::nullopt});
          effective.history.emplace_back("session_history.user_id", "2");
          effective.live.emplace_back("user_id", "2");
        }
        // Computed once for the three paths, as nothing is written between them.
        const Expected expected = model(effective, grouped, with_live, request);
        using Path = DataFactory::HistoryPath;
        for (const Path path : {Path::quick, Path::narrow, Path::exact}) {
          DataFactory::HISTORY_PATH = path;
          const auto page = DataFactory().get_datatables_history(request.kwargs(), filter.history, grouped, with_live);
          // The path is shared static state. It is put back before the assertions, since a failed
          // ASSERT_TRUE leaves the test and would let the forced path reach later ones.
          DataFactory::HISTORY_PATH = Path::quick;
          const std::string label = "history " + std::to_string(history) + " after " + write + " request " +
                                    std::to_string(r) +
                                    (path == Path::quick    ? " quick"
                                     : path == Path::narrow ? " narrow"
                                                            : " exact");
          ASSERT_TRUE(page.has_value()) << label;
          compare(*page, expected, label);
          ++compared;
        }
        // A page of no rows, as a caller that wants only the counts asks:
        // counted as any page is, on every path.
        if (r % 3 == 0) {
          // Runs for requests 0, 3, 6 and 9 of a round. The page is empty and its duration that of
          // 0 seconds, but the counts and the total must be those of the full request.
          Request counts_only = request;
          counts_only.length = 0;
          const Expected counted = model(effective, grouped, with_live, counts_only);
          for (const Path path : {Path::quick, Path::narrow, Path::exact}) {
            DataFactory::HISTORY_PATH = path;
            const auto page =
                DataFactory().get_datatables_history(counts_only.kwargs(), filter.history, grouped, with_live);
            DataFactory::HISTORY_PATH = Path::quick;
            const std::string label = "history " + std::to_string(history) + " after " + write + " request " +
                                      std::to_string(r) + " counts only, path " +
                                      std::to_string(static_cast<int>(path));
            ASSERT_TRUE(page.has_value()) << label;
            compare(*page, counted, label);
            ++counted_only;
          }
        }
      }
    }
  }
  // Guards against loops that silently do less: 864 comparisons of pages, and below 288 of counts
  // alone.
  EXPECT_EQ(compared, 6u * 4 * 12 * 3);
  EXPECT_EQ(counted_only, 6u * 4 * 4 * 3);
}

// The kept totals of every scope equal what the history gives by counting,
// after the database check filled them from an older file and after writes.
TEST_F(HistoryModelTest, KeptTotalsFollowEveryWrite) {
  auto counted = [&] { return counted_totals(); };
  auto kept = [&] { return kept_totals(); };
  // This play and the next form one group for user 1. The steps below use first + 1 for the second
  // play, so no other play may be added between the two.
  const std::int64_t first = add_play({.user_id = 1, .section_id = 1, .started = kNow - 9000, .stopped = kNow - 8000});
  add_play({.user_id = 1, .section_id = 1, .started = kNow - 7000, .stopped = kNow - 6000, .reference_id = first});
  // A play without a stopped time counts as a row and a group but adds 0 seconds.
  add_play({.user_id = 2, .section_id = 2, .started = kNow - 5000, .stopped = 0});
  EXPECT_EQ(kept(), counted());

  // A file whose history was written without the triggers (an older release,
  // a replaced table) is refilled at the next start.
  sql("DROP TRIGGER history_totals_insert");
  add_play({.user_id = 3, .section_id = 2});
  // Proves that the trigger is really gone. Without this check the comparison after the refill
  // could pass with nothing to repair.
  EXPECT_NE(kept(), counted());
  database::dbcheck(db_path);
  EXPECT_EQ(kept(), counted());
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history")[0]["n"], 4);

  // A file from before the kept totals: the check adds them, filled, and
  // every history row stays.
  for (const auto& trigger : schema::triggers()) sql("DROP TRIGGER " + std::string(trigger.name));
  sql("DROP TABLE history_totals");
  database::dbcheck(db_path);
  EXPECT_EQ(kept(), counted());
  for (const char* table : {"session_history", "session_history_metadata", "session_history_media_info"})
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM " + std::string(table))[0]["n"], 4) << table;
  // The check must restore the full set: as many triggers in the file as the schema lists.
  EXPECT_EQ(
      rows("SELECT COUNT(*) AS n FROM sqlite_master WHERE type = 'trigger' AND name LIKE 'history_totals_%'")[0]["n"],
      schema::triggers().size());

  // Moving a row to another user and group, and deleting a group's first row.
  sql("UPDATE session_history SET user_id = 2, reference_id = 99 WHERE id = ?", Json::array({first + 1}));
  EXPECT_EQ(kept(), counted());
  // This was the last play of user 1, so that scope falls to no plays and must vanish from both
  // results.
  sql("DELETE FROM session_history WHERE id = ?", Json::array({first}));
  EXPECT_EQ(kept(), counted());
  // Changing a row's id keeps its group counted once.
  sql("UPDATE session_history SET id = 1000 WHERE id = ?", Json::array({first + 1}));
  EXPECT_EQ(kept(), counted());
  // With nothing left, both sides come down to the single row for the whole history, with zeros.
  sql("DELETE FROM session_history");
  EXPECT_EQ(kept(), counted());
}

// The kept totals still equal the counted ones after each kind of import:
// a merge (shifted ids and groups, a play both databases hold removed), an
// overwrite (every play replaced) and the two history imports.
TEST_F(HistoryModelTest, KeptTotalsFollowEveryImport) {
  std::filesystem::create_directories(tmp.file("cache"));
  CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
  const std::string source = tmp.file("cache/other.import.db");
  // The source file does not exist yet; the check gives it the tables that the fill below writes
  // to.
  database::dbcheck(source);
  // Added by each fill, so both databases hold an identical play for the merge to recognise.
  const Play shared{.user_id = 2, .section_id = 2, .started = kNow - 50000, .stopped = kNow - 49000};
  // Adds n plays, a resume for each third one and the shared play: fill(12, 1) gives 12 + 4 + 1 =
  // 17 rows, fill(9, 2) gives 9 + 3 + 1 = 13. The offset moves the user ids, so the two databases
  // overlap in some users only.
  auto fill = [&](int n, std::int64_t user_offset) {
    for (int i = 0; i < n; ++i) {
      const std::int64_t first = add_play({.user_id = user_offset + i % 3,
                                           .section_id = 1 + i % 2,
                                           .started = kNow - 90000 + i * 1000,
                                           .stopped = i % 5 ? kNow - 89500 + i * 1000 : 0,
                                           .paused_counter = i % 4});
      if (i % 3 == 0)
        add_play({.user_id = user_offset + i % 3,
                  .section_id = 1 + i % 2,
                  .started = kNow - 89000 + i * 1000,
                  .reference_id = first});
    }
    add_play(shared);
  };
  fill(12, 1);
  const std::string saved = db_path;
  // The helpers write to whatever db_path names, so it is switched for the fill and must be
  // switched back before the import, whose target is the test's own database.
  db_path = source;
  fill(9, 2);
  db_path = saved;
  // An ASSERT, because wrong totals before the import would make the checks after it meaningless.
  ASSERT_EQ(kept_totals(), counted_totals());

  ASSERT_EQ(imports::import_kestrune_db(source, "merge", false), imports::ImportOutcome::imported);
  EXPECT_EQ(kept_totals(), counted_totals()) << "after a merge";
  // 17 plays and 13 of the source, one of them the shared play.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history")[0]["n"], 17 + 13 - 1);

  // Prepares the source again for a second fill. The 7 plays expected after the overwrite are
  // those of fill(4, 7) alone, 4 + 2 + 1, so none of the 13 earlier ones may be in the file.
  database::dbcheck(source);
  db_path = source;
  fill(4, 7);
  db_path = saved;
  ASSERT_EQ(imports::import_kestrune_db(source, "overwrite", false), imports::ImportOutcome::imported);
  EXPECT_EQ(kept_totals(), counted_totals()) << "after an overwrite";
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history")[0]["n"], 7);

  FakeAccountService account;
  point_services_at_closed_port();
  // Set after the services were pointed at a closed port, so that the account service alone is
  // answered, by the fake.
  service_urls::set_base(Service::account, account.url());
  users::reset_refresh_limits();
  CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
  CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
  // Both imports add to the same history, PlexWatch first. The passes differ in how times are
  // written, in the XML around each play and in the importer called.
  for (const bool plexivity : {false, true}) {
    const std::string path = tmp.file(plexivity ? "plexivity.db" : "plexwatch.db");
    MonitorDatabase tool(path);
    // The time and stopped columns have no declared type, so SQLite keeps what is inserted:
    // numbers for the one tool, texts for the other.
    tool.action(
        std::string("CREATE TABLE plays (id INTEGER PRIMARY KEY, time, stopped, ratingKey TEXT, user TEXT, "
                    "paused_counter INTEGER, xml TEXT, orig_title TEXT)"));
    // Six plays of 500 seconds, 700 seconds apart, spread over two items, two sections and three
    // user ids, with pauses of 0 to 2 seconds.
    for (int i = 0; i < 6; ++i) {
      const std::string key = std::to_string(500 + i % 2);
      const std::string xml = std::string(plexivity ? "<Video ratingKey=\"" + key + "\"" : "<opt") +
                              " type=\"movie\" librarySectionID=\"" + std::to_string(1 + i % 2) + "\" viewOffset=\"" +
                              std::to_string(i * 1000) + "\"><User id=\"" + std::to_string(2 + i % 3) + "\"/>" +
                              (plexivity ? "</Video>" : "</opt>");
      const Json started =
          plexivity ? Json(helpers::timestamp_to_YMDHMS(kNow - 20000 + i * 700, true)) : Json(kNow - 20000 + i * 700);
      const Json stopped =
          plexivity ? Json(helpers::timestamp_to_YMDHMS(kNow - 19500 + i * 700, true)) : Json(kNow - 19500 + i * 700);
      tool.action(
          "INSERT INTO plays (time, stopped, ratingKey, user, paused_counter, xml, orig_title) VALUES (?, ?, "
          "?, 'someone', ?, ?, 'Title')",
          Json::array({started, stopped, key, i % 3, xml}));
    }
    const auto outcome = plexivity ? plexivity_import::import_from_plexivity(path, "plays", 0)
                                   : plexwatch_import::import_from_plexwatch(path, "plays", 0);
    ASSERT_EQ(outcome, imports::ImportOutcome::imported) << plexivity;
    EXPECT_EQ(kept_totals(), counted_totals()) << (plexivity ? "after Plexivity" : "after PlexWatch");
  }
  // The 7 plays of the overwrite and six from each tool: both imports add their plays and leave
  // the present ones in place.
  EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM session_history")[0]["n"], 7 + 6 + 6);
  // The fake ends with this test, so the service addresses are moved off it first.
  point_services_at_closed_port();
}

}  // namespace
}  // namespace vornix::test
