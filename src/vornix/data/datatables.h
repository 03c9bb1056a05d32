// The table engine: pages, sorts and searches every server-side table of the
// web interface and the HTTP API that is read from the database, and its
// in-memory twin for lists that come from the media server.
//
// A table operation names its main table, joins, column specs, fixed filters
// (custom_where), grouping and an optional union table; the browser's table
// request (json_data) brings paging, ordering and one search text. Only the
// program's own names are written into SQL: the request selects among the
// output names of the column specs, and every value is bound.
//
// Thread safety: a DataTables instance and its connection belong to the
// thread that made it (one per table operation call). The free functions are
// safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/core/json.h"

namespace vornix {

class MonitorDatabase;

namespace datatables {

// A table request that cannot be read: text that is not JSON, a missing
// required field, a field of the wrong kind, an order index outside the
// columns.
class TableRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TableColumn {
  std::string data;  // output name the column shows; "" means "by position"
  bool orderable = false;
  bool searchable = false;
};

struct TableOrder {
  std::size_t column = 0;  // index into the request's columns
  bool desc = false;       // only the direction "desc" sorts descending
};

// One table request, read once. `start` 0 and `length` -1 (all rows) stand
// for absent values; every negative length reads as -1.
struct TableRequest {
  std::int64_t draw = 0;
  std::vector<TableColumn> columns;
  std::vector<TableOrder> order;
  std::int64_t start = 0;
  std::int64_t length = -1;
  std::string search;

  // What a reader insists on. The engine needs draw, columns, order and
  // search; the in-memory twin needs columns, order, search, start and length.
  enum class Use { engine, rows };
  // Throws TableRequestError.
  static TableRequest from_json(const Json& json_data, Use use = Use::engine);
  static TableRequest parse(std::string_view json_text, Use use = Use::engine);
};

// The filter list: (column spec, value) pairs in order. A spec may end in
// " IN" (value a list), " LIKE", "<" (at most), ">" (at least), " RANGE"
// (value [from, to]: from included, to excluded, a null bound open; or a
// list of such pairs, any of which may hold), then optionally " OR" (member
// of an alternatives group); a null value tests IS NULL; a list without
// " IN" means any of its elements. A long " IN" list is bound as one value,
// so that no list reaches SQLite's limit of bound values.
using CustomWhere = std::vector<std::pair<std::string, Json>>;

// A piece of SQL and the values bound to its placeholders, in order.
struct SqlClause {
  std::string clause;
  Json args = Json::array();
};

struct Columns {
  std::string column_string;              // the specs joined by ", "
  std::vector<std::string> column_named;  // output names in spec order
};

// What ssp_query answers.
struct EngineResult {
  Json result = Json::array();  // the page's row maps
  std::int64_t draw = 0;
  std::int64_t filteredCount = 0;  // rows after filters and search, before paging
  std::int64_t totalCount = 0;     // every row of the main table
};

// One query of the engine. Table, column and join texts are the program's
// own; nothing from a request goes here.
struct SspQuery {
  std::string table_name;
  std::string table_name_union;  // "" for none
  std::vector<std::string> columns;
  std::vector<std::string> columns_union;
  CustomWhere custom_where;
  CustomWhere custom_where_union;
  std::vector<std::string> group_by;
  std::vector<std::string> group_by_union;
  std::vector<std::string> join_types;
  std::vector<std::string> join_tables;
  std::vector<std::pair<std::string, std::string>> join_evals;
  // A query whose one row has the column filtered_count, used while the
  // search text is empty ("" for none); its values in filtered_count_args.
  std::string filtered_count_query;
  Json filtered_count_args = Json::array();
  // The main part in full, for an operation that builds it itself: a select
  // whose result columns carry the output names of `columns`, with its own
  // joins, filters and grouping, and its bound values. It replaces the select
  // the engine builds from table_name, the joins, custom_where and group_by
  // (table_name still names the table of the total count).
  std::optional<SqlClause> main_query;
  // The number of rows of table_name when the operation keeps it; else the
  // engine counts them.
  std::optional<std::int64_t> total_count;
  // Output names that order the rows the request's keys leave equal
  // (descending when true), so that paging never splits ties at random.
  std::vector<std::pair<std::string, bool>> tie_break;
};

// True when SQLite counts the filtered rows inside the page query
// (COUNT(*) OVER (), SQLite 3.25.0 and newer). Fixed at start; tests switch
// it off to run the other path.
extern std::atomic<bool> WINDOW_FUNCTIONS_SUPPORTED;

// The output name of a column spec: the alias after the last top-level " AS "
// (any case), else the expression; then the part after its last ".".
std::string output_name(std::string_view spec);
// The expression of a selected column: its SQL without the alias.
std::string output_expression(std::string_view spec);
// A name quoted as an SQL identifier.
std::string quote_name(std::string_view name);

// The table page of an operation: recordsFiltered, recordsTotal, draw and
// `data` (the rows as the operation shaped them).
Json table_page(const EngineResult& result, Json data);
// The page answered to a viewer who may not see the table.
Json empty_table_page();

class DataTables {
 public:
  // Opens the one connection (ssp_db) that serves every query of the
  // instance: `filename`, or the program's database file when empty. Throws
  // DatabaseError when it cannot be opened.
  explicit DataTables(const std::string& filename = "");
  ~DataTables();
  DataTables(const DataTables&) = delete;
  DataTables& operator=(const DataTables&) = delete;

  // One page of `query` for the table request kwargs["json_data"] (JSON text,
  // or the parsed object). Nothing, with an error logged, when the table
  // name or json_data is missing. Throws TableRequestError for a request it
  // cannot read and DatabaseError for a failed statement.
  std::optional<EngineResult> ssp_query(const SspQuery& query, const Json& kwargs);

  MonitorDatabase& ssp_db() { return *ssp_db_; }

  // "GROUP BY a, b", or "" for none.
  static std::string build_grouping(const std::vector<std::string>& group_by);
  // One clause per position: "LEFT OUTER JOIN" gives a left outer join,
  // "JOIN" and "INNER JOIN" an inner join (any case), any other type nothing.
  static std::string build_join(const std::vector<std::string>& join_types, const std::vector<std::string>& join_tables,
                                const std::vector<std::pair<std::string, std::string>>& join_evals);
  // "WHERE ..." and its values, or "" and none for an empty list. Never
  // changes the list.
  static SqlClause build_custom_where(const CustomWhere& custom_where);
  // "ORDER BY ..." from the request's order, or "". Throws TableRequestError
  // for an index outside the request's columns or the output names.
  static std::string build_order(const std::vector<TableOrder>& order_param, const std::vector<std::string>& columns,
                                 const std::vector<TableColumn>& dt_columns);
  // "WHERE ..." of the global search over the searchable columns, with one
  // "%text%" value per column, or nothing for an empty search text.
  static SqlClause build_where(const std::string& search_param, const std::vector<std::string>& columns,
                               const std::vector<TableColumn>& dt_columns);
  static Columns extract_columns(const std::vector<std::string>& columns);

 private:
  std::unique_ptr<MonitorDatabase> ssp_db_;
};

// The in-memory twin's answer.
struct ProcessedRows {
  Json results = Json::array();  // the page
  std::int64_t total_count = 0;
  std::int64_t filtered_count = 0;
};

// Pages a list of row maps by a parsed table request: a search over the
// searchable columns plus `search_cols` (values shown through `sort_keys`
// labels), ordered by the request's keys with `default_sort` breaking ties,
// then `length` rows from `start`. `sort_keys` maps a key to a map from a raw
// value's text to its label. Nulls sort before numbers, numbers before text;
// the sorts are stable. Throws TableRequestError for a request it cannot read.
ProcessedRows process_datatable_rows(const Json& rows, const Json& json_data, std::string_view default_sort,
                                     const std::vector<std::string>& search_cols = {},
                                     const Json& sort_keys = Json::object());
// The value by which row `k` sorts for `sort_key`: its label when sort_keys
// has one, lower-cased when text; null for a missing key.
Json sort_helper(const Json& k, std::string_view sort_key, const Json& sort_keys);

}  // namespace datatables

using datatables::DataTables;

}  // namespace vornix
