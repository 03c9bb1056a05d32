/*
 * Builds the named values that a notification's text can draw on, for a media event and for a
 * server event. For a media event, session, timeline and chosen media data are merged into one
 * working map; ids, links and poster values are then added to that map, and only afterwards are
 * its entries copied into the builder with the named parameters laid over them. That order
 * matters, because the later steps read keys that the earlier ones wrote. A server event needs no
 * such map and reads its blocks of arguments directly. Both paths share the clock, version and
 * server values, and a date that can't be read becomes an empty text plus a warning instead of
 * stopping the event.
 */
#include "vornix/notify/notification_handler_params.h"

#include <date/iso_week.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>

#include "vornix/activity/activity_processor.h"
#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/image_hash.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/data/datafactory.h"
#include "vornix/notify/notification_handler_images.h"
#include "vornix/notify/notification_handler_lookups.h"
#include "vornix/notify/notify_text_internal.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::notification_handler {

namespace {

constexpr const char* kPrefix = "Kestrune NotificationHandler :: ";

using Builder = NotifyParameters::Builder;

// Without a loaded configuration this gives an empty text, so callers treat "no configuration" and
// "nothing set" alike.
std::string setting(std::string_view name) { return CONFIG ? CONFIG->get_str(name) : std::string(); }
bool setting_on(std::string_view name) { return CONFIG && CONFIG->get_bool(name); }

std::string str(const Json& record, std::string_view key) { return json::str(record, key); }

// The record's value under `key`, an empty text when it has none.
Json value_or_empty(const Json& record, std::string_view key) {
  const Json& value = json::field(record, key);
  // A key that is present with an explicit null keeps its null; only an absent key becomes "". The
  // "secure" parameter depends on this difference, since it shows "unknown" for a null and an
  // empty text for a missing key.
  if (value.is_null() && !json::has(record, key)) return "";
  return value;
}

// On a clash the source wins, and keys found only in the target stay. The merged map is built from
// a series of these calls, so the last record laid over decides the value. A source that is not an
// object changes nothing.
void lay_over(Json& target, const Json& source) {
  if (!source.is_object()) return;
  for (const auto& [key, value] : source.items()) target[key] = value;
}

// Every occurrence of `token` removed.
std::string without(std::string text, std::string_view token) {
  // The search resumes at the cut itself, because the erase has moved the following text there.
  // Blanks around the token stay: removing "Do" from "MMMM Do YYYY" leaves two spaces between
  // month and year. The token must not be empty, or the loop would find it at the same place
  // forever.
  for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at))
    text.erase(at, token.size());
  return text;
}

// `text` up to (not including) the first of `stops`.
std::string_view until_any(std::string_view text, std::string_view stops) {
  // When no stop occurs, find_first_of returns npos and the minimum falls back to the whole
  // length, so "tt123" with stops "?" comes back entire. The result is a view into the caller's
  // text and must not outlive it.
  return text.substr(0, std::min(text.find_first_of(stops), text.size()));
}

// The text after `marker` in `text`; "" when it does not occur.
std::string_view after(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  // An empty result can mean that the marker is missing or that nothing follows it, so callers
  // that must tell these apart test for the marker first.
  return at == std::string_view::npos ? std::string_view() : text.substr(at + marker.size());
}

// Zeros go behind a leading sign, and the sign counts towards the width: "-5" at width 3 becomes
// "-05". Longer text is left uncut, so 112 at width 2 stays "112".
std::string zfill(std::string text, std::size_t width) {
  const std::size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (text.size() < width) text.insert(sign, width - text.size(), '0');
  return text;
}

// Width 1 is not pointless: zfill turns an empty text into "0", while a text of one or more
// characters passes unchanged.
std::string pad(const Json& number, std::size_t width) { return zfill(json::to_text(number), width); }

// The two pieces are joined as they are, so each path passed in starts with its own slash.
std::string url(Service service, std::string_view path) { return service_urls::base(service) + std::string(path); }

bool is_one_of(std::string_view value, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), value) != choices.end();
}

// ---- Dates ----

const date::time_zone* local_zone() {
  // locate_zone throws when the zone database has no such name. The pointer it returns belongs to
  // that database and must not be freed by callers, who also have to accept a null.
  try {
    return date::locate_zone(helpers::time_zone_name());
  } catch (const std::exception&) {
    return nullptr;  // shown in UTC rather than failing the event
  }
}

// Whole epoch seconds of a number or a text of one; nothing otherwise.
std::optional<std::int64_t> epoch_seconds(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // A fraction is dropped towards zero, so 12.9 gives 12.
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  const std::string text(helpers::trim_blanks(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  // strtod reports overflow through errno but leaves it alone on success, so a value left by some
  // earlier call has to be cleared first.
  errno = 0;
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: "2018-01-10" stops at the first dash and is refused, which
  // lets a caller try it as a calendar date instead. The range test is written as a negated
  // "inside" so that NaN, which fails both comparisons, is refused too, and it keeps the cast
  // below within what 64 bits can hold.
  if (errno != 0 || end != text.c_str() + text.size() || !(number > -1e15 && number < 1e15)) return std::nullopt;
  return static_cast<std::int64_t>(number);
}

// Null and blank text count as empty, but the number 0 does not, so an epoch of 0 is still shown
// as a date.
bool is_empty_value(const Json& value) {
  return value.is_null() || (value.is_string() && helpers::trim_blanks(value.get_ref<const std::string&>()).empty());
}

void warn_unreadable(std::string_view parameter, const Json& value, std::string_view rating_key) {
  logger::warning("{}Unable to read {} '{}' of rating_key {}; the value is left empty.", kPrefix, parameter,
                  json::to_text(value), rating_key.empty() ? "None" : rating_key);
}

// An instant (epoch seconds) shown in the local zone; "" when empty, and
// with a warning when unreadable.
NotifyValue instant_value(const Json& raw, const std::string& format, std::string_view parameter,
                          std::string_view rating_key) {
  if (is_empty_value(raw)) return Json("");
  // Empty input has already left quietly above, so a warning here means that something was given
  // and could not be understood.
  const auto seconds = epoch_seconds(raw);
  if (!seconds) {
    warn_unreadable(parameter, raw, rating_key);
    return Json("");
  }
  return CustomArrow(CustomArrow::Instant(std::chrono::seconds(*seconds)), local_zone(), format);
}

// A calendar date ("2018-01-10", or a date-time with its offset) shown as
// written.
NotifyValue calendar_value(const Json& raw, const std::string& format, std::string_view parameter,
                           std::string_view rating_key) {
  if (is_empty_value(raw)) return Json("");
  // Only text is parsed here; a bare number ends up in the warning below. An epoch value therefore
  // has to go through instant_value.
  const auto parsed = raw.is_string() ? helpers::iso_to_datetime(raw.get_ref<const std::string&>()) : std::nullopt;
  if (!parsed) {
    warn_unreadable(parameter, raw, rating_key);
    return Json("");
  }
  // A text without an offset is taken as UTC and not as local time, which keeps a plain date from
  // slipping to the day before or after in the server's zone.
  const std::chrono::minutes offset(parsed->offset_minutes.value_or(0));
  // The offset is subtracted to get the true instant and then handed to CustomArrow to be added
  // back for display. With 08:00 at +02:00 the offset is 120 minutes, the instant is 06:00 UTC,
  // and the text shows 08:00 again. Leaving out either half would shift the shown time.
  const auto instant = CustomArrow::Instant(std::chrono::seconds(parsed->seconds) - offset) +
                       std::chrono::microseconds(parsed->microseconds);
  return CustomArrow(instant, offset, format);
}

// A duration written as the time that many seconds after the epoch, in UTC.
CustomArrow duration_value(std::int64_t seconds, const std::string& format) {
  // The null zone is what makes this work, since a local zone would add its offset to the
  // duration. For example, 3725 seconds is the instant 01:02:05 on the first day of the epoch, so
  // formatting its clock part reads as the duration.
  return CustomArrow(CustomArrow::Instant(std::chrono::seconds(seconds)), nullptr, format);
}

// ---- Global values ----

void set_globals(Builder& out, const std::string& notify_action, const std::string& date_format,
                 const std::string& time_format) {
  // One clock reading feeds the date parts, the stamps and unixtime, so they can't disagree when a
  // second or a day turns over midway. The utctime value is the exception, as its helper takes no
  // argument from here.
  const std::int64_t now = clock::timestamp();
  const date::time_zone* zone = local_zone();
  const date::sys_seconds sys{std::chrono::seconds(now)};
  // Without a zone the UTC count is relabelled as local time unchanged, so the date parts and the
  // two stamps below fall back to UTC together.
  const date::local_seconds local = zone ? zone->to_local(sys) : date::local_seconds(sys.time_since_epoch());
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> hms(local - day);
  // Week and weekday follow ISO 8601: Monday is 1, Sunday is 7, and a week belongs to the year
  // that holds its Thursday. On 1 January 2021 the week is therefore 53, although current_year
  // already says 2021.
  const iso_week::year_weeknum_weekday iso(day);

  // The action shown is what follows the last "on_", so "on_play" becomes "play"; the 3 used below
  // is the length of that prefix. A name without it is shown whole.
  const auto on = notify_action.rfind("on_");
  // Both parameter builders call this, so a name added here becomes available to media and server
  // events alike. The week number is given under two names with the same value.
  out.set("kestrune_version", Json(std::string(common::RELEASE)))
      .set("kestrune_remote", Json(setting("GIT_REMOTE")))
      .set("kestrune_branch", Json(setting("GIT_BRANCH")))
      .set("kestrune_commit", Json(CURRENT_VERSION))
      .set("server_name", Json(helpers::pms_name()))
      .set("server_ip", Json(setting("PMS_IP")))
      .set("server_port", Json(CONFIG ? CONFIG->get_int("PMS_PORT") : 0))
      .set("server_url", Json(setting("PMS_URL")))
      .set("server_platform", Json(setting("PMS_PLATFORM")))
      .set("server_version", Json(setting("PMS_VERSION")))
      .set("server_machine_id", Json(setting("PMS_IDENTIFIER")))
      .set("action", Json(on == std::string::npos ? notify_action : notify_action.substr(on + 3)))
      .set("current_year", Json(static_cast<int>(ymd.year())))
      .set("current_month", Json(static_cast<unsigned>(ymd.month())))
      .set("current_day", Json(static_cast<unsigned>(ymd.day())))
      .set("current_hour", Json(hms.hours().count()))
      .set("current_minute", Json(hms.minutes().count()))
      .set("current_second", Json(hms.seconds().count()))
      .set("current_weekday", Json(static_cast<unsigned>(iso.weekday())))
      .set("current_week", Json(static_cast<unsigned>(iso.weeknum())))
      .set("week_number", Json(static_cast<unsigned>(iso.weeknum())))
      .set("datestamp", CustomArrow(CustomArrow::Instant(std::chrono::seconds(now)), zone, date_format))
      .set("timestamp", CustomArrow(CustomArrow::Instant(std::chrono::seconds(now)), zone, time_format))
      .set("unixtime", Json(now))
      .set("utctime", Json(helpers::utc_now_iso()));
}

// ---- Media: the merged map ----

bool selected(const Json& record) { return helpers::bool_true(json::field(record, "selected")); }

// Media, part and chosen streams laid over the merged map.
void lay_over_media(Json& merged) {
  // Only the first media entry is used. When there is none, the merged map stays as the session
  // and timeline left it.
  const Json& media_info = json::field(merged, "media_info");
  if (!media_info.is_array() || media_info.empty() || !media_info[0].is_object()) return;
  // Working on copies matters, because merged is written at the end while media_info still lives
  // inside it.
  Json media = media_info[0];
  // The parts are taken out and erased so that the nested list doesn't land in the flat map; the
  // streams are treated the same way further down.
  Json parts = media.contains("parts") ? media["parts"] : Json::array();
  media.erase("parts");
  Json part = Json::object();
  if (parts.is_array() && !parts.empty()) {
    // The first part is the default and is replaced by the first one marked as selected, if there
    // is one.
    part = parts[0];
    for (const auto& p : parts)
      if (selected(p)) {
        part = p;
        break;
      }
  }
  if (!part.is_object()) part = Json::object();
  Json streams = part.contains("streams") ? part["streams"] : Json::array();
  part.erase("streams");
  if (streams.is_array()) {
    for (const char* kind : {"1", "2", "3"}) {
      // For each kind the first stream serves until a selected one turns up, and the search then
      // stops. With two streams of kind "2" where the second is selected, the second is laid over;
      // with neither selected, the first is.
      const Json* chosen = nullptr;
      for (const auto& s : streams) {
        if (json::str(s, "type") != kind) continue;
        if (!chosen) chosen = &s;
        if (selected(s)) {
          chosen = &s;
          break;
        }
      }
      // Streams go over the part in the order of the kinds, so where two kinds carry the same key
      // the later kind's value stays.
      if (chosen) lay_over(part, *chosen);
    }
  }
  // Part goes after media, and the part already holds the stream values. Precedence thus runs from
  // stream to part to media to the earlier session and timeline data, and swapping these two lines
  // would reverse part of it.
  lay_over(merged, media);
  lay_over(merged, part);
}

// The total in streams includes the LAN ones, so the WAN count is not stored but found by
// subtraction. The three decision counts need not add up to the total, since a row with another
// decision is counted in streams alone.
struct StreamCounts {
  std::int64_t streams = 0, lan_streams = 0, lan_bandwidth = 0, wan_bandwidth = 0;
  std::int64_t direct_plays = 0, direct_streams = 0, transcodes = 0;
};

StreamCounts count_streams(const Json& rows, const std::string& leaving_session_key) {
  StreamCounts c;
  if (!rows.is_array()) return c;
  for (const auto& row : rows) {
    // An empty leaving key switches the filter off. Without that test, rows lacking a session key
    // would match it and drop out of the counts.
    if (!leaving_session_key.empty() && str(row, "session_key") == leaving_session_key) continue;
    ++c.streams;
    const std::int64_t bandwidth = helpers::cast_to_int(json::field(row, "bandwidth"));
    // Whatever is not marked "lan", including a row with no location, has its bandwidth counted as
    // WAN. This agrees with the WAN stream count, which is the total minus the LAN streams.
    if (str(row, "location") == "lan") {
      ++c.lan_streams;
      c.lan_bandwidth += bandwidth;
    } else {
      c.wan_bandwidth += bandwidth;
    }
    const std::string decision = str(row, "transcode_decision");
    if (decision == "direct play") ++c.direct_plays;
    if (decision == "copy") ++c.direct_streams;
    if (decision == "transcode") ++c.transcodes;
  }
  return c;
}

// Ids from the guid lists, then ids and page links from the item's guid.
void outside_ids(Json& m, const std::string& media_type) {
  // Seasons and episodes use the show's list of ids, because the links built below lead to the
  // show's page and not to the single season or episode.
  const char* list = media_type == "episode" ? "grandparent_guids" : media_type == "season" ? "parent_guids" : "guids";
  const Json& guids = json::field(m, list);
  if (guids.is_array()) {
    constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMarkers{{{"imdb://", "imdb_id"},
                                                                                     {"tmdb://", "themoviedb_id"},
                                                                                     {"tvdb://", "thetvdb_id"},
                                                                                     {"mbid://", "musicbrainz_id"}}};
    for (const auto& g : guids) {
      const std::string guid = json::to_text(g);
      for (const auto& [marker, key] : kMarkers)
        if (guid.find(marker) != std::string::npos) {
          m[std::string(key)] = std::string(after(guid, marker));
          break;
        }
    }
  }

  const std::string guid = str(m, "guid");
  auto has = [&](std::string_view marker) { return guid.find(marker) != std::string::npos; };
  auto id_of = [&](std::string_view key) { return str(m, key); };

  if (has("plex://")) {
    const std::string_view rest = after(guid, "plex://");
    const auto slash = rest.find('/');
    m["plex_id"] = slash == std::string_view::npos ? "" : std::string(until_any(rest.substr(slash + 1), "/?"));
  }
  // The blocks from here on are not exclusive. Several of them set trakt_url and simkl_url, so the
  // last service that applies decides those two links, and reordering the blocks would change
  // them. A movie with both an IMDb and a TMDB id ends with the TMDB versions.
  if (has("imdb://") || !id_of("imdb_id").empty()) {
    std::string id = id_of("imdb_id");
    if (id.empty()) id = until_any(after(guid, "imdb://"), "?");
    m["imdb_id"] = id;
    m["imdb_url"] = url(Service::imdb_web, "/title/" + id);
    m["trakt_url"] = url(Service::trakt_web, "/search/imdb/" + id);
    m["simkl_url"] = url(Service::simkl_web, "/redirect?to=Simkl&imdb=" + id);
  }
  auto tvdb_links = [&](const std::string& id, bool movie) {
    m["thetvdb_id"] = id;
    m["thetvdb_url"] = url(Service::thetvdb_web, (movie ? "/dereferrer/movie/" : "/dereferrer/series/") + id);
    m["trakt_url"] = url(Service::trakt_web, "/search/tvdb/" + id + "?id_type=show");
    m["simkl_url"] = url(Service::simkl_web, "/redirect?to=Simkl&tvdb=" + id);
  };
  if (has("thetvdb://") || !id_of("thetvdb_id").empty()) {
    std::string id = id_of("thetvdb_id");
    if (id.empty()) id = until_any(after(guid, "thetvdb://"), "/?");
    tvdb_links(id, media_type == "movie");
  } else if (has("thetvdbdvdorder://")) {
    tvdb_links(std::string(until_any(after(guid, "thetvdbdvdorder://"), "/?")), false);
  }
  if (has("themoviedb://") || !id_of("themoviedb_id").empty()) {
    // The service keeps movies and series under separate paths, so the media type picks the link.
    // For types outside both branches, such as a track, nothing is written here.
    std::string id = id_of("themoviedb_id");
    if (media_type == "movie") {
      if (id.empty()) id = until_any(after(guid, "themoviedb://"), "?");
      m["themoviedb_id"] = id;
      m["themoviedb_url"] = url(Service::themoviedb_web, "/movie/" + id);
      m["trakt_url"] = url(Service::trakt_web, "/search/tmdb/" + id + "?id_type=movie");
      m["simkl_url"] = url(Service::simkl_web, "/redirect?to=Simkl&tmdb=" + id);
    } else if (is_one_of(media_type, {"show", "season", "episode"})) {
      // A known id is kept; the guid's own id only fills a gap.
      if (id.empty()) id = until_any(after(guid, "themoviedb://"), "/?");
      m["themoviedb_id"] = id;
      m["themoviedb_url"] = url(Service::themoviedb_web, "/tv/" + id);
      m["trakt_url"] = url(Service::trakt_web, "/search/tmdb/" + id + "?id_type=show");
      m["simkl_url"] = url(Service::simkl_web, "/redirect?to=Simkl&tmdb=" + id + "&type=show");
    }
  }
  if (has("lastfm://")) {
    const std::string_view rest = until_any(after(guid, "lastfm://"), "?");
    const auto first = rest.find('/');
    const std::string id = first == std::string_view::npos ? std::string(rest)
                                                           : std::string(rest.substr(0, first)) + "/" +
                                                                 std::string(until_any(rest.substr(first + 1), "/"));
    m["lastfm_id"] = id;
    m["lastfm_url"] = url(Service::lastfm_web, "/music/" + id);
  }
  if (has("mbid://") || !id_of("musicbrainz_id").empty()) {
    std::string id = id_of("musicbrainz_id");
    if (id.empty()) id = until_any(after(guid, "mbid://"), "?");
    m["musicbrainz_id"] = id;
    // The page kind has to fit the id: an album's id is that of a release, and whatever is neither
    // artist nor album is linked as a track.
    const char* kind = media_type == "artist" ? "/artist/" : media_type == "album" ? "/release/" : "/track/";
    m["musicbrainz_url"] = url(Service::musicbrainz_web, kind + id);
  }
  if (has("hama://")) {
    const std::string_view source = until_any(after(guid, "hama://"), "/?");
    const auto dash = source.find('-');
    const std::string id(dash == std::string_view::npos ? std::string_view() : until_any(source.substr(dash + 1), "-"));
    m["anidb_id"] = id;
    m["anidb_url"] = url(Service::anidb_web, "/anime/" + id);
    m["simkl_url"] = url(Service::simkl_web, "/redirect?to=Simkl&anidb=" + id);
  }
}

// The lookup key, title and kind of an item as the outside services know it.
struct LookupSubject {
  std::string rating_key, title, kind;
};

// Seasons and episodes are looked up as their show, with the show's key and title, so that the
// episodes of one show lead to the same subject. The kind is "tv" or "movie", and the link
// suffixes in outside_lookups depend on it.
LookupSubject lookup_subject(const Json& m, const std::string& media_type) {
  if (media_type == "episode") return {str(m, "grandparent_rating_key"), str(m, "grandparent_title"), "tv"};
  if (media_type == "season") return {str(m, "parent_rating_key"), str(m, "parent_title"), "tv"};
  return {str(m, "rating_key"), str(m, "title"), media_type == "show" ? "tv" : "movie"};
}

// The answer is taken by value so that its rating_key can be removed without touching the caller's
// copy. That key may name the show while the map describes an episode, and laying it over would
// make the map point at the wrong item.
void lay_over_answer(Json& m, Json answer) {
  if (!answer.is_object()) return;
  answer.erase("rating_key");
  lay_over(m, answer);
}

void outside_lookups(Json& m, const std::string& media_type) {
  // Taken once, before the lookups run. An IMDb id that the TMDB step adds below is passed on to
  // the TVmaze call, but does not by itself cause that call to be made.
  const bool known = !str(m, "thetvdb_id").empty() || !str(m, "imdb_id").empty() || !str(m, "plex_id").empty();
  if (setting_on("THEMOVIEDB_LOOKUP") && is_one_of(media_type, {"movie", "show", "season", "episode"})) {
    const LookupSubject subject = lookup_subject(m, media_type);
    // With a TMDB id in hand the service is asked only for the matching IMDb id, and the links
    // made by outside_ids stay. Without one, the item is searched for by its other ids, and with
    // no id at all nothing is asked.
    if (!str(m, "themoviedb_id").empty()) {
      const Json info = get_themoviedb_info(subject.rating_key, media_type, str(m, "themoviedb_id"));
      if (const std::string imdb = str(info, "imdb_id"); !imdb.empty()) {
        m["imdb_id"] = imdb;
        m["imdb_url"] = url(Service::imdb_web, "/title/" + imdb);
      }
    } else if (known) {
      const Json answer = lookup_themoviedb_by_id(subject.rating_key, str(m, "thetvdb_id"), str(m, "imdb_id"),
                                                  subject.title, str(m, "year"), subject.kind);
      // The answer goes in as data only, so the page links that depend on its ids have to be
      // rebuilt by hand. Each is rebuilt only when its id is not empty; otherwise a good link
      // would be replaced by one without an id.
      lay_over_answer(m, answer);
      if (const std::string imdb = str(answer, "imdb_id"); !imdb.empty())
        m["imdb_url"] = url(Service::imdb_web, "/title/" + imdb);
      if (const std::string tmdb = str(answer, "themoviedb_id"); !tmdb.empty()) {
        const bool tv = subject.kind == "tv";
        m["trakt_url"] = url(Service::trakt_web, "/search/tmdb/" + tmdb + (tv ? "?id_type=show" : "?id_type=movie"));
        m["simkl_url"] =
            url(Service::simkl_web, "/redirect?to=Simkl&tmdb=" + tmdb + (tv ? "&type=show" : "&type=movie"));
      }
    }
  }
  if (setting_on("TVMAZE_LOOKUP") && is_one_of(media_type, {"show", "season", "episode"}) && known) {
    const LookupSubject subject = lookup_subject(m, media_type);
    const Json answer = lookup_tvmaze_by_id(subject.rating_key, str(m, "thetvdb_id"), str(m, "imdb_id"), subject.title);
    // This runs after the TMDB step, so its ids and links replace the ones set there. Within the
    // answer IMDb comes last, which makes trakt_url and simkl_url use the IMDb id when both ids
    // are present.
    lay_over_answer(m, answer);
    if (const std::string tvdb = str(answer, "thetvdb_id"); !tvdb.empty()) {
      m["thetvdb_url"] = url(Service::thetvdb_web, "/dereferrer/series/" + tvdb);
      m["trakt_url"] = url(Service::trakt_web, "/search/tvdb/" + tvdb + "?id_type=show");
      m["simkl_url"] = url(Service::simkl_web, "/redirect?to=Simkl&tvdb=" + tvdb);
    }
    if (const std::string imdb = str(answer, "imdb_id"); !imdb.empty()) {
      m["imdb_url"] = url(Service::imdb_web, "/title/" + imdb);
      m["trakt_url"] = url(Service::trakt_web, "/search/imdb/" + imdb);
      m["simkl_url"] = url(Service::simkl_web, "/redirect?to=Simkl&imdb=" + imdb);
    }
  }
  if (setting_on("MUSICBRAINZ_LOOKUP") && is_one_of(media_type, {"artist", "album", "track"})) {
    Json answer;
    const std::string key = str(m, "rating_key");
    if (media_type == "artist") {
      answer = lookup_musicbrainz_info("artist", key, str(m, "title"));
    } else if (media_type == "album") {
      // The empty fifth argument holds the place of the track title, which an album doesn't have,
      // so that the number of children lands in the right position.
      answer = lookup_musicbrainz_info("release", key, str(m, "parent_title"), str(m, "title"), "",
                                       str(m, "children_count"));
    } else {
      // The track's own artist is preferred, because on a compilation the artist two levels up is
      // not the performer of the single track.
      std::string artist = str(m, "original_title");
      if (artist.empty()) artist = str(m, "grandparent_title");
      answer = lookup_musicbrainz_info("recording", key, artist, str(m, "parent_title"), str(m, "title"),
                                       str(m, "children_count"), str(m, "media_index"));
    }
    lay_over_answer(m, answer);
  }
}

// The image to show and the item it belongs to. The key and title can be those of a parent and the
// slug that of the show, so these fields must not be taken for the event's own item.
struct Poster {
  std::string thumb, rating_key, title, slug;
};

// Picks the image by media type. An episode or track uses its season's or album's image, falling
// back to the show's or artist's, and carries the parent's key to match. The map is not const
// because a clip also writes extra_text, which the caller later publishes as extra_type.
Poster choose_poster(Json& m, const std::string& media_type) {
  auto first_of = [&](std::string_view a, std::string_view b) {
    std::string v = str(m, a);
    return v.empty() ? str(m, b) : v;
  };
  if (is_one_of(media_type, {"movie", "show", "artist"}))
    return {str(m, "thumb"), str(m, "rating_key"), str(m, "title"), str(m, "slug")};
  if (is_one_of(media_type, {"season", "album"}))
    return {first_of("thumb", "parent_thumb"), str(m, "rating_key"),
            fmt::format("{} - {}", str(m, "parent_title"), str(m, "title")), str(m, "parent_slug")};
  if (is_one_of(media_type, {"episode", "track"}))
    return {first_of("parent_thumb", "grandparent_thumb"), str(m, "parent_rating_key"),
            fmt::format("{} - {}", str(m, "grandparent_title"), str(m, "parent_title")), str(m, "grandparent_slug")};
  if (media_type == "clip") {
    Poster p{"", str(m, "rating_key"), str(m, "title"), str(m, "slug")};
    // An extra uses its art turned into a thumb, or its own thumb when it has no art. Other clips
    // prefer the parent's thumb.
    if (const std::string extra = str(m, "extra_type"); !extra.empty()) {
      const std::string art = str(m, "art");
      if (art.empty()) {
        p.thumb = str(m, "thumb");
      } else {
        p.thumb = art;
        // Only the first "/art" is exchanged, so "/library/metadata/12/art/99" becomes
        // "/library/metadata/12/thumb/99". The 4 is the length of "/art".
        if (const auto at = p.thumb.find("/art"); at != std::string::npos) p.thumb.replace(at, 4, "/thumb");
      }
      const auto name = common::find_in(common::EXTRA_TYPES, extra);
      // A kind missing from the table gives an empty text and not the raw code.
      m["extra_text"] = name ? notify_text::detail::to_lower(*name) : "";
    } else {
      p.thumb = first_of("parent_thumb", "thumb");
    }
    return p;
  }
  // Other media types get an empty poster. host_poster can still be called with it, as it sends
  // the name of a fallback image along with each request.
  return {};
}

// poster_title and poster_url of the configured image host ("" without one).
std::pair<std::string, std::string> host_poster(const Poster& poster, bool live) {
  const std::string service = helpers::get_img_service(true);
  const std::string fallback = live ? "poster-live" : "poster";
  if (service == "imgur" || service == "cloudinary") {
    // The service gives back the title and the link, and either becomes "" when the answer lacks
    // it.
    const Json info = get_img_info(HostedImageRequest{
        .img = poster.thumb, .rating_key = poster.rating_key, .title = poster.title, .fallback = fallback});
    return {str(info, "img_title"), str(info, "img_url")};
  }
  if (service == "self-hosted") {
    const std::string base = setting("HTTP_BASE_URL");
    // A self-hosted link can't be formed without the public base address, so this leaves before a
    // hash is stored for an image nobody could reach.
    if (base.empty()) return {};
    std::string root = get_http_root();
    // Nothing adds a slash between base, root and "image/", so an empty root has to become "/" or
    // the address and the path would run together.
    if (root.empty()) root = "/";
    DataFactory data;
    const std::string hash = data.set_hash_image_info(images::ImageRequest{.img = poster.thumb, .fallback = fallback});
    return {poster.title, base + root + "image/" + hash};
  }
  return {};
}

std::vector<std::int64_t> media_indexes(const std::vector<Json>& children) {
  std::vector<std::int64_t> out;
  out.reserve(children.size());
  for (const auto& c : children) out.push_back(helpers::cast_to_int(json::field(c, "media_index")));
  return out;
}

std::string joined(const Json& list) {
  if (!list.is_array()) return json::to_text(list);
  std::string out;
  // The separator depends on the text so far and not on the position, which avoids a leading
  // comma: "A" and "B" give "A, B".
  for (const auto& item : list) out += (out.empty() ? "" : ", ") + json::to_text(item);
  return out;
}

std::string video_resolution_override(const Json& value) {
  const std::string text = json::to_text(value);
  // Values without an override pass through as plain text.
  const auto found = common::find_in(common::VIDEO_RESOLUTION_OVERRIDES, text);
  return found ? std::string(*found) : text;
}

// The named parameters copied from the merged map as they stand.
constexpr std::string_view kCopied[] = {
    "user_thumb",
    "device",
    "platform",
    "platform_version",
    "product",
    "product_version",
    "player",
    "initial_stream",
    "container_decision",
    "video_decision",
    "audio_decision",
    "subtitle_decision",
    "quality_profile",
    "optimized_version",
    "optimized_version_profile",
    "synced_version",
    "live",
    "channel_call_sign",
    "channel_id",
    "channel_identifier",
    "channel_title",
    "channel_thumb",
    "channel_vcn",
    "relayed",
    "stream_container",
    "stream_bitrate",
    "stream_aspect_ratio",
    "stream_video_codec",
    "stream_video_codec_level",
    "stream_video_bitrate",
    "stream_video_bit_depth",
    "stream_video_chroma_subsampling",
    "stream_video_color_primaries",
    "stream_video_color_range",
    "stream_video_color_space",
    "stream_video_color_trc",
    "stream_video_dynamic_range",
    "stream_video_dovi_present",
    "stream_video_dovi_level",
    "stream_video_dovi_profile",
    "stream_video_framerate",
    "stream_video_ref_frames",
    "stream_video_resolution",
    "stream_video_scan_type",
    "stream_video_height",
    "stream_video_width",
    "stream_video_language",
    "stream_video_language_code",
    "stream_audio_bitrate",
    "stream_audio_bitrate_mode",
    "stream_audio_codec",
    "stream_audio_channels",
    "stream_audio_channel_layout",
    "stream_audio_sample_rate",
    "stream_audio_language",
    "stream_audio_language_code",
    "stream_audio_profile",
    "stream_audio_atmos",
    "stream_subtitle_codec",
    "stream_subtitle_container",
    "stream_subtitle_format",
    "stream_subtitle_forced",
    "stream_subtitle_language",
    "stream_subtitle_language_code",
    "stream_subtitle_location",
    "transcode_container",
    "transcode_video_codec",
    "transcode_audio_codec",
    "transcode_audio_channels",
    "transcode_hw_requested",
    "transcode_hw_decoding",
    "transcode_hw_decode_title",
    "transcode_hw_encoding",
    "transcode_hw_encode_title",
    "transcode_hw_full_pipeline",
    "session_key",
    "transcode_key",
    "session_id",
    "user_id",
    "machine_id",
    "media_type",
    "library_name",
    "edition_title",
    "year",
    "studio",
    "content_rating",
    "summary",
    "tagline",
    "user_rating",
    "poster_title",
    "poster_url",
    "plex_id",
    "plex_url",
    "imdb_id",
    "imdb_url",
    "thetvdb_id",
    "thetvdb_url",
    "themoviedb_id",
    "themoviedb_url",
    "tvmaze_id",
    "tvmaze_url",
    "musicbrainz_id",
    "musicbrainz_url",
    "anidb_id",
    "anidb_url",
    "lastfm_url",
    "trakt_url",
    "simkl_url",
    "container",
    "bitrate",
    "aspect_ratio",
    "video_codec",
    "video_codec_level",
    "video_bitrate",
    "video_bit_depth",
    "video_chroma_subsampling",
    "video_color_primaries",
    "video_color_range",
    "video_color_space",
    "video_color_trc",
    "video_dynamic_range",
    "video_dovi_present",
    "video_dovi_level",
    "video_dovi_profile",
    "video_framerate",
    "video_ref_frames",
    "video_resolution",
    "video_scan_type",
    "video_language",
    "video_language_code",
    "audio_bitrate",
    "audio_bitrate_mode",
    "audio_codec",
    "audio_channels",
    "audio_channel_layout",
    "audio_sample_rate",
    "audio_language",
    "audio_language_code",
    "audio_profile",
    "audio_atmos",
    "subtitle_codec",
    "subtitle_container",
    "subtitle_format",
    "subtitle_forced",
    "subtitle_location",
    "subtitle_language",
    "subtitle_language_code",
    "file",
    "indexes",
    "guid",
    "section_id",
    "rating_key",
    "parent_rating_key",
    "grandparent_rating_key",
    "art",
    "thumb",
    "parent_thumb",
    "grandparent_thumb",
};

}  // namespace

// Lays a stored stream record, given as JSON text or as an object, over the session that carries
// it. Data without such a record comes back unchanged. If the record can't be read the session's
// own values stand and the field is blanked, with a warning only when it held something.
Json overlay_raw_stream_info(const Json& stream_data) {
  if (!stream_data.is_object() || !stream_data.contains("raw_stream_info")) return stream_data;
  Json out = stream_data;
  const Json& raw = stream_data["raw_stream_info"];
  Json record = raw.is_string() ? json::parse_or_null(raw.get_ref<const std::string&>()) : raw;
  if (!record.is_object()) {
    if (!is_empty_value(raw)) warn_unreadable("raw_stream_info", raw, str(stream_data, "rating_key"));
    out["raw_stream_info"] = "";
    return out;
  }
  out.erase("raw_stream_info");
  // These four describe the session as it is now, so the record must not replace them. In
  // particular, view_offset drives the progress values and session_key decides which stream is
  // left out of the counts.
  static const std::set<std::string, std::less<>> kKept{"id", "session_key", "stopped", "view_offset"};
  for (const auto& [key, value] : record.items())
    if (!kKept.count(key)) out[key] = value;
  return out;
}

// Works in stages that rely on each other: merge the records into m, count sessions, work out
// durations, add ids, links and poster to m, choose names and numbers, then fill the builder. New
// steps that write to m must come before the builder copies it, or their values won't appear.
NotifyParameters build_media_notify_params(const std::string& notify_action, const Json& session, const Json& timeline,
                                           bool manual_trigger, const Json& kwargs) {
  const std::string date_format = helpers::convert_date_format(setting("DATE_FORMAT"));
  const std::string time_format = helpers::convert_date_format(setting("TIME_FORMAT"));
  const std::string duration_format = helpers::convert_date_format(setting("TIME_FORMAT"), true);

  const Json stream = session.is_object() ? overlay_raw_stream_info(session) : Json::object();
  const Json item = timeline.is_object() ? timeline : Json::object();
  // The session's key comes first and the timeline's fills in for events without a session. It is
  // used for the web link, for matching children and in warnings.
  std::string rating_key = str(stream, "rating_key");
  if (rating_key.empty()) rating_key = str(item, "rating_key");

  // The timeline item goes over the session, and the chosen media over both. media_type can only
  // be read afterwards, because either record may supply it.
  Json m = stream;
  lay_over(m, item);
  lay_over_media(m);
  const std::string media_type = str(m, "media_type");

  // Children of a grouped event.
  std::vector<Json> children;
  if (const Json& keys = json::field(kwargs, "child_keys"); keys.is_array()) {
    PmsConnect pms;
    for (const auto& key : keys) {
      Json child = pms.get_metadata_details(MetadataQuery{.rating_key = json::to_text(key)});
      // A child whose details come back empty is left out, and so it is also missing from the
      // index ranges and counts further down.
      if (child.is_object() && !child.empty()) children.push_back(std::move(child));
    }
  }

  // Stream counts over the live sessions, the stopping stream left out.
  ActivityProcessor activity;
  const Json all_sessions = activity.get_sessions();
  const std::string user_id = str(stream, "user_id");
  // Without a numeric user id the sessions can't be narrowed down, and the user counts then equal
  // the overall ones.
  const Json user_sessions = helpers::all_digits(user_id) ? activity.get_sessions(user_id) : all_sessions;
  const std::string leaving = notify_action == "on_stop" ? str(stream, "session_key") : "";
  const StreamCounts counts = count_streams(all_sessions, leaving);
  const StreamCounts user_counts = count_streams(user_sessions, leaving);

  const std::string video_decision = str(m, "stream_video_decision");
  const std::string audio_decision = str(m, "stream_audio_decision");
  // The heaviest treatment of either track names the whole stream: a copied video with transcoded
  // audio is "Transcode", and a copied video with untouched audio is "Direct Stream".
  const char* transcode_decision = (video_decision == "transcode" || audio_decision == "transcode") ? "Transcode"
                                   : (video_decision == "copy" || audio_decision == "copy")         ? "Direct Stream"
                                                                                                    : "Direct Play";

  // Durations.
  const std::int64_t now = clock::timestamp();
  // Time spent paused doesn't count as watched. With now at 1000, a start at 400 and 60 seconds
  // paused, the result is 540. A stream that is just starting is given 0 outright.
  const std::int64_t stream_duration_sec = notify_action == "on_play"
                                               ? 0
                                               : now - helpers::cast_to_int(json::field(stream, "started")) -
                                                     helpers::cast_to_int(json::field(stream, "paused_counter"));
  // This refers into stream, which is const and lives to the end of the function, and it is used
  // again when view_offset is set. The value is in milliseconds, as is the item's duration below.
  const Json& view_offset = json::field(stream, "view_offset");
  const std::int64_t progress_duration_sec = helpers::convert_milliseconds_to_seconds(view_offset);
  const std::int64_t duration_sec = helpers::convert_milliseconds_to_seconds(json::field(m, "duration"));
  const std::int64_t remaining_duration_sec = duration_sec - progress_duration_sec;
  // Minutes are converted separately for the whole and for the progress, and remaining_duration is
  // later taken as their difference. The three minute values shown therefore add up, which
  // converting the remaining seconds on their own would not ensure.
  const std::int64_t stream_duration = helpers::seconds_to_minutes(stream_duration_sec);
  const std::int64_t progress_duration = helpers::seconds_to_minutes(progress_duration_sec);
  const std::int64_t duration = helpers::seconds_to_minutes(duration_sec);

  // Link to the item in the media server's web app; a track's is its album's.
  const std::string plex_key = media_type == "track" ? str(m, "parent_rating_key") : rating_key;
  // The %2F sequences are encoded slashes. The item's path is itself the value of a query field
  // and has to stay escaped.
  m["plex_url"] = setting("PMS_WEB_URL") + "#!/server/" + setting("PMS_IDENTIFIER") +
                  "/details?key=%2Flibrary%2Fmetadata%2F" + plex_key;

  // The ids must be in place before the lookups, which use them as search keys and replace some of
  // the links built here.
  outside_ids(m, media_type);
  outside_lookups(m, media_type);

  const Poster poster = choose_poster(m, media_type);
  m["poster_thumb"] = poster.thumb;
  // Only movies and shows get a watch page here. For a season or episode the slug is the show's,
  // as choose_poster filled it from the parent or grandparent, so the link opens the show.
  if (media_type == "movie")
    m["plex_watch_url"] = url(Service::plex_watch, "/movie/" + poster.slug);
  else if (is_one_of(media_type, {"show", "season", "episode"}))
    m["plex_watch_url"] = url(Service::plex_watch, "/show/" + poster.slug);
  else
    m["plex_watch_url"] = "";
  m["plex_slug"] = poster.slug;
  const auto [poster_title, poster_url] = host_poster(poster, helpers::cast_to_int(json::field(m, "live")) == 1);
  m["poster_title"] = poster_title;
  m["poster_url"] = poster_url;

  // Names and numbers.
  Json show_name, season_name, episode_name, season_num, season_num00, episode_num, episode_num00, disc_num, disc_num00,
      track_num, track_num00, child_count, grandchild_count, show_year;
  // Keeps direct children only: a child whose parent is some other item is dropped, so both the
  // ranges and the counts speak of one level below the event's item.
  auto children_of_item = [&] {
    std::vector<Json> out;
    for (const auto& c : children)
      if (str(c, "parent_rating_key") == rating_key) out.push_back(c);
    return out;
  };
  // A grouped event needs its media type together with either a manual trigger or the matching
  // setting. A show or season that fails this goes through the last branch and is described like a
  // single item.
  const bool grouped_show = is_one_of(media_type, {"show", "artist"}) &&
                            (manual_trigger || setting_on("NOTIFY_GROUP_RECENTLY_ADDED_GRANDPARENT"));
  const bool grouped_season = is_one_of(media_type, {"season", "album"}) &&
                              (manual_trigger || setting_on("NOTIFY_GROUP_RECENTLY_ADDED_PARENT"));
  if (grouped_show) {
    const auto kids = children_of_item();
    // The children of a show are its seasons. Seasons 1, 2, 3 and 5 give "1-3,5" and "01-03,05",
    // with a season count of 4 and no episode number.
    const auto [plain, padded] = format_group_index(media_indexes(kids));
    show_name = value_or_empty(m, "title");
    season_name = episode_name = "";
    season_num = plain;
    season_num00 = padded;
    episode_num = episode_num00 = disc_num = disc_num00 = track_num = track_num00 = "";
    child_count = static_cast<std::int64_t>(kids.size());
    grandchild_count = "";
    show_year = value_or_empty(m, "year");
  } else if (grouped_season) {
    const auto kids = children_of_item();
    // The children of a season are its episodes. Season 2 with episodes 4, 5 and 6 gives season
    // "2" and "02", episode "4-6" and "04-06", and an episode count of 3.
    const auto [plain, padded] = format_group_index(media_indexes(kids));
    show_name = value_or_empty(m, "parent_title");
    season_name = value_or_empty(m, "title");
    episode_name = "";
    season_num = pad(json::field(m, "media_index"), 1);
    season_num00 = pad(json::field(m, "media_index"), 2);
    episode_num = track_num = plain;
    episode_num00 = track_num00 = padded;
    disc_num = disc_num00 = "";
    child_count = 1;
    grandchild_count = static_cast<std::int64_t>(kids.size());
    show_year = value_or_empty(m, "parent_year");
  } else {
    // For a single item the levels are read upwards: own title, parent, grandparent. Season and
    // disc share the parent's index, and episode and track the item's own, so a text can use the
    // words that fit. Parent 2 and index 7 give "2" and "02", "7" and "07".
    show_name = value_or_empty(m, "grandparent_title");
    season_name = value_or_empty(m, "parent_title");
    episode_name = value_or_empty(m, "title");
    season_num = disc_num = pad(json::field(m, "parent_media_index"), 1);
    season_num00 = disc_num00 = pad(json::field(m, "parent_media_index"), 2);
    episode_num = track_num = pad(json::field(m, "media_index"), 1);
    episode_num00 = track_num00 = pad(json::field(m, "media_index"), 2);
    child_count = 1;
    grandchild_count = 1;
    show_year = value_or_empty(m, "grandparent_year");
  }

  // Ratings.
  const Json raw_rating = value_or_empty(m, "rating");
  const Json raw_audience = value_or_empty(m, "audience_rating");
  // The critics' rating comes first and the audience's stands in when it is empty. The separate
  // critic_rating below has no such substitute.
  const Json rating = is_empty_value(raw_rating) ? raw_audience : raw_rating;
  // The image's prefix tells where a rating came from. The critic value is given as a percentage
  // of 10 for that one source and is empty otherwise, while an audience rating from another source
  // keeps its raw value.
  const Json critic_rating = str(m, "rating_image").starts_with("rottentomatoes://") && !is_empty_value(raw_rating)
                                 ? Json(helpers::get_percent(raw_rating, 10))
                                 : Json("");
  const std::string audience_image = str(m, "audience_rating_image");
  const Json audience_rating =
      (audience_image.starts_with("rottentomatoes://") || audience_image.starts_with("themoviedb://")) &&
              !is_empty_value(raw_audience)
          ? Json(helpers::get_percent(raw_audience, 10))
          : raw_audience;

  // Marker of a marker event; zeros otherwise.
  const Json& marker_given = json::field(kwargs, "marker");
  // The zeros let the marker parameters have a value on events that carry no marker. A marker that
  // is given but lacks an offset shows an empty text for it.
  const Json marker =
      marker_given.is_object()
          ? marker_given
          : Json{{"id", 0}, {"type", 0}, {"start_time_offset", 0}, {"end_time_offset", 0}, {"first", 0}, {"final", 0}};

  std::string track_artist = str(m, "original_title");
  if (track_artist.empty()) track_artist = str(m, "grandparent_title");
  std::string filename = str(m, "file");
  // Both separators are searched for, because the media server's path may be in Windows form
  // whatever this program runs on. "/media/films/a.mkv" becomes "a.mkv", and a bare name stays as
  // it is.
  if (const auto sep = filename.find_last_of("/\\"); sep != std::string::npos) filename.erase(0, sep + 1);

  // The merged map first, the named parameters laid over it.
  Builder out(NotifyParameters::Missing::empty_text);
  for (const auto& [key, value] : m.items()) out.set(key, value);
  set_globals(out, notify_action, date_format, time_format);
  // Names present in m were already set by the loop above; this pass exists for the absent ones,
  // which get a defined empty value.
  for (std::string_view name : kCopied) out.set(std::string(name), value_or_empty(m, name));

  // The values come from m and not from out, which matters where a name changes its meaning:
  // "user" becomes the friendly name while "username" takes the old "user", and "title" becomes
  // the full title. These calls must follow the copy of m, or the raw values would replace them.
  out.set("streams", Json(counts.streams))
      .set("direct_plays", Json(counts.direct_plays))
      .set("direct_streams", Json(counts.direct_streams))
      .set("transcodes", Json(counts.transcodes))
      .set("lan_streams", Json(counts.lan_streams))
      .set("wan_streams", Json(counts.streams - counts.lan_streams))
      .set("total_bandwidth", Json(counts.lan_bandwidth + counts.wan_bandwidth))
      .set("lan_bandwidth", Json(counts.lan_bandwidth))
      .set("wan_bandwidth", Json(counts.wan_bandwidth))
      .set("user_streams", Json(user_counts.streams))
      .set("user_direct_plays", Json(user_counts.direct_plays))
      .set("user_direct_streams", Json(user_counts.direct_streams))
      .set("user_transcodes", Json(user_counts.transcodes))
      .set("transcode_decision", Json(transcode_decision))
      .set("user", value_or_empty(m, "friendly_name"))
      .set("username", value_or_empty(m, "user"))
      .set("user_email", value_or_empty(m, "email"))
      .set("ip_address", json::has(m, "ip_address") ? m["ip_address"] : Json("N/A"))
      .set("started_datestamp", instant_value(json::field(m, "started"), date_format, "started_datestamp", rating_key))
      .set("started_timestamp", instant_value(json::field(m, "started"), time_format, "started_timestamp", rating_key))
      .set("started_unixtime", value_or_empty(m, "started"))
      .set("stopped_datestamp", instant_value(json::field(m, "stopped"), date_format, "stopped_datestamp", rating_key))
      .set("stopped_timestamp", instant_value(json::field(m, "stopped"), time_format, "stopped_timestamp", rating_key))
      .set("stopped_unixtime", value_or_empty(m, "stopped"))
      .set("stream_duration", Json(stream_duration))
      .set("stream_duration_sec", Json(stream_duration_sec))
      .set("stream_time", duration_value(stream_duration_sec, duration_format))
      .set("remaining_duration", Json(duration - progress_duration))
      .set("remaining_duration_sec", Json(remaining_duration_sec))
      .set("remaining_time", duration_value(remaining_duration_sec, duration_format))
      .set("progress_duration", Json(progress_duration))
      .set("progress_duration_sec", Json(progress_duration_sec))
      .set("progress_time", duration_value(progress_duration_sec, duration_format))
      .set("progress_percent", Json(helpers::get_percent(progress_duration_sec, duration_sec)))
      .set("view_offset", session.is_object() && json::has(stream, "view_offset") ? view_offset : Json(0))
      .set("marker_start", value_or_empty(marker, "start_time_offset"))
      .set("marker_end", value_or_empty(marker, "end_time_offset"))
      .set("credits_marker_first", Json(helpers::cast_to_int(json::field(marker, "first"))))
      .set("credits_marker_final", Json(helpers::cast_to_int(json::field(marker, "final"))))
      .set("secure", json::has(m, "secure") && m["secure"].is_null() ? Json("unknown") : value_or_empty(m, "secure"))
      .set("stream_local", value_or_empty(m, "local"))
      .set("stream_location", value_or_empty(m, "location"))
      .set("stream_bandwidth", value_or_empty(m, "bandwidth"))
      .set("stream_video_full_resolution",
           Json(video_resolution_override(json::field(m, "stream_video_full_resolution"))))
      .set("transcode_video_width", value_or_empty(m, "transcode_width"))
      .set("transcode_video_height", value_or_empty(m, "transcode_height"))
      .set("transcode_hw_decode", value_or_empty(m, "transcode_hw_decode"))
      .set("transcode_hw_encode", value_or_empty(m, "transcode_hw_encode"))
      .set("transcode_hw_decode_codec", value_or_empty(m, "transcode_hw_decode"))
      .set("transcode_hw_encode_codec", value_or_empty(m, "transcode_hw_encode"))
      .set("extra_type", value_or_empty(m, "extra_text"))
      .set("preroll", Json(str(m, "guid").find("prerolls://") != std::string::npos ? 1 : 0))
      .set("title", value_or_empty(m, "full_title"))
      .set("show_name", show_name)
      .set("season_name", season_name)
      .set("episode_name", episode_name)
      .set("artist_name", show_name)
      .set("album_name", season_name)
      .set("track_name", episode_name)
      .set("track_artist", Json(track_artist))
      .set("season_num", season_num)
      .set("season_num00", season_num00)
      .set("episode_num", episode_num)
      .set("episode_num00", episode_num00)
      .set("disc_num", disc_num)
      .set("disc_num00", disc_num00)
      .set("track_num", track_num)
      .set("track_num00", track_num00)
      .set("season_count", child_count)
      .set("episode_count", grandchild_count)
      .set("album_count", child_count)
      .set("track_count", grandchild_count)
      .set("show_year", show_year)
      .set("release_date",
           calendar_value(json::field(m, "originally_available_at"), date_format, "release_date", rating_key))
      .set("air_date", calendar_value(json::field(m, "originally_available_at"), date_format, "air_date", rating_key))
      .set("added_date", instant_value(json::field(m, "added_at"), date_format, "added_date", rating_key))
      .set("updated_date", instant_value(json::field(m, "updated_at"), date_format, "updated_date", rating_key))
      .set("last_viewed_date",
           instant_value(json::field(m, "last_viewed_at"), date_format, "last_viewed_date", rating_key))
      .set("directors", Json(joined(json::field(m, "directors"))))
      .set("writers", Json(joined(json::field(m, "writers"))))
      .set("actors", Json(joined(json::field(m, "actors"))))
      .set("genres", Json(joined(json::field(m, "genres"))))
      .set("labels", Json(joined(json::field(m, "labels"))))
      .set("collections", Json(joined(json::field(m, "collections"))))
      .set("rating", rating)
      .set("critic_rating", critic_rating)
      .set("audience_rating", audience_rating)
      .set("duration", Json(duration))
      .set("duration_sec", Json(duration_sec))
      .set("duration_time", duration_value(duration_sec, duration_format))
      .set("duration_ms", value_or_empty(m, "duration"))
      .set("plex_slug", Json(poster.slug))
      .set("plex_watch_url", m["plex_watch_url"])
      .set("poster_thumb", Json(poster.thumb))
      .set("video_height", value_or_empty(m, "height"))
      .set("video_width", value_or_empty(m, "width"))
      .set("video_full_resolution", Json(video_resolution_override(json::field(m, "video_full_resolution"))))
      .set("filename", Json(filename))
      .set("file_size", helpers::human_file_size(json::field(m, "file_size")))
      .set("file_size_bytes", value_or_empty(m, "file_size"));
  return out.build();
}

NotifyParameters build_server_notify_params(const std::string& notify_action, const Json& kwargs) {
  // The ordinal day token is cut out of both formats here, whereas media events pass theirs
  // through convert_date_format.
  const std::string date_format = without(setting("DATE_FORMAT"), "Do");
  const std::string time_format = without(setting("TIME_FORMAT"), "Do");

  // A block that the event didn't bring yields an empty text for each of its names below. One
  // function can therefore serve the different server events, whichever blocks they carry.
  const Json& remote = json::field(kwargs, "remote_access_info");
  const Json& pms_download = json::field(kwargs, "pms_download_info");
  const Json& release = json::field(kwargs, "vornix_download_info");

  // Unlike the media builder, this one treats a name that was not set as absent and not as empty
  // text.
  Builder out(NotifyParameters::Missing::absent);
  set_globals(out, notify_action, date_format, time_format);
  for (const auto& [name, key] :
       std::initializer_list<std::pair<const char*, const char*>>{{"remote_access_mapping_state", "mapping_state"},
                                                                  {"remote_access_mapping_error", "mapping_error"},
                                                                  {"remote_access_public_address", "public_address"},
                                                                  {"remote_access_public_port", "public_port"},
                                                                  {"remote_access_private_address", "private_address"},
                                                                  {"remote_access_private_port", "private_port"},
                                                                  {"remote_access_reason", "reason"}})
    out.set(name, value_or_empty(remote, key));

  const Json& release_date = json::field(pms_download, "release_date");
  NotifyValue update_release_date = Json("");
  if (!is_empty_value(release_date)) {
    // The date may come as epoch seconds or as a calendar date. "2018-01-10" isn't wholly numeric,
    // so it takes the second route and is shown as written, without a shift to the local zone. If
    // neither reading works, calendar_value logs the warning.
    if (epoch_seconds(release_date))
      update_release_date = instant_value(release_date, date_format, "update_release_date", "");
    else
      update_release_date = calendar_value(release_date, date_format, "update_release_date", "");
  }
  std::string channel;
  {
    // The inner block ends the connection object's life as soon as the channel has been read. A
    // channel other than "beta", including an empty one, is shown as "Public".
    PmsConnect pms;
    channel = pms.get_server_update_channel();
  }
  out.set("update_version", value_or_empty(pms_download, "version"))
      .set("update_url", value_or_empty(pms_download, "download_url"))
      .set("update_release_date", update_release_date)
      .set("update_channel", Json(channel == "beta" ? "Beta" : "Public"));
  for (const auto& [name, key] :
       std::initializer_list<std::pair<const char*, const char*>>{{"update_platform", "platform"},
                                                                  {"update_distro", "distro"},
                                                                  {"update_distro_build", "distro_build"},
                                                                  {"update_requirements", "requirements"},
                                                                  {"update_extra_info", "extra_info"},
                                                                  {"update_changelog_added", "changelog_added"},
                                                                  {"update_changelog_fixed", "changelog_fixed"}})
    out.set(name, value_or_empty(pms_download, key));

  // Installers are recognised by content type and not by file name. If several assets share a type
  // the last one is used, and with none the parameter is set to an empty text.
  std::string exe, pkg;
  if (const Json& assets = json::field(release, "assets"); assets.is_array())
    for (const auto& asset : assets) {
      const std::string type = str(asset, "content_type");
      if (type == "application/vnd.microsoft.portable-executable") exe = str(asset, "browser_download_url");
      if (type == "application/vnd.apple.installer+xml") pkg = str(asset, "browser_download_url");
    }
  out.set("kestrune_update_version", value_or_empty(release, "tag_name"))
      .set("kestrune_update_release_url", value_or_empty(release, "html_url"))
      .set("kestrune_update_exe", Json(exe))
      .set("kestrune_update_pkg", Json(pkg))
      .set("kestrune_update_tar", value_or_empty(release, "tarball_url"))
      .set("kestrune_update_zip", value_or_empty(release, "zipball_url"))
      .set("kestrune_update_commit", value_or_empty(kwargs, "vornix_update_commit"))
      .set("kestrune_update_behind", value_or_empty(kwargs, "vornix_update_behind"))
      .set("kestrune_update_changelog", value_or_empty(release, "body"));
  return out.build();
}

// Shortens a list of indexes into ranges, once plain and once padded to two digits. The list is
// taken by value because it is sorted here. For 5, 1, 3, 2, 2 the sorted order is 1, 2, 2, 3, 5;
// the run grows from 1 to 3, breaks at 5, and the result is "1-3,5" and "01-03,05".
std::pair<std::string, std::string> format_group_index(std::vector<std::int64_t> numbers) {
  if (numbers.empty()) return {"0", "00"};
  std::sort(numbers.begin(), numbers.end());
  std::string plain, padded;
  auto write = [&](std::int64_t first, std::int64_t last) {
    // The two texts grow together, so testing one is enough to tell whether a comma is due in
    // both.
    if (!plain.empty()) {
      plain += ',';
      padded += ',';
    }
    plain += std::to_string(first);
    padded += zfill(std::to_string(first), 2);
    // A run of one number is written without a dash, so 5 is "5" and not "5-5".
    if (last != first) {
      plain += "-" + std::to_string(last);
      padded += "-" + zfill(std::to_string(last), 2);
    }
  };
  std::int64_t first = numbers[0], last = numbers[0];
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    // Equal numbers count as part of the run, so a duplicate neither breaks a range nor appears
    // twice. This relies on the sort above.
    if (numbers[i] == last || numbers[i] == last + 1) {
      last = numbers[i];
      continue;
    }
    write(first, last);
    first = last = numbers[i];
  }
  // The loop writes a run only when the next one begins, so the last run, or the sole one, is
  // still waiting to be written here.
  write(first, last);
  return {plain, padded};
}

}  // namespace vornix::notification_handler
