/*
 * Resolves a service to its base address from two layers: a constant table checked at compile
 * time, and a map of overrides that wins over it. The map is filled through set_base, directly or
 * by way of apply_environment; base looks there first and falls back to the table. One mutex
 * guards the map, while the table needs none because it never changes. The enum value doubles as
 * the table index, so enum and table must keep the same order.
 */
#include "vornix/core/service_urls.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "vornix/core/http_transport.h"
#include "vornix/core/logger.h"

namespace vornix::service_urls {

namespace {

struct Entry {
  Service service;
  std::string_view name;
  std::string_view url;
};

// One line per service. Empty where the program has no value of its own.
constexpr std::array kTable{
    Entry{Service::code_hosting_api, "code_hosting_api", "https://api.github.com"},
    Entry{Service::code_hosting_web, "code_hosting_web", "https://github.com"},
    Entry{Service::account, "account", "https://plex.tv"},
    Entry{Service::plex_auth, "plex_auth", "https://app.plex.tv/auth"},
    Entry{Service::plex_metadata, "plex_metadata", "https://metadata.provider.plex.tv"},
    Entry{Service::plex_web_app, "plex_web_app", "https://app.plex.tv/desktop"},
    // Fixed: the media server fetches image sources from itself on this address.
    Entry{Service::pms_local, "pms_local", "http://127.0.0.1:32400"},
    Entry{Service::analytics, "analytics", "https://www.google-analytics.com"},
    Entry{Service::project_site, "project_site", "https://kestrune.com"},
    Entry{Service::registry_lookup, "registry_lookup", "https://rdap.org"},
    Entry{Service::tvmaze, "tvmaze", "https://api.tvmaze.com"},
    Entry{Service::themoviedb, "themoviedb", "https://api.themoviedb.org"},
    Entry{Service::themoviedb_web, "themoviedb_web", "https://www.themoviedb.org"},
    Entry{Service::musicbrainz, "musicbrainz", "https://musicbrainz.org"},
    Entry{Service::imgur, "imgur", "https://api.imgur.com"},
    Entry{Service::cloudinary_api, "cloudinary_api", "https://api.cloudinary.com"},
    Entry{Service::cloudinary_images, "cloudinary_images", "https://res.cloudinary.com"},
    Entry{Service::push_relay, "push_relay", ""},
    Entry{Service::onesignal, "onesignal", "https://api.onesignal.com"},
    Entry{Service::pushover, "pushover", "https://api.pushover.net"},
    Entry{Service::pushbullet, "pushbullet", "https://api.pushbullet.com"},
    Entry{Service::prowl, "prowl", "https://api.prowlapp.com"},
    Entry{Service::boxcar, "boxcar", "https://new.boxcar.io"},
    Entry{Service::join, "join", "https://joinjoaomgcd.appspot.com"},
    Entry{Service::ifttt, "ifttt", "https://maker.ifttt.com"},
    Entry{Service::telegram, "telegram", "https://api.telegram.org"},
    Entry{Service::groupme, "groupme", "https://api.groupme.com"},
    Entry{Service::groupme_images, "groupme_images", "https://image.groupme.com"},
    Entry{Service::facebook_graph, "facebook_graph", "https://graph.facebook.com"},
    Entry{Service::facebook_dialog, "facebook_dialog", "https://www.facebook.com"},
    Entry{Service::twitter, "twitter", "https://api.twitter.com"},
    Entry{Service::twitter_upload, "twitter_upload", "https://upload.twitter.com"},
    Entry{Service::imdb_web, "imdb_web", "https://www.imdb.com"},
    Entry{Service::trakt_web, "trakt_web", "https://trakt.tv"},
    Entry{Service::simkl_web, "simkl_web", "https://simkl.com"},
    Entry{Service::thetvdb_web, "thetvdb_web", "https://thetvdb.com"},
    Entry{Service::lastfm_web, "lastfm_web", "https://www.last.fm"},
    Entry{Service::musicbrainz_web, "musicbrainz_web", "https://musicbrainz.org"},
    Entry{Service::anidb_web, "anidb_web", "https://anidb.net"},
    Entry{Service::plex_watch, "plex_watch", "https://watch.plex.tv"},
    Entry{Service::plex_notifications, "plex_notifications", "https://notifications.plex.tv"},
};

// The table lists the services in the order of the enum, one line each.
constexpr bool table_in_enum_order() {
  for (std::size_t i = 0; i < kTable.size(); ++i)
    if (static_cast<std::size_t>(kTable[i].service) != i) return false;
  // The loop also accepts a table that stops early, so the length is checked against the last
  // enumerator. A service appended after plex_notifications has to take its place here.
  return static_cast<std::size_t>(Service::plex_notifications) + 1 == kTable.size();
}
static_assert(table_in_enum_order(), "every Service needs its line, in enum order");

// No bounds check: the static_assert above is what makes the enum value a valid index.
const Entry& entry(Service service) { return kTable[static_cast<std::size_t>(service)]; }

std::mutex g_mu;
// Callers hold g_mu for as long as they use the returned reference.
std::map<Service, std::string>& overrides() {
  static std::map<Service, std::string> m;
  return m;
}

}  // namespace

std::string base(Service service) {
  {
    std::lock_guard g(g_mu);
    auto it = overrides().find(service);
    // A stored empty string is still an override, so it hides the table's address instead of
    // bringing it back.
    if (it != overrides().end()) return it->second;
  }
  return std::string(entry(service).url);
}

void set_base(Service service, std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  std::lock_guard g(g_mu);
  overrides()[service] = std::move(url);
}

// Drops overrides that came from the environment as well as those set directly.
void reset() {
  std::lock_guard g(g_mu);
  overrides().clear();
}

std::string_view name(Service service) { return entry(service).name; }

std::string environment_name(Service service) {
  std::string out = "KESTRUNE_URL_";
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char c : entry(service).name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

void apply_environment() {
  for (Service service : all()) {
    const auto variable = environment_name(service);
    const char* value = std::getenv(variable.c_str());
    // An unset variable keeps the current address; one that is set but empty still goes through
    // the check below.
    if (value == nullptr) continue;
    const std::string url = value;
    if (!http_transport::build_url(url, {})) {
      logger::warning("Ignoring {}: '{}' is not an http or https address with a host.", variable, url);
      continue;
    }
    set_base(service, url);
    // Reads the address back through base, so the log shows it as stored, without trailing
    // slashes. Both calls take g_mu themselves, so this loop must not hold it.
    logger::info("Service address {} set to {} from the environment.", name(service), base(service));
  }
}

const std::vector<Service>& all() {
  // Built once, on the first call, from kTable, so there is no second list to maintain. The
  // returned reference stays valid until static destruction.
  static const std::vector<Service> services = [] {
    std::vector<Service> out;
    for (const auto& e : kTable) out.push_back(e.service);
    return out;
  }();
  return services;
}

}  // namespace vornix::service_urls
