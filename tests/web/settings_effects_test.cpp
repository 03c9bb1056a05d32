// Each real effect of the settings save, once, against the fakes: the usage
// event, the server values, connect and reconnect of the websocket, the
// schedule rebuild, the certificate and the two refresh threads.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "fakes/offline_services.h"
#include "fakes/plex_fakes.h"
#include "fakes/websocket_front.h"
#include "support/temp_dir.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/analytics.h"
#include "vornix/core/config.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/logger.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"
#include "vornix/web/routes/settings.h"
#include "vornix/web/webcontext.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
namespace settings = web::settings;
using namespace std::chrono_literals;

// Polls every 10 ms until the predicate holds. The check after the loop catches a condition that
// came true during the last sleep, so a slow machine does not fail for one missed round.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// Runs the default save hooks against local fakes. Most of the state they touch is global, so
// SetUp builds it and TearDown takes it down again for the next test.
class SaveEffectsTest : public TempDirTest {
 protected:
  void SetUp() override {
    DATA_DIR = tmp.str();
    DB_FILE = tmp.file("kestrune.db");
    CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
    fs::create_directories(tmp.file("logs"));
    ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
    database::dbcheck(DB_FILE);
    point_services_at_closed_port();
    // Must follow point_services_at_closed_port(), which moves the account service to the closed
    // port as well.
    service_urls::set_base(Service::account, account.url());
    CONFIG->set_setting("PMS_IP", "127.0.0.1");
    CONFIG->set_setting("PMS_PORT", pms.port());
    CONFIG->set_setting("PMS_URL", pms.url());
    CONFIG->set_setting("PMS_TOKEN", kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", kMachineIdentifier);
    CONFIG->set_setting("PMS_UUID", "effects-uuid");
    CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
    CONFIG->set_setting("WEBSOCKET_CONNECTION_TIMEOUT", 0);
    account.on("GET", "/api/resources", xml_response(fixture("account.resources.default.xml")));
    account.on("GET", "/api/v2/ping", FakeResponse{200, "<pong>true</pong>", "text/xml"});
    pms.set_sessions({});
    users::reset_refresh_limits();
    WS_CONNECTED = false;
    hooks = settings::default_save_hooks();
  }
  void TearDown() override {
    // Background work is stopped or waited for first, while CONFIG, DB_FILE and the logger still
    // exist for it. The waits use EXPECT, so a timeout is reported and the rest of the clean-up
    // still runs.
    web_socket::shutdown();
    EXPECT_TRUE(web_socket::wait_threads_ended(20s));
    EXPECT_TRUE(settings::wait_for_refreshes(20s));
    EXPECT_TRUE(analytics::wait_for_events(10s));
    activity::stop_activity_scheduler();
    {
      std::lock_guard g(SCHED_LOCK);
      SCHED.reset();
    }
    WS_CONNECTED = false;
    PLEX_SERVER_UP = ServerUp::unknown;
    point_services_at_closed_port();
    logger::initLogger(false, "", false);
    CONFIG.reset();
    DB_FILE.clear();
    DATA_DIR.clear();
  }

  FakeMediaServer pms;
  FakeAccountService account;
  settings::SaveHooks hooks;
};

TEST_F(SaveEffectsTest, InstallEventReachesTheAnalyticsService) {
  HttpFake collector;
  collector.on("POST", "/mp/collect", FakeResponse{204, ""});
  service_urls::set_base(Service::analytics, collector.url());
  CONFIG->set_setting("SYSTEM_ANALYTICS", 1);
  CONFIG->set_setting("ANALYTICS_API_SECRET", "analytics-secret");
  CONFIG->set_setting("ANALYTICS_MEASUREMENT_ID", "G-TEST");
  hooks.send_install_event();
  // The event is not sent within the hook call itself, so the collector may only be read after
  // this wait.
  ASSERT_TRUE(analytics::wait_for_events(20s));
  bool install = false;
  // More than one request may arrive, so each body is searched and one hit is enough.
  for (const auto& r : collector.requests()) install = install || r.body.find("\"install\"") != std::string::npos;
  EXPECT_TRUE(install);
}

TEST_F(SaveEffectsTest, ServerValuesComeFromOneResourcesRequest) {
  // With the name blanked first, "Fake Server" can only come from the resources answer.
  CONFIG->set_setting("PMS_NAME", "");
  hooks.refresh_server();
  EXPECT_EQ(account.count("GET", "/api/resources"), 1u);
  EXPECT_EQ(CONFIG->get_str("PMS_NAME"), "Fake Server");
}

TEST_F(SaveEffectsTest, ConnectThenReconnectOpenTheWebsocketTwice) {
  activity::start_activity_scheduler();
  hooks.connect_server();
  ASSERT_TRUE(pms.notifications().wait_client(20s, 1));
  // The fake seeing a client does not yet mean that this side has set its flag, so the test waits
  // for both before it asks for a reconnect.
  ASSERT_TRUE(eventually([] { return WS_CONNECTED.load(); }));
  hooks.reconnect();
  // Waits for a second client on the same fake. The first connection alone would not satisfy the
  // count of 2.
  EXPECT_TRUE(pms.notifications().wait_client(20s, 2));
  EXPECT_EQ(pms.notifications().token(), kOwnerToken);
}

TEST_F(SaveEffectsTest, RebuildRetimesTheBackupJob) {
  {
    // The lock is held only while the scheduler is swapped in and is released before the hook
    // runs.
    std::lock_guard g(SCHED_LOCK);
    SCHED = std::make_unique<Scheduler>("MainScheduler");
  }
  hooks.initialize_scheduler();
  // Returns the job's interval in seconds, or 0 when the job or its interval is missing, so a lost
  // job shows up as a failed comparison instead of a crash.
  const auto interval = [] {
    std::lock_guard g(SCHED_LOCK);
    const auto job = SCHED->get_job("Backup Kestrune database");
    return job && job->interval ? job->interval->count() : 0;
  };
  // The untouched setting gives 6 hours, 21600 seconds. The second rebuild must move the same job
  // to 12 hours, 43200 seconds.
  EXPECT_EQ(interval(), 6 * 3600);
  CONFIG->set_setting("BACKUP_INTERVAL", 12);
  hooks.initialize_scheduler();
  EXPECT_EQ(interval(), 12 * 3600);
}

TEST_F(SaveEffectsTest, CertificateNamesTheNewDomain) {
  CONFIG->set_setting("HTTPS_DOMAIN", "kestrune.example");
  const std::string cert = tmp.file("server.crt"), key = tmp.file("server.key");
  hooks.create_certificate(cert, key);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  FILE* f = std::fopen(cert.c_str(), "r");
  ASSERT_NE(f, nullptr);
  X509* x509 = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  // Asserted after fclose, so a certificate that fails to parse does not leave the file open.
  ASSERT_NE(x509, nullptr);
  // X509_check_host gives 1 for a match and 0 for a mismatch. The second check shows that
  // localhost is not also a name of this certificate.
  EXPECT_EQ(X509_check_host(x509, "kestrune.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_host(x509, "localhost", 0, 0, nullptr), 0);
  X509_free(x509);
}

TEST_F(SaveEffectsTest, RefreshesRunOnThreadsOfTheirOwn) {
  account.on("GET", "/api/users", xml_response(fixture("account.api_users.default.xml")));
  account.on("GET", "/users/account", xml_response(fixture("account.users_account.owner.xml")));
  account.on("GET", "/api/servers/{}/shared_servers", xml_response(fixture("account.shared_servers.default.xml")));
  hooks.refresh_users();
  hooks.refresh_libraries();
  // Both hooks may return before their requests are made, so the counts mean something only after
  // this wait.
  ASSERT_TRUE(settings::wait_for_refreshes(30s));
  EXPECT_GE(account.count("GET", "/api/users"), 1u);
  EXPECT_GE(pms.count("GET", "/library/sections"), 1u);
}

TEST_F(SaveEffectsTest, EndingTheOtherLoginsKeepsTheRequestsOwn) {
  // Stores a successful login for the same user under the given token, so the two records differ
  // in nothing else that matters here.
  const auto login = [](const std::string& token) {
    Users().set_user_login({.user = "boss", .user_group = "admin", .success = true, .jwt_token = token});
  };
  login("token-of-this-browser");
  login("token-stolen-elsewhere");
  web::RequestContext ctx;
  ctx.login = Json{{"user_id", nullptr}, {"user", "boss"}, {"user_group", "admin"}};
  ctx.login_token = "token-of-this-browser";
  {
    // The hook takes no arguments and learns which login to keep from the current request. The
    // scope must therefore surround the call.
    web::RequestScope scope(ctx);
    hooks.end_other_logins();
  }
  EXPECT_FALSE(Users().get_user_login("token-of-this-browser").empty());
  EXPECT_TRUE(Users().get_user_login("token-stolen-elsewhere").empty());
}

}  // namespace
}  // namespace vornix::test
