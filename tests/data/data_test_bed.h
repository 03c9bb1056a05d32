// The bed every test of the data layer stands on: a temporary data folder
// with a database made by the real schema check, the program clock fixed at
// one instant, the local time zone chosen per test, the main log captured,
// and factories that write plays the way the history writer stores them and
// live sessions the way the session store keeps them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/json.h"
#include "vornix/core/viewer.h"

namespace vornix::test {

// One finished play. Times default to the hour before the bed's clock.
struct Play {
  std::int64_t user_id = 1;
  std::string user = "alice";
  std::int64_t rating_key = 100;
  std::optional<std::int64_t> parent_rating_key{};
  std::optional<std::int64_t> grandparent_rating_key{};
  std::int64_t section_id = 1;
  std::string media_type = "movie";
  std::string title = "A Movie";
  std::string parent_title{};
  std::string grandparent_title{};
  std::optional<std::int64_t> started{};  // default: the bed's now - 3600
  std::optional<std::int64_t> stopped{};  // default: started + 3000
  std::int64_t paused_counter = 0;
  std::int64_t view_offset = 0;     // ms
  std::int64_t duration = 6000000;  // ms, of the item
  // The play's group; by default the play starts its own group (its id).
  std::optional<std::int64_t> reference_id{};
  bool live = false;
  std::optional<std::int64_t> marker_credits_first{};
  std::optional<std::int64_t> marker_credits_final{};
  std::string platform = "Chrome";
  std::string player = "Firefox";
  std::string product = "Plex Web";
  std::string ip_address = "10.0.0.5";
  std::string machine_id = "machine-1";
  std::string transcode_decision = "direct play";
  std::string guid = "plex://movie/1";
  std::string content_rating{};
  std::string labels{};  // joined with ";"
};

// One live session row.
struct LiveSession {
  std::int64_t session_key = 1;
  std::int64_t rating_key = 100;
  std::optional<std::int64_t> parent_rating_key{};
  std::optional<std::int64_t> grandparent_rating_key{};
  std::int64_t section_id = 1;
  std::string media_type = "movie";
  std::int64_t user_id = 1;
  std::string user = "alice";
  std::string title = "A Movie";
  std::string state = "playing";
  std::optional<std::int64_t> started{};  // default: the bed's now - 600
  std::int64_t paused_counter = 0;
  std::int64_t view_offset = 0;
  std::int64_t duration = 6000000;
  bool live = false;
  std::string platform = "Chrome";
  std::string player = "Firefox";
  std::string machine_id = "machine-2";
  std::string ip_address = "10.0.0.6";
  std::string guid = "plex://movie/1";
  // Kept in the row's session record, as the session store keeps them.
  std::string content_rating{};
  Json labels = Json::array();
};

class DataTestBed : public ::testing::Test {
 protected:
  // 2023-11-14 22:13:20 UTC.
  static constexpr std::int64_t kNow = 1'700'000'000;
  // The server id of the bed's library sections (tests of the registries
  // make it PMS_IDENTIFIER).
  static constexpr const char* kServerId = "bed-server";

  void SetUp() override;
  void TearDown() override;

  // Writes the three history rows of a play under one id; answers the id.
  std::int64_t add_play(const Play& play);
  // Writes one live session row; answers its id.
  std::int64_t add_session(const LiveSession& session);
  // Stores a user row.
  void add_user(std::int64_t user_id, const std::string& username, const Json& friendly_name = nullptr,
                const Json& thumb = nullptr, const Json& custom_avatar = nullptr);
  // Sets columns of a stored user ({"shared_libraries": "1;3", ...}).
  void set_user(std::int64_t user_id, const Json& values);
  // Stores a library section row; `values` sets further columns.
  void add_section(std::int64_t section_id, const std::string& name, const std::string& type = "movie",
                   const std::string& server_id = kServerId, const Json& values = Json::object());
  // The guest world: the guest (user kGuest "friend_one", sections 1 and 3
  // shared, movies limited to G and PG without the label Gore) and another
  // user (kOther) of a distinctive name, e-mail, address, machine and player;
  // section 1 shared, section 2 ("Hidden Section Name") not, section 3
  // shared with one film the guest's rating filter fails and one his label
  // exclusion hides; a play and a live session of both users of every item.
  static constexpr std::int64_t kGuest = 2;
  static constexpr std::int64_t kOther = 9;
  void add_guest_world();
  static viewer::Login guest_login();
  // Runs `operation` under the guest's scope and fails, naming the operation
  // and the place in its answer, when a value there is the other user's
  // identity, the name of the unshared section, or the title, key or guid of
  // an item the guest may not see.
  void expect_guest_sees_only_his_own(const std::string& operation_name, const std::function<Json()>& operation);
  // Uses the named zone as local time for the rest of the test.
  void use_time_zone(std::string_view name);

  // The main log's lines written since the bed was set up.
  std::string log_text() const;
  // True when a line at `level` ("ERROR", "WARNING", ...) ends in `message`.
  bool logged(std::string_view level, std::string_view message) const;

  TempDir tmp;
  std::string db_path;
  std::shared_ptr<clock::ManualClock> manual_clock;

 private:
  std::string saved_zone_;
};

}  // namespace vornix::test
