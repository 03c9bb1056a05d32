/*
 * Offers the API's route, built by api2, as a one-element route list.
 */
#include "vornix/web/api2.h"
#include "vornix/web/routes/routes.h"

namespace vornix::web::routes {

std::vector<Route> api_routes() { return {api2::api_route()}; }

}  // namespace vornix::web::routes
