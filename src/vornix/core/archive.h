// Zip archives of single files and age-based clean-up of scheduled archives:
// the one helper behind the configuration and the database backups.
//
// zip_file streams the source from disk in small blocks (a multi-gigabyte
// database is never held in memory), deflates it into one member, uses Zip64
// when the size calls for it, and writes the archive under a temporary name
// in the target folder (created mode 0600) that is renamed into place only
// when complete: a crash or a full disk never leaves a half archive under
// the final name.
//
// delete_older_than walks a folder and its sub-folders and removes archives
// whose names contain a marker (".sched.ini", ".sched.db") and whose last
// change lies more than a given age before now (the program clock). The
// archive just written is passed as `keep` and is never deleted, whatever
// the age. retention_age turns BACKUP_DAYS into that age, for both kinds.
//
// A backup in progress holds a BackupRun; a shutdown waits (bounded) for
// them with wait_for_backups, so the process does not end half-way through
// one. What an interrupted backup left behind (its database snapshot, a
// temporary archive) is removed by remove_backup_leftovers at the next start.
//
// Thread safety: functions keep no state but the count of running backups;
// two calls on different archives may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix::archive {

// Writes `archive_path` as a new zip holding `source`'s bytes as the one
// deflated member `member_name`; an existing archive of that name is
// replaced. Throws std::runtime_error (with the reason) when the source
// cannot be read or the archive cannot be written; nothing is left behind
// then.
void zip_file(const std::filesystem::path& source, const std::filesystem::path& archive_path,
              const std::string& member_name);

// Called for a file that could not be deleted, with the reason.
using DeleteError = std::function<void(const std::filesystem::path& file, const std::string& reason)>;

struct CleanupResult {
  int deleted = 0;
  int failed = 0;
};

// Deletes every regular file below `folder` (sub-folders included) whose
// name contains `name_marker` and whose modification time is more than
// `max_age` before now, except `keep`. A failed deletion is reported to
// `on_error` and the walk goes on. A missing folder deletes nothing.
CleanupResult delete_older_than(const std::filesystem::path& folder, std::string_view name_marker,
                                std::chrono::seconds max_age, const std::filesystem::path& keep,
                                const DeleteError& on_error = {});

// The age past which scheduled archives go, from a number of days: at least
// one day (below it the archive just written would go) and at most
// MAX_RETENTION_DAYS, so that no setting, however large, overflows the
// seconds into a negative age that would delete every archive.
inline constexpr std::int64_t MAX_RETENTION_DAYS = 10'000'000;  // over 27 000 years
std::chrono::seconds retention_age(std::int64_t days);

// The start of the names of a database snapshot and of a temporary archive
// (followed by the writing process id), as remove_backup_leftovers knows them.
inline constexpr std::string_view SNAPSHOT_PREFIX = "kestrune.snapshot.";
inline constexpr std::string_view TEMPORARY_MARKER = ".tmp-";

// Marks a backup as running while it lives.
class BackupRun {
 public:
  BackupRun();
  ~BackupRun();
  BackupRun(const BackupRun&) = delete;
  BackupRun& operator=(const BackupRun&) = delete;
};

// Number of backups running now.
int running_backups();

// Waits up to `limit` (on the program clock) until no backup runs; true when
// none is left running.
bool wait_for_backups(std::chrono::steady_clock::duration limit);

// Deletes, directly in `folder`, the snapshots and temporary archives that a
// backup of a process no longer running left behind (this process's own
// count as left behind: a restart keeps the process id). Answers the files
// deleted; a failure is reported to `on_error`.
std::vector<std::filesystem::path> remove_backup_leftovers(const std::filesystem::path& folder,
                                                           const DeleteError& on_error = {});

}  // namespace vornix::archive
