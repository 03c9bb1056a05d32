/*
 * Collects newly created library items into linked groups and announces each group once it has
 * been quiet for the configured delay. The constructor reduces an entry to typed fields, process()
 * picks the rule it matches, and add_created() links the item into the queue and rearms the job of
 * the group's top key. That job later detaches the whole group and calls on_created() for the
 * level at which it should be announced. The queue is shared by the websocket thread and the
 * scheduler's workers, so it is touched only under queue_mutex, which is released before any
 * scheduling, server or database call.
 */
#include "vornix/activity/activity_handler_timeline.h"

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "vornix/activity/activity_sched.h"
#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/pms/pmsconnect.h"

namespace vornix::activity {
namespace {

std::mutex queue_mutex;
RecentlyAddedQueue queue;

// A rating key of an entry: a positive whole number, or a text of digits.
std::optional<std::int64_t> key_of(const Json& value) {
  // Starting from 0 lets a value of any other kind fall into the same rejection as "0" or a
  // negative number.
  std::int64_t key = 0;
  if (value.is_number_integer())
    key = value.get<std::int64_t>();
  else if (value.is_string() && helpers::all_digits(value.get_ref<const std::string&>()))
    key = helpers::cast_to_int(value);
  if (key <= 0) return std::nullopt;
  return key;
}

// Moves the removed entries of `key` from the queue into `removed`; the
// caller holds queue_mutex.
void take_keys(std::int64_t key, RecentlyAddedQueue& removed) {
  // Walks with its own stack instead of recursion. For {10:{20}, 20:{30}, 30:{10}} and key 10 it
  // takes 10, then 20, then 30; the link from 30 back to 10 is not followed because 10 is already
  // in `removed`, so the walk ends.
  std::vector<std::int64_t> pending{key};
  while (!pending.empty()) {
    const std::int64_t next = pending.back();
    pending.pop_back();
    const auto it = queue.find(next);
    if (it == queue.end()) continue;  // not queued, or already taken on this walk
    // The set is moved out before the erase invalidates `it`; the loop below therefore reads the
    // children from the entry in `removed`.
    const auto& [entry, inserted] = removed.emplace(next, std::move(it->second));
    queue.erase(it);
    for (const std::int64_t child : entry->second)
      if (!removed.contains(child)) pending.push_back(child);
  }
}

// Puts the group's job at the full delay from now.
void schedule_group(std::int64_t key, const std::string& title) {
  // With a delay of 300, items at 0 and 200 seconds make the group due at 500. The job captures
  // key and title by value, since it runs after the handler that scheduled it may be gone.
  const auto delay = std::chrono::seconds(CONFIG->get_int("NOTIFY_RECENTLY_ADDED_DELAY"));
  const bool scheduled = add_activity_job(
      recently_added_job_id(key), [key, title] { clear_recently_added_queue(key, title); }, DelayTrigger{delay});
  if (!scheduled)
    logger::warn("Kestrune TimelineHandler :: Unable to schedule the recently added callback for rating_key {}.", key);
}

bool is_one_of(const std::optional<std::string>& value, std::initializer_list<std::string_view> names) {
  if (!value) return false;
  for (const auto name : names)
    if (*value == name) return true;
  return false;
}

}  // namespace

TimelineHandler::TimelineHandler(const Json& timeline) {
  if (json::has(timeline, "itemID")) rating_key_ = key_of(json::field(timeline, "itemID"));
  parent_rating_key_ = key_of(json::field(timeline, "parentItemID"));
  grandparent_rating_key_ = key_of(json::field(timeline, "rootItemID"));
  identifier_ = json::str(timeline, "identifier");
  // Read only when present: the default of -1 matches none of the states 0, 5 and 9 tested in
  // process(), so an entry without a state changes nothing.
  if (json::has(timeline, "state")) state_type_ = helpers::cast_to_int(json::field(timeline, "state"));
  if (json::has(timeline, "type")) {
    const auto type = helpers::cast_to_int(json::field(timeline, "type"));
    // A type missing from the table leaves media_type_ empty, which rules out the created and
    // processed rules; the deletion rule does not look at the type.
    if (const auto name = common::find_in(common::MEDIA_TYPE_VALUES, static_cast<int>(type)))
      media_type_ = std::string(*name);
  }
  section_id_ = helpers::cast_to_int(json::field(timeline, "sectionID"));
  title_ = json::str(timeline, "title", "Unknown");
  if (json::has(timeline, "metadataState")) metadata_state_ = json::str(timeline, "metadataState");
  has_queue_size_ = json::has(timeline, "queueSize");
}

void TimelineHandler::process() {
  if (!rating_key_ || identifier_ != LIBRARY_PROVIDER) return;
  const std::int64_t key = *rating_key_;

  if (media_type_ && section_id_ > 0 && state_type_ == 0 && metadata_state_ == "created") {
    add_created();
    return;
  }

  // This rule only logs. The group's job keeps its time, so finished metadata neither hastens nor
  // delays the announcement.
  if (is_one_of(media_type_, {"movie", "show", "artist"}) && section_id_ > 0 && state_type_ == 5 && !metadata_state_ &&
      !has_queue_size_) {
    bool queued = false;
    {
      std::lock_guard guard(queue_mutex);
      queued = queue.contains(key);
    }
    if (queued)
      logger::debug("Kestrune TimelineHandler :: Library item '{}' ({}) done processing metadata.", title_, key);
    return;
  }

  if (state_type_ == 9 && metadata_state_ == "deleted") {
    bool removed = false;
    {
      std::lock_guard guard(queue_mutex);
      const auto it = queue.find(key);
      // Only a movie, show or artist that has gained no children has an empty set. A show that
      // already holds a season stays queued with its job, so the season is still announced.
      if (it != queue.end() && it->second.empty()) {
        RecentlyAddedQueue taken;
        take_keys(key, taken);
        removed = true;
      }
    }
    if (removed) {
      logger::debug("Kestrune TimelineHandler :: Library item {} removed from recently added queue.", key);
      remove_activity_job(recently_added_job_id(key));
    }
  }
}

void TimelineHandler::add_created() {
  const std::int64_t key = *rating_key_;
  const std::string& type = *media_type_;

  if (type == "episode" || type == "track") {
    if (!parent_rating_key_ || !grandparent_rating_key_) {
      logger::debug("Kestrune TimelineHandler :: Library item '{}' ({}) has no parent or grandparent. Not queued.",
                    title_, key);
      return;
    }
    const std::int64_t parent = *parent_rating_key_;
    const std::int64_t grandparent = *grandparent_rating_key_;
    {
      std::lock_guard guard(queue_mutex);
      // Episode 30 of season 20 and show 10 gives {10:{20}, 20:{30}, 30:{10}}; episode 31 then
      // extends 20 to {30, 31}. All three writes share one lock, so a job starting meanwhile
      // cannot take a half-linked group.
      queue[grandparent].insert(parent);
      queue[parent].insert(key);
      queue[key] = KeySet{grandparent};
    }
    logger::debug("Kestrune TimelineHandler :: Library item '{}' ({}, grandparent {}) added to recently added queue.",
                  title_, key, grandparent);
    // Keyed by the top of the group, so episodes of different seasons share one job, as do seasons
    // queued by the branch below under the same show.
    schedule_group(grandparent, title_);
  } else if (type == "season" || type == "album") {
    if (!parent_rating_key_) {
      logger::debug("Kestrune TimelineHandler :: Library item '{}' ({}) has no parent. Not queued.", title_, key);
      return;
    }
    const std::int64_t parent = *parent_rating_key_;
    {
      std::lock_guard guard(queue_mutex);
      queue[parent].insert(key);
    }
    logger::debug("Kestrune TimelineHandler :: Library item '{}' ({} , parent {}) added to recently added queue.",
                  title_, key, parent);
    schedule_group(parent, title_);
  } else if (type == "movie" || type == "show" || type == "artist") {
    {
      std::lock_guard guard(queue_mutex);
      // Seasons or episodes may have been queued before their show; try_emplace keeps the set they
      // built, where an assignment would drop it.
      queue.try_emplace(key);
    }
    logger::debug("Kestrune TimelineHandler :: Library item '{}' ({}) added to recently added queue.", title_, key);
    schedule_group(key, title_);
  }
}

std::string recently_added_job_id(std::int64_t rating_key) { return "rating_key-" + std::to_string(rating_key); }

void clear_recently_added_queue(std::int64_t rating_key, const std::string& title) {
  logger::debug("Kestrune TimelineHandler :: Starting callback for library item '{}' ({}) after delay.", title,
                rating_key);
  // The whole group leaves the queue now: items that arrive while it is
  // announced start a group of their own.
  RecentlyAddedQueue group = del_keys(rating_key);
  const auto top = group.find(rating_key);
  // The key can be gone by now, for instance after reset_recently_added_queue(), which leaves jobs
  // in place.
  if (top == group.end()) return;
  const KeySet& children = top->second;

  // Show 10 with seasons {20, 21} becomes one event for 10. With a single season the show is not
  // announced, and the choice passes to the season level below.
  if (CONFIG->get_bool("NOTIFY_GROUP_RECENTLY_ADDED_GRANDPARENT") && children.size() > 1) {
    on_created(rating_key, children);
  } else if (!children.empty()) {
    const bool group_parent = CONFIG->get_bool("NOTIFY_GROUP_RECENTLY_ADDED_PARENT");
    for (const std::int64_t child : children) {
      const auto own = group.find(child);
      // A season queued without episodes has no entry of its own; the empty set leads to
      // announcing the season itself.
      const KeySet grandchildren = own == group.end() ? KeySet{} : own->second;
      // With parent grouping on, season 20 holding {30, 31} yields one event for 20, while a
      // season holding only 30 yields an event for episode 30. With grouping off, each episode
      // gets its own event.
      if (group_parent && grandchildren.size() > 1) {
        on_created(child, grandchildren);
      } else if (!grandchildren.empty()) {
        for (const std::int64_t grandchild : grandchildren) on_created(grandchild);
      } else {
        on_created(child);
      }
    }
  } else {
    on_created(rating_key);
  }
}

void on_created(std::int64_t rating_key, const std::optional<KeySet>& child_keys) {
  const std::string key = std::to_string(rating_key);
  MetadataQuery query;
  query.rating_key = key;
  const Json metadata = PmsConnect().get_metadata_details(query);
  if (!metadata.is_object() || metadata.empty()) {
    logger::error("Kestrune TimelineHandler :: Unable to retrieve metadata for rating_key {}", key);
    return;
  }
  logger::debug("Kestrune TimelineHandler :: Library item '{}' ({}) added to Plex.", json::str(metadata, "full_title"),
                key);

  bool notify = true;
  // Only single items are checked against the table. A group is announced even if its top key is
  // already recorded, because its children are what is new.
  if (!child_keys) {
    const Json recorded = get_recently_added_item(key);
    if (recorded.is_array() && !recorded.empty()) {
      logger::debug("Kestrune TimelineHandler :: Library item {} added already. Not notifying again.", key);
      notify = false;
    }
  }
  if (notify) {
    Json event = {{"timeline_data", metadata}, {"notify_action", "on_created"}};
    if (child_keys) event["child_keys"] = Json(*child_keys);
    NOTIFY_QUEUE.put(std::move(event));
  }

  // Recorded also when nothing was announced, so the row follows the item.
  (void)set_recently_added_item(key);
  if (child_keys)
    for (const std::int64_t child : *child_keys) (void)set_recently_added_item(std::to_string(child));
  logger::debug("Kestrune TimelineHandler :: Added {} items to the recently_added database table.",
                1 + (child_keys ? child_keys->size() : 0));
}

RecentlyAddedQueue del_keys(std::int64_t key) {
  RecentlyAddedQueue removed;
  std::lock_guard guard(queue_mutex);
  take_keys(key, removed);
  return removed;
}

RecentlyAddedQueue del_keys(const KeySet& keys) {
  RecentlyAddedQueue removed;
  std::lock_guard guard(queue_mutex);
  // One lock covers the whole set, so no other thread sees it partly removed. A key already taken
  // through an earlier member is no longer queued and is skipped.
  for (const std::int64_t key : keys) take_keys(key, removed);
  return removed;
}

RecentlyAddedQueue recently_added_queue() {
  std::lock_guard guard(queue_mutex);
  return queue;
}

void reset_recently_added_queue() {
  std::lock_guard guard(queue_mutex);
  queue.clear();
}

}  // namespace vornix::activity
