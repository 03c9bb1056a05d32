// A recording SMTP server on an ephemeral loopback port, in place of a mail
// server in tests: plain, STARTTLS or implicit TLS, AUTH PLAIN and LOGIN
// against one account, and scripted refusals. It records every command line
// (and whether it came over TLS), and each accepted message with its
// envelope.
//
// Thread safety: reading the records may happen from any thread while the
// sink answers; the options are fixed at construction. One connection is
// served at a time.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/http_fake.h"

namespace vornix::test {

struct SmtpSinkOptions {
  enum class Tls { none, starttls, implicit } tls = Tls::none;
  TlsIdentity identity;  // the server's certificate for the TLS modes
  // The one account AUTH accepts; an empty user accepts no login.
  std::string user, password;
  std::set<std::string> refused_recipients;  // RCPT answered 550
};

struct SmtpCommand {
  std::string line;  // as received, without CR LF
  bool over_tls = false;
};

struct SmtpMail {
  std::string from;
  std::vector<std::string> recipients;
  std::string data;  // the message as sent, dots unstuffed, CR LF kept
  std::string auth_user;
  bool over_tls = false;
};

class SmtpSink {
 public:
  explicit SmtpSink(SmtpSinkOptions options = {});
  ~SmtpSink();
  SmtpSink(const SmtpSink&) = delete;
  SmtpSink& operator=(const SmtpSink&) = delete;

  int port() const;
  std::vector<SmtpCommand> commands() const;
  std::vector<SmtpMail> mails() const;
  // The command lines only, in order.
  std::vector<std::string> lines() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Writes `pem` to a file of the system's temporary folder (removed with the
// object), for a client's CA bundle.
class PemFile {
 public:
  explicit PemFile(const std::string& pem);
  ~PemFile();
  PemFile(const PemFile&) = delete;
  PemFile& operator=(const PemFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vornix::test
