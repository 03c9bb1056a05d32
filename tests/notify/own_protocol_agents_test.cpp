// What the agents with a protocol of their own (Script, e-mail, MQTT,
// Browser, Growl, macOS) owe together: their settings forms, passwords kept
// out of the log, and the Browser's notification being its log row.
#include <gtest/gtest.h>

#include "fakes/gntp_fake.h"
#include "fakes/smtp_sink.h"
#include "http_agents_bed.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/scripts.h"
#include "vornix/notify/notification_handler.h"
#include "vornix/notify/notifiers.h"

namespace vornix::test {
namespace {

// Adds stored notifiers to the shared bed, for the tests that send by notifier id and not through
// an agent object.
class OwnProtocolAgents : public HttpAgentsBed {
 protected:
  // BROWSER_NOTIFIERS is shared by the whole process. Storing an empty map drops the notification
  // left by the Browser test, which would otherwise turn up in the exact list another test
  // compares.
  void TearDown() override {
    notifiers::BROWSER_NOTIFIERS.store(std::make_shared<const notifiers::BrowserMap>());
    HttpAgentsBed::TearDown();
  }
  // Creates a notifier of the given kind, stores the values under their prefixed names and returns
  // the id as text, the form in which the notify calls here take it.
  std::string add(int agent_id, const Json& values) {
    const auto id = notifiers::add_notifier_config(std::to_string(agent_id));
    EXPECT_TRUE(id);
    EXPECT_TRUE(notifiers::set_notifier_config(std::to_string(*id), values));
    return std::to_string(*id);
  }
};

// One expected row of a settings form. The key is written without the agent's prefix, which the
// test adds.
struct FormRow {
  std::string key;
  Json default_value;  // null for rows that hold no setting
  std::string input_type, label;
};

TEST_F(OwnProtocolAgents, SettingsFormsInOrder) {
  struct Agent {
    int id;
    std::vector<FormRow> rows;
  };
  const Agent agents[] = {
      {agent_ids::SCRIPTS,
       {{"script_types", nullptr, "help", "Supported File Types"},
        {"script_folder", "", "text", "Script Folder"},
        {"script", "", "select", "Script File"},
        {"timeout", 30, "number", "Script Timeout"}}},
      {agent_ids::EMAIL,
       {{"from_name", "Kestrune", "text", "From Name"},
        {"from", "", "text", "From"},
        {"to", Json::array(), "selectize", "To"},
        {"cc", Json::array(), "selectize", "CC"},
        {"bcc", Json::array(), "selectize", "BCC"},
        {"smtp_server", "", "text", "SMTP Server"},
        {"smtp_port", 465, "number", "SMTP Port"},
        {"smtp_user", "", "text", "SMTP Username"},
        {"smtp_password", "", "password", "SMTP Password"},
        {"tls", 2, "select", "Encryption"},
        {"html_support", 1, "checkbox", "Enable HTML Support"}}},
      {agent_ids::MQTT,
       {{"broker", "", "text", "Broker"},
        {"port", 1883, "number", "Port"},
        {"protocol", "MQTTv311", "select", "Protocol"},
        {"clientid", "kestrune", "text", "Client ID"},
        {"username", "", "text", "Username"},
        {"password", "", "password", "Password"},
        {"topic", "", "text", "Topic"},
        {"qos", 1, "select", "Quality of Service"},
        {"retain", 0, "checkbox", "Retain Message"},
        {"keep_alive", 60, "number", "Keep-Alive"},
        {"as_json", 0, "checkbox", "Send Message as JSON"}}},
      {agent_ids::GROWL, {{"host", "", "text", "Growl Host"}, {"password", "", "password", "Growl Password"}}},
      {agent_ids::OSX,
       {{"notify_app", "/Applications/Kestrune", "text", "Register Notify App"},
        {"notify_register", nullptr, "button", "Register App"}}},
      {agent_ids::BROWSER,
       {{"note", nullptr, "help", "Note"},
        {"allow_browser", nullptr, "button", "Allow Notifications"},
        {"auto_hide_delay", 5, "number", "Auto Hide Delay"}}},
  };
  // The macOS row as where its service loads.
  notifiers::set_osx_notify_available(+[] { return true; });
  // One table serves two checks: the defaults an agent starts from, and the rows of its form in
  // their displayed order.
  for (const Agent& a : agents) {
    SCOPED_TRACE(a.id);
    auto built = agent(a.id, Json::object());
    const Json defaults = built->return_default_config();
    const Json form = built->return_config_options();
    // The expected defaults are derived from the rows, leaving out those without a setting. For
    // macOS that gives notify_app alone, so a default for its button row would break the equality.
    // An empty array or a 0 is a real default and stays in.
    Json want_defaults = Json::object();
    for (const FormRow& r : a.rows)
      if (!r.default_value.is_null()) want_defaults[r.key] = r.default_value;
    EXPECT_EQ(defaults, want_defaults);
    // The sizes must agree before the loop, which reads the form by the positions of the expected
    // rows.
    ASSERT_EQ(form.size(), a.rows.size()) << form.dump();
    // Form names are the agent's name, an underscore and the key: "email" and "smtp_port" make
    // "email_smtp_port", the name under which the password test stores its value.
    const std::string prefix(notifiers::find_agent(a.id)->name);
    for (std::size_t i = 0; i < a.rows.size(); ++i) {
      EXPECT_EQ(form[i]["name"], prefix + "_" + a.rows[i].key);
      EXPECT_EQ(form[i]["input_type"], a.rows[i].input_type) << a.rows[i].key;
      EXPECT_EQ(form[i]["label"], a.rows[i].label) << a.rows[i].key;
    }
  }
  notifiers::set_osx_notify_available(nullptr);
  EXPECT_EQ(agent(agent_ids::SCRIPTS, Json::object())->return_config_options()[0]["value"],
            agents::script_extensions_text());
}

TEST_F(OwnProtocolAgents, PasswordsStayOutOfTheLog) {
  VERBOSE = true;
  // Both fakes expect "other-pass" while the notifiers hold other passwords, and the MQTT case
  // points at a closed port. So all three sends fail, and it is the log of a failed send that gets
  // searched.
  SmtpSink sink({.user = "mailer", .password = "other-pass"});
  GntpFake growl("other-pass");
  struct Case {
    int id;
    Json values;
    std::string password;
  };
  // The passwords are distinctive strings, so a hit in the log can't come from unrelated text.
  const Case cases[] = {
      {agent_ids::EMAIL,
       {{"email_from", "k@example.test"},
        {"email_to", "a@example.test"},
        {"email_smtp_server", "127.0.0.1"},
        {"email_smtp_port", sink.port()},
        {"email_tls", 0},
        {"email_smtp_user", "mailer"},
        {"email_smtp_password", "smtp-secret-5151"}},
       "smtp-secret-5151"},
      {agent_ids::MQTT,
       {{"mqtt_broker", "127.0.0.1"},
        {"mqtt_port", closed_port()},
        {"mqtt_topic", "t"},
        {"mqtt_username", "u"},
        {"mqtt_password", "mqtt-secret-5252"}},
       "mqtt-secret-5252"},
      {agent_ids::GROWL,
       {{"growl_host", "127.0.0.1:" + std::to_string(growl.port())}, {"growl_password", "growl-secret-5353"}},
       "growl-secret-5353"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string id = add(c.id, c.values);
    new_log();
    const auto sent = notifiers::send_notification(id, "Subject", "Body", "on_play", 1, with(movie_params()));
    // The result must hold a value and that value must be false; an empty optional fails this
    // check too.
    EXPECT_TRUE(sent.has_value() && !*sent);
    // The text is taken once and kept, because both checks below have to look at the same lines.
    const std::string log = new_log();
    // Proves that the failure was logged at all; without this line the missing password would say
    // little.
    EXPECT_EQ(lines_with(log, "notification failed"), 1) << log;
    EXPECT_EQ(log.find(c.password), std::string::npos) << log;
  }
}

TEST_F(OwnProtocolAgents, BrowserNotificationIsItsLogRow) {
  // The delay of 7 differs from the default of 5, so finding it in the result shows that the
  // stored setting was used.
  const std::string id = add(agent_ids::BROWSER, {{"on_play", 1}, {"browser_auto_hide_delay", 7}});
  new_log();
  // Goes through the handler and not the agent, since it is the handler that writes the log row
  // the Browser's list is read from.
  const auto row = notification_handler::notify(
      Json{{"notifier_id", id}, {"notify_action", "api"}, {"subject", "Heat"}, {"body", "alice started Heat"}});
  ASSERT_TRUE(row) << "the agent answered true and the row was marked";
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: Browser notification sent."), 1);
  // The list must hold exactly this one entry, with the texts of the call and the delay of the
  // notifier.
  EXPECT_EQ(notifiers::get_browser_notifications(),
            (Json{{"notifications", {{{"subject_text", "Heat"}, {"body_text", "alice started Heat"}, {"delay", 7}}}}}));
}

}  // namespace
}  // namespace vornix::test
