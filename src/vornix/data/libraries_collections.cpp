// Libraries: the collections and playlists of the library and user pages,
// read through the media server's object model with the viewer's own server
// token and paged in memory.
#include <string>
#include <string_view>
#include <utility>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/data/datatables.h"
#include "vornix/data/libraries.h"
#include "vornix/data/session.h"
#include "vornix/data/users.h"
#include "vornix/pms/plex.h"

namespace vornix::libraries {

namespace {

// An attribute read by the object model's type table; `fallback` when the
// item lacks it or its text is not of its type.
Json typed(const PlexItem& item, std::string_view name, Json fallback = nullptr) {
  if (!item.has(name)) return fallback;
  Json value = plex::typed_value(name, item.attr(name));
  const auto type = plex::attribute_type(name);
  // Only attributes that the type table calls integer are checked here. One that did not convert
  // to a whole number gives the fallback, so a caller that passed -1 or 0 gets that number, not a
  // stray text. Values of the other types go out just as `typed_value` made them.
  if (type == plex::AttrType::integer && !value.is_number_integer()) return fallback;
  return value;
}

// No fallback is passed, so an item without the time gives null. The format is whatever
// `typed_value` yields for that attribute.
Json iso_time(const PlexItem& item, std::string_view name) { return typed(item, name); }
// The default null keeps "not given" apart from a real 0; pass a fallback only where the page
// needs a number in that place.
Json number(const PlexItem& item, std::string_view name, Json fallback = nullptr) {
  return typed(item, name, std::move(fallback));
}
// A missing flag reads as false, not null.
Json flag(const PlexItem& item, std::string_view name) { return typed(item, name, false); }
Json text(const PlexItem& item, std::string_view name) { return item.attr(name); }
// A section's id ("key" is text to the object model).
Json section_number(const PlexSection& section) {
  const std::string id = section.section_id();
  // An id that is not all digits becomes null instead of being cast to some number.
  return helpers::all_digits(id) ? Json(helpers::cast_to_int(Json(id))) : Json();
}

// The section fills in what an item leaves out: its id and its title are used only when the
// collection carries no librarySectionID or librarySectionTitle of its own.
Json collection_map(const PlexItem& item, const PlexSection& section) {
  const std::string title = item.title();
  const std::string title_sort = item.attr("titleSort");
  return {{"addedAt", iso_time(item, "addedAt")},
          {"art", text(item, "art")},
          {"childCount", number(item, "childCount")},
          {"collectionMode", number(item, "collectionMode", -1)},
          {"collectionPublished", flag(item, "collectionPublished")},
          {"collectionSort", number(item, "collectionSort", 0)},
          {"contentRating", text(item, "contentRating")},
          {"guid", text(item, "guid")},
          {"librarySectionID", number(item, "librarySectionID", section_number(section))},
          {"librarySectionTitle", item.has("librarySectionTitle") ? item.attr("librarySectionTitle") : section.title()},
          {"maxYear", number(item, "maxYear")},
          {"minYear", number(item, "minYear")},
          {"ratingKey", number(item, "ratingKey")},
          {"smart", flag(item, "smart")},
          {"subtype", text(item, "subtype")},
          {"summary", text(item, "summary")},
          {"thumb", text(item, "thumb")},
          {"title", title},
          {"titleSort", title_sort.empty() ? title : title_sort},
          {"type", text(item, "type")},
          {"updatedAt", iso_time(item, "updatedAt")}};
}

// librarySectionID and userID are not read from the playlist but repeat the ids the caller asked
// with, null for one left empty. Both must already be checked as digits, as `get_playlists` does,
// because they are cast here without a test.
Json playlist_map(const PlexItem& item, const std::string& section_id, const std::string& user_id) {
  return {{"addedAt", iso_time(item, "addedAt")},
          {"composite", text(item, "composite")},
          {"duration", number(item, "duration")},
          {"guid", text(item, "guid")},
          {"leafCount", number(item, "leafCount")},
          {"librarySectionID", section_id.empty() ? Json() : Json(helpers::cast_to_int(Json(section_id)))},
          {"playlistType", text(item, "playlistType")},
          {"ratingKey", number(item, "ratingKey")},
          {"smart", flag(item, "smart")},
          {"summary", text(item, "summary")},
          {"title", item.title()},
          {"type", text(item, "type")},
          {"updatedAt", iso_time(item, "updatedAt")},
          {"userID", user_id.empty() ? Json() : Json(helpers::cast_to_int(Json(user_id)))}};
}

// The table page of rows paged in memory.
Json table_page_of(const Json& rows, const Json& kwargs, std::string_view default_sort,
                   const std::vector<std::string>& search_cols = {}, const Json& sort_keys = Json::object()) {
  Json request = json::field(kwargs, "json_data");
  // The request may come as JSON text or as a ready map. It has to be decoded before the rows are
  // processed, since the draw counter below is read from the same value.
  if (request.is_string()) request = json::parse_or_null(request.get<std::string>());
  const datatables::ProcessedRows page =
      datatables::process_datatable_rows(rows, request, default_sort, search_cols, sort_keys);
  // `recordsFiltered` counts the rows left by the search and `recordsTotal` those before it. The
  // draw counter is echoed from the request so that the table can match this reply to its
  // question.
  return {{"recordsFiltered", page.filtered_count},
          {"recordsTotal", page.total_count},
          {"draw", helpers::cast_to_int(json::field(request, "draw"))},
          {"data", page.results}};
}

// The labels by which collections are searched and sorted.
const Json& collection_labels() {
  // The outer keys are column names, the inner ones the column's numbers written as text, as JSON
  // object keys must be. A collection without a mode gets -1 from `collection_map` and so falls
  // under "Library Default"; one without a sort gets 0, "Release date". A new fallback there needs
  // a label here. The table is built once, on the first call, and shared by later ones.
  static const Json labels = {{"collectionMode",
                               {{"-1", "Library Default"},
                                {"0", "Hide collection"},
                                {"1", "Hide items in this collection"},
                                {"2", "Show this collection and its items"}}},
                              {"collectionSort", {{"0", "Release date"}, {"1", "Alphabetical"}, {"2", "Custom"}}}};
  return labels;
}

}  // namespace

Json get_collections(const std::string& section_id) {
  // Both tests come before the media server is contacted, so a bad or unshared id costs no
  // request.
  if (!helpers::all_digits(section_id) || !session::allow_session_library(Json(section_id))) return Json::array();
  const std::string token = session::get_session_user_token();
  if (token.empty()) return Json::array();
  // The `Plex` object is a temporary that ends with this statement, while `section` is used until
  // the function returns.
  const PlexSection section = Plex("", token).get_library(section_id);
  const std::string type = section.type();
  // The type is known only once the section has been looked up, so this test cannot join the ones
  // above.
  if (type != "movie" && type != "show" && type != "artist") return Json::array();
  Json list = Json::array();
  for (const auto& collection : section.collections()) list.push_back(collection_map(collection, section));
  return list;
}

Json get_collections_list(const std::string& section_id, const Json& kwargs) {
  // Only a missing id ends here. An id that `get_collections` turns down gives [] and still passes
  // through `table_page_of`, so that reply carries the request's draw counter.
  if (section_id.empty()) return datatables::empty_table_page();
  // With the labels a search works on the words shown: "alphabetical" finds collections whose
  // collectionSort is 1.
  return table_page_of(get_collections(section_id), kwargs, "titleSort", {"title", "collectionMode", "collectionSort"},
                       collection_labels());
}

Json get_playlists(const std::string& section_id, const std::string& user_id) {
  // Each id may be left out, so an empty one passes these two tests; the third then insists on at
  // least one.
  if (!section_id.empty() && !helpers::all_digits(section_id)) return Json::array();
  if (!user_id.empty() && !helpers::all_digits(user_id)) return Json::array();
  if (section_id.empty() && user_id.empty()) return Json::array();
  const bool guest = session::get_session_user_id().has_value();
  // A request by user id alone names no section, so there is no share to check.
  if (guest && !section_id.empty() && !session::allow_session_library(Json(section_id))) return Json::array();
  // The administrator sees a user's playlists as that user does; a guest
  // only ever reads with his own token.
  const std::string token =
      !user_id.empty() && !guest ? Users().get_tokens(user_id).server_token : session::get_session_user_token();
  // A user without a stored server token ends here with an empty list, unlike one whose token the
  // server refuses, which raises an exception.
  if (token.empty()) return Json::array();
  const Plex plex("", token);
  // The user id wins when both ids are given: the list is then everything the token sees on the
  // server, and the section id no longer narrows it.
  const auto playlists = !user_id.empty() ? plex.server().playlists() : plex.get_library(section_id).playlists();
  Json list = Json::array();
  for (const auto& playlist : playlists) list.push_back(playlist_map(playlist, section_id, user_id));
  return list;
}

Json get_playlists_list(const std::string& section_id, const std::string& user_id, const Json& kwargs) {
  if (section_id.empty() && user_id.empty()) return datatables::empty_table_page();
  // Only a refused token is turned into a page; other failures of the media server go on to the
  // caller.
  try {
    return table_page_of(get_playlists(section_id, user_id), kwargs, "title");
  } catch (const PlexUnauthorized&) {
    // Said in the table instead of a bare server error: the server keeps the
    // playlists of a user from anyone whose token it does not take.
    Json page = datatables::empty_table_page();
    // DataTables shows the text under `error` to the viewer. Without a user id the session's own
    // token was used, so that wording speaks of no user.
    page["error"] = user_id.empty()
                        ? "The media server refused the token, so the playlists cannot be listed."
                        : "The media server refused this user's token, so their playlists cannot be listed.";
    return page;
  }
}

}  // namespace vornix::libraries
