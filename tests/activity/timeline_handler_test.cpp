// The timeline handler: new items queued in their groups, the group jobs on
// the activity scheduler, and the announcements against the fixture library
// of the fake media server (show 200, seasons 201 and 204, episodes 202 and
// 203, films 100 and 101).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "activity_test.h"
#include "fakes/plex_fakes.h"
#include "vornix/activity/activity_handler_timeline.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/services.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/state.h"

namespace vornix::test {
namespace {

using activity::KeySet;
using activity::RecentlyAddedQueue;
using std::chrono::seconds;

// Values for the "type" field of an entry. The handler queues the first four, while a clip is
// ignored.
constexpr int kMovie = 1, kShow = 2, kSeason = 3, kEpisode = 4, kClip = 12;

// A "created" timeline entry of the library provider.
Json created(int item, int type, std::optional<int> parent = std::nullopt, std::optional<int> root = std::nullopt) {
  // The defaults describe an entry the handler accepts for a film or show, so a test can change
  // one field and know that this field caused the outcome. Ids are sent as text, the type as a
  // number.
  Json entry = {{"identifier", "com.plexapp.plugins.library"},
                {"sectionID", "2"},
                {"itemID", std::to_string(item)},
                {"type", type},
                {"title", "Item " + std::to_string(item)},
                {"state", 0},
                {"metadataState", "created"},
                {"mediaState", "analyzing"},
                {"queueSize", 3}};
  // Absent parents are left out of the entry, not sent as null. For an episode the parent is the
  // season and the root is the show; for a season the parent is the show.
  if (parent) entry["parentItemID"] = std::to_string(*parent);
  if (root) entry["rootItemID"] = std::to_string(*root);
  return entry;
}

// Carries no parent ids, so whatever the handler needs to know about the item's group has to come
// from the queue itself.
Json deleted(int item, int type) {
  return {{"identifier", "com.plexapp.plugins.library"},
          {"sectionID", "2"},
          {"itemID", std::to_string(item)},
          {"type", type},
          {"state", 9},
          {"metadataState", "deleted"}};
}

// Works on a copy of the entry. A null among the changes removes the field, so this helper can
// express "missing" but not "present and null".
Json with(Json entry, const Json& changes) {
  for (auto it = changes.begin(); it != changes.end(); ++it) {
    if (it.value().is_null())
      entry.erase(it.key());
    else
      entry[it.key()] = it.value();
  }
  return entry;
}

// Each entry gets a handler of its own. What connects one entry to the next is the shared queue
// and the scheduler's jobs.
void handle(const Json& entry) { activity::TimelineHandler(entry).process(); }

// One announcement: the item's key and the child keys sent with it.
struct Notice {
  std::string rating_key;
  Json child_keys;  // null when not grouped
  bool operator==(const Notice&) const = default;
};

// Lets GoogleTest print a readable notice when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Notice& n) {
  return out << n.rating_key << (n.child_keys.is_null() ? "" : " " + n.child_keys.dump());
}

std::vector<Notice> notices_of(const std::vector<Json>& events) {
  std::vector<Notice> notices;
  for (const auto& e : events) {
    // EXPECT is needed here because the ASSERT macros return without a value and so do not compile
    // in a function that returns one.
    EXPECT_EQ(e["notify_action"], "on_created");
    notices.push_back(
        {json::str(e["timeline_data"], "rating_key"), json::has(e, "child_keys") ? e["child_keys"] : Json()});
  }
  return notices;
}

// Gives each test an empty queue, a running scheduler and a fake media server. Group jobs come due
// by the manual clock but run beside the test, so a test advances the clock and then waits with
// events_of_job before it looks at results.
class TimelineHandlerTest : public ActivityTest {
 protected:
  void SetUp() override {
    ActivityTest::SetUp();
    use_media_server(server.port());
    activity::reset_recently_added_queue();
    activity::start_activity_scheduler();
    // Stands in for storing an item as recently added: it notes the key and reports success, so
    // tests can check which keys were stored and in what order.
    activity::hooks().set_recently_added_item = [this](const std::string& key) {
      recorded.push_back(key);
      return true;
    };
  }
  void TearDown() override {
    // The scheduler goes first, in reverse of SetUp, because its group jobs work on the queue that
    // is reset next.
    activity::stop_activity_scheduler();
    activity::reset_recently_added_queue();
    ActivityTest::TearDown();
  }

  // Seconds from now to the group job's run; nothing when there is no job.
  std::optional<std::int64_t> job_due(int key) const {
    const auto job = activity::activity_sched()->get_job(activity::recently_added_job_id(key));
    // A job that exists but has no next run counts as not due, just like a missing one.
    if (!job || !job->next_run) return std::nullopt;
    return std::chrono::duration_cast<seconds>(*job->next_run - clock::current().wall_now()).count();
  }

  // Waits (bounded) until the due run of the group job of `key` has ended
  // (the job is gone, or waits for a later run), and takes the events queued
  // meanwhile.
  std::vector<Json> events_of_job(int key) {
    const std::string id = activity::recently_added_job_id(key);
    // A job that is due but has not started yet still has a next run that is not in the future, so
    // it does not pass for ended. The check for a later run is needed when an item arriving during
    // the run has scheduled the group again.
    const auto ended = [&] {
      const auto job = activity::activity_sched()->get_job(id);
      return !job || (!job->running && job->next_run && *job->next_run > clock::current().wall_now());
    };
    // At most 2000 waits of 5 ms, about ten seconds of real time. The manual clock does not move
    // meanwhile, so waiting cannot make further jobs due.
    for (int i = 0; i < 2000 && !ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(ended()) << id << " did not end";
    // Takes the whole queue, not just this job's events, so a test should have one job due at a
    // time.
    return drain_queue();
  }

  FakeMediaServer server;
  // Filled by the hook while a job runs; read it only after events_of_job has returned.
  std::vector<std::string> recorded;
};

TEST_F(TimelineHandlerTest, EntriesThatAreNoNewLibraryItemChangeNothing) {
  struct Case {
    const char* name;
    Json entry;
  };
  // Nearly all cases take a valid entry and spoil one thing. A parent id of "0" counts as missing,
  // and a season needs its show just as an episode needs both its season and its show.
  const Case cases[] = {
      {"another provider", with(created(100, kMovie), {{"identifier", "com.plexapp.plugins.other"}})},
      {"no provider", with(created(100, kMovie), {{"identifier", nullptr}})},
      {"no item id", with(created(100, kMovie), {{"itemID", nullptr}})},
      {"item id not a number", with(created(100, kMovie), {{"itemID", "12a"}})},
      {"section 0", with(created(100, kMovie), {{"sectionID", "0"}})},
      {"no section", with(created(100, kMovie), {{"sectionID", nullptr}})},
      {"unknown type", created(100, 99)},
      {"no type", with(created(100, kMovie), {{"type", nullptr}})},
      {"a clip", created(700, kClip)},
      {"not the created state", with(created(100, kMovie), {{"state", 5}})},
      {"metadata not created", with(created(100, kMovie), {{"metadataState", "loading"}})},
      {"episode without parent", created(202, kEpisode, std::nullopt, 200)},
      {"episode without root", created(202, kEpisode, 201, std::nullopt)},
      {"episode with parent 0", with(created(202, kEpisode, 201, 200), {{"parentItemID", "0"}})},
      {"season without parent", created(204, kSeason)},
      {"deleted while not queued", deleted(100, kMovie)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handle(c.entry);
    // Nothing is reset between cases, so an entry wrongly queued by one would be caught here at
    // once, as would a job without a queue entry.
    EXPECT_TRUE(activity::recently_added_queue().empty());
    EXPECT_EQ(activity::activity_sched()->job_count(), 0u);
  }
  EXPECT_TRUE(logged("DEBUG",
                     "Kestrune TimelineHandler :: Library item 'Item 202' (202) has no parent or grandparent. Not "
                     "queued."));
}

TEST_F(TimelineHandlerTest, NewItemsAreQueuedInTheShapesOfTheirGroups) {
  // An episode makes three entries: show 200 holds season 201, season 201 holds episode 202, and
  // 202 points back to show 200.
  handle(created(202, kEpisode, 201, 200));
  // A season only joins its show's set. It gets no entry of its own until an episode is filed
  // under it.
  handle(created(204, kSeason, 200));
  handle(created(100, kMovie));
  handle(created(100, kMovie));  // a second notice keeps the entry
  handle(created(200, kShow));   // the show itself keeps what its group holds
  EXPECT_EQ(activity::recently_added_queue(), (RecentlyAddedQueue{
                                                  {100, {}},
                                                  {200, {201, 204}},
                                                  {201, {202}},
                                                  {202, {200}},
                                              }));
  // One job exists per group and is named after its top key, the show or the film. Season 201
  // therefore has none, although it has a queue entry.
  EXPECT_EQ(job_due(200), 300);
  EXPECT_EQ(job_due(100), 300);
  EXPECT_EQ(job_due(201), std::nullopt);
  EXPECT_TRUE(logged("DEBUG",
                     "Kestrune TimelineHandler :: Library item 'Item 202' (202, grandparent 200) added to recently "
                     "added queue."));
  EXPECT_TRUE(logged("DEBUG",
                     "Kestrune TimelineHandler :: Library item 'Item 204' (204 , parent 200) added to recently added "
                     "queue."));
}

// A show is announced as a whole when several seasons are new, a season when several of its
// episodes are new, and otherwise the single item. Each level can be switched off, and the
// announcement then moves down to the next one.
TEST_F(TimelineHandlerTest, EachGroupIsAnnouncedOnceItsDelayHasPassed) {
  struct Case {
    const char* name;
    std::vector<Json> entries;
    // The key whose job announces the group: the show for seasons and episodes, the film itself
    // otherwise.
    int top;
    int group_grandparent = 1;
    int group_parent = 1;
    bool already_recorded = false;  // recently_added holds every key already
    std::vector<Notice> notices;
    // Keys expected at the storing hook, in order. A grouped announcement stores the group's key
    // first and then its children, so two seasons give 200, 201, 204 but none of the episodes.
    std::vector<std::string> recorded;
  };
  // Two episodes of season 201 leave the show with one season, so the show is not announced; the
  // season holds 202 and 203 and is announced with both. An earlier record silences a single film,
  // which is stored again all the same, but does not silence a grouped season.
  const Case cases[] = {
      {"one new episode", {created(202, kEpisode, 201, 200)}, 200, 1, 1, false, {{"202", nullptr}}, {"202"}},
      {"two episodes of a season",
       {created(202, kEpisode, 201, 200), created(203, kEpisode, 201, 200)},
       200,
       1,
       1,
       false,
       {{"201", Json::array({202, 203})}},
       {"201", "202", "203"}},
      {"two episodes, parent grouping off",
       {created(202, kEpisode, 201, 200), created(203, kEpisode, 201, 200)},
       200,
       1,
       0,
       false,
       {{"202", nullptr}, {"203", nullptr}},
       {"202", "203"}},
      {"episodes of two seasons",
       {created(202, kEpisode, 201, 200), created(205, kEpisode, 204, 200)},
       200,
       1,
       1,
       false,
       {{"200", Json::array({201, 204})}},
       {"200", "201", "204"}},
      // 205 is not in the library: its notice is dropped, its entries go
      // with the group.
      {"two seasons, grandparent grouping off",
       {created(202, kEpisode, 201, 200), created(205, kEpisode, 204, 200)},
       200,
       0,
       1,
       false,
       {{"202", nullptr}},
       {"202"}},
      {"a season without episodes", {created(204, kSeason, 200)}, 200, 1, 1, false, {{"204", nullptr}}, {"204"}},
      {"a film", {created(100, kMovie)}, 100, 1, 1, false, {{"100", nullptr}}, {"100"}},
      {"a film recorded before", {created(100, kMovie)}, 100, 1, 1, true, {}, {"100"}},
      {"a grouped season recorded before",
       {created(202, kEpisode, 201, 200), created(203, kEpisode, 201, 200)},
       200,
       1,
       1,
       true,
       {{"201", Json::array({202, 203})}},
       {"201", "202", "203"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded.clear();
    // Both settings are written in each turn, since the configuration keeps the previous case's
    // values.
    CONFIG->set_setting("NOTIFY_GROUP_RECENTLY_ADDED_GRANDPARENT", c.group_grandparent);
    CONFIG->set_setting("NOTIFY_GROUP_RECENTLY_ADDED_PARENT", c.group_parent);
    // The hook stays installed beyond this loop turn, so it captures its own copy of the flag.
    const bool already = c.already_recorded;
    activity::hooks().get_recently_added_item = [already](const std::string& key) {
      return already ? Json::array({{{"rating_key", key}}}) : Json::array();
    };
    for (const auto& entry : c.entries) handle(entry);
    ASSERT_EQ(job_due(c.top), 300);

    // The job runs on the activity scheduler once the delay is over.
    manual_clock->advance(seconds(300));
    // This has to come before the checks of the queue and the stored keys, because it waits for
    // the job that changes them.
    EXPECT_EQ(notices_of(events_of_job(c.top)), c.notices);
    EXPECT_TRUE(activity::recently_added_queue().empty());
    EXPECT_EQ(recorded, c.recorded);
  }
  // Item 205 has no metadata on the server: the failure is logged, no event is queued, and the
  // case still ends with an empty queue.
  EXPECT_TRUE(logged("ERROR", "Kestrune TimelineHandler :: Unable to retrieve metadata for rating_key 205"));
  EXPECT_TRUE(logged("DEBUG", "Kestrune TimelineHandler :: Library item 100 added already. Not notifying again."));
}

// A new item restarts the group's delay instead of adding a second job. The first episode alone
// would be announced at 300 s; the second arrives at 200 s and moves the run to 500 s, where one
// notice covers both.
TEST_F(TimelineHandlerTest, EachNewItemOfAGroupMovesItsAnnouncement) {
  handle(created(202, kEpisode, 201, 200));
  manual_clock->advance(seconds(200));
  handle(created(203, kEpisode, 201, 200));
  EXPECT_EQ(job_due(200), 300);  // 500 s after the first episode
  manual_clock->advance(seconds(300));
  EXPECT_EQ(notices_of(events_of_job(200)), (std::vector<Notice>{{"201", Json::array({202, 203})}}));
}

TEST_F(TimelineHandlerTest, DeletedItemsLeaveTheQueueOnlyWhenNothingHangsOnThem) {
  handle(created(100, kMovie));
  handle(created(202, kEpisode, 201, 200));

  // The film's set is empty, so its entry and its job both go. Nothing of the show's group may be
  // touched by this.
  handle(deleted(100, kMovie));
  handle(deleted(202, kEpisode));  // its set holds the show: it stays
  EXPECT_EQ(activity::recently_added_queue(), (RecentlyAddedQueue{{200, {201}}, {201, {202}}, {202, {200}}}));
  EXPECT_EQ(job_due(100), std::nullopt);
  EXPECT_EQ(job_due(200), 300);
  EXPECT_TRUE(logged("DEBUG", "Kestrune TimelineHandler :: Library item 100 removed from recently added queue."));

  // A processed notice for a queued item only logs.
  handle(created(101, kMovie));
  Json processed = with(created(101, kMovie), {{"state", 5}, {"metadataState", nullptr}, {"queueSize", nullptr}});
  handle(processed);
  EXPECT_TRUE(logged("DEBUG", "Kestrune TimelineHandler :: Library item 'Item 101' (101) done processing metadata."));
  // The entry is still there with its empty set, so being processed neither removes an item nor
  // announces it early.
  EXPECT_EQ(activity::recently_added_queue().at(101), KeySet{});

  // Film 100 was taken out above. Running its group's announcement now must find nothing and queue
  // no event.
  activity::clear_recently_added_queue(100, "Item 100");
  EXPECT_TRUE(drain_queue().empty());
}

// Episodes point back to their show, so following the queue's sets leads in circles. del_keys must
// visit each key once, remove what it reaches and return the removed entries. The clock stands
// still here, so no group job takes entries away.
TEST_F(TimelineHandlerTest, KeyCyclesAreRemovedAndEnd) {
  struct Case {
    const char* name;
    std::vector<Json> entries;
    int key;
    RecentlyAddedQueue removed;
  };
  // In the third case, item 10 first gives 12 the set {11}, 11 the set {10} and 10 the set {12}.
  // Item 11 then adds 10 to 12's set and 11 to 10's set, and its own entry is replaced by {12}.
  const Case cases[] = {
      {"an episode's back link", {created(202, kEpisode, 201, 200)}, 200, {{200, {201}}, {201, {202}}, {202, {200}}}},
      {"an episode filed under its root twice",
       {created(202, kEpisode, 200, 200)},
       200,
       {{200, {200, 202}}, {202, {200}}}},
      {"two episodes naming each other",
       {created(10, kEpisode, 11, 12), created(11, kEpisode, 10, 12)},
       10,
       {{10, {11, 12}}, {11, {12}}, {12, {10, 11}}}},
      {"started from the middle", {created(202, kEpisode, 201, 200)}, 202, {{200, {201}}, {201, {202}}, {202, {200}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activity::reset_recently_added_queue();
    for (const auto& entry : c.entries) handle(entry);
    // Where the walk starts makes no difference within a cycle: from 202 it reaches 200, then 201,
    // and removes the same three entries as from 200.
    EXPECT_EQ(activity::del_keys(c.key), c.removed);
    EXPECT_TRUE(activity::recently_added_queue().empty());
  }

  // A set of keys: each member and what hangs on it.
  handle(created(100, kMovie));
  handle(created(101, kMovie));
  handle(created(202, kEpisode, 201, 200));
  // Naming only season 201 still removes the show: 201 leads to 202, and 202 leads back to 200.
  // Film 101 is linked to none of these keys and stays.
  EXPECT_EQ(activity::del_keys(KeySet{100, 201}),
            (RecentlyAddedQueue{{100, {}}, {200, {201}}, {201, {202}}, {202, {200}}}));
  EXPECT_EQ(activity::recently_added_queue(), (RecentlyAddedQueue{{101, {}}}));
}

TEST_F(TimelineHandlerTest, AnItemArrivingDuringAnAnnouncementGetsItsOwnDelay) {
  // While the show's job announces episode 202 (its metadata request), the
  // next episode of the same season comes in.
  server.on("GET", "/library/metadata/202",
            [](const RecordedRequest&) {
              // Runs before the job has its response, so the new episode is queued in the middle
              // of the announcement. A lock held across the metadata request and also needed by
              // process() would block both sides.
              handle(created(203, kEpisode, 201, 200));
              return xml_response(fixture("pms.metadata.202.xml"));
            },
            {.query = {{"includeMarkers", "1"}}});
  handle(created(202, kEpisode, 201, 200));
  manual_clock->advance(seconds(300));
  EXPECT_EQ(notices_of(events_of_job(200)), (std::vector<Notice>{{"202", nullptr}}));
  // Episode 202 is gone and 203 is complete with its season and show. The job must therefore take
  // its group out of the queue before it asks for metadata; clearing the group afterwards would
  // lose 203.
  EXPECT_EQ(activity::recently_added_queue(), (RecentlyAddedQueue{{200, {201}}, {201, {203}}, {203, {200}}}));
  // The job is waiting again under the same id, with a full delay counted from the arrival of 203.
  EXPECT_EQ(job_due(200), 300);

  manual_clock->advance(seconds(300));
  EXPECT_EQ(notices_of(events_of_job(200)), (std::vector<Notice>{{"203", nullptr}}));
  EXPECT_TRUE(activity::recently_added_queue().empty());
}

}  // namespace
}  // namespace vornix::test
