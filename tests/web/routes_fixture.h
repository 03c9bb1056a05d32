// The home, graph and getter routes through the dispatcher, standing on the
// data layer's test bed: the fake media server and account service, the
// data layer's hooks, a theme of fixture templates that print the values
// they receive, and requests under an administrator's, a guest's or no
// login (the HTTP API with its key).
#pragma once

#include <optional>
#include <string>

#include "data/data_test_bed.h"
#include "fakes/plex_fakes.h"
#include "vornix/core/viewer.h"
#include "vornix/web/webserve.h"

namespace vornix::test {

class RoutesTest : public DataTestBed {
 protected:
  static constexpr const char* kKey = "fedcba9876543210fedcba9876543210";

  void SetUp() override;
  void TearDown() override;

  // GET (or `method`) of a route of the web interface with the query text,
  // as the administrator or under `login`.
  web::Response call(const std::string& route, const std::string& query = "",
                     const std::optional<viewer::Login>& login = std::nullopt, const std::string& method = "GET");
  web::Response as_guest(const std::string& route, const std::string& query = "") {
    return call(route, query, guest_login());
  }
  // The HTTP API command `cmd` with the query text and the key: the envelope's
  // "response" member and the status.
  std::pair<int, Json> api(const std::string& cmd, const std::string& query = "");
  // The body of a JSON answer.
  static Json body_of(const web::Response& res);

  // Requests both fakes received since the set-up (or the last clear).
  std::size_t fake_requests() const { return pms.request_count() + account.request_count(); }
  void clear_fake_requests() {
    pms.clear_requests();
    account.clear_requests();
  }

  FakeMediaServer pms;
  FakeAccountService account;
};

}  // namespace vornix::test
