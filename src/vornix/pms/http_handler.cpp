/*
 * Sends a request to one or several base addresses and turns the answer's body into the form the
 * caller asked for. make_request checks the call, resolves its path against each base and merges
 * the headers into one Prepared. A single address goes straight to request_one; several go to
 * request_pool, whose threads run request_one on the shared, read-only Prepared and which returns
 * the first success to finish. Transport failures come back as nothing, logged unless the handler
 * is silent. The http_handler functions at the end cover addresses, query encoding, header checks,
 * identity headers and the choice of token.
 */
#include "vornix/pms/http_handler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <exception>
#include <mutex>
#include <pugixml.hpp>
#include <thread>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/core/viewer.h"
#include "vornix/pms/services.h"

namespace vornix {

namespace {

constexpr std::string_view kTokenHeader = "X-Plex-Token";
constexpr std::size_t kPoolWorkers = 10;

// The casts matter: std::tolower is undefined for negative values, which a plain char can hold.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The entry of `names` that equals `given` in any case; "" when none does.
template <std::size_t N>
std::string one_of(const std::array<std::string_view, N>& names, std::string_view given) {
  for (auto name : names)
    if (iequals(name, given)) return std::string(name);
  return "";
}

// one_of returns the spelling found here, so a call with "get" is sent as "GET".
constexpr std::array<std::string_view, 4> kMethods{"GET", "PUT", "POST", "DELETE"};
// These names must match the ones compared in format_body. Any other name becomes "raw" in
// make_request.
constexpr std::array<std::string_view, 4> kFormats{"text", "xml", "dict", "json"};

// Sets `name` to `value`, replacing an entry of the same name in any case.
void put_header(HttpFields& fields, const std::string& name, const std::string& value) {
  for (auto& field : fields)
    if (iequals(field.first, name)) {
      field.second = value;
      return;
    }
  fields.emplace_back(name, value);
}

void remove_header(HttpFields& fields, std::string_view name) {
  std::erase_if(fields, [&](const auto& f) { return iequals(f.first, name); });
}

// Drops the entries that fail valid_header and folds names that differ only in case: the last
// value wins, in the place of the first.
HttpFields checked(const HttpFields& fields) {
  HttpFields out;
  for (const auto& [name, value] : fields)
    if (http_handler::valid_header(name, value)) put_header(out, name, value);
  return out;
}

// Gives an empty text while there is no CONFIG, so callers can treat that like an unset value.
std::string setting(const char* name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }

// The text with every byte that is not part of a well-formed UTF-8 sequence
// dropped.
std::string utf8_only(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    // The lead byte fixes the sequence length; 0 marks a byte that cannot start one. 0xC0 and 0xC1
    // are left out because they could only begin overlong forms.
    std::size_t len = b < 0x80                   ? 1
                      : (b >= 0xC2 && b <= 0xDF) ? 2
                      : (b >= 0xE0 && b <= 0xEF) ? 3
                      : (b >= 0xF0 && b <= 0xF4) ? 4
                                                 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len >= 3) {
      auto b1 = static_cast<unsigned char>(in[i + 1]);
      // Overlong forms, surrogates and code points above U+10FFFF.
      if ((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) || (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F))
        ok = false;
    }
    // Only one byte is skipped before trying again, so a good character after a broken lead byte
    // survives: E2 41 loses E2 and keeps "A".
    if (!ok) {
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// Thrown when a body or its headers cannot give the requested form. request_one catches it, logs a
// warning and returns nothing.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the answer for one format name. Ill-formed XML is treated differently by format: "xml"
// gives an empty document, while "dict" and "json" throw. An unlisted name such as "raw" passes
// the bytes through unchanged.
HttpAnswer format_body(const std::string& body, const std::string& format) {
  HttpAnswer answer;
  if (format == "text") {
    answer.text = utf8_only(body);
  } else if (format == "xml") {
    answer.kind = HttpAnswer::Kind::xml;
    answer.xml = helpers::parse_xml(body);
    // Keeps answer.xml non-null, so a reader can walk the document without testing the pointer
    // first.
    if (!answer.xml) answer.xml = std::make_shared<pugi::xml_document>();
  } else if (format == "dict") {
    answer.kind = HttpAnswer::Kind::dict;
    answer.dict = helpers::convert_xml_to_dict(body);
    if (answer.dict.is_null()) throw FormatError("the body is not well-formed XML");
  } else if (format == "json") {
    answer.text = helpers::convert_xml_to_json(body);
    if (answer.text == "null") throw FormatError("the body is not well-formed XML");
  } else {
    answer.text = body;
  }
  return answer;
}

}  // namespace

// One call with its defaults filled in, read by all workers at once and not changed after
// make_request has built it. `callback` points into the caller's HttpCall; that holds because
// make_request returns only after the workers have been joined.
struct HTTPHandler::Prepared {
  std::string method;
  std::string uri;
  std::string output_format;
  HttpFields headers;
  std::optional<std::string> data;
  int timeout = 10;
  bool return_response = false;
  bool return_type = false;
  bool raise_errors = true;
  const std::function<HttpAnswer(HttpAnswer)>* callback = nullptr;
};

HTTPHandler::HTTPHandler(std::vector<std::string> urls, HttpFields headers, std::string token, int timeout,
                         bool ssl_verify, bool silent)
    : urls_(std::move(urls)),
      token_(std::move(token)),
      timeout_(std::max(1, timeout)),
      ssl_verify_(ssl_verify),
      silent_(silent) {
  // At least one base must exist, since make_request loops over them. With an empty base, a uri
  // that is itself a full address still works.
  if (urls_.empty()) urls_.emplace_back();
  // The identity headers are used only when the caller passes no headers at all; given headers
  // replace the whole set. The token goes in last and so overrides a token header among them.
  headers_ = headers.empty() ? http_handler::identity_headers() : checked(headers);
  if (!token_.empty()) put_header(headers_, std::string(kTokenHeader), token_);
}

std::optional<HttpAnswer> HTTPHandler::make_request(const HttpCall& call) const {
  Prepared p;
  p.method = one_of(kMethods, call.request_type);
  p.output_format = one_of(kFormats, call.output_format);
  if (p.output_format.empty()) p.output_format = "raw";
  p.uri = call.uri;
  p.timeout = call.timeout ? std::max(1, *call.timeout) : timeout_;
  p.return_response = call.return_response;
  p.return_type = call.return_type;
  p.raise_errors = call.raise_errors;
  p.data = call.data;
  if (call.callback) p.callback = &call.callback;

  // An empty method means one_of found no match. This check and the next come before any address
  // is built or contacted.
  if (p.method.empty()) {
    logger::debug("HTTP request made but unsupported request type given.");
    return std::nullopt;
  }
  if (p.uri.empty()) {
    logger::debug("HTTP request made but no uri endpoint provided.");
    return std::nullopt;
  }

  std::vector<std::string> full;
  full.reserve(urls_.size());
  for (const auto& base : urls_) full.push_back(http_handler::resolve(base, p.uri));

  // The order decides who wins: the handler's headers first, then removal of the token, then the
  // call's own. A call with no_token can therefore still bring a token header of its own.
  p.headers = headers_;
  if (call.no_token) remove_header(p.headers, kTokenHeader);
  for (const auto& [name, value] : call.headers)
    if (http_handler::valid_header(name, value)) put_header(p.headers, name, value);
  // Identity values come from the settings and the machine; none may break
  // the header block either.
  p.headers = checked(p.headers);

  if (full.size() == 1) return request_one(p, full.front());
  return request_pool(p, full);
}

std::optional<HttpAnswer> HTTPHandler::request_one(const Prepared& p, const std::string& url) const {
  HttpRequest req;
  req.method = p.method;
  req.url = url;
  req.headers = p.headers;
  req.body = p.data;
  // The connect and low-speed limits both use the call's timeout, while the request as a whole may
  // take ten times as long: with 10 seconds, a steady transfer gets up to 100.
  req.connect_timeout = std::chrono::seconds(p.timeout);
  req.low_speed_time = std::chrono::seconds(p.timeout);
  req.timeout = std::chrono::seconds(p.timeout) * 10;
  req.verify = ssl_verify_;
  // A redirect comes back as an ordinary answer. Its status is not in the error range, so the
  // caller sees it only with return_response and otherwise gets nothing.
  req.follow_redirects = false;

  // Logs the failure and gives the empty result to return. The search goes on after the inserted
  // path, so it ends even when the path contains the address it replaces.
  auto fail = [&](std::string_view kind_text, std::string description) {
    // The line names the request's path; the full address stays out of it.
    for (std::size_t at = description.find(url); at != std::string::npos; at = description.find(url, at + p.uri.size()))
      description.replace(at, url.size(), p.uri);
    if (!silent_) logger::error("Failed to access uri endpoint {}. {}{}", p.uri, kind_text, description);
    return std::nullopt;
  };

  HttpResult result = http_transport::perform(req);
  if (auto* err = std::get_if<TransportError>(&result)) {
    // Tested before the kind, so a connection attempt that ran out of time is reported as a
    // timeout.
    if (err->timed_out) return fail("Request timed out: ", err->message);
    if (err->kind == TransportErrorKind::tls)
      return fail("Is your server maybe accepting SSL connections only? ", err->message);
    if (err->kind == TransportErrorKind::connect) return fail("Connection error: ", err->message);
    return fail("Uncaught exception: ", err->message);
  }
  auto& response = std::get<HttpResponse>(result);
  // Despite its name, raise_errors throws nothing: the status is logged and the result is empty.
  // When it is off, a 404 can still reach the caller through return_response.
  if (p.raise_errors && response.status >= 400 && response.status <= 599) {
    std::string description = std::to_string(response.status);
    if (!response.reason.empty()) description += " " + response.reason;
    return fail("Status code ", description);
  }

  // Comes before the status check, so the caller gets the response whatever its status. Formatting
  // and the callback are skipped.
  if (p.return_response) {
    HttpAnswer answer;
    answer.kind = HttpAnswer::Kind::response;
    answer.response = std::move(response);
    return answer;
  }
  // Only these two statuses have their body formatted. Others, such as 204, give nothing and leave
  // no log line.
  if (response.status != 200 && response.status != 201) return std::nullopt;

  try {
    HttpAnswer answer = format_body(response.body, p.output_format);
    // The callback's answer is returned as it is, without the return_type step. It runs inside the
    // try, so its exceptions end in the warning below, and with several addresses it may run on
    // several threads at once.
    if (p.callback) return (*p.callback)(std::move(answer));
    if (p.return_type) {
      if (!response.has_header("Content-Type")) throw FormatError("the answer has no Content-Type header");
      answer.content_type = response.header("Content-Type");
    }
    return answer;
  } catch (const std::exception& e) {
    if (!silent_)
      logger::warning("Failed format response from uri {} to {} error {}", p.uri, p.output_format, e.what());
    return std::nullopt;
  }
}

// Asks every address and waits for all of them; a success does not stop the rest. The result is
// the first success in order of finishing, not in the order of `urls`.
std::optional<HttpAnswer> HTTPHandler::request_pool(const Prepared& p, const std::vector<std::string>& urls) const {
  // Chunks of ceil(n / 40) addresses, at most ten workers taking them in turn.
  const std::size_t chunk_size = (urls.size() + 39) / 40;
  // Up to 40 addresses make chunks of one. With 41 the size is (41 + 39) / 40 = 2, which makes 21
  // chunks.
  const auto chunks = helpers::chunk(urls, chunk_size);
  // The atomic counter hands each chunk to exactly one worker. The workers hold references to
  // these locals, so they must be joined before the function returns.
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<std::optional<HttpAnswer>> finished;

  std::vector<std::thread> workers;
  try {
    const std::size_t count = std::min(kPoolWorkers, chunks.size());
    for (std::size_t w = 0; w < count; ++w) {
      workers.push_back(threads::start("HTTPHandler-" + std::to_string(w), [&] {
        for (std::size_t c = next++; c < chunks.size(); c = next++) {
          for (const auto& url : chunks[c]) {
            auto result = request_one(p, url);
            // The lock covers only the append. The request runs before it is taken, so the workers
            // do not wait for each other's network calls.
            std::lock_guard lock(mu);
            finished.push_back(std::move(result));
          }
        }
      }));
    }
  } catch (const std::exception& e) {
    // A failed thread start must not leave the function, because destroying a joinable std::thread
    // ends the program. Workers already running still take all the chunks; if there are none, the
    // result is empty.
    if (!silent_) logger::error("Failed to yield request: {}", e.what());
  }
  for (auto& worker : workers) worker.join();

  for (auto& result : finished)
    if (result) return std::move(result);
  return std::nullopt;
}

namespace http_handler {

// Splits at runs of whitespace; empty or blank text gives an empty list.
std::vector<std::string> split_urls(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

HttpFields identity_headers() {
  const std::string product(common::PRODUCT);
  std::string client_id = setting("PMS_CLIENT_ID");
  // The client id falls back to a second setting. If both are empty, the header is still listed
  // with an empty value, unlike the language, which is left out.
  if (client_id.empty()) client_id = setting("PMS_UUID");
  std::string language = setting("PMS_LANGUAGE");
  if (language.empty()) language = SYS_LANGUAGE;

  HttpFields headers{
      {"X-Plex-Product", product},
      {"X-Plex-Version", std::string(common::RELEASE)},
      {"X-Plex-Client-Identifier", client_id},
      {"X-Plex-Platform", common::PLATFORM()},
      {"X-Plex-Platform-Version", common::PLATFORM_RELEASE()},
      {"X-Plex-Device", common::PLATFORM() + " " + common::PLATFORM_RELEASE()},
      {"X-Plex-Device-Name", common::PLATFORM_DEVICE_NAME() + " (" + product + ")"},
  };
  if (!language.empty()) headers.emplace_back("X-Plex-Language", language);
  return headers;
}

// A given token wins, then the server token of the session's user. The setting is used only when
// there is no session user.
std::string client_token(const std::string& token) {
  if (!token.empty()) return token;
  if (auto user_id = viewer::get_session_user_id()) return pms::get_tokens(*user_id).server_token;
  return setting("PMS_TOKEN");
}

std::string resolve(const std::string& base, const std::string& path) {
  // A scheme ("http:", "https:", ...) makes the path a full address.
  auto colon = path.find(':');
  // Everything before the first colon must look like a scheme. In "items?at=1:2" the "?" and "="
  // rule that out, so the text stays a relative path.
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(path[0])) &&
      std::all_of(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return path;

  // Skips the slashes of "://", which would otherwise be taken for the start of the path.
  std::size_t authority = base.find("://");
  authority = authority == std::string::npos ? 0 : authority + 3;
  std::size_t path_start = base.find_first_of("/?#", authority);
  std::string origin = base.substr(0, path_start);
  // A path of our own always stays on the base's host, "//" included.
  if (path.starts_with("/")) return origin + path;

  // Takes the base's path without query or fragment. If neither is there, the end is npos and the
  // oversized length makes substr run to the end.
  std::string base_path = path_start == std::string::npos
                              ? std::string()
                              : base.substr(path_start, base.find_first_of("?#", path_start) - path_start);
  auto slash = base_path.rfind('/');
  std::string directory = slash == std::string::npos ? "/" : base_path.substr(0, slash + 1);
  return origin + directory + path;
}

std::string quote(std::string_view text, std::string_view safe) { return http_transport::quote(text, safe); }

std::string quote_plus(std::string_view text) {
  // The space is passed as a safe character so that it survives quoting and can then be replaced
  // by '+'.
  std::string out = quote(text, " ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

// Keeps the order of the fields and any repeated names: a = "x y" and b = "1" give "a=x+y&b=1".
std::string urlencode(const HttpFields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += quote_plus(name) + "=" + quote_plus(value);
  }
  return out;
}

// A name must be non-empty and use only the characters HTTP allows in a token. A value may be
// empty but must not hold CR, LF or NUL, since a line break would end the header and start
// another.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  // The explicit length 3 is needed: without it the string view would stop at the NUL and not
  // search for it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace http_handler
}  // namespace vornix
