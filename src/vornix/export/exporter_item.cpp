/*
 * Answers an attribute name from a PlexItem, wrapping each nested item as a source of its own.
 */
#include "vornix/export/exporter_item.h"

#include "vornix/core/json.h"

namespace vornix::exporter {

AttrValue ItemSource::get(std::string_view name) const {
  // Objects come first, so a name both lookups answer gives the list.
  if (auto objects = item_.objects(name)) {
    std::vector<SourcePtr> list;
    list.reserve(objects->size());
    for (auto& object : *objects) list.push_back(source_of(std::move(object)));
    return AttrValue::list(std::move(list));
  }
  Json value;
  if (item_.value(name, value)) return AttrValue::of(std::move(value));
  return AttrValue::missing();
}

}  // namespace vornix::exporter
