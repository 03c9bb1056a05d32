// Media server objects as sources of export records: a PlexItem read
// through the object model's typed and derived properties.
//
// Thread safety: as PlexItem (read only; copies share the item's image
// lists).
#pragma once

#include <memory>

#include "vornix/export/exporter_records.h"
#include "vornix/pms/plex.h"

namespace vornix::exporter {

class ItemSource : public AttrSource {
 public:
  explicit ItemSource(PlexItem item) : item_(std::move(item)) {}
  // A property of the item (PlexItem::value), a list of its objects
  // (PlexItem::objects), else missing.
  AttrValue get(std::string_view name) const override;
  const PlexItem& item() const { return item_; }

 private:
  PlexItem item_;
};

inline SourcePtr source_of(PlexItem item) { return std::make_shared<ItemSource>(std::move(item)); }

}  // namespace vornix::exporter
