// The library routes' file-size hold: the sections and items whose file
// sizes are being filled in right now. It lives in this process's memory
// only (never in the configuration), so a restart or a settings save can
// never leave a section held.
//
// Thread safety: every function may run on any thread at once.
#pragma once

#include <functional>
#include <string>

#include "vornix/core/json.h"

namespace vornix::web::routes {

// {"section_ids": [...], "rating_keys": [...]}, each sorted.
Json file_sizes_hold();

// The job get_media_info_file_sizes runs: Libraries::get_media_info_file_sizes
// by default, restored by nullptr (tests put a slow or failing one here).
using FileSizesJob = std::function<bool(const std::string& section_id, const std::string& rating_key)>;
void set_file_sizes_job(FileSizesJob job);

}  // namespace vornix::web::routes
