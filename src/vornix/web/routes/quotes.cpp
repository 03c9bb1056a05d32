/*
 * Builds the single route row that answers with a random film quote, limited to admins and also
 * reachable as an HTTP API command with its own help text.
 */
#include "vornix/web/api2.h"
#include "vornix/web/routes/routes.h"

namespace vornix::web::routes {

std::vector<Route> quote_routes() {
  Route quote;
  quote.name = "random_tolvane_quotes";
  quote.handler = [](const Call&) -> Reply { return Json(random_film_quote()); };
  quote.access = Access::admin;
  quote.api_names = {"tolvane"};
  quote.api_help = api2::help_text("Tell them Tolvane sent you. They'll know what it means.", {}, {},
                                   "string:     One of Tolvane's film quotes");
  return {std::move(quote)};
}

}  // namespace vornix::web::routes
