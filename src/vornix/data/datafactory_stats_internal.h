// Pieces shared by the statistics sources of the data factory; not for other
// modules.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include "vornix/core/json.h"

namespace vornix::datafactory_stats {

// The stored label text split on ";" (empty pieces dropped); [] when none.
Json split_labels(const Json& stored);

// The row's grandparent thumb when it is not empty, else its thumb.
Json row_thumb(const Json& thumb, const Json& grandparent_thumb);

// The user's friendly name, or his user name when it is null or blank.
Json friendly_or_username(const Json& friendly_name, const Json& username);

// The user thumb: the custom avatar when set and not the thumb, else the
// thumb when set, else the default user image.
Json user_thumb(const Json& custom_avatar, const Json& thumb);

// Logs "Kestrune DataFactory :: Unable to execute database query for
// <operation>: <error>." as a warning.
void warn_query(std::string_view operation, const std::exception& e);

// now - days x 86400, or the lowest (highest) time there is when that lies
// past any stored time.
std::int64_t days_before(std::int64_t now, std::int64_t days);

// The integer of a request value (0 when it is not a whole number).
std::int64_t request_int(const Json& value);

}  // namespace vornix::datafactory_stats
