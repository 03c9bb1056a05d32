// The notification parameters of one event: an ordered map from parameter
// name to a value, built once per event and shared by every notifier of it.
// A value is a Json value or a date value (CustomArrow): the kind decides
// how a text field formats it, and Json has no date kind.
//
// A media event's map answers an empty text for a name it lacks; a server
// event's map answers nothing, so the text formatter shows the name in
// braces.
//
// Thread safety: immutable once built; read it from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/notify/custom_arrow.h"

namespace vornix {

using NotifyValue = std::variant<Json, CustomArrow>;

// The text form of a value: texts as they are, date values rendered with
// their default pattern, numbers in their shortest form, truth values as
// "True"/"False", nothing as "None", lists and maps as JSON text.
std::string notify_value_text(const NotifyValue& value);
// The Json form: date values as their text form.
Json notify_value_json(const NotifyValue& value);

class NotifyParameters {
 public:
  enum class Missing {
    empty_text,  // media events
    absent,      // server events and manual sends
  };

  // An empty map.
  explicit NotifyParameters(Missing missing = Missing::absent);
  // The map of `entries` in their order; a name given twice keeps its first
  // place and its last value.
  NotifyParameters(std::vector<std::pair<std::string, NotifyValue>> entries, Missing missing);
  // Every key of a Json object (anything else gives an empty map).
  static NotifyParameters from_json(const Json& object, Missing missing = Missing::absent);

  // The value of `name`: the stored one, a shared empty text for a name a
  // media event's map lacks, else nullptr.
  const NotifyValue* find(std::string_view name) const;
  // Stored names only.
  bool contains(std::string_view name) const;
  Missing missing() const { return missing_; }
  std::size_t size() const { return data_->entries.size(); }
  const std::vector<std::pair<std::string, NotifyValue>>& entries() const { return data_->entries; }

  // The map as a Json object in order, date values as their text (for the
  // agents, the JSON mode and the text preview).
  Json to_json() const;

  // Builds a map: `set` replaces a value in its place or appends it.
  class Builder {
   public:
    explicit Builder(Missing missing = Missing::absent) : missing_(missing) {}
    Builder& set(std::string name, NotifyValue value);
    // The map; the builder is left empty.
    NotifyParameters build();

   private:
    Missing missing_;
    std::vector<std::pair<std::string, NotifyValue>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
  };

 private:
  // Shared between copies: the map never changes once built.
  struct Data {
    std::vector<std::pair<std::string, NotifyValue>> entries;
    std::unordered_map<std::string_view, std::size_t> index;
  };
  Missing missing_;
  std::shared_ptr<const Data> data_;
};

}  // namespace vornix
