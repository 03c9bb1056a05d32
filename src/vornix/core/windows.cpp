/*
 * Runs the tray icon's menu and keeps the Run value in the registry in step with the
 * LAUNCH_STARTUP setting. The tray object holds the menu, title and hover text behind a mutex;
 * each change edits that state under the lock, copies it, and passes the copy to the icon
 * component after unlocking. set_startup works without an icon as well, but refreshes the check
 * marks first when one is shown. The registry key is shared and can be replaced at run time.
 */
#include "vornix/core/windows.h"

#include <filesystem>
#include <utility>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/shared_slot.h"
#include "vornix/core/state.h"
#include "vornix/core/tray.h"

namespace vornix {

SharedSlot<WindowsSystemTray> WIN_SYS_TRAY_ICON;

namespace windows {

namespace {

std::mutex g_key_mu;
std::shared_ptr<RunKey> g_run_key;

// Returns a shared owner, so a key in use stays alive even if set_run_key replaces it meanwhile.
std::shared_ptr<RunKey> run_key() {
  std::lock_guard g(g_key_mu);
  return g_run_key;
}

}  // namespace

void set_run_key(std::shared_ptr<RunKey> key) {
  std::lock_guard g(g_key_mu);
  g_run_key = std::move(key);
}

std::string run_value_name() { return std::string(common::PRODUCT); }

std::string old_run_value_name() { return std::string(common::PRODUCT) + "_" + CONFIG->get_str("PMS_UUID"); }

std::string quote_argument(const std::string& element) {
  // An empty element needs quotes too, or it would vanish from the command line.
  const bool wrap = element.empty() || element.find_first_of(" \t\"") != std::string::npos;
  std::string out;
  if (wrap) out += '"';
  std::size_t backslashes = 0;
  for (char c : element) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes only escape when a quote follows them.
    out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(wrap ? 2 * backslashes : backslashes, '\\');
  if (wrap) out += '"';
  return out;
}

std::string command_line(const std::vector<std::string>& command) {
  std::string out;
  for (const auto& element : command) {
    // quote_argument never returns an empty text, so `out` is empty only before the first element.
    if (!out.empty()) out += ' ';
    out += quote_argument(element);
  }
  return out;
}

bool set_startup() {
  // Done before the registry is touched, so the check marks follow the setting even when the write
  // below fails.
  if (auto icon = WIN_SYS_TRAY_ICON.load()) icon->change_tray_icons();
  const auto key = run_key();
  const auto name = run_value_name();

  if (CONFIG->get_bool("LAUNCH_STARTUP")) {
    if (!key) {
      logger::error("Failed to create Windows system startup registry key: {}", "no registry on this system");
      return false;
    }
    try {
      // A value from before the product name alone was used; leftovers do no harm.
      const auto old_name = old_run_value_name();
      // Has its own try block, so that a failure to clean up the old value does not keep the new
      // one from being written.
      if (key->has_value(old_name)) key->delete_value(old_name);
    } catch (const RegistryError&) {
    }
    try {
      key->set_value(name, command_line(tray::startup_command()));
      logger::info("Added Kestrune to Windows system startup registry key.");
      return true;
    } catch (const RegistryError& e) {
      logger::error("Failed to create Windows system startup registry key: {}", e.what());
      return false;
    }
  }

  if (!key) return true;  // no registry, so no value to remove
  bool exists = false;
  try {
    exists = key->has_value(name);
  } catch (const RegistryError&) {
    // A key that cannot be read holds nothing to remove.
  }
  // Nothing to remove counts as success and is not logged.
  if (!exists) return true;
  try {
    key->delete_value(name);
    logger::info("Removed Kestrune from Windows system startup registry key.");
    return true;
  } catch (const RegistryError& e) {
    logger::error("Failed to delete Windows system startup registry key: {}", e.what());
    return false;
  }
}

}  // namespace windows

namespace {

std::string hover_with(std::string_view suffix) { return std::string(common::PRODUCT) + std::string(suffix); }

}  // namespace

WindowsSystemTray::WindowsSystemTray(const windows::TrayIconFactory& factory)
    : image_dir_(tray::image_dir()), update_title_(tray::update_title()) {
  // The hover text, title and menu must be ready before the factory call, which receives them. The
  // handlers capture `this`, so the component must not call them once this object is gone; icon_
  // is the last member and is thus destroyed first.
  hover_text_ = hover_with(tray::update_available() ? " - Update Available!" : "");
  menu_ = build_menu();
  icon_ = factory((std::filesystem::path(image_dir_) / "logo-circle.ico").string(), hover_text_, menu_,
                  [this] { tray_quit(); });
}

std::string WindowsSystemTray::check_icon(const char* key) const {
  return CONFIG->get_bool(key) ? (std::filesystem::path(image_dir_) / "check-solid.ico").string() : std::string();
}

std::vector<windows::MenuEntry> WindowsSystemTray::build_menu() {
  using windows::MenuEntry;
  // The order is fixed by kStartupRow (2), kBrowserRow (3) and kUpdateTitleRow (5), counting
  // dividers and starting at 0. A row inserted before these needs the constants changed as well.
  std::vector<MenuEntry> menu{
      MenuEntry{std::string(tray::OPEN), "", [this] { tray_open(); }, false, true},
      MenuEntry::divider(),
      MenuEntry{std::string(tray::START_AT_LOGIN), check_icon("LAUNCH_STARTUP"), [this] { tray_startup(); }},
      MenuEntry{std::string(tray::OPEN_BROWSER), check_icon("LAUNCH_BROWSER"), [this] { tray_browser(); }},
      MenuEntry::divider(),
      MenuEntry{update_title_, "", [this] { tray_check_update(); }},
  };
  // Optional rows come after the last indexed one, so leaving this out shifts none of the
  // constants.
  if (!FROZEN) menu.push_back(MenuEntry{std::string(tray::UPDATE), "", [this] { tray_update(); }});
  menu.push_back(MenuEntry{std::string(tray::RESTART), "", [this] { tray_restart(); }});
  return menu;
}

void WindowsSystemTray::start() {
  logger::info("Launching Windows system tray icon.");
  try {
    icon_->start();
  } catch (const std::exception& e) {
    logger::error("Unable to launch system tray icon: {}.", e.what());
  }
}

void WindowsSystemTray::shutdown() { icon_->shutdown(); }

void WindowsSystemTray::update(const std::optional<std::string>& hover_text,
                               const std::optional<std::vector<windows::MenuEntry>>& menu) {
  icon_->update(hover_text, menu);
}

// The result can be dropped because set_startup logs its own failures.
void WindowsSystemTray::apply_startup() { windows::set_startup(); }

void WindowsSystemTray::show_no_update() {
  set_update_title(std::string(tray::CHECK_UPDATES_NONE), hover_with(" - No Update Available"));
}

void WindowsSystemTray::change_tray_update_icon() {
  const bool available = tray::update_available();
  // Here a negative result is spelled out, whereas the constructor shows the bare product name.
  set_update_title(tray::update_title(), hover_with(available ? " - Update Available!" : " - No Update Available"));
}

void WindowsSystemTray::set_update_title(std::string title, std::string hover) {
  std::vector<windows::MenuEntry> menu;
  {
    std::lock_guard g(mu_);
    update_title_ = std::move(title);
    hover_text_ = std::move(hover);
    menu_[kUpdateTitleRow].text = update_title_;
    menu = menu_;
    // `hover` was moved from above, so it is filled again for the call after the lock is released.
    hover = hover_text_;
  }
  // Outside the lock, because the mutex is not recursive: a component that called menu() or a
  // handler from here would deadlock.
  update(hover, menu);
}

void WindowsSystemTray::change_tray_icons() {
  std::vector<windows::MenuEntry> menu;
  {
    std::lock_guard g(mu_);
    menu_[kStartupRow].icon = check_icon("LAUNCH_STARTUP");
    menu_[kBrowserRow].icon = check_icon("LAUNCH_BROWSER");
    menu = menu_;
  }
  // No hover text is passed, as only the check marks changed.
  update(std::nullopt, menu);
}

std::vector<windows::MenuEntry> WindowsSystemTray::menu() const {
  std::lock_guard g(mu_);
  return menu_;
}

std::string WindowsSystemTray::hover_text() const {
  std::lock_guard g(mu_);
  return hover_text_;
}

}  // namespace vornix
