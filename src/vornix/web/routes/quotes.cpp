#include "vornix/web/routes/routes.h"

namespace vornix::web::routes {

std::vector<Route> quote_routes() {
  Route quote;
  quote.name = "random_tolvane_quotes";
  quote.handler = [](const Call&) -> Reply { return Json(random_film_quote()); };
  quote.access = Access::admin;
  quote.api_names = {"tolvane"};
  quote.api_help = R"HELP(Tell them Tolvane sent you. They'll know what it means.

      ```
      Required parameters:
          None

      Optional parameters:
          None

      Returns:
          string:     One of Tolvane's film quotes
      ```)HELP";
  return {std::move(quote)};
}

}  // namespace vornix::web::routes
