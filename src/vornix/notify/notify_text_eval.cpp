// The restricted expression language of {`...`} fields: a tokenizer, a
// precedence-climbing parser that builds a small tree, a check of every name
// against the names in scope, and an evaluator over a value type of its own.
// Nothing outside the parameters and seven functions is reachable, and every
// value an expression builds is capped, so a template can neither reach the
// program nor exhaust a worker.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <memory>
#include <variant>

#include "vornix/core/helpers.h"
#include "vornix/notify/notify_text.h"
#include "vornix/notify/notify_text_internal.h"

namespace vornix::notify_text {

namespace {

using Kind = EvalError::Kind;

[[noreturn]] void fail(Kind kind, const std::string& message) { throw EvalError(kind, message); }

// ---- Values ----

enum class Function { boolean, divmod, real, integer, len, round, str };

struct Value;
struct Sequence {
  // Const and shared: copying a Value copies a pointer, and no list can be changed or made to
  // contain itself once built.
  std::shared_ptr<const std::vector<Value>> items;
  bool tuple = false;
  std::size_t weight = 0;  // items, nested ones included
};
using Text = std::shared_ptr<const std::string>;
using Date = std::shared_ptr<const CustomArrow>;

// One value of the language. The switches on `v.index()` use the position of each alternative as a
// number (0 None, 1 bool, 2 whole, 3 decimal, 4 text, 5 sequence, 6 date, 7 function), so
// reordering or inserting alternatives changes their meaning without a compile error. A
// default-made Value is None.
struct Value {
  std::variant<std::monostate, bool, std::int64_t, double, Text, Sequence, Date, Function> v;
};

// A truth value counts as a number and as a whole number, so True + 1 is 2 and True == 1 holds.
bool is_number(const Value& x) {
  return std::holds_alternative<bool>(x.v) || std::holds_alternative<std::int64_t>(x.v) ||
         std::holds_alternative<double>(x.v);
}
bool is_whole(const Value& x) { return std::holds_alternative<bool>(x.v) || std::holds_alternative<std::int64_t>(x.v); }
std::int64_t whole(const Value& x) {
  if (const auto* b = std::get_if<bool>(&x.v)) return *b ? 1 : 0;
  return std::get<std::int64_t>(x.v);
}
double real(const Value& x) {
  if (const auto* d = std::get_if<double>(&x.v)) return *d;
  return static_cast<double>(whole(x));
}
const std::string* text_of(const Value& x) {
  if (const auto* t = std::get_if<Text>(&x.v)) return t->get();
  return nullptr;
}
const Sequence* seq_of(const Value& x) { return std::get_if<Sequence>(&x.v); }

const char* type_name(const Value& x) {
  switch (x.v.index()) {
    case 0:
      return "NoneType";
    case 1:
      return "bool";
    case 2:
      return "int";
    case 3:
      return "float";
    case 4:
      return "str";
    case 5:
      return std::get<Sequence>(x.v).tuple ? "tuple" : "list";
    case 6:
      return "CustomArrow";
    default:
      return "builtin_function_or_method";
  }
}

// Empty texts and sequences, zero and None are false; a NaN differs from 0.0 and so is true. Dates
// and functions fall to the default and are true.
bool truth(const Value& x) {
  switch (x.v.index()) {
    case 0:
      return false;
    case 1:
      return std::get<bool>(x.v);
    case 2:
      return std::get<std::int64_t>(x.v) != 0;
    case 3:
      return std::get<double>(x.v) != 0.0;
    case 4:
      return !std::get<Text>(x.v)->empty();
    case 5:
      return !std::get<Sequence>(x.v).items->empty();
    default:
      return true;
  }
}

// Tracks what one evaluation builds.
class Budget {
 public:
  // The size is checked before the text is charged, and the charge is not given back when an
  // intermediate value dies: 17 results of 1,000,000 bytes pass the total of 16,777,216 even if
  // one at a time is alive.
  Text text(std::string s) {
    if (s.size() > MAX_EVAL_TEXT_BYTES) fail(Kind::value, "text result too long");
    charge(s.size());
    return std::make_shared<const std::string>(std::move(s));
  }
  Value sequence(std::vector<Value> items, bool tuple) {
    // Each nested sequence carries its own full weight, so one level of adding is enough: [[1, 2],
    // [3]] weighs 2 for the outer items plus 2 and 1 for the inner ones, 5 in all. This stops a
    // short list of long lists from passing the cap.
    std::size_t weight = items.size();
    for (const auto& item : items)
      if (const auto* s = seq_of(item)) weight += s->weight;
    if (weight > MAX_EVAL_LIST_ITEMS) fail(Kind::value, "list result too long");
    charge(items.size() * sizeof(Value));
    return Value{Sequence{std::make_shared<const std::vector<Value>>(std::move(items)), tuple, weight}};
  }
  void charge(std::size_t bytes) {
    total_ += bytes;
    if (total_ > MAX_EVAL_TOTAL_BYTES) fail(Kind::value, "expression builds too much");
  }

 private:
  std::size_t total_ = 0;
};

Value from_json(const Json& j, Budget& budget) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return Value{j.get<bool>()};
    case Json::value_t::number_integer:
      return Value{j.get<std::int64_t>()};
    case Json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // An unsigned number up to 2^63 - 1 becomes a whole number; a larger one, such as 2^63,
      // would turn negative in the cast, so it becomes a decimal number and may lose its last
      // digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Value{static_cast<std::int64_t>(u)};
      return Value{static_cast<double>(u)};
    }
    case Json::value_t::number_float:
      return Value{j.get<double>()};
    case Json::value_t::string:
      return Value{std::make_shared<const std::string>(j.get<std::string>())};
    case Json::value_t::array: {
      std::vector<Value> items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(from_json(item, budget));
      return budget.sequence(std::move(items), false);
    }
    case Json::value_t::object:
      // The language has no map value: a map enters as its JSON text, so `len` counts its
      // characters and indexing it with a text key is a type error.
      return Value{std::make_shared<const std::string>(detail::json_text(j))};
    default:
      return Value{};
  }
}

Value from_notify(const NotifyValue& v, Budget& budget) {
  if (const auto* date = std::get_if<CustomArrow>(&v)) return Value{std::make_shared<const CustomArrow>(*date)};
  return from_json(std::get<Json>(v), budget);
}

// Printable form, at most MAX_EVAL_TEXT_BYTES long.
void append_repr(const Value& x, std::string& out, bool top);

void check_length(const std::string& out) {
  if (out.size() > MAX_EVAL_TEXT_BYTES) fail(Kind::value, "text result too long");
}

// The form `str` gives. A text or date at the top stands bare, while inside a sequence it goes
// through `append_repr` and gets its printable form; other kinds read the same both ways.
void append_text(const Value& x, std::string& out) {
  switch (x.v.index()) {
    case 4:
      out += *std::get<Text>(x.v);
      break;
    case 5:
      append_repr(x, out, true);
      break;
    case 6:
      out += std::get<Date>(x.v)->text();
      break;
    case 7:
      out += "<built-in function>";
      break;
    default:
      append_repr(x, out, true);
      break;
  }
  check_length(out);
}

void append_repr(const Value& x, std::string& out, bool) {
  switch (x.v.index()) {
    case 0:
      out += "None";
      break;
    case 1:
      out += std::get<bool>(x.v) ? "True" : "False";
      break;
    case 2:
      out += std::to_string(std::get<std::int64_t>(x.v));
      break;
    case 3:
      out += detail::float_text(std::get<double>(x.v));
      break;
    case 4:
      out += detail::repr_text(Json(*std::get<Text>(x.v)));
      break;
    case 5: {
      const auto& s = std::get<Sequence>(x.v);
      out += s.tuple ? '(' : '[';
      bool first = true;
      for (const auto& item : *s.items) {
        if (!first) out += ", ";
        first = false;
        append_repr(item, out, false);
        // Items can share one long text, so the length is checked after each item and not just at
        // the end: a list holding a 1,000,000-byte text 1,000 times stops at the second item, long
        // before a gigabyte is written.
        check_length(out);
      }
      // A tuple of one item keeps its comma, (1,), which tells it from a bracketed 1.
      if (s.tuple && s.items->size() == 1) out += ',';
      out += s.tuple ? ')' : ']';
      break;
    }
    case 6:
      out += detail::repr_text(NotifyValue(*std::get<Date>(x.v)));
      break;
    default:
      out += "<built-in function>";
      break;
  }
  check_length(out);
}

std::string text_form(const Value& x) {
  std::string out;
  append_text(x, out);
  return out;
}

// Converts nested sequences recursively. Tuples and lists both become arrays, so the difference is
// lost here; dates and functions become their text form. `str_eval` and `eval_field` take out a
// date result before they call this, while `call` uses it to hand arguments to the helpers.
Json to_json(const Value& x) {
  switch (x.v.index()) {
    case 0:
      return nullptr;
    case 1:
      return std::get<bool>(x.v);
    case 2:
      return std::get<std::int64_t>(x.v);
    case 3:
      return std::get<double>(x.v);
    case 4:
      return *std::get<Text>(x.v);
    case 5: {
      Json out = Json::array();
      for (const auto& item : *std::get<Sequence>(x.v).items) out.push_back(to_json(item));
      return out;
    }
    default:
      return text_form(x);
  }
}

// ---- Tokens ----

enum class Tok { number_int, number_float, text, name, op, end };

struct Token {
  Tok kind;
  std::string text;  // the operator, the name or the decoded text
  std::int64_t int_value = 0;
  double float_value = 0;
};

bool name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Words refused as names even when a parameter bears one. `and`, `or`, `not`, `in`, `if` and
// `else` are not in the list because the parser gives them a meaning and `atom` tests them itself.
bool reserved_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {"as",     "assert", "async", "await",  "break",    "class", "continue",
                                                "def",    "del",    "elif",  "except", "finally",  "for",   "from",
                                                "global", "import", "is",    "lambda", "nonlocal", "pass",  "raise",
                                                "return", "try",    "while", "with",   "yield"};
  for (auto k : kWords)
    if (w == k) return true;
  return false;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Splits the expression left to right into tokens, ending with one `end` token that the parser
// relies on to stop: `year+1` gives name, op, number_int, end. Minus is an operator here, not part
// of a number.
std::vector<Token> tokenize(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        (c == '.' && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])))) {
      std::size_t start = i;
      bool is_float = false;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      if (i < s.size() && s[i] == '.') {
        is_float = true;
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
      }
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        // The exponent is taken if digits follow it. In `1e5` they do and the number is decimal;
        // in `1e` the letter is left standing and the test below refuses it, as it does `2x`.
        if (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) {
          is_float = true;
          i = j;
          while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        }
      }
      if (i < s.size() && name_char(s[i])) fail(Kind::syntax, "invalid decimal literal");
      std::string literal(s.substr(start, i - start));
      Token t{is_float ? Tok::number_float : Tok::number_int, literal};
      if (is_float) {
        t.float_value = std::strtod(literal.c_str(), nullptr);
      } else {
        // strtoll sets errno on overflow and leaves it alone on success, so an old value has to be
        // cleared first. The sign is not in the literal: 9223372036854775808 is refused even with
        // a minus before it.
        errno = 0;
        t.int_value = std::strtoll(literal.c_str(), nullptr, 10);
        if (errno == ERANGE) fail(Kind::value, "integer literal too large");
      }
      out.push_back(std::move(t));
      continue;
    }
    if (name_start(c)) {
      std::size_t start = i;
      while (i < s.size() && name_char(s[i])) ++i;
      out.push_back({Tok::name, std::string(s.substr(start, i - start))});
      continue;
    }
    if (c == '\'' || c == '"') {
      char quote = c;
      std::string text;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i];
        if (d == quote) {
          closed = true;
          ++i;
          break;
        }
        if (d == '\n') break;
        if (d == '\\' && i + 1 < s.size()) {
          char e = s[i + 1];
          i += 2;
          switch (e) {
            case 'n':
              text += '\n';
              break;
            case 't':
              text += '\t';
              break;
            case 'r':
              text += '\r';
              break;
            case '\\':
            case '\'':
            case '"':
              text += e;
              break;
            case 'x':
            case 'u': {
              std::size_t digits = e == 'x' ? 2 : 4;
              if (i + digits > s.size()) fail(Kind::syntax, "truncated escape sequence");
              char32_t cp = 0;
              for (std::size_t k = 0; k < digits; ++k) {
                char h = s[i + k];
                if (!std::isxdigit(static_cast<unsigned char>(h))) fail(Kind::syntax, "truncated escape sequence");
                cp = cp * 16 + static_cast<char32_t>(std::isdigit(static_cast<unsigned char>(h))
                                                         ? h - '0'
                                                         : std::tolower(static_cast<unsigned char>(h)) - 'a' + 10);
              }
              i += digits;
              if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
              append_utf8(text, cp);
              break;
            }
            default:
              text += '\\';
              text += e;
              break;
          }
          continue;
        }
        text += d;
        ++i;
      }
      if (!closed) fail(Kind::syntax, "unterminated string literal");
      out.push_back({Tok::text, std::move(text)});
      continue;
    }
    // The first match wins, so the two-character operators must stand before the one-character
    // ones; else `2 ** 3` would read as two `*` tokens and `<=` would leave a lone `=`, which is
    // no operator.
    static constexpr std::string_view kOps[] = {"**", "//", "==", "!=", "<=", ">=", "<", ">", "+", "-",
                                                "*",  "/",  "%",  "(",  ")",  "[",  "]", ",", ":", "."};
    bool matched = false;
    for (auto op : kOps) {
      if (s.substr(i, op.size()) == op) {
        out.push_back({Tok::op, std::string(op)});
        i += op.size();
        matched = true;
        break;
      }
    }
    if (!matched) fail(Kind::syntax, fmt::format("invalid character '{}'", c));
  }
  out.push_back({Tok::end, ""});
  return out;
}

// ---- Tree ----

enum class Op {
  literal,
  name,
  list,
  tuple,
  negate,
  logical_not,
  add,
  sub,
  mul,
  div,
  floordiv,
  mod,
  pow,
  logical_and,
  logical_or,
  compare,
  conditional,
  subscript,
  slice,
  call,
  attribute,
};

// One step of the tree. The layout of `kids` depends on the operator: a conditional holds body,
// condition, else part; a call holds the callee and then the arguments; a slice holds target,
// lower, upper, step; a comparison holds one operand more than `compare_ops`. The evaluator reads
// them by these positions.
struct Node {
  Op op;
  Value literal;
  std::string name;
  std::vector<std::string> compare_ops;
  std::vector<std::unique_ptr<Node>> kids;  // null for a missing slice bound
  int depth = 1;
};

using NodePtr = std::unique_ptr<Node>;

// Recursive descent with one method per precedence level, each calling the next tighter one:
// expression, or_test, and_test, not_test, comparison, arith, term, factor, power, primary, atom.
// For `1 + 2 * 3`, arith takes 1, sees the plus and asks term for the right side, which returns
// the product, giving add(1, mul(2, 3)). Syntax is checked here, names are merely collected. An
// instance parses once, since the position is not reset.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  NodePtr parse() {
    auto node = expression();
    if (peek().kind != Tok::end) fail(Kind::syntax, "invalid syntax");
    return node;
  }

  // Every name used, as a value or after a dot, in the order written.
  const std::vector<std::string>& names() const { return names_; }

 private:
  const Token& peek() const { return tokens_[pos_]; }
  bool is_op(std::string_view op) const { return peek().kind == Tok::op && peek().text == op; }
  bool is_word(std::string_view w) const { return peek().kind == Tok::name && peek().text == w; }
  void expect_op(std::string_view op) {
    if (!is_op(op)) fail(Kind::syntax, fmt::format("expected '{}'", op));
    ++pos_;
  }

  NodePtr make(Op op, std::vector<NodePtr> kids) {
    auto node = std::make_unique<Node>();
    node->op = op;
    int depth = 0;
    // Loops such as the one in `arith` grow the tree to the left without recursing, so `Guard`
    // does not see that depth; counting it here bounds the recursion of the evaluator. A chain of
    // 100 added numbers has depth 100 and passes, 101 fail. Null kids are absent slice bounds.
    for (const auto& k : kids)
      if (k) depth = std::max(depth, k->depth);
    node->depth = depth + 1;
    if (node->depth > MAX_EVAL_DEPTH) fail(Kind::syntax, "expression too deeply nested");
    node->kids = std::move(kids);
    return node;
  }
  static std::vector<NodePtr> pair(NodePtr a, NodePtr b) {
    std::vector<NodePtr> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
  }
  static std::vector<NodePtr> one(NodePtr a) {
    std::vector<NodePtr> v;
    v.push_back(std::move(a));
    return v;
  }

  // Counts the parser's own recursion so that deep nesting ends in an error rather than a stack
  // overflow. A bracket in `atom` costs four levels, one each in atom, expression, not_test and
  // factor: 24 brackets around a value fit, 25 do not.
  struct Guard {
    explicit Guard(int& level) : level_(level) {
      if (++level_ > MAX_EVAL_DEPTH) fail(Kind::syntax, "expression too deeply nested");
    }
    ~Guard() { --level_; }
    int& level_;
  };

  NodePtr expression() {
    Guard guard(level_);
    auto body = or_test();
    if (!is_word("if")) return body;
    ++pos_;
    // The condition is read with `or_test`, the else part with `expression`, so chains group to
    // the right: `a if x else b if y else c` is `a if x else (b if y else c)`.
    auto condition = or_test();
    if (!is_word("else")) fail(Kind::syntax, "expected 'else' after 'if' expression");
    ++pos_;
    auto orelse = expression();
    std::vector<NodePtr> kids;
    kids.push_back(std::move(body));
    kids.push_back(std::move(condition));
    kids.push_back(std::move(orelse));
    return make(Op::conditional, std::move(kids));
  }

  NodePtr or_test() {
    auto left = and_test();
    while (is_word("or")) {
      ++pos_;
      left = make(Op::logical_or, pair(std::move(left), and_test()));
    }
    return left;
  }

  NodePtr and_test() {
    auto left = not_test();
    while (is_word("and")) {
      ++pos_;
      left = make(Op::logical_and, pair(std::move(left), not_test()));
    }
    return left;
  }

  NodePtr not_test() {
    Guard guard(level_);
    if (is_word("not")) {
      ++pos_;
      return make(Op::logical_not, one(not_test()));
    }
    return comparison();
  }

  // Consumes a comparison operator and returns it, or returns nothing and leaves the position
  // alone. `not` needs a look at the token after it; that token exists because the current one is
  // a name and the list ends with `end`.
  std::optional<std::string> compare_op() {
    if (peek().kind == Tok::op) {
      const auto& t = peek().text;
      if (t == "==" || t == "!=" || t == "<" || t == "<=" || t == ">" || t == ">=") {
        ++pos_;
        return t;
      }
    }
    if (is_word("in")) {
      ++pos_;
      return "in";
    }
    if (is_word("not") && tokens_[pos_ + 1].kind == Tok::name && tokens_[pos_ + 1].text == "in") {
      pos_ += 2;
      return "not in";
    }
    return std::nullopt;
  }

  NodePtr comparison() {
    auto first = arith();
    std::vector<NodePtr> kids;
    std::vector<std::string> ops;
    while (auto op = compare_op()) {
      // The first operand moves into the list when an operator turns up; with none it is returned
      // as it is, without a compare node. `1 < x < 5` yields operands 1, x, 5 and operators <, <.
      if (kids.empty()) kids.push_back(std::move(first));
      ops.push_back(*op);
      kids.push_back(arith());
    }
    if (kids.empty()) return first;
    auto node = make(Op::compare, std::move(kids));
    node->compare_ops = std::move(ops);
    return node;
  }

  NodePtr arith() {
    auto left = term();
    while (is_op("+") || is_op("-")) {
      Op op = peek().text == "+" ? Op::add : Op::sub;
      ++pos_;
      left = make(op, pair(std::move(left), term()));
    }
    return left;
  }

  NodePtr term() {
    auto left = factor();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const auto& t = peek().text;
      Op op = t == "*" ? Op::mul : t == "/" ? Op::div : t == "//" ? Op::floordiv : Op::mod;
      ++pos_;
      left = make(op, pair(std::move(left), factor()));
    }
    return left;
  }

  NodePtr factor() {
    Guard guard(level_);
    // The sign is taken before the power is read, so `-2 ** 2` is -(2 ** 2), that is -4.
    if (is_op("-")) {
      ++pos_;
      return make(Op::negate, one(factor()));
    }
    return power();
  }

  NodePtr power() {
    auto base = primary();
    if (!is_op("**")) return base;
    ++pos_;
    // The right side is a `factor`, which allows a sign, as in `2 ** -1`, and groups to the right:
    // `2 ** 3 ** 2` is 2 ** 9, that is 512.
    return make(Op::pow, pair(std::move(base), factor()));
  }

  NodePtr primary() {
    auto node = atom();
    while (true) {
      if (is_op("(")) {
        ++pos_;
        std::vector<NodePtr> kids;
        kids.push_back(std::move(node));
        while (!is_op(")")) {
          kids.push_back(expression());
          if (!is_op(",")) break;
          ++pos_;
        }
        expect_op(")");
        node = make(Op::call, std::move(kids));
      } else if (is_op("[")) {
        ++pos_;
        node = subscript(std::move(node));
        expect_op("]");
      } else if (is_op(".")) {
        ++pos_;
        if (peek().kind != Tok::name) fail(Kind::syntax, "invalid syntax");
        std::string attr = peek().text;
        ++pos_;
        // The name after a dot joins the scope check, so an attribute whose name is not in scope
        // fails there as a name error, before evaluation.
        names_.push_back(attr);
        node = make(Op::attribute, one(std::move(node)));
        node->name = std::move(attr);
      } else {
        return node;
      }
    }
  }

  // Called between the brackets, which `primary` consumes. Without a colon the key makes a plain
  // subscript. With one it is a slice whose absent bounds stay null: `x[1::2]` gives lower 1, a
  // null upper because a second colon follows at once, and step 2.
  NodePtr subscript(NodePtr target) {
    NodePtr lower, upper, step;
    if (!is_op(":")) {
      lower = expression();
      if (!is_op(":")) return make(Op::subscript, pair(std::move(target), std::move(lower)));
    }
    expect_op(":");
    if (!is_op("]") && !is_op(":")) upper = expression();
    if (is_op(":")) {
      ++pos_;
      if (!is_op("]")) step = expression();
    }
    std::vector<NodePtr> kids;
    kids.push_back(std::move(target));
    kids.push_back(std::move(lower));
    kids.push_back(std::move(upper));
    kids.push_back(std::move(step));
    return make(Op::slice, std::move(kids));
  }

  NodePtr literal(Value v) {
    auto node = make(Op::literal, {});
    node->literal = std::move(v);
    return node;
  }

  NodePtr atom() {
    const Token& t = peek();
    switch (t.kind) {
      case Tok::number_int:
        ++pos_;
        return literal(Value{t.int_value});
      case Tok::number_float:
        ++pos_;
        return literal(Value{t.float_value});
      case Tok::text: {
        std::string joined;
        while (peek().kind == Tok::text) joined += tokens_[pos_++].text;
        if (joined.size() > MAX_EVAL_TEXT_BYTES) fail(Kind::value, "text result too long");
        return literal(Value{std::make_shared<const std::string>(std::move(joined))});
      }
      case Tok::name: {
        if (t.text == "True" || t.text == "False") {
          ++pos_;
          return literal(Value{t.text == "True"});
        }
        if (t.text == "None") {
          ++pos_;
          return literal(Value{});
        }
        if (t.text == "and" || t.text == "or" || t.text == "not" || t.text == "in" || t.text == "if" ||
            t.text == "else" || reserved_word(t.text))
          fail(Kind::syntax, "invalid syntax");
        auto node = make(Op::name, {});
        node->name = t.text;
        names_.push_back(t.text);
        ++pos_;
        return node;
      }
      case Tok::op:
        if (t.text == "(" || t.text == "[") {
          bool list = t.text == "[";
          std::string close = list ? "]" : ")";
          Guard guard(level_);
          ++pos_;
          std::vector<NodePtr> kids;
          bool comma = false;
          while (!is_op(close)) {
            kids.push_back(expression());
            if (!is_op(",")) break;
            comma = true;
            ++pos_;
          }
          expect_op(close);
          // Brackets around one value just group. The comma makes the tuple: (1) is 1, (1,) is a
          // tuple of one, () is an empty one, and [1] is a list.
          if (!list && kids.size() == 1 && !comma) return std::move(kids.front());
          return make(list ? Op::list : Op::tuple, std::move(kids));
        }
        [[fallthrough]];
      default:
        fail(Kind::syntax, "invalid syntax");
    }
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int level_ = 0;
  std::vector<std::string> names_;
};

// ---- Evaluation ----

constexpr double kTwo63 = 9223372036854775808.0;

// Whole-number arithmetic; a result past 64 bits is a value error.
template <class Op>
std::int64_t checked(Op op, std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (op(a, b, &result)) fail(Kind::value, "integer result too large");
  return result;
}
// Compiler built-ins can be called but not passed as an argument, so each is wrapped in a lambda
// for `checked`.
constexpr auto kAdd = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_add_overflow(a, b, r); };
constexpr auto kSub = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_sub_overflow(a, b, r); };
constexpr auto kMul = [](std::int64_t a, std::int64_t b, std::int64_t* r) { return __builtin_mul_overflow(a, b, r); };

// Whole-number power by squaring; a result of 2^63 or more is a value error,
// found before any big work is done.
std::int64_t int_power(std::int64_t base, std::int64_t exponent) {
  // The caller ensures an exponent of 0 or more. Each round uses one bit: for 3 ** 5 the result
  // takes 3, the base goes to 9 and 81, and the result takes 81 to reach 243.
  std::int64_t result = 1;
  std::int64_t b = base;
  while (exponent > 0) {
    if (exponent & 1) result = checked(kMul, result, b);
    exponent >>= 1;
    // Squaring after the last bit would be of no use and could overflow: 2 ** 32 ends with the
    // base at 2^32, whose square does not fit, though the result does.
    if (exponent > 0) b = checked(kMul, b, b);
  }
  return result;
}

std::size_t code_point_count(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte offsets of each code point of `s` (and the end).
std::vector<std::size_t> code_point_offsets(const std::string& s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  // The closing entry makes the list one longer than the text has code points, so code point k
  // spans offsets k to k + 1, the last one too: bytes 61 C3 A9 give 0, 1, 3.
  out.push_back(s.size());
  return out;
}

bool equal(const Value& a, const Value& b);

// Returns -1, 0 or 1, or 2 when a NaN is involved, which callers must treat as neither less, equal
// nor greater. `op` serves the error message. Whole numbers are compared as such, since doubles
// would make 2^53 and 2^53 + 1 equal.
int compare_order(const Value& a, const Value& b, const std::string& op) {
  if (is_number(a) && is_number(b)) {
    if (is_whole(a) && is_whole(b)) {
      auto x = whole(a), y = whole(b);
      return x < y ? -1 : x > y ? 1 : 0;
    }
    double x = real(a), y = real(b);
    if (std::isnan(x) || std::isnan(y)) return 2;  // unordered
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (const auto* x = text_of(a), *y = text_of(b); x && y) {
    int c = x->compare(*y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  const auto *sa = seq_of(a), *sb = seq_of(b);
  if (sa && sb && sa->tuple == sb->tuple) {
    const auto &xa = *sa->items, &xb = *sb->items;
    // The first unequal pair decides. Testing with `equal` first lets items without an order pass
    // when they match: [None, 1] < [None, 2] is true, [None] < [1] is a type error. If no pair
    // differs, the shorter one is less.
    for (std::size_t k = 0; k < xa.size() && k < xb.size(); ++k)
      if (!equal(xa[k], xb[k])) return compare_order(xa[k], xb[k], op);
    return xa.size() < xb.size() ? -1 : xa.size() > xb.size() ? 1 : 0;
  }
  const auto *da = std::get_if<Date>(&a.v), *db = std::get_if<Date>(&b.v);
  if (da && db) {
    auto x = (*da)->instant(), y = (*db)->instant();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  fail(Kind::type,
       fmt::format("'{}' not supported between instances of '{}' and '{}'", op, type_name(a), type_name(b)));
}

bool equal(const Value& a, const Value& b) {
  // Numbers are compared across kinds before the index test, so 1 == 1.0 and True == 1 hold. Other
  // values of different kinds are unequal, not an error.
  if (is_number(a) && is_number(b)) return compare_order(a, b, "==") == 0;
  if (a.v.index() != b.v.index()) return false;
  switch (a.v.index()) {
    case 0:
      return true;
    case 4:
      return std::get<Text>(a.v) == std::get<Text>(b.v) || *std::get<Text>(a.v) == *std::get<Text>(b.v);
    case 5: {
      const auto &sa = std::get<Sequence>(a.v), &sb = std::get<Sequence>(b.v);
      if (sa.tuple != sb.tuple) return false;
      if (sa.items == sb.items) return true;
      if (sa.items->size() != sb.items->size()) return false;
      for (std::size_t k = 0; k < sa.items->size(); ++k)
        if (!equal((*sa.items)[k], (*sb.items)[k])) return false;
      return true;
    }
    case 6:
      return std::get<Date>(a.v)->instant() == std::get<Date>(b.v)->instant();
    case 7:
      return std::get<Function>(a.v) == std::get<Function>(b.v);
    default:
      return false;
  }
}

bool contains(const Value& container, const Value& item) {
  if (const auto* t = text_of(container)) {
    const auto* needle = text_of(item);
    if (!needle)
      fail(Kind::type, fmt::format("'in <string>' requires string as left operand, not {}", type_name(item)));
    return t->find(*needle) != std::string::npos;
  }
  if (const auto* s = seq_of(container)) {
    for (const auto& x : *s->items)
      if (equal(x, item)) return true;
    return false;
  }
  fail(Kind::type, fmt::format("argument of type '{}' is not iterable", type_name(container)));
}

// Walks the tree recursively and returns values by copy, which is cheap since long contents are
// shared. It keeps references to the parameters and the budget, so both must outlive it. The
// recursion is bounded by the depth limit the parser put on the tree.
class Evaluator {
 public:
  Evaluator(const NotifyParameters& names, Budget& budget) : names_(names), budget_(budget) {}

  Value eval(const Node& n) {
    switch (n.op) {
      case Op::literal:
        return n.literal;
      case Op::name:
        return name(n.name);
      case Op::list:
      case Op::tuple: {
        std::vector<Value> items;
        items.reserve(n.kids.size());
        for (const auto& k : n.kids) items.push_back(eval(*k));
        return budget_.sequence(std::move(items), n.op == Op::tuple);
      }
      case Op::negate:
        return negate(eval(*n.kids[0]));
      case Op::logical_not:
        return Value{!truth(eval(*n.kids[0]))};
      case Op::logical_and: {
        Value left = eval(*n.kids[0]);
        // The deciding operand itself is the result, not a truth value, and the right one is
        // evaluated only if needed: `0 and 1 / 0` gives 0, and below, `'' or 'x'` gives 'x'.
        return truth(left) ? eval(*n.kids[1]) : left;
      }
      case Op::logical_or: {
        Value left = eval(*n.kids[0]);
        return truth(left) ? left : eval(*n.kids[1]);
      }
      case Op::conditional:
        // The condition is kid 1 and runs first; the branch not chosen is not evaluated, so `a / b
        // if b else 0` does not divide by zero.
        return truth(eval(*n.kids[1])) ? eval(*n.kids[0]) : eval(*n.kids[2]);
      case Op::compare: {
        Value left = eval(*n.kids[0]);
        for (std::size_t k = 0; k < n.compare_ops.size(); ++k) {
          Value right = eval(*n.kids[k + 1]);
          // Ends the chain at the first false link. The right operand then becomes the left one,
          // so a middle operand is evaluated once: in 1 < 5 < 3 the second round compares 5 with
          // 3.
          if (!compare(left, right, n.compare_ops[k])) return Value{false};
          left = std::move(right);
        }
        return Value{true};
      }
      case Op::subscript:
        return index(eval(*n.kids[0]), eval(*n.kids[1]));
      case Op::slice:
        return slice(n);
      case Op::call:
        return call(n);
      case Op::attribute:
        eval(*n.kids[0]);
        fail(Kind::type, fmt::format("attribute '{}' is not supported in notification text", n.name));
      default:
        return arithmetic(n.op, eval(*n.kids[0]), eval(*n.kids[1]));
    }
  }

 private:
  Value name(const std::string& id) {
    // `contains` has to be asked first: in a media event's map `find` answers an empty text for a
    // name it lacks, which would hide the functions. A parameter named like a function wins, so
    // with a parameter `len` the function is out of reach.
    if (names_.contains(id)) return from_notify(*names_.find(id), budget_);
    static const std::pair<std::string_view, Function> kFunctions[] = {
        {"bool", Function::boolean}, {"divmod", Function::divmod}, {"float", Function::real},
        {"int", Function::integer},  {"len", Function::len},       {"round", Function::round},
        {"str", Function::str}};
    for (const auto& [fname, f] : kFunctions)
      if (fname == id) return Value{f};
    fail(Kind::name, fmt::format("Use of {} not allowed", id));
  }

  Value negate(const Value& x) {
    // Subtracting from 0 runs the overflow check, which the smallest 64-bit number needs: its
    // negation does not fit.
    if (is_whole(x)) return Value{checked(kSub, 0, whole(x))};
    if (const auto* d = std::get_if<double>(&x.v)) return Value{-*d};
    fail(Kind::type, fmt::format("bad operand type for unary -: '{}'", type_name(x)));
  }

  bool compare(const Value& a, const Value& b, const std::string& op) {
    if (op == "==") return equal(a, b);
    if (op == "!=") return !equal(a, b);
    if (op == "in") return contains(b, a);
    if (op == "not in") return !contains(b, a);
    int c = compare_order(a, b, op);
    if (c == 2) return false;
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    return c >= 0;
  }

  Value repeat(const Value& seq, std::int64_t times) {
    if (times < 0) times = 0;
    if (const auto* t = text_of(seq)) {
      // Comparing with the quotient avoids a product that could overflow. For 'ab' the limit is
      // 1,048,576 / 2 = 524,288 times, and it is tested before the result's memory is reserved.
      if (!t->empty() && static_cast<std::uint64_t>(times) > MAX_EVAL_TEXT_BYTES / t->size())
        fail(Kind::value, "text result too long");
      std::string out;
      out.reserve(t->size() * static_cast<std::size_t>(times));
      for (std::int64_t k = 0; k < times; ++k) out += *t;
      return Value{budget_.text(std::move(out))};
    }
    const auto& s = std::get<Sequence>(seq.v);
    // The weight counts nested items too: [[1, 2]] weighs 3, so it can be repeated 100,000 / 3 =
    // 33,333 times.
    std::size_t unit = std::max<std::size_t>(s.weight, 1);
    if (!s.items->empty() && static_cast<std::uint64_t>(times) > MAX_EVAL_LIST_ITEMS / unit)
      fail(Kind::value, "list result too long");
    std::vector<Value> items;
    items.reserve(s.items->size() * static_cast<std::size_t>(times));
    for (std::int64_t k = 0; k < times; ++k) items.insert(items.end(), s.items->begin(), s.items->end());
    return budget_.sequence(std::move(items), s.tuple);
  }

  [[noreturn]] void unsupported(const char* op, const Value& a, const Value& b) {
    fail(Kind::type, fmt::format("unsupported operand type(s) for {}: '{}' and '{}'", op, type_name(a), type_name(b)));
  }

  Value arithmetic(Op op, const Value& a, const Value& b) {
    bool numbers = is_number(a) && is_number(b);
    bool wholes = is_whole(a) && is_whole(b);
    switch (op) {
      case Op::add: {
        if (wholes) return Value{checked(kAdd, whole(a), whole(b))};
        if (numbers) return Value{real(a) + real(b)};
        const auto *ta = text_of(a), *tb = text_of(b);
        if (ta && tb) {
          if (ta->size() + tb->size() > MAX_EVAL_TEXT_BYTES) fail(Kind::value, "text result too long");
          return Value{budget_.text(*ta + *tb)};
        }
        const auto *sa = seq_of(a), *sb = seq_of(b);
        if (sa && sb && sa->tuple == sb->tuple) {
          if (sa->weight + sb->weight > MAX_EVAL_LIST_ITEMS) fail(Kind::value, "list result too long");
          std::vector<Value> items(sa->items->begin(), sa->items->end());
          items.insert(items.end(), sb->items->begin(), sb->items->end());
          return budget_.sequence(std::move(items), sa->tuple);
        }
        unsupported("+", a, b);
      }
      case Op::sub:
        if (wholes) return Value{checked(kSub, whole(a), whole(b))};
        if (numbers) return Value{real(a) - real(b)};
        unsupported("-", a, b);
      case Op::mul:
        if (wholes) return Value{checked(kMul, whole(a), whole(b))};
        if (numbers) return Value{real(a) * real(b)};
        if ((text_of(a) || seq_of(a)) && is_whole(b)) return repeat(a, whole(b));
        if ((text_of(b) || seq_of(b)) && is_whole(a)) return repeat(b, whole(a));
        unsupported("*", a, b);
      case Op::div:
        if (!numbers) unsupported("/", a, b);
        if (real(b) == 0.0) fail(Kind::zero_division, "division by zero");
        return Value{real(a) / real(b)};
      case Op::floordiv:
      case Op::mod: {
        const char* sym = op == Op::mod ? "%" : "//";
        if (!numbers) unsupported(sym, a, b);
        if (wholes) {
          std::int64_t x = whole(a), y = whole(b);
          if (y == 0) fail(Kind::zero_division, "integer division or modulo by zero");
          // The quotient 2^63 does not fit, and the C++ division would be undefined for both
          // operators, so this case is settled before it.
          if (x == std::numeric_limits<std::int64_t>::min() && y == -1) {
            if (op == Op::mod) return Value{std::int64_t{0}};
            fail(Kind::value, "integer result too large");
          }
          // C++ rounds toward zero, the language rounds down. For -7 and 2 the division gives q =
          // -3, r = -1; the signs of r and the divisor differ, so r becomes 1 and q becomes -4,
          // and -4 * 2 + 1 is -7 again.
          std::int64_t q = x / y, r = x % y;
          if (r != 0 && ((r < 0) != (y < 0))) {
            r += y;
            --q;
          }
          return Value{op == Op::mod ? r : q};
        }
        double x = real(a), y = real(b);
        if (y == 0.0) fail(Kind::zero_division, op == Op::mod ? "float modulo" : "float floor division by zero");
        // As floating divmod does it: the remainder takes the divisor's sign.
        double r = std::fmod(x, y);
        // Taking the remainder off first makes the quotient near whole: for -7.5 and 2, r is -1.5
        // and q is -3, then the sign step gives r = 0.5 and q = -4.
        double q = (x - r) / y;
        if (r != 0 && ((r < 0) != (y < 0))) {
          r += y;
          q -= 1.0;
        }
        if (op == Op::mod) return Value{r};
        double fq = std::floor(q);
        // Rounding can leave q a little under the whole number it stands for; floor would then be
        // one too low, and a gap above 0.5 shows it.
        if (q - fq > 0.5) fq += 1.0;
        return Value{fq};
      }
      case Op::pow: {
        if (!numbers) unsupported("** or pow()", a, b);
        // A whole exponent of 0 or more stays exact; a negative one takes the decimal route, so 2
        // ** -1 is 0.5.
        if (wholes && whole(b) >= 0) return Value{int_power(whole(a), whole(b))};
        double x = real(a), y = real(b);
        if (x == 0.0 && y < 0) fail(Kind::zero_division, "0.0 cannot be raised to a negative power");
        double r = std::pow(x, y);
        if (std::isnan(r) && !std::isnan(x) && !std::isnan(y)) fail(Kind::value, "complex result not supported");
        if (std::fabs(r) >= kTwo63) fail(Kind::value, "exponent result too large");
        return Value{r};
      }
      default:
        fail(Kind::syntax, "invalid syntax");
    }
  }

  // Maps a negative index to a count from the end: -1 of 3 becomes 2. One too far back stays
  // negative, -4 becomes -1, which the range tests in `index` reject.
  static std::int64_t normalise(std::int64_t i, std::int64_t n) { return i < 0 ? i + n : i; }

  Value index(const Value& target, const Value& key) {
    if (!is_whole(key)) {
      if (text_of(target) || seq_of(target))
        fail(Kind::type, fmt::format("{} indices must be integers, not {}", type_name(target), type_name(key)));
    }
    if (const auto* t = text_of(target)) {
      auto offsets = code_point_offsets(*t);
      auto n = static_cast<std::int64_t>(offsets.size() - 1);
      auto i = normalise(whole(key), n);
      if (i < 0 || i >= n) fail(Kind::lookup, "string index out of range");
      auto k = static_cast<std::size_t>(i);
      return Value{budget_.text(t->substr(offsets[k], offsets[k + 1] - offsets[k]))};
    }
    if (const auto* s = seq_of(target)) {
      auto n = static_cast<std::int64_t>(s->items->size());
      auto i = normalise(whole(key), n);
      if (i < 0 || i >= n) fail(Kind::lookup, fmt::format("{} index out of range", type_name(target)));
      return (*s->items)[static_cast<std::size_t>(i)];
    }
    fail(Kind::type, fmt::format("'{}' object is not subscriptable", type_name(target)));
  }

  Value slice(const Node& n) {
    Value target = eval(*n.kids[0]);
    // A missing bound, which is a null kid, and an explicit None mean the same; that is why
    // `slice` takes the node and not evaluated values.
    auto bound = [&](const NodePtr& node) -> std::optional<std::int64_t> {
      if (!node) return std::nullopt;
      Value v = eval(*node);
      if (std::holds_alternative<std::monostate>(v.v)) return std::nullopt;
      if (!is_whole(v)) fail(Kind::type, "slice indices must be integers or None");
      return whole(v);
    };
    auto lo_given = bound(n.kids[1]);
    auto hi_given = bound(n.kids[2]);
    std::int64_t step = bound(n.kids[3]).value_or(1);
    if (step == 0) fail(Kind::value, "slice step cannot be zero");
    const std::string* t = text_of(target);
    const Sequence* s = seq_of(target);
    if (!t && !s) fail(Kind::type, fmt::format("'{}' object is not subscriptable", type_name(target)));
    std::vector<std::size_t> offsets;
    std::int64_t len = 0;
    if (t) {
      offsets = code_point_offsets(*t);
      len = static_cast<std::int64_t>(offsets.size() - 1);
    } else {
      len = static_cast<std::int64_t>(s->items->size());
    }
    // The bounds as a slice of that length reads them.
    auto adjust = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
      // For length 5: -3 becomes 2, -9 becomes 0 and 9 becomes 5. With a negative step, -9 becomes
      // -1, below the first item, and 9 becomes 4, the last one.
      if (!v) return fallback;
      std::int64_t i = *v;
      if (i < 0) {
        i += len;
        if (i < 0) i = step < 0 ? -1 : 0;
      } else if (i >= len) {
        i = step < 0 ? len - 1 : len;
      }
      return i;
    };
    // For 'abc'[::-1] the defaults are lo 2 and hi -1, the picks 2, 1, 0 and the result 'cba'.
    // This -1 is a place before the first item; a -1 written in the template means the last one,
    // as `adjust` adds the length to it.
    std::int64_t lo = adjust(lo_given, step < 0 ? len - 1 : 0);
    std::int64_t hi = adjust(hi_given, step < 0 ? -1 : len);
    std::vector<std::int64_t> picks;
    for (std::int64_t i = lo; step > 0 ? i < hi : i > hi; i += step) picks.push_back(i);
    if (t) {
      std::string out;
      for (auto i : picks) {
        auto k = static_cast<std::size_t>(i);
        out.append(*t, offsets[k], offsets[k + 1] - offsets[k]);
      }
      return Value{budget_.text(std::move(out))};
    }
    std::vector<Value> items;
    items.reserve(picks.size());
    for (auto i : picks) items.push_back((*s->items)[static_cast<std::size_t>(i)]);
    return budget_.sequence(std::move(items), s->tuple);
  }

  Value call(const Node& n) {
    Value callee = eval(*n.kids[0]);
    const auto* f = std::get_if<Function>(&callee.v);
    if (!f) fail(Kind::type, fmt::format("'{}' object is not callable", type_name(callee)));
    std::vector<Value> args;
    for (std::size_t k = 1; k < n.kids.size(); ++k) args.push_back(eval(*n.kids[k]));
    auto arity = [&](std::size_t lo, std::size_t hi, const char* fname) {
      if (args.size() < lo || args.size() > hi)
        fail(Kind::type, fmt::format("{}() takes {} arguments ({} given)", fname,
                                     lo == hi ? fmt::to_string(lo) : fmt::format("{} to {}", lo, hi), args.size()));
    };
    switch (*f) {
      case Function::boolean:
        arity(0, 1, "bool");
        return Value{!args.empty() && truth(args[0])};
      case Function::divmod: {
        arity(2, 2, "divmod");
        Json result;
        try {
          // The helper works on Json, so the arguments go over and the result comes back through
          // the converters. An array becomes a tuple of its first two items; a HelperError is
          // reported as a division by zero, which fails the text.
          result = helpers::helper_divmod(to_json(args[0]), to_json(args[1]));
        } catch (const helpers::HelperError& e) {
          fail(Kind::zero_division, e.what());
        }
        if (result.is_array()) {
          std::vector<Value> items{from_json(result[0], budget_), from_json(result[1], budget_)};
          return budget_.sequence(std::move(items), true);
        }
        return from_json(result, budget_);
      }
      case Function::real:
        arity(0, 1, "float");
        return Value{args.empty() ? 0.0 : helpers::cast_to_float(to_json(args[0]))};
      case Function::integer:
        arity(0, 1, "int");
        return Value{args.empty() ? std::int64_t{0} : helpers::cast_to_int(to_json(args[0]))};
      case Function::len:
        arity(1, 1, "len");
        if (const auto* s = seq_of(args[0])) return Value{static_cast<std::int64_t>(s->items->size())};
        if (const auto* t = text_of(args[0])) return Value{static_cast<std::int64_t>(code_point_count(*t))};
        return Value{helpers::helper_len(to_json(args[0]))};
      case Function::round: {
        arity(1, 2, "round");
        std::optional<int> digits;
        if (args.size() == 2 && !std::holds_alternative<std::monostate>(args[1].v)) {
          if (!is_whole(args[1])) fail(Kind::type, "round() digits must be an integer");
          // The clamp makes the cast to int fit for any 64-bit count. A double spans about 1e-324
          // to 1e308, so 400 digits either way covers it.
          digits = static_cast<int>(std::clamp<std::int64_t>(whole(args[1]), -400, 400));
        }
        return from_json(helpers::helper_round(to_json(args[0]), digits), budget_);
      }
      case Function::str:
        arity(0, 1, "str");
        return Value{budget_.text(args.empty() ? std::string() : text_form(args[0]))};
    }
    fail(Kind::type, "not callable");
  }

  const NotifyParameters& names_;
  Budget& budget_;
};

bool in_scope(const std::string& id, const NotifyParameters& names) {
  if (names.contains(id)) return true;
  // Must name the same functions as the table in `Evaluator::name`: one missing here is refused
  // before evaluation, one missing there fails when it is reached.
  static constexpr std::string_view kFunctions[] = {"bool", "divmod", "float", "int", "len", "round", "str"};
  for (auto f : kFunctions)
    if (f == id) return true;
  return false;
}

Value evaluate(std::string_view expression, const NotifyParameters& names, Budget& budget) {
  if (expression.size() >= 2 && expression.front() == '`' && expression.back() == '`')
    expression = expression.substr(1, expression.size() - 2);
  Parser parser(tokenize(expression));
  auto tree = parser.parse();
  // All names are checked before anything runs, those in a branch that would not be taken too: `1
  // if True else foo` fails without a parameter `foo`.
  for (const auto& id : parser.names())
    if (!in_scope(id, names)) fail(Kind::name, fmt::format("Use of {} not allowed", id));
  return Evaluator(names, budget).eval(*tree);
}

}  // namespace

NotifyValue str_eval(std::string_view expression, const NotifyParameters& names) {
  // A new budget for each call: the total bounds one expression, not a whole text with many.
  Budget budget;
  Value v = evaluate(expression, names, budget);
  if (const auto* date = std::get_if<Date>(&v.v)) return **date;
  return to_json(v);
}

namespace detail {

NotifyValue eval_field(std::string_view expression, const NotifyParameters& names) {
  Budget budget;
  Value v = evaluate(expression, names, budget);
  if (const auto* date = std::get_if<Date>(&v.v)) return **date;
  // Unlike in `str_eval`, a sequence becomes its text here: [1, 2] stays written that way, and a
  // tuple keeps its round brackets, which a Json array would lose.
  if (seq_of(v)) return Json(text_form(v));
  return to_json(v);
}

}  // namespace detail

}  // namespace vornix::notify_text
