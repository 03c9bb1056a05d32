// The e-mail agent against the SMTP sink: the three connection kinds, the
// envelope and the headers, the MIME parts, the checks that keep a title or
// an address from adding headers or recipients, and the failures.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/smtp_sink.h"
#include "http_agents_bed.h"
#include "vornix/core/helpers.h"
#include "vornix/notify/agents/email.h"

namespace vornix::test {
namespace {

using agents::EMAIL;

// The header block of a message: its lines up to the first empty one.
std::vector<std::string> header_lines(const std::string& data) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // Stops at the empty line, where the next line break sits right at the start position, or when
  // no line break is left. Folded continuation lines would come out as entries of their own.
  for (;;) {
    const std::size_t end = data.find("\r\n", from);
    if (end == std::string::npos || end == from) break;
    out.push_back(data.substr(from, end - from));
    from = end + 2;
  }
  return out;
}

// The value of the first header `name` ("" when absent).
std::string header(const std::string& data, const std::string& name) {
  // The match is case-sensitive and includes the colon and the blank, so the value starts at the
  // name's length plus 2: for To it is cut at position 4.
  for (const auto& line : header_lines(data))
    if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
  return "";
}

// Shares one way to build settings and one way to send. Every send constructs a new agent, so no
// connection or setting is carried from one message to the next.
class EmailAgent : public HttpAgentsBed {
 protected:
  // Defaults to one recipient on the local sink; tls is 0 for plain, 1 for STARTTLS and 2 for
  // implicit TLS.
  Json config(int port, int tls, const Json& extra = Json::object()) {
    Json c = {{"from", "kestrune@example.test"},
              {"to", {"alice@example.test"}},
              {"smtp_server", "127.0.0.1"},
              {"smtp_port", port},
              {"tls", tls}};
    // Replaces whole keys, so an extra to list takes the place of alice instead of being added to
    // her.
    c.update(extra);
    return c;
  }
  bool send(const Json& settings, const std::string& subject = "Subject", const std::string& body = "<b>Body</b>",
            const Json& kwargs = Json::object(), const std::string& ca = "") {
    auto built = agent(agent_ids::EMAIL, settings);
    // The reference form of the cast throws when the factory returns another agent type, so a
    // wrong id fails the test at once.
    auto& email = dynamic_cast<EMAIL&>(*built);
    email.ca_file = ca;
    // Lowered limits let the tests with a silent or missing server end in seconds.
    email.limits.connect = std::chrono::milliseconds(2000);
    email.limits.total = std::chrono::milliseconds(5000);
    return email.notify(subject, body, "play", kwargs);
  }

  // The certificate names the address the agent connects to and, being self-signed, also serves as
  // its own CA.
  TlsIdentity identity = make_self_signed({"127.0.0.1"});
  // Built from the identity above, so the two members must stay in this order: members are
  // initialised in the order of their declaration.
  PemFile ca{identity.cert_pem};
};

// Compares the whole command sequence and, for each command, whether it arrived encrypted. After
// STARTTLS the client must greet again, because the protocol drops what was learned before the
// handshake; the login may come only after that second greeting.
TEST_F(EmailAgent, ConnectsInEachEncryptionMode) {
  struct Case {
    const char* name;
    SmtpSinkOptions::Tls sink_tls;
    int tls;
    std::vector<std::string> lines;  // AUTH lines by prefix
    // Runs parallel to lines: entry i tells whether command i came over TLS. For STARTTLS the
    // first two are in clear text and the rest are encrypted.
    std::vector<bool> over_tls;
  };
  const Case cases[] = {
      {"implicit TLS",
       SmtpSinkOptions::Tls::implicit,
       2,
       {"EHLO", "AUTH", "MAIL FROM:<kestrune@example.test>", "RCPT TO:<alice@example.test>", "DATA", "QUIT"},
       {true, true, true, true, true, true}},
      {"STARTTLS greets again",
       SmtpSinkOptions::Tls::starttls,
       1,
       {"EHLO", "STARTTLS", "EHLO", "AUTH", "MAIL FROM:<kestrune@example.test>", "RCPT TO:<alice@example.test>", "DATA",
        "QUIT"},
       {false, false, true, true, true, true, true, true}},
      {"plain with a login",
       SmtpSinkOptions::Tls::none,
       0,
       {"EHLO", "AUTH", "MAIL FROM:<kestrune@example.test>", "RCPT TO:<alice@example.test>", "DATA", "QUIT"},
       {false, false, false, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SmtpSink sink({.tls = c.sink_tls, .identity = identity, .user = "mailer", .password = "smtp-pass-9191"});
    // Moves the start of the log on, so that the count of one sent line below covers this case
    // alone.
    new_log();
    EXPECT_TRUE(send(config(sink.port(), c.tls, {{"smtp_user", "mailer"}, {"smtp_password", "smtp-pass-9191"}}),
                     "Subject", "Body", Json::object(), ca.path()));
    const auto commands = sink.commands();
    // Must stop the test on a mismatch, because the loop uses the index of the commands in both
    // expected lists.
    ASSERT_EQ(commands.size(), c.lines.size()) << testing::PrintToString(sink.lines());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      // Just the start is compared, since EHLO and AUTH carry further text that the table does not
      // spell out.
      EXPECT_TRUE(commands[i].line.starts_with(c.lines[i])) << commands[i].line;
      EXPECT_EQ(commands[i].over_tls, c.over_tls[i]) << commands[i].line;
    }
    ASSERT_EQ(sink.mails().size(), 1u);
    EXPECT_EQ(sink.mails()[0].auth_user, "mailer");
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Email notification sent."), 1) << log;
  }
}

// The envelope and the headers are separate lists. All four addresses must get the mail, in the
// order To, CC, BCC, while the headers name the first three alone.
TEST_F(EmailAgent, RecipientsAndHeaders) {
  SmtpSink sink;
  const Json settings = config(sink.port(), 0,
                               {{"from_name", "Kestrune Server"},
                                {"to", {"alice@example.test", "bob@example.test"}},
                                {"cc", {"carol@example.test"}},
                                {"bcc", {"dave@example.test"}}});
  EXPECT_TRUE(send(settings, "Play: Heat", "<p>Body</p>"));
  ASSERT_EQ(sink.mails().size(), 1u);
  const SmtpMail mail = sink.mails()[0];
  EXPECT_EQ(mail.recipients, (std::vector<std::string>{"alice@example.test", "bob@example.test", "carol@example.test",
                                                       "dave@example.test"}));
  EXPECT_EQ(header(mail.data, "To"), "alice@example.test,bob@example.test");
  EXPECT_EQ(header(mail.data, "CC"), "carol@example.test");
  // Searches the whole message, not just the header block, so a BCC address in the body would fail
  // as well.
  EXPECT_EQ(mail.data.find("dave@"), std::string::npos) << "the BCC address is in no header";
  EXPECT_EQ(header(mail.data, "From"), "Kestrune Server <kestrune@example.test>");
  EXPECT_EQ(header(mail.data, "Subject"), "Play: Heat");

  std::vector<std::string> names;
  for (const auto& line : header_lines(mail.data)) names.push_back(line.substr(0, line.find(':')));
  const std::vector<std::string> order = {"Message-ID", "Date", "Subject", "From", "To", "CC"};
  // Guards the range below, which takes six names from the front. Further headers, such as those
  // of the MIME structure, may follow them.
  ASSERT_GE(names.size(), order.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), order);
  EXPECT_TRUE(header(mail.data, "Message-ID").starts_with("<")) << header(mail.data, "Message-ID");
  EXPECT_NE(header(mail.data, "Message-ID").find('@'), std::string::npos);
  // 2023-11-14 22:13:20 UTC, the bed's clock, in the bed's zone.
  EXPECT_NE(header(mail.data, "Date").find("14 Nov 2023"), std::string::npos) << header(mail.data, "Date");
}

// Covers three forms: HTML with a plain part derived from it, plain text alone, and a plain part
// supplied by the caller. In the first, the tags are dropped, so the paragraph becomes Heat ends.
TEST_F(EmailAgent, PartsFollowTheHtmlSetting) {
  SmtpSink sink;
  EXPECT_TRUE(send(config(sink.port(), 0, {{"html_support", 1}}), "S", "<p>Heat <b>ends</b></p>"));
  EXPECT_TRUE(send(config(sink.port(), 0, {{"html_support", 0}}), "S", "<p>Heat <b>ends</b></p>"));
  EXPECT_TRUE(send(config(sink.port(), 0, {{"html_support", 1}}), "S", "<p>Heat</p>", {{"plaintext", "Own text"}}));
  const auto mails = sink.mails();
  ASSERT_EQ(mails.size(), 3u);

  EXPECT_TRUE(header(mails[0].data, "Content-Type").starts_with("multipart/alternative"));
  const auto plain_at = mails[0].data.find("Content-Type: text/plain; charset=\"utf-8\"");
  const auto html_at = mails[0].data.find("Content-Type: text/html; charset=\"utf-8\"");
  ASSERT_NE(plain_at, std::string::npos);
  ASSERT_NE(html_at, std::string::npos);
  // In multipart/alternative the last part is the preferred one. The HTML has to come second, or
  // mail readers would pick the plain text.
  EXPECT_LT(plain_at, html_at) << "the plain part comes first";
  // The double line break ties the text to the start of a part's body, right after that part's
  // headers.
  EXPECT_NE(mails[0].data.find("\r\n\r\nHeat ends\r\n"), std::string::npos) << mails[0].data;
  EXPECT_NE(mails[0].data.find("<p>Heat <b>ends</b></p>"), std::string::npos);

  EXPECT_TRUE(header(mails[1].data, "Content-Type").starts_with("text/plain"));
  EXPECT_EQ(header(mails[1].data, "Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_EQ(mails[1].data.find("multipart"), std::string::npos);

  // The third mail has html_support on and an HTML body of Heat, so finding Own text shows that
  // the caller's text replaces the derived one.
  EXPECT_NE(mails[2].data.find("\r\n\r\nOwn text\r\n"), std::string::npos) << mails[2].data;
}

// The reply id has to appear in both In-Reply-To and References, since mail readers use either one
// to build a thread.
TEST_F(EmailAgent, NewsletterIdsComeFromTheCaller) {
  SmtpSink sink;
  EXPECT_TRUE(send(config(sink.port(), 0), "S", "B",
                   {{"msg_id", "<run-2@kestrune.test>"}, {"reply_msg_id", "<run-1@kestrune.test>"}}));
  ASSERT_EQ(sink.mails().size(), 1u);
  const std::string data = sink.mails()[0].data;
  EXPECT_EQ(header(data, "Message-ID"), "<run-2@kestrune.test>");
  EXPECT_EQ(header(data, "In-Reply-To"), "<run-1@kestrune.test>");
  EXPECT_EQ(header(data, "References"), "<run-1@kestrune.test>");
}

TEST_F(EmailAgent, ACertificateForAnotherHostIsRefused) {
  const TlsIdentity other = make_self_signed({}, {"mail.other.invalid"});
  PemFile other_ca(other.cert_pem);
  for (auto [sink_tls, tls] : {std::pair{SmtpSinkOptions::Tls::implicit, 2}, {SmtpSinkOptions::Tls::starttls, 1}}) {
    SmtpSink sink({.tls = sink_tls, .identity = other});
    new_log();
    EXPECT_FALSE(send(config(sink.port(), tls), "S", "B", Json::object(), other_ca.path()));
    EXPECT_TRUE(sink.mails().empty());
    // With STARTTLS a greeting in clear text may have arrived, so the sink is not expected to be
    // empty. What must not appear is the envelope.
    for (const auto& line : sink.lines()) EXPECT_FALSE(line.starts_with("MAIL")) << line;
    EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: Email notification failed: "), 1);
  }
}

// Carriage returns and line feeds are removed, not replaced by a blank, so the words on both sides
// join up: Heat and Bcc become HeatBcc. Left in, the first break would start a new header and the
// double break would end the header block.
TEST_F(EmailAgent, ALineBreakInATitleAddsNoHeader) {
  SmtpSink sink;
  EXPECT_TRUE(send(config(sink.port(), 0, {{"from_name", "Kes\r\nBcc: x@evil.test"}}),
                   "Heat\r\nBcc: mallory@evil.test\r\n\r\nforged", "B"));
  ASSERT_EQ(sink.mails().size(), 1u);
  const SmtpMail mail = sink.mails()[0];
  // Checks the envelope as well as the headers, since a recipient could be added in either place.
  EXPECT_EQ(mail.recipients, std::vector<std::string>{"alice@example.test"});
  for (const auto& line : header_lines(mail.data)) EXPECT_FALSE(line.starts_with("Bcc")) << line;
  EXPECT_EQ(header(mail.data, "Subject"), "HeatBcc: mallory@evil.testforged");
}

// Headers carry ASCII, so such text is sent as an encoded word holding the base64 of its UTF-8
// bytes. In From just the display name is encoded; the address stays readable for the mail
// servers.
TEST_F(EmailAgent, NonAsciiHeaderTextIsEncoded) {
  SmtpSink sink;
  EXPECT_TRUE(send(config(sink.port(), 0, {{"from_name", "K\u00e9strune"}}), "L\u00e9on \u2013 fin", "B"));
  ASSERT_EQ(sink.mails().size(), 1u);
  const std::string data = sink.mails()[0].data;
  EXPECT_EQ(header(data, "Subject"), "=?utf-8?b?" + helpers::base64str("L\u00e9on \u2013 fin") + "?=");
  EXPECT_EQ(header(data, "From"), "=?utf-8?b?" + helpers::base64str("K\u00e9strune") + "?= <kestrune@example.test>");
}

TEST_F(EmailAgent, MalformedAddressesAreRefusedBeforeConnecting) {
  SmtpSink sink;
  // Each row replaces one setting of an otherwise valid configuration, so the refusal can only
  // come from that address. The checks have to cover To, CC, BCC and From alike.
  const Json bad[] = {
      {{"to", {"alice@example.test\r\nRCPT TO:<x@evil.test>"}}},
      {{"to", {"<alice@example.test>"}}},
      {{"cc", {"no-at-sign"}}},
      {{"bcc", {"a@b>"}}},
      {{"from", "kes@example.test\nX: y"}},
  };
  for (const Json& extra : bad) {
    SCOPED_TRACE(extra.dump());
    new_log();
    EXPECT_FALSE(send(config(sink.port(), 0, extra)));
    EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: Email notification failed: Invalid"), 1);
  }
  // One sink serves all the rows, so an empty command list at the end proves that none of them got
  // as far as a greeting.
  EXPECT_TRUE(sink.commands().empty());
}

// One refused recipient fails the whole mail, even though alice was accepted before bob. No
// message is delivered to her either, and the session is still closed with QUIT.
TEST_F(EmailAgent, QuitsAfterARefusedRecipient) {
  SmtpSink sink({.refused_recipients = {"bob@example.test"}});
  new_log();
  EXPECT_FALSE(send(config(sink.port(), 0, {{"to", {"alice@example.test", "bob@example.test"}}})));
  // Must stop the test, because back() on an empty list is undefined.
  ASSERT_FALSE(sink.lines().empty());
  EXPECT_EQ(sink.lines().back(), "QUIT");
  EXPECT_TRUE(sink.mails().empty());
  EXPECT_EQ(lines_with(new_log(), "Kestrune Notifiers :: Email notification failed: "), 1);
}

TEST_F(EmailAgent, NoServerFailsWithItsLine) {
  struct Case {
    const char* name;
    Json settings;
    std::string line;
  };
  SilentPort silent;
  // The first row must fail on the missing setting itself, with its own text. The other two check
  // just the common start of the line, as the rest depends on the network error.
  const Case cases[] = {
      {"no server set", config(25, 0, {{"smtp_server", ""}}),
       "Kestrune Notifiers :: Email notification failed: Missing SMTP server"},
      {"nothing listens", config(closed_port(), 0), "Kestrune Notifiers :: Email notification failed: "},
      {"a server that never answers", config(silent.port(), 2), "Kestrune Notifiers :: Email notification failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    new_log();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(send(c.settings));
    // The total limit set in send is 5 seconds, so 10 leaves room for a slow machine and still
    // catches a wait without a limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(lines_with(new_log(), c.line), 1);
  }
}

// Each list starts with the stored addresses, without repeats, and then adds the users not listed
// yet. The To setting zed, bob, zed becomes zed, bob, alice. A stored address that belongs to a
// user gets that user's name as its text; others get an empty one.
TEST_F(EmailAgent, UserEmailsListStoredAddressesFirstThenUsers) {
  add_user(11, "alice", "Alice A");
  set_user(11, {{"email", "alice@example.test"}});
  add_user(12, "bob", "Bob B");
  set_user(12, {{"email", "bob@example.test"}});
  // This user has no address and must be missing from all three lists, which the full comparisons
  // and the count of three for BCC would reveal.
  add_user(13, "nomail", "No Mail");
  auto built = agent(agent_ids::EMAIL, {{"to", {"zed@example.test", "bob@example.test", "zed@example.test"}},
                                        {"cc", Json::array()},
                                        {"bcc", "carol@example.test"}});
  const Json lists = dynamic_cast<EMAIL&>(*built).get_user_emails();
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0], (Json{{{"value", "zed@example.test"}, {"text", ""}},
                            {{"value", "bob@example.test"}, {"text", "Bob B"}},
                            {{"value", "alice@example.test"}, {"text", "Alice A"}}}));
  EXPECT_EQ(lists[1], (Json{{{"value", "alice@example.test"}, {"text", "Alice A"}},
                            {{"value", "bob@example.test"}, {"text", "Bob B"}}}));
  // The setting holds a plain string here instead of a list and must be read as a single address.
  // Carol plus the two users with an address make the three entries.
  EXPECT_EQ(lists[2][0], (Json{{"value", "carol@example.test"}, {"text", ""}}));
  EXPECT_EQ(lists[2].size(), 3u);
}

TEST(MailWriter, QuotedPrintable) {
  struct Case {
    std::string in, out;
  };
  // An encoded line holds at most 76 characters including the = of a soft break, so 80 letters
  // split into 75 and 5. A blank at the end of a line is encoded because it could be lost on the
  // way, and a leading dot because a line with a lone dot ends the message in SMTP.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a=b", "a=3Db"},
      {"caf\u00e9", "caf=C3=A9"},
      {"line one\nline two", "line one\r\nline two"},
      {"trailing blank \nnext", "trailing blank=20\r\nnext"},
      {".starts with a dot", "=2Estarts with a dot"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::quoted_printable(c.in), c.out) << c.in;
}

TEST(MailWriter, AddressChecks) {
  EXPECT_TRUE(agents::valid_mail_address("a.b+c@example.test"));
  // The last entry would be two addresses in a header, so a comma is refused just like brackets,
  // blanks and line breaks.
  for (const char* bad : {"", "@example.test", "a@", "no-at", "a b@example.test", "a@b\r\n", "<a@b>", "a@b,c@d"})
    EXPECT_FALSE(agents::valid_mail_address(bad)) << bad;
  EXPECT_EQ(agents::format_address("Kestrune", "k@x.test"), "Kestrune <k@x.test>");
  // A comma separates addresses in a header, so a name that contains one must be quoted to stay a
  // single entry.
  EXPECT_EQ(agents::format_address("Doe, John", "k@x.test"), "\"Doe, John\" <k@x.test>");
  EXPECT_EQ(agents::format_address("", "k@x.test"), "k@x.test");
}

}  // namespace
}  // namespace vornix::test
