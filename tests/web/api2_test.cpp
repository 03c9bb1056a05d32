// The HTTP API's endpoint through the dispatcher: validation, the run and
// its status rules, the outputs, the command table and companion calls.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <pugixml.hpp>
#include <set>

#include "vornix/core/config.h"
#include "vornix/web/api2.h"
#include "web/api_fixture.h"

using vornix::Json;
using vornix::test::kApiKey;
namespace web = vornix::web;
namespace api2 = vornix::web::api2;

namespace {

// Counts the runs of the "count" command, so a test can tell that a refused call never reached its
// handler.
std::atomic<int> g_counted{0};

// Builds a route that becomes a command under each of `api_names`. With an empty list it stays a
// web route, whatever its own name is.
web::Route json_route(std::string name, std::vector<std::string> api_names, web::Handler handler) {
  web::Route r;
  r.name = std::move(name);
  r.api_names = std::move(api_names);
  r.output = web::Output::json;
  r.handler = std::move(handler);
  return r;
}

// A finished response instead of a value. Its content type decides whether the endpoint wraps it
// in the envelope or sends it on as it is.
web::Response file_like(const std::string& body, const std::string& type) {
  web::Response r;
  r.content_type = type;
  r.body = body;
  return r;
}

// Route handlers registered as commands, each showing one rule of the run.
const web::RouteTable& stand_in_routes() {
  using web::Call;
  using web::Reply;
  // Built once by the lambda that is called in place, and shared by all tests. The handlers
  // therefore keep nothing from one test to the next except the counter.
  static const web::RouteTable table([] {
    std::vector<web::Route> r;
    // This alias equals the name of the route on the next line. That one has no API names, so the
    // two do not clash and the command must end up here.
    r.push_back(json_route("discover", {"get_server_list"}, [](const Call&) -> Reply { return "from discover"; }));
    r.push_back(json_route("get_server_list", {}, [](const Call&) -> Reply { return "from the web route"; }));
    // Returns the arguments that are left once the endpoint has taken out its own, which makes
    // them visible to a test.
    r.push_back(json_route("echo", {"echo"}, [](const Call& c) -> Reply { return c.kwargs; }));
    r.push_back(
        json_route("boom", {"boom"}, [](const Call&) -> Reply { throw std::runtime_error("secret-trace-marker"); }));
    r.push_back(json_route("count", {"count"}, [](const Call&) -> Reply {
      ++g_counted;
      // Written with b before a, so that the outputs which keep this order can be told from those
      // which sort the names.
      return Json{{"b", 1}, {"a", 2}};
    }));
    r.push_back(json_route("reply", {"reply"}, [](const Call& c) -> Reply {
      // Answers the JSON value given in `v`, as the value or as its text.
      const Json v = Json::parse(*c.arg("v"));
      // As text, the endpoint has to recognise the JSON by itself. Without `as_text` it gets the
      // parsed value directly.
      if (c.arg("as_text")) return v.dump();
      return v;
    }));
    // Reads `t` without checking that it is there, so each query for this command has to pass one.
    r.push_back(json_route("text", {"text"}, [](const Call& c) -> Reply { return *c.arg("t"); }));
    r.push_back(json_route("refuse", {"refuse"}, [](const Call& c) -> Reply {
      // Answers the status `s` with the body `b`, as a route's own error.
      web::Response out = file_like(c.arg("b").value_or(""), "application/json");
      // Needs `s` to be a number; otherwise the conversion throws and the call would end as a 500.
      out.status = std::stoi(*c.arg("s"));
      return out;
    }));
    // The first two bytes are one valid UTF-8 character. The third, 0xFF, can never occur in
    // UTF-8.
    r.push_back(json_route("bytes", {"bytes"}, [](const Call&) -> Reply { return "\xC3\xA6\xFF"; }));
    r.push_back(json_route("download_thing", {"download_thing"},
                           [](const Call&) -> Reply { return file_like("file-bytes", "application/octet-stream"); }));
    // Both answers already look like an envelope, with their own result, message and data. They
    // show that the endpoint does not nest one envelope in another.
    r.push_back(json_route("geo", {"get_geoip_lookup"}, [](const Call& c) -> Reply {
      if (c.arg("found")) return Json{{"result", "success"}, {"message", nullptr}, {"data", {{"city", "Oslo"}}}};
      return Json{{"result", "error"}, {"message", "Lookup failed"}, {"data", Json::object()}};
    }));
    return r;
  }());
  return table;
}

// Commands without a web route. Their functions also receive the API object, unlike the route
// handlers above.
std::vector<api2::Command> stand_in_api_only() {
  std::vector<api2::Command> out;
  out.push_back({"pms_image_proxy", "", [](api2::API2&, const web::Call& c) -> web::Reply {
                   // The same command answers a map or a picture depending on an argument, so the
                   // form of the answer has to be judged from the reply and not from the command.
                   if (c.arg("return_hash")) return Json{{"img_hash", "abc123"}};
                   return file_like("PNG-bytes", "image/png");
                 }});
  return out;
}

const api2::CommandTable& stand_in_commands() {
  static const api2::CommandTable table = api2::build_commands(stand_in_routes(), stand_in_api_only());
  return table;
}

class ApiEndpointTest : public vornix::test::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Swaps in the small table, so that the results depend on the handlers above and not on the
    // program's real commands.
    use_commands(stand_in_commands());
  }
};

// Each row breaks one condition while those checked before it hold, so the message shows which
// check answered.
TEST_F(ApiEndpointTest, ValidationInOrder) {
  const auto& table = stand_in_commands();
  // The names in table order, which the message for a missing command uses. The message for an
  // unknown one lists them sorted.
  const std::string all = fmt::format("{}", fmt::join(table.names(), ", "));
  const std::string sorted = fmt::format("{}", fmt::join(table.sorted_names(), ", "));
  ASSERT_NE(all, sorted);  // the two lists must be told apart
  struct Case {
    int api_enabled;
    std::string api_key;
    std::string query;
    bool header_key;
    int status;
    std::string message;  // "" for a success
  };
  const std::string good = std::string("apikey=") + kApiKey;
  // One character short of the required 32. Its row also sends this very key, so the refusal must
  // come from the length and not from the comparison.
  const std::string key31(31, 'a');
  // The checks run in this order: API enabled, key configured, key of the right length, key given,
  // key correct, command given, command known. An empty `apikey` counts as given and is therefore
  // invalid rather than missing. The last rows leave out or break the early conditions and still
  // succeed, because documentation is answered before them.
  const std::vector<Case> cases = {
      {0, kApiKey, good + "&cmd=echo", false, 404, "API not enabled"},
      {1, "", good + "&cmd=echo", false, 401, "API key not generated"},
      {1, key31, "apikey=" + key31 + "&cmd=echo", false, 401, "API key not generated correctly"},
      {1, kApiKey, "cmd=echo", false, 401, "Parameter apikey is required or X-Api-Key header is required"},
      {1, kApiKey, "apikey=wrong&cmd=echo", false, 401, "Invalid apikey"},
      {1, kApiKey, "apikey=&cmd=echo", false, 401, "Invalid apikey"},
      {1, kApiKey, good, false, 400, "Parameter cmd is required. Possible commands are: " + all},
      {1, kApiKey, good + "&cmd=nope", false, 400, "Unknown command: nope. Possible commands are: " + sorted},
      {1, kApiKey, good + "&cmd=_private", false, 400, "Unknown command: _private. Possible commands are: " + sorted},
      {1, kApiKey, "cmd=echo", true, 200, ""},
      {1, kApiKey, "apikey=wrong&cmd=echo", true, 401, "Invalid apikey"},  // the parameter wins over the header
      // The documentation needs no key, even with the API off or a bad key setting.
      {0, kApiKey, "cmd=docs", false, 200, ""},
      {1, key31, "cmd=docs", false, 200, ""},
      {1, "", "cmd=docs", false, 200, ""},
      {1, kApiKey, "apikey=wrong&cmd=docs", false, 200, ""},
      {0, kApiKey, "cmd=docs_md", false, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " key=" + c.api_key + " enabled=" + std::to_string(c.api_enabled));
    // Both settings are written for each row, since the rows before may have changed them.
    vornix::CONFIG->set_setting("API_ENABLED", c.api_enabled);
    vornix::CONFIG->set_setting("API_KEY", c.api_key);
    web::Headers headers;
    // The header name is in lower case here, while the server tests send it as X-Api-Key.
    if (c.header_key) headers.emplace_back("x-api-key", kApiKey);
    const auto res = call(c.query, headers);
    EXPECT_EQ(res.status, c.status);
    // The status has been checked by now; a page has no envelope to look into.
    if (res.content_type.starts_with("text/html")) continue;  // docs_md answers its page
    const Json r = response_of(res);
    EXPECT_EQ(r["result"], c.message.empty() ? "success" : "error");
    if (c.message.empty()) {
      EXPECT_TRUE(r["message"].is_null()) << r["message"];
    } else {
      EXPECT_EQ(r["message"], c.message);
    }
  }
  // Refusals are logged as well as answered.
  EXPECT_NE(api_log().find("Kestrune APIv2 :: Invalid apikey."), std::string::npos);
}

TEST_F(ApiEndpointTest, AThrowingCommandAnswers500WithoutItsText) {
  // The extra argument is there to be found in the log line below.
  const auto res = call_with_key("cmd=boom&x=1");
  EXPECT_EQ(res.status, 500);
  const Json r = response_of(res);
  EXPECT_EQ(r["result"], "error");
  EXPECT_EQ(r["message"], "Check the logs for errors");
  // The exception's text may hold internal details, so it goes to the log and the caller gets only
  // a fixed sentence.
  EXPECT_EQ(res.body.find("secret-trace-marker"), std::string::npos);
  const auto log = api_log();
  // The logged arguments are those passed to the command. The command name and the key have been
  // taken out, so the key does not end up in the log.
  EXPECT_NE(log.find("Kestrune APIv2 :: Failed to run boom with {\"x\":\"1\"}: secret-trace-marker"), std::string::npos)
      << log;

  // With debug the dispatcher's error page answers, still without a trace.
  const auto debug = call_with_key("cmd=boom&debug=1");
  EXPECT_EQ(debug.status, 500);
  const Json page = Json::parse(debug.body);
  // There is no "response" envelope around this page, which shows that the exception was passed on
  // instead of being turned into an API answer.
  EXPECT_EQ(page["status"], "500 Internal Server Error");
  EXPECT_EQ(page["error"], true);
  EXPECT_EQ(debug.body.find("secret-trace-marker"), std::string::npos);
}

// Shows how a handler's reply becomes the envelope and how the status follows from it. The message
// is compared as JSON, so null and an empty text count as different.
TEST_F(ApiEndpointTest, DataAndStatusRules) {
  struct Case {
    std::string query;  // after the key
    int status;
    std::string result;
    Json message;
    Json data;
  };
  // A map's "result" and "message" leave the data when they have content: with result "error" and
  // message "It broke" the status becomes 400 and an empty map remains. With result "" and message
  // null nothing is lifted, so both stay in the data and the call succeeds. For a route's own
  // error status, the body "null" or an empty body gives the standard phrase, such as
  // "Unauthorized" for 401, while a JSON message or plain text is used as it is.
  const std::vector<Case> cases = {
      // Text that is JSON or XML becomes a map; attributes are plain members.
      {"cmd=reply&v=%7B%22a%22%3A1%7D&as_text=1", 200, "success", nullptr, {{"a", 1}}},
      {"cmd=text&t=%3Croot%20id%3D%227%22%3E%3Cb%3Ex%3C%2Fb%3E%3C%2Froot%3E",
       200,
       "success",
       nullptr,
       {{"root", {{"id", "7"}, {"b", "x"}}}}},
      {"cmd=text&t=plain%20words", 200, "success", nullptr, "plain words"},
      // "result" and "message" of a map are lifted into the envelope.
      {"cmd=reply&v=%7B%22result%22%3A%22error%22%2C%22message%22%3A%22It%20broke%22%7D", 400, "error", "It broke",
       Json::object()},
      {"cmd=reply&v=%7B%22result%22%3A%22success%22%2C%22message%22%3A%22Done%22%2C%22n%22%3A1%7D",
       200,
       "success",
       "Done",
       {{"n", 1}}},
      // Empty members stay in the data.
      {"cmd=reply&v=%7B%22result%22%3A%22%22%2C%22message%22%3Anull%7D",
       200,
       "success",
       nullptr,
       {{"result", ""}, {"message", nullptr}}},
      // Nothing from a route handler is a failure; false is data.
      {"cmd=reply&v=null", 400, "error", nullptr, Json::object()},
      {"cmd=reply&v=false", 200, "success", nullptr, false},
      {"cmd=reply&v=%5B%5D", 200, "success", nullptr, Json::array()},
      // A route's own error status is an error, with its words or the
      // status's own.
      {"cmd=refuse&s=401&b=null", 401, "error", "Unauthorized", Json::object()},
      {"cmd=refuse&s=503&b=", 503, "error", "Service Unavailable", Json::object()},
      {"cmd=refuse&s=404&b=%7B%22message%22%3A%22No%20such%20row%22%7D", 404, "error", "No such row", Json::object()},
      {"cmd=refuse&s=409&b=Already%20there", 409, "error", "Already there", Json::object()},
      // The API alias runs discover, not the web route of that name.
      {"cmd=get_server_list", 200, "success", nullptr, "from discover"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = call_with_key(c.query);
    EXPECT_EQ(res.status, c.status);
    // The content type is the same for errors, so a client can always parse the body first.
    EXPECT_EQ(res.content_type, "application/json;charset=UTF-8");
    const Json r = response_of(res);
    EXPECT_EQ(r["result"], c.result);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["data"], c.data);
  }
}

TEST_F(ApiEndpointTest, GeneralParametersAreTakenOutButAppStaysUnlessTrue) {
  // Each general parameter at once. Only the callback makes this fail, as the next call shows by
  // leaving it and `out_type` out.
  const auto res = call_with_key("cmd=echo&app=plexwatch&out_type=json&callback=&debug=0&profileme=1&x=1");
  // An empty callback is no identifier.
  EXPECT_EQ(res.status, 400);
  const auto plain = call_with_key("cmd=echo&app=plexwatch&debug=0&profileme=1&x=1");
  ASSERT_EQ(plain.status, 200);
  // Of the six arguments and the key only two remain. `app` is kept since its value is not a yes;
  // a true value marks a companion call and is removed.
  EXPECT_EQ(response_of(plain)["data"], (Json{{"app", "plexwatch"}, {"x", "1"}}));
  // The timing requested by `profileme` goes to the log, so the answer is unchanged by it.
  EXPECT_NE(api_log().find("Kestrune APIv2 :: Profile of echo: "), std::string::npos);
}

TEST_F(ApiEndpointTest, RefusedOutputsDoNotRunTheCommand) {
  // Compared with the value at the start and not with 0, since other tests in the process also run
  // the command.
  const int before = g_counted;
  auto res = call_with_key("cmd=count&out_type=yaml");
  // The format is checked before the command runs. Otherwise a command with side effects could do
  // its work and then report an error.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(response_of(res)["message"], "Invalid out_type");
  // One name for each broken rule: a leading digit, a hyphen, parentheses and a space. The name is
  // written into a script, so it may only be an identifier.
  for (const char* bad : {"1x", "a-b", "f()", "a%20b"}) {
    res = call_with_key(std::string("cmd=count&callback=") + bad);
    EXPECT_EQ(res.status, 400) << bad;
    EXPECT_EQ(response_of(res)["message"], "Invalid callback identifier") << bad;
  }
  EXPECT_EQ(g_counted, before);
}

TEST_F(ApiEndpointTest, JsonDebugAndCallback) {
  auto res = call_with_key("cmd=count&debug=1");
  EXPECT_EQ(res.status, 200);
  // Debug output is indented by four blanks and sorts the names at each level: a before b, and
  // data before message and result.
  EXPECT_EQ(res.body,
            "{\n    \"response\": {\n        \"data\": {\n            \"a\": 2,\n            \"b\": 1\n        },\n"
            "        \"message\": null,\n        \"result\": \"success\"\n    }\n}");
  // Dots, underscores and dollar signs are allowed, and digits anywhere but at the start of a
  // name.
  for (const char* name : {"my.fn", "_cb", "$", "jQuery123_456$.x"}) {
    res = call_with_key(std::string("cmd=count&callback=") + name);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "application/javascript");
    // Without debug the text is compact and keeps the order of insertion: result, message, data,
    // and b before a.
    EXPECT_EQ(res.body, std::string(name) +
                            "({\"response\":{\"result\":\"success\",\"message\":null,\"data\":{\"b\":1,\"a\":2}}});");
  }
  // Non-ASCII stays UTF-8; invalid UTF-8 is replaced, never a failure.
  res = call_with_key("cmd=bytes");
  EXPECT_EQ(res.status, 200);
  // The first character passes unchanged and the byte 0xFF becomes EF BF BD, the UTF-8 form of the
  // replacement character.
  EXPECT_EQ(response_of(res)["data"], "\xC3\xA6\xEF\xBF\xBD");
}

TEST_F(ApiEndpointTest, XmlOutput) {
  // The value decodes to a list of two maps: one with true, false and null, the other with the
  // text "<&>".
  auto res = call_with_key(
      "cmd=reply&out_type=xml&v=%5B%7B%22t%22%3Atrue%2C%22f%22%3Afalse%2C%22n%22%3Anull%7D%2C%7B%22s%22%3A%22%3C%26%3E%"
      "22%7D%5D");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "application/xml;charset=UTF-8");
  EXPECT_TRUE(res.body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>")) << res.body;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(res.body.c_str())) << res.body;
  const auto response = doc.child("response");
  EXPECT_STREQ(response.child_value("result"), "success");
  std::vector<pugi::xml_node> items;
  // A list has no element of its own in XML: each item becomes a separate data element beside the
  // others.
  for (auto d : response.children("data")) items.push_back(d);
  ASSERT_EQ(items.size(), 2u);
  // Booleans are written as lower-case words, as in JSON.
  EXPECT_STREQ(items[0].child_value("t"), "true");
  EXPECT_STREQ(items[0].child_value("f"), "false");
  // Null gives an element that exists but is empty, so a client still sees the name. The two
  // checks together tell it from a missing element.
  EXPECT_TRUE(items[0].child("n"));
  EXPECT_FALSE(items[0].child("n").first_child());
  // The parser undoes the escaping, so getting the same three characters back shows that they were
  // escaped in the body.
  EXPECT_STREQ(items[1].child_value("s"), "<&>");
  EXPECT_TRUE(response.child("message"));
  EXPECT_FALSE(response.child("message").first_child());

  // A key that is no element name gives the fixed document.
  res = call_with_key("cmd=reply&out_type=xml&v=%7B%22a%20b%22%3A1%7D");
  // The name "a b" contains a space. The command itself succeeded, but its result cannot be
  // written, hence a 500 and not a 400.
  EXPECT_EQ(res.status, 500);
  // Loading again discards the previous tree, so `response` and `items` must not be used from here
  // on. The checks below start from `doc` each time.
  ASSERT_TRUE(doc.load_string(res.body.c_str())) << res.body;
  EXPECT_STREQ(doc.child("response").child_value("result"), "error");
  // The message names the offending key, which is what a caller needs to find the cause.
  EXPECT_NE(std::string(doc.child("response").child_value("message")).find("a b"), std::string::npos);
  EXPECT_TRUE(doc.child("response").child("data"));
  EXPECT_NE(api_log().find("Kestrune APIv2 :: Failed to parse xml result"), std::string::npos);

  // Failures go out as XML too.
  res = call("apikey=wrong&cmd=echo&out_type=xml");
  EXPECT_EQ(res.status, 401);
  ASSERT_TRUE(doc.load_string(res.body.c_str())) << res.body;
  EXPECT_STREQ(doc.child("response").child_value("message"), "Invalid apikey");
}

TEST_F(ApiEndpointTest, AnswersThatGoOutWhole) {
  // A response that is not JSON is sent with its own body and type, without an envelope.
  auto res = call_with_key("cmd=download_thing");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "file-bytes");
  EXPECT_EQ(res.content_type, "application/octet-stream");
  res = call_with_key("cmd=pms_image_proxy&img=x");
  EXPECT_EQ(res.body, "PNG-bytes");
  EXPECT_EQ(res.content_type, "image/png");
  res = call_with_key("cmd=pms_image_proxy&img=x&return_hash=true");
  // With `return_hash` the same command answers a map, which goes into the envelope like any
  // other.
  EXPECT_EQ(response_of(res)["data"], (Json{{"img_hash", "abc123"}}));
  // Refused calls answer the envelope, not an empty file.
  res = call("apikey=wrong&cmd=download_thing");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(response_of(res)["message"], "Invalid apikey");

  res = call_with_key("cmd=get_geoip_lookup&found=1");
  EXPECT_EQ(res.status, 200);
  // The handler's inner data becomes the data of the answer. Without the unwrapping it would
  // appear one level deeper.
  EXPECT_EQ(response_of(res)["data"], (Json{{"city", "Oslo"}}));
  res = call_with_key("cmd=get_geoip_lookup");
  EXPECT_EQ(res.status, 400);
  // A failed lookup moves the handler's message into the data under "error" and turns the status
  // into 400.
  EXPECT_EQ(response_of(res)["data"], (Json{{"error", "Lookup failed"}}));
}

// No key is sent, and the Host header is the only source of the address that the page shows.
TEST_F(ApiEndpointTest, DocsMdShowsTheRequestsAddressAndEveryCommandSorted) {
  const auto res = call("cmd=docs_md", {{"Host", "192.0.2.5:8181"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.content_type, "text/html;charset=UTF-8");
  EXPECT_TRUE(res.body.starts_with("<pre>## General structure"));
  EXPECT_TRUE(res.body.ends_with("</pre>"));
  EXPECT_NE(res.body.find("http://192.0.2.5:8181/api/v2?cmd=$command"), std::string::npos);
  // Starting at 0 works for the first heading too, because the page begins with other text and no
  // heading can stand at position 0.
  std::size_t last = 0;
  for (const auto& name : stand_in_commands().sorted_names()) {
    // The line break is part of the search so that a name is not found as the beginning of a
    // longer one: "docs" would otherwise also match the heading of "docs_md".
    const auto at = res.body.find("### " + name + "\n");
    ASSERT_NE(at, std::string::npos) << name;
    // Each heading must come after the one before it, which checks the order and not only the
    // presence.
    EXPECT_GT(at, last) << name;
    last = at;
  }
  // The address is the client's text: it must not open markup in the page.
  const auto hostile = call("cmd=docs_md", {{"Host", "<script>x</script>"}});
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos);
}

TEST_F(ApiEndpointTest, OtherVersionsAndThePreflight) {
  // Older addresses get an ordinary 200 whose envelope says error. No key is sent, so this answer
  // comes without a check of the key.
  for (const char* path : {"api/v1", "api"}) {
    const auto res = call("cmd=echo", {}, "GET", path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(response_of(res)["message"], "Please use the /api/v2 endpoint.") << path;
    EXPECT_EQ(response_of(res)["result"], "error") << path;
  }
  struct Case {
    std::string method;
    std::string headers;
    bool with_origin;
    bool allowed;
  };
  // Methods and header names are compared without regard to case, so "get" and "X-API-KEY" pass. A
  // single header that is not allowed refuses the whole request, even next to an allowed one.
  // Asking for no header is fine, but without an Origin there is nothing to allow.
  const std::vector<Case> cases = {
      {"POST", "x-api-key", true, true},
      {"get", "Content-Type, X-API-KEY", true, true},
      {"POST", "", true, true},
      {"PUT", "x-api-key", true, false},
      {"POST", "X-Other", true, false},
      {"POST", "x-api-key, X-Other", true, false},
      {"POST", "x-api-key", false, false},
  };
  const char* five[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                        "Access-Control-Allow-Methods", "Access-Control-Max-Age", "Access-Control-Allow-Headers"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " / " + c.headers);
    web::Headers h{{"Access-Control-Request-Method", c.method}};
    // The optional headers are added only when the row has them, since an absent header and an
    // empty one are different requests.
    if (c.with_origin) h.emplace_back("Origin", "https://dash.example");
    if (!c.headers.empty()) h.emplace_back("Access-Control-Request-Headers", c.headers);
    // Sent without a key, as a browser does, so the answer must not depend on authentication.
    const auto res = call("", h, "OPTIONS");
    EXPECT_EQ(res.status, 204);
    EXPECT_TRUE(res.body.empty());
    if (c.allowed) {
      EXPECT_EQ(web::header_value(res.headers, "Access-Control-Allow-Origin"), "https://dash.example");
      EXPECT_EQ(web::header_value(res.headers, "Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(web::header_value(res.headers, "Access-Control-Allow-Methods"), "GET, POST, OPTIONS");
      EXPECT_EQ(web::header_value(res.headers, "Access-Control-Max-Age"), "86400");
      // The requested list is returned as it was written, including its case. For the row that
      // asks for none this is empty.
      EXPECT_EQ(web::header_value(res.headers, "Access-Control-Allow-Headers"), c.headers);
    } else {
      // All five must be missing together, so a refusal leaves no partial permission behind. An
      // absent header reads as an empty text here.
      for (const char* name : five) EXPECT_EQ(web::header_value(res.headers, name), "") << name;
    }
  }
}

TEST_F(ApiEndpointTest, CompanionCallsGoThroughTheHooks) {
  std::vector<std::string> seen;
  // The first hook says whether a token is a temporary one, the second finds the device for a
  // token, and the third is told which device token was used. They stay set for the whole process
  // and the last refers to the local `seen`, so they have to be replaced before this test returns.
  api2::set_companion_hooks({[](const std::string& t) { return t == "temp-token"; },
                             [](const std::string& t) -> std::optional<Json> {
                               if (t == "device-token") return Json{{"device_id", "d1"}};
                               return std::nullopt;
                             },
                             [&](const std::string& t) { seen.push_back(t); }});
  struct Case {
    std::string query;
    int status;
  };
  // The command decides too: the temporary token gets as far as register_device, which then
  // refuses with 400 for lack of a device id, but is turned away with 401 for echo. Even the
  // regular API key is refused once `app` is true.
  const std::vector<Case> cases = {
      {"app=true&apikey=temp-token&cmd=register_device",
       400},                                         // authenticated: the command refuses a call without a device id
      {"app=true&apikey=temp-token&cmd=echo", 401},  // a temporary token registers, nothing else
      {"app=true&apikey=device-token&cmd=echo", 200},
      {"app=true&apikey=other&cmd=echo", 401},
      {std::string("app=true&apikey=") + kApiKey + "&cmd=echo", 401},  // the app uses its device token
  };
  for (const auto& c : cases) {
    const auto res = call(c.query);
    EXPECT_EQ(res.status, c.status) << c.query;
    if (c.status == 401) {
      // The message is the same for each refusal, so a caller does not learn which kind of token
      // was expected.
      EXPECT_EQ(response_of(res)["message"], "Invalid apikey") << c.query;
    }
  }
  // Only the third row was accepted as a device. This has to be checked before the next call,
  // which reports the same token again.
  EXPECT_EQ(seen, std::vector<std::string>{"device-token"});
  // `app` is taken out of a companion call.
  const auto res = call("app=1&apikey=device-token&cmd=echo&x=2");
  // The value 1 counts as true just like the word, and the device token is removed along with
  // `app`.
  EXPECT_EQ(response_of(res)["data"], (Json{{"x", "2"}}));

  // Without the companion module no device is known.
  api2::set_companion_hooks({});
  EXPECT_EQ(call("app=true&apikey=device-token&cmd=echo").status, 401);
}

TEST(ApiCommandTableTest, EveryCommandHasAHelpTextInTheLayout) {
  const auto& table = api2::commands();
  for (const auto& c : table.commands()) {
    // Gives nothing when the layout is right, and otherwise a description of the first thing found
    // wrong, which is printed with the text.
    const auto error = api2::help_layout_error(c.help);
    EXPECT_FALSE(error.has_value()) << c.name << ": " << error.value_or("") << "\n" << c.help;
  }
  for (const char* name :
       {"backup_config", "backup_db", "docs", "docs_md", "get_logs", "get_settings", "notify_newsletter",
        "refresh_libraries_list", "refresh_users_list", "register_device", "restart", "sql", "update", "tolvane"})
    EXPECT_NE(table.find(name), nullptr) << name;
  // Web routes are commands only under their API names.
  EXPECT_EQ(table.find("random_tolvane_quotes"), nullptr);
  // The endpoint's own route must not be callable as a command through itself.
  EXPECT_EQ(table.find("api"), nullptr);
}

TEST(ApiCommandTableTest, HelpLayoutCheckFindsFaults) {
  // The text that the faulty ones below are derived from. It has to pass itself, or their failures
  // would prove nothing.
  const std::string good =
      "Summary.\n\n```\nRequired parameters:\n    rating_key (str):   The key\n\nOptional parameters:\n"
      "    None\n\nReturns:\n    json:\n        {\"a\": 1}\n```";
  EXPECT_EQ(api2::help_layout_error(good), std::nullopt);
  // The looser forms that are also accepted: no blank lines between the parts, a description
  // continued on a deeper line, and a string as the return type.
  EXPECT_EQ(api2::help_layout_error("Summary.\n```\nRequired parameters:\n    None\nOptional parameters:\n"
                                    "    n (int): count\n          more words\nReturns:\n    string:  ok\n```"),
            std::nullopt);
  // Changes the first occurrence only. A `from` that is not in the text makes replace throw, so a
  // change to `good` cannot silently turn a faulty case into an unchanged one.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string out = good;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // After the two texts that are simply too short, each row spoils one thing: the summary, a
  // heading, a missing or unknown type, the return type, an empty return description, an empty
  // section, and the closing fence, whose three characters are cut off.
  const std::vector<std::string> bad = {
      "",
      "Summary only.",
      replaced("Summary.\n\n", ""),
      replaced("Optional parameters:", "Optional:"),
      replaced("rating_key (str):", "rating_key:"),
      replaced("(str)", "(string)"),
      replaced("    json:\n        {\"a\": 1}", "    text:  x"),
      replaced("    json:\n        {\"a\": 1}", "    json:"),
      replaced("    None\n\nReturns", "\nReturns"),
      good.substr(0, good.size() - 3),
  };
  for (const auto& text : bad) EXPECT_TRUE(api2::help_layout_error(text).has_value()) << text;
}

TEST(ApiCommandTableTest, CleanHelpDedentsAndTrims) {
  // The first line is trimmed on its own. The other lines lose the six blanks they have in common,
  // so "b" goes from ten to four and keeps its place under "a". Blank lines at the end disappear.
  EXPECT_EQ(api2::clean_help("  First line.\n\n      ```\n      a\n          b\n      ```\n   \n"),
            "First line.\n\n```\na\n    b\n```");
  // An empty text has no first line to trim and no common indentation to find, and must simply
  // stay empty.
  EXPECT_EQ(api2::clean_help(""), "");
}

TEST(ApiCommandTableTest, NamesMustBeUnique) {
  // The functions are never run: the table has to reject the names when it is built.
  auto noop = [](api2::API2&, const web::Call&) -> web::Reply { return Json(); };
  using Commands = std::vector<api2::Command>;
  EXPECT_THROW(api2::CommandTable(Commands{{"a", "", noop}, {"a", "", noop}}), std::invalid_argument);
  // A leading underscore is refused here, at registration, so a request for such a name can only
  // meet the answer for an unknown command.
  EXPECT_THROW(api2::CommandTable(Commands{{"_hidden", "", noop}}), std::invalid_argument);
  EXPECT_THROW(api2::CommandTable(Commands{{"", "", noop}}), std::invalid_argument);
  // An API alias may not take the name of an own command.
  const web::RouteTable clash({json_route("x", {"docs"}, [](const web::Call&) -> web::Reply { return Json(1); })});
  // The list of API-only commands is empty, yet "docs" is taken, because build_commands adds its
  // own commands to what it is given.
  EXPECT_THROW(api2::build_commands(clash, {}), std::invalid_argument);
}

TEST_F(ApiEndpointTest, DocsCollapsesWhiteSpace) {
  use_commands(api2::commands());
  const auto res = call("cmd=docs");
  ASSERT_EQ(res.status, 200);
  const Json data = response_of(res)["data"];
  std::set<std::string> names;
  for (const auto& [name, text] : data.items()) {
    names.insert(name);
    ASSERT_TRUE(text.is_string()) << name;
    const std::string t = text;
    // The texts have line breaks and indentation in the table. Here each run of white space must
    // have become one blank, so neither a line break nor two blanks in a row may remain.
    EXPECT_EQ(t.find('\n'), std::string::npos) << name;
    EXPECT_EQ(t.find("  "), std::string::npos) << name;
  }
  const auto& all = api2::commands().names();
  // Comparing the sets catches missing and surplus names alike, whatever order the answer lists
  // them in.
  EXPECT_EQ(names, std::set<std::string>(all.begin(), all.end()));
  // The headings and the code fence survive as plain words in one line; only the spacing between
  // them is lost.
  EXPECT_TRUE(data["backup_db"].get<std::string>().starts_with(
      "Create a manual backup of the database. ``` Required parameters: None Optional parameters: None Returns:"));
}

}  // namespace
