/*
 * Runs an httplib server on a loopback port that sends every request to one function, which
 * records it, picks a scripted route, checks the token, applies any fault and answers. Scripting
 * calls and readers of the records share the routes, tokens, fault and records with the server's
 * threads under one mutex, which is released while a route's handler runs. Routes are matched on
 * the raw request target, and multipart bodies are split here rather than by httplib. The rest
 * makes throwaway certificates for the HTTPS variant and ports that either never answer or refuse
 * connections.
 */
#include "fakes/http_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vornix::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The server hides a multipart request's type under this name before its
// body is read (see start), so that the body arrives whole.
constexpr const char* kHiddenMultipartType = "X-Fake-Multipart-Content-Type";

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Strips one pair of surrounding quotes if both are there; backslash escapes inside are left as
// they are.
std::string unquote(std::string_view s) {
  s = trim_view(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// The ";"-separated parameters of a header value, quotes respected.
std::vector<std::pair<std::string, std::string>> header_params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  bool quoted = false;
  // Runs one step past the end so that the last item, which has no ";" after it, is emitted as
  // well. The value form-data; name="a;b" gives ("form-data", "") and ("name", "a;b").
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') quoted = !quoted;
    if (i < value.size() && (quoted || value[i] != ';')) continue;
    const std::string_view item = trim_view(value.substr(start, i - start));
    start = i + 1;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(std::string(item), "");
    else
      out.emplace_back(std::string(trim_view(item.substr(0, eq))), unquote(item.substr(eq + 1)));
  }
  return out;
}

// The parts of a multipart/form-data body, each noting whether its head
// named a file at all.
std::vector<RecordedPart> parse_multipart(std::string_view content_type, const std::string& body) {
  std::vector<RecordedPart> parts;
  std::string boundary;
  for (const auto& [k, v] : header_params(content_type))
    if (iequals(k, "boundary")) boundary = v;
  // Without a boundary nothing can be split, so the result is empty and no error is raised.
  if (boundary.empty()) return parts;
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    // Each round starts with `pos` on a delimiter. What follows it tells a further part (CR LF)
    // from the end of the body ("--").
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    if (body.compare(pos, 2, "\r\n") == 0) pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    // The line break before a delimiter belongs to the delimiter, so it is searched for together
    // with it and stays out of the content.
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    // A part with no delimiter after it is dropped; the parts before it are still returned.
    if (next == std::string::npos) break;
    RecordedPart part;
    std::string_view head(body.data() + pos, head_end - pos);
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      // The last header line has no CR LF within `head`, so the rest becomes empty and the loop
      // ends.
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = trim_view(line.substr(0, colon));
      const std::string_view value = trim_view(line.substr(colon + 1));
      if (iequals(name, "Content-Type")) part.content_type = std::string(value);
      if (!iequals(name, "Content-Disposition")) continue;
      for (const auto& [k, v] : header_params(value)) {
        if (iequals(k, "name")) part.name = v;
        if (iequals(k, "filename")) {
          part.filename = v;
          // Set apart from the name itself, so that filename="" can be told from no filename at
          // all.
          part.has_filename = true;
        }
      }
    }
    // The content starts after the 4 bytes of the blank line: with head_end at 50 and next at 60,
    // it is the 6 bytes from 54.
    part.content = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Skips the CR LF, leaving `pos` on the "--" that the next round expects.
    pos = next + 2;
  }
  return parts;
}

// Header lookups pass any_case as true, query lookups false. The first match wins, and an absent
// name looks the same as an empty value.
std::string first_of(const Fields& fields, std::string_view name, bool any_case) {
  for (const auto& [k, v] : fields)
    if (any_case ? iequals(k, name) : k == name) return v;
  return {};
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ExtDeleter {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;
using Cert = std::unique_ptr<X509, X509Deleter>;
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Ext = std::unique_ptr<X509_EXTENSION, ExtDeleter>;

// Turns a failed OpenSSL step into an exception; the owning pointers free what was built so far.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The bytes belong to the BIO, so they are copied out while it still exists.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Gives an empty pointer when the PEM cannot be parsed; the caller has to test for it. The BIO
// reads from `pem` directly, without a copy.
Cert read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// `plus_is_space` for query and form text; a path keeps its "+".
std::string percent_decode(std::string_view s, bool plus_is_space = true) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      // A "+" reaches this branch in query text; in a path it falls through and is kept.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      // Both digits were checked above, so std::stoi cannot throw here. An incomplete or non-hex
      // escape such as "%4" or "%zz" is kept literally.
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Keeps order and duplicates. "a=1&b&c=x%20y" gives ("a", "1"), ("b", ""), ("c", "x y"); splitting
// comes before decoding, so an encoded "&" or "=" stays inside its name or value.
Fields parse_query(std::string_view query) {
  Fields out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(percent_decode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// The decoded segments of a raw path ("/a/b%2Fc" gives "", "a", "b/c").
std::vector<std::string> path_segments(std::string_view raw) {
  std::vector<std::string> out;
  while (true) {
    auto slash = raw.find('/');
    // Decoded after the split, so that "%2F" does not start a new segment.
    out.push_back(percent_decode(raw.substr(0, slash), false));
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  return out;
}

// "{}" needs a segment that is not empty: "/a/{}" matches "/a/b" but not "/a/", whose last segment
// is "".
bool segments_match(const std::vector<std::string>& pattern, const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] == "{}" ? path[i].empty() : pattern[i] != path[i]) return false;
  return true;
}

std::string raw_path(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// Ends the server side of the connection from `remote_port` to `local_port`
// so that the client gets no answer at all; the server's own write then fails
// and it closes the socket it owns.
void shut_connection(int local_port, int remote_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      // Entries are named after descriptor numbers; anything else is skipped.
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t llen = sizeof(local), plen = sizeof(peer);
    // Fails for descriptors that are not sockets, such as open files, and the family test passes
    // over sockets that are not IPv4.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 || local.sin_family != AF_INET) continue;
    // A listening socket has no peer, so it is skipped here and keeps accepting.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    // The client's end may be in this same process, but there the two ports are swapped, so just
    // the server's end matches.
    if (ntohs(local.sin_port) == local_port && ntohs(peer.sin_port) == remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

std::string RecordedRequest::header(std::string_view name) const { return first_of(headers, name, true); }
bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}
std::string RecordedRequest::param(std::string_view name) const { return first_of(query, name, false); }
std::string RecordedRequest::token() const {
  // An empty header counts as absent, so the query parameter is then used.
  auto value = header("X-Plex-Token");
  return value.empty() ? param("X-Plex-Token") : value;
}

// Any failure that goes through check() throws std::runtime_error, so no half-built identity is
// returned.
TlsIdentity make_self_signed(const std::vector<std::string>& ip_names, const std::vector<std::string>& dns_names) {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The field counts from zero, so 2 means X.509 version 3, which extensions need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from an hour ago until 24 hours from now, both relative to the current time.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kestrune test"), -1, -1,
                             0);
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(cert.get(), name);

  std::string san;
  for (const auto& ip : ip_names) san += (san.empty() ? "IP:" : ",IP:") + ip;
  for (const auto& dns : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  if (!san.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str()));
    check(ext != nullptr, "alternative names");
    // OpenSSL adds a copy, so `ext` still frees its own object.
    X509_add_ext(cert.get(), ext.get(), -1);
  }
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's size, or 0 on failure.
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  TlsIdentity out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(cert_bio.get(), cert.get()) == 1, "certificate PEM");
  out.cert_pem = bio_text(cert_bio.get());
  Bio key_bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted, so read_key() can load it without
  // one.
  check(PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  out.key_pem = bio_text(key_bio.get());
  return out;
}

// `mu` guards the members declared after it. The server, thread, tls and port are set up while the
// fake is being constructed and are read without it elsewhere.
struct HttpFake::Impl {
  struct Route {
    std::string method;
    std::string path;
    std::vector<std::string> segments;
    RouteOptions options;
    FakeHandler handler;
    // Number of segments other than "{}", used to rank routes that match the same request.
    std::size_t literals = 0;
  };

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  bool tls = false;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopping_cv;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<std::string> tokens;
  std::vector<RecordedRequest> records;
  int advertised_port = 0;
  bool advertised_tls = false;
  std::optional<FakeFault> fault;

  // Each wanted pair must occur exactly, name and value; further parameters in the request do not
  // matter. With no conditions every request matches.
  static bool query_matches(const RouteOptions& options, const RecordedRequest& rec) {
    return std::all_of(options.query.begin(), options.query.end(), [&](const auto& want) {
      return std::any_of(rec.query.begin(), rec.query.end(), [&](const auto& got) { return got == want; });
    });
  }

  // The best route for `method`, or nullptr. Caller holds `mu`.
  const Route* find(const std::string& method, const std::vector<std::string>& segments,
                    const RecordedRequest& rec) const {
    const Route* best = nullptr;
    for (const auto& route : routes) {
      if (route.method != method || !segments_match(route.segments, segments) || !query_matches(route.options, rec))
        continue;
      // For "/a/b", the route "/a/b" has 3 literals (the empty first segment counts) and beats
      // "/a/{}" with 2. The ">=" lets the later of two equal routes win.
      if (best == nullptr || route.options.query.size() > best->options.query.size() ||
          (route.options.query.size() == best->options.query.size() && route.literals >= best->literals))
        best = &route;
    }
    return best;
  }

  void add(const std::string& method, const std::string& path, FakeHandler handler, RouteOptions options) {
    Route route{method, path, path_segments(path), std::move(options), std::move(handler), 0};
    route.literals = static_cast<std::size_t>(
        std::count_if(route.segments.begin(), route.segments.end(), [](const auto& s) { return s != "{}"; }));
    std::lock_guard g(mu);
    auto same = std::find_if(routes.begin(), routes.end(), [&](const Route& r) {
      return r.method == route.method && r.path == route.path && r.options.query == route.options.query;
    });
    // Erased and appended rather than overwritten in place, so a replaced route also counts as the
    // latest when ranks are equal.
    if (same != routes.end()) routes.erase(same);
    routes.push_back(std::move(route));
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    // From the target itself: the server also files form fields under params.
    if (auto q = req.target.find('?'); q != std::string::npos) rec.query = parse_query(req.target.substr(q + 1));
    const bool multipart = req.has_header(kHiddenMultipartType);
    for (const auto& [k, v] : req.headers) {
      // The helper header is kept out of the record, and the next statement puts the original
      // multipart type back, so a test sees the headers as the client sent them.
      if (iequals(k, kHiddenMultipartType)) continue;
      rec.headers.emplace_back(
          k, multipart && iequals(k, "Content-Type") ? req.get_header_value(kHiddenMultipartType) : v);
    }
    if (multipart)
      rec.parts = parse_multipart(req.get_header_value(kHiddenMultipartType), req.body);
    else
      rec.body = req.body;
    // Taken from the raw target, not from req.path: once that is decoded, a "%2F" could not be
    // told from a separator.
    const auto segments = path_segments(raw_path(req.target));

    // Copied under the lock but called after it is released. A handler may therefore use the fake
    // itself, for instance requests(), without deadlocking on `mu`, and a route replaced meanwhile
    // does not affect it.
    FakeHandler handler;
    bool authorised = true;
    {
      std::lock_guard g(mu);
      // Recorded before any decision, so requests that end in 401, 404 or a dropped connection are
      // counted as well.
      records.push_back(rec);
      const Route* route = find(req.method, segments, rec);
      // An explicit HEAD route wins; the GET routes are tried after it.
      if (route == nullptr && req.method == "HEAD") route = find("GET", segments, rec);
      // While tokens are required, a request that matches no route needs one too, so without it
      // the answer is 401 rather than 404.
      if (!tokens.empty() && (route == nullptr || !route->options.open))
        authorised = std::find(tokens.begin(), tokens.end(), rec.token()) != tokens.end();
      if (route != nullptr) handler = route->handler;
    }
    FakeResponse script{404, "no scripted response", "text/plain", {}, {}};
    if (!authorised)
      script = {401,
                "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>",
                "text/html",
                {},
                {}};
    else if (handler)
      script = handler(rec);
    {
      std::lock_guard g(mu);
      // A 401 is left alone, but the 404 for an unmatched path is affected. The prefix is compared
      // with the decoded path, and an empty prefix matches every one.
      if (authorised && fault && rec.path.rfind(fault->path_prefix, 0) == 0) {
        // Added to the route's own delay: 200 ms in the script and 300 ms in the fault make 500
        // ms.
        script.delay += fault->delay;
        if (fault->malformed) script.body = "<MediaContainer size=\"1\"><Video ratingKey=";
      }
    }

    if (script.delay.count() > 0) {
      // Real time: the fake stands for a slow remote host, which the test
      // clock does not move. Shutting down cuts the wait short.
      std::unique_lock lock(mu);
      // The wait releases `mu`, so other requests and scripting calls go on meanwhile. The
      // predicate also covers a stop that was signalled before the wait began.
      stopping_cv.wait_for(lock, script.delay, [&] { return stopping; });
    }
    if (script.drop) {
      shut_connection(port, req.remote_port);
      // The connection is already shut, so this status does not reach the client.
      res.status = 500;
      return;
    }
    res.status = script.status;
    for (const auto& [k, v] : script.headers) res.set_header(k, v);
    res.set_content(script.body, script.content_type);
  }

  void start() {
    // A dropped connection makes the server's own write fail; that must not
    // end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    // httplib splits a multipart body itself and loses whether a part's head
    // named a file (no file name and filename="" look alike). Before the body
    // is read, such a request's type is moved aside, so the body arrives whole
    // and handle() splits it. The request is the server's own, not const.
    server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
      if (req.is_multipart_form_data()) {
        auto& request = const_cast<httplib::Request&>(req);
        const std::string type = request.get_header_value("Content-Type");
        request.headers.erase("Content-Type");
        request.headers.emplace("Content-Type", "application/octet-stream");
        request.headers.emplace(kHiddenMultipartType, type);
      }
      // Lets httplib go on to read the body and call the matching handler.
      return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // The pattern accepts every path, leaving route matching to handle(). httplib also sends HEAD
    // requests to the Get handlers.
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Patch(".*", handler);
    server->Delete(".*", handler);
    server->Options(".*", handler);
    // Bound before the thread starts, so the port is known when the constructor returns and a bind
    // failure is thrown to the caller.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("HttpFake: cannot bind a loopback port");
    thread = std::thread([this] { server->listen_after_bind(); });
    // Waits for the listening loop, for about 5 seconds at least before giving up, so that a
    // stop() soon after construction meets a running server.
    for (int i = 0; i < 5000 && !server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~Impl() {
    {
      std::lock_guard g(mu);
      // Set under `mu` so that a handler about to wait cannot miss it. Delayed answers must be
      // woken before the join, which would otherwise last as long as their delays.
      stopping = true;
    }
    stopping_cv.notify_all();
    if (server) server->stop();
    // If start() threw before creating the thread, there is nothing to join.
    if (thread.joinable()) thread.join();
  }
};

HttpFake::HttpFake() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  impl_->start();
}

HttpFake::HttpFake(const TlsIdentity& tls) : impl_(std::make_unique<Impl>()) {
  Cert cert = read_cert(tls.cert_pem);
  Key key = read_key(tls.key_pem);
  // Both readers give null for bad PEM, and this must be caught before the raw pointers go to the
  // server.
  if (!cert || !key) throw std::runtime_error("HttpFake: unreadable certificate or key");
  // The server takes its own references to the certificate and key.
  auto server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!server->is_valid()) throw std::runtime_error("HttpFake: TLS set-up failed");
  impl_->server = std::move(server);
  impl_->tls = true;
  impl_->start();
}

HttpFake::~HttpFake() = default;

void HttpFake::on(const std::string& method, const std::string& path, FakeResponse response, RouteOptions options) {
  // Wraps the fixed response in a handler that returns a copy each time, so a fault applied to one
  // answer does not alter the script.
  impl_->add(
      method, path, [response = std::move(response)](const RecordedRequest&) { return response; }, std::move(options));
}

void HttpFake::on(const std::string& method, const std::string& path, FakeHandler handler, RouteOptions options) {
  impl_->add(method, path, std::move(handler), std::move(options));
}

void HttpFake::require_token(std::vector<std::string> tokens) {
  std::lock_guard g(impl_->mu);
  impl_->tokens = std::move(tokens);
}

void HttpFake::set_fault(std::optional<FakeFault> fault) {
  std::lock_guard g(impl_->mu);
  impl_->fault = std::move(fault);
}

int HttpFake::port() const {
  std::lock_guard g(impl_->mu);
  return impl_->advertised_port > 0 ? impl_->advertised_port : impl_->port;
}

std::string HttpFake::url(const std::string& path) const {
  bool tls = false;
  {
    // The lock must end with this block: port() below takes the same mutex, which is not
    // recursive.
    std::lock_guard g(impl_->mu);
    tls = impl_->advertised_port > 0 ? impl_->advertised_tls : impl_->tls;
  }
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

void HttpFake::advertise(int port, bool tls) {
  std::lock_guard g(impl_->mu);
  impl_->advertised_port = port;
  impl_->advertised_tls = tls;
}

// Needs no lock, because the port does not change after construction.
int HttpFake::listening_port() const { return impl_->port; }

std::vector<RecordedRequest> HttpFake::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->records;
}

std::size_t HttpFake::request_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->records.size();
}

// The query is ignored and the method must be equal, so a HEAD request served by a GET route is
// not counted under "GET".
std::size_t HttpFake::count(const std::string& method, const std::string& path) const {
  const auto pattern = path_segments(path);
  std::lock_guard g(impl_->mu);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(), [&](const auto& rec) {
    return rec.method == method && segments_match(pattern, path_segments(raw_path(rec.target)));
  }));
}

void HttpFake::clear_requests() {
  std::lock_guard g(impl_->mu);
  impl_->records.clear();
}

namespace {
// Returns a bound socket that is not yet listening and fills `addr` with its address. The caller
// owns the descriptor.
int loopback_socket(sockaddr_in& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the system for a free one; getsockname() below writes the chosen number back into
  // `addr`.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind() on loopback failed");
  }
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return fd;
}
}  // namespace

SilentPort::SilentPort() {
  sockaddr_in addr{};
  listener_ = loopback_socket(addr);
  port_ = ntohs(addr.sin_port);
  // Nothing accepts; once the smallest queue is full, new connects get no
  // answer at all.
  ::listen(listener_, 0);
  // These connects fill the pending queue. They are non-blocking because one that meets a full
  // queue would otherwise hang the constructor.
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // Kept open until destruction, since the pending connections are what keeps the queue full.
    // The result of the connect does not matter.
    fillers_.push_back(fd);
  }
}

SilentPort::~SilentPort() {
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

// Binding finds a free port, and closing the socket without listen() leaves nothing there to
// accept.
int closed_port() {
  sockaddr_in addr{};
  int fd = loopback_socket(addr);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vornix::test
