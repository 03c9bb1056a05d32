/*
 * Writes a JSON value as a single line of pure ASCII, with a space after each comma and colon.
 * put() recurses through objects and arrays, appending to one shared string, and hands keys and
 * strings to put_string() for escaping.
 */
#include "vornix/notify/json_text.h"

#include <cstdio>

#include "vornix/core/helpers.h"

namespace vornix::json_text {

namespace {

void put_escape(std::string& out, unsigned unit) {
  // Six characters and the terminator fit as long as `unit` is at most 0xffff.
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", unit);
  out += text;
}

void put_string(std::string& out, const std::string& text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Advances `i` past the character it reads, so the loop has no step of its own.
    const char32_t cp = helpers::next_code_point(text, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp < 0x20 || (cp >= 0x7f && cp < 0x10000)) {
      put_escape(out, static_cast<unsigned>(cp));
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put_escape(out, 0xd800 + static_cast<unsigned>(v >> 10));
      put_escape(out, 0xdc00 + static_cast<unsigned>(v & 0x3ff));
    } else {
      out += static_cast<char>(cp);
    }
  }
  out += '"';
}

void put(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        put_string(out, key);
        out += ": ";
        put(out, item);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) out += ", ";
        put(out, value[i]);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      put_string(out, value.get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null have no separators or text to escape, so the library's form
      // serves.
      out += value.dump();
  }
}

}  // namespace

std::string dumps(const Json& value) {
  std::string out;
  put(out, value);
  return out;
}

}  // namespace vornix::json_text
