// The built program with two stored newsletters, one active and one not,
// against fake_pms and an SMTP sink: the start schedules only the active one
// and masks both SMTP passwords in the log, and the API's notify_newsletter
// runs a newsletter at once, answering its log row id once the mail is sent.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

#include "fakes/smtp_sink.h"
#include "support/ports.h"
#include "support/program_road.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using nlohmann::json;

constexpr const char* kNewsletterApiKey = "fedcba9876543210fedcba9876543210";
// Both the sink's login and the weekly newsletter's SMTP password. It differs from the paused
// one's, so a password found in a log shows which row it came from.
constexpr const char* kActivePassword = "sink-secret-pw";
constexpr const char* kInactivePassword = "other-secret-pw";

// Counting resumes after each match, so overlapping matches count once: "aa" is found once in
// "aaa". `word` must not be empty, or the position would stop advancing and the loop would not
// end.
std::size_t occurrences(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

// Drives the built binary as a separate process: settings go in through the config file,
// newsletters through SQL, commands through HTTP. The sink is built with the fixture, so its port
// is known before a newsletter row names it.
class NewsletterProgram : public test::ProgramRoadTest {
 protected:
  NewsletterProgram()
      : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN), sink({.user = "mailer", .password = kActivePassword}) {}
  void SetUp() override {
    start_fakes(json::array({{{"service", "account"}, {"path", "/api/v2/ping"}, {"body", "<pong>true</pong>"}}}));
    Config config(data + "/config.ini");
    config.set_setting("API_ENABLED", 1);
    config.set_setting("API_KEY", kNewsletterApiKey);
    config.set_setting("REFRESH_LIBRARIES_ON_STARTUP", 0);
    // The program is another process, so the settings have to be on disk before the first start;
    // values left only in this Config object would not reach it.
    ASSERT_TRUE(config.write());
    port_ = test::free_loopback_port();
  }

  // A stored newsletter of the movie library whose window reaches the
  // fixtures' dates, mailing through the sink.
  void store_newsletter(const std::string& name, int active, const std::string& password) {
    // A braced single string becomes a one-element JSON array, so incl_libraries is ["1"] and the
    // recipients are a list too.
    const json config = {{"incl_libraries", {"1"}}, {"time_frame", 36}, {"time_frame_units", "months"}};
    const json email = {{"from_name", "Kestrune Newsletter"},
                        {"from", "news@example.com"},
                        {"to", {"reader@example.com"}},
                        {"smtp_server", "127.0.0.1"},
                        {"smtp_port", sink.port()},
                        {"smtp_user", "mailer"},
                        {"smtp_password", password},
                        {"tls", 0},
                        {"notifier_id", 0}};
    // The values are pasted between single quotes without escaping, so no name or password given
    // here may contain a single quote. The cron text means midnight on Sundays.
    exec(
        "INSERT INTO newsletters (agent_id, agent_name, agent_label, id_name, friendly_name, newsletter_config, "
        "email_config, subject, body, message, cron, active) VALUES (0, 'recently_added', 'Recently Added', '" +
        name + "', '" + name + "', '" + config.dump() + "', '" + email.dump() +
        "', 'New on {server_name}', 'View the newsletter here: {newsletter_url}', '', '0 0 * * 0', " +
        std::to_string(active) + ")");
  }
  // One API call; the envelope's response.
  json api(const std::string& query) {
    HttpRequest request;
    request.method = "GET";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/v2?apikey=" + kNewsletterApiKey + "&" + query;
    auto result = http_transport::perform(request);
    if (auto* error = std::get_if<TransportError>(&result)) {
      ADD_FAILURE() << query << ": " << error->message;
      return json();
    }
    // Parsing without exceptions yields a discarded value for a bad body, which is no object, so
    // that case and a missing envelope both return null. Indexing the const null result by name
    // then throws and ends the test.
    const json body = json::parse(std::get<HttpResponse>(result).body, nullptr, false);
    return body.is_object() && body.contains("response") ? body["response"] : json();
  }

  test::SmtpSink sink;
  int port_ = 0;
};

TEST_F(NewsletterProgram, SchedulesTheActiveNewsletterAndSendsOneOverTheApi) {
  // A first run makes the database; the newsletters are stored before the next.
  start_program(1, {{"KESTRUNE_HTTP_PORT", std::to_string(port_)}});
  stop_program();
  exec(
      "INSERT INTO library_sections (server_id, section_id, section_name, section_type, agent) VALUES "
      "('fake-pms-machine-id', 1, 'Movies', 'movie', 'tv.plex.agents.movie')");
  // Stored first in a new table, which is what lets the call below name it as newsletter_id=1.
  store_newsletter("weekly", 1, kActivePassword);
  store_newsletter("paused", 0, kInactivePassword);

  start_program(2, {{"KESTRUNE_HTTP_PORT", std::to_string(port_)}});
  ASSERT_TRUE(logged("Kestrune NewsletterHandler :: Scheduled newsletter: "));

  struct Refusal {
    std::string query, message;
  };
  // Neither refused call may leave a log row or a mail: the later counts of one row and one mail
  // cover them too.
  for (const Refusal& r :
       {Refusal{"cmd=notify_newsletter", "Newsletter failed: no newsletter id provided."},
        Refusal{"cmd=notify_newsletter&newsletter_id=99", "Newsletter failed: invalid newsletter_id provided 99."}}) {
    const json response = api(r.query);
    EXPECT_EQ(response["result"], "error") << response.dump();
    EXPECT_EQ(response["message"], r.message) << response.dump();
  }

  // The passwords come back in a call's values, which the API logs.
  const json sent = api(std::string("cmd=notify_newsletter&newsletter_id=1&notify_action=on_cron&message=") +
                        kActivePassword + "+" + kInactivePassword);
  EXPECT_EQ(sent["result"], "success") << sent.dump();
  EXPECT_EQ(sent["message"], "Newsletter sent.");
  ASSERT_TRUE(sent["data"].contains("newsletter_notification_id")) << sent.dump();
  const std::int64_t log_id = sent["data"]["newsletter_notification_id"].get<std::int64_t>();
  // The call asked for on_cron, yet the row must say api: the log records where the run came from,
  // not the caller's notify_action.
  EXPECT_EQ(scalar("SELECT id FROM newsletter_log WHERE success = 1 AND notify_action = 'api'"), log_id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM newsletter_log"), 1);

  const auto mails = sink.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"reader@example.com"});
  EXPECT_EQ(mails[0].auth_user, "mailer");
  EXPECT_NE(mails[0].data.find("Subject: New on "), std::string::npos) << mails[0].data.substr(0, 600);
  // A film of the fixtures' movie library is in it.
  EXPECT_NE(mails[0].data.find("Movie 0"), std::string::npos);
  stop_program();

  const std::string log = test::read_file(log_file);
  EXPECT_EQ(occurrences(log, "Kestrune NewsletterHandler :: Scheduled newsletter: "), 1u) << log;
  const std::string api_log = test::read_file(data + "/logs/kestrune_api.log");
  EXPECT_NE(api_log.find("notify_newsletter"), std::string::npos) << api_log;
  // The paused newsletter's password has to be masked as well, though that one is neither
  // scheduled nor sent.
  for (const std::string* text : {&log, &api_log}) {
    EXPECT_EQ(text->find(kActivePassword), std::string::npos);
    EXPECT_EQ(text->find(kInactivePassword), std::string::npos);
  }
  // Finding no password would also pass if the message had not been logged; the asterisks show
  // that it was logged and masked.
  EXPECT_NE(api_log.find("****************"), std::string::npos);
}

}  // namespace
}  // namespace vornix
