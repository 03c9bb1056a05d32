// The export field catalogue: for each exportable media type the attribute
// layout of its records, the fields each metadata and media info level
// selects, the custom-field list offered to users and the Markdown field
// documentation. The tables are data (exporter_fields.cpp); clip uses the
// episode's.
//
// The file, provider and child-list fields are computed through
// ExportHooks, which the export job fills for its work units; the default
// hooks answer nothing.
//
// Thread safety: the tables are built once and read only; every function
// may be called from any thread.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/export/exporter_records.h"

namespace vornix::exporter {

// The exportable types in order, with the resource kinds each carries.
struct MediaTypeInfo {
  std::string_view type;
  bool thumb, art, logo, squareArt, theme;
};
extern const std::vector<MediaTypeInfo> MEDIA_TYPES;
// nullptr for a type that cannot be exported.
const MediaTypeInfo* media_type_info(std::string_view type);
// Whether `type` carries the resource kind named `kind` ("thumb", ...).
bool media_type_has(std::string_view type, std::string_view kind);

// "movie" -> "movies", ..., "item" -> "items"; "" for an unknown type.
std::string_view plural_media_type(std::string_view type);
// The child types of a type, in order ("show": {"season"}); {} for none.
const std::vector<std::string>& child_media_types(std::string_view type);
// The chains from child to ancestors: (episode, season, show), ...
extern const std::vector<std::vector<std::string>> TREE_MEDIA_TYPES;

extern const std::vector<int> METADATA_LEVELS;
extern const std::vector<int> MEDIA_INFO_LEVELS;
extern const std::vector<int> RESOURCE_LEVELS;
extern const std::vector<std::string> FILE_FORMATS;
extern const std::vector<std::string> EXPORT_TYPES;

// The resource kinds in their order, and the fields named after them.
extern const std::vector<std::string> RESOURCE_KINDS;  // thumb, art, logo, squareArt, theme

// The computed fields the export job answers. `object` is the object the
// field belongs to (an item, or a collection's or playlist's item).
struct ExportHooks {
  // `thumbFile` ... `themeFile`: the path of the downloaded file, or null.
  std::function<Json(const AttrSource& object, const std::string& kind)> file;
  // `thumbProvider` ... `themeProvider`: "upload", a provider, or null.
  std::function<Json(const AttrSource& object, const std::string& kind)> provider;
  // Child keys (`seasons`, `items`, ...): the list of child records.
  std::function<Json(const AttrSource& object, const std::string& plural)> children;
};

// The field functions of the catalogue's layouts, with `hooks` behind the
// file, provider and child fields (missing hooks answer null).
FieldFunctions field_functions(ExportHooks hooks = {});

// The attribute layout of a type (clip: the episode's). Throws
// std::invalid_argument for a type outside MEDIA_TYPES.
const Json& return_attrs(std::string_view media_type);
// The layout's leaf paths in the layout's order, computed fields and child
// keys counted as leaves.
std::vector<std::string> return_attrs_flat(std::string_view media_type);

// The level lists of a type: level (1, 2, 3, 9) to paths.
struct LevelLists {
  std::map<int, std::vector<std::string>> metadata;
  std::map<int, std::vector<std::string>> media_info;
};
const LevelLists& return_levels(std::string_view media_type);
// Each path to the lowest level whose list holds it.
struct LevelMaps {
  std::map<std::string, int> metadata;
  std::map<std::string, int> media_info;
};
LevelMaps return_levels_reverse(std::string_view media_type);
// Every leaf path (with `prefix` in front) to its level, metadata and media
// info apart; the type's own child keys left out.
LevelMaps return_attrs_level_map(std::string_view media_type, const std::string& prefix = "");

// The layout of the fields a job selects for one type: every path of the
// metadata lists up to `metadata_level` and of the media info lists up to
// `media_info_level` (0 selects nothing), then `extra` paths, each turned
// into a one-path layout and merged in order. Paths the layout lacks are skipped
// and put in `unknown` when given.
Json select_attrs(std::string_view media_type, int metadata_level, int media_info_level,
                  const std::vector<std::string>& extra = {}, std::vector<std::string>* unknown = nullptr);

// "locations", or a path beginning "media.".
bool is_media_info_attr(std::string_view path);

// The fields a job of this type can ask as custom fields: {"metadata_fields":
// [{"field", "level"}], "media_info_fields": [...]}, each ordered by path.
Json get_custom_fields(std::string_view media_type, std::string_view sub_media_type = "");

// The Markdown field documentation of every type, "<" and ">" written as
// "&lt;" and "&gt;".
std::string build_export_docs();

// Whether a media entry is HDR: a video stream of one of its parts is
// (bit depth above 8 and transfer "smpte2084" or "arib-std-b67").
bool get_any_hdr(const AttrSource& media, std::string_view media_type);

}  // namespace vornix::exporter
