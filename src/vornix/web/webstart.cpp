// The only translation unit that includes the HTTP server library (Beast on
// Asio). Network threads accept, read and write asynchronously; each request
// head is checked for its framing and limits there, and the request itself
// runs on the worker pool: the steps of webstart.h, then our answer goes
// back to the network threads to be written.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "vornix/web/weblimits.h"
#include "vornix/web/webserve.h"
#include "vornix/web/websession.h"
#include "vornix/web/webstart.h"
#include "vornix/web/webstatic.h"

namespace vornix::webstart {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using web::Response;
using namespace std::chrono_literals;

namespace {

using namespace web::limits;

// Whether the client of the connection `fd` has closed it (or it broke):
// asked while a worker reads the database for one of its requests. Bytes it
// sent meanwhile (a pipelined request) are not a sign of it.
bool client_gone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Threads that run the sockets; the handlers run on HTTP_THREAD_POOL workers.
constexpr int kNetworkThreads = 2;
// A body is read, and a file answer written, in pieces of this size.
constexpr std::size_t kChunk = 64 * 1024;
// How long stop() lets answers already made reach their clients.
constexpr auto kStopGrace = 2s;

// The request handlers' threads, named in the log.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      workers_.push_back(threads::start(fmt::format("WebServer-{}", i + 1), [this] { run(); }));
  }
  ~WorkerPool() { shutdown(); }

  // False once the pool is shutting down (the job is dropped).
  bool post(std::function<void()> job) {
    {
      std::lock_guard g(mu_);
      if (stopping_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  // Lets the running jobs end, drops the waiting ones and joins.
  void shutdown() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard g(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
    }
    cv_.notify_all();
    dropped.clear();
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
        if (stopping_) return;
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

// Everything one running server needs, fixed at its start.
struct Running {
  Options options;
  std::string http_root = "/";
  bool https = false;
  bool basic_auth = false;
  std::string cookie_name;
  std::string x_frame_options;
  std::string content_security_policy;
  std::chrono::steady_clock::duration body_stall_timeout = kBodyStallTimeout;
  int port = 0;
  web::DispatchHooks hooks;
  const web::RouteTable* routes = nullptr;

  // Counters outlive the I/O objects below (connections count down when
  // they are destroyed with the I/O context).
  std::atomic<std::size_t> connections{0};
  std::atomic<int> answers_in_flight{0};
  std::atomic<bool> stopping{false};
  std::mutex accept_mu;
  bool accept_paused = false;
  // Open connections per peer address (kMaxConnectionsPerAddress each).
  std::mutex address_mu;
  std::unordered_map<std::string, std::size_t> per_address;

  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<WorkerPool> workers;
  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> io_threads;
};

std::mutex g_mu;
std::unique_ptr<Running> g_running;
std::condition_variable g_stopped;
std::atomic<int> g_port{0};
const web::RouteTable* g_routes = nullptr;
web::Check g_check_auth, g_check_csrf;
std::function<void(const std::string&)> g_alert;

web::SessionStore& sessions() {
  static web::SessionStore store;
  return store;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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
  std::string t(trim(content_type.substr(0, content_type.find(';'))));
  for (auto& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

bool compressible(std::string_view content_type) {
  const auto t = base_type(content_type);
  return t == "text/html" || t == "text/plain" || t == "text/css" || t == "text/javascript" ||
         t == "application/json" || t == "application/javascript";
}

// The weight of a coding's "q" parameter: 1 when absent, 0 when refused
// (or unreadable).
double quality(std::string_view params) {
  for (const auto& p : helpers::split_string(std::string(params), ";")) {
    const auto eq = p.find('=');
    if (eq == std::string::npos || !iequals(trim(std::string_view(p).substr(0, eq)), "q")) continue;
    const std::string value(trim(std::string_view(p).substr(eq + 1)));
    char* end = nullptr;
    const double q = std::strtod(value.c_str(), &end);
    return end == value.c_str() ? 0.0 : q;
  }
  return 1.0;
}

// Whether Accept-Encoding admits gzip: named with a weight above 0, or a
// "*" above 0 with gzip not named.
bool accepts_gzip(std::string_view accept_encoding) {
  std::optional<double> gzip, any;
  for (const auto& part : helpers::split_string(std::string(accept_encoding), ",")) {
    const std::string_view item = trim(part);
    const auto semi = item.find(';');
    const auto coding = trim(item.substr(0, semi));
    const double q = semi == std::string_view::npos ? 1.0 : quality(item.substr(semi + 1));
    if (iequals(coding, "gzip") || iequals(coding, "x-gzip"))
      gzip = std::max(gzip.value_or(0.0), q);
    else if (coding == "*")
      any = q;
  }
  if (gzip) return *gzip > 0;
  return any && *any > 0;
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

// Static files compressed once per version of the file rather than on every
// request: each page asks for half a megabyte of styles and scripts. A file
// changed in place (size, time or inode) is compressed again; once the cache
// holds kMaxGzipCache, further files are compressed per request as before.
class GzipCache {
 public:
  std::shared_ptr<const std::string> find(const std::string& path, const struct stat& st) {
    std::lock_guard g(mu_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || !same(it->second, st)) return nullptr;
    return it->second.data;
  }

  void put(const std::string& path, const struct stat& st, std::shared_ptr<const std::string> data) {
    std::lock_guard g(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      bytes_ -= it->second.data->size();
      entries_.erase(it);
    }
    if (bytes_ + data->size() > kMaxGzipCache) return;
    bytes_ += data->size();
    entries_.emplace(path, Entry{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino, std::move(data)});
  }

 private:
  struct Entry {
    off_t size;
    time_t mtime_sec;
    long mtime_nsec;
    ino_t inode;
    std::shared_ptr<const std::string> data;
  };
  static bool same(const Entry& e, const struct stat& st) {
    return e.size == st.st_size && e.mtime_sec == st.st_mtim.tv_sec && e.mtime_nsec == st.st_mtim.tv_nsec &&
           e.inode == st.st_ino;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

GzipCache& gzip_cache() {
  static GzipCache cache;
  return cache;
}

// The byte range a Range header asks of a file of `size` bytes. Several
// ranges (which may overlap) are answered with the whole file once.
struct RangeAsk {
  enum Kind { whole, part, unsatisfiable } kind = whole;
  std::uint64_t first = 0, last = 0;  // inclusive
};

bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

RangeAsk range_ask(std::string_view header, std::uint64_t size) {
  RangeAsk out;
  header = trim(header);
  if (header.size() < 6 || !iequals(header.substr(0, 6), "bytes=")) return out;
  const std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return out;  // several: the whole file
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return out;
  const auto a = trim(spec.substr(0, dash));
  const auto b = trim(spec.substr(dash + 1));
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {  // the last `b` bytes
    if (!parse_u64(b, last)) return out;
    if (last == 0 || size == 0) return {RangeAsk::unsatisfiable};
    return {RangeAsk::part, size - std::min(last, size), size - 1};
  }
  if (!parse_u64(a, first)) return out;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parse_u64(b, last) || last < first) {
    return out;  // malformed: ignored
  }
  if (first >= size) return {RangeAsk::unsatisfiable};
  return {RangeAsk::part, first, std::min(last, size - 1)};
}

// Header values come from handlers and, echoed, from clients: one with a
// line break or NUL would split the answer, so it is dropped.
bool header_safe(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

beast::string_view bsv(std::string_view s) { return {s.data(), s.size()}; }

void put_header(http::fields& fields, std::string_view name, std::string_view value) {
  if (!header_safe(name, value)) {
    logger::error("Kestrune WebStart :: Dropped the answer header '{}': it holds a line break or NUL.",
                  header_safe(name, "") ? name : std::string_view("(unprintable)"));
    return;
  }
  fields.insert(bsv(name), bsv(value));
}

std::string percent_decode_path(std::string_view text) { return helpers::url_decode(text, false); }

// Closes a file descriptor when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void remove_files(std::vector<web::UploadedFile>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    fs::remove(f.path, ec);
  }
  files.clear();
}

// One answer ready to be written: the head, and a text or a file piece.
struct Answer {
  http::response<http::buffer_body> res;
  std::string text;
  std::shared_ptr<const std::string> kept_text;  // a compressed static file, sent as it is kept
  // The text to send: the kept one when there is one.
  const std::string& body_text() const { return kept_text ? *kept_text : text; }
  Fd file;
  std::uint64_t file_offset = 0;
  std::uint64_t file_left = 0;
  bool head_only = false;
  bool text_sent = false;
};

// What the answer depends on besides the Response.
struct AnswerContext {
  unsigned version = 11;
  bool head = false;
  bool keep_alive = true;
  bool get = false;
  std::string accept_encoding;
  std::string range;
  std::string path;          // for a "not found" message
  bool static_file = false;  // a theme file: its compressed form is kept
  bool own_policy = false;   // a tree whose HTML keeps its own policy (newsletters)
};

// The headers every answer carries (a handler's own value of one stands).
struct SecurityHeaders {
  std::string x_frame_options;
  std::string content_security_policy;  // of HTML answers
  bool https = false;                   // HSTS
};

void add_security_headers(const SecurityHeaders& sh, std::string_view content_type, http::fields& res) {
  if (res.find("X-Content-Type-Options") == res.end()) res.set("X-Content-Type-Options", "nosniff");
  if (res.find("X-Frame-Options") == res.end()) put_header(res, "X-Frame-Options", sh.x_frame_options);
  if (res.find("Referrer-Policy") == res.end()) res.set("Referrer-Policy", "strict-origin-when-cross-origin");
  if (!sh.content_security_policy.empty() && base_type(content_type) == "text/html" &&
      res.find("Content-Security-Policy") == res.end())
    put_header(res, "Content-Security-Policy", sh.content_security_policy);
  if (sh.https && res.find("Strict-Transport-Security") == res.end())
    res.set("Strict-Transport-Security", "max-age=31536000");
}

// Turns our Response into what goes on the wire: headers (each through
// put_header), security headers, ranges of files, gzip when asked.
std::unique_ptr<Answer> make_answer(const SecurityHeaders& sh, const AnswerContext& ac, Response out) {
  auto a = std::make_unique<Answer>();
  struct stat st {};
  if (!out.file.empty()) {
    Fd fd(::open(out.file.c_str(), O_RDONLY | O_CLOEXEC));
    // A temporary copy lives on in the open descriptor only: it goes when
    // the answer is done, sent or not.
    if (out.temporary_file) ::unlink(out.file.c_str());
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      out = web::error_page(404, "The path '" + ac.path + "' was not found.");
    } else {
      a->file = std::move(fd);
    }
  }
  auto& res = a->res;
  res.version(ac.version);
  for (const auto& [k, v] : out.headers) put_header(res, k, v);
  const std::string content_type = out.content_type.empty() ? "text/html;charset=utf-8" : out.content_type;
  add_security_headers(sh, content_type, res);
  const bool gzip_ok = compressible(content_type) && accepts_gzip(ac.accept_encoding);
  int status = out.status;

  if (a->file.fd >= 0) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    RangeAsk ask;
    if (status == 200 && ac.get && !ac.range.empty()) ask = range_ask(ac.range, size);
    res.set(http::field::accept_ranges, "bytes");
    if (ask.kind == RangeAsk::unsatisfiable) {
      a->file.reset();
      auto page = web::error_page(416, "The range asked for is not in the file.");
      status = 416;
      res.set(http::field::content_range, fmt::format("bytes */{}", size));
      put_header(res, "Content-Type", page.content_type);
      a->text = std::move(page.body);
    } else if (ask.kind == RangeAsk::part) {
      // Ranges are of the stored bytes, never of a compressed copy.
      status = 206;
      res.set(http::field::content_range, fmt::format("bytes {}-{}/{}", ask.first, ask.last, size));
      put_header(res, "Content-Type", content_type);
      a->file_offset = ask.first;
      a->file_left = ask.last - ask.first + 1;
    } else {
      put_header(res, "Content-Type", content_type);
      a->file_left = size;
      if (gzip_ok && size <= kMaxGzipFile) {
        std::shared_ptr<const std::string> z = ac.static_file ? gzip_cache().find(out.file, st) : nullptr;
        if (!z) {
          std::string data(size, '\0');
          std::size_t got = 0;
          while (got < size) {
            const auto n = ::pread(a->file.fd, data.data() + got, size - got, static_cast<off_t>(got));
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
          }
          if (got == size)
            if (auto made = gzip(data)) {
              z = std::make_shared<const std::string>(std::move(*made));
              if (ac.static_file) gzip_cache().put(out.file, st, z);
            }
        }
        if (z) {
          res.set(http::field::content_encoding, "gzip");
          put_header(res, "Vary", "Accept-Encoding");
          a->kept_text = std::move(z);
          a->file.reset();
          a->file_left = 0;
        }
      }
    }
  } else {
    put_header(res, "Content-Type", content_type);
    a->text = std::move(out.body);
    if (gzip_ok && !a->text.empty())
      if (auto z = gzip(a->text)) {
        res.set(http::field::content_encoding, "gzip");
        put_header(res, "Vary", "Accept-Encoding");
        a->text = std::move(*z);
      }
  }
  res.result(static_cast<unsigned>(status));
  res.content_length(a->file.fd >= 0 ? a->file_left : a->body_text().size());
  res.keep_alive(ac.keep_alive);
  a->head_only = ac.head;
  return a;
}

// Client address, scheme and base URL as the proxy headers tell them.
void apply_proxy(const web::Headers& headers, web::RequestContext& ctx) {
  std::string host;
  for (const char* name : {"X-Forwarded-Host", "X-Host", "Origin", "Host"}) {
    host = web::header_value(headers, name);
    if (!host.empty()) break;
  }
  // Each header may list several values; the first is the client's.
  const auto first_of = [](const std::string& value) {
    const auto parts = helpers::split_strip(Json(value));
    return parts.empty() ? std::string() : parts.front();
  };
  if (const auto proto = first_of(web::header_value(headers, "X-Forwarded-Proto")); !proto.empty()) ctx.scheme = proto;
  host = first_of(host);
  if (!host.empty()) ctx.base_url = host.find("://") == std::string::npos ? ctx.scheme + "://" + host : host;
  // The client writes X-Forwarded-For himself; only the entry that the proxy
  // next to us appended (the last) names the peer that proxy saw.
  if (const auto client = webauth::proxy_client_address(headers); !client.empty()) ctx.client_address = client;
}

void static_cache_headers(Response& out) {
  out.headers.emplace_back("Cache-Control", fmt::format("max-age={}", web::kStaticMaxAge));
  out.headers.emplace_back("Expires", web::http_date(clock::timestamp() + web::kStaticMaxAge));
}

// One request as it passes from the network threads to a worker and back.
struct Exchange {
  web::Request request;
  std::string target;  // as sent
  std::string path;    // decoded, with its leading "/"
  std::string first;   // first segment below the web root
  std::string client_address;
  bool has_body = false;
  std::optional<std::uint64_t> content_length;  // nothing for a chunked body
  // The body, read after the route, the login and the CSRF token passed.
  enum class BodyKind { none, form, multipart, discard } body_kind = BodyKind::none;
  std::string form;
  std::unique_ptr<web::form::MultipartParser> multipart;
  bool basic_valid = false;  // valid basic credentials came with an open path
  // What the head decided, kept for the handler: the route, the caller's
  // context (its login) and session, and what its body may hold.
  const web::Route* route = nullptr;
  std::unique_ptr<web::RequestContext> ctx;
  std::optional<web::RequestSession> session;
  web::form::FormBudget budget;
  std::uint64_t body_cap = 0;  // bytes of body this caller may send
  bool uploads = false;        // file parts are taken
};

// Not found: a page for a browser, else the JSON page.
Response not_found(const web::Request& request, const std::string& path) {
  const std::string message = "The path '" + path + "' was not found.";
  return web::wants_html(request) ? web::html_error_page(404, message) : web::error_page(404, message);
}

// True when a segment of the decoded path is "." or "..": such a path
// names no route and no file (a "/" encoded as %2F splits segments too).
bool has_dot_segment(std::string_view path) {
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const auto part = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (part == "." || part == "..") return true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return false;
}

// The steps before the body: path and query, the web root and the
// redirecting tree, basic authentication, static files. An answer ends the
// request there (its body, if any, is never read).
std::optional<Response> precheck(const Running& run, Exchange& ex) {
  auto& request = ex.request;
  std::string_view target = ex.target;
  // Absolute form ("http://host/path"): only the path counts.
  if (const auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target.front() != '/') return web::error_page(400, "Malformed path.");
  const auto q = target.find('?');
  ex.path = percent_decode_path(target.substr(0, q));
  if (ex.path.find('\0') != std::string::npos || !web::form::valid_utf8(ex.path))
    return web::error_page(400, "Malformed path.");
  if (request.version == "HTTP/1.1" && std::none_of(request.headers.begin(), request.headers.end(),
                                                    [](const auto& h) { return iequals(h.first, "Host"); }))
    return web::error_page(400, "Missing Host header.");
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
  if (const auto parsed = web::form::parse_urlencoded(request.query, request.params, ex.budget);
      parsed != web::form::FormResult::ok)
    return web::error_page(web::form::status_of(parsed), parsed == web::form::FormResult::not_utf8
                                                             ? "The query string is not valid UTF-8."
                                                             : web::form::message_of(parsed));
  // No path with "." or ".." segments is served, nor redirected.
  if (has_dot_segment(ex.path)) return not_found(request, ex.path);

  const std::string& path = ex.path;
  if (run.http_root != "/") {
    if (!path.starts_with(run.http_root)) {
      if (path + "/" == run.http_root) return web::redirect(request, run.http_root);
      request.path = path.size() > 1 ? path.substr(1) : "";
      request.segments = split_path(request.path);
      if (auto r = web::base_redirect(request, run.http_root)) return *r;
      return not_found(request, path);
    }
    request.path = path.substr(run.http_root.size());
  } else {
    request.path = path.substr(1);
  }
  request.segments = split_path(request.path);
  ex.first = request.segments.empty() ? "" : request.segments.front();

  // Only the trees that must stay reachable without credentials are open;
  // the static folders are not among them.
  if (run.basic_auth && ex.first == "status" && !web::header_value(request.headers, "Authorization").empty()) {
    // Open without credentials, but its database check needs them: the
    // handler learns whether valid ones came.
    web::RequestContext client;
    client.client_address = ex.client_address;
    if (run.options.http_proxy) apply_proxy(request.headers, client);
    ex.basic_valid = !webauth::check_basic_auth(request, client.client_address, run.options.http_username,
                                                run.options.http_password);
  }
  if (run.basic_auth && !under(ex.first, {"api", "status", "server_status", "newsletter", "image"})) {
    // The rate limit and the login log see the client as the proxy names it.
    web::RequestContext client;
    client.client_address = ex.client_address;
    if (run.options.http_proxy) apply_proxy(request.headers, client);
    if (auto refused = webauth::check_basic_auth(request, client.client_address, run.options.http_username,
                                                 run.options.http_password))
      return *refused;
    ex.basic_valid = true;
  }

  // Static folders: no session, no login check.
  if (web::is_static_path(ex.first)) {
    if (request.method != "GET" && request.method != "HEAD") {
      auto out = web::error_page(405, "Specified method is invalid for this resource.");
      out.headers.emplace_back("Allow", "GET, HEAD");
      return out;
    }
    auto file = web::resolve_static(PROG_DIR, request.segments);
    if (!file) return not_found(request, path);
    Response out;
    out.file = file->path;
    out.content_type = file->content_type;
    static_cache_headers(out);
    return out;
  }
  return std::nullopt;
}

// The API key of the settings in the head (X-Api-Key or the query's
// apikey): the caller is trusted with a body as a signed-in one is.
bool api_key_in_head(const web::Request& request) {
  if (!CONFIG) return false;
  const std::string key = CONFIG->get_str("API_KEY");
  if (key.empty()) return false;
  const std::string header = web::header_value(request.headers, "X-Api-Key");
  if (!header.empty() && hashing::equals(header, key)) return true;
  const Json& query_key = json::field(request.params, "apikey");
  return query_key.is_string() && hashing::equals(query_key.get<std::string>(), key);
}

// The steps of the head on a worker: the caller's context and session,
// then the route, the login and the CSRF check of webserve's admit. An
// answer refuses the request before its body; nothing admits it, with
// what its body may hold decided.
std::optional<Response> admit_head(const Running& run, Exchange& ex) {
  auto& request = ex.request;
  ex.ctx = std::make_unique<web::RequestContext>();
  auto& ctx = *ex.ctx;
  ctx.client_address = ex.client_address;
  ctx.scheme = run.https ? "https" : "http";
  ctx.base_url = ctx.scheme + "://" + web::header_value(request.headers, "Host");
  ctx.basic_auth = run.basic_auth;
  ctx.basic_auth_valid = ex.basic_valid;
  if (run.options.http_proxy) apply_proxy(request.headers, ctx);
  if (ex.first != "api") {
    std::string cookie_id;
    for (const auto& part : helpers::split_string(web::header_value(request.headers, "Cookie"), ";")) {
      const auto eq = part.find('=');
      if (eq != std::string::npos && trim(std::string_view(part).substr(0, eq)) == run.cookie_name)
        cookie_id = std::string(trim(std::string_view(part).substr(eq + 1)));
    }
    ex.session.emplace(sessions(), cookie_id);
    ctx.session = &*ex.session;
  }
  web::RequestScope scope(ctx);
  auto admitted = web::admit(*run.routes, request, run.hooks);
  ex.route = admitted.route;
  if (admitted.refused) return std::move(admitted.refused);

  // Who may send what: a caller without a login (form login on and no
  // login, or an open tree under basic authentication without valid
  // credentials) sends a small form at most; uploads need a login.
  bool signed_in = true;
  if (run.hooks.auth_enabled) signed_in = ctx.login.is_object();
  if (run.basic_auth) signed_in = ex.basic_valid;
  if (ex.first == "api" && api_key_in_head(request)) signed_in = true;
  ex.uploads = signed_in && ex.route->body == web::Body::upload;
  ex.body_cap = !signed_in ? kMaxAnonymousBody : ex.uploads ? kMaxBody : kMaxFormBytes;
  if (!signed_in) ex.budget.bytes_left = std::min<std::size_t>(ex.budget.bytes_left, kMaxAnonymousBody);
  if (ex.content_length && *ex.content_length > ex.body_cap)
    return web::error_page(413, "The request body is too large.");
  return std::nullopt;
}

// The steps after the body: the form values, the handler of the admitted
// route, the origin echo of the API, the session cookie.
Response finish(Exchange& ex) {
  auto& request = ex.request;
  auto& ctx = *ex.ctx;
  web::RequestScope scope(ctx);

  Response out;
  if (ex.body_kind == Exchange::BodyKind::form) {
    const auto parsed = web::form::parse_urlencoded(ex.form, request.params, ex.budget);
    if (parsed != web::form::FormResult::ok)
      out = web::error_page(web::form::status_of(parsed), web::form::message_of(parsed));
    ex.form.clear();
    ex.form.shrink_to_fit();
  } else if (ex.body_kind == Exchange::BodyKind::multipart) {
    web::form::ParamBuilder params(request.params);
    for (auto& [k, v] : ex.multipart->params.items()) {
      if (v.is_array()) {
        for (auto& item : v) params.add(k, item.get<std::string>());
      } else {
        params.add(k, v.get<std::string>());
      }
    }
    ex.multipart.reset();
  }
  if (out.status == 200) {
    out = web::run(*ex.route, request);
    // The API answers its own preflight (OPTIONS), with or without the origin.
    if (ex.first == "api" && request.method != "OPTIONS") {
      const auto origin = web::header_value(request.headers, "Origin");
      if (!origin.empty()) {
        out.headers.emplace_back("Access-Control-Allow-Origin", origin);
        out.headers.emplace_back("Vary", "Origin");
      }
    }
  }
  return out;
}

// The session cookie a request made or ended, then the session goes: its
// lock is released on the worker that took it.
void end_session(const Running& run, Exchange& ex, Response& out) {
  if (!ex.session) return;
  // Secure whenever the browser reached us over HTTPS, directly or through
  // the proxy (ctx.scheme says which).
  const bool secure = ex.ctx && ex.ctx->scheme == "https";
  auto& session = *ex.session;
  session.mark_login(ex.ctx && ex.ctx->login.is_object());
  if (session.new_id())
    out.headers.emplace_back("Set-Cookie",
                             web::session_cookie(run.cookie_name, *session.new_id(), secure, run.http_root));
  else if (session.expired())
    out.headers.emplace_back("Set-Cookie", web::session_cookie(run.cookie_name, "", secure, run.http_root));
  if (ex.ctx) ex.ctx->session = nullptr;
  ex.session.reset();
}

bool is_http_error(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// Why a request head may not be served; nothing when its framing is sound.
// A body must be announced by exactly one Content-Length or by a lone
// "chunked" Transfer-Encoding, and the bodyless methods carry none.
template <class Head>
std::optional<std::string> framing_fault(const Head& head) {
  std::size_t lengths = 0, codings = 0;
  std::string_view length, coding;
  for (const auto& f : head) {
    const auto value = std::string_view(f.value().data(), f.value().size());
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
      return "a header value holds a line break or NUL";
    if (f.name() == http::field::content_length) {
      ++lengths;
      length = value;
    } else if (f.name() == http::field::transfer_encoding) {
      ++codings;
      coding = value;
    }
  }
  if (lengths > 1 || length.find(',') != std::string_view::npos) return "two Content-Length values";
  if (lengths && codings) return "both Content-Length and Transfer-Encoding";
  if (codings > 1 || (codings && !iequals(trim(coding), "chunked"))) return "a Transfer-Encoding other than chunked";
  const auto m = head.method();
  const bool bodyless =
      m == http::verb::get || m == http::verb::head || m == http::verb::options || m == http::verb::delete_;
  if (bodyless && (codings || (lengths && trim(length) != "0"))) return "a body on a method that takes none";
  return std::nullopt;
}

void resume_accept(Running& run);
void release_address(Running& run, const std::string& address);

template <class Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  template <class... Args>
  Connection(Running& run, std::string client_address, Args&&... args)
      : run_(run), stream_(std::forward<Args>(args)...), client_address_(std::move(client_address)) {}

  ~Connection() {
    if (ex_) remove_files(ex_->request.files);
    if (ex_ && ex_->multipart) remove_files(ex_->multipart->files);
    if (counted_) run_.answers_in_flight.fetch_sub(1);
    release_address(run_, client_address_);
    run_.connections.fetch_sub(1);
    resume_accept(run_);
  }

  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      wait_request();
    } else {
      lowest().expires_after(kHandshakeTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (ec) return self->abort();
        self->wait_request();
      });
    }
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  std::chrono::steady_clock::duration idle_timeout() const {
    return run_.connections.load() > kMaxConnections / 2 ? kBusyIdleTimeout : kIdleTimeout;
  }

  // Waits for the first byte of the next request (pipelined bytes may
  // already be here), then gives the head its own deadline.
  void wait_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHead));
    parser_->body_limit(kMaxBody);
    ex_ = std::make_unique<Exchange>();
    body_read_ = 0;
    if (buffer_.size() > 0) return read_head();
    lowest().expires_after(idle_timeout());
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->abort();  // idle time over, or the client left
                              self->buffer_.commit(n);
                              self->read_head();
                            });
  }

  // The head's deadline is a timer of our own: the stream's own time-out
  // would close the socket, leaving no way to answer 408.
  void read_head() {
    lowest().expires_never();
    head_late_ = false;
    deadline_.expires_after(kHeadTimeout);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;  // the head came in time
      self->head_late_ = true;
      beast::error_code ignored;
      self->lowest().socket().cancel(ignored);
    });
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->deadline_.cancel();
                              self->on_head(ec);
                            });
  }

  void on_head(beast::error_code ec) {
    if (ec) {
      if (head_late_) return refuse(408, "The request head took too long.");
      if (ec == http::error::header_limit) return refuse(431, "The request head is too large.");
      if (ec == http::error::body_limit) return refuse(413, "The request body is too large.");
      if (is_http_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
        return refuse(400, "Malformed request.");
      return abort();
    }
    const auto& head = parser_->get();
    if (std::distance(head.begin(), head.end()) > static_cast<std::ptrdiff_t>(kMaxHeaderFields))
      return refuse(431, "Too many header fields.");
    if (auto fault = framing_fault(head)) return refuse(400, "Malformed request: " + *fault + ".");
    switch (head.method()) {
      case http::verb::get:
      case http::verb::head:
      case http::verb::post:
      case http::verb::put:
      case http::verb::patch:
      case http::verb::delete_:
      case http::verb::options:
        break;
      default: {
        auto page = web::error_page(405, "Specified method is invalid for this resource.");
        page.headers.emplace_back("Allow", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
        return send_now(std::move(page), true);
      }
    }

    auto& request = ex_->request;
    request.method = std::string(head.method_string());
    request.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& f : head) request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ex_->target = std::string(head.target());
    ex_->client_address = client_address_;
    ex_->has_body = !parser_->is_done();
    if (const auto length = parser_->content_length()) ex_->content_length = *length;
    ac_ = AnswerContext{};
    ac_.version = head.version();
    ac_.head = head.method() == http::verb::head;
    ac_.get = head.method() == http::verb::get;
    ac_.keep_alive = head.keep_alive();
    ac_.accept_encoding = web::header_value(request.headers, "Accept-Encoding");
    ac_.range = web::header_value(request.headers, "Range");

    to_worker([](Connection& self) {
      auto& ex = *self.ex_;
      if (auto early = precheck(self.run_, ex)) {
        self.ac_.path = ex.path;
        // The only file answer before the session is a static one.
        self.ac_.static_file = !early->file.empty() && !early->temporary_file;
        // An unread body is never read: the connection closes after the answer.
        return self.answer_from_worker(std::move(*early), ex.has_body);
      }
      self.ac_.path = ex.path;
      // The saved and the rendered newsletters carry their own styles.
      self.ac_.own_policy = ex.first == "newsletter" || ex.first == "newsletter_auth" || ex.first == "real_newsletter";
      if (auto refused = admit_head(self.run_, ex)) {
        end_session(self.run_, ex, *refused);
        return self.answer_from_worker(std::move(*refused), ex.has_body);
      }
      if (!ex.has_body) {
        Response out = finish(ex);
        end_session(self.run_, ex, out);
        return self.answer_from_worker(std::move(out), false);
      }
      asio::post(self.stream_.get_executor(), [s = self.shared_from_this()] { s->start_body(); });
    });
  }

  // Runs `job` on a worker; the connection waits without reading meanwhile.
  template <class Job>
  void to_worker(Job job) {
    auto self = this->shared_from_this();
    const int fd = lowest().socket().native_handle();
    if (!run_.workers->post([self, job, fd] {
          // A reader whose client has gone (a table that asked again, a
          // closed page) stops reading the database for it.
          const database::CancelGuard cancel([fd] { return client_gone(fd); });
          try {
            job(*self);
          } catch (const std::exception& e) {
            logger::exception("Error while serving '{}': {}", self->ex_->path, e.what());
            if (self->ex_->session) self->ex_->session.reset();
            self->answer_from_worker(web::error_page(500, "The server encountered an unexpected condition."), true);
          }
        }))
      return;  // shutting down: the connection goes with the dropped job
  }

  void answer_from_worker(Response out, bool close) {
    remove_files(ex_->request.files);
    if (close) ac_.keep_alive = false;
    auto answer = make_answer(security(), ac_, std::move(out));
    counted_ = true;
    run_.answers_in_flight.fetch_add(1);
    asio::post(stream_.get_executor(),
               [self = this->shared_from_this(), a = std::shared_ptr<Answer>(std::move(answer))]() mutable {
                 self->send(std::move(a));
               });
  }

  // Answers from the network thread (a refused head) and closes after.
  void refuse(int status, const std::string& message) {
    ac_ = AnswerContext{};
    if (parser_ && parser_->is_header_done()) {
      ac_.version = parser_->get().version();
      ac_.head = parser_->get().method() == http::verb::head;
    }
    send_now(web::error_page(status, message), true);
  }

  void send_now(Response out, bool close) {
    if (close) ac_.keep_alive = false;
    send(std::shared_ptr<Answer>(make_answer(security(), ac_, std::move(out))));
  }

  SecurityHeaders security() const {
    return {run_.x_frame_options, ac_.own_policy ? std::string() : run_.content_security_policy, run_.https};
  }

  void start_body() {
    auto& ex = *ex_;
    const auto content_type = web::header_value(ex.request.headers, "Content-Type");
    if (auto boundary = web::form::multipart_boundary(content_type)) {
      std::error_code ec;
      // File parts only for an upload route and a caller with a login.
      ex.multipart = std::make_unique<web::form::MultipartParser>(
          *boundary, fs::temp_directory_path(ec).string(), ex.budget.bytes_left,
          ex.uploads ? web::form::kMaxFileParts : 0, ex.budget.fields_left);
      ex.body_kind = Exchange::BodyKind::multipart;
    } else if (base_type(content_type) == "application/x-www-form-urlencoded") {
      ex.body_kind = Exchange::BodyKind::form;
    } else {
      ex.body_kind = Exchange::BodyKind::discard;  // other bodies are read and dropped
    }
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
    // Reads as large as the pieces of body they feed (the buffer holds only
    // a head until now); given back once the body is in.
    buffer_.reserve(kChunk);
    if (iequals(web::header_value(ex.request.headers, "Expect"), "100-continue") && parser_->get().version() == 11) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(kIoTimeout);
      asio::async_write(stream_, asio::buffer(kContinue, sizeof kContinue - 1),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->abort();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    auto& body = parser_->get().body();
    body.data = chunk_.get();
    body.size = kChunk;
    // A timer of our own, as for the head: a stalled body is answered 408.
    lowest().expires_never();
    body_late_ = false;
    deadline_.expires_after(run_.body_stall_timeout);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->body_late_ = true;
      beast::error_code ignored;
      self->lowest().socket().cancel(ignored);
    });
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->deadline_.cancel();
      self->on_body(ec);
    });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      if (body_late_ || ec == beast::error::timeout) return refuse(408, "The request body took too long.");
      if (ec == http::error::body_limit) return refuse(413, "The request body is too large.");
      if (is_http_error(ec) && ec != http::error::partial_message) return refuse(400, "Malformed request body.");
      return abort();
    }
    auto& ex = *ex_;
    const std::size_t n = kChunk - parser_->get().body().size;
    // A chunked body has no length to refuse up front: it is counted.
    body_read_ += n;
    if (body_read_ > ex.body_cap) return refuse(413, "The request body is too large.");
    if (ex.body_kind == Exchange::BodyKind::multipart) {
      if (!ex.multipart->feed(chunk_.get(), n)) {
        const auto& why = ex.multipart->error();
        return refuse(ex.multipart->error_status(), why.empty() ? "Malformed multipart body." : why);
      }
    } else if (ex.body_kind == Exchange::BodyKind::form) {
      if (ex.form.size() + n > ex.budget.bytes_left) return refuse(413, "The form is too large.");
      ex.form.append(chunk_.get(), n);
    }
    if (!parser_->is_done()) return read_body();
    buffer_.shrink_to_fit();
    if (ex.body_kind == Exchange::BodyKind::multipart) {
      // Files written so far belong to the request whatever happens next.
      ex.request.files = std::move(ex.multipart->files);
      if (!ex.multipart->complete()) {
        remove_files(ex.request.files);
        return refuse(400, ex.multipart->error().empty() ? "Malformed multipart body." : ex.multipart->error());
      }
    }
    to_worker([](Connection& self) {
      Response out = finish(*self.ex_);
      end_session(self.run_, *self.ex_, out);
      self.answer_from_worker(std::move(out), false);
    });
  }

  void send(std::shared_ptr<Answer> answer) {
    if (ex_) {
      remove_files(ex_->request.files);
      if (ex_->multipart) remove_files(ex_->multipart->files);
    }
    answer_ = std::move(answer);
    keep_alive_ = answer_->res.keep_alive();
    serializer_.emplace(answer_->res);
    write_step();
  }

  void write_step() {
    auto& a = *answer_;
    auto& body = a.res.body();
    body.data = nullptr;
    body.size = 0;
    body.more = false;
    if (!a.head_only) {
      if (a.file.fd >= 0) {
        if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(a.file_left, kChunk));
        if (want > 0) {
          const auto n = ::pread(a.file.fd, chunk_.get(), want, static_cast<off_t>(a.file_offset));
          if (n <= 0) return abort();  // the file shrank under us: the answer cannot be completed
          a.file_offset += static_cast<std::uint64_t>(n);
          a.file_left -= static_cast<std::uint64_t>(n);
          body.data = chunk_.get();
          body.size = static_cast<std::size_t>(n);
          body.more = a.file_left > 0;
        }
      } else if (!a.text_sent) {
        a.text_sent = true;
        const std::string& text = a.body_text();
        // The buffer body only reads what it writes.
        body.data = const_cast<char*>(text.data());
        body.size = text.size();
      }
    }
    lowest().expires_after(kIoTimeout);
    http::async_write(stream_, *serializer_,
                      [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return abort();
    if (!serializer_->is_done()) return write_step();
    serializer_.reset();
    answer_.reset();
    if (counted_) {
      counted_ = false;
      run_.answers_in_flight.fetch_sub(1);
    }
    if (keep_alive_ && !run_.stopping.load()) return wait_request();
    close();
  }

  // Ends the connection after an answer: our side first, then what the
  // client still sends is read and dropped for a moment.
  void close() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      linger(0);
    } else {
      lowest().expires_after(kLingerTimeout);
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->abort(); });
    }
  }

  void linger(std::size_t drained) {
    if (drained > kMaxLingerBytes) return abort();
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
    lowest().expires_after(kLingerTimeout);
    lowest().async_read_some(asio::buffer(chunk_.get(), kChunk),
                             [self = this->shared_from_this(), drained](beast::error_code ec, std::size_t n) {
                               if (ec) return self->abort();
                               self->linger(drained + n);
                             });
  }

  void abort() {
    beast::error_code ec;
    lowest().socket().close(ec);
  }

  Running& run_;
  Stream stream_;
  asio::steady_timer deadline_{stream_.get_executor()};
  bool head_late_ = false;
  bool body_late_ = false;
  std::uint64_t body_read_ = 0;
  std::string client_address_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::unique_ptr<Exchange> ex_;
  AnswerContext ac_;
  std::unique_ptr<char[]> chunk_;
  std::shared_ptr<Answer> answer_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  bool keep_alive_ = false;
  bool counted_ = false;
};

void do_accept(Running& run);

void resume_accept(Running& run) {
  if (run.stopping.load()) return;
  std::lock_guard g(run.accept_mu);
  if (!run.accept_paused || run.connections.load() >= kMaxConnections) return;
  run.accept_paused = false;
  asio::post(run.acceptor->get_executor(), [&run] { do_accept(run); });
}

// Takes one of the address's connection slots; false when it holds all of
// its share.
bool take_address(Running& run, const std::string& address) {
  std::lock_guard g(run.address_mu);
  auto& open = run.per_address[address];
  if (open >= kMaxConnectionsPerAddress) return false;
  ++open;
  return true;
}

void release_address(Running& run, const std::string& address) {
  std::lock_guard g(run.address_mu);
  const auto it = run.per_address.find(address);
  if (it == run.per_address.end()) return;
  if (--it->second == 0) run.per_address.erase(it);
}

// An address past its share is answered at once, without a read, and
// closed: a short answer that fits any socket buffer, sent without waiting.
void refuse_connection(tcp::socket& socket) {
  static const std::string answer = [] {
    const std::string body = web::error_page(503, "Too many connections from this address.").body;
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" + body;
  }();
  beast::error_code ec;
  socket.non_blocking(true, ec);
  socket.send(asio::buffer(answer), tcp::socket::message_flags(0), ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

void start_connection(Running& run, tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const auto remote = socket.remote_endpoint(ec);
  std::string address = ec ? std::string() : remote.address().to_string();
  if (!take_address(run, address)) return refuse_connection(socket);
  run.connections.fetch_add(1);
  if (run.tls) {
    std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(run, std::move(address), std::move(socket),
                                                                       *run.tls)
        ->start();
  } else {
    std::make_shared<Connection<beast::tcp_stream>>(run, std::move(address), std::move(socket))->start();
  }
}

void do_accept(Running& run) {
  if (run.stopping.load()) return;
  run.acceptor->async_accept(asio::make_strand(*run.ioc), [&run](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || run.stopping.load()) return;
      // Out of descriptors or a client gone before it was accepted: try
      // again shortly rather than spin.
      logger::warning("Kestrune WebStart :: Accepting a connection failed: {}", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(run.acceptor->get_executor(), 100ms);
      timer->async_wait([&run, timer](beast::error_code) { do_accept(run); });
      return;
    }
    start_connection(run, std::move(socket));
    std::lock_guard g(run.accept_mu);
    if (run.connections.load() >= kMaxConnections) {
      run.accept_paused = true;  // a closing connection resumes
      return;
    }
    asio::post(run.acceptor->get_executor(), [&run] { do_accept(run); });
  });
}

// Stops a server: no new connections, the running handlers end, answers
// already made get a moment to go out, then every connection is dropped.
void shut_down(Running& run) {
  run.stopping = true;
  if (run.acceptor) {
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::post(run.acceptor->get_executor(), [&run, &closed] {
      beast::error_code ec;
      run.acceptor->close(ec);
      closed.set_value();
    });
    done.wait_for(2s);
  }
  if (run.workers) run.workers->shutdown();
  const auto until = std::chrono::steady_clock::now() + kStopGrace;
  while (run.answers_in_flight.load() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  run.work.reset();
  if (run.ioc) run.ioc->stop();
  for (auto& t : run.io_threads)
    if (t.joinable()) t.join();
  run.acceptor.reset();
  run.ioc.reset();  // drops the connections left
  run.workers.reset();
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

// The policy of every page and fragment: the theme's own files only, the
// account service's sign-in for the login page's script, and no framing by
// other sites.
std::string content_security_policy() {
  std::string connect = "'self'";
  std::string account = service_urls::base(Service::account);
  // Only the origin: a path in a policy source would narrow it.
  if (const auto scheme = account.find("://"); scheme != std::string::npos) {
    const auto slash = account.find('/', scheme + 3);
    if (slash != std::string::npos) account.resize(slash);
    if (header_safe("x", account) && account.find_first_of(" ;,'") == std::string::npos) connect += " " + account;
  }
  return "default-src 'self'; img-src 'self' data:; script-src 'self'; style-src 'self'; connect-src " + connect +
         "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'";
}

std::string join_auth_items(const Options& o) {
  std::vector<std::string> items{fmt::format("Kestrune admin (username is '{}')", o.http_username)};
  if (CONFIG && CONFIG->get_bool("HTTP_PLEX_ADMIN")) items.emplace_back("Plex admin");
  return fmt::format("{}", fmt::join(items, " and "));
}

std::string errno_text(const beast::error_code& ec) {
  return ec.category() == asio::error::get_system_category() ? fmt::format("[Errno {}] {}", ec.value(), ec.message())
                                                             : ec.message();
}

// Binds and listens (without SO_REUSEPORT: a second program on the port
// must fail, not share it). The error text when it cannot.
std::optional<std::string> open_listener(Running& run, const Options& o) {
  beast::error_code ec;
  auto address = asio::ip::make_address(o.http_host, ec);
  tcp::endpoint endpoint;
  if (!ec) {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(o.http_port));
  } else {
    tcp::resolver resolver(*run.ioc);
    auto found = resolver.resolve(o.http_host, std::to_string(o.http_port), tcp::resolver::passive, ec);
    if (ec || found.empty())
      return fmt::format("Unable to listen on {}:{}: {}", o.http_host, o.http_port, ec.message());
    endpoint = found.begin()->endpoint();
  }
  run.acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(*run.ioc));
  if (run.acceptor->open(endpoint.protocol(), ec)) return errno_text(ec);
  // Only lets a restart bind again while old connections linger in TIME_WAIT.
  run.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (run.acceptor->bind(endpoint, ec)) return errno_text(ec);
  if (run.acceptor->listen(asio::socket_base::max_listen_connections, ec)) return errno_text(ec);
  run.port = run.acceptor->local_endpoint(ec).port();
  if (ec) return errno_text(ec);
  return std::nullopt;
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
    auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3);
    if (setup_tls(*tls->native_handle(), o, error)) {
      run->tls = std::move(tls);
    } else {
      logger::error("Kestrune WebStart :: Unable to use HTTPS: {}. Serving plain HTTP instead.", error);
      https = false;
    }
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
  run->content_security_policy = content_security_policy();
  run->body_stall_timeout = o.body_stall_timeout;
  run->cookie_name = "kestrune_session_" + (CONFIG ? helpers::hash_pms_uuid() : std::string());
  run->hooks.auth_enabled = auth_enabled;
  run->hooks.check_auth = g_check_auth;
  run->hooks.check_csrf = g_check_csrf;
  run->routes = g_routes ? g_routes : &web::web_interface();
  run->options = o;

  const std::string scheme = https ? "https" : "http";
  logger::info("Kestrune WebStart :: Starting Kestrune web server on {}://{}:{}{}", scheme, o.http_host, o.http_port,
               run->http_root);
  run->ioc = std::make_unique<asio::io_context>(kNetworkThreads);
  if (auto error = open_listener(*run, o)) return error;

  run->workers = std::make_unique<WorkerPool>(static_cast<std::size_t>(pool));
  run->work.emplace(run->ioc->get_executor());
  Running& r = *run;
  asio::post(r.acceptor->get_executor(), [&r] { do_accept(r); });
  for (int i = 0; i < kNetworkThreads; ++i)
    r.io_threads.push_back(threads::start(fmt::format("WebServerIO-{}", i + 1), [&r] {
      for (;;) {
        try {
          r.ioc->run();
          return;
        } catch (const std::exception& e) {
          logger::exception("Uncaught exception: {}", e.what());
        }
      }
    }));

  std::unique_lock g(g_mu);
  g_port = run->port;
  g_running = std::move(run);
  // Development runs serve in the foreground until stopped.
  if (DEV) g_stopped.wait(g, [] { return g_running == nullptr; });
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
  g_stopped.notify_all();
  if (!run) return;
  shut_down(*run);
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

std::size_t stored_sessions() { return sessions().size(); }

std::size_t stored_anonymous_sessions() { return sessions().anonymous_size(); }

void set_routes(const web::RouteTable* table) { g_routes = table; }

void set_checks(web::Check check_auth, web::Check check_csrf) {
  g_check_auth = std::move(check_auth);
  g_check_csrf = std::move(check_csrf);
}

void set_alert(std::function<void(const std::string&)> alert) { g_alert = std::move(alert); }

}  // namespace vornix::webstart
