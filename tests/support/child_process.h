// Runs a program (usually the built Kestrune) as a child process with its
// output in files, for tests that watch the whole process start and stop.
// The child is killed and reaped if the test ends while it still runs.
//
// Thread safety: one object belongs to one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vornix::test {

class ChildProcess {
 public:
  // An `env` value that removes the variable from the child's environment.
  static constexpr const char* kUnset = "\x01unset";

  // Starts `program` with `args`. The environment is the test's own, without
  // the desktop variables, with the update check off and no git to find
  // (KESTRUNE_CHECK_GITHUB, KESTRUNE_GIT_PATH), and with the web server on
  // loopback at a free port (KESTRUNE_HTTP_HOST, KESTRUNE_HTTP_PORT: never
  // the default 8181, which a Kestrune of the machine may hold), plus `env`,
  // which wins. Standard output and error go to `out_path` and `err_path`,
  // standard input reads the null device.
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& out_path,
               const std::string& err_path, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send(int signum) const;
  // The exit status (or 128 + the signal number) once the child has ended
  // within `limit`; nothing when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits (real time, bounded) until the file holds `text` at least `times` times.
bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit, int times = 1);
// How often `text` occurs in the file.
int count_text(const std::string& path, const std::string& text);

}  // namespace vornix::test
