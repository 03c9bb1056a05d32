// Pieces shared by the source files of the version check module.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/versioncheck.h"

namespace vornix::versioncheck::detail {

// Text without the given characters at both ends.
std::string strip(std::string_view text, std::string_view chars = " \t\r\n");
// The lines of a text, without their line ends.
std::vector<std::string> lines(std::string_view text);
// A setting as text ("" when there is no configuration).
std::string setting(std::string_view key);
// Only lower-case letters and digits (a commit hash as git prints it).
bool looks_like_hash(std::string_view text);

// The signing key in force (the test seam's, else the built-in one).
std::string signing_key();
// The build recipe in force.
BuildRecipe build_recipe();

// The installed commit of a git install, or nothing.
std::optional<std::string> head_commit();

// After git moved the sources from `from` to HEAD: `git clean -fd` over the
// folders that left the tree, without reaching any data path, the running
// binary's folder, its previous copy or a preset's build folder (see
// versioncheck.h).
void safe_git_clean(const std::string& from);

// The configured remote, owner, repository and branch when each may reach
// git and the service (logged when one may not).
struct RepositoryNames {
  std::string remote, user, repo, branch;
};
std::optional<RepositoryNames> checked_repository_names();

// The build record beside a binary ("<binary>.commit").
std::filesystem::path build_record_path(const std::filesystem::path& binary);
// The commit `binary` was built from, when its record matches it.
std::optional<std::string> recorded_commit(const std::filesystem::path& binary);
// Records `commit` for `binary` as it is now (false, logged, on failure).
bool write_build_record(const std::filesystem::path& binary, const std::string& commit);
// What a git install has installed: the running binary's recorded commit
// (logged when the sources are elsewhere), else `head`.
std::optional<std::string> installed_commit(const std::optional<std::string>& head);

// An exclusive lock on a folder for as long as the object lives.
class FolderLock {
 public:
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_), error_(std::move(other.error_)) { other.fd_ = -1; }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  FolderLock& operator=(FolderLock&&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};
// The lock of the program folder, or nothing (logged) when it is taken.
std::optional<FolderLock> lock_program_folder();

// The restart that follows watches the new program's first start.
void mark_update_installed();

}  // namespace vornix::versioncheck::detail
