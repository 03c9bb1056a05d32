// The rows of the route table, one function per family of routes. `all`
// lists every family explicitly (no self-registration: the linker would
// drop rows that nothing references).
#pragma once

#include <vector>

#include "vornix/web/webserve.h"

namespace vornix::web::routes {

// random_tolvane_quotes (API command "tolvane").
std::vector<Route> quote_routes();
// api: the HTTP API endpoint.
std::vector<Route> api_routes();
// The libraries pages, tables, records and actions.
std::vector<Route> library_routes();
// The users pages, tables, records, logins and actions.
std::vector<Route> user_routes();

// Every route of the web interface.
std::vector<Route> all();

}  // namespace vornix::web::routes
