/*
 * Pins the tables of notification agents and actions and the lookups over them: listing, finding
 * by id, creating an agent object from an id text, and the Json forms. Two scoped objects change
 * what the lookups see, one for the macOS service and one that overrides agent rows, and each
 * change ends with its object. Outside those scopes the expectations count on the macOS service
 * being unavailable, so its row is in the table but not in the lists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "notify_test_agents.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix {
namespace {

using notifiers::available_notification_actions;
using notifiers::available_notification_agents;

// The 27 agents in the order the listing must give them. It follows neither the ids nor the names,
// as xbmc between join and lunasea shows, so a new agent has to be added at its table position.
// The macOS agent is left out because it depends on its service.
const std::vector<std::pair<int, std::string>> kListed = {
    {21, "remoteapp"}, {9, "boxcar"},          {17, "browser"}, {20, "discord"}, {10, "email"}, {16, "facebook"},
    {29, "gotify"},    {22, "groupme"},        {0, "growl"},    {12, "ifttt"},   {18, "join"},  {2, "xbmc"},
    {27, "lunasea"},   {28, "microsoftteams"}, {23, "mqtt"},    {30, "ntfy"},    {3, "plex"},   {26, "plexmobileapp"},
    {1, "prowl"},      {6, "pushbullet"},      {7, "pushover"}, {15, "scripts"}, {14, "slack"}, {13, "telegram"},
    {11, "twitter"},   {25, "webhook"},        {24, "zapier"}};

std::vector<std::pair<int, std::string>> listed_agents() {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& a : available_notification_agents()) out.emplace_back(a.id, std::string(a.name));
  return out;
}

// Replaces the availability check of the macOS service for one scope. The destructor passes
// nullptr to end the replacement, so a test that fails early does not leave it behind.
struct OsxSeam {
  explicit OsxSeam(bool available) {
    // The unary plus turns both lambdas into plain function pointers, which gives the two arms one
    // type.
    notifiers::set_osx_notify_available(available ? +[] { return true; } : +[] { return false; });
  }
  ~OsxSeam() { notifiers::set_osx_notify_available(nullptr); }
};

TEST(NotifierRegistry, ListsTheAgentsInTableOrderWithMacosOnlyWhenItsServiceLoads) {
  EXPECT_EQ(listed_agents(), kListed);
  // Id 8 is refused only while its service is unavailable; the same lookup succeeds below once the
  // seam is in place.
  for (int unused : {4, 5, 19, 8}) EXPECT_FALSE(notifiers::find_agent(unused)) << unused;

  OsxSeam seam(true);
  auto with_osx = kListed;
  with_osx.emplace_back(8, "osx");
  EXPECT_EQ(listed_agents(), with_osx);
  ASSERT_TRUE(notifiers::find_agent(8));
  EXPECT_EQ(notifiers::find_agent(8)->NAME, "macOS");
  EXPECT_EQ(notifiers::find_agent(8)->label, "macOS Notification Center");
}

TEST(NotifierRegistry, NamesIdsAndLabelsAreUnique) {
  std::set<int> ids;
  std::set<std::string_view> names, labels;
  for (const auto& a : notifiers::AGENT_TABLE) {
    // The second member of the insert result is false for a value already in the set, so the
    // message names the duplicate itself.
    EXPECT_TRUE(ids.insert(a.id).second) << a.id;
    EXPECT_TRUE(names.insert(a.name).second) << a.name;
    EXPECT_TRUE(labels.insert(a.label).second) << a.label;
  }
  std::set<std::string_view> actions;
  for (const auto& a : notifiers::NOTIFY_ACTIONS) {
    EXPECT_TRUE(actions.insert(a.name).second) << a.name;
    EXPECT_EQ(a.default_subject, "Kestrune ({server_name})");
  }
  EXPECT_EQ(actions.size(), 22u);
}

TEST(NotifierRegistry, ActionsPerAgent) {
  auto names = [](const std::vector<notifiers::ActionDescriptor>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) out.emplace_back(a.name);
    return out;
  };
  // A text that is not a number, or is empty, means no filter and gives every action. A number
  // that matches no listed agent gives none, and that includes the twenty-digit one below, which
  // does not fit into 64 bits.
  const auto all = names(available_notification_actions("abc"));
  ASSERT_EQ(all.size(), 22u);
  EXPECT_EQ(all.front(), "on_play");
  EXPECT_EQ(all[6], "on_intro");
  EXPECT_EQ(all.back(), "on_tokenexpired");
  EXPECT_EQ(names(available_notification_actions("")), all);
  EXPECT_EQ(names(available_notification_actions("20")), all);
  // The mobile app in table order, not in the order its row names them.
  EXPECT_EQ(names(available_notification_actions("26")),
            (std::vector<std::string>{"on_play", "on_newdevice", "on_created"}));
  EXPECT_TRUE(available_notification_actions("99").empty());
  EXPECT_TRUE(available_notification_actions("8").empty());  // no macOS service here
  EXPECT_TRUE(available_notification_actions("99999999999999999999").empty());

  const Json dict = notifiers::get_notify_actions(true);
  ASSERT_EQ(dict.size(), 22u);
  EXPECT_EQ(dict["on_extdown"]["body"], "The Plex Media Server remote access is down. ({remote_access_reason})");
  EXPECT_EQ(dict["on_created"]["media_types"],
            Json::array({"movie", "show", "season", "episode", "artist", "album", "track"}));
  EXPECT_EQ(notifiers::get_notify_actions(false).size(), 22u);
}

TEST(NotifierRegistry, AgentClassForEveryId) {
  // Walks the raw table and not the listing, so the macOS row takes part although its service is
  // unavailable.
  for (const auto& a : notifiers::AGENT_TABLE) {
    auto agent = notifiers::get_agent_class(std::to_string(a.id));
    if (a.id == agent_ids::OSX) {
      ASSERT_TRUE(agent);  // an id without a descriptor here: the bare base
      EXPECT_EQ(agent->NAME(), "");
      continue;
    }
    ASSERT_TRUE(agent) << a.id;
    EXPECT_EQ(agent->NAME(), a.NAME);
    // Without settings no send gets through, except the Browser's: its
    // notification is the log row, so it always delivers.
    EXPECT_EQ(agent->notify("subject", "body", "play"), a.id == agent_ids::BROWSER) << a.id;
  }
  for (std::string id : {"4", "5", "19", "77"}) {
    auto agent = notifiers::get_agent_class(id);
    ASSERT_TRUE(agent) << id;
    EXPECT_EQ(agent->NAME(), "");
    EXPECT_TRUE(agent->config().empty());
    EXPECT_TRUE(agent->return_config_options().empty());
  }
  // Only plain digits count as an id: a sign, a fraction or a leading space gives no object. That
  // differs from a well-formed id without an agent, such as 77 above, which gives the bare base.
  for (std::string id : {"", "abc", "-1", "2.0", " 2"}) EXPECT_FALSE(notifiers::get_agent_class(id)) << id;

  test::RecordingAgents agents;
  // The Json handed over becomes the agent's settings, so with the hook filled the send succeeds
  // and is recorded.
  auto hook = notifiers::get_agent_class("20", Json{{"hook", "https://example.invalid/h"}});
  ASSERT_TRUE(hook);
  EXPECT_TRUE(hook->notify("s", "b", "play"));
  ASSERT_EQ(test::SendLog::get().sends().size(), 1u);
}

TEST(NotifierRegistry, AgentNamesSortedByLabel) {
  const Json names = notifiers::get_notify_agents(false);
  ASSERT_EQ(names.size(), 27u);
  // The simple list holds names only, but the order comes from the labels, so each name is
  // translated back to its label before the order is checked.
  std::vector<std::string> labels;
  for (const auto& n : names)
    for (const auto& a : notifiers::AGENT_TABLE)
      if (a.name == n.get<std::string>()) labels.emplace_back(a.label);
  EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
  EXPECT_EQ(names.front(), "boxcar");
  EXPECT_EQ(names.back(), "ntfy");  // lower-case labels sort last

  const Json dict = notifiers::get_notify_agents(true);
  EXPECT_EQ(dict.size(), 27u);
  // Here the action types keep the order of the agent's own row, with on_created before
  // on_newdevice, unlike the filtered action list, which follows the action table.
  EXPECT_EQ(dict["26"]["action_types"], Json::array({"on_play", "on_created", "on_newdevice"}));
  EXPECT_EQ(dict["20"]["action_types"], Json::array({"all"}));
  EXPECT_FALSE(dict.contains("8"));
}

TEST(NotifierRegistry, OverrideReplacesAndAddsRowsUntilItEnds) {
  {
    test::RecordingAgents agents;
    // While the override lives, Discord has the short row of the recording agents with four
    // settings, and the extra test agent raises the listing from 27 to 28.
    EXPECT_EQ(notifiers::find_agent(agent_ids::DISCORD)->settings.size(), 4u);
    EXPECT_TRUE(notifiers::find_agent(test::kTestAgentId));
    EXPECT_EQ(available_notification_agents().size(), 28u);
  }
  // Comparing the data pointer shows that the row refers to the built-in settings array again, not
  // merely to equal contents.
  EXPECT_EQ(notifiers::find_agent(agent_ids::DISCORD)->settings.data(), agents::DISCORD_SETTINGS);
  EXPECT_FALSE(notifiers::find_agent(test::kTestAgentId));
}

}  // namespace
}  // namespace vornix
