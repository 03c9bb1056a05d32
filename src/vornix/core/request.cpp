/*
 * Turns a URL and a set of options into one HTTP exchange and reports failures in two styles.
 * Calls go through build_request and then send, which performs the transfer under a lock and sorts
 * the result into a Failure kind. request_response logs a failure and returns nothing, while
 * request_response2 stays quiet and hands back error text beside the response. The JSON, content,
 * HTML and XML helpers build on request_response, so a failed transfer has been logged before they
 * return empty. server_message pulls a short readable text out of an error page for both styles.
 */
#include "vornix/core/request.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <pugixml.hpp>
#include <string_view>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

namespace vornix::request {

// Stands in when the caller's options name no lock, so that send can take a guard the same way in
// both cases.
FakeLock fake_lock;

namespace {

// Counted in characters, not bytes; the three dots of a shortened message come on top, so the
// longest result has 153 characters.
constexpr std::size_t kMessageMax = 150;

// Outside services are always checked: VERIFY_SSL_CERT belongs to the media
// server, whose self-signed certificates it exists for, and must not switch
// off the checks of services that receive tokens and keys.
bool verify_setting() { return true; }

using helpers::decode_utf8;
using helpers::trim_blanks;

// The first `max` characters of valid UTF-8 text and "...", or the text as
// it is when it is not longer.
std::string cut_characters(const std::string& text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and start no character, so they are passed
    // over. With max 2, "añb" (bytes 61 C3 B1 62) is cut at index 3, which keeps both bytes of "ñ"
    // and gives "añ...".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max) return text.substr(0, i) + "...";
    ++chars;
  }
  return text;
}

bool is_removed_element(GumboTag tag) {
  return tag == GUMBO_TAG_HEADER || tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_FOOTER || tag == GUMBO_TAG_NAV ||
         tag == GUMBO_TAG_INPUT || tag == GUMBO_TAG_TEXTAREA;
}

// Appends text in document order and puts nothing between elements: "<p>a</p><p>b</p>" becomes
// "ab". Whitespace nodes are kept, since they are what separates words across tags.
void collect_text(const GumboNode* node, std::string& out) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      // Returning here drops the whole subtree, so a link inside a nav element contributes nothing
      // either.
      if (is_removed_element(node->v.element.tag)) return;
      for (unsigned i = 0; i < node->v.element.children.length; ++i)
        collect_text(static_cast<const GumboNode*>(node->v.element.children.data[i]), out);
      return;
    case GUMBO_NODE_DOCUMENT:
      for (unsigned i = 0; i < node->v.document.children.length; ++i)
        collect_text(static_cast<const GumboNode*>(node->v.document.children.data[i]), out);
      return;
    // Comments, the remaining node type, are not shown to the reader of a page and add no text.
    default:
      return;
  }
}

// Searches depth first and returns the first body element, or null when the tree has none. Only
// document and element nodes are descended into; the result points into the tree and lives no
// longer than it.
const GumboNode* find_body(const GumboNode* node) {
  if (node->type == GUMBO_NODE_ELEMENT && node->v.element.tag == GUMBO_TAG_BODY) return node;
  const GumboVector* children = nullptr;
  if (node->type == GUMBO_NODE_ELEMENT) children = &node->v.element.children;
  if (node->type == GUMBO_NODE_DOCUMENT) children = &node->v.document.children;
  if (!children) return nullptr;
  for (unsigned i = 0; i < children->length; ++i)
    if (auto found = find_body(static_cast<const GumboNode*>(children->data[i]))) return found;
  return nullptr;
}

// The returned pointer owns the whole tree, and its deleter must be given the same options as the
// parse, because they carry the allocator. Node pointers taken from it are valid only while a copy
// of this pointer exists.
std::shared_ptr<const GumboInternalOutput> parse_html(const std::string& body) {
  GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, body.data(), body.size());
  if (!out) return nullptr;
  return std::shared_ptr<const GumboInternalOutput>(
      out, [](const GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, const_cast<GumboOutput*>(o)); });
}

std::optional<std::string> html_text(const std::string& body) {
  auto doc = parse_html(body);
  if (!doc) return std::nullopt;
  const GumboNode* root = doc->document;
  const GumboNode* body_node = find_body(root);
  std::string text;
  // Without a body element the whole document is read instead. The text is copied into a string of
  // its own before doc frees the tree.
  collect_text(body_node ? body_node : root, text);
  return std::string(trim_blanks(text));
}

// Compares exactly, so the name must already be in lower case; build_request sees to that.
bool is_known_method(const std::string& m) {
  static constexpr std::array<std::string_view, 7> methods{"get", "post", "put", "delete", "head", "patch", "options"};
  return std::find(methods.begin(), methods.end(), m) != methods.end();
}

enum class Failure { none, tls, connect, timeout, http_status, other };

// The response is set for none and http_status and empty for the transport failures. Both wrappers
// rely on this when they read the status without checking the optional.
struct Outcome {
  std::optional<HttpResponse> response;
  Failure failure = Failure::none;
  std::string error;  // transport failures: the transport's text
  bool verify = true;
};

Failure failure_of(TransportErrorKind kind) {
  switch (kind) {
    case TransportErrorKind::tls:
      return Failure::tls;
    case TransportErrorKind::connect:
      return Failure::connect;
    case TransportErrorKind::timeout:
      return Failure::timeout;
    default:
      return Failure::other;
  }
}

// The higher range is tested first, since 503 would also pass the test for 400: 503 is the remote
// side, 404 the local one.
const char* status_side(int status) {
  if (status >= 500) return "remote server error";
  if (status >= 400) return "local client error";
  return "unknown";
}

// The request as both wrappers send it, and the failure kind of its outcome.
Outcome send(const std::string& url, const Options& options, bool verify, bool log_debug) {
  // Built before the lock is taken, so an unknown method throws without making other users of the
  // lock wait.
  const HttpRequest req = build_request(url, options, verify);
  Outcome outcome;
  outcome.verify = verify;
  RequestLock& guard = options.lock ? *options.lock : fake_lock;
  HttpResult result;
  {
    // Held for the transfer only and released at the end of this block, also when perform throws.
    // Sorting the result needs no lock.
    std::unique_lock held(guard);
    if (log_debug) logger::debug("Requesting URL via {} method: {}", req.method, url);
    result = http_transport::perform(req);
  }

  if (auto* err = std::get_if<TransportError>(&result)) {
    outcome.failure = failure_of(err->kind);
    outcome.error = err->message;
    return outcome;
  }
  outcome.response = std::move(std::get<HttpResponse>(result));
  const int status = outcome.response->status;
  // With auto_raise off, a 404 or 500 counts as success and the caller must look at the status
  // itself.
  if (options.auto_raise && status >= 400) {
    const auto& white = options.whitelist_status_code;
    // An empty list accepts no error status. With {404} in it, a 404 passes as Failure::none while
    // a 500 still fails.
    if (white.empty()) {
      outcome.failure = Failure::http_status;
    } else if (std::find(white.begin(), white.end(), status) == white.end()) {
      if (log_debug) logger::debug("Response status code {} is not white listed, raised exception", status);
      outcome.failure = Failure::http_status;
    }
  }
  return outcome;
}

}  // namespace

HttpRequest build_request(const std::string& url, const Options& options, bool verify) {
  const std::string method = helpers::lower_ascii(options.method);
  // This exception is not turned into a Failure: it passes through send and both wrappers to the
  // caller.
  if (!is_known_method(method)) throw std::invalid_argument("Unknown request method: " + options.method);
  HttpRequest req;
  req.method = helpers::upper_ascii(method);
  req.url = url;
  req.headers = options.headers;
  req.params = options.params;
  req.form = options.data;
  // A raw body wins over JSON, and JSON is used only when there are no form fields. The form
  // fields are copied in either case.
  if (options.body) {
    req.body = options.body;
  } else if (options.json && options.data.empty()) {
    set_json_body(req, *options.json);
  }
  req.files = options.files;
  req.auth = options.auth;
  if (options.timeout) {
    // Seconds become whole milliseconds, the rest cut off: 2.5 gives 2500, and a negative value
    // gives 0. The connect limit is lowered to the total when it is longer, but never raised.
    // Without a timeout the defaults of HttpRequest stay.
    auto total = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, *options.timeout) * 1000.0));
    req.timeout = total;
    req.connect_timeout = std::min(req.connect_timeout, total);
  }
  req.follow_redirects = options.allow_redirects;
  req.verify = verify;
  return req;
}

std::optional<HttpResponse> request_response(const std::string& url, const Options& options) {
  // Always checked; only the second wrapper lets a caller turn it off.
  const bool verify = verify_setting();
  Outcome o = send(url, options, verify, true);
  switch (o.failure) {
    case Failure::none:
      return std::move(o.response);
    case Failure::tls:
      if (o.verify)
        logger::error(
            "Unable to connect to remote host because of a SSL error. It is likely that your system cannot verify the "
            "validityof the certificate. The remote certificate is either self-signed, or the remote server uses SNI. "
            "See the wiki for more information on this topic.");
      else
        logger::error("SSL error raised during connection, with certificate verification turned off: {}", o.error);
      break;
    case Failure::connect:
      logger::error("Unable to connect to remote host. Check if the remote host is up and running.");
      break;
    case Failure::timeout:
      logger::error("Request timed out. The remote host did not respond timely.");
      break;
    case Failure::http_status:
      logger::error("Request raise HTTP error with status code {} ({}).", o.response->status,
                    status_side(o.response->status));
      // Called for its debug line only; without return_msg it returns nothing.
      if (VERBOSE) server_message(*o.response);
      break;
    case Failure::other:
      logger::error("Request raised exception: {}", o.error);
      break;
  }
  return std::nullopt;
}

Response2 request_response2(const std::string& url, const Options& options) {
  const bool verify = options.verify.value_or(verify_setting());
  Outcome o = send(url, options, verify, false);
  Response2 r;
  // Moved before the switch, so a caller gets the response together with the error text after a
  // bad status. From here on the status must be read from r, not from o.
  r.response = std::move(o.response);
  switch (o.failure) {
    case Failure::none:
      break;
    case Failure::tls:
      r.error = o.verify ? std::string("Unable to connect to remote host because of a SSL error.")
                         : "Unable to connect to remote host because of a SSL error, with certificate verification "
                           "turned off: " +
                               o.error;
      break;
    case Failure::connect:
      r.error = "Unable to connect to remote host. Check if the remote host is up and running.";
      break;
    case Failure::timeout:
      r.error = "Request to the remote host timed out.";
      break;
    case Failure::http_status: {
      const int status = r.response->status;
      std::string detail;
      if (status >= 500)
        detail = "[" + std::to_string(status) + "] " + r.response->reason + " (remote server error).";
      else if (status >= 400)
        detail = "[" + std::to_string(status) + "] " + r.response->reason + " (local client error).";
      else
        detail = "Unknown HTTP error.";
      r.error = "Request raised a HTTP error: " + detail;
      if (VERBOSE) r.server_message = server_message(*r.response, true);
      break;
    }
    case Failure::other:
      r.error = "Request raised an exception: " + o.error;
      break;
  }
  return r;
}

// Nothing is returned for a failed request, invalid JSON or a rejected value alike; only the log
// tells them apart.
std::optional<Json> request_json(const std::string& url, const Validator& validator, const Options& options) {
  auto response = request_response(url, options);
  if (!response) return std::nullopt;
  std::optional<Json> read = json::parse(response->body);
  if (!read) {
    logger::error("Response returned invalid JSON data");
    if (VERBOSE) server_message(*response);
    return std::nullopt;
  }
  Json value = std::move(*read);
  // An empty validator accepts whatever parsed.
  if (validator && !validator(value)) {
    logger::error("JSON validation result failed");
    return std::nullopt;
  }
  return value;
}

std::optional<std::string> request_content(const std::string& url, const Options& options) {
  auto response = request_response(url, options);
  if (!response) return std::nullopt;
  return std::move(response->body);
}

std::shared_ptr<const GumboInternalOutput> request_soup(const std::string& url, const Options& options) {
  auto response = request_response(url, options);
  if (!response) return nullptr;
  return parse_html(response->body);
}

std::shared_ptr<pugi::xml_document> request_minidom(const std::string& url, const Options& options) {
  auto response = request_response(url, options);
  if (!response) return nullptr;
  auto doc = std::make_shared<pugi::xml_document>();
  // load_buffer works on a copy of the bytes, so the document may outlive the response, which ends
  // with this function.
  pugi::xml_parse_result parsed = doc->load_buffer(response->body.data(), response->body.size());
  // Broken XML throws, unlike a failed request, which returns null; callers have to handle both.
  if (!parsed) throw XmlParseError(std::string("Unable to parse XML: ") + parsed.description());
  return doc;
}

std::optional<std::string> server_message(const HttpResponse& response, bool return_msg) {
  std::optional<std::string> message;
  // A substring match, so "text/html; charset=utf-8" counts as HTML too.
  if (response.header("Content-Type").find("text/html") != std::string::npos) message = html_text(response.body);
  // The raw body is used for other content types and when the HTML parse gave no tree. A page
  // whose text is blank yields an empty message, not a missing one, so its markup is not shown
  // instead.
  if (!message) message = decode_utf8(trim_blanks(response.body));

  std::optional<std::string> result;
  // An empty message leaves the result unset, so nothing is logged or returned for it.
  if (!message->empty()) result = cut_characters(*message, kMessageMax);
  if (return_msg) return result;
  if (result) logger::debug("Server responded with message: {}", *result);
  return std::nullopt;
}

}  // namespace vornix::request
