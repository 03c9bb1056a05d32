/*
 * Renders a newsletter template and its partials from a single folder into HTML, turning failures
 * into an error page. serve_template asks template_folder where to read, loads the template and
 * the partials it reaches into a map, converts the JSON values to Mustache data and renders
 * through a FolderContext, which resolves partials from that map alone. Helpers report trouble by
 * throwing, and serve_template catches it and answers with the page. No state is kept between
 * calls, so the partials, the set that detects cycles and the expansion counter belong to one
 * render.
 */
#include "vornix/notify/newsletter_templates.h"

#include <filesystem>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

// Helpers in a namespace of this file's own: unity builds put several
// sources of the subsystem into one unit.
namespace vornix::nl_templates {

namespace fs = std::filesystem;
namespace mustache = kainjow::mustache;

namespace {

// Raised for refused names, missing files, cycles and syntax errors. serve_template catches it as
// std::exception and shows its text on the error page, so messages should make sense to whoever
// edits the template.
class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Partial expansions of one render; a template that includes itself through
// a delimiter change would otherwise recurse until the stack runs out.
constexpr int MAX_PARTIAL_EXPANSIONS = 500;

// Accepts a single path component. The NUL test is needed because a std::string can hold one while
// C file calls stop at it, so the name checked and the name opened would differ.
bool plain_file_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string read_template(const fs::path& folder, const std::string& name) {
  if (!plain_file_name(name)) throw TemplateError("Template name is not allowed: " + name);
  const fs::path file = folder / name;
  std::error_code ec;
  // The error_code overload makes a failed file lookup read as "not a regular file" instead of
  // throwing. Directories are refused here too.
  if (!fs::is_regular_file(file, ec) || !helpers::is_subdir(file.string(), folder.string()))
    throw TemplateError("Template not found: " + name);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw TemplateError("Template cannot be read: " + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names that `{{> name}}` tags of `text` ask for.
std::set<std::string> partial_names(const std::string& text) {
  std::set<std::string> out;
  // Resuming three characters on steps past the tag just found. Spaces and tabs around the name
  // are cut, so "{{> header }}" yields "header"; a blank name is skipped and an unclosed tag ends
  // the scan.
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

// Reads every partial `text` reaches into `partials`; a cycle is refused.
void load_partials(const fs::path& folder, const std::string& text, std::map<std::string, std::string>& partials,
                   std::set<std::string>& loading) {
  // `loading` holds the chain of templates being expanded, `partials` the finished ones. If b and
  // c both include d, d is read once and reused, because it has left `loading` by then; if b
  // includes c and c includes b, b is still in `loading` and the load throws.
  for (const auto& name : partial_names(text)) {
    if (loading.count(name)) throw TemplateError("Partial includes itself: " + name);
    if (partials.count(name)) continue;
    std::string partial = read_template(folder, name);
    // The name must be in the set during the recursion and out of it afterwards, or a second,
    // harmless use of the same partial would look like a cycle.
    loading.insert(name);
    load_partials(folder, partial, partials, loading);
    loading.erase(name);
    partials.emplace(name, std::move(partial));
  }
}

std::string scalar_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Invalid UTF-8 is replaced; the default handler of dump would throw on it.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Converts recursively and keeps the shape of maps and lists. Numbers become text, so 0 turns into
// "0", which is not false: a section over a zero count is still rendered.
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
  // Null and an empty text are false, so that a section over a link the
  // newsletter left empty ({{#thumb_url}}) drops out; either renders as "".
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty()))
    return mustache::data(false);
  return mustache::data(scalar_text(value));
}

// Values first, then partials of the one folder only (a value never stands
// in for a partial).
class FolderContext : public mustache::context<std::string> {
 public:
  // The base keeps the pointer to the values, so they must outlive this context. Partials are
  // converted up front because get_partial hands out pointers, and map entries stay where they
  // are.
  FolderContext(const mustache::data* data, const std::map<std::string, std::string>& partials)
      : mustache::context<std::string>(data) {
    for (const auto& [name, text] : partials) partials_.emplace(name, mustache::data(text));
  }
  // Called by the library during rendering. A refusal cannot be returned as an error from here, so
  // the name is remembered and serve_template checks it afterwards. The counter covers the whole
  // render, not one partial: expansion 500 is served, 501 is refused.
  const mustache::data* get_partial(const std::string& name) const override {
    auto it = partials_.find(name);
    if (it == partials_.end()) {
      refused_ = name;
      return nullptr;
    }
    if (++expansions_ > MAX_PARTIAL_EXPANSIONS) {
      refused_ = name;
      return nullptr;
    }
    return &it->second;
  }
  const std::string& refused() const { return refused_; }

 private:
  std::map<std::string, mustache::data> partials_;
  // Mutable because the library's get_partial is const.
  mutable std::string refused_;
  mutable int expansions_ = 0;
};

std::string escape(const std::string& text) { return mustache::html_escape<std::string>(text); }

// Both arguments are escaped, since they can contain the template name and pieces of template
// text.
std::string error_page(const std::string& message, const std::string& location) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Newsletter template "
         "error</title></head>\n<body style=\"font-family: sans-serif;color: #282A2D;background: #ffffff;\">\n"
         "<h1>Newsletter template error</h1>\n<p>" +
         escape(message) + "</p>\n<p>Template: <code>" + escape(location) + "</code></p>\n</body>\n</html>\n";
}

}  // namespace
}  // namespace vornix::nl_templates

namespace vornix::newsletters {

// The custom folder wins when it is set and allow_mount accepts it; otherwise the choice falls
// through to the default folder, with a warning if a custom one was refused.
TemplateFolder template_folder() {
  const std::string custom = CONFIG ? CONFIG->get_str("NEWSLETTER_CUSTOM_DIR") : std::string();
  if (!custom.empty()) {
    if (helpers::allow_mount(custom)) {
      logger::info("Kestrune Newsletters :: Using custom newsletter template directory.");
      return {custom, true};
    }
    logger::warning(
        "Kestrune Newsletters :: Custom newsletter template directory is on a mounted path which is not allowed. "
        "Using default templates instead.");
  }
  std::string name = CONFIG ? CONFIG->get_str("NEWSLETTER_TEMPLATES") : std::string();
  // An empty setting, or one that is more than a plain folder name, falls back to "newsletters",
  // which keeps the default folder directly under data.
  if (!nl_templates::plain_file_name(name)) name = "newsletters";
  return {(std::filesystem::path(PROG_DIR) / "data" / name).string(), false};
}

RenderedTemplate serve_template(const std::string& template_name, const Json& values) {
  const TemplateFolder folder = template_folder();
  std::string name = template_name;
  // "recently_added.html" becomes "recently_added.internal.html". The search goes on 14 characters
  // later, the length of the inserted text, because that text itself ends in ".html" and would
  // otherwise be replaced again without end. Custom folders keep the name as given.
  if (!folder.custom && CONFIG && !CONFIG->get_bool("NEWSLETTER_INLINE_STYLES"))
    for (auto at = name.find(".html"); at != std::string::npos; at = name.find(".html", at + 14))
      name.replace(at, 5, ".internal.html");
  const std::string location = (std::filesystem::path(folder.path) / name).string();
  try {
    const std::string text = nl_templates::read_template(folder.path, name);
    std::map<std::string, std::string> partials;
    // Starting with the template's own name makes a partial that includes the main template count
    // as a cycle.
    std::set<std::string> loading{name};
    nl_templates::load_partials(folder.path, text, partials, loading);
    kainjow::mustache::mustache tmpl(text);
    if (!tmpl.is_valid()) throw nl_templates::TemplateError(tmpl.error_message());
    // Values that are not a map are treated as an empty one, so the template still renders, with
    // its tags blank.
    const kainjow::mustache::data data = nl_templates::to_data(values.is_object() ? values : Json::object());
    nl_templates::FolderContext context(&data, partials);
    std::string out = tmpl.render(context);
    // Checked a second time because partials are parsed while rendering, so their syntax errors
    // show up only now.
    if (!tmpl.is_valid()) throw nl_templates::TemplateError(tmpl.error_message());
    // Output with a refused partial is incomplete, so it is dropped in favour of the error page.
    if (!context.refused().empty()) throw nl_templates::TemplateError("Partial is not allowed: " + context.refused());
    return {std::move(out), false};
  } catch (const std::exception& e) {
    logger::error("Kestrune Newsletters :: Failed to render newsletter template '{}': {}", location, e.what());
    return {nl_templates::error_page(e.what(), location), true};
  }
}

}  // namespace vornix::newsletters
