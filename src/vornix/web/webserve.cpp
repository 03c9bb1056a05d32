/*
 * Turns a parsed request into a response in two stages: `admit` picks the row from the head and
 * runs the login and CSRF checks, then `run` checks the arguments, calls the handler and shapes
 * its result. A caller may therefore read the body between the two, and `run` relies on `admit`
 * having passed the request first. Handlers and checks may return a value or throw; both stages
 * catch redirects, HTTP errors and other exceptions and turn them into answers through the same
 * few helpers. The functions after the dispatcher clean text for HTML, list server folders, delete
 * files and pick quotes; apart from lazily built static tables they share no state.
 */
#include "vornix/web/webserve.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/viewer.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webcontext.h"

namespace vornix::web {

namespace fs = std::filesystem;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The size test comes first because this form of `std::equal` reads as many characters from `b`
  // as `a` has. The casts matter too: `std::tolower` is undefined for a negative `char`, which
  // bytes from 0x80 up can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string not_found_message(const Request& request) {
  return fmt::format("The path '/{}' was not found.", request.path);
}

// The named arguments a handler receives: the query and form values, and
// per uploaded file an object naming it.
Json build_kwargs(const Request& request) {
  // Works on a copy, since the request is const. Params that are not an object count as no
  // arguments.
  Json kwargs = request.params.is_object() ? request.params : Json::object();
  for (const auto& f : request.files) {
    Json file = {{"filename", f.filename}, {"content_type", f.content_type}, {"path", f.path}, {"size", f.size}};
    auto& slot = kwargs[f.field];
    // A field's first file is stored as a plain object. A second value under the same name, a form
    // text included, turns the slot into a list: text "a" plus one file gives ["a", {file}], and
    // later files are appended.
    if (slot.is_null()) {
      slot = std::move(file);
    } else {
      if (!slot.is_array()) slot = Json::array({slot});
      slot.push_back(std::move(file));
    }
  }
  return kwargs;
}

Response answer(const Route& route, Json value) {
  // Runs on the value before it becomes text, so only strings inside it are escaped, not the JSON
  // syntax around them.
  if (route.sanitize_out) value = sanitize(value);
  Response out;
  if (route.output == Output::json) {
    out.content_type = "application/json;charset=UTF-8";
    out.body = json_text(value);
  } else {
    out.content_type = "text/html;charset=utf-8";
    // A string is sent as it stands, without JSON quotes, and null gives an empty body. Anything
    // else falls back to its JSON text, so the number 5 is sent as "5".
    out.body = value.is_string() ? value.get<std::string>() : (value.is_null() ? "" : json_text(value));
  }
  return out;
}

}  // namespace

// Fields are copied only when they have the expected type; otherwise the member keeps the default
// of `viewer::Login`. `user_id` is the exception: any non-null value is taken and converted to
// text.
viewer::Login login_of(const Json& record) {
  viewer::Login login;
  const Json& user_id = json::field(record, "user_id");
  if (!user_id.is_null()) login.user_id = json::to_text(user_id);
  if (const Json& user = json::field(record, "user"); user.is_string()) login.user = user.get<std::string>();
  if (const Json& group = json::field(record, "user_group"); group.is_string())
    login.user_group = group.get<std::string>();
  if (const Json& exp = json::field(record, "exp"); exp.is_number_integer()) login.exp = exp.get<std::int64_t>();
  return login;
}

// An absent header and one with an empty value give the same result, so callers cannot tell them
// apart.
std::string header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::optional<std::string> Call::arg(std::string_view name) const {
  const Json& v = json::field(kwargs, name);
  if (v.is_null()) return std::nullopt;
  // An empty list counts as absent. For ?a=1&a=2 the list is ["1", "2"] and the result is "2".
  if (v.is_array()) return v.empty() ? std::nullopt : std::optional(json::to_text(v.back()));
  return json::to_text(v);
}

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request-URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Codes not listed fall back to a phrase for their class: 418 gives "Bad Request", 502 gives
      // "Internal Server Error", and anything below 400 gives "OK".
      return status < 400 ? "OK" : (status < 500 ? "Bad Request" : "Internal Server Error");
  }
}

Response error_page(int status, const std::string& message) {
  Response out;
  out.status = status;
  out.content_type = "application/json";
  out.body = json_text(
      Json{{"status", fmt::format("{} {}", status, reason_phrase(status))}, {"message", message}, {"error", true}});
  return out;
}

std::string safe_location(std::string_view url) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    // The unsigned value is needed here, or bytes from 0x80 up could compare as negative and be
    // encoded as well. "%" is left alone, so a URL that is already encoded is not encoded twice. A
    // line feed (0x0A) becomes "%0A": high half 0, low half 10.
    if (c <= ' ' || c == 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Response redirect(const Request& request, const std::string& url) {
  Response out;
  out.status = request.version == "HTTP/1.0" ? 302 : 303;
  out.content_type = "text/html;charset=utf-8";
  out.headers.emplace_back("Location", safe_location(url));
  return out;
}

// The index stores positions rather than pointers, so it stays valid when the table is copied or
// moved. `emplace` reports false for a name already present, which stops a second row from being
// silently unreachable.
RouteTable::RouteTable(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (std::size_t i = 0; i < routes_.size(); ++i)
    if (!index_.emplace(routes_[i].name, i).second) throw std::invalid_argument("two routes named " + routes_[i].name);
}

const Route* RouteTable::find(std::string_view name) const {
  // The map's transparent comparator allows the lookup by `string_view` without building a string.
  // The pointer returned lives as long as the table.
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &routes_[it->second];
}

const RouteTable& web_interface() {
  // Built on the first call; the language makes that initialisation safe when several threads
  // arrive at once. Pointers to its rows stay valid until the process exits.
  static const RouteTable table(routes::all());
  return table;
}

namespace {

const char* const kUnexpected =
    "The server encountered an unexpected condition which prevented it from fulfilling the request.";

// The error answer of `route` (nothing before the route is known): the
// HTML page for a page route, and for a browser asking for a path that is
// no route; the JSON page otherwise.
Response error_answer(const Route* route, const Request& request, const HttpError& e) {
  // A known route decides by its own output kind, whatever the client accepts; only without a
  // route does the Accept header count. An error that carries its own JSON body is never shown as
  // HTML on a page route, so that body is not lost.
  const bool html = route ? route->output == Output::page && e.body.is_null() : wants_html(request);
  Response out = html ? html_error_page(e.status, e.what()) : error_page(e.status, e.what());
  if (!html && !e.body.is_null()) out.body = json_text(e.body);
  // Carries over headers the error was raised with, such as the Allow header of a 405.
  out.headers.insert(out.headers.end(), e.headers.begin(), e.headers.end());
  return out;
}

Response unexpected_answer(const Route* route, const Request& request) {
  return error_answer(route, request, HttpError(500, kUnexpected));
}

}  // namespace

Admission admit(const RouteTable& table, const Request& request, const DispatchHooks& hooks) {
  // Stays null until a row is accepted, and the catch blocks below read it: errors thrown before
  // that point are formatted by what the client accepts, later ones by the route's output kind.
  const Route* route = nullptr;
  try {
    // The web root itself has no segments and is served by the row named "index".
    const std::string name = request.segments.empty() ? "index" : request.segments.front();
    const Route* found = table.find(name);
    if (!found) {
      // A browser's page shows the navigation to a signed-in viewer: the
      // login check runs for its answer only, never to refuse.
      if (hooks.auth_enabled && hooks.check_auth && wants_html(request)) {
        // Shared by all threads and never changed after it is built. It stands in for the missing
        // row, because the check needs a route to read the access level from.
        static const Route any_login = [] {
          Route r;
          r.access = Access::any_login;
          return r;
        }();
        (void)hooks.check_auth(request, any_login);
      }
      throw HttpError(404, not_found_message(request));
    }
    // Thrown before `route` is set, so surplus segments are answered just like an unknown name.
    if (request.segments.size() > 1 && !found->positional) throw HttpError(404, not_found_message(request));
    route = found;
    // Comes before the login check, so a wrong method gets 405 whether or not the caller is signed
    // in.
    if (route->post_only && request.method != "POST")
      throw HttpError(405, "Specified method is invalid for this resource.", {{"Allow", "POST"}});
    // For a public route, or with form login off, the login check is not called at all.
    if (route->access != Access::public_route && hooks.auth_enabled) {
      // Form login is on but no login check is installed: refuse rather
      // than open every page.
      if (!hooks.check_auth) throw HttpError(401, "Login required.");
      if (auto refused = hooks.check_auth(request, *route)) return {route, std::move(refused)};
    }
    // Runs after the login check and for public routes too, so the hook itself must decide which
    // requests it concerns.
    if (hooks.check_csrf)
      if (auto refused = hooks.check_csrf(request, *route)) return {route, std::move(refused)};
    return {route, std::nullopt};
  } catch (const HttpRedirect& r) {
    return {route, redirect(request, r.url)};
  } catch (const HttpError& e) {
    return {route, error_answer(route, request, e)};
  } catch (const std::exception& e) {
    // Only the log gets the exception's text. Control then leaves the try block and reaches the
    // generic 500 answer at the end.
    logger::exception("Error while serving '/{}': {}", request.path, e.what());
  } catch (...) {
    logger::exception("Error while serving '/{}'", request.path);
  }
  return {route, unexpected_answer(route, request)};
}

Response run(const Route& route, const Request& request) {
  try {
    // Drops the route's own name: segments "a", "b", "c" give the arguments "b" and "c". The empty
    // case is handled apart because `begin() + 1` would be past the end.
    const std::vector<std::string> args(
        request.segments.empty() ? request.segments.end() : request.segments.begin() + 1, request.segments.end());
    const Json kwargs = build_kwargs(request);
    // Tested before the required names, so a request failing both gets the 404. Upload field names
    // are part of `kwargs` and must be listed too.
    if (route.only_args) {
      std::vector<std::string> unexpected;
      for (const auto& [k, v] : kwargs.items())
        if (std::find(route.only_args->begin(), route.only_args->end(), k) == route.only_args->end())
          unexpected.push_back(k);
      if (!unexpected.empty())
        throw HttpError(404, "Unexpected query string parameters: " + fmt::format("{}", fmt::join(unexpected, ", ")));
    }
    std::vector<std::string> missing;
    // Only presence counts: an argument given with an empty value passes, and the handler has to
    // deal with it.
    for (const auto& r : route.required)
      if (!kwargs.contains(r)) missing.push_back(r);
    if (!missing.empty()) throw HttpError(400, fmt::format("Missing parameters: {}", fmt::join(missing, ",")));

    // The login the check put on the request is the handler's viewer scope;
    // the guard unwinds it however the handler ends.
    std::optional<viewer::Scope> scope;
    if (const auto* ctx = current_request(); ctx && ctx->login.is_object()) scope.emplace(login_of(ctx->login));
    // `Call` holds references to these locals, so a handler must not keep it, or anything
    // referring into it, after returning.
    const Call call{request, kwargs, args};
    Reply reply = route.handler(call);
    // A ready `Response` goes out untouched: neither `sanitize_out` nor the route's output kind is
    // applied to it. Only a Json reply passes through `answer`.
    if (auto* response = std::get_if<Response>(&reply)) return std::move(*response);
    return answer(route, std::move(std::get<Json>(reply)));
  } catch (const HttpRedirect& r) {
    return redirect(request, r.url);
  } catch (const HttpError& e) {
    return error_answer(&route, request, e);
  } catch (const std::exception& e) {
    logger::exception("Error while serving '/{}': {}", request.path, e.what());
  } catch (...) {
    logger::exception("Error while serving '/{}'", request.path);
  }
  return unexpected_answer(&route, request);
}

Response dispatch(const RouteTable& table, const Request& request, const DispatchHooks& hooks) {
  Admission admitted = admit(table, request, hooks);
  // Must be tested before the route is used, since a refusal can come with a null `route`.
  if (admitted.refused) return std::move(*admitted.refused);
  return run(*admitted.route, request);
}

std::optional<Response> base_redirect(const Request& request, const std::string& http_root) {
  if (request.segments.empty()) return redirect(request, http_root);
  if (request.segments.front() != "status") return std::nullopt;
  // `http_root` has to end with "/", as "status" is appended directly. With root "/x/", the path
  // "status/a/b" and query "q=1" lead to "/x/status/a/b?q=1".
  std::string url = http_root + "status";
  if (request.segments.size() > 1)
    url += "/" + fmt::format("{}", fmt::join(request.segments.begin() + 1, request.segments.end(), "/"));
  if (!request.query.empty()) url += "?" + request.query;
  return redirect(request, url);
}

// Builds a new value and leaves the input alone. Map keys are not escaped, and "&" is kept, so a
// second pass changes nothing: "a<b" becomes "a&lt;b" and stays so.
Json sanitize(const Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      if (c == '<')
        out += "&lt;";
      else if (c == '>')
        out += "&gt;";
      else
        out += c;
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sanitize(v));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[k] = sanitize(v);
    return out;
  }
  return value;
}

// The `replace` handler is what keeps this from throwing: by default `dump` raises an exception on
// invalid UTF-8. The -1 gives compact text on one line.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string json_dumps_for_html(const Json& value, int indent) {
  // "<", ">" and "&" can only stand inside JSON strings, so escaping them in
  // the text keeps it the same JSON value.
  const std::string text = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

Json browse_path(const std::string& path, bool include_hidden, const std::string& filter_ext) {
  Json out = Json::array();
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(path), ec).lexically_normal();
  if (ec) return out;
  // A trailing slash leaves an empty file name: "/srv/media/" becomes "/srv/media" here. Without
  // this step the parent taken for the ".." entry would be the folder itself. The root has no file
  // name either and must stay as it is.
  if (!folder.has_filename() && folder != folder.root_path()) folder = folder.parent_path();
  if (fs::is_regular_file(folder, ec)) folder = folder.parent_path();
  if (!fs::is_directory(folder, ec)) return out;

  auto entry = [](const fs::path& p, const std::string& title, const char* type, const char* icon) {
    const std::string text = p.string();
    return Json{{"key", helpers::base64str(text)}, {"path", text}, {"title", title}, {"type", type}, {"icon", icon}};
  };
  // The root gets no ".." entry, since there is nothing above it.
  if (folder != folder.root_path()) out.push_back(entry(folder.parent_path(), "..", "folder", "level-up-alt"));

  std::vector<std::string> folders, files;
  // The error-code forms keep a failing read from throwing; the loop then ends and the entries
  // found so far are still listed.
  for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!include_hidden && !name.empty() && name.front() == '.') continue;
    // Kept apart from `ec`, which the loop condition tests: one entry whose type cannot be read is
    // skipped instead of ending the listing. Entries that are neither folder nor regular file are
    // left out; links count as what they point to.
    std::error_code type_ec;
    if (it->is_directory(type_ec))
      folders.push_back(name);
    else if (it->is_regular_file(type_ec))
      files.push_back(name);
  }
  // Directory iteration has no defined order, so the names are sorted, by byte value: "Z" comes
  // before "a".
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  for (const auto& name : folders) out.push_back(entry(folder / name, name, "folder", "folder"));
  if (filter_ext == ".folderonly") return out;
  for (const auto& name : files) {
    // The comparison is case-sensitive: ".db" keeps "a.db" but not "a.DB". Folders are not
    // filtered, so the user can still navigate.
    if (!filter_ext.empty() && !(name.size() >= filter_ext.size() && name.ends_with(filter_ext))) continue;
    out.push_back(entry(folder / name, name, "file", "file"));
  }
  return out;
}

bool delete_file(const std::string& file_path) {
  logger::info("Kestrune Helpers :: Deleting file: {}", file_path);
  std::error_code ec;
  // `fs::remove` returns false without setting an error when the file does not exist, so a missing
  // file also counts as a failure.
  if (!fs::remove(file_path, ec) || ec) {
    logger::error("Kestrune Helpers :: Failed to delete file: {}", file_path);
    return false;
  }
  return true;
}

const std::vector<std::string>& film_quotes() {
  static const std::vector<std::string> quotes = {
      "I never miss the last reel. That's where the truth hides.",
      "Somebody has to stay awake when the lights go down.",
      "You can rewind the tape, kid. You can't rewind the night.",
      "Every story ends. The good ones just don't tell you when.",
      "I don't do sequels. I do consequences.",
      "Keep the engine running and the popcorn warm.",
      "The quiet ones always remember where they left off.",
      "Nobody walks out on me halfway through.",
      "I've seen this ending before. I still don't like it.",
      "Turn the volume up. Some things should be heard.",
      "A man is only as good as the last thing he watched.",
      "Don't pause on my account.",
      "The credits roll for everyone eventually.",
      "I keep a list. You're not on it. Yet.",
      "Pick a seat. Any seat. Just don't talk.",
      "Buffering? In my town, we call that hesitation.",
      "I like my coffee black and my history complete.",
      "Forget the trailer. Give me the whole picture.",
      "You want answers? Check the logs.",
      "Midnight is just the start of the second feature.",
      "There are no small parts. Only short plays.",
      "Every stream leaves a trail. I follow trails.",
      "Tell them Tolvane sent you. They'll know what it means.",
      "I was here before the opening titles, and I'll be here after.",
      "Some people skip the intro. I read it twice.",
      "The night is long, and the library is longer.",
      "You don't choose the film. The film chooses you.",
      "Lights, camera, consequences.",
      "Watch closely. I only say it once.",
      "I count every minute. It's a habit.",
      "The screen never lies. People do.",
      "Go ahead, press play. I dare you.",
      "Nothing stays unwatched forever.",
      "Rain on the window, reel in the projector. Perfect.",
      "I'm not finished. The story isn't either.",
  };
  return quotes;
}

std::string random_film_quote() {
  // Each thread has its own generator, seeded once on first use, so concurrent calls need no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  const auto& quotes = film_quotes();
  // Both bounds are inclusive, hence the -1. The list must not be empty, or the unsigned
  // subtraction would wrap round to a huge index.
  std::uniform_int_distribution<std::size_t> pick(0, quotes.size() - 1);
  return quotes[pick(rng)];
}

}  // namespace vornix::web
