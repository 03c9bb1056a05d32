// The built program with its web server: it listens on its port, and a
// port already taken ends the start with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "support/child_process.h"
#include "support/ports.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
using vornix::test::ChildProcess;
using vornix::test::read_file;
using vornix::test::wait_for_text;

namespace {

class LauncherTest : public vornix::test::TempDirTest {
 protected:
  std::unique_ptr<ChildProcess> run(int port, std::vector<std::string> extra = {}, const std::string& name = "") {
    std::vector<std::string> args{"--datadir", tmp.file("data" + name), "--nolaunch"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(
        KESTRUNE_BIN, args, name.empty() ? out : tmp.file("out" + name + ".txt"),
        name.empty() ? err : tmp.file("err" + name + ".txt"),
        std::map<std::string, std::string>{{"KESTRUNE_HTTP_HOST", "127.0.0.1"},
                                           {"KESTRUNE_HTTP_PORT", std::to_string(port)}});
  }
  const std::string out = tmp.file("out.txt");
  const std::string err = tmp.file("err.txt");
};

TEST_F(LauncherTest, ListensOnItsPortAndStopsOnSigterm) {
  const int port = vornix::test::free_loopback_port();
  auto child = run(port);
  ASSERT_TRUE(wait_for_text(out, "Kestrune is ready!", 30s)) << read_file(out) << read_file(err);
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/nothing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->get_header_value("X-Frame-Options"), "SAMEORIGIN");
  child->send(SIGTERM);
  EXPECT_EQ(child->wait_exit(10s), 0);
  EXPECT_NE(read_file(out).find("Kestrune WebStart :: Stopping Kestrune web server..."), std::string::npos);
}

TEST_F(LauncherTest, PortInUseEndsTheStartWithStatusOne) {
  int taken = 0;
  const int fd = vornix::test::listen_loopback(taken);
  auto child = run(taken);
  const auto status = child->wait_exit(30s);
  ::close(fd);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  const auto logs = read_file(out) + read_file(err);
  EXPECT_NE(logs.find("Kestrune WebStart :: Failed to start Kestrune: [Errno 98] Address already in use"),
            std::string::npos)
      << logs;
  EXPECT_EQ(logs.find("Kestrune is ready!"), std::string::npos);
}

// A second program on the port of a running one must not share it (two
// databases answering in turn): it ends with status 1, the first serves on.
TEST_F(LauncherTest, SecondProgramOnATakenPortExitsOneAndTheFirstKeepsServing) {
  const int port = vornix::test::free_loopback_port();
  auto first = run(port);
  ASSERT_TRUE(wait_for_text(out, "Kestrune is ready!", 30s)) << read_file(out) << read_file(err);
  auto second = run(port, {}, "2");
  const auto status = second->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the second program kept running";
  EXPECT_EQ(*status, 1);
  const auto logs = read_file(tmp.file("out2.txt")) + read_file(tmp.file("err2.txt"));
  EXPECT_NE(logs.find("Kestrune WebStart :: Failed to start Kestrune: [Errno 98] Address already in use"),
            std::string::npos)
      << logs;
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 5; ++i) {
    auto res = client.Get("/nothing");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
  }
  first->send(SIGTERM);
  EXPECT_EQ(first->wait_exit(10s), 0);
}

// The daemon fails after it wrote its pid file, with its other threads
// already running: it must still end, and leave no pid file to block the
// next start.
TEST_F(LauncherTest, DaemonWhosePortIsTakenEndsAndRemovesItsPidFile) {
  int taken = 0;
  const int fd = vornix::test::listen_loopback(taken);
  const auto pidfile = tmp.file("k.pid");
  auto launcher = run(taken, {"--daemon", "--pidfile", pidfile});
  ASSERT_EQ(launcher->wait_exit(30s), 0);
  const auto log = tmp.file("data/logs/kestrune.log");
  const bool failed = wait_for_text(log, "Failed to start Kestrune: [Errno 98] Address already in use", 30s);
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = !std::filesystem::exists(pidfile);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  if (!gone) {
    // Do not leave the daemon behind when it hangs.
    const auto text = read_file(pidfile);
    if (!text.empty()) ::kill(std::stoi(text), SIGKILL);
  }
  EXPECT_TRUE(failed) << read_file(log);
  EXPECT_TRUE(gone) << "pid file left: " << read_file(pidfile);
}

}  // namespace
