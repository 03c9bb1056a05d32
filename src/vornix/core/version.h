// Build constants: the branch the program was built from and its release
// text. CMake sets both from the project's version and KESTRUNE_BRANCH; the
// release text is "v" followed by the project version ("v2.18.1").
//
// UPDATE_PUBLIC_KEY_PEM is the public key (PEM) that source update archives
// must be signed with, from the CMake option KESTRUNE_UPDATE_PUBLIC_KEY; it is
// empty in a build made without one.
//
// Thread safety: constants only.
#pragma once

#include <string_view>

#ifndef KESTRUNE_RELEASE_VERSION
#error "KESTRUNE_RELEASE_VERSION is set by the build (src/CMakeLists.txt)"
#endif
#ifndef KESTRUNE_BRANCH
#error "KESTRUNE_BRANCH is set by the build (src/CMakeLists.txt)"
#endif

namespace vornix::version {

inline constexpr std::string_view VORNIX_BRANCH = KESTRUNE_BRANCH;
inline constexpr std::string_view VORNIX_RELEASE_VERSION = KESTRUNE_RELEASE_VERSION;

extern const char* const UPDATE_PUBLIC_KEY_PEM;

}  // namespace vornix::version
