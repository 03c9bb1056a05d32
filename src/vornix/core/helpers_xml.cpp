// XML access, JSON request parameters, grouping and archive helpers.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"

namespace vornix::helpers {

namespace {

// Defaults without DOCTYPE parsing: entity declarations are skipped, and
// pugixml expands only the five predefined and numeric references.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_doctype;

// The conversion recurses once per level of elements; a document deeper
// than this (no media server answer comes near) is refused rather than
// allowed to exhaust the stack.
constexpr int kMaxXmlDepth = 256;

// Finds whether any node lies deeper than kMaxXmlDepth; pugixml walks the
// tree without recursion.
struct DepthWalker final : pugi::xml_tree_walker {
  bool too_deep = false;
  bool for_each(pugi::xml_node& node) override {
    // depth() counts from 0 at the root element.
    too_deep = node.type() == pugi::node_element && depth() >= kMaxXmlDepth;
    // Returning false stops the traversal at the first node that is too deep; if it went on, the
    // next shallow node would set the flag back to false.
    return !too_deep;
  }
};

// Attributes become "@name" keys and child elements become keys of their own. Thus <a x="1">hi</a>
// yields {"@x":"1","#text":"hi"}, <a>hi</a> yields just "hi", and <a/> yields null. The caller
// must have checked the depth first, as nothing here bounds the recursion.
Json element_to_json(const pugi::xml_node& node) {
  Json out = Json::object();
  for (const auto& attr : node.attributes()) out[std::string("@") + attr.name()] = attr.value();
  std::string text;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
      continue;
    }
    if (child.type() != pugi::node_element) continue;
    Json value = element_to_json(child);
    auto it = out.find(child.name());
    if (it == out.end()) {
      out[child.name()] = std::move(value);
    } else {
      // A converted element is an object, a string or null, so an array here can only mean that
      // the name was already repeated. The second <b> wraps the first in an array, and a third is
      // simply appended.
      if (!it->is_array()) *it = Json::array({*it});
      it->push_back(std::move(value));
    }
  }
  if (out.empty()) {
    if (text.empty()) return nullptr;
    return text;
  }
  if (!text.empty()) out["#text"] = text;
  return out;
}

}  // namespace

// Nodes are only handles into the document, so the caller has to hold the returned pointer for as
// long as it uses them. Empty and malformed input both give null.
std::shared_ptr<pugi::xml_document> parse_xml(std::string_view xml) {
  if (xml.empty()) {
    logger::warning("XML parse request made but no data received.");
    return nullptr;
  }
  auto doc = std::make_shared<pugi::xml_document>();
  pugi::xml_parse_result result = doc->load_buffer(xml.data(), xml.size(), kParseOptions);
  if (!result) {
    logger::warning("Error parsing XML. {}", std::string(result.description()));
    return nullptr;
  }
  return doc;
}

std::string get_xml_attr(const pugi::xml_node& element, std::string_view name, std::string_view default_return) {
  if (!element) throw HelperError("get_xml_attr needs an element");
  // pugixml wants a terminated string, which a string_view does not promise.
  pugi::xml_attribute attr = element.attribute(std::string(name).c_str());
  if (attr && *attr.value()) return attr.value();
  return std::string(default_return);
}

// Tests for a non-empty value, not for its meaning: flag="0" gives true, while flag="" and a
// missing attribute give false.
bool get_xml_attr_bool(const pugi::xml_node& element, std::string_view name) {
  if (!element) throw HelperError("get_xml_attr needs an element");
  pugi::xml_attribute attr = element.attribute(std::string(name).c_str());
  return attr && *attr.value();
}

Json convert_xml_to_dict(std::string_view xml) {
  pugi::xml_document doc;
  if (xml.empty() || !doc.load_buffer(xml.data(), xml.size(), kParseOptions)) return nullptr;
  DepthWalker walker;
  doc.traverse(walker);
  if (walker.too_deep) {
    logger::warning("XML nested deeper than {} levels is not converted.", kMaxXmlDepth);
    return nullptr;
  }
  Json out = Json::object();
  for (const auto& child : doc.children())
    if (child.type() == pugi::node_element) out[child.name()] = element_to_json(child);
  return out;
}

std::string convert_xml_to_json(std::string_view xml) {
  // Invalid UTF-8 is replaced instead of making dump() throw. Input that could not be converted
  // comes out as the text "null".
  return convert_xml_to_dict(xml).dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json process_json_kwargs(const std::optional<std::string>& json_text) {
  if (!json_text || json_text->empty()) return Json::object();
  std::optional<Json> out = json::parse(*json_text);
  if (!out) throw HelperError("malformed JSON parameter");
  return std::move(*out);
}

std::vector<std::pair<Json, std::vector<Json>>> group_by_keys(const Json& rows, const std::vector<std::string>& keys) {
  std::vector<std::pair<Json, std::vector<Json>>> out;
  if (!rows.is_array()) return out;
  auto key_of = [&](const Json& row) {
    // A single key gives the bare value as the group's key; otherwise it is an array in the order
    // of `keys`.
    if (keys.size() == 1) return Json(json::field(row, keys.front()));
    Json k = Json::array();
    for (const auto& name : keys) k.push_back(json::field(row, name));
    return k;
  };
  std::vector<std::pair<Json, const Json*>> keyed;
  keyed.reserve(rows.size());
  for (const auto& row : rows) keyed.emplace_back(key_of(row), &row);
  // Sorting brings equal keys together, which the comparison with the last group below relies on.
  // Groups therefore come out in key order, while rows within a group keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [key, row] : keyed) {
    if (out.empty() || out.back().first != key) out.emplace_back(key, std::vector<Json>{});
    out.back().second.push_back(*row);
  }
  return out;
}

bool is_hdr(const Json& bit_depth, std::string_view color_trc) {
  return cast_to_int(bit_depth) > 8 && (color_trc == "smpte2084" || color_trc == "arib-std-b67");
}

// Opening and closing the writer is left to the caller. After a false return, entries written
// earlier may already be in the archive.
bool zipdir(const std::string& folder, struct ::archive* writer) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path root(folder);
  std::vector<fs::path> files;
  // The list is complete before anything is written, and holds regular files only, so empty
  // folders leave no entry.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  if (ec) return false;
  std::vector<char> buf(64 * 1024);
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
    // Names are relative to the folder: with root /data/logs, /data/logs/a/b.txt is stored as
    // a/b.txt.
    archive_entry_set_pathname(entry.get(), path.lexically_relative(root).generic_string().c_str());
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(fs::file_size(path, ec)));
    if (ec) return false;
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), 0644);
    if (archive_write_header(writer, entry.get()) != ARCHIVE_OK) return false;
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      // The last read usually falls short and ends the loop, yet its bytes still count: a 100 KiB
      // file is written as 65536 and then 36864 bytes.
      auto n = in.gcount();
      if (n > 0 && archive_write_data(writer, buf.data(), static_cast<std::size_t>(n)) < 0) return false;
    }
  }
  return true;
}

}  // namespace vornix::helpers
