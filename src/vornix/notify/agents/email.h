// The e-mail agent: one message through an SMTP server (implicit TLS,
// STARTTLS or plain, with an optional login), also the sender of e-mailed
// newsletters. The message is our own MIME text: the headers in a fixed
// order, quoted-printable UTF-8 parts, header texts without line breaks and
// with non-ASCII words encoded, so that no value of a notification can add a
// header or a recipient.
//
// Thread safety: an agent object belongs to one send; the free functions are
// stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vornix/notify/agents/peer_limits.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

// What the MIME writer needs of one message.
struct MailMessage {
  std::string message_id;  // with its angle brackets
  std::string date;        // RFC 5322 date text
  std::string subject;
  std::string from_name, from;
  std::vector<std::string> to, cc;
  std::string reply_msg_id;
  std::string plain;  // the plain-text part
  std::string html;   // empty: one plain part only
  std::string boundary = "kestrune-part-boundary";
};

// The message text with CR LF line ends, ready for DATA.
std::string build_mail(const MailMessage& message);

// A header text: CR and LF dropped, and the whole text as RFC 2047 encoded
// words when it is not plain ASCII.
std::string encode_header_text(std::string_view text);
// "Name <address>", the name quoted or encoded as needed; the bare address
// without a name.
std::string format_address(std::string_view name, std::string_view address);
// True for an address that may go into a header and an envelope: an "@",
// no blanks, CR, LF, angle brackets, commas or control characters.
bool valid_mail_address(std::string_view address);
// Quoted-printable of UTF-8 text, lines ended by CR LF, at most 76 columns.
std::string quoted_printable(std::string_view text);

// A new unique Message-ID on this machine's fully qualified name:
// "<time.pid.random@host>".
std::string make_message_id();
// Now on the program clock in the local zone with its offset.
std::string mail_date();

class EMAIL : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
  Json _return_config_options() override;

  // Three option lists (To, CC, BCC) of {"value", "text"}: the stored
  // addresses of that field first, then every user with an address under
  // his name; an address in both is listed once, at its first place, with
  // the user's name. The users are read only for the settings dialog.
  Json get_user_emails();

  // A PEM bundle to trust instead of the system's (tests).
  std::string ca_file;
  PeerLimits limits;
};

}  // namespace vornix::agents
