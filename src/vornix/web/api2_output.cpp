// The response envelope as JSON, JSONP or XML, and the answers that go out
// without it.
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/web/api2.h"
#include "vornix/web/api2_internal.h"

namespace vornix::web::api2 {

namespace {

bool name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool name_char(unsigned char c) { return name_start(c) || std::isdigit(c) || c == '-' || c == '.'; }

// pugixml writes any name it is given; a key such as "a b" would make a
// document no reader accepts.
void check_name(const std::string& name) {
  const bool ok =
      !name.empty() && helpers::valid_utf8(name) && name_start(static_cast<unsigned char>(name.front())) &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return name_char(static_cast<unsigned char>(c)); });
  if (!ok) throw std::invalid_argument("'" + name + "' is not a valid XML element name");
}

// Text that XML 1.0 can carry: invalid UTF-8 and the control characters it
// forbids become U+FFFD.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t from = i;
    const char32_t cp = helpers::next_code_point(text, i);
    const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
    // An invalid byte reads as U+FFFD too: write the character, not the byte.
    if (allowed && cp != 0xFFFD)
      out.append(text.substr(from, i - from));
    else
      out += "\xEF\xBF\xBD";
  }
  return out;
}

void append(pugi::xml_node parent, const std::string& name, const Json& value) {
  check_name(name);
  if (value.is_array()) {
    for (const auto& item : value) append(parent, name, item);
    return;
  }
  pugi::xml_node element = parent.append_child(name.c_str());
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) append(element, k, v);
  } else if (value.is_boolean()) {
    element.text().set(value.get<bool>() ? "true" : "false");
  } else if (value.is_string()) {
    element.text().set(xml_text(value.get_ref<const std::string&>()).c_str());
  } else if (!value.is_null()) {
    element.text().set(value.dump().c_str());
  }
}

std::string save(const pugi::xml_document& doc) {
  std::ostringstream os;
  doc.save(os, "  ", pugi::format_default, pugi::encoding_utf8);
  return os.str();
}

void declare(pugi::xml_document& doc) {
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "utf-8";
}

}  // namespace

Json envelope(const std::optional<std::string>& result_type, const std::optional<std::string>& message,
              const Json& data) {
  return Json{{"response",
               {{"result", result_type.value_or("error")},
                {"message", message ? Json(*message) : Json()},
                {"data", data.is_null() ? Json::object() : data}}}};
}

std::string to_xml(const Json& envelope) {
  pugi::xml_document doc;
  declare(doc);
  for (const auto& [k, v] : envelope.items()) append(doc, k, v);
  return save(doc);
}

std::string xml_failure(const std::string& text) {
  pugi::xml_document doc;
  declare(doc);
  pugi::xml_node response = doc.append_child("response");
  response.append_child("message").text().set(xml_text(text).c_str());
  response.append_child("data");
  response.append_child("result").text().set("error");
  return save(doc);
}

std::string debug_json(const Json& value) {
  // Sorted keys: the plain json type keeps its members in a sorted map.
  const auto sorted = nlohmann::json::parse(json_text(value));
  return sorted.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vornix::web::api2
