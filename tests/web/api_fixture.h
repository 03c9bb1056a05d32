// The HTTP API without a server: a configuration with a valid key, the logs
// in a temporary folder, and calls of api/v2 through the dispatcher with a
// route table whose `api` row serves the test's own command table.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vornix/web/api2.h"
#include "vornix/web/webserve.h"

namespace vornix::test {

inline constexpr const char* kApiKey = "0123456789abcdef0123456789abcdef";

class ApiTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serves `table` under the `api` row from now on.
  void use_commands(const web::api2::CommandTable& table);

  // A request to `path` below the web root ("api/v2") with the query text.
  web::Response call(const std::string& query, web::Headers headers = {}, const std::string& method = "GET",
                     const std::string& path = "api/v2");
  // The same with the key appended as `apikey`.
  web::Response call_with_key(const std::string& query);
  // The "response" member of a JSON answer.
  static Json response_of(const web::Response& res);

  std::string api_log() const;

  const web::api2::CommandTable* commands = nullptr;
  std::unique_ptr<web::RouteTable> routes;
};

}  // namespace vornix::test
