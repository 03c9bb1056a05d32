// Pieces of the HTTP API shared by its source files.
#pragma once

#include <string>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/web/api2.h"

namespace vornix::web::api2 {

// The fixed XML answer when the envelope cannot be written as XML:
// "response" holding "message" (`text`), an empty "data" and "result" "error".
std::string xml_failure(const std::string& text);
// JSON text indented by 4 with the keys of every map sorted.
std::string debug_json(const Json& value);
// True for a value that is not null, "", false, [] or {}.
bool non_empty(const Json& value);
// Appends the commands docs and docs_md.
void add_documentation_commands(std::vector<Command>& out);

}  // namespace vornix::web::api2
