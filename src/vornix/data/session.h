// Who is looking at what the data layer answers. The administrator, the HTTP
// API and every background thread see everything; a guest (a user of the
// account who logged in with his Plex account) sees his own user and plays,
// only the library sections shared with him, only the items his content
// rating and label filters admit, and other users' identities masked.
//
// The scope itself is the thread's login of core/viewer.h; this module keeps
// no state and reads the guest's user record, token and filters anew from the
// users registry on every call.
//
// Thread safety: every function may run on any thread; each sees the scope
// of its own thread only. Never call them while holding the database lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/core/viewer.h"

namespace vornix::session {

using viewer::get_session_info;
using viewer::get_session_user;
using viewer::get_session_user_id;

// The content filter of one media type: content ratings compare exactly,
// labels (held in lower case) without regard to case. A row passes when no
// excluded rating or label is on it and, when either allow list is set, its
// rating or one of its labels is allowed.
struct TypeFilter {
  std::vector<std::string> content_ratings;
  std::vector<std::string> labels;
  std::vector<std::string> excluded_content_ratings;
  std::vector<std::string> excluded_labels;
};

// For a guest the server token of his stored user ("" when he is not stored
// or deleted); for every other scope PMS_TOKEN.
std::string get_session_user_token();

// The section ids (text) shared with the guest; empty for any other scope and
// for a guest whose user is not stored.
std::vector<std::string> get_session_shared_libraries();

// The guest's library filters (users::Users::get_filters); {} otherwise.
Json get_session_library_filters();

// The filter that `filters` holds for a media type: filter_movies for
// "movie"; filter_tv for "show", "season", "episode"; filter_music for
// "artist", "album", "track"; filter_photos for "photo", "photo_album",
// "picture", "clip"; filter_all for anything else. A missing filter is empty.
TypeFilter get_session_library_filters_type(const Json& filters, std::string_view media_type);

// True when `row` (a map with content_rating and labels) passes `filter`.
bool passes_filter(const Json& row, const TypeFilter& filter);

// False only for a guest and a user id (as text) that is not his, or none.
bool allow_session_user(const Json& user_id);
// False only for a guest and a section id (as text) not shared with him.
bool allow_session_library(const Json& section_id);

// For a guest: every row with a friendly_name reads his own user name when
// the row is his (its user_id or user is his), "Plex User" otherwise. In
// place; answers the same list.
Json& friendly_name_to_username(Json& rows);

// The rows a guest may see, in order: `filter_key` "user_id" keeps his own
// rows, "section_id" the rows of his shared sections that have no media type
// or pass his filters; any other key keeps every row. Other scopes: the list
// unchanged.
Json filter_session_info(Json rows, std::string_view filter_key);

// The rows with what a guest may not see replaced: another user's identity
// keys ("Plex User", "N/A", ...) and, with `mask_metadata`, the item keys of
// a row outside his shared sections or failing his filters ("Plex Media",
// default images, empty keys and lists). Only keys a row has are replaced;
// no row or key is added or removed. Other scopes: the list unchanged.
Json mask_session_info(Json rows, bool mask_metadata = true);

// The media server's current sessions as a guest sees them: identities as
// mask_session_info masks them; a session of an item he may not see keeps
// only its masked item keys ("Plex Media", default images, empty ids), the
// identity keys and what it shows of its state, progress, player and stream
// (an allow-list: any other key is dropped). Other scopes: unchanged.
Json mask_activity_sessions(Json sessions);

}  // namespace vornix::session
