/*
 * Rewrites the base address of every listed service to one shared loopback URL.
 */
#include "fakes/offline_services.h"

#include <string>

#include "fakes/http_fake.h"
#include "vornix/core/service_urls.h"

namespace vornix::test {

// Overwrites bases set earlier, so point a service at its fake only after this call.
void point_services_at_closed_port() {
  const std::string address = "http://127.0.0.1:" + std::to_string(closed_port());
  for (Service service : service_urls::all()) service_urls::set_base(service, address);
}

}  // namespace vornix::test
