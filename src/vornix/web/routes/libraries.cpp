// The library routes: the libraries page and the page of one section with
// its fragments and edit dialog, the libraries, media info, collections and
// playlists tables, one section's record and figures, and the
// administrator's actions on sections.
#include "vornix/web/routes/libraries.h"

#include <mutex>
#include <set>
#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/data/libraries.h"
#include "vornix/data/session.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/route_args.h"
#include "vornix/web/routes/routes.h"

namespace vornix::web::routes {

namespace {

using datatables::TableColumn;
using datatables::TableRequest;

// ---- The file-size hold ------------------------------------------------------

std::mutex g_hold_mu;
// Ids of the sections whose file sizes are being read right now. An id is in the set only while a
// HoldGuard for it lives, and g_hold_mu must be held for every read or change.
std::set<std::int64_t> g_held_sections;
// The same hold for single items, keyed by rating key. It is kept apart from the sections because
// the two kinds of id are plain integers that may coincide: section 7 and item 7 can be held at
// once without blocking each other.
std::set<std::int64_t> g_held_items;
// Replacement for the default file-size job, set through set_file_sizes_job and guarded by
// g_hold_mu too. While it is empty, the work goes to Libraries.
FileSizesJob g_file_sizes_job;

// Runs the file-size job and passes its success flag back. The caller is expected to hold the
// section or item through a HoldGuard first, because nothing in here stops two runs for the same
// id.
bool run_file_sizes_job(const std::string& section_id, const std::string& rating_key) {
  FileSizesJob job;
  {
    // The lock covers just the copying of the job, not its run. The job is long, and holding the
    // mutex through it would stall file_sizes_hold, section_held and every new HoldGuard. A job
    // that called one of them itself would deadlock, since std::mutex is not recursive.
    std::lock_guard lock(g_hold_mu);
    job = g_file_sizes_job;
  }
  if (job) return job(section_id, rating_key);
  return Libraries().get_media_info_file_sizes(section_id, rating_key);
}

// Tells whether a file-size job holds this section at the moment of the call. The lock is released
// on return, so the answer is a snapshot. Holds taken for single items are not looked at.
bool section_held(std::int64_t section_id) {
  std::lock_guard lock(g_hold_mu);
  return g_held_sections.count(section_id) > 0;
}

// Takes one id into the hold for as long as it lives; `taken` is false when
// the id was held already.
class HoldGuard {
 public:
  // Keeps a reference to the set, so the set must outlive the guard; both sets in use are globals.
  // The lock ends with the constructor body, which leaves the mutex free while the guarded work
  // runs.
  HoldGuard(std::set<std::int64_t>& set, std::int64_t id) : set_(set), id_(id) {
    std::lock_guard lock(g_hold_mu);
    // insert reports in `second` whether the id was new. Test and insertion happen in one step
    // under the lock, so of two simultaneous requests for section 3 exactly one gets true.
    taken_ = set_.insert(id_).second;
  }
  ~HoldGuard() {
    // A guard that was refused must leave the set alone. Erasing here would drop the hold of the
    // request that did get the id, and a third request could then start the same job beside it.
    if (!taken_) return;
    std::lock_guard lock(g_hold_mu);
    set_.erase(id_);
  }
  // Copying is barred because each copy would erase the id in its destructor, ending the hold
  // while the original guard still relies on it.
  HoldGuard(const HoldGuard&) = delete;
  HoldGuard& operator=(const HoldGuard&) = delete;
  bool taken() const { return taken_; }

 private:
  std::set<std::int64_t>& set_;
  std::int64_t id_;
  bool taken_ = false;
};

// ---- Shared pieces -------------------------------------------------------------

Route row(std::string name, Access access, Output output, Handler handler) {
  // Fills in the four parts every route needs and leaves all other members of Route at their
  // defaults. Callers that want post_only or sanitize_out set them on the returned value before
  // adding it to the list.
  Route r;
  r.name = std::move(name);
  r.access = access;
  r.output = output;
  r.handler = std::move(handler);
  return r;
}

// Builds on row and also gives the route one API name with its help text. The API name may differ
// from the route's own: get_library_list is offered as get_libraries_table. Routes built with
// plain row get neither name nor help here.
Route api_row(std::string name, Access access, Output output, std::string api_name, std::string help, Handler handler) {
  Route r = row(std::move(name), access, output, std::move(handler));
  r.api_names = {std::move(api_name)};
  r.api_help = std::move(help);
  return r;
}

// Turns an optional id into the Json that session::allow_session_library takes: a string when
// there is an id, a null value when there is none.
Json section_arg(const std::optional<std::string>& section_id) { return section_id ? Json(*section_id) : Json(); }

// A fragment: the template with the list, or with nothing and the warning
// of `name` when the list is empty; with nothing and no warning for a guest
// outside the section.
std::string fragment(const std::string& template_name, const char* title, const char* name, const Json& result) {
  // Emptiness is decided once and used twice, for the warning and for the data. The template
  // therefore gets a null value rather than an empty list, the same value refused_fragment passes,
  // and needs to handle just one form of "nothing to show".
  const bool empty = !has_data(result);
  if (empty) logger::warn("Unable to retrieve data for {}.", name);
  return serve_template(template_name, {{"title", title}, {"data", empty ? Json() : result}});
}

// Used when the session may not see the section. It renders the same template with null data and
// logs nothing, so a refusal does not show up in the log as a failed lookup.
std::string refused_fragment(const std::string& template_name, const char* title) {
  return serve_template(template_name, {{"title", title}, {"data", nullptr}});
}

// Returns the limit as text, since that is how the data calls take it. A value that is not made of
// digits is replaced rather than refused: "25" stays "25", while "abc" becomes "10". No upper
// bound is applied here.
std::string limit_arg(const Call& call) {
  const std::string limit = text_arg(call, "limit");
  return helpers::all_digits(limit) ? limit : "10";
}

// A JSON answer of the data layer, with the route's warning when empty.
Json checked_answer(const Json& result, const char* name) {
  // An empty result is only logged, not turned into an error: the caller still receives it
  // unchanged. `name` serves the log line alone.
  if (!has_data(result)) logger::warn("Unable to retrieve data for {}.", name);
  return result;
}

// ---- Table shapes ----------------------------------------------------------------

const TableShape& library_list_shape() {
  // A function-local static is built on the first call, with initialisation that is thread-safe in
  // C++, and lives until the program ends. Handlers can therefore keep the returned reference, and
  // concurrent requests share one object. The other three shapes work the same way.
  static const TableShape shape{{{"library_thumb", false, false},
                                 {"section_name", true, true},
                                 {"section_type", true, true},
                                 {"count", true, true},
                                 {"parent_count", true, true},
                                 {"child_count", true, true},
                                 {"last_accessed", true, false},
                                 {"last_played", true, true},
                                 {"plays", true, false},
                                 {"duration", true, false}},
                                "section_name",
                                {"row_id",
                                 "server_id",
                                 "section_id",
                                 "section_name",
                                 "section_type",
                                 "count",
                                 "parent_count",
                                 "child_count",
                                 "library_thumb",
                                 "library_art",
                                 "plays",
                                 "duration",
                                 "last_accessed",
                                 "history_row_id",
                                 "last_played",
                                 "is_active",
                                 "keep_history",
                                 "rating_key",
                                 "media_type",
                                 "thumb",
                                 "year",
                                 "media_index",
                                 "parent_media_index",
                                 "parent_title",
                                 "originally_available_at",
                                 "guid",
                                 "content_rating",
                                 "labels",
                                 "live"},
                                TableRequest::Use::engine};
  return shape;
}

// Shape of the media info table, used by get_library_media_info. It is the only one of the four
// shapes that sets a value after the Use; the others leave that one at its default. Like
// collections and playlists it asks for Use::rows, while the library list asks for Use::engine.
const TableShape& media_info_shape() {
  static const TableShape shape{{{"added_at", true, false},
                                 {"sort_title", true, true},
                                 {"container", true, true},
                                 {"bitrate", true, true},
                                 {"video_codec", true, true},
                                 {"video_resolution", true, true},
                                 {"video_framerate", true, true},
                                 {"audio_codec", true, true},
                                 {"audio_channels", true, true},
                                 {"file_size", true, false},
                                 {"last_played", true, false},
                                 {"play_count", true, false}},
                                "sort_title",
                                {"added_at",
                                 "audio_channels",
                                 "audio_codec",
                                 "bitrate",
                                 "container",
                                 "file_size",
                                 "grandparent_rating_key",
                                 "last_played",
                                 "media_index",
                                 "media_type",
                                 "parent_media_index",
                                 "parent_rating_key",
                                 "play_count",
                                 "rating_key",
                                 "section_id",
                                 "section_type",
                                 "sort_title",
                                 "thumb",
                                 "title",
                                 "video_codec",
                                 "video_framerate",
                                 "video_resolution",
                                 "year"},
                                TableRequest::Use::rows,
                                true};
  return shape;
}

// Shape of the collections table. Its column and field names are in camel case, such as titleSort,
// unlike the snake case of the library and media info tables. The spelling has to match the keys
// of the rows, so it should not be brought into line with the other shapes.
const TableShape& collections_shape() {
  static const TableShape shape{{{"titleSort", true, true},
                                 {"collectionMode", true, true},
                                 {"collectionSort", true, true},
                                 {"childCount", true, false}},
                                "titleSort",
                                {"addedAt",
                                 "art",
                                 "childCount",
                                 "collectionMode",
                                 "collectionPublished",
                                 "collectionSort",
                                 "contentRating",
                                 "guid",
                                 "librarySectionID",
                                 "librarySectionTitle",
                                 "maxYear",
                                 "minYear",
                                 "ratingKey",
                                 "smart",
                                 "subtype",
                                 "summary",
                                 "thumb",
                                 "title",
                                 "titleSort",
                                 "type",
                                 "updatedAt"},
                                TableRequest::Use::rows};
  return shape;
}

// Shape of the playlists table, shared by both ways of asking for it, by section and by user,
// since get_playlists_list passes the same kwargs in either case.
const TableShape& playlists_shape() {
  static const TableShape shape{
      {{"title", true, true}, {"leafCount", true, true}, {"duration", true, true}},
      "title",
      {"addedAt", "composite", "duration", "guid", "leafCount", "librarySectionID", "playlistType", "ratingKey",
       "smart", "summary", "title", "type", "updatedAt", "userID"},
      TableRequest::Use::rows};
  return shape;
}

// ---- Handlers ----------------------------------------------------------------------

Reply library_page(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  // The access check comes before any lookup, so the details of a section are not read until the
  // session has been checked against it.
  if (!session::allow_session_library(section_arg(section_id))) redirect_to_root();
  Json data;
  // Each way to end up without details still renders the page: a missing id leaves data at null
  // with a debug line, and a failed lookup sets it to null with a warning. The template must cope
  // with null data.
  if (section_id) {
    try {
      data = Libraries().get_details(*section_id);
    } catch (const std::exception&) {
      logger::warn("Unable to retrieve library details for section_id {} ", *section_id);
      data = nullptr;
    }
  } else {
    logger::debug("Library page requested but no section_id received.");
  }
  // Gives the page both the file-size setting and the ids being worked on at this moment. The hold
  // is copied when the page is built, so it does not follow jobs that start or end later.
  const Json config = {{"get_file_sizes", CONFIG->get_int("GET_FILE_SIZES")},
                       {"get_file_sizes_hold", file_sizes_hold()}};
  return Json(serve_template("library.html", {{"title", "Library"}, {"data", data}, {"config", config}}));
}

// Prepares the edit form. With an id the details are loaded and the status message stays empty;
// without one the data stays null and the message carries the error. Unlike library_page, it does
// not catch an exception from get_details, so one would pass on to the caller.
Reply edit_library_dialog(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  Json data;
  std::string status;
  if (section_id)
    data = Libraries().get_details(*section_id);
  else
    status = "An error occurred.";
  return Json(serve_template("edit_library.html", {{"title", "Edit Library"},
                                                   {"data", data},
                                                   {"server_id", CONFIG->get_str("PMS_IDENTIFIER")},
                                                   {"status_message", status}}));
}

// Builds a full Response, for the case where a handler must choose the HTTP status itself.
// Returning a Json string, as the other answers of edit_library do, leaves no room for a status
// code.
Response plain_text(int status, const std::string& text) {
  Response out;
  out.status = status;
  out.content_type = "text/plain;charset=utf-8";
  out.body = text;
  return out;
}

// Saves the custom images and the history setting of one section. It reads the raw argument
// instead of using id_arg so that it can tell two cases apart: a missing or empty id gives an
// empty answer, while one that fails is_id gives status 400.
Reply edit_library(const Call& call) {
  const auto section_id = call.arg("section_id");
  if (!section_id || section_id->empty()) return Json();
  if (!helpers::is_id(*section_id)) return plain_text(400, "Failed to update library.");
  LibraryConfig config;
  config.custom_thumb = call.arg("custom_thumb");
  config.custom_art = call.arg("custom_art");
  // The field is set only when the argument was sent, so a form without keep_history does not
  // overwrite the stored choice. The two image arguments are passed on as optionals, which also
  // keeps "not sent" distinct from "sent empty".
  if (auto keep = call.arg("keep_history")) config.keep_history = Json(*keep);
  // A failed save is logged with its cause, while the client gets just a general sentence. That
  // answer is an ordinary string like the success text, so a caller has to compare the wording to
  // tell them apart.
  try {
    Libraries().set_config(*section_id, config);
  } catch (const std::exception& e) {
    logger::warn("Unable to update library {}: {}", *section_id, e.what());
    return Json("Failed to update library.");
  }
  return Json("Successfully updated library.");
}

// The three statistics and history fragments and the recently added one follow the same steps:
// read the id, check the session, fetch, render. A refused session gets the template with null
// data and no warning; a missing id that passes the check also gives null data, but through
// fragment, which logs a warning.
Reply library_watch_time_stats(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  if (!session::allow_session_library(section_arg(section_id)))
    return Json(refused_fragment("user_watch_time_stats.html", "Watch Stats"));
  const Json result = section_id ? Libraries().get_watch_time_stats(*section_id) : Json();
  return Json(fragment("user_watch_time_stats.html", "Watch Stats", "library_watch_time_stats", result));
}

Reply library_user_stats(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  if (!session::allow_session_library(section_arg(section_id)))
    return Json(refused_fragment("library_user_stats.html", "Player Stats"));
  const Json result = section_id ? Libraries().get_user_stats(*section_id) : Json();
  return Json(fragment("library_user_stats.html", "Player Stats", "library_user_stats", result));
}

Reply library_recently_watched(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  if (!session::allow_session_library(section_arg(section_id)))
    return Json(refused_fragment("user_recently_watched.html", "Recently Watched"));
  // The limit is cleaned by limit_arg first, so the data layer is not handed free text from the
  // request.
  const Json result = section_id ? Libraries().get_recently_watched(*section_id, limit_arg(call)) : Json();
  return Json(fragment("user_recently_watched.html", "Recently Watched", "library_recently_watched", result));
}

Reply library_recently_added(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  if (!session::allow_session_library(section_arg(section_id)))
    return Json(refused_fragment("library_recently_added.html", "Recently Added"));
  Json result;
  // Unlike its sibling fragments, this one asks the media server through PmsConnect instead of
  // Libraries. The answer is an object, and the list the template needs sits in its
  // "recently_added" field, so that field is taken out before fragment tests for emptiness.
  if (section_id)
    result =
        json::field(PmsConnect().get_recently_added_details("0", limit_arg(call), "", *section_id), "recently_added");
  return Json(fragment("library_recently_added.html", "Recently Added", "library_recently_added", result));
}

Reply get_library_list(const Call& call) {
  const Json kwargs = table_kwargs(call, library_list_shape());
  // The grouping flag is passed on as an optional, without a default, so the data layer can tell
  // "not sent" from an explicit 0. An empty page means the query failed and is answered with a
  // table failure; a table without rows is still a page.
  auto page = Libraries().get_datatables_list(kwargs, flag_arg(call, "grouping"));
  if (!page) return table_failure("Unable to retrieve library list.");
  return std::move(*page);
}

Reply get_library_sections(const Call&) {
  auto sections = Libraries().get_sections();
  // A failed read becomes a null value, so checked_answer treats it like an empty list: one
  // warning, and the null goes back to the client.
  const Json result = sections ? std::move(*sections) : Json();
  return checked_answer(result, "get_library_sections");
}

Reply refresh_libraries_list(const Call&) {
  logger::info("Manual libraries list refresh requested.");
  // value_or(false) folds two outcomes into one: a refresh that returned no value and one that
  // returned false are both reported as failed.
  const bool done = libraries::refresh_libraries().value_or(false);
  return action_result(done, "Libraries list refreshed.", "Unable to refresh libraries list.");
}

// Answers for a section or for the children of one item, depending on which id was sent. An id
// that is missing goes on as an empty string, and the cached table is rebuilt only when refresh is
// sent as true.
Reply get_library_media_info(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  const auto rating_key = id_arg(call, "rating_key");
  const Json kwargs = table_kwargs(call, media_info_shape());
  return Libraries().get_datatables_media_info(section_id.value_or(""), text_arg(call, "section_type"),
                                               rating_key.value_or(""), flag_arg(call, "refresh").value_or(false),
                                               kwargs);
}

Reply get_collections_list(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  const Json kwargs = table_kwargs(call, collections_shape());
  return libraries::get_collections_list(section_id.value_or(""), kwargs);
}

// Takes either a section or a user. Both ids are passed on, with an empty string for the one not
// sent, and the data layer picks the list from them.
Reply get_playlists_list(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  const auto user_id = id_arg(call, "user_id");
  const Json kwargs = table_kwargs(call, playlists_shape());
  return libraries::get_playlists_list(section_id.value_or(""), user_id.value_or(""), kwargs);
}

// Starts the file-size job and answers when it has ended, so the request lasts as long as the job.
// It never waits for another run: if the id is held already, it returns success false at once, the
// same answer as for a failed job.
Reply get_media_info_file_sizes(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  const auto rating_key = id_arg(call, "rating_key");
  // Zero stands for "not given" in both numbers, so an id of 0 counts as missing and a request
  // with nothing but zeros is turned down.
  const std::int64_t section = section_id ? helpers::cast_to_int(Json(*section_id)) : 0;
  const std::int64_t item = rating_key ? helpers::cast_to_int(Json(*rating_key)) : 0;
  if (!section && !item) return Json{{"success", false}};
  // The hold takes the section when one is given, else the item; it is let
  // go however the job ends.
  HoldGuard hold(section ? g_held_sections : g_held_items, section ? section : item);
  if (!hold.taken()) return Json{{"success", false}};
  const bool result = run_file_sizes_job(section_id.value_or(""), rating_key.value_or(""));
  return Json{{"success", result}};
}

// Answers with the record of one section. A missing id gets its own warning and an empty answer
// before the data layer is called. The last access time is included only on request, with false as
// the default.
Reply get_library(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  if (!section_id) {
    logger::warn("Library details requested but no section_id received.");
    return Json();
  }
  const bool last_accessed = flag_arg(call, "include_last_accessed").value_or(false);
  return checked_answer(Libraries().get_details(*section_id, "", last_accessed), "get_library");
}

Reply get_library_watch_time_stats(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  if (!section_id) {
    logger::warn("Library watch time stats requested but no section_id received.");
    return Json();
  }
  // The days go on as the text that was sent, for example "1,7,30,0", and are not split or checked
  // here. Grouping stays optional, so leaving it out differs from sending 0.
  return checked_answer(
      Libraries().get_watch_time_stats(*section_id, flag_arg(call, "grouping"), text_arg(call, "query_days")),
      "get_library_watch_time_stats");
}

Reply get_library_user_stats(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  if (!section_id) {
    logger::warn("Library user stats requested but no section_id received.");
    return Json();
  }
  return checked_answer(Libraries().get_user_stats(*section_id, flag_arg(call, "grouping")), "get_library_user_stats");
}

// Shared body of delete_all_library_history and delete_library. The two differ in purge_only,
// which is true for the first and false for the second, and in the messages, so a change to the
// argument rules here affects both.
Json delete_sections(const Call& call, bool purge_only, const char* done, const char* failed) {
  const std::string server_id = text_arg(call, "server_id");
  const auto section_id = id_arg(call, "section_id");
  const auto row_ids = row_ids_arg(call);
  // The section is named either by server id and section id together or by row ids. A server id
  // alone is refused, while row_ids "2,3,8" alone is enough. If both forms are sent, both are
  // passed on to delete_library.
  if (!((!server_id.empty() && section_id) || row_ids))
    return action_result(false, "", "No server id and section id or row ids received.");
  const bool ok = Libraries().delete_library(server_id, section_id.value_or(""), row_ids.value_or(""), purge_only);
  return action_result(ok, done, failed);
}

Reply undelete_library(const Call& call) {
  // A section id that is not a number names nothing: the name decides.
  std::string section_id = text_arg(call, "section_id");
  // With section_id "abc" and section_name "Movies" the id is cleared, and the message on success
  // reads "Restored library with section_name Movies." With section_id "12" it names section_id
  // 12, even if a name was sent as well.
  if (!helpers::all_digits(section_id)) section_id.clear();
  const std::string section_name = text_arg(call, "section_name");
  if (Libraries().undelete(section_id, section_name).value_or(false)) {
    const std::string named = section_id.empty() ? "section_name " + section_name : "section_id " + section_id;
    return action_result(true, "Restored library with " + named + ".", "");
  }
  return action_result(false, "", "Unable to restore library. Invalid section_id or section_name.");
}

Reply delete_media_info_cache(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  // The cache is not deleted while a job is reading the file sizes of this section. The test needs
  // an id, so a request without one falls through to the "no data received" answer below.
  if (section_id && section_held(helpers::cast_to_int(Json(*section_id))))
    return Json{{"message", "Cannot delete media info cache while getting file sizes."}};
  if (!section_id) return Json{{"message", "no data received"}};
  auto message = Libraries().delete_media_info_cache(*section_id);
  if (!message) return Json();
  return Json{{"message", *message}};
}

Reply delete_duplicate_libraries(const Call&) {
  auto message = Libraries().delete_duplicate_libraries();
  // The client gets a message in either case, without a separate success field; the fixed text
  // stands in when the data layer returns none.
  return Json{{"message", message.value_or("Unable to delete duplicate libraries from the database.")}};
}

// ---- Help texts ----------------------------------------------------------------

const char* const kTableOptional[] = {
    "order_column (str):     The column to sort by, one of the table's columns",
    "order_dir (str):        \"desc\" or \"asc\"",
    "start (int):            Row to start from, 0",
    "length (int):           Number of items to return, 25",
    "search (str):           A string to search for",
};

// Puts the lines given in `first` ahead of the five common table lines. For example, passing the
// grouping line gives six lines with grouping at the top. The parameter is taken by value, so the
// list can be extended and returned without touching the caller's.
std::vector<std::string> table_optional(std::vector<std::string> first = {}) {
  for (const char* line : kTableOptional) first.emplace_back(line);
  return first;
}

}  // namespace

// Copies both sets under a single lock, so the two lists belong to the same moment. The ids come
// out in ascending order, as std::set keeps them. With section 3 held and no item, section_ids is
// [3] and rating_keys is empty.
Json file_sizes_hold() {
  std::lock_guard lock(g_hold_mu);
  return {{"section_ids", Json(std::vector<std::int64_t>(g_held_sections.begin(), g_held_sections.end()))},
          {"rating_keys", Json(std::vector<std::int64_t>(g_held_items.begin(), g_held_items.end()))}};
}

// Replaces the job that run_file_sizes_job calls; an empty job brings back the default in
// Libraries. A run already under way is not affected, because it works on its own copy.
void set_file_sizes_job(FileSizesJob job) {
  std::lock_guard lock(g_hold_mu);
  g_file_sizes_job = std::move(job);
}

// Builds the route table afresh on each call and returns it by value. A route that needs an extra
// flag is made as a named variable, changed, and then moved into the list; the flag must be set
// before the move, since the list owns the route afterwards.
std::vector<Route> library_routes() {
  std::vector<Route> out;
  auto page = [](const char* template_name, const char* title) {
    // The inner handler captures both pointers by value, as it outlives the call that made it.
    // Only the pointers are copied, not the text, so the arguments must be string literals or
    // otherwise last as long as the route.
    return [template_name, title](const Call&) -> Reply {
      return Json(serve_template(template_name, {{"title", title}}));
    };
  };
  out.push_back(row("libraries", Access::any_login, Output::page, page("libraries.html", "Libraries")));

  Route list = api_row(
      "get_library_list", Access::any_login, Output::json, "get_libraries_table",
      api2::help_text("Get the data on the Kestrune libraries table.", {},
                      table_optional({"grouping (int):         0 or 1"}),
                      "json:\n    {\"draw\": 1,\n     \"recordsTotal\": 10,\n     \"recordsFiltered\": 10,\n     "
                      "\"data\":\n        [{\"section_id\": 1, \"section_name\": \"Movies\", \"section_type\": "
                      "\"movie\",\n          \"plays\": 772, \"duration\": 1908245, ...},\n         {...}\n        ]\n"
                      "     }"),
      get_library_list);
  // Set on this route and on get_library_sections, and on no other in this list.
  list.sanitize_out = true;
  out.push_back(std::move(list));

  Route names =
      api_row("get_library_sections", Access::admin, Output::json, "get_library_names",
              api2::help_text("Get a list of library sections and ids on the media server.", {}, {},
                              "json:\n    [{\"section_id\": 1, \"section_name\": \"Movies\", \"section_type\": "
                              "\"movie\"},\n     {...}\n     ]"),
              get_library_sections);
  names.sanitize_out = true;
  out.push_back(std::move(names));

  Route refresh = row("refresh_libraries_list", Access::admin, Output::json, refresh_libraries_list);
  // This route changes stored data, so it takes POST only. The same flag is set on the other
  // routes here that edit, delete or restore something.
  refresh.post_only = true;
  out.push_back(std::move(refresh));

  out.push_back(row("library", Access::any_login, Output::page, library_page));
  out.push_back(row("edit_library_dialog", Access::admin, Output::page, edit_library_dialog));

  Route edit =
      api_row("edit_library", Access::admin, Output::page, "edit_library",
              api2::help_text("Update a library section on Kestrune.", {"section_id (str):      The id of the section"},
                              {"custom_thumb (str):     The URL for the custom library thumbnail",
                               "custom_art (str):       The URL for the custom library background art",
                               "keep_history (int):     0 or 1; a value not sent stays as it is"},
                              "string:\n    \"Successfully updated library.\""),
              edit_library);
  edit.post_only = true;
  out.push_back(std::move(edit));

  // These four fragments are open to any login, which is why their handlers check the session
  // against the section themselves. The JSON routes for the same figures are limited to
  // administrators and have no such check in their handlers.
  out.push_back(row("library_watch_time_stats", Access::any_login, Output::page, library_watch_time_stats));
  out.push_back(row("library_user_stats", Access::any_login, Output::page, library_user_stats));
  out.push_back(row("library_recently_watched", Access::any_login, Output::page, library_recently_watched));
  out.push_back(row("library_recently_added", Access::any_login, Output::page, library_recently_added));

  out.push_back(api_row(
      "get_library_media_info", Access::admin, Output::json, "get_library_media_info",
      api2::help_text("Get the data on the Kestrune media info tables.",
                      {"section_id (str):       The id of the section, OR",
                       "rating_key (str):       The grandparent or parent rating key"},
                      table_optional({"section_type (str):     \"movie\", \"show\", \"artist\", \"photo\"",
                                      "refresh (str):          \"true\" to refresh the media info table"}),
                      "json:\n    {\"draw\": 1,\n     \"last_refreshed\": 1678734670,\n     \"recordsTotal\": 82,\n"
                      "     \"recordsFiltered\": 82,\n     \"filtered_file_size\": 2616760056742,\n"
                      "     \"total_file_size\": 2616760056742,\n     \"data\":\n        [{\"rating_key\": \"1128\", "
                      "\"sort_title\": \"Amazing Movie\", \"file_size\": \"8000000000\", ...},\n         {...}\n"
                      "        ]\n     }"),
      get_library_media_info));

  out.push_back(api_row("get_collections_list", Access::any_login, Output::json, "get_collections_table",
                        api2::help_text("Get the data on the Kestrune collections tables.",
                                        {"section_id (str):       The id of the section"}, {},
                                        "json:\n    {\"draw\": 1,\n     \"recordsTotal\": 5,\n     \"data\":\n"
                                        "        [{\"ratingKey\": \"500\", \"title\": \"Trilogy\", ...},\n"
                                        "         {...}\n        ]\n     }"),
                        get_collections_list));

  out.push_back(api_row("get_playlists_list", Access::any_login, Output::json, "get_playlists_table",
                        api2::help_text("Get the data on the Kestrune playlists tables.",
                                        {"section_id (str):       The section id of the media server, OR",
                                         "user_id (str):          The user id of the media server user"},
                                        {},
                                        "json:\n    {\"draw\": 1,\n     \"recordsTotal\": 5,\n     \"data\":\n"
                                        "        [{\"ratingKey\": \"600\", \"title\": \"Favourites\", ...},\n"
                                        "         {...}\n        ]\n     }"),
                        get_playlists_list));

  Route sizes = row("get_media_info_file_sizes", Access::admin, Output::json, get_media_info_file_sizes);
  sizes.post_only = true;  // a long job against the media server: never from a plain link
  out.push_back(std::move(sizes));

  out.push_back(api_row(
      "get_library", Access::admin, Output::json, "get_library",
      api2::help_text("Get a library's details.", {"section_id (str):       The id of the section"},
                      {"include_last_accessed (bool):   True to include the last_accessed value for the library"},
                      "json:\n    {\"row_id\": 1, \"server_id\": \"ds48g4r354a8v9byrrtr697g3g79w\", \"section_id\": 1,"
                      "\n     \"section_name\": \"Movies\", \"section_type\": \"movie\", \"count\": 82, ...\n     }"),
      get_library));

  out.push_back(
      api_row("get_library_watch_time_stats", Access::admin, Output::json, "get_library_watch_time_stats",
              api2::help_text(
                  "Get a library's watch time statistics.", {"section_id (str):       The id of the section"},
                  {"grouping (int):         0 or 1", "query_days (str):       Comma separated days, e.g. \"1,7,30,0\""},
                  "json:\n    [{\"query_days\": 1, \"total_plays\": 0, \"total_time\": 0},\n     {...}\n     ]"),
              get_library_watch_time_stats));

  out.push_back(api_row(
      "get_library_user_stats", Access::admin, Output::json, "get_library_user_stats",
      api2::help_text("Get a library's user statistics.", {"section_id (str):       The id of the section"},
                      {"grouping (int):         0 or 1"},
                      "json:\n    [{\"friendly_name\": \"Jon Snow\", \"total_plays\": 170, \"total_time\": 349618,\n"
                      "      \"user_id\": 133788, \"user_thumb\": \"https://plex.tv/users/k10w42309cynaopq/avatar\",\n"
                      "      \"username\": \"LordCommanderSnow\"},\n     {...}\n     ]"),
      get_library_user_stats));

  Route purge =
      api_row("delete_all_library_history", Access::admin, Output::json, "delete_all_library_history",
              api2::help_text("Delete all Kestrune history for a specific library.",
                              {"server_id (str):        The media server identifier of the library section",
                               "section_id (str):       The id of the section"},
                              {"row_ids (str):          Comma separated row ids to delete, e.g. \"2,3,8\""},
                              "json:\n    {\"result\": \"success\", \"message\": \"Deleted library history.\"}"),
              [](const Call& call) -> Reply {
                // Passing true limits the call to purging: history goes, and the failure text
                // speaks of history too. Swapping this flag with the one in delete_library would
                // make this route remove the section itself.
                return delete_sections(call, true, "Deleted library history.", "Failed to delete library(s) history.");
              });
  purge.post_only = true;
  out.push_back(std::move(purge));

  Route remove =
      api_row("delete_library", Access::admin, Output::json, "delete_library",
              api2::help_text("Delete a library section from Kestrune. Also erases all history for the library.",
                              {"server_id (str):        The media server identifier of the library section",
                               "section_id (str):       The id of the section, OR",
                               "row_ids (str):          Comma separated row ids to delete, e.g. \"2,3,8\""},
                              {}, "json:\n    {\"result\": \"success\", \"message\": \"Deleted library.\"}"),
              [](const Call& call) -> Reply {
                // Passing false asks for the full deletion, the section together with its history,
                // as the help text above tells API users.
                return delete_sections(call, false, "Deleted library.", "Failed to delete library(s).");
              });
  remove.post_only = true;
  out.push_back(std::move(remove));

  Route restore = api_row(
      "undelete_library", Access::admin, Output::json, "undelete_library",
      api2::help_text(
          "Restore a deleted library section to Kestrune.",
          {"section_id (str):       The id of the section, OR", "section_name (str):     The name of the section"}, {},
          "json:\n    {\"result\": \"success\", \"message\": \"Restored library with section_id "
          "1.\"}"),
      undelete_library);
  restore.post_only = true;
  out.push_back(std::move(restore));

  Route cache = api_row("delete_media_info_cache", Access::admin, Output::json, "delete_media_info_cache",
                        api2::help_text("Delete the media info table cache for a specific library.",
                                        {"section_id (str):       The id of the section"}, {},
                                        "json:\n    {\"message\": \"Deleted media info table cache for library with "
                                        "id 1.\"}"),
                        delete_media_info_cache);
  cache.post_only = true;
  out.push_back(std::move(cache));

  Route duplicates = row("delete_duplicate_libraries", Access::admin, Output::json, delete_duplicate_libraries);
  duplicates.post_only = true;  // deletes other servers' sections: never from a plain link
  out.push_back(std::move(duplicates));
  return out;
}

}  // namespace vornix::web::routes
