// The two builders of notification parameters: one map per event, read by
// every text, condition and agent of the notifiers the event reaches.
//
// A media event's map holds the stream's (or library item's) values, the
// chosen media, part and streams, the outside lookups and the hosted poster,
// with the named parameters laid over them last; a name it lacks reads as an
// empty text. A server event's map holds exactly its 52 named parameters.
//
// Values keep their kind: counts, durations and flags computed here are
// integers, dates are date values (instants in the local zone, calendar
// dates as written, durations counted from the epoch in UTC), and values
// copied from the stream, the item or the media server stay as they came.
// A stored value that cannot be read (a date text, a raw_stream_info that is
// not JSON) is left empty with a warning; the rest of the map is built.
//
// Thread safety: any notification worker may build at once; each build
// makes its own media server client and database gateway. The maps are
// immutable.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/notify/notify_params.h"

namespace vornix::notification_handler {

// `stream_data` with the session record of its `raw_stream_info` (a live
// session row's copy) laid over it, all keys but id, session_key, stopped and
// view_offset, and raw_stream_info itself taken out. A record without it
// comes back unchanged; one that is not a JSON object leaves raw_stream_info
// empty, with a warning naming the rating key.
Json overlay_raw_stream_info(const Json& stream_data);

// The parameters of a stream event (`session`: its stream_data) or a
// library-item event (`timeline`: its timeline_data). Of `kwargs` it reads
// `child_keys` (rating keys of grouped children) and `marker`. Reads the
// item's children and the live sessions; database errors of the session
// read reach the caller.
NotifyParameters build_media_notify_params(const std::string& notify_action, const Json& session, const Json& timeline,
                                           bool manual_trigger = false, const Json& kwargs = Json::object());

// The 52 parameters of a server event or a manual send. Of `kwargs` it reads
// remote_access_info, pms_download_info, vornix_download_info,
// vornix_update_commit and vornix_update_behind; missing ones read as empty
// texts. Asks the media server for its update channel.
NotifyParameters build_server_notify_params(const std::string& notify_action, const Json& kwargs = Json::object());

// (plain, two-digit) writing of grouped numbers: sorted, runs of consecutive
// values as "first-last", joined by ","; {1, 2, 3, 5} is ("1-3,5",
// "01-03,05"), an empty list ("0", "00").
std::pair<std::string, std::string> format_group_index(std::vector<std::int64_t> numbers);

}  // namespace vornix::notification_handler
