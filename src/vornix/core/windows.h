// The Windows notification-area icon with its menu, and start at login
// through the current user's Run key in the registry.
//
// The menu, its entries' effects and the registry records are portable code;
// the icon itself (TrayIcon) and the registry (RunKey) are interfaces that
// the Windows build fills. Elsewhere no icon is created and set_startup has
// no registry to write to.
//
// Thread safety: the menu handlers run on the icon's own thread,
// change_tray_update_icon also on whichever thread ran an update check; the
// menu state sits behind a lock, and the component is called outside it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vornix/core/shared_slot.h"
#include "vornix/core/tray.h"

namespace vornix {

namespace windows {

// One row of the icon's menu: a text with an optional icon file and a
// handler, or a dividing line. `is_default` marks the entry the icon runs
// on a double click.
struct MenuEntry {
  std::string text;
  std::string icon;  // "" for none
  std::function<void()> handler;
  bool separator = false;
  bool is_default = false;

  static MenuEntry divider() { return MenuEntry{"", "", nullptr, true, false}; }
};

// The notification-area icon component: runs on its own thread and offers
// quitting itself (its quit action calls the handler it was made with).
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Shows the icon on a thread of its own; throws std::exception on failure.
  virtual void start() = 0;
  virtual void shutdown() = 0;
  // Replaces the hover text and/or the menu.
  virtual void update(const std::optional<std::string>& hover_text,
                      const std::optional<std::vector<MenuEntry>>& menu) = 0;
};

using TrayIconFactory =
    std::function<std::unique_ptr<TrayIcon>(const std::string& icon_file, const std::string& hover_text,
                                            const std::vector<MenuEntry>& menu, std::function<void()> on_quit)>;

// A registry failure; what() is the system's text.
class RegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The current user's key "Software\Microsoft\Windows\CurrentVersion\Run".
// Every call throws RegistryError on failure.
class RunKey {
 public:
  virtual ~RunKey() = default;
  // Whether the key exists and holds a value of that name.
  virtual bool has_value(const std::string& name) = 0;
  virtual void delete_value(const std::string& name) = 0;
  // Creates the key when it is missing, then sets a plain string value.
  virtual void set_value(const std::string& name, const std::string& text) = 0;
};

// Installs the registry that set_startup writes to (the Windows build; tests).
void set_run_key(std::shared_ptr<RunKey> key);

// The value names under the Run key: the product name, and the older
// product name, "_" and PMS_UUID.
std::string run_value_name();
std::string old_run_value_name();

// One command element quoted by the Windows command-line rules: bare unless
// it is empty or holds a blank, tab or double quote; then in double quotes,
// with inner quotes escaped and the backslashes before a quote and before
// the closing quote doubled.
std::string quote_argument(const std::string& element);
// The elements quoted and joined by single spaces.
std::string command_line(const std::vector<std::string>& command);

// Writes or removes the Run value after LAUNCH_STARTUP (with an icon shown,
// its check marks first). True when the record was written or removed, or
// there was nothing to remove (nothing is logged then); false, after
// logging, when the registry failed, or there is none to write to.
bool set_startup();

}  // namespace windows

class WindowsSystemTray : public tray::TrayHandlers {
 public:
  // Builds the menu from the settings and UPDATE_AVAILABLE and makes the
  // component through `factory`.
  explicit WindowsSystemTray(const windows::TrayIconFactory& factory);

  // Starts the component; a failure is logged and the program runs on
  // without an icon.
  void start();
  void shutdown();
  // Passes the hover text and/or the menu to the component.
  void update(const std::optional<std::string>& hover_text, const std::optional<std::vector<windows::MenuEntry>>& menu);

  // The update title and hover text after UPDATE_AVAILABLE, then update.
  void change_tray_update_icon();
  // The check marks after LAUNCH_STARTUP and LAUNCH_BROWSER, then update.
  void change_tray_icons();

  // Copies of the current state (tests; logs).
  std::vector<windows::MenuEntry> menu() const;
  std::string hover_text() const;

 protected:
  void apply_startup() override;
  void show_no_update() override;  // the title and the hover text

 private:
  // Rows of the menu that change after it is built.
  static constexpr std::size_t kStartupRow = 2, kBrowserRow = 3, kUpdateTitleRow = 5;

  std::vector<windows::MenuEntry> build_menu();
  std::string check_icon(const char* key) const;  // the check mark file while `key` is on
  void set_update_title(std::string title, std::string hover);

  std::string image_dir_;
  mutable std::mutex mu_;
  std::string update_title_;
  std::string hover_text_;
  std::vector<windows::MenuEntry> menu_;
  std::unique_ptr<windows::TrayIcon> icon_;
};

// The icon while it is shown (written by the launcher).
extern SharedSlot<WindowsSystemTray> WIN_SYS_TRAY_ICON;

}  // namespace vornix
