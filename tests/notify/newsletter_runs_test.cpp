// Newsletter runs against the fake media server: the log row written before
// the send and marked after it, the texts a test or API run brings, the
// reply Message-ID of a threaded e-mail, a send without a log row, and
// finding a saved newsletter again by uuid or by id name.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "data/data_test_bed.h"
#include "fakes/plex_fakes.h"
#include "fakes/smtp_sink.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/notify/newsletter.h"
#include "vornix/notify/newsletter_handler.h"
#include "vornix/notify/newsletters.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// What the probing notifier saw of newsletter_log while it was sending.
struct ProbeSeen {
  std::string subject, body;
  Json rows;
};
// Guards g_probe_seen. Both sit at file level because the notifier code builds LogProbe through a
// plain factory function, which leaves a test no handle on the instance to ask.
std::mutex g_probe_mu;
std::vector<ProbeSeen> g_probe_seen;

// Delivers nothing and answers true, so the run counts as sent and its row can be marked. Each
// call keeps the texts it was given together with the state of the log table at that moment.
class LogProbe : public Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string&, const Json&) override {
    // The rows are read inside the send, so success still holds what the run stored beforehand.
    // The query finishes before the lock is taken, which keeps database work out of the locked
    // part.
    Json rows = MonitorDatabase().select("SELECT id, success FROM newsletter_log ORDER BY id");
    std::lock_guard lock(g_probe_mu);
    g_probe_seen.push_back({subject, body, std::move(rows)});
    return true;
  }
};
// Has the signature kLogProbe needs for its factory pointer; whoever creates the agent passes in
// the descriptor and the saved config.
std::unique_ptr<Notifier> make_log_probe(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<LogProbe>(agent, config);
}
// The id 97 is what add_probed_newsletter hands to add_notifier_config, so the probe can be
// configured while the fixture's `agents` override puts this entry in the agent table.
constexpr notifiers::AgentDescriptor kLogProbe{
    97, "newsletterprobe", "Newsletter Probe", "NEWSLETTERPROBE", "Newsletter Probe", notifiers::ALL_ACTIONS,
    {}, &make_log_probe};

// Sets up what a whole run needs: a media server, one library, a template, an output folder and a
// fixed clock. Tests save a newsletter with add_newsletter or add_probed_newsletter, start it with
// run(), and then look at log_rows(), probe_seen() or the saved files.
class NewsletterRuns : public test::DataTestBed {
 protected:
  // An hour after the fixtures' newest recently-added item.
  static constexpr std::int64_t kRunNow = 1'710'003'600;

  // The base SetUp goes first, as the clock, the settings and the temporary folder used below
  // belong to it.
  void SetUp() override {
    DataTestBed::SetUp();
    // With the wall clock fixed at 2024-03-09 17:00 UTC, the dates, times and subject of a run can
    // be compared exactly.
    manual_clock->set_wall(clock::WallTime(std::chrono::seconds(kRunNow)));
    CONFIG->set_setting("PMS_URL", pms.url());
    CONFIG->set_setting("PMS_TOKEN", test::kOwnerToken);
    CONFIG->set_setting("PMS_IDENTIFIER", test::kMachineIdentifier);
    CONFIG->set_setting("PMS_NAME", "Fake Server");
    const std::string templates = tmp.file("templates");
    fs::create_directories(templates);
    // The template puts the subject into the page, so a test can recognise a saved file by the
    // subject of its run.
    test::write_file(templates + "/recently_added.html",
                     "<html><body>\n<p>{{subject}}</p>\n<!-- IGNORE SAVE -->\n"
                     "<p><!-- FOOTER MESSAGE - DO NOT REMOVE --></p>\n</body></html>\n");
    CONFIG->set_setting("NEWSLETTER_CUSTOM_DIR", templates);
    // A test walks this folder with directory_iterator, which throws when the folder does not
    // exist.
    fs::create_directories(newsletters::newsletter_dir());
    // Section 1 is the library that add_newsletter selects by default with "1".
    add_section(1, "Movies", "movie", test::kMachineIdentifier);
    // The list outlives the fixture; without clearing it, sends of an earlier test would break the
    // check for exactly one send.
    std::lock_guard lock(g_probe_mu);
    g_probe_seen.clear();
  }

  // A newsletter of the movie library saved with `values` over the form.
  std::string add_newsletter(const Json& values) {
    // A function returning a value cannot use ASSERT, so a failure is recorded with EXPECT and an
    // empty id is returned before the optional is read.
    const auto id = newsletters::add_newsletter_config("0");
    EXPECT_TRUE(id);
    if (!id) return "";
    // The library choice is a default that `values` may replace: passing an empty array for the
    // same key leaves the newsletter without any library.
    Json form = {{"newsletter_config_incl_libraries", Json::array({"1"})}};
    form.update(values);
    EXPECT_TRUE(newsletters::set_newsletter_config(std::to_string(*id), form));
    return std::to_string(*id);
  }
  // A newsletter sent, unformatted, through the probing notifier.
  std::string add_probed_newsletter(const Json& values = Json::object()) {
    // The notifier has to exist before the form is built, because the newsletter refers to it by
    // id. If creating it failed, the form carries id 0 and the EXPECT has already marked the test
    // as failed.
    const auto notifier = notifiers::add_notifier_config(std::to_string(kLogProbe.id));
    EXPECT_TRUE(notifier);
    Json form = {{"newsletter_config_formatted", "0"},
                 {"newsletter_config_notifier_id", std::to_string(notifier.value_or(0))}};
    form.update(values);
    return add_newsletter(form);
  }
  // Calls the handler directly with a record of the kind the scheduler queues, so the run is over
  // when this returns. The answer is the id of the log row, or nothing when the run failed, even
  // if it did write a row.
  std::optional<std::int64_t> run(const std::string& id, const std::string& action, const Json& texts = {}) {
    Json record = {{"newsletter", true}, {"newsletter_id", id}, {"notify_action", action}};
    // Merged last, so a key in `texts` would win over the three above; a value that is not an
    // object is left out.
    if (texts.is_object()) record.update(texts);
    return newsletter_handler::notify(record);
  }
  // Ordered by id, so rows[i] belongs to the i-th run that wrote a row.
  Json log_rows() { return MonitorDatabase(db_path).select("SELECT * FROM newsletter_log ORDER BY id"); }
  std::vector<ProbeSeen> probe_seen() {
    std::lock_guard lock(g_probe_mu);
    return g_probe_seen;
  }
  // Inserts a row with just the given columns. Keys become part of the SQL text and must be column
  // names of newsletter_log, while values are bound. Two keys a and b give "(a, b) VALUES (?, ?)";
  // names, marks and arguments grow in the same loop, so they stay in step.
  void add_log_row(const Json& values) {
    std::string columns, marks;
    Json args = Json::array();
    for (const auto& [key, value] : values.items()) {
      columns += (columns.empty() ? "" : ", ") + key;
      marks += marks.empty() ? "?" : ", ?";
      args.push_back(value);
    }
    MonitorDatabase(db_path).action("INSERT INTO newsletter_log (" + columns + ") VALUES (" + marks + ")", args);
  }

  // Both members are built before SetUp runs, which is why SetUp can already ask the server for
  // its url.
  test::FakeMediaServer pms;
  notifiers::AgentTableOverride agents{{kLogProbe}};
};

// Compares two views of the same row: the one LogProbe took during the send, with success 0, and
// the one read after the run, with success 1. Equal ids show that the row was updated and not
// inserted a second time.
TEST_F(NewsletterRuns, TheLogRowIsWrittenBeforeTheSendAndMarkedAfterIt) {
  const std::string id = add_probed_newsletter();
  const auto log_id = run(id, "on_cron");
  ASSERT_TRUE(log_id);
  EXPECT_TRUE(logged("INFO", "Kestrune NewsletterHandler :: Preparing newsletter for newsletter_id " + id + "."));

  // Exactly one send, and at that time exactly one row, which already has the id the run later
  // returned.
  const auto seen = probe_seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].rows.size(), 1u);
  EXPECT_EQ(seen[0].rows[0]["id"], *log_id);
  EXPECT_EQ(seen[0].rows[0]["success"], 0);

  const Json rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  const Json& row = rows[0];
  EXPECT_EQ(row["id"], *log_id);
  EXPECT_EQ(row["success"], 1);
  EXPECT_EQ(row["timestamp"], kRunNow);
  EXPECT_EQ(vornix::json::str(row, "newsletter_id"), id);
  EXPECT_EQ(row["agent_id"], 0);
  EXPECT_EQ(row["agent_name"], "recently_added");
  EXPECT_EQ(row["notify_action"], "on_cron");
  // What was stored must be what the notifier received, so the probe's copies are compared with
  // the row.
  EXPECT_EQ(row["subject_text"], seen[0].subject);
  EXPECT_EQ(row["subject_text"], "Recently Added to Fake Server! (" + vornix::json::str(row, "end_date") + ")");
  EXPECT_EQ(row["body_text"], seen[0].body);
  // The body mentions the uuid, which is also the key get_newsletter takes to find the saved page.
  EXPECT_NE(vornix::json::str(row, "body_text").find(vornix::json::str(row, "uuid")), std::string::npos);
  EXPECT_EQ(row["start_date"], "2024-03-02");
  EXPECT_EQ(row["end_date"], "2024-03-09");
  // Without a time frame of its own the newsletter covers seven days up to the run: 1,710,003,600
  // minus 7 * 86,400 is 1,709,398,800, which falls on 2024-03-02, the start_date above.
  EXPECT_DOUBLE_EQ(row["end_time"].get<double>(), static_cast<double>(kRunNow));
  EXPECT_DOUBLE_EQ(row["start_time"].get<double>(), static_cast<double>(kRunNow - 7 * 86400));
  const std::string uuid = vornix::json::str(row, "uuid");
  // Eight lowercase hex digits. The file name is built from them, so the two are checked together.
  EXPECT_EQ(uuid.size(), 8u);
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef"), std::string::npos) << uuid;
  EXPECT_EQ(row["filename"], "newsletter_" + uuid + ".html");
  // The Message-ID is stored even though this run sent no e-mail; its value is random here, so the
  // shape alone is checked.
  const std::string msg_id = vornix::json::str(row, "email_msg_id");
  EXPECT_TRUE(msg_id.starts_with("<") && msg_id.ends_with(">") && msg_id.find('@') != std::string::npos) << msg_id;
  // The saved file is found again by its uuid.
  const auto saved = newsletter_handler::get_newsletter(uuid);
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find(vornix::json::str(row, "subject_text")), std::string::npos);
}

// Separates runs that fail after the row was inserted from runs that stop before it. Both answer
// nothing, so the row count is what tells them apart.
TEST_F(NewsletterRuns, AFailedSendLeavesItsRowUnsent) {
  // Unformatted without a notifier: nothing can carry it.
  const std::string id = add_newsletter(Json{{"newsletter_config_formatted", "0"}});
  EXPECT_FALSE(run(id, "on_cron"));
  Json rows = log_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["success"], 0);

  // No library, no data: the row is written and stays unsent.
  const std::string empty = add_newsletter(Json{{"newsletter_config_incl_libraries", Json::array()}});
  // The count goes from 1 to 2, so missing content is noticed after the row has been written.
  EXPECT_FALSE(run(empty, "on_cron"));
  EXPECT_EQ(log_rows().size(), 2u);

  // An unknown newsletter gets no row.
  EXPECT_FALSE(run("99", "on_cron"));
  EXPECT_FALSE(run("x", "on_cron"));
  EXPECT_EQ(log_rows().size(), 2u);
  // The fallback of -1 keeps a missing or unreadable count from passing as the expected 0.
  EXPECT_EQ(vornix::json::integer(
                MonitorDatabase(db_path).select_single("SELECT COUNT(*) AS n FROM newsletter_log WHERE success = 1"),
                "n", -1),
            0);
}

// Given texts count for the actions test and api, and there only when they are not empty.
// Scheduled runs and on_send keep to the stored texts whatever the record holds.
TEST_F(NewsletterRuns, TestAndApiRunsTakeTheirOwnTextsWhenNotEmpty) {
  const std::string id = add_probed_newsletter(Json{{"subject", "Stored for {server_name}"}});
  struct Case {
    std::string action, given, subject;
  };
  // A given text goes through the same placeholder step as a stored one: "Given for {server_name}"
  // becomes "Given for Fake Server". The second case shows the fallback for an empty subject.
  const Case cases[] = {
      {"test", "Given for {server_name}", "Given for Fake Server"},
      {"test", "", "Stored for Fake Server"},
      {"api", "From the API", "From the API"},
      {"on_cron", "Ignored", "Stored for Fake Server"},
      {"on_send", "Ignored too", "Stored for Fake Server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.given);
    const auto log_id = run(id, c.action, Json{{"subject", c.given}, {"body", ""}});
    ASSERT_TRUE(log_id);
    // The rows of all five cases pile up in one table, so each case reads its own by the id its
    // run returned.
    const Json row =
        MonitorDatabase(db_path).select_single("SELECT * FROM newsletter_log WHERE id = ?", Json::array({*log_id}));
    EXPECT_EQ(row["subject_text"], c.subject);
    EXPECT_EQ(row["notify_action"], c.action);
    // The stored body stands in for an empty one.
    EXPECT_TRUE(vornix::json::str(row, "body_text").starts_with("View the newsletter here: ")) << row["body_text"];
  }
  // Texts given for one run must not be saved: the newsletter still has its subject with the
  // placeholder unfilled.
  EXPECT_EQ(vornix::json::str(MonitorDatabase(db_path).select_single("SELECT subject FROM newsletters WHERE id = ?",
                                                                     Json::array({id})),
                              "subject"),
            "Stored for {server_name}");
}

// The lookup filters by newsletter, action and success and then takes the newest timestamp, so a
// reply never points at a mail that failed or that came from another kind of run.
TEST_F(NewsletterRuns, TheReplyIdIsTheLastSuccessfulRunsOfTheSameAction) {
  struct Row {
    std::int64_t newsletter_id;
    std::string action, msg_id;
    int success;
    std::int64_t timestamp;
  };
  // For newsletter 1 and on_cron, the row at 300 failed, so the one at 200 wins over the one at
  // 100. The rows at 400 and 500 are newer but differ in action or newsletter. The uuid joins
  // Message-ID and timestamp to be distinct in each row.
  for (const Row& r : {Row{1, "on_cron", "<cron-old@h>", 1, 100}, Row{1, "on_cron", "<cron-new@h>", 1, 200},
                       Row{1, "on_cron", "<cron-failed@h>", 0, 300}, Row{1, "test", "<test@h>", 1, 400},
                       Row{2, "on_cron", "<other@h>", 1, 500}, Row{1, "api", "", 1, 600}})
    add_log_row(Json{{"newsletter_id", r.newsletter_id},
                     {"notify_action", r.action},
                     {"email_msg_id", r.msg_id},
                     {"success", r.success},
                     {"timestamp", r.timestamp},
                     {"uuid", r.msg_id + std::to_string(r.timestamp)}});
  struct Case {
    std::int64_t newsletter_id;
    std::string action;
    std::optional<std::string> reply;
  };
  // No answer comes back in three ways: newsletter 2 has no test run, newsletter 3 has no run at
  // all, and the api run of newsletter 1 succeeded but stored an empty Message-ID.
  for (const Case& c :
       {Case{1, "on_cron", "<cron-new@h>"}, Case{1, "test", "<test@h>"}, Case{2, "on_cron", "<other@h>"},
        Case{2, "test", std::nullopt}, Case{1, "api", std::nullopt}, Case{3, "on_cron", std::nullopt}})
    EXPECT_EQ(newsletter_handler::get_last_newsletter_email_msg_id(c.newsletter_id, c.action), c.reply)
        << c.newsletter_id << " " << c.action;
}

// Takes the lookup through real mails: each run sends one to a local SMTP sink, and the headers
// received are compared with the log rows.
TEST_F(NewsletterRuns, AThreadedMailAnswersTheLastScheduledRunNotATest) {
  test::SmtpSink sink;
  const std::string id = add_newsletter(Json{{"newsletter_config_threaded", "1"},
                                             {"newsletter_email_from", "news@example.com"},
                                             {"newsletter_email_to", Json::array({"reader@example.com"})},
                                             {"newsletter_email_smtp_server", "127.0.0.1"},
                                             {"newsletter_email_smtp_port", std::to_string(sink.port())},
                                             {"newsletter_email_tls", "0"}});
  // The order matters: the test run lies between two scheduled ones, so it would be the newest
  // candidate if the action were ignored.
  ASSERT_TRUE(run(id, "on_cron"));
  ASSERT_TRUE(run(id, "test"));
  ASSERT_TRUE(run(id, "on_cron"));
  const auto mails = sink.mails();
  ASSERT_EQ(mails.size(), 3u);
  const Json rows = log_rows();
  ASSERT_EQ(rows.size(), 3u);
  // Reads one header value, or an empty string when the header is absent. The added leading line
  // break lets the first header match like the others, and the 4 skips that break plus ": ". For
  // "Message-ID", ten characters long, the value starts 14 after the match. A value folded over
  // several lines would be cut at the first break.
  const auto header = [](const std::string& mail, const std::string& name) {
    const std::string data = "\r\n" + mail;
    const auto at = data.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const auto from = at + name.size() + 4;
    return data.substr(from, data.find("\r\n", from) - from);
  };
  // Mail i and row i come from the same run, so the id sent must be the id stored.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(header(mails[i].data, "Message-ID"), rows[i]["email_msg_id"]);
  // The first run has nothing to answer and the test has no earlier test; the third skips the test
  // and answers the first.
  EXPECT_EQ(header(mails[0].data, "In-Reply-To"), "");
  EXPECT_EQ(header(mails[1].data, "In-Reply-To"), "");
  EXPECT_EQ(header(mails[2].data, "In-Reply-To"), rows[0]["email_msg_id"]);
}

// send_newsletter bypasses the log, so the saved file is the one trace this run leaves. With
// save_only set it succeeds without a notifier.
TEST_F(NewsletterRuns, ASendNowWritesNoLogRow) {
  const std::string id = add_newsletter(Json{{"newsletter_config_save_only", "1"}});
  EXPECT_EQ(newsletters::send_newsletter(id, "Right now"), std::optional<bool>(true));
  EXPECT_TRUE(log_rows().empty());
  // The subject reaches the page through the template, which proves that the single file came from
  // this send.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(newsletters::newsletter_dir())) {
    ++files;
    EXPECT_NE(test::read_file(entry.path().string()).find("Right now"), std::string::npos);
  }
  EXPECT_EQ(files, 1u);
}

// Needs no media server and performs no run: log rows and files are written by hand, so a test can
// pair them freely, including rows without a file.
class SavedNewsletters : public test::DataTestBed {
 protected:
  void SetUp() override {
    DataTestBed::SetUp();
    folder = newsletters::newsletter_dir();
    fs::create_directories(folder);
  }
  // The id is chosen by the caller so that run_row can refer to it. Several newsletters may share
  // an id name.
  void newsletter(std::int64_t id, const std::string& id_name) {
    MonitorDatabase(db_path).action(
        "INSERT INTO newsletters (id, agent_id, agent_name, agent_label, id_name) VALUES (?, 0, 'recently_added', "
        "'Recently Added', ?)",
        Json::array({id, id_name}));
  }
  // The file name is Json so that it can be null. Rows are stored with success 0, so a page that
  // is found shows that the lookup does not ask for a successful send.
  void run_row(std::int64_t newsletter_id, const std::string& uuid, const std::string& action, std::int64_t timestamp,
               const Json& filename, const std::string& content = "") {
    MonitorDatabase(db_path).action(
        "INSERT INTO newsletter_log (newsletter_id, uuid, notify_action, timestamp, filename, start_date, end_date, "
        "success) VALUES (?, ?, ?, ?, ?, '2024-03-02', '2024-03-09', 0)",
        Json::array({newsletter_id, uuid, action, timestamp, filename}));
    // Without content there is a row but no file, which is how a missing file is set up.
    if (!content.empty()) test::write_file(folder + "/" + vornix::json::to_text(filename), content);
  }
  std::string folder;
};

// A uuid names one run of any action. An id name covers the runs of all newsletters that share it,
// leaves out tests and takes the newest.
TEST_F(SavedNewsletters, FoundByUuidOrByTheNewestNonTestRunOfAnIdName) {
  newsletter(1, "weekly");
  newsletter(2, "weekly");
  newsletter(3, "monthly");
  run_row(1, "aaaa0001", "on_cron", 100, "one.html", "first");
  run_row(2, "aaaa0002", "on_cron", 200, "two.html", "second");
  run_row(1, "aaaa0003", "test", 300, "three.html", "a test");
  run_row(3, "aaaa0004", "api", 50, "four.html", "monthly");
  // Written by older versions: no stored name.
  run_row(3, "aaaa0005", "on_cron", 40, nullptr);
  // With no stored name, the lookup builds it from the row: 2024-03-02 and 2024-03-09 lose their
  // dashes and are joined with the uuid.
  test::write_file(folder + "/newsletter_20240302-20240309_aaaa0005.html", "old name");

  struct Case {
    std::string uuid, id_name;
    std::optional<std::string> text;
  };
  // For "weekly" the runs at 100 and 200 compete, since the one at 300 is a test, and "second"
  // wins. For "monthly" the api run at 50 beats the scheduled one at 40. With neither uuid nor id
  // name there is no answer.
  for (const Case& c :
       {Case{"aaaa0001", "", "first"}, Case{"aaaa0003", "", "a test"}, Case{"", "weekly", "second"},
        Case{"", "monthly", "monthly"}, Case{"aaaa0005", "", "old name"}, Case{"", "nobody", std::nullopt},
        Case{"ffffffff", "", std::nullopt}, Case{"", "", std::nullopt}})
    EXPECT_EQ(newsletter_handler::get_newsletter(c.uuid, c.id_name), c.text) << c.uuid << "/" << c.id_name;

  // A deleted newsletter keeps its links by uuid, not by id name.
  ASSERT_TRUE(newsletters::delete_newsletter("2"));
  EXPECT_EQ(newsletter_handler::get_newsletter("aaaa0002"), "second");
  // With newsletter 2 gone, the run at 100 is the newest one left for "weekly" that is not a test.
  EXPECT_EQ(newsletter_handler::get_newsletter("", "weekly"), "first");
}

// The stored name has to equal the name of a file directly inside the folder. Anything else is
// reported as missing, even when the path leads to an existing file.
TEST_F(SavedNewsletters, OnlyAFileListedInTheFolderIsRead) {
  test::write_file(tmp.file("outside.html"), "not a newsletter");
  fs::create_directories(folder + "/sub");
  test::write_file(folder + "/sub/inner.html", "nested");
  struct Case {
    std::string uuid, filename;
  };
  // In turn: a file that does not exist, a path upwards, a file one level down, a directory, and
  // an absolute path to an existing file. run_row gets no content here, so it creates none of
  // them.
  for (const Case& c :
       {Case{"bbbb0001", "gone.html"}, Case{"bbbb0002", "../outside.html"}, Case{"bbbb0003", "sub/inner.html"},
        Case{"bbbb0004", "sub"}, Case{"bbbb0005", tmp.file("outside.html")}}) {
    run_row(1, c.uuid, "on_cron", 100, c.filename);
    EXPECT_FALSE(newsletter_handler::get_newsletter(c.uuid)) << c.filename;
    EXPECT_TRUE(logged("WARNING", "Kestrune NewsletterHandler :: Newsletter file '" + c.filename + "' is missing."))
        << c.filename;
  }
  // This file is listed in the folder, so the lookup gets as far as reading it. The bytes ff and
  // fe cannot occur in UTF-8, which gives an error about the content instead of the missing-file
  // warning.
  test::write_file(folder + "/broken.html", std::string("\xff\xfe bad bytes"));
  run_row(1, "bbbb0006", "on_cron", 100, "broken.html");
  EXPECT_FALSE(newsletter_handler::get_newsletter("bbbb0006"));
  EXPECT_TRUE(logged("ERROR",
                     "Kestrune NewsletterHandler :: Failed to retrieve newsletter 'bbbb0006': the file is "
                     "not UTF-8 text"));
}

// set_notify_state inserts the row and returns its id, which set_notify_success later takes to
// mark it. An empty newsletter or an empty action gives no id and no row.
TEST_F(SavedNewsletters, TheRunRowOfNoNewsletterOrNoActionIsNotWritten) {
  const newsletter_handler::RunState run{.subject = "s", .uuid = "cccc0001"};
  EXPECT_FALSE(newsletter_handler::set_notify_state(Json::object(), "on_cron", run));
  EXPECT_FALSE(newsletter_handler::set_notify_state(Json{{"id", 1}, {"agent_id", 0}}, "", run));
  EXPECT_TRUE(logged("ERROR", "Kestrune NewsletterHandler :: Unable to set notify state."));
  EXPECT_TRUE(MonitorDatabase(db_path).select("SELECT id FROM newsletter_log").empty());

  // A bound at the current time keeps its fraction of a second.
  const auto id = newsletter_handler::set_notify_state(
      Json{{"id", 1}, {"agent_id", 0}, {"agent_name", "recently_added"}}, "on_cron",
      {.start_time = 1709400000.25, .end_time = 1710004800.75, .uuid = "cccc0002"});
  ASSERT_TRUE(id);
  const Json row =
      MonitorDatabase(db_path).select_single("SELECT * FROM newsletter_log WHERE id = ?", Json::array({*id}));
  // Quarters are exact in a double, so a changed value would mean that storage had rounded the
  // time to whole seconds.
  EXPECT_DOUBLE_EQ(row["start_time"].get<double>(), 1709400000.25);
  EXPECT_DOUBLE_EQ(row["end_time"].get<double>(), 1710004800.75);
  EXPECT_EQ(row["success"], 0);
  // Up to here the row reads 0; the id alone is enough to mark it as sent.
  newsletter_handler::set_notify_success(*id);
  EXPECT_EQ(vornix::json::integer(MonitorDatabase(db_path).select_single(
                                      "SELECT success FROM newsletter_log WHERE id = ?", Json::array({*id})),
                                  "success"),
            1);
}

}  // namespace
}  // namespace vornix
