// The push service agents against the recording fake: what each one sends,
// and how it reads the service's answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "http_agents_bed.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/notify/notifiers.h"

namespace vornix::test {
namespace {

// The tests here script the service's answer, send through an agent and then read the recorded
// request, so they pin down the wire format as well as the result.
class PushAgents : public HttpAgentsBed {};

// The answer that Pushover sends are scripted with: status 200 and a status field of 1.
const FakeResponse kPushOk{200, R"({"status": 1})", "application/json"};

// The field of a request's form or parts; nothing when it has none.
std::optional<std::string> sent_field(const RecordedRequest& r, const std::string& name) {
  // A request with a poster is multipart and one without is a plain form, so the fields are taken
  // from whichever is there. The first match counts, and a field sent empty gives "" while one not
  // sent gives nullopt.
  const Fields fields = r.parts.empty() ? form_fields(r.body) : part_fields(r);
  for (const auto& [k, v] : fields)
    if (k == name) return v;
  return std::nullopt;
}

TEST_F(PushAgents, PushoverFormValues) {
  fake.on("POST", "/1/messages.json", kPushOk);
  using Want = std::map<std::string, std::optional<std::string>>;  // nullopt: not sent
  struct Case {
    const char* name;
    Json config;
    Json params;
    Want want;
  };
  const Json base = {{"api_token", "app-token"}, {"key", "user-key"}};
  // Works on a copy, so a case can replace or add settings without changing base for the next one.
  auto with_base = [&](Json extra) {
    Json c = base;
    c.update(extra);
    return c;
  };
  // Only the fields named in a row are compared. With priority 2 the retry of 10 and the expire of
  // 20 are both raised to 30, while 60 and 7200 are kept; with priority 1 neither is sent. A url
  // of "" means the field was sent empty, which differs from nullopt.
  const Case cases[] = {
      {"emergency repeats are at least 30 seconds",
       with_base({{"priority", 2}, {"retry", 10}, {"expire", 20}}),
       Json::object(),
       {{"token", "app-token"},
        {"user", "user-key"},
        {"message", "Body"},
        {"title", "Subject"},
        {"sound", ""},
        {"html", "1"},
        {"priority", "2"},
        {"timestamp", std::to_string(kNow)},
        {"retry", "30"},
        {"expire", "30"},
        {"url", std::nullopt}}},
      {"longer repeats are kept",
       with_base({{"priority", 2}, {"retry", 60}, {"expire", 7200}}),
       Json::object(),
       {{"retry", "60"}, {"expire", "7200"}}},
      {"no repeats below emergency",
       with_base({{"priority", 1}, {"retry", 60}, {"html_support", 0}, {"incl_subject", 0}}),
       Json::object(),
       {{"retry", std::nullopt}, {"expire", std::nullopt}, {"html", "0"}, {"title", std::nullopt}}},
      {"link of the source",
       with_base({{"movie_provider", "imdb"}, {"sound", "siren"}}),
       movie_params(),
       {{"url", "https://www.imdb.invalid/title/tt0113277"}, {"url_title", "View on IMDb"}, {"sound", "siren"}}},
      {"no source still sends the caption",
       with_base(Json::object()),
       movie_params(),
       {{"url", ""}, {"url_title", "View on "}}},
      {"no link without the setting",
       with_base({{"incl_url", 0}, {"movie_provider", "imdb"}}),
       movie_params(),
       {{"url", std::nullopt}, {"url_title", std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the earlier requests keeps the count at one and makes index 0 the request of this
    // case.
    fake.clear_requests();
    EXPECT_TRUE(agent(agent_ids::PUSHOVER, c.config)->notify("Subject", "Body", "play", with(c.params)));
    ASSERT_EQ(fake.count("POST", "/1/messages.json"), 1u);
    const RecordedRequest r = fake.requests()[0];
    EXPECT_EQ(r.header("Content-type"), "application/x-www-form-urlencoded");
    // Both sides map a missing field to the same marker, so absent equals absent, yet an empty
    // value still differs from an absent one.
    for (const auto& [name, value] : c.want)
      EXPECT_EQ(sent_field(r, name).value_or("(not sent)"), value.value_or("(not sent)")) << name;
  }
}

TEST_F(PushAgents, PushoverPosterUpToFiveMegabytes) {
  fake.on("POST", "/1/messages.json", kPushOk);
  const Json config = {{"api_token", "t"}, {"key", "k"}, {"incl_poster", 1}};
  struct Case {
    std::size_t bytes;
    bool attached;
  };
  // The limit is 5 * 1024 * 1024 = 5242880 bytes and is inclusive: a poster of that size is
  // attached, one with a single byte more is left out.
  for (const Case c : {Case{5242880, true}, Case{5242881, false}}) {
    SCOPED_TRACE(c.bytes);
    fake.clear_requests();
    serve_poster(std::string(c.bytes, 'p'));
    new_log();
    EXPECT_TRUE(agent(agent_ids::PUSHOVER, config)->notify("Subject", "Body", "play", with(movie_params())));
    ASSERT_EQ(fake.count("POST", "/1/messages.json"), 1u);
    const RecordedRequest r = fake.requests()[0];
    const std::string log = new_log();
    const std::string warning = "Kestrune Notifiers :: Image size exceeds 5MB limit for Pushover.";
    // An oversized poster doesn't fail the send. The request falls back from multipart to the
    // plain form, the text still goes out and a warning is logged.
    if (c.attached) {
      ASSERT_FALSE(r.parts.empty());
      // The attachment is searched by name, since its place among the parts is no part of the
      // contract.
      const auto part = std::find_if(r.parts.begin(), r.parts.end(), [](auto& p) { return p.name == "attachment"; });
      ASSERT_NE(part, r.parts.end());
      // The 5 is the film's rating key, from which the file name is made.
      EXPECT_EQ(part->filename, "poster_5.png");
      EXPECT_EQ(part->content_type, "image/png");
      EXPECT_EQ(part->content.size(), c.bytes);
      EXPECT_EQ(sent_field(r, "message").value_or(""), "Body");
      EXPECT_EQ(lines_with(log, warning), 0) << log;
    } else {
      EXPECT_TRUE(r.parts.empty());
      EXPECT_EQ(sent_field(r, "message").value_or(""), "Body");
      EXPECT_EQ(r.header("Content-type"), "application/x-www-form-urlencoded");
      EXPECT_EQ(lines_with(log, warning), 1) << log;
    }
  }
}

TEST_F(PushAgents, SoundChoices) {
  // Finds the sound row by the end of its name, so that one helper serves agents with different
  // prefixes. Without such a row it gives null, which the type checks below catch.
  auto sound_options = [&](int id, const Json& config) {
    const Json options = agent(id, config)->return_config_options();
    for (const auto& o : options)
      if (json::str(o, "name").ends_with("_sound")) return o;
    return Json();
  };
  // "my-chime" is not among the known sounds. It is added at the end so that the form can still
  // show the stored choice: 24 entries become 25. A known sound such as "siren", or none at all,
  // leaves the list at 24.
  const Json stored = sound_options(agent_ids::PUSHOVER, {{"sound", "my-chime"}});
  ASSERT_TRUE(stored["select_options"].is_array()) << stored.dump();
  EXPECT_EQ(stored["select_options"].size(), 25u);
  EXPECT_EQ(stored["select_options"].front(), (Json{{"value", ""}, {"text", ""}}));
  EXPECT_EQ(stored["select_options"][8], (Json{{"value", "echo"}, {"text", "Pushover Echo (long)"}}));
  EXPECT_EQ(stored["select_options"].back(), (Json{{"value", "my-chime"}, {"text", "my-chime"}}));
  EXPECT_EQ(stored["value"], "my-chime");
  EXPECT_EQ(stored["select_all"], false);
  EXPECT_EQ(sound_options(agent_ids::PUSHOVER, {{"sound", "siren"}})["select_options"].size(), 24u);
  EXPECT_EQ(sound_options(agent_ids::PUSHOVER, Json::object())["select_options"].size(), 24u);

  const Json boxcar = sound_options(agent_ids::BOXCAR, Json::object());
  // Boxcar's choices are an object from value to text, where Pushover's are an array of value and
  // text pairs, so code reading them must handle both shapes.
  ASSERT_TRUE(boxcar["select_options"].is_object());
  EXPECT_EQ(boxcar["select_options"].size(), 30u);
  EXPECT_EQ(boxcar["select_options"].begin().key(), "");
  EXPECT_EQ(boxcar["select_options"]["bird-2"], "Bird (2)");
}

TEST_F(PushAgents, PushbulletAddressesDeviceOverChannel) {
  fake.on("POST", "/v2/pushes", FakeResponse{200, "{}", "application/json"});
  struct Case {
    Json config;
    Json want;
  };
  // With both set the device wins and the channel is left out. With neither the push carries no
  // address, and without the subject it has no title. The whole body is compared, so an additional
  // field would fail the case.
  const Case cases[] = {
      {{{"api_key", "pb-key"}, {"device_id", "dev-1"}, {"channel_tag", "chan"}},
       {{"type", "note"}, {"body", "Body"}, {"title", "Subject"}, {"device_iden", "dev-1"}}},
      {{{"api_key", "pb-key"}, {"channel_tag", "chan"}},
       {{"type", "note"}, {"body", "Body"}, {"title", "Subject"}, {"channel_tag", "chan"}}},
      {{{"api_key", "pb-key"}, {"incl_subject", 0}}, {{"type", "note"}, {"body", "Body"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    fake.clear_requests();
    EXPECT_TRUE(agent(agent_ids::PUSHBULLET, c.config)->notify("Subject", "Body", "play", with(movie_params())));
    ASSERT_EQ(fake.request_count(), 1u);
    const RecordedRequest r = fake.requests()[0];
    EXPECT_EQ(body_json(r), c.want);
    EXPECT_EQ(r.header("Access-Token"), "pb-key");
    EXPECT_EQ(r.header("Content-type"), "application/json");
  }
}

// Sending a poster takes three requests in a fixed order: ask for an upload slot, post the image
// to the address in the answer, then push a message that refers to the file's own address.
TEST_F(PushAgents, PushbulletUploadsThePoster) {
  // The first byte lies outside ASCII, so the comparison with the uploaded part also shows that
  // the image passes through unchanged as bytes.
  const std::string png = "\x89PNG poster bytes";
  serve_poster(png);
  VERBOSE = true;
  fake.on("POST", "/v2/pushes", FakeResponse{200, "{}", "application/json"});
  // The upload address leads back to the fake so that the upload is recorded. The file_url is just
  // passed on in the push and not requested.
  const Json slot = {{"file_name", "poster_5.png"},
                     {"file_type", "image/png"},
                     {"file_url", "https://files.invalid/poster_5.png"},
                     {"upload_url", fake.url("/upload/slot-1")},
                     {"data", {{"acl", "public-read"}}}};
  const Json config = {{"api_key", "pb-key"}, {"incl_poster", 1}};
  struct Case {
    const char* name;
    Json slot_answer;
    FakeResponse upload;
    bool sent;
    Json push;         // what /v2/pushes got; null: no push
    std::string line;  // an error line of the send
  };
  // The two failures end differently. A refused upload costs the poster alone: the text still goes
  // out as a note and the send succeeds. A slot without an upload address fails the whole send,
  // and nothing is pushed.
  const Case cases[] = {
      {"uploaded",
       slot,
       FakeResponse{204, "", "text/plain"},
       true,
       {{"type", "file"},
        {"body", "Body"},
        {"title", "Subject"},
        {"file_name", "poster_5.png"},
        {"file_type", "image/png"},
        {"file_url", "https://files.invalid/poster_5.png"}},
       ""},
      {"upload refused",
       slot,
       FakeResponse{500, "storage is down", "text/plain"},
       true,
       {{"type", "note"}, {"body", "Body"}, {"title", "Subject"}},
       "Kestrune Notifiers :: Unable to upload image to Pushbullet: [500] Internal Server Error"},
      {"slot without address",
       {{"file_name", "poster_5.png"}},
       FakeResponse{204, "", "text/plain"},
       false,
       nullptr,
       "Kestrune Notifiers :: Pushbullet notification failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clear_requests();
    // The answers differ between cases, so both routes are scripted anew in each round.
    fake.on("POST", "/v2/upload-request", FakeResponse{200, c.slot_answer.dump(), "application/json"});
    fake.on("POST", "/upload/slot-1", c.upload);
    new_log();
    EXPECT_EQ(agent(agent_ids::PUSHBULLET, config)->notify("Subject", "Body", "play", with(movie_params())), c.sent);
    const std::string log = new_log();

    ASSERT_EQ(fake.count("POST", "/v2/upload-request"), 1u);
    const RecordedRequest request_slot = fake.requests()[0];
    EXPECT_EQ(body_json(request_slot), (Json{{"file_name", "poster_5.png"}, {"file_type", "image/png"}}));
    EXPECT_EQ(request_slot.header("Access-Token"), "pb-key");
    // Without an upload address there is no second request, and reading index 1 would run past the
    // end.
    if (c.slot_answer.contains("upload_url")) {
      ASSERT_EQ(fake.count("POST", "/upload/slot-1"), 1u);
      const RecordedRequest upload = fake.requests()[1];
      // The upload goes to whatever address the slot names, so the account's key must not travel
      // with it.
      EXPECT_FALSE(upload.has_header("Access-Token"));
      // The file is the single part: the slot's data, here the acl, is not passed along.
      ASSERT_EQ(upload.parts.size(), 1u);
      EXPECT_EQ(upload.parts[0].name, "file");
      EXPECT_EQ(upload.parts[0].content, png);
    }
    if (c.push.is_null()) {
      EXPECT_EQ(fake.count("POST", "/v2/pushes"), 0u);
    } else {
      ASSERT_EQ(fake.count("POST", "/v2/pushes"), 1u);
      // The push comes last, after the slot request and the upload, so it is the final recorded
      // request.
      EXPECT_EQ(body_json(fake.requests().back()), c.push);
    }
    if (!c.line.empty()) {
      EXPECT_EQ(lines_with(log, c.line), 1) << log;
    }
    // The storage's answer text is expected in the log for this case, next to the status line
    // checked above.
    if (std::string(c.name) == "upload refused") {
      EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Request response: storage is down"), 1) << log;
    }
  }
}

TEST_F(PushAgents, PushbulletDeviceListOnlyForTheDialog) {
  fake.on("GET", "/v2/devices",
          FakeResponse{200,
                       R"({"devices": [{"iden": "a1", "nickname": "Phone", "active": true},
                                       {"iden": "b2", "nickname": "Old tablet", "active": false},
                                       {"iden": "c3", "nickname": "Laptop", "active": true}]})",
                       "application/json"});
  // Builds a new agent for each call and returns the choices of the device row; the flag says
  // whether the form is meant for the settings dialog. A missing row gives null, which matches
  // none of the expected objects.
  auto device_choices = [&](bool dialog) {
    const Json options = agent(agent_ids::PUSHBULLET, {{"api_key", "pb-key"}})->return_config_options(false, dialog);
    for (const auto& o : options)
      if (json::str(o, "name") == "pushbullet_device_id") return o["select_options"];
    return Json();
  };
  // The inactive tablet b2 is left out, and the blank entry stays in front so that no device can
  // be chosen.
  EXPECT_EQ(device_choices(true), (Json{{"", ""}, {"a1", "Phone"}, {"c3", "Laptop"}}));
  ASSERT_EQ(fake.count("GET", "/v2/devices"), 1u);
  EXPECT_EQ(fake.requests()[0].header("Access-Token"), "pb-key");

  fake.clear_requests();
  // Outside the dialog the row still exists with its blank choice, but the service is not asked.
  EXPECT_EQ(device_choices(false), (Json{{"", ""}}));
  EXPECT_EQ(fake.request_count(), 0u);

  // A refused key must not break the dialog: the form comes back with the blank choice alone, and
  // the reason goes to the log.
  fake.on("GET", "/v2/devices", FakeResponse{401, "bad token", "text/plain"});
  new_log();
  EXPECT_EQ(device_choices(true), (Json{{"", ""}}));
  EXPECT_EQ(lines_with(new_log(), "Unable to retrieve Pushbullet devices list: [401] Unauthorized"), 1);

  // A send through a stored notifier reads the form twice, never the devices.
  fake.clear_requests();
  fake.on("POST", "/v2/pushes", FakeResponse{200, "{}", "application/json"});
  const auto id = notifiers::add_notifier_config(std::to_string(agent_ids::PUSHBULLET));
  ASSERT_TRUE(id);
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(*id), {{"pushbullet_api_key", "pb-key"}}));
  // Comparing with an optional that holds true rules out both a failed send and an empty result.
  EXPECT_TRUE(notifiers::send_notification(std::to_string(*id), "Subject", "Body", "on_play", 1) ==
              std::optional<bool>(true));
  EXPECT_EQ(fake.count("POST", "/v2/pushes"), 1u);
  EXPECT_EQ(fake.count("GET", "/v2/devices"), 0u);
  // With both flags set the stored notifier is read as for the dialog, and this is what finally
  // asks for the devices. The count was zero just before, so the one request belongs to this call.
  const auto record = notifiers::get_notifier_config(std::to_string(*id), true, true);
  ASSERT_TRUE(record);
  EXPECT_EQ(fake.count("GET", "/v2/devices"), 1u);
}

TEST_F(PushAgents, ProwlAndBoxcar) {
  fake.on("POST", "/publicapi/add", FakeResponse{200, "<prowl><success/></prowl>", "text/xml"});
  fake.on("POST", "/api/notifications", FakeResponse{201, "{}", "application/json"});
  // The ampersand separates fields in a form, so it has to be encoded in the description; decoded
  // again, the text must come back whole. The negative priority travels as text.
  EXPECT_TRUE(
      agent(agent_ids::PROWL, {{"key", "prowl-key"}, {"priority", -1}})->notify("Subject", "Body & more", "play"));
  ASSERT_EQ(fake.count("POST", "/publicapi/add"), 1u);
  const RecordedRequest prowl = fake.requests()[0];
  EXPECT_EQ(prowl.header("Content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(form_fields(prowl.body), (Fields{{"apikey", "prowl-key"},
                                             {"application", "Kestrune"},
                                             {"event", "Subject"},
                                             {"description", "Body & more"},
                                             {"priority", "-1"}}));

  EXPECT_TRUE(agent(agent_ids::BOXCAR, {{"token", "box-token"}, {"sound", "harp"}})->notify("Subject", "Body", "play"));
  ASSERT_EQ(fake.count("POST", "/api/notifications"), 1u);
  // The requests were not cleared after Prowl, so Boxcar's is at index 1.
  const RecordedRequest boxcar = fake.requests()[1];
  EXPECT_EQ(boxcar.method, "POST");
  // Boxcar gets all its values in the query of a POST, with neither a body nor parts. Its answer
  // of 201 counts as success like a 200.
  EXPECT_EQ(boxcar.body, "");
  EXPECT_TRUE(boxcar.parts.empty());
  EXPECT_EQ(boxcar.query, (Fields{{"user_credentials", "box-token"},
                                  {"notification[title]", "Subject"},
                                  {"notification[long_message]", "Body"},
                                  {"notification[sound]", "harp"}}));
}

TEST_F(PushAgents, JoinReadsTheAnswer) {
  struct Case {
    FakeResponse answer;
    bool sent;
    std::string line;
  };
  // A status of 200 is not enough: the success field decides, and the service's own errorMessage
  // ends up in the log. With an HTTP error the status line takes its place.
  const Case cases[] = {
      {{200, R"({"success": true})", "application/json"}, true, "Kestrune Notifiers :: Join notification sent."},
      {{200, R"({"success": false, "errorMessage": "No device to send to"})", "application/json"},
       false,
       "Kestrune Notifiers :: Join notification failed: No device to send to"},
      {{500, "down", "text/plain"},
       false,
       "Kestrune Notifiers :: Join notification failed: [500] Internal Server Error"},
  };
  // Turns on the poster and the source link, so that the full query with icon and url can be
  // checked.
  const Json config = {{"api_key", "join-key"},
                       {"device_names", {"phone", "tablet"}},
                       {"priority", 1},
                       {"incl_poster", 1},
                       {"movie_provider", "imdb"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake.clear_requests();
    fake.on("POST", "/_ah/api/messaging/v1/sendPush", c.answer);
    new_log();
    EXPECT_EQ(agent(agent_ids::JOIN, config)->notify("Subject", "Body", "play", with(movie_params())), c.sent);
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, c.line), 1) << log;
    // The poster is sent as an address in the query and not uploaded, so a single request is all
    // there may be.
    ASSERT_EQ(fake.request_count(), 1u);
    const RecordedRequest r = fake.requests()[0];
    EXPECT_EQ(r.method, "POST");
    // The list of devices is joined with commas into one value: "phone" and "tablet" give
    // "phone,tablet".
    EXPECT_EQ(r.query, (Fields{{"apikey", "join-key"},
                               {"deviceNames", "phone,tablet"},
                               {"text", "Body"},
                               {"title", "Subject"},
                               {"icon", "https://img.invalid/heat.jpg"},
                               {"url", "https://www.imdb.invalid/title/tt0113277"}}));
  }
}

TEST_F(PushAgents, JoinDeviceListOnlyForTheDialog) {
  fake.on("GET", "/_ah/api/registration/v1/listDevices",
          FakeResponse{200, R"({"success": true, "records": [{"deviceName": "desk"}, {"deviceName": "phone"}]})",
                       "application/json"});
  fake.on("POST", "/_ah/api/messaging/v1/sendPush", FakeResponse{200, R"({"success": true})", "application/json"});
  // Returns the choices of the device row, with "phone" as the stored device, for a form built
  // with or without the dialog flag.
  auto choices = [&](bool dialog) {
    const Json options = agent(agent_ids::JOIN, {{"api_key", "join-key"}, {"device_names", "phone"}})
                             ->return_config_options(false, dialog);
    for (const auto& o : options)
      if (json::str(o, "name") == "join_device_names") return o["select_options"];
    return Json();
  };
  // The stored device and the fetched ones are merged by name, so "phone" appears once although it
  // comes from both.
  EXPECT_EQ(choices(true), (Json{{"phone", "phone"}, {"", ""}, {"desk", "desk"}}));
  ASSERT_EQ(fake.count("GET", "/_ah/api/registration/v1/listDevices"), 1u);
  EXPECT_EQ(fake.requests()[0].param("apikey"), "join-key");
  // Without asking the service the stored name is still offered; the form would otherwise lose the
  // user's choice.
  EXPECT_EQ(choices(false), (Json{{"phone", "phone"}, {"", ""}}));

  fake.clear_requests();
  // A send uses the stored names as they are and has no need of the list.
  EXPECT_TRUE(agent(agent_ids::JOIN, {{"api_key", "join-key"}, {"device_names", "phone"}})->notify("S", "B", "play"));
  EXPECT_EQ(fake.count("GET", "/_ah/api/registration/v1/listDevices"), 0u);
  // An empty list has to stop the test here, since the next line reads the first request.
  ASSERT_GT(fake.requests().size(), 0u);
  EXPECT_EQ(fake.requests()[0].param("deviceNames"), "phone");
}

TEST_F(PushAgents, GotifyMarkdownMessage) {
  fake.on("POST", "/gotify/message", FakeResponse{200, "{}", "application/json"});
  // The host may carry a path of its own: "message" is added behind "/gotify".
  const Json config = {{"host", fake.url("/gotify")},
                       {"app_token", "gotify-token"},
                       {"priority", 5},
                       {"incl_poster", 1},
                       {"movie_provider", "imdb"}};
  EXPECT_TRUE(agent(agent_ids::GOTIFY, config)->notify("Subject", "line one\nline two", "play", with(movie_params())));
  ASSERT_EQ(fake.count("POST", "/gotify/message"), 1u);
  const RecordedRequest r = fake.requests()[0];
  EXPECT_EQ(r.header("X-Gotify-Key"), "gotify-token");
  // The message is Markdown, where a line break needs two blanks in front of it, so "line
  // one\nline two" gets them. The poster follows after an empty line as an image link, and the
  // source link becomes the click address.
  EXPECT_EQ(body_json(r),
            (Json{{"extras",
                   {{"client::display", {{"contentType", "text/markdown"}}},
                    {"client::notification", {{"click", {{"url", "https://www.imdb.invalid/title/tt0113277"}}}}}}},
                  {"message", "line one  \nline two\n\n![](https://img.invalid/heat.jpg)"},
                  {"priority", 5},
                  {"title", "Subject"}}));

  fake.clear_requests();
  // The settings still ask for poster and link, but without parameters there is no item to take
  // them from. The click entry and the image are then left out, not sent empty.
  EXPECT_TRUE(agent(agent_ids::GOTIFY, config)->notify("Subject", "a\nb", "test"));
  ASSERT_GT(fake.requests().size(), 0u);
  EXPECT_EQ(body_json(fake.requests()[0]), (Json{{"extras", {{"client::display", {{"contentType", "text/markdown"}}}}},
                                                 {"message", "a  \nb"},
                                                 {"priority", 5},
                                                 {"title", "Subject"}}));
}

TEST_F(PushAgents, NtfyHeadersAndBody) {
  // The pattern takes any topic as the last segment. Both methods are scripted because a plain
  // text is posted while a message with a poster is put.
  fake.on("POST", "/ntfy/{}", FakeResponse{200, "{}", "application/json"});
  fake.on("PUT", "/ntfy/{}", FakeResponse{200, "{}", "application/json"});
  const std::string icon = service_urls::base(Service::project_site) + "/images/logo-circle.png";
  const Json base = {
      {"host", fake.url("/ntfy")}, {"topic", "alerts"}, {"access_token", "tk_secret"}, {"priority", "high"}};
  // Merges a case's settings over a copy of base, so the four sends below stay independent of each
  // other.
  auto with_base = [&](Json extra) {
    Json c = base;
    c.update(extra);
    return c;
  };

  EXPECT_TRUE(agent(agent_ids::NTFY, base)->notify("Line one\nLine two", "Body", "play"));
  ASSERT_FALSE(fake.requests().empty());
  RecordedRequest r = fake.requests().back();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/ntfy/alerts");
  EXPECT_EQ(r.body, "Body");
  EXPECT_EQ(r.header("Priority"), "high");
  EXPECT_EQ(r.header("Authorization"), "Bearer tk_secret");
  EXPECT_EQ(r.header("Icon"), icon);
  // Header values can't hold a line break, so it is turned into a blank. The check that follows
  // makes sure that the second line did not become a header of its own.
  EXPECT_EQ(r.header("Title"), "Line one Line two");
  EXPECT_FALSE(r.has_header("Line two"));
  EXPECT_FALSE(r.has_header("Actions"));

  // An empty token still sends the scheme; a topic stays one path segment.
  EXPECT_TRUE(agent(agent_ids::NTFY, with_base({{"access_token", ""}, {"topic", "a b/c"}, {"incl_subject", 0}}))
                  ->notify("", "Body", "play"));
  ASSERT_FALSE(fake.requests().empty());
  r = fake.requests().back();
  // The value is trimmed first, so it doesn't matter whether the blank after the scheme survives
  // the transport.
  EXPECT_EQ(helpers::trim_blanks(r.header("Authorization")), "Bearer");
  // The target shows the address as sent. The slash in "a b/c" must appear as %2F, since a bare
  // one would start another segment and name a different topic.
  EXPECT_EQ(r.target, "/ntfy/a%20b%2Fc");
  EXPECT_FALSE(r.has_header("Title"));

  // Poster fetched: a put of the image, the text in the query.
  serve_poster("PNGDATA");
  EXPECT_TRUE(agent(agent_ids::NTFY,
                    with_base({{"incl_poster", 1}, {"incl_url", 1}, {"incl_pmslink", 1}, {"movie_provider", "imdb"}}))
                  ->notify("Subject", "Body", "play", with(movie_params())));
  ASSERT_FALSE(fake.requests().empty());
  r = fake.requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, "PNGDATA");
  // The image takes up the body, so the text moves to the query, with the film's description added
  // after an empty line.
  EXPECT_EQ(r.param("message"), "Body\n\nA heist goes wrong.");
  EXPECT_EQ(r.header("Filename"), "poster_5.png");
  EXPECT_FALSE(r.has_header("Attach"));
  // Actions are joined with a semicolon, the source link first and the Plex link second; both
  // clear the notification when used.
  EXPECT_EQ(r.header("Actions"),
            "view, View on IMDb, https://www.imdb.invalid/title/tt0113277, clear=true;"
            "view, View on Plex, https://app.plex.invalid/desktop#!/server/s/details?key=5, clear=true");

  // Poster not fetched: its address attached, the text the body.
  serve_poster("");
  // The empty poster makes the fetch fail. The request is still a PUT, but now the text is its
  // body and the poster's public address goes into a header. With the description switched off the
  // body is the text alone.
  EXPECT_TRUE(agent(agent_ids::NTFY, with_base({{"incl_poster", 1}, {"incl_description", 0}}))
                  ->notify("Subject", "Body", "play", with(movie_params())));
  ASSERT_FALSE(fake.requests().empty());
  r = fake.requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, "Body");
  EXPECT_EQ(r.param("message"), "");
  EXPECT_EQ(r.header("Attach"), "https://img.invalid/heat.jpg");
  EXPECT_FALSE(r.has_header("Filename"));
  // Neither kind of link is switched on in these settings, so the header is missing altogether.
  EXPECT_FALSE(r.has_header("Actions"));
}

TEST_F(PushAgents, LunaSeaData) {
  fake.on("POST", "/lunasea/hook", FakeResponse{200, "{}", "application/json"});
  const Json config = {{"hook", fake.url("/lunasea/hook")}, {"profile", "living-room"}};
  EXPECT_TRUE(agent(agent_ids::LUNASEA, config)->notify("Subject", "Body", "play", with(movie_params())));
  ASSERT_FALSE(fake.requests().empty());
  RecordedRequest r = fake.requests().back();
  // Subject and body are joined with a carriage return and a line feed. Numbers stay numbers, and
  // values the event doesn't have are sent as null, so the receiver finds the same keys each time.
  EXPECT_EQ(body_json(r), (Json{{"action", "play"},
                                {"data",
                                 {{"message", "Subject\r\nBody"},
                                  {"user", "alice"},
                                  {"user_id", 7},
                                  {"player", "Firefox"},
                                  {"title", "Heat (1995)"},
                                  {"poster_url", "https://img.invalid/heat.jpg"},
                                  {"session_key", 12},
                                  {"session_id", nullptr},
                                  {"user_streams", nullptr},
                                  {"remote_access_reason", nullptr},
                                  {"update_version", nullptr},
                                  {"kestrune_update_version", nullptr}}}}));
  // The profile is the user name of a Basic login with an empty password, which is why the encoded
  // text ends in a colon.
  EXPECT_EQ(r.header("Authorization"), "Basic " + helpers::base64str("living-room:"));

  EXPECT_TRUE(agent(agent_ids::LUNASEA, {{"hook", fake.url("/lunasea/hook")}, {"incl_subject", 0}})
                  ->notify("Subject", "Body", "intdown"));
  ASSERT_FALSE(fake.requests().empty());
  r = fake.requests().back();
  // Without a profile there is nothing to log in with, so the header is left out.
  EXPECT_FALSE(r.has_header("Authorization"));
  const Json data = body_json(r)["data"];
  // With the subject switched off the separator goes too, and the message is the bare body.
  EXPECT_EQ(data["message"], "Body");
  // This send has no parameters: the user is null, the title an empty string, and the poster falls
  // back to the default address.
  EXPECT_EQ(data["user"], nullptr);
  EXPECT_EQ(data["title"], "");
  EXPECT_EQ(data["poster_url"], common::ONLINE_POSTER_THUMB());
}

class PlexMobileApp : public PushAgents {
 protected:
  // The settings go in after the base has set up. They supply what the requests are checked for:
  // the server's identity in provider and uri, and its token in the X-Plex-Token header.
  void SetUp() override {
    PushAgents::SetUp();
    CONFIG->set_setting("PMS_IDENTIFIER", "server-abc");
    CONFIG->set_setting("PMS_NAME", "Home");
    CONFIG->set_setting("PMS_TOKEN", "pms-owner-token");
    fake.on("POST", "/api/v1/notifications", FakeResponse{200, "{}", "application/json"});
  }
  // The default notifier has two users and no tap_action, so the play flag is false unless a test
  // passes its own settings. The ids are text and go out as text.
  std::unique_ptr<Notifier> plex(const Json& config = {{"user_ids", {"7", "9"}}}) {
    return agent(agent_ids::PLEXMOBILEAPP, config);
  }
  // The same identity as set in SetUp; both must change together.
  const Json provider = {{"identifier", "server-abc"}, {"title", "Home"}};
};

TEST_F(PlexMobileApp, RefusesOtherActions) {
  // These actions have no counterpart in the app. The refusal has to come before the request is
  // made, which the empty recording at the end confirms.
  for (const char* action : {"api", "stop", "intdown"}) {
    SCOPED_TRACE(action);
    new_log();
    EXPECT_FALSE(plex()->notify("Subject", "Body", action, with(movie_params())));
    EXPECT_EQ(lines_with(new_log(), std::string("Kestrune Notifiers :: Notification action ") + action +
                                        " not allowed for Plex Android / iOS App."),
              1);
  }
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(PlexMobileApp, TestSendsEachKindInOrder) {
  // The test action goes through all three kinds of notification the app knows, so one click shows
  // whether each is accepted.
  EXPECT_TRUE(plex()->notify("Subject", "Body", "test"));
  const auto requests = fake.requests();
  // Has to hold before the loop, which reads the requests by index.
  ASSERT_EQ(requests.size(), 3u);
  const char* identifiers[] = {"tv.plex.notification.library.new", "tv.plex.notification.playback.started",
                               "tv.plex.notification.device.new"};
  const char* groups[] = {"media", "media", "admin"};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].header("X-Plex-Token"), "pms-owner-token");
    // A test has no item, player or user, so fixed texts fill those places; the subject is sent as
    // the title and the body as the year.
    EXPECT_EQ(body_json(requests[i]),
              (Json{{"group", groups[i]},
                    {"identifier", identifiers[i]},
                    {"to", {"7", "9"}},
                    {"data",
                     {{"provider", provider},
                      {"player", {{"title", "Device"}, {"platform", "Platform"}, {"machineIdentifier", "Kestrune"}}},
                      {"user", {{"title", "User"}, {"id", 0}}}}},
                    {"metadata", {{"type", "movie"}, {"title", "Subject"}, {"year", "Body"}}}}));
  }

  // The second kind fails: all three go, the test fails.
  fake.clear_requests();
  int seen = 0;
  // This replaces the handler from SetUp. The counter is captured by reference, so it goes on
  // across the three requests: numbers one and three get 200, number two 500.
  fake.on("POST", "/api/v1/notifications", [&](const RecordedRequest&) {
    return FakeResponse{++seen == 2 ? 500 : 200, "{}", "application/json"};
  });
  EXPECT_FALSE(plex()->notify("Subject", "Body", "test"));
  // One failure decides the result but doesn't end the loop, so the third kind is still sent.
  EXPECT_EQ(fake.request_count(), 3u);
}

TEST_F(PlexMobileApp, MetadataPerMediaType) {
  const Json show = {{"media_type", "show"}, {"show_name", "The Wire"}, {"thumb", "/t/200"}, {"rating_key", 200}};
  // A season starts as a copy of its show and keeps the show's name and thumb, so the expected
  // metadata describes the show. Its own key 201 and the count of 12 are what set the request
  // apart.
  Json season = show;
  season["media_type"] = "season";
  season["episode_count"] = 12;
  season["rating_key"] = 201;
  const Json artist = {
      {"media_type", "artist"}, {"artist_name", "Miles Davis"}, {"thumb", "/t/300"}, {"rating_key", 300}};
  // Built from the track's parameters, with the type and the key 301 replaced, so the artist,
  // album title and year are the same in both cases.
  Json album = track_params();
  album["media_type"] = "album";
  album["rating_key"] = 301;
  struct Case {
    Json params;
    Json metadata;
    std::string key;  // the item addressed in "uri"
    Json count;       // data.count, null when none
  };
  // The key can differ from what the metadata alone suggests: a track is announced as its album,
  // with type album and the address of item 301, the same one as in the album's own case.
  const Case cases[] = {
      {movie_params(),
       {{"type", "movie"}, {"title", "Heat"}, {"year", 1995}, {"thumb", "/library/metadata/5/thumb/9"}},
       "5",
       nullptr},
      {show, {{"type", "show"}, {"title", "The Wire"}, {"thumb", "/t/200"}}, "200", nullptr},
      {season, {{"type", "show"}, {"title", "The Wire"}, {"thumb", "/t/200"}}, "201", 12},
      {episode_params(),
       {{"type", "episode"},
        {"title", "Collateral Damage"},
        {"grandparentTitle", "The Wire"},
        {"index", 5},
        {"parentIndex", 2},
        {"grandparentThumb", "/library/metadata/200/thumb/1"}},
       "202",
       nullptr},
      {artist, {{"type", "artist"}, {"title", "Miles Davis"}, {"thumb", "/t/300"}}, "300", nullptr},
      {album,
       {{"type", "album"},
        {"title", "Kind of Blue"},
        {"year", 1959},
        {"parentTitle", "Miles Davis"},
        {"thumb", "/library/metadata/303/thumb/1"}},
       "301",
       nullptr},
      {track_params(),
       {{"type", "album"},
        {"title", "Kind of Blue"},
        {"year", 1959},
        {"parentTitle", "Miles Davis"},
        {"thumb", "/library/metadata/301/thumb/1"}},
       "301",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    fake.clear_requests();
    EXPECT_TRUE(plex()->notify("Subject", "Body", "created", with(c.params)));
    ASSERT_EQ(fake.request_count(), 1u);
    const Json sent = body_json(fake.requests()[0]);
    EXPECT_EQ(sent["group"], "media");
    EXPECT_EQ(sent["identifier"], "tv.plex.notification.library.new");
    EXPECT_EQ(sent["metadata"], c.metadata);
    EXPECT_EQ(sent["uri"], "server://server-abc/com.plexapp.plugins.library/library/metadata/" + c.key);
    // No tap_action is set in the default notifier, so tapping must not start playback.
    EXPECT_EQ(sent["play"], false);
    // The helper gives null for a missing field, so one comparison covers both the season's 12 and
    // the cases without a count.
    EXPECT_EQ(json::field(sent["data"], "count"), c.count);
    // New items concern the library, so the player that other kinds describe must be absent.
    EXPECT_FALSE(sent["data"].contains("player"));
  }

  fake.clear_requests();
  new_log();
  // A photo has no form in the app. The send fails with its own log line before a request is made.
  EXPECT_FALSE(plex()->notify("Subject", "Body", "created", with({{"media_type", "photo"}, {"rating_key", 401}})));
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: Media type photo not supported for Plex Android / iOS App."),
            1);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(PlexMobileApp, PlayAndNewDevice) {
  EXPECT_TRUE(
      plex({{"user_ids", {"7"}}, {"tap_action", "play"}})->notify("Subject", "Body", "play", with(movie_params())));
  ASSERT_FALSE(fake.requests().empty());
  // The last request is the one to read, as the requests are not cleared between the two sends of
  // this test.
  Json sent = body_json(fake.requests().back());
  EXPECT_EQ(sent["identifier"], "tv.plex.notification.playback.started");
  // Here tap_action is "play", and that turns the flag on.
  EXPECT_EQ(sent["play"], true);
  // The whole object is compared, so player and user must come from the event and not from the
  // fixed texts of the test action.
  EXPECT_EQ(sent["data"],
            (Json{{"provider", provider},
                  {"player", {{"title", "Firefox"}, {"platform", "Chrome"}, {"machineIdentifier", "machine-1"}}},
                  {"user", {{"title", "alice"}, {"id", 7}, {"thumb", "https://plex.invalid/users/7/avatar"}}}}));
  EXPECT_EQ(sent["metadata"]["title"], "Heat");

  // The film's parameters are passed on purpose: a new device is about a user and a player, so
  // neither metadata nor an item address may appear even when they could be made.
  EXPECT_TRUE(plex()->notify("Subject", "Body", "newdevice", with(movie_params())));
  ASSERT_FALSE(fake.requests().empty());
  sent = body_json(fake.requests().back());
  EXPECT_EQ(sent["group"], "admin");
  EXPECT_EQ(sent["identifier"], "tv.plex.notification.device.new");
  EXPECT_EQ(sent["data"]["user"]["title"], "alice");
  EXPECT_FALSE(sent.contains("metadata"));
  EXPECT_FALSE(sent.contains("uri"));
}

TEST_F(PlexMobileApp, UserListOnlyForTheDialog) {
  // The schema's own local user (id 0) is no Plex user to notify.
  ASSERT_EQ(MonitorDatabase().select("SELECT user_id FROM users WHERE user_id = 0").size(), 1u);
  add_user(7, "alice", "Alice A.");
  add_user(9, "bob");
  // Picks the user row out of the form; null if it is missing.
  auto users = [&](bool dialog) {
    for (const auto& o : plex()->return_config_options(false, dialog))
      if (json::str(o, "name") == "plexmobileapp_user_ids") return o["select_options"];
    return Json();
  };
  // Users are listed by id, with the friendly name where there is one: user 7 has "Alice A.",
  // while user 9 falls back to the name "bob". User 0 is in the table, so its absence shows that
  // it was filtered out.
  EXPECT_EQ(users(true), (Json{{"7", "Alice A."}, {"9", "bob"}}));
  // Outside the dialog the choices are an empty object, without the blank entry the device lists
  // keep.
  EXPECT_EQ(users(false), Json::object());
}

}  // namespace
}  // namespace vornix::test
