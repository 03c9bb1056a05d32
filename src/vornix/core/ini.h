// Reader and writer of the configuration file's INI dialect.
//
// The tree is a Json object of sections in file order; each section is an
// object of entries in file order. An entry is a text, a list of texts, or
// (for a nested "[[name]]" section) an object of entries.
//
// Dialect:
//   [Section]            a section; [[name]] opens a nested section inside it
//   key = value          one entry; "#" starts a comment outside quotes
//   key = a, b           unquoted commas make a list; "a," is a list of one
//                        item, "," the empty list
//   key = "a, b # c"     quotes make a text; inside double quotes \\ \" \n \r
//                        \t and \xHH are escapes, single quotes are literal
// The writer quotes a text when it must (empty, commas, "#", blanks or quotes
// at either end, control characters) so that parse(dump(tree)) == tree for
// every text, list and nested section.
//
// Thread safety: pure functions.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "vornix/core/json.h"

namespace vornix::ini {

// Text that is not this dialect or not UTF-8. what() names the line.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Document {
  Json tree = Json::object();
  // For every entry written as an unquoted list, the value text as it stood
  // on its line (comment removed, blanks trimmed), at the same place as in
  // `tree`. Lets a text key keep "a, b" as the text it was meant to be.
  Json raw_lists = Json::object();
};

// Parses a whole file. Throws ParseError.
Document parse(std::string_view text);

// The file text of a tree: entries in order, nested sections after the plain
// entries of their section. Numbers are written in decimal, booleans as 1/0.
std::string dump(const Json& tree);

// One value as it appears right of "key = " (no line break ever).
std::string encode_value(const Json& value);

}  // namespace vornix::ini
