/*
 * Limits what a guest sees in history table rows by looking up the section, rating and labels
 * behind each row, adding them to a copy of the row and letting the session mask judge the copies.
 * Only values under keys a row already has are copied back, so the added fields never widen the
 * answer. The ids are gathered before any lookup, so a call costs at most two queries however many
 * rows it gets.
 */
#include "vornix/data/datafactory_scope.h"

#include <map>
#include <string>
#include <utility>

#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/data/registry_internal.h"
#include "vornix/data/session.h"

namespace vornix::datafactory_scope {

namespace {

using registry_internal::text_of;

// The values the filters read, by history id or session key.
struct ItemScope {
  std::map<std::string, Json> plays, live;
};

// A row with a non-null row_id counts as a history play even if it has a session_key too; a row
// with neither is left out of both queries. The maps are keyed by text_of, and mask_history_rows
// must look up with the same conversion.
ItemScope read_scope(const Json& rows) {
  Json ids = Json::array(), keys = Json::array();
  for (const auto& row : rows) {
    const Json& id = json::field(row, "row_id");
    if (!id.is_null())
      ids.push_back(id);
    else if (!json::field(row, "session_key").is_null())
      keys.push_back(json::field(row, "session_key"));
  }
  ItemScope scope;
  MonitorDatabase db;
  if (!ids.empty())
    for (const auto& r :
         db.select("SELECT h.id AS play_id, h.section_id AS section_id, m.content_rating AS content_rating, "
                   "m.labels AS labels FROM session_history h JOIN session_history_metadata m ON m.id = h.id "
                   "WHERE h.id IN (" +
                       registry_internal::placeholders(ids.size()) + ")",
                   ids)) {
      const std::string id = text_of(json::field(r, "play_id"));
      scope.plays[id] = r;
    }
  if (!keys.empty())
    for (const auto& r :
         db.select("SELECT session_key, section_id, raw_stream_info FROM sessions WHERE session_key IN (" +
                       registry_internal::placeholders(keys.size()) + ")",
                   keys)) {
      // The session record keeps the item's rating and labels.
      const Json record = json::parse_or_null(json::str(r, "raw_stream_info"));
      scope.live[text_of(json::field(r, "session_key"))] = {{"section_id", json::field(r, "section_id")},
                                                            {"content_rating", json::field(record, "content_rating")},
                                                            {"labels", json::field(record, "labels")}};
    }
  return scope;
}

}  // namespace

void mask_history_rows(Json& rows) {
  if (!session::get_session_user_id() || !rows.is_array() || rows.empty()) return;
  const ItemScope scope = read_scope(rows);
  // Each row with what the filters read added under their own names; a row
  // whose item cannot be found counts as outside every section.
  Json probes = Json::array();
  for (const auto& row : rows) {
    Json probe = row;
    const Json& id = json::field(row, "row_id");
    const auto& found = id.is_null() ? scope.live : scope.plays;
    const auto it = found.find(text_of(id.is_null() ? json::field(row, "session_key") : id));
    for (const char* key : {"section_id", "content_rating", "labels"})
      probe[key] = it == found.end() ? Json() : json::field(it->second, key);
    // A null section is removed instead of passed on, so the mask meets a row without that key,
    // whether the item was not found or was stored without a section.
    if (probe["section_id"].is_null()) probe.erase("section_id");
    probes.push_back(std::move(probe));
  }
  probes = session::mask_session_info(std::move(probes));
  // Rows and probes are paired by index, so the mask has to return as many entries as it got, in
  // the same order.
  for (std::size_t i = 0; i < rows.size(); ++i)
    for (auto& [key, value] : rows[i].items()) value = probes[i][key];
}

}  // namespace vornix::datafactory_scope
