// Child processes of the update machinery: git and the build.
#include "vornix/core/process.h"
#include "vornix/core/versioncheck.h"

namespace vornix::versioncheck {

ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          std::chrono::seconds timeout) {
  ProcessResult result;
  process::Options options;
  options.argv = argv;
  options.cwd = cwd;
  // Messages in English (the output is judged by its words) and git never
  // waiting for a password.
  options.env_set = {{"LC_ALL", "C"}, {"GIT_TERMINAL_PROMPT", "0"}};
  options.env_unset = {"LANGUAGE"};
  options.merge_error = true;
  auto child = process::Child::start(options, result.error);
  if (!child) return result;
  result.started = true;
  auto outcome = child->wait(std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  result.timed_out = outcome.timed_out;
  result.output = std::move(outcome.output);
  if (!outcome.timed_out && !outcome.signalled) result.exit_code = outcome.exit_code;
  return result;
}

}  // namespace vornix::versioncheck
