// Nested records of the metadata export: reading an object through an
// attribute layout, ordering keys, flattening to CSV rows, writing XML, and the
// small map operations the export engine and its field catalogue use.
//
// A record is a Json object whose values are scalars (text, number, flag or
// null), lists of scalars, lists of records, or records.
//
// An attribute layout is a Json object from attribute name to:
//   null         the value as the object gives it;
//   "@name"      a field function of that name (see FieldFunction);
//   other text   the name of one sub-attribute to read from the value;
//   an object    a nested layout for a list of objects (or one object).
//
// Thread safety: every function is pure over its arguments; an AttrSource is
// read by one thread at a time unless its implementation says otherwise.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vornix {

using Json = nlohmann::ordered_json;

namespace exporter {

class AttrSource;
using SourcePtr = std::shared_ptr<const AttrSource>;

// One attribute as an object answers it.
struct AttrValue {
  enum class Kind {
    missing,  // the object has no such attribute
    scalar,   // `scalar`: text, number, flag, null, or a list of scalars
    object,   // `object`: one object
    objects,  // `objects`: a list of objects (maybe empty)
  };
  Kind kind = Kind::missing;
  Json scalar;
  SourcePtr object;
  std::vector<SourcePtr> objects;

  static AttrValue missing() { return {}; }
  static AttrValue of(Json value) { return {Kind::scalar, std::move(value), nullptr, {}}; }
  static AttrValue one(SourcePtr object) { return {Kind::object, nullptr, std::move(object), {}}; }
  static AttrValue list(std::vector<SourcePtr> objects) {
    return {Kind::objects, nullptr, nullptr, std::move(objects)};
  }
};

// What get_attrs_to_dict reads: a media server object, or a map.
class AttrSource {
 public:
  virtual ~AttrSource() = default;
  virtual AttrValue get(std::string_view name) const = 0;
};

// A map as a source: an absent key is a missing attribute (so computed
// fields apply to the map), a nested map one object, an empty list or a
// list of maps a list of objects. An empty list read through a nested layout
// gives one record whose fields are all nothing, computed ones included.
class JsonSource : public AttrSource {
 public:
  explicit JsonSource(Json value) : value_(std::move(value)) {}
  AttrValue get(std::string_view name) const override;

 private:
  Json value_;
};

// A layout entry "@name": a converter applied to a present value (to each
// element of a list of scalars), or a computed field applied to the object
// itself when the attribute is missing. A function lacking the needed half
// leaves the value as it is (nothing when missing).
struct FieldFunction {
  std::function<Json(const Json& value)> convert;
  std::function<Json(const AttrSource& object)> compute;
};
// Looks up a function by the name after "@"; nullptr when unknown (the
// value is then kept as it is).
using FieldFunctions = std::function<const FieldFunction*(std::string_view name)>;

// The record of `object` read through `layout`, keys in the layout's order.
Json get_attrs_to_dict(const AttrSource& object, const Json& layout, const FieldFunctions& functions = {});

// Every map's keys ordered: keys whose value is an empty list or a list of
// only records last, each group by byte order; lists keep their order.
Json sort_obj(const Json& value);

// The sort key of a dotted path: its number of parts, then the parts.
std::pair<std::size_t, std::vector<std::string>> sort_attrs(std::string_view path);
// Whether `a` sorts before `b` by sort_attrs.
bool attrs_less(std::string_view a, std::string_view b);

// Every key replaced by its full path (`key`, `sep` and the key).
Json flatten_keys(const Json& value, const std::string& key = "", std::string_view sep = ".");
// The rows of a flatten_keys result; scalars in a list go under `key`.
Json flatten_tree(const Json& value, const std::string& key = "");
// flatten_tree(flatten_keys(value)): a JSON array of flat rows.
Json flatten_dict(const Json& value);

// A missing key in a path.
class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A path step into a value that is not a map.
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value reached from `root` by each key in turn; raises KeyError or
// TypeError.
const Json& get_by_path(const Json& root, const std::vector<std::string>& keys);
// For "a.b.c" the map {a: {b: {c: root[a][b][c]}}}; raises KeyError or
// TypeError.
Json get_dict_value_by_path(const Json& root, std::string_view path);
// Merges `b` into `a` in place: keys `a` lacks are added, maps on both
// sides merged the same way, every other value of `a` kept. Answers `a`.
Json& dict_merge(Json& a, const Json& b);

// Text of a value for XML: null is "", flags "True"/"False", numbers their
// JSON form; invalid UTF-8 replaced, characters XML 1.0 forbids (C0 controls
// but tab, LF and CR) dropped, then & < > " ' escaped (the ampersand first).
std::string escape_xml(const Json& value);
// Our XML writer: maps are elements with their scalars as sorted
// attributes, lists repeat their elements under the list's name without a
// final "s" ("children" and "items" by each element's type), scalars are
// text elements. `indent` spaces per level and a line feed after each line
// when given; none of either without.
std::string dict_to_xml(const Json& value, const std::optional<std::string>& root_node = std::nullopt,
                        std::optional<int> indent = std::nullopt, int level = 0);

// Moves the first `value` of `list` to the front; unchanged without one.
void move_to_front(std::vector<std::string>& list, const std::string& value);

}  // namespace exporter
}  // namespace vornix
