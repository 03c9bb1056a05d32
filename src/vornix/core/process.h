// Child processes without a shell: the update's git and build steps and the
// notification scripts. A child runs in a process group of its own under a
// small guard, so that a kill (or this program's end) reaches the child's own
// children too, and nothing that it started keeps running or keeps its pipes
// open.
//
// Thread safety: a Child belongs to one thread, except `kill_group`, which
// another thread (a kill timer) may call at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vornix::process {

struct Options {
  // argv[0] is searched on PATH when it has no "/".
  std::vector<std::string> argv;
  std::filesystem::path cwd;
  // Added to (or replacing in) this program's environment.
  std::map<std::string, std::string> env_set;
  // Names dropped from this program's environment.
  std::vector<std::string> env_unset;
  // Standard error into the output pipe, in the order written.
  bool merge_error = false;
};

struct Outcome {
  bool timed_out = false;  // killed at the deadline of `wait`
  bool signalled = false;  // ended by a signal (a kill included)
  int exit_code = -1;      // the exit status; -1 when signalled
  int term_signal = 0;     // the signal that ended it
  std::string output;      // standard output (with the error output when merged)
  std::string error_output;
};

class Child {
 public:
  // Starts the child; standard input reads the null device. Nothing, with
  // the reason in `error`, when the program cannot be run (not found, not
  // executable, no interpreter, a bad working folder): that is known before
  // this returns.
  static std::unique_ptr<Child> start(const Options& options, std::string& error);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Collects the output until the child and everything holding its pipes
  // have ended, then reaps it. With a `timeout` (on the steady clock) the
  // group is killed once it has passed. Call once.
  Outcome wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Kills the child's whole process group; nothing once it was reaped.
  void kill_group();

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::mutex mu_;
  bool reaped_ = false;
};

// The program named by `name`: itself when it holds a "/", else the first
// executable of that name on PATH; empty when there is none.
std::string find_program(const std::string& name);

}  // namespace vornix::process
