// The one HTTP client for the media server and for the Plex account service.
// Every client object of those two services owns one handler bound to its
// base address, token and identity headers.
//
// A handler sends one request per call (on http_transport::perform, one
// exchange each), never follows a redirect, sorts every failure into one of
// five kinds and logs it as "Failed to access uri endpoint <path>. <kind
// text>", and turns a good answer into the form the caller asked for. No
// network, TLS or status failure reaches the caller: the answer is the
// formatted body or nothing.
//
// Thread safety: a handler is used by one thread at a time (each thread
// builds its own clients). With several base addresses one call runs its
// requests on short-lived threads of its own; they only read the handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/http_transport.h"
#include "vornix/core/json.h"

namespace pugi {
class xml_document;
}

namespace vornix {

using XmlDocument = std::shared_ptr<pugi::xml_document>;

// One answer in the form the request asked for.
struct HttpAnswer {
  enum class Kind { bytes, xml, dict, response };
  Kind kind = Kind::bytes;
  // bytes: the raw body ("raw"), the body with bytes that are not UTF-8
  // dropped ("text"), or the JSON text of the XML body ("json").
  std::string text;
  // xml: the document, never null; one without any element when the body
  // was empty or not well-formed (the empty answer, not nothing).
  XmlDocument xml;
  Json dict;              // dict: the XML body as nested maps
  HttpResponse response;  // response: with return_response
  // With return_type: the answer's "Content-Type" header.
  std::optional<std::string> content_type;
};

// One request of make_request.
struct HttpCall {
  std::string uri;     // path and query, or a full address; named in failure lines
  HttpFields headers;  // added to the handler's, same names replaced
  std::optional<std::string> data;
  std::string request_type = "GET";                // GET, PUT, POST or DELETE in any case
  std::string output_format = "raw";               // raw, text, xml, dict, json in any case; else raw
  bool return_response = false;                    // answer the response itself (any status)
  bool return_type = false;                        // also answer the "Content-Type" header
  bool no_token = false;                           // leave "X-Plex-Token" out
  std::optional<int> timeout;                      // seconds; else the handler's
  std::function<HttpAnswer(HttpAnswer)> callback;  // its result is the answer
  bool raise_errors = true;                        // a status of 400 or more is a failure
};

class HTTPHandler {
 public:
  // `urls`: the base addresses (scheme, host, port, optional path); see
  // http_handler::split_urls for one text. A non-empty `headers` map
  // replaces the identity headers; entries whose name is not an HTTP token
  // or whose value holds CR, LF or NUL are dropped, here and per call. A
  // non-empty `token` goes as "X-Plex-Token". `timeout` (seconds) limits the
  // connect and every stall of the answer; the whole exchange gets ten times
  // it. `ssl_verify` false accepts any certificate.
  explicit HTTPHandler(std::vector<std::string> urls, HttpFields headers = {}, std::string token = "", int timeout = 10,
                       bool ssl_verify = true, bool silent = false);

  // Sends the call to every base address (on several at once in a pool) and
  // answers, in this order of decision:
  // - an unknown method: the debug line "HTTP request made but unsupported
  //   request type given." and nothing;
  // - no uri: the debug line "HTTP request made but no uri endpoint
  //   provided." and nothing;
  // - a failure (time-out, TLS, status with raise_errors, connection, any
  //   other): the error line and nothing;
  // - return_response: the response whatever its status;
  // - status 200 or 201: the formatted body (or the callback's result);
  //   a failure while formatting logs "Failed format response from uri ..."
  //   at warning level and answers nothing;
  // - any other status (204, 3xx, 4xx and 5xx without raise_errors): nothing.
  // With several addresses the answer is the first one that is not nothing,
  // in the order the requests finished.
  std::optional<HttpAnswer> make_request(const HttpCall& call) const;

  // While set, no warning or error is written (the debug lines stay).
  void set_silent(bool silent) { silent_ = silent; }
  bool silent() const { return silent_; }

  const std::vector<std::string>& urls() const { return urls_; }
  const HttpFields& headers() const { return headers_; }
  const std::string& token() const { return token_; }
  int timeout() const { return timeout_; }
  bool ssl_verify() const { return ssl_verify_; }

 private:
  struct Prepared;
  std::optional<HttpAnswer> request_one(const Prepared& p, const std::string& url) const;
  std::optional<HttpAnswer> request_pool(const Prepared& p, const std::vector<std::string>& urls) const;

  std::vector<std::string> urls_;
  HttpFields headers_;
  std::string token_;
  int timeout_;
  bool ssl_verify_;
  bool silent_;
};

namespace http_handler {

// The base addresses of one text, split at white space.
std::vector<std::string> split_urls(std::string_view text);

// The identity headers as the settings stand now (X-Plex-Product, -Version,
// -Client-Identifier, -Platform, -Platform-Version, -Device, -Device-Name and
// -Language; the language left out when no language is known).
HttpFields identity_headers();

// The token a client of the media server or the account service uses:
// `token` when not empty; else, inside a guest's web request, the server
// token stored for him (even when empty: a guest never borrows the
// administrator's token); else PMS_TOKEN.
std::string client_token(const std::string& token = "");

// `path` resolved against `base` as a relative reference: a full address
// replaces the base, a path beginning with "/" replaces the base's path
// (and query), any other path replaces the base path's last segment.
std::string resolve(const std::string& base, const std::string& path);

// Percent-encoding of the UTF-8 bytes of `text`: letters, digits, "-", ".",
// "_", "~" and the characters of `safe` stay, every other byte becomes %XX.
std::string quote(std::string_view text, std::string_view safe = "");
// Form encoding of one name or value: as quote, with blanks as "+".
std::string quote_plus(std::string_view text);
// "name=value" pairs, form-encoded, joined by "&".
std::string urlencode(const HttpFields& fields);

// True when `name` is an HTTP header token and `value` holds no CR, LF or NUL.
bool valid_header(std::string_view name, std::string_view value);

}  // namespace http_handler
}  // namespace vornix
