/*
 * Reads objects into ordered JSON records through a layout, then sorts, flattens, looks up, merges
 * or writes such records as XML. get_attrs_to_dict asks the source for each layout key and
 * read_value shapes the answer, calling back into get_attrs_to_dict for nested layouts. JsonSource
 * puts plain maps on the same path. Flattening runs in two passes whose order matters:
 * flatten_keys gives each key its full path, so that equal names from different depths stay apart
 * when flatten_tree merges them into one row.
 */
#include "vornix/export/exporter_records.h"

#include <algorithm>

#include "vornix/core/helpers.h"

namespace vornix::exporter {

namespace {

// all_of holds for no elements, so an empty list counts as a record list: JsonSource::get answers
// it as an empty list of objects and sort_obj puts its key last.
bool is_record_list(const Json& value) {
  return value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); });
}

const FieldFunction* function_of(const Json& entry, const FieldFunctions& functions) {
  if (!entry.is_string() || !functions) return nullptr;
  const auto& name = entry.get_ref<const std::string&>();
  if (!name.starts_with("@")) return nullptr;
  return functions(std::string_view(name).substr(1));
}

bool is_function_entry(const Json& entry) {
  return entry.is_string() && entry.get_ref<const std::string&>().starts_with("@");
}

Json read_sub_attribute(const AttrSource& object, const std::string& name) {
  AttrValue value = object.get(name);
  if (value.kind == AttrValue::Kind::scalar) return value.scalar;
  return nullptr;
}

// What an empty list or a missing object reads as: every field nothing,
// computed ones included.
class NothingSource : public AttrSource {
 public:
  // Null is given as a present scalar because a missing attribute would make read_value run
  // compute. A converter is still called, so it must accept null.
  AttrValue get(std::string_view) const override { return AttrValue::of(nullptr); }
};

Json nothing_record(const Json& spec, const FieldFunctions& functions) {
  return get_attrs_to_dict(NothingSource(), spec, functions);
}

// The layout entry picks the branch, then the kind of value; owner serves only computed fields,
// which read the whole object instead of one value.
Json read_value(const AttrValue& value, const AttrSource& owner, const Json& entry, const FieldFunctions& functions) {
  using Kind = AttrValue::Kind;
  if (entry.is_null()) {
    if (value.kind == Kind::scalar) return value.scalar;
    // Objects asked as plain values have no scalar form.
    return nullptr;
  }
  if (is_function_entry(entry)) {
    const FieldFunction* function = function_of(entry, functions);
    if (value.kind == Kind::missing) return function && function->compute ? function->compute(owner) : Json();
    if (value.kind != Kind::scalar) return nullptr;
    if (!function || !function->convert) return value.scalar;
    if (value.scalar.is_array()) {
      Json out = Json::array();
      for (const auto& element : value.scalar) out.push_back(function->convert(element));
      return out;
    }
    return function->convert(value.scalar);
  }
  if (entry.is_string()) {
    const auto& name = entry.get_ref<const std::string&>();
    if (value.kind == Kind::objects) {
      Json out = Json::array();
      for (const auto& element : value.objects) out.push_back(read_sub_attribute(*element, name));
      return out;
    }
    if (value.kind == Kind::object) return read_sub_attribute(*value.object, name);
    if (value.kind == Kind::scalar && value.scalar.is_object()) return JsonSource(value.scalar).get(name).scalar;
    return nullptr;
  }
  if (entry.is_object()) {
    if (value.kind == Kind::objects) {
      Json out = Json::array();
      if (value.objects.empty()) {
        out.push_back(nothing_record(entry, functions));
        return out;
      }
      for (const auto& element : value.objects) out.push_back(get_attrs_to_dict(*element, entry, functions));
      return out;
    }
    if (value.kind == Kind::object) return get_attrs_to_dict(*value.object, entry, functions);
    // JsonSource answers lists of only maps as objects, so its lists arriving here hold something
    // else too. Each element keeps its place: a map and a 5 give two records, the second from
    // nothing_record.
    if (value.kind == Kind::scalar && value.scalar.is_array()) {
      Json out = Json::array();
      for (const auto& element : value.scalar)
        out.push_back(element.is_object() ? get_attrs_to_dict(JsonSource(element), entry, functions)
                                          : nothing_record(entry, functions));
      if (out.empty()) out.push_back(nothing_record(entry, functions));
      return out;
    }
    // Nothing, or a value that is no object: a record of nothing.
    return nothing_record(entry, functions);
  }
  return value.kind == Kind::scalar ? value.scalar : Json();
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty path gives one empty part, so
// the result is never empty.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (true) {
    const auto dot = path.find('.');
    parts.emplace_back(path.substr(0, dot));
    if (dot == std::string_view::npos) break;
    path.remove_prefix(dot + 1);
  }
  return parts;
}

void merge_row(Json& into, const Json& row) {
  for (auto it = row.begin(); it != row.end(); ++it) into[it.key()] = it.value();
}

// Text is returned raw because dump would add quotes and throws on invalid UTF-8, which escape_xml
// replaces afterwards.
std::string json_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  return value.dump();
}

}  // namespace

AttrValue JsonSource::get(std::string_view name) const {
  if (!value_.is_object()) return AttrValue::missing();
  auto it = value_.find(std::string(name));
  if (it == value_.end()) return AttrValue::missing();
  if (it->is_object()) return AttrValue::one(std::make_shared<JsonSource>(*it));
  if (it->is_array() && is_record_list(*it)) {
    std::vector<SourcePtr> objects;
    for (const auto& element : *it) objects.push_back(std::make_shared<JsonSource>(element));
    return AttrValue::list(std::move(objects));
  }
  return AttrValue::of(*it);
}

Json get_attrs_to_dict(const AttrSource& object, const Json& spec, const FieldFunctions& functions) {
  Json record = Json::object();
  if (!spec.is_object()) return record;
  for (auto it = spec.begin(); it != spec.end(); ++it)
    record[it.key()] = read_value(object.get(it.key()), object, it.value(), functions);
  return record;
}

Json sort_obj(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(sort_obj(element));
    return out;
  }
  if (!value.is_object()) return value;
  // Json keeps keys in insertion order, so filling out from the two sorted lists is what orders
  // it: {b: 1, a: [{}], c: 2} becomes b, c, a.
  std::vector<std::string> first, last;
  for (auto it = value.begin(); it != value.end(); ++it)
    (it->is_array() && is_record_list(*it) ? last : first).push_back(it.key());
  std::sort(first.begin(), first.end());
  std::sort(last.begin(), last.end());
  Json out = Json::object();
  for (const auto& key : first) out[key] = sort_obj(value.at(key));
  for (const auto& key : last) out[key] = sort_obj(value.at(key));
  return out;
}

std::pair<std::size_t, std::vector<std::string>> sort_attrs(std::string_view path) {
  auto parts = split_path(path);
  return {parts.size(), std::move(parts)};
}

// The number of parts decides first, so "z" comes before "a.b"; with equal numbers "a.b" comes
// before "a.c".
bool attrs_less(std::string_view a, std::string_view b) { return sort_attrs(a) < sort_attrs(b); }

// Nesting stays and only names change: {a: {b: 1}} becomes {a: {"a.b": 1}}. List elements get the
// list's own path without an index, so the same field of each element shares one name.
Json flatten_keys(const Json& value, const std::string& key, std::string_view sep) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string path = key.empty() ? it.key() : key + std::string(sep) + it.key();
      out[path] = flatten_keys(it.value(), path, sep);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(flatten_keys(element, key, sep));
    return out;
  }
  return value;
}

// A map's own scalars go in row 0, and row i of each list field is merged into row i: {t: "x", m:
// [{"m.p": 1}, {"m.p": 2}]} gives {t: "x", "m.p": 1} and {"m.p": 2}. Lists side by side share
// rows, so 2 and 3 flat records give 3 rows, not 6.
Json flatten_tree(const Json& value, const std::string& key) {
  Json rows = Json::array();
  if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_object() || element.is_array()) {
        for (auto& row : flatten_tree(element, key)) rows.push_back(std::move(row));
      } else {
        rows.push_back(Json{{key, element}});
      }
    }
    return rows;
  }
  if (!value.is_object()) return rows;
  // This row exists before any field is read, so rows[0] below is valid and an empty map still
  // gives one row.
  rows.push_back(Json::object());
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json& field = it.value();
    if (field.is_array()) {
      const Json group = flatten_tree(field, it.key());
      for (std::size_t i = 0; i < group.size(); ++i) {
        if (i >= rows.size()) rows.push_back(Json::object());
        merge_row(rows[i], group[i]);
      }
    } else if (field.is_object()) {
      const Json nested = flatten_tree(field, it.key());
      if (!nested.empty()) merge_row(rows[0], nested[0]);
    } else {
      rows[0][it.key()] = field;
    }
  }
  return rows;
}

Json flatten_dict(const Json& value) { return flatten_tree(flatten_keys(value)); }

const Json& get_by_path(const Json& root, const std::vector<std::string>& keys) {
  const Json* at = &root;
  for (const auto& key : keys) {
    // Tested before find, which answers end on a value that is no map and would turn the TypeError
    // into a KeyError.
    if (!at->is_object()) throw TypeError("Cannot look up '" + key + "' in a value that is not a map.");
    auto it = at->find(key);
    if (it == at->end()) throw KeyError("No key '" + key + "'.");
    at = &*it;
  }
  return *at;
}

Json get_dict_value_by_path(const Json& root, std::string_view path) {
  const auto keys = split_path(path);
  Json out = get_by_path(root, keys);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) out = Json{{*it, std::move(out)}};
  return out;
}

// Results of get_dict_value_by_path for "a.b" and "a.c" combine under one "a" this way. If either
// side is no map, a comes back unchanged.
Json& dict_merge(Json& a, const Json& b) {
  if (!a.is_object() || !b.is_object()) return a;
  for (auto it = b.begin(); it != b.end(); ++it) {
    auto found = a.find(it.key());
    if (found == a.end())
      a[it.key()] = it.value();
    else if (found->is_object() && it->is_object())
      dict_merge(*found, it.value());
  }
  return a;
}

std::string escape_xml(const Json& value) {
  // Bad bytes are replaced first so that the later steps work on valid UTF-8. The filter compares
  // as unsigned because bytes of multi-byte characters may be negative as char and would be
  // dropped.
  std::string text = helpers::decode_utf8(json_text(value));
  // Control characters other than tab and line breaks are not allowed in XML 1.0.
  std::erase_if(text,
                [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r'; });
  return helpers::escape_xml(text);
}

// Calls itself for maps and lists, with level used only for indentation. {a: 1, tags: ["x", "y"]}
// under the name item gives an item element with the attribute a="1" around two tag elements.
std::string dict_to_xml(const Json& value, const std::optional<std::string>& root_node, std::optional<int> indent,
                        int level) {
  const std::string line_break = indent ? "\n" : "";
  // A negative product is raised to 0, since its cast to size_t would ask for a huge string.
  const std::string spaces = indent ? std::string(static_cast<std::size_t>(std::max(0, level * *indent)), ' ') : "";
  const std::string name = root_node.value_or("objects");
  if (value.is_object()) {
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    std::string attributes, children;
    for (const auto& key : keys) {
      const Json& field = value.at(key);
      if (field.is_object() || field.is_array())
        children += dict_to_xml(field, key, indent, level + 1);
      else
        attributes += " " + key + "=\"" + escape_xml(field) + "\"";
    }
    if (children.empty()) return spaces + "<" + name + attributes + "/>" + line_break;
    return spaces + "<" + name + attributes + ">" + line_break + children + spaces + "</" + name + ">" + line_break;
  }
  if (value.is_array()) {
    std::string element = name.ends_with("s") ? name.substr(0, name.size() - 1) : name;
    const bool typed = name == "children" || name == "items";
    std::string out;
    for (const auto& item : value) {
      if (typed && item.is_object() && item.contains("type") && !item.at("type").is_null())
        element = json_text(item.at("type"));
      // The list adds no element of its own, so its items keep its level.
      out += dict_to_xml(item, element, indent, level);
    }
    return out;
  }
  return spaces + "<" + name + ">" + escape_xml(value) + "</" + name + ">" + line_break;
}

void move_to_front(std::vector<std::string>& list, const std::string& value) {
  auto it = std::find(list.begin(), list.end(), value);
  if (it == list.end()) return;
  // rotate shifts the skipped elements by one and keeps their order: a, b, c with value c becomes
  // c, a, b.
  std::rotate(list.begin(), it, it + 1);
}

}  // namespace vornix::exporter
