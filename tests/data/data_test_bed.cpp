#include "data_test_bed.h"

#include <filesystem>
#include <sstream>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

namespace vornix::test {

namespace {

Json optional_value(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(); }

std::string log_file(const TempDir& tmp) { return tmp.file("logs") + "/" + logger::FILENAME; }

}  // namespace

void DataTestBed::SetUp() {
  DATA_DIR = tmp.str();
  db_path = tmp.file(database::FILENAME);
  DB_FILE = db_path;
  CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
  std::filesystem::create_directories(tmp.file("logs"));
  ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
  manual_clock = std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(kNow)));
  clock::set_clock(manual_clock);
  saved_zone_ = helpers::time_zone_name();
  use_time_zone("UTC");
  database::dbcheck(db_path);
}

void DataTestBed::TearDown() {
  helpers::set_time_zone(saved_zone_);
  clock::reset_clock();
  logger::initLogger(true, "", false);
  CONFIG.reset();
  DB_FILE.clear();
  DATA_DIR.clear();
}

void DataTestBed::use_time_zone(std::string_view name) { ASSERT_TRUE(helpers::set_time_zone(name)) << name; }

std::int64_t DataTestBed::add_play(const Play& play) {
  const std::int64_t started = play.started.value_or(clock::timestamp() - 3600);
  const std::int64_t stopped = play.stopped.value_or(started + 3000);
  MonitorDatabase db(db_path);
  db.action(
      "INSERT INTO session_history (started, stopped, rating_key, parent_rating_key, grandparent_rating_key, "
      "user_id, user, ip_address, paused_counter, player, product, platform, machine_id, media_type, section_id, "
      "view_offset) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      Json::array({started, stopped, play.rating_key, optional_value(play.parent_rating_key),
                   optional_value(play.grandparent_rating_key), play.user_id, play.user, play.ip_address,
                   play.paused_counter, play.player, play.product, play.platform, play.machine_id, play.media_type,
                   play.section_id, play.view_offset}));
  const std::int64_t id = db.last_insert_id();
  db.action("UPDATE session_history SET reference_id = ? WHERE id = ?",
            Json::array({play.reference_id.value_or(id), id}));
  db.action("INSERT INTO session_history_media_info (id, rating_key, transcode_decision, duration) VALUES (?, ?, ?, ?)",
            Json::array({id, play.rating_key, play.transcode_decision, play.duration}));
  std::string full_title = play.title;
  if (play.media_type == "episode" || play.media_type == "track")
    full_title = play.grandparent_title + " - " + play.title;
  db.action(
      "INSERT INTO session_history_metadata (id, rating_key, parent_rating_key, grandparent_rating_key, title, "
      "parent_title, grandparent_title, full_title, media_type, duration, guid, live, marker_credits_first, "
      "marker_credits_final) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      Json::array({id, play.rating_key, optional_value(play.parent_rating_key),
                   optional_value(play.grandparent_rating_key), play.title, play.parent_title, play.grandparent_title,
                   full_title, play.media_type, play.duration, play.guid, play.live ? 1 : 0,
                   optional_value(play.marker_credits_first), optional_value(play.marker_credits_final)}));
  return id;
}

std::int64_t DataTestBed::add_session(const LiveSession& session) {
  MonitorDatabase db(db_path);
  db.action(
      "INSERT INTO sessions (session_key, rating_key, parent_rating_key, grandparent_rating_key, section_id, "
      "media_type, started, paused_counter, state, user_id, user, title, full_title, view_offset, duration, live, "
      "platform, player, machine_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      Json::array({session.session_key, session.rating_key, optional_value(session.parent_rating_key),
                   optional_value(session.grandparent_rating_key), session.section_id, session.media_type,
                   session.started.value_or(clock::timestamp() - 600), session.paused_counter, session.state,
                   session.user_id, session.user, session.title, session.title, session.view_offset, session.duration,
                   session.live ? 1 : 0, session.platform, session.player, session.machine_id}));
  return db.last_insert_id();
}

std::string DataTestBed::log_text() const { return read_file(log_file(tmp)); }

bool DataTestBed::logged(std::string_view level, std::string_view message) const {
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);)
    if (line.find(level) != std::string::npos && line.ends_with(message)) return true;
  return false;
}

}  // namespace vornix::test
