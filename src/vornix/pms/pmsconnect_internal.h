// Pieces the source files of PmsConnect share: the checks of request
// arguments and the reading of "xml" answers with their parse warnings.
// Not for use outside src/vornix/pms.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vornix/pms/pmsconnect.h"

namespace vornix::pmsconnect_detail {

// True when `value` is all digits; else a warning naming the caller and what
// was refused.
bool digits_or_warn(std::string_view caller, std::string_view what, const std::string& value);

// "Kestrune Pmsconnect :: Unable to parse XML for <name>: <reason>."
void parse_warning(std::string_view name, std::string_view reason);

// The document of an "xml" answer; nothing (after the parse warning under
// `name`) when the request answered nothing or the body did not parse.
XmlDocument document_or_warn(const PmsConnect::Answer& answer, std::string_view name);

// The "MediaContainer" elements of an "xml" answer, in document order; none
// (after the parse warning under `name`) when it cannot be read or holds no
// container.
std::vector<XmlElement> read_containers(const PmsConnect::Answer& answer, std::string_view name);

// A container whose "size" is "0": an empty answer.
bool empty_container(const pugi::xml_node& container);

// The attribute's text, "" when it is absent or the node is null.
std::string attr(const pugi::xml_node& node, const char* name);

}  // namespace vornix::pmsconnect_detail
