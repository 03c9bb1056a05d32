/*
 * Turns an IP address into a JSON map of its registry network and host name. whois_lookup
 * validates the address, turns special-purpose blocks away before any request, and otherwise has
 * registry_networks fetch one RDAP record that network_map flattens into plain fields. Failures
 * travel as an error text beside an empty network list, and the reverse lookup runs separately, so
 * a host name can appear next to an error. The only state that changes between calls is the
 * resolver hook, guarded by a mutex.
 */
#include "vornix/core/whois.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <set>

#include "vornix/core/helpers.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"

namespace vornix::helpers {

namespace {

// The address in its canonical text (no zone): what goes into the registry
// request path.
std::string canonical_text(const IpAddress& a) {
  // INET6_ADDRSTRLEN is large enough for both families. The bytes are written in shortened form,
  // so "2A00:0:0::1" becomes "2a00::1".
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(a.version == 4 ? AF_INET : AF_INET6, a.bytes.data(), buf, sizeof(buf));
  return buf;
}

// Blocks of the special-purpose registries (loopback, private, documentation,
// ...), which no regional registry holds a record for; nothing for an address
// the registries hand out.
std::optional<std::string> special_class(const IpAddress& a) {
  std::string cls = ip_class(a);
  // ip_class names ordinary addresses differently per version, so the name to compare with depends
  // on it.
  if (cls == (a.version == 4 ? "PUBLIC" : "GLOBAL-UNICAST")) return std::nullopt;
  return cls;
}

std::mutex g_resolver_mu;
// A function-local static is built on first use, so a resolver can be set even during static
// initialisation. The reference may only be used while g_resolver_mu is held.
ReverseResolver& resolver_hook() {
  static ReverseResolver hook;
  return hook;
}

std::optional<std::string> reverse_lookup(const std::string& ip) {
  ReverseResolver hook;
  {
    // Only the copy is made under the lock. The lookup itself can take long, and a hook that
    // called set_reverse_resolver would deadlock if it ran with the lock held.
    std::lock_guard g(g_resolver_mu);
    hook = resolver_hook();
  }
  return hook ? hook(ip) : reverse_dns(ip);
}

Json text_or_null(const std::string& s) { return s.empty() ? Json() : Json(s); }

// Text of a vCard property value: a text, or the lines of a list joined.
std::string vcard_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return {};
  std::string out;
  // Lists may be nested: ["1 Main St", ["Suite 2", ""]] gives "1 Main St" and "Suite 2" on two
  // lines. Empty parts add no blank line, and values that are neither text nor list count as
  // empty.
  for (const auto& part : v) {
    std::string s = vcard_text(part);
    if (s.empty()) continue;
    if (!out.empty()) out += "\n";
    out += s;
  }
  return out;
}

// A jCard is ["vcard", [properties]] and each property is [name, parameters, type, value]. The
// size check lets callers index up to [3] without testing again. The result points into `entity`
// and is valid only as long as that record is.
const Json* vcard_property(const Json& entity, std::string_view name) {
  const Json& card = json::field(entity, "vcardArray");
  if (!card.is_array() || card.size() < 2 || !card[1].is_array()) return nullptr;
  for (const auto& prop : card[1])
    if (prop.is_array() && prop.size() >= 4 && prop[0] == name) return &prop;
  return nullptr;
}

// Walks the entities depth first, since contacts are often nested inside an organisation's entity.
// Addresses keep the order in which they are met, and exact duplicates are dropped; a difference
// in case makes a separate entry.
void collect_emails(const Json& entities, std::vector<std::string>& out) {
  if (!entities.is_array()) return;
  for (const auto& entity : entities) {
    const Json& card = json::field(entity, "vcardArray");
    if (card.is_array() && card.size() >= 2 && card[1].is_array())
      for (const auto& prop : card[1])
        if (prop.is_array() && prop.size() >= 4 && prop[0] == "email" && prop[3].is_string()) {
          std::string email = prop[3].get<std::string>();
          if (std::find(out.begin(), out.end(), email) == out.end()) out.push_back(email);
        }
    collect_emails(json::field(entity, "entities"), out);
  }
}

// The registrant's entity, else the first with a postal address.
const Json* address_entity(const Json& entities) {
  if (!entities.is_array()) return nullptr;
  const Json* first_with_adr = nullptr;
  for (const auto& entity : entities) {
    // Entities without an address are passed over before the role is looked at, so a registrant
    // lacking one does not hide another entity's address. A non-null result therefore has an "adr"
    // property.
    if (!vcard_property(entity, "adr")) continue;
    const Json& roles = json::field(entity, "roles");
    if (roles.is_array() && std::find(roles.begin(), roles.end(), "registrant") != roles.end()) return &entity;
    if (!first_with_adr) first_with_adr = &entity;
  }
  return first_with_adr;
}

// The first event with the action wins; without one the empty text becomes null in the map.
std::string event_date(const Json& network, std::string_view action) {
  const Json& events = json::field(network, "events");
  if (events.is_array())
    for (const auto& e : events)
      if (json::str(e, "eventAction") == action) return json::str(e, "eventDate");
  return {};
}

Json network_map(const Json& network) {
  std::string cidr;
  const Json& cidrs = json::field(network, "cidr0_cidrs");
  if (cidrs.is_array())
    for (const auto& c : cidrs) {
      // The IPv6 prefix is the fallback for a missing IPv4 one, so one loop serves both families.
      std::string prefix = json::str(c, "v4prefix", json::str(c, "v6prefix"));
      if (prefix.empty()) continue;
      if (!cidr.empty()) cidr += ", ";
      cidr += prefix + "/" + json::str(c, "length");
    }

  std::string description;
  const Json& remarks = json::field(network, "remarks");
  if (remarks.is_array())
    for (const auto& remark : remarks) {
      std::string lines = vcard_text(json::field(remark, "description"));
      if (lines.empty()) continue;
      if (!description.empty()) description += "\n";
      description += lines;
    }

  std::string address, city, state, postal_code, country_code = json::str(network, "country");
  if (const Json* entity = address_entity(json::field(network, "entities"))) {
    // Safe to dereference: address_entity returns only entities that have this property.
    const Json& adr = *vcard_property(*entity, "adr");
    const Json& parts = adr[3];
    // vCard adr: post office box, extended, street, locality, region, code, country.
    if (parts.is_array() && parts.size() >= 7) {
      address = vcard_text(parts[2]);
      city = vcard_text(parts[3]);
      state = vcard_text(parts[4]);
      postal_code = vcard_text(parts[5]);
    }
    // Some records leave the structured parts blank and put the whole address in the "label"
    // parameter, which then stands in for the street; city, state and code stay as read above.
    if (address.empty()) address = json::str(adr[1], "label");
    // The network's own country takes precedence. The address part is used only when it has two
    // characters, because country_name below expects a code and not a written-out name.
    if (country_code.empty() && parts.is_array() && parts.size() >= 7 && parts[6].is_string() &&
        parts[6].get<std::string>().size() == 2)
      country_code = parts[6].get<std::string>();
  }
  std::replace(postal_code.begin(), postal_code.end(), '-', ' ');

  std::vector<std::string> emails;
  collect_emails(json::field(network, "entities"), emails);

  std::string start = json::str(network, "startAddress"), end = json::str(network, "endAddress");
  Json net = Json::object();
  net["cidr"] = text_or_null(cidr);
  net["name"] = text_or_null(json::str(network, "name"));
  net["handle"] = text_or_null(json::str(network, "handle"));
  // A range with one end missing is shown as null, not as half a range.
  net["range"] = start.empty() || end.empty() ? Json() : Json(start + " - " + end);
  net["description"] = text_or_null(description);
  auto country = country_code.empty() ? std::nullopt : country_name(country_code);
  net["country"] = country ? Json(*country) : Json();
  net["state"] = text_or_null(state);
  net["city"] = text_or_null(city);
  net["address"] = text_or_null(address);
  net["postal_code"] = text_or_null(postal_code);
  net["emails"] = emails.empty() ? Json() : Json(emails);
  net["created"] = text_or_null(event_date(network, "registration"));
  net["updated"] = text_or_null(event_date(network, "last changed"));
  return net;
}

// The networks of the address, or the error text of the lookup.
Json registry_networks(const std::string& ip, std::string& error) {
  std::string base = service_urls::base(Service::registry_lookup);
  // Each failure from here on fills `error` and returns an empty list; whois_lookup tells failure
  // from success by the text alone.
  if (base.empty()) {
    error = "Error: no registry lookup service is configured";
    return Json::array();
  }
  request::Options options;
  options.headers = {{"Accept", "application/rdap+json, application/json"}};
  // A public registry: its certificate is always checked.
  options.verify = true;
  auto result = request::request_response2(base + "/ip/" + ip, options);
  if (!result.response) {
    error = "Error: " + result.error.value_or("no answer");
    return Json::array();
  }
  // An answer did arrive but carries an error, unlike the case above where there is none. Status
  // 404 means that the registry does not know the address, so it gets its own wording.
  if (result.error) {
    error = result.response->status == 404 ? "No registry record found for " + ip + "."
                                           : "Registry lookup failed for " + ip + ": " + *result.error;
    return Json::array();
  }
  const Json record = json::parse_or_null(result.response->body);
  // Valid JSON of another kind, such as an error object, would otherwise yield a network with
  // nothing but nulls.
  if (!record.is_object() || json::str(record, "objectClassName") != "ip network") {
    error = "Error: the registry answer is not a network record";
    return Json::array();
  }
  return Json::array({network_map(record)});
}

}  // namespace

std::optional<std::string> country_name(const std::string& code) {
  if (code.size() != 2) return std::nullopt;
  std::string upper;
  // The ISO list is in upper case, so "de" must become "DE" to be found. The cast matters because
  // toupper is undefined for negative char values.
  for (char c : code) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Built once, on the first call; the initialisation of a local static is thread-safe. The ICU
  // list ends with a null pointer.
  static const std::set<std::string> assigned = [] {
    std::set<std::string> s;
    for (const char* const* p = icu::Locale::getISOCountries(); *p; ++p) s.insert(*p);
    return s;
  }();
  if (!assigned.count(upper)) return std::nullopt;
  icu::UnicodeString name;
  icu::Locale("", upper.c_str()).getDisplayCountry(icu::Locale::getEnglish(), name);
  std::string out;
  name.toUTF8String(out);
  // ICU gives the code itself back when it has no name for it, which counts as unknown.
  if (out.empty() || out == upper) return std::nullopt;
  return out;
}

std::optional<std::string> reverse_dns(const std::string& ip_address) {
  auto a = is_valid_ip(ip_address);
  if (!a) return std::nullopt;
  // Large enough for either address family; `len` tells getnameinfo which size is really in use.
  sockaddr_storage storage{};
  socklen_t len = 0;
  if (a->version == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
    sin->sin_family = AF_INET;
    // Copied without a byte swap: the address bytes are already in network order, as inet_ntop
    // above also needs.
    std::memcpy(&sin->sin_addr, a->bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, a->bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  char host[NI_MAXHOST] = {0};
  // NI_NAMEREQD makes a missing name an error. Without it the numeric address would come back and
  // pass for a host name.
  if (getnameinfo(reinterpret_cast<sockaddr*>(&storage), len, host, sizeof(host), nullptr, 0, NI_NAMEREQD) != 0)
    return std::nullopt;
  return std::string(host);
}

void set_reverse_resolver(ReverseResolver resolver) {
  std::lock_guard g(g_resolver_mu);
  resolver_hook() = std::move(resolver);
}

Json whois_lookup(const std::string& ip_address) {
  Json nets = Json::array();
  std::string error;
  auto address = is_valid_ip(ip_address);
  if (!address) {
    error = "Invalid IP address provided: " + ip_address + ".";
  } else if (auto special = special_class(*address)) {
    error = ip_address + " is a " + *special + " address and has no registry record.";
  } else {
    // Whatever the request or the parsing throws becomes an error text, so the caller still gets a
    // complete map.
    try {
      nets = registry_networks(canonical_text(*address), error);
    } catch (const std::exception& e) {
      nets = Json::array();
      error = std::string("Error: ") + e.what();
    }
  }

  std::optional<std::string> host;
  if (address) host = reverse_lookup(ip_address);

  Json result = Json::object();
  result["host"] = host.value_or("Not available");
  result["nets"] = std::move(nets);
  if (!error.empty()) result["error"] = error;
  return result;
}

}  // namespace vornix::helpers
