#include "vornix/core/http_transport.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vornix/core/helpers.h"
#include "vornix/core/json.h"

namespace vornix {

namespace http_transport {

std::string quote(std::string_view text, std::string_view safe) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace http_transport

namespace {

using helpers::iequals_ascii;
using helpers::lower_ascii;

std::string trim(std::string_view s) { return std::string(helpers::trim_blanks(s)); }

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct CurlStringDeleter {
  void operator()(char* p) const { curl_free(p); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

std::string escape(std::string_view s) { return http_transport::quote(s); }

std::string encode_fields(const HttpFields& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += escape(k) + "=" + escape(v);
  }
  return out;
}

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlString owned(raw);
  return std::string(raw);
}

// Scheme, host and port of an http(s) address; nothing for any other address.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  std::string s = lower_ascii(*scheme);
  if (s != "http" && s != "https") return std::nullopt;
  return Origin{s, lower_ascii(*host), *port};
}

// The address without user and password: curl puts the basic-auth pair of the
// request into the redirect address it resolves, and credentials travel only
// as the caller's `auth`.
std::string without_userinfo(const std::string& url) {
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  return url_part(u.get(), CURLUPART_URL).value_or(url);
}

// Headers that carry the caller's credentials; they stay with the host they
// were meant for.
bool is_credential_header(std::string_view name) {
  std::string n = lower_ascii(name);
  if (n == "authorization" || n == "proxy-authorization" || n == "cookie") return true;
  for (std::string_view word : {"token", "key", "secret", "password", "auth"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

TransportErrorKind classify(CURLcode code, bool connected) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return TransportErrorKind::tls;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return TransportErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return connected ? TransportErrorKind::timeout : TransportErrorKind::connect;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportErrorKind::invalid_url;
    case CURLE_TOO_MANY_REDIRECTS:
      return TransportErrorKind::too_many_redirects;
    default:
      return TransportErrorKind::other;
  }
}

struct Exchange {
  HttpResponse response;
  bool connected = false;
  std::size_t max_body = 0;
  bool too_large = false;
  const std::function<bool(std::string_view)>* sink = nullptr;
  CURL* handle = nullptr;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->sink && *ex->sink) {
    long status = 0;
    curl_easy_getinfo(ex->handle, CURLINFO_RESPONSE_CODE, &status);
    // A redirect's own body is not the answer.
    if (status >= 300 && status < 400) return size * n;
    return (*ex->sink)(std::string_view(data, size * n)) ? size * n : 0;
  }
  if (size * n > ex->max_body - ex->response.body.size()) {
    ex->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  ex->response.body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto& r = static_cast<Exchange*>(user)->response;
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (100) or redirect answers are forgotten.
    r.headers.clear();
    r.reason.clear();
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      auto rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) r.reason = trim(rest.substr(sp2 + 1));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    r.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * n;
}

int on_prereq(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->connected = true;
  return CURL_PREREQFUNC_OK;
}

bool has_field(const HttpFields& fields, std::string_view name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return iequals_ascii(f.first, name); });
}

// ---- Trusted certificates, read once ------------------------------------------

// A checked TLS connection needs the trusted certificates; reading the
// system bundle costs tens of milliseconds of CPU, so each bundle is read
// once and shared by every connection while the file stays the same (for a
// day at most). This takes effect only where curl itself speaks through the
// OpenSSL this program is built with; elsewhere curl reads the bundle itself.
class TrustStores {
 public:
  static TrustStores& instance() {
    static TrustStores* stores = new TrustStores();  // never destroyed: threads may still connect at exit
    return *stores;
  }

  bool usable() const { return usable_; }

  // A new reference to the store trusting `ca_file` (the system bundle when
  // empty) and curl's certificate folder; null when the bundle cannot be read.
  X509_STORE* get(const std::string& ca_file) {
    const std::string file = ca_file.empty() ? default_file_ : ca_file;
    const auto stamp = file_stamp(file);
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto it = stores_.find(file);
    if (it != stores_.end() && (it->second.stamp != stamp || now - it->second.loaded > std::chrono::hours(24))) {
      X509_STORE_free(it->second.store);
      stores_.erase(it);
      it = stores_.end();
    }
    if (it == stores_.end()) {
      X509_STORE* store = load(file);
      if (!store) return nullptr;
      it = stores_.emplace(file, Entry{store, stamp, now}).first;
    }
    X509_STORE_up_ref(it->second.store);
    return it->second.store;
  }

 private:
  struct Entry {
    X509_STORE* store;
    std::optional<std::vector<long long>> stamp;  // the file's inode, size and change time
    std::chrono::steady_clock::time_point loaded;
  };

  TrustStores() {
    // Only a curl that speaks through the same OpenSSL can take our store.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const std::string curl_ssl = info && info->ssl_version ? info->ssl_version : "";
    const std::string ours = std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
    if (curl_ssl != ours) return;
    // curl's own defaults, which the store then reads in its place.
    Easy easy(curl_easy_init());
    if (!easy) return;
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &file) != CURLE_OK ||
        curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &dir) != CURLE_OK || !file)
      return;
    default_file_ = file;
    if (dir) default_dir_ = dir;
    usable_ = true;
  }

  static std::optional<std::vector<long long>> file_stamp(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return std::vector<long long>{static_cast<long long>(st.st_ino), static_cast<long long>(st.st_size),
                                  static_cast<long long>(st.st_mtim.tv_sec),
                                  static_cast<long long>(st.st_mtim.tv_nsec)};
  }

  X509_STORE* load(const std::string& file) const {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    if (X509_STORE_load_file(store, file.c_str()) != 1 ||
        (!default_dir_.empty() && X509_STORE_load_path(store, default_dir_.c_str()) != 1)) {
      X509_STORE_free(store);
      return nullptr;
    }
    return store;
  }

  bool usable_ = false;
  std::string default_file_;
  std::string default_dir_;
  std::mutex mutex_;
  std::map<std::string, Entry> stores_;
};

// curl's hook on a new TLS context: puts the shared store in place of the
// one curl would have read.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* ca_file) {
  X509_STORE* store = TrustStores::instance().get(*static_cast<const std::string*>(ca_file));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  X509_STORE_free(store);
  return CURLE_OK;
}

struct Hop {
  std::string method;
  std::string url;
  bool send_body = true;
  bool send_credentials = true;
};

// One request and its answer, no redirect followed.
HttpResult perform_once(const HttpRequest& req, const Hop& hop, std::chrono::milliseconds remaining,
                        std::optional<std::string>& redirect_to) {
  Easy easy(curl_easy_init());
  if (!easy) return TransportError{TransportErrorKind::other, "Unable to create an HTTP handle"};
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange ex;
  ex.max_body = req.max_response_bytes;
  ex.sink = &req.body_sink;
  ex.handle = h;

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 keeps the reason phrase of the status line, which callers report.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  auto connect_ms = std::min(req.connect_timeout, remaining);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long>(1, connect_ms.count())));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long>(1, remaining.count())));
  if (req.low_speed_time) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<long>(1, req.low_speed_time->count())));
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, req.verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, req.verify ? 2L : 0L);
  if (req.verify && TrustStores::instance().usable()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_trust_store);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &req.ca_file);
  } else if (!req.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);

  Slist headers;
  auto add_header = [&](const std::string& line) {
    // Appending keeps the head once the list exists; a failed append leaves it.
    if (curl_slist* head = curl_slist_append(headers.get(), line.c_str())) {
      (void)headers.release();
      headers.reset(head);
    }
  };
  for (const auto& [name, value] : req.headers) {
    if (!hop.send_credentials && is_credential_header(name)) continue;
    // "Name;" is curl's way to send a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // No 100-continue round trip before a body.
  if (!has_field(req.headers, "Expect")) add_header("Expect:");

  if (hop.send_credentials && req.auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, req.auth->username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.auth->password.c_str());
  }

  Mime mime;
  std::string payload;
  bool has_payload = false;
  if (hop.send_body) {
    if (!req.files.empty()) {
      mime.reset(curl_mime_init(h));
      for (const auto& [name, value] : req.form) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, name.c_str());
        curl_mime_data(part, value.data(), value.size());
      }
      for (const auto& file : req.files) {
        curl_mimepart* part = curl_mime_addpart(mime.get());
        curl_mime_name(part, file.field.c_str());
        // An empty name would go out as filename="", which services read as
        // a file; such a part is a plain typed value.
        if (!file.filename.empty()) curl_mime_filename(part, file.filename.c_str());
        curl_mime_data(part, file.content.data(), file.content.size());
        if (!file.content_type.empty()) curl_mime_type(part, file.content_type.c_str());
      }
    } else if (!req.form.empty()) {
      payload = encode_fields(req.form);
      has_payload = true;
      if (!has_field(req.headers, "Content-Type")) add_header("Content-Type: application/x-www-form-urlencoded");
    } else if (req.body) {
      payload = *req.body;
      has_payload = true;
      // An untyped body goes without a type rather than under curl's default
      // form type.
      if (!has_field(req.headers, "Content-Type"))
        add_header(req.content_type.empty() ? std::string("Content-Type:") : "Content-Type: " + req.content_type);
    }
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.method == "GET" && !mime && !has_payload) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (mime) {
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
    }
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (ex.too_large)
    return TransportError{TransportErrorKind::too_large,
                          "The answer is larger than " + std::to_string(req.max_response_bytes) + " bytes"};
  if (code != CURLE_OK) {
    curl_off_t connect_us = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_us);
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    return TransportError{classify(code, ex.connected || connect_us > 0), message, code == CURLE_OPERATION_TIMEDOUT};
  }

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = static_cast<int>(status);
  // Not curl's effective address: that one carries the basic-auth user and
  // password, and callers log this one.
  ex.response.url = hop.url;
  char* location = nullptr;
  if (status >= 300 && status < 400 && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr)
    redirect_to = without_userinfo(location);
  return std::move(ex.response);
}

}  // namespace

void set_json_body(HttpRequest& request, const nlohmann::ordered_json& value) {
  request.body = value.dump();
  request.content_type = "application/json";
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return {};
}

bool HttpResponse::has_header(std::string_view name) const { return has_field(headers, name); }

namespace http_transport {

std::optional<std::string> build_url(const std::string& url, const HttpFields& params) {
  global_init();
  if (!origin_of(url)) return std::nullopt;
  Url u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (!params.empty()) {
    std::string query = encode_fields(params);
    if (curl_url_set(u.get(), CURLUPART_QUERY, query.c_str(), CURLU_APPENDQUERY) != CURLUE_OK) return std::nullopt;
  }
  return url_part(u.get(), CURLUPART_URL);
}

HttpResult perform(const HttpRequest& request) {
  global_init();
  // Real time on purpose: the limit guards a socket, which the test clock
  // does not move.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;

  auto first = build_url(request.url, request.params);
  if (!first) return TransportError{TransportErrorKind::invalid_url, "Invalid URL '" + request.url + "'"};

  Hop hop{request.method, *first, true, true};
  const auto first_origin = origin_of(*first);
  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return TransportError{TransportErrorKind::timeout, "Operation timed out", true};

    std::optional<std::string> next;
    HttpResult result = perform_once(request, hop, remaining, next);
    if (!request.follow_redirects || !next || std::holds_alternative<TransportError>(result)) return result;

    if (redirects >= request.max_redirects)
      return TransportError{TransportErrorKind::too_many_redirects,
                            "Exceeded " + std::to_string(request.max_redirects) + " redirects."};
    auto next_origin = origin_of(*next);
    if (!next_origin)
      return TransportError{TransportErrorKind::invalid_url,
                            "Redirect to an address that is not http or https: " + *next};

    const int status = std::get<HttpResponse>(result).status;
    // As browsers do: 303 always, and 301/302 after a POST, become a GET
    // without a body; 307 and 308 repeat the request as it was.
    if ((status == 303 && hop.method != "HEAD") || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.send_body = false;
    }
    // A body may hold a token: it goes to no host but the caller's.
    const bool has_body = request.body || !request.form.empty() || !request.files.empty();
    if (hop.send_body && has_body && *next_origin != *first_origin) return result;
    // Once the chain has left the caller's host it never comes back to
    // carrying the caller's credentials.
    if (*next_origin != *first_origin) hop.send_credentials = false;
    hop.url = *next;
  }
}

}  // namespace http_transport
}  // namespace vornix
