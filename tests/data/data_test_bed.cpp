/*
 * Sets up the process-wide state that data layer tests run on and writes the rows they read. SetUp
 * moves the data folder, database, configuration and log into a temporary folder and fixes the
 * clock and time zone; TearDown undoes this. The row factories open the database at db_path on
 * each call, so they work only after SetUp. The guest world is built from those factories, and the
 * guest check runs an operation as the guest, then searches its answer for the texts and ids that
 * world planted. The planted rows and the lists of hidden values must therefore change together.
 */
#include "data_test_bed.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

namespace vornix::test {

namespace {

// An unset optional becomes JSON null rather than 0, so a test can tell "no parent" from a parent
// with key 0.
Json optional_value(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(); }

// Has to name the same folder that SetUp gives the logger, or log_text and logged would look at
// the wrong file.
std::string log_file(const TempDir& tmp) { return tmp.file("logs") + "/" + logger::FILENAME; }

}  // namespace

void DataTestBed::SetUp() {
  DATA_DIR = tmp.str();
  db_path = tmp.file(database::FILENAME);
  DB_FILE = db_path;
  CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
  // The folder is made before the logger is started with it.
  std::filesystem::create_directories(tmp.file("logs"));
  ASSERT_TRUE(logger::initLogger(false, tmp.file("logs"), true));
  manual_clock = std::make_shared<clock::ManualClock>(clock::WallTime(std::chrono::seconds(kNow)));
  clock::set_clock(manual_clock);
  // The zone is remembered before it is changed to UTC, since TearDown restores whatever is saved
  // here.
  saved_zone_ = helpers::time_zone_name();
  use_time_zone("UTC");
  // Runs last, so the schema check already works with the bed's configuration, log, clock and
  // zone.
  database::dbcheck(db_path);
}

// tmp is a member and outlives this call, so the logger is set up again without its folder while
// that folder still exists. CONFIG is null afterwards; a derived TearDown that needs it must do
// its work before calling this one.
void DataTestBed::TearDown() {
  helpers::set_time_zone(saved_zone_);
  clock::reset_clock();
  logger::initLogger(true, "", false);
  CONFIG.reset();
  DB_FILE.clear();
  DATA_DIR.clear();
}

// A failed assertion here ends just this helper; the calling test records the failure but goes on.
void DataTestBed::use_time_zone(std::string_view name) { ASSERT_TRUE(helpers::set_time_zone(name)) << name; }

std::int64_t DataTestBed::add_play(const Play& play) {
  // With the clock at kNow the defaults give started 1699996400 and stopped 1699999400. When only
  // started is given, stopped still follows it by 3000 seconds.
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
  // Read straight after the first insert, because the inserts below would change the connection's
  // last id. The media info and metadata rows take this same id, which is what ties the three rows
  // together.
  const std::int64_t id = db.last_insert_id();
  // A play that starts its own group refers to its own id, which is not known until the row
  // exists, hence a separate update.
  db.action("UPDATE session_history SET reference_id = ? WHERE id = ?",
            Json::array({play.reference_id.value_or(id), id}));
  db.action("INSERT INTO session_history_media_info (id, rating_key, transcode_decision, duration) VALUES (?, ?, ?, ?)",
            Json::array({id, play.rating_key, play.transcode_decision, play.duration}));
  // Episodes and tracks get the show or artist in front, such as "Hidden Show - Hidden Episode
  // Title"; other types keep the bare title. parent_title plays no part.
  std::string full_title = play.title;
  if (play.media_type == "episode" || play.media_type == "track")
    full_title = play.grandparent_title + " - " + play.title;
  db.action(
      "INSERT INTO session_history_metadata (id, rating_key, parent_rating_key, grandparent_rating_key, title, "
      "parent_title, grandparent_title, full_title, media_type, duration, guid, live, marker_credits_first, "
      "marker_credits_final, content_rating, labels) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      Json::array({id, play.rating_key, optional_value(play.parent_rating_key),
                   optional_value(play.grandparent_rating_key), play.title, play.parent_title, play.grandparent_title,
                   full_title, play.media_type, play.duration, play.guid, play.live ? 1 : 0,
                   optional_value(play.marker_credits_first), optional_value(play.marker_credits_final),
                   play.content_rating, play.labels}));
  return id;
}

std::int64_t DataTestBed::add_session(const LiveSession& session) {
  MonitorDatabase db(db_path);
  // The values follow the column list by position, so both must be changed together. The title
  // fills both title and full_title, without the prefix add_play gives episodes. Content rating
  // and labels have no column here and go as JSON text into raw_stream_info, with labels as an
  // array where a play keeps one joined string.
  db.action(
      "INSERT INTO sessions (session_key, rating_key, parent_rating_key, grandparent_rating_key, section_id, "
      "media_type, started, paused_counter, state, user_id, user, title, full_title, view_offset, duration, live, "
      "platform, player, machine_id, ip_address, guid, raw_stream_info) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      Json::array({session.session_key,
                   session.rating_key,
                   optional_value(session.parent_rating_key),
                   optional_value(session.grandparent_rating_key),
                   session.section_id,
                   session.media_type,
                   session.started.value_or(clock::timestamp() - 600),
                   session.paused_counter,
                   session.state,
                   session.user_id,
                   session.user,
                   session.title,
                   session.title,
                   session.view_offset,
                   session.duration,
                   session.live ? 1 : 0,
                   session.platform,
                   session.player,
                   session.machine_id,
                   session.ip_address,
                   session.guid,
                   Json{{"content_rating", session.content_rating}, {"labels", session.labels}}.dump()}));
  // This is the row's id, not the session key that the reads take.
  return db.last_insert_id();
}

void DataTestBed::add_user(std::int64_t user_id, const std::string& username, const Json& friendly_name,
                           const Json& thumb, const Json& custom_avatar) {
  // Name, thumb and avatar default to JSON null, so a user added with just an id and a username
  // has no friendly name.
  MonitorDatabase(db_path).action(
      "INSERT INTO users (user_id, username, friendly_name, thumb, custom_avatar_url) VALUES (?, ?, ?, ?, ?)",
      Json::array({user_id, username, friendly_name, thumb, custom_avatar}));
}

void DataTestBed::set_user(std::int64_t user_id, const Json& values) {
  MonitorDatabase db(db_path);
  // Any outcome other than a broken constraint counts as success.
  ASSERT_NE(db.upsert("users", values, Json{{"user_id", user_id}}), UpsertOutcome::constraint_failed);
}

void DataTestBed::add_section(std::int64_t section_id, const std::string& name, const std::string& type,
                              const std::string& server_id, const Json& values) {
  // Name and type are written after the copy, so the parameters win over the same keys in values.
  // The row is identified by server and section together, so two servers can each have a section
  // 1.
  Json row = values;
  row["section_name"] = name;
  row["section_type"] = type;
  MonitorDatabase db(db_path);
  ASSERT_NE(db.upsert("library_sections", row, Json{{"server_id", server_id}, {"section_id", section_id}}),
            UpsertOutcome::constraint_failed);
}

namespace {

// What the guest of the guest world may not see, as it shows in answers.
const std::vector<std::string> kHiddenTexts = {
    "zed_secretname",  "Zed Secretname",        "zed.secret@example.com", "203.0.113.99",         "zed-machine-77",
    "Zed's Secret TV", "Hidden Section Name",   "Hidden Episode Title",   "Hidden Show",          "Forbidden Film",
    "Excluded Film",   "plex://episode/hidden", "plex://movie/forbidden", "plex://movie/excluded"};
// Kept as text because find_leaks turns integers into text first, so 2001 and "2001" are both
// caught.
const std::vector<std::string> kHiddenRatingKeys = {"2001", "3002", "3003"};

// Null, booleans and fractions become an empty text, which equals no id or rating key.
std::string text_value(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return "";
}

// Walks the answer down to its single values and reports each leak without stopping, so one run
// lists them all. The path in where reads like "/data/0/user". Object names themselves are not
// searched, only values. Array elements keep the name of their array as key, so ids in a list are
// still judged by that name.
void find_leaks(const std::string& operation, const Json& value, const std::string& where, const std::string& key,
                const std::string& other_id) {
  if (value.is_object()) {
    for (const auto& [name, item] : value.items()) find_leaks(operation, item, where + "/" + name, name, other_id);
    return;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      find_leaks(operation, value[i], where + "/" + std::to_string(i), key, other_id);
    return;
  }
  const std::string text = text_value(value);
  // Searches inside the text and minds case, so a hidden title is found within a longer full title
  // too.
  if (value.is_string())
    for (const auto& hidden : kHiddenTexts)
      if (text.find(hidden) != std::string::npos)
        ADD_FAILURE() << operation << " shows \"" << hidden << "\" at " << where << ": " << text;
  // The id is a single digit that may rightly appear elsewhere, so it counts only as a whole value
  // under a name ending in user_id.
  if (key.ends_with("user_id") && text == other_id)
    ADD_FAILURE() << operation << " shows the other user's id at " << where;
  // The ending also covers parent_rating_key and grandparent_rating_key.
  if (key.ends_with("rating_key"))
    for (const auto& hidden : kHiddenRatingKeys)
      if (text == hidden) ADD_FAILURE() << operation << " shows the hidden item " << hidden << " at " << where;
}

}  // namespace

void DataTestBed::add_guest_world() {
  add_user(kGuest, "friend_one");
  // The filter is URL-encoded: "G%2CPG" stands for the two ratings G and PG, and "|" separates the
  // rating rule from the label rule.
  set_user(kGuest, {{"shared_libraries", "1;3"},
                    {"server_token", "guest-token"},
                    {"filter_movies", "contentRating=G%2CPG|label!=Gore"}});
  add_user(kOther, "zed_secretname", "Zed Secretname");
  set_user(kOther, {{"email", "zed.secret@example.com"}, {"shared_libraries", "1;2;3"}});
  add_section(1, "Shared Movies");
  add_section(2, "Hidden Section Name", "show");
  add_section(3, "Shared Filtered");
  struct Item {
    std::int64_t rating_key, section_id;
    std::string media_type, title, grandparent_title, guid, content_rating, labels;
  };
  // Each hidden item fails for one reason: 2001 lies in unshared section 2, 3002 is rated R, and
  // 3003 passes on its PG rating but carries the label "gore", which differs from the filter's
  // "Gore" in case. 1001 and 3001 must stay visible; 3001 has a label that is not excluded.
  const std::vector<Item> items = {
      {1001, 1, "movie", "Open Film", "", "plex://movie/open", "PG", ""},
      {2001, 2, "episode", "Hidden Episode Title", "Hidden Show", "plex://episode/hidden", "TV-14", ""},
      {3001, 3, "movie", "Allowed Film", "", "plex://movie/allowed", "G", "Family"},
      {3002, 3, "movie", "Forbidden Film", "", "plex://movie/forbidden", "R", ""},
      {3003, 3, "movie", "Excluded Film", "", "plex://movie/excluded", "PG", "Drama;gore"},
  };
  std::int64_t session_key = 100;
  // Ten plays and ten sessions come out, with session keys 101 to 110, the odd ones the guest's.
  // The guest has a row for the hidden items as well, so matching rows by user alone is not enough
  // to pass the check.
  for (const auto& item : items)
    for (const bool other : {false, true}) {
      const std::int64_t user_id = other ? kOther : kGuest;
      const std::string user = other ? "zed_secretname" : "friend_one";
      const std::string ip = other ? "203.0.113.99" : "10.0.0.2";
      const std::string machine = other ? "zed-machine-77" : "guest-machine";
      const std::string player = other ? "Zed's Secret TV" : "Guest Phone";
      add_play({.user_id = user_id,
                .user = user,
                .rating_key = item.rating_key,
                .section_id = item.section_id,
                .media_type = item.media_type,
                .title = item.title,
                .grandparent_title = item.grandparent_title,
                .player = player,
                .ip_address = ip,
                .machine_id = machine,
                .guid = item.guid,
                .content_rating = item.content_rating,
                .labels = item.labels});
      // "Drama;gore" becomes two labels. Empty parts are dropped, so an item without labels gets
      // an empty array and not one empty label.
      Json labels = Json::array();
      for (const auto& label : helpers::split_string(item.labels, ";"))
        if (!label.empty()) labels.push_back(label);
      add_session({.session_key = ++session_key,
                   .rating_key = item.rating_key,
                   .section_id = item.section_id,
                   .media_type = item.media_type,
                   .user_id = user_id,
                   .user = user,
                   .title = item.title,
                   .player = player,
                   .machine_id = machine,
                   .ip_address = ip,
                   .guid = item.guid,
                   .content_rating = item.content_rating,
                   .labels = labels});
    }
}

viewer::Login DataTestBed::guest_login() {
  return {.user_id = std::to_string(kGuest), .user = "friend_one", .user_group = "guest"};
}

// The scope closes before the search begins, so only the operation runs as the guest. An empty
// answer passes, so a caller should also check that the guest's own rows are there.
void DataTestBed::expect_guest_sees_only_his_own(const std::string& operation_name,
                                                 const std::function<Json()>& operation) {
  Json answer;
  {
    viewer::Scope scope(guest_login());
    answer = operation();
  }
  find_leaks(operation_name, answer, "", "", std::to_string(kOther));
}

std::string DataTestBed::log_text() const { return read_file(log_file(tmp)); }

bool DataTestBed::logged(std::string_view level, std::string_view message) const {
  // The level may stand anywhere in the line, but the message must be its very end; an empty
  // message would match any line of that level.
  std::istringstream in(log_text());
  for (std::string line; std::getline(in, line);)
    if (line.find(level) != std::string::npos && line.ends_with(message)) return true;
  return false;
}

}  // namespace vornix::test
