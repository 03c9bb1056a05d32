// The web controller: how a request below the web root reaches a handler of
// the route table, what each marker of a route means and how a handler's
// result becomes an answer. Also the small functions every route family
// uses: output sanitising, JSON for script blocks, the server file browser,
// file deletion after downloads, and the film-quote command.
//
// Nothing here knows the HTTP framework: webstart turns each request into a
// `Request`, calls `dispatch` and writes the `Response` back.
//
// Thread safety: the route table is built once and only read; `dispatch`
// runs on many worker threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vornix/core/http_transport.h"
#include "vornix/core/json.h"
#include "vornix/core/viewer.h"

namespace vornix::web {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (any case); "" when absent.
std::string header_value(const Headers& headers, std::string_view name);

// One file part of a multipart body, already on disk. The file belongs to
// the request and is removed when the request ends.
struct UploadedFile {
  std::string field;  // form field name
  std::string filename;
  std::string content_type;
  std::string path;
  std::uintmax_t size = 0;
};

struct Request {
  std::string method;                 // "GET", "POST", ...
  std::string version = "HTTP/1.1";   // of the request line
  std::string path;                   // below the web root, decoded, no leading "/"
  std::vector<std::string> segments;  // `path` split at "/" (empty segments dropped)
  std::string query;                  // raw query text, without "?"
  Headers headers;
  // Query and form values by name: a text, or a list of texts for a
  // repeated name.
  Json params = Json::object();
  std::vector<UploadedFile> files;
};

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  Headers headers;
  std::string file;  // when set, the answer is this file's contents
  // `file` is the request's own temporary copy: the server removes it once
  // it has it open, so it is gone when the answer is sent or the client
  // goes away half-way.
  bool temporary_file = false;
};

// Raised by a handler (or the dispatcher) to answer an HTTP error with the
// JSON error page, or with `body` as JSON when it is set. Under the HTTP API
// the error envelope carries the status and the message.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& message, Headers headers = {})
      : std::runtime_error(message), status(status), headers(std::move(headers)) {}
  int status;
  Headers headers;
  Json body;
};

// Raised by a handler to send the browser elsewhere: 303, or 302 for an
// HTTP/1.0 client.
class HttpRedirect : public std::exception {
 public:
  explicit HttpRedirect(std::string url) : url(std::move(url)) {}
  const char* what() const noexcept override { return "redirect"; }
  std::string url;
};

// The reason phrase of a status code ("Not Found").
std::string reason_phrase(int status);
// The JSON error page: {"status": "404 Not Found", "message": ..., "error":
// true} as "application/json". Never carries a trace.
Response error_page(int status, const std::string& message);
// The error page of page routes and of browsers: the theme's page
// "error.html" (the status as title, the navigation for a signed-in viewer,
// the message and a link to the web root) as "text/html". When the theme
// cannot render it, a plain page of the same content; never throws.
Response html_error_page(int status, const std::string& message);
// True when the request's Accept header names "text/html" (a browser's
// navigation rather than a script's request).
bool wants_html(const Request& request);
// The redirect answer for the request's HTTP version. Control characters
// and blanks of `url` are percent-encoded: the Location stays one line.
Response redirect(const Request& request, const std::string& url);
// `url` with every byte at or below a blank, and DEL, as %XX.
std::string safe_location(std::string_view url);

enum class Access {
  public_route,  // no login needed
  any_login,     // administrator or guest
  admin,         // administrator only
};

// What a route reads of a request body.
enum class Body {
  form,    // URL-encoded or multipart text fields; file parts are refused
  upload,  // also file parts, streamed to temporary files
};

enum class Output {
  page,  // the handler answers HTML text (a Json string)
  json,  // the handler's result is sent as JSON
  raw,   // the handler builds the whole Response
};

// What a handler sees: the request, its named arguments (query and form
// values) and its positional arguments (the path segments after the name).
struct Call {
  const Request& request;
  const Json& kwargs;
  const std::vector<std::string>& args;
  // The named argument as text; nothing when absent. A list gives its last item.
  std::optional<std::string> arg(std::string_view name) const;
};

using Reply = std::variant<Json, Response>;
using Handler = std::function<Reply(const Call&)>;

// One row of the route table.
struct Route {
  std::string name;
  Handler handler;
  Access access = Access::admin;
  bool post_only = false;
  Output output = Output::page;
  bool sanitize_out = false;                          // the web answer passes through sanitize
  std::vector<std::string> api_names;                 // also an HTTP API command under these names
  std::string api_help;                               // the help text of those commands (api2.h gives its layout)
  bool positional = false;                            // accepts path segments after its name
  Body body = Body::form;                             // what it reads of a body
  std::vector<std::string> required;                  // arguments the dispatcher insists on
  std::optional<std::vector<std::string>> only_args;  // the only names accepted (else any)
};

class RouteTable {
 public:
  // Throws std::invalid_argument for two rows of one name.
  explicit RouteTable(std::vector<Route> routes);
  const Route* find(std::string_view name) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The routes of the web interface. Each family of routes adds its rows here.
const RouteTable& web_interface();

// The checks that run between the dispatcher's own and the handler: the
// login check and the CSRF check. Each answers a Response to refuse the
// request, nothing to let it pass.
using Check = std::function<std::optional<Response>(const Request&, const Route&)>;
struct DispatchHooks {
  bool auth_enabled = false;  // form login is on: check_auth must run
  Check check_auth;           // filled by the login module
  Check check_csrf;
};

// The viewer login of a login record ({user_id, user, user_group, exp}).
viewer::Login login_of(const Json& record);

// Finds the route of `request.segments`, applies the markers (404 unknown
// name or extra segments, 405 method, 400 arguments), runs the checks and
// the handler, and turns the result, a redirect or an error into the
// answer. A login the check put on the request context is the handler's
// viewer scope (core/viewer.h) for as long as it runs. A handler exception
// answers the 500 error page, its trace in the log only. Errors of a page
// route, and a 404 that a browser asks for, are the HTML error page; the
// others the JSON one. Never throws. The same as `admit` then `run`.
Response dispatch(const RouteTable& table, const Request& request, const DispatchHooks& hooks);

// What the head alone decides, before any body is read: the route (404 for
// an unknown name or extra segments, 405 for the method), the login check
// and the CSRF check. Nothing but the request line, the headers and the
// query is looked at. The answer of a refusal, or `route` set to the row
// that may run. Never throws.
struct Admission {
  const Route* route = nullptr;
  std::optional<Response> refused;
};
Admission admit(const RouteTable& table, const Request& request, const DispatchHooks& hooks);
// The rest of dispatch for an admitted route: the argument checks (400,
// 404 for names the route does not take), the handler and its answer.
Response run(const Route& route, const Request& request);

// The tree mounted at "/" when the web root is elsewhere: "" redirects to
// `http_root`, "status" (with any segments and query) to the same place
// below it; nothing for any other path (a 404).
std::optional<Response> base_redirect(const Request& request, const std::string& http_root);

// Texts with "<" and ">" escaped as "&lt;" and "&gt;"; lists and the values
// of maps recursively; anything else unchanged.
Json sanitize(const Json& value);
// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026, safe
// inside an HTML script element. Invalid UTF-8 is replaced.
std::string json_dumps_for_html(const Json& value, int indent = -1);
// JSON text of a route's answer; invalid UTF-8 is replaced, never thrown.
std::string json_text(const Json& value);

// Renders the page template `template_name` of the theme INTERFACE (files
// of data/interfaces/<INTERFACE>/ in the program folder, partials by file
// name) with `values` and the values every page receives: http_root,
// server_name, cache_param, _session (the viewer scope's login record),
// _csrf_token (of the request's session; "" without one), _is_admin (true
// when the viewer has the administrator's scope: templates cannot compare
// _session.user_group) and _given (true under the name of each page value
// that is not null, so that a template tells "nothing" from an empty list,
// which Mustache cannot). Values are
// HTML-escaped unless the template asks otherwise. Each template is read and
// compiled once per process; concurrent first renders are safe. A missing or
// broken template, a render error or a page value named like a common one:
// logs "WebUI :: <template>: <error>" and throws HttpError(500) (the
// dispatcher's error page, no template text).
std::string serve_template(const std::string& template_name, const Json& values = Json::object());
// Forgets the compiled templates (tests; INTERFACE is read again).
void reset_templates();

// A test's view of what pages receive: while set, `observer` sees the
// template name and the page's own values (without the five common ones) of
// every serve_template call and HTML error page, on the calling thread,
// before the template is read. Unset (the default, or an empty function) it costs one atomic load
// per render. Tests set it around their requests.
using TemplateObserver = std::function<void(const std::string& template_name, const Json& values)>;
void set_template_observer(TemplateObserver observer);

// "Checked" for a true value (by the usual truth of texts, numbers, lists
// and maps), else "".
std::string checked(const Json& value);
// "Checked" when `value` equals `position`, else "".
std::string radio(const Json& value, const Json& position);
// endpoint + "?" + the form-encoded query its builder makes of `arguments`
// (a map); an endpoint without builder gives the name and "?" alone.
std::string page(std::string_view endpoint, const Json& arguments);
// The builders of page(), over the arguments map: each value only when given
// (a true value).
// img, rating_key, width, height, opacity, background, blur, img_format,
// fallback; refresh and clip as "true".
HttpFields pms_image_proxy(const Json& arguments);
// guid when both live and history are given, else rating_key; plus source
// "history" when history is given.
HttpFields info_page(const Json& arguments);
HttpFields library_page(const Json& arguments);  // section_id
HttpFields user_page(const Json& arguments);     // user_id, user

// One folder level of the server's file system, for the settings page's
// folder and file pickers: entries with `key` (Base64 of the path), `path`,
// `title`, `type` ("folder"/"file") and `icon`. A file lists its folder; a
// path that is no folder gives an empty list. `filter_ext` ".folderonly"
// lists no files; another value lists only files ending with it.
Json browse_path(const std::string& path, bool include_hidden = false, const std::string& filter_ext = "");

// Removes a file (logged); false, with an error log, when it cannot. Never throws.
bool delete_file(const std::string& file_path);

// The 35 film quotes, and one of them chosen uniformly at random.
const std::vector<std::string>& film_quotes();
std::string random_film_quote();

}  // namespace vornix::web
