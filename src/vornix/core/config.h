// The configuration of the program: one INI file (see ini.h) served through
// one object, CONFIG. Keys are read and assigned by their upper-case names
// (any case is accepted and upper-cased); the file holds them in lower case,
// each in its own section. A non-empty environment variable KESTRUNE_<KEY>
// wins over the file on every read and blocks assignments to that key.
//
// Values are always of their key's type (integer, text, list of texts, map,
// 0/1 flag); a value that cannot be read as that type reads as the default,
// and the default is what the next save writes.
//
// Thread safety: single reads, single assignments, merge() and write() are
// safe against each other from any thread (one internal lock; a save holds it
// only while it copies the tree). There is no transaction over several keys.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"

namespace vornix {

// A configuration file that cannot be read, or a name that is not a key.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Config {
 public:
  // Loads `config_file` (a missing file is an empty configuration) and fills
  // every key. Unless `is_import`, then brings an older layout up to date
  // (in memory only) and registers the secret values with the log masking.
  // Throws ConfigError, after logging "Error reading configuration file",
  // when the file cannot be read or is not valid INI or not valid UTF-8.
  explicit Config(std::string config_file, bool is_import = false);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The key's current value, of its type. Throws ConfigError for an unknown name.
  Json get_setting(std::string_view name) const;
  // Stores `value` read as the key's type (the default when it cannot be)
  // and answers the stored value; nothing, after a warning, when an
  // environment variable overrides the key. Throws ConfigError for an
  // unknown name. Memory only: the file changes at the next write().
  std::optional<Json> set_setting(std::string_view name, const Json& value);

  // Typed shorthands of get_setting.
  std::int64_t get_int(std::string_view name) const;  // 0 for a non-integer key
  std::string get_str(std::string_view name) const;   // text form of any value
  bool get_bool(std::string_view name) const;         // an integer or flag key, non-zero
  // A list key's items; for a text key its comma-separated, trimmed, non-empty parts.
  std::vector<std::string> get_list(std::string_view name) const;

  // Saves the whole configuration to the file: replaced atomically (new file
  // in the same folder, flushed, renamed), mode 0600. Answers false when the
  // file could not be written (logged, not thrown; the file stays as it was
  // and memory keeps every value). Re-registers the mask words.
  bool write();
  // Applies a map of setting names (any case) to values, in order. Throws
  // ConfigError, before applying anything, when a name is not a key or
  // `kwargs` is not a map.
  void process_kwargs(const Json& kwargs);

  // Makes sure the key is present in its section holding a value of its type.
  void check_setting(std::string_view name);
  // Adds an empty section when there is none of that name.
  void check_section(std::string_view section);
  // Removes the key's entry from its section; false when it was not there.
  bool remove_setting(std::string_view name);

  // A copy of the whole tree: sections in order, each a map of lower-case
  // (or unknown) entry names to values; a nested section is a map.
  Json tree() const;
  // Entry by entry, replaces or adds the entries of `other` in the same
  // sections (nested sections merged the same way); others stay.
  void merge(const Json& other);

  const std::string& filename() const;

  struct Impl;

 private:
  void upgrade();
  void blacklist();
  std::unique_ptr<Impl> impl_;
};

// The one configuration of the process, created by initialize.
extern std::unique_ptr<Config> CONFIG;

namespace config {

inline constexpr const char* FILENAME = "config.ini";
// Layout version that the upgrade brings every file to.
inline constexpr int CURRENT_CONFIG_VERSION = 22;

enum class KeyType { integer, text, list, map, bool_int };

// Membership of a key in the special lists.
enum KeyFlag : unsigned {
  kSettingsField = 1u << 0,     // text field of the settings page (SETTINGS)
  kSettingsCheckbox = 1u << 1,  // checkbox of the settings page (CHECKED_SETTINGS)
  kMasked = 1u << 2,            // value masked in logs
  kNoImport = 1u << 3,          // never taken from an imported file
  kNoImportDocker = 1u << 4,    // not taken from an imported file in a container or snap
  kNoDownload = 1u << 5,        // blanked in a downloaded copy of the file
  kSecret = 1u << 6,            // never shown: the settings page and the API show four blanks when set
};

struct KeyDef {
  std::string name;  // upper case
  KeyType type;
  std::string section;  // "General", "Monitoring", "Advanced", "PMS", "Newsletter", "Cloudinary"
  Json default_value;   // already of the key's type
  unsigned flags;
  std::string ini_name() const;  // lower case
};

// The 166 keys in table order.
const std::vector<KeyDef>& definitions();
// The key of that name (any case), or nullptr.
const KeyDef* find_key(std::string_view name);

// Names of the special lists, in table order.
const std::vector<std::string>& settings_keys();              // SETTINGS
const std::vector<std::string>& checked_settings_keys();      // CHECKED_SETTINGS
const std::vector<std::string>& do_not_import_keys();         // _DO_NOT_IMPORT_KEYS
const std::vector<std::string>& do_not_import_keys_docker();  // _DO_NOT_IMPORT_KEYS_DOCKER
const std::vector<std::string>& do_not_download_keys();       // _DO_NOT_DOWNLOAD_KEYS
// Key-name fragments whose values are secrets, and the exceptions.
const std::vector<std::string>& blacklist_keys();  // "_APITOKEN", "_TOKEN", ...
const std::vector<std::string>& whitelist_keys();  // "HTTPS_KEY"

// `value` read as `type`; nothing when it cannot be (text and 0/1 flag
// readings never fail). A text read as a list gives its comma-separated,
// trimmed, non-empty parts; list items become texts.
std::optional<Json> read_as(KeyType type, const Json& value);
// The 0/1 reading: "", "0", "false", "f", "no", "n", "off" (any case) are 0,
// other texts 1; other values 1 when non-zero or non-empty.
int bool_int(const Json& value);

// The text of KESTRUNE_<KEY> when it is set and not empty.
std::optional<std::string> env_override(std::string_view key);

// Secret values of a tree: stripped texts longer than 5 characters whose
// upper-cased entry name holds a blacklist fragment and is not whitelisted.
std::vector<std::string> mask_words(const Json& tree);

// Configuration import state: the flag is set while an import merges.
bool is_importing();
void set_is_importing(bool value);

// With a path, holds (does not start) the thread that will import that file,
// unless one is already held; without a path, clears the holder. Answers
// whether the holder now has this path (false: another import was pending).
bool set_import_thread(std::optional<std::string> config = std::nullopt, bool backup = false);
bool import_thread_held();
// Starts the held import thread (detached). False when none is held or it
// was started already: the held thread never starts twice.
bool start_import_thread();

// Imports the configuration file `config` into CONFIG, keeping this
// installation's own keys, saves it and asks for a restart. A backup is
// made first when `backup`. Answers false when it refuses or fails before
// merging (CONFIG unchanged), nothing after a completed import. Clears the
// import thread holder on every path.
std::optional<bool> import_kestrune_config(const std::string& config, bool backup);

// Saves CONFIG and archives the file as "config.ini" in a zip in
// BACKUP_DIR: "config.backup-<local time>.ini.zip", or ".sched.ini.zip" with
// `scheduler`. With `cleanup`, scheduled archives older than BACKUP_DAYS
// (at least 1) are deleted, in sub-folders too, never the new one. Answers
// true when the new archive is in the folder; false (logged, no archive)
// when the configuration could not be saved first. Failures to create the
// folder or the archive are thrown.
bool make_backup(bool cleanup = false, bool scheduler = false);

}  // namespace config
}  // namespace vornix
