/*
 * Builds an application bundle on disk whose start script posts a notification through osascript,
 * and keeps the process-wide layer that answers for the system. registerapp takes the layer from
 * current(), lets its OS version and bundle search decide whether to go on, then writes the
 * directories, icon, property list and script. The layer pointer is the shared state, guarded by
 * one mutex.
 */
#include "osxnotify.h"

#include <pugixml.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vornix::osxnotify {

namespace fs = std::filesystem;

namespace {

// The layer of a system without the macOS notification service.
class NullLayer final : public Layer {
 public:
  bool available() override { return false; }
  void answer_bundle_identifier(const std::string&) override {}
  bool post(const Notification&, std::string& error) override {
    error = "the macOS notification service is not available";
    return false;
  }
  std::optional<std::string> find_bundle(const std::string&, std::string& error) override {
    error = "the metadata search is not available";
    return std::nullopt;
  }
  // Empty text fails version_at_least_10_8, so under this layer registerapp refuses before it
  // reaches find_bundle.
  std::string os_version() override { return {}; }
};

std::mutex g_mu;
// Guarded by g_mu. Null means that the next current() call makes a NullLayer.
std::shared_ptr<Layer> g_layer;

// Names both the script file and the CFBundleExecutable entry; macOS starts the bundle by that
// entry, so the two must agree.
constexpr const char* kExecutable = "OSXNotify";
constexpr const char* kBundleName = "OSXNotify";
constexpr const char* kBundleVersion = "1.0.0";

// Presents the bundle to the Notification Center and posts the test
// notification.
constexpr const char* kStartScript =
    "#!/bin/sh\n"
    "# Posts a test notification under this bundle's identifier.\n"
    "exec /usr/bin/osascript -e 'display notification \"Test Body\" with title \"Kestrune\" "
    "subtitle \"Test Subtitle\" sound name \"default\"'\n";

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closed by hand so that a failed final flush shows in the stream state tested next; the
  // destructor would drop it. A failed open ends at the same test.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string info_plist() {
  pugi::xml_document doc;
  auto decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  doc.append_child(pugi::node_doctype)
      .set_value("plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"");
  auto plist = doc.append_child("plist");
  plist.append_attribute("version") = "1.0";
  auto dict = plist.append_child("dict");
  const std::string info = std::string(kBundleName) + " " + kBundleVersion;
  const std::vector<std::pair<const char*, std::string>> entries = {
      {"CFBundleDevelopmentRegion", "English"},
      {"CFBundleExecutable", kExecutable},
      {"CFBundleGetInfoString", info},
      {"CFBundleIconFile", "appIcon.icns"},
      {"CFBundleIdentifier", BUNDLE_IDENTIFIER},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleName", kBundleName},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", info},
      {"CFBundleSignature", "????"},
      {"CFBundleVersion", kBundleVersion},
      {"NSAppleScriptEnabled", "YES"},
      {"NSMainNibFile", "MainMenu"},
      {"NSPrincipalClass", "NSApplication"},
  };
  // A plist dict is a flat run of key and value elements, so each key must come directly before
  // its string.
  for (const auto& [key, value] : entries) {
    dict.append_child("key").text() = key;
    dict.append_child("string").text() = value.c_str();
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace

std::shared_ptr<Layer> current() {
  std::lock_guard lock(g_mu);
  if (!g_layer) g_layer = std::make_shared<NullLayer>();
  return g_layer;
}

void set_layer(std::shared_ptr<Layer> layer) {
  std::lock_guard lock(g_mu);
  g_layer = std::move(layer);
}

// Compares numbers, not text: "10.15.7" passes because 15 >= 8, though as text "10.15" sorts
// before "10.8". "11" becomes 11.0 and passes, "10" becomes 10.0 and fails; empty text or a
// non-numeric part gives false.
bool version_at_least_10_8(const std::string& version) {
  std::vector<long> parts;
  std::istringstream in(version);
  for (std::string part; std::getline(in, part, '.');) {
    try {
      std::size_t used = 0;
      parts.push_back(std::stol(part, &used));
      // std::stol stops at the first character it cannot use: "8b" yields 8 with one of two
      // characters used, which is refused here.
      if (used != part.size()) return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  if (parts.empty()) return false;
  if (parts.size() == 1) parts.push_back(0);
  return parts[0] > 10 || (parts[0] == 10 && parts[1] >= 8);
}

Registration registerapp(const std::string& app, const std::string& icon) {
  // One layer serves the whole call, even if set_layer swaps it meanwhile.
  const auto layer = current();
  if (!version_at_least_10_8(layer->os_version())) return {std::nullopt, "Registering requires OS X version >= 10.8"};

  std::string error;
  const auto found = layer->find_bundle(BUNDLE_IDENTIFIER, error);
  if (!found) throw std::runtime_error(error);
  if (const std::string paths = trim(*found); !paths.empty()) return {paths, "App previously registered"};

  const std::string name = trim(app);
  if (name.empty()) return {std::nullopt, "Path/Application not entered"};
  const fs::path bundle = name.ends_with(".app") ? name : name + ".app";
  std::error_code exists_ec;
  // symlink_status does not follow links, so a dangling link also counts as an existing path.
  if (fs::exists(fs::symlink_status(bundle, exists_ec))) {
    return {std::nullopt, "App " + bundle.string() + " already exists, choose a different name"};
  }

  try {
    const fs::path contents = bundle / "Contents";
    fs::create_directories(contents / "MacOS");
    fs::create_directories(contents / "Resources");
    fs::copy_file(icon, contents / "Resources" / "appIcon.icns", fs::copy_options::overwrite_existing);
    write_file(contents / "Info.plist", info_plist());
    // Must match CFBundlePackageType followed by CFBundleSignature in info_plist.
    write_file(contents / "PkgInfo", "APPL????");
    const fs::path script = contents / "MacOS" / kExecutable;
    write_file(script, kStartScript);
    // Adds to the bits the new file already has; replacing them would take away read and write
    // access.
    fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
  } catch (const std::exception& e) {
    return {std::nullopt, "Error creating App " + bundle.string() + ". " + e.what()};
  }
  return {bundle.string(), "App registered"};
}

}  // namespace vornix::osxnotify
