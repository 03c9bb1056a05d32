// Applying updates: git pull or signed source archive, the build of the new
// sources, the swap of sources and binary, the branch switch and the reset.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/versioncheck.h"
#include "vornix/core/versioncheck_internal.h"

namespace vornix::versioncheck {

namespace fs = std::filesystem;
using detail::setting;

namespace {

// Applies to each of the two downloads on its own: the archive and its signature.
constexpr double kArchiveTimeout = 180;
constexpr auto kVersionProbeTimeout = std::chrono::seconds(60);

// Only the end of the line counts, so a line that mentions the word in its middle is no failure.
bool ends_with_aborting(const std::string& line) { return line.ends_with("Aborting") || line.ends_with("Aborting."); }
// Git versions differ in the hyphens, so both spellings count, wherever they stand in the line.
bool already_up_to_date(const std::string& line) {
  return line.find("Already up-to-date.") != std::string::npos || line.find("Already up to date.") != std::string::npos;
}

// The configured remote and branch, or nothing (logged) when git must not see them.
std::optional<std::pair<std::string, std::string>> checked_remote_and_branch() {
  const auto names = detail::checked_repository_names();
  if (!names) return std::nullopt;
  return std::pair{names->remote, names->branch};
}

// A name with a slash is tested as a path as it stands; a bare name is looked up in the folders of
// PATH, as a shell does.
bool tool_found(const std::string& tool) {
  if (tool.find('/') != std::string::npos) return ::access(tool.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry stands for the current folder in a shell. It is skipped here, so
    // "/usr/bin::/bin" searches two folders and a tool in the working folder does not count.
    if (dir.empty()) continue;
    if (::access((fs::path(dir) / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Nothing when every tool of the recipe is there, else the missing ones.
std::optional<std::string> missing_tools(const BuildRecipe& recipe) {
  // Collects every missing tool, so that one log line names them all: of cmake, ninja and git with
  // only git present it gives "cmake, ninja".
  std::string missing;
  for (const auto& tool : recipe.tools) {
    if (tool_found(tool)) continue;
    if (!missing.empty()) missing += ", ";
    missing += tool;
  }
  if (missing.empty()) return std::nullopt;
  return missing;
}

bool toolchain_ready(const BuildRecipe& recipe) {
  // The names of the staged, the previous and the current program all derive from this path. When
  // empty, the new binary would be staged as a bare ".new" in the working folder.
  if (FULL_PATH.empty()) {
    logger::error("Unable to update: the path of the running program is unknown");
    return false;
  }
  if (auto missing = missing_tools(recipe)) {
    logger::error("Unable to update: this system has no build toolchain for Kestrune (missing: {})", *missing);
    return false;
  }
  return true;
}

// A build that fills the disk leaves a program that can write neither its
// log nor its history: it starts only with room to spare.
bool room_for_build(const BuildRecipe& recipe) {
  // A recipe that states no need turns the check off.
  if (recipe.space_needed == 0) return true;
  std::error_code ec;
  // Measured on the data folder because the staging build folder lies there.
  const auto space = fs::space(DATA_DIR, ec);
  if (ec) {
    logger::error("Unable to update: the free space in {} cannot be read: {}", DATA_DIR, ec.message());
    return false;
  }
  if (space.available < recipe.space_needed) {
    // The division drops the remainder, so 2,500,000 free bytes are logged as 2 MiB; the
    // comparison above uses the exact byte counts.
    constexpr std::uintmax_t mib = 1 << 20;
    logger::error("Unable to update: building it needs {} MiB free in {}, and only {} MiB are free",
                  recipe.space_needed / mib, DATA_DIR, space.available / mib);
    return false;
  }
  return true;
}

// The log line that starts an update: the web server and the monitoring
// stay stopped until the build is done.
void log_update_start(const std::string& how) {
  logger::info(
      "Updating Kestrune ({}). The web interface, monitoring and scheduled jobs stay stopped until the new version is "
      "built and started: a few minutes on a desktop, up to half an hour on a small NAS or a Raspberry Pi",
      how);
}

// "v" and the project version named in the sources' CMakeLists.txt.
std::optional<std::string> release_of_sources(const fs::path& source) {
  std::ifstream in(source / "CMakeLists.txt");
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // The project name and VERSION may stand on different lines, since \s also matches line ends.
  // "project(Kestrune VERSION 1.4.2 LANGUAGES CXX)" gives "v1.4.2", the form the new program must
  // answer to --version.
  static const std::regex project(R"(project\s*\(\s*Kestrune\s+VERSION\s+([0-9]+(\.[0-9]+)*))", std::regex::icase);
  std::smatch m;
  const auto text = ss.str();
  if (!std::regex_search(text, m, project)) return std::nullopt;
  return "v" + m[1].str();
}

std::string last_lines(const std::string& output, std::size_t count = 20) {
  auto all = detail::lines(detail::strip(output));
  // Compared before subtracting, because the sizes are unsigned and a short output would wrap
  // around. With 50 lines and a count of 20 the output starts at index 30.
  const auto from = all.size() > count ? all.size() - count : 0;
  std::string out;
  for (auto i = from; i < all.size(); ++i) out += (out.empty() ? "" : "\n") + all[i];
  return out;
}

// In the same folder as the running program, so that the final rename stays within one filesystem
// and replaces the program in one step.
fs::path staged_binary_path() { return fs::path(FULL_PATH + ".new"); }

fs::path staging_folder() { return fs::path(DATA_DIR) / "update-build"; }

// A failure is only logged: what stays behind takes up space but does not change the outcome of
// the update.
void remove_staging() {
  std::error_code ec;
  fs::remove_all(staging_folder(), ec);
  if (ec) logger::error("Unable to remove the build folder {}: {}", staging_folder().string(), ec.message());
}

// Builds `source` in the staging build folder and puts the new binary beside
// the running one as "<name>.new" once it answers --version with the
// sources' release. Answers false (logged) on any failure, leaving nothing:
// a failed build's folder may hold gigabytes.
bool build_new_binary(const fs::path& source, bool fresh_staging) {
  const auto recipe = detail::build_recipe();
  // Read before anything is built: without a release there would be nothing to hold the new
  // program's answer against.
  const auto expected = release_of_sources(source);
  if (!expected) {
    logger::error("Unable to update: the new sources name no release version");
    return false;
  }
  const auto staging = staging_folder();
  std::error_code ec;
  // A git install passes false and keeps what its last successful build left here, so that a build
  // tool which tracks changes can redo only a part. A source install passes true and starts from
  // an empty folder.
  if (fresh_staging) fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) {
    logger::error("Unable to create the build folder {}: {}", staging.string(), ec.message());
    remove_staging();
    return false;
  }
  const auto key_file = staging / "update-signing-key.pem";
  {
    // Written after the staging folder was emptied and created, and in a block of its own, so that
    // the stream is closed and the key is on file before the first build step runs.
    std::ofstream out(key_file, std::ios::binary | std::ios::trunc);
    out << detail::signing_key();
  }
  const auto jobs = std::to_string(build_jobs());
  const auto theme_modules = (fs::path(PROG_DIR) / "data" / "interfaces" / "default" / "node_modules").string();
  // Each step is copied, since the marks are replaced in place and the recipe itself stays as it
  // was.
  for (auto step : recipe.steps) {
    for (auto& arg : step) {
      // Without a signing key "{key}" becomes empty text, so an argument "X={key}" ends up as "X="
      // instead of naming an empty file.
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{source}", source.string()},
                                        {"{staging}", staging.string()},
                                        {"{key}", detail::signing_key().empty() ? "" : key_file.string()},
                                        {"{jobs}", jobs},
                                        {"{theme_modules}", theme_modules}}) {
        // The search goes on behind the inserted value, so a value that contains its own mark
        // cannot loop forever. With 4 jobs, "-j{jobs}" becomes "-j4".
        for (auto at = arg.find(mark); at != std::string::npos; at = arg.find(mark, at + value.size()))
          arg.replace(at, mark.size(), value);
      }
    }
    // The joined text is for the log only. The process gets the separate arguments, so a path with
    // spaces stays one argument.
    std::string command;
    for (const auto& a : step) command += (command.empty() ? "" : " ") + a;
    logger::info("Building the update: {}", command);
    const auto result = run_process(step, source, recipe.timeout);
    if (!result.started || result.timed_out || result.exit_code != 0) {
      // The order matters: a process that never started has only its error text, and run_process
      // sets no exit code for one that timed out.
      const auto why = !result.started    ? result.error
                       : result.timed_out ? std::string("it did not finish in time")
                                          : fmt::format("exit status {}", result.exit_code);
      logger::error("Unable to build the update ({}): {}\n{}", why, command, last_lines(result.output));
      remove_staging();
      return false;
    }
  }

  const auto built = staging / recipe.binary;
  const auto staged = staged_binary_path();
  // Clears what an interrupted update may have left. The result is not looked at, as the copy
  // below sets the error code anew.
  fs::remove(staged, ec);
  // A copy and not a rename: the data folder may lie on another filesystem than the program, and
  // the build folder stays complete for the next build.
  fs::copy_file(built, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    logger::error("Unable to stage the new program {}: {}", built.string(), ec.message());
    fs::remove(staged, ec);
    remove_staging();
    return false;
  }
  // The new program gets the old one's mode (a service user may run it).
  auto mode = fs::status(FULL_PATH, ec).permissions();
  // When the old mode cannot be read, the new program gets 0750: everything for the owner, read
  // and run for the group.
  if (ec || mode == fs::perms::unknown) mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  // The owner's run bit is added in any case, because the probe below has to start the file: 0644
  // becomes 0744.
  fs::permissions(staged, mode | fs::perms::owner_exec, ec);
  // Runs the staged file while the old program is still in place, so a binary that cannot start
  // here, say for want of a library, is found before anything is replaced.
  const auto probe = run_process({staged.string(), "--version"}, source, kVersionProbeTimeout);
  const auto answer = detail::strip(probe.output);
  // The whole answer must match once blanks at its ends are gone: for sources of release 1.4.2 it
  // has to be "v1.4.2" and nothing else.
  if (!probe.started || probe.exit_code != 0 || answer != *expected) {
    logger::error("The new program answers '{}' to --version instead of '{}'; not installing it", answer, *expected);
    fs::remove(staged, ec);
    remove_staging();
    return false;
  }
  return true;
}

// Puts the staged binary in place of the running one (one rename) and keeps
// the old one as "<name>.previous", with its build record, then records
// `commit` for the new one (after the rename: a crash between the two
// leaves a record that no longer matches, never one that claims too much).
bool install_new_binary(const std::optional<std::string>& commit) {
  const fs::path current(FULL_PATH);
  const auto staged = staged_binary_path();
  const auto previous = current.parent_path() / (current.filename().string() + ".previous");
  std::error_code ec;
  // The name must be free, because a hard link cannot be created over an existing file.
  fs::remove(previous, ec);
  // The old record goes as well, or it would stand beside a program it was not written for.
  fs::remove(detail::build_record_path(previous), ec);
  // The link takes no extra space and shares the old program's content and times. The rename below
  // gives the current name to another file, while this name keeps pointing to the old one.
  fs::create_hard_link(current, previous, ec);
  if (ec) {
    fs::copy_file(current, previous, fs::copy_options::overwrite_existing, ec);
    // A copy would carry the time of copying; this gives it the original's time, which a hard link
    // has by nature.
    if (!ec) fs::last_write_time(previous, fs::last_write_time(current, ec), ec);
  }
  if (ec) {
    // Not a reason to stop: the update goes on without a previous copy.
    logger::warning("Unable to keep the old program as {}: {}", previous.string(), ec.message());
  } else if (fs::exists(detail::build_record_path(current), ec)) {
    fs::copy_file(detail::build_record_path(current), detail::build_record_path(previous),
                  fs::copy_options::overwrite_existing, ec);
  }
  // The name points to either the old or the new program at every moment. The process that runs
  // keeps its open file, so it is not disturbed.
  fs::rename(staged, current, ec);
  if (ec) {
    logger::error("Unable to put the new program in place of {}: {}", current.string(), ec.message());
    fs::remove(staged, ec);
    return false;
  }
  if (commit) {
    // The result is ignored on purpose of order: the new program is already in place, and a record
    // that cannot be written does not undo that.
    detail::write_build_record(current, *commit);
  } else {
    // With no commit to record, as on a source install, the existing record must go, since it
    // describes the program just replaced.
    fs::remove(detail::build_record_path(current), ec);
  }
  // Reached only once the rename has succeeded, so a failed install does not make the next start
  // count as a new program's first.
  detail::mark_update_installed();
  return true;
}

void discard_new_binary() {
  std::error_code ec;
  fs::remove(staged_binary_path(), ec);
}

// Builds the git install's current sources and installs the binary; on any
// failure runs `restore` (back to what ran) and answers false.
bool build_or_restore(const std::function<void()>& restore) {
  // The install runs only if the build succeeded. The commit is read after the build and becomes
  // the new program's record.
  if (build_new_binary(PROG_DIR, false) && install_new_binary(detail::head_commit())) return true;
  // Does nothing when no file was staged, so it fits both a failed build and a failed install.
  discard_new_binary();
  restore();
  logger::error("The update was not installed; Kestrune restarts on its installed version");
  return false;
}

// Copies a tree of files over another, keeping what it replaced until
// commit(); rollback() puts back every file as it was.
class TreeSwap {
 public:
  // The backup lies inside the target, so that old files can be moved aside by renaming instead of
  // copying.
  explicit TreeSwap(fs::path target) : target_(std::move(target)), backup_(target_ / ".kestrune-update-backup") {}
  ~TreeSwap() {
    // Covers every way out without commit() or rollback(), an exception included. Both set done_,
    // so nothing is undone twice.
    if (!done_) rollback();
  }

  // Nothing on success, else why (everything already undone).
  std::optional<std::string> apply(const fs::path& from) {
    std::error_code ec;
    fs::remove_all(backup_, ec);
    std::vector<fs::directory_entry> entries;
    // The whole list is read before the first file is placed, so an unreadable source folder is
    // noticed while the target is still untouched.
    for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      entries.push_back(*it);
    if (ec) return "cannot read the new files: " + ec.message();
    // Paths compare part by part, so a folder sorts before its content: "src" is created before
    // "src/a.cpp" is put into it.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    // Only what the new tree contains is visited; files that exist only in the target stay as they
    // are.
    for (const auto& entry : entries) {
      const auto rel = entry.path().lexically_relative(from);
      const auto target = target_ / rel;
      if (auto failure = place(entry, target, rel)) {
        rollback();
        return failure;
      }
    }
    return std::nullopt;
  }

  // To be called once the new binary is in place too: it deletes the backups, and after that
  // nothing can be put back.
  void commit() {
    done_ = true;
    std::error_code ec;
    fs::remove_all(backup_, ec);
  }

  void rollback() {
    done_ = true;
    std::error_code ec;
    // Undone from the last step to the first. Removing the target first also takes away files that
    // are new with the update, for which there is no backup to rename back.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      fs::remove(it->target, ec);
      if (it->backup) {
        fs::rename(*it->backup, it->target, ec);
        if (ec) logger::error("Unable to restore {}: {}", it->target.string(), ec.message());
      }
    }
    steps_.clear();
    // Newest first, so that inner folders go before outer ones: with "a" and "a/b" created, "a/b"
    // is removed first and leaves "a" empty.
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) fs::remove(*it, ec);  // only when empty
    created_.clear();
    fs::remove_all(backup_, ec);
  }

 private:
  // One replaced or added file. Without a backup the file did not exist before, and rollback only
  // removes it.
  struct Step {
    fs::path target;
    std::optional<fs::path> backup;
  };

  std::optional<std::string> place(const fs::directory_entry& entry, const fs::path& target, const fs::path& rel) {
    std::error_code ec;
    // Looks at the entry itself and not at what a link points to, so an existing link is moved
    // aside as a link, even a dangling one.
    const auto existing = fs::symlink_status(target, ec);
    // is_directory() follows links, hence the second test: a link to a folder is placed as a link
    // and not created as a folder.
    if (entry.is_directory() && !entry.is_symlink()) {
      // A folder that was there already is not noted in created_, so rollback leaves it alone.
      if (fs::is_directory(existing)) return std::nullopt;
      if (fs::exists(existing)) return "a file stands where the update has the folder " + rel.string();
      fs::create_directory(target, ec);
      if (ec) return "cannot create " + target.string() + ": " + ec.message();
      created_.push_back(target);
      return std::nullopt;
    }
    if (fs::is_directory(existing)) return "a folder stands where the update has the file " + rel.string();
    // The copy is made under a name beside the target. It is the slow step and the one that can
    // fill the disk, and until it is complete the old file stays in use.
    const auto fresh = fs::path(target.string() + ".kestrune-new");
    // Neither copy below overwrites, so a leftover of this name would make it fail.
    fs::remove(fresh, ec);
    if (entry.is_symlink()) {
      fs::copy_symlink(entry.path(), fresh, ec);
    } else {
      fs::copy_file(entry.path(), fresh, ec);
    }
    if (ec) return "cannot copy " + rel.string() + ": " + ec.message();
    Step step{target, std::nullopt};
    if (fs::exists(existing)) {
      const auto backup = backup_ / rel;
      fs::create_directories(backup.parent_path(), ec);
      fs::rename(target, backup, ec);
      if (ec) {
        fs::remove(fresh, ec);
        return "cannot move aside " + rel.string() + ": " + ec.message();
      }
      step.backup = backup;
    }
    // Noted before the rename: if that fails, the old file is already in the backup and rollback
    // must know to bring it back. Removing a target that does not exist yet does no harm.
    steps_.push_back(step);
    fs::rename(fresh, target, ec);
    if (ec) {
      fs::remove(fresh, ec);
      return "cannot put " + rel.string() + " in place: " + ec.message();
    }
    return std::nullopt;
  }

  // Must stay declared before backup_: members are initialized in this order, and backup_ is built
  // from target_.
  fs::path target_;
  fs::path backup_;
  std::vector<Step> steps_;
  std::vector<fs::path> created_;
  bool done_ = false;
};

// The remote and branch of a git install that can switch its sources: new
// sources without a new build would sit beside the old program.
std::optional<std::pair<std::string, std::string>> ready_git_install() {
  if (get_update_state().install_type != "git") return std::nullopt;
  auto names = checked_remote_and_branch();
  // Tools and disk space are checked before any git command moves the sources.
  if (!names || !toolchain_ready(detail::build_recipe()) || !room_for_build(detail::build_recipe()))
    return std::nullopt;
  return names;
}

UpdateOutcome update_git() {
  const auto names = checked_remote_and_branch();
  if (!names) return UpdateOutcome::refused;
  const auto recipe = detail::build_recipe();
  if (!toolchain_ready(recipe) || !room_for_build(recipe)) return UpdateOutcome::refused;
  // Held until the function returns, so it covers the pull, the build and a possible way back.
  const auto lock = detail::lock_program_folder();
  if (!lock) return UpdateOutcome::refused;
  // Read before the pull, because afterwards HEAD no longer tells which folders the old tree had.
  const auto old_commit = detail::head_commit();
  if (!old_commit) {
    logger::error("Unable to update: the installed commit cannot be read");
    return UpdateOutcome::failed;
  }
  // A program built by hand has no record yet: it runs what was checked out.
  auto installed = detail::installed_commit(old_commit);
  // Comes after installed was determined, and only fills a gap: an existing matching record is
  // kept.
  if (!detail::recorded_commit(FULL_PATH)) detail::write_build_record(FULL_PATH, *old_commit);
  log_update_start("git pull");
  // --ff-only makes git refuse a history that has diverged instead of merging it. After
  // --end-of-options a name that begins with a dash is not read as an option.
  const auto output = runGit({"pull", "--ff-only", "--end-of-options", names->first, names->second});
  if (!output) {
    logger::error("Unable to download latest version");
    return UpdateOutcome::failed;
  }
  bool pulled = true;
  for (const auto& line : detail::lines(*output)) {
    if (already_up_to_date(line)) {
      pulled = false;
      break;
    }
    if (ends_with_aborting(line)) {
      logger::error("Unable to update from git: {}", line);
      return UpdateOutcome::failed;
    }
  }
  if (!pulled) {
    // Being level with the remote does not mean the program is. If HEAD is at commit B and the
    // program was built from A, as after a pull by hand, the build still has to run.
    if (detail::head_commit() == installed) {
      logger::info("No update available, not updating");
      return UpdateOutcome::up_to_date;
    }
    logger::info("The sources at {} were never built: building them now", old_commit->substr(0, 7));
  } else {
    // Takes the commit from before this pull and not the installed one, as only the folders this
    // pull removed are looked for.
    detail::safe_git_clean(*old_commit);
    clean_compiled_cache();
  }
  // The way back leads to the commit the running program was built from. That may be older than
  // old_commit when earlier sources were never built.
  const bool built = build_or_restore([&] { runGit({"reset", "--hard", *installed}); });
  if (!built) return UpdateOutcome::failed;
  logger::info("Kestrune has been updated; the new program runs after the restart");
  return UpdateOutcome::updated;
}

UpdateOutcome update_source() {
  const auto names = detail::checked_repository_names();
  if (!names) return UpdateOutcome::refused;
  const auto& [remote, user, repo, branch] = *names;
  const auto key = detail::signing_key();
  // Without a key no archive could be verified, so the update ends before anything is downloaded.
  if (key.empty()) {
    logger::error("Invalid update archive: no signing key in this build");
    return UpdateOutcome::refused;
  }
  const auto recipe = detail::build_recipe();
  if (!toolchain_ready(recipe) || !room_for_build(recipe)) return UpdateOutcome::refused;
  const auto lock = detail::lock_program_folder();
  if (!lock) return UpdateOutcome::refused;
  log_update_start("source archive");

  const auto url =
      fmt::format("{}/{}/{}/tarball/{}", service_urls::base(Service::code_hosting_web), user, repo, branch);
  logger::info("Downloading update from: {}", url);
  request::Options options;
  options.timeout = kArchiveTimeout;
  const auto data = request::request_content(url, options);
  if (!data || data->empty()) {
    logger::error("Unable to retrieve new version from '{}', can't update", url);
    return UpdateOutcome::failed;
  }
  const auto signature = request::request_content(url + ".sig", options);

  auto file_name = branch;
  // A slash in the branch would name a subfolder: "feature/x" is stored as "feature_x-github".
  std::replace(file_name.begin(), file_name.end(), '/', '_');
  const auto archive_path = fs::path(DATA_DIR) / (file_name + "-github");
  std::error_code ec;
  {
    std::ofstream out(archive_path, std::ios::binary | std::ios::trunc);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    // Flushed before the test, because buffered data may meet a full disk only when it is written
    // out.
    out.flush();
    if (!out) {
      logger::error("Unable to write the update archive {}", archive_path.string());
      fs::remove(archive_path, ec);
      return UpdateOutcome::failed;
    }
  }
  logger::info("Extracting file: {}", archive_path.string());
  // A missing or empty signature rejects the archive just as a wrong one does. verify_signature
  // answers nothing when the signature holds, else the reason, and extraction starts only after
  // that.
  const auto bad = !signature || signature->empty() ? std::optional<std::string>("no signature was published with it")
                                                    : verify_signature(*data, *signature, key);
  if (bad) {
    fs::remove(archive_path, ec);
    logger::error("Invalid update archive: {}", *bad);
    return UpdateOutcome::failed;
  }

  const auto update_dir = fs::path(DATA_DIR) / "update";
  auto cleanup = [&] { fs::remove_all(update_dir, ec); };
  // Removes what an earlier update left, since the folder is later expected to hold this archive's
  // single folder only.
  cleanup();
  try {
    safe_extract(archive_path, update_dir);
  } catch (const ExtractError& e) {
    logger::error("Invalid update archive: {}", e.what());
    fs::remove(archive_path, ec);
    cleanup();
    return UpdateOutcome::failed;
  }
  logger::info("Deleting file: {}", archive_path.string());
  fs::remove(archive_path, ec);

  std::vector<std::string> folders;
  bool only_folders = true;
  for (const auto& entry : fs::directory_iterator(update_dir, ec)) {
    if (entry.is_directory()) {
      folders.push_back(entry.path().filename().string());
    } else {
      only_folders = false;
    }
  }
  // The archive must unpack to exactly one folder with nothing beside it; that folder is the root
  // of the new sources.
  if (folders.size() != 1 || !only_folders) {
    std::string list;
    for (const auto& f : folders) list += (list.empty() ? "" : ", ") + f;
    logger::error("Invalid update data, update failed: [{}]", list);
    cleanup();
    return UpdateOutcome::failed;
  }
  const auto sources = update_dir / folders.front();
  const auto latest = get_update_state().latest_version;
  {
    // Written into the unpacked sources and not into the program folder, so that it is installed
    // with the other files and also taken back with them if the swap fails.
    std::ofstream out(sources / "version.txt", std::ios::binary | std::ios::trunc);
    out << latest;
    out.flush();
    if (!out) {
      logger::error("Unable to write current version to version.txt, update not complete: {}", std::strerror(errno));
      cleanup();
      return UpdateOutcome::failed;
    }
  }

  // Builds from the unpacked sources in the data folder. Up to here no file of the installed
  // sources has changed, so a failed build needs no way back.
  if (!build_new_binary(sources, true)) {
    logger::error("The update was not installed; Kestrune restarts on its installed version");
    cleanup();
    return UpdateOutcome::failed;
  }
  TreeSwap swap(PROG_DIR);
  if (auto failure = swap.apply(sources)) {
    logger::error("Unable to install the new files, the old ones are back in place: {}", *failure);
    discard_new_binary();
    cleanup();
    return UpdateOutcome::failed;
  }
  // An archive names no commit, so none is recorded. On failure the staged binary is already
  // removed, and only the sources have to be put back.
  if (!install_new_binary(std::nullopt)) {
    swap.rollback();
    cleanup();
    return UpdateOutcome::failed;
  }
  // Only now are sources and program both new; until this point the old sources could still be
  // restored.
  swap.commit();
  clean_compiled_cache();
  cleanup();
  logger::info("Kestrune has been updated; the new program runs after the restart");
  return UpdateOutcome::updated;
}

}  // namespace

namespace detail {

namespace {

// Each folder that `from` had and HEAD has not, top-most only; nothing when
// git cannot tell.
std::optional<std::vector<std::string>> folders_left_the_tree(const std::string& from) {
  // Every entry of the tree ("<mode> <type> <object>\t<name>"), folders included.
  auto folders_of = [](const std::string& commit) -> std::optional<std::set<std::string>> {
    // -r and -t list the files and folders of all levels. -z ends each entry with a NUL and leaves
    // names unquoted, so unusual characters come through unchanged.
    const auto out = runGit({"ls-tree", "-r", "-t", "-z", commit});
    if (!out) return std::nullopt;  // no tree at all: in doubt
    std::set<std::string> folders;
    std::string entry;
    // The added NUL closes a last entry that has none. If it had one, this yields an empty entry,
    // which has no tab and is ignored.
    for (char c : *out + '\0') {
      if (c != '\0') {
        entry += c;
        continue;
      }
      const auto tab = entry.find('\t');
      // The type must stand before the tab, so a file with " tree " in its name is not taken for a
      // folder. From "040000 tree 3f2a<tab>src/old" the entry "src/old" is kept.
      if (tab != std::string::npos && entry.find(" tree ") < tab) folders.insert(entry.substr(tab + 1));
      entry.clear();
    }
    return folders;
  };
  const auto head = detail::head_commit();
  if (!head || !detail::looks_like_hash(from)) return std::nullopt;
  const auto before = folders_of(from);
  const auto after = folders_of(*head);
  if (!before || !after) return std::nullopt;
  std::vector<std::string> gone;
  for (const auto& folder : *before) {
    if (after->count(folder)) continue;
    // The slash keeps "docs2" from counting as part of "docs". With "docs" and "docs/img" gone,
    // only "docs" is listed.
    if (!gone.empty() && folder.starts_with(gone.back() + "/")) continue;  // sorted: parents come first
    gone.push_back(folder);
  }
  return gone;
}

// The build folders that CMakePresets.json names below the program folder.
std::vector<fs::path> preset_build_folders(const fs::path& prog) {
  // The "build" folder is in the list even when the presets file is missing or names no folder.
  std::vector<fs::path> out{prog / "build"};
  std::ifstream in(prog / "CMakePresets.json");
  std::ostringstream ss;
  ss << in.rdbuf();
  const auto presets = json::parse_or_null(ss.str());
  const auto& list = json::field(presets, "configurePresets");
  if (!list.is_array()) return out;
  for (const auto& preset : list) {
    auto dir = json::str(preset, "binaryDir");
    const std::string mark = "${sourceDir}";
    // With the program in /opt/k, "${sourceDir}/out/x" becomes "/opt/k/out/x".
    if (auto at = dir.find(mark); at != std::string::npos) dir.replace(at, mark.size(), prog.string());
    if (!dir.empty() && dir.find("${") == std::string::npos) out.push_back(fs::path(dir));
  }
  return out;
}

}  // namespace

void safe_git_clean(const std::string& from) {
  std::error_code ec;
  // Links are resolved here and for each path below, so that the comparisons of path parts work on
  // real locations.
  const auto prog = fs::weakly_canonical(fs::path(PROG_DIR), ec);
  if (ec) {
    logger::error("Not cleaning the git install: the program folder cannot be read: {}", ec.message());
    return;
  }
  if (FULL_PATH.empty()) {
    logger::error("Not cleaning the git install: the path of the running program is unknown");
    return;
  }
  // Without -x git leaves ignored files alone; -d lets it remove folders as well.
  std::vector<std::string> args{"clean", "-fd"};
  std::vector<std::string> paths{DATA_DIR, CONFIG_FILE, DB_FILE, PIDFILE};
  for (const char* key : {"LOG_DIR", "BACKUP_DIR", "CACHE_DIR", "EXPORT_DIR", "NEWSLETTER_DIR", "HTTPS_CERT",
                          "HTTPS_CERT_CHAIN", "HTTPS_KEY"})
    paths.push_back(setting(key));
  // The program that runs, its previous copy and record, and the build folders.
  const fs::path binary(FULL_PATH);
  paths.push_back(binary.parent_path().string());
  paths.push_back(binary.string() + ".previous");
  for (const auto& folder : preset_build_folders(prog)) paths.push_back(folder.string());
  auto escape = [](const std::string& rel) {
    std::string out;
    for (char c : rel) {
      if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '!' || c == '#' || c == ' ') out += '\\';
      out += c;
    }
    return out;
  };
  for (const auto& p : paths) {
    // A setting without a value comes as empty text and names no path to keep.
    if (p.empty()) continue;
    const auto path = fs::weakly_canonical(fs::absolute(p, ec), ec);
    // One path that cannot be resolved stops the whole cleaning, since it could not be excluded.
    if (ec) {
      logger::error("Not cleaning the git install: the path {} cannot be read: {}", p, ec.message());
      return;
    }
    // For the program folder /opt/k, the path /opt gives "k" and /opt/k itself gives ".", so both
    // hold the program folder and end the cleaning. The path /opt/k/data gives ".." and goes on.
    const auto from_prog = prog.lexically_relative(path);
    if (!from_prog.empty() && *from_prog.begin() != "..") {
      logger::info("Not cleaning the git install: {} holds the program folder", path.string());
      return;
    }
    const auto rel = path.lexically_relative(prog);
    // Outside the program folder, where this cleaning does not reach, so no exclude is needed.
    if (rel.empty() || *rel.begin() == "..") continue;
    // The leading slash ties the pattern to the top folder: "/data" does not also keep a
    // "src/data".
    const auto pattern = "/" + escape(rel.generic_string());
    args.push_back("--exclude=" + pattern);
    // The star is added after the escaping, so it stays a wildcard.
    if (p == DB_FILE) args.push_back("--exclude=" + pattern + "-*");  // the journal files
  }
  const auto gone = folders_left_the_tree(from);
  if (!gone) {
    logger::error("Not cleaning the git install: git cannot tell which folders the update removed");
    return;
  }
  // This return is essential: without any folder named, git clean would work on the whole program
  // folder.
  if (gone->empty()) {
    logger::debug("Nothing to clean: the update removed no folder");
    return;
  }
  args.push_back("--");
  // ":(literal)" switches off wildcards, so a folder named "a*" stands only for itself.
  for (const auto& folder : *gone) args.push_back(":(literal)" + folder);
  runGit(args);
}

}  // namespace detail

UpdateOutcome update() {
  // The install type alone picks the way to update; a type other than these two leaves everything
  // untouched.
  const auto type = get_update_state().install_type;
  if (type == "git") return update_git();
  if (type == "source") return update_source();
  logger::info("Kestrune does not update itself on a {} install", type.empty() ? "unknown" : type);
  return UpdateOutcome::not_applicable;
}

namespace {

// Where a git install stood before a branch switch or reset.
struct GitPosition {
  std::optional<std::string> commit;
  std::optional<std::string> branch;  // nothing when detached
};

GitPosition git_position() {
  GitPosition p{detail::head_commit(), runGit({"rev-parse", "--abbrev-ref", "HEAD"})};
  // For a detached HEAD git prints the word "HEAD" instead of a branch. A name that fails the
  // check is dropped too, because it would later be passed to git switch.
  if (p.branch && (*p.branch == "HEAD" || !valid_git_name(*p.branch))) p.branch.reset();
  return p;
}

// Builds what the install switched to, or goes back to `before` when the
// sources moved and the build fails. Nothing happens when they did not move.
void build_switched_sources(const GitPosition& before) {
  // Only commits are compared: two branches at the same commit need no new build. Without a known
  // earlier commit there is no way back, so nothing is built.
  if (!before.commit || detail::head_commit() == before.commit) return;
  build_or_restore([&] {
    // The branch comes first, because reset moves whichever branch is checked out. The other way
    // round, the new branch would be set to the old commit.
    if (before.branch) runGit({"switch", "--end-of-options", *before.branch});
    runGit({"reset", "--hard", *before.commit});
  });
}

}  // namespace

void reset_git_install() {
  const auto names = ready_git_install();
  if (!names) return;
  const auto& [remote, branch] = *names;
  const auto lock = detail::lock_program_folder();
  if (!lock) return;
  logger::info("Attempting to reset git install to \"{}/{}/{}\"", remote, branch, common::RELEASE);
  // Taken before the first git command that can move the sources, as it is the place to go back
  // to.
  const auto before = git_position();
  const auto url = fmt::format("{}/{}/{}.git", service_urls::base(Service::code_hosting_web), setting("GIT_USER"),
                               setting("GIT_REPO"));
  runGit({"remote", "set-url", "--end-of-options", remote, url});
  runGit({"fetch", "--end-of-options", remote});
  runGit({"switch", "--end-of-options", branch});
  runGit({"branch", "--set-upstream-to=" + remote + "/" + branch});
  const auto output = runGit({"reset", "--hard", std::string(common::RELEASE)});
  // Runs after the reset, since it compares the old commit with the HEAD of now, and before the
  // build.
  if (before.commit) detail::safe_git_clean(*before.commit);
  if (!output) {
    logger::error("Unable to reset Kestrune installation.");
  } else {
    for (const auto& line : detail::lines(*output)) {
      // A hard reset reports its success as "HEAD is now at" with the commit and its subject.
      if (already_up_to_date(line) || line.starts_with("HEAD is now at")) {
        logger::info("Kestrune installation reset successfully.");
        break;
      }
      if (ends_with_aborting(line)) {
        logger::error("Unable to reset Kestrune installation: {}", line);
        break;
      }
    }
  }
  // Even a failed reset may have switched the branch: build or go back.
  build_switched_sources(before);
}

void checkout_git_branch() {
  const auto names = ready_git_install();
  if (!names) return;
  const auto& [remote, branch] = *names;
  const auto lock = detail::lock_program_folder();
  if (!lock) return;
  logger::info("Attempting to checkout git branch \"{}/{}\"", remote, branch);
  const auto before = git_position();
  runGit({"fetch", "--end-of-options", remote});
  const auto output = runGit({"switch", "--end-of-options", branch});
  if (!output) {
    logger::error("Unable to change git branch.");
    // Unlike the reset, this leaves at once: a failed switch has not moved the sources, so there
    // is nothing to build.
    return;
  }
  for (const auto& line : detail::lines(*output)) {
    if (ends_with_aborting(line)) {
      logger::error("Unable to checkout from git: {}", line);
      return;
    }
  }
  // The switch may land on a local branch that is behind the remote; the pull brings it up before
  // the build.
  runGit({"pull", "--end-of-options", remote, branch});
  build_switched_sources(before);
}

void clean_compiled_cache() { logger::debug("Kestrune is compiled: there is no module cache to clean"); }

}  // namespace vornix::versioncheck
