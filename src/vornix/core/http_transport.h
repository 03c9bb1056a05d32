// One HTTP(S) exchange over libcurl: the transport under the request layer and
// under the media server client. Each call builds its own easy handle and
// frees it before returning, so there is no shared state to guard.
//
// What every call gets whatever the caller asks:
// - a time-out: 10 s to connect and 30 s in all unless the caller sets others;
// - only http and https, for the first address and for every redirect;
// - at most `max_redirects` redirects, followed here rather than by curl so
//   that a redirect to another host drops the caller's credentials (basic
//   auth, Authorization, Cookie and any header that names a token or key),
//   and a request with a body is not sent on to another host at all (push
//   services carry their token in the body): the redirect itself is the answer;
// - at most `max_response_bytes` of answer body;
// - with `verify` on, the peer certificate is checked against the CA bundle
//   and the host name against the certificate.
//
// Failures never throw: they come back as a TransportError with its kind and
// curl's own text. HTTP error statuses are answers, not failures.
//
// Thread safety: every function may be called from any thread at once.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vornix {

// Ordered name/value pairs (headers, query parameters, form fields).
using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct MultipartFile {
  std::string field;         // form field name
  std::string filename;      // file name sent with the part; empty: none (a typed value)
  std::string content;       // bytes of the file
  std::string content_type;  // empty lets curl choose
};

struct BasicAuth {
  std::string username;
  std::string password;
};

struct HttpRequest {
  std::string method = "GET";  // sent as given (upper case expected)
  std::string url;
  HttpFields headers;
  HttpFields params;  // appended to the query, percent-encoded
  // The body: a multipart body when `files` is not empty (the form fields
  // then go as plain parts), else url-encoded `form` fields, else `body`.
  HttpFields form;
  std::optional<std::string> body;
  std::string content_type;  // of `body`; a Content-Type header wins
  std::vector<MultipartFile> files;
  std::optional<BasicAuth> auth;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
  // When set, a transfer that moves less than one byte a second for this long
  // (waiting for the answer included) fails as timed out.
  std::optional<std::chrono::seconds> low_speed_time;
  bool verify = true;
  std::string ca_file;  // PEM bundle to trust instead of the system's
  bool follow_redirects = true;
  int max_redirects = 5;
  // Largest answer body accepted; a longer one ends the exchange with a
  // `too_large` error instead of filling the memory.
  std::size_t max_response_bytes = 64u << 20;
  // When set, the answer body of the final answer goes here chunk by chunk
  // as it arrives instead of into HttpResponse::body (which stays empty), and
  // `max_response_bytes` does not apply. Answering false ends the transfer
  // with an `other` error. Bodies of redirect answers are not passed on.
  std::function<bool(std::string_view chunk)> body_sink;
};

// Puts `value` as the JSON body of `request` with its content type.
void set_json_body(HttpRequest& request, const nlohmann::ordered_json& value);

struct HttpResponse {
  int status = 0;
  std::string reason;  // the reason phrase of the status line ("" when none)
  HttpFields headers;  // of the final answer, in the order received
  std::string body;
  std::string url;  // the address that gave this answer (after redirects)

  // First value of a header by case-insensitive name; "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

enum class TransportErrorKind {
  tls,                 // handshake or certificate failure
  connect,             // refused, unreachable, name not resolved, connect time-out
  timeout,             // connected, but the answer did not come in time
  too_many_redirects,  // more than max_redirects
  invalid_url,         // not a valid http/https address, or another scheme
  too_large,           // the answer body passed max_response_bytes
  other,               // anything else curl reports (read error, ...)
};

struct TransportError {
  TransportErrorKind kind;
  std::string message;  // curl's text or ours; never empty
  // A time limit ran out: connect, low speed or the whole exchange. A connect
  // time-out keeps the kind `connect`.
  bool timed_out = false;
};

using HttpResult = std::variant<HttpResponse, TransportError>;

namespace http_transport {

// Sends `request` and answers the final response (an error status included)
// or the failure. Never throws except std::bad_alloc.
[[nodiscard]] HttpResult perform(const HttpRequest& request);

// Percent-encoding of the UTF-8 bytes of `text` for one path segment or
// query value: letters, digits, "-", "_", ".", "~" and the characters of
// `safe` stay, every other byte becomes %XX.
[[nodiscard]] std::string quote(std::string_view text, std::string_view safe = "");

// The address with `params` appended to its query, percent-encoded; nothing
// when `url` is not an http or https address with a host.
[[nodiscard]] std::optional<std::string> build_url(const std::string& url, const HttpFields& params);

}  // namespace http_transport
}  // namespace vornix
