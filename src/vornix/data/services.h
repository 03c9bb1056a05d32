// Fills the hooks that the subsystems below leave for the data layer: the
// user and library records, a guest's tokens and masks for media server
// access; the Live TV row and the recently-added record for live activity;
// the users and libraries refreshes of the start-up and the main jobs; the
// user names the log masks.
//
// Thread safety: call it once, before any program thread starts (the
// launcher; tests in their set-up).
#pragma once

namespace vornix::data {

void install_hooks();

}  // namespace vornix::data
