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
// The home page, its fragments, date formats, stream termination, XML shortcut.
std::vector<Route> home_routes();
// The graphs page, its user names, the twelve charts and the history dialog.
std::vector<Route> graph_routes();
// The JSON getters of media server, account service and install data.
std::vector<Route> getter_routes();

// The settings page and save, the first-run wizard (index, welcome,
// save_pms_token, discover) and the media server set-up routes.
std::vector<Route> settings_routes();
// The libraries pages, tables, records and actions.
std::vector<Route> library_routes();
// The users pages, tables, records, logins and actions.
std::vector<Route> user_routes();
// history, get_history, get_stream_data(_api), get_ip_address_details,
// delete_history_rows.
std::vector<Route> history_routes();
// info and its fragments, the item statistics, search, the manual
// recently-added notice and the fix-match routes.
std::vector<Route> item_routes();

// pms_image_proxy and the public image route (routes/images.h).
std::vector<Route> image_routes();
// The import dialogs, file browser, downloads, cache deletions and support
// page (routes/files.h).
std::vector<Route> file_routes();
// The exports table, export dialog, export start, view, download and
// deletion, and the field documentation.
std::vector<Route> export_routes();
// status and server_status (routes/status.h).
std::vector<Route> status_routes();
// The update check, change log, state-change pages and maintenance actions
// (routes/state.h).
std::vector<Route> state_routes();

// The logs page with its viewer, log tables and clearing, the debug switch,
// the script-error receiver, and the synced-items page (routes/logs.h).
std::vector<Route> log_routes();

// The notification agents tab: notifier list, dialog, preview, save, test
// send and the agent actions (routes/notifiers.cpp).
std::vector<Route> notifier_routes();

// Every route of the web interface.
std::vector<Route> all();

}  // namespace vornix::web::routes
