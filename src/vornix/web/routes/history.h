// The history page's filter builder and table request checks, kept apart
// from the route rows so that tests can reach them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/data/datatables.h"

namespace vornix::web::routes {

// The rating keys of the children of a collection or playlist.
using ChildKeys =
    std::function<std::vector<std::int64_t>(const std::string& rating_key, const std::string& media_type)>;

// The filter list of the history table for the request values `kwargs`, in
// the order user, item, parent, grandparent, start date, before, after,
// reference id, section, media type, transcode decision, guid. Column specs
// are our own; every value is bound. `children` is asked only for a
// collection or playlist. Throws HttpError(400) for an id that is not all
// digits or a date that is not "YYYY-MM-DD".
datatables::CustomWhere history_filters(const Json& kwargs, const ChildKeys& children);

// The rating keys that the media server lists as children of a collection
// or playlist (empty when it cannot be read).
std::vector<std::int64_t> media_server_child_keys(const std::string& rating_key, const std::string& media_type);

// The table request text of a history call: `json_data` when given, else the
// one built from the API table values. Throws HttpError(400) for a request
// that cannot be read, orders by a column the history table lacks, or has a
// `start` or `length` that is no whole number of 64 bits, a `start` below 0
// or a `length` below -1.
std::string history_table_request(Json kwargs);

// The history page answered to a viewer who may not see it.
Json empty_history_page();

}  // namespace vornix::web::routes
