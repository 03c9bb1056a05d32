// Pieces shared by the helpers sources; not for use outside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace vornix::helpers::detail {

// The zone used as local time (UTC when the database knows no other);
// nullptr only when the time-zone database cannot be read at all.
const date::time_zone* local_zone();

// An optionally signed decimal whole number with blanks around; false when
// the text is anything else or does not fit 64 bits.
bool parse_whole(std::string_view text, std::int64_t& out);
// A finite decimal number (point and exponent allowed) with blanks around.
bool parse_decimal(std::string_view text, double& out);
// The whole part of a finite double that fits 64 bits.
bool whole_of_double(double d, std::int64_t& out);

// A setting of CONFIG; 0 or "" while there is no configuration (early
// start-up, tests) or for a name that is not a key.
std::int64_t setting_int(std::string_view name);
std::string setting_str(std::string_view name);

}  // namespace vornix::helpers::detail
