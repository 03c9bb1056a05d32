// Configuration import (another file of this program replaces the running
// settings, except this installation's own) and zipped configuration backups.
#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "vornix/core/archive.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"

namespace vornix::config {

namespace fs = std::filesystem;

namespace {

// Marks the merge stage of an import. The exchange in import_kestrune_config decides which of two
// imports may merge, so setting this from elsewhere makes the next import refuse.
std::atomic<bool> g_is_importing{false};

// The one pending import thread: held (path and choice), then started once.
struct ImportHolder {
  // Guards the fields below. It is not recursive, so it must be released before calling anything
  // that ends in set_import_thread().
  std::mutex mu;
  bool held = false;
  // Stays set until the holder is cleared, so a second start finds it true and answers false.
  bool started = false;
  std::string path;
  bool backup = false;
} g_import;

// Clears the holder however the import ends.
struct HolderReset {
  // Runs on each return and on an exception, so a failed import does not leave the holder taken
  // and block the next one.
  ~HolderReset() { set_import_thread(); }
};

std::string local_stamp() { return helpers::timestamp_to_YMDHMS(clock::timestamp()); }

}  // namespace

bool is_importing() { return g_is_importing.load(); }
void set_is_importing(bool value) { g_is_importing.store(value); }

bool set_import_thread(std::optional<std::string> config, bool backup) {
  std::lock_guard g(g_import.mu);
  if (!config) {
    g_import.held = false;
    g_import.started = false;
    g_import.path.clear();
    return true;
  }
  // The first path stays; a second one is refused rather than queued.
  if (g_import.held) return false;
  g_import.held = true;
  g_import.started = false;
  g_import.path = std::move(*config);
  g_import.backup = backup;
  return true;
}

bool import_thread_held() {
  std::lock_guard g(g_import.mu);
  return g_import.held;
}

bool start_import_thread() {
  std::string path;
  bool backup;
  {
    std::lock_guard g(g_import.mu);
    if (!g_import.held || g_import.started) return false;
    g_import.started = true;
    // Copied under the lock because the import clears the holder while its thread runs, and that
    // thread can outlive this frame.
    path = g_import.path;
    backup = g_import.backup;
  }
  // The lock is already released here, since the import takes the same mutex to clear the holder.
  // Nothing joins the thread and its result is dropped, so the log is where a failure shows.
  threads::start("ImportConfig", [path, backup] { (void)import_kestrune_config(path, backup); }).detach();
  return true;
}

std::optional<bool> import_kestrune_config(const std::string& config, bool backup) {
  HolderReset reset_holder;
  const char* busy =
      "Kestrune Config :: Another Kestrune config is currently being imported. Please wait until it is complete "
      "before importing another config.";
  // An early refusal that spares the backup; the exchange further down is the check that decides.
  if (is_importing()) {
    logger::warning(busy);
    return false;
  }

  if (backup) {
    logger::info("Kestrune Config :: Creating a config backup before importing.");
    bool made = false;
    // make_backup reports failure by answering false or by throwing; both leave made false and
    // stop the import before CONFIG changes.
    try {
      made = make_backup();
    } catch (const std::exception& e) {
      logger::error("Kestrune Config :: Backup before import failed: {}", e.what());
    }
    if (!made) {
      logger::error("Kestrune Config :: Failed to import Kestrune config: failed to create config backup");
      return false;
    }
  }

  std::unique_ptr<Config> imported;
  std::error_code ec;
  // The error_code form answers false instead of throwing, so a path that cannot be examined ends
  // in the same refusal as a missing file.
  if (CONFIG && fs::is_regular_file(config, ec)) {
    try {
      imported = std::make_unique<Config>(config, true);
    } catch (const ConfigError&) {
      // The reader's message is logged by the constructor.
    }
  }
  if (!imported) {
    logger::error("Kestrune Config :: Failed to import Kestrune config: error reading imported config file");
    return false;
  }

  logger::info("Kestrune Config :: Importing Kestrune config '{}'...", config);
  // Taken, not just set: two imports that both got this far must not merge at once.
  if (g_is_importing.exchange(true)) {
    logger::warning(busy);
    return false;
  }
  // Must come after the exchange: an import refused there would otherwise clear the flag that the
  // winning one holds.
  struct FlagReset {
    ~FlagReset() { set_is_importing(false); }
  } reset_flag;

  // Loading fills absent keys with defaults, so these entries have to leave the imported tree
  // before the merge; otherwise even a file without them would overwrite this installation's
  // values. merge() leaves alone the entries it is not given.
  for (const auto& key : do_not_import_keys()) imported->remove_setting(key);
  if (DOCKER || SNAP)
    for (const auto& key : do_not_import_keys_docker()) imported->remove_setting(key);

  CONFIG->merge(imported->tree());
  CONFIG->write();

  logger::info("Kestrune Config :: Kestrune config import complete.");
  // Holder and flag are cleared ahead of the signal, so that whatever reacts to the restart sees
  // no import in progress.
  set_import_thread();
  set_is_importing(false);
  set_signal("restart");
  return std::nullopt;
}

bool make_backup(bool cleanup, bool scheduler) {
  if (!CONFIG) throw ConfigError("No configuration to back up");
  std::string stamp = local_stamp();
  std::string name = scheduler ? "config.backup-" + stamp + ".sched.ini.zip" : "config.backup-" + stamp + ".ini.zip";
  fs::path folder = CONFIG->get_str("BACKUP_DIR");
  // With an empty folder the target would be a bare file name, relative to the current directory.
  if (folder.empty()) throw ConfigError("The backup folder is not set");
  fs::create_directories(folder);

  const std::string& source = CONFIG->filename();
  // An archive of the file as it was before would pass for the settings now.
  if (!CONFIG->write()) {
    logger::error("Kestrune Config :: Failed to backup {} to {}: the configuration could not be saved", source, name);
    return false;
  }
  const archive::BackupRun running;
  fs::path target = folder / name;
  archive::zip_file(source, target, "config.ini");

  if (cleanup) {
    archive::delete_older_than(folder, ".sched.ini", archive::retention_age(CONFIG->get_int("BACKUP_DAYS")), target,
                               [](const fs::path& file, const std::string& reason) {
                                 logger::error("Kestrune Config :: Failed to delete {} from the backup folder: {}",
                                               file.string(), reason);
                               });
  }

  std::error_code ec;
  if (fs::exists(target, ec)) {
    logger::debug("Kestrune Config :: Successfully backed up {} to {}", source, name);
    return true;
  }
  logger::error("Kestrune Config :: Failed to backup {} to {}", source, name);
  return false;
}

}  // namespace vornix::config
