// The e-mail agent over libcurl's SMTP client, and our MIME writer.
#include "vornix/notify/agents/email.h"

#include <curl/curl.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <random>

#include "vornix/core/clock.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/users.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/notify/notify_text.h"

namespace vornix::agents {

using notifiers::SelectOption;
using notifiers::SettingDecl;
using notifiers::SettingKind;

namespace {

constexpr SelectOption kEmailEncryption[] = {
    {"0", "None"}, {"1", "TLS/STARTTLS (Typically port 587)"}, {"2", "SSL/TLS (Typically port 465)"}};

}  // namespace

// A const array has internal linkage by default, so extern is what lets other sources link to it.
// The bound is written out: adding a row means raising 11. The keys are the ones agent_notify
// reads from the config, and the defaults for port (465) and encryption (2) belong together, so
// change them as a pair.
extern const SettingDecl EMAIL_SETTINGS[11] = {
    {.key = "from_name",
     .kind = SettingKind::text,
     .text_default = "Kestrune",
     .label = "From Name",
     .description = "The name of the sender."},
    {.key = "from", .kind = SettingKind::text, .label = "From", .description = "The email address of the sender."},
    {.key = "to",
     .kind = SettingKind::list,
     .text_default = "[]",
     .input_type = "selectize",
     .label = "To",
     .description = "The email address(es) of the recipients."},
    {.key = "cc",
     .kind = SettingKind::list,
     .text_default = "[]",
     .input_type = "selectize",
     .label = "CC",
     .description = "The email address(es) to CC."},
    {.key = "bcc",
     .kind = SettingKind::list,
     .text_default = "[]",
     .input_type = "selectize",
     .label = "BCC",
     .description = "The email address(es) to BCC."},
    {.key = "smtp_server",
     .kind = SettingKind::text,
     .label = "SMTP Server",
     .description = "Host for the SMTP server."},
    {.key = "smtp_port",
     .kind = SettingKind::integer,
     .int_default = 465,
     .input_type = "number",
     .label = "SMTP Port",
     .description = "Port for the SMTP server."},
    {.key = "smtp_user",
     .kind = SettingKind::text,
     .label = "SMTP Username",
     .description = "Username for the SMTP server."},
    {.key = "smtp_password",
     .kind = SettingKind::text,
     .input_type = "password",
     .label = "SMTP Password",
     .description = "Password for the SMTP server.",
     .secret = true},
    {.key = "tls",
     .kind = SettingKind::integer,
     .int_default = 2,
     .input_type = "select",
     .label = "Encryption",
     .description = "Name of encryption to use.",
     .select_options = kEmailEncryption},
    {.key = "html_support",
     .kind = SettingKind::integer,
     .int_default = 1,
     .input_type = "checkbox",
     .label = "Enable HTML Support",
     .description = "Style your messages using HTML tags."},
};

std::unique_ptr<Notifier> make_email(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<EMAIL>(agent, config);
}

// ---- MIME ----

namespace {

bool is_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c >= 0x80) return false;
  return true;
}

// Header values pass through here so that a line break inside one cannot start a new header line.
// The characters are dropped, not replaced: "a\r\nb" becomes "ab".
std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Base64 encoded words of at most 75 characters, never splitting a
// character.
std::string encoded_words(std::string_view text) {
  // 45 bytes give 60 Base64 characters, and the 12 characters of "=?utf-8?b?" and "?=" make 72,
  // inside the limit of 75.
  constexpr std::size_t kMaxBytes = 45;  // 60 Base64 characters in a word
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    // Grows the word by whole code points until the next one would pass the limit. Thirty two-byte
    // letters (60 bytes) give a first word of 22 letters, 44 bytes, and a second of 8. The test
    // end > i lets at least one code point in, so that the outer loop moves on.
    while (end < text.size()) {
      std::size_t next = end;
      helpers::next_code_point(text, next);
      if (next - i > kMaxBytes && end > i) break;
      end = next;
    }
    // Words are separated by a folded line. Readers drop the white space between neighbouring
    // encoded words, so the fold adds no blank to the shown text.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + helpers::base64str(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// RFC 5322 atext and blanks: a name that needs no quotes.
bool is_plain_phrase(std::string_view name) {
  for (char c : name) {
    // The cast matters: isalnum is undefined for a negative char. A comma, dot, quote, bracket or
    // "@" is not in the list and so sends the name to the quoted form.
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || std::strchr(" !#$%&'*+-/=?^_`{|}~", c);
    if (!ok) return false;
  }
  return true;
}

// Upper-case digits, as quoted-printable asks: "=" (0x3D) becomes "=3D".
std::string hex_byte(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'=', kHex[c >> 4], kHex[c & 15]};
}

// The generator is per thread, so concurrent sends need no lock. Each digit takes the low four
// bits of one draw.
std::string random_hex(std::size_t digits) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out += kHex[rng() & 15];
  return out;
}

std::string fully_qualified_name() {
  // The buffer starts as zeros and one byte is held back from the call, so the name stays
  // terminated even when it is cut short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  std::string name = host;
  // The resolver may turn a short host name into its canonical one. If the lookup fails or has no
  // canonical name, the plain host name is used, so a machine without working DNS still gets an
  // ID.
  if (::getaddrinfo(host, nullptr, &hints, &found) == 0 && found) {
    if (found->ai_canonname && *found->ai_canonname) name = found->ai_canonname;
    ::freeaddrinfo(found);
  }
  return name;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// Writes one part of the multipart body. The empty line after the headers starts the content, and
// the closing CR LF is needed because the next boundary must begin on a line of its own.
void add_part(std::string& out, const MailMessage& m, std::string_view type, const std::string& text) {
  out += "--" + m.boundary + "\r\n";
  out += "Content-Type: text/" + std::string(type) + "; charset=\"utf-8\"\r\n";
  out += "MIME-Version: 1.0\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  out += quoted_printable(text) + "\r\n";
}

}  // namespace

std::string encode_header_text(std::string_view text) {
  const std::string flat = without_line_breaks(text);
  return is_ascii(flat) ? flat : encoded_words(flat);
}

// Only the name is cleaned and encoded here. The address is copied as it is, so the caller must
// have passed it through valid_mail_address first, as agent_notify does.
std::string format_address(std::string_view name, std::string_view address) {
  const std::string flat = without_line_breaks(name);
  if (flat.empty()) return std::string(address);
  std::string shown;
  // Non-ASCII is tested first because encoded words must not stand inside quotes. A plain name
  // goes out bare, and anything else is quoted: Smith, J. becomes "Smith, J." with its quotes, so
  // the comma does not split the address list.
  if (!is_ascii(flat)) {
    shown = encoded_words(flat);
  } else if (is_plain_phrase(flat)) {
    shown = flat;
  } else {
    shown = "\"";
    for (char c : flat) {
      // A quote or backslash inside the quoted form needs a backslash before it, or the quoted
      // string would end early.
      if (c == '"' || c == '\\') shown += '\\';
      shown += c;
    }
    shown += "\"";
  }
  return shown + " <" + std::string(address) + ">";
}

// A check of shape, not of existence: text on both sides of the first "@" and none of the
// characters that would break a header list or the <...> of the envelope. Bytes from 0x80 up pass,
// and so does a second "@".
bool valid_mail_address(std::string_view address) {
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  for (unsigned char c : address)
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>' || c == ',') return false;
  return true;
}

std::string quoted_printable(std::string_view text) {
  std::string out;
  std::size_t column = 0;
  auto put = [&](const std::string& piece) {
    // Breaking before column 76 leaves room for the "=" of the soft break. A piece moves as a
    // whole: "=C3" at column 73 would reach 76, so it starts the next line and no escape is split.
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The CR of a CR LF pair is skipped and its LF writes the break, so CR LF, a lone LF and a
    // lone CR each give exactly one CR LF.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      out += "\r\n";
      column = 0;
      continue;
    }
    // A blank at the end of a line may be stripped on the way, so it is escaped: "a " before a
    // line feed becomes "a=20". Blanks inside a line stay readable.
    const bool line_end = i + 1 == text.size() || text[i + 1] == '\n' || text[i + 1] == '\r';
    const bool plain = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !line_end);
    // A dot opening a line is encoded so that no relay reads it as the end.
    if (plain && !(c == '.' && column == 0)) {
      put(std::string(1, static_cast<char>(c)));
    } else {
      put(hex_byte(c));
    }
  }
  return out;
}

// The message ID, date and address lists are written without cleaning, so they must arrive free of
// line breaks; agent_notify sees to that. MailMessage has no BCC field, which keeps those
// recipients out of the text that everyone receives.
std::string build_mail(const MailMessage& m) {
  std::string out;
  out += "Message-ID: " + m.message_id + "\r\n";
  out += "Date: " + m.date + "\r\n";
  out += "Subject: " + encode_header_text(m.subject) + "\r\n";
  out += "From: " + format_address(m.from_name, m.from) + "\r\n";
  out += "To: " + join(m.to, ",") + "\r\n";
  out += "CC: " + join(m.cc, ",") + "\r\n";
  if (!m.reply_msg_id.empty()) {
    out += "In-Reply-To: " + without_line_breaks(m.reply_msg_id) + "\r\n";
    out += "References: " + without_line_breaks(m.reply_msg_id) + "\r\n";
  }
  out += "MIME-Version: 1.0\r\n";
  if (m.html.empty()) {
    out += "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    out += quoted_printable(m.plain) + "\r\n";
    return out;
  }
  // The order of the parts matters: in multipart/alternative the last form a reader can show is
  // preferred, so HTML comes after plain text. The final boundary with "--" at its end closes the
  // message.
  out += "Content-Type: multipart/alternative; boundary=\"" + m.boundary + "\"\r\n\r\n";
  add_part(out, m, "plain", m.plain);
  add_part(out, m, "html", m.html);
  out += "--" + m.boundary + "--\r\n";
  return out;
}

std::string make_message_id() {
  // The name lookup may wait for the resolver, so it runs once, on the first call, and is kept for
  // the life of the process.
  static const std::string host = fully_qualified_name();
  return "<" + std::to_string(clock::now_micros()) + "." + std::to_string(::getpid()) + "." + random_hex(16) + "@" +
         host + ">";
}

std::string mail_date() {
  // The names are spelled out here because mail dates need the English ones, while strftime would
  // follow the program's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = static_cast<std::time_t>(clock::timestamp());
  std::tm local{};
  ::localtime_r(&now, &local);
  // The zone offset is split into sign and magnitude so that the minutes come out right west of
  // Greenwich: -12600 seconds is -210 minutes, printed as "-0330".
  const long offset = local.tm_gmtoff / 60;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday], local.tm_mday,
                kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                offset < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

// ---- The send ----

namespace {

// Deleters that let unique_ptr free the libcurl handle and list on each early return of
// agent_notify.
struct CurlEasy {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlList {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The reading position in the message for read_upload. It holds a view, so the text must outlive
// the transfer.
struct Upload {
  std::string_view data;
  std::size_t at = 0;
};

// libcurl calls this again and again for the next piece. It copies what fits, moves the position
// on, and returns 0 once all is read, which tells libcurl that the message is complete.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->at);
  std::memcpy(buffer, upload->data.data() + upload->at, n);
  upload->at += n;
  return n;
}

// Accepts a list or a single value, dropping empty entries. A single text is taken as one address
// and is not split at commas.
std::vector<std::string> addresses(const Json& config, std::string_view key) {
  std::vector<std::string> out;
  const Json& value = json::field(config, key);
  if (value.is_array()) {
    for (const auto& item : value)
      if (const std::string text = json::to_text(item); !text.empty()) out.push_back(text);
  } else if (const std::string text = json::to_text(value); !text.empty()) {
    out.push_back(text);
  }
  return out;
}

// The address for a log line: control characters as "?".
std::string printable(std::string text) {
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return text;
}

}  // namespace

// Gathers the message, checks the addresses, builds the text and hands it to libcurl in one
// blocking call. Each failure found here goes through fail, which logs the reason and returns
// false.
bool EMAIL::agent_notify(const std::string& subject, const std::string& body, const std::string&, const Json& kwargs) {
  const Json& c = config();
  auto fail = [&](const std::string& why) {
    logger::error("Kestrune Notifiers :: {} notification failed: {}", NAME(), why);
    return false;
  };
  const std::string server = json::str(c, "smtp_server");
  if (server.empty()) return fail("Missing SMTP server");

  MailMessage m;
  m.message_id = json::str(kwargs, "msg_id");
  if (m.message_id.empty()) m.message_id = make_message_id();
  // build_mail writes the ID as it is, so control characters in one given by the caller, line
  // breaks among them, are turned into "?" here.
  m.message_id = printable(m.message_id);
  m.date = mail_date();
  m.subject = subject;
  m.from_name = json::str(c, "from_name");
  m.from = json::str(c, "from");
  m.to = addresses(c, "to");
  m.cc = addresses(c, "cc");
  const std::vector<std::string> bcc = addresses(c, "bcc");
  m.reply_msg_id = json::str(kwargs, "reply_msg_id");
  // With HTML on, the plain part is the caller's plaintext or, without one, the body stripped of
  // its tags. With HTML off, m.html stays empty and build_mail writes a single plain part.
  if (json::integer(c, "html_support") != 0) {
    m.plain = json::str(kwargs, "plaintext");
    if (m.plain.empty()) m.plain = notify_text::strip_html(body);
    m.html = body;
  } else {
    m.plain = body;
  }
  // In quoted-printable text "=" is followed by a hex digit or a line break, so the run of "=" in
  // this boundary cannot occur inside a part.
  m.boundary = "===============" + random_hex(20) + "==";

  // The envelope takes To, CC and BCC alike. This is the only place where the BCC addresses enter
  // the send.
  std::vector<std::string> recipients;
  for (const auto* list : std::initializer_list<const std::vector<std::string>*>{&m.to, &m.cc, &bcc})
    recipients.insert(recipients.end(), list->begin(), list->end());
  // These checks must come before build_mail and the envelope commands, since both write the
  // addresses unchanged.
  for (const std::string& address : recipients)
    if (!valid_mail_address(address)) return fail("Invalid recipient address '" + printable(address) + "'");
  if (!valid_mail_address(m.from)) return fail("Invalid sender address '" + printable(m.from) + "'");
  if (recipients.empty()) return fail("No recipients");

  const std::string text = build_mail(m);
  std::unique_ptr<CURL, CurlEasy> curl(curl_easy_init());
  if (!curl) return fail("the SMTP client could not be made");
  const std::int64_t tls = json::integer(c, "tls");
  // A colon means an IPv6 address, which needs brackets in a URL: "::1" becomes "[::1]", so its
  // colons are not taken for the port.
  const std::string host = server.find(':') != std::string::npos ? "[" + server + "]" : server;
  const std::string url =
      std::string(tls == 2 ? "smtps://" : "smtp://") + host + ":" + std::to_string(json::integer(c, "smtp_port"));
  CURL* h = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(h, CURLOPT_USE_SSL,
                   tls == 1 ? static_cast<long>(CURLUSESSL_ALL) : static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  const std::string user = json::str(c, "smtp_user");
  const std::string password = json::str(c, "smtp_password");
  // Without a user name no credentials are set, and a stored password alone is ignored.
  if (!user.empty()) {
    curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
  }
  const std::string mail_from = "<" + m.from + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  std::unique_ptr<curl_slist, CurlList> rcpt;
  for (const auto& address : recipients) {
    // On failure the old list stays with rcpt and is freed there. On success the returned head is
    // normally the one rcpt already owns, so it must be released before the reset, or the reset
    // would free the list just extended.
    curl_slist* grown = curl_slist_append(rcpt.get(), ("<" + address + ">").c_str());
    if (!grown) return fail("out of memory");
    rcpt.release();
    rcpt.reset(grown);
  }
  // libcurl keeps the pointer to this list and does not copy it, so rcpt has to live until the
  // transfer is over.
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt.get());
  Upload upload{text};
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(text.size()));

  const CURLcode result = curl_easy_perform(h);
  // The clean-up says QUIT on the connection, whatever the outcome.
  curl.reset();
  // The error buffer often says more than the code's general text, but may be empty, so the
  // general text is the fallback.
  if (result != CURLE_OK) return fail(error_text[0] ? std::string(error_text) : curl_easy_strerror(result));
  logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
  return true;
}

// The users are loaded once and merged into each of the three lists, which come back in the order
// To, CC, BCC.
Json EMAIL::get_user_emails() {
  Json lists = Json::array();
  const Json users = Users().get_users();
  for (const char* key : {"to", "cc", "bcc"}) {
    Json options = Json::array();
    // Maps an address to its index in options. Entries are only appended, so an index stays valid.
    // Addresses are compared exactly, with upper and lower case distinct.
    std::map<std::string, std::size_t> place;
    for (const auto& address : addresses(config(), key)) {
      if (place.contains(address)) continue;
      place[address] = options.size();
      options.push_back({{"value", address}, {"text", ""}});
    }
    for (const auto& user : users) {
      const std::string address = json::str(user, "email");
      if (address.empty()) continue;
      const std::string name = json::str(user, "friendly_name");
      // A stored address gets the user's name in place, keeping its position. If two users share
      // an address, the later name wins.
      if (auto it = place.find(address); it != place.end()) {
        options[it->second]["text"] = name;
        continue;
      }
      place[address] = options.size();
      options.push_back({{"value", address}, {"text", name}});
    }
    lists.push_back(std::move(options));
  }
  return lists;
}

Json EMAIL::_return_config_options() {
  Json options = Notifier::_return_config_options();
  const std::string name(agent().name);
  Json lists = Json::array();
  // Outside the dialog the stored addresses are enough, with empty names and no reading of the
  // users.
  if (building_dialog()) {
    lists = get_user_emails();
  } else {
    for (const char* key : {"to", "cc", "bcc"}) {
      Json stored = Json::array();
      for (const auto& address : addresses(config(), key)) stored.push_back({{"value", address}, {"text", ""}});
      lists.push_back(std::move(stored));
    }
  }
  // The order must match that of lists, because both are walked with the same index.
  const char* keys[] = {"to", "cc", "bcc"};
  for (std::size_t i = 0; i < 3; ++i) {
    set_option_field(options, name + "_" + keys[i], "select_options", lists[i]);
    set_option_field(options, name + "_" + keys[i], "select_all", true);
  }
  return options;
}

}  // namespace vornix::agents
