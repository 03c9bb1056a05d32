// The Webhook, IFTTT and Zapier agents against the recording fake.
#include <gtest/gtest.h>

#include "http_agents_bed.h"
#include "vornix/core/common.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/agents/zapier.h"

namespace vornix::test {
namespace {

// Every verb gets the same route and the same 200 answer, so a test that varies the method or body
// cannot fail for lack of a route. Each call of webhook() builds a new agent, while the requests
// of all of them collect in the one fake until clear_requests().
class HookAgents : public HttpAgentsBed {
 protected:
  void SetUp() override {
    HttpAgentsBed::SetUp();
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"})
      fake.on(method, "/hook/in", FakeResponse{200, "ok", "text/plain"});
  }
  std::unique_ptr<Notifier> webhook(const std::string& method = "POST") {
    return agent(agent_ids::WEBHOOK, {{"hook", fake.url("/hook/in")}, {"method", method}});
  }
};

// With both texts empty the agent still sends its request and still names a JSON content type, but
// the body has no bytes at all, not "{}" or a pair of quotes.
TEST_F(HookAgents, WebhookEmptyTextsSendNoBody) {
  EXPECT_TRUE(webhook()->agent_notify("", "", "play", with(movie_params())));
  ASSERT_EQ(fake.request_count(), 1u);
  const RecordedRequest r = fake.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.parts.empty());
}

TEST_F(HookAgents, WebhookHeadersDecideTheBody) {
  struct Case {
    const char* name;
    std::string headers;
    std::string body;
    std::string content_type;
    std::string sent_body;  // the raw body, or form fields to compare
    Fields form;
  };
  // In the form case the number 2 arrives as the text "2", because form fields carry only text,
  // and the "&" inside "Heat & co" must be escaped or the body would split into an extra field. In
  // the last case the body is a JSON string, which is sent as its bare text without the quotes.
  const Case cases[] = {
      {"json by default", "", R"({"title": "Heat", "n": 2})", "application/json", R"({"title":"Heat","n":2})", {}},
      {"a form type sends form fields",
       R"({"Content-Type": "application/x-www-form-urlencoded", "X-Token": "t-1"})",
       R"({"title": "Heat & co", "n": 2})",
       "application/x-www-form-urlencoded",
       "",
       {{"title", "Heat & co"}, {"n", "2"}}},
      {"the name compares without case",
       R"({"content-type": "text/plain"})",
       R"("raw text")",
       "text/plain",
       "raw text",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps requests from one round to the next, so without this the second round would
    // count two.
    fake.clear_requests();
    EXPECT_TRUE(webhook()->agent_notify(c.headers, c.body, "play", Json::object()));
    ASSERT_EQ(fake.request_count(), 1u);
    const RecordedRequest r = fake.requests()[0];
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    int content_types = 0;
    // Names are lowered before comparing, so every spelling counts. A default "Content-Type" added
    // beside the caller's "content-type" would make this 2.
    for (const auto& [name, value] : r.headers) content_types += helpers::lower_ascii(name) == "content-type";
    EXPECT_EQ(content_types, 1);
    // Form bodies are compared after decoding, so the test does not depend on how a space is
    // written or escaped. Only that case sends X-Token, which shows that the other headers survive
    // the switch to form fields.
    if (c.form.empty()) {
      EXPECT_EQ(r.body, c.sent_body);
    } else {
      EXPECT_EQ(form_fields(r.body), c.form);
      EXPECT_EQ(r.header("X-Token"), "t-1");
    }
  }
}

TEST_F(HookAgents, WebhookRefusesTextsThatAreNoJson) {
  struct Case {
    std::string headers, body, line;
  };
  // The second case is valid JSON, yet it is refused because headers must be an object. The third
  // body breaks off after the colon.
  const Case cases[] = {
      {"{not json", "{}", "Kestrune Notifiers :: Invalid Webhook json header data: "},
      {"[1, 2]", "{}", "Kestrune Notifiers :: Invalid Webhook json header data: "},
      {"{}", "{\"a\": ", "Kestrune Notifiers :: Invalid Webhook json body data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers + " / " + c.body);
    // Moves the log mark to the end. The first two cases expect the same line, so the count of 1
    // holds only if each round reads its own part of the log.
    new_log();
    EXPECT_FALSE(webhook()->notify(c.headers, c.body, "play"));
    EXPECT_EQ(lines_with(new_log(), c.line), 1);
  }
  // Nothing clears the fake in the loop, so this zero covers all three cases: a refused text stops
  // the agent before it sends.
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(HookAgents, WebhookMethods) {
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    fake.clear_requests();
    EXPECT_TRUE(webhook(method)->notify("", R"({"a": 1})", "play"));
    ASSERT_EQ(fake.request_count(), 1u);
    EXPECT_EQ(fake.requests()[0].method, method);
  }
}

TEST_F(HookAgents, WebhookCallerHeadersAndBadEntries) {
  // Both the subject and the "headers" parameter name X-From, and the value from the parameter
  // wins. The parameter is itself JSON text, not an object.
  EXPECT_TRUE(
      webhook()->notify(R"({"X-From": "subject"})", R"({"a": 1})", "api", {{"headers", R"({"X-From": "caller"})"}}));
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(fake.requests().back().header("X-From"), "caller");

  new_log();
  // Inside the raw string \r\n is a JSON escape and becomes a real line break only when parsed.
  // Written out as it is, the value would start a second header line, X-Injected. "Bad Name" has a
  // space, which a header name may not contain. Each bad entry is dropped by itself: the request
  // still goes out with X-Good.
  EXPECT_TRUE(webhook()->notify(R"({"X-Title": "Heat\r\nX-Injected: 1", "X-Good": "ok", "Bad Name": "v"})",
                                R"({"a": 1})", "play"));
  ASSERT_FALSE(fake.requests().empty());
  const RecordedRequest r = fake.requests().back();
  EXPECT_EQ(r.header("X-Good"), "ok");
  EXPECT_FALSE(r.has_header("X-Title"));
  EXPECT_FALSE(r.has_header("X-Injected"));
  EXPECT_FALSE(r.has_header("Bad Name"));
  // Read once into a variable, because new_log() moves the mark and a second call would no longer
  // return these lines.
  const std::string log = new_log();
  EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Dropping the Webhook header 'X-Title'"), 1) << log;
  EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Dropping the Webhook header 'Bad Name'"), 1) << log;
}

TEST_F(HookAgents, IftttEventAndKey) {
  fake.on("POST", "/trigger/{}/with/key/{}", FakeResponse{200, "Congratulations!", "text/plain"});
  struct Case {
    Json config;
    std::string path;  // decoded
    std::string target_end;
    Json values;
  };
  // Only {action} is filled in, so "x_{other}_{action}" becomes "x_{other}_play", and a missing
  // event falls back to "kestrune". The configured value3 names a parameter: "user" sends "alice",
  // an unknown name sends "", and without the setting the key is left out.
  const Case cases[] = {
      {{{"key", "k-1"}, {"event", "kestrune_{action}"}},
       "/trigger/kestrune_play/with/key/k-1",
       "/trigger/kestrune_play/with/key/k-1",
       {{"value1", "Subject"}, {"value2", "Body"}}},
      {{{"key", "a/b"}, {"event", "x_{other}_{action}"}, {"value3", "user"}},
       "/trigger/x_{other}_play/with/key/a/b",
       "/with/key/a%2Fb",
       {{"value1", "Subject"}, {"value2", "Body"}, {"value3", "alice"}}},
      {{{"key", "k"}, {"value3", "not_a_parameter"}},
       "/trigger/kestrune/with/key/k",
       "/trigger/kestrune/with/key/k",
       {{"value1", "Subject"}, {"value2", "Body"}, {"value3", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    fake.clear_requests();
    EXPECT_TRUE(agent(agent_ids::IFTTT, c.config)->notify("Subject", "Body", "play", with(movie_params())));
    ASSERT_EQ(fake.request_count(), 1u);
    const RecordedRequest r = fake.requests()[0];
    EXPECT_EQ(r.path, c.path);
    // The decoded path cannot tell a slash inside the key from one between segments, so the raw
    // target is checked too: "a/b" must travel as "a%2Fb".
    EXPECT_TRUE(r.target.ends_with(c.target_end)) << r.target;
    EXPECT_EQ(body_json(r), c.values);
    EXPECT_EQ(r.header("Content-type"), "application/json");
  }
}

TEST_F(HookAgents, ZapierValues) {
  const Json config = {{"hook", fake.url("/hook/in")}, {"movie_provider", "imdb"}};
  EXPECT_TRUE(agent(agent_ids::ZAPIER, config)->notify("Subject", "Body", "play", with(movie_params())));
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(body_json(fake.requests().back()),
            (Json{{"subject", "Subject"},
                  {"body", "Body"},
                  {"action", "play"},
                  {"poster_url", "https://img.invalid/heat.jpg"},
                  {"provider_name", "IMDb"},
                  {"provider_link", "https://www.imdb.invalid/title/tt0113277"},
                  {"plex_url", "https://app.plex.invalid/desktop#!/server/s/details?key=5"}}));
  // Without parameters the poster, provider and plex keys are left out rather than sent empty;
  // comparing the whole object would reveal any extra key.
  EXPECT_TRUE(agent(agent_ids::ZAPIER, config)->notify("Subject", "Body", "intdown"));
  ASSERT_FALSE(fake.requests().empty());
  EXPECT_EQ(body_json(fake.requests().back()), (Json{{"subject", "Subject"}, {"body", "Body"}, {"action", "intdown"}}));

  fake.clear_requests();
  auto zapier = agent(agent_ids::ZAPIER, {{"hook", fake.url("/hook/in")}});
  // The test hook is called through the concrete type. The cast pointer only borrows the agent, so
  // zapier has to stay alive as long as built is used.
  auto* built = dynamic_cast<agents::ZAPIER*>(zapier.get());
  ASSERT_NE(built, nullptr);
  EXPECT_TRUE(built->_test_hook());
  ASSERT_EQ(fake.request_count(), 1u);
  const Json sample = body_json(fake.requests()[0]);
  EXPECT_EQ(sample["subject"], "Subject");
  EXPECT_EQ(sample["body"], "Body");
  EXPECT_EQ(sample["action"], "Action");
  EXPECT_EQ(sample["provider_name"], "Provider Name");
  EXPECT_EQ(sample["poster_url"], common::ONLINE_POSTER_THUMB());
  EXPECT_TRUE(json::str(sample, "provider_link").starts_with(service_urls::base(Service::imdb_web) + "/title/"));
  EXPECT_TRUE(json::str(sample, "plex_url").starts_with(service_urls::base(Service::plex_web_app)));

  // Registering the route again replaces the 200 from SetUp, so the same agent now meets an error
  // status and must report failure.
  fake.on("POST", "/hook/in", FakeResponse{410, "gone", "text/plain"});
  EXPECT_FALSE(built->_test_hook());
}

}  // namespace
}  // namespace vornix::test
