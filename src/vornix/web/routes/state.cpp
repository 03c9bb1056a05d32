// The update check, the change log, the state-change pages and the
// maintenance actions.
#include "vornix/web/routes/state.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include "vornix/activity/activity_processor.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/core/versioncheck.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webserve.h"

namespace vornix::web::state_change {

namespace {

// Guards g_hooks. hooks() returns a copy, so a hook runs without this lock and a slow one does not
// block other requests.
std::mutex g_hooks_mu;
std::optional<StateHooks> g_hooks;

StateHooks hooks() {
  std::lock_guard g(g_hooks_mu);
  return g_hooks ? *g_hooks : default_state_hooks();
}

// One regrouping at a time: a second POST while one runs is refused.
std::mutex g_regroup_mu;
// Signalled when a regrouping ends; wait_for_regroup sleeps on it.
std::condition_variable g_regroup_cv;
// Guarded by g_regroup_mu. True from the moment a regrouping is accepted until its thread is done.
bool g_regrouping = false;

// Returns false at once when a regrouping is running, otherwise starts one on its own thread and
// returns true without waiting for it.
bool start_regroup(std::function<bool()> regroup) {
  {
    // The test and the set share one lock, and the flag is set before the thread exists. Otherwise
    // two requests arriving together could both start one.
    std::lock_guard g(g_regroup_mu);
    if (g_regrouping) return false;
    g_regrouping = true;
  }
  // Clears the flag from a destructor, so an early return from the thread's function, or an
  // exception unwinding through it, also makes room for the next regrouping.
  struct Done {
    ~Done() {
      std::lock_guard g(g_regroup_mu);
      g_regrouping = false;
      g_regroup_cv.notify_all();
    }
  };
  // Nobody joins the detached thread, so wait_for_regroup is the way to learn that it has
  // finished.
  threads::start("RegroupHistory", [regroup = std::move(regroup)] {
    Done done;
    // The result is dropped because the request that started the work has already been answered.
    if (regroup) (void)regroup();
  }).detach();
  return true;
}

Json result(bool success, const std::string& message) {
  return {{"result", success ? "success" : "error"}, {"message", message}};
}

// An absent argument counts as false.
bool flag(const Call& call, std::string_view name) {
  const auto v = call.arg(name);
  return v && helpers::bool_true(Json(*v));
}

// Leaves the handler by throwing, so nothing after a call to it runs. A root that is not empty
// must end in a slash: "/kestrune/" gives "/kestrune/home".
[[noreturn]] void to_home() { throw HttpRedirect(get_http_root().empty() ? "/home" : get_http_root() + "home"); }

// The countdown page, then the signal: a page that fails to render leaves
// the program as it was.
Json page(const std::string& signal, const std::string& title, int timer) {
  Json html = serve_template("shutdown.html", state_change_values(signal, title, timer));
  // An empty signal shows the page without asking the program to do anything.
  if (!signal.empty()) set_signal(signal);
  return html;
}

// Has no slash at the end; callers add paths such as "/releases/tag/" themselves.
std::string repository_page() {
  return service_urls::base(Service::code_hosting_web) + "/" + CONFIG->get_str("GIT_USER") + "/" +
         CONFIG->get_str("GIT_REPO");
}

}  // namespace

StateHooks default_state_hooks() {
  StateHooks h;
  h.check_update = [] { versioncheck::check_update(); };
  h.remotes = [] {
    std::vector<std::string> names;
    // When git cannot be run the text is empty and so is the list, which makes checkout_git_branch
    // refuse every remote.
    std::istringstream lines(versioncheck::runGit({"remote"}).value_or(""));
    // Trailing carriage returns and blanks are cut so that the names compare equal to the posted
    // one: "origin\r" becomes "origin".
    for (std::string line; std::getline(lines, line);) {
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
      if (!line.empty()) names.push_back(line);
    }
    return names;
  };
  h.regroup_history = [] { return activity_processor::regroup_history(); };
  return h;
}

// An empty optional brings the defaults back.
void set_state_hooks(std::optional<StateHooks> replacement) {
  std::lock_guard g(g_hooks_mu);
  g_hooks = std::move(replacement);
}

// Gives the configured root exactly one slash at each end: "//kestrune/" becomes "/kestrune/".
// Slashes inside the path are kept.
std::string new_http_root() {
  std::string root = CONFIG->get_str("HTTP_ROOT");
  const auto first = root.find_first_not_of('/');
  // An empty root or one made only of slashes has nothing to cut out, and substr would throw on
  // npos.
  if (first == std::string::npos) return "/";
  root = root.substr(first, root.find_last_not_of('/') - first + 1);
  return "/" + root + "/";
}

Json state_change_values(const std::string& signal, const std::string& title, int timer) {
  // No signal is passed as null rather than as an empty text.
  Json values{{"signal", signal.empty() ? Json() : Json(signal)},
              {"title", title},
              {"message", title},
              {"timer", timer},
              {"new_http_root", new_http_root()},
              {"quote", random_film_quote()}};
  return values;
}

Json update_check_answer() {
  // The state is read once, so the fields of one answer come from the same reading even if a check
  // runs meanwhile.
  const UpdateState update = get_update_state();
  Json out;
  // An empty value means the running version could not be compared, which is reported as an error
  // and not as "up to date".
  if (update.update_available.empty()) {
    out = {{"result", "error"}, {"update", nullptr}, {"message", "You are running an unknown version of Kestrune."}};
  } else if (update.update_available == "release") {
    out = {{"result", "success"},
           {"update", true},
           {"release", true},
           {"message", "A new release (" + update.latest_release + ") of Kestrune is available."},
           {"current_release", std::string(common::RELEASE)},
           {"latest_release", update.latest_release},
           {"release_url", repository_page() + "/releases/tag/" + update.latest_release}};
  } else if (update.update_available == "commit") {
    out = {{"result", "success"},
           {"update", true},
           {"release", false},
           {"message", "A newer version of Kestrune is available."},
           {"current_version", CURRENT_VERSION},
           {"latest_version", update.latest_version},
           {"commits_behind", update.commits_behind ? Json(*update.commits_behind) : Json()},
           {"compare_url", repository_page() + "/compare/" + CURRENT_VERSION + "..." + update.latest_version}};
  } else {
    out = {{"result", "success"}, {"update", false}, {"message", "Kestrune is up to date."}};
  }
  // The field is present only for these kinds of install, so a reader must allow for its absence.
  if (DOCKER || SNAP || FROZEN) out["install_type"] = update.install_type;
  return out;
}

// Returns true at once when nothing is running, and false when the time is up first. The condition
// is tested under the lock, so an early wake-up does not end the wait.
bool wait_for_regroup(int ms) {
  std::unique_lock lock(g_regroup_mu);
  return g_regroup_cv.wait_for(lock, std::chrono::milliseconds(ms), [] { return !g_regrouping; });
}

namespace {

Route row(std::string name, Output output, bool post_only, Handler handler) {
  Route r;
  r.name = std::move(name);
  r.output = output;
  r.post_only = post_only;
  r.handler = std::move(handler);
  return r;
}

std::vector<Route> rows() {
  std::vector<Route> out;

  Route check = row("update_check", Output::json, false, [](const Call&) -> Reply {
    // The check has to run first, because the answer is built from the state it leaves behind.
    // With an empty hook the answer reflects the last known state.
    if (const auto h = hooks(); h.check_update) h.check_update();
    return update_check_answer();
  });
  check.api_names = {"update_check"};
  check.api_help = api2::help_text("Check for Kestrune updates.", {}, {},
                                   "json:\n    {\"result\": \"success\",\n     \"update\": true,\n"
                                   "     \"message\": \"A new release (v2.5.0) of Kestrune is available.\"\n     }");
  out.push_back(std::move(check));

  out.push_back(row("get_changelog", Output::page, false, [](const Call& call) -> Reply {
    bool latest_only = flag(call, "latest_only");
    bool since_prev = flag(call, "since_prev_release");
    // Right after a fresh install there is nothing "since": the newest
    // section stands in for it.
    if (since_prev && PREV_RELEASE == common::RELEASE) {
      latest_only = true;
      since_prev = false;
    }
    // Only a POST (CSRF-checked) may write the configuration.
    if (flag(call, "update_shown") && call.request.method == "POST") {
      CONFIG->set_setting("UPDATE_SHOW_CHANGELOG", 0);
      (void)CONFIG->write();
    }
    return Json(versioncheck::read_changelog(latest_only, since_prev));
  }));

  out.push_back(
      row("shutdown", Output::page, true, [](const Call&) -> Reply { return page("shutdown", "Shutting Down", 15); }));
  out.push_back(
      row("restart", Output::page, true, [](const Call&) -> Reply { return page("restart", "Restarting", 30); }));
  out.push_back(row("update", Output::page, true, [](const Call&) -> Reply {
    // to_home throws, so on these installs neither the setting nor the signal below is touched.
    if (DOCKER || SNAP) to_home();
    // Written to the file before the signal, so that it outlasts the restart. get_changelog sets
    // it back to 0 when it is posted with update_shown.
    CONFIG->set_setting("UPDATE_SHOW_CHANGELOG", 1);
    (void)CONFIG->write();
    return page("update", "Updating", 120);
  }));

  Route checkout = row("checkout_git_branch", Output::page, true, [](const Call& call) -> Reply {
    const std::string remote = call.arg("git_remote").value_or("");
    const std::string branch = call.arg("git_branch").value_or("");
    // Asking for the current branch is not treated as a failure: it is logged and the browser sent
    // home, with nothing stored and no signal set.
    if (branch == CONFIG->get_str("GIT_BRANCH")) {
      logger::error("Already on the {} branch", branch);
      to_home();
    }
    // Checked before anything is stored: a name git refuses would only fail
    // after config.ini holds it and a restart ran for nothing.
    if (!versioncheck::valid_git_name(branch)) {
      logger::error("Refused to switch to the git branch '{}': not a valid branch name", branch);
      throw HttpError(400, "Invalid git branch name.");
    }
    const auto h = hooks();
    const std::vector<std::string> remotes = h.remotes ? h.remotes() : std::vector<std::string>{};
    // The remote must be a valid name and also match one of git's own remotes exactly, so a URL
    // given in place of a name is refused.
    if (!versioncheck::valid_git_name(remote) || std::find(remotes.begin(), remotes.end(), remote) == remotes.end()) {
      logger::error("Refused to switch to the git remote '{}': git does not list it", remote);
      throw HttpError(400, "Unknown git remote.");
    }
    // Both values are stored only after both checks have passed, so a refused request leaves the
    // old pair together.
    CONFIG->set_setting("GIT_REMOTE", remote);
    CONFIG->set_setting("GIT_BRANCH", branch);
    (void)CONFIG->write();
    return page("checkout", "Switching Git Branches", 120);
  });
  out.push_back(std::move(checkout));

  out.push_back(row("reset_git_install", Output::page, true, [](const Call&) -> Reply {
    return page("reset", "Resetting to " + std::string(common::RELEASE), 120);
  }));

  out.push_back(row("restart_import_config", Output::page, true, [](const Call&) -> Reply {
    // The import writes the merged configuration, then asks for the restart.
    if (config::import_thread_held()) (void)config::start_import_thread();
    // The empty signal leaves the restart to the import. The page is shown even when no import was
    // waiting to start.
    return page("", "Importing a Config", 15);
  }));

  Route regroup = row("regroup_history", Output::json, true, [](const Call&) -> Reply {
    // Success means only that the thread was started; how the regrouping ends is not part of this
    // answer.
    if (!start_regroup(hooks().regroup_history)) return result(false, "Regrouping is already running.");
    return result(true, "Regrouping play history started. Check the logs to monitor any problems.");
  });
  regroup.api_names = {"regroup_history"};
  regroup.api_help = api2::help_text("Regroup play history in the database.", {}, {},
                                     "json:\n    {\"result\": \"success\", \"message\": \"Regrouping play history "
                                     "started. Check the logs to monitor any problems.\"}");
  out.push_back(std::move(regroup));

  Route sessions = row("delete_temp_sessions", Output::json, true, [](const Call&) -> Reply {
    // A call that gave no result and one that gave false are both reported as a failure.
    if (database::delete_sessions().value_or(false)) return result(true, "Temporary sessions flushed.");
    return result(false, "Flush sessions failed.");
  });
  sessions.api_names = {"delete_temp_sessions"};
  sessions.api_help =
      api2::help_text("Flush out all of the temporary sessions in the database.", {}, {},
                      "json:\n    {\"result\": \"success\", \"message\": \"Temporary sessions flushed.\"}");
  out.push_back(std::move(sessions));

  Route recent = row("delete_recently_added", Output::json, true, [](const Call&) -> Reply {
    if (database::delete_recently_added().value_or(false)) return result(true, "Recently added flushed.");
    return result(false, "Flush recently added failed.");
  });
  recent.api_names = {"delete_recently_added"};
  recent.api_help = api2::help_text("Flush out all of the recently added items in the database.", {}, {},
                                    "json:\n    {\"result\": \"success\", \"message\": \"Recently added flushed.\"}");
  out.push_back(std::move(recent));

  return out;
}

}  // namespace

}  // namespace vornix::web::state_change

namespace vornix::web::routes {

// The rows live in an unnamed namespace, so this function is how other files reach them. Each call
// builds a new list.
std::vector<Route> state_routes() { return state_change::rows(); }

}  // namespace vornix::web::routes
