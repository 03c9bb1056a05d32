// The base addresses of every outside service the program talks to, in one
// table. Code builds its request addresses from `service_urls::base` and never
// writes a host name of its own; tests point an entry at a local fake.
//
// An entry may be empty where there is no public value; callers treat an
// empty base as "service not available".
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vornix {

enum class Service {
  code_hosting_api,   // releases, commits, compare
  code_hosting_web,   // release pages, clone addresses
  account,            // Plex account service
  plex_metadata,      // Plex online metadata provider
  plex_web_app,       // Plex web app (item links)
  analytics,          // usage analytics collector
  project_site,       // the project's web site (fallback images, footer)
  registry_lookup,    // RDAP service for whois lookups
  tvmaze,             // TV show lookups
  themoviedb,         // film and show lookups
  musicbrainz,        // music lookups
  imgur,              // image host
  cloudinary_api,     // image host, upload and administration
  cloudinary_images,  // image host, delivery
  push_relay,         // companion app push relay
  pushover,
  pushbullet,
  prowl,
  boxcar,
  join,
  ifttt,
  telegram,
  groupme,
  groupme_images,
  facebook_graph,
  facebook_dialog,
  twitter,
};

namespace service_urls {

// The base address of `service` without a trailing slash ("" when none).
std::string base(Service service);

// Points `service` at another base address (tests: a local fake).
void set_base(Service service, std::string url);

// Puts every entry back to its public address.
void reset();

// The table's name of `service` ("tvmaze", ...), for log lines and tests.
std::string_view name(Service service);

}  // namespace service_urls
}  // namespace vornix
