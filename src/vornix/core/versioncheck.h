// Which version is installed and how, whether the code-hosting service has a
// newer one, and how to get it: the update check with its answer cache, the
// self-update of git and source installs, the git branch switch and reset,
// and the changelog as HTML.
//
// Kestrune is compiled, so an update of a git or source install means new
// sources that were built: the new sources are built with the project's
// release preset in a staging build folder, the new binary must answer
// `--version` with the release text of the new sources, and only then does
// it replace the running binary (atomic rename, with the old one's file
// mode; the old one stays beside it as "<name>.previous"). A failed build
// leaves the old binary and the old sources (a git install is reset to the
// commit the running binary was built from), removes the staging folder,
// and the program restarts on its old version. A build starts only with
// enough free space in the data folder, with a job count that the free
// memory allows; its processes end with the program.
//
// The commit a binary was built from is recorded beside it
// ("<name>.commit", with the binary's size and time, so that a binary built
// by hand does not match a stale record). A git install whose sources moved
// past that commit without a finished build (a crash during the build) has
// that commit installed, not the sources': the check and the update see the
// update as not installed.
//
// After an update the restart watches the new program's first start: should
// it end before it is ready, the previous program is put back and started.
//
// Source archives are checked before anything of them is unpacked: a
// detached signature, published at the archive's address followed by ".sig"
// (the raw signature bytes: SHA-256 for RSA and EC keys, the pure scheme for
// Ed25519), must verify with the public key built into the program
// (version::UPDATE_PUBLIC_KEY_PEM). The archive is unpacked and built in
// staging folders and its files replace those of the program folder in one
// step that is undone when any file fails.
//
// git runs as a child process without a shell, in the program folder, with
// stderr merged and a time-out. The configured remote, owner, repository and
// branch names reach neither git nor the code-hosting service unless they
// pass git's ref-name rules and do not start with "-" (owner and repository
// hold no "/"); git gets them after "--end-of-options". The clean after a
// pull or reset reaches only folders that it removed from the tree, and
// never a data path, the running binary's folder, "<name>.previous" or a
// preset's build folder; it is skipped when the data folder holds the
// program folder or anything is in doubt. An update, branch switch or reset
// holds a lock on the program folder: a second instance sharing the folder
// does not change it meanwhile.
//
// Every request of this module verifies certificates (the request layer does
// so whatever VERIFY_SSL_CERT says); REST calls time out after 20 seconds,
// the archive download after 3 minutes.
//
// clean_compiled_cache has nothing to do for a compiled program: it logs
// that at debug level and removes nothing.
//
// Thread safety: checks are serialised (a second caller waits for the
// running one); the update state is published through set_update_state.
// update, checkout_git_branch and reset_git_install are meant for shutdown
// only, when nothing else runs. The test seams must be set before any check.
// take_over_from_update runs in main before any thread starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/core/services.h"

namespace vornix::versioncheck {

// ---- Installed version --------------------------------------------------

// Sets INSTALL_TYPE ("windows", "macos", "git", "docker", "snap" or
// "source") and answers the installed version (empty when unknown), the git
// remote and the branch.
services::VersionInfo get_version();

// The content of version.txt in the program folder (nothing when missing)
// and of branch.txt (the build's branch when missing), both stripped.
std::pair<std::optional<std::string>, std::string> get_version_from_file();

// ---- Child processes ----------------------------------------------------

struct ProcessResult {
  bool started = false;    // false: the program could not be run (see `error`)
  bool timed_out = false;  // killed after the time-out
  int exit_code = -1;      // the exit status; -1 when not started, killed or signalled
  std::string output;      // standard output and error, merged, as received
  std::string error;       // why it could not be started
};

// Runs `argv` (argv[0] is searched on PATH when it has no "/") without a
// shell in `cwd`, standard input on the null device, standard error merged
// into standard output, with LC_ALL=C and GIT_TERMINAL_PROMPT=0 added to the
// environment. A child still running after `timeout` is killed.
ProcessResult run_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                          std::chrono::seconds timeout);

// Runs git with `args` in the program folder (GIT_PATH, else "git"), and
// answers its stripped output, or nothing when no candidate gave usable
// output (missing git, "fatal:" answers and empty output are logged).
std::optional<std::string> runGit(const std::vector<std::string>& args);

// True when `name` may be given to git as a remote or branch name: git's
// ref-name rules, and no leading "-".
bool valid_git_name(std::string_view name);

// The parallel jobs of a build on this machine: one per core, fewer when the
// available memory cannot hold that many compilers; at least one.
int build_jobs(unsigned cores, std::uintmax_t memory_available);
int build_jobs();

// ---- Update check -------------------------------------------------------

// Runs check_github and sets UPDATE_AVAILABLE: "" when the installed version
// is unknown, "release", "commit", else "false". Serialised with other checks.
void check_update(bool scheduler = false, bool notify = false, bool use_cache = false);

// The check against the code-hosting service (see check_update, which holds
// the lock this needs; call that instead).
void check_github(bool scheduler, bool notify, bool use_cache);

// With `github_data` not empty: stores it as the cached answer of `kind`
// ("version", "commits", "releases"), failures ignored, and answers nothing.
// Without: the cached answer when `use_cache`, the file is younger than
// CHECK_GITHUB_CACHE_SECONDS and was written by this release; else nothing.
std::optional<Json> github_cache(const std::string& kind, const std::optional<Json>& github_data = std::nullopt,
                                 bool use_cache = true);

// ---- Updates, branch switch and reset -------------------------------------

enum class UpdateOutcome {
  not_applicable,  // this install type does not update itself
  up_to_date,      // nothing newer to install
  refused,         // a setting, the toolchain or the signing key did not allow it; nothing changed
  failed,          // a step failed; the old version is in place
  updated,         // the new version is installed and will run after the restart
};

// Applies an update for the install type; every failure is logged here.
[[nodiscard]] UpdateOutcome update();

// Resets a git install to the current release (outcome logged).
void reset_git_install();

// Switches a git install to GIT_REMOTE/GIT_BRANCH (outcome logged).
void checkout_git_branch();

// Nothing to clean for a compiled program (logged at debug level).
void clean_compiled_cache();

// ---- Archives -----------------------------------------------------------

// A member that would land outside the folder: "Path traversal detected: "
// and the member name. Also thrown for an archive that cannot be read.
class ExtractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Unpacks `archive` (any format libarchive reads) into `folder` after
// checking every member: its name, and a link's target, must resolve inside
// the folder (links of the archive and of the folder followed). Throws
// ExtractError at the first member that does not, before anything is
// unpacked.
void safe_extract(const std::filesystem::path& archive, const std::filesystem::path& folder);

// Verifies a detached signature of `data` against a PEM public key. Answers
// nothing when it verifies, else why not.
std::optional<std::string> verify_signature(std::string_view data, std::string_view signature,
                                            std::string_view public_key_pem);

// ---- Changelog ----------------------------------------------------------

// CHANGELOG.md of the program folder as HTML: every section, only the newest
// with `latest_only`, or those since PREV_RELEASE, oldest first, with
// `since_prev_release`.
std::string read_changelog(bool latest_only = false, bool since_prev_release = false);

// ---- Wiring and test seams ----------------------------------------------

// How new sources are built. "{source}", "{staging}", "{key}" and "{jobs}" in
// the steps become the source folder, the staging build folder, a file
// holding the built-in signing key and the job count (build_jobs()).
struct BuildRecipe {
  std::vector<std::string> tools;  // programs that must be found, else no update
  // Run in order in the source folder; each must exit 0. Marks replaced in
  // each argument: {source}, {staging}, {key} (the signing key's file),
  // {jobs}, and {theme_modules}: the installed theme's node_modules, which a
  // downloaded source tree lacks (its build fails when their versions are not
  // the ones the new sources pin, and the old program stays).
  std::vector<std::vector<std::string>> steps;
  std::string binary;                                   // the built program, relative to the staging folder
  std::chrono::seconds timeout{std::chrono::hours(2)};  // per step
  std::uintmax_t space_needed = 0;                      // bytes free in the data folder, margin included
};
// cmake with the release preset, then the Kestrune target.
BuildRecipe default_build_recipe();
void set_build_recipe(std::optional<BuildRecipe> recipe);  // nothing: the default

// Replaces the built-in signing key (tests; nothing: the built-in one).
void set_signing_key(std::optional<std::string> public_key_pem);

// What the automatic update calls: shutdown with restart and update.
void set_auto_update_action(std::function<void()> action);

// Fills the update hooks of services::hooks() with this module's functions.
void install_hooks();

// ---- Restart after an update --------------------------------------------

// Called with the restart command right before the program image is
// replaced, after an update installed a new binary: a watcher process waits
// for the new program to say it is ready, and when it ends first starts
// "<name>.previous" in its place. Answers the environment to start the new
// program with: the program's own, with the watch named in it when there is
// one (no watch without an installed update).
std::vector<std::string> watch_first_start(const std::vector<std::string>& command);

// Called first in main: takes over the watch of a first start, and, in a
// previous program started by the watcher, puts it back under the program's
// name with its build record.
void take_over_from_update();

// The new program is ready: tells the watcher of its first start, if any.
void first_start_ready();

// The path of the program that failed its first start and was replaced by
// this one (take_over_from_update), or nothing.
std::optional<std::string> rolled_back_program();

}  // namespace vornix::versioncheck
