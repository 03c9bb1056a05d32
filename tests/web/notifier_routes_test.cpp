// The notifier routes through the dispatcher: the list and its action
// filter, add / save / delete with the messages for bad ids, passwords that
// never leave, the test send (only the documented values reach the event),
// the text preview per media type, the Facebook authorization bound to its
// state, the macOS bundle name rule, the browser poll, the no-cache header,
// and the API commands with their help texts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fakes/http_fake.h"
#include "osxnotify.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notifier_actions.h"
#include "vornix/notify/notifiers.h"
#include "vornix/web/webserve.h"
#include "web/page_values.h"
#include "web/routes_fixture.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;

// Fixture for the notifier routes. NOTIFY_QUEUE and DATA_DIR are global to the process: the queue
// is emptied before and after each test, and the data folder points into the test's temporary
// folder only while the test runs. Most tests add their notifiers through the route itself, so the
// ids they use are the ones a client would get.
class NotifierRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    DATA_DIR = tmp.str();
    drain();
  }
  void TearDown() override {
    drain();
    // Cleared so that no later test inherits a path into this test's temporary folder.
    DATA_DIR.clear();
    RoutesTest::TearDown();
  }
  // Sends the parameters in the query even though the method is POST, so a test can write them in
  // the same form for both methods.
  web::Response post(const std::string& route, const std::string& query = "") {
    return call(route, query, std::nullopt, "POST");
  }
  // A refused agent makes the expectation fail and gives the id 0; the test then goes on with an
  // id that no add returned.
  std::int64_t add(int agent_id) {
    const Json added = body_of(post("add_notifier_config", "agent_id=" + std::to_string(agent_id)));
    EXPECT_EQ(added["result"], "success") << added.dump();
    return added.value("notifier_id", std::int64_t{0});
  }
  // Empties the queue and keeps only the items that hold a value, so the size of the result is the
  // number of real events.
  std::vector<Json> drain() {
    std::vector<Json> out;
    std::optional<Json> item;
    while (NOTIFY_QUEUE.try_get(item))
      if (item) out.push_back(*item);
    return out;
  }
  // Keeps the order of the rows, so comparing the result with a list checks the order of the
  // answer as well as its content.
  static std::vector<std::int64_t> ids(const Json& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::int64_t>());
    return out;
  }
};

TEST_F(NotifierRoutesTest, ListFilterAddSaveAndDelete) {
  const auto webhook = add(agent_ids::WEBHOOK);
  const auto discord = add(agent_ids::DISCORD);
  // The webhook gets one action and the discord notifier none, which is what the filter and the
  // table are told apart by below. The hook address is percent-encoded because it is itself a
  // value inside a query.
  ASSERT_EQ(body_of(post("set_notifier_config",
                         "notifier_id=" + std::to_string(webhook) +
                             "&on_play=1&friendly_name=Hook&webhook_hook=http%3A%2F%2F127.0.0.1%2Fx"))["message"],
            "Saved notification agent.");

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
  };
  // A known action that no notifier has switched on gives an empty list, while an unknown one is
  // ignored and gives the full list, just as no filter does.
  for (const Case& c : std::vector<Case>{{"notify_action=on_play", {webhook}},
                                         {"notify_action=on_stop", {}},
                                         {"notify_action=on_nothing", {webhook, discord}},
                                         {"", {webhook, discord}}}) {
    EXPECT_EQ(ids(body_of(call("get_notifiers", c.query))), c.ids) << c.query;
    EXPECT_EQ(ids(api("get_notifiers", c.query).second["data"]), c.ids) << c.query;
  }
  // Each notifier is printed as id, agent, friendly name, active flag, actions and last send. An
  // action's label is followed by a comma, hence "Playback Start,:" for the webhook; nothing was
  // sent yet, so the last field is empty for both.
  EXPECT_EQ(call("get_notifiers_table").body, "notifiers|" + std::to_string(webhook) +
                                                  ":webhook:Hook:1:Playback Start,:|" + std::to_string(discord) +
                                                  ":discord::0::\n");

  // Bad ids and agents: the error answers, nothing stored or removed.
  struct Bad {
    std::string route, query, message;
  };
  // The ids cover a missing one, one that is no number and numbers that belong to nothing. In the
  // last row the notifier exists, but its conditions decode to "[not json", which cannot be
  // parsed, so the whole save is refused.
  for (const Bad& b : std::vector<Bad>{
           {"delete_notifier", "notifier_id=abc", "Failed to delete notifier."},
           {"delete_notifier", "", "Failed to delete notifier."},
           {"add_notifier_config", "agent_id=8", "Failed to add notification agent."},
           {"add_notifier_config", "agent_id=x", "Failed to add notification agent."},
           {"add_notifier_config", "agent_id=999", "Failed to add notification agent."},
           {"set_notifier_config", "notifier_id=9999&on_play=1", "Failed to save notification agent."},
           {"set_notifier_config", "notifier_id=" + std::to_string(webhook) + "&custom_conditions=%5Bnot+json",
            "Failed to save notification agent."},
       }) {
    const Json answer = body_of(post(b.route, b.query));
    // Compares the whole object, so an additional field in an error answer fails the test too.
    EXPECT_EQ(answer, (Json{{"result", "error"}, {"message", b.message}})) << b.route << " " << b.query;
  }
  EXPECT_EQ(ids(body_of(call("get_notifiers"))), (std::vector<std::int64_t>{webhook, discord}));
  EXPECT_EQ(body_of(call("get_notifier_config", "notifier_id=" + std::to_string(webhook)))["friendly_name"], "Hook");
  EXPECT_TRUE(body_of(call("get_notifier_config", "notifier_id=9999")).is_null());
  // The modal is still rendered for an unknown id. Only its first 14 characters, the length of
  // "notifier|none|", are compared, as the rest does not matter here.
  EXPECT_EQ(call("get_notifier_config_modal", "notifier_id=9999").body.substr(0, 14), "notifier|none|");

  EXPECT_EQ(body_of(post("delete_notifier", "notifier_id=" + std::to_string(webhook)))["message"],
            "Notifier deleted successfully.");
  EXPECT_EQ(ids(body_of(call("get_notifiers"))), (std::vector<std::int64_t>{discord}));
  EXPECT_EQ(post("delete_notifier", "notifier_id=" + std::to_string(discord)).status, 200);
  EXPECT_EQ(call("get_notifiers_table").body, "notifiers\n");
}

// The list shows which actions are on and the newest log row's outcome:
// the row of the largest timestamp, the later row on a tie, another
// notifier's rows never.
TEST_F(NotifierRoutesTest, TheListShowsTheActionsOnAndTheLastSend) {
  // Four notifiers of the same agent, so that only the id can connect a log row to its notifier.
  // The last one gets neither an action nor a row and shows the empty form.
  const auto a = add(agent_ids::WEBHOOK);
  const auto b = add(agent_ids::WEBHOOK);
  const auto c = add(agent_ids::WEBHOOK);
  const auto d = add(agent_ids::WEBHOOK);
  ASSERT_TRUE(
      notifiers::set_notifier_config(std::to_string(a), Json{{"on_stop", 1}, {"on_play", 1}, {"on_tokenexpired", 1}}));
  // on_play is given with the value 0: it has to be left out of the list of actions, which shows
  // that the value counts and not the presence of the key.
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(b), Json{{"on_created", 1}, {"on_play", 0}}));
  struct LogRow {
    std::int64_t notifier_id, timestamp;
    int success;
  };
  // The rows are not in the order of their times. For the first notifier the row of 3000 is
  // neither the first nor the last inserted, so taking the last row by insertion would give
  // Sent@2000 instead of Failed@3000.
  for (const LogRow& r : std::vector<LogRow>{{a, 1000, 1},
                                             {a, 3000, 0},  // newest: failed, though older ones were sent
                                             {a, 2000, 1},
                                             {b, 5000, 0},  // a tie: the later row holds
                                             {b, 5000, 1},
                                             {c, 4000, 0}})
    MonitorDatabase().action(
        "INSERT INTO notify_log (timestamp, notifier_id, agent_id, agent_name, notify_action, success) "
        "VALUES (?, ?, 25, 'webhook', 'play', ?)",
        {r.timestamp, r.notifier_id, r.success});
  const auto id = [](std::int64_t n) { return std::to_string(n); };
  EXPECT_EQ(call("get_notifiers_table").body,
            "notifiers|" + id(a) +
                ":webhook::1:Playback Start,Playback Stop,Kestrune Plex Token Expired,:Failed@3000|" + id(b) +
                ":webhook::1:Recently Added,:Sent@5000|" + id(c) + ":webhook::0::Failed@4000|" + id(d) +
                ":webhook::0::\n");
  // The API list keeps its own keys.
  const Json listed = body_of(call("get_notifiers"));
  // The list of active actions is made for the table only. An API client sees the outcome as the
  // number last_success: 0 for the first notifier's row of 3000, 1 for the later of the second
  // one's tied rows.
  EXPECT_FALSE(listed[0].contains("actions_on")) << listed.dump();
  EXPECT_EQ(listed[0]["last_success"], 0);
  EXPECT_EQ(listed[1]["last_success"], 1);
}

TEST_F(NotifierRoutesTest, AStoredSecretNeverLeavesAndFourBlanksKeepIt) {
  const auto id = add(agent_ids::DISCORD);
  // The last part of the address is a word of its own, so a search for it finds the secret in any
  // of the answers, whatever their format.
  const std::string hook = "https://127.0.0.1/hooks/secret-part";
  ASSERT_EQ(
      body_of(post("set_notifier_config", "notifier_id=" + std::to_string(id) +
                                              "&discord_hook=https%3A%2F%2F127.0.0.1%2Fhooks%2Fsecret-part"))["result"],
      "success");
  const std::string q = "notifier_id=" + std::to_string(id);
  // The three ways a configuration leaves the server: the web route, the modal's page and the API.
  // A mask applied in just one of them would not be enough.
  for (const std::string& text : {call("get_notifier_config", q).body, call("get_notifier_config_modal", q).body,
                                  api("get_notifier_config", q).second.dump()})
    EXPECT_EQ(text.find("secret-part"), std::string::npos) << text;
  const Json shown = body_of(call("get_notifier_config", q));
  EXPECT_EQ(shown["config"]["hook"], "    ");
  // Stays false both when the option shows something other than the four blanks and when the
  // option is missing, so the loop cannot pass by finding nothing.
  bool option_masked = false;
  for (const auto& o : shown["config_options"])
    if (o["name"] == "discord_hook") option_masked = o["value"] == "    ";
  EXPECT_TRUE(option_masked) << shown["config_options"].dump();

  // Saved back untouched (four blanks): the stored value stays.
  ASSERT_EQ(body_of(post("set_notifier_config", q + "&discord_hook=++++&friendly_name=Chat"))["result"], "success");
  // Each plus sign in the query decodes to a blank, so the save above sent back exactly the mask
  // that was shown. The value is read past the routes here, because they would only show the mask
  // again.
  const auto stored = notifiers::get_notifier_config(std::to_string(id));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["config"]["hook"], hook);
  EXPECT_EQ((*stored)["friendly_name"], "Chat");
}

TEST_F(NotifierRoutesTest, TestSendQueuesOnlyTheDocumentedValues) {
  const auto id = add(agent_ids::SCRIPTS);  // all actions off
  // Adding a notifier is not what is counted here; anything it may have queued is removed first.
  drain();
  struct Case {
    std::string query;
    std::string message;
  };
  // A missing id has its own message. An unknown number and a text that is no number share the
  // other one, which repeats the id as it was given.
  for (const Case& c : std::vector<Case>{{"", "No notifier id received."},
                                         {"notifier_id=9999", "Invalid notifier id 9999."},
                                         {"notifier_id=abc", "Invalid notifier id abc."}}) {
    const auto res = post("send_notification", c.query);
    EXPECT_EQ(body_of(res), (Json{{"result", "error"}, {"message", c.message}})) << c.query;
    EXPECT_EQ(web::header_value(res.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
    EXPECT_TRUE(drain().empty()) << c.query;
  }

  // subject, body and notify_action are the values the route takes over. script_args and
  // parameters are sent along to show that a request cannot set other fields of the event.
  const auto res = post("send_notification", "notifier_id=" + std::to_string(id) +
                                                 "&notify_action=test&subject=S1&body=B1&script_args=%2Fbin%2Fsh+-c+x"
                                                 "&parameters=x");
  EXPECT_EQ(body_of(res), (Json{{"result", "success"}, {"message", "Notification queued."}}));
  EXPECT_EQ(web::header_value(res.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
  const auto sends = drain();
  // All actions of this notifier are off, and still there is exactly one event: a test send goes
  // to the notifier named in the request and does not ask which actions are on.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["notifier_id"], id);
  EXPECT_EQ(sends[0]["notify_action"], "test");
  EXPECT_EQ(sends[0]["subject"], "S1");
  EXPECT_EQ(sends[0]["body"], "B1");
  EXPECT_FALSE(sends[0].contains("script_args")) << sends[0].dump();
  EXPECT_TRUE(logged("DEBUG", "Sending test Script notification."));

  // The defaults of subject and body.
  post("send_notification", "notifier_id=" + std::to_string(id) + "&notify_action=test");
  // Without subject and body the event carries the default texts, so the notifier gets something
  // to show. This differs from the newsletter's send, which queues empty texts.
  const auto plain = drain();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["subject"], "Kestrune");
  EXPECT_EQ(plain[0]["body"], "Test notification");
}

TEST_F(NotifierRoutesTest, TextPreviewPerMediaType) {
  // Decodes to the subject "{title} <movie>M</movie><episode>E</episode>" and a body with <b> and
  // <track> tags. Each tagged text is meant for one media type, so every part of the preview must
  // come out differently or show that it has none.
  const std::string text =
      "subject=%7Btitle%7D+<movie>M</movie><episode>E</episode>&body=<b>Hi</b>+%7Buser%7D<track>T</track>";
  // One part for each media type the action can concern. A type keeps the text in its own tags and
  // loses the others: movie has the subject "{title} M", episode "{title} E" and show only
  // "{title}", while the T in the body is left for track alone. {title} and {user} stay unfilled.
  const std::string created =
      call("get_notify_text_preview", text + "&notify_action=on_created&agent_name=webhook").body;
  EXPECT_EQ(created,
            "preview|webhook|movie:{title} M:Hi {user}|show:{title}:Hi {user}|season:{title}:Hi {user}"
            "|episode:{title} E:Hi {user}|artist:{title}:Hi {user}|album:{title}:Hi {user}|track:{title}:Hi {user}T\n");
  // This action concerns no media, so there is a single part named server and the text of all the
  // media tags is gone. No agent name was sent, which leaves the field after "preview" empty.
  EXPECT_EQ(call("get_notify_text_preview", text + "&notify_action=on_intdown").body,
            "preview||server:{title}:Hi {user}\n");
  EXPECT_EQ(call("get_notify_text_preview", text + "&notify_action=on_nothing").body, "preview|\n");
  EXPECT_EQ(call("get_notify_text_preview").body, "preview|\n");
}

TEST_F(NotifierRoutesTest, FacebookRedirectNeedsThePendingState) {
  // Nothing was started yet, and that is an error, not "waiting". A page that keeps asking can
  // therefore tell that no answer will come.
  EXPECT_EQ(body_of(call("facebook_retrieve_token")),
            (Json{{"result", "error"}, {"msg", "Failed to request authorization."}}));
  const auto start = post("facebook_auth", "app_id=123&app_secret=s3cr3t&redirect_uri=http%3A%2F%2F127.0.0.1%2Fr");
  EXPECT_EQ(web::header_value(start.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
  const Json started = body_of(start);
  ASSERT_EQ(started["result"], "success") << started.dump();
  EXPECT_EQ(started["msg"], "Confirm Authorization. Check pop-up blocker if no response.");
  const std::string url = started["url"];
  const auto at = url.find("state=");
  ASSERT_NE(at, std::string::npos) << url;
  // The value begins 6 characters after the match, the length of "state=", and ends at the next &
  // or, if the state is the last parameter, at the end of the address.
  const std::string state =
      url.substr(at + 6, url.find('&', at) == std::string::npos ? std::string::npos : url.find('&', at) - at - 6);
  ASSERT_EQ(state.size(), 48u) << url;

  // A redirect without the state, or with another one, exchanges nothing.
  for (const std::string& query :
       {std::string("code=abc"), "code=abc&state=" + std::string(48, '0'), "code=abc&state=" + state.substr(0, 47)}) {
    // Three tries fail here: no state, a state of the right length with other content, and the
    // real one without its last character. The last shows that a matching beginning is not
    // accepted.
    const auto res = call("facebook_redirect", query);
    EXPECT_NE(res.body.find("Failed to request authorization from Facebook."), std::string::npos) << res.body;
    EXPECT_EQ(web::header_value(res.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
    // Still waiting: a redirect that does not belong to the authorization must not end it, or
    // anyone could cancel it by calling this address.
    EXPECT_EQ(body_of(call("facebook_retrieve_token")), (Json{{"result", "waiting"}})) << query;
  }
  EXPECT_TRUE(logged("WARNING", "Refused a Facebook redirect without the pending authorization's state."));

  // With it the exchange runs (here Facebook cannot be reached: no token),
  // and the state is used up.
  const auto res = call("facebook_redirect", "code=abc&state=" + state);
  EXPECT_NE(res.body.find("Failed to request authorization from Facebook."), std::string::npos) << res.body;
  // The page shown is the same as for a refused redirect, so this log line is what proves that the
  // exchange was really tried this time.
  EXPECT_TRUE(logged("INFO", "Requesting access token from Facebook."));
  EXPECT_EQ(body_of(call("facebook_retrieve_token")),
            (Json{{"result", "error"}, {"msg", "Failed to request authorization."}}));
  // Even the right state works only once. A second redirect with the same address finds nothing
  // pending and gets no credentials.
  EXPECT_FALSE(notifiers::facebook_credentials("abc", state).has_value());
}

TEST_F(NotifierRoutesTest, OsxRegistrationTakesABundleNameOnly) {
  // Stands for a place beside the bundle folder that "../outside" could reach. The check below
  // adds .app, the ending a bundle written there would have.
  const fs::path outside = fs::path(tmp.str()) / "outside";
  // Decoded these are ../outside, /tmp/x, .., a\b and a single blank. They cover a relative and an
  // absolute path, the parent folder alone, the other kind of separator and a name with nothing
  // left once the blank is removed.
  for (const std::string& app : {std::string("..%2Foutside"), std::string("%2Ftmp%2Fx"), std::string(".."),
                                 std::string("a%5Cb"), std::string("+")}) {
    const auto res = post("osxnotifyregister", "app=" + app);
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("Enter an application name only"), std::string::npos) << app << " " << res.body;
    EXPECT_EQ(web::header_value(res.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
  }
  // A name alone, on this system without the macOS service: told so, and
  // nothing is written.
  EXPECT_EQ(post("osxnotifyregister", "app=Kestrune").body, "Registering requires OS X version &gt;= 10.8");
  EXPECT_FALSE(fs::exists(outside.string() + ".app"));
  // Passes when the bundle folder was never made and also when it exists but is empty; what may
  // not happen is a bundle inside it.
  EXPECT_FALSE(fs::exists(notifiers::osx_bundle_folder()) && !fs::is_empty(notifiers::osx_bundle_folder()));
  // A request without the app parameter is a malformed one and gets 400, while an unusable name
  // above gets 200 with a hint for the user.
  EXPECT_EQ(post("osxnotifyregister").status, 400);
}

// A macOS layer that finds no earlier bundle and records what it shows.
class FoundNothingLayer : public osxnotify::Layer {
 public:
  // Reports the service as present, so the registration goes through all its steps on a system
  // that has no macOS.
  bool available() override { return true; }
  void answer_bundle_identifier(const std::string&) override {}
  // Keeps a copy of what would be shown. The error text is left untouched, since this layer does
  // not fail.
  bool post(const osxnotify::Notification& n, std::string&) override {
    posted.push_back(n);
    return true;
  }
  // Answers with the member found, whatever name is asked for. A test sets it to make the system
  // know an earlier bundle from then on.
  std::optional<std::string> find_bundle(const std::string&, std::string&) override { return found; }
  std::string os_version() override { return "13.4.1"; }
  std::string found;
  std::vector<osxnotify::Notification> posted;
};

TEST_F(NotifierRoutesTest, OsxRegistrationWritesTheBundleInsideItsFolderAndShowsIt) {
  // Shared between the test and osxnotify: the registration uses it through set_layer, while the
  // test keeps its own pointer to read posted and to set found.
  auto layer = std::make_shared<FoundNothingLayer>();
  osxnotify::set_layer(layer);
  notifiers::set_osx_notify_available(&agents::osx_validate);
  const std::string saved_prog_dir = PROG_DIR;
  // A program folder of the test's own, holding just the icon the bundle needs. The icon's content
  // does not matter, as only its copy in the bundle is looked for.
  const fs::path prog = fs::path(tmp.str()) / "prog";
  fs::create_directories(prog / "data" / "interfaces" / "default" / "images");
  std::ofstream(prog / "data" / "interfaces" / "default" / "images" / "appIcon.icns", std::ios::binary) << "icns";
  PROG_DIR = prog.string();
  // Puts the globals back in its destructor, because a failed ASSERT leaves the test at once and
  // would skip any lines at its end. Later tests would then run with this layer and a program
  // folder that belongs to this test.
  struct Restore {
    std::string prog_dir;
    ~Restore() {
      PROG_DIR = prog_dir;
      osxnotify::set_layer(nullptr);
      notifiers::set_osx_notify_available(nullptr);
    }
  } restore{saved_prog_dir};

  // Collects the folders under the temporary folder without those inside the bundle folder. The
  // slash in the comparison keeps the bundle folder itself in the set, and also any neighbour
  // whose name merely starts the same way.
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(tmp.str()))
      if (entry.is_directory() && !entry.path().string().starts_with(notifiers::osx_bundle_folder() + "/"))
        names.insert(entry.path().string());
    return names;
  };
  // The bundle folder is the only new folder permitted outside itself. It is added to a set, so
  // the comparison holds whether or not it was there before the request.
  auto before_plus_bundle_folder = listing();
  before_plus_bundle_folder.insert(notifiers::osx_bundle_folder());
  const fs::path bundle = fs::path(notifiers::osx_bundle_folder()) / "Kestrune Notifier.app";
  // The plus signs at both ends are blanks that have to be removed: the bundle is expected as
  // "Kestrune Notifier.app", with the blank in the middle kept.
  const auto res = post("osxnotifyregister", "app=+Kestrune+Notifier+");
  EXPECT_EQ(res.body, "App registered");
  EXPECT_EQ(web::header_value(res.headers, "Cache-Control"), "max-age=0,no-cache,no-store");
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "Info.plist"));
  EXPECT_TRUE(fs::is_regular_file(bundle / "Contents" / "Resources" / "appIcon.icns"));
  // No folder was made anywhere else.
  EXPECT_EQ(listing(), before_plus_bundle_folder);
  // Asserted before the element is read, since indexing an empty vector is undefined.
  ASSERT_EQ(layer->posted.size(), 1u);
  EXPECT_EQ(layer->posted[0].title, "Registered");
  EXPECT_EQ(layer->posted[0].text, "Success :-)");
  EXPECT_EQ(layer->posted[0].subtitle, bundle.string());

  // The same name again: refused, nothing shown; a bundle the system already
  // knows is answered with its path and shown.
  EXPECT_EQ(post("osxnotifyregister", "app=Kestrune+Notifier").body,
            "App " + bundle.string() + " already exists, choose a different name");
  // Still the one from the first registration: a refused name must not look like a success to the
  // user.
  EXPECT_EQ(layer->posted.size(), 1u);
  layer->found = "/Applications/Kestrune.app";
  EXPECT_EQ(post("osxnotifyregister", "app=Other").body, "App previously registered");
  ASSERT_EQ(layer->posted.size(), 2u);
  EXPECT_EQ(layer->posted[1].subtitle, "/Applications/Kestrune.app");
  // The known bundle is used as it is, so no second one is written under the new name.
  EXPECT_FALSE(fs::exists(fs::path(notifiers::osx_bundle_folder()) / "Other.app"));
}

TEST_F(NotifierRoutesTest, BrowserPollParametersAndZapier) {
  // With no notification waiting the poll answers null, which a page can tell from a list.
  EXPECT_TRUE(body_of(call("get_browser_notifications")).is_null());
  const Json params = body_of(call("get_notifier_parameters"));
  ASSERT_TRUE(params.is_array());
  ASSERT_GT(params.size(), 300u);
  EXPECT_EQ(params[0]["value"], "kestrune_version");
  for (const auto& p : params)
    ASSERT_TRUE(p.contains("name") && p.contains("type") && p.contains("category")) << p.dump();
  // The API puts the same list under "data", in the same order and with the same fields as the web
  // route.
  EXPECT_EQ(api("get_notifier_parameters").second["data"], params);
  // No hook that answers: the failure answer under `msg`.
  EXPECT_EQ(body_of(post("zapier_test_hook", "zapier_hook=http%3A%2F%2F127.0.0.1%3A1%2Fhook")),
            (Json{{"result", "error"}, {"msg", "Failed to send test Zapier webhook."}}));
}

TEST_F(NotifierRoutesTest, ApiCommandsAndNotify) {
  const auto id = add(agent_ids::WEBHOOK);
  auto [status, added] = api("add_notifier_config", "agent_id=" + std::to_string(agent_ids::WEBHOOK));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(added["result"], "success") << added.dump();
  EXPECT_EQ(added["message"], "Added notification agent.");
  EXPECT_EQ(api("delete_notifier", "notifier_id=x").second["message"], "Failed to delete notifier.");

  struct Case {
    std::string query, message;
  };
  for (const Case& c : std::vector<Case>{
           {"", "Notification failed: no notifier id provided."},
           {"notifier_id=9999", "Notification failed: invalid notifier_id provided 9999."},
           // The hook cannot be reached: the send fails and says so.
           {"notifier_id=" + std::to_string(id) + "&subject=s&body=b", "Notification failed."},
       }) {
    // All of these end in an error, but each says how far the request came: no id, an id that
    // matches nothing, or a notifier that was found and could not send.
    const Json r = api("notify", c.query).second;
    EXPECT_EQ(r["result"], "error") << c.query;
    EXPECT_EQ(r["message"], c.message) << c.query;
  }

  // docs is const, and indexing a const object with a missing key is undefined. In the loop below
  // contains is therefore asked first, and && keeps the index from being reached without it.
  const Json docs = api("docs").second["data"];
  for (const char* cmd : {"get_notifiers", "delete_notifier", "get_notifier_config", "add_notifier_config",
                          "set_notifier_config", "get_notifier_parameters", "notify"})
    EXPECT_TRUE(docs.contains(cmd) && !docs[cmd].get<std::string>().empty()) << cmd;
  // These routes serve the web interface's pages and dialogs. They are not API commands, so the
  // documentation must not offer them.
  for (const char* web_only : {"send_notification", "get_notifiers_table", "facebook_auth", "zapier_test_hook"})
    EXPECT_FALSE(docs.contains(web_only)) << web_only;
}

TEST_F(NotifierRoutesTest, RecentlyAddedNoticeWithoutANotifierIsNotQueued) {
  // Without a notifier id the notice is meant for every notifier that has on_created switched on.
  // There is none yet, and this is reported as an error instead of being queued for nobody.
  const Json none = body_of(post("send_manual_on_created", "rating_key=100"));
  EXPECT_EQ(none["result"], "error") << none.dump();
  EXPECT_EQ(none["message"], "Notification failed: no notifier has recently added enabled.");
  const Json unknown = body_of(post("send_manual_on_created", "rating_key=100&notifier_id=9999"));
  EXPECT_EQ(unknown["message"], "Notification failed: invalid notifier id 9999.");
  EXPECT_TRUE(drain().empty());

  const auto id = add(agent_ids::WEBHOOK);
  ASSERT_EQ(body_of(post("set_notifier_config", "notifier_id=" + std::to_string(id) + "&on_created=1"))["result"],
            "success");
  // The same request as the first one above. Only the action switched on in between makes the
  // difference between the error and one queued event.
  EXPECT_EQ(body_of(post("send_manual_on_created", "rating_key=100"))["message"], "Notification queued.");
  EXPECT_EQ(drain().size(), 1u);
}

TEST_F(NotifierRoutesTest, PageValuesOfTheNotifierFragments) {
  const auto id = add(agent_ids::WEBHOOK);
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(id), Json{{"friendly_name", "Hook"}, {"on_play", 1}}));
  // Made before the first call so that it sees every page rendered. It serves all the calls below,
  // so last() has to be read right after the call it belongs to.
  PageValues pages;
  ASSERT_EQ(call("get_notifiers_table").status, 200);
  expect_page_golden("get_notifiers_table", "one_webhook", pages.last());
  // Added between two calls of the same route: the first golden file shows a notifier that never
  // sent, the second one the same notifier with a last send. The fixed time keeps the golden file
  // the same on every run.
  MonitorDatabase().action(
      "INSERT INTO notify_log (timestamp, notifier_id, agent_id, agent_name, notify_action, success) "
      "VALUES (1700000000, ?, 25, 'webhook', 'on_play', 1)",
      {id});
  ASSERT_EQ(call("get_notifiers_table").status, 200);
  expect_page_golden("get_notifiers_table", "after_a_send", pages.last());
  ASSERT_EQ(call("get_notifier_config_modal", "notifier_id=" + std::to_string(id)).status, 200);
  expect_page_golden("get_notifier_config_modal", "webhook", pages.last());
  ASSERT_EQ(call("get_notify_text_preview",
                 "notify_action=on_intdown&subject=Down&body=<b>%7Bserver_name%7D</b>"
                 "&agent_id=25&agent_name=webhook")
                .status,
            200);
  expect_page_golden("get_notify_text_preview", "on_intdown", pages.last());
}

// The success answers, against a loopback fake: the Facebook token handed
// out once, the Zapier sample and an API send through a Webhook notifier.
TEST_F(NotifierRoutesTest, SuccessesAgainstALoopbackFake) {
  HttpFake fake;
  // Two exchanges arrive at this one address. The first trades the code for the token "short"; the
  // second has the grant type fb_exchange_token and trades that for the long-lived one. Answering
  // by grant type shows which of the two is handed out in the end.
  fake.on("GET", "/v2.12/oauth/access_token", FakeHandler([](const RecordedRequest& r) {
            const bool extend = r.param("grant_type") == "fb_exchange_token";
            return FakeResponse{
                .status = 200,
                .body = extend ? R"({"access_token": "long-lived-token"})" : R"({"access_token": "short"})",
                .content_type = "application/json"};
          }));
  fake.on("POST", "/hook", FakeResponse{.status = 200, .body = "{}", .content_type = "application/json"});
  // Turns the Facebook requests to the fake. It has to happen before the authorization starts, so
  // that no step goes to the real service.
  service_urls::set_base(Service::facebook_graph, fake.url());

  const Json started =
      body_of(post("facebook_auth", "app_id=123&app_secret=s3cr3t&redirect_uri=http%3A%2F%2F127.0.0.1%2Fr"));
  const std::string url = started["url"];
  // Takes the 48 characters after "state=" directly; the test of the pending state above checks
  // that length.
  const std::string state = url.substr(url.find("state=") + 6, 48);
  EXPECT_EQ(body_of(call("facebook_retrieve_token")), (Json{{"result", "waiting"}}));
  const auto page = call("facebook_redirect", "code=the-code&state=" + state);
  EXPECT_NE(page.body.find("Facebook authorization successful."), std::string::npos) << page.body;
  // The page only reports the success. The token is handed out by facebook_retrieve_token and must
  // not stand in the page that the redirect leaves open in the browser.
  EXPECT_EQ(page.body.find("long-lived-token"), std::string::npos);
  EXPECT_EQ(body_of(call("facebook_retrieve_token")),
            (Json{{"result", "success"}, {"msg", "Authorization successful."}, {"access_token", "long-lived-token"}}));
  // The token was given out by the request before this one and is not kept: asking again is an
  // error, as if nothing had been started.
  EXPECT_EQ(body_of(call("facebook_retrieve_token"))["result"], "error");
  // The code goes out with one of the two exchanges only, so all requests are searched instead of
  // the first or the last.
  bool code_sent = false;
  for (const auto& r : fake.requests()) code_sent = code_sent || r.param("code") == "the-code";
  EXPECT_TRUE(code_sent);

  EXPECT_EQ(body_of(post("zapier_test_hook", "zapier_hook=" + fake.url("/hook"))),
            (Json{{"result", "success"}, {"msg", "Test Zapier webhook sent."}}));

  const auto id = add(agent_ids::WEBHOOK);
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(id), Json{{"webhook_hook", fake.url("/hook")}}));
  // The subject decodes to {} and the body to {"a": 1}. The API command sends before it answers,
  // without the queue, so the result and the notification's id are already known here.
  const Json sent =
      api("notify", "notifier_id=" + std::to_string(id) + "&subject=%7B%7D&body=%7B%22a%22%3A+1%7D").second;
  EXPECT_EQ(sent["result"], "success") << sent.dump();
  EXPECT_EQ(sent["message"], "Notification sent.");
  EXPECT_TRUE(sent["data"]["notification_id"].is_number_integer()) << sent.dump();
  // The body arrives without the blank after the colon: the text was parsed as JSON and written
  // out again, not passed on as it was typed.
  EXPECT_EQ(fake.requests().back().body, R"({"a":1})");
}

}  // namespace
}  // namespace vornix::test
