// IP addresses, host names and name resolution.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"

namespace vornix::helpers {

namespace {

// Tells what kind of address a text or host name stands for, resolving names on the way.
// is_public_ip sends its input through get_ip, which returns a literal address as it stands and
// hands a well-formed host name to the current resolver; the result is parsed again and classed by
// the range tables. This function is the default resolver, giving addresses as text or an empty
// list with a reason in error. The resolver slot, guarded by its mutex, is the only state that
// changes, and set_resolver replaces its content.
std::vector<std::string> system_resolve(const std::string& host, std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* raw = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw);
  // Owns the list on every return path; when raw is still null, no free is called.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(raw, &freeaddrinfo);
  std::vector<std::string> out;
  if (rc != 0) {
    error = gai_strerror(rc);
    return out;
  }
  for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET)
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    else if (ai->ai_family == AF_INET6)
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    // Entries of other address families leave src null and are skipped.
    if (src && inet_ntop(ai->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  if (out.empty()) error = "no address";
  return out;
}

std::mutex& resolver_mu() {
  static std::mutex mu;
  return mu;
}

// Read or write the slot only with resolver_mu held. Both are function-local statics, so they are
// ready on first use even during the start-up of other units.
Resolver& resolver_slot() {
  static Resolver r = system_resolve;
  return r;
}

struct Range {
  std::array<std::uint8_t, 16> prefix;
  int bits;
  const char* name;
};

// Compares whole bytes first, then the leading bits of the next one. For 172.16/12 the mask is
// 0xF0: 172.20 matches, as 20 & 0xF0 is 16, while 172.32 gives 32 and does not.
bool in_range(const std::array<std::uint8_t, 16>& addr, const Range& r) {
  int full = r.bits / 8, rest = r.bits % 8;
  for (int i = 0; i < full; ++i)
    if (addr[i] != r.prefix[i]) return false;
  // Also keeps a 128-bit range from reading addr[16], one past the end.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (addr[full] & mask) == (r.prefix[full] & mask);
}

// IANA special-purpose ranges, most specific first.
constexpr Range kIpv4Ranges[] = {
    {{0}, 8, "RESERVED"},
    {{10}, 8, "PRIVATE"},
    {{100, 64}, 10, "CARRIER_GRADE_NAT"},
    {{127}, 8, "LOOPBACK"},
    {{169, 254}, 16, "LINKLOCAL"},
    {{172, 16}, 12, "PRIVATE"},
    {{192, 0, 0}, 24, "RESERVED"},
    {{192, 0, 2}, 24, "DOCUMENTATION"},
    {{192, 88, 99}, 24, "RESERVED"},
    {{192, 168}, 16, "PRIVATE"},
    {{198, 18}, 15, "BENCHMARKING"},
    {{198, 51, 100}, 24, "DOCUMENTATION"},
    {{203, 0, 113}, 24, "DOCUMENTATION"},
    {{224}, 4, "MULTICAST"},
    {{240}, 4, "RESERVED"},
};

// The first match wins, so order matters: 2001:db8::1 also lies in the last and widest entry and
// would be called GLOBAL-UNICAST if that came earlier. Bytes not listed are zero.
constexpr Range kIpv6Ranges[] = {
    {{0}, 128, "UNSPECIFIED"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "LOOPBACK"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96, "IPV4MAP"},
    {{0, 0x64, 0xFF, 0x9B}, 96, "NAT64"},
    {{0x01, 0x00}, 64, "DISCARD"},
    {{0x20, 0x01, 0x0D, 0xB8}, 32, "DOCUMENTATION"},
    {{0x20, 0x01, 0x00, 0x00}, 32, "TEREDO"},
    {{0x20, 0x02}, 16, "6TO4"},
    {{0xFC}, 7, "UNIQUE-LOCAL"},
    {{0xFE, 0x80}, 10, "LINKLOCAL"},
    {{0xFE, 0xC0}, 10, "SITELOCAL"},
    {{0xFF}, 8, "MULTICAST"},
    {{0x20}, 3, "GLOBAL-UNICAST"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::optional<IpAddress> is_valid_ip(std::string_view text) {
  // inet_pton needs a terminated buffer; anything longer than an IPv6 text
  // with a zone is no address.
  if (text.empty() || text.size() > 100) return std::nullopt;
  std::string s(text);
  IpAddress out;
  if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) == 1) {
    out.version = 4;
    return out;
  }
  // "fe80::1%eth0" is split into the address and scope "eth0". An IPv4 text with a zone fails both
  // parses and is rejected.
  auto pct = s.find('%');
  if (pct != std::string::npos) {
    out.scope = s.substr(pct + 1);
    s.resize(pct);
    if (out.scope.empty() || out.scope.find_first_of("%/ ") != std::string::npos) return std::nullopt;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) == 1) {
    out.version = 6;
    return out;
  }
  return std::nullopt;
}

std::string ip_type(std::string_view text) {
  auto ip = is_valid_ip(text);
  if (!ip) return "Invalid";
  return ip->version == 4 ? "IPv4" : "IPv6";
}

// IPv4 bytes sit at the front of the array, as the IPv4 table expects. An address outside the
// tables is PUBLIC for IPv4 but RESERVED for IPv6.
std::string ip_class(const IpAddress& address) {
  if (address.version == 4) {
    for (const auto& r : kIpv4Ranges)
      if (in_range(address.bytes, r)) return r.name;
    return "PUBLIC";
  }
  for (const auto& r : kIpv6Ranges)
    if (in_range(address.bytes, r)) return r.name;
  return "RESERVED";
}

bool is_hostname(std::string_view text) {
  // One final dot, as in a fully qualified name, is allowed and not counted in the length; a
  // second one leaves an empty label and fails.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.empty() || text.size() > 253) return false;
  std::string_view last;
  while (true) {
    auto dot = text.find('.');
    std::string_view label = text.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alnum(c) && c != '-' && c != '_') return false;
    last = label;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // An all-digit last label is a malformed address, never a name to look up.
  for (char c : last)
    if (!is_digit(c)) return true;
  return false;
}

// An empty resolver restores the system one. A get_ip call already under way keeps the copy it
// took.
void set_resolver(Resolver resolver) {
  std::lock_guard g(resolver_mu());
  resolver_slot() = resolver ? std::move(resolver) : Resolver(system_resolve);
}

std::string get_ip(std::string_view host) {
  if (is_valid_ip(host)) return std::string(host);
  if (!is_hostname(host)) return "";
  Resolver resolve;
  {
    // The lock covers only the copy; a slow lookup then does not block other callers or
    // set_resolver.
    std::lock_guard g(resolver_mu());
    resolve = resolver_slot();
  }
  std::string name(host), error;
  std::vector<std::string> found = resolve(name, error);
  if (found.empty()) {
    logger::error("IP Checker :: Bad IP or hostname provided: {}.", name);
    return "";
  }
  logger::debug("IP Checker :: Resolved {} to {}.", name, found.front());
  return found.front();
}

bool is_public_ip(std::string_view host) {
  if (host.empty()) return false;
  auto ip = is_valid_ip(get_ip(host));
  if (!ip) return false;
  std::string cls = ip_class(*ip);
  if (ip->version == 6 && cls == "IPV4MAP") {
    IpAddress v4;
    v4.version = 4;
    std::copy(ip->bytes.begin() + 12, ip->bytes.end(), v4.bytes.begin());
    return ip_class(v4) == "PUBLIC";
  }
  if (ip->version == 4) return cls == "PUBLIC";
  // The search for "LOCAL" covers LINKLOCAL, SITELOCAL and UNIQUE-LOCAL at once, so the names in
  // the IPv6 table must keep that word.
  return cls != "LOOPBACK" && cls != "UNSPECIFIED" && cls.find("LOCAL") == std::string::npos;
}

}  // namespace vornix::helpers
