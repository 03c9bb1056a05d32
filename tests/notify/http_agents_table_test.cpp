// What every push, hook and player agent owes: a refused or unreachable
// service fails the send with one failure line, no secret of the notifier
// reaches the log even when the service echoes it back, and the settings
// form masks exactly the secret settings.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

#include "http_agents_bed.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/notify/notifiers.h"

namespace vornix::test {
namespace {

// Runs three tests over one table of agents, so a new agent is covered by adding a row. Each test
// walks the rows, puts an address into the settings where the agent takes one, and compares the
// outcome with what the row expects. Two tests send to the fake, one on the agent itself and one
// through a stored notifier; the third reads the settings form and sends nothing. The sending
// tests share the log position behind new_log(), so they call it before a send to drop earlier
// lines.
struct AgentRow {
  int id;
  Json config;
  // The setting that holds the agent's address (empty for a fixed service)
  // and what follows the fake's base address in it.
  std::string address_key, address_path;
  std::string method, route;
  // The order counts: secrets() keeps it, and the echo test compares its two lists element by
  // element.
  std::vector<std::string> flagged;  // settings masked in the form
  // The webhook row replaces both with JSON text.
  std::string subject = "Subject", body = "Body";
};

const std::vector<AgentRow>& agent_rows() {
  // Entries follow the member order of AgentRow, and trailing members left out keep their
  // defaults. Where the address is itself a secret, its path doubles as the route: the ZAPIER row
  // has /zapier-hook-1515 in both places and flags "hook".
  static const std::vector<AgentRow> rows = {
      {agent_ids::PUSHOVER,
       {{"api_token", "po-token-1111"}, {"key", "po-user-2222"}},
       "",
       "",
       "POST",
       "/1/messages.json",
       {"api_token", "key"}},
      {agent_ids::PUSHBULLET, {{"api_key", "pb-key-3333"}}, "", "", "POST", "/v2/pushes", {"api_key"}},
      {agent_ids::PROWL, {{"key", "prowl-key-4444"}}, "", "", "POST", "/publicapi/add", {"key"}},
      {agent_ids::BOXCAR, {{"token", "boxcar-token-5555"}}, "", "", "POST", "/api/notifications", {"token"}},
      {agent_ids::JOIN,
       {{"api_key", "join-key-6666"}, {"device_names", {"phone"}}},
       "",
       "",
       "POST",
       "/_ah/api/messaging/v1/sendPush",
       {"api_key"}},
      {agent_ids::GOTIFY, {{"app_token", "gotify-token-7777"}}, "host", "", "POST", "/message", {"app_token"}},
      {agent_ids::NTFY,
       {{"access_token", "ntfy-token-8888"}, {"topic", "ntfy-topic-9999"}},
       "host",
       "",
       "POST",
       "/ntfy-topic-9999",
       {"access_token", "topic"}},
      {agent_ids::LUNASEA, {{"profile", "den"}}, "hook", "/lunasea-hook-1212", "POST", "/lunasea-hook-1212", {"hook"}},
      {agent_ids::PLEXMOBILEAPP, {{"user_ids", {"7"}}}, "", "", "POST", "/api/v1/notifications", {}},
      {agent_ids::WEBHOOK,
       Json::object(),
       "hook",
       "/webhook-hook-1313",
       "POST",
       "/webhook-hook-1313",
       {"hook"},
       R"({"X-Kind": "play"})",
       R"({"text": "Body"})"},
      {agent_ids::IFTTT, {{"key", "ifttt-key-1414"}}, "", "", "POST", "/trigger/{}/with/key/{}", {"key"}},
      {agent_ids::ZAPIER, Json::object(), "hook", "/zapier-hook-1515", "POST", "/zapier-hook-1515", {"hook"}},
      {agent_ids::XBMC,
       {{"username", "kodi"}, {"password", "kodi-pass-1616"}},
       "hosts",
       "",
       "POST",
       "/jsonrpc",
       {"password"}},
      {agent_ids::PLEX,
       {{"username", "pht"}, {"password", "pht-pass-1717"}},
       "hosts",
       "",
       "POST",
       "/jsonrpc",
       {"password"}},
  };
  return rows;
}

class HttpAgentsTable : public HttpAgentsBed {
 protected:
  // The row's settings with its address on `base`.
  static Json settings(const AgentRow& row, const std::string& base) {
    // A copy, because the rows are shared by all tests and the same row is used with different
    // bases.
    Json config = row.config;
    if (!row.address_key.empty()) config[row.address_key] = base + row.address_path;
    return config;
  }
  // The row's secret values (the address included when it is one).
  static std::vector<std::string> secrets(const AgentRow& row, const Json& config) {
    std::vector<std::string> out;
    for (const auto& key : row.flagged) out.push_back(json::str(config, key));
    return out;
  }
};

TEST_F(HttpAgentsTable, RefusedOrUnreachableServiceFailsTheSend) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port());
  for (const AgentRow& row : agent_rows()) {
    SCOPED_TRACE(row.id);
    // XBMC and PLEX both post to /jsonrpc, so without this the count below would be 2 for the
    // second of them.
    fake.clear_requests();
    fake.on(row.method, row.route, FakeResponse{500, "service trouble", "text/plain"});
    new_log();
    EXPECT_FALSE(agent(row.id, settings(row, fake.url()))->notify(row.subject, row.body, "play", with(movie_params())));
    std::string log = new_log();
    EXPECT_EQ(lines_with(log, "notification failed"), 1) << log;
    // Exactly one request also shows that a refused send is not repeated.
    EXPECT_EQ(fake.count(row.method, row.route), 1u);

    // Agents of a fixed service take no address from their settings, so the service table has to
    // point at the closed port as well.
    for (Service s : service_urls::all()) service_urls::set_base(s, closed);
    EXPECT_FALSE(agent(row.id, settings(row, closed))->notify(row.subject, row.body, "play", with(movie_params())));
    log = new_log();
    EXPECT_EQ(lines_with(log, "notification failed"), 1) << log;
    // Puts the bases back for the next row, whose first send has to reach the fake.
    for (Service s : service_urls::all()) service_urls::set_base(s, fake.url());
  }
}

TEST_F(HttpAgentsTable, EchoedSecretsStayOutOfTheLog) {
  VERBOSE = true;
  // Lives outside the loop because the handlers on the fake hold it by reference and stay
  // registered after their row; the row's own user and words are copied into the handler.
  std::vector<std::string> echoed;
  for (const AgentRow& row : agent_rows()) {
    // Without a secret the answer would hold nothing to mask, and the check for asterisks would
    // fail.
    if (row.flagged.empty()) continue;
    SCOPED_TRACE(row.id);
    const Json config = settings(row, fake.url());
    const std::vector<std::string> words = secrets(row, config);
    const std::string user = json::str(config, "username");
    echoed.clear();
    // The service answers an error that quotes every secret it received.
    fake.on(row.method, row.route, [&, user, words](const RecordedRequest& r) {
      // Base address plus target rebuilds a whole hook address, so a flagged "hook" is found as
      // one word; the decoded copy finds keys that were escaped in the target.
      std::string seen = fake.url() + r.target + " " + helpers::url_decode(r.target, false) + " " + r.body;
      for (const auto& [name, value] : r.headers) seen += " " + value;
      for (const auto& part : r.parts) seen += " " + part.content;
      std::string answer = "You sent:";
      // Walks the words in their own order, so that echoed can equal words. A password may travel
      // only inside Basic credentials, hence the second search for the base64 of, say,
      // "kodi:kodi-pass-1616".
      for (const auto& word : words)
        if (seen.find(word) != std::string::npos ||
            seen.find(helpers::base64str(user + ":" + word)) != std::string::npos) {
          echoed.push_back(word);
          answer += " " + word;
        }
      return FakeResponse{500, answer, "text/plain"};
    });

    Json values = Json::object();
    for (const auto& [key, value] : config.items())
      values[std::string(notifiers::find_agent(row.id)->name) + "_" + key] = value;
    const auto id = notifiers::add_notifier_config(std::to_string(row.id));
    ASSERT_TRUE(id);
    ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(*id), values));
    new_log();
    const auto sent =
        notifiers::send_notification(std::to_string(*id), row.subject, row.body, "on_play", 1, with(movie_params()));
    // An empty result would mean something other than a failed send, so a value is required and it
    // must be false.
    EXPECT_TRUE(sent.has_value() && !*sent);
    const std::string log = new_log();
    // Gives the log check its meaning: a secret that was not sent could not have leaked from the
    // answer.
    EXPECT_EQ(echoed, words) << "every secret goes to the service";
    EXPECT_NE(log.find("You sent: ****************"), std::string::npos) << log;
    for (const auto& word : words) EXPECT_EQ(log.find(word), std::string::npos) << word << "\n" << log;
  }
}

TEST_F(HttpAgentsTable, FormMasksExactlyTheSecretSettings) {
  for (const AgentRow& row : agent_rows()) {
    SCOPED_TRACE(row.id);
    const auto descriptor = notifiers::find_agent(row.id);
    ASSERT_TRUE(descriptor);
    // With no settings both sets below could be empty and the comparison would prove nothing.
    ASSERT_FALSE(descriptor->settings.empty());
    // Every text setting holds a value, so that any of them could be masked.
    Json config = Json::object();
    for (const auto& s : descriptor->settings)
      if (s.kind == notifiers::SettingKind::text) config[std::string(s.key)] = "value-of-" + std::string(s.key);
    std::set<std::string> want;
    for (const auto& key : row.flagged) want.insert(std::string(descriptor->name) + "_" + key);

    std::set<std::string> masked;
    // Form values can be of other types than text, so the type is tested before the value is read
    // as a string.
    for (const auto& record : agent(row.id, config)->return_config_options(true))
      if (record["value"].is_string() && json::str(record, "value") == notifiers::MASKED_VALUE)
        masked.insert(json::str(record, "name"));
    // Equality catches both a secret left readable and a plain setting masked. For PLEXMOBILEAPP
    // both sets are empty.
    EXPECT_EQ(masked, want);
    // A second set is needed because these keys carry no agent prefix, and sets with different
    // comparators are different types that == does not accept.
    const std::set<std::string, std::less<>> flagged(row.flagged.begin(), row.flagged.end());
    EXPECT_EQ(notifiers::secret_keys(*descriptor), flagged);
  }
}

}  // namespace
}  // namespace vornix::test
