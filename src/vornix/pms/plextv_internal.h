// Pieces the account-service client's source files share; not for other
// modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vornix/pms/http_handler.h"

namespace pugi {
class xml_node;
}

namespace vornix::plextv_internal {

// The attribute's text; "" when the node is null or lacks it.
std::string attr(const pugi::xml_node& node, const char* name);

// The document of an "xml" answer; nothing, after the warning
// "Kestrune PlexTV :: <warning>: <reason>.", when there was no answer or it
// is not XML.
XmlDocument document_or_warn(const std::optional<HttpAnswer>& answer, std::string_view warning);

}  // namespace vornix::plextv_internal
