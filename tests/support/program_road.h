// The built program against the fakes' process (fake_pms), in real time: the
// fakes started on their own ports, a data folder whose configuration points
// at them, the program started, stopped or killed, and what it wrote read
// back from its log and its database.
//
// Thread safety: one object belongs to one test thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vornix/core/service_urls.h"

namespace vornix::test {

// One "playing" notification of the media server's websocket: the session
// `session_key` of `client` plays item `rating_key` in `state` at `view_offset`,
// through the transcode session `transcode_session` when not empty.
std::string playing_message(const std::string& session_key, const std::string& rating_key, const std::string& state,
                            std::int64_t view_offset, const std::string& client = "player-desktop-1",
                            const std::string& transcode_session = "");

// How long a test's own connection to the database of a running program waits
// for the program's write to end before "database is locked".
constexpr int kLiveDatabaseWaitMs = 30'000;

class ProgramRoadTest : public TempDirTest {
 protected:
  // Generous: a start under the sanitizers on a machine that builds beside us.
  static constexpr std::chrono::seconds kLimit{90};

  ProgramRoadTest(std::string program_bin, std::string fakes_bin);
  void TearDown() override;

  // Starts the fakes answering `routes` (besides their own defaults), then
  // writes a configuration for a set-up program that reaches them.
  void start_fakes(const nlohmann::json& routes);

  // Starts the program (the `run`-th time; its output goes to k<run>.out and
  // .err) with `env` over the test's environment, and waits until its
  // websocket is open and its web server listens.
  void start_program(int run = 1, std::map<std::string, std::string> env = {});
  void stop_program();
  void kill_program();

  // A request to the fakes' control port; the body when it answered 200.
  std::optional<std::string> call(const std::string& method, const std::string& path,
                                  const nlohmann::json& body = nullptr);
  void post(const std::string& path, const nlohmann::json& body) { call("POST", path, body); }
  void list_sessions(const std::vector<std::string>& cases) { post("/sessions", {{"sessions", cases}}); }
  void send(const std::string& message) { post("/websocket", {{"op", "send_text"}, {"data", message}}); }

  // Waits until the log holds `text` `times` times.
  ::testing::AssertionResult logged(const std::string& text, int times = 1) const;
  // One value of a query on the program's database, read with a connection
  // of our own (-1 and a failure when the query answers no row).
  std::int64_t scalar(const std::string& sql) const;
  // Runs statements on the program's database with a connection of our own
  // (the program may be writing it); a failure names the SQL and the error.
  void exec(const std::string& sql) const;

  // The environment of a program that reaches nothing outside the machine:
  // every outside service is a closed loopback port but those of
  // `from_fakes`, which the fakes answer (the account service, the metadata
  // service and the local media server).
  std::map<std::string, std::string> offline_services(std::initializer_list<Service> from_fakes) const;

  std::unique_ptr<ChildProcess> fakes;
  std::unique_ptr<ChildProcess> program;
  nlohmann::json ports;
  std::string control_url, data, log_file, db_file;

 private:
  std::string program_bin_, fakes_bin_;
};

}  // namespace vornix::test
