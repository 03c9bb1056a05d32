// The catalogue's tables as exporter_fields.cpp builds them.
#pragma once

#include <string_view>

#include "vornix/export/exporter_fields.h"

namespace vornix::exporter {

struct TypeData {
  Json spec;
  LevelLists levels;
};

// Throws std::invalid_argument for a type outside MEDIA_TYPES.
const TypeData& type_data(std::string_view media_type);

}  // namespace vornix::exporter
