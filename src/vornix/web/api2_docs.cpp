// The API's documentation: help texts, their layout, and the commands docs
// and docs_md.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <vector>

#include "vornix/core/helpers.h"
#include "vornix/core/state.h"
#include "vornix/web/api2.h"
#include "vornix/web/api2_internal.h"
#include "vornix/web/webcontext.h"

namespace vornix::web::api2 {

namespace {

// Splits at each newline and keeps what lies between, so the result holds at least one line: empty
// text gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto nl = text.find('\n', from);
    out.emplace_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) return out;
    // After a final newline this equals the size, which substr() still accepts and turns into the
    // last, empty line.
    from = nl + 1;
  }
}

bool blank(std::string_view line) { return helpers::trim_blanks(line).empty(); }

// Counts leading blanks and tabs, a tab as one. A line of nothing else counts at its full length,
// so clean_help() tests blank() before it measures.
std::size_t indent_of(std::string_view line) {
  const auto n = line.find_first_not_of(" \t");
  return n == std::string_view::npos ? line.size() : n;
}

// A run of white space is only remembered, then written as one blank before the next other
// character. Runs at either end therefore vanish: " a \n\t b " becomes "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool in_space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      in_space = true;
      continue;
    }
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c;
  }
  return out;
}

// "name (type): description" with four blanks before it.
bool parameter_line(std::string_view line) {
  // Exactly four, the indent help_text() adds. Deeper lines are continuations, which
  // check_parameters() judges.
  if (indent_of(line) != 4) return false;
  std::string_view rest = line.substr(4);
  std::size_t i = 0;
  while (i < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '_')) ++i;
  // `i == 0` is tested first: for a line of just four blanks `rest` is empty and rest[0] must not
  // be read. A name may contain digits but not begin with one.
  if (i == 0 || std::isdigit(static_cast<unsigned char>(rest[0]))) return false;
  rest.remove_prefix(i);
  bool typed = false;
  for (const char* type : {" (str)", " (int)", " (bool)", " (file)"})
    if (rest.starts_with(type)) {
      rest.remove_prefix(std::string_view(type).size());
      typed = true;
      break;
    }
  if (!typed) return false;
  // The colon may be absent, but white space and then some text must follow: "id (int): The row"
  // passes, while "id (int):" and "id (int):The row" do not.
  if (rest.starts_with(":")) rest.remove_prefix(1);
  return !rest.empty() && (rest.front() == ' ' || rest.front() == '\t') && !blank(rest);
}

// Returns nothing when the section is in order, else the error text. Blank lines are dropped
// first, and a lone "None" at indent four stands for a section without parameters; beside real
// parameters "None" is refused.
std::optional<std::string> check_parameters(const std::vector<std::string>& lines, const char* section) {
  std::vector<std::string> content;
  for (const auto& l : lines)
    if (!blank(l)) content.push_back(l);
  if (content.empty()) return std::string(section) + " is empty";
  if (content.size() == 1 && indent_of(content[0]) == 4 && helpers::trim_blanks(content[0]) == "None")
    return std::nullopt;
  // Stays true from the first parameter on, so any number of continuation lines may follow it.
  // Such a line needs an indent of eight or more: help_text() gives four, the text itself must
  // bring the rest.
  bool after_parameter = false;
  for (const auto& l : content) {
    if (parameter_line(l)) {
      after_parameter = true;
    } else if (!(after_parameter && indent_of(l) >= 8)) {
      return fmt::format("{} has a line that is no parameter: '{}'", section, l);
    }
  }
  return std::nullopt;
}

// Builds the whole Markdown page as one preformatted HTML block: a fixed introduction, then a
// heading and the cleaned help of each command in the table.
std::string docs_md_page(const API2& api) {
  std::string base;
  // The examples should show an address the reader can call, so the request's own base URL comes
  // first, then its Host header, and localhost:8181 when both are empty.
  if (const RequestContext* ctx = current_request(); ctx && !ctx->base_url.empty())
    base = ctx->base_url;
  else
    base =
        "http://" + (header_value(api.request().headers, "Host").empty() ? std::string("localhost:8181")
                                                                         : header_value(api.request().headers, "Host"));
  std::string root = get_http_root();
  if (root.empty()) root = "/";
  // In a <pre>: only the markup characters matter.
  const std::string endpoint = helpers::escape_html(base + root + "api/v2", helpers::HtmlQuotes::none);
  const std::string key = "0123456789abcdef0123456789abcdef";

  std::ostringstream page;
  page << "<pre>";
  // These literals are sent as they stand, so an ampersand in them is written as an entity by
  // hand; `endpoint` was escaped above and must not be escaped again.
  page << "## General structure\n"
       << "The API endpoint is\n"
       << "```\n"
       << endpoint << "?cmd=$command\n"
       << "```\n\n"
       << "Send the API key in the header `X-Api-Key` (preferred) or as the parameter `apikey`:\n"
       << "```\n"
       << "curl -H \"X-Api-Key: " << key << "\" \"" << endpoint << "?cmd=get_metadata&amp;rating_key=153037\"\n"
       << endpoint << "?apikey=" << key << "&amp;cmd=get_metadata&amp;rating_key=153037\n"
       << "```\n\n"
       << "Response example (the default `json`):\n"
       << "```\n"
       << "{\n"
       << "    \"response\": {\n"
       << "        \"data\": [\n"
       << "            {\n"
       << "                \"loglevel\": \"INFO\",\n"
       << "                \"msg\": \"Signal 2 caught, saving and exiting...\",\n"
       << "                \"thread\": \"MainThread\",\n"
       << "                \"time\": \"2016-05-08 09:36:51 \"\n"
       << "            }\n"
       << "        ],\n"
       << "        \"message\": null,\n"
       << "        \"result\": \"success\"\n"
       << "    }\n"
       << "}\n"
       << "```\n\n"
       << "General optional parameters:\n"
       << "```\n"
       << "    out_type:   \"json\" or \"xml\"\n"
       << "    callback:   \"pong\" (JSONP: the answer becomes pong(...);)\n"
       << "    debug:      1 (indented JSON with sorted keys)\n"
       << "```\n\n"
       << "## API methods\n";
  page << "\n";
  for (const auto& name : api.table().sorted_names()) {
    const Command* c = api.table().find(name);
    page << "### " << name << "\n";
    // A command without help still gets its heading. Help text is plain text and is escaped here,
    // after clean_help() has measured its indents.
    const std::string help = clean_help(c->help);
    if (!help.empty()) page << helpers::escape_html(help, helpers::HtmlQuotes::none) << "\n";
    page << "\n\n";
  }
  page << "</pre>";
  return page.str();
}

}  // namespace

// Produces the layout that help_layout_error() checks: a summary, then one fenced block with three
// headings in fixed order. Each entry of `required` and `optional` may span several lines and is
// indented by four as a whole.
std::string help_text(std::string_view summary, const std::vector<std::string>& required,
                      const std::vector<std::string>& optional, std::string_view returns) {
  auto indented = [](std::string_view text) {
    std::string out;
    // Empty lines stay empty rather than gaining trailing blanks. Each line ends in a newline,
    // which is why the closing fence can follow the last section directly.
    for (const auto& line : lines_of(text)) out += (line.empty() ? "" : "    ") + line + "\n";
    return out;
  };
  auto parameters = [&](const std::vector<std::string>& list) {
    if (list.empty()) return indented("None");
    std::string out;
    for (const auto& p : list) out += indented(p);
    return out;
  };
  return fmt::format("{}\n\n```\nRequired parameters:\n{}\nOptional parameters:\n{}\nReturns:\n{}```", summary,
                     parameters(required), parameters(optional), indented(returns));
}

// Removes the indent that the lines after the first have in common, then trailing white space and
// empty lines at both ends. "A\n    b\n      c" becomes "A\nb\n  c".
std::string clean_help(std::string_view help) {
  auto lines = lines_of(help);
  if (lines.empty()) return {};
  lines.front() = std::string(helpers::trim_blanks(lines.front()));
  // The first line is left out of the measure because it often starts right at the opening quote,
  // and its indent of zero would keep the others from moving. With no other text this stays npos.
  std::size_t common = std::string::npos;
  for (std::size_t i = 1; i < lines.size(); ++i)
    if (!blank(lines[i])) common = std::min(common, indent_of(lines[i]));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto& l = lines[i];
    l = blank(l) ? std::string() : l.substr(std::min(common, l.size()));
    while (!l.empty() && (l.back() == ' ' || l.back() == '\t' || l.back() == '\r')) l.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Returns nothing when the help text fits the layout of help_text(), else the first deviation
// found. It works on the cleaned text, so the common indent in the source does not matter.
std::optional<std::string> help_layout_error(std::string_view raw) {
  const auto lines = lines_of(clean_help(raw));
  if (lines.empty() || blank(lines.front())) return "no help text";
  if (lines.front().starts_with("```")) return "no summary line before the block";
  std::size_t open = 1;
  while (open < lines.size() && lines[open] != "```") ++open;
  if (open >= lines.size()) return "no fenced block";
  // The second test catches a text with a single fence, where the last line is the opening one
  // itself.
  if (lines.back() != "```" || lines.size() - 1 <= open) return "the fenced block is not closed at the end";
  const std::vector<std::string> body(lines.begin() + static_cast<std::ptrdiff_t>(open) + 1, lines.end() - 1);

  const char* sections[] = {"Required parameters:", "Optional parameters:", "Returns:"};
  // Positions of the headings in `body`. Each search starts after the heading before it, so
  // headings in the wrong order are reported as not in their place.
  std::size_t at[3];
  std::size_t from = 0;
  for (int s = 0; s < 3; ++s) {
    auto it = std::find(body.begin() + static_cast<std::ptrdiff_t>(from), body.end(), sections[s]);
    if (it == body.end()) return fmt::format("no '{}' section in its place", sections[s]);
    at[s] = static_cast<std::size_t>(it - body.begin());
    from = at[s] + 1;
  }
  for (std::size_t i = 0; i < at[0]; ++i)
    if (!blank(body[i])) return fmt::format("text before '{}': '{}'", sections[0], body[i]);
  // Half-open range [a, b); two headings in a row give an empty slice, which check_parameters()
  // reports.
  auto slice = [&](std::size_t a, std::size_t b) {
    return std::vector<std::string>(body.begin() + static_cast<std::ptrdiff_t>(a),
                                    body.begin() + static_cast<std::ptrdiff_t>(b));
  };
  if (auto e = check_parameters(slice(at[0] + 1, at[1]), sections[0])) return e;
  if (auto e = check_parameters(slice(at[1] + 1, at[2]), sections[1])) return e;

  std::vector<std::string> returns;
  for (const auto& l : slice(at[2] + 1, body.size()))
    if (!blank(l)) returns.push_back(l);
  if (returns.empty()) return "'Returns:' is empty";
  const std::string& kind_line = returns.front();
  std::string_view kind = helpers::trim_blanks(kind_line);
  bool known = false;
  // What follows the kind must be nothing, a colon or a blank, so "json:" is accepted and "jsonp"
  // is not.
  for (const char* k : {"json", "string", "file"})
    if (kind.starts_with(k)) {
      kind.remove_prefix(std::string_view(k).size());
      known = kind.empty() || kind.front() == ':' || kind.front() == ' ';
      break;
    }
  if (indent_of(kind_line) != 4 || !known)
    return fmt::format("'Returns:' does not begin with json, string or file: '{}'", kind_line);
  if (kind.starts_with(":")) kind.remove_prefix(1);
  // An example may stand on the kind's own line, as in "string:     The Markdown page", or on the
  // lines below it; "json:" alone is refused.
  if (blank(kind) && returns.size() < 2) return "'Returns:' has no example";
  return std::nullopt;
}

void add_documentation_commands(std::vector<Command>& out) {
  out.push_back({"docs",
                 help_text("Return the help text of every API command.", {}, {},
                           "json:\n    {\"get_settings\": \"Get all the settings from the configuration file; ...\",\n "
                           "    ...\n     }"),
                 [](API2& api, const Call&) -> Reply {
                   Json docs = Json::object();
                   // The table is read when the command runs, so commands added after this one are
                   // listed too.
                   for (const auto& c : api.table().commands()) {
                     const std::string help = clean_help(c.help);
                     // Empty help becomes null rather than "". Other help is squeezed onto one
                     // line.
                     docs[c.name] = help.empty() ? Json() : Json(collapse_white_space(help));
                   }
                   // envelope() writes "error" for an unset result type, so the command has to set
                   // this itself.
                   api.result_type = "success";
                   return docs;
                 },
                 true});
  out.push_back({"docs_md",
                 help_text("Return the API documentation as Markdown.", {}, {},
                           "string:     The Markdown page of every command's help text"),
                 [](API2& api, const Call&) -> Reply {
                   api.result_type = "success";
                   return Json(docs_md_page(api));
                 },
                 true});
}

}  // namespace vornix::web::api2
