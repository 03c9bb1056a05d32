// The fakes of the media server, the account service and the metadata
// provider: fixture files, paging, tokens, TLS through the shared port.
#include "fakes/plex_fakes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <variant>

#include "support/temp_dir.h"
#include "vornix/core/http_transport.h"

namespace vornix {
namespace {

using namespace std::chrono_literals;
using test::kFriendToken;
using test::kOwnerToken;

// Sends a real request and unwraps the result. A transport error is recorded as a test failure,
// yet the caller still gets a default response, so its own checks run on instead of reading
// through a null pointer. An empty token leaves the header out altogether.
HttpResponse get(const std::string& url, const std::string& token = kOwnerToken, const std::string& ca_file = "") {
  HttpRequest request;
  request.url = url;
  if (!token.empty()) request.headers.emplace_back("X-Plex-Token", token);
  request.ca_file = ca_file;
  request.timeout = 10s;
  auto result = http_transport::perform(request);
  if (auto* error = std::get_if<TransportError>(&result)) ADD_FAILURE() << url << ": " << error->message;
  auto* response = std::get_if<HttpResponse>(&result);
  return response ? *response : HttpResponse{};
}

// The answer's first MediaContainer; the document stays with the caller.
pugi::xml_node container_of(pugi::xml_document& doc, const std::string& body) {
  EXPECT_TRUE(doc.load_string(body.c_str())) << body;
  // The node is just a handle into doc, so doc must outlive it. If the element is missing the node
  // is null, and its attributes read as empty instead of crashing.
  return doc.child("MediaContainer");
}

TEST(FixtureFilesTest, EveryFileParsesAndIsNamedByServiceCallAndCase) {
  std::size_t count = 0;
  for (const char* service : {"pms", "account", "metadata"}) {
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(test::fixture_dir()) / service)) {
      const auto name = entry.path().filename().string();
      SCOPED_TRACE(name);
      ++count;
      // <service>.<call>.<case>.xml|json
      EXPECT_EQ(name.rfind(std::string(service) + ".", 0), 0u);
      // Three dots separate the four parts, so neither the call nor the case may contain a dot.
      EXPECT_EQ(std::count(name.begin(), name.end(), '.'), 3);
      const auto text = test::fixture(name);
      if (entry.path().extension() == ".json") {
        EXPECT_TRUE(nlohmann::json::accept(text));
      } else {
        // Other extensions are not allowed, and the assertion ends the test at the first one.
        ASSERT_EQ(entry.path().extension(), ".xml");
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(text.c_str()));
        EXPECT_TRUE(doc.first_child());
      }
    }
  }
  // Guards against a wrong or empty folder, where the loops would check next to nothing and pass.
  EXPECT_GT(count, 40u);
}

// The handler is called directly, without a server, so what is tested is purely how it cuts a
// document into pages.
TEST(PagedHandlerTest, PagesCarrySizeTotalAndOffset) {
  std::string items;
  for (int i = 0; i < 250; ++i) items += "<Directory ratingKey=\"" + std::to_string(i) + "\"/>";
  const auto handler = test::paged("<MediaContainer size=\"250\" title1=\"Many\">" + items + "</MediaContainer>");

  struct Case {
    const char* start;  // "" leaves the parameter out
    const char* size;
    // The number of items expected, the offset reported and the key of the first item; a first of
    // -1 means that there is no item to look at.
    int page, offset, first;
  };
  // With 250 items, a page of 100 starting at 200 holds the last 50. A start of 300 lies past the
  // end: the page is empty and the offset is cut back to 250. Without parameters the whole list
  // comes back.
  const Case cases[] = {
      {"0", "100", 100, 0, 0},    {"100", "100", 100, 100, 100}, {"200", "100", 50, 200, 200},
      {"300", "100", 0, 250, -1}, {"", "", 250, 0, 0},           {"10", "1", 1, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.start) + "/" + c.size);
    test::RecordedRequest request;
    if (*c.start) request.query = {{"X-Plex-Container-Start", c.start}, {"X-Plex-Container-Size", c.size}};
    pugi::xml_document doc;
    auto page = container_of(doc, handler(request).body);
    EXPECT_EQ(page.attribute("size").as_int(), c.page);
    // The total stays at 250 whatever the page, since a client needs it to know when to stop
    // asking.
    EXPECT_EQ(page.attribute("totalSize").as_int(), 250);
    EXPECT_EQ(page.attribute("offset").as_int(), c.offset);
    EXPECT_STREQ(page.attribute("title1").value(), "Many");
    EXPECT_EQ(std::distance(page.children().begin(), page.children().end()), c.page);
    if (c.first >= 0) {
      EXPECT_EQ(page.first_child().attribute("ratingKey").as_int(), c.first);
    }
  }
  // The same page by headers, as some clients send it.
  test::RecordedRequest by_header;
  by_header.headers = {{"X-Plex-Container-Start", "200"}, {"X-Plex-Container-Size", "100"}};
  pugi::xml_document doc;
  EXPECT_EQ(container_of(doc, handler(by_header).body).attribute("size").as_int(), 50);
}

TEST(FakeMediaServerTest, AnswersTheFixtureLibrary) {
  test::FakeMediaServer pms;
  struct Case {
    const char* target;
    const char* token;
    int status;
    const char* size;  // of the MediaContainer, when checked
    const char* first_key;
  };
  // Identity needs no token, while the session list answers 401 without one. Metadata is found
  // just with includeMarkers=1, so the same key without it gives 404. Section 5 has 20 items left
  // after the first 100. The encoded key in the guide's address must be decoded to match.
  const Case cases[] = {
      {"/identity", "", 200, "0", ""},
      {"/status/sessions", "", 401, "", ""},
      {"/library/metadata/100?includeMarkers=1", kOwnerToken, 200, "1", "100"},
      {"/library/metadata/100", kOwnerToken, 404, "", ""},
      {"/library/metadata/999?includeMarkers=1", kOwnerToken, 404, "", ""},
      {"/library/metadata/200/children", kOwnerToken, 200, "2", "201"},
      {"/library/metadata/204/children", kOwnerToken, 200, "0", ""},
      {"/library/metadata/999/children", kOwnerToken, 404, "", ""},
      {"/library/sections/2/all?X-Plex-Container-Start=0&X-Plex-Container-Size=1&type=4", kOwnerToken, 200, "1", "202"},
      {"/library/sections/3/all?X-Plex-Container-Start=0&X-Plex-Container-Size=100&artist.id=300&type=9", kOwnerToken,
       200, "2", "301"},
      {"/library/sections/5/all?X-Plex-Container-Start=100&X-Plex-Container-Size=100&artist.id=3000&type=9",
       kOwnerToken, 200, "20", "3101"},
      {"/library/sections/99/all", kOwnerToken, 404, "", ""},
      {"/tv.epg/metadata/plex%3A%2F%2Fepisode%2F1", kOwnerToken, 200, "1", "plex://episode/1"},
      {"/status/sessions", kFriendToken, 200, "0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = get(pms.url(c.target), c.token);
    EXPECT_EQ(response.status, c.status);
    // Rows without a size check the status alone, as their body need not be a MediaContainer.
    if (!*c.size) continue;
    pugi::xml_document doc;
    auto root = container_of(doc, response.body);
    EXPECT_STREQ(root.attribute("size").value(), c.size);
    EXPECT_STREQ(root.first_child().attribute("ratingKey").value(), c.first_key);
  }

  // Owner and friend see their own playlists.
  const auto owner = get(pms.url("/playlists"), kOwnerToken).body;
  // The underscore is there because friend is a reserved word.
  const auto friend_ = get(pms.url("/playlists"), kFriendToken).body;
  EXPECT_NE(owner.find("Road Trip"), std::string::npos);
  EXPECT_NE(friend_.find("Friend Mix"), std::string::npos);
  EXPECT_EQ(friend_.find("Road Trip"), std::string::npos);
}

TEST(FakeMediaServerTest, SessionListFollowsTheScript) {
  test::FakeMediaServer pms;
  // The order of the names is the order in the answer, as the session keys below confirm.
  pms.set_sessions({"episode_transcode", "movie_direct", "library_track"});
  pugi::xml_document doc;
  auto root = container_of(doc, get(pms.url("/status/sessions")).body);
  EXPECT_STREQ(root.attribute("size").value(), "3");
  std::vector<std::string> keys;
  for (auto item : root.children()) keys.emplace_back(item.attribute("sessionKey").value());
  EXPECT_EQ(keys, (std::vector<std::string>{"11", "12", "14"}));
  EXPECT_TRUE(root.child("Video").child("TranscodeSession"));
  // A misspelt case is reported to the test that scripts it, not later as an odd answer to a
  // client.
  EXPECT_THROW(pms.set_sessions({"no_such_case"}), std::runtime_error);
}

TEST(FakeMediaServerTest, TlsEndsAtTheSharedPort) {
  test::TempDir tmp;
  const auto identity = test::make_self_signed();
  // A self-signed certificate is its own issuer, so the client can verify the server by taking
  // this very file as its authority.
  test::write_file(tmp.file("ca.pem"), identity.cert_pem);
  test::FakeMediaServer pms(identity);
  ASSERT_EQ(pms.url().rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_NE(pms.port(), pms.listening_port());  // the listener in front owns the address
  EXPECT_EQ(pms.websocket_url().rfind("wss://127.0.0.1:", 0), 0u);
  EXPECT_EQ(get(pms.url("/identity"), "", tmp.file("ca.pem")).status, 200);
  // Must stop the test on failure, because the next line reads the first element.
  ASSERT_EQ(pms.requests().size(), 1u);
  EXPECT_EQ(pms.requests()[0].path, "/identity");
}

TEST(FakeAccountServiceTest, AnswersThisServersSharesOnly) {
  test::FakeAccountService account;
  test::FakeMetadataProvider provider;
  EXPECT_NE(account.port(), provider.port());
  struct Case {
    // A reference lets one table address both fakes; they are declared before it and so outlive
    // it.
    const test::HttpFake& fake;
    const char* target;
    const char* token;
    int status;
    const char* contains;
  };
  // Shares are listed for the machine id of the fake media server, and another id gives 404. The
  // provider knows items 1 and 2 but not 3, which covers the case of missing metadata.
  const Case cases[] = {
      {account, "/users/account", kOwnerToken, 200, "authToken=\"owner-token\""},
      {account, "/users/account", "", 401, ""},
      {account, "/api/users", kOwnerToken, 200, "friend_two"},
      {account, "/api/servers/fake-pms-machine-id/shared_servers", kOwnerToken, 200, "friend-one-server-token"},
      {account, "/api/servers/other/shared_servers", kOwnerToken, 404, ""},
      {account, "/servers/fake-pms-machine-id/sync_lists", kOwnerToken, 200, "SyncItem"},
      {account, "/api/resources?includeHttps=1", kOwnerToken, 200, "clientIdentifier=\"fake-pms-machine-id\""},
      {account, "/api/downloads/5.json?channel=plexpass", kOwnerToken, 200, "\"computer\""},
      {provider, "/library/metadata/1?includeMarkers=1", kOwnerToken, 200, "plex://episode/1"},
      {provider, "/library/metadata/2?includeMarkers=1", kOwnerToken, 200, "plex://movie/2"},
      {provider, "/library/metadata/3?includeMarkers=1", kOwnerToken, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = get(c.fake.url(c.target), c.token);
    EXPECT_EQ(response.status, c.status);
    EXPECT_NE(response.body.find(c.contains), std::string::npos) << response.body;
  }
}

}  // namespace
}  // namespace vornix
