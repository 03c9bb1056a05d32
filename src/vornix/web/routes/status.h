// The two public health answers, `status` and `server_status`, and the one
// database integrity check that `status` runs on request.
//
// Thread safety: one integrity check runs at a time; callers that arrive
// while it runs share its answer.
#pragma once

#include <functional>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/web/webserve.h"

namespace vornix::web::routes {

// The status and server_status rows.
std::vector<Route> status_routes();

// The check the database status runs: database::integrity_check by default,
// restored by nullptr (tests put a slow or counting one here).
void set_integrity_check(std::function<Json()> check);

// The integrity check's row map, run once at a time: a caller arriving while
// a check runs waits for it and gets its answer. {} when it could not run.
Json shared_integrity_check();

}  // namespace vornix::web::routes
