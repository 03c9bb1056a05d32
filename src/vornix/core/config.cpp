// In-memory stand-in until the INI store lands: values live in a map, unset
// keys read as null.
#include "vornix/core/config.h"

#include <map>
#include <mutex>

namespace vornix {

std::unique_ptr<Config> CONFIG;

struct Config::Impl {
  std::string filename;
  mutable std::mutex mu;
  std::map<std::string, Json, std::less<>> values;
};

Config::Config(std::string config_file, bool) : impl_(std::make_unique<Impl>()) {
  impl_->filename = std::move(config_file);
}
Config::~Config() = default;

Json Config::get_setting(std::string_view name) const {
  std::lock_guard g(impl_->mu);
  auto it = impl_->values.find(name);
  return it == impl_->values.end() ? Json() : it->second;
}

std::optional<Json> Config::set_setting(std::string_view name, const Json& value) {
  std::lock_guard g(impl_->mu);
  impl_->values[std::string(name)] = value;
  return value;
}

std::int64_t Config::get_int(std::string_view name) const { return json::integer(Json{{"v", get_setting(name)}}, "v"); }
std::string Config::get_str(std::string_view name) const { return json::to_text(get_setting(name)); }
bool Config::get_bool(std::string_view name) const { return get_int(name) != 0; }
std::vector<std::string> Config::get_list(std::string_view name) const {
  std::vector<std::string> out;
  Json v = get_setting(name);
  if (v.is_array())
    for (const auto& item : v) out.push_back(json::to_text(item));
  return out;
}

void Config::write() {}
void Config::process_kwargs(const Json& kwargs) {
  if (!kwargs.is_object()) return;
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) set_setting(it.key(), it.value());
}
const std::string& Config::filename() const { return impl_->filename; }

}  // namespace vornix
