/*
 * Spawns a program with a composed environment and its output appended to files, then follows it
 * by polling. The constructor sets pid_, which the signals and waits use; reaped_ records that
 * wait_exit has collected the status, after which the number may belong to another process and is
 * left alone. The text helpers poll the output files in the same way, reading the whole file again
 * on each round.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/ports.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vornix::test {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& out_path, const std::string& err_path,
                           const std::map<std::string, std::string>& env) {
  // The program folder of a test build is the project's own checkout: no
  // update check may leave the machine, and "update", "checkout" and "reset"
  // must find no git to run there. A test that needs them sets its own.
  std::map<std::string, std::string> all = {{"KESTRUNE_CHECK_GITHUB", "0"},
                                            {"KESTRUNE_GIT_PATH", "/nonexistent/kestrune-test/git"},
                                            {"KESTRUNE_HTTP_HOST", "127.0.0.1"}};
  if (!env.count("KESTRUNE_HTTP_PORT")) all["KESTRUNE_HTTP_PORT"] = std::to_string(free_loopback_port());
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_text;
  // Names that are in `all` are skipped here and added below, so no variable appears twice. A
  // kUnset value is left out in both places, which is how a variable disappears from the child.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || all.count(name)) continue;
    env_text.push_back(entry);
  }
  for (const auto& [k, v] : all)
    if (v != kUnset) env_text.push_back(k + "=" + v);
  // These pointers lead into the strings of env_text, which must not grow or change until
  // posix_spawn has returned.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so a wait without a limit is fine here; it keeps the child from
    // staying behind as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

void ChildProcess::send(int signum) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signum);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child ended by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Checked after the poll, so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached when an earlier call already took the status: it is handed out once, and later calls
  // answer nothing.
  return std::nullopt;
}

int count_text(const std::string& path, const std::string& text) {
  const auto content = read_file(path);
  int n = 0;
  // Goes on behind the whole hit, so hits do not overlap: "aa" occurs once in "aaa".
  for (auto pos = content.find(text); pos != std::string::npos; pos = content.find(text, pos + text.size())) ++n;
  return n;
}

bool wait_for_text(const std::string& path, const std::string& text, std::chrono::milliseconds limit, int times) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (count_text(path, text) < times) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vornix::test
