// Start-up overrides of the outside-service table, and the guard that keeps
// test binaries off the network.
#include "vornix/core/service_urls.h"

#include <gtest/gtest.h>

#include <variant>

#include "fakes/offline_services.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/main_log.h"
#include "support/temp_dir.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;

// Checks the table of outside-service base addresses at three depths: its names and defaults, the
// start-up step that reads overrides from the environment, and the running program. The table is
// shared by the whole process, so the tests that change it here call reset() when done, and the
// override cases also call it before each round. The last test gives its overrides to a child
// process and reads the result from that child's output, which leaves this process's table as it
// was.
TEST(ServiceUrlsTest, NamesOfTheOverrideVariables) {
  EXPECT_EQ(service_urls::environment_name(Service::account), "KESTRUNE_URL_ACCOUNT");
  EXPECT_EQ(service_urls::environment_name(Service::plex_metadata), "KESTRUNE_URL_PLEX_METADATA");
  EXPECT_EQ(service_urls::environment_name(Service::pms_local), "KESTRUNE_URL_PMS_LOCAL");
  EXPECT_EQ(service_urls::base(Service::pms_local), "http://127.0.0.1:32400");
}

TEST(ServiceUrlsTest, EnvironmentOverridesAreCheckedAndLogged) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* base;
    const char* level;
    const char* line;  // expected in the log; nullptr: no line about the entry
  };
  const Case cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9", "INFO",
       "Service address account set to http://127.0.0.1:9 from the environment."},
      {"https://127.0.0.1:9/", "https://127.0.0.1:9", "INFO",
       "Service address account set to https://127.0.0.1:9 from the environment."},
      {"ftp://x", "https://plex.tv", "WARNING",
       "Ignoring KESTRUNE_URL_ACCOUNT: 'ftp://x' is not an http or https address with a host."},
      {"http://", "https://plex.tv", "WARNING",
       "Ignoring KESTRUNE_URL_ACCOUNT: 'http://' is not an http or https address with a host."},
      {nullptr, "https://plex.tv", nullptr, nullptr},
  };
  // Each round gets a fresh folder, table and log, so the expected count of 1 covers that round's
  // line alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    test::TempDir tmp;
    service_urls::reset();
    test::MainLog log(tmp.file("logs"));
    {
      // The optional leaves the variable untouched for the unset case. Its scope closes before
      // base() is read, so the checks see what apply_environment stored, not a variable still in
      // force.
      std::optional<test::EnvVar> env;
      if (c.value) env.emplace("KESTRUNE_URL_ACCOUNT", c.value);
      service_urls::apply_environment();
    }
    EXPECT_EQ(service_urls::base(Service::account), c.base);
    if (c.line) {
      EXPECT_EQ(log.count(c.level, c.line), 1) << log.text();
    } else {
      EXPECT_EQ(log.text().find("account"), std::string::npos) << log.text();
    }
    // Only the entry named changes.
    EXPECT_EQ(service_urls::base(Service::plex_metadata), "https://metadata.provider.plex.tv");
  }
  service_urls::reset();
}

TEST(ServiceUrlsTest, ClosedPortGuardCoversEveryEntry) {
  test::point_services_at_closed_port();
  for (Service service : service_urls::all()) {
    SCOPED_TRACE(std::string(service_urls::name(service)));
    // rfind with position 0 is a prefix test: it gives 0 on a match at the start and npos
    // otherwise.
    EXPECT_EQ(service_urls::base(service).rfind("http://127.0.0.1:", 0), 0u) << service_urls::base(service);
  }
  HttpRequest request;
  request.url = service_urls::base(Service::account) + "/api/v2/ping";
  auto result = http_transport::perform(request);
  // ASSERT rather than EXPECT, because std::get on the next line throws if the variant holds a
  // response.
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).kind, TransportErrorKind::connect);
  service_urls::reset();
}

TEST(ServiceUrlsTest, BuiltProgramLogsItsOverrides) {
  test::TempDir tmp;
  const auto out = tmp.file("stdout.txt");
  test::ChildProcess child(
      KESTRUNE_BIN, {"--datadir", tmp.file("data"), "--nolaunch"}, out, tmp.file("stderr.txt"),
      {{"KESTRUNE_URL_ACCOUNT", "http://127.0.0.1:9"}, {"KESTRUNE_URL_PMS_LOCAL", "http://[::1]:32400"}});
  EXPECT_TRUE(test::wait_for_text(out, "Service address account set to http://127.0.0.1:9 from the environment.", 30s))
      << test::read_file(out);
  // The first wait covers the program's start; by now it is running, so a short limit is enough.
  EXPECT_TRUE(test::wait_for_text(out, "Service address pms_local set to http://[::1]:32400 from the environment.", 5s))
      << test::read_file(out);
  child.send(SIGTERM);
  EXPECT_EQ(child.wait_exit(10s), 0);
}

}  // namespace
}  // namespace vornix
