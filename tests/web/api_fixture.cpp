/*
 * Drives the API dispatcher without a socket, on a configuration and log folder that are rebuilt
 * for each test. SetUp must come first, since call dereferences the route table that use_commands
 * builds. That table holds one row, whose callback reads the command table through the fixture, so
 * both the fixture and the table passed in must outlive the requests.
 */
#include "web/api_fixture.h"

#include <filesystem>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/web/webform.h"

namespace vornix::test {

void ApiTest::SetUp() {
  CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
  CONFIG->set_setting("API_KEY", kApiKey);
  CONFIG->set_setting("LOG_DIR", tmp.file("logs"));
  std::filesystem::create_directories(tmp.file("logs"));
  ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
  use_commands(web::api2::commands());
}

void ApiTest::TearDown() {
  web::api2::set_companion_hooks({});
  logger::initLogger(false, "", false);
  CONFIG.reset();
}

void ApiTest::use_commands(const web::api2::CommandTable& table) {
  commands = &table;
  std::vector<web::Route> rows;
  rows.push_back(web::api2::api_route([this]() -> const web::api2::CommandTable& { return *commands; }));
  routes = std::make_unique<web::RouteTable>(std::move(rows));
}

web::Response ApiTest::call(const std::string& query, web::Headers headers, const std::string& method,
                            const std::string& path) {
  web::Request request;
  request.method = method;
  request.path = path;
  request.segments = helpers::split_string(path, "/");
  request.query = query;
  request.headers = std::move(headers);
  // A query that does not parse marks the test as failed, but the request is still dispatched.
  if (!web::form::parse_urlencoded(query, request.params)) ADD_FAILURE() << "bad query " << query;
  return web::dispatch(*routes, request, {});
}

web::Response ApiTest::call_with_key(const std::string& query) {
  // "cmd=x" becomes "cmd=x&apikey=...", while an empty query gets no leading "&".
  return call(query + (query.empty() ? "" : "&") + "apikey=" + kApiKey);
}

Json ApiTest::response_of(const web::Response& res) {
  // With exceptions off, a body that is not JSON yields a discarded value.
  const Json body = Json::parse(res.body, nullptr, false);
  if (body.is_discarded() || !body.contains("response")) {
    ADD_FAILURE() << "no envelope: " << res.body;
    return Json::object();
  }
  return body["response"];
}

std::string ApiTest::api_log() const { return read_file(tmp.file("logs/kestrune_api.log")); }

}  // namespace vornix::test
