// Values that several subsystems must agree on: the product name, texts about
// the machine the program runs on, the release and branch, fallback images,
// the synthetic Live TV library and the lookup tables that turn the media
// server's codes and names into the program's own.
//
// Thread safety: everything here is fixed before any other component starts
// and never changes; read it from any thread without locks. The machine texts
// are read from the operating system once, on first use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vornix::common {

inline constexpr std::string_view PRODUCT = "Kestrune";

// Fixed at build time; the version module mirrors these.
inline constexpr std::string_view BRANCH = "master";
inline constexpr std::string_view RELEASE = "v2.18.1";

// Operating-system name as the platform reports it ("Linux", "Darwin",
// "Windows", ...), its release and version texts.
const std::string& PLATFORM();
const std::string& PLATFORM_RELEASE();
const std::string& PLATFORM_VERSION();
// Distribution name, version and code name joined by single spaces, empty
// parts left out; empty on systems other than Linux.
const std::string& PLATFORM_LINUX_DISTRO();
// The machine's network node name.
const std::string& PLATFORM_DEVICE_NAME();
// The compiler and standard library the program was built with.
const std::string& RUNTIME_VERSION();
// Version of the SQLite library in use (sqlite3.h owns the plain name as a
// macro).
const std::string& SQLITE_VERSION_TEXT();

}  // namespace vornix::common
