// Text clean-up, transliteration and splitting.
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "vornix/core/helpers.h"
#include "vornix/core/helpers_internal.h"

namespace vornix::helpers {

namespace {

// Replacement texts of the Latin-1 range 161..255; code points 134 and 601
// are handled beside it.
constexpr const char* kLatin1[95] = {
    "!",     "{cent}", "{pound}",  "{currency}", "{yen}",   "|",           "{section}", "{umlaut}",   // 161-168
    "{C}",   "{^a}",   "&lt;&lt;", "{not}",      "-",       "{R}",         "_",         "{degrees}",  // 169-176
    "{+/-}", "{^2}",   "{^3}",     "'",          "{micro}", "{paragraph}", "*",         "{cedilla}",  // 177-184
    "{^1}",  "{^o}",   "&gt;&gt;", "{1/4}",      "{1/2}",   "{3/4}",       "?",                       // 185-191
    "A",     "A",      "A",        "A",          "A",       "A",           "Ae",        "C",          // 192-199
    "E",     "E",      "E",        "E",          "I",       "I",           "I",         "I",          // 200-207
    "Th",    "N",      "O",        "O",          "O",       "O",           "O",         "*",          // 208-215
    "O",     "U",      "U",        "U",          "U",       "Y",           "th",        "ss",         // 216-223
    "a",     "a",      "a",        "a",          "a",       "a",           "ae",        "c",          // 224-231
    "e",     "e",      "e",        "e",          "i",       "i",           "i",         "i",          // 232-239
    "th",    "n",      "o",        "o",          "o",       "o",           "o",         "/",          // 240-247
    "o",     "u",      "u",        "u",          "u",       "y",           "th",        "y",          // 248-255
};

// Changes ASCII letters alone and ignores the locale, so cleanName gives the same result on each
// system.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Parts are trimmed before the test for emptiness, so one made of blanks counts as empty.
// Splitting "a, ,b" at "," gives "a", "", "b" with keep_empty and "a", "b" without.
std::vector<std::string> split_on(std::string_view text, std::string_view delimiter, bool keep_empty) {
  std::vector<std::string> out;
  auto push = [&](std::string_view part) {
    part = trim_blanks(part);
    if (keep_empty || !part.empty()) out.emplace_back(part);
  };
  // An empty delimiter would be found at the same position for ever, so the text is taken as a
  // single part.
  if (delimiter.empty()) {
    push(text);
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(delimiter, start);
    if (pos == std::string_view::npos) {
      // The text after the last delimiter is a part too, so "a," ends with an empty part when
      // empty ones are kept.
      push(text.substr(start));
      return out;
    }
    push(text.substr(start, pos - start));
    start = pos + delimiter.size();
  }
}

// The ampersand is replaced in the same pass as the rest, so an entity
// already in the text is escaped once, never decoded.
void append_escaped(std::string& out, std::string_view text, bool double_quote, const char* apostrophe) {
  out.reserve(out.size() + text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (double_quote)
          out += "&quot;";
        else
          out += c;
        break;
      // A null apostrophe leaves the character as it is. The replacement is a parameter because
      // HTML and XML callers want different entities.
      case '\'':
        if (apostrophe)
          out += apostrophe;
        else
          out += c;
        break;
      default:
        out += c;
    }
  }
}

// The same six characters as in trim_blanks, listed by hand. Unlike isspace this does not depend
// on the locale and is well defined for negative char values.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Appends to the text already in out. HtmlQuotes::none leaves both kinds of quote, HtmlQuotes::all
// escapes both, and another value escapes the double quote alone.
void append_escaped_html(std::string& out, std::string_view text, HtmlQuotes quotes) {
  append_escaped(out, text, quotes != HtmlQuotes::none, quotes == HtmlQuotes::all ? "&#x27;" : nullptr);
}

std::string escape_html(std::string_view text, HtmlQuotes quotes) {
  std::string out;
  append_escaped_html(out, text, quotes);
  return out;
}

// Escapes both kinds of quote, so the result fits an attribute value delimited by either.
std::string escape_xml(std::string_view text) {
  std::string out;
  append_escaped(out, text, true, "&apos;");
  return out;
}

// Maps one code point at a time: 233 (é) is table entry 233 - 161 = 72, "e". The result can grow,
// since 189 (½) becomes "{1/2}". Code points without a mapping become "?" or vanish, depending on
// replace. Entry 171 already holds HTML entities, so escaping the result again would double their
// ampersands.
std::string latinToAscii(std::string_view text, bool replace) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Advances i by at least one byte even on invalid input, so the loop ends. The 0xFFFD it then
    // returns is handled like other unmapped characters.
    char32_t cp = next_code_point(text, i);
    if (cp < 128)
      out += static_cast<char>(cp);
    else if (cp >= 161 && cp <= 255)
      out += kLatin1[cp - 161];
    else if (cp == 134 || cp == 601)
      out += 'e';
    else if (replace)
      out += '?';
  }
  return out;
}

// The file set includes "/" and the folder set does not, so a folder value keeps its path
// separators. Types other than these two return the text unchanged.
std::string replace_illegal_chars(std::string_view text, std::string_view type) {
  std::string_view illegal;
  if (type == "file")
    illegal = "?\"*:|<>/";
  else if (type == "folder")
    illegal = ":?<>\"|";
  else
    return std::string(text);
  std::string out(text);
  // Working byte by byte is sound in UTF-8, where the bytes of a multi-byte character are never
  // equal to an ASCII character.
  for (char& c : out)
    if (illegal.find(c) != std::string_view::npos) c = '_';
  return out;
}

// Transliterates first, so punctuation brought in by the table is removed as well: "½" becomes
// "{1/2}" and then "12". Blanks stay, and "Spider-Man: 2" gives "spiderman 2".
std::string cleanName(std::string_view text) {
  static constexpr std::string_view kRemoved = ".-/!@#$%^&*()+\"',;:[]{}<>=_";
  std::string out;
  for (char c : latinToAscii(text))
    if (kRemoved.find(c) == std::string_view::npos) out += lower(c);
  return out;
}

// NFKD splits an accented letter into its base letter and a combining mark; the mark is not ASCII
// and drops out. With "_" as replacement, "Amélie: 1/2" becomes "Amelie_ 1_2".
std::string clean_filename(std::string_view name, std::string_view replace) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  std::string decomposed;
  icu::UnicodeString source =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The status is tested before nfkd is used, because the pointer is not valid when loading the
  // normalizer failed.
  if (U_SUCCESS(status)) {
    icu::UnicodeString normalized = nfkd->normalize(source, status);
    if (U_SUCCESS(status)) normalized.toUTF8String(decomposed);
  }
  // If ICU fails, the raw name is filtered instead, and its accented letters then vanish whole.
  if (!U_SUCCESS(status)) decomposed.assign(name);
  static constexpr std::string_view kKept = " -_.()[]";
  std::string out;
  out.reserve(decomposed.size());
  for (char ch : decomposed) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) continue;  // what NFKD could not bring to ASCII is dropped
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                kKept.find(ch) != std::string_view::npos;
    if (keep)
      out += ch;
    else
      out += replace;
  }
  return out;
}

// Drops empty parts, so doubled or trailing delimiters leave no trace.
std::vector<std::string> split_strip(const Json& value, std::string_view delimiter) {
  return split_on(json::to_text(value), delimiter, false);
}

// Keeps empty parts, so the position of a field still tells which one it is: "a,,b" gives three
// parts.
std::vector<std::string> split_string(std::string_view text, std::string_view delimiter) {
  return split_on(text, delimiter, true);
}

// Decodes once and keeps malformed escapes as text: "100%" and "%zz" stay, and "%2541" becomes
// "%41". The result may hold arbitrary bytes, zero bytes and invalid UTF-8 included.
std::string url_decode(std::string_view text, bool plus_as_space) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, or text[i + 2] would read past the end.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this passes all three characters of the escape.
        i += 2;
        continue;
      }
    }
    // An encoded plus, "%2B", was handled above and so remains a plus even when plus_as_space is
    // set.
    out += (c == '+' && plus_as_space) ? ' ' : c;
  }
  return out;
}

// Splits like a POSIX shell, without expansions: neighbouring quoted and bare pieces join, so a "b
// c"'d' gives the two arguments a and b cd. Array items pass through unsplit, and values that are
// neither array nor string give an empty list.
std::vector<std::string> split_args(const Json& value) {
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& item : value) out.push_back(json::to_text(item));
    return out;
  }
  if (!value.is_string()) return out;
  const auto& s = value.get_ref<const std::string&>();
  std::string token;
  // Kept apart from the token's text so that a pair of empty quotes yields an empty argument
  // instead of none.
  bool in_token = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (blank(c)) {
      if (in_token) out.push_back(std::move(token));
      // A moved-from string has unspecified content, so it must be cleared before reuse.
      token.clear();
      in_token = false;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) throw HelperError("No escaped character");
      token += s[++i];
      in_token = true;
    } else if (c == '\'') {
      auto end = s.find('\'', i + 1);
      if (end == std::string::npos) throw HelperError("No closing quotation");
      // Inside single quotes a backslash is plain text, so everything up to the next quote is
      // taken as it is.
      token.append(s, i + 1, end - i - 1);
      i = end;
      in_token = true;
    } else if (c == '"') {
      bool closed = false;
      // The first step passes the opening quote. On leaving, i rests on the closing quote, which
      // the outer loop then steps over.
      for (++i; i < s.size(); ++i) {
        if (s[i] == '"') {
          closed = true;
          break;
        }
        // Inside double quotes a backslash escapes only a quote or itself.
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) ++i;
        token += s[i];
      }
      if (!closed) throw HelperError("No closing quotation");
      in_token = true;
    } else {
      token += c;
      in_token = true;
    }
  }
  if (in_token) out.push_back(std::move(token));
  return out;
}

std::optional<LogLine> extract_logline(std::string_view line) {
  // Time stamp: up to the first blank, "-", blank.
  std::size_t i = 1;
  while (i + 2 < line.size() && !(blank(line[i]) && line[i + 1] == '-' && blank(line[i + 2]))) ++i;
  // No separator was found. Past this test i + 3 is at most the line's length, so the substr calls
  // below cannot throw; the later fields are tested the same way.
  if (i + 2 >= line.size()) return std::nullopt;
  // For "12:00:01 - INFO    :: MainThread : Ready" the fields become "12:00:01", "INFO",
  // "MainThread" and "Ready". Each search starts at index 1, so a field has at least one character
  // before its separator.
  LogLine out;
  out.timestamp = std::string(line.substr(0, i));
  std::string_view rest = line.substr(i + 3);
  // Level: up to "::" and a blank, the padding before "::" dropped.
  std::size_t j = 1;
  while (j + 2 < rest.size() && !(rest[j] == ':' && rest[j + 1] == ':' && blank(rest[j + 2]))) ++j;
  if (j + 2 >= rest.size()) return std::nullopt;
  std::string_view level = rest.substr(0, j);
  while (!level.empty() && blank(level.back())) level.remove_suffix(1);
  // A level made of blanks alone passes the search but is empty once trimmed.
  if (level.empty()) return std::nullopt;
  out.level = std::string(level);
  rest = rest.substr(j + 3);
  // Thread: up to the first blank, ":", blank.
  std::size_t k = 1;
  while (k + 2 < rest.size() && !(blank(rest[k]) && rest[k + 1] == ':' && blank(rest[k + 2]))) ++k;
  if (k + 2 >= rest.size()) return std::nullopt;
  out.thread = std::string(rest.substr(0, k));
  // The thread ended at the first separator, so further " : " sequences belong to the message,
  // which may also be empty.
  out.message = std::string(rest.substr(k + 3));
  return out;
}

// Changes ASCII letters alone, so multi-byte UTF-8 characters come through intact.
std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return out;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return out;
}

// The lengths are compared first because std::equal takes no end for b and would read past a
// shorter one.
bool iequals_ascii(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// Returns a view into the caller's text, so that text must outlive the result; split_on copies it
// at once.
std::string_view trim_blanks(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

// ICU's reader: `cp` is negative for an invalid sequence, `i` then stands
// past its maximal invalid part.
UChar32 read_code_point(std::string_view text, std::int32_t& i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  UChar32 cp = 0;
  U8_NEXT(bytes, i, length, cp);
  return cp;
}

}  // namespace

// An empty text is valid. Overlong forms and encoded surrogates are not, since U8_NEXT reports
// them as errors.
bool valid_utf8(std::string_view text) {
  std::int32_t i = 0;
  while (static_cast<std::size_t>(i) < text.size())
    if (read_code_point(text, i) < 0) return false;
  return true;
}

// Copies valid sequences byte for byte, so valid input comes back unchanged. Each invalid part
// becomes one U+FFFD of three bytes: "a", a stray 0xFF and "b" turn from 3 bytes into 5.
std::string decode_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::int32_t i = 0;
  while (static_cast<std::size_t>(i) < text.size()) {
    const std::int32_t start = i;
    if (read_code_point(text, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

// Needs i below the text's length. A result of 0xFFFD can mean an error or that very character in
// the text.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto at = static_cast<std::int32_t>(i);
  const UChar32 cp = read_code_point(text, at);
  if (cp < 0) {
    // Moves one byte after an error, not past the whole invalid part as decode_utf8 does, so one
    // broken sequence can yield several 0xFFFD.
    ++i;
    return 0xFFFD;
  }
  i = static_cast<std::size_t>(at);
  return static_cast<char32_t>(cp);
}

}  // namespace vornix::helpers
