// The macOS notification layer: the user notification service, the metadata
// search for an already written notifier bundle, the OS version and the
// process's bundle-identifier answer, behind one small interface. This build
// has no macOS layer: the null layer answers "not available", so the macOS
// agent is not offered. Tests install a recording layer of their own.
//
// `registerapp` writes the notifier application bundle; it is plain file
// writing and works anywhere.
//
// Thread safety: `current` and `set_layer` may be called from any thread; a
// layer must be safe to call from several threads.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace vornix::osxnotify {

// The identifier of the notifier bundle, which the Notification Center knows
// the program's notifications by.
inline constexpr const char* BUNDLE_IDENTIFIER = "qel.vornix.osxnotify";

struct Notification {
  std::string title;
  std::string subtitle;  // empty: none
  std::string text;      // empty: none
  bool sound = false;    // the default sound
  std::string image;     // a file path; empty: none
};

class Layer {
 public:
  virtual ~Layer() = default;
  // The user-notification classes can be loaded.
  virtual bool available() = 0;
  // Makes the process's bundle-identifier lookup answer `identifier`.
  virtual void answer_bundle_identifier(const std::string& identifier) = 0;
  // Delivers one notification through the default centre; false with the
  // reason in `error`.
  virtual bool post(const Notification& notification, std::string& error) = 0;
  // The trimmed output of the metadata search for bundles with this
  // identifier ("" when none was found); nothing, with `error`, when the
  // search tool failed.
  virtual std::optional<std::string> find_bundle(const std::string& identifier, std::string& error) = 0;
  // "10.15.7"; empty when not on macOS.
  virtual std::string os_version() = 0;
};

// The layer in force: the null layer unless one was set.
std::shared_ptr<Layer> current();
// nullptr puts back the null layer.
void set_layer(std::shared_ptr<Layer> layer);

// True for a version text whose numbers are at least 10.8.
bool version_at_least_10_8(const std::string& version);

struct Registration {
  std::optional<std::string> path;  // the bundle written
  std::string message;
};

// Writes the notifier bundle named after `app` (".app" added when missing)
// with Contents/Info.plist, Contents/PkgInfo, the icon copied from `icon`
// and an executable start script. Refused, in this order: macOS older than
// 10.8, a bundle already found by the metadata search ("App previously
// registered", with its path), an empty name, an existing path. A failed
// search throws std::runtime_error.
Registration registerapp(const std::string& app, const std::string& icon);

}  // namespace vornix::osxnotify
