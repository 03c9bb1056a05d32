/*
 * Drives ActivityHandler from scripted server answers and reads back what it did. The answers are
 * fixture XML, parsed, altered and registered on the fake server, where a later call scripts new
 * ones. A message is processed on the calling thread; its effects show up as queued events, live
 * rows and scheduler jobs. Those jobs run on the scheduler's own thread but fall due by the manual
 * clock, so a test moves time with advance, which also waits for the jobs to finish.
 */
#include "activity_handler_test.h"

#include <pugixml.hpp>

#include <chrono>
#include <sstream>
#include <thread>

#include "vornix/activity/activity_handler.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"

namespace vornix::test {

namespace {

std::string print(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

}  // namespace

void ActivityHandlerTest::SetUp() {
  ActivityTest::SetUp();
  use_media_server(server.port());
  CONFIG->set_setting("CACHE_DIR", tmp.file("cache"));
  // Comes after the settings, so that jobs find the fake server and the bed's cache folder from
  // the start.
  activity::start_activity_scheduler();
  list_sessions({Listed{}});
  // Items without markers unless a test gives some.
  serve_item(100, 7200000, {});
  serve_item(101, 7200000, {});
}

void ActivityHandlerTest::TearDown() {
  // Jobs still running must end before the settings go.
  if (const auto sched = activity::activity_sched()) sched->shutdown(true);
  activity::stop_activity_scheduler();
  ActivityTest::TearDown();
}

// Each session is a copy of the fixture's movie, so sessions differ only in the values set here
// and share the rest, such as the user. An empty vector gives a container of size 0, a server
// where nothing plays.
void ActivityHandlerTest::list_sessions(const std::vector<Listed>& sessions) {
  pugi::xml_document source;
  ASSERT_TRUE(source.load_string(fixture("pms.status_sessions.movie_direct.xml").c_str()));
  const pugi::xml_node video = source.child("MediaContainer").child("Video");
  pugi::xml_document doc;
  pugi::xml_node container = doc.append_child("MediaContainer");
  container.append_attribute("size") = std::to_string(sessions.size()).c_str();
  for (const Listed& s : sessions) {
    pugi::xml_node item = container.append_copy(video);
    const std::string rating_key = std::to_string(s.rating_key);
    // Assigning to an attribute that does not exist does nothing in pugixml, so the fixture must
    // already carry the attributes set through attribute().
    item.attribute("sessionKey") = std::to_string(s.session_key).c_str();
    item.attribute("ratingKey") = rating_key.c_str();
    item.attribute("key") = ("/library/metadata/" + rating_key).c_str();
    item.child("Player").attribute("platform") = s.platform.c_str();
    if (!s.transcode.empty())
      item.append_child("TranscodeSession").append_attribute("key") = ("/transcode/sessions/" + s.transcode).c_str();
  }
  server.on("GET", "/status/sessions", xml_response(print(doc)));
}

void ActivityHandlerTest::serve_item(int rating_key, std::int64_t duration, const std::vector<Marker>& markers) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(fixture("pms.metadata.100.xml").c_str()));
  pugi::xml_node video = doc.child("MediaContainer").child("Video");
  const std::string key = std::to_string(rating_key);
  video.attribute("ratingKey") = key.c_str();
  video.attribute("duration") = std::to_string(duration).c_str();
  // The duration stands on both the item and its Media element; both are set so that they agree
  // whichever one is read.
  video.child("Media").attribute("duration") = std::to_string(duration).c_str();
  // remove_child takes off one node at a time and answers false when none is left, so the
  // fixture's own markers are gone before the new ones are added.
  while (video.remove_child("Marker")) {
  }
  int id = 71;
  for (const Marker& m : markers) {
    pugi::xml_node node = video.append_child("Marker");
    node.append_attribute("id") = id++;
    node.append_attribute("type") = m.type.c_str();
    node.append_attribute("startTimeOffset") = std::to_string(m.start).c_str();
    node.append_attribute("endTimeOffset") = std::to_string(m.end).c_str();
    // Only credits markers carry the "final" attribute; the field is ignored for other types.
    if (m.type == "credits") node.append_attribute("final") = m.final ? "1" : "0";
  }
  // The answer is registered for requests that ask for markers with includeMarkers=1.
  server.on("GET", "/library/metadata/" + key, xml_response(print(doc)), {.query = {{"includeMarkers", "1"}}});
}

Json ActivityHandlerTest::message(const std::string& state, std::int64_t view_offset, const Json& extra) {
  Json entry = {{"sessionKey", "12"},
                {"clientIdentifier", "player-desktop-1"},
                {"guid", ""},
                {"ratingKey", "100"},
                {"url", ""},
                {"key", "/library/metadata/100"},
                {"viewOffset", view_offset},
                {"playQueueItemID", 1},
                {"state", state}};
  // Extra keys are merged last and win, one by one: overriding "ratingKey" with "101" leaves "key"
  // at "/library/metadata/100", so a test that changes the item should pass both.
  for (auto it = extra.begin(); it != extra.end(); ++it) entry[it.key()] = it.value();
  return entry;
}

// A new handler for each message: nothing carries over between messages in the handler itself,
// only in the database, the scheduler and other shared state.
void ActivityHandlerTest::send(const Json& entry, MonitorDatabase* db) { ActivityHandler(entry, db).process(); }

std::vector<std::string> ActivityHandlerTest::actions() {
  std::vector<std::string> names;
  for (Json& item : drain_queue()) {
    names.push_back(json::str(item, "notify_action"));
    // The name is read before the item is moved away. events grows over the whole test, while the
    // returned names cover this call only.
    events.push_back(std::move(item));
  }
  return names;
}

Json ActivityHandlerTest::live_rows() const { return rows("SELECT * FROM sessions ORDER BY id"); }

void ActivityHandlerTest::clear_live_rows() const { MonitorDatabase(db_path).action("DELETE FROM sessions"); }

// Measured on the program clock, so the value changes only when a test moves it. The cast cuts
// toward zero: 9.9 seconds give 9, and an overdue job gives zero or less. A missing scheduler or a
// job without a next run also answers nothing.
std::optional<std::int64_t> ActivityHandlerTest::due_in(const std::string& id) const {
  const auto sched = activity::activity_sched();
  const auto job = sched ? sched->get_job(id) : std::nullopt;
  if (!job || !job->next_run) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(*job->next_run - clock::wall_now()).count();
}

void ActivityHandlerTest::advance(std::chrono::seconds by) {
  manual_clock->advance(by);
  settle();
}

void ActivityHandlerTest::settle() const {
  const auto sched = activity::activity_sched();
  ASSERT_NE(sched, nullptr);
  // A job due exactly now still counts as pending. After advancing 10 s, a job set for 10 s ahead
  // has next_run equal to now, and settle must wait for it to run. A job without a next run also
  // counts as unsettled.
  const auto idle = [&] {
    for (const JobInfo& job : sched->get_jobs())
      if (job.running || !job.next_run || *job.next_run <= clock::wall_now()) return false;
    return true;
  };
  // Milliseconds on an idle machine; a busy one may hold the scheduler's
  // thread off for many seconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!idle() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(idle()) << "the activity scheduler did not settle";
}

}  // namespace vornix::test
