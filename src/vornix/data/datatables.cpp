/*
 * Answers a browser table's request for one page of rows, either from SQLite or from rows already
 * in memory. For SQLite, the checked request and the caller's query description become clauses,
 * the select is nested as a subquery so that search and order can use its output names, and rows
 * are streamed into JSON beside the counts. Bound values travel apart from the SQL text and must
 * be appended in the order of their question marks, so moving a clause means moving its values
 * too. The in-memory path reads the request with the same code, then searches, sorts and slices. A
 * malformed request throws TableRequestError, while a missing table name or json_data is logged
 * and gives nothing.
 */
#include "vornix/data/datatables.h"

#include <sqlite3.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"

namespace vornix::datatables {

// SQLite encodes its version as major * 1000000 + minor * 1000 + patch, so 3025000 is 3.25.0, the
// first release with window functions. When this is false, ssp_query counts the filtered rows with
// a separate query.
std::atomic<bool> WINDOW_FUNCTIONS_SUPPORTED{sqlite3_libversion_number() >= 3025000};

namespace {

// Name of the window count the page query adds after the table's own columns.
constexpr std::string_view kWindowColumn = "_dt_filtered_count";

// The sizes are compared first because std::equal reads as many characters of b as a has. The
// casts keep bytes above 127 from reaching std::tolower as negative values, which is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of blanks only ends here; going on would call substr with npos, which throws.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Goes through ICU so that letters outside ASCII fold too, which a byte-by-byte tolower cannot do
// in UTF-8.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    // The separator depends on the text so far, not on the position, so empty parts at the front
    // leave no stray separator: {"", "a"} gives "a".
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// " " + clause, or nothing for an empty clause.
std::string spaced(const std::string& clause) { return clause.empty() ? "" : " " + clause; }

void append_args(Json& into, const Json& args) {
  for (const auto& value : args) into.push_back(value);
}

// ---- Reading the table request ----------------------------------------------

[[noreturn]] void bad_request(const std::string& why) { throw TableRequestError("Invalid table request: " + why); }

const Json& required(const Json& json_data, std::string_view key) {
  if (!json::has(json_data, key)) bad_request("missing field '" + std::string(key) + "'");
  return json::field(json_data, key);
}

// Text of a column name or search value; null reads as "".
std::string text_of(const Json& value, std::string_view what) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // A number or boolean is taken as its JSON text, so a column whose data is 3 is named "3". Lists
  // and maps are refused below.
  if (value.is_number() || value.is_boolean()) return value.dump();
  bad_request(std::string(what) + " is not a text");
}

// A whole number, or numeric text; nothing for anything else.
std::optional<std::int64_t> whole_number(const Json& record, std::string_view key) {
  // The smallest 64-bit value is the fallback that marks "not a number", so a request holding
  // exactly that value also reads as nothing.
  constexpr auto none = std::numeric_limits<std::int64_t>::min();
  if (json::field(record, key).is_boolean()) return std::nullopt;
  const std::int64_t value = json::integer(record, key, none);
  if (value == none) return std::nullopt;
  return value;
}

std::vector<TableColumn> read_columns(const Json& value) {
  if (!value.is_array()) bad_request("'columns' is not a list");
  std::vector<TableColumn> columns;
  columns.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_object()) bad_request("a column is not a map");
    columns.push_back({text_of(json::field(item, "data"), "a column's data"),
                       helpers::bool_true(json::field(item, "orderable")),
                       helpers::bool_true(json::field(item, "searchable"))});
  }
  return columns;
}

// Later code indexes the request's columns with these numbers, and process_datatable_rows does so
// without a check of its own, so the range check here must stay.
std::vector<TableOrder> read_order(const Json& value, std::size_t column_count) {
  if (!value.is_array()) bad_request("'order' is not a list");
  std::vector<TableOrder> order;
  order.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_object()) bad_request("an order entry is not a map");
    required(item, "column");
    const auto index = whole_number(item, "column");
    // With 3 columns the indexes 0 to 2 pass, while 3, -1 and text that is no number are refused.
    if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= column_count)
      bad_request("order column " + json::to_text(json::field(item, "column")) + " is not one of the " +
                  std::to_string(column_count) + " columns");
    // Only the exact text "desc" sorts downwards; any other direction means ascending.
    order.push_back({static_cast<std::size_t>(*index), json::field(item, "dir") == "desc"});
  }
  return order;
}

// ---- Filters ----------------------------------------------------------------

enum class Operator { equal, in, like, at_most, at_least, range };

// Lists longer than this travel as one bound JSON text read back by
// json_each, so that no list (a playlist's keys, say) reaches SQLite's limit
// of bound values.
constexpr std::size_t kMaxBoundList = 500;

// One key of a custom filter, split into its SQL expression and the markers at its end. The
// expression enters the SQL as it stands and only the value is bound, so such keys must be written
// by the program and not taken from a request.
struct Spec {
  std::string expression;
  Operator op = Operator::equal;
  bool or_marked = false;
};

Spec read_spec(std::string_view text) {
  Spec spec;
  // The OR marker is the outermost suffix and has to come off first, or the operator before it
  // would not be at the end. "t.id IN OR" becomes "t.id IN" with or_marked set, then "t.id" with
  // Operator::in.
  if (ends_with(text, " OR")) {
    spec.or_marked = true;
    text.remove_suffix(3);
  }
  if (ends_with(text, " IN")) {
    spec.op = Operator::in;
    text.remove_suffix(3);
  } else if (ends_with(text, " RANGE")) {
    spec.op = Operator::range;
    text.remove_suffix(6);
  } else if (ends_with(text, " LIKE")) {
    spec.op = Operator::like;
    text.remove_suffix(5);
  } else if (ends_with(text, "<")) {
    // The bounds include their value: "x <" becomes x <= ? and "x >" becomes x >= ?.
    spec.op = Operator::at_most;
    text.remove_suffix(1);
  } else if (ends_with(text, ">")) {
    spec.op = Operator::at_least;
    text.remove_suffix(1);
  }
  spec.expression = std::string(trim(text));
  return spec;
}

// A range [from, to): the from bound included, the to bound excluded, a null
// bound open. Anything else allows nothing.
std::string range_condition(const Spec& spec, const Json& value, Json& args) {
  // "0" is false in SQLite, so a value of the wrong shape matches no row instead of dropping the
  // filter.
  if (!value.is_array() || value.size() != 2) return "0";
  std::vector<std::string> parts;
  if (!value[0].is_null()) {
    parts.push_back(spec.expression + " >= ?");
    args.push_back(value[0]);
  }
  if (!value[1].is_null()) {
    parts.push_back(spec.expression + " < ?");
    args.push_back(value[1]);
  }
  // With both bounds open, rows without a value are still left out, just as a comparison with
  // either bound would leave them out.
  if (parts.empty()) return spec.expression + " IS NOT NULL";
  return "(" + join(parts, " AND ") + ")";
}

// The condition of one value that is not a list.
std::string single_condition(const Spec& spec, const Json& value, Json& args) {
  // Ranges go first so that a null in place of a range allows nothing, rather than turning into IS
  // NULL below.
  if (spec.op == Operator::range) return range_condition(spec, value, args);
  // In SQL a comparison with NULL is never true, so null needs its own form. It has no question
  // mark and therefore adds no value to args.
  if (value.is_null()) return spec.expression + " IS NULL";
  // Each condition returned from here on holds exactly one question mark, which this one value
  // fills.
  args.push_back(value);
  switch (spec.op) {
    case Operator::like:
      return spec.expression + " LIKE ?";
    case Operator::at_most:
      return spec.expression + " <= ?";
    case Operator::at_least:
      return spec.expression + " >= ?";
    // A single value under an IN key is a plain equality. Ranges have already returned above.
    case Operator::in:
    case Operator::equal:
    case Operator::range:
      break;
  }
  return spec.expression + " = ?";
}

// Chooses the SQL form from the shape of the value and the operator. Values are appended to args
// from left to right as their marks appear in the returned text, so callers must join the pieces
// in the order they asked for them.
std::string condition(const Spec& spec, const Json& value, Json& args) {
  if (!value.is_array()) return single_condition(spec, value, args);
  if (spec.op == Operator::range) {
    // One range, or a list of ranges of which any may hold.
    if (value.empty() || !value[0].is_array()) return range_condition(spec, value, args);
    // For example, [[1, 5], [9, null]] on x gives "((x >= ? AND x < ?) OR (x >= ?))" with the
    // values 1, 5 and 9.
    std::vector<std::string> alternatives;
    for (const auto& element : value) alternatives.push_back(range_condition(spec, element, args));
    return "(" + join(alternatives, " OR ") + ")";
  }
  if (spec.op == Operator::in && value.size() > kMaxBoundList) {
    // The replace handler swaps invalid UTF-8 for a replacement character, where the default would
    // throw.
    args.push_back(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    return spec.expression + " IN (SELECT value FROM json_each(?))";
  }
  // An empty list allows nothing (an empty set of sections or keys must not
  // widen to every row).
  if (spec.op == Operator::in || value.empty()) {
    // With no elements this yields "IN ()", which SQLite accepts as false for every row, whatever
    // operator the key had.
    std::string marks;
    for (const auto& element : value) {
      marks += marks.empty() ? "?" : ", ?";
      args.push_back(element);
    }
    return spec.expression + " IN (" + marks + ")";
  }
  // Other operators test each element by itself, so a null in the list becomes IS NULL, and two
  // patterns under a LIKE key give "(x LIKE ? OR x LIKE ?)".
  std::vector<std::string> alternatives;
  for (const auto& element : value) alternatives.push_back(single_condition(spec, element, args));
  return "(" + join(alternatives, " OR ") + ")";
}

// ---- Rows of the in-memory twin -----------------------------------------------

// Text form of a value for the search; nothing for null.
std::optional<std::string> search_text(const Json& value) {
  // Null must not turn into the text "null", or a search for that word would find empty fields.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// The label of `value` under `key` when sort_keys has one, else the value.
const Json& labelled(const Json& value, std::string_view key, const Json& sort_keys) {
  const Json& labels = json::field(sort_keys, key);
  if (!labels.is_object() || value.is_null()) return value;
  // Labels are looked up by text, so the number 1 finds the label stored under "1". Without a
  // label the result refers to value itself, which must outlive it.
  const std::string raw = json::to_text(value, value.dump());
  return json::has(labels, raw) ? json::field(labels, raw) : value;
}

// Class of a value for sorts_before, which compares contents only when both classes are equal.
// Lists and maps share the last one.
int rank(const Json& value) {
  if (value.is_null()) return 0;
  if (value.is_number() || value.is_boolean()) return 1;
  if (value.is_string()) return 2;
  return 3;
}

// Nulls first, then numbers by value, then texts by their bytes, then the rest
// by their JSON text.
bool sorts_before(const Json& a, const Json& b) {
  const int ra = rank(a);
  const int rb = rank(b);
  if (ra != rb) return ra < rb;
  switch (ra) {
    case 0:
      // Two nulls count as equal; true here would break the strict ordering that std::stable_sort
      // relies on.
      return false;
    case 1:
      // Whole numbers are compared as integers because a double cannot tell all of them apart
      // above 2^53.
      if (a.is_number_integer() && b.is_number_integer()) return a.get<std::int64_t>() < b.get<std::int64_t>();
      return a.get<double>() < b.get<double>();
    case 2:
      return a.get_ref<const std::string&>() < b.get_ref<const std::string&>();
    default:
      return a.dump() < b.dump();
  }
}

}  // namespace

// ---- Table request ------------------------------------------------------------

TableRequest TableRequest::from_json(const Json& json_data, Use use) {
  if (!json_data.is_object()) bad_request("not a JSON object");
  TableRequest request;
  // Only the engine sends "draw" back, so only it demands the field. Rows in memory must instead
  // state "start" and "length", which for the engine default to 0 and no limit.
  if (use == Use::engine) {
    required(json_data, "draw");
    const auto draw = whole_number(json_data, "draw");
    if (!draw) bad_request("'draw' is not a number");
    request.draw = *draw;
  }
  request.columns = read_columns(required(json_data, "columns"));
  // The columns have to be read before this, since their number bounds the indexes in the order.
  request.order = read_order(required(json_data, "order"), request.columns.size());
  const Json& search = required(json_data, "search");
  if (!search.is_object()) bad_request("'search' is not a map");
  request.search = text_of(json::field(search, "value"), "the search value");
  if (use == Use::rows) {
    required(json_data, "start");
    required(json_data, "length");
  }
  // A negative start is raised to 0, and any negative length becomes -1 for "no limit". SQLite
  // reads a negative LIMIT the same way, so the value can be bound unchanged.
  request.start = std::max<std::int64_t>(0, whole_number(json_data, "start").value_or(0));
  request.length = whole_number(json_data, "length").value_or(-1);
  if (request.length < 0) request.length = -1;
  return request;
}

// Text that is not JSON raises the same TableRequestError as a bad field, so callers have one
// failure to handle.
TableRequest TableRequest::parse(std::string_view json_text, Use use) {
  std::string why;
  const std::optional<Json> parsed = json::parse(json_text, &why);
  if (!parsed) bad_request("the text is not JSON (" + why + ")");
  return from_json(*parsed, use);
}

// ---- Names --------------------------------------------------------------------

namespace {

// Where the alias of a selected column starts: the last " AS " outside
// parentheses and quotes, so that "CAST(x AS INTEGER) AS n" is named n; npos
// for none.
std::size_t alias_start(std::string_view spec) {
  std::size_t alias_at = std::string_view::npos;
  int depth = 0;
  char quote = 0;
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    if (quote) {
      // A doubled quote inside a text closes it and opens it again at once, so the state is right
      // afterwards.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && i + 4 <= spec.size() && iequals(spec.substr(i, 4), " AS ")) {
      // The scan goes on so that the last match wins. In "CAST(x AS INTEGER) AS n" the first " AS
      // " lies at depth 1 and is passed over, and the second is found at 18, right after the
      // closing parenthesis.
      alias_at = i;
    }
  }
  return alias_at;
}

}  // namespace

// Takes the alias if there is one, else the column without its table: "t.title" gives "title" and
// "MAX(t.started) AS latest" gives "latest".
std::string output_name(std::string_view spec) {
  const std::size_t alias_at = alias_start(spec);
  std::string_view name = trim(alias_at == std::string_view::npos ? spec : spec.substr(alias_at + 4));
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  // At least two characters are needed, so that a lone quote is not taken for both the opening and
  // the closing one.
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '`') && name.back() == name.front())
    name = name.substr(1, name.size() - 2);
  return std::string(name);
}

std::string output_expression(std::string_view spec) {
  const std::size_t alias_at = alias_start(spec);
  return std::string(trim(alias_at == std::string_view::npos ? spec : spec.substr(0, alias_at)));
}

// A quote inside the name is doubled, the SQL way of escaping it, so a"b becomes "a""b".
std::string quote_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// ---- Pages --------------------------------------------------------------------

Json table_page(const EngineResult& result, Json data) {
  return {{"recordsFiltered", result.filteredCount},
          {"recordsTotal", result.totalCount},
          {"draw", result.draw},
          {"data", std::move(data)}};
}

Json empty_table_page() { return table_page(EngineResult{}, Json::array()); }

// ---- Builders -----------------------------------------------------------------

std::string DataTables::build_grouping(const std::vector<std::string>& group_by) {
  return group_by.empty() ? "" : "GROUP BY " + join(group_by, ", ");
}

std::string DataTables::build_join(const std::vector<std::string>& join_types,
                                   const std::vector<std::string>& join_tables,
                                   const std::vector<std::pair<std::string, std::string>>& join_evals) {
  std::vector<std::string> joins;
  // The three lists run in parallel, and the shortest one decides how many joins are built.
  const std::size_t count = std::min({join_types.size(), join_tables.size(), join_evals.size()});
  for (std::size_t i = 0; i < count; ++i) {
    std::string kind;
    // The keyword is picked from fixed texts and never copied from the input. An entry of any
    // other kind is left out whole, its table included.
    if (iequals(join_types[i], "LEFT OUTER JOIN"))
      kind = "LEFT OUTER JOIN ";
    else if (iequals(join_types[i], "JOIN") || iequals(join_types[i], "INNER JOIN"))
      kind = "JOIN ";
    else
      continue;
    joins.push_back(kind + join_tables[i] + " ON " + join_evals[i].first + " = " + join_evals[i].second);
  }
  return join(joins, " ");
}

// Neighbouring keys marked OR form one group in parentheses, and a key without the mark ends it.
// "a OR": 1, "b OR": 2, "c": 3 gives "WHERE (a = ? OR b = ?) AND c = ?" with the values 1, 2 and
// 3.
SqlClause DataTables::build_custom_where(const CustomWhere& custom_where) {
  SqlClause out;
  std::vector<std::string> parts;
  std::vector<std::string> group;
  auto close_group = [&] {
    if (group.empty()) return;
    parts.push_back("(" + join(group, " OR ") + ")");
    group.clear();
  };
  for (const auto& [text, value] : custom_where) {
    const Spec spec = read_spec(text);
    std::string sql = condition(spec, value, out.args);
    if (spec.or_marked) {
      group.push_back(std::move(sql));
    } else {
      close_group();
      parts.push_back(std::move(sql));
    }
  }
  // A group at the very end is still open. Without this call its conditions would be lost while
  // their values stayed in args, and marks and values would no longer match.
  close_group();
  if (!parts.empty()) out.clause = "WHERE " + join(parts, " AND ");
  return out;
}

namespace {

// The output name that a request column refers to: the one its data names
// (any case), the one at its position when data is empty, else nothing.
std::optional<std::string> referred_name(const std::vector<std::string>& columns, const TableColumn& dt_column,
                                         std::size_t index) {
  if (dt_column.data.empty()) {
    if (index >= columns.size())
      bad_request("column " + std::to_string(index) + " is not one of the " + std::to_string(columns.size()) +
                  " selected columns");
    return columns[index];
  }
  // Returns the spelling of the select, not that of the request, so only names chosen by the
  // caller reach the SQL. A name the select lacks gives nothing, and both order and search then
  // pass over it.
  for (const auto& name : columns)
    if (iequals(name, dt_column.data)) return name;
  return std::nullopt;
}

}  // namespace

std::string DataTables::build_order(const std::vector<TableOrder>& order_param, const std::vector<std::string>& columns,
                                    const std::vector<TableColumn>& dt_columns) {
  std::vector<std::string> keys;
  for (const auto& entry : order_param) {
    // Entries from TableRequest are already checked, but this builder takes the two lists
    // separately and cannot count on them belonging together.
    if (entry.column >= dt_columns.size())
      bad_request("order column " + std::to_string(entry.column) + " is not one of the " +
                  std::to_string(dt_columns.size()) + " columns");
    if (auto name = referred_name(columns, dt_columns[entry.column], entry.column))
      keys.push_back(quote_name(*name) + " COLLATE NOCASE" + (entry.desc ? " DESC" : ""));
  }
  return keys.empty() ? "" : "ORDER BY " + join(keys, ", ");
}

SqlClause DataTables::build_where(const std::string& search_param, const std::vector<std::string>& columns,
                                  const std::vector<TableColumn>& dt_columns) {
  SqlClause out;
  // An empty search must give no clause at all: LIKE '%%' would drop the rows that are null in
  // every searched column.
  if (search_param.empty()) return out;
  std::vector<std::string> conditions;
  for (std::size_t i = 0; i < dt_columns.size(); ++i) {
    if (!dt_columns[i].searchable) continue;
    if (auto name = referred_name(columns, dt_columns[i], i)) {
      conditions.push_back(quote_name(*name) + " LIKE ?");
      // Each condition has its own question mark, so the pattern is added once per column.
      out.args.push_back("%" + search_param + "%");
    }
  }
  if (!conditions.empty()) out.clause = "WHERE (" + join(conditions, " OR ") + ")";
  return out;
}

Columns DataTables::extract_columns(const std::vector<std::string>& columns) {
  Columns out;
  out.column_string = join(columns, ", ");
  out.column_named.reserve(columns.size());
  // The names stay in the order of the select, which referred_name needs to resolve a column by
  // position.
  for (const auto& spec : columns) out.column_named.push_back(output_name(spec));
  return out;
}

// ---- The engine ---------------------------------------------------------------

DataTables::DataTables(const std::string& filename) : ssp_db_(std::make_unique<MonitorDatabase>(filename)) {}

// The unique_ptr can destroy the database object only where its full type is known, as it is here.
DataTables::~DataTables() = default;

std::optional<EngineResult> DataTables::ssp_query(const SspQuery& query, const Json& kwargs) {
  if (query.table_name.empty()) {
    logger::error("Kestrune DataTables :: No table name received.");
    return std::nullopt;
  }
  const Json& json_data = json::field(kwargs, "json_data");
  if (json_data.is_null() || json_data == "") {
    logger::error(
        "Kestrune DataTables :: Parameters for Datatables must be sent as a serialised json object named json_data.");
    return std::nullopt;
  }
  const TableRequest request = json_data.is_string() ? TableRequest::parse(json_data.get_ref<const std::string&>())
                                                     : TableRequest::from_json(json_data);

  const Columns columns = extract_columns(query.columns);
  const SqlClause filters = build_custom_where(query.custom_where);
  std::string order = build_order(request.order, columns.column_named, request.columns);
  // The tie-break keys follow the user's keys, so they decide only between rows that are otherwise
  // equal. Without a fixed order among those, SQLite could show a row on two pages or on none.
  // Their names must be output names, like the other keys.
  for (const auto& [name, desc] : query.tie_break)
    order += (order.empty() ? "ORDER BY " : ", ") + quote_name(name) + (desc ? " DESC" : "");
  const SqlClause search = build_where(request.search, columns.column_named, request.columns);

  std::string inner;
  Json filter_args;
  // A ready-made main query replaces the select, joins, filters and grouping together, and its own
  // values replace those of the filters. query.columns must still name its output columns, because
  // order and search are resolved against them.
  if (query.main_query) {
    inner = query.main_query->clause;
    filter_args = query.main_query->args;
  } else {
    inner = "SELECT " + columns.column_string + " FROM " + query.table_name +
            spaced(build_join(query.join_types, query.join_tables, query.join_evals)) + spaced(filters.clause) +
            spaced(build_grouping(query.group_by));
    filter_args = filters.args;
  }
  // A plain UNION also removes duplicate rows, and both selects need the same number of columns.
  // Its values come after those of the main select and before those of the search, as in the text.
  if (!query.table_name_union.empty()) {
    const SqlClause union_filters = build_custom_where(query.custom_where_union);
    inner += " UNION SELECT " + extract_columns(query.columns_union).column_string + " FROM " + query.table_name_union +
             spaced(union_filters.clause) + spaced(build_grouping(query.group_by_union));
    append_args(filter_args, union_filters.args);
  }
  append_args(filter_args, search.args);
  // Searching outside the subquery lets the search use aliases and grouped values, and covers both
  // halves of a union.
  const std::string rows_of = " FROM (" + inner + ") AS dt_rows" + spaced(search.clause);

  auto count_filtered = [&] {
    return json::integer(ssp_db_->select_single("SELECT COUNT(*) AS filtered_count" + rows_of, filter_args),
                         "filtered_count");
  };

  EngineResult out;
  out.draw = request.draw;
  // The caller's own count query does not contain the search clause, so it holds only while
  // nothing is searched for.
  const bool own_count = !query.filtered_count_query.empty() && request.search.empty();
  // The flag is read once, so that the query text and the reading of its rows agree even if it
  // changes meanwhile.
  const bool window = !own_count && WINDOW_FUNCTIONS_SUPPORTED.load();
  if (own_count)
    out.filteredCount =
        json::integer(ssp_db_->select_single(query.filtered_count_query, query.filtered_count_args), "filtered_count");
  else if (!window)
    out.filteredCount = count_filtered();

  // A copy, because count_filtered may still run after the page with the filter values alone.
  // Length goes before start to match LIMIT ? OFFSET ?.
  Json page_args = filter_args;
  page_args.push_back(request.length);
  page_args.push_back(request.start);
  // The window count is taken before LIMIT applies, so each row of the page carries the number of
  // all matching rows.
  const std::string page_query = "SELECT *" +
                                 (window ? ", COUNT(*) OVER () AS " + quote_name(kWindowColumn) : std::string()) +
                                 rows_of + spaced(order) + " LIMIT ? OFFSET ?";

  // Rows are built straight from the statement: the window count is read off
  // the first row and never enters a row map, and rows of nulls only are left
  // out.
  std::optional<std::int64_t> window_count;
  bool first_row = true;
  int value_columns = 0;
  bool unique_names = true;
  // get_ref throws unless the result already holds an array, so EngineResult has to start out with
  // one.
  auto& rows = out.result.get_ref<Json::array_t&>();
  ssp_db_->stream(page_query, page_args, [&](const database::RowView& row) {
    if (first_row) {
      first_row = false;
      // The count is the last column. Of 4 columns, 0 to 2 are values and 3 is the count.
      value_columns = window ? row.size() - 1 : row.size();
      std::vector<std::string> names;
      for (int i = 0; i < value_columns; ++i) names.push_back(row.name(i));
      // Sorting puts equal names side by side, so one check on the first row settles for the whole
      // page whether a name occurs twice.
      std::sort(names.begin(), names.end());
      unique_names = std::adjacent_find(names.begin(), names.end()) == names.end();
      if (window) window_count = row.integer(value_columns);
    }
    bool any_value = false;
    Json map = Json::object();
    auto& fields = map.get_ref<Json::object_t&>();
    fields.reserve(static_cast<std::size_t>(value_columns));
    for (int i = 0; i < value_columns; ++i) {
      Json value = row.value(i);
      any_value = any_value || !value.is_null();
      // Appending skips the search for an existing key, which is correct only when all names
      // differ. With repeated names the assignment below lets the last column win.
      if (unique_names)
        fields.emplace_back(row.name(i), std::move(value));
      else
        map[row.name(i)] = std::move(value);
    }
    // An aggregate such as MAX without grouping yields one row of null over an empty table, and
    // such a row is not shown.
    if (any_value) rows.push_back(std::move(map));
  });

  // When start is 0 and some rows were asked for, an empty page proves that nothing matched, so 0
  // needs no second query. With 40 rows and a start of 100 the page is empty too, but the count
  // must still come out as 40.
  if (window) {
    // An empty page says nothing of the count when it was past the rows or
    // asked for none (a caller that wants only the counts).
    if (window_count)
      out.filteredCount = *window_count;
    else if (request.start > 0 || request.length == 0)
      out.filteredCount = count_filtered();
    else
      out.filteredCount = 0;
  }
  // The total covers the main table alone, without joins, filters, union or search. A caller whose
  // total differs, or who already knows it, passes total_count and saves this query.
  out.totalCount =
      query.total_count
          ? *query.total_count
          : json::integer(ssp_db_->select_single("SELECT COUNT(*) AS total_count FROM " + query.table_name),
                          "total_count");
  return out;
}

// ---- In-memory twin -----------------------------------------------------------

Json sort_helper(const Json& k, std::string_view sort_key, const Json& sort_keys) {
  // The label stands in before sorting, so the order follows what labelled gives rather than the
  // raw value. Texts ignore case, while numbers stay numbers and 9 comes before 10.
  const Json& value = labelled(json::field(k, sort_key), sort_key, sort_keys);
  if (value.is_string()) return lower(value.get_ref<const std::string&>());
  return value;
}

ProcessedRows process_datatable_rows(const Json& rows, const Json& json_data, std::string_view default_sort,
                                     const std::vector<std::string>& search_cols, const Json& sort_keys) {
  const TableRequest request = TableRequest::from_json(json_data, TableRequest::Use::rows);
  ProcessedRows out;
  // The request is checked before this, so a malformed one throws even when there are no rows to
  // show.
  if (!rows.is_array()) return out;
  out.total_count = static_cast<std::int64_t>(rows.size());

  const std::string needle = lower(request.search);
  std::vector<std::string> searched;
  for (const auto& column : request.columns)
    if (column.searchable) searched.push_back(column.data);
  // The extra columns are searched whether or not the request lists them.
  searched.insert(searched.end(), search_cols.begin(), search_cols.end());

  // Pointers into rows spare copying while sorting, so rows must stay unchanged until the page is
  // built.
  std::vector<const Json*> matches;
  for (const auto& row : rows) {
    bool match = needle.empty();
    for (std::size_t i = 0; !match && i < searched.size(); ++i) {
      // The search sees the label instead of the raw value: with the label "Paused" for 1, "pau"
      // finds the row and "1" does not.
      const auto text = search_text(labelled(json::field(row, searched[i]), searched[i], sort_keys));
      match = text && lower(*text).find(needle) != std::string::npos;
    }
    if (match) matches.push_back(&row);
  }
  out.filtered_count = static_cast<std::int64_t>(matches.size());

  // The default sort first, then the order keys from the least significant.
  auto default_value = [&](const Json* row) -> Json {
    // The default sort compares lowercase text without labels, so here 10 comes before 9, unlike
    // in sort_helper. Nulls stay null and come first.
    const auto text = search_text(json::field(*row, default_sort));
    return text ? Json(lower(*text)) : Json();
  };
  auto sort_by = [&](auto&& key_of, bool desc) {
    std::vector<std::pair<Json, const Json*>> keyed;
    keyed.reserve(matches.size());
    // Each key is worked out once per row here, not again in every comparison.
    for (const Json* row : matches) keyed.emplace_back(key_of(row), row);
    std::stable_sort(keyed.begin(), keyed.end(), [desc](const auto& a, const auto& b) {
      // Descending swaps the two sides instead of reversing the result, so rows with equal keys
      // keep the order of the earlier passes.
      return desc ? sorts_before(b.first, a.first) : sorts_before(a.first, b.first);
    });
    for (std::size_t i = 0; i < keyed.size(); ++i) matches[i] = keyed[i].second;
  };
  sort_by(default_value, false);
  // For an order of title, then year, the pass by year runs first and the pass by title last.
  // Since the sort is stable, rows with the same title remain ordered by year.
  for (auto entry = request.order.rbegin(); entry != request.order.rend(); ++entry) {
    const std::string& key = request.columns[entry->column].data;
    sort_by([&](const Json* row) { return sort_helper(*row, key, sort_keys); }, entry->desc);
  }

  // A start past the last match is cut to the end and gives an empty page. With 40 matches, start
  // 30 and length 25, begin is 30 and end is the smaller of 40 and 55, so 10 rows are copied.
  const auto begin = std::min<std::size_t>(static_cast<std::size_t>(request.start), matches.size());
  const auto end = request.length < 0
                       ? matches.size()
                       : std::min<std::size_t>(matches.size(), begin + static_cast<std::size_t>(request.length));
  auto& page = out.results.get_ref<Json::array_t&>();
  for (std::size_t i = begin; i < end; ++i) page.push_back(*matches[i]);
  return out;
}

}  // namespace vornix::datatables
