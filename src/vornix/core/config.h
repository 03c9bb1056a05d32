// The configuration of the program: one INI file served through one object,
// CONFIG. Keys are read and assigned by their upper-case names.
//
// Thread safety: single reads, single assignments and write() are safe
// against each other from any thread.
#pragma once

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
  // Loads `config_file` (a missing file is an empty configuration). Throws
  // ConfigError when the file is not valid INI or not valid UTF-8.
  explicit Config(std::string config_file, bool is_import = false);
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The key's current value, of its type. Throws ConfigError for an unknown name.
  Json get_setting(std::string_view name) const;
  // Stores `value` read as the key's type and answers the stored value;
  // nothing when an environment variable overrides the key.
  std::optional<Json> set_setting(std::string_view name, const Json& value);

  // Typed shorthands of get_setting.
  std::int64_t get_int(std::string_view name) const;
  std::string get_str(std::string_view name) const;
  bool get_bool(std::string_view name) const;  // an integer or flag key, non-zero
  std::vector<std::string> get_list(std::string_view name) const;

  // Saves the whole configuration to the file; a failure is logged, not thrown.
  void write();
  // Applies a map of setting names (any case) to values, in order.
  void process_kwargs(const Json& kwargs);

  const std::string& filename() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The one configuration of the process, created by initialize.
extern std::unique_ptr<Config> CONFIG;

}  // namespace vornix
