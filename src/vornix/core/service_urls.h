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
#include <vector>

namespace vornix {

enum class Service {
  code_hosting_api,   // releases, commits, compare
  code_hosting_web,   // release pages, clone addresses
  account,            // Plex account service
  plex_auth,          // Plex sign-in page that approves a login PIN (opened by the browser)
  plex_metadata,      // Plex online metadata provider
  plex_web_app,       // Plex web app (item links)
  pms_local,          // the media server as it reaches itself (image sources, local probe)
  analytics,          // usage analytics collector
  project_site,       // the project's web site (fallback images, footer)
  registry_lookup,    // RDAP service for whois lookups
  tvmaze,             // TV show lookups
  themoviedb,         // film and show lookups
  themoviedb_web,     // film and show pages
  musicbrainz,        // music lookups
  imgur,              // image host
  cloudinary_api,     // image host, upload and administration
  cloudinary_images,  // image host, delivery
  push_relay,         // companion app push relay
  onesignal,          // push service of devices of older companion app versions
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
  twitter_upload,  // Twitter media upload
  imdb_web,        // item pages of notification links
  trakt_web,
  simkl_web,
  thetvdb_web,
  lastfm_web,
  musicbrainz_web,
  anidb_web,
  plex_watch,          // Plex watch pages (plex_watch_url)
  plex_notifications,  // Plex mobile app notifications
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

// The environment variable that overrides `service` at start:
// "KESTRUNE_URL_" and the table's name upper-cased ("KESTRUNE_URL_PMS_LOCAL").
std::string environment_name(Service service);

// Points every entry whose variable is set at the variable's value, logging
// name and address at info level. A value that is not an http or https
// address with a host is refused with a warning and the entry keeps its
// address. Called once at start, after the logger is up.
void apply_environment();

// Every service of the table, in the table's order.
const std::vector<Service>& all();

}  // namespace service_urls
}  // namespace vornix
