/*
 * Checks the PlexTV account client and the plextv functions against scripted HTTP fakes: which
 * requests go out, what is parsed from the answers, which settings are stored and which log lines
 * appear. The `account` fake starts with fixture answers. Tests that need full control of the
 * answers call use_bare_account() before creating a client and then inspect `bare`, while `pms`
 * plays the media server. CONFIG, the service URLs, the notify queue and the log are shared with
 * the code under test, so they are set before the call. Loops over cases call mark(),
 * clear_requests() or drain_queue() so that no case sees the traces of the one before.
 */
#include "vornix/pms/plextv.h"

#include <gtest/gtest.h>

#include <functional>
#include <pugixml.hpp>

#include "plextv_test.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"
#include "vornix/pms/services.h"

namespace vornix {
namespace {

using test::FakeResponse;
using test::kMachineIdentifier;
using test::kOwnerToken;
using test::xml_text;

// A successful answer: xml_text puts the XML declaration in front, so callers pass only the root
// element.
FakeResponse xml(std::string body) { return FakeResponse{200, xml_text(body), "text/xml"}; }

// TEST_F pastes the fixture's name into the names of the classes it generates, so it needs a plain
// identifier; the qualified test::PlexTvTest would not do.
class PlexTvTest : public test::PlexTvTest {};

// Everything queued so far, taken off the queue.
std::vector<std::optional<Json>> drain_queue() {
  // Stops at the first try_get that yields nothing, so it does not wait for more. Queue entries
  // are themselves optional, which is why the result keeps the optional instead of unwrapping it.
  std::vector<std::optional<Json>> items;
  for (std::optional<Json> item; NOTIFY_QUEUE.try_get(item);) items.push_back(item);
  return items;
}

// The order checked here is the explicit token, then the guest's own, then PMS_TOKEN. A guest
// without a token must end with none, not with the owner's.
TEST_F(PlexTvTest, TokenComesFromTheCallerTheGuestOrTheSettings) {
  // The bare fake requires no token, so the ping in the cases with an empty token is answered as
  // well and its request can be examined.
  use_bare_account();
  bare.on("GET", "/api/v2/ping", xml("<pong>true</pong>"));
  // Only user "7" has a server token; user "8" of the table therefore gets an empty one.
  pms::hooks().get_tokens = [](const std::string& user_id) {
    return pms::UserTokens{1, "", user_id == "7" ? "guest-server-token" : ""};
  };
  struct Case {
    const char* name;
    std::string given;
    // No value means no viewer scope is opened, which is how the settings token comes into play.
    std::optional<std::string> guest;
    std::string pms_token;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"explicit", "given-token", std::nullopt, kOwnerToken, "given-token"},
      {"guest", "", "7", kOwnerToken, "guest-server-token"},
      {"guest without a token never borrows the owner's", "", "8", kOwnerToken, ""},
      {"settings", "", std::nullopt, kOwnerToken, kOwnerToken},
      {"none", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CONFIG->set_setting("PMS_TOKEN", c.pms_token);
    bare.clear_requests();
    // "settings" runs right after a case that logs the missing-token error, so the log check at
    // the end of the pass must look only at lines written from here on.
    mark();
    // Declared outside the `if` so that the scope stays open until the end of the pass, covering
    // both the client's construction and its ping.
    std::optional<viewer::Scope> scope;
    if (c.guest) scope.emplace(viewer::Login{c.guest, "guest", "guest", std::nullopt});
    PlexTV client(c.given);
    EXPECT_EQ(client.token(), c.expected);
    EXPECT_EQ(client.ping(), true);
    const auto request = only_request(bare);
    // Without a token the header must be missing altogether, not sent with an empty value; token()
    // alone could not tell the two apart.
    EXPECT_EQ(request.has_header("X-Plex-Token"), !c.expected.empty());
    EXPECT_EQ(request.token(), c.expected);
    EXPECT_EQ(logged("ERROR", "Kestrune PlexTV :: PlexTV called, but no token provided."), c.expected.empty());
  }
}

// The given headers replace the whole identity set instead of being merged into it: X-Plex-Product
// was not given and so is gone. The token is added all the same.
TEST_F(PlexTvTest, GivenHeadersReplaceTheIdentityHeaders) {
  use_bare_account();
  PlexTV client("t", {{"X-Plex-Client-Identifier", "web-sign-in"}});
  client.get_plextv_user_details();
  const auto request = only_request(bare);
  EXPECT_EQ(request.header("X-Plex-Client-Identifier"), "web-sign-in");
  EXPECT_FALSE(request.has_header("X-Plex-Product"));
  EXPECT_EQ(request.token(), "t");
}

TEST_F(PlexTvTest, EveryRawRequestSendsItsMethodAndEncodedTarget) {
  // Nothing is scripted on the bare fake, so every call here gets a 404. That does not matter, as
  // only the outgoing request is compared.
  use_bare_account();
  struct Case {
    const char* name;
    std::function<void(PlexTV&)> call;
    std::string method;
    std::string target;
    // Rows that leave this out expect the owner's token; the two pin calls expect none.
    bool token = true;
  };
  // Holds a space and a slash, so an id put into a path must arrive as a%20b%2Fc. Left as it is,
  // the slash would split it into two path segments. The geoip row does the same for a query
  // value: its "&x=y" must become "%26x%3Dy" and not open a second parameter.
  const std::string v = "a b/c";
  const std::vector<Case> cases{
      {"new pin", [](PlexTV& c) { c.get_plextv_pin(); }, "POST", "/api/v2/pins?strong=true", false},
      {"pin", [&](PlexTV& c) { c.get_plextv_pin(v); }, "GET", "/api/v2/pins/a%20b%2Fc", false},
      {"friends", [](PlexTV& c) { c.get_plextv_friends(); }, "GET", "/api/users"},
      {"user details", [](PlexTV& c) { c.get_plextv_user_details(); }, "GET", "/users/account"},
      {"devices", [](PlexTV& c) { c.get_plextv_devices_list(); }, "GET", "/devices.xml"},
      {"servers", [](PlexTV& c) { c.get_plextv_server_list(); }, "GET", "/pms/servers.xml"},
      {"shared servers", [&](PlexTV& c) { c.get_plextv_shared_servers(v); }, "GET",
       "/api/servers/a%20b%2Fc/shared_servers"},
      {"sync lists", [&](PlexTV& c) { c.get_plextv_sync_lists(v); }, "GET", "/servers/a%20b%2Fc/sync_lists"},
      {"resources", [](PlexTV& c) { c.get_plextv_resources(); }, "GET", "/api/resources"},
      {"resources with https", [](PlexTV& c) { c.get_plextv_resources(true); }, "GET", "/api/resources?includeHttps=1"},
      {"downloads", [](PlexTV& c) { c.get_plextv_downloads(); }, "GET", "/api/downloads/5.json"},
      {"plex pass downloads", [](PlexTV& c) { c.get_plextv_downloads(true); }, "GET",
       "/api/downloads/5.json?channel=plexpass"},
      {"delete device", [&](PlexTV& c) { c.delete_plextv_device(v); }, "DELETE", "/devices/a%20b%2Fc.xml"},
      {"device sync items", [&](PlexTV& c) { c.delete_plextv_device_sync_lists(v); }, "GET",
       "/devices/a%20b%2Fc/sync_items"},
      {"delete sync item", [&](PlexTV& c) { c.delete_plextv_sync(v, "42"); }, "DELETE",
       "/devices/a%20b%2Fc/sync_items/42"},
      {"public address", [](PlexTV& c) { c.get_public_ip(); }, "GET", "/:/ip"},
      {"geoip", [&](PlexTV& c) { c.get_plextv_geoip("1.2.3.4&x=y"); }, "GET",
       "/api/v2/geoip?ip_address=1.2.3.4%26x%3Dy"},
      {"ping", [](PlexTV& c) { c.ping_plextv(); }, "GET", "/api/v2/ping"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bare.clear_requests();
    // Built without a token, so the client takes the owner's token from PMS_TOKEN, as set by the
    // fixture.
    PlexTV client;
    c.call(client);
    const auto request = only_request(bare);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.token(), c.token ? kOwnerToken : "");
  }
}

// The id begins with digits on purpose: a check that stopped at the leading "42" would let it
// through. The refusal must come before anything is sent, hence the request count of 0.
TEST_F(PlexTvTest, SyncIdThatIsNotANumberIsRefused) {
  use_bare_account();
  PlexTV client;
  EXPECT_FALSE(client.delete_plextv_sync("c", "42/../../x"));
  EXPECT_EQ(bare.request_count(), 0u);
  EXPECT_TRUE(logged("WARNING", "delete_plextv_sync refused"));
}

// Answers handed on as "json" or "DICT" have the tokens removed, while the "xml" form keeps them
// for the parsing methods, which need them.
TEST_F(PlexTvTest, PassedThroughAnswersCarryNoToken) {
  PlexTV client;
  auto json_answer = client.get_plextv_user_details("json");
  ASSERT_TRUE(json_answer);
  EXPECT_EQ(json_answer->text.find(kOwnerToken), std::string::npos) << json_answer->text;
  // Shows that the document itself came through; an empty text would also pass the check for the
  // missing token.
  EXPECT_NE(json_answer->text.find("owner@example.com"), std::string::npos);

  auto dict = client.get_plextv_resources(false, "DICT");
  ASSERT_TRUE(dict);
  const std::string text = dict->dict.dump();
  EXPECT_EQ(text.find("accessToken"), std::string::npos) << text;
  EXPECT_NE(text.find("fake-pms-machine-id"), std::string::npos);

  // The parsers read the XML, tokens and all.
  auto xml_answer = client.get_plextv_user_details("xml");
  ASSERT_TRUE(xml_answer);
  // pugixml gives an empty string for a missing attribute, so this comparison fails cleanly if the
  // token was stripped here too.
  EXPECT_EQ(std::string(xml_answer->xml->document_element().attribute("authToken").value()), kOwnerToken);
}

// Counts matches that do not overlap, since the search resumes behind each hit: "aa" occurs twice
// in "aaaa". `part` must not be empty, because the search would then advance by 0 and never end.
int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// check_token has three outcomes: false for a 401, true for other answers such as a 500, which
// says nothing against the token, and no value when the service cannot be reached.
TEST_F(PlexTvTest, CheckTokenAndTheExpiredTokenEvent) {
  use_bare_account();
  // Entries left from the set-up would otherwise be counted in the first case.
  drain_queue();
  struct Case {
    const char* name;
    std::optional<int> status;  // nothing: the service does not answer
    std::optional<bool> expected;
  };
  // "no answer" has to stay last: it points the account service at a closed port and nothing in
  // the loop points it back to the fake, so later cases would not be answered either.
  const std::vector<Case> cases{{"rejected", 401, false},
                                {"accepted", 200, true},
                                {"other error", 500, true},
                                {"no answer", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mark();
    if (c.status)
      bare.on("GET", "/api/v2/ping", FakeResponse{*c.status, "<pong>x</pong>", "text/xml"});
    else
      service_urls::set_base(Service::account, "http://127.0.0.1:" + std::to_string(test::closed_port()));
    EXPECT_EQ(PlexTV().check_token(), c.expected);
    // Called in every case, but the event may be queued only when the token was rejected; an
    // unreachable service or a 500 must not raise it.
    plextv::notify_token_expired();
    const auto queued = drain_queue();
    const std::string refused =
        "Kestrune PlexTV :: The Plex account service refused the token: set a valid pms_token in the [PMS] section "
        "of config.ini (while Kestrune is stopped).";
    // The message is expected once although both check_token and notify_token_expired ran.
    // Comparing the optional with false is true only for a held false, so "no answer" counts as 0
    // here and takes the else branch below.
    EXPECT_EQ(occurrences(log(), refused), c.expected == false ? 1 : 0) << log();
    if (c.expected == false) {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(*queued.front(), (Json{{"notify_action", "on_tokenexpired"}}));
    } else {
      EXPECT_TRUE(queued.empty());
    }
  }
}

// Two kinds of failure are kept apart: an empty string when the resources were read but hold no
// server of that identifier, and no value when they could not be read.
TEST_F(PlexTvTest, ServerTokenOfThisServer) {
  PlexTV client;
  EXPECT_EQ(client.get_server_token(), kOwnerToken);
  // A player device of that identifier is no server.
  CONFIG->set_setting("PMS_IDENTIFIER", "player-chromecast-1");
  EXPECT_EQ(client.get_server_token(), "");
  CONFIG->set_setting("PMS_IDENTIFIER", "unknown");
  EXPECT_EQ(client.get_server_token(), "");
  EXPECT_TRUE(quiet());

  // The status is 200 but the XML breaks off, so the failure comes from parsing and not from the
  // HTTP status.
  account.on("GET", "/api/resources", FakeResponse{200, "<MediaContainer", "text/xml"});
  // Tests that there is no value at all; an optional holding "" would count as true and fail.
  EXPECT_FALSE(client.get_server_token());
  EXPECT_TRUE(logged("WARNING", "Kestrune PlexTV :: Unable to parse XML for get_server_token"));
}

// Device "srv-1" with a local and a remote connection; its remote one is
// the one at 203.0.113.7:32400.
const char* kTwoConnections = R"(<MediaContainer size="1">
  <Device name="Resolved Name" productVersion="1.40.1.8000-aaa" platform="Linux" clientIdentifier="srv-1" provides="server" presence="1">
    <Connection protocol="https" address="10.0.0.5" port="32400" uri="https://10-0-0-5.hash.plex.direct:32400" local="1"/>
    <Connection protocol="https" address="203.0.113.7" port="32400" uri="https://203-0-113-7.hash.plex.direct:32400" local="0"/>
  </Device>
</MediaContainer>)";
const char* kNoConnections = R"(<MediaContainer size="1">
  <Device name="Resolved Name" productVersion="1.40.1.8000-aaa" platform="Linux" clientIdentifier="srv-1" provides="server" presence="1"/>
</MediaContainer>)";

TEST_F(PlexTvTest, ServerResourcesChooseTheUrl) {
  struct Case {
    const char* name;
    int ssl, manual;
    std::string ip, stored_url, identifier;
    const char* resources;
    std::string url;
    std::string is_remote;  // as saved; "untouched" keeps the 7 stored before
    // Empty means that the pass must be quiet.
    std::string warning;
  };
  const std::vector<Case> cases{
      {"auto ssl, a connection at the address", 1, 0, "203.0.113.7", "", "srv-1", kTwoConnections,
       "https://203-0-113-7.hash.plex.direct:32400", "1", ""},
      {"auto ssl, no connection at the address", 1, 0, "192.168.9.9", "", "srv-1", kTwoConnections,
       "https://10-0-0-5.hash.plex.direct:32400", "0", ""},
      {"auto ssl, no connections, no stored url", 1, 0, "192.168.9.9", "", "srv-1", kNoConnections,
       "http://192.168.9.9:32400", "0", "Unable to retrieve server URLs. Using user-defined value without SSL."},
      {"auto ssl, no connections, stored url", 1, 0, "192.168.9.9", "https://kept.example:1", "srv-1", kNoConnections,
       "https://kept.example:1", "untouched", ""},
      {"manual ssl", 1, 1, "203.0.113.7", "", "srv-1", kTwoConnections, "https://203.0.113.7:32400", "0", ""},
      {"no ssl", 0, 0, "203.0.113.7", "", "srv-1", kTwoConnections, "http://203.0.113.7:32400", "0", ""},
      {"ipv6 address", 0, 1, "fd00::5", "", "srv-1", kTwoConnections, "http://[fd00::5]:32400", "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // set_setting does not write the file, so after this removal whatever saved() finds was stored
    // by this pass's get_server_resources call.
    std::filesystem::remove(tmp.file("config.ini"));
    // Scripted with and without the includeHttps query, because the ssl value of the case decides
    // which of the two is requested.
    account.on("GET", "/api/resources", xml(c.resources));
    account.on("GET", "/api/resources", xml(c.resources), {.query = {{"includeHttps", "1"}}});
    CONFIG->set_setting("PMS_SSL", c.ssl);
    CONFIG->set_setting("PMS_URL_MANUAL", c.manual);
    CONFIG->set_setting("PMS_IP", c.ip);
    CONFIG->set_setting("PMS_PORT", 32400);
    CONFIG->set_setting("PMS_URL", c.stored_url);
    CONFIG->set_setting("PMS_IDENTIFIER", c.identifier);
    // 7 is neither of the values the code stores, so finding it again proves that the setting was
    // left alone.
    CONFIG->set_setting("PMS_IS_REMOTE", 7);
    // Starts at 0 so that the 1 expected below must come from the account answer.
    CONFIG->set_setting("PMS_PLEXPASS", 0);
    account.clear_requests();
    mark();

    // A call without options stores its findings and returns null.
    EXPECT_TRUE(plextv::get_server_resources().is_null());
    const auto requests = account.requests();
    // The resources are asked for first, the account details for the Plex Pass state second. This
    // is an ASSERT because the next lines index both entries.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, c.ssl ? "/api/resources?includeHttps=1" : "/api/resources");
    EXPECT_EQ(requests[1].target, "/users/account");
    EXPECT_EQ(saved("PMS_URL"), c.url);
    EXPECT_EQ(saved("PMS_IS_REMOTE"), c.is_remote == "untouched" ? "7" : c.is_remote);
    EXPECT_EQ(saved("PMS_NAME"), "Resolved Name");
    EXPECT_EQ(saved("PMS_VERSION"), "1.40.1.8000-aaa");
    EXPECT_EQ(saved("PMS_PLATFORM"), "Linux");
    EXPECT_EQ(saved("PMS_PLEXPASS"), "1");
    // The running configuration must hold the same URL as the file.
    EXPECT_EQ(CONFIG->get_str("PMS_URL"), c.url);
    // quiet() does not object to INFO lines: the "Selected server" line below is expected in every
    // case, these included.
    if (c.warning.empty())
      EXPECT_TRUE(quiet()) << log();
    else
      EXPECT_TRUE(logged("WARNING", c.warning)) << log();
    EXPECT_TRUE(logged(
        "INFO", "Kestrune PlexTV :: Selected server: Resolved Name (" + c.url + ") (Linux - Version 1.40.1.8000-aaa)"));
  }
}

TEST_F(PlexTvTest, ServerResourcesFindARenamedServerByItsAddress) {
  account.on("GET", "/api/resources", xml(kTwoConnections));
  CONFIG->set_setting("PMS_IP", "10.0.0.5");
  CONFIG->set_setting("PMS_PORT", 32400);
  CONFIG->set_setting("PMS_IDENTIFIER", "old-identifier");
  plextv::get_server_resources();
  EXPECT_EQ(saved("PMS_IDENTIFIER"), "srv-1");
  EXPECT_EQ(saved("PMS_NAME"), "Resolved Name");
}

TEST_F(PlexTvTest, ServerResourcesAnswerWithoutStoring) {
  account.on("GET", "/api/resources", xml(kTwoConnections));
  CONFIG->set_setting("PMS_IDENTIFIER", "srv-1");
  CONFIG->set_setting("PMS_PORT", 32400);
  CONFIG->set_setting("PMS_NAME", "Stored");
  CONFIG->set_setting("PMS_NAME_OVERRIDE", "Shown");

  // return_info answers from the settings alone, without a request, and PMS_NAME_OVERRIDE wins
  // over PMS_NAME.
  const Json info = plextv::get_server_resources({.return_info = true});
  EXPECT_EQ(account.request_count(), 0u);
  EXPECT_EQ(info["pms_name"], "Shown");
  EXPECT_EQ(info["pms_identifier"], "srv-1");
  EXPECT_FALSE(info.contains("pms_is_remote"));

  EXPECT_EQ(plextv::get_server_resources({.return_presence = true}), "1");
  // This is the count since the start of the test, so the presence lookup cost a single request
  // and did not go on to the account details.
  EXPECT_EQ(account.request_count(), 1u);

  // The values the settings page is typing, with text numbers.
  const Json server = plextv::get_server_resources(
      {.return_server = true, .overrides = {{"pms_ip", "203.0.113.7"}, {"PMS_SSL", "1"}, {"pms_url_manual", "0"}}});
  // The overrides, not the settings, decide: ssl on, manual off and the address of the remote
  // connection. Their keys work in either case, and the text "1" for PMS_SSL comes back as the
  // number 1.
  EXPECT_EQ(server["pms_url"], "https://203-0-113-7.hash.plex.direct:32400");
  EXPECT_EQ(server["pms_is_remote"], 1);
  EXPECT_EQ(server["pms_ssl"], 1);
  EXPECT_EQ(server["pms_name"], "Resolved Name");
  EXPECT_FALSE(config_written());
  // The overridden pms_ip applies to that one call; neither the file nor the running configuration
  // takes it over.
  EXPECT_EQ(CONFIG->get_str("PMS_IP"), "127.0.0.1");
}

// Without an answer the name and version are stored again as they were, and the URL is built from
// the configured address and port.
TEST_F(PlexTvTest, ServerResourcesKeepTheSettingsWhenTheServiceIsDown) {
  service_urls::set_base(Service::account, "http://127.0.0.1:" + std::to_string(test::closed_port()));
  CONFIG->set_setting("PMS_NAME", "Stored Name");
  CONFIG->set_setting("PMS_VERSION", "1.2.3.4-x");
  CONFIG->set_setting("PMS_PLEXPASS", 1);
  plextv::get_server_resources();
  EXPECT_EQ(saved("PMS_NAME"), "Stored Name");
  EXPECT_EQ(saved("PMS_VERSION"), "1.2.3.4-x");
  // Unlike the name and version, the Plex Pass state is not kept: an unanswered lookup turns the 1
  // into 0.
  EXPECT_EQ(saved("PMS_PLEXPASS"), "0");
  EXPECT_EQ(saved("PMS_URL"), "http://127.0.0.1:" + std::to_string(pms.port()));
}

// Two owned servers: "B Server" (this machine's, local "lan" and remote
// "wan" connections) and "A Server" on one local address.
const char* kTwoServers = R"(<MediaContainer size="3">
  <Device name="B Server" clientIdentifier="local-id" provides="server" owned="1" presence="1" httpsRequired="1" publicAddressMatches="1">
    <Connection address="192.168.1.20" port="32400" uri="https://lan:32400" local="1"/>
    <Connection address="203.0.113.7" port="32400" uri="https://wan:32400" local="0"/>
  </Device>
  <Device name="A Server" clientIdentifier="a-id" provides="server" owned="1" presence="1" httpsRequired="0" publicAddressMatches="0">
    <Connection address="192.168.1.30" port="32400" uri="http://a-lan:32400" local="1"/>
    <Connection address="198.51.100.1" port="32400" uri="http://a-wan:32400" local="0"/>
  </Device>
  <Device name="Absent" clientIdentifier="gone" provides="server" owned="1" presence="0">
    <Connection address="10.9.9.9" port="32400" uri="http://gone:32400" local="1"/>
  </Device>
  <Device name="Shared" clientIdentifier="shared" provides="server" owned="0" presence="1">
    <Connection address="10.8.8.8" port="32400" uri="http://shared:32400" local="1"/>
  </Device>
  <Device name="Player" clientIdentifier="player" provides="server,player" owned="1" presence="1">
    <Connection address="10.7.7.7" port="32400" uri="http://player:32400" local="1"/>
  </Device>
</MediaContainer>)";

// label:ip:local:httpsRequired of each entry.
std::vector<std::string> summary(const Json& servers) {
  std::vector<std::string> out;
  for (const auto& s : servers)
    out.push_back(json::str(s, "label") + ":" + json::str(s, "ip") + ":" + json::str(s, "local") + ":" +
                  json::str(s, "httpsRequired"));
  return out;
}

// Of the five devices two qualify: "Absent" has presence 0, "Shared" is not owned and "Player"
// provides more than a server. The result is ordered by label, although "B Server" comes first in
// the document.
TEST_F(PlexTvTest, DiscoverListsTheOwnedPresentServers) {
  account.on("GET", "/api/resources", xml(kTwoServers), {.query = {{"includeHttps", "1"}}});
  // The identifier equals that of "B Server", which is how the server found by the probe is tied
  // to its account entry.
  pms.on("GET", "/identity", xml(R"(<MediaContainer size="0" machineIdentifier="local-id"/>)"));
  service_urls::set_base(Service::pms_local, pms.url());
  PlexTV client;

  // This machine's server is its own local entry with the device's label.
  const Json servers = client.discover();
  EXPECT_EQ(summary(servers), (std::vector<std::string>{"A Server:198.51.100.1:0:0", "B Server:127.0.0.1:1:1",
                                                        "B Server:192.168.1.20:1:1"}));
  EXPECT_EQ(servers[1]["clientIdentifier"], "local-id");
  // The local entry is the address the server answered on.
  const std::string probed = "127.0.0.1:" + std::to_string(pms.port());
  EXPECT_EQ(servers[1]["value"], probed);
  EXPECT_EQ(servers[1]["port"], std::to_string(pms.port()));
  EXPECT_EQ(servers[0]["value"], "198.51.100.1:32400");
  EXPECT_EQ(servers[0]["uri"], "http://a-wan:32400");
  EXPECT_EQ(pms.requests().at(0).target, "/identity");
  // The probe only asks who the server is and must not hand the token to whatever answers on that
  // port.
  EXPECT_FALSE(pms.requests().at(0).has_header("X-Plex-Token"));

  // With true the choice by publicAddressMatches is dropped and both connections of each server
  // are listed, five entries in all. The unqualified devices stay out.
  EXPECT_EQ(
      summary(client.discover(true)),
      (std::vector<std::string>{"A Server:192.168.1.30:1:0", "A Server:198.51.100.1:0:0", "B Server:127.0.0.1:1:1",
                                "B Server:192.168.1.20:1:1", "B Server:203.0.113.7:0:1"}));

  // A local server the account does not own is listed as "Local".
  pms.on("GET", "/identity", xml(R"(<MediaContainer size="0" machineIdentifier="stranger"/>)"));
  // "stranger" matches no device, so the entry has no label or httpsRequired to take over and
  // falls back to "Local" and 0. "B Server" keeps just its own local connection.
  EXPECT_EQ(summary(client.discover()), (std::vector<std::string>{"A Server:198.51.100.1:0:0",
                                                                  "B Server:192.168.1.20:1:1", "Local:127.0.0.1:1:0"}));

  // No local server: no local entry, and no log line of the probe.
  service_urls::set_base(Service::pms_local, "http://127.0.0.1:" + std::to_string(test::closed_port()));
  mark();
  EXPECT_EQ(summary(client.discover()),
            (std::vector<std::string>{"A Server:198.51.100.1:0:0", "B Server:192.168.1.20:1:1"}));
  EXPECT_TRUE(quiet()) << log();
}

// The account lists this machine's server at the address the probe found it
// on: one entry, not the probe's and the connection's.
TEST_F(PlexTvTest, DiscoverListsTheLocalServerOnce) {
  pms.on("GET", "/identity", xml(R"(<MediaContainer size="0" machineIdentifier="local-id"/>)"));
  service_urls::set_base(Service::pms_local, pms.url());
  const std::string port = std::to_string(pms.port());
  // The port of the running fake is written into the document so that its first connection equals
  // the probed address exactly; a fixed port would make them two different servers.
  account.on("GET", "/api/resources",
             xml(R"(<MediaContainer size="1">
  <Device name="Home" clientIdentifier="local-id" provides="server" owned="1" presence="1" httpsRequired="0" publicAddressMatches="1">
    <Connection address="127.0.0.1" port=")" +
                 port + R"(" uri="http://127.0.0.1:)" + port + R"(" local="1"/>
    <Connection address="192.168.1.20" port=")" +
                 port + R"(" uri="http://lan" local="1"/>
  </Device>
</MediaContainer>)"),
             {.query = {{"includeHttps", "1"}}});
  PlexTV client;
  const Json servers = client.discover();
  // Listing both the probe's hit and the matching connection would give three entries. The second
  // address of the same device is still listed.
  EXPECT_EQ(summary(servers), (std::vector<std::string>{"Home:127.0.0.1:1:0", "Home:192.168.1.20:1:0"}));
  EXPECT_EQ(servers[0]["value"], "127.0.0.1:" + port);
  EXPECT_EQ(servers[1]["value"], "192.168.1.20:" + port);
}

// The probe would find a local server here, but without devices from the account the list stays
// empty. A failed request gives the same empty array and can be told apart by its warning.
TEST_F(PlexTvTest, DiscoverWithAnEmptyAccountOrNoAnswerIsEmpty) {
  pms.on("GET", "/identity", xml(R"(<MediaContainer size="0" machineIdentifier="local-id"/>)"));
  service_urls::set_base(Service::pms_local, pms.url());
  account.on("GET", "/api/resources", xml(R"(<MediaContainer size="0"/>)"), {.query = {{"includeHttps", "1"}}});
  PlexTV client;
  EXPECT_EQ(client.discover(), Json::array());

  account.on("GET", "/api/resources", FakeResponse{500, "", "text/plain"}, {.query = {{"includeHttps", "1"}}});
  EXPECT_EQ(client.discover(), Json::array());
  EXPECT_TRUE(logged("WARNING", "Kestrune PlexTV :: Failed to get servers from plex"));
}

// The media server's identity at `version`, its update channel preference
// and the downloads document with one Linux entry offering `offered`.
class PlexUpdateTest : public test::PlexTvTest {
 protected:
  // The base set-up runs first, as the lines after it script the fakes and change the settings it
  // prepares.
  void SetUp() override {
    PlexTvTest::SetUp();
    CONFIG->set_setting("PMS_PLATFORM", "Linux");
    serve_versions("1.40.0.7998-c29d4c0c8", "");
    set_channel_pref("0");
  }
  void serve_versions(const std::string& current, const std::string& offered) {
    pms.on("GET", "/identity",
           xml(R"(<MediaContainer size="0" machineIdentifier="fake-pms-machine-id" version=")" + current + "\"/>"));
    // An empty `offered` leaves the downloads answer as it is, so after SetUp the fixture's own
    // document is served.
    if (offered.empty()) return;
    Json doc = json::parse_or_null(test::fixture("account.downloads.default.json"));
    // Only the Linux version changes; releases and other platforms stay as in the fixture.
    doc["computer"]["Linux"]["version"] = offered;
    account.on("GET", "/api/downloads/5.json", FakeResponse{200, doc.dump(), "application/json"});
  }
  // "0" leads to the downloads request without a channel, "8" to the one with channel=plexpass.
  void set_channel_pref(const std::string& value) {
    pms.on(
        "GET", "/:/prefs",
        xml(R"(<MediaContainer size="1"><Setting id="ButlerUpdateChannel" value=")" + value + "\"/></MediaContainer>"));
  }
};

// Platform, distro and build together select one release. 1.41.0.8000 is newer than the running
// 1.40.0.7998, so an update is available.
TEST_F(PlexUpdateTest, OffersTheReleaseOfThePlatformAndDistro) {
  CONFIG->set_setting("PMS_UPDATE_DISTRO", "redhat");
  CONFIG->set_setting("PMS_UPDATE_DISTRO_BUILD", "linux-x86_64");
  const Json info = PlexTV().get_plex_update();
  // The whole object is compared, so an added or dropped key fails the test too.
  EXPECT_EQ(info, (Json{{"update_available", true},
                        {"platform", "Linux"},
                        {"release_date", 1700000000},
                        {"version", "1.41.0.8000-abcdef012"},
                        {"requirements", "Linux kernel 3.10 or newer"},
                        {"extra_info", ""},
                        {"changelog_added", "(Music) Lyrics for more tracks"},
                        {"changelog_fixed", "(Transcoder) A crash on short files"},
                        {"label", "Fedora (27+) / CentOS (7+) / SUSE (15+) - Intel/AMD 64-bit"},
                        {"distro", "redhat"},
                        {"distro_build", "linux-x86_64"},
                        {"download_url", "http://127.0.0.1:9/plexmediaserver-1.41.0.8000-abcdef012.x86_64.rpm"}}));
  // The server's version is read first, and stored.
  EXPECT_EQ(pms.requests().at(0).target, "/identity");
  // Must stay ahead of the second get_plex_update call below, so that it covers a single lookup.
  EXPECT_EQ(pms.count("GET", "/identity"), 1u);
  EXPECT_EQ(saved("PMS_VERSION"), "1.40.0.7998-c29d4c0c8");
  EXPECT_EQ(only_request(account).target, "/api/downloads/5.json");

  // An unknown distro takes the first release.
  CONFIG->set_setting("PMS_UPDATE_DISTRO", "arch");
  EXPECT_EQ(PlexTV().get_plex_update()["distro"], "debian");
}

// The scripted document lists no platforms, so the result is empty and an error is logged. What
// matters is the request's target, which shows that the preference was read before the downloads.
TEST_F(PlexUpdateTest, BetaPreferenceReadsThePlexPassChannel) {
  set_channel_pref("8");
  account.on("GET", "/api/downloads/5.json", FakeResponse{200, R"({"computer": {}, "nas": {}})", "application/json"});
  EXPECT_EQ(PlexTV().get_plex_update(), Json::object());
  EXPECT_EQ(only_request(account).target, "/api/downloads/5.json?channel=plexpass");
  EXPECT_TRUE(logged("ERROR", "Could not match server platform: Linux."));
}

// The stored platform name need not be the one the downloads use: "MacOSX" is found as "Mac". A
// name without a match, such as "Amiga", gives an empty object and an error.
TEST_F(PlexUpdateTest, PlatformsAreLookedUpByTheirDownloadName) {
  CONFIG->set_setting("PMS_PLATFORM", "MacOSX");
  const Json mac = PlexTV().get_plex_update();
  EXPECT_EQ(mac["platform"], "Mac");
  // The update is still reported for this platform, but the fields describing a single release are
  // null.
  for (const char* key : {"label", "distro", "distro_build", "download_url"}) EXPECT_TRUE(mac[key].is_null()) << key;

  CONFIG->set_setting("PMS_PLATFORM", "Synology");
  EXPECT_EQ(PlexTV().get_plex_update()["download_url"],
            "http://127.0.0.1:9/PlexMediaServer-1.40.9.7900-fedcba987-x86_64_DSM7.spk");

  CONFIG->set_setting("PMS_PLATFORM", "Amiga");
  mark();
  EXPECT_EQ(PlexTV().get_plex_update(), Json::object());
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune PlexTV :: Unable to retrieve Plex updates: Could not match server platform: "
                     "Amiga."));
}

TEST_F(PlexUpdateTest, VersionsCompareAsNumbers) {
  struct Case {
    std::string current, offered;
    // An offered false is a real result with update_available false, distinct from no value.
    std::optional<bool> available;  // nothing: an empty result
    std::string error;
  };
  const std::vector<Case> cases{
      {"1.20.0.3133-fede5bdc7", "1.1.4.2757-24ffd60", false, ""},
      {"1.32.0.12345-a", "1.33.0.1000-b", true, ""},
      {"1.33.0.1000-b", "1.32.0.12345-a", false, ""},
      {"1.9.0.100-a", "1.10.0.100-b", true, ""},
      {"1.40.0.7998-c29d4c0c8", "1.40.0.7998-c29d4c0c8", false, ""},
      {"", "1.33.0.1000-b", std::nullopt, "Invalid current server version: ."},
      {"1.33.0.1000-b", "0.0.0.0-x", std::nullopt, "Invalid new server version: 0.0.0.0-x."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " offered " + c.offered);
    serve_versions(c.current, c.offered);
    mark();
    const Json info = PlexTV().get_plex_update();
    // Asks whether a value is held, not whether it is true, so the cases expecting false take this
    // branch as well.
    if (c.available) {
      EXPECT_EQ(info["update_available"], *c.available);
    } else {
      EXPECT_EQ(info, Json::object());
      EXPECT_TRUE(logged("ERROR", "Kestrune PlexTV :: Unable to retrieve Plex updates: " + c.error)) << log();
    }
  }
}

// "[1, 2]" is valid JSON but not an object, and is treated like a document that cannot be loaded.
// The test covers both get_plex_update and the direct get_plex_downloads.
TEST_F(PlexUpdateTest, UnreadableDownloadsGiveNothing) {
  account.on("GET", "/api/downloads/5.json", FakeResponse{200, "[1, 2]", "application/json"});
  EXPECT_EQ(PlexTV().get_plex_update(), Json::object());
  EXPECT_TRUE(logged("WARNING", "Kestrune PlexTV :: Unable to load JSON for get_plex_updates: "));
  EXPECT_EQ(PlexTV().get_plex_downloads("public"), Json::object());
}

TEST_F(PlexTvTest, PlexPassAndAccountDetails) {
  PlexTV client;
  EXPECT_TRUE(client.get_plexpass_status());
  EXPECT_EQ(client.get_plex_account_details(), (Json{{"user_id", "1"},
                                                     {"username", "owner"},
                                                     {"thumb", "https://plex.tv/users/owner/avatar"},
                                                     {"email", "owner@example.com"},
                                                     {"is_home_user", "1"},
                                                     {"is_restricted", "0"},
                                                     {"filter_all", ""},
                                                     {"filter_movies", ""},
                                                     {"filter_tv", ""},
                                                     {"filter_music", ""},
                                                     {"filter_photos", ""},
                                                     {"user_token", kOwnerToken}}));

  // A subscription that is present but not active counts as no Plex Pass.
  account.on("GET", "/users/account", xml(R"(<user id="1"><subscription active="0"/></user>)"));
  EXPECT_FALSE(client.get_plexpass_status());
  EXPECT_TRUE(logged("DEBUG", "Kestrune PlexTV :: Plex Pass subscription not found."));

  // With no usable answer the Plex Pass state falls back to false, while the account details have
  // no value at all instead of an object of empty fields.
  account.on("GET", "/users/account", FakeResponse{502, "", "text/plain"});
  EXPECT_FALSE(client.get_plexpass_status());
  EXPECT_FALSE(client.get_plex_account_details());
  EXPECT_TRUE(logged("WARNING", "Kestrune PlexTV :: Unable to parse XML for get_plex_account_details"));
}

TEST_F(PlexTvTest, GeoipLookup) {
  use_bare_account();
  bare.on("GET", "/api/v2/geoip",
          xml(R"(<location code="US" continent_code="NA" country="United States" city="" time_zone="America/Chicago" )"
              R"(postal_code="" subdivisions="Kansas" coordinates="37.751, -97.822"/>)"));
  PlexTV client;
  // The coordinates text is split at the comma into two numbers. Attributes that are empty, such
  // as city and postal_code, become null, as does the accuracy, for which the answer has no
  // attribute.
  EXPECT_EQ(client.get_geoip_lookup("8.8.8.8"), (Json{{"city", nullptr},
                                                      {"code", "US"},
                                                      {"continent", "NA"},
                                                      {"country", "United States"},
                                                      {"latitude", 37.751},
                                                      {"longitude", -97.822},
                                                      {"postal_code", nullptr},
                                                      {"region", "Kansas"},
                                                      {"timezone", "America/Chicago"},
                                                      {"accuracy", nullptr}}));
  EXPECT_EQ(only_request(bare).target, "/api/v2/geoip?ip_address=8.8.8.8");

  bare.on("GET", "/api/v2/geoip", xml(R"(<location code="US" coordinates="37.751"/>)"));
  // Also shows that an IPv6 address is accepted. With only one coordinate both latitude and
  // longitude must be null, so no half position is returned.
  const auto one_part = client.get_geoip_lookup("2001:db8::1");
  ASSERT_TRUE(one_part);
  EXPECT_TRUE((*one_part)["latitude"].is_null());
  EXPECT_TRUE((*one_part)["longitude"].is_null());

  // Text that is no IP address, the empty string included, is turned away before a request is
  // made.
  bare.clear_requests();
  EXPECT_FALSE(client.get_geoip_lookup("not an address"));
  EXPECT_FALSE(client.get_geoip_lookup(""));
  EXPECT_EQ(bare.request_count(), 0u);
}

TEST_F(PlexTvTest, PinPingServerTimesAndDevices) {
  use_bare_account();
  bare.on("POST", "/api/v2/pins", xml(R"(<pin id="77" code="ABCD" authToken=""/>)"));
  bare.on("GET", "/api/v2/pins/77", xml(R"(<pin id="77" code="ABCD" authToken="pin-token-123456"/>)"));
  bare.on("GET", "/api/v2/ping", xml("<pong>false</pong>"));
  // The wanted server is the second one, so taking the first entry instead of comparing
  // identifiers would return createdAt "1".
  bare.on("GET", "/pms/servers.xml",
          xml(R"(<MediaContainer><Server machineIdentifier="other" createdAt="1"/>)"
              R"(<Server machineIdentifier="fake-pms-machine-id" createdAt="100" updatedAt="200" version="1.40"/>)"
              R"(</MediaContainer>)"));
  bare.on("GET", "/devices.xml",
          xml(R"(<MediaContainer><Device name="Phone" product="Plexamp" clientIdentifier="p1" id="9" )"
              R"(token="device-token-123456"/></MediaContainer>)"));
  PlexTV client;
  // Without an id get_pin creates a pin by POST, whose token is still empty. With an id it reads
  // that pin by GET, which now carries the token.
  EXPECT_EQ(client.get_pin(), (Json{{"id", "77"}, {"code", "ABCD"}, {"token", ""}}));
  EXPECT_EQ(client.get_pin("77")->at("token"), "pin-token-123456");
  EXPECT_EQ(client.ping(), false);
  EXPECT_EQ(client.get_server_times(), (Json{{"created_at", "100"}, {"updated_at", "200"}, {"version", "1.40"}}));
  const Json devices = client.get_devices_list();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["device_identifier"], "p1");
  // The parsed list keeps the device's token, unlike the passed-through "json" and "DICT" answers.
  EXPECT_EQ(devices[0]["token"], "device-token-123456");

  // Tokens read are masked in every later log line.
  logger::info("pin-token-123456 device-token-123456");
  // Works only after get_pin and get_devices_list have run: reading those tokens is what makes the
  // logger mask them, even in a line that has nothing to do with the client.
  EXPECT_EQ(log().find("pin-token-123456"), std::string::npos);
  EXPECT_EQ(log().find("device-token-123456"), std::string::npos);

  // The answer is well-formed XML without a pin element, which yields no pin and a warning.
  bare.on("GET", "/api/v2/pins/78", xml("<nothing/>"));
  EXPECT_FALSE(client.get_pin("78"));
  EXPECT_TRUE(logged("WARNING", "Kestrune PlexTV :: Could not get Plex authentication pin."));
  bare.on("GET", "/api/v2/ping", FakeResponse{200, "no xml", "text/plain"});
  EXPECT_FALSE(client.ping());
  EXPECT_TRUE(logged("WARNING", "Kestrune PlexTV :: Unable to parse XML for ping"));
}

}  // namespace
}  // namespace vornix
