/*
 * Follows notifiers as stored rows through creating, reading, saving, listing, sending and
 * deleting, with the bed's database and log. The settings of a notifier are kept as one Json text
 * and are cast, and if asked masked, when a record is read, so some tests compare the raw row with
 * that record. Refusals are checked together with their log lines and with the data that must stay
 * untouched. The recording agents replace the real ones, so sends land in a log that the tests
 * read back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/data_test_bed.h"
#include "notify_test_agents.h"
#include "vornix/core/database.h"
#include "vornix/core/logger.h"
#include "vornix/notify/notifiers.h"

namespace vornix {
namespace {

class NotifierStorage : public test::DataTestBed {
 protected:
  // Adds a notifier through the public call. A failure is reported with EXPECT, because ASSERT
  // cannot be used in a function that returns a value, and the 0 returned then avoids
  // dereferencing an empty optional.
  std::int64_t add(int agent_id) {
    const auto id = notifiers::add_notifier_config(std::to_string(agent_id));
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  // Reads the record as a caller would get it. Without the mask, secrets come back in clear text,
  // which the tests need in order to compare what was saved.
  Json config_of(std::int64_t id, bool mask = false) {
    auto record = notifiers::get_notifier_config(std::to_string(id), mask);
    EXPECT_TRUE(record) << id;
    return record.value_or(Json::object());
  }
  // Reads the table directly, past the casting, splitting and masking of the record, to show what
  // is really stored.
  Json row(std::int64_t id) {
    return MonitorDatabase(db_path).select_single("SELECT * FROM notifiers WHERE id = ?", Json::array({id}));
  }
  // Rows inserted later get the higher row id, so the order of the calls matters when two attempts
  // share a timestamp.
  void log_attempt(std::int64_t notifier_id, std::int64_t timestamp, int success) {
    MonitorDatabase(db_path).action(
        "INSERT INTO notify_log (timestamp, notifier_id, agent_id, notify_action, success) VALUES (?, ?, 20, "
        "'on_play', ?)",
        Json::array({timestamp, notifier_id, success}));
  }

  test::RecordingAgents agents;
};

TEST_F(NotifierStorage, NewNotifierGetsTheDefaults) {
  for (int agent_id : {agent_ids::SCRIPTS, agent_ids::WEBHOOK, agent_ids::DISCORD}) {
    SCOPED_TRACE(agent_id);
    const auto id = add(agent_id);
    const Json record = config_of(id);
    // Scripts and webhooks start with blank texts, because blank is true for both; Discord starts
    // with the default subject and body of each action.
    const bool blank = agent_id != agent_ids::DISCORD;
    ASSERT_EQ(record["notify_text"].size(), 22u);
    for (const auto& action : notifiers::NOTIFY_ACTIONS) {
      const std::string name(action.name);
      EXPECT_EQ(record["actions"][name], 0) << name;
      EXPECT_EQ(record["notify_text"][name]["subject"], blank ? "" : "Kestrune ({server_name})") << name;
      EXPECT_EQ(record["notify_text"][name]["body"], blank ? "" : std::string(action.default_body)) << name;
      // Stored, not only filled in on reading.
      EXPECT_EQ(row(id)[name + "_body"], blank ? "" : std::string(action.default_body));
    }
    EXPECT_EQ(record["friendly_name"], "");
    EXPECT_EQ(record["custom_conditions"], notifiers::DEFAULT_CUSTOM_CONDITIONS());
    EXPECT_EQ(record["custom_conditions_logic"], "");
    // The raw settings text and the flat action columns are not part of the record; their contents
    // appear under config, actions and notify_text instead.
    EXPECT_FALSE(record.contains("notifier_config"));
    EXPECT_FALSE(record.contains("on_play"));
    EXPECT_FALSE(record.contains("on_play_subject"));
    EXPECT_EQ(json::integer(notifiers::get_notifiers(std::to_string(id))[0], "active", -1), 0);
  }
  // The loop added three notifiers and Discord was the last, hence id 3.
  const Json discord = config_of(3);
  EXPECT_EQ(discord["agent_label"], "Discord");
  // The defaults arrive already cast: the switches are the numbers 0 and 1, not texts.
  EXPECT_EQ(discord["config"], (Json{{"hook", ""}, {"username", ""}, {"tts", 0}, {"incl_subject", 1}}));
  EXPECT_TRUE(logged("INFO", "Kestrune Notifiers :: Added new notification agent: Discord (notifier_id 3)."));
}

TEST_F(NotifierStorage, BadIdsGiveNothingOrFalse) {
  EXPECT_FALSE(notifiers::add_notifier_config("abc"));
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Unable to add new notifier: invalid agent_id abc."));
  // These are well-formed numbers, so they pass the first check and fail at the agent lookup, with
  // a different message from the one for "abc". Id 8 belongs here because the macOS service is
  // unavailable.
  for (std::string id : {"99", "8", "4"}) {
    EXPECT_FALSE(notifiers::add_notifier_config(id));
    EXPECT_TRUE(logged(
        "ERROR", "Kestrune Notifiers :: Unable to retrieve new notification agent: invalid agent_id " + id + "."));
  }
  // The id text is judged as a whole. Reading only its leading digit would turn this into a valid
  // request for notifier 1.
  EXPECT_FALSE(notifiers::get_notifier_config("1 OR 1=1"));
  EXPECT_TRUE(
      logged("ERROR", "Kestrune Notifiers :: Unable to retrieve notifier config: invalid notifier_id 1 OR 1=1."));
  EXPECT_FALSE(notifiers::get_notifier_config("42"));

  const auto id = add(agent_ids::DISCORD);
  EXPECT_FALSE(notifiers::set_notifier_config("x", Json{{"on_play", "1"}}));
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Unable to update notification agent: invalid notifier_id x."));
  EXPECT_FALSE(notifiers::set_notifier_config("42", Json{{"on_play", "1"}}));
  EXPECT_TRUE(logged("ERROR", "Kestrune Notifiers :: Unable to update notification agent: invalid notifier_id 42."));

  // A malformed id must delete nothing at all, so the record is read again before the real
  // deletion.
  EXPECT_FALSE(notifiers::delete_notifier(std::to_string(id) + " OR 1=1"));
  EXPECT_TRUE(config_of(id).contains("config"));
  EXPECT_TRUE(notifiers::delete_notifier(std::to_string(id)));
  EXPECT_FALSE(notifiers::get_notifier_config(std::to_string(id)));
  EXPECT_TRUE(notifiers::delete_notifier("42"));  // nothing there is no failure
}

TEST_F(NotifierStorage, SaveSortsTheFormFields) {
  const auto id = add(agent_ids::DISCORD);
  const std::string sid = std::to_string(id);
  // This first save gives the name and the logic values that the second save then sends as empty
  // texts. They must survive it, which shows that empty means "leave as it is" for these two
  // fields.
  ASSERT_TRUE(
      notifiers::set_notifier_config(sid, Json{{"friendly_name", "Team chat"}, {"custom_conditions_logic", "{1}"}}));
  const std::string hook = "https://discord.invalid/api/webhooks/1/first-secret";
  // One save mixes fields with different fates. Switches are turned on by "1" or 1 while "yes"
  // counts as off, texts keep their outer spaces, and fields with the discord_ prefix go into the
  // settings. An unknown setting, another agent's field and an unknown action are ignored without
  // failing the save.
  ASSERT_TRUE(notifiers::set_notifier_config(sid, Json{{"on_play", "1"},
                                                       {"on_stop", "yes"},
                                                       {"on_watched", 1},
                                                       {"on_play_subject", "  {user} started  "},
                                                       {"on_stop_body", ""},
                                                       {"discord_hook", hook},
                                                       {"discord_tts", "1"},
                                                       {"discord_unknown", "dropped"},
                                                       {"ntfy_topic", "not this agent's"},
                                                       {"on_bogus", "1"},
                                                       {"friendly_name", ""},
                                                       {"custom_conditions_logic", ""}}));
  EXPECT_TRUE(logged("INFO", "Kestrune Notifiers :: Updated notification agent: Discord (notifier_id " + sid + ")."));

  const Json record = config_of(id);
  EXPECT_EQ(record["actions"]["on_play"], 1);
  EXPECT_EQ(record["actions"]["on_stop"], 0);
  EXPECT_EQ(record["actions"]["on_watched"], 1);
  EXPECT_EQ(record["actions"]["on_pause"], 0);
  EXPECT_EQ(record["notify_text"]["on_play"]["subject"], "  {user} started  ");
  EXPECT_EQ(record["notify_text"]["on_stop"]["body"], "");  // sent empty: stored empty
  // The pause body was not in the form, so the default text stored at creation is still there.
  EXPECT_EQ(record["notify_text"]["on_pause"]["body"], "{user} ({player}) has paused {title}.");
  EXPECT_EQ(record["friendly_name"], "Team chat");
  EXPECT_EQ(record["custom_conditions_logic"], "{1}");
  // Comparing the whole object also proves that the unknown setting and the ntfy field were
  // dropped and that settings absent from the form kept their defaults.
  EXPECT_EQ(record["config"], (Json{{"hook", hook}, {"username", ""}, {"tts", 1}, {"incl_subject", 1}}));
  // Stored as the form sent it; cast when read.
  EXPECT_EQ(json::parse_or_null(json::str(row(id), "notifier_config"))["tts"], "1");
  EXPECT_EQ(json::integer(notifiers::get_notifiers(sid)[0], "active"), 1);

  // Four spaces keep a secret, anything else replaces it, an empty text too.
  ASSERT_TRUE(notifiers::set_notifier_config(sid, Json{{"discord_hook", "    "}, {"discord_username", "    "}}));
  // A masked read shows a filled secret as four spaces, so a form sent back unchanged must not
  // overwrite it. The username is no secret, so there the same four spaces are an ordinary value
  // and are stored.
  EXPECT_EQ(config_of(id)["config"]["hook"], hook);
  EXPECT_EQ(config_of(id)["config"]["username"], "    ");
  ASSERT_TRUE(notifiers::set_notifier_config(sid, Json{{"discord_hook", ""}}));
  EXPECT_EQ(config_of(id)["config"]["hook"], "");
}

TEST_F(NotifierStorage, InvalidConditionsFailTheWholeSave) {
  const auto id = add(agent_ids::DISCORD);
  const std::string sid = std::to_string(id);
  // A valid save comes first, so that the refused ones have something to damage. It is normalised
  // on the way in: Year and IS are lower-cased and 0 becomes [0] with the type int.
  ASSERT_TRUE(notifiers::set_notifier_config(
      sid, Json{{"custom_conditions", R"([{"parameter": "Year", "operator": "IS", "value": 0}])"}}));
  const Json stored = config_of(id)["custom_conditions"];
  EXPECT_EQ(stored, json::parse_or_null(R"([{"parameter": "year", "operator": "is", "value": [0], "type": "int"}])"));

  // The empty list is refused here although the validator accepts it as an empty result, so saving
  // is stricter than validating.
  for (std::string bad : {"[]", R"([{"parameter": "nope"}])", "{", R"({"parameter": "year"})"}) {
    SCOPED_TRACE(bad);
    // The other three fields are valid by themselves. Each would show up in the record read below
    // if the save were applied in part.
    EXPECT_FALSE(notifiers::set_notifier_config(sid, Json{{"on_play", "1"},
                                                          {"friendly_name", "Renamed"},
                                                          {"discord_hook", "https://x.invalid/h"},
                                                          {"custom_conditions", bad}}));
    EXPECT_TRUE(
        logged("ERROR", "Kestrune Notifiers :: Unable to update notification agent: Invalid custom conditions."));
    const Json record = config_of(id);
    EXPECT_EQ(record["actions"]["on_play"], 0);
    EXPECT_EQ(record["friendly_name"], "");
    EXPECT_EQ(record["config"]["hook"], "");
    EXPECT_EQ(record["custom_conditions"], stored);
  }
}

TEST_F(NotifierStorage, UndecodableSettingsAreListedButNeitherReadNorSent) {
  // The row is written with plain SQL because the notifier calls store well-formed settings.
  MonitorDatabase(db_path).action(
      "INSERT INTO notifiers (agent_id, agent_name, agent_label, friendly_name, notifier_config, on_play) "
      "VALUES (20, 'discord', 'Discord', 'broken', '{not json', 1)");
  const Json listed = notifiers::get_notifiers();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["friendly_name"], "broken");
  // The listing derives active from the action columns and does not need the settings, so a broken
  // row stays visible.
  EXPECT_EQ(listed[0]["active"], 1);
  EXPECT_FALSE(notifiers::get_notifier_config("1"));
  EXPECT_TRUE(log_text().find("Kestrune Notifiers :: Failed to get notifier config options: ") != std::string::npos);
  // The result is an optional, so EXPECT_FALSE here asks for no answer at all, not for an answer
  // of false.
  EXPECT_FALSE(notifiers::send_notification("1", "s", "b", "on_play", 5));
  EXPECT_TRUE(logged("DEBUG", "Kestrune Notifiers :: Notification requested but no notifier_id received."));
  EXPECT_FALSE(notifiers::set_notifier_config("1", Json{{"on_play", "0"}}));
  EXPECT_TRUE(test::SendLog::get().sends().empty());
  // The refused save must leave the undecodable text as it was, not replace it with fresh
  // settings.
  EXPECT_EQ(json::str(row(1), "notifier_config"), "{not json");
}

TEST_F(NotifierStorage, ListingTakesTheNewestAttempt) {
  const auto older_failed = add(agent_ids::DISCORD);   // 1: success then a newer failure
  const auto same_second = add(agent_ids::DISCORD);    // 2: two rows in one second, the later succeeded
  const auto same_second_2 = add(agent_ids::DISCORD);  // 3: two rows in one second, the later failed
  const auto never = add(agent_ids::DISCORD);          // 4: no rows
  log_attempt(older_failed, 100, 1);
  log_attempt(older_failed, 200, 0);
  // Time 150 is inserted after 200, so the newest attempt is not the last row. The timestamp has
  // to decide first, and the row order only breaks ties, as the two pairs at 300 check in both
  // directions.
  log_attempt(older_failed, 150, 1);
  log_attempt(same_second, 300, 0);
  log_attempt(same_second, 300, 1);
  log_attempt(same_second_2, 300, 1);
  log_attempt(same_second_2, 300, 0);
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(same_second), Json{{"on_play", "1"}}));

  const Json rows = notifiers::get_notifiers();
  ASSERT_EQ(rows.size(), 4u);
  // Json members let one row expect null for a notifier that has no attempts.
  struct Want {
    std::int64_t id;
    Json last_triggered, last_success;
    int active;
  };
  for (const Want& w : {Want{older_failed, 200, 0, 0}, Want{same_second, 300, 1, 1}, Want{same_second_2, 300, 0, 0},
                        Want{never, nullptr, nullptr, 0}}) {
    // The listing comes in id order, and the ids 1 to 4 of a fresh database map to the indexes 0
    // to 3.
    const Json& r = rows[static_cast<std::size_t>(w.id - 1)];
    SCOPED_TRACE(w.id);
    EXPECT_EQ(r["id"], w.id);
    EXPECT_EQ(r["last_triggered"], w.last_triggered);
    EXPECT_EQ(r["last_success"], w.last_success);
    EXPECT_EQ(r["active"], w.active);
  }
  std::vector<std::string> keys;
  for (const auto& [k, v] : rows[0].items()) keys.push_back(k);
  // The exact key list shows that the listing carries no settings, so no secret can reach its
  // reader, and it pins the order of the keys too.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "agent_id", "agent_name", "agent_label", "friendly_name",
                                            "last_triggered", "last_success", "active"}));

  EXPECT_EQ(notifiers::get_notifiers(std::nullopt, "on_play").size(), 1u);
  EXPECT_EQ(notifiers::get_notifiers(std::nullopt, "on_play")[0]["id"], same_second);
  EXPECT_TRUE(notifiers::get_notifiers(std::nullopt, "on_stop").empty());
  // The action name selects a column, and a name that is not a known action is dropped instead of
  // reaching the query. The filter then falls away and all four rows come back; "test" behaves the
  // same way.
  EXPECT_EQ(notifiers::get_notifiers(std::nullopt, "on_play = 1 OR 1").size(), 4u);
  EXPECT_EQ(notifiers::get_notifiers(std::nullopt, "test").size(), 4u);
  // The id filter still holds when the action is unknown, but a known action narrows it further,
  // and this notifier has on_play switched off.
  EXPECT_EQ(notifiers::get_notifiers(std::to_string(never), "bogus").size(), 1u);
  EXPECT_TRUE(notifiers::get_notifiers(std::to_string(never), "on_play").empty());
}

TEST_F(NotifierStorage, SendGoesThroughTheAgent) {
  const auto id = add(agent_ids::DISCORD);
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(id), Json{{"discord_username", "bot"}}));
  // The agent gets the action without its on_ prefix, so on_play arrives as play while test stays
  // as it is. The notification id, 12 here, is added to the keyword values that the caller passed.
  EXPECT_EQ(notifiers::send_notification(std::to_string(id), "Subject", "Body", "on_play", 12,
                                         Json{{"script_args", Json::array({"-a"})}}),
            true);
  EXPECT_EQ(notifiers::send_notification(std::to_string(id), "Subject", "Body", "test", 13), true);
  const auto sends = test::SendLog::get().sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].action, "play");
  EXPECT_EQ(sends[0].kwargs, (Json{{"script_args", Json::array({"-a"})}, {"notification_id", 12}}));
  EXPECT_EQ(sends[1].action, "test");
  // A blank body never reaches the agent.
  EXPECT_EQ(notifiers::send_notification(std::to_string(id), "Subject", " ", "on_play", 14), false);
  EXPECT_EQ(test::SendLog::get().sends().size(), 2u);
  // An unknown notifier gives no answer, unlike the blank body above, where the notifier exists
  // and the answer is false.
  EXPECT_EQ(notifiers::send_notification("77", "Subject", "Body", "on_play", 15), std::nullopt);
}

TEST_F(NotifierStorage, SecretsNeverLeaveInTheClear) {
  const std::string hook = "https://discord.invalid/api/webhooks/4711/Zq8-hook-secret";
  const std::string topic = "kestrune-topic-7Hq2x";
  const std::string password = "pw-Lm93kq";
  const auto discord = add(agent_ids::DISCORD);
  const auto ntfy = add(agent_ids::NTFY);
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(discord), Json{{"discord_hook", hook}}));
  ASSERT_TRUE(
      notifiers::set_notifier_config(std::to_string(ntfy), Json{{"ntfy_topic", topic}, {"ntfy_password", password}}));
  // The search runs over the whole dumped record, so a secret repeated in the config options or in
  // any other field would be found as well.
  for (auto id : {discord, ntfy}) {
    const Json masked = config_of(id, true);
    const std::string text = masked.dump();
    for (const auto& secret : {hook, topic, password}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  // A filled secret is shown as four spaces, while the username, which is no secret and was not
  // set, stays an empty text.
  EXPECT_EQ(config_of(discord, true)["config"]["hook"], "    ");
  EXPECT_EQ(config_of(discord, true)["config"]["username"], "");
  EXPECT_EQ(config_of(ntfy, true)["config"]["topic"], "    ");
  EXPECT_EQ(config_of(ntfy, false)["config"]["topic"], topic);

  const Json options = config_of(ntfy, true)["config_options"];
  ASSERT_EQ(options.size(), 6u);
  // The help entry takes index 0, which is why the topic is looked for at index 1.
  EXPECT_EQ(options[0], (Json{{"label", "Note"},
                              {"value", "Pick a topic nobody can guess."},
                              {"name", "ntfy_note"},
                              {"description", ""},
                              {"input_type", "help"}}));
  EXPECT_EQ(options[1]["name"], "ntfy_topic");
  EXPECT_EQ(options[1]["value"], "    ");
  EXPECT_EQ(options[2]["value"], "    ");
  EXPECT_EQ(options[3]["value"], 3);
  EXPECT_EQ(options[3]["select_options"], (Json{{"1", "Low"}, {"3", "Default"}, {"5", "High"}}));
  EXPECT_EQ(config_of(ntfy, false)["config_options"][1]["value"], topic);

  // The log mask comes from the stored settings; logged on purpose, they
  // come out masked.
  const std::string fresh = "direct-topic-Qw81z";
  // Inserting the row directly keeps this topic from passing through a save, so the log mask has
  // had no occasion to learn it. The line logged next still shows it in clear text, which proves
  // that the later masking comes from blacklist_logger reading the stored rows.
  MonitorDatabase(db_path).action(
      "INSERT INTO notifiers (agent_id, agent_name, agent_label, notifier_config) VALUES (30, 'ntfy', 'ntfy', ?)",
      Json::array({Json{{"topic", fresh}}.dump()}));
  logger::info("before {}", fresh);
  EXPECT_NE(log_text().find("before " + fresh), std::string::npos);
  notifiers::blacklist_logger();
  logger::info("leak {} {} {} {}", hook, topic, password, fresh);
  const std::string log = log_text();
  // Only the one line after the rebuild is examined, because the log also holds the earlier line
  // with the unmasked topic.
  const auto leak = log.find("leak ");
  ASSERT_NE(leak, std::string::npos);
  const std::string line = log.substr(leak, log.find('\n', leak) - leak);
  for (const auto& secret : {hook, topic, password, fresh}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  // The stars show that the line was written with its values replaced, since an absence of secrets
  // alone would also hold for an empty line.
  EXPECT_NE(line.find("****************"), std::string::npos);
}

}  // namespace
}  // namespace vornix
