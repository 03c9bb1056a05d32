// Registry lookup of an IP address: the network records of the regional
// registries (over RDAP, through the request layer and the `registry_lookup`
// service address) and the host name of the address (reverse DNS).
//
// Thread safety: every function may be called from any thread; the resolver
// hook is meant for test set-up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "vornix/core/json.h"

namespace vornix::helpers {

// The map {"host", "nets"} plus "error" only when the lookup failed. Never
// throws.
// - host: the first name of the reverse lookup, "Not available" when none.
// - nets: one map per registry network: cidr, name, handle, range,
//   description, country (the English name; null for an unknown code), state,
//   city, address, postal_code ("-" turned into blanks), emails, created,
//   updated; empty after a failure.
// - error: "Invalid IP address provided: %s." for a value that is no address;
//   the lookup's own message for a special-purpose address (loopback, private,
//   ...) and for a registry that has no record or answers an error status;
//   "Error: %s" for any other failure (no answer, an answer that is no
//   network record).
[[nodiscard]] Json whois_lookup(const std::string& ip_address);

// The first name that reverse DNS gives for an address, or nothing.
std::optional<std::string> reverse_dns(const std::string& ip_address);

// Replaces the reverse lookup used by whois_lookup (nullptr: the system's).
using ReverseResolver = std::function<std::optional<std::string>(const std::string& ip_address)>;
void set_reverse_resolver(ReverseResolver resolver);

// The English name of an ISO 3166 two-letter country code ("DE" gives
// "Germany"), any case; nothing for a code that is not assigned.
std::optional<std::string> country_name(const std::string& code);

}  // namespace vornix::helpers
