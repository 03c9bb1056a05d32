// Outside metadata lookups of the notification road: an item's ids and page
// addresses at TVmaze, TheMovieDB and MusicBrainz, each looked up once and
// then answered from its cache table by rating key.
//
// Every failure (database, transport, HTTP status, an answer that is not the
// expected JSON) is logged and answers {}, storing nothing; a lookup never
// throws. A cache row is keyed by the outside id: finding the same outside
// id under another rating key moves the row there.
//
// Thread safety: any notification worker may call these at once. Requests to
// MusicBrainz are kept a second apart process-wide, as the service asks.
#pragma once

#include <string>

#include "vornix/core/json.h"
#include "vornix/core/lock.h"

namespace vornix::notification_handler {

// A show's ids at TVmaze, by TheTVDB id (preferred), IMDb id or title:
// fresh {rating_key, thetvdb_id, imdb_id, tvmaze_url, tvmaze_id}, cached
// {imdb_id, tvmaze_id, tvmaze_url}.
Json lookup_tvmaze_by_id(const std::string& rating_key, const std::string& thetvdb_id = "",
                         const std::string& imdb_id = "", const std::string& title = "");

// A movie's or show's ids at TheMovieDB, by TheTVDB id (preferred), IMDb id,
// or title and year with `media_type` ("movie" or "tv"): fresh {rating_key,
// thetvdb_id, imdb_id, themoviedb_url, themoviedb_id}, cached {thetvdb_id,
// imdb_id, themoviedb_id, themoviedb_url}.
Json lookup_themoviedb_by_id(const std::string& rating_key, const std::string& thetvdb_id = "",
                             const std::string& imdb_id = "", const std::string& title = "",
                             const std::string& year = "", const std::string& media_type = "");

// TheMovieDB's details object of a known id ("show", "season" and "episode"
// count as "tv"); the cached object when its row parses; {} when none.
Json get_themoviedb_info(const std::string& rating_key, const std::string& media_type,
                         const std::string& themoviedb_id);

// An artist, release (album) or recording (track) at MusicBrainz by a strict
// search of the given fields: fresh {rating_key, musicbrainz_url,
// musicbrainz_type, musicbrainz_id}, cached {musicbrainz_id, musicbrainz_url,
// musicbrainz_type}.
Json lookup_musicbrainz_info(const std::string& musicbrainz_type, const std::string& rating_key,
                             const std::string& artist = "", const std::string& release = "",
                             const std::string& recording = "", const std::string& tracks = "",
                             const std::string& tnum = "");

// The guard that spaces MusicBrainz requests one second apart.
RequestLock& musicbrainz_lock();
// Forgets when the last MusicBrainz request was made (tests that replace the
// clock). Only while no lookup runs.
void reset_musicbrainz_pacing();

}  // namespace vornix::notification_handler
