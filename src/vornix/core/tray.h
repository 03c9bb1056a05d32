// What the Windows notification-area icon and the macOS menu-bar icon have in
// common: the menu texts, the update title, the effects of the menu entries
// and the command that start at login runs. The icons themselves live in
// windows.h and macos.h.
//
// Thread safety: every function may be called from any thread. The
// handlers touch only CONFIG (one value at a time), SIGNAL and the hooks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vornix::tray {

inline constexpr std::string_view OPEN = "Open Kestrune";
inline constexpr std::string_view START_AT_LOGIN = "Start Kestrune at Login";
inline constexpr std::string_view OPEN_BROWSER = "Open Browser when Kestrune Starts";
inline constexpr std::string_view CHECK_UPDATES = "Check for Updates";
inline constexpr std::string_view CHECK_UPDATES_AVAILABLE = "Check for Updates - Update Available!";
inline constexpr std::string_view CHECK_UPDATES_NONE = "Check for Updates - No Update Available";
inline constexpr std::string_view UPDATE = "Update";
inline constexpr std::string_view RESTART = "Restart";
inline constexpr std::string_view QUIT = "Quit";

// Calls the menus make outside the core. An empty hook does nothing.
struct Hooks {
  // Opens the web interface in the desktop's browser (launch_browser).
  std::function<void(const std::string& host, int port, const std::string& root)> launch_browser;
};
Hooks& hooks();

// The theme's image folder: PROG_DIR/data/interfaces/<INTERFACE>/images.
std::string image_dir();

// UPDATE_AVAILABLE holds "release" or "commit".
bool update_available();
// CHECK_UPDATES_AVAILABLE while an update is available, else CHECK_UPDATES.
std::string update_title();

// The command start at login runs: FULL_PATH, then every item of ARGS but
// "--nolaunch".
std::vector<std::string> startup_command();

// The menu entries' handlers, alike on both icons. Each handler only flips
// a setting (in memory: the file follows with the next save), sets SIGNAL,
// runs an update check or opens the browser.
class TrayHandlers {
 public:
  virtual ~TrayHandlers() = default;

  // The browser on HTTP_HOST, HTTP_PORT and the web root.
  void tray_open();
  // Flip LAUNCH_STARTUP or LAUNCH_BROWSER, then the platform's set_startup.
  void tray_startup();
  void tray_browser();
  // versioncheck::check_update without arguments (not the scheduled check).
  void tray_check_update();
  // SIGNAL "update" while an update is available; otherwise the update
  // title becomes CHECK_UPDATES_NONE.
  void tray_update();
  // SIGNAL "restart" and "shutdown".
  void tray_restart();
  void tray_quit();

 protected:
  // The platform's set_startup.
  virtual void apply_startup() = 0;
  // Shows that "Update" found nothing to install.
  virtual void show_no_update() = 0;
};

// After an update check: change_tray_update_icon of the Windows icon when it
// exists, else of the macOS icon when it exists.
void refresh_update_entry();
// At shutdown: closes the Windows icon when it exists, else the macOS icon.
void close_icon();

}  // namespace vornix::tray
