/*
 * Keeps the settings as a JSON tree of sections and ini names, loaded from an ini file and
 * converted to the type each key definition asks for. Reads take the environment variable first,
 * then the tree, then the default; changes touch only the tree until write() saves it. One mutex
 * guards the tree and another orders the saves. Calls into the logger are made after the tree's
 * lock is released, because the logger reads settings itself and would otherwise block on that
 * same mutex. Values under sensitive key names are handed to the logger as words to mask.
 */
#include "vornix/core/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "vornix/core/helpers.h"
#include "vornix/core/ini.h"
#include "vornix/core/logger.h"

namespace vornix {

// The process's own configuration. Changes to other Config objects, such as one loaded for an
// import, do not refresh the logger's switches, because settings_changed compares against this
// pointer.
std::unique_ptr<Config> CONFIG;

namespace fs = std::filesystem;

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

const config::KeyDef& key_or_throw(std::string_view name) {
  const config::KeyDef* def = config::find_key(name);
  if (!def) throw ConfigError("Unknown configuration key: " + std::string(name));
  return *def;
}

// Text and bool_int keys accept every kind of value, so the default matters for integer, list and
// map keys: "abc" for an integer key gives its default.
Json read_or_default(const config::KeyDef& def, const Json& value) {
  if (auto v = config::read_as(def.type, value)) return std::move(*v);
  return def.default_value;
}

// Strings come back without JSON quotes and null as empty text. For arrays and objects the replace
// handler substitutes invalid UTF-8, where the default handler would throw.
std::string item_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number() || v.is_boolean()) return json::to_text(v);
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Empty parts are dropped: " a, ,b" gives "a" and "b", and an empty text gives an empty array.
Json split_list(std::string_view text) {
  Json out = Json::array();
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view part = strip(text.substr(0, comma));
    if (!part.empty()) out.push_back(std::string(part));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The bytes of a file; a ParseError when it cannot be read (a folder, no rights).
std::string read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string text;
  if (fd >= 0) {
    char buf[65536];
    ssize_t n;
    // A read interrupted by a signal is retried; the loop ends with 0 at the end of the file or a
    // negative value on a real error.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    // Saved because close may overwrite errno before the message is built.
    int err = errno;
    ::close(fd);
    if (n == 0) return text;
    errno = err;
  }
  throw ini::ParseError(fmt::format("cannot read {}: {}", path, std::strerror(errno)));
}

// Replaces `path` with `text` so that a crash leaves either the old or the
// new file, never a truncated one.
void atomic_write(const std::string& path, const std::string& text) {
  fs::path target(path);
  // The temporary file goes into the target's own folder, since rename cannot cross file systems.
  // A bare file name has an empty parent, hence ".".
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / (target.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp overwrites the six X characters in place, so tmp holds the real name afterwards. The
  // 0600 mode carries over to the final file, whatever mode the old one had.
  int fd = ::mkstemp(tmp.data());  // created 0600
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
  // Closes and deletes the temporary file, then throws, so the code after a call to it does not
  // run. errno is saved first because both clean-up calls may change it.
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), what);
  };
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write failed");
    }
    // write may accept fewer bytes than asked, so the loop continues from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name
  // pointing at incomplete content.
  if (::fsync(fd) != 0) fail("fsync failed");
  // This does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "close failed");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + path);
  }
  // Syncing the folder makes the rename itself durable. Errors are ignored here because the new
  // file is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

namespace config {

// Converts a value to the key's type. An empty result means it cannot be read as that type;
// read_or_default then substitutes the default.
std::optional<Json> read_as(KeyType type, const Json& value) {
  switch (type) {
    case KeyType::integer: {
      if (value.is_number_integer()) return Json(value.get<std::int64_t>());
      if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return Json(static_cast<std::int64_t>(u));
      }
      if (value.is_number_float()) {
        double d = value.get<double>();
        // The bounds lie just inside the 64-bit range (about 9.223e18), as casting a double
        // outside it is undefined. Accepted values are cut towards zero: 3.9 gives 3 and -3.9
        // gives -3.
        if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
        return Json(static_cast<std::int64_t>(std::trunc(d)));
      }
      if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
      if (value.is_string()) {
        std::string_view s = value.get_ref<const std::string&>();
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        // from_chars rejects a leading plus, so "+5" loses it and reads as 5. "+-5" keeps its plus
        // and fails instead of turning into -5.
        if (s.size() > 1 && s.front() == '+' && s[1] != '-') s.remove_prefix(1);
        std::int64_t out = 0;
        if (s.empty()) return std::nullopt;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be used up, so "12abc" is refused, as is a number too large for 64
        // bits.
        if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
        return Json(out);
      }
      return std::nullopt;
    }
    case KeyType::text:
      // An array becomes one line, so "a" and "b" give "a, b".
      if (value.is_array()) {
        std::string out;
        for (const auto& item : value) {
          if (!out.empty()) out += ", ";
          out += item_text(item);
        }
        return Json(out);
      }
      return Json(item_text(value));
    case KeyType::list:
      if (value.is_array()) {
        Json out = Json::array();
        // Items of an array are not split again: the single item "a,b" stays one, whereas the
        // plain string "a,b" becomes two.
        for (const auto& item : value) out.push_back(item_text(item));
        return out;
      }
      if (value.is_string()) return split_list(value.get_ref<const std::string&>());
      return std::nullopt;
    case KeyType::map:
      if (value.is_object()) return value;
      return std::nullopt;
    case KeyType::bool_int:
      return Json(bool_int(value));
  }
  return std::nullopt;
}

int bool_int(const Json& value) {
  if (value.is_string()) {
    std::string s = helpers::lower_ascii(value.get_ref<const std::string&>());
    // Case does not matter, but spaces are not stripped. Any text outside this list counts as
    // true, "2" for instance.
    return (s.empty() || s == "0" || s == "false" || s == "f" || s == "no" || s == "n" || s == "off") ? 0 : 1;
  }
  if (value.is_null()) return 0;
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_float()) return value.get<double>() != 0.0 ? 1 : 0;
  if (value.is_number()) return value.get<std::int64_t>() != 0 ? 1 : 0;
  // Arrays and objects remain here: an empty one is 0, any other 1.
  return value.empty() ? 0 : 1;
}

// The key "some_key" is looked up as KESTRUNE_SOME_KEY. A variable set to an empty text counts as
// not set, so it cannot be used to blank a setting.
std::optional<std::string> env_override(std::string_view key) {
  std::string var = "KESTRUNE_" + helpers::upper_ascii(key);
  const char* v = std::getenv(var.c_str());
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::vector<std::string> mask_words(const Json& tree) {
  std::vector<std::string> words;
  const auto& fragments = blacklist_keys();
  const auto& allowed = whitelist_keys();
  for (const auto& section : tree) {
    if (!section.is_object()) continue;
    for (auto it = section.begin(); it != section.end(); ++it) {
      if (!it->is_string()) continue;
      std::string_view value = strip(it->get_ref<const std::string&>());
      // Five characters or fewer after stripping are left out; a mask word that short could also
      // hit ordinary log text.
      if (value.size() <= 5) continue;
      std::string key = helpers::upper_ascii(it.key());
      // An exact match in the allowed list wins over any fragment match below. The key was
      // upper-cased, so both lists have to be in upper case to match.
      if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
      for (const auto& fragment : fragments) {
        if (key.find(fragment) != std::string::npos) {
          words.emplace_back(value);
          // One matching fragment is enough; stopping here keeps the value from being added twice.
          break;
        }
      }
    }
  }
  return words;
}

}  // namespace config

// The logger keeps its masking switches in atomics (every line reads them);
// a change of the process's configuration brings them up to date. Called
// without the configuration's lock: the logger reads the settings itself.
void settings_changed(const Config* changed) {
  if (CONFIG.get() == changed) logger::refresh_switches();
}

// The helpers in here take no lock: callers hold mu, except the constructor, whose object is not
// shared yet. Where both mutexes are needed, save_mu is taken before mu.
struct Config::Impl {
  std::string filename;
  mutable std::mutex mu;  // guards tree
  std::mutex save_mu;     // keeps saves in order
  Json tree = Json::object();

  void check_section(const std::string& section) {
    // A section that is present but not an object is replaced by an empty one, and its old value
    // is lost.
    if (!tree.contains(section) || !tree[section].is_object()) tree[section] = Json::object();
  }

  // Makes sure the key exists with its proper type: a missing entry gets the default, a present
  // one is converted, and one that cannot be converted is reset to the default.
  void check_setting(const config::KeyDef& def) {
    check_section(def.section);
    Json& section = tree[def.section];
    std::string key = def.ini_name();
    auto it = section.find(key);
    section[key] = it == section.end() ? def.default_value : read_or_default(def, *it);
  }
};

Config::Config(std::string config_file, bool is_import) : impl_(std::make_unique<Impl>()) {
  impl_->filename = std::move(config_file);
  ini::Document doc;
  try {
    // With an error code, exists does not throw. A missing file leaves the document empty, so the
    // object starts with defaults.
    std::error_code ec;
    if (fs::exists(impl_->filename, ec)) {
      doc = ini::parse(read_whole_file(impl_->filename));
    }
  } catch (const ini::ParseError& e) {
    logger::error("Kestrune Config :: Error reading configuration file: {}", e.what());
    // Parse and read failures both end here, and the throw means no Config object comes into
    // being.
    throw ConfigError(std::string("Error reading configuration file: ") + e.what());
  }
  impl_->tree = std::move(doc.tree);
  // A text key keeps the text of its line even when that holds commas.
  for (const auto& def : config::definitions()) {
    // This must run before check_setting, which would join a list with ", " and so change "a,b"
    // into "a, b".
    if (def.type != config::KeyType::text) continue;
    const Json& raw = json::field(json::field(doc.raw_lists, def.section), def.ini_name());
    if (raw.is_string()) impl_->tree[def.section][def.ini_name()] = raw;
  }
  for (const auto& def : config::definitions()) impl_->check_setting(def);
  // An import is loaded and typed as it stands, without the upgrade step and without registering
  // its values for masking.
  if (!is_import) {
    upgrade();
    blacklist();
  }
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
Config::~Config() = default;

Json Config::get_setting(std::string_view name) const {
  const auto& def = key_or_throw(name);
  // An override that cannot be read as the key's type yields the default, not the value in the
  // tree.
  if (auto env = config::env_override(def.name)) return read_or_default(def, Json(*env));
  std::lock_guard g(impl_->mu);
  const Json& value = json::field(json::field(impl_->tree, def.section), def.ini_name());
  // Null is caught before the conversion, which would turn it into an empty text or 0 instead of
  // the default.
  if (value.is_null()) return def.default_value;
  return read_or_default(def, value);
}

// Returns the value as stored, which may differ from the one given, or nothing when an environment
// variable holds the key. An unreadable value stores the default rather than keeping the old one.
std::optional<Json> Config::set_setting(std::string_view name, const Json& value) {
  const auto& def = key_or_throw(name);
  if (config::env_override(def.name)) {
    logger::warning("Kestrune Config :: '{}' set by environment variable. Setting not saved to config.", def.name);
    return std::nullopt;
  }
  Json stored = read_or_default(def, value);
  {
    std::lock_guard g(impl_->mu);
    impl_->check_section(def.section);
    impl_->tree[def.section][def.ini_name()] = stored;
  }
  settings_changed(this);
  return stored;
}

std::int64_t Config::get_int(std::string_view name) const {
  Json v = get_setting(name);
  // There is no parsing here: a text key holding "5" gives 0, and get_bool, which builds on this,
  // gives false for it.
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

std::string Config::get_str(std::string_view name) const {
  Json v = get_setting(name);
  // The dereference is sound because conversion to text yields a value for any input.
  if (v.is_array()) return *config::read_as(config::KeyType::text, v);
  return item_text(v);
}

bool Config::get_bool(std::string_view name) const { return get_int(name) != 0; }

std::vector<std::string> Config::get_list(std::string_view name) const {
  Json v = get_setting(name);
  // A value that is not a list is split as text: "a, b" gives two items, the number 5 gives the
  // one item "5".
  if (!v.is_array()) v = *config::read_as(config::KeyType::list, Json(item_text(v)));
  std::vector<std::string> out;
  for (const auto& item : v) out.push_back(item_text(item));
  return out;
}

void Config::write() {
  // Held until the file is replaced, so an older snapshot cannot overwrite a newer one. The tree's
  // own lock covers just the snapshot, and readers do not wait for the disk.
  std::lock_guard save(impl_->save_mu);
  std::string text;
  {
    std::lock_guard g(impl_->mu);
    // Removed settings come back with their defaults here. Environment overrides are not part of
    // the tree and so do not reach the file.
    for (const auto& def : config::definitions()) impl_->check_setting(def);
    text = ini::dump(impl_->tree);
  }
  logger::info("Kestrune Config :: Writing configuration to file");
  try {
    atomic_write(impl_->filename, text);
  } catch (const std::exception& e) {
    // A failed save is logged and not thrown, so callers cannot tell; the tree keeps its changes
    // in memory.
    logger::error("Kestrune Config :: Error writing configuration file: {}", e.what());
  }
  blacklist();
}

void Config::process_kwargs(const Json& kwargs) {
  if (!kwargs.is_object()) throw ConfigError("Settings must be given as a map of names to values");
  // All names are checked before the first change, so one unknown name rejects the whole map
  // without applying part of it.
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) key_or_throw(it.key());
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) set_setting(it.key(), it.value());
}

void Config::check_setting(std::string_view name) {
  const auto& def = key_or_throw(name);
  std::lock_guard g(impl_->mu);
  impl_->check_setting(def);
}

void Config::check_section(std::string_view section) {
  std::lock_guard g(impl_->mu);
  impl_->check_section(std::string(section));
}

// Tells whether an entry was there. Afterwards get_setting returns the default, unless an
// environment variable is set.
bool Config::remove_setting(std::string_view name) {
  const auto& def = key_or_throw(name);
  bool removed = false;
  {
    std::lock_guard g(impl_->mu);
    auto sec = impl_->tree.find(def.section);
    if (sec == impl_->tree.end() || !sec->is_object()) return false;
    removed = sec->erase(def.ini_name()) > 0;
  }
  settings_changed(this);
  return removed;
}

// Returns a copy made under the lock, so the caller can walk it while other threads change
// settings.
Json Config::tree() const {
  std::lock_guard g(impl_->mu);
  return impl_->tree;
}

// Values go in unconverted and unknown keys are accepted; conversion of defined keys follows in
// get_setting or check_setting. Parts of `other` that are not objects are skipped.
void Config::merge(const Json& other) {
  if (!other.is_object()) return;
  {
    std::lock_guard g(impl_->mu);
    for (auto sec = other.begin(); sec != other.end(); ++sec) {
      if (!sec->is_object()) continue;
      impl_->check_section(sec.key());
      Json& mine = impl_->tree[sec.key()];
      for (auto it = sec->begin(); it != sec->end(); ++it) {
        // Two maps are joined entry by entry: {x:1, y:2} merged with {y:3} gives {x:1, y:3}.
        // Anything else, lists included, replaces the old value whole.
        if (it->is_object() && mine.contains(it.key()) && mine[it.key()].is_object()) {
          for (auto sub = it->begin(); sub != it->end(); ++sub) mine[it.key()][sub.key()] = *sub;
        } else {
          mine[it.key()] = *it;
        }
      }
    }
  }
  settings_changed(this);
}

// Needs no lock, as the name is set in the constructor and not changed afterwards.
const std::string& Config::filename() const { return impl_->filename; }

void Config::blacklist() {
  std::vector<std::string> words;
  {
    std::lock_guard g(impl_->mu);
    words = config::mask_words(impl_->tree);
  }
  // Outside the lock: the logger reads settings of its own.
  if (!words.empty()) logger::add_mask_words(words);
}

}  // namespace vornix
