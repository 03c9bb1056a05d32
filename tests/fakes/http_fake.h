// A recording HTTP(S) server on an ephemeral loopback port, in place of any
// outside service in tests. It answers the response scripted for a method and
// path (an unscripted one gets 404 "no scripted response") and records every
// request it received.
//
// Thread safety: scripting and reading the records may happen from any thread
// while the server answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct FakeResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain";
  Fields headers;                      // added to the answer (Location, ...)
  std::chrono::milliseconds delay{0};  // waited before answering
};

struct RecordedPart {
  std::string name, filename, content_type, content;
};

struct RecordedRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string path;    // without the query
  Fields query;        // decoded
  Fields headers;
  std::string body;                 // empty for a multipart body
  std::vector<RecordedPart> parts;  // the parts of a multipart body

  // First value by case-insensitive name; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // First value of a query parameter; "" when absent.
  std::string param(std::string_view name) const;
};

// A key and a self-signed certificate, in PEM.
struct TlsIdentity {
  std::string cert_pem;
  std::string key_pem;
};

// A fresh P-256 key and a certificate valid for a day whose subject
// alternative names are the given addresses and host names.
TlsIdentity make_self_signed(const std::vector<std::string>& ip_names = {"127.0.0.1"},
                             const std::vector<std::string>& dns_names = {});

class HttpFake {
 public:
  // Plain HTTP on 127.0.0.1.
  HttpFake();
  // HTTPS on 127.0.0.1 with this identity.
  explicit HttpFake(const TlsIdentity& tls);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  // Answers `response` to every later `method` (upper case) request of
  // `path`; HEAD falls back to the GET script.
  void on(const std::string& method, const std::string& path, FakeResponse response);

  int port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(const std::string& path = "") const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A loopback port that accepts no connection: a connect to it hangs until the
// client gives up (its queue of pending connections is kept full).
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

// A loopback port on which nothing listens (connections are refused).
int closed_port();

}  // namespace vornix::test
