/*
 * Builds the immutable name-to-value map of an event and answers lookups in it. Entries given as a
 * list, as a Json object or through the Builder pass through one constructor, which drops
 * duplicates, then indexes the final entries and puts both behind a shared pointer. Lookups go
 * through the index to a position in the entry list, so the given order is kept for output. The
 * answer for a name the map lacks depends on its missing mode.
 */
#include "vornix/notify/notify_params.h"

#include "vornix/notify/notify_text_internal.h"

namespace vornix {

std::string notify_value_text(const NotifyValue& value) {
  if (const auto* date = std::get_if<CustomArrow>(&value)) return date->text();
  return notify_text::detail::json_text(std::get<Json>(value));
}

Json notify_value_json(const NotifyValue& value) {
  if (const auto* date = std::get_if<CustomArrow>(&value)) return date->text();
  return std::get<Json>(value);
}

NotifyParameters::NotifyParameters(Missing missing) : missing_(missing), data_(std::make_shared<Data>()) {}

NotifyParameters::NotifyParameters(std::vector<std::pair<std::string, NotifyValue>> entries, Missing missing)
    : missing_(missing) {
  auto data = std::make_shared<Data>();
  data->entries.reserve(entries.size());
  std::unordered_map<std::string, std::size_t> seen;
  for (auto& [name, value] : entries) {
    // The name is copied into `seen` here, before the move below empties it. For a, b, a the third
    // entry finds position 0 and overwrites that value, leaving a, b.
    auto [it, inserted] = seen.emplace(name, data->entries.size());
    if (inserted)
      data->entries.emplace_back(std::move(name), std::move(value));
    else
      data->entries[it->second].second = std::move(value);
  }
  data->index.reserve(data->entries.size());
  // The index keys are views into the stored names, so the index is built after the last entry is
  // in place; a later append could move the names and leave the views dangling.
  for (std::size_t i = 0; i < data->entries.size(); ++i) data->index.emplace(data->entries[i].first, i);
  data_ = std::move(data);
}

NotifyParameters NotifyParameters::from_json(const Json& object, Missing missing) {
  std::vector<std::pair<std::string, NotifyValue>> entries;
  if (object.is_object()) {
    entries.reserve(object.size());
    for (const auto& [key, value] : object.items()) entries.emplace_back(key, value);
  }
  return NotifyParameters(std::move(entries), missing);
}

const NotifyValue* NotifyParameters::find(std::string_view name) const {
  if (auto it = data_->index.find(name); it != data_->index.end()) return &data_->entries[it->second].second;
  if (missing_ == Missing::empty_text) {
    // The shared value is static, so the returned pointer outlives the map.
    static const NotifyValue empty{Json("")};
    return &empty;
  }
  return nullptr;
}

bool NotifyParameters::contains(std::string_view name) const { return data_->index.count(name) != 0; }

Json NotifyParameters::to_json() const {
  Json out = Json::object();
  // The names are unique: appended in order, without a search for each of
  // the few hundred.
  auto& object = out.get_ref<Json::object_t&>();
  object.reserve(data_->entries.size());
  for (const auto& [name, value] : data_->entries) object.emplace_back(name, notify_value_json(value));
  return out;
}

NotifyParameters::Builder& NotifyParameters::Builder::set(std::string name, NotifyValue value) {
  auto [it, inserted] = index_.emplace(name, entries_.size());
  if (inserted)
    entries_.emplace_back(std::move(name), std::move(value));
  else
    entries_[it->second].second = std::move(value);
  return *this;
}

NotifyParameters NotifyParameters::Builder::build() {
  index_.clear();
  return NotifyParameters(std::exchange(entries_, {}), missing_);
}

}  // namespace vornix
