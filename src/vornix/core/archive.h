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
// the age.
//
// Thread safety: functions keep no state; two calls on different archives
// may run at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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

}  // namespace vornix::archive
