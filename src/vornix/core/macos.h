// The macOS menu-bar icon with its menu, and start at login: a login item
// for the application install, a launchd LaunchAgents property list for
// every other install.
//
// The menu, its entries' effects, the osascript arguments and the property
// list are portable code; the menu-bar application itself (MenuBarApp) is
// an interface that the macOS build fills. Elsewhere no icon is created.
//
// Thread safety: the menu handlers run on the thread that runs the
// application (the main thread), change_tray_update_icon also on whichever
// thread ran an update check; the menu state sits behind a lock, and the
// component is called outside it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vornix/core/shared_slot.h"
#include "vornix/core/tray.h"

namespace vornix {

namespace macos {

// One item of the menu: a title with a handler and a check state, or a
// dividing line.
struct MenuItem {
  std::string title;
  std::function<void()> handler;
  bool checked = false;
  bool separator = false;

  static MenuItem divider() { return MenuItem{"", nullptr, false, true}; }
};

// The menu-bar application component, made without a quit item of its own.
class MenuBarApp {
 public:
  virtual ~MenuBarApp() = default;
  // Runs the application on the calling thread until quit(); throws
  // std::exception when it cannot run.
  virtual void run() = 0;
  virtual void quit() = 0;
  // Shows another icon, as a template image.
  virtual void set_icon(const std::string& icon_file) = 0;
  // Replaces the items (titles, check states).
  virtual void set_menu(const std::vector<MenuItem>& items) = 0;
};

using MenuBarAppFactory = std::function<std::unique_ptr<MenuBarApp>(
    const std::string& name, const std::string& template_icon, const std::vector<MenuItem>& menu)>;

// What set_startup touches outside the program.
struct LoginRecords {
  // The user's LaunchAgents folder.
  std::string launch_agents_dir;
  // Starts a program (argv[0] looked up on PATH) without a shell and
  // without waiting for it; throws std::exception when it cannot start.
  std::function<void(const std::vector<std::string>& argv)> start_detached;
};
// $HOME/Library/LaunchAgents and a posix_spawn whose child is reaped by a
// thread of its own.
LoginRecords default_login_records();
// Replaces the records set_startup uses (tests); an empty optional puts the
// default ones back.
void set_login_records(std::optional<LoginRecords> records);

inline constexpr const char* APPLICATION_PATH = "/Applications/Kestrune.app";
inline constexpr const char* PLIST_FILE = "com.Kestrune.Kestrune.plist";

// The osascript command line that adds (`on`) or removes the login item.
std::vector<std::string> login_item_arguments(bool on);
// The property list of the launch agent for `command`, as XML text.
std::string launch_agent_plist(const std::vector<std::string>& command);

// Adds or removes the login record after LAUNCH_STARTUP (with an icon shown,
// its check states first). True when the record was written or removed (or
// there was no file to remove); false, after logging, when that failed.
bool set_startup();

}  // namespace macos

class MacOSSystemTray : public tray::TrayHandlers {
 public:
  // Builds the menu from the settings and UPDATE_AVAILABLE and makes the
  // component through `factory`.
  explicit MacOSSystemTray(const macos::MenuBarAppFactory& factory);

  // Runs the application on the calling thread until it quits; a failure is
  // logged and the program runs on without an icon.
  void start();
  void shutdown();
  // Sets a new icon when one is given; the other values are ignored.
  void update(const std::optional<std::string>& hover_text = std::nullopt,
              const std::optional<std::vector<macos::MenuItem>>& menu = std::nullopt,
              const std::optional<std::string>& icon = std::nullopt);

  // The update title after UPDATE_AVAILABLE.
  void change_tray_update_icon();
  // The check states of the two entries after LAUNCH_STARTUP and LAUNCH_BROWSER.
  void change_tray_icons();

  // A copy of the current items (tests; logs).
  std::vector<macos::MenuItem> menu() const;

 protected:
  void apply_startup() override;
  void show_no_update() override;  // the title

 private:
  static constexpr std::size_t kUpdateTitleRow = 5;

  std::vector<macos::MenuItem> build_menu();
  void set_update_title(std::string title);

  mutable std::mutex mu_;
  std::string update_title_;
  std::vector<macos::MenuItem> menu_;
  std::unique_ptr<macos::MenuBarApp> app_;
};

// The icon while it is shown (written by the launcher).
extern SharedSlot<MacOSSystemTray> MAC_SYS_TRAY_ICON;

}  // namespace vornix
