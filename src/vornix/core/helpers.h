// The one place where the program converts values: the clock and the date
// texts it stores and shows, lenient casts, durations and sizes in words,
// text clean-up, XML attribute access, version comparison, IP address tests,
// the program's own address, the watched test and path guards.
//
// Habits every caller relies on: a conversion that cannot read its input
// answers a fixed neutral value (0, false, "", the input unchanged) instead of
// failing; only the functions documented as throwing throw, and they throw
// HelperError. Stored and compared times are whole epoch seconds.
//
// Thread safety: plain functions without shared state, safe from any thread.
// The few test hooks (set_time_zone, set_resolver) are meant for set-up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"

namespace vornix::helpers {

// The failure of a helper documented as throwing (a malformed date text, an
// unclosed quote, division by zero, ...).
class HelperError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Clock and calendar (local time from the time-zone database) ----------

// Current time in whole epoch seconds, the fraction dropped.
std::int64_t timestamp();
// Current local time as "%Y%m%d%H%M%S", with `sep` as "%Y-%m-%d %H:%M:%S".
std::string now(bool sep = false);

// Uses the named IANA zone as local time from now on (tests, and a zone set
// by the user). Answers false, changing nothing, for an unknown name.
bool set_time_zone(std::string_view name);
// Name of the zone used as local time.
std::string time_zone_name();

// ---- Lenient casts --------------------------------------------------------

// Integer of any value: numbers with the fraction dropped toward zero,
// booleans as 0/1, texts of an optionally signed decimal whole number (blanks
// around allowed). 0 for everything else, and for values out of range.
std::int64_t cast_to_int(const Json& value);
// Floating value of a number, a boolean, or a text of a decimal number (also
// in exponent form, blanks around allowed); 0 for everything else,
// including "inf" and "nan" texts.
double cast_to_float(const Json& value);
// True for true, for a number equal to 1 and for the texts "1", "true", "t",
// "yes", "y", "on" in any case (no trimming); false for everything else.
bool bool_true(const Json& value);
// As bool_true, but nothing for a null value.
std::optional<bool> bool_true_or_none(const Json& value);

// ---- IP addresses and hosts -----------------------------------------------

struct IpAddress {
  int version = 0;                       // 4 or 6
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  std::string scope;                     // IPv6 zone ("eth0" of "fe80::1%eth0"), else empty
};

// The parsed address when `text` is an IPv4 (dotted decimal, no leading
// zeros) or IPv6 address text; nothing otherwise. Never resolves or logs.
std::optional<IpAddress> is_valid_ip(std::string_view text);
// "IPv4", "IPv6" or "Invalid".
std::string ip_type(std::string_view text);
// The special-purpose class of an address: "PUBLIC", "PRIVATE",
// "CARRIER_GRADE_NAT", "LOOPBACK", "LINKLOCAL", "RESERVED", ... for IPv4;
// "GLOBAL-UNICAST", "LOOPBACK", "UNSPECIFIED", "LINKLOCAL", "SITELOCAL",
// "UNIQUE-LOCAL", "MULTICAST", ... for IPv6.
std::string ip_class(const IpAddress& address);
// True when `text` has the shape of a DNS host name (letters, digits, "-" and
// "_" in dot-separated labels, the last label not all digits).
bool is_hostname(std::string_view text);

// The host itself when it is a valid address; for a host name the first
// address that name resolution gives (logged at debug level); "" when the
// lookup fails (logged at error level) and, without any lookup or log, for a
// text that is neither an address nor a name (such as "300.1.1.1").
std::string get_ip(std::string_view host);
// True when the host's address (through get_ip) is public: an IPv4 address
// of class "PUBLIC", an IPv6 address whose class does not contain "LOCAL"
// and is not loopback or unspecified (an IPv4-mapped IPv6 address counts as
// its IPv4 address). False for an empty text, an unresolvable name or a text
// that does not parse. Address texts are answered without resolving or
// logging, so log masking may call it.
bool is_public_ip(std::string_view host);

// Name resolution used by get_ip: the addresses of a host name in the
// system's order, or empty on failure (the error text in `error`).
using Resolver = std::function<std::vector<std::string>(const std::string& host, std::string& error)>;
// Replaces the resolver (tests point it at a fake); nothing puts back the
// system's.
void set_resolver(Resolver resolver);

}  // namespace vornix::helpers
