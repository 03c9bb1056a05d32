/*
 * Applies the start-at-login setting on macOS and runs the menu bar icon whose menu shows it.
 * set_startup reads LAUNCH_STARTUP and, by install type, either has osascript edit the login items
 * or writes or deletes a launch agent plist. Both ways work on a LoginRecords value, which
 * set_login_records can replace process-wide under a mutex. The tray object keeps its menu under
 * its own mutex: a change edits the stored menu, copies it and hands the copy to the app after
 * unlocking. The two halves meet in apply_startup, which calls set_startup, which in turn
 * refreshes the check marks of the icon held in MAC_SYS_TRAY_ICON.
 */
#include "vornix/core/macos.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <system_error>
#include <utility>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/shared_slot.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/core/tray.h"

// Must stay outside the namespace: declared inside vornix it would name a different variable from
// the C library's.
extern char** environ;

namespace vornix {

SharedSlot<MacOSSystemTray> MAC_SYS_TRAY_ICON;

namespace macos {

namespace fs = std::filesystem;

namespace {

std::mutex g_records_mu;
std::optional<LoginRecords> g_records;

// Answers a copy, so the caller can start processes or write files without holding the lock.
LoginRecords login_records() {
  std::lock_guard g(g_records_mu);
  return g_records ? *g_records : default_login_records();
}

// `argv` must not be empty, since its first element names the program, looked up on PATH. A failed
// start throws; the child's exit status is dropped, so a normal return says only that the process
// was started.
void spawn_detached(const std::vector<std::string>& argv) {
  // These pointers borrow the strings of `argv`, which outlive the spawn call; the list must end
  // in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number instead of setting errno, hence `rc` goes into the
  // exception.
  if (int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0)
    throw std::system_error(rc, std::generic_category());
  // Nobody waits for the result; the thread only keeps the child from
  // lingering as a zombie.
  threads::start("LoginItems", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Writes `text` to `path` through a file beside it, so that a failed write
// leaves the old file whole. Answers the error text, or nothing.
std::optional<std::string> write_atomically(const fs::path& path, const std::string& text) {
  // Same folder means same file system, which lets the rename replace the target in one step.
  const fs::path tmp = path.string() + ".tmp";
  {
    // The inner block closes the stream before the rename below moves the file.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (out) out << text;
    if (out) out.flush();
    if (!out) {
      std::string error = std::strerror(errno);
      std::error_code ignored;
      fs::remove(tmp, ignored);
      return error;
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return ec.message();
  }
  return std::nullopt;
}

// True means the command was started, not that the login items have changed: the script runs on by
// itself.
bool set_login_item(const LoginRecords& records, bool on) {
  try {
    records.start_detached(login_item_arguments(on));
  } catch (const std::exception& e) {
    if (on) {
      logger::error("Failed to add Kestrune to MacOS login items: {}", e.what());
    } else {
      logger::error("Failed to remove Kestrune from MacOS login items: {}", e.what());
    }
    return false;
  }
  logger::info(on ? "Added Kestrune to MacOS login items." : "Removed Kestrune from MacOS login items.");
  return true;
}

bool set_launch_agent(const LoginRecords& records, bool on) {
  const fs::path folder = records.launch_agents_dir;
  const fs::path file = folder / PLIST_FILE;
  std::error_code ec;
  if (on) {
    fs::create_directories(folder, ec);
    if (ec) return false;
    if (auto error = write_atomically(file, launch_agent_plist(tray::startup_command()))) {
      logger::error("Failed to create MacOS system startup plist file: {}", *error);
      return false;
    }
    logger::info("Added Kestrune to MacOS system startup launch agents.");
    return true;
  }
  // A missing file counts as success, so switching off twice is harmless.
  if (!fs::exists(file, ec)) return true;
  if (!fs::remove(file, ec) || ec) {
    logger::error("Failed to delete MacOS system startup plist file: {}", ec.message());
    return false;
  }
  logger::info("Removed Kestrune from MacOS system startup launch agents.");
  return true;
}

}  // namespace

LoginRecords default_login_records() {
  const char* home = std::getenv("HOME");
  return LoginRecords{(fs::path(home ? home : "") / "Library" / "LaunchAgents").string(), spawn_detached};
}

// Passing nullopt brings back the defaults, which login_records builds anew on each call.
void set_login_records(std::optional<LoginRecords> records) {
  std::lock_guard g(g_records_mu);
  g_records = std::move(records);
}

// Each "-e" carries one line of a single script, so the "tell" and "end tell" elements must
// enclose the others. The exists test keeps a repeated call from adding a second item or deleting
// an absent one.
std::vector<std::string> login_item_arguments(bool on) {
  const std::string product(common::PRODUCT);
  const std::string change = on ? "if not exists login item \"" + product +
                                      "\" then make login item at end with properties {path:\"" + APPLICATION_PATH +
                                      "\", hidden:false}"
                                : "if exists login item \"" + product + "\" then delete login item \"" + product + "\"";
  return {"osascript",
          "-e",
          "tell application \"System Events\"",
          "-e",
          "get the name of every login item",
          "-e",
          change,
          "-e",
          "end tell"};
}

// In a plist dict a key and its value are neighbouring siblings, so the order of the appends is
// the format. With the command {"/a", "--b"}, ProgramArguments becomes an array of two strings,
// one per argument, with no shell quoting needed; pugixml escapes characters such as "&".
std::string launch_agent_plist(const std::vector<std::string>& command) {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  doc.append_child(pugi::node_doctype)
      .set_value("plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"");
  auto plist = doc.append_child("plist");
  plist.append_attribute("version") = "1.0";
  auto dict = plist.append_child("dict");
  dict.append_child("key").text() = "Label";
  dict.append_child("string").text() = std::string(common::PRODUCT).c_str();
  dict.append_child("key").text() = "ProgramArguments";
  auto array = dict.append_child("array");
  for (const auto& element : command) array.append_child("string").text() = element.c_str();
  dict.append_child("key").text() = "RunAtLoad";
  dict.append_child("true");
  std::ostringstream out;
  doc.save(out, "\t", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

bool set_startup() {
  // Comes first so the check marks follow the setting even when the registration below fails; an
  // empty slot is skipped.
  if (auto icon = MAC_SYS_TRAY_ICON.load()) icon->change_tray_icons();
  const auto records = login_records();
  const bool on = CONFIG->get_bool("LAUNCH_STARTUP");
  if (get_update_state().install_type == "macos") return set_login_item(records, on);
  return set_launch_agent(records, on);
}

}  // namespace macos

// update_title_ must be set before build_menu reads it. The menu callbacks capture `this`, so the
// object has to outlive the app's use of them.
MacOSSystemTray::MacOSSystemTray(const macos::MenuBarAppFactory& factory) : update_title_(tray::update_title()) {
  menu_ = build_menu();
  app_ = factory(std::string(common::PRODUCT),
                 (std::filesystem::path(tray::image_dir()) / "logo-flat-white.ico").string(), menu_);
}

std::vector<macos::MenuItem> MacOSSystemTray::build_menu() {
  using macos::MenuItem;
  // Row order matters: the update title stands at index 5, counting from 0 with dividers included,
  // and set_update_title finds it by position. A row added above it must move kUpdateTitleRow too.
  std::vector<MenuItem> menu{
      MenuItem{std::string(tray::OPEN), [this] { tray_open(); }},
      MenuItem::divider(),
      MenuItem{std::string(tray::START_AT_LOGIN), [this] { tray_startup(); }, CONFIG->get_bool("LAUNCH_STARTUP")},
      MenuItem{std::string(tray::OPEN_BROWSER), [this] { tray_browser(); }, CONFIG->get_bool("LAUNCH_BROWSER")},
      MenuItem::divider(),
      MenuItem{update_title_, [this] { tray_check_update(); }},
  };
  // Optional rows go after the update title, so its index is the same whether FROZEN is set or
  // not.
  if (!FROZEN) menu.push_back(MenuItem{std::string(tray::UPDATE), [this] { tray_update(); }});
  menu.push_back(MenuItem{std::string(tray::RESTART), [this] { tray_restart(); }});
  menu.push_back(MenuItem{std::string(tray::QUIT), [this] { tray_quit(); }});
  return menu;
}

void MacOSSystemTray::start() {
  logger::info("Launching MacOS menu bar icon.");
  try {
    app_->run();
  } catch (const std::exception& e) {
    logger::error("Unable to launch menu bar icon: {}.", e.what());
  }
}

void MacOSSystemTray::shutdown() { app_->quit(); }

// Only the icon is applied; the first two arguments are ignored, as titles and menus change
// through the methods below.
void MacOSSystemTray::update(const std::optional<std::string>&, const std::optional<std::vector<macos::MenuItem>>&,
                             const std::optional<std::string>& icon) {
  if (icon) app_->set_icon(*icon);
}

void MacOSSystemTray::apply_startup() { macos::set_startup(); }

void MacOSSystemTray::show_no_update() { set_update_title(std::string(tray::CHECK_UPDATES_NONE)); }

void MacOSSystemTray::change_tray_update_icon() { set_update_title(tray::update_title()); }

void MacOSSystemTray::set_update_title(std::string title) {
  std::vector<macos::MenuItem> menu;
  {
    std::lock_guard g(mu_);
    // Assigns right to left: the title moves into update_title_, then is copied into the row, so
    // both agree.
    menu_[kUpdateTitleRow].title = update_title_ = std::move(title);
    menu = menu_;
  }
  // Called after unlocking, because the mutex is not recursive and an app calling back into menu()
  // would otherwise deadlock.
  app_->set_menu(menu);
}

void MacOSSystemTray::change_tray_icons() {
  std::vector<macos::MenuItem> menu;
  {
    std::lock_guard g(mu_);
    for (auto& item : menu_) {
      // Rows are found by label here, so these two labels must match the ones build_menu used.
      if (item.title == tray::START_AT_LOGIN) item.checked = CONFIG->get_bool("LAUNCH_STARTUP");
      if (item.title == tray::OPEN_BROWSER) item.checked = CONFIG->get_bool("LAUNCH_BROWSER");
    }
    menu = menu_;
  }
  app_->set_menu(menu);
}

std::vector<macos::MenuItem> MacOSSystemTray::menu() const {
  std::lock_guard g(mu_);
  return menu_;
}

}  // namespace vornix
