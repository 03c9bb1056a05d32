// The notification text engine: turns a notifier's stored subject and body
// templates into the texts of one send. It drops the media-type blocks meant
// for other items, cleans HTML for the agent, and fills every replacement
// field from the notification parameters with the custom formatter
// (conversions, slices, prefix and suffix text, small expressions when
// NOTIFY_TEXT_EVAL is on). Newsletters use the same formatter.
//
// Field syntax: {name}, {name!c}, {name:spec}, {name!c:spec}, "{{" and "}}"
// for braces; {prefix<name>suffix} shows prefix and suffix only around a
// non-empty value ("\n" in them is a line break; a field holding exactly one
// "<" or ">" always has a prefix or suffix, also when it stands in a spec,
// so {user:>8} is "alice8"); {`expression`} is
// evaluated (see str_eval). Conversions: s text, r printable form, u upper,
// l lower, c title case. Specs: the standard ones for texts and numbers, a
// date pattern for date values, or a slice [start:end] / [index] over the
// comma-separated items of the value.
//
// A template never costs a notification: build_notify_text falls back to the
// action's default text, and a failing expression shows its raw field text.
//
// Thread safety: plain functions without shared state; safe from any thread.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/notify/notify_params.h"

namespace vornix::notify_text {

// A text that cannot be formatted (a lone "{", a bad field, recursion, ...).
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A field whose index or key the value lacks ({title[99]}), or a positional
// field: the "missing parameter" failure of a text. `field()` is the field
// name as written.
class LookupError : public FormatError {
 public:
  LookupError(std::string field, const std::string& what) : FormatError(what), field_(std::move(field)) {}
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};

// The failure of an expression. Syntax, name, value and type errors leave the
// raw field in the text; lookup and division-by-zero errors fail the text.
class EvalError : public std::runtime_error {
 public:
  enum class Kind { syntax, name, value, type, lookup, zero_division };
  EvalError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// What an expression may build (a value past a cap is a value error).
inline constexpr std::size_t MAX_EVAL_TEXT_BYTES = 1 << 20;
inline constexpr std::size_t MAX_EVAL_LIST_ITEMS = 100'000;
// What one evaluation may build in all, so that many values just under the
// caps cannot exhaust memory either.
inline constexpr std::size_t MAX_EVAL_TOTAL_BYTES = 16 << 20;
// Nesting of an expression (brackets, operators, calls).
inline constexpr int MAX_EVAL_DEPTH = 100;
// Width and precision of a format spec; a larger one does not fit any value.
inline constexpr std::size_t MAX_SPEC_WIDTH = 1 << 20;
// A formatted text longer than this fails (many wide fields).
inline constexpr std::size_t MAX_FORMATTED_BYTES = 16 << 20;

struct FormatOptions {
  // Evaluate {`expression`} fields (NOTIFY_TEXT_EVAL).
  bool eval = false;
  // The custom extensions: conversions u, l, c, slices, prefix and suffix.
  // Off, the formatter is the plain standard one.
  bool extensions = true;
};

// The setting NOTIFY_TEXT_EVAL (off when there is no configuration).
bool text_eval_enabled();

class CustomFormatter {
 public:
  // `default_format` renders a name that is not a parameter, with the name
  // as positional value 0: by default the name in braces.
  explicit CustomFormatter(std::string default_format = "{{{0}}}", FormatOptions options = {});

  // The text with its fields filled. Throws LookupError or FormatError.
  std::string format(std::string_view text, const NotifyParameters& parameters) const;
  // With positional values (the default pattern's name).
  std::string format(std::string_view text, const NotifyParameters& parameters,
                     const std::vector<Json>& positional) const;

 private:
  std::string default_format_;
  FormatOptions options_;
};

// The text with its fields filled by the custom formatter (expressions as
// NOTIFY_TEXT_EVAL says). Throws LookupError or FormatError.
std::string str_format(std::string_view text, const NotifyParameters& parameters);
inline std::string str_format(const std::string& text, const NotifyParameters& parameters) {
  return str_format(std::string_view(text), parameters);
}
inline std::string str_format(const char* text, const NotifyParameters& parameters) {
  return str_format(std::string_view(text), parameters);
}
// A text value formatted; any other value (number, truth value, nothing,
// list, map) given back unchanged.
Json str_format(const Json& value, const NotifyParameters& parameters);

// The value of one expression (backticks around it are removed) over the
// parameters. Literals: whole and decimal numbers, quoted texts, True,
// False, None, lists and tuples. Operators: + - * / // % ** and unary minus,
// == != < <= > >=, in, not in, and, or, not, "a if c else b", indexing and
// slicing, calls. Names in scope: the parameters and bool, divmod, float,
// int, len, round, str (a parameter wins). Lists and tuples come back as
// Json arrays. Throws EvalError.
NotifyValue str_eval(std::string_view expression, const NotifyParameters& names);

// The text without what the media-type blocks of `media_type` say to drop:
// the type's own <type> and </type> tags go (their content stays), every
// whole block of the other six types goes with its content. Any other type
// (clips, server events: "") drops every block of all seven types. Tag names
// in any letter case; a block runs to the nearest closing tag.
std::string remove_media_blocks(std::string_view text, std::string_view media_type);

// The text cleaned of the HTML the agent cannot show: Pushover and Telegram
// keep their allowed tags and attributes; Email, Slack, Discord and Webhook
// get the text unchanged; every other agent gets plain text. Removed
// elements keep their text; "<" and ">" inside {...} fields survive.
std::string strip_tag(std::string_view text, int agent_id);
// Plain text of HTML: every tag removed, element texts kept, entities read.
std::string strip_html(std::string_view html);

// A copy of a structure of lists and maps with `function` applied to every
// map key and every value that is neither a list nor a map.
Json traverse_map(const Json& structure, const std::function<Json(const Json&)>& function);

struct NotifyText {
  std::string subject;
  std::string body;
  std::vector<std::string> script_args;
};

// The texts of one send for one agent. With `test`, only subject and body
// cleaned (blocks, HTML, trimmed) and not formatted. The Script agent gets
// its subject split into arguments, each formatted; the Webhook agent (and
// any agent with `as_json`, the MQTT agent) gets JSON texts whose every
// string is formatted; every other agent gets both texts formatted. A text
// that fails falls back (logged) to the action's default text, which itself
// never fails: a name the event lacks shows as "{name}".
NotifyText build_notify_text(const Json& subject, const Json& body, std::string_view notify_action,
                             const NotifyParameters& parameters, int agent_id, bool test = false, bool as_json = false);

}  // namespace vornix::notify_text
