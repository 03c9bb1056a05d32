// What the library and user routes share: reading identifiers and flags out
// of a call, and turning a call's table arguments (the browser's json_data
// or the HTTP API's order, paging and search values) into the one table
// request the data layer reads.
//
// Bad input never reaches the data layer: every function here raises
// HttpError(400) naming the value instead, so nothing is read or changed.
//
// Thread safety: pure functions of their arguments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/data/datatables.h"
#include "vornix/web/webserve.h"

namespace vornix::web::routes {

// The identifier `name` of the call (a user, section, item or row id):
// nothing when absent or empty; HttpError(400) when it is not all digits.
std::optional<std::string> id_arg(const Call& call, std::string_view name);

// The comma-separated row ids of `name`: nothing when absent or empty;
// HttpError(400) when any part is not all digits ("4,x" included).
std::optional<std::string> row_ids_arg(const Call& call, std::string_view name = "row_ids");

// The argument as text, "" when absent.
std::string text_arg(const Call& call, std::string_view name);

// A flag read by the true-text rule with the absent value kept (nothing).
std::optional<bool> flag_arg(const Call& call, std::string_view name);

// One table route's request shape.
struct TableShape {
  // The columns the HTTP API's builder offers, and its default order.
  std::vector<datatables::TableColumn> columns;
  std::string default_order;
  // Every output name the table has: a request may order only by these (or
  // by a column without a name, which orders by position).
  std::vector<std::string> known;
  // What the reader behind the route insists on.
  datatables::TableRequest::Use use = datatables::TableRequest::Use::engine;
  // The media info table reads an order column "title" as "sort_title".
  bool title_is_sort_title = false;
};

// The call's named arguments with "json_data" holding a table request the
// data layer can read: the given json_data when it is one, else the request
// the HTTP API's builder makes of order_column, order_dir, start, length and
// search. HttpError(400) for json_data that is no table request or orders by
// a column the table lacks, and for a start or length that is no whole
// number within 64 bits, a start below 0 or a length below -1.
Json table_kwargs(const Call& call, const TableShape& shape);

// The answer of a table route when the data layer gave nothing: status 500
// with {"result": "error", "message": message}.
Response table_failure(const std::string& message);

// False for null, "", false, [] and {}: what the routes call an empty result.
bool has_data(const Json& value);

// {"result": result, "message": message}.
Json action_result(bool success, const std::string& success_message, const std::string& error_message);

// The web root, where a guest is sent who asks for what is not his.
[[noreturn]] void redirect_to_root();

}  // namespace vornix::web::routes
