// Page rendering: the theme's Mustache templates, compiled once, and the
// small helpers that handlers compute for them (check boxes, radio buttons,
// page links).
#include <atomic>
#include <filesystem>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"
#include "vornix/pms/http_handler.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webserve.h"
#include "vornix/web/websession.h"

namespace vornix::web {

namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;

namespace {

// A template or partial as read from the theme, compiled once.
struct Compiled {
  // Kept after compiling because render hands partials to Mustache as text, not as compiled
  // templates.
  std::string text;
  std::shared_ptr<const mustache::mustache> tmpl;
  std::set<std::string> partials;  // every partial it reaches, nested ones too
};

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::mutex g_templates_mu;

std::atomic<bool> g_observed{false};
std::mutex g_observer_mu;
TemplateObserver g_observer;
// Keyed by file name alone, not by theme: after a change of INTERFACE the entries already read
// stay in use until reset_templates. A failed load leaves no entry, so it is tried again on the
// next render.
std::map<std::string, std::shared_ptr<const Compiled>, std::less<>> g_templates;

fs::path theme_folder() {
  std::string theme = CONFIG ? CONFIG->get_str("INTERFACE") : std::string();
  // A setting that is empty or could lead out of the interfaces folder, such as "../other", falls
  // back to the default theme.
  if (theme.empty() || theme.find('/') != std::string::npos || theme.find('\\') != std::string::npos ||
      theme.find("..") != std::string::npos)
    theme = "default";
  return fs::path(PROG_DIR) / "data" / "interfaces" / theme;
}

// The names that `{{> name}}` tags of `text` ask for.
std::set<std::string> partial_names(const std::string& text) {
  std::set<std::string> out;
  // Each search resumes just past the last opening, so "{{> head }} {{>foot}}" gives "foot" and
  // "head". An opening without its "}}" ends the scan, and a blank name is skipped.
  for (auto at = text.find("{{>"); at != std::string::npos; at = text.find("{{>", at + 3)) {
    const auto end = text.find("}}", at);
    if (end == std::string::npos) break;
    std::string name = text.substr(at + 3, end - at - 3);
    const auto first = name.find_first_not_of(" \t");
    const auto last = name.find_last_not_of(" \t");
    if (first != std::string::npos) out.insert(name.substr(first, last - first + 1));
  }
  return out;
}

// Reads and compiles one file of the theme; the caller holds g_templates_mu.
std::shared_ptr<const Compiled> load_locked(const std::string& name, std::set<std::string>& loading) {
  if (auto it = g_templates.find(name); it != g_templates.end()) return it->second;
  // Only plain file names of the theme folder.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos)
    throw TemplateError("Template name is not allowed: " + name);
  // `loading` holds the names on the current path down from the requested template. If a includes
  // b and b includes a, the second insert of a fails, which stops a recursion that would otherwise
  // have no end.
  if (!loading.insert(name).second) throw TemplateError("Partial includes itself: " + name);
  const fs::path file = theme_folder() / name;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TemplateError("Template not found: " + name);
  std::ostringstream text;
  text << in.rdbuf();
  auto compiled = std::make_shared<Compiled>();
  compiled->text = text.str();
  auto tmpl = std::make_shared<mustache::mustache>(compiled->text);
  if (!tmpl->is_valid()) throw TemplateError(tmpl->error_message());
  compiled->tmpl = std::move(tmpl);
  // A partial's own set is already complete when its load returns, so merging the sets yields
  // every nested name: a with b, and b with c, gives {b, c}.
  for (const auto& partial : partial_names(compiled->text)) {
    compiled->partials.insert(partial);
    const auto nested = load_locked(partial, loading);
    compiled->partials.insert(nested->partials.begin(), nested->partials.end());
  }
  loading.erase(name);
  // Stored only once every partial has loaded, so a cached entry is never half filled.
  g_templates.emplace(name, compiled);
  return compiled;
}

// Holds the lock for the whole load, file reads included, so two requests never compile the same
// file at once. The mutex is not recursive: nested partials go through load_locked, and the caller
// must not hold it.
std::shared_ptr<const Compiled> load(const std::string& name) {
  std::lock_guard g(g_templates_mu);
  std::set<std::string> loading;
  return load_locked(name, loading);
}

// A number or text as the page shows it.
std::string scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Values of the page as Mustache data: maps and lists keep their shape,
// true and false drive sections, null is false, numbers print as JSON.
mustache::data to_data(const Json& value) {
  if (value.is_object()) {
    mustache::data out = mustache::data::type::object;
    for (const auto& [k, v] : value.items()) out.set(k, to_data(v));
    return out;
  }
  if (value.is_array()) {
    mustache::data out = mustache::data::type::list;
    for (const auto& v : value) out.push_back(to_data(v));
    return out;
  }
  if (value.is_boolean()) return mustache::data(value.get<bool>());
  if (value.is_null()) return mustache::data(false);
  return mustache::data(scalar_text(value));
}

// The context of one render: the page's data, and the theme's partials.
class PageContext : public mustache::context<std::string> {
 public:
  PageContext(const mustache::data* data, std::map<std::string, mustache::data> partials)
      : mustache::context<std::string>(data), partials_(std::move(partials)) {}
  const mustache::data* get_partial(const std::string& name) const override {
    auto it = partials_.find(name);
    return it == partials_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, mustache::data> partials_;
};

Json session_record() {
  const viewer::Login login = viewer::get_session_info();
  return {{"user_id", login.user_id ? Json(*login.user_id) : Json()},
          {"user", login.user ? Json(*login.user) : Json()},
          {"user_group", login.user_group},
          {"exp", login.exp ? Json(*login.exp) : Json()}};
}

// Whether the page is drawn for an administrator. A request that reached a
// page open to everyone (the login page, a newsletter's password page)
// without a login has no viewer scope, which elsewhere stands for the
// administrator; while the form login guards the interface such a visitor is
// nobody, and the page must not switch on the administrator's scripts (their
// requests would answer 401 and send the login page to itself).
bool drawn_for_admin(const Json& session) {
  if (json::str(session, "user_group") != "admin") return false;
  const auto* ctx = current_request();
  // Outside a request the group alone decides. Within one, a missing login object is accepted only
  // while AUTH_ENABLED is off: with it on, a visitor of the login page has the group admin but no
  // login, and gets false.
  return ctx == nullptr || ctx->login.is_object() || !AUTH_ENABLED.load();
}

std::string render(const std::string& template_name, const Json& values) {
  auto compiled = load(template_name);
  Json all = {{"http_root", get_http_root()},
              {"server_name", helpers::pms_name()},
              {"cache_param", "?" + (CURRENT_VERSION.empty() ? std::string(common::RELEASE) : CURRENT_VERSION)},
              {"_session", session_record()},
              {"_csrf_token", ""}};
  // Asking for the token can give the request a new session id, so drawing a page may cause a
  // cookie to be sent.
  if (auto* ctx = current_request(); ctx && ctx->session) all["_csrf_token"] = get_session_csrf_token(*ctx->session);
  all["_is_admin"] = drawn_for_admin(all["_session"]);
  Json given = Json::object();
  // Reserves the name before the loop, so that a page value called _given is refused like the
  // other common ones; the real object replaces it afterwards.
  all["_given"] = nullptr;
  if (values.is_object())
    for (const auto& [k, v] : values.items()) {
      if (all.contains(k)) throw TemplateError("The page value '" + k + "' is given by every page.");
      all[k] = v;
      // Marks values that are present even if false, zero or empty: {"count": 0, "user": null}
      // puts only count into _given, so a template can tell zero from absent.
      if (!v.is_null()) given[k] = true;
    }
  all["_given"] = std::move(given);
  std::map<std::string, mustache::data> partials;
  for (const auto& name : compiled->partials) {
    auto partial = load(name);
    // The lambda owns a share of the entry, so the text stays alive if reset_templates clears the
    // map during this render.
    partials.emplace(name, mustache::data(mustache::partial([partial] { return partial->text; })));
  }
  const mustache::data data = to_data(all);
  PageContext context(&data, std::move(partials));
  // A copy per render: rendering writes the template's error state.
  mustache::mustache tmpl = *compiled->tmpl;
  std::string out = tmpl.render(context);
  // Rendering reports trouble through the error state rather than by throwing, so the output
  // counts only after this check.
  if (!tmpl.is_valid()) throw TemplateError(tmpl.error_message());
  return out;
}

// Decides by JSON type: zero, the empty string, empty containers and null are false. Text is
// judged by its length alone, so "0" and "false" are true.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

// The given arguments of `names`, as text.
void add_given(HttpFields& out, const Json& arguments, std::initializer_list<const char*> names) {
  // Falsy arguments are left out altogether, so a width of 0 adds nothing; the others follow the
  // order of `names`, not that of the arguments.
  for (const char* name : names)
    if (const Json& v = json::field(arguments, name); truthy(v)) out.emplace_back(name, json::to_text(v));
}

}  // namespace

namespace {

void observe(const std::string& template_name, const Json& values) {
  // Relaxed order is enough, because the observer itself is read under the mutex and a stale true
  // is caught by the empty check below.
  if (!g_observed.load(std::memory_order_relaxed)) return;
  TemplateObserver observer;
  {
    std::lock_guard g(g_observer_mu);
    // Copied so that the call runs outside the lock; an observer may then replace itself through
    // set_template_observer without a deadlock.
    observer = g_observer;
  }
  if (observer) observer(template_name, values);
}

}  // namespace

std::string serve_template(const std::string& template_name, const Json& values) {
  observe(template_name, values);
  try {
    return render(template_name, values);
  } catch (const std::exception& e) {
    logger::error("WebUI :: {}: {}", template_name, e.what());
  }
  throw HttpError(500,
                  "The server encountered an unexpected condition which prevented it from fulfilling the request.");
}

bool wants_html(const Request& request) {
  const std::string accept = header_value(request.headers, "Accept");
  return accept.find("text/html") != std::string::npos;
}

// Draws error.html, or a built-in page if that fails, so a broken theme does not turn one error
// into another.
Response html_error_page(int status, const std::string& message) {
  const std::string title = fmt::format("{} {}", status, reason_phrase(status));
  // Only a viewer who may see the pages gets their navigation.
  const auto* ctx = current_request();
  const bool signed_in = !AUTH_ENABLED.load() || (ctx && ctx->login.is_object());
  Response out;
  out.status = status;
  out.content_type = "text/html;charset=utf-8";
  const Json values = {{"title", title}, {"message", message}, {"signed_in", signed_in}};
  observe("error.html", values);
  try {
    out.body = render("error.html", values);
    return out;
  } catch (const std::exception& e) {
    logger::debug("WebUI :: error.html: {}", e.what());
  }
  const std::string root = helpers::escape_html(get_http_root());
  out.body = "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
             helpers::escape_html(title) + " - Kestrune</title>\n</head>\n<body>\n<main>\n<h1>" +
             helpers::escape_html(title) + "</h1>\n<p class=\"lead\" id=\"error-message\">" +
             helpers::escape_html(message) + "</p>\n<p><a href=\"" + root +
             "\">Back to the home page</a></p>\n</main>\n</body>\n</html>\n";
  return out;
}

void set_template_observer(TemplateObserver observer) {
  std::lock_guard g(g_observer_mu);
  g_observed = static_cast<bool>(observer);
  g_observer = std::move(observer);
}

// Renders in progress keep their entries through shared pointers; later ones read the theme's
// files again.
void reset_templates() {
  std::lock_guard g(g_templates_mu);
  g_templates.clear();
}

std::string checked(const Json& value) { return truthy(value) ? "Checked" : ""; }

// JSON equality compares types too: 1 equals 1.0 but not the text "1".
std::string radio(const Json& value, const Json& position) { return value == position ? "Checked" : ""; }

// The listed arguments pass with their values, while refresh and clip become "true" whatever
// truthy value they had: width 300, height 0 and refresh 1 give width=300 and refresh=true.
HttpFields pms_image_proxy(const Json& arguments) {
  HttpFields out;
  add_given(out, arguments,
            {"img", "rating_key", "width", "height", "opacity", "background", "blur", "img_format", "fallback"});
  for (const char* flag : {"refresh", "clip"})
    if (truthy(json::field(arguments, flag))) out.emplace_back(flag, "true");
  return out;
}

HttpFields info_page(const Json& arguments) {
  HttpFields out;
  // A live entry of the history is named by its guid, everything else by rating_key. With history
  // and live both 1 the link carries guid and source=history; live without history gives
  // rating_key alone.
  const bool history = truthy(json::field(arguments, "history"));
  if (history && truthy(json::field(arguments, "live")))
    add_given(out, arguments, {"guid"});
  else
    add_given(out, arguments, {"rating_key"});
  if (history) out.emplace_back("source", "history");
  return out;
}

HttpFields library_page(const Json& arguments) {
  HttpFields out;
  add_given(out, arguments, {"section_id"});
  return out;
}

HttpFields user_page(const Json& arguments) {
  HttpFields out;
  add_given(out, arguments, {"user_id", "user"});
  return out;
}

// Builds a relative link, without the web root. An endpoint outside the four below gets an empty
// query, whatever its arguments.
std::string page(std::string_view endpoint, const Json& arguments) {
  HttpFields query;
  if (endpoint == "pms_image_proxy")
    query = pms_image_proxy(arguments);
  else if (endpoint == "info")
    query = info_page(arguments);
  else if (endpoint == "library")
    query = library_page(arguments);
  else if (endpoint == "user")
    query = user_page(arguments);
  return std::string(endpoint) + "?" + http_handler::urlencode(query);
}

}  // namespace vornix::web
