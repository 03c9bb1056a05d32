/*
 * Plays the server side of SMTP for tests, with blocking calls on one thread that the constructor
 * starts and the destructor joins. That thread accepts a connection, answers its commands until
 * QUIT or an error, then takes the next. Command lines and finished messages go into two lists
 * behind a mutex, and the accessors hand out copies while the thread goes on. Options, TLS context
 * and port are set before the thread starts and stay fixed, so they are read without a lock. A
 * small helper beside the sink keeps a PEM text in a temporary file for its own lifetime.
 */
#include "fakes/smtp_sink.h"
#include "fakes/loopback_listener.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace vornix::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // The decoder writes three bytes for each four characters, so "YWI=" gives 3 bytes here and the
  // loop below takes one off, leaving "ab".
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) out.pop_back();
  return out;
}

std::string base64_encode(const std::string& text) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // appends: the 9 bytes of "Username:" need 12 + 1. The resize below drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The address inside "<...>" of a MAIL or RCPT argument.
std::string angle_address(const std::string& line) {
  const auto open = line.find('<');
  // The search starts at the "<", so a ">" before it cannot match. "MAIL FROM:<a@b> SIZE=9" gives
  // "a@b"; the null sender "<>" gives an empty string, as does a line without brackets.
  const auto close = line.find('>', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

}  // namespace

struct SmtpSink::Impl {
  SmtpSinkOptions options;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<ssl::context> tls;
  std::thread thread;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<SmtpCommand> commands;
  std::vector<SmtpMail> mails;
  int port = 0;
  // The socket being served, or -1 between connections; the destructor reads it from another
  // thread.
  std::atomic<int> current_fd{-1};

  // One connection, plain at first; `secure` takes over after a handshake.
  struct Session {
    Session(Impl& o, tcp::socket s) : owner(o), socket(std::move(s)) {}
    Impl& owner;
    tcp::socket socket;
    std::optional<ssl::stream<tcp::socket&>> secure;
    // A read may take in more than one line. The rest stays here for the next read_line, so the
    // buffer must live as long as the session.
    asio::streambuf in;

    std::string read_line() {
      boost::system::error_code ec;
      if (secure)
        asio::read_until(*secure, in, "\r\n", ec);
      else
        asio::read_until(socket, in, "\r\n", ec);
      // Thrown out of serve and caught in run, which ends this connection only.
      if (ec) throw boost::system::system_error(ec);
      std::istream stream(&in);
      std::string line;
      std::getline(stream, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    void write(const std::string& text) {
      const std::string wire = text + "\r\n";
      if (secure)
        asio::write(*secure, asio::buffer(wire));
      else
        asio::write(socket, asio::buffer(wire));
    }
    void start_tls() {
      secure.emplace(socket, *owner.tls);
      secure->handshake(ssl::stream_base::server);
    }
  };

  // Called for command lines only: message text and the answers to a 334 challenge are not
  // recorded, while credentials on the AUTH line itself are.
  void record(const std::string& line, bool over_tls) {
    std::lock_guard lock(mu);
    commands.push_back({line, over_tls});
  }

  void serve(tcp::socket socket) {
    // The destructor shuts this down, so that a client that stops talking
    // cannot hold the sink.
    current_fd = socket.native_handle();
    // The descriptor is published before this test, and the destructor sets `stopping` before it
    // reads the descriptor. So either this thread sees the flag or the destructor sees the socket
    // to shut down.
    if (stopping) return;
    Session s(*this, std::move(socket));
    if (options.tls == SmtpSinkOptions::Tls::implicit) s.start_tls();
    s.write("220 sink.test ESMTP ready");
    SmtpMail mail;
    std::string auth_user;
    for (;;) {
      const std::string line = s.read_line();
      const bool over_tls = s.secure.has_value();
      record(line, over_tls);
      // Without a space find gives npos and the whole line is the verb, as for "QUIT".
      const std::string verb = upper(line.substr(0, line.find(' ')));
      if (verb == "EHLO" || verb == "HELO") {
        s.write("250-sink.test greets you");
        if (options.tls == SmtpSinkOptions::Tls::starttls && !over_tls) s.write("250-STARTTLS");
        if (!options.user.empty()) s.write("250-AUTH PLAIN LOGIN");
        // The space after the code marks the last line of the reply, the hyphen above a line with
        // more to come; an extension added after this one would be missed by the client.
        s.write("250 8BITMIME");
      } else if (verb == "STARTTLS" && options.tls == SmtpSinkOptions::Tls::starttls && !over_tls) {
        s.write("220 go ahead");
        s.start_tls();
      } else if (verb == "AUTH") {
        const std::string rest = line.size() > 5 ? line.substr(5) : "";
        const std::string mechanism = upper(rest.substr(0, rest.find(' ')));
        std::string user, password;
        if (mechanism == "PLAIN") {
          std::string blob = rest.find(' ') != std::string::npos ? rest.substr(rest.find(' ') + 1) : "";
          if (blob.empty()) {
            s.write("334 ");
            blob = s.read_line();
          }
          // The blob holds an authorization name, the user and the password, parted by NUL bytes.
          // "AGEAYg==" decodes to NUL a NUL b: the NULs are at 0 and 2, so user is "a" and
          // password "b". With fewer than two NULs both stay empty and the login fails.
          const std::string decoded = base64_decode(blob);
          const auto first = decoded.find('\0');
          const auto second = first == std::string::npos ? first : decoded.find('\0', first + 1);
          if (second != std::string::npos) {
            user = decoded.substr(first + 1, second - first - 1);
            password = decoded.substr(second + 1);
          }
        } else if (mechanism == "LOGIN") {
          std::string name = rest.find(' ') != std::string::npos ? rest.substr(rest.find(' ') + 1) : "";
          if (name.empty()) {
            s.write("334 " + base64_encode("Username:"));
            name = s.read_line();
          }
          user = base64_decode(name);
          s.write("334 " + base64_encode("Password:"));
          password = base64_decode(s.read_line());
        }
        // The first test keeps an empty configured account from matching empty credentials.
        if (!options.user.empty() && user == options.user && password == options.password) {
          auth_user = user;
          s.write("235 authenticated");
        } else {
          s.write("535 authentication failed");
        }
      } else if (verb == "MAIL") {
        if (options.tls == SmtpSinkOptions::Tls::starttls && !over_tls) {
          s.write("530 must issue STARTTLS first");
          continue;
        }
        mail = SmtpMail{};
        mail.from = angle_address(line);
        s.write("250 sender ok");
      } else if (verb == "RCPT") {
        const std::string to = angle_address(line);
        // A refused address stays out of the envelope but does not spoil the mail: DATA still
        // succeeds if another recipient was accepted.
        if (options.refused_recipients.contains(to)) {
          s.write("550 no such user here");
        } else {
          mail.recipients.push_back(to);
          s.write("250 recipient ok");
        }
      } else if (verb == "DATA") {
        if (mail.recipients.empty()) {
          s.write("554 no valid recipients");
          continue;
        }
        s.write("354 end with a dot");
        for (std::string data_line = s.read_line(); data_line != "."; data_line = s.read_line()) {
          // The loop compares with "." before this step, so a stuffed ".." does not end the
          // message and is stored as ".".
          if (data_line.starts_with(".")) data_line.erase(0, 1);
          mail.data += data_line + "\r\n";
        }
        mail.auth_user = auth_user;
        mail.over_tls = s.secure.has_value();
        {
          std::lock_guard lock(mu);
          // Stored before the 250 goes out, so a client that has read the answer will find its
          // message in mails().
          mails.push_back(mail);
        }
        s.write("250 queued");
      } else if (verb == "RSET" || verb == "NOOP") {
        s.write("250 ok");
      } else if (verb == "QUIT") {
        s.write("221 bye");
        return;
      } else {
        s.write("502 not implemented");
      }
    }
  }

  void run() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // After a wake-up during shutdown, continue leads back to the loop condition, which then
      // ends the thread.
      if (ec || stopping) continue;
      try {
        serve(std::move(socket));
      } catch (const std::exception&) {
        // The client went away or the handshake failed: next connection.
      }
      current_fd = -1;
    }
  }
};

SmtpSink::SmtpSink(SmtpSinkOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls != SmtpSinkOptions::Tls::none) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(impl_->options.identity.cert_pem));
    impl_->tls->use_private_key(asio::buffer(impl_->options.identity.key_pem), ssl::context::pem);
  }
  impl_->port = listen_on_loopback(impl_->acceptor);
  // Started last, since run uses the acceptor, options and TLS context at once.
  impl_->thread = std::thread([this] { impl_->run(); });
}

SmtpSink::~SmtpSink() {
  // The flag must come first: shutdown then unblocks a read in serve, and the wake-up unblocks
  // accept, and run checks the flag after either. The socket is only shut down here, not closed,
  // because the serving thread still owns it.
  impl_->stopping = true;
  if (const int fd = impl_->current_fd; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  wake_accept(impl_->port);
  impl_->thread.join();
}

int SmtpSink::port() const { return impl_->port; }

std::vector<SmtpCommand> SmtpSink::commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->commands;
}

std::vector<SmtpMail> SmtpSink::mails() const {
  std::lock_guard lock(impl_->mu);
  return impl_->mails;
}

std::vector<std::string> SmtpSink::lines() const {
  std::vector<std::string> out;
  for (const auto& c : commands()) out.push_back(c.line);
  return out;
}

PemFile::PemFile(const std::string& pem) {
  // A writable array, because mkstemp replaces the X characters in place with the unique name it
  // creates.
  char name[] = "/tmp/kestrune-ca-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::runtime_error("no temporary file");
  ::close(fd);
  path_ = name;
  // The temporary stream closes at the end of this statement, so the content is flushed when the
  // constructor returns.
  std::ofstream(path_) << pem;
}

PemFile::~PemFile() { std::remove(path_.c_str()); }

}  // namespace vornix::test
