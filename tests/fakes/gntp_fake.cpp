/*
 * Accepts one connection at a time on its own thread, reads a whole GNTP message from it, checks
 * the key hash, records the message and sends the answer. run() accepts and hands each socket to
 * serve(), which takes lines, header blocks and binary data through a Reader and then calls
 * key_matches(). The serving thread shares the message list with callers under a mutex, while two
 * atomics let the destructor interrupt a blocked read or accept. Input that breaks the parsing
 * throws, and run() then drops that connection without a record or an answer.
 */
#include "fakes/gntp_fake.h"
#include "fakes/loopback_listener.h"

#include <openssl/sha.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <mutex>
#include <thread>

namespace vornix::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string gntp_sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

std::string gntp_hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Decodes digit pairs, so an odd last digit is ignored. A pair that does not start with a hex
// digit makes std::stoi throw, which ends the connection in run().
std::string gntp_unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

std::string gntp_upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

struct GntpFake::Impl {
  std::string password;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::atomic<bool> stopping{false};
  // Socket being served, or -1 between connections; the destructor shuts it down to unblock a
  // read.
  std::atomic<int> current_fd{-1};
  mutable std::mutex mu;
  std::vector<GntpMessage> messages;
  int port = 0;

  // Buffered reads from one connection. Reading up to a delimiter can pull in bytes beyond it, and
  // these stay in `in`, so everything read from the socket has to go through the same Reader.
  struct Reader {
    explicit Reader(tcp::socket& s) : socket(s) {}
    tcp::socket& socket;
    asio::streambuf in;
    // One line up to CR LF; a lone LF is part of a value.
    std::string line() {
      const std::size_t n = asio::read_until(socket, in, "\r\n");
      std::string text = bytes(n);
      // The count from read_until includes the CR LF, which is cut off here.
      text.resize(text.size() - 2);
      return text;
    }
    // Reads headers up to the empty line and consumes that line too. Each is split at its first ":
    // ", so "A: b: c" gives "A" with "b: c"; a repeated name keeps the last value.
    std::map<std::string, std::string> block() {
      std::map<std::string, std::string> headers;
      for (std::string l = line(); !l.empty(); l = line()) {
        const auto colon = l.find(": ");
        if (colon != std::string::npos) headers[l.substr(0, colon)] = l.substr(colon + 2);
      }
      return headers;
    }
    std::string bytes(std::size_t n) {
      // Asks the socket just for what the buffer lacks: with 10 bytes wanted and 4 buffered, 6 are
      // read.
      if (in.size() < n) asio::read(socket, in, asio::transfer_exactly(n - in.size()));
      std::string out(n, '\0');
      std::istream stream(&in);
      stream.read(out.data(), static_cast<std::streamsize>(n));
      return out;
    }
  };

  // Expects "SHA256:<hash>.<salt>" in hex. The hash is SHA-256 applied twice to the password
  // followed by the decoded salt. Without a "SHA256:" field the message passes if the password is
  // empty.
  bool key_matches(const std::string& first_line) const {
    const auto at = first_line.find("SHA256:");
    if (at == std::string::npos) return password.empty();
    const std::string key = first_line.substr(at + 7);
    const auto dot = key.find('.');
    if (dot == std::string::npos) return false;
    const std::string salt = gntp_unhex(key.substr(dot + 1));
    return gntp_upper(key.substr(0, dot)) == gntp_hex(gntp_sha256(gntp_sha256(password + salt)));
  }

  void serve(tcp::socket socket) {
    current_fd = socket.native_handle();
    // The descriptor is published before this check, while the destructor sets `stopping` before
    // it reads the descriptor. So at least one side notices the other, and no read is left
    // blocking the join.
    if (stopping) return;
    Reader r(socket);
    GntpMessage m;
    m.first_line = r.line();
    const auto type_at = m.first_line.find(' ');
    // In "GNTP/1.0 NOTIFY NONE" the spaces are at 8 and 15, so 15 - 8 - 1 = 6 characters from
    // position 9 give "NOTIFY".
    m.type = m.first_line.substr(type_at + 1, m.first_line.find(' ', type_at + 1) - type_at - 1);
    m.headers = r.block();
    if (m.type == "REGISTER") {
      const int count = m.headers.contains("Notifications-Count") ? std::stoi(m.headers["Notifications-Count"]) : 0;
      for (int i = 0; i < count; ++i) m.notifications.push_back(r.block());
    }
    // Each resource reference in the first block's headers announces one binary section after the
    // blocks.
    int resources = 0;
    for (const auto& [name, value] : m.headers)
      if (value.starts_with("x-growl-resource://")) ++resources;
    for (int i = 0; i < resources; ++i) {
      auto head = r.block();
      const std::string data = r.bytes(std::stoul(head["Length"]));
      // Two line ends follow the data; both must be consumed before the next section's headers.
      r.line();
      r.line();
      m.resources[head["Identifier"]] = data;
    }
    m.key_ok = key_matches(m.first_line);
    {
      // Recorded before the answer is written, so a client that has its answer finds the message
      // in messages(). Refused messages are kept too, with key_ok false.
      std::lock_guard lock(mu);
      messages.push_back(m);
    }
    const std::string answer = m.key_ok ? "GNTP/1.0 -OK NONE\r\nResponse-Action: " + m.type + "\r\n\r\n"
                                        : "GNTP/1.0 -ERROR NONE\r\nResponse-Action: " + m.type +
                                              "\r\nError-Code: 400\r\nError-Description: NOT_AUTHORIZED\r\n\r\n";
    asio::write(socket, asio::buffer(answer));
  }

  void run() {
    while (!stopping) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      // A failed accept, or the connection made just to wake it, goes back to the loop condition,
      // which ends the loop once `stopping` is set.
      if (ec || stopping) continue;
      try {
        serve(std::move(socket));
      } catch (const std::exception&) {
      }
      current_fd = -1;
    }
  }
};

GntpFake::GntpFake(std::string password) : impl_(std::make_unique<Impl>()) {
  impl_->password = std::move(password);
  // The port must be bound and stored before the thread starts, since port() reads it without a
  // lock.
  impl_->port = listen_on_loopback(impl_->acceptor);
  impl_->thread = std::thread([this] { impl_->run(); });
}

GntpFake::~GntpFake() {
  // The order matters: set the flag, break off a read in progress, wake a waiting accept, then
  // join.
  impl_->stopping = true;
  if (const int fd = impl_->current_fd; fd >= 0) ::shutdown(fd, SHUT_RDWR);
  wake_accept(impl_->port);
  impl_->thread.join();
}

int GntpFake::port() const { return impl_->port; }

std::vector<GntpMessage> GntpFake::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}

}  // namespace vornix::test
