// A recording HTTP(S) server on an ephemeral loopback port, in place of any
// outside service in tests. It answers the route that matches a request's
// method, path and query (an unmatched one gets 404 "no scripted response")
// and records every request it received.
//
// Route paths are compared segment by segment with the request's raw path,
// each segment percent-decoded: "{}" stands for any one segment, and a slash
// inside a segment is written "%2F" ("/tv.epg/metadata/plex%3A%2F%2Fepisode%2F1").
//
// Thread safety: scripting and reading the records may happen from any thread
// while the server answers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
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
  bool drop = false;                   // after the delay, close the connection without answering
};

struct RecordedPart {
  std::string name, filename, content_type, content;
  bool has_filename = false;  // the part's head named a file (also filename="")
};

struct RecordedRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the request target as sent: raw path and query, nothing decoded
  std::string path;    // without the query, percent-decoded
  Fields query;        // decoded
  Fields headers;
  std::string body;                 // empty for a multipart body
  std::vector<RecordedPart> parts;  // the parts of a multipart body

  // First value by case-insensitive name; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // First value of a query parameter; "" when absent.
  std::string param(std::string_view name) const;
  // The "X-Plex-Token" header, else the query parameter of that name; "" when neither.
  std::string token() const;
};

// Builds the answer from the request (paging, answers per token, ...).
using FakeHandler = std::function<FakeResponse(const RecordedRequest&)>;

struct RouteOptions {
  Fields query;       // each name must be in the request's query with this value
  bool open = false;  // answered without a token when the fake requires one
};

// A fault laid over every answer whose path begins with `path_prefix` (all
// answers when empty): the answer comes `delay` late, and with `malformed`
// its body is cut short into text that is no XML or JSON at all.
struct FakeFault {
  std::string path_prefix;
  std::chrono::milliseconds delay{0};
  bool malformed = false;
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

  // Answers `response` (or what `handler` builds) to every later `method`
  // (upper case) request that matches `path` and the options' query; HEAD
  // falls back to the GET routes. A route with the same method, path and
  // query replaces the earlier one. Of several matching routes the one with
  // more query conditions wins, then the one with more literal segments,
  // then the later one.
  void on(const std::string& method, const std::string& path, FakeResponse response, RouteOptions options = {});
  void on(const std::string& method, const std::string& path, FakeHandler handler, RouteOptions options = {});

  // From now on every request must carry one of `tokens` as "X-Plex-Token"
  // (header or query), except on open routes; others get 401. An empty list
  // lifts the requirement.
  void require_token(std::vector<std::string> tokens);

  // Lays `fault` over the answers from now on (replacing an earlier one);
  // nothing lifts it.
  void set_fault(std::optional<FakeFault> fault);

  // The port and address clients use: the fake's own, or the listener's in
  // front of it once `advertise` was called.
  int port() const;
  // "http://127.0.0.1:<port>" (or https) followed by `path`.
  std::string url(const std::string& path = "") const;
  // A listener in front of this fake (TLS ending there) takes the clients.
  void advertise(int port, bool tls);
  // The port this fake itself listens on.
  int listening_port() const;

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Requests recorded for `method` whose path matches `path` (as for routes).
  std::size_t count(const std::string& method, const std::string& path) const;
  void clear_requests();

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
