// The state-change family of routes: the update check and the change log,
// the pages that ask the launcher's wait loop to shut down, restart, update,
// switch the git branch or reset a git install (by setting SIGNAL), the
// restart after a prepared configuration import, and the maintenance
// actions (regrouping the play history, flushing the live sessions and the
// recently added items).
//
// The state pages are POST-only: a GET is never covered by the CSRF check,
// and a lured link must not stop or update the program.
//
// Thread safety: the hooks are replaced under a lock and copied by each
// request; every handler may run on many workers at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vornix/core/json.h"

namespace vornix::web::state_change {

// What the routes call outside the web layer; the defaults are the real
// calls, tests replace them.
struct StateHooks {
  std::function<void()> check_update;                 // versioncheck::check_update
  std::function<std::vector<std::string>()> remotes;  // the names `git remote` lists
  std::function<bool()> regroup_history;              // activity_processor::regroup_history (on its own thread)
};

StateHooks default_state_hooks();
// Replaces the hooks; nothing puts the defaults back.
void set_state_hooks(std::optional<StateHooks> hooks);

// The web root the program has after its next start: "/" + HTTP_ROOT
// without its outer slashes + "/", or "/".
std::string new_http_root();

// The page values of "shutdown.html" for one state change: signal (null for
// none), title, message (the title again), timer, new_http_root and a quote
// drawn at random. The route sets SIGNAL once the page has rendered.
Json state_change_values(const std::string& signal, const std::string& title, int timer);

// The update check's answer after check_update ran (result, update, message
// and the members of its case).
Json update_check_answer();

// Waits until a regrouping started by the route has ended, at most `ms`
// milliseconds; false when one still runs (tests).
bool wait_for_regroup(int ms);

}  // namespace vornix::web::state_change
