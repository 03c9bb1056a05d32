// The Growl agent over our GNTP client on Boost.Asio.
#include "vornix/notify/agents/growl.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio.hpp>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vornix/core/logger.h"
#include "vornix/core/state.h"

namespace vornix::agents {

using notifiers::SettingDecl;
using notifiers::SettingKind;

// An empty password is allowed: first_line then leaves the key hash out.
extern const SettingDecl GROWL_SETTINGS[2] = {
    {.key = "host",
     .kind = SettingKind::text,
     .label = "Growl Host",
     .description = "Your Growl hostname or IP address, optionally followed by a colon and the port."},
    {.key = "password",
     .kind = SettingKind::text,
     .input_type = "password",
     .label = "Growl Password",
     .description = "Your Growl password.",
     .secret = true},
};

std::unique_ptr<Notifier> make_growl(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<GROWL>(agent, config);
}

std::optional<GrowlAddress> growl_address(std::string_view host) {
  if (host.empty()) return GrowlAddress{"localhost", GNTP_PORT};
  const auto colon = host.find(':');
  if (colon == std::string_view::npos) return GrowlAddress{std::string(host), GNTP_PORT};
  const std::string_view digits = host.substr(colon + 1);
  int port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "23053x". The empty check covers "name:", and the error check covers a number too large for
  // int.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
    return std::nullopt;
  return GrowlAddress{std::string(host.substr(0, colon)), port};
}

namespace {

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are read as unsigned so that values above 127 give an index from 0 to 15. 0x4F gives
  // '4' from the high half, then 'F' from the low one.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string sha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The result is the raw digest, which may hold zero bytes, so the string is built with an
  // explicit length. Callers apply hex themselves where text is needed.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// A header value on one line: GNTP ends a header at CR LF, so line breaks
// inside a value are sent as LF alone.
std::string header_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both "a\r\nb" and "a\rb" become "a\nb": the line feed after a carriage return is skipped so
    // that one break does not turn into two.
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

enum class Outcome { ok, network_error, auth_error, refused };

struct Answer {
  // Starts as a failure, so an Answer counts as delivered only when ok is set explicitly.
  Outcome outcome = Outcome::network_error;
  std::string description;
};

// One GNTP exchange: connect, send, read the answer up to its blank line.
Answer exchange(const GrowlAddress& peer, const std::string& request, const PeerLimits& limits) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // The handlers below capture these locals by reference and run only inside io.run_for on this
  // thread, so the flags need no lock and all of them must live until the last run_for returns.
  asio::io_context io;
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  asio::streambuf reply;
  boost::system::error_code failure;
  bool connected = false, answered = false;

  // Each step starts the next from its own handler: resolve, connect, write, read. A failing step
  // stores its error and starts nothing more, so io runs out of work and run_for returns early.
  resolver.async_resolve(peer.host, std::to_string(peer.port), [&](auto ec, tcp::resolver::results_type found) {
    if (ec) {
      failure = ec;
      return;
    }
    asio::async_connect(socket, found, [&](auto ec2, const tcp::endpoint&) {
      if (ec2) {
        failure = ec2;
        return;
      }
      connected = true;
      asio::async_write(socket, asio::buffer(request), [&](auto ec3, std::size_t) {
        if (ec3) {
          failure = ec3;
          return;
        }
        asio::async_read_until(socket, reply, "\r\n\r\n", [&](auto ec4, std::size_t) {
          if (ec4) failure = ec4;
          answered = !ec4;
        });
      });
    });
  });
  // run_for returns when the work is done or the time is up. A quick peer may finish the whole
  // exchange in this first slice, which leaves io stopped.
  io.run_for(limits.connect);
  // Still running with neither a connection nor an error means that resolving or connecting used
  // up the connect limit.
  if (!connected && !failure && !io.stopped()) {
    return {Outcome::network_error, "timed out connecting"};
  }
  // Only the rest of the total is granted: with limits of 3 and 10 seconds, 7 remain for writing
  // and reading.
  if (!io.stopped()) io.run_for(limits.total - limits.connect);
  if (!answered) return {Outcome::network_error, failure ? failure.message() : "timed out"};

  std::istream in(&reply);
  std::string first;
  std::getline(in, first);
  // A success line looks like "GNTP/1.0 -OK NONE"; the headers after it are not read.
  if (first.find("-OK") != std::string::npos) return {Outcome::ok, ""};
  std::string code, description;
  // getline removes the line feed but leaves the carriage return, so the blank line that ends the
  // headers arrives as "\r".
  for (std::string line; std::getline(in, line) && line != "\r";) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // 12 is the length of "Error-Code: " and 19 that of "Error-Description: ", so only the value
    // is kept.
    if (line.starts_with("Error-Code: ")) code = line.substr(12);
    if (line.starts_with("Error-Description: ")) description = line.substr(19);
  }
  if (code == "400") return {Outcome::auth_error, description};
  // Without a description the first line of the answer is given, so the log still has a reason.
  return {Outcome::refused, description.empty() ? first : description};
}

// Without a password the line is "GNTP/1.0 REGISTER NONE". With one, a new salt is drawn on each
// call, so the two messages of a send carry different hashes.
std::string first_line(std::string_view type, const std::string& password) {
  std::string line = "GNTP/1.0 " + std::string(type) + " NONE";
  if (!password.empty()) {
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) throw std::runtime_error("no random bytes for the key hash");
    line += " " + gntp_key_hash(password, std::string_view(reinterpret_cast<const char*>(salt), sizeof salt));
  }
  return line + "\r\n";
}

}  // namespace

std::string gntp_key_hash(std::string_view password, std::string_view salt) {
  // The inner digest enters the second hash as raw bytes, not as hex text. The salt is sent along
  // so that the receiver can repeat the calculation from its own password.
  const std::string key = sha256(std::string(password) + std::string(salt));
  return "SHA256:" + hex(sha256(key)) + "." + hex(salt);
}

bool GROWL::agent_notify(const std::string& subject, const std::string& body, const std::string&, const Json&) {
  const Json& c = config();
  auto fail = [&](const std::string& why) {
    logger::error("Kestrune Notifiers :: {} notification failed: {}", NAME(), why);
    return false;
  };
  const auto peer = growl_address(json::str(c, "host"));
  if (!peer) return fail("the port of the Growl host is no number");
  const std::string password = json::str(c, "password");

  // Registration must come first, and "New Event" must be the same name here and in the NOTIFY
  // message. The first blank line separates the application's headers from the one notification
  // type that the count announces.
  const std::string registration = first_line("REGISTER", password) +
                                   "Application-Name: Kestrune\r\n"
                                   "Notifications-Count: 1\r\n"
                                   "\r\n"
                                   "Notification-Name: New Event\r\n"
                                   "Notification-Display-Name: New Event\r\n"
                                   "Notification-Enabled: True\r\n"
                                   "\r\n";
  Answer answer = exchange(*peer, registration, limits);
  if (answer.outcome == Outcome::network_error) return fail("network error");
  if (answer.outcome == Outcome::auth_error) return fail("authentication error");
  if (answer.outcome == Outcome::refused) return fail(header_value(answer.description));

  const std::filesystem::path icon_path =
      std::filesystem::path(PROG_DIR) / "data" / "interfaces" / "default" / "images" / "logo-circle.png";
  // Binary mode keeps the bytes unchanged, as both the identifier and the length are taken from
  // them.
  std::ifstream icon_file(icon_path, std::ios::binary);
  if (!icon_file) return fail("the icon " + icon_path.string() + " cannot be read");
  std::ostringstream icon_bytes;
  icon_bytes << icon_file.rdbuf();
  const std::string icon = icon_bytes.str();
  // The identifier is the hash of the content, so the same icon has the same identifier on every
  // send.
  const std::string icon_id = hex(sha256(icon));

  // The icon header and the Identifier line must hold the same id, which ties the reference to the
  // data. Length counts the raw bytes, since the icon may itself contain line breaks. The order is
  // headers, blank line, resource headers, blank line, icon.
  const std::string notification = first_line("NOTIFY", password) +
                                   "Application-Name: Kestrune\r\n"
                                   "Notification-Name: New Event\r\n"
                                   "Notification-Title: " +
                                   header_value(subject) + "\r\nNotification-Text: " + header_value(body) +
                                   "\r\nNotification-Icon: x-growl-resource://" + icon_id +
                                   "\r\n\r\nIdentifier: " + icon_id + "\r\nLength: " + std::to_string(icon.size()) +
                                   "\r\n\r\n" + icon + "\r\n\r\n";
  // This opens a new connection, and the limits apply afresh to it.
  answer = exchange(*peer, notification, limits);
  if (answer.outcome == Outcome::network_error) return fail("network error");
  if (answer.outcome == Outcome::auth_error) return fail("authentication error");
  if (answer.outcome == Outcome::refused) return fail(header_value(answer.description));
  logger::info("Kestrune Notifiers :: {} notification sent.", NAME());
  return true;
}

}  // namespace vornix::agents
