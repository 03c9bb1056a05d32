/*
 * Builds a small installation around the fake servers for each test and sends requests to the
 * dispatcher in-process. SetUp writes the fakes' addresses to the settings and copies the fixture
 * templates into a temporary program folder. Much of this state is global, so TearDown has to undo
 * it before the next test. call builds and dispatches a request, and api wraps it for API
 * commands.
 */
#include "web/routes_fixture.h"

#include <filesystem>

#include "fakes/offline_services.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/services.h"
#include "vornix/pms/services.h"
#include "vornix/web/routes/sources.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"

namespace fs = std::filesystem;

namespace vornix::test {

void RoutesTest::SetUp() {
  DataTestBed::SetUp();
  // Must come before set_base: every service is first pointed at a closed port, then the account
  // service alone at its fake. The other order would overwrite the fake's address.
  point_services_at_closed_port();
  service_urls::set_base(Service::account, account.url());
  const Json settings = {
      {"PMS_URL", pms.url()}, {"PMS_TOKEN", kOwnerToken}, {"PMS_IDENTIFIER", kMachineIdentifier}, {"API_KEY", kKey}};
  for (const auto& [k, v] : settings.items()) CONFIG->set_setting(k, v);
  data::install_hooks();
  PROG_DIR = tmp.str();
  const fs::path theme = fs::path(tmp.str()) / "data" / "interfaces" / "default";
  fs::create_directories(theme);
  for (const auto& entry : fs::directory_iterator(fixture_dir() + "/templates"))
    fs::copy_file(entry.path(), theme / entry.path().filename(), fs::copy_options::overwrite_existing);
  // Comes after the copy and the new PROG_DIR, so templates are looked up afresh in this test's
  // folder.
  web::reset_templates();
  pms.clear_requests();
  account.clear_requests();
}

void RoutesTest::TearDown() {
  web::routes::sources() = {};
  pms::hooks() = {};
  web::reset_templates();
  PROG_DIR.clear();
  // The fake account service is a member and goes away with the fixture, so its address must not
  // stay behind.
  point_services_at_closed_port();
  DataTestBed::TearDown();
}

web::Response RoutesTest::call(const std::string& route, const std::string& query,
                               const std::optional<viewer::Login>& login, const std::string& method) {
  web::Request request;
  request.method = method;
  request.path = route;
  request.segments = helpers::split_string(route, "/");
  request.query = query;
  // Records a failure but still dispatches, with whatever was parsed.
  if (!web::form::parse_urlencoded(query, request.params)) ADD_FAILURE() << "bad query " << query;
  web::RequestContext context;
  // Without a login the context keeps its default; an absent user_id or user becomes a JSON null.
  if (login)
    context.login = {{"user_id", login->user_id ? Json(*login->user_id) : Json()},
                     {"user", login->user ? Json(*login->user) : Json()},
                     {"user_group", login->user_group}};
  web::RequestScope scope(context);
  return web::dispatch(web::web_interface(), request, {});
}

std::pair<int, Json> RoutesTest::api(const std::string& cmd, const std::string& query) {
  const auto res = call("api/v2", "cmd=" + cmd + "&apikey=" + kKey + (query.empty() ? "" : "&" + query));
  const Json body = body_of(res);
  return {res.status, json::field(body, "response")};
}

Json RoutesTest::body_of(const web::Response& res) {
  // Parsing without exceptions turns bad text into a discarded value, reported here and still
  // returned.
  Json body = Json::parse(res.body, nullptr, false);
  if (body.is_discarded()) ADD_FAILURE() << "no JSON: " << res.body;
  return body;
}

}  // namespace vornix::test
