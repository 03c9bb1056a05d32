/*
 * Joins the rows of the listed route families into one table, in list order. A new family has to
 * be added to that list to appear here; its rows are moved out of the returned vector.
 */
#include "vornix/web/routes/routes.h"

#include "vornix/web/routes/newsletters.h"
#include "vornix/web/webauth.h"

namespace vornix::web::routes {

std::vector<Route> all() {
  std::vector<Route> out;
  for (auto family :
       {quote_routes, api_routes, webauth::auth_routes, settings_routes, home_routes, graph_routes, getter_routes,
        library_routes, user_routes, history_routes, item_routes, image_routes, file_routes, export_routes,
        status_routes, state_routes, log_routes, notifier_routes, newsletter_routes}) {
    auto rows = family();
    out.insert(out.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  }
  return out;
}

}  // namespace vornix::web::routes
