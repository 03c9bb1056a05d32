// The one way the program calls outside HTTP services (the media server and
// the Plex account service have their own client on the same transport).
//
// No transport or HTTP failure reaches the caller as an exception. Two
// wrappers with different contracts:
// - request_response: the response, or nothing after a failure that it has
//   logged itself (one error line per kind of failure);
// - request_response2: the response (also one whose status was a failure),
//   an error text and a server message; it logs nothing, the caller does.
// The readers request_json, request_content, request_soup and
// request_minidom sit on request_response.
//
// Every request is made under a guard (lock.h): `fake_lock` by default, or a
// shared TimedLock that spaces the calls to one service.
//
// Certificates: every request is checked (VERIFY_SSL_CERT is the media
// server's setting and plays no part here); request_response2 alone honours a
// caller's explicit `verify = false`.
//
// Thread safety: any thread may call any function at the same time; the
// module keeps no state of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornix/core/http_transport.h"
#include "vornix/core/json.h"
#include "vornix/core/lock.h"

struct GumboInternalOutput;
namespace pugi {
class xml_document;
}

namespace vornix {
namespace request {

// The guard of every request that names no other.
extern FakeLock fake_lock;

struct Options {
  std::string method = "get";                // any case: get, post, put, delete, head, patch, options
  bool auto_raise = true;                    // a status of 400 or above is a failure
  std::vector<int> whitelist_status_code{};  // statuses that are no failure; empty: none
  RequestLock* lock = nullptr;               // nullptr: fake_lock; must outlive the call
  HttpFields headers{};
  HttpFields params{};                // query parameters
  HttpFields data{};                  // form fields (also sent as parts beside `files`)
  std::optional<std::string> body{};  // a body text instead of form fields
  std::optional<Json> json{};         // a JSON body, when there is no `data` or `body`
  std::vector<MultipartFile> files{};
  std::optional<BasicAuth> auth{};
  std::optional<double> timeout{};  // seconds in all; none: 10 s to connect, 30 s in all
  bool allow_redirects = true;
  std::optional<bool> verify{};  // see the certificate rule above
};

struct Response2 {
  std::optional<HttpResponse> response;       // nothing when no answer arrived
  std::optional<std::string> error;           // nothing on success
  std::optional<std::string> server_message;  // only after an HTTP error, with VERBOSE on
};

// The transport request both wrappers send for `url` and `options`, with
// certificate checks as `verify` says. Throws std::invalid_argument for an
// unknown method.
HttpRequest build_request(const std::string& url, const Options& options, bool verify);

// The response, or nothing after a failure (logged here). Throws
// std::invalid_argument for an unknown method; an exception of the guard
// reaches the caller.
std::optional<HttpResponse> request_response(const std::string& url, const Options& options = {});

// The response, error text and server message (see Response2). Logs nothing.
// Throws as request_response does.
[[nodiscard]] Response2 request_response2(const std::string& url, const Options& options = {});

// A test that the decoded value must pass.
using Validator = std::function<bool(const Json&)>;

// The body decoded as JSON; nothing after a failure of the request, for a body
// that is not JSON ("Response returned invalid JSON data") and for a value the
// validator refuses ("JSON validation result failed").
std::optional<Json> request_json(const std::string& url, const Validator& validator = nullptr,
                                 const Options& options = {});

// The raw body bytes, or nothing after a failure.
std::optional<std::string> request_content(const std::string& url, const Options& options = {});

// The body parsed as an HTML5 document (its root node is `->root`), or nothing
// after a failure of the request. The document owns its nodes.
std::shared_ptr<const GumboInternalOutput> request_soup(const std::string& url, const Options& options = {});

// A body that is not well-formed XML.
class XmlParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The body parsed as an XML document, or nullptr after a failure of the
// request. Throws XmlParseError for a body that is not XML.
std::shared_ptr<pugi::xml_document> request_minidom(const std::string& url, const Options& options = {});

// The readable message of an answer: the text of an HTML page without its
// header, script, footer, nav, input and textarea elements, or else the body
// itself; blanks around removed, cut to 150 characters plus "..." when
// longer. With `return_msg` answers it (nothing when empty); otherwise logs
// "Server responded with message: %s" at debug and answers nothing.
std::optional<std::string> server_message(const HttpResponse& response, bool return_msg = false);

}  // namespace request
}  // namespace vornix
