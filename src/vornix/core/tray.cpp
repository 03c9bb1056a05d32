/*
 * Gives the Windows and macOS icons one set of menu effects, so a class derived from TrayHandlers
 * supplies just apply_startup and show_no_update. The handlers turn a click into a flipped
 * setting, a signal, an update check or a call of the browser hook. Whether an update exists is
 * read from the shared update state, which the check publishes before it calls
 * refresh_update_entry.
 */
#include "vornix/core/tray.h"

#include <filesystem>

#include "vornix/core/config.h"
#include "vornix/core/macos.h"
#include "vornix/core/services.h"
#include "vornix/core/state.h"
#include "vornix/core/versioncheck.h"
#include "vornix/core/windows.h"

namespace vornix::tray {

Hooks& hooks() {
  static Hooks h;
  return h;
}

std::string image_dir() {
  return (std::filesystem::path(PROG_DIR) / "data" / "interfaces" / CONFIG->get_str("INTERFACE") / "images").string();
}

bool update_available() {
  const auto state = get_update_state().update_available;
  // The empty text (installed version unknown) and "false" both count as no update.
  return state == "release" || state == "commit";
}

std::string update_title() { return std::string(update_available() ? CHECK_UPDATES_AVAILABLE : CHECK_UPDATES); }

std::vector<std::string> startup_command() {
  std::vector<std::string> command{FULL_PATH};
  for (const auto& arg : ARGS)
    if (arg != "--nolaunch") command.push_back(arg);
  return command;
}

void TrayHandlers::tray_open() {
  // The web root as the browser needs it: "/" or "/name/".
  std::string root = CONFIG->get_str("HTTP_ROOT");
  while (!root.empty() && root.front() == '/') root.erase(0, 1);
  while (!root.empty() && root.back() == '/') root.pop_back();
  // The slashes are put back once on each side: "//app/" becomes "/app/", while "/" strips to
  // nothing and stays "/".
  root = root.empty() ? "/" : "/" + root + "/";
  services::call(hooks().launch_browser, CONFIG->get_str("HTTP_HOST"), HTTP_PORT.load(), root);
}

namespace {

void flip_setting(std::string_view key) { CONFIG->set_setting(key, CONFIG->get_bool(key) ? 0 : 1); }

}  // namespace

void TrayHandlers::tray_startup() {
  // The flip comes first, so an override of apply_startup that reads the setting finds the new
  // value.
  flip_setting("LAUNCH_STARTUP");
  apply_startup();
}

void TrayHandlers::tray_browser() {
  flip_setting("LAUNCH_BROWSER");
  apply_startup();
}

// A plain check, as the web interface's: no event queued and no automatic
// update, which only the scheduled check may start.
void TrayHandlers::tray_check_update() { versioncheck::check_update(); }

void TrayHandlers::tray_update() {
  if (update_available()) {
    set_signal("update");
  } else {
    show_no_update();
  }
}

void TrayHandlers::tray_restart() { set_signal("restart"); }

void TrayHandlers::tray_quit() { set_signal("shutdown"); }

void refresh_update_entry() {
  if (auto icon = WIN_SYS_TRAY_ICON.load()) {
    icon->change_tray_update_icon();
  } else if (auto mac = MAC_SYS_TRAY_ICON.load()) {
    mac->change_tray_update_icon();
  }
}

void close_icon() {
  if (auto icon = WIN_SYS_TRAY_ICON.load()) {
    icon->shutdown();
  } else if (auto mac = MAC_SYS_TRAY_ICON.load()) {
    mac->shutdown();
  }
}

}  // namespace vornix::tray
