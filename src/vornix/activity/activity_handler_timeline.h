// The timeline handler: library items the media server has just created are
// collected for NOTIFY_RECENTLY_ADDED_DELAY seconds in the recently-added
// queue, then announced as "on_created" events, grouped by season or show
// (album or artist), and recorded in the table recently_added.
//
// The queue maps a rating key to a set of rating keys:
//   episode or track E of parent P and grandparent G: G gains P, P gains E,
//     E maps to {G} (the back link keeps an episode's set non-empty, so a
//     deletion notice for it does not drop it);
//   season or album S of parent G: G gains S;
//   movie, show or artist M: M keeps its set, or maps to an empty one.
// Each group has one job "rating_key-<top key>" on the activity scheduler;
// every new item of the group moves it to the full delay after that item.
//
// Thread safety: the handler runs on the websocket thread and the group jobs
// on the activity scheduler's workers. Each operation on the queue (one
// entry's additions, one deletion, a job taking its group out) is atomic
// with respect to the others. A job takes its whole group out of the queue
// when it starts, so an item arriving while it announces starts a group of
// its own with a job of its own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vornix/core/json.h"

namespace vornix::activity {

// The media server's identifier of its own library provider; entries of any
// other provider are ignored.
inline constexpr std::string_view LIBRARY_PROVIDER = "com.plexapp.plugins.library";

using KeySet = std::set<std::int64_t>;
using RecentlyAddedQueue = std::map<std::int64_t, KeySet>;

class TimelineHandler {
 public:
  // One entry of a "timeline" message.
  explicit TimelineHandler(const Json& timeline);

  // Queues a created item (and moves its group's job), notes a processed
  // one, or drops a deleted one that nothing else hangs on. Entries without
  // an item id, of another provider, or that match no rule change nothing.
  void process();

 private:
  void add_created();

  std::optional<std::int64_t> rating_key_;
  std::optional<std::int64_t> parent_rating_key_;
  std::optional<std::int64_t> grandparent_rating_key_;
  std::string identifier_;
  std::int64_t state_type_ = -1;
  std::optional<std::string> media_type_;
  std::int64_t section_id_ = 0;
  std::string title_;
  std::optional<std::string> metadata_state_;
  bool has_queue_size_ = false;
};

// "rating_key-<key>": the id of a group's job.
std::string recently_added_job_id(std::int64_t rating_key);

// A group's delayed job: takes the group of `rating_key` out of the queue and
// announces it (grouped as NOTIFY_GROUP_RECENTLY_ADDED_GRANDPARENT and
// NOTIFY_GROUP_RECENTLY_ADDED_PARENT say). Nothing when the key has left the
// queue. `title` is for the log.
void clear_recently_added_queue(std::int64_t rating_key, const std::string& title);

// Announces one item: fetches its metadata record fresh (logged and nothing
// more when it cannot), queues "on_created" (with `child_keys` when given; a
// single item already in recently_added is not announced again) and records
// the item and every child key in recently_added.
void on_created(std::int64_t rating_key, const std::optional<KeySet>& child_keys = std::nullopt);

// Removes `key` and, recursively, every key of its set from the queue,
// stopping at keys already removed (the back links make cycles); with a set,
// does so for each member. Answers the entries removed.
RecentlyAddedQueue del_keys(std::int64_t key);
RecentlyAddedQueue del_keys(const KeySet& keys);

// A copy of the queue as it stands.
RecentlyAddedQueue recently_added_queue();
// Empties the queue (jobs are left as they are).
void reset_recently_added_queue();

}  // namespace vornix::activity
