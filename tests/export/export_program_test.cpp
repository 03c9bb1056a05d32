// The built program against fake_pms: an export cut off by the previous
// stop counts as failed once the program starts again.
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/program_road.h"
#include "vornix/core/database.h"

namespace vornix {
namespace {

class ExportProgramTest : public test::ProgramRoadTest {
 protected:
  ExportProgramTest() : ProgramRoadTest(KESTRUNE_BIN, FAKE_PMS_BIN) {}
};

TEST_F(ExportProgramTest, StartMarksUnfinishedExportsFailed) {
  start_fakes(nlohmann::json::array());
  start_program(1);
  stop_program();
  {
    MonitorDatabase db(db_file);
    db.action("INSERT INTO exports (timestamp, title, file_format, complete) VALUES (1, 'Cut off', 'csv', 0)");
    db.action("INSERT INTO exports (timestamp, title, file_format, complete) VALUES (1, 'Finished', 'csv', 1)");
  }
  start_program(2);
  // The websocket may open a moment before the start has come that far.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (scalar("SELECT complete FROM exports WHERE title = 'Cut off'") != -1 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(scalar("SELECT complete FROM exports WHERE title = 'Cut off'"), -1);
  EXPECT_EQ(scalar("SELECT complete FROM exports WHERE title = 'Finished'"), 1);
  stop_program();
}

}  // namespace
}  // namespace vornix
