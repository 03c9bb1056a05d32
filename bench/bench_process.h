// Helpers of the benchmarks that run the built program as a child process.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vornix::bench {

// A loopback port that was free a moment ago, for a child's web server.
int free_port();

// Starts `args` (the program first) with its standard output into
// `out_path` and its errors dropped; throws when it cannot start.
pid_t spawn_program(const std::vector<std::string>& args, const std::string& out_path);

// The whole content of a file ("" when it cannot be read).
std::string read_text(const std::string& path);

// The resident memory of a process in KiB; -1 when it cannot be read.
long rss_kib(pid_t pid);

// A keep-alive HTTP/1.1 client of one loopback port that reads with a large
// buffer, so that a timing is the server's and not the client's many small
// reads. Answers with a Content-Length only; not thread-safe.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port);
  ~LoopbackClient();
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  struct Answer {
    int status = 0;
    std::string body;
  };
  // Nothing when the connection fails or the answer cannot be read.
  std::optional<Answer> get(const std::string& path);

 private:
  bool connect();
  int port_;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace vornix::bench
