// The bed every test of the data layer stands on: a temporary data folder
// with a database made by the real schema check, the program clock fixed at
// one instant, the local time zone chosen per test, the main log captured,
// and factories that write plays the way the history writer stores them and
// live sessions the way the session store keeps them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "vornix/core/clock.h"
#include "vornix/core/json.h"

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
};

class DataTestBed : public ::testing::Test {
 protected:
  // 2023-11-14 22:13:20 UTC.
  static constexpr std::int64_t kNow = 1'700'000'000;

  void SetUp() override;
  void TearDown() override;

  // Writes the three history rows of a play under one id; answers the id.
  std::int64_t add_play(const Play& play);
  // Writes one live session row; answers its id.
  std::int64_t add_session(const LiveSession& session);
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
