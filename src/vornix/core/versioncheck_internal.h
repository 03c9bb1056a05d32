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

// Runs `git clean -fd` without reaching any data path (see versioncheck.h).
void safe_git_clean();

}  // namespace vornix::versioncheck::detail
