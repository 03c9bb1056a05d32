/*
 * Narrows rows of the data layer to what the current thread's guest may see. Public functions
 * first ask guest() or get_session_user_id() for the scope and leave the data alone when there is
 * none. For a guest, rows are renamed first, then judged by owner, shared section and content
 * filter, and only then dropped or masked. That order is binding, because masking overwrites the
 * very keys by which a row is judged.
 */
#include "vornix/data/session.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/users.h"

namespace vornix::session {

namespace {

using registry_internal::text_of;

constexpr const char* kPlexUser = "Plex User";
constexpr const char* kPlexMedia = "Plex Media";

// Another user's identity as a guest sees it.
const Json& keys_to_mask() {
  // Built on the first call and then only read; the language guarantees that concurrent first
  // calls initialise a local static once.
  static const Json keys = {
      {"user_id", ""},       {"user", kPlexUser},          {"username", kPlexUser},
      {"email", ""},         {"friendly_name", kPlexUser}, {"user_thumb", std::string(common::DEFAULT_USER_THUMB)},
      {"ip_address", "N/A"}, {"ip_address_public", "N/A"}, {"machine_id", ""},
      {"player", "Player"}};
  return keys;
}

// The item keys a guest may not see and what they read instead.
const Json& metadata_to_mask() {
  // Each mask has a type fit for its key: text stays text and lists become empty arrays, so a
  // reader that loops over "genres" or "labels" still gets a list.
  static const Json keys = [] {
    Json m = Json::object();
    for (const char* key :
         {"full_title", "grandparent_title", "original_title", "parent_title", "sort_title", "title", "last_played"})
      m[key] = kPlexMedia;
    for (const char* key : {"grandparent_thumb", "parent_thumb", "thumb"})
      m[key] = std::string(common::DEFAULT_POSTER_THUMB);
    m["art"] = std::string(common::DEFAULT_ART);
    for (const char* key : {"media_index", "parent_media_index"}) m[key] = "0";
    for (const char* key : {"actors", "directors", "genres", "grandparent_guids", "guids", "labels", "parent_guids",
                            "shared_libraries", "writers"})
      m[key] = Json::array();
    for (const char* key :
         {"bif_thumb", "content_rating", "edition_title", "file", "grandparent_guid", "grandparent_rating_key",
          "grandparent_year", "guid", "library_name", "originally_available_at", "parent_guid", "parent_rating_key",
          "parent_year", "rating_key", "section_id", "studio", "summary", "tagline", "year"})
      m[key] = "";
    return m;
  }();
  return keys;
}

// What a session of an item hidden from the guest still shows besides the
// masked keys: its state and progress, the player and the stream. Anything
// else (slugs, banners, markers, ratings, dates, sizes, and whatever the media
// server adds later) is left out.
bool shown_in_hidden_session(std::string_view key) {
  // A prefix admits a whole family of keys, the second table exact names only: "stream_bitrate"
  // passes by its prefix, "bitrate" because it is listed.
  static constexpr std::string_view kPrefixes[] = {"stream_", "transcode_", "video_", "audio_", "subtitle_"};
  static constexpr std::string_view kKeys[] = {"session_key",
                                               "session_id",
                                               "state",
                                               "progress_percent",
                                               "view_offset",
                                               "duration",
                                               "media_type",
                                               "live",
                                               "throttled",
                                               "location",
                                               "bandwidth",
                                               "local",
                                               "relayed",
                                               "secure",
                                               "platform",
                                               "platform_name",
                                               "platform_version",
                                               "product",
                                               "product_version",
                                               "device",
                                               "profile",
                                               "quality_profile",
                                               "optimized_version",
                                               "optimized_version_profile",
                                               "optimized_version_title",
                                               "synced_version",
                                               "synced_version_profile",
                                               "container_decision",
                                               "subtitles",
                                               "container",
                                               "bitrate",
                                               "width",
                                               "height",
                                               "aspect_ratio"};
  for (std::string_view prefix : kPrefixes)
    if (key.starts_with(prefix)) return true;
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char may hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Anything but an array gives an empty list, which passes_filter reads as no restriction of that
// kind.
std::vector<std::string> texts(const Json& list, bool lower_case) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& item : list) out.push_back(lower_case ? lower(text_of(item)) : text_of(item));
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The guest of the current scope, read once per call.
struct Guest {
  std::string user_id;
  std::optional<std::string> user;
  // Filled, like filters, only by guest(true). After guest(false) it is empty and shares() refuses
  // every row, so a caller that judges sections must ask for the libraries.
  std::vector<std::string> shared;
  Json filters;

  // Either match is enough: the user id as text, or the exact, case-sensitive user name. Call it
  // before mask_keys puts the identity masks over both keys.
  bool own(const Json& row) const {
    if (row.contains("user_id") && text_of(row["user_id"]) == user_id) return true;
    return user && row.contains("user") && row["user"].is_string() && row["user"].get<std::string>() == *user;
  }
  // A row without a section_id is looked up as empty text, so it counts as shared only if the list
  // itself has an empty entry.
  bool shares(const Json& row) const {
    return contains(shared, row.contains("section_id") ? text_of(row["section_id"]) : std::string());
  }
  // Rows without a media type pass unfiltered; for the others the type picks the filter, so an
  // "episode" row is tested against filter_tv.
  bool admits(const Json& row) const {
    if (!row.contains("media_type") || text_of(row["media_type"]).empty()) return true;
    return passes_filter(row, get_session_library_filters_type(filters, text_of(row["media_type"])));
  }
};

// No value means that the thread is not in a guest's scope, and callers then answer their input
// unchanged. The registry is read only when with_libraries is set, which spares callers that need
// just the names.
std::optional<Guest> guest(bool with_libraries) {
  auto user_id = get_session_user_id();
  if (!user_id) return std::nullopt;
  Guest g{*user_id, get_session_user(), {}, Json::object()};
  if (with_libraries) {
    g.shared = texts(Users().get_details({.user_id = *user_id})["shared_libraries"], false);
    g.filters = Users().get_filters(*user_id);
  }
  return g;
}

void rename_rows(Json& rows, const Guest& g) {
  if (!rows.is_array()) return;
  for (auto& row : rows) {
    if (!row.is_object() || !row.contains("friendly_name")) continue;
    // Three outcomes: another user's row reads "Plex User", the guest's own row his user name, and
    // his own row null when the login has no user name.
    row["friendly_name"] = !g.own(row) ? Json(kPlexUser) : g.user ? Json(*g.user) : Json();
  }
}

// Replaces only keys that the row already has, so masking never widens a row.
void mask_keys(Json& row, const Json& masks) {
  for (const auto& [key, value] : masks.items())
    if (row.contains(key)) row[key] = value;
}

}  // namespace

std::string get_session_user_token() {
  // A guest always gets the token of his own record, even an empty one; there is no fallback to
  // PMS_TOKEN, which belongs to the other scopes.
  if (auto user_id = get_session_user_id()) return Users().get_tokens(*user_id).server_token;
  return CONFIG ? CONFIG->get_str("PMS_TOKEN") : std::string();
}

std::vector<std::string> get_session_shared_libraries() {
  auto g = guest(true);
  return g ? g->shared : std::vector<std::string>{};
}

Json get_session_library_filters() {
  auto user_id = get_session_user_id();
  return user_id ? Users().get_filters(*user_id) : Json::object();
}

TypeFilter get_session_library_filters_type(const Json& filters, std::string_view media_type) {
  const char* name = "filter_all";
  if (media_type == "movie")
    name = "filter_movies";
  else if (media_type == "show" || media_type == "season" || media_type == "episode")
    name = "filter_tv";
  else if (media_type == "artist" || media_type == "album" || media_type == "track")
    name = "filter_music";
  else if (media_type == "photo" || media_type == "photo_album" || media_type == "picture" || media_type == "clip")
    name = "filter_photos";
  // Labels are lowered here and again on the row in passes_filter; both sides must stay lower case
  // for the comparison to match. Ratings are left as they are on both sides.
  const Json& filter = json::field(filters, name);
  return {texts(json::field(filter, "content_rating"), false), texts(json::field(filter, "labels"), true),
          texts(json::field(filter, "excluded_content_rating"), false),
          texts(json::field(filter, "excluded_labels"), true)};
}

// Exclusions are tested first and win over any allow list. The two allow lists are alternatives:
// with ratings {"PG"} and labels {"kids"}, a row rated "R" and labelled "Kids;Family" passes,
// since its label "kids" is allowed.
bool passes_filter(const Json& row, const TypeFilter& filter) {
  const std::string rating = text_of(json::field(row, "content_rating"));
  std::vector<std::string> labels;
  const Json& row_labels = json::field(row, "labels");
  // Labels may come as a list or as one text joined by ";", so both forms are brought to the same
  // lower-case list.
  if (row_labels.is_array()) {
    labels = texts(row_labels, true);
  } else if (row_labels.is_string()) {
    for (auto& label : helpers::split_string(row_labels.get<std::string>(), ";"))
      if (!label.empty()) labels.push_back(lower(label));
  }
  const auto any_label_in = [&](const std::vector<std::string>& list) {
    return std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return contains(list, l); });
  };
  if (contains(filter.excluded_content_ratings, rating) || any_label_in(filter.excluded_labels)) return false;
  const bool by_rating = !filter.content_ratings.empty();
  const bool by_label = !filter.labels.empty();
  // Without an allow list, everything that was not excluded passes.
  if (!by_rating && !by_label) return true;
  return (by_rating && contains(filter.content_ratings, rating)) || (by_label && any_label_in(filter.labels));
}

bool allow_session_user(const Json& user_id) {
  auto guest_id = get_session_user_id();
  if (!guest_id) return true;
  return !user_id.is_null() && text_of(user_id) == *guest_id;
}

bool allow_session_library(const Json& section_id) {
  if (!get_session_user_id()) return true;
  // Each call reads the guest's record and filters again, so for many rows filter_session_info is
  // cheaper: it reads them once for the whole list.
  return contains(get_session_shared_libraries(), text_of(section_id));
}

Json& friendly_name_to_username(Json& rows) {
  // The false is essential: Users::get_user_details calls this function, and guest(true) calls
  // Users::get_details, so asking for the libraries here would recurse without end.
  if (auto g = guest(false)) rename_rows(rows, *g);
  return rows;
}

Json filter_session_info(Json rows, std::string_view filter_key) {
  const bool by_section = filter_key == "section_id";
  auto g = guest(by_section);
  if (!g || !rows.is_array()) return rows;
  // Renaming comes before the test of the filter key, so a guest gets masked friendly names even
  // when the key keeps every row.
  rename_rows(rows, *g);
  if (filter_key != "user_id" && !by_section) return rows;
  Json kept = Json::array();
  for (auto& row : rows) {
    // Entries that are not objects are dropped for a guest, whereas the mask functions leave them
    // in place.
    if (!row.is_object()) continue;
    const bool keep = by_section ? g->shares(row) && g->admits(row)
                                 : text_of(row.contains("user_id") ? row["user_id"] : Json()) == g->user_id;
    // The row may be moved out because `rows` is this function's own copy and is not read again.
    if (keep) kept.push_back(std::move(row));
  }
  return kept;
}

Json mask_activity_sessions(Json sessions) {
  auto g = guest(true);
  if (!g || !sessions.is_array()) return sessions;
  rename_rows(sessions, *g);
  const Json& identity = keys_to_mask();
  const Json& item = metadata_to_mask();
  for (auto& row : sessions) {
    if (!row.is_object()) continue;
    // Ownership has to be settled before this call, which blanks user_id and renames user. The
    // section and filter tests below read none of the identity keys, so they still see the real
    // values.
    if (!g->own(row)) mask_keys(row, identity);
    if (g->shares(row) && g->admits(row)) continue;
    Json kept = Json::object();
    // Walks the keys the session really has, so none is invented. For a hidden item "title" turns
    // into "Plex Media", "state" moves over unchanged, and a key found in no table is lost when
    // the row is replaced.
    for (auto& [key, value] : row.items()) {
      if (auto masked = item.find(key); masked != item.end())
        kept[key] = *masked;
      else if (identity.contains(key) || shown_in_hidden_session(key))
        kept[key] = std::move(value);
    }
    row = std::move(kept);
  }
  return sessions;
}

Json mask_session_info(Json rows, bool mask_metadata) {
  auto g = guest(mask_metadata);
  if (!g || !rows.is_array()) return rows;
  rename_rows(rows, *g);
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    if (!g->own(row)) mask_keys(row, keys_to_mask());
    // Must stand before the section test: without mask_metadata the guest was read without his
    // libraries, and shares() would refuse every row.
    if (!mask_metadata) continue;
    // Both tests are finished before the masks go on, which blank section_id, content_rating and
    // labels, the keys they depend on.
    if (!g->shares(row) || !g->admits(row)) mask_keys(row, metadata_to_mask());
  }
  return rows;
}

}  // namespace vornix::session
