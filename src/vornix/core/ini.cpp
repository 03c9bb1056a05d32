/*
 * Turns INI text into a tree of sections and writes such a tree back. Reading goes line by line:
 * parse tracks the current section and nested section, and hands the text after "=" to
 * parse_value, which uses read_quoted for quoted items. Writing goes from dump through
 * dump_entries and encode_value down to encode_text. The two directions depend on each other:
 * whatever parse_value would split, trim or cut off has to be quoted by needs_quotes, and every
 * escape that encode_text writes has to be one that read_quoted decodes.
 */
#include "vornix/core/ini.h"

#include <fmt/format.h>

#include <vector>

#include "vornix/core/helpers.h"

namespace vornix::ini {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

[[noreturn]] void fail(int line, std::string_view what) { throw ParseError(fmt::format("line {}: {}", line, what)); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a quoted item starting at s[pos] (the quote); leaves pos after the
// closing quote.
std::string read_quoted(std::string_view s, std::size_t& pos, int line) {
  const char quote = s[pos++];
  std::string out;
  while (true) {
    if (pos >= s.size()) fail(line, "unterminated quoted value");
    char c = s[pos++];
    if (c == quote) return out;
    // Inside single quotes a backslash is plain text. A backslash that ends the text is kept too,
    // and the next round then fails for want of a closing quote.
    if (c != '\\' || quote == '\'' || pos >= s.size()) {
      out += c;
      continue;
    }
    char e = s[pos];
    switch (e) {
      case '\\':
        out += '\\';
        ++pos;
        break;
      case '"':
        out += '"';
        ++pos;
        break;
      case 'n':
        out += '\n';
        ++pos;
        break;
      case 'r':
        out += '\r';
        ++pos;
        break;
      case 't':
        out += '\t';
        ++pos;
        break;
      case 'x': {
        // pos stands on the "x", so the digits are one and two places on. For \x41 they give 4 *
        // 16 + 1 = 65, "A", and pos moves 3 to pass the "x" and both digits.
        int hi = pos + 1 < s.size() ? hex_digit(s[pos + 1]) : -1;
        int lo = pos + 2 < s.size() ? hex_digit(s[pos + 2]) : -1;
        if (hi < 0 || lo < 0) {
          out += '\\';  // not an escape: keep the backslash as written
          break;
        }
        out += static_cast<char>(hi * 16 + lo);
        pos += 3;
        break;
      }
      default:
        // pos stays on the character after the backslash, so the next round reads it as ordinary
        // text: "\d" remains two characters.
        out += '\\';
        break;  // unknown escapes stay literal (hand-typed Windows paths)
    }
  }
}

// Parses the text right of "=". Sets `raw` to the uncommented value text when
// the value is a list.
Json parse_value(std::string_view v, int line, std::string& raw) {
  std::vector<std::string> items;
  bool saw_comma = false;
  std::size_t pos = 0;
  while (true) {
    while (pos < v.size() && is_blank(v[pos])) ++pos;
    if (pos >= v.size() || v[pos] == '#') break;
    if (v[pos] == '"' || v[pos] == '\'') {
      items.push_back(read_quoted(v, pos, line));
      while (pos < v.size() && is_blank(v[pos])) ++pos;
      if (pos < v.size() && v[pos] != ',' && v[pos] != '#') fail(line, "unexpected text after a quoted value");
    } else {
      std::size_t start = pos;
      while (pos < v.size() && v[pos] != ',' && v[pos] != '#') ++pos;
      std::string_view item = trim(v.substr(start, pos - start));
      // Empty unquoted items are dropped, so "a,,b" has two items and "," has none; a quoted "" is
      // kept as an item.
      if (!item.empty()) items.emplace_back(item);
    }
    if (pos < v.size() && v[pos] == ',') {
      saw_comma = true;
      ++pos;
      continue;
    }
    break;
  }
  // Without a comma the loop ends after its first item, so there is at most one. The comma alone
  // decides between text and list, which is how "a," becomes a list of one.
  if (!saw_comma) return items.empty() ? Json("") : Json(std::move(items.front()));
  // pos stopped at the "#" or at the end of the text, so "a, b # c" leaves "a, b".
  raw = std::string(trim(v.substr(0, pos)));
  Json list = Json::array();
  for (auto& item : items) list.push_back(std::move(item));
  return list;
}

// Tells whether parse_value would read the bare text back differently. A quote in the middle, as
// in a"b, needs none, because only a quote at the start of an item opens a quoted one.
bool needs_quotes(std::string_view s, bool utf8) {
  if (s.empty() || !utf8) return true;
  char first = s.front(), last = s.back();
  if (is_blank(first) || is_blank(last) || first == '"' || first == '\'' || last == '"' || last == '\'') return true;
  for (unsigned char c : s)
    if (c == ',' || c == '#' || c < 0x20 || c == 0x7f) return true;
  return false;
}

std::string encode_text(std::string_view s) {
  bool utf8 = helpers::valid_utf8(s);
  // Bare text is written without escapes because parse_value takes it literally: C:\new goes out
  // unchanged, and its backslash is doubled only when something else forces quotes.
  if (!needs_quotes(s, utf8)) return std::string(s);
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Bytes that would make the file invalid UTF-8 travel as escapes.
        if (c < 0x20 || c == 0x7f || (!utf8 && c >= 0x80))
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string encode_scalar(const Json& v) {
  if (v.is_string()) return encode_text(v.get_ref<const std::string&>());
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number()) return v.dump();
  // Null reads back as an empty text, just as numbers and booleans read back as texts such as "1";
  // only texts, lists and sections keep their type.
  if (v.is_null()) return "\"\"";
  return encode_text(v.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void dump_entries(std::string& out, const Json& section, std::string_view indent) {
  for (auto it = section.begin(); it != section.end(); ++it) {
    // Nested sections are left to dump, which writes them after the plain entries. An entry
    // written below a "[[name]]" header would be read back as part of that nested section.
    if (it->is_object()) continue;
    fmt::format_to(std::back_inserter(out), "{}{} = {}\n", indent, it.key(), encode_value(*it));
  }
}

}  // namespace

Document parse(std::string_view text) {
  // A byte order mark would otherwise become part of the first line, and a "[" behind it would not
  // be seen as a header.
  if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
  if (!helpers::valid_utf8(text)) throw ParseError("the file is not valid UTF-8");
  Document doc;
  std::string section;     // current section name, empty before the first
  std::string subsection;  // current nested section, empty when none
  int line_no = 0;
  std::size_t pos = 0;
  // With "<=" a last line without a line break is still handled; end is then the text size, so pos
  // moves past it and the loop stops.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;

    if (line.front() == '[') {
      std::size_t depth = 0;
      while (depth < line.size() && line[depth] == '[') ++depth;
      std::size_t close = line.find(']', depth);
      if (close == std::string_view::npos) fail(line_no, "section header without closing bracket");
      std::string_view name = trim(line.substr(depth, close - depth));
      std::size_t after = close;
      while (after < line.size() && line[after] == ']') ++after;
      std::string_view rest = trim(line.substr(after));
      if (after - close != depth || name.empty() || name.find('[') != std::string_view::npos ||
          (!rest.empty() && rest.front() != '#'))
        fail(line_no, "malformed section header");
      if (depth == 1) {
        if (doc.tree.contains(name)) fail(line_no, fmt::format("duplicate section '{}'", name));
        section = std::string(name);
        // Entries that follow belong to the new section itself until a nested header comes.
        subsection.clear();
        doc.tree[section] = Json::object();
      } else if (depth == 2) {
        if (section.empty()) fail(line_no, "nested section outside any section");
        // Nested sections and plain entries share one set of names within a section, so a nested
        // section may not reuse an entry's key.
        if (doc.tree[section].contains(name)) fail(line_no, fmt::format("duplicate name '{}'", name));
        subsection = std::string(name);
        doc.tree[section][subsection] = Json::object();
      } else {
        fail(line_no, "sections nested more than two levels deep");
      }
      continue;
    }

    // The first "=" separates key and value, so a value may contain further ones: "a = b=c" gives
    // "b=c".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) fail(line_no, "expected 'key = value'");
    std::string key(trim(line.substr(0, eq)));
    if (key.empty()) fail(line_no, "entry without a key");
    if (section.empty()) fail(line_no, "entry outside any section");
    Json& target = subsection.empty() ? doc.tree[section] : doc.tree[section][subsection];
    if (target.contains(key)) fail(line_no, fmt::format("duplicate key '{}'", key));
    std::string raw;
    target[key] = parse_value(line.substr(eq + 1), line_no, raw);
    if (target[key].is_array()) {
      if (subsection.empty())
        doc.raw_lists[section][key] = raw;
      else
        doc.raw_lists[section][subsection][key] = raw;
    }
  }
  return doc;
}

std::string encode_value(const Json& value) {
  if (!value.is_array()) return encode_scalar(value);
  if (value.empty()) return ",";
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) out += ", ";
    const Json& item = value[i];
    // A list inside a list has no form in the dialect, so it goes out as JSON text: [[1,2]]
    // becomes "[1,2]", with the quotes and a trailing comma, and reads back as a list of one text.
    out += item.is_array() || item.is_object() ? encode_text(item.dump(-1, ' ', false, Json::error_handler_t::replace))
                                               : encode_scalar(item);
  }
  // Without the trailing comma a list of one would read back as a plain text.
  if (value.size() == 1) out += ',';
  return out;
}

std::string dump(const Json& tree) {
  std::string out;
  bool first = true;
  for (auto sec = tree.begin(); sec != tree.end(); ++sec) {
    // Values outside a section are skipped, since parse refuses entries before the first header.
    if (!sec->is_object()) continue;
    if (!first) out += '\n';
    first = false;
    fmt::format_to(std::back_inserter(out), "[{}]\n", sec.key());
    dump_entries(out, *sec, "");
    for (auto sub = sec->begin(); sub != sec->end(); ++sub) {
      if (!sub->is_object()) continue;
      fmt::format_to(std::back_inserter(out), "    [[{}]]\n", sub.key());
      Json flat = Json::object();
      for (auto it = sub->begin(); it != sub->end(); ++it)
        flat[it.key()] = it->is_object() ? Json(it->dump(-1, ' ', false, Json::error_handler_t::replace)) : *it;
      dump_entries(out, flat, "    ");
    }
  }
  return out;
}

}  // namespace vornix::ini
