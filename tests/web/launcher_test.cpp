// The built program with its web server: it listens on its port, and a
// port already taken ends the start with status 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
  std::unique_ptr<ChildProcess> run(int port) {
    return std::make_unique<ChildProcess>(
        KESTRUNE_BIN, std::vector<std::string>{"--datadir", tmp.file("data"), "--nolaunch"}, out, err,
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

}  // namespace
