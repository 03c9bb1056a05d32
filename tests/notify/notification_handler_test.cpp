// The notification road: the workers on NOTIFY_QUEUE, the handling of an
// event, the send with its notify_log row, and the log's answers about a
// playback.
#include "vornix/notify/notification_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "notification_road_bed.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/hashing.h"
#include "vornix/core/state.h"
#include "vornix/notify/notification_handler_params.h"

namespace vornix::test {
namespace {

using namespace std::chrono_literals;
namespace nh = notification_handler;

// At most half a minute: the workers may wait their turn on a busy machine.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // The last sleep of the loop is followed by one more check, so a condition that came true during
  // it still counts.
  return pred();
}

// Gathers the subjects in the order of the send log, so comparing the whole vector checks the
// number and order of the sends as well as their text.
std::vector<std::string> sent_subjects() {
  std::vector<std::string> out;
  for (const auto& s : SendLog::get().sends()) out.push_back(s.subject);
  return out;
}

class NotificationWorkers : public NotificationRoadTest {};

// An empty optional on NOTIFY_QUEUE is the stop marker. One worker takes it and ends, so stopping
// a pool needs as many markers as it has threads.
TEST_F(NotificationWorkers, AStopMarkerEndsExactlyOneWorker) {
  add_notifier(kTestAgentId, {{"on_intdown", 1}, {"on_intdown_subject", "Down"}});
  nh::start_threads(2);
  // Both workers must be counted before the marker goes in. Otherwise a count of 1 below could
  // mean that only one had started, not that one had ended.
  ASSERT_TRUE(eventually([] { return nh::running_workers() == 2; }));
  NOTIFY_QUEUE.put(std::nullopt);
  ASSERT_TRUE(eventually([] { return nh::running_workers() == 1; }));

  // The other one still works the queue.
  NOTIFY_QUEUE.put(Json{{"notify_action", "on_intdown"}});
  // One worker is left at this point, so a send can only come from the survivor.
  ASSERT_TRUE(eventually([] { return SendLog::get().sends().size() == 1; }));
  // Handling an ordinary item does not end a worker; only the next marker does.
  EXPECT_EQ(nh::running_workers(), 1);

  NOTIFY_QUEUE.put(std::nullopt);
  ASSERT_TRUE(eventually([] { return nh::running_workers() == 0; }));
  EXPECT_TRUE(logged("INFO", "Kestrune NotificationHandler :: Starting background notification handler (2 threads)."));
  EXPECT_EQ(sent_subjects(), std::vector<std::string>{"Down"});
  const std::string exiting = "Kestrune NotificationHandler :: Notification thread exiting...";
  const std::string text = log_text();
  std::size_t count = 0;
  // Counts the exit lines. The search resumes one character past the last match, since starting at
  // the match itself would find the same line forever. Two workers ended, so two lines are
  // expected.
  for (auto at = text.find(exiting); at != std::string::npos; at = text.find(exiting, at + 1)) ++count;
  EXPECT_EQ(count, 2u);
}

// The failing event is queued ahead of the good one. The "Up" send therefore shows that the
// exception was caught per item and that the work went on after it.
TEST_F(NotificationWorkers, EmptyItemsAreSkippedAndAFailingItemCostsOnlyItself) {
  const std::string throws = add_notifier(kThrowingAgentId, {{"on_intdown", 1}});
  const std::string records = add_notifier(kTestAgentId, {{"on_intup", 1}, {"on_intup_subject", "Up"}});
  // An empty object and a JSON null are items that hold a value, unlike the std::nullopt stop
  // marker. They must be passed over without ending the work, or the two events behind them would
  // stay unhandled.
  NOTIFY_QUEUE.put(Json::object());
  NOTIFY_QUEUE.put(Json(nullptr));
  NOTIFY_QUEUE.put(Json{{"notify_action", "on_intdown"}});
  NOTIFY_QUEUE.put(Json{{"notify_action", "on_intup"}});
  run_queue();

  EXPECT_EQ(sent_subjects(), std::vector<std::string>{"Up"});
  const std::string text = log_text();
  // The text of the agent's exception ends up in the log line, and the stack trace is looked for
  // from that position on, so an earlier trace cannot satisfy the check.
  const auto at = text.find("Kestrune NotificationHandler :: Notification thread exception: the agent blew up");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("Stack trace:", at), std::string::npos);
  // The throwing agent's attempt stays logged as failed.
  const Json log = log_rows();
  ASSERT_EQ(log.size(), 2u);
  // add_notifier hands out ids as text while the log column is a number, hence the conversion
  // before comparing.
  EXPECT_EQ(log[0]["notifier_id"], std::stoll(throws));
  // The row is written with success 0 before the agent runs, so an exception on the way leaves it
  // at 0 with no extra step.
  EXPECT_EQ(log[0]["success"], 0);
  EXPECT_EQ(log[1]["notifier_id"], std::stoll(records));
  EXPECT_EQ(log[1]["success"], 1);
}

class NotificationSends : public NotificationRoadTest {};

// Checks the order of a send: insert the row with success 0, run the agent, then set success to 1
// if it delivered. Two notifiers with the same texts take the event, one that delivers and one
// that fails.
TEST_F(NotificationSends, TheRowIsWrittenBeforeTheAgentRunsAndMarkedOnlyOnSuccess) {
  // The placeholders are filled from the stream. A view offset of 3,000,000 gives the 50% expected
  // in the body below, so the film of movie_stream() is 6,000,000 long.
  const Json values = {
      {"on_pause", 1}, {"on_pause_subject", "{user} paused"}, {"on_pause_body", "{title} at {progress_percent}%"}};
  const std::string probe = add_notifier(kTestAgentId, values);
  add_notifier(kFailingAgentId, values);
  nh::add_notifier_each(Json{{"notify_action", "on_pause"}, {"stream_data", movie_stream(3'000'000)}});
  run_queue();

  // Holds the log row as it stood while an agent was sending. Two notifiers ran but only one entry
  // is expected, because the failing agent leaves none here.
  const auto seen = rows_seen_by_agents();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_FALSE(seen[0].row.empty());
  // Still 0 at this moment, although the finished row of the same notifier reads 1 further down.
  // That difference proves the insert comes before the send and the marking after it.
  EXPECT_EQ(seen[0].row["success"], 0);
  EXPECT_EQ(seen[0].row["subject_text"], "alice paused");

  const Json log = log_rows();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& row : log) {
    // Apart from the success flag and the agent name, the rows of both notifiers must be equal, so
    // the loop does not depend on their order.
    const bool delivered = row["notifier_id"] == std::stoll(probe);
    EXPECT_EQ(row["success"], delivered ? 1 : 0) << row.dump();
    EXPECT_EQ(row["notify_action"], "on_pause");
    EXPECT_EQ(row["session_key"], 12);
    EXPECT_EQ(row["rating_key"], 100);
    EXPECT_EQ(row["user_id"], 1);
    EXPECT_EQ(row["user"], "alice");
    EXPECT_EQ(row["body_text"], "The Long Test at 50%");
    EXPECT_EQ(row["agent_name"], delivered ? "testagent" : "failagent");
    // A pause is not an action with a repeat tag, so the column is null. Missing script arguments
    // are stored as an empty string instead.
    EXPECT_EQ(row["tag"], nullptr);
    EXPECT_EQ(row["script_args"], "");
  }
}

// Calls notify() directly, without the queue. Its result is the id of the log row on delivery and
// empty otherwise, so callers can use it both as a success flag and as a key into notify_log.
TEST_F(NotificationSends, NotifyAnswersTheRowOnlyWhenTheAgentDelivered) {
  const std::string probe = add_notifier(kTestAgentId, {});
  const std::string fails = add_notifier(kFailingAgentId, {});
  const auto delivered =
      nh::notify(Json{{"notifier_id", probe}, {"notify_action", "api"}, {"subject", "S"}, {"body", "B"}});
  ASSERT_TRUE(delivered);
  EXPECT_FALSE(nh::notify(Json{{"notifier_id", fails}, {"notify_action", "api"}, {"subject", "S"}, {"body", "B"}}));
  // A blank subject is refused by the agent base.
  EXPECT_FALSE(nh::notify(Json{{"notifier_id", probe}, {"notify_action", "api"}, {"subject", ""}, {"body", "B"}}));
  const Json log = log_rows();
  // Each of the three attempts has left a row, including the one with the blank subject, because
  // the row is written before the agent gets to refuse.
  ASSERT_EQ(log.size(), 3u);
  // The returned value is the id of the row itself, not a count or a timestamp.
  EXPECT_EQ(log[0]["id"], *delivered);
  EXPECT_EQ(log[0]["success"], 1);
  EXPECT_EQ(log[1]["success"], 0);
  EXPECT_EQ(log[2]["success"], 0);
  // Defaults of a send without texts.
  ASSERT_TRUE(nh::notify(Json{{"notifier_id", probe}, {"notify_action", "test"}, {"script_args", "a 'b c'"}}));
  ASSERT_FALSE(SendLog::get().sends().empty());
  const auto last = SendLog::get().sends().back();
  // The event carries neither subject nor body, so both come from defaults. An empty subject, as
  // in the call above, is not replaced by the default but fails.
  EXPECT_EQ(last.subject, "Kestrune");
  EXPECT_EQ(last.body, "Test Notification");
  // The argument string is split like a command line: the quotes hold "b c" together, so three
  // words become two arguments. The log keeps the same list as JSON text.
  EXPECT_EQ(last.kwargs["script_args"], Json::array({"a", "b c"}));
  ASSERT_GT(log_rows().size(), 3u);
  EXPECT_EQ(log_rows()[3]["script_args"], R"(["a","b c"])");
}

// The flaky agent fails the first time and delivers the second. Success must be marked by row id:
// with the same notifier, action and second in both rows, a match on those columns would also mark
// the failed attempt.
TEST_F(NotificationSends, TwoAttemptsInOneSecondKeepTheirOwnRows) {
  add_notifier(kFlakyAgentId, {{"on_pause", 1}});
  const Json event = {{"notify_action", "on_pause"}, {"stream_data", movie_stream()}};
  nh::add_notifier_each(event);
  nh::add_notifier_each(event);
  run_queue();
  EXPECT_EQ(SendLog::get().sends().size(), 2u);
  const Json log = log_rows();
  ASSERT_EQ(log.size(), 2u);
  // The equal timestamps are the precondition of this test. If they differed, marking by time
  // would pass as well and the test would prove nothing.
  EXPECT_EQ(log[0]["timestamp"], log[1]["timestamp"]);
  EXPECT_EQ(log[0]["success"], 0);
  EXPECT_EQ(log[1]["success"], 1);
}

// The notifier disappears between the choice of receivers and the send. The worker has to look it
// up again and drop the item quietly.
TEST_F(NotificationSends, ASendToADeletedNotifierIsDroppedAfterItsFirstLine) {
  const std::string id = add_notifier(kTestAgentId, {{"on_intdown", 1}});
  nh::add_notifier_each(Json{{"notify_action", "on_intdown"}});
  // Proves that the item was queued while the notifier still existed, so the empty send log below
  // is due to the deletion and not to the selection.
  ASSERT_EQ(NOTIFY_QUEUE.size(), 1u);
  ASSERT_TRUE(notifiers::delete_notifier(id));
  run_queue();
  EXPECT_TRUE(logged("INFO", "Kestrune NotificationHandler :: Preparing notification for notifier_id " + id + "."));
  // No row either: the missing notifier is noticed after the "Preparing" line but before the row
  // is inserted.
  EXPECT_TRUE(log_rows().empty());
  EXPECT_TRUE(SendLog::get().sends().empty());
  // The drop is a normal return. An exception would also have left no send, which is why the log
  // is checked for one.
  EXPECT_EQ(log_text().find("Notification thread exception"), std::string::npos);
}

class NotificationSelection : public NotificationRoadTest {};

// Without a notifier_id the receivers are found through their action flags. "test" and
// "on_nothing" are no such flags, so the queue stays empty even though a notifier exists.
TEST_F(NotificationSelection, AnActionOutsideTheListReachesNobodyWithoutANotifierId) {
  add_notifier(kTestAgentId, {{"on_play", 1}, {"on_intdown", 1}});
  nh::add_notifier_each(Json{{"notify_action", "test"}, {"subject", "x"}, {"body", "y"}});
  nh::add_notifier_each(Json{{"notify_action", "on_nothing"}});
  EXPECT_TRUE(take_queue().empty());
  EXPECT_TRUE(
      logged("DEBUG", "Kestrune NotificationHandler :: No notifiers for notify_action 'test' without a notifier_id."));
  // An event without notify_action ends early with a debug line, before any receiver is looked
  // for.
  nh::add_notifier_each(Json::object());
  EXPECT_TRUE(logged("DEBUG", "Kestrune NotificationHandler :: Notify called but no action received."));
  EXPECT_TRUE(take_queue().empty());
}

// The addressed notifier has on_pause off and the other one has it on. Only the first may send, so
// a given id replaces the flag search rather than adding to it.
TEST_F(NotificationSelection, ANotifierIdWinsOverTheFlags) {
  const std::string off = add_notifier(kTestAgentId, {{"on_pause", 0}, {"on_pause_subject", "to {user}"}});
  add_notifier(kHookAgent.id, {{"on_pause", 1}});
  nh::add_notifier_each(Json{{"notify_action", "on_pause"}, {"notifier_id", off}, {"stream_data", movie_stream()}});
  run_queue();
  ASSERT_EQ(SendLog::get().sends().size(), 1u);
  EXPECT_EQ(SendLog::get().sends()[0].agent, "testagent");
  // The subject template is still read from the notifier's own on_pause settings, even with the
  // flag at 0.
  EXPECT_EQ(SendLog::get().sends()[0].subject, "to alice");
}

// A manual send needs no enabled action, just the id. The subject, body and script arguments of
// the event are used as given.
TEST_F(NotificationSelection, AManualTestSendReachesANotifierWithEveryActionOff) {
  const std::string id = add_notifier(kTestAgentId, {});
  nh::add_notifier_each(Json{{"notify_action", "test"},
                             {"notifier_id", id},
                             {"manual_trigger", true},
                             {"subject", "Hello"},
                             {"body", "From the test"},
                             {"script_args", Json::array({"-x"})}});
  run_queue();
  ASSERT_EQ(SendLog::get().sends().size(), 1u);
  const auto send = SendLog::get().sends()[0];
  EXPECT_EQ(send.subject, "Hello");
  EXPECT_EQ(send.body, "From the test");
  EXPECT_EQ(send.action, "test");
  // The server parameters, nothing of an item.
  EXPECT_TRUE(send.kwargs["parameters"].contains("server_name")) << send.kwargs.dump();
  EXPECT_FALSE(send.kwargs["parameters"].contains("rating_key"));
  EXPECT_TRUE(
      logged("DEBUG", "Kestrune NotificationHandler :: Notifiers enabled for notify_action 'test' (manual trigger)."));
  const Json log = log_rows();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["notify_action"], "test");
  EXPECT_EQ(log[0]["success"], 1);
  EXPECT_EQ(log[0]["script_args"], R"(["-x"])");
  // There was no stream data in the event, so the playback columns are null rather than 0 or an
  // empty string, which could be mistaken for real values.
  for (const char* key : {"session_key", "rating_key", "user_id", "user"}) EXPECT_EQ(log[0][key], nullptr) << key;
}

// The only notifier listens to on_stop, so the play has no receiver. The two follow-up events must
// be queued all the same, because other notifiers may listen to those.
TEST_F(NotificationSelection, APlayWithoutNotifiersStillQueuesItsFollowUps) {
  add_notifier(kTestAgentId, {{"on_stop", 1}});
  const Json stream = movie_stream();
  nh::add_notifier_each(Json{{"notify_action", "on_play"}, {"stream_data", stream}});
  const auto queued = take_queue();
  ASSERT_EQ(queued.size(), 2u);
  // Each follow-up carries the unchanged stream and no notifier_id. It is a new event that goes
  // through the selection again when a worker takes it.
  EXPECT_EQ(queued[0], (Json{{"notify_action", "on_concurrent"}, {"stream_data", stream}}));
  EXPECT_EQ(queued[1], (Json{{"notify_action", "on_newdevice"}, {"stream_data", stream}}));
}

// The condition asks for a server named "nowhere", which does not hold here. The second notifier
// has no conditions and gets the same event, so a failed condition must skip one receiver and not
// end the round.
TEST_F(NotificationSelection, FailingCustomConditionsSkipOnlyTheirNotifier) {
  const Json condition =
      Json::array({{{"parameter", "server_name"}, {"operator", "is"}, {"value", {"nowhere"}}, {"type", "str"}}});
  const std::string picky = add_notifier(kTestAgentId, {{"on_intdown", 1}, {"custom_conditions", condition.dump()}});
  add_notifier(kHookAgent.id, {{"on_intdown", 1}});
  nh::add_notifier_each(Json{{"notify_action", "on_intdown"}});
  run_queue();
  ASSERT_EQ(SendLog::get().sends().size(), 1u);
  EXPECT_EQ(SendLog::get().sends()[0].agent, "discord");
  EXPECT_TRUE(logged("DEBUG",
                     "Kestrune NotificationHandler :: Custom notification conditions not satisfied, "
                     "skipping notifier_id " +
                         picky + "."));
}

TEST_F(NotificationSelection, TheParametersAreBuiltOnceForAllNotifiers) {
  // What one build asks of the media server.
  pms.clear_requests();
  (void)nh::build_server_notify_params("on_intdown", Json{{"notify_action", "on_intdown"}});
  // The cost of a single build is measured instead of written as a fixed number, so the test
  // survives a change in how many requests a build makes.
  const auto one_build = pms.request_count();
  // With a cost of zero the comparison at the end would hold however often the parameters were
  // built.
  ASSERT_GT(one_build, 0u);

  for (int i = 0; i < 3; ++i) add_notifier(kTestAgentId, {{"on_intdown", 1}});
  // Drops the requests counted so far, so that only those of the event and its sends remain.
  pms.clear_requests();
  nh::add_notifier_each(Json{{"notify_action", "on_intdown"}});
  run_queue();
  EXPECT_EQ(SendLog::get().sends().size(), 3u);
  // Building once per notifier would give three times one_build. Equality means the queued sends
  // share the parameters made when the event was handled.
  EXPECT_EQ(pms.request_count(), one_build);
}

class GlobalConditions : public NotificationRoadTest {
 protected:
  // Two sessions of user 1 from these addresses.
  void two_sessions_from(const std::string& first, const std::string& second) {
    // Both sessions play the same item for user 1 and differ in session key, machine and address.
    // A rule that counts addresses can therefore only be swayed by the two arguments.
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?><MediaContainer size="2">)";
    int key = 11;
    for (const auto& address : {first, second}) {
      // Raised before use, so the keys are 12 and 13.
      ++key;
      xml += R"(<Video sessionKey=")" + std::to_string(key) +
             R"(" ratingKey="100" key="/library/metadata/100" type="movie" title="The Long Test" )"
             R"(librarySectionID="1" duration="7200000" viewOffset="60000"><User id="1" title="owner"/>)"
             R"(<Player address=")" +
             address + R"(" machineIdentifier="m-)" + std::to_string(key) +
             R"(" platform="Windows" product="Plex for Windows" state="playing" title="Desk" local="1"/>)"
             R"(<Session id="s-)" +
             std::to_string(key) + R"(" bandwidth="1000" location="lan"/></Video>)";
    }
    pms.on("GET", "/status/sessions", xml_response(xml + "</MediaContainer>"));
  }
  static Json stream_event(const std::string& action, Json stream = movie_stream()) {
    return Json{{"notify_action", action}, {"stream_data", std::move(stream)}};
  }
};

// Runs notify_conditions() over a table, with no notifiers and no queue, so a result depends on
// the settings, the event, the sessions and the rows inserted here.
TEST_F(GlobalConditions, EachRuleOfTheEvents) {
  Json photo = movie_stream();
  photo["media_type"] = "photo";
  // At 6,000,000 the track has been played to its end. It must pass even so, which shows that the
  // watched limit does not hold back music.
  Json track = movie_stream(6'000'000);
  track["media_type"] = "track";
  Json known_device = movie_stream();
  known_device["machine_id"] = "machine-1";  // of the play below
  Json continued_device = movie_stream();
  continued_device["machine_id"] = "machine-continued";
  // The play and the rows below are inserted once and shared by all cases, so a case may read them
  // but must not change them.
  add_play(Play{.user_id = 1, .machine_id = "machine-1"});
  exec(
      "INSERT INTO sessions_continued (user_id, machine_id, media_type, stopped) VALUES (1, 'machine-continued', "
      "'movie', 1)");
  // A failed update notice of version 1.2.3 and a token notice of the owner's token.
  exec(
      "INSERT INTO notify_log (timestamp, notifier_id, notify_action, success, tag) VALUES (1, 1, 'on_pmsupdate', "
      "0, '1.2.3'), (1, 1, 'on_tokenexpired', 1, ?)",
      Json::array({hashing::sha256_hex(kOwnerToken).substr(0, 10)}));

  struct Case {
    const char* name;
    // Laid over the defaults of the loop; a case names only what it changes.
    Json settings;
    // Prepares the sessions of the fake server; may be left empty.
    std::function<void()> arrange;
    Json event;
    bool pass;
  };
  const Json off = {{"NOTIFY_CONSECUTIVE", 0}};
  const Json on = {{"NOTIFY_CONSECUTIVE", 1}};
  // Counts distinct networks instead of streams. 2001:db8:1:2::10 and 2001:db8:1:2:aaaa::20 share
  // their first four groups, the /64, and count once; with 1:3 in place of 1:2 they count twice.
  // IPv4 addresses are compared whole, and "nonsense" adds nothing, which leaves one address
  // against a threshold of 2.
  const Json by_ip = {{"NOTIFY_CONCURRENT_BY_IP", 1}};
  // The offsets are parts of 6,000,000: 5,400,000 is 90 %, 5,940,000 is 99 % and 3,000,000 is 50
  // %. With NOTIFY_CONSECUTIVE at 0, a stop or resume in the watched range is held back; at 1 both
  // pass.
  const Case cases[] = {
      {"a stop at 90 % is a watched film", off, {}, stream_event("on_stop", movie_stream(5'400'000)), false},
      {"a stop at 50 %", off, {}, stream_event("on_stop", movie_stream(3'000'000)), true},
      {"a stop at 90 %, consecutive on", on, {}, stream_event("on_stop", movie_stream(5'400'000)), true},
      {"a stop at 50 %, consecutive on", on, {}, stream_event("on_stop", movie_stream(3'000'000)), true},
      {"a resume at 99 %", off, {}, stream_event("on_resume", movie_stream(5'940'000)), false},
      {"a resume at 99 %, consecutive on", on, {}, stream_event("on_resume", movie_stream(5'940'000)), true},
      {"a resume at 50 %", off, {}, stream_event("on_resume", movie_stream(3'000'000)), true},
      {"a photo never", on, {}, stream_event("on_play", photo), false},
      {"a photo stop never", on, {}, stream_event("on_stop", photo), false},
      {"a track always", off, {}, stream_event("on_stop", track), true},
      {"two streams of the user",
       {},
       [&] {
         pms.set_sessions({"movie_direct", "live"});
       },
       stream_event("on_concurrent"),
       true},
      {"one stream of the user",
       {},
       [&] {
         pms.set_sessions({"movie_direct", "episode_transcode"});
       },
       stream_event("on_concurrent"),
       false},
      {"an unreadable server",
       {},
       [&] { pms.on("GET", "/status/sessions", FakeResponse{.status = 503}); },
       stream_event("on_concurrent"),
       false},
      {"two IPv6 addresses of one /64", by_ip, [&] { two_sessions_from("2001:db8:1:2::10", "2001:db8:1:2:aaaa::20"); },
       stream_event("on_concurrent"), false},
      {"two IPv6 addresses, two networks", by_ip, [&] { two_sessions_from("2001:db8:1:2::10", "2001:db8:1:3::10"); },
       stream_event("on_concurrent"), true},
      {"two IPv4 addresses", by_ip, [&] { two_sessions_from("192.168.1.10", "192.168.1.11"); },
       stream_event("on_concurrent"), true},
      {"one IPv4 address twice", by_ip, [&] { two_sessions_from("192.168.1.10", "192.168.1.10"); },
       stream_event("on_concurrent"), false},
      {"an address of neither kind is not counted", by_ip, [&] { two_sessions_from("192.168.1.10", "nonsense"); },
       stream_event("on_concurrent"), false},
      {"a device of the history", {}, {}, stream_event("on_newdevice", known_device), false},
      {"a new device", {}, {}, stream_event("on_newdevice"), true},
      {"a continued session's device, initial only",
       {{"NOTIFY_NEW_DEVICE_INITIAL_ONLY", 1}},
       {},
       stream_event("on_newdevice", continued_device),
       false},
      {"a continued session's device, not initial only",
       {{"NOTIFY_NEW_DEVICE_INITIAL_ONLY", 0}},
       {},
       stream_event("on_newdevice", continued_device),
       true},
      {"an item added", {}, {}, Json{{"notify_action", "on_created"}, {"timeline_data", {{"rating_key", 100}}}}, true},
      {"an update announced before, even failed",
       {{"NOTIFY_SERVER_UPDATE_REPEAT", 0}},
       {},
       Json{{"notify_action", "on_pmsupdate"}, {"pms_download_info", {{"version", "1.2.3"}}}},
       false},
      {"an update announced before, repeats on",
       {{"NOTIFY_SERVER_UPDATE_REPEAT", 1}},
       {},
       Json{{"notify_action", "on_pmsupdate"}, {"pms_download_info", {{"version", "1.2.3"}}}},
       true},
      {"a new update",
       {{"NOTIFY_SERVER_UPDATE_REPEAT", 0}},
       {},
       Json{{"notify_action", "on_pmsupdate"}, {"pms_download_info", {{"version", "1.2.4"}}}},
       true},
      {"the same token expired again", {}, {}, Json{{"notify_action", "on_tokenexpired"}}, false},
      {"another token expired", {{"PMS_TOKEN", "a-new-token"}}, {}, Json{{"notify_action", "on_tokenexpired"}}, true},
      {"the server went down", {}, {}, Json{{"notify_action", "on_intdown"}}, true},
      {"a test", {}, {}, Json{{"notify_action", "test"}}, true},
  };
  // Lists every setting that a case changes, including the token. A new case that touches another
  // setting has to add its default here, or the value carries over into the cases after it.
  const Json defaults = {{"NOTIFY_CONSECUTIVE", 0},
                         {"NOTIFY_CONCURRENT_BY_IP", 0},
                         {"NOTIFY_CONCURRENT_THRESHOLD", 2},
                         {"NOTIFY_NEW_DEVICE_INITIAL_ONLY", 1},
                         {"PMS_TOKEN", kOwnerToken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, value] : defaults.items()) CONFIG->set_setting(key, value);
    // Must come after the defaults, which would otherwise overwrite the values of the case.
    for (const auto& [key, value] : c.settings.items()) CONFIG->set_setting(key, value);
    // Starts each case without sessions; it has to precede arrange, which sets up its own.
    pms.set_sessions({});
    // Calling an empty std::function throws, hence the check.
    if (c.arrange) c.arrange();
    EXPECT_EQ(nh::notify_conditions(c.event), c.pass);
  }
}

// The global conditions reject the photo, yet the follow-ups of a play are queued independently of
// that verdict.
TEST_F(GlobalConditions, HeldBackEventsSendNothingButAPlayStillHasItsFollowUps) {
  CONFIG->set_setting("NOTIFY_CONSECUTIVE", 0);
  Json photo = movie_stream();
  photo["media_type"] = "photo";
  add_notifier(kTestAgentId, {{"on_play", 1}});
  nh::add_notifier_each(stream_event("on_play", photo));
  const auto queued = take_queue();
  // Exactly two: a third entry would be the send for the notifier that has on_play enabled.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0]["notify_action"], "on_concurrent");
  EXPECT_EQ(queued[1]["notify_action"], "on_newdevice");
  EXPECT_TRUE(logged("DEBUG", "Kestrune NotificationHandler :: Global notification conditions evaluated to 'False'."));
}

class NotificationLog : public NotificationRoadTest {};

// Writes rows through set_notify_state() alone, with a hand-made notifier and no agent. The tag is
// what later lets a repeated notice be recognised: the version for the two update actions, the
// first ten hex digits of the token's SHA-256 for an expired token, null for a play.
TEST_F(NotificationLog, TheRepeatTagsAndScriptArguments) {
  const Json notifier = {{"id", 4}, {"agent_id", kTestAgentId}, {"agent_name", "testagent"}};
  const auto params =
      NotifyParameters::from_json(Json{{"update_version", "1.40.1"}, {"kestrune_update_version", "v2.14.0"}});
  struct Case {
    const char* action;
    std::vector<std::string> args;
    Json tag;
    Json script_args;
  };
  const Case cases[] = {
      {"on_pmsupdate", {}, "1.40.1", ""},
      {"on_vornixupdate", {"one"}, "v2.14.0", R"(["one"])"},
      {"on_tokenexpired", {"a b", "c"}, hashing::sha256_hex(kOwnerToken).substr(0, 10), R"(["a b","c"])"},
      {"on_play", {}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto id = nh::set_notify_state(notifier, c.action, "s", "b", c.args, Json::object(), params);
    ASSERT_TRUE(id);
    // Guards the call of back() below, which is undefined on an empty container.
    ASSERT_FALSE(rows("notify_log").empty());
    const Json row = rows("notify_log").back();
    EXPECT_EQ(row["id"], *id);
    EXPECT_EQ(row["tag"], c.tag);
    EXPECT_EQ(row["script_args"], c.script_args);
    EXPECT_EQ(row["timestamp"], kNow);
    // Writing the row never claims success; that is left to set_notify_success().
    EXPECT_EQ(row["success"], 0);
  }
  // Found although its success is still 0: a failed notice counts as announced. Action and tag
  // must both match, so the same version under the other update action is not found.
  EXPECT_TRUE(nh::check_nofity_tag("on_pmsupdate", "1.40.1"));
  EXPECT_FALSE(nh::check_nofity_tag("on_vornixupdate", "1.40.1"));
  // An empty notifier or an empty action gives no id and writes no row, only the error line.
  EXPECT_FALSE(nh::set_notify_state(Json::object(), "on_play", "s", "b", {}, Json::object(), params));
  EXPECT_FALSE(nh::set_notify_state(notifier, "", "s", "b", {}, Json::object(), params));
  EXPECT_TRUE(logged("ERROR", "Kestrune NotificationHandler :: Unable to set notify state."));
  // No row has the id 0, so nothing is marked. The count of 4 covers this call and the two refused
  // ones above.
  nh::set_notify_success(0);
  EXPECT_EQ(rows("notify_log").size(), 4u);
}

// Sets up four notifiers for on_watched: one that delivers, one that fails, one that has not been
// asked for this playback, and one with the action off that must not appear in the answers.
TEST_F(NotificationLog, WhatAPlaybackHasHad) {
  const std::string watched = add_notifier(kTestAgentId, {{"on_watched", 1}});
  const std::string failed = add_notifier(kFailingAgentId, {{"on_watched", 1}});
  const std::string fresh = add_notifier(kHookAgent.id, {{"on_watched", 1}});
  add_notifier(kTestAgentId, {{"on_watched", 0}});
  const Json stream = movie_stream();
  // The session key is text here while the log holds the number 12; the lookup has to match the
  // two.
  const Json session = {{"session_key", "12"}, {"rating_key", 100}, {"user_id", 1}};

  EXPECT_EQ(nh::get_notify_state(session), Json::array());
  for (const auto& id : {watched, failed}) {
    nh::add_notifier_each(Json{{"notify_action", "on_watched"}, {"notifier_id", id}, {"stream_data", stream}});
    run_queue();
    // One second per send gives each row its own timestamp: kNow, kNow + 1, and kNow + 2 for the
    // pause that follows. The order checked below rests on this.
    manual_clock->advance(1s);
  }
  nh::add_notifier_each(Json{{"notify_action", "on_pause"}, {"notifier_id", watched}, {"stream_data", stream}});
  run_queue();
  // Another playback's row counts for nobody here.
  Json other = stream;
  other["session_key"] = 13;
  nh::add_notifier_each(Json{{"notify_action", "on_watched"}, {"notifier_id", fresh}, {"stream_data", other}});
  run_queue();

  const Json state = nh::get_notify_state(session);
  // Three of the four rows, newest first. The one of session 13 is left out, and the failed send
  // is included.
  ASSERT_EQ(state.size(), 3u);
  EXPECT_EQ(state[0],
            (Json{{"timestamp", kNow + 2}, {"notify_action", "on_pause"}, {"notifier_id", std::stoll(watched)}}));
  EXPECT_EQ(state[1],
            (Json{{"timestamp", kNow + 1}, {"notify_action", "on_watched"}, {"notifier_id", std::stoll(failed)}}));
  EXPECT_EQ(state[2],
            (Json{{"timestamp", kNow}, {"notify_action", "on_watched"}, {"notifier_id", std::stoll(watched)}}));

  // With true, the answer is the enabled notifiers that already have a row for this action and
  // playback. A failed attempt counts as had.
  EXPECT_EQ(nh::get_notify_state_enabled(session, "on_watched", true),
            (Json::array({{{"notifier_id", std::stoll(watched)}, {"timestamp", kNow}},
                          {{"notifier_id", std::stoll(failed)}, {"timestamp", kNow + 1}}})));
  // With false, it is the enabled notifiers still without one, hence the null timestamp. The row
  // of "fresh" belongs to session 13 and does not count.
  EXPECT_EQ(nh::get_notify_state_enabled(session, "on_watched", false),
            (Json::array({{{"notifier_id", std::stoll(fresh)}, {"timestamp", nullptr}}})));
  EXPECT_EQ(nh::get_notify_state_enabled(session, "on_nothing", false), Json::array());
  // The action has to be a known flag name as a whole. Taken as part of a query, this text would
  // match every notifier; it gets the same empty array as an unknown action.
  EXPECT_EQ(nh::get_notify_state_enabled(session, "on_watched\" = 1 OR 1 = 1 --", false), Json::array());
}

}  // namespace
}  // namespace vornix::test
