/*
 * Runs table requests through the DataTables engine against a test database and compares rows,
 * counts, bound values and errors with what is expected. A request is built as JSON, serialised
 * under json_data and passed to ssp_query together with an SspQuery that names tables, columns and
 * filters. Filtered counts come from a window function or from a count query, so several tests run
 * both ways by setting WINDOW_FUNCTIONS_SUPPORTED, a global that TearDown puts back. Plays must be
 * added before a page is asked for. The closing tests give JSON rows to process_datatable_rows,
 * which answers similar requests without SQL.
 */
#include "vornix/data/datatables.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "data_test_bed.h"
#include "vornix/core/database.h"

namespace vornix::test {
namespace {

using datatables::CustomWhere;
using datatables::EngineResult;
using datatables::SspQuery;
using datatables::TableRequestError;

// A table request over the given column names, every column searchable.
Json table_request(const std::vector<std::string>& data, Json order = Json::array(), const std::string& search = "",
                   Json start = 0, Json length = -1) {
  // The position of a name in this list is what an order entry refers to, so the names have to
  // follow the column order of the query under test.
  Json columns = Json::array();
  for (const auto& name : data) columns.push_back({{"data", name}, {"orderable", true}, {"searchable", true}});
  Json request = {{"draw", 1}, {"columns", columns}, {"order", order}, {"search", {{"value", search}}}};
  // A null start or length leaves the key out of the request instead of sending null, which lets a
  // case try a request without that field.
  if (!start.is_null()) request["start"] = start;
  if (!length.is_null()) request["length"] = length;
  return request;
}

// The engine expects the request as text inside the arguments, not as nested JSON, hence the dump.
Json kwargs_of(const Json& request) { return {{"json_data", request.dump()}}; }

// The column is a zero-based position in the request's columns: with kHistoryColumns, 2 sorts by
// title and 3 by started.
Json order_by(std::size_t column, const std::string& dir = "asc") { return {{"column", column}, {"dir", dir}}; }

// Plays joined with their metadata rows.
SspQuery with_metadata(std::vector<std::string> columns, const std::string& join_type = "JOIN") {
  // The three join lists run in parallel: entry 0 of each gives the join type, the table and the
  // pair of columns that must be equal. A further join needs an entry in all three.
  SspQuery q;
  q.table_name = "session_history";
  q.columns = std::move(columns);
  q.join_types = {join_type};
  q.join_tables = {"session_history_metadata"};
  q.join_evals = {{"session_history.id", "session_history_metadata.id"}};
  return q;
}

// id, user_id, title, started of every play.
SspQuery history_query() {
  // The first, second and fourth columns carry no alias, so their result names come from the part
  // after the dot; the names have to agree with kHistoryColumns in text and order.
  return with_metadata({"session_history.id", "session_history.user_id", "session_history_metadata.title AS title",
                        "session_history.started"});
}
// Result names of history_query in select order. Order entries in the tests count positions in
// this list, and check_counts compares the keys of each row with it.
const std::vector<std::string> kHistoryColumns = {"id", "user_id", "title", "started"};

// Turns one column into text, so numbers and strings can be compared as one list. The key has to
// be present in each row, because a lookup in a const row cannot add it.
std::vector<std::string> column_of(const Json& rows, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(json::to_text(row[key]));
  return out;
}

// Tests that need both counting paths set the global flag themselves; the fixture makes sure that
// the setting does not reach the next test.
class DataTablesTest : public DataTestBed {
 protected:
  void TearDown() override {
    // Derived again from the linked SQLite library instead of being set to true, since window
    // functions exist from 3025000 on and an older library must keep the count query.
    datatables::WINDOW_FUNCTIONS_SUPPORTED = sqlite3_libversion_number() >= 3025000;
    DataTestBed::TearDown();
  }

  // Uses a new engine for each request. A refusal is recorded as a test failure and answered with
  // an empty result, so the caller's comparisons still run; an exception from the engine passes
  // through.
  EngineResult page(const SspQuery& query, const Json& request) {
    DataTables engine;
    auto result = engine.ssp_query(query, kwargs_of(request));
    if (!result) ADD_FAILURE() << "the engine refused " << request.dump();
    return result.value_or(EngineResult{});
  }

  // Six plays whose titles sort differently with and without regard to case.
  void add_titles() {
    const std::vector<std::string> titles = {"apple", "Banana", "cherry", "50 First Dates", "Top 500", "Area 51"};
    for (std::size_t i = 0; i < titles.size(); ++i) {
      Play play;
      // Even positions belong to user 1 (apple, cherry, Top 500) and odd ones to user 2 (Banana,
      // 50 First Dates, Area 51). Tests that filter or group by user depend on this split of three
      // and three.
      play.user_id = static_cast<std::int64_t>(i % 2) + 1;
      play.title = titles[i];
      // Start times rise by ten seconds per play, so sorting by started gives back the order of
      // the list above. OrderCases and SearchCases expect that order.
      play.started = kNow - 1000 + static_cast<std::int64_t>(i) * 10;
      add_play(play);
    }
  }
};

// Checks each filter list twice: the bound values are compared directly, and the clause is run
// against real rows, so a clause that parses but selects the wrong plays is noticed too.
TEST_F(DataTablesTest, CustomWhereCases) {
  const std::int64_t t = kNow - 200;
  // Returns the id of the new play, so the cases can name the expected rows. A parent or
  // grandparent of nullopt leaves that key null, which the null filter case needs.
  auto play = [&](std::int64_t user, std::int64_t key, std::optional<std::int64_t> parent,
                  std::optional<std::int64_t> grandparent, std::int64_t section, std::int64_t started,
                  const std::string& title) {
    Play p;
    p.user_id = user;
    p.rating_key = key;
    p.parent_rating_key = parent;
    p.grandparent_rating_key = grandparent;
    p.section_id = section;
    p.started = started;
    p.title = title;
    return add_play(p);
  };
  // The five plays differ in ways the filters can tell apart. Key 1, for instance, is the own key
  // of p1 and p3 but the grandparent key of p4, and start times lie 100 seconds apart with p2
  // exactly on the bound t.
  const auto p1 = play(7, 1, std::nullopt, std::nullopt, 1, t - 100, "Alpha");
  const auto p2 = play(7, 5, 2, 3, 2, t, "Beta");
  const auto p3 = play(9, 1, std::nullopt, std::nullopt, 1, t + 100, "Gamma");
  const auto p4 = play(7, 8, 6, 1, 3, t + 200, "Delta");
  const auto p5 = play(7, 9, 4, 3, 4, t + 300, "Bravo");
  // Past the lists that are bound value by value: one JSON text instead.
  Json long_list = {3};
  for (int section = 5; long_list.size() < 600; ++section) long_list.push_back(section);

  struct Case {
    const char* name;
    // The text after the column name selects the comparison. Neighbouring entries marked OR form
    // one bracketed group and the groups are joined with AND: key 5 or grandparent 1, and user 7,
    // selects p2 and p4. An entry without OR ends the group, so a later OR run starts a new one.
    CustomWhere filters;
    // Values in the order in which the clause binds them. Null and an empty list bind nothing, and
    // the long list binds a single text.
    Json args;
    // Expected plays in ascending id order. For the range from t - 100 to t + 100 these are p1 and
    // p2: the lower bound is included, while p3 starts exactly on the upper one and is left out.
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"in", {{"session_history.section_id IN", {1, 3}}}, {1, 3}, {p1, p3, p4}},
      {"like", {{"session_history_metadata.title LIKE", "B%"}}, {"B%"}, {p2, p5}},
      {"at most, bound included", {{"session_history.started <", t}}, {t}, {p1, p2}},
      {"at least, bound included", {{"session_history.started >", t}}, {t}, {p2, p3, p4, p5}},
      {"null binds nothing", {{"session_history.parent_rating_key", nullptr}}, Json::array(), {p1, p3}},
      {"list without IN", {{"session_history.user_id", {9, 4}}}, {9, 4}, {p3}},
      {"list with an operator", {{"session_history.started <", {t - 100}}}, {t - 100}, {p1}},
      {"or run joined with the rest",
       {{"session_history.rating_key OR", 5},
        {"session_history.grandparent_rating_key IN OR", {1}},
        {"session_history.user_id", 7}},
       {5, 1, 7},
       {p2, p4}},
      {"two groups apart",
       {{"session_history.section_id IN OR", {1, 2}},
        {"session_history.user_id", 7},
        {"session_history.rating_key OR", 9},
        {"session_history.rating_key OR", 5}},
       {1, 2, 7, 9, 5},
       {p2}},
      {"collection items of one user",
       {{"session_history_metadata.rating_key IN OR", {1, 2}},
        {"session_history_metadata.parent_rating_key IN OR", {1, 2}},
        {"session_history_metadata.grandparent_rating_key IN OR", {1, 2}},
        {"session_history.user_id", {7}}},
       {1, 2, 1, 2, 1, 2, 7},
       {p1, p2, p4}},
      {"empty IN list allows nothing", {{"session_history.section_id IN", Json::array()}}, Json::array(), {}},
      {"empty list allows nothing", {{"session_history.user_id", Json::array()}}, Json::array(), {}},
      {"no filters", {}, Json::array(), {p1, p2, p3, p4, p5}},
      {"range, to excluded", {{"session_history.started RANGE", {t - 100, t + 100}}}, {t - 100, t + 100}, {p1, p2}},
      {"ranges, any may hold, a null bound open",
       {{"session_history.started RANGE", Json::array({Json::array({t - 100, t}), Json::array({t + 300, nullptr})})}},
       {t - 100, t, t + 300},
       {p1, p5}},
      {"long IN list", {{"session_history.section_id IN", long_list}}, Json::array({long_list.dump()}), {p4}},
  };
  MonitorDatabase db(db_path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto where = DataTables::build_custom_where(c.filters);
    EXPECT_EQ(where.args, c.args);
    // The clause may be empty only when there are no filters. An empty list still has to produce a
    // condition, one that no row meets; dropping it would show all plays instead of none.
    EXPECT_EQ(where.clause.empty(), c.filters.empty());
    // Nothing before the clause supplies a WHERE, so the clause must bring its own, and an empty
    // clause must leave a valid statement. Sorting by id makes the result comparable with the
    // expected list.
    Json rows = db.select(
        "SELECT session_history.id FROM session_history JOIN session_history_metadata "
        "ON session_history.id = session_history_metadata.id " +
            where.clause + " ORDER BY session_history.id",
        where.args);
    std::vector<std::int64_t> ids;
    for (const auto& row : rows) ids.push_back(row["id"].get<std::int64_t>());
    EXPECT_EQ(ids, c.ids);
  }
}

// The same list object is used for two builds. If the builder took entries out while grouping
// them, the second clause, its values or the list itself would differ.
TEST_F(DataTablesTest, CustomWhereReadsTheListWithoutChangingIt) {
  const CustomWhere filters = {{"session_history_metadata.rating_key IN OR", {1, 2}},
                               {"session_history_metadata.parent_rating_key IN OR", {1, 2}},
                               {"session_history.started <", nullptr},
                               {"session_history.user_id", {7}}};
  CustomWhere list = filters;
  const auto first = DataTables::build_custom_where(list);
  const auto second = DataTables::build_custom_where(list);
  EXPECT_EQ(first.clause, second.clause);
  EXPECT_EQ(first.args, second.args);
  // Two values for each of the two IN lists, none for the null filter and one for the user give
  // five values in list order.
  EXPECT_EQ(first.args, Json({1, 2, 1, 2, 7}));
  EXPECT_EQ(list, filters);
  EXPECT_EQ(DataTables::build_custom_where({}).clause, "");
}

// Sorts the same six plays in different ways and compares titles alone. Request names are matched
// to the query's columns without regard to case, and an empty name falls back to the column at its
// position.
TEST_F(DataTablesTest, OrderCases) {
  add_titles();
  struct Case {
    const char* name;
    std::vector<std::string> data;
    // An entry whose column name is unknown is skipped and the next one takes over: with "nope" at
    // position 2, the sort by started descending decides and Area 51, added last, comes first.
    Json order;
    // Ties show the second key at work: sorting by user and then by title descending gives Top
    // 500, cherry, apple for user 1 before the three titles of user 2.
    std::vector<std::string> titles;
  } cases[] = {
      {"letter case ignored",
       kHistoryColumns,
       {order_by(2)},
       {"50 First Dates", "apple", "Area 51", "Banana", "cherry", "Top 500"}},
      {"data in other letters",
       {"id", "user_id", "TITLE", "started"},
       {order_by(2, "desc")},
       {"Top 500", "cherry", "Banana", "Area 51", "apple", "50 First Dates"}},
      {"empty data takes the name at its position",
       {"", "", "", ""},
       {order_by(2)},
       {"50 First Dates", "apple", "Area 51", "Banana", "cherry", "Top 500"}},
      {"only desc sorts descending",
       kHistoryColumns,
       {order_by(3, "DESC")},
       {"apple", "Banana", "cherry", "50 First Dates", "Top 500", "Area 51"}},
      {"unknown data is ignored",
       {"id", "user_id", "nope", "started"},
       {order_by(2), order_by(3, "desc")},
       {"Area 51", "Top 500", "50 First Dates", "cherry", "Banana", "apple"}},
      {"later keys break ties",
       kHistoryColumns,
       {order_by(1), order_by(2, "desc")},
       {"Top 500", "cherry", "apple", "Banana", "Area 51", "50 First Dates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineResult result = page(history_query(), table_request(c.data, c.order));
    EXPECT_EQ(column_of(result.result, "title"), c.titles);
  }
}

TEST_F(DataTablesTest, SearchCases) {
  add_titles();
  // A seventh play with an apostrophe in its title, so a search text containing a quote has
  // something to find. Its start time lies after the other six, which puts it last in the sorted
  // results.
  Play odd;
  odd.title = "Ocean's 11";
  odd.started = kNow;
  add_play(odd);
  // The request with only the named columns searchable.
  auto searching = [](const std::vector<std::string>& data, const std::string& search,
                      const std::vector<std::string>& searchable) {
    // Sorting by position 3, the start time, makes the matches come back in the order in which the
    // plays were added.
    Json request = table_request(data, {order_by(3)}, search);
    // table_request marks all columns searchable; this loop sets each flag again, so columns
    // outside the given list are switched off.
    for (auto& column : request["columns"])
      column["searchable"] = std::find(searchable.begin(), searchable.end(), column["data"]) != searchable.end();
    return request;
  };
  const std::vector<std::string> title = {"title"};
  struct Case {
    const char* name;
    Json request;
    // The search text matches anywhere in a value, so "50%" finds Top 500 as well as 50 First
    // Dates. Searching "2" in title and user_id finds the three plays of user 2, although none of
    // their titles contains a 2.
    std::vector<std::string> titles;
  } cases[] = {
      {"percent sign is a wildcard", searching(kHistoryColumns, "50%", title), {"50 First Dates", "Top 500"}},
      {"letter case ignored", searching(kHistoryColumns, "BAN", title), {"Banana"}},
      {"quote is searched as text", searching(kHistoryColumns, "n's", title), {"Ocean's 11"}},
      {"columns not searchable are not searched", searching(kHistoryColumns, "1699999", title), {}},
      {"several columns",
       searching(kHistoryColumns, "2", {"title", "user_id"}),
       {"Banana", "50 First Dates", "Area 51"}},
      {"data naming no column adds nothing",
       searching({"id", "user_id", "nope", "started"}, "apple", {"user_id", "nope"}),
       {}},
      {"empty search",
       searching(kHistoryColumns, "", title),
       {"apple", "Banana", "cherry", "50 First Dates", "Top 500", "Area 51", "Ocean's 11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineResult result = page(history_query(), c.request);
    EXPECT_EQ(column_of(result.result, "title"), c.titles);
    // All matches fit on the page because the length is -1, so the filtered count has to equal the
    // number of titles.
    EXPECT_EQ(result.filteredCount, static_cast<std::int64_t>(c.titles.size()));
    // The total ignores the search: six titles and the extra play make seven, even where nothing
    // matches.
    EXPECT_EQ(result.totalCount, 7);
  }
}

// Every statement the engine prepares on its connection, as SQLite saw it.
int record_statement(unsigned, void* context, void* statement, void*) {
  // For SQLITE_TRACE_STMT the third argument is the prepared statement. sqlite3_sql returns its
  // text with the placeholders still in it, so bound values do not appear in what is recorded.
  static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(statement)));
  return 0;
}

// Sends odd text as column name, sort direction and search value, then reads the SQL that was run.
// Request text may select among the query's own columns or be bound as a value, but must not
// become part of a statement.
TEST_F(DataTablesTest, RequestTextNeverReachesTheStatement) {
  add_titles();
  const std::string hostile = "title\"; DROP TABLE users; --";
  // Position 1 names a real column in other letters and has a direction that is not "desc";
  // position 2 names no column at all. Both order entries must be handled without copying their
  // text.
  Json request = table_request({"id", "USER_ID", hostile, "started"}, {order_by(1, "desc; --"), order_by(2)},
                               "x'; DROP TABLE users; --");
  // A fifth column gives title in other letters, so there is a searchable and sortable column
  // besides user_id whose spelling must come from the query.
  request["columns"].push_back({{"data", "TITLE"}, {"searchable", true}});
  request["order"].push_back(order_by(4, "desc"));
  for (bool window : {true, false}) {
    datatables::WINDOW_FUNCTIONS_SUPPORTED = window;
    DataTables engine;
    std::vector<std::string> statements;
    // The recorder is attached to the engine's own connection before the query runs; otherwise the
    // list would miss the statements under test.
    sqlite3_trace_v2(engine.ssp_db().connection(), SQLITE_TRACE_STMT, record_statement, &statements);
    auto result = engine.ssp_query(history_query(), kwargs_of(request));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->result.empty());
    ASSERT_FALSE(statements.empty());
    for (const auto& sql : statements) {
      SCOPED_TRACE(sql);
      // The last two fragments are harmless words, but finding them in capitals would show that
      // the spelling of the request was used. The single quote would show a value written as a
      // literal.
      for (const char* fragment : {"DROP", "--", ";", "'", "USER_ID", "TITLE"})
        EXPECT_EQ(sql.find(fragment), std::string::npos) << fragment;
    }
    // The page statement is told apart from count statements by its LIMIT.
    const auto page_sql = *std::find_if(statements.begin(), statements.end(),
                                        [](const std::string& sql) { return sql.find("LIMIT") != std::string::npos; });
    // Shows that the request did take effect: USER_ID became the quoted name of the query's
    // column, sorted without regard to case, and the search on title uses a placeholder.
    EXPECT_NE(page_sql.find("\"user_id\" COLLATE NOCASE"), std::string::npos);
    EXPECT_NE(page_sql.find("\"title\" LIKE ?"), std::string::npos);
  }
}

// A query without a table name or a call without json_data gives an empty optional and an error in
// the log. Requests that are present but cannot be read throw instead, as the next test shows.
TEST_F(DataTablesTest, RefusalsLogAndAnswerNothing) {
  DataTables engine;
  SspQuery nameless = history_query();
  nameless.table_name.clear();
  EXPECT_FALSE(engine.ssp_query(nameless, kwargs_of(table_request(kHistoryColumns))));
  EXPECT_TRUE(logged("ERROR", "Kestrune DataTables :: No table name received."));
  // A missing key, an empty text and a null all count as no request.
  for (const Json& kwargs : {Json::object(), Json{{"json_data", ""}}, Json{{"json_data", nullptr}}}) {
    SCOPED_TRACE(kwargs.dump());
    EXPECT_FALSE(engine.ssp_query(history_query(), kwargs));
  }
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune DataTables :: Parameters for Datatables must be sent as a serialised json object "
                     "named json_data."));
}

// Takes a valid request and spoils one part at a time. Each variant must throw TableRequestError
// before any page is returned.
TEST_F(DataTablesTest, UnreadableRequestsRaise) {
  add_titles();
  auto without = [](const char* key) {
    Json request = table_request(kHistoryColumns);
    request.erase(key);
    return request.dump();
  };
  auto with = [](const char* key, Json value) {
    Json request = table_request(kHistoryColumns);
    request[key] = value;
    return request.dump();
  };
  // The fifth name is empty and would be filled in by position, but history_query has four
  // columns, so position 4 has no name to fall back on and sorting by it has to throw.
  Json five_columns = table_request({"id", "user_id", "title", "started", ""}, {order_by(4)});
  const std::string texts[] = {
      "not json",
      "[1, 2]",
      without("draw"),
      without("columns"),
      without("order"),
      without("search"),
      with("draw", "seven"),
      with("order", Json::array({order_by(4)})),
      with("order", Json::array({{{"column", -1}, {"dir", "asc"}}})),
      with("order", Json::array({{{"column", "1; --"}, {"dir", "asc"}}})),
      with("order", Json::array({{{"dir", "asc"}}})),
      with("columns", "id"),
      with("search", "x"),
      five_columns.dump(),
  };
  DataTables engine;
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_THROW(engine.ssp_query(history_query(), {{"json_data", text}}), TableRequestError);
  }
}

// Paging values are read leniently, unlike the fields in the previous test: number texts count as
// numbers, an unreadable or missing start means 0, and a missing or negative length means all
// remaining rows.
TEST_F(DataTablesTest, LenientPagingValues) {
  add_titles();
  struct Case {
    Json draw, start, length;
    std::int64_t want_draw;
    // From six plays, start 1 without a limit leaves five rows, start 5 with length 10 leaves one,
    // and an unreadable start with no length gives all six.
    std::size_t rows;
  } cases[] = {
      {"7", 1, -1, 7, 5},    {3, 1, -5, 3, 5},    {3, "x", nullptr, 3, 6},
      {3, nullptr, 2, 3, 2}, {3, "2", "2", 3, 2}, {3, 5, 10, 3, 1},
  };
  for (const auto& c : cases) {
    Json request = table_request(kHistoryColumns, {order_by(0)}, "", c.start, c.length);
    // Set after the request is built, because table_request always writes a draw of 1.
    request["draw"] = c.draw;
    SCOPED_TRACE(request.dump());
    EngineResult result = page(history_query(), request);
    EXPECT_EQ(result.draw, c.want_draw);
    EXPECT_EQ(result.result.size(), c.rows);
    EXPECT_EQ(result.filteredCount, 6);
  }
}

// Filters of both union halves, the search and the paging all bind values into one statement. The
// data is chosen so that a value bound in the wrong place changes the row or a count.
TEST_F(DataTablesTest, BoundValuesFollowTheQueryOrder) {
  // Alpine of user 9 matches the search but not the filter on plays, while Zed passes the filter
  // but not the search; neither may appear.
  for (auto [user, title] : {std::pair{7, "Alpha"}, {7, "Alder"}, {7, "Zed"}, {9, "Alpine"}}) {
    Play play;
    play.user_id = user;
    play.title = title;
    add_play(play);
  }
  // The filter on sessions is the opposite, user 9. Swapping the two bound users would bring in
  // Alfalfa and Alpine and lose Almond.
  for (auto [user, title] : {std::pair{9, "Almond"}, {7, "Alfalfa"}}) {
    LiveSession session;
    session.user_id = user;
    session.title = title;
    add_session(session);
  }
  // The constant column live tells which half a row came from: 0 for a play, 1 for a session.
  SspQuery q =
      with_metadata({"session_history_metadata.title AS title", "session_history.user_id AS user_id", "0 AS live"});
  q.custom_where = {{"session_history.user_id", 7}};
  q.table_name_union = "sessions";
  q.columns_union = {"sessions.title AS title", "sessions.user_id AS user_id", "1 AS live"};
  q.custom_where_union = {{"sessions.user_id", 9}};
  for (bool window : {true, false}) {
    SCOPED_TRACE(window ? "window count" : "count query");
    datatables::WINDOW_FUNCTIONS_SUPPORTED = window;
    // Alder, Almond (live), Alpha: the second of them.
    EngineResult result = page(q, table_request({"title", "user_id", "live"}, {order_by(0)}, "al", 1, 1));
    EXPECT_EQ(result.result.dump(), R"([{"title":"Almond","user_id":9,"live":1}])");
    // Three of the four rows that pass the user filters contain "al"; the page length of 1 does
    // not lower this count.
    EXPECT_EQ(result.filteredCount, 3);
    EXPECT_EQ(result.totalCount, 4);  // every play, whatever the filters, search and union
  }
}

struct CountScenario {
  const char* name;
  // Whether the query brings its own count statement. Its answer is used only while there is no
  // search, since it knows nothing of the search text.
  bool own_count_query;
  std::string search;
  std::int64_t start;
  // User 5 has no plays, which gives the scenario with an empty first page.
  std::int64_t user_id;
  std::int64_t want_filtered;
  std::size_t want_rows;
  // Stands last with a default, so most scenarios can omit it; a length of 0 asks for no rows
  // while the counts are still expected.
  std::int64_t length = 10;
};
// User 1 has apple, cherry and Top 500 of the six plays; "e" is in the first
// two. The table's own count query answers 42.
const CountScenario kCountScenarios[] = {
    {"own count query without search", true, "", 0, 1, 42, 3},
    {"no count query", false, "", 0, 1, 3, 3},
    {"search counts the rows", true, "e", 0, 1, 2, 2},
    {"page past the end", true, "e", 5, 1, 2, 0},
    {"empty first page", true, "e", 0, 5, 0, 0},
    // A caller that asks for the counts only.
    {"no rows asked, with search", true, "e", 0, 1, 2, 0, 0},
    {"no rows asked", false, "", 0, 1, 3, 0, 0},
};

// Takes the page call as a function because the fixture's page method is protected and cannot be
// called from a free function.
void check_counts(const std::function<EngineResult(const SspQuery&, const Json&)>& page) {
  for (const auto& s : kCountScenarios) {
    SCOPED_TRACE(s.name);
    SspQuery q = history_query();
    q.custom_where = {{"session_history.user_id", s.user_id}};
    if (s.own_count_query) {
      // Selects its bound argument, so the answer is 42, a number that six plays could not
      // produce. Seeing 42 proves that this statement was used, and seeing 2 under a search proves
      // that it was not.
      q.filtered_count_query = "SELECT ? AS filtered_count";
      q.filtered_count_args = {42};
    }
    EngineResult result = page(q, table_request(kHistoryColumns, {order_by(0)}, s.search, s.start, s.length));
    // Must hold for a page past the end too: start 5 returns no rows, yet the two matches for "e"
    // are still counted.
    EXPECT_EQ(result.filteredCount, s.want_filtered);
    EXPECT_EQ(result.result.size(), s.want_rows);
    EXPECT_EQ(result.totalCount, 6);
    for (const auto& row : result.result) {
      std::vector<std::string> keys;
      // The keys must be exactly the query's columns in their order, so a helper column used for
      // counting may not remain in the rows.
      for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
      EXPECT_EQ(keys, kHistoryColumns);
    }
  }
}

TEST_F(DataTablesTest, FilteredCountSources) {
  add_titles();
  check_counts([this](const SspQuery& q, const Json& r) { return page(q, r); });
}

// Repeats the scenarios with the separate count query; both ways have to give the same numbers.
TEST_F(DataTablesTest, FilteredCountsWithoutWindowFunctions) {
  add_titles();
  datatables::WINDOW_FUNCTIONS_SUPPORTED = false;
  check_counts([this](const SspQuery& q, const Json& r) { return page(q, r); });
}

// A play and a session with the same title and user become one row, because the union drops
// duplicates. The filtered count follows the merged rows.
TEST_F(DataTablesTest, UnionRowsAreDeduplicated) {
  Play play;
  play.title = "Same";
  play.user_id = 3;
  add_play(play);
  // The same object is added again with a new title, so both plays belong to user 3.
  play.title = "Other";
  add_play(play);
  LiveSession session;
  session.title = "Same";
  session.user_id = 3;
  add_session(session);
  SspQuery q = with_metadata({"session_history_metadata.title AS title", "session_history.user_id AS user_id"},
                             "LEFT OUTER JOIN");
  q.table_name_union = "sessions";
  // No aliases are needed here: the result takes its column names from the first half of the
  // union.
  q.columns_union = {"sessions.title", "sessions.user_id"};
  EngineResult result = page(q, table_request({"title", "user_id"}, {order_by(0)}));
  EXPECT_EQ(result.result.dump(), R"([{"title":"Other","user_id":3},{"title":"Same","user_id":3}])");
  EXPECT_EQ(result.filteredCount, 2);
  // Counts the two plays; the session does not add to the total.
  EXPECT_EQ(result.totalCount, 2);
}

TEST_F(DataTablesTest, RowsOfNullsOnlyAreDroppedWithTheCountsKept) {
  add_titles();
  // Leaves two history rows without metadata. The outer join below then yields rows whose selected
  // columns are both null.
  MonitorDatabase(db_path).action("DELETE FROM session_history_metadata WHERE title IN ('apple', 'cherry')");
  SspQuery q =
      with_metadata({"session_history_metadata.title AS title", "session_history_metadata.media_type AS media_type"},
                    "left outer join");
  // Both counting ways must drop the two empty rows from the page and still report six, so the
  // page holds four rows while the counts say six.
  for (bool window : {true, false}) {
    SCOPED_TRACE(window);
    datatables::WINDOW_FUNCTIONS_SUPPORTED = window;
    EngineResult result = page(q, table_request({"title", "media_type"}, {order_by(0)}));
    EXPECT_EQ(column_of(result.result, "title"),
              (std::vector<std::string>{"50 First Dates", "Area 51", "Banana", "Top 500"}));
    EXPECT_EQ(result.filteredCount, 6);
    EXPECT_EQ(result.totalCount, 6);
  }
}

TEST_F(DataTablesTest, GroupedAndJoinedBuilders) {
  EXPECT_EQ(DataTables::build_grouping({}), "");
  EXPECT_EQ(DataTables::build_grouping({"a", "b.c"}), "GROUP BY a, b.c");
  // An inner join is written as plain JOIN, and the type CROSS JOIN is not accepted, so t3 is left
  // out together with its condition.
  EXPECT_EQ(DataTables::build_join({"LEFT OUTER JOIN", "inner join", "CROSS JOIN"}, {"t1", "t2", "t3"},
                                   {{"a.id", "t1.id"}, {"a.id", "t2.id"}, {"a.id", "t3.id"}}),
            "LEFT OUTER JOIN t1 ON a.id = t1.id JOIN t2 ON a.id = t2.id");
  // The name is what follows the last AS in either case, reduced to the part after the dot. That
  // is why the AS inside CAST does not count, "a.b AS c.d" gives "d", and COUNT(*) without alias
  // stays whole.
  const auto columns = DataTables::extract_columns(
      {"session_history.user_id", "MAX(started) as last", "CAST(x AS INTEGER) AS n", "a.b AS c.d", "COUNT(*)"});
  EXPECT_EQ(columns.column_named, (std::vector<std::string>{"user_id", "last", "n", "d", "COUNT(*)"}));
  EXPECT_EQ(columns.column_string,
            "session_history.user_id, MAX(started) as last, CAST(x AS INTEGER) AS n, a.b AS c.d, COUNT(*)");

  // A grouped page: one row per user with the play count.
  add_titles();
  SspQuery q = with_metadata(
      {"session_history.user_id AS user_id", "COUNT(*) AS plays", "MAX(session_history_metadata.title) AS top"});
  // Grouping by user leaves two rows of three plays each. The filtered count is the number of
  // groups, while the total still counts all six plays.
  q.group_by = {"session_history.user_id"};
  EngineResult result = page(q, table_request({"user_id", "plays", "top"}, {order_by(0, "desc")}));
  EXPECT_EQ(result.result.dump(), R"([{"user_id":2,"plays":3,"top":"Banana"},{"user_id":1,"plays":3,"top":"cherry"}])");
  EXPECT_EQ(result.filteredCount, 2);
  EXPECT_EQ(result.totalCount, 6);
}

// The request is valid and the query is not: a failing statement must surface as DatabaseError,
// apart from refusals and unreadable requests.
TEST_F(DataTablesTest, DatabaseErrorsRaise) {
  SspQuery q = history_query();
  q.columns.push_back("session_history.no_such_column");
  DataTables engine;
  EXPECT_THROW(engine.ssp_query(q, kwargs_of(table_request(kHistoryColumns))), DatabaseError);
}

// The serialised text is compared, so the order of the keys is checked too. The rows in the answer
// are those passed to table_page, not the ones held in the result.
TEST_F(DataTablesTest, TablePages) {
  EXPECT_EQ(datatables::empty_table_page().dump(), R"({"recordsFiltered":0,"recordsTotal":0,"draw":0,"data":[]})");
  EngineResult result;
  result.draw = 4;
  result.filteredCount = 2;
  result.totalCount = 9;
  EXPECT_EQ(datatables::table_page(result, Json::array({{{"a", 1}}})).dump(),
            R"({"recordsFiltered":2,"recordsTotal":9,"draw":4,"data":[{"a":1}]})");
}

// Checks the helper that the other tests rely on: a play gets history, media info and metadata
// rows that share an id, and a play without a reference refers to itself.
TEST_F(DataTablesTest, PlayFactoryWritesThreeRowsUnderOneId) {
  Play first;
  first.media_type = "episode";
  first.title = "Pilot";
  first.grandparent_title = "Show";
  const auto a = add_play(first);
  Play resumed = first;
  resumed.reference_id = a;
  const auto b = add_play(resumed);
  Json rows = MonitorDatabase(db_path).select(
      "SELECT h.id, h.reference_id, h.started, h.stopped, i.duration, m.full_title FROM session_history h "
      "JOIN session_history_media_info i ON i.id = h.id JOIN session_history_metadata m ON m.id = h.id ORDER BY h.id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["reference_id"], a);
  EXPECT_EQ(rows[1]["reference_id"], a);
  EXPECT_EQ(rows[1]["id"], b);
  EXPECT_EQ(rows[0]["started"], kNow - 3600);
  EXPECT_EQ(rows[0]["stopped"], kNow - 600);
  EXPECT_EQ(rows[0]["duration"], 6000000);
  EXPECT_EQ(rows[0]["full_title"], "Show - Pilot");
}

// ---- In-memory twin -----------------------------------------------------------

Json rows_request(const std::vector<std::string>& data, Json order, const std::string& search, Json start = 0,
                  Json length = -1) {
  Json request = table_request(data, order, search, start, length);
  // The in-memory function has no draw in its result, and its requests are read without one.
  request.erase("draw");
  return request;
}

std::vector<std::string> titles_of(const datatables::ProcessedRows& page) { return column_of(page.results, "title"); }

TEST_F(DataTablesTest, RowsSearchAndSortByLabels) {
  // The mode 0 appears once as a number and once as text. Both have to find the same label, and
  // the null mode has none.
  const Json rows = Json::parse(R"([
    {"title": "b", "collectionMode": 0},
    {"title": "A", "collectionMode": 2},
    {"title": "c", "collectionMode": -1},
    {"title": "a", "collectionMode": "0"},
    {"title": "D", "collectionMode": null}
  ])");
  // Maps the text of a raw value to the label that stands for it in searches and sorting. The rows
  // themselves keep their raw values.
  const Json sort_keys = {{"collectionMode", {{"-1", "Library default"}, {"0", "Hide collection"}, {"2", "Show"}}}};
  // "HIDE" appears in no raw value; it matches through the label "Hide collection" without regard
  // to case. With no order given, the default sort by title puts a before b.
  auto page = datatables::process_datatable_rows(rows, rows_request({"title", "collectionMode"}, Json::array(), "HIDE"),
                                                 "title", {}, sort_keys);
  EXPECT_EQ(titles_of(page), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(page.filtered_count, 2);
  EXPECT_EQ(page.total_count, 5);

  // By label text: Hide (a, b), Library default (c), Show (A); null first.
  page = datatables::process_datatable_rows(rows, rows_request({"title", "collectionMode"}, {order_by(1)}, ""), "title",
                                            {}, sort_keys);
  EXPECT_EQ(titles_of(page), (std::vector<std::string>{"D", "a", "b", "c", "A"}));
  // The sort value of a mapped field is its label in small letters, other text is also put in
  // small letters, and a missing key gives null.
  EXPECT_EQ(datatables::sort_helper(rows[0], "collectionMode", sort_keys), "hide collection");
  EXPECT_EQ(datatables::sort_helper(rows[1], "title", sort_keys), "a");
  EXPECT_TRUE(datatables::sort_helper(rows[1], "missing", sort_keys).is_null());
}

// The default sort by title settles ties. Missing and null values compare equal and come first,
// then numbers, then text, so the text "1999" follows the number 2001.
TEST_F(DataTablesTest, RowsOrderKeysThenDefaultSort) {
  const Json rows = Json::parse(R"([
    {"title": "e", "year": 2001, "rating": "PG", "studio": "Z"},
    {"title": "D", "year": "1999", "rating": "pg", "studio": "y"},
    {"title": "c", "year": 2001, "rating": "R", "studio": "x"},
    {"title": "b", "year": null, "rating": "PG", "studio": "w"},
    {"title": "a", "year": 10, "rating": "pg", "studio": "v"},
    {"title": "f", "rating": "PG", "studio": "ü"}
  ])");
  struct Case {
    const char* name;
    Json order;
    // Further keys to search besides the request's columns; studio is not among those columns, so
    // it is found through this list alone.
    std::vector<std::string> search_cols;
    std::string search;
    // Descending order turns the year around but not the ties: c still comes before e for 2001,
    // and b before f without a year. The search for "Ü" finds "ü", so letter case is ignored
    // beyond ASCII as well.
    std::vector<std::string> titles;
  } cases[] = {
      {"nulls, then numbers, then text", {order_by(1)}, {}, "", {"b", "f", "a", "c", "e", "D"}},
      {"descending reverses, ties keep the default sort",
       {order_by(1, "desc")},
       {},
       "",
       {"D", "c", "e", "a", "b", "f"}},
      {"two keys", {order_by(2), order_by(1, "desc")}, {}, "", {"D", "e", "a", "b", "f", "c"}},
      {"extra searched keys", Json::array(), {"studio"}, "Ü", {"f"}},
      {"a row counts once", Json::array(), {"studio", "rating"}, "p", {"a", "b", "D", "e", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = datatables::process_datatable_rows(rows, rows_request({"title", "year", "rating"}, c.order, c.search),
                                                   "title", c.search_cols);
    EXPECT_EQ(titles_of(page), c.titles);
    EXPECT_EQ(page.filtered_count, static_cast<std::int64_t>(c.titles.size()));
  }
}

// Start and length are applied after filtering: start 9 lies past the five rows and gives an empty
// page, an unreadable start counts as 0, and the filtered count stays 5.
TEST_F(DataTablesTest, RowsPaging) {
  Json rows = Json::array();
  for (const char* title : {"a", "b", "c", "d", "e"}) rows.push_back({{"title", title}});
  struct Case {
    Json start, length;
    std::vector<std::string> titles;
  } cases[] = {
      {1, -1, {"b", "c", "d", "e"}}, {1, -5, {"b", "c", "d", "e"}}, {1, 2, {"b", "c"}}, {4, 10, {"e"}}, {9, 2, {}},
      {"x", 2, {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.dump() + " " + c.length.dump());
    auto page = datatables::process_datatable_rows(rows, rows_request({"title"}, Json::array(), "", c.start, c.length),
                                                   "title");
    EXPECT_EQ(titles_of(page), c.titles);
    EXPECT_EQ(page.filtered_count, 5);
  }
}

// Unlike the engine, which accepts a request without start or length, the in-memory function
// requires all five fields.
TEST_F(DataTablesTest, RowsMissingFieldRaises) {
  const Json rows = Json::array({{{"title", "a"}}});
  for (const char* key : {"columns", "order", "search", "start", "length"}) {
    SCOPED_TRACE(key);
    Json request = rows_request({"title"}, Json::array(), "");
    request.erase(key);
    EXPECT_THROW(datatables::process_datatable_rows(rows, request, "title"), TableRequestError);
  }
  // The request has one column, so an order entry for position 3 points at nothing.
  EXPECT_THROW(datatables::process_datatable_rows(rows, rows_request({"title"}, {order_by(3)}, ""), "title"),
               TableRequestError);
}

}  // namespace
}  // namespace vornix::test
