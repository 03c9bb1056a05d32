// The newsletter registry on a temporary database: the agent and action
// tables, adding, reading, saving, listing and deleting newsletters, their
// masked passwords and their secrets in the log.
#include <gtest/gtest.h>

#include <string>

#include "data/data_test_bed.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/notify/newsletter.h"
#include "vornix/notify/newsletter_handler_schedule.h"
#include "vornix/notify/newsletters.h"

namespace vornix {
namespace {

// Drives the newsletter registry through its public calls on a temporary database and compares
// what those calls return with what the tables hold. Tests add a newsletter of agent 0, change it
// through a save or directly by SQL, then read it back either as a checked record or as the raw
// row. The two views differ on purpose: the row holds settings as JSON text, while the record has
// them parsed, completed with defaults and, on request, masked. Runs are inserted straight into
// newsletter_log, so nothing has to be sent.
class NewsletterRegistry : public test::DataTestBed {
 protected:
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed add is
  // reported and the test goes on with id 0.
  std::int64_t add_newsletter() {
    const auto id = newsletters::add_newsletter_config("0");
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // Reads through the registry, so the result has been checked and completed. A missing record is
  // reported and replaced by an empty object, which keeps the caller's lookups from touching an
  // empty optional.
  Json record_of(std::int64_t id, bool mask = false) {
    const auto record = newsletters::get_newsletter_config(std::to_string(id), mask);
    EXPECT_TRUE(record) << id;
    return record.value_or(Json::object());
  }
  // Bypasses the registry to show what was really stored, before defaults or masks are applied.
  Json stored_row(std::int64_t id) {
    return MonitorDatabase(db_path).select_single("SELECT * FROM newsletters WHERE id = ?", Json::array({id}));
  }
  // The bound values follow the order of the columns, uuid before success, which is not the order
  // of this method's parameters.
  void add_run(std::int64_t newsletter_id, std::int64_t timestamp, int success, const std::string& uuid) {
    MonitorDatabase(db_path).action(
        "INSERT INTO newsletter_log (timestamp, newsletter_id, agent_id, agent_name, notify_action, uuid, success) "
        "VALUES (?, ?, 0, 'recently_added', 'on_cron', ?, ?)",
        Json::array({timestamp, newsletter_id, uuid, success}));
  }
  // A table name cannot be bound as a parameter, so it is joined into the statement; callers pass
  // fixed names. The fallback of -1 keeps an unreadable count apart from an empty table.
  std::int64_t count(const std::string& table) {
    return vornix::json::integer(MonitorDatabase(db_path).select_single("SELECT COUNT(*) AS n FROM " + table), "n", -1);
  }
  // The settings columns hold JSON as text, so they need parsing before single keys can be
  // compared.
  static Json stored_map(const Json& row, const char* column) { return Json::parse(vornix::json::str(row, column)); }
};

TEST_F(NewsletterRegistry, AgentAndActionTables) {
  EXPECT_EQ(newsletters::available_newsletter_agents(),
            Json::parse(R"([{"label": "Recently Added", "name": "recently_added", "id": 0}])"));
  EXPECT_EQ(newsletters::get_newsletter_agents(), Json::array({"recently_added"}));
  const Json actions = newsletters::available_notification_actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["name"], "on_cron");
  EXPECT_EQ(actions[0]["label"], "Schedule");
  EXPECT_EQ(actions[0]["description"], "Trigger a notification on a certain schedule.");
  EXPECT_EQ(actions[0]["subject"], "Kestrune Newsletter");
  EXPECT_EQ(actions[0]["body"], "Kestrune Newsletter");
  EXPECT_EQ(actions[0]["message"], "");
  EXPECT_EQ(actions[0]["icon"], "fa-calendar");
  EXPECT_EQ(actions[0]["media_types"], Json::array({"newsletter"}));

  struct Case {
    std::string agent_id;
    bool built;
    std::string name;
  };
  // A well-formed number without an agent, such as 5, still builds a newsletter, only one with an
  // empty name. Text that is no number and a negative number build nothing. Callers therefore
  // cannot take a non-null result as proof that the agent exists.
  for (const Case& c : {Case{"0", true, "Recently Added"}, Case{"5", true, ""}, Case{"x", false, ""},
                        Case{"", false, ""}, Case{"-1", false, ""}}) {
    SCOPED_TRACE(c.agent_id);
    const auto newsletter = newsletters::get_agent_class(c.agent_id, NewsletterArgs{});
    // This has to be fatal: the name is read through the pointer only after its presence matches
    // the row.
    ASSERT_EQ(newsletter != nullptr, c.built);
    if (newsletter) {
      EXPECT_EQ(newsletter->NAME(), c.name);
    }
  }
}

TEST_F(NewsletterRegistry, ANewNewsletterIsStoredWithTheAgentsDefaults) {
  const std::int64_t id = add_newsletter();
  const Json row = stored_row(id);
  EXPECT_EQ(row["agent_id"], 0);
  EXPECT_EQ(row["agent_name"], "recently_added");
  EXPECT_EQ(row["agent_label"], "Recently Added");
  EXPECT_EQ(row["id_name"], "");
  EXPECT_EQ(row["friendly_name"], "");
  // The default schedule is midnight on Sundays, but the new newsletter starts inactive, so it
  // does not run until a save switches it on.
  EXPECT_EQ(row["cron"], "0 0 * * 0");
  EXPECT_EQ(row["active"], 0);
  // The texts are stored with their placeholders unfilled.
  EXPECT_EQ(row["subject"], "Recently Added to {server_name}! ({end_date})");
  EXPECT_EQ(row["body"], "View the newsletter here: {newsletter_url}");
  EXPECT_EQ(row["message"], "");
  const Json config = stored_map(row, "newsletter_config");
  EXPECT_EQ(config["time_frame"], 7);
  EXPECT_EQ(config["time_frame_units"], "days");
  EXPECT_EQ(config["incl_libraries"], Json::array());
  const Json email = stored_map(row, "email_config");
  EXPECT_EQ(email["from_name"], "Kestrune Newsletter");
  EXPECT_EQ(email["notifier_id"], 0);
  EXPECT_TRUE(email.contains("smtp_password"));
  EXPECT_TRUE(logged("INFO", "Kestrune Newsletters :: Added new newsletter agent: Recently Added (newsletter_id " +
                                 std::to_string(id) + ")."));
}

TEST_F(NewsletterRegistry, BadIdsGiveNothingAndTheirLines) {
  struct Case {
    std::string agent_id;
    std::string line;
  };
  // Ids fail at two stages with different messages. "abc" and "-1" are refused as malformed, while
  // 3 and 99999999999 are read as numbers and then match no agent. The last one is too large for
  // 32 bits, so it must not wrap round to a valid agent id.
  for (const Case& c :
       {Case{"abc", "Unable to add new newsletter: invalid agent_id abc."},
        Case{"-1", "Unable to add new newsletter: invalid agent_id -1."},
        Case{"3", "Unable to retrieve new newsletter agent: invalid agent_id 3."},
        Case{"99999999999", "Unable to retrieve new newsletter agent: invalid agent_id 99999999999."}}) {
    EXPECT_FALSE(newsletters::add_newsletter_config(c.agent_id)) << c.agent_id;
    EXPECT_TRUE(logged("ERROR", "Kestrune Newsletters :: " + c.line)) << c.agent_id;
  }
  // A refused add must not leave a half-made row behind.
  EXPECT_EQ(count("newsletters"), 0);

  // The id has to be a number as a whole; a leading 1 does not let the rest of the text through.
  EXPECT_FALSE(newsletters::get_newsletter_config("1 OR 1=1"));
  EXPECT_TRUE(
      logged("ERROR", "Kestrune Newsletters :: Unable to retrieve newsletter config: invalid newsletter_id 1 OR 1=1."));
  // A well-formed id without a row gives nothing as well, and the save and the send below fail on
  // it in the same way.
  EXPECT_FALSE(newsletters::get_newsletter_config("42"));
  EXPECT_FALSE(newsletters::set_newsletter_config("42", Json{{"friendly_name", "x"}}));
  EXPECT_TRUE(logged("ERROR", "Kestrune Newsletters :: Unable to update newsletter agent: invalid newsletter_id 42."));
  EXPECT_FALSE(newsletters::send_newsletter("42"));
  EXPECT_TRUE(logged("DEBUG", "Kestrune Newsletters :: Notification requested but no newsletter_id received."));
}

TEST_F(NewsletterRegistry, StoredSettingsThatAreNoMapGiveNothing) {
  const std::int64_t id = add_newsletter();
  // The first text is broken JSON; the second parses but is a list. Both must be refused, since
  // the settings are looked up by key.
  for (const char* text : {"{not json", "[1, 2]"}) {
    MonitorDatabase(db_path).action("UPDATE newsletters SET email_config = ? WHERE id = ?", Json::array({text, id}));
    EXPECT_FALSE(newsletters::get_newsletter_config(std::to_string(id))) << text;
    EXPECT_TRUE(logged("ERROR",
                       "Kestrune Newsletters :: Failed to get newsletter config options: email_config is not a "
                       "JSON object."));
    // Nothing to save over either; the stored text is left as it was.
    EXPECT_FALSE(newsletters::set_newsletter_config(std::to_string(id), Json{{"friendly_name", "x"}}));
    // The refused save leaves even the unusable text alone, so nothing is replaced by defaults
    // without notice.
    EXPECT_EQ(stored_row(id)["email_config"], text);
  }
}

TEST_F(NewsletterRegistry, TheConfigRecordHoldsCheckedSettingsAndOptionLists) {
  const std::int64_t id = add_newsletter();
  // A stored flag as text, a list as one value and a key of no agent.
  MonitorDatabase(db_path).action("UPDATE newsletters SET newsletter_config = ?, subject = '' WHERE id = ?",
                                  Json::array({R"({"formatted": "0", "incl_libraries": "1", "stray": 5})", id}));
  const Json record = record_of(id);
  // The parsed settings appear under "config", and the raw column is left out of the record.
  EXPECT_FALSE(record.contains("newsletter_config"));
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["cron"], "0 0 * * 0");
  // Reading brings each value to the type of its default: the text "0" becomes the number 0, and
  // the single "1" becomes a list of one.
  EXPECT_EQ(record["config"]["formatted"], 0);
  EXPECT_EQ(record["config"]["incl_libraries"], Json::array({"1"}));
  EXPECT_FALSE(record["config"].contains("stray"));
  // The stored map has no time_frame, so the agent's default of 7 fills the gap.
  EXPECT_EQ(record["config"]["time_frame"], 7);
  // An empty stored text reads as the agent's default.
  EXPECT_EQ(record["subject"], "Recently Added to {server_name}! ({end_date})");
  ASSERT_TRUE(record["config_options"].is_array());
  ASSERT_FALSE(record["config_options"].empty());
  EXPECT_EQ(record["config_options"][0]["name"], "newsletter_config_incl_libraries");
  ASSERT_FALSE(record["email_config_options"].empty());
  for (const auto& option : record["email_config_options"])
    EXPECT_TRUE(vornix::json::str(option, "name").starts_with("newsletter_email_")) << option.dump();
}

TEST_F(NewsletterRegistry, SavingTakesKnownPrefixedKeysAndOnlyNonEmptyValues) {
  const std::int64_t id = add_newsletter();
  const std::string sid = std::to_string(id);
  // The prefix decides the column: newsletter_config_time_frame ends up as time_frame in
  // newsletter_config, and newsletter_email_to as to in email_config. Keys the agent does not know
  // are dropped after the prefix is removed, and the save still succeeds.
  ASSERT_TRUE(
      newsletters::set_newsletter_config(sid, Json{{"friendly_name", "Weekly"},
                                                   {"id_name", "weekly"},
                                                   {"cron", "0 8 * * 1-5"},
                                                   {"active", "1"},
                                                   {"newsletter_config_time_frame", "3"},
                                                   {"newsletter_config_incl_libraries", Json::array({"1", "2"})},
                                                   {"newsletter_config_made_up", "x"},
                                                   {"newsletter_email_smtp_password", "s3cret-pass"},
                                                   {"newsletter_email_to", "a@example.com"},
                                                   {"newsletter_email_bogus", "y"}}));
  EXPECT_TRUE(
      logged("INFO", "Kestrune Newsletters :: Updated newsletter agent: Recently Added (newsletter_id " + sid + ")."));
  Json row = stored_row(id);
  EXPECT_EQ(row["friendly_name"], "Weekly");
  EXPECT_EQ(row["id_name"], "weekly");
  EXPECT_EQ(row["cron"], "0 8 * * 1-5");
  EXPECT_EQ(row["active"], 1);
  Json config = stored_map(row, "newsletter_config");
  // The form sent the text "3", so the stored value is cast before comparing; the record read at
  // the end of this test gives the number 3.
  EXPECT_EQ(helpers::cast_to_int(config["time_frame"]), 3);
  EXPECT_EQ(config["incl_libraries"], Json::array({"1", "2"}));
  EXPECT_FALSE(config.contains("made_up"));
  Json email = stored_map(row, "email_config");
  EXPECT_EQ(email["smtp_password"], "s3cret-pass");
  EXPECT_EQ(email["to"], "a@example.com");
  EXPECT_FALSE(email.contains("bogus"));

  // Four spaces keep the password; empty texts keep the stored values; "0"
  // for active is a value.
  ASSERT_TRUE(newsletters::set_newsletter_config(sid, Json{{"friendly_name", ""},
                                                           {"cron", ""},
                                                           {"active", "0"},
                                                           {"subject", "Fresh on {server_name}"},
                                                           {"newsletter_email_smtp_password", "    "}}));
  // Read again, because the earlier row is a copy from before the second save.
  row = stored_row(id);
  EXPECT_EQ(row["friendly_name"], "Weekly");
  EXPECT_EQ(row["cron"], "0 8 * * 1-5");
  EXPECT_EQ(row["active"], 0);
  EXPECT_EQ(row["subject"], "Fresh on {server_name}");
  // Four spaces are what a masked read shows, so a form sent back unchanged must not overwrite the
  // real password with its mask.
  EXPECT_EQ(stored_map(row, "email_config")["smtp_password"], "s3cret-pass");
  // The second save did not mention time_frame, so the 3 from the first save must survive: a save
  // merges into the stored settings and does not start again from defaults.
  EXPECT_EQ(record_of(id)["config"]["time_frame"], 3);
}

TEST_F(NewsletterRegistry, PasswordsReadAsFourSpacesWhenMasked) {
  const std::int64_t id = add_newsletter();
  ASSERT_TRUE(
      newsletters::set_newsletter_config(std::to_string(id), Json{{"newsletter_email_smtp_password", "s3cret-pass"}}));
  // Without the mask the real password is returned, so whoever shows a record has to ask for
  // masking.
  EXPECT_EQ(record_of(id)["email_config"]["smtp_password"], "s3cret-pass");
  const Json masked = record_of(id, true);
  EXPECT_EQ(masked["email_config"]["smtp_password"], "    ");
  bool option_seen = false;
  // The option list repeats the password as a form value, a second place that needs the mask.
  for (const auto& option : masked["email_config_options"]) {
    if (vornix::json::str(option, "name") == "newsletter_email_smtp_password") {
      option_seen = true;
      EXPECT_EQ(option["value"], "    ");
    }
  }
  EXPECT_TRUE(option_seen);
  // Searching the whole record as text also covers places that the checks above do not name.
  EXPECT_EQ(masked.dump().find("s3cret-pass"), std::string::npos);

  // An empty password stays empty under the mask.
  const std::int64_t other = add_newsletter();
  EXPECT_EQ(record_of(other, true)["email_config"]["smtp_password"], "");
}

TEST_F(NewsletterRegistry, TheListShowsEachNewsletterOnceWithItsLatestRun) {
  const std::int64_t first = add_newsletter();
  const std::int64_t second = add_newsletter();
  // The latest run is inserted in the middle, and it alone failed. Picking a run by insertion
  // order, or taking the time from one run and the success from another, would give a wrong row.
  add_run(first, kNow - 100, 1, "aaaaaaa1");
  add_run(first, kNow - 10, 0, "aaaaaaa2");
  add_run(first, kNow - 50, 1, "aaaaaaa3");

  const Json rows = newsletters::get_newsletters();
  // Three runs must not turn the first newsletter into three rows, and the second one must be
  // listed although it has none.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["id"], first);
  EXPECT_EQ(rows[0]["last_triggered"], kNow - 10);
  EXPECT_EQ(rows[0]["last_success"], 0);
  EXPECT_EQ(rows[0]["agent_label"], "Recently Added");
  EXPECT_EQ(rows[0]["cron"], "0 0 * * 0");
  EXPECT_EQ(rows[0]["active"], 0);
  EXPECT_EQ(rows[1]["id"], second);
  // Null tells "never ran" apart from a failed run, which reads as 0.
  EXPECT_TRUE(rows[1]["last_triggered"].is_null());
  EXPECT_TRUE(rows[1]["last_success"].is_null());

  const Json one = newsletters::get_newsletters(std::to_string(second));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], second);
  // An unknown id gives an empty list and not a missing value.
  EXPECT_TRUE(newsletters::get_newsletters("77").empty());
}

TEST_F(NewsletterRegistry, DeletingKeepsTheRunsOfTheNewsletter) {
  const std::int64_t id = add_newsletter();
  add_run(id, kNow - 10, 1, "bbbbbbb1");
  // A refused id must leave the table as it was, which the count below confirms.
  EXPECT_FALSE(newsletters::delete_newsletter("1; DROP TABLE newsletters"));
  EXPECT_FALSE(newsletters::delete_newsletter(""));
  EXPECT_EQ(count("newsletters"), 1);

  EXPECT_TRUE(newsletters::delete_newsletter(std::to_string(id)));
  EXPECT_TRUE(
      logged("DEBUG", "Kestrune Newsletters :: Deleting newsletter_id " + std::to_string(id) + " from the database."));
  EXPECT_EQ(count("newsletters"), 0);
  // The run log outlives its newsletter, so a log entry may name a newsletter_id that is no longer
  // in the newsletters table.
  EXPECT_EQ(count("newsletter_log"), 1);
  EXPECT_FALSE(newsletters::get_newsletter_config(std::to_string(id)));
}

TEST_F(NewsletterRegistry, SavesAndDeletesKeepTheScheduleInStep) {
  newsletter_handler::start_newsletter_scheduler();
  // Stops the scheduler through a destructor, because a failed ASSERT returns from the test early
  // and would skip a plain call at the end.
  struct Stop {
    ~Stop() { newsletter_handler::stop_newsletter_scheduler(); }
  } stop;
  const std::int64_t id = add_newsletter();
  const std::string sid = std::to_string(id);
  // Looks the job up anew on each call, so it gives the schedule of this moment; nothing means
  // that there is no job.
  const auto trigger = [&]() -> std::optional<std::string> {
    const auto job = newsletter_handler::newsletter_sched()->get_job(newsletter_handler::newsletter_job_id(id));
    if (!job) return std::nullopt;
    return job->trigger;
  };
  // A new newsletter is inactive, so adding it must not create a job.
  EXPECT_FALSE(trigger());
  struct Step {
    Json form;
    std::optional<std::string> cron;  // of the job; nothing: no job
  };
  // The steps build on each other. Switching on uses the default cron, a new cron replaces the
  // trigger of the running job, and switching off removes the job. Switching on again sends no
  // cron, so the expected 0 8 * * 1-5 can only come from the stored row.
  for (const Step& step : {Step{{{"active", "1"}}, "0 0 * * 0"}, Step{{{"cron", "0 8 * * 1-5"}}, "0 8 * * 1-5"},
                           Step{{{"active", "0"}}, std::nullopt}, Step{{{"active", "1"}}, "0 8 * * 1-5"}}) {
    SCOPED_TRACE(step.form.dump());
    ASSERT_TRUE(newsletters::set_newsletter_config(sid, step.form));
    const auto now = trigger();
    ASSERT_EQ(now.has_value(), step.cron.has_value());
    if (now) {
      // Only the start of the trigger text is compared, so whatever follows the cron expression is
      // left open.
      EXPECT_TRUE(now->starts_with("cron[" + *step.cron)) << *now;
    }
  }
  // The newsletter is active at this point, so deleting it has a job to remove.
  ASSERT_TRUE(newsletters::delete_newsletter(sid));
  EXPECT_FALSE(trigger());
  EXPECT_EQ(newsletter_handler::newsletter_sched()->job_count(), 0u);
}

TEST_F(NewsletterRegistry, StoredSecretsAreMaskedInTheLog) {
  const std::int64_t id = add_newsletter();
  // Written by SQL, so the password reaches the table without passing through a save;
  // blacklist_logger has to find it in the stored settings.
  MonitorDatabase(db_path).action("UPDATE newsletters SET email_config = ?, newsletter_config = '' WHERE id = ?",
                                  Json::array({R"({"smtp_password": "hunter2-horse", "smtp_user": "mailer"})", id}));
  add_newsletter();
  // Must run before the line is logged, as the secret has to be known by the time the text is
  // written.
  newsletters::blacklist_logger();
  logger::info("Kestrune Test :: the word is hunter2-horse.");
  EXPECT_EQ(log_text().find("hunter2-horse"), std::string::npos);
  // Only the secret is replaced, and the rest of the line stays readable. The mask is not as long
  // as the password, so it does not give away the length.
  EXPECT_TRUE(logged("INFO", "Kestrune Test :: the word is ****************."));
}

}  // namespace
}  // namespace vornix
