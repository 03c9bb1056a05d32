// Which version is installed and how, whether the code-hosting service has a
// newer one, and how to get it: the update check with its answer cache, the
// self-update of git and source installs, the git branch switch and reset,
// and the changelog as HTML.
//
// Kestrune is compiled, so an update of a git or source install means new
// sources that were built: the new sources are built with the project's
// release preset in a staging build folder, the new binary must answer
// `--version` with the release text of the new sources, and only then does
// it replace the running binary (atomic rename; the old one stays beside it
// as "<name>.previous"). A failed build leaves the old binary and the old
// sources (a git install is reset to the commit it ran) and the program
// restarts on its old version.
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
// stderr merged and a time-out. The configured remote and branch names only
// reach git when they pass git's ref-name rules and do not start with "-",
// and always after "--end-of-options". A clean after a pull or reset never
// reaches a data path: data folders and files inside the program folder are
// excluded, and the clean is skipped when the data folder holds the program
// folder.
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
#pragma once

#include <chrono>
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

// How new sources are built. "{source}", "{staging}" and "{key}" in the steps
// become the source folder, the staging build folder and a file holding the
// built-in signing key.
struct BuildRecipe {
  std::vector<std::string> tools;                       // programs that must be found, else no update
  std::vector<std::vector<std::string>> steps;          // run in order in the source folder; each must exit 0
  std::string binary;                                   // the built program, relative to the staging folder
  std::chrono::seconds timeout{std::chrono::hours(2)};  // per step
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

}  // namespace vornix::versioncheck
