// Kodi and Plex Home Theater against a recording fake that plays the media
// player: its JSON-RPC interface and its old HTTP command interface.
#include <gtest/gtest.h>

#include "http_agents_bed.h"
#include "vornix/core/helpers.h"
#include "vornix/notify/agents/xbmc.h"

namespace vornix::test {
namespace {

// A player of `major` version: answers the version question and confirms
// notifications through both interfaces.
void play_player(HttpFake& player, int major) {
  player.on("POST", "/jsonrpc", [major](const RecordedRequest& r) {
    const Json call = json::parse_or_null(r.body);
    // Takes a batch or a single call. An unreadable body gives no method name and is answered like
    // a notification.
    const std::string method = json::str(call.is_array() && !call.empty() ? call[0] : call, "method");
    Json result = "OK";
    if (method == "Application.GetProperties") result = {{"version", {{"major", major}, {"minor", 0}}}};
    // The reply is a batch of one, like the request, with the id 0 that the agent's calls carry.
    return FakeResponse{200, Json::array({{{"id", 0}, {"jsonrpc", "2.0"}, {"result", result}}}).dump(),
                        "application/json"};
  });
  player.on("GET", "/xbmcCmds/xbmcHttp/", FakeResponse{200, "<html><li>OK</html>", "text/html"});
}

// Gives the call inside a batch of exactly one. Other shapes give null, so the comparisons on its
// fields fail.
Json rpc_call(const RecordedRequest& r) {
  const Json call = json::parse_or_null(r.body);
  return call.is_array() && call.size() == 1 ? call[0] : Json();
}

class PlayerAgents : public HttpAgentsBed {};

TEST_F(PlayerAgents, NotificationCommandQuotesEachText) {
  struct Case {
    std::string subject, body, want;
  };
  // The texts are arguments of a command, so a comma or bracket in them must not end an argument:
  // they stay as they are inside quotes. A quote or backslash gets a backslash in front, turning
  // back\slash into back\\slash.
  const Case cases[] = {
      {"Kestrune (Home), 2", "alice (Firefox) started Heat.",
       R"(Notification("Kestrune (Home), 2","alice (Firefox) started Heat.",5000))"},
      {R"(say "hi")", R"(back\slash)", R"(Notification("say \"hi\"","back\\slash",5000))"},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::XBMC::notification_command(c.subject, c.body, 5000), c.want);
}

// The border lies between the major versions: 11 gets the HTTP command, 12 the JSON-RPC call. Both
// agents run through the same steps and differ in the name they log.
TEST_F(PlayerAgents, VersionPicksTheInterface) {
  for (int id : {agent_ids::XBMC, agent_ids::PLEX}) {
    SCOPED_TRACE(id);
    const std::string name = id == agent_ids::XBMC ? "Kodi" : "Plex Home Theater";

    HttpFake old_player;
    play_player(old_player, 11);
    new_log();
    EXPECT_TRUE(
        agent(id, {{"hosts", old_player.url()}, {"display_time", 0}})->notify("Kestrune (Home), 2", "Body", "play"));
    ASSERT_EQ(old_player.count("GET", "/xbmcCmds/xbmcHttp/"), 1u);
    // The version question goes first and the command last, hence back() here and index 0 for the
    // question.
    const RecordedRequest command = old_player.requests().back();
    EXPECT_EQ(command.param("command"), "ExecBuiltIn");
    // A display_time of 0 falls back to five seconds, which reaches the player as 5000
    // milliseconds.
    EXPECT_EQ(command.param("parameter"), R"(Notification("Kestrune (Home), 2","Body",5000))");
    EXPECT_EQ(rpc_call(old_player.requests()[0])["method"], "Application.GetProperties");
    EXPECT_EQ(rpc_call(old_player.requests()[0])["params"], (Json{{"properties", {"version"}}}));
    const std::string log = new_log();
    EXPECT_EQ(
        lines_with(log, "Kestrune Notifiers :: Sending notification command to " + name + " @ " + old_player.url()), 1)
        << log;
    EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: " + name + " notification sent."), 1) << log;

    HttpFake new_player;
    play_player(new_player, 12);
    EXPECT_TRUE(agent(id, {{"hosts", new_player.url()}, {"display_time", 0}})->notify("Subject", "Body", "play"));
    EXPECT_EQ(new_player.count("GET", "/xbmcCmds/xbmcHttp/"), 0u);
    // Two posts are expected, the version question and then the notification, so the one to
    // inspect is at index 1.
    ASSERT_EQ(new_player.count("POST", "/jsonrpc"), 2u);
    const RecordedRequest shown = new_player.requests()[1];
    EXPECT_EQ(shown.header("Content-Type"), "application/json");
    // No user name is configured, so no credentials may be sent, not even empty ones.
    EXPECT_FALSE(shown.has_header("Authorization"));
    const Json call = rpc_call(shown);
    EXPECT_EQ(call["id"], 0);
    EXPECT_EQ(call["jsonrpc"], "2.0");
    EXPECT_EQ(call["method"], "GUI.ShowNotification");
    EXPECT_EQ(call["params"]["title"], "Subject");
    EXPECT_EQ(call["params"]["message"], "Body");
    EXPECT_EQ(call["params"]["displaytime"], 5000);
    const std::string image = json::str(call["params"], "image");
    // Without a configured image the agent names its own logo by absolute path. The folder depends
    // on the machine, so just the two ends are checked.
    EXPECT_TRUE(image.starts_with("/")) << image;
    EXPECT_TRUE(image.ends_with("/data/interfaces/default/images/logo-circle.png")) << image;
  }
}

TEST_F(PlayerAgents, SettingsOfTheCall) {
  HttpFake player;
  play_player(player, 19);
  EXPECT_TRUE(agent(agent_ids::XBMC, {{"hosts", player.url()},
                                      {"username", "kodi"},
                                      {"password", "pw-1"},
                                      {"display_time", 8},
                                      {"image", "https://img.invalid/icon.png"}})
                  ->notify("Subject", "Body", "play"));
  ASSERT_EQ(player.request_count(), 2u);
  // The credentials belong on the version question as well as on the notification; a protected
  // player would refuse the first call otherwise.
  for (const auto& r : player.requests())
    EXPECT_EQ(r.header("Authorization"), "Basic " + helpers::base64str("kodi:pw-1"));
  const Json params = rpc_call(player.requests()[1])["params"];
  // The setting is in seconds and the player takes milliseconds: 8 becomes 8000.
  EXPECT_EQ(params["displaytime"], 8000);
  EXPECT_EQ(params["image"], "https://img.invalid/icon.png");
}

TEST_F(PlayerAgents, FirstFailingHostEndsTheSend) {
  HttpFake broken, second;
  broken.on("POST", "/jsonrpc", FakeResponse{500, "oops", "text/plain"});
  play_player(second, 19);
  struct Case {
    const char* name;
    std::function<void()> script;
  };
  const Case cases[] = {
      {"server error",
       [&] {
         broken.on("POST", "/jsonrpc", FakeResponse{500, "oops", "text/plain"});
       }},
      {"no result",
       [&] {
         // A JSON-RPC error can arrive with HTTP status 200, so the agent has to look for the
         // result and can't go by the status alone.
         broken.on("POST", "/jsonrpc", FakeResponse{200, R"([{"id": 0, "error": {}}])", "application/json"});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    broken.clear_requests();
    new_log();
    EXPECT_FALSE(
        agent(agent_ids::XBMC, {{"hosts", broken.url() + " , " + second.url()}})->notify("Subject", "Body", "play"));
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, "notification failed"), 1) << log;
    EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Kodi notification failed: "), 1) << log;
    // The version question failed, so no notification followed it, and the second host was not
    // contacted at all.
    EXPECT_EQ(broken.request_count(), 1u);
    EXPECT_EQ(second.request_count(), 0u);
  }

  // The second player got no request so far, so its count starts at zero: two hosts with a version
  // question and a notification each make four posts. Blanks around the comma, as in the cases
  // above, are optional.
  EXPECT_TRUE(agent(agent_ids::PLEX, {{"hosts", second.url() + "," + second.url()}})->notify("S", "B", "play"));
  EXPECT_EQ(second.count("POST", "/jsonrpc"), 4u);
}

}  // namespace
}  // namespace vornix::test
