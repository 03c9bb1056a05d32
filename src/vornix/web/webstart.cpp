// The only translation unit that includes the HTTP framework. One
// catch-all handler per method turns the framework's request into ours,
// runs the steps of the request (webstart.h) and writes our answer back.
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "vornix/web/webserve.h"
#include "vornix/web/websession.h"
#include "vornix/web/webstart.h"
#include "vornix/web/webstatic.h"

namespace vornix::webstart {

namespace fs = std::filesystem;
using web::Response;

namespace {

constexpr std::size_t kMaxBody = 1073741824;                // 1 GiB
constexpr std::size_t kMaxFormInMemory = 64 * 1024 * 1024;  // URL-encoded bodies and multipart text fields
constexpr std::size_t kMaxGzipFile = 8 * 1024 * 1024;       // larger static files go out as they are
constexpr time_t kSocketTimeout = 60;
constexpr time_t kKeepAliveTimeout = 2;
// Names under which the pre-routing step hides two request headers from the
// framework: it would parse multipart bodies itself (in memory) and
// compress only some of the types we compress.
constexpr const char* kHiddenContentType = "X-Kestrune-Content-Type";
constexpr const char* kHiddenAcceptEncoding = "X-Kestrune-Accept-Encoding";

// Worker threads with names in the log, one job (one connection) at a time.
class WorkerPool final : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      workers_.push_back(threads::start(fmt::format("WebServer-{}", i + 1), [this] { run(); }));
  }
  ~WorkerPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard g(mu_);
      jobs_.push_back(std::move(fn));
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard g(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      try {
        job();
      } catch (const std::exception& e) {
        logger::exception("Uncaught exception: {}", e.what());
      } catch (...) {
        logger::exception("Uncaught exception in a web worker");
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

// The framework keeps its listening socket to itself; a longer backlog than
// its own keeps bursts of new clients from being dropped.
template <class Base>
class Engine final : public Base {
 public:
  using Base::Base;
  void widen_backlog() {
    const auto sock = this->svr_sock_.load();
    if (sock != INVALID_SOCKET) ::listen(sock, SOMAXCONN);
  }
};
using PlainEngine = Engine<httplib::Server>;
using TlsEngine = Engine<httplib::SSLServer>;

// Everything one running server needs, fixed at its start.
struct Running {
  std::unique_ptr<httplib::Server> server;
  std::function<void()> widen_backlog;
  std::thread thread;
  Options options;
  std::string http_root = "/";
  bool https = false;
  bool basic_auth = false;
  std::string cookie_name;
  std::string x_frame_options;
  int port = 0;
  web::DispatchHooks hooks;
  const web::RouteTable* routes = nullptr;
};

std::mutex g_mu;
std::unique_ptr<Running> g_running;
std::atomic<int> g_port{0};
const web::RouteTable* g_routes = nullptr;
web::Check g_check_auth, g_check_csrf;
std::function<void(const std::string&)> g_alert;

web::SessionStore& sessions() {
  static web::SessionStore store;
  return store;
}

bool under(std::string_view first, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (first == n) return true;
  return false;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    auto part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

std::string base_type(std::string_view content_type) {
  std::string t(content_type.substr(0, content_type.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

bool compressible(std::string_view content_type) {
  const auto t = base_type(content_type);
  return t == "text/html" || t == "text/plain" || t == "text/css" || t == "text/javascript" ||
         t == "application/json" || t == "application/javascript";
}

bool accepts_gzip(const httplib::Request& req) {
  const auto value = req.get_header_value(kHiddenAcceptEncoding);
  for (const auto& part : helpers::split_strip(Json(value))) {
    const auto token = base_type(part);
    if (token == "gzip" && part.find("q=0") == std::string::npos) return true;
  }
  return false;
}

std::optional<std::string> gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Tells the framework to close the connection after this answer (a body
// that was not read must not be taken for the next request).
void close_after(const httplib::Request& req) {
  // The framework's request object is a local of its own, not const.
  auto& r = const_cast<httplib::Request&>(req);
  r.headers.erase("Connection");
  r.headers.emplace("Connection", "close");
}

bool has_body(const httplib::Request& req) {
  return req.get_header_value<std::uint64_t>("Content-Length") > 0 ||
         req.get_header_value("Transfer-Encoding") == "chunked";
}

// Removes the request's uploaded files when it ends.
struct UploadCleanup {
  std::vector<web::UploadedFile>* files = nullptr;
  ~UploadCleanup() {
    if (!files) return;
    for (const auto& f : *files) {
      std::error_code ec;
      fs::remove(f.path, ec);
    }
  }
};

// Client address, scheme and base URL as the proxy headers tell them.
void apply_proxy(const httplib::Request& req, web::RequestContext& ctx) {
  std::string host;
  for (const char* name : {"X-Forwarded-Host", "X-Host", "Origin", "Host"}) {
    host = req.get_header_value(name);
    if (!host.empty()) break;
  }
  // Each header may list several values; the first is the client's.
  const auto first_of = [](const std::string& value) {
    const auto parts = helpers::split_strip(Json(value));
    return parts.empty() ? std::string() : parts.front();
  };
  if (const auto proto = first_of(req.get_header_value("X-Forwarded-Proto")); !proto.empty()) ctx.scheme = proto;
  host = first_of(host);
  if (!host.empty()) ctx.base_url = host.find("://") == std::string::npos ? ctx.scheme + "://" + host : host;
  if (const auto client = first_of(req.get_header_value("X-Forwarded-For")); !client.empty())
    ctx.client_address = client;
}

bool basic_auth_ok(const Running& run, const httplib::Request& req) {
  const auto header = req.get_header_value("Authorization");
  if (header.size() < 6 || !std::equal(header.begin(), header.begin() + 6, "Basic ", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      }))
    return false;
  std::string encoded = header.substr(6);
  while (!encoded.empty() && encoded.front() == ' ') encoded.erase(0, 1);
  std::string decoded(encoded.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return false;
  decoded.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = encoded.rbegin(); it != encoded.rend() && *it == '='; ++it)
    if (!decoded.empty()) decoded.pop_back();
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  const std::string user = decoded.substr(0, colon);
  const std::string password = decoded.substr(colon + 1);
  const bool password_ok = hashing::check_hash(password, run.options.http_password);
  return password_ok && user == run.options.http_username;
}

// Reads the request body into `request` (form values, uploaded files).
// Answers an error page when the body is refused.
std::optional<Response> read_body(const httplib::Request& req, const httplib::ContentReader& reader,
                                  web::Request& request) {
  const std::string content_type = req.has_header(kHiddenContentType) ? req.get_header_value(kHiddenContentType)
                                                                      : req.get_header_value("Content-Type");
  if (auto boundary = web::form::multipart_boundary(content_type)) {
    std::error_code ec;
    web::form::MultipartParser parser(*boundary, fs::temp_directory_path(ec).string(), kMaxFormInMemory);
    const bool read = reader([&](const char* data, std::size_t n) { return parser.feed(data, n); });
    // Files written so far belong to the request whatever happens next.
    request.files = std::move(parser.files);
    if (!read || !parser.complete()) {
      close_after(req);
      return web::error_page(400, parser.error().empty() ? "Malformed multipart body." : parser.error());
    }
    for (auto& [k, v] : parser.params.items()) {
      if (v.is_array()) {
        for (auto& item : v) web::form::add_param(request.params, k, item.get<std::string>());
      } else {
        web::form::add_param(request.params, k, v.get<std::string>());
      }
    }
    return std::nullopt;
  }
  const bool is_form = base_type(content_type) == "application/x-www-form-urlencoded";
  std::string body;
  bool too_large = false;
  const bool read = reader([&](const char* data, std::size_t n) {
    if (!is_form) return true;  // other bodies are read and dropped
    if (body.size() + n > kMaxFormInMemory) {
      too_large = true;
      return false;
    }
    body.append(data, n);
    return true;
  });
  if (too_large) {
    close_after(req);
    return web::error_page(413, "The form is too large.");
  }
  if (!read) {
    close_after(req);
    return web::error_page(400, "The request body could not be read.");
  }
  if (is_form && !web::form::parse_urlencoded(body, request.params))
    return web::error_page(400, "The form is not valid UTF-8.");
  return std::nullopt;
}

void add_security_headers(const Running& run, httplib::Response& res) {
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", run.x_frame_options);
  if (!res.has_header("Referrer-Policy")) res.set_header("Referrer-Policy", "strict-origin-when-cross-origin");
}

void static_cache_headers(Response& out) {
  out.headers.emplace_back("Cache-Control", fmt::format("max-age={}", web::kStaticMaxAge));
  out.headers.emplace_back("Expires", web::http_date(clock::timestamp() + web::kStaticMaxAge));
}

// Writes our answer into the framework's, with gzip when asked.
void write_answer(const Running& run, const httplib::Request& req, Response out, httplib::Response& res) {
  res.status = out.status;
  for (const auto& [k, v] : out.headers) res.headers.emplace(k, v);
  add_security_headers(run, res);
  const bool gzip_ok = compressible(out.content_type) && accepts_gzip(req);
  if (!out.file.empty()) {
    std::error_code ec;
    const auto size = fs::file_size(out.file, ec);
    if (ec) {
      auto err = web::error_page(404, "The path '" + req.path + "' was not found.");
      res.status = err.status;
      res.set_content(err.body, err.content_type);
      return;
    }
    if (gzip_ok && size <= kMaxGzipFile) {
      std::ifstream in(out.file, std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto z = gzip(data)) {
        res.set_header("Content-Encoding", "gzip");
        res.set_header("Vary", "Accept-Encoding");
        res.set_content(*z, out.content_type);
        return;
      }
    }
    auto file = std::make_shared<std::ifstream>(out.file, std::ios::binary);
    res.set_content_provider(static_cast<std::size_t>(size), out.content_type,
                             [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               char buf[64 * 1024];
                               file->seekg(static_cast<std::streamoff>(offset));
                               const auto want = std::min(length, sizeof buf);
                               file->read(buf, static_cast<std::streamsize>(want));
                               const auto got = file->gcount();
                               if (got <= 0) return false;
                               return sink.write(buf, static_cast<std::size_t>(got));
                             });
    return;
  }
  if (gzip_ok && !out.body.empty()) {
    if (auto z = gzip(out.body)) {
      res.set_header("Content-Encoding", "gzip");
      res.set_header("Vary", "Accept-Encoding");
      out.body = std::move(*z);
    }
  }
  res.set_content(out.body, out.content_type.empty() ? "text/html;charset=utf-8" : out.content_type);
}

Response handle(const Running& run, const httplib::Request& req, const httplib::ContentReader* reader,
                web::RequestContext& ctx, std::optional<web::RequestSession>& session, UploadCleanup& cleanup,
                web::Request& request) {
  const std::string& path = req.path;
  if (path.find('\0') != std::string::npos || !web::form::valid_utf8(path))
    return web::error_page(400, "Malformed path.");

  // HTTP/1.1 requires a Host header; a header line without a colon (which
  // the framework skips) that was meant to be it ends here too.
  if (req.version == "HTTP/1.1" && !req.has_header("Host")) return web::error_page(400, "Missing Host header.");

  request.method = req.method;
  request.version = req.version;
  request.headers.assign(req.headers.begin(), req.headers.end());
  const auto q = req.target.find('?');
  if (q != std::string::npos) request.query = req.target.substr(q + 1);
  if (!web::form::parse_urlencoded(request.query, request.params))
    return web::error_page(400, "The query string is not valid UTF-8.");

  // Below the web root, or the redirecting tree at "/".
  if (run.http_root != "/") {
    if (!path.starts_with(run.http_root)) {
      if (path + "/" == run.http_root) return web::redirect(request, run.http_root);
      request.path = path.size() > 1 ? path.substr(1) : "";
      request.segments = split_path(request.path);
      if (auto r = web::base_redirect(request, run.http_root)) return *r;
      return web::error_page(404, "The path '" + path + "' was not found.");
    }
    request.path = path.substr(run.http_root.size());
  } else {
    request.path = path.substr(1);
  }
  request.segments = split_path(request.path);
  const std::string first = request.segments.empty() ? "" : request.segments.front();

  // Static folders: no session, no login check.
  if (web::is_static_path(first)) {
    if (req.method != "GET" && req.method != "HEAD") {
      auto out = web::error_page(405, "Specified method is invalid for this resource.");
      out.headers.emplace_back("Allow", "GET, HEAD");
      return out;
    }
    auto file = web::resolve_static(PROG_DIR, request.segments);
    if (!file) return web::error_page(404, "The path '" + path + "' was not found.");
    Response out;
    out.file = file->path;
    out.content_type = file->content_type;
    static_cache_headers(out);
    return out;
  }

  if (run.options.http_proxy) apply_proxy(req, ctx);

  if (run.basic_auth && !under(first, {"api", "status", "newsletter", "image"}) && !basic_auth_ok(run, req)) {
    auto out = web::error_page(401, "You are not authorized to access that resource");
    out.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Kestrune web server\"");
    return out;
  }

  if (first != "api") {
    std::string cookie_id;
    for (const auto& part : helpers::split_string(req.get_header_value("Cookie"), ";")) {
      const auto eq = part.find('=');
      if (eq != std::string::npos && part.substr(0, eq) == run.cookie_name) cookie_id = part.substr(eq + 1);
    }
    session.emplace(sessions(), cookie_id);
    ctx.session = &*session;
  }

  if (reader) {
    cleanup.files = &request.files;
    if (auto refused = read_body(req, *reader, request)) return *refused;
  }

  Response out = web::dispatch(*run.routes, request, run.hooks);
  // The API answers its own preflight (OPTIONS), with or without the origin.
  if (first == "api" && request.method != "OPTIONS") {
    const auto origin = req.get_header_value("Origin");
    if (!origin.empty()) {
      out.headers.emplace_back("Access-Control-Allow-Origin", origin);
      out.headers.emplace_back("Vary", "Origin");
    }
  }
  return out;
}

void serve(const Running& run, const httplib::Request& req, httplib::Response& res,
           const httplib::ContentReader* reader) {
  web::RequestContext ctx;
  ctx.client_address = req.remote_addr;
  ctx.scheme = run.https ? "https" : "http";
  ctx.base_url = ctx.scheme + "://" + req.get_header_value("Host");
  web::RequestScope scope(ctx);
  std::optional<web::RequestSession> session;
  web::Request request;
  UploadCleanup cleanup;
  Response out;
  try {
    out = handle(run, req, reader, ctx, session, cleanup, request);
  } catch (const std::exception& e) {
    logger::exception("Error while serving '{}': {}", req.path, e.what());
    out = web::error_page(500, "The server encountered an unexpected condition.");
  }
  if (reader && !cleanup.files && has_body(req)) close_after(req);
  if (session && session->new_id())
    out.headers.emplace_back("Set-Cookie",
                             web::session_cookie(run.cookie_name, *session->new_id(), run.https, run.http_root));
  write_answer(run, req, std::move(out), res);
}

const char* tls_version_name(int version) {
  switch (version) {
    case TLS1_VERSION:
      return "TLSv1";
    case TLS1_1_VERSION:
      return "TLSv1_1";
    case TLS1_3_VERSION:
      return "TLSv1_3";
    default:
      return "TLSv1_2";
  }
}

// The TLS context: minimum version, certificate, chain sent to clients, key.
bool setup_tls(SSL_CTX& ctx, const Options& o, std::string& error) {
  const int version = min_tls_version(o.https_min_tls_version);
  SSL_CTX_set_min_proto_version(&ctx, version);
  logger::debug("Kestrune WebStart :: Minimum TLS version set to {}.", tls_version_name(version));
  if (SSL_CTX_use_certificate_chain_file(&ctx, o.https_cert.c_str()) != 1) {
    error = "the certificate " + o.https_cert + " cannot be loaded";
    return false;
  }
  if (!o.https_cert_chain.empty()) {
    BIO* bio = BIO_new_file(o.https_cert_chain.c_str(), "r");
    if (!bio) {
      error = "the certificate chain " + o.https_cert_chain + " cannot be read";
      return false;
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // add0 takes ownership on success.
      if (SSL_CTX_add0_chain_cert(&ctx, cert) != 1) {
        X509_free(cert);
        break;
      }
      ++added;
    }
    BIO_free(bio);
    ERR_clear_error();
    if (added == 0) {
      error = "the certificate chain " + o.https_cert_chain + " holds no certificate";
      return false;
    }
  }
  if (SSL_CTX_use_PrivateKey_file(&ctx, o.https_key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(&ctx) != 1) {
    error = "the key " + o.https_key + " cannot be loaded or does not match the certificate";
    return false;
  }
  return true;
}

std::string join_auth_items(const Options& o) {
  std::vector<std::string> items{fmt::format("Kestrune admin (username is '{}')", o.http_username)};
  if (CONFIG && CONFIG->get_bool("HTTP_PLEX_ADMIN")) items.emplace_back("Plex admin");
  return fmt::format("{}", fmt::join(items, " and "));
}

}  // namespace

std::string web_root(std::string_view setting) {
  while (!setting.empty() && setting.front() == '/') setting.remove_prefix(1);
  while (!setting.empty() && setting.back() == '/') setting.remove_suffix(1);
  return setting.empty() ? "/" : "/" + std::string(setting) + "/";
}

Options options_from_settings() {
  Options o;
  o.http_port = HTTP_PORT.load() > 0 ? HTTP_PORT.load() : static_cast<int>(CONFIG->get_int("HTTP_PORT"));
  o.http_host = CONFIG->get_str("HTTP_HOST");
  o.http_root = CONFIG->get_str("HTTP_ROOT");
  o.http_environment = CONFIG->get_str("HTTP_ENVIRONMENT");
  o.http_proxy = CONFIG->get_bool("HTTP_PROXY");
  o.enable_https = CONFIG->get_bool("ENABLE_HTTPS");
  o.https_cert = CONFIG->get_str("HTTPS_CERT");
  o.https_cert_chain = CONFIG->get_str("HTTPS_CERT_CHAIN");
  o.https_key = CONFIG->get_str("HTTPS_KEY");
  o.https_min_tls_version = CONFIG->get_str("HTTPS_MIN_TLS_VERSION");
  o.http_username = CONFIG->get_str("HTTP_USERNAME");
  o.http_password = CONFIG->get_str("HTTP_PASSWORD");
  o.http_basic_auth = CONFIG->get_bool("HTTP_BASIC_AUTH");
  return o;
}

void start() {
  logger::info("Kestrune WebStart :: Initializing Kestrune web server...");
  initialize(options_from_settings());
}

void initialize(Options options) {
  if (auto error = try_initialize(std::move(options))) {
    logger::error("Kestrune WebStart :: Failed to start Kestrune: {}", *error);
    if (g_alert) g_alert("Failed to start Kestrune: " + *error);
    // Other threads (the start-up refresh, the scheduler) are running and
    // use process-wide objects: std::exit would destroy those under them.
    // End at once, as any failed start does, leaving no pid file behind.
    if (CREATEPID) {
      std::error_code ec;
      fs::remove(PIDFILE, ec);
    }
    logger::shutdown();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }
}

std::optional<std::string> try_initialize(Options o) {
  if (running()) return "a web server is already running";
  auto run = std::make_unique<Running>();

  // HTTPS decision.
  bool https = false;
  if (o.enable_https) {
    std::error_code ec;
    const bool both = fs::exists(o.https_cert, ec) && fs::exists(o.https_key, ec);
    const bool create = !CONFIG || CONFIG->get_bool("HTTPS_CREATE_CERT");
    if (create && !both && !create_https_certificates(o.https_cert, o.https_key))
      logger::warning("Kestrune WebStart :: Unable to create certificate and key. Disabling HTTPS");
    if (fs::exists(o.https_cert, ec) && fs::exists(o.https_key, ec))
      https = true;
    else
      logger::warning("Kestrune WebStart :: Disabled HTTPS because of missing certificate and key.");
  }
  if (https) {
    std::string error;
    auto tls = std::make_unique<TlsEngine>([&](SSL_CTX& ctx) { return setup_tls(ctx, o, error); });
    if (tls->is_valid()) {
      auto* engine = tls.get();
      run->widen_backlog = [engine] { engine->widen_backlog(); };
      run->server = std::move(tls);
    } else {
      logger::error("Kestrune WebStart :: Unable to use HTTPS: {}. Serving plain HTTP instead.", error);
      https = false;
    }
  }
  if (!run->server) {
    auto plain = std::make_unique<PlainEngine>();
    auto* engine = plain.get();
    run->widen_backlog = [engine] { engine->widen_backlog(); };
    run->server = std::move(plain);
  }
  run->https = https;

  // Login mode.
  bool auth_enabled = false;
  if (!o.http_password.empty()) {
    logger::info("Kestrune WebStart :: Web server authentication is enabled: {}.", join_auth_items(o));
    if (o.http_basic_auth)
      run->basic_auth = true;
    else
      auth_enabled = true;
  } else {
    logger::warning("Kestrune WebStart :: Web server authentication is disabled!");
  }
  AUTH_ENABLED = auth_enabled;

  run->http_root = web_root(o.http_root);
  o.http_root = run->http_root;
  set_http_root(run->http_root);

  const auto pool = CONFIG ? std::max<std::int64_t>(1, CONFIG->get_int("HTTP_THREAD_POOL")) : 10;
  logger::info("Kestrune WebStart :: Thread Pool Size: {}.", pool);
  run->x_frame_options = CONFIG ? CONFIG->get_str("X_FRAME_OPTIONS") : "SAMEORIGIN";
  run->cookie_name = "kestrune_session_" + (CONFIG ? helpers::hash_pms_uuid() : std::string());
  run->hooks.auth_enabled = auth_enabled;
  run->hooks.check_auth = g_check_auth;
  run->hooks.check_csrf = g_check_csrf;
  run->routes = g_routes ? g_routes : &web::web_interface();
  run->options = o;

  auto& server = *run->server;
  server.new_task_queue = [pool] { return new WorkerPool(static_cast<std::size_t>(pool)); };
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(kSocketTimeout, 0);
  server.set_write_timeout(kSocketTimeout, 0);
  server.set_keep_alive_timeout(kKeepAliveTimeout);
  server.set_keep_alive_max_count(1000);
  server.set_tcp_nodelay(true);

  const Running* r = run.get();
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request is the framework's own local object; hiding two headers
    // keeps it from parsing multipart bodies and compressing on its own.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    const auto content_type = req.get_header_value("Content-Type");
    if (base_type(content_type) == "multipart/form-data") {
      mutable_req.headers.erase("Content-Type");
      mutable_req.headers.emplace(kHiddenContentType, content_type);
      mutable_req.headers.emplace("Content-Type", "application/octet-stream");
    }
    if (req.has_header("Accept-Encoding")) {
      const auto accept = req.get_header_value("Accept-Encoding");
      mutable_req.headers.erase("Accept-Encoding");
      mutable_req.headers.emplace(kHiddenAcceptEncoding, accept);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain_handler = [r](const httplib::Request& req, httplib::Response& res) { serve(*r, req, res, nullptr); };
  auto body_handler = [r](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    serve(*r, req, res, &reader);
  };
  server.Get(".*", plain_handler);
  server.Options(".*", plain_handler);
  server.Post(".*", body_handler);
  server.Put(".*", body_handler);
  server.Patch(".*", body_handler);
  server.Delete(".*", body_handler);
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([r](const httplib::Request& req, httplib::Response& res) {
        if (res.body.empty() && !res.content_provider_) {
          const auto page = web::error_page(res.status, res.status == 404 ? "The path '" + req.path + "' was not found."
                                                                          : web::reason_phrase(res.status) + ".");
          res.set_content(page.body, page.content_type);
        }
        add_security_headers(*r, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([r](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
    logger::error("Kestrune WebStart :: Error while serving '{}'", req.path);
    const auto page = web::error_page(500, "The server encountered an unexpected condition.");
    res.status = 500;
    res.set_content(page.body, page.content_type);
    add_security_headers(*r, res);
  });

  const std::string scheme = https ? "https" : "http";
  logger::info("Kestrune WebStart :: Starting Kestrune web server on {}://{}:{}{}", scheme, o.http_host, o.http_port,
               run->http_root);
  errno = 0;
  int bound = o.http_port;
  if (o.http_port == 0) {
    bound = server.bind_to_any_port(o.http_host);
    if (bound < 0) bound = 0;
  } else if (!server.bind_to_port(o.http_host, o.http_port)) {
    bound = 0;
  }
  if (bound == 0) {
    const int err = errno;
    return err ? fmt::format("[Errno {}] {}", err, std::strerror(err))
               : fmt::format("Unable to listen on {}:{}", o.http_host, o.http_port);
  }
  run->widen_backlog();
  run->port = bound;

  httplib::Server* srv = run->server.get();
  if (DEV) {
    // Development runs serve in the foreground until stopped.
    {
      std::lock_guard g(g_mu);
      g_running = std::move(run);
      g_port = bound;
    }
    srv->listen_after_bind();
    return std::nullopt;
  }
  run->thread = threads::start("WebServer", [srv] { srv->listen_after_bind(); });
  while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::lock_guard g(g_mu);
  g_running = std::move(run);
  g_port = bound;
  return std::nullopt;
}

void stop() {
  logger::info("Kestrune WebStart :: Stopping Kestrune web server...");
  std::unique_ptr<Running> run;
  {
    std::lock_guard g(g_mu);
    run = std::move(g_running);
    g_port = 0;
  }
  if (!run) return;
  run->server->stop();
  if (run->thread.joinable()) run->thread.join();
}

void restart() {
  threads::start("WebRestart", [] {
    logger::info("Kestrune WebStart :: Restarting Kestrune web server...");
    stop();
    start();
  }).detach();
}

bool running() {
  std::lock_guard g(g_mu);
  return g_running != nullptr;
}

int port() { return g_port.load(); }

void set_routes(const web::RouteTable* table) { g_routes = table; }

void set_checks(web::Check check_auth, web::Check check_csrf) {
  g_check_auth = std::move(check_auth);
  g_check_csrf = std::move(check_csrf);
}

void set_alert(std::function<void(const std::string&)> alert) { g_alert = std::move(alert); }

}  // namespace vornix::webstart
