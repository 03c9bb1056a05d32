// The newsletter base: its window, addresses, texts and file name, the
// footer rule, the saved file and the ways a run is delivered.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "newsletter_test_bed.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/service_urls.h"
#include "vornix/notify/notifiers.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;

// Runs newsletters built by TestNewsletter against templates in a temporary program folder and
// checks what comes out: the time window, the addresses, the filled texts, the saved file and the
// mails caught by a local SMTP sink. In the table tests each row makes a newsletter of its own,
// because make hands over the arguments once, through init. Settings and caught mails carry over
// from row to row, so a row sets the values it depends on before make, or compares with a count
// taken before send.
class NewsletterBase : public NewsletterTestBed {
 protected:
  void SetUp() override {
    // The bed goes first: it points PROG_DIR at the temporary folder, and write_file takes its
    // default folder from PROG_DIR. In the other order the template would land under the earlier
    // program folder.
    NewsletterTestBed::SetUp();
    set("PMS_NAME", "Home");
    // The default template of TestNewsletter::make. The bars keep the filled values apart, so a
    // mail check can look for the subject followed by a bar, and the footer marker keeps the
    // removal notice out of the page.
    write_file("plain.html",
               "<html><body>{{subject}}|{{body}}|{{message}}|{{parameters.server_name}}"
               "<!-- FOOTER MESSAGE - DO NOT REMOVE --></body></html>");
  }
  std::string dir() const { return newsletters::newsletter_dir(); }
};

// Without a start date the start is counted back from the end. An end date of 2023-11-10 with the
// default time frame therefore starts at the last microsecond of 2023-11-03, not at a midnight.
TEST_F(NewsletterBase, WindowFollowsTheDatesAndTheTimeFrame) {
  struct Case {
    const char* name;
    const char* zone;
    // A null config leaves the time frame to its default, which the first row shows to be seven
    // days.
    Json config;
    std::string start_date, end_date;
    double start, end;
    const char* start_text;
    const char* end_text;
  };
  const double now = kNow;
  // One month before 31 March 2024 is clamped to 29 February. Weeks is no known unit, so 4 of them
  // reach back 4 hours. In Oslo the clocks go forward on 2024-03-31, so that one-day window lasts
  // 82800 seconds, 23 hours, while both ends stay at the last local microsecond of their day. 30
  // February is no date, so that row ends now.
  const Case cases[] = {
      {"seven days back from now", "UTC", nullptr, "", "", now - 7 * 86400, now, "2023-11-07", "2023-11-14"},
      {"an end date ends at its last instant", "UTC", nullptr, "", "2023-11-10", 1699055999.999999, 1699660799.999999,
       "2023-11-03", "2023-11-10"},
      {"a start date begins at its first instant", "UTC", nullptr, "2023-11-01", "2023-11-10", 1698796800.0,
       1699660799.999999, "2023-11-01", "2023-11-10"},
      {"months step by the calendar and clamp",
       "UTC",
       {{"time_frame", 1}, {"time_frame_units", "months"}},
       "",
       "2024-03-31",
       1709251199.999999,
       1711929599.999999,
       "2024-02-29",
       "2024-03-31"},
      {"any other unit counts hours",
       "UTC",
       {{"time_frame", 4}, {"time_frame_units", "weeks"}},
       "",
       "",
       now - 4 * 3600,
       now,
       "2023-11-14",
       "2023-11-14"},
      {"days are local calendar days across a DST change",
       "Europe/Oslo",
       {{"time_frame", 1}, {"time_frame_units", "days"}},
       "",
       "2024-03-31",
       1711839599.999999,
       1711922399.999999,
       "2024-03-30",
       "2024-03-31"},
      {"an unreadable end date is now", "UTC", nullptr, "", "2023-02-30", now - 7 * 86400, now, "2023-11-07",
       "2023-11-14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare date becomes an instant only in some zone, so the zone is set before make: 2024-03-31
    // ends at 21:59:59.999999 UTC in Oslo.
    use_time_zone(c.zone);
    auto n = TestNewsletter::make({.config = c.config, .start_date = c.start_date, .end_date = c.end_date});
    // Half a microsecond absorbs the rounding of a double, whose steps near 1.7e9 are about
    // 2.4e-7, yet still tells the last microsecond of a day from the midnight after it.
    EXPECT_NEAR(n->start_time(), c.start, 5e-7);
    EXPECT_NEAR(n->end_time(), c.end, 5e-7);
    EXPECT_EQ(n->start_date_text(), c.start_text);
    EXPECT_EQ(n->end_date_text(), c.end_text);
  }
}

TEST_F(NewsletterBase, AddressesFollowTheSelfHostedRule) {
  // Taken before the loop changes the address settings, so the expected value does not depend on
  // the row being run.
  const std::string own = helpers::get_vornix_url() + "/newsletter/";
  struct Case {
    int self_hosted;
    const char* base_url;
    const char* root;
    std::string want;
  };
  // The outside address needs both self-hosting and a base address; without either, the program's
  // own address is used. Rows two and three place their slashes differently and expect the same
  // result, so joining base and root must neither double a slash nor lose one.
  const Case cases[] = {
      {1, "https://news.example", "", "https://news.example/newsletter/"},
      {1, "https://news.example", "/kt/", "https://news.example/kt/newsletter/"},
      {1, "https://news.example/", "kt", "https://news.example/kt/newsletter/"},
      {1, "", "", own},
      {0, "https://news.example", "", own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    set("NEWSLETTER_SELF_HOSTED", c.self_hosted);
    set("HTTP_BASE_URL", c.base_url);
    set("HTTP_ROOT", c.root);
    auto n = TestNewsletter::make({.id_name = "weekly"});
    const Json params = n->parameters().to_json();
    EXPECT_EQ(params["newsletter_url"], c.want + n->uuid());
    // The static address is built from the id name instead of the uuid, so it stays the same from
    // run to run while newsletter_url changes.
    EXPECT_EQ(params["newsletter_static_url"], c.want + "id/weekly");
  }
}

TEST_F(NewsletterBase, TextsAndFileNamesFallBack) {
  struct Case {
    const char* name;
    std::optional<std::string> subject, body;
    std::string filename, id_name;
    std::string want_subject, want_body, want_filename;  // "{uuid}" stands for the run's uuid
    // Part of a log line the row must produce; nullptr when the row checks none.
    const char* logged;
  };
  // Each text falls back on its own. File names are cleaned after their parameters are filled in,
  // so a separator that arrives through a parameter is replaced too: newline, backslash and slash
  // each become an underscore, which gives a_b_c_d.html. Dots are kept, so two dots plus the
  // extension give the ordinary name "...html".
  const Case cases[] = {
      {"parameters fill the texts", "{server_name} weekly", "{newsletter_uuid}", "weekly_{newsletter_id_name}", "news",
       "Home weekly", "{uuid}", "weekly_news.html", nullptr},
      {"dates format with the date setting or a pattern", "{start_date} to {end_date:DD MMM YYYY}", std::nullopt, "",
       "", "2023-11-07 to 14 Nov 2023", "View the newsletter here: {url}", "newsletter_{uuid}.html", nullptr},
      {"a missing parameter gives the default subject", "{missing_thing}", std::nullopt, "", "", "Kestrune Newsletter",
       "View the newsletter here: {url}", "newsletter_{uuid}.html",
       "Unable to parse parameter missing_thing in newsletter subject. Using fallback."},
      {"a broken body gives the default body", "", "{", "", "", "Kestrune Newsletter",
       "View the newsletter here: {url}", "newsletter_{uuid}.html", "Unable to parse custom newsletter body: "},
      {"a missing parameter gives the default file name", "", "", "{nope}", "", "Kestrune Newsletter",
       "View the newsletter here: {url}", "newsletter_{uuid}.html",
       "Unable to parse parameter nope in newsletter filename. Using fallback."},
      {"a parent folder stays in the folder", "", "", "../x", "", "Kestrune Newsletter",
       "View the newsletter here: {url}", ".._x.html", nullptr},
      {"a sub folder stays in the folder", "", "", "a/b", "", "Kestrune Newsletter", "View the newsletter here: {url}",
       "a_b.html", nullptr},
      {"dot dot stays in the folder", "", "", "..", "", "Kestrune Newsletter", "View the newsletter here: {url}",
       "...html", nullptr},
      {"an absolute path stays in the folder", "", "", "/etc/passwd", "", "Kestrune Newsletter",
       "View the newsletter here: {url}", "_etc_passwd.html", nullptr},
      {"separators and control characters from a parameter", "", "", "{newsletter_id_name}", "a\nb\\c/d",
       "Kestrune Newsletter", "View the newsletter here: {url}", "a_b_c_d.html", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = TestNewsletter::make({.id_name = c.id_name,
                                   .config = {{"filename", c.filename}, {"save_only", 1}},
                                   .subject = c.subject,
                                   .body = c.body});
    // Puts the run's uuid and address into the expected text, since both are known only once the
    // newsletter exists.
    const auto fill = [&](std::string text) {
      text = std::regex_replace(text, std::regex("\\{uuid\\}"), n->uuid());
      return std::regex_replace(text, std::regex("\\{url\\}"), json::str(n->parameters().to_json(), "newsletter_url"));
    };
    EXPECT_EQ(n->subject_formatted(), fill(c.want_subject));
    EXPECT_EQ(n->body_formatted(), fill(c.want_body));
    EXPECT_EQ(n->filename_formatted(), fill(c.want_filename));
    if (c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    }
    // With save_only set, send writes the file without mailing, which shows that the cleaned name
    // can really be created on disk.
    ASSERT_TRUE(n->send());
    EXPECT_TRUE(fs::is_regular_file(fs::path(dir()) / n->filename_formatted()));
  }
  // Nothing was written beside the folder.
  for (const auto& entry : fs::directory_iterator(tmp.str()))
    EXPECT_TRUE(entry.is_directory() || !entry.path().string().ends_with(".html")) << entry.path();
  // The scan above covers only the top of the temporary folder, so the absolute path needs a check
  // of its own.
  EXPECT_FALSE(fs::exists("/etc/passwd.html"));
}

TEST_F(NewsletterBase, FileNameThroughALinkOutOfTheFolderIsRefused) {
  // No run has made the folder yet, and the link below needs it to exist.
  fs::create_directories(dir());
  write_file("target.html", "keep", tmp.file("outside"));
  fs::create_symlink(tmp.file("outside/target.html"), fs::path(dir()) / "out.html");
  auto n = TestNewsletter::make({.config = {{"filename", "out"}, {"save_only", 1}}});
  // As text, "out.html" is a plain name with nothing to replace. Only the link on disk leads out
  // of the folder, so the name has to be resolved there before it is accepted; here it gives way
  // to the uuid name.
  EXPECT_EQ(n->filename_formatted(), "newsletter_" + n->uuid() + ".html");
  ASSERT_TRUE(n->send());
  // Writing to a link changes its target, so the old content proves that the run did not write
  // through it.
  EXPECT_EQ(read_file(tmp.file("outside/target.html")), "keep");
}

TEST_F(NewsletterBase, FooterCreditOrNoticeAfterEveryBodyTag) {
  const std::string site = service_urls::base(Service::project_site);
  // The text stops inside the opening tag, so the count does not depend on what follows the target
  // attribute.
  const std::string credit = "Newsletter generated by <a href=\"" + site + "\" target=\"_blank\"";
  const std::string notice = "The Kestrune newsletter footer was removed from the newsletter template.";
  struct Case {
    const char* name;
    std::string text;
    int credits, notices;
    std::string starts;
  };
  // Two markers give two credits and no notice. Without a marker each body tag gets a notice right
  // behind it, whatever the tag's case or attributes. The bodyguard tag only begins with the same
  // letters, so that page gets neither.
  const Case cases[] = {
      {"the marker becomes the credit line",
       "<html><body>a<!-- FOOTER MESSAGE - DO NOT REMOVE -->b<!-- FOOTER MESSAGE - DO NOT REMOVE --></body></html>", 2,
       0, "<html><body>aNewsletter generated by"},
      {"without the marker a notice follows the body tag", "<html><BODY style=\"x\">a</BODY></html>", 0, 1,
       "<html><BODY style=\"x\"><div style=\"text-align: center;"},
      {"every body tag gets it", "<body>a</body><body>b</body>", 0, 2, "<body><div"},
      {"a longer tag name is no body tag", "<bodyguard>a</bodyguard>", 0, 0, "<bodyguard>a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file("footer.html", c.text);
    auto n = TestNewsletter::make({}, "footer.html");
    const std::string html = n->generate_newsletter();
    // Searches again from one character past each hit until nothing is found, so an absent text
    // counts as 0.
    const auto count = [&](const std::string& what) {
      int k = 0;
      for (auto at = html.find(what); at != std::string::npos; at = html.find(what, at + 1)) ++k;
      return k;
    };
    EXPECT_FALSE(n->template_error());
    EXPECT_EQ(count(credit), c.credits) << html;
    EXPECT_EQ(count(notice), c.notices) << html;
    // The counts do not tell where the text was put; the start of the page does.
    EXPECT_TRUE(html.starts_with(c.starts)) << html;
    EXPECT_EQ(count("<!-- FOOTER MESSAGE"), 0);
  }
}

TEST_F(NewsletterBase, SavedFileDropsIgnoredLinesWhileTheMailKeepsThem) {
  // The lines end in LF, CRLF and a lone CR, and each of them must count as a line break in the
  // saved file and in the mail.
  write_file("lines.html",
             "<html>\n<body>\n  <p>{{subject}}</p>\n<!-- IGNORE SAVE --> only in mail\r\n"
             "<!-- FOOTER MESSAGE - DO NOT REMOVE -->\r</body>\n</html>");
  auto n = TestNewsletter::make({.email_config = email_config(), .subject = "Weekly"}, "lines.html");
  ASSERT_TRUE(n->send());
  const std::string saved = read_file(dir() + "/" + n->filename_formatted());
  EXPECT_EQ(saved.find("IGNORE SAVE"), std::string::npos);
  // The ignored line goes together with its line end, so the credit follows the paragraph with no
  // blank line between. The file keeps the indent before the paragraph.
  EXPECT_TRUE(saved.starts_with("<html>\r\n<body>\r\n  <p>Weekly</p>\r\nNewsletter generated by")) << saved;
  // The last template line has no line end, yet the saved one gets a CRLF like the others.
  EXPECT_TRUE(saved.ends_with("</body>\r\n</html>\r\n")) << saved;
  ASSERT_EQ(sink.mails().size(), 1u);
  const std::string mail = mail_text(sink.mails()[0].data);
  // The mail joins the lines without breaks or indents. mail_text has already removed the soft
  // breaks of quoted-printable, so the long text can be searched in one piece.
  EXPECT_NE(mail.find("<html><body><p>Weekly</p><!-- IGNORE SAVE --> only in mailNewsletter generated by"),
            std::string::npos)
      << mail;
}

TEST_F(NewsletterBase, DeliveryByEmailNotifierOrNothing) {
  // The stored notifier writes to bob and the newsletter's own settings to alice, both through the
  // same sink, so the recipient tells which route a mail took.
  const auto stored = notifiers::add_notifier_config(std::to_string(agent_ids::EMAIL));
  ASSERT_TRUE(stored);
  ASSERT_TRUE(notifiers::set_notifier_config(std::to_string(*stored), {{"email_from", "notifier@example.test"},
                                                                       {"email_to", "bob@example.test"},
                                                                       {"email_smtp_server", "127.0.0.1"},
                                                                       {"email_smtp_port", sink.port()},
                                                                       {"email_tls", 0},
                                                                       {"email_html_support", 1}}));
  set("NEWSLETTER_SELF_HOSTED", 1);
  set("HTTP_BASE_URL", "https://news.example");
  struct Case {
    const char* name;
    Json config;
    Json email_extra;
    bool has_data = true;
    const char* template_name = "plain.html";
    bool want_result;
    const char* want_to;     // recipient of the one mail; nullptr: no mail
    const char* want_reply;  // In-Reply-To
    bool want_file;
  };
  const Json notifier_id = *stored;
  // The result and the file are separate outcomes: an unformatted run without a notifier returns
  // false but still leaves its file, while a run with no data or a failed template leaves none.
  const Case cases[] = {
      {"formatted by the e-mail settings", Json::object(), Json::object(), true, "plain.html", true,
       "alice@example.test", "", true},
      {"threaded answers the last run",
       {{"threaded", 1}},
       Json::object(),
       true,
       "plain.html",
       true,
       "alice@example.test",
       "<last-run@example.test>",
       true},
      {"formatted through a stored e-mail notifier",
       Json::object(),
       {{"notifier_id", notifier_id}},
       true,
       "plain.html",
       true,
       "bob@example.test",
       "",
       true},
      {"unformatted through a stored notifier",
       {{"formatted", 0}, {"notifier_id", notifier_id}},
       Json::object(),
       true,
       "plain.html",
       true,
       "bob@example.test",
       "",
       true},
      {"unformatted without a notifier fails",
       {{"formatted", 0}},
       Json::object(),
       true,
       "plain.html",
       false,
       nullptr,
       "",
       true},
      {"save only sends nothing", {{"save_only", 1}}, Json::object(), true, "plain.html", true, nullptr, "", true},
      {"no data sends nothing", Json::object(), Json::object(), false, "plain.html", false, nullptr, "", false},
      {"a template error sends nothing", Json::object(), Json::object(), true, "missing.html", false, nullptr, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty folder at the start means that a file found below was written by this row.
    fs::remove_all(dir());
    // The sink keeps the mails of earlier rows, so the checks compare with this count instead of
    // with 0 or 1.
    const std::size_t before = sink.mails().size();
    auto n = TestNewsletter::make({.config = c.config,
                                   .email_config = email_config(c.email_extra),
                                   .subject = "Weekly {server_name}",
                                   .email_msg_id = "<this-run@example.test>",
                                   .email_reply_msg_id = "<last-run@example.test>"},
                                  c.template_name, c.has_data);
    EXPECT_EQ(n->send(), c.want_result) << log_text();
    EXPECT_EQ(fs::exists(fs::path(dir()) / n->filename_formatted()), c.want_file);
    // A copy of the list, so the reference to its last mail stays valid through the checks below.
    const auto mails = sink.mails();
    if (!c.want_to) {
      EXPECT_EQ(mails.size(), before);
      continue;
    }
    ASSERT_EQ(mails.size(), before + 1);
    const auto& mail = mails.back();
    EXPECT_EQ(mail.recipients, std::vector<std::string>{c.want_to});
    EXPECT_EQ(mail_header(mail.data, "Subject"), "Weekly Home");
    // Every row passes a reply id, but it may appear only when threaded is set; otherwise the
    // header is missing and mail_header returns an empty text.
    EXPECT_EQ(mail_header(mail.data, "In-Reply-To"), c.want_reply);
    const std::string text = mail_text(mail.data);
    // A row without the key counts as formatted. Such a mail carries a plain text part with the
    // address as well as the page, while an unformatted one carries the text without the page.
    if (json::integer(c.config, "formatted", 1) != 0) {
      EXPECT_EQ(mail_header(mail.data, "Message-ID"), "<this-run@example.test>");
      EXPECT_NE(text.find("HTML email support is required to view the newsletter.\r\nView the newsletter here: "
                          "https://news.example/newsletter/" +
                          n->uuid()),
                std::string::npos)
          << text;
      // The bar comes from plain.html, so this match is the filled page and not the subject
      // header.
      EXPECT_NE(text.find("<html><body>Weekly Home|"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("View the newsletter here: https://news.example/newsletter/" + n->uuid()), std::string::npos)
          << text;
      EXPECT_EQ(text.find("<html>"), std::string::npos) << text;
    }
  }
}

TEST_F(NewsletterBase, UuidClashDrawsAgain) {
  exec("INSERT INTO newsletter_log (uuid) VALUES ('aaaaaaaa')");
  // The first value is already in newsletter_log, so it must be refused and the second one taken.
  std::vector<std::string> draws{"aaaaaaaa", "bbbbbbbb"};
  std::size_t next = 0;
  // Asking for a third value makes at() throw, so a generator that kept drawing would fail the
  // test instead of reading past the list.
  newsletters::UuidSourceOverride seam([&] { return draws.at(next++); });
  EXPECT_EQ(newsletters::generate_newsletter_uuid(), "bbbbbbbb");
  EXPECT_EQ(next, 2u);
}

TEST_F(NewsletterBase, UuidIsEightHexDigits) {
  auto a = TestNewsletter::make();
  auto b = TestNewsletter::make();
  // regex_match must cover the whole text, so a longer uuid fails as well.
  EXPECT_TRUE(std::regex_match(a->uuid(), std::regex("[0-9a-f]{8}"))) << a->uuid();
  EXPECT_NE(a->uuid(), b->uuid());
  EXPECT_EQ(a->parameters().to_json()["newsletter_uuid"], a->uuid());
}

TEST_F(NewsletterBase, EmailOptionsArePrefixedAndMasked) {
  auto n = TestNewsletter::make({.email_config = email_config({{"smtp_password", "secret-pass"}})});
  // Neither value was passed in, so both come from the defaults beneath the given settings.
  EXPECT_EQ(json::str(n->email_config(), "from_name"), "Kestrune Newsletter");
  EXPECT_EQ(n->email_config()["notifier_id"], 0);
  const Json options = n->return_email_config_options(true);
  ASSERT_FALSE(options.empty());
  // Without this flag a list lacking the password entry would pass, as the loop would never reach
  // the mask check.
  bool password_seen = false;
  for (const auto& option : options) {
    EXPECT_TRUE(json::str(option, "name").starts_with("newsletter_email_")) << option.dump();
    if (option["name"] == "newsletter_email_smtp_password") {
      password_seen = true;
      EXPECT_EQ(option["value"], "    ");
    }
  }
  EXPECT_TRUE(password_seen);
}

}  // namespace
}  // namespace vornix::test
