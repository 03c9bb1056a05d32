// The catalogue's operations over its tables: field functions, level maps,
// the custom-field list and the field documentation.
#include <algorithm>
#include <set>

#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/export/exporter_fields.h"
#include "vornix/export/exporter_fields_internal.h"

namespace vornix::exporter {

namespace {

// Keyed by singular type, "item" included, which stands for a member of a collection or playlist.
// The transparent comparator lets a string_view be looked up without building a string.
// field_functions registers one "children:" entry per row, so a type added here gets its hook
// there too.
const std::map<std::string, std::string, std::less<>>& plurals() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"movie", "movies"},   {"show", "shows"},   {"season", "seasons"},         {"episode", "episodes"},
      {"artist", "artists"}, {"album", "albums"}, {"track", "tracks"},           {"photoalbum", "photoalbums"},
      {"photo", "photos"},   {"clip", "clips"},   {"collection", "collections"}, {"playlist", "playlists"},
      {"item", "items"}};
  return table;
}

// The order inside a list matters: below the first level, get_custom_fields follows only the front
// entry. photoalbum lists itself first, so a walk down this table needs its own stop or it never
// ends.
const std::map<std::string, std::vector<std::string>, std::less<>>& children_table() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
      {"show", {"season"}},
      {"season", {"episode"}},
      {"artist", {"album"}},
      {"album", {"track"}},
      {"photoalbum", {"photoalbum", "photo", "clip"}},
      {"collection", {"item"}},
      {"playlist", {"item"}}};
  return table;
}

// Integers are read as timestamps and formatted. For a date, a string is cut at its first "T" or
// space, so "2020-05-01 10:00:00" gives "2020-05-01", and one with neither stays whole. Other
// values, null among them, pass through unchanged.
Json iso_of(const Json& value, bool to_date) {
  if (value.is_number_integer())
    return helpers::datetime_to_iso(helpers::timestamp_to_datetime(value.get<std::int64_t>()), to_date);
  if (to_date && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return text.substr(0, text.find_first_of("T "));
  }
  return value;
}

// An attribute that holds an object or a list reads as null here, so the computed fields below
// only have to deal with scalars.
Json attribute_of(const AttrSource& object, std::string_view name) {
  AttrValue value = object.get(name);
  return value.kind == AttrValue::Kind::scalar ? value.scalar : Json();
}

// State shared by the functions of one field_functions call: the caller's hooks beside the table
// whose entries use them.
struct Functions {
  ExportHooks hooks;
  std::map<std::string, FieldFunction, std::less<>> table;
};

std::string upper_first(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string section_title(std::string_view type) {
  // The plural is one word, "photoalbums", and capitalising it would give "Photoalbums", so this
  // title is spelled out.
  if (type == "photoalbum") return "Photo Albums";
  return upper_first(plural_media_type(type));
}

}  // namespace

const MediaTypeInfo* media_type_info(std::string_view type) {
  for (const auto& info : MEDIA_TYPES)
    if (info.type == type) return &info;
  return nullptr;
}

// An unknown type and an unknown kind both answer false, so callers need not check either first.
bool media_type_has(std::string_view type, std::string_view kind) {
  const auto* info = media_type_info(type);
  if (!info) return false;
  if (kind == "thumb") return info->thumb;
  if (kind == "art") return info->art;
  if (kind == "logo") return info->logo;
  if (kind == "squareArt") return info->squareArt;
  if (kind == "theme") return info->theme;
  return false;
}

// The view points into the static table and stays valid for the life of the program. An unknown
// type gives an empty view.
std::string_view plural_media_type(std::string_view type) {
  auto it = plurals().find(type);
  return it == plurals().end() ? std::string_view() : std::string_view(it->second);
}

const std::vector<std::string>& child_media_types(std::string_view type) {
  // A static empty list lets the function return a reference for types without children as well,
  // and callers may keep that reference.
  static const std::vector<std::string> none;
  auto it = children_table().find(type);
  return it == children_table().end() ? none : it->second;
}

// Builds a name-to-function table and returns a lookup over it. Entries with `convert` rework a
// value already read, while those with `compute` derive one from the whole object. The returned
// lookup owns the table, so a FieldFunction pointer it hands out is valid only while some copy of
// that lookup lives.
FieldFunctions field_functions(ExportHooks hooks) {
  auto functions = std::make_shared<Functions>();
  functions->hooks = std::move(hooks);
  auto& table = functions->table;
  // The entries live inside the object they refer to. If they captured the shared pointer itself,
  // the object would keep itself alive and never be freed, hence the weak pointer that each call
  // locks.
  const std::weak_ptr<Functions> self = functions;
  table["datetime"].convert = [](const Json& value) { return iso_of(value, false); };
  table["date"].convert = [](const Json& value) { return iso_of(value, true); };
  table["durationHuman"].compute = [](const AttrSource& object) {
    // A missing duration is counted as 0, so the helper is never given null.
    const Json duration = attribute_of(object, "duration");
    return Json(helpers::human_duration(duration.is_null() ? Json(0) : duration));
  };
  table["sizeHuman"].compute = [](const AttrSource& object) {
    const Json size = attribute_of(object, "size");
    return helpers::human_file_size(size.is_null() ? Json(0) : size);
  };
  table["hdr"].compute = [](const AttrSource& object) {
    const Json trc = attribute_of(object, "colorTrc");
    return Json(helpers::is_hdr(attribute_of(object, "bitDepth"), trc.is_string() ? trc.get<std::string>() : ""));
  };
  table["media_hdr"].compute = [](const AttrSource& object) { return Json(get_any_hdr(object, "movie")); };
  table["photoalbum_type"].convert = [](const Json& value) {
    return value.is_string() && value.get<std::string>() == "photo" ? Json("photoalbum") : value;
  };
  // Registers names such as "file:thumb" for each resource kind. The kind is copied into the
  // lambda because it must outlast this loop, and a hook the caller left unset makes the field
  // null.
  for (const auto& kind : RESOURCE_KINDS) {
    table["file:" + kind].compute = [self, kind](const AttrSource& object) {
      auto fns = self.lock();
      return fns && fns->hooks.file ? fns->hooks.file(object, kind) : Json();
    };
    table["provider:" + kind].compute = [self, kind](const AttrSource& object) {
      auto fns = self.lock();
      return fns && fns->hooks.provider ? fns->hooks.provider(object, kind) : Json();
    };
  }
  for (const auto& [type, plural] : plurals())
    table["children:" + plural].compute = [self, plural = plural](const AttrSource& object) {
      auto fns = self.lock();
      return fns && fns->hooks.children ? fns->hooks.children(object, plural) : Json();
    };
  // Capturing the shared pointer here is what keeps the table alive after this function returns. A
  // name that isn't registered gives nullptr.
  return [functions](std::string_view name) -> const FieldFunction* {
    auto it = functions->table.find(name);
    return it == functions->table.end() ? nullptr : &it->second;
  };
}

const Json& return_attrs(std::string_view media_type) { return type_data(media_type).spec; }

// Flattening turns the nested spec into rows whose keys are dotted paths. The keys of the first
// row are the field names, and the values are dropped.
std::vector<std::string> return_attrs_flat(std::string_view media_type) {
  const Json rows = flatten_dict(return_attrs(media_type));
  std::vector<std::string> out;
  if (rows.empty()) return out;
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) out.push_back(it.key());
  return out;
}

const LevelLists& return_levels(std::string_view media_type) { return type_data(media_type).levels; }

// Turns level-to-paths into path-to-level. emplace doesn't overwrite, so a path listed under
// several levels keeps the one met first.
LevelMaps return_levels_reverse(std::string_view media_type) {
  LevelMaps out;
  const auto& levels = return_levels(media_type);
  for (const auto& [level, paths] : levels.metadata)
    for (const auto& path : paths) out.metadata.emplace(path, level);
  for (const auto& [level, paths] : levels.media_info)
    for (const auto& path : paths) out.media_info.emplace(path, level);
  return out;
}

// Levels add up: metadata level 2 takes the lists of levels 0, 1 and 2. The caller's extra paths
// follow, and each path's branch of the spec is merged into one tree, so paths with a common
// parent end up under the same node.
Json select_attrs(std::string_view media_type, int metadata_level, int media_info_level,
                  const std::vector<std::string>& extra, std::vector<std::string>* unknown) {
  const Json& spec = return_attrs(media_type);
  const LevelLists& levels = return_levels(media_type);
  std::vector<std::string> paths;
  for (const auto& [level, list] : levels.metadata)
    if (level <= metadata_level) paths.insert(paths.end(), list.begin(), list.end());
  for (const auto& [level, list] : levels.media_info)
    if (level <= media_info_level) paths.insert(paths.end(), list.begin(), list.end());
  paths.insert(paths.end(), extra.begin(), extra.end());
  Json merged = Json::object();
  for (const auto& path : paths) {
    // The try block sits inside the loop so that a path the spec can't resolve costs only itself.
    // It is reported through `unknown` when the caller passed a list, and otherwise skipped
    // silently.
    try {
      dict_merge(merged, get_dict_value_by_path(spec, path));
    } catch (const KeyError&) {
      if (unknown) unknown->push_back(path);
    } catch (const TypeError&) {
      if (unknown) unknown->push_back(path);
    }
  }
  return merged;
}

// The dot is part of the test: "media.parts" counts as media info, but a bare "media" or a name
// that merely starts with those letters does not.
bool is_media_info_attr(std::string_view path) { return path == "locations" || path.starts_with("media."); }

// Gives each flat field of the type its level, split into metadata and media info. The prefix is
// added only to the resulting key, since the level lists hold paths without it.
LevelMaps return_attrs_level_map(std::string_view media_type, const std::string& prefix) {
  const LevelMaps reverse = return_levels_reverse(media_type);
  std::set<std::string, std::less<>> skipped;
  for (const auto& child : child_media_types(media_type)) skipped.emplace(plural_media_type(child));
  LevelMaps out;
  for (const auto& path : return_attrs_flat(media_type)) {
    // Child collections such as a show's "seasons" are left out, because get_custom_fields and
    // build_export_docs add the children themselves.
    if (skipped.count(path)) continue;
    const bool media = is_media_info_attr(path);
    const auto& levels = media ? reverse.media_info : reverse.metadata;
    // A field that no level list names gets level 9, the highest column of the documentation.
    auto it = levels.find(path);
    (media ? out.media_info : out.metadata)[prefix + path] = it == levels.end() ? 9 : it->second;
  }
  return out;
}

Json get_custom_fields(std::string_view media_type, std::string_view sub_media_type) {
  Json answer = {{"metadata_fields", Json::array()}, {"media_info_fields", Json::array()}};
  // A set, so repeated sub types are walked once: "Movie, show,movie" becomes "movie" and "show".
  std::set<std::string> pieces;
  for (const auto& piece : helpers::split_string(sub_media_type, ","))
    pieces.insert(helpers::lower_ascii(helpers::trim_blanks(piece)));
  // The empty piece makes the walk below run once for types that need no sub type, so a show still
  // lists its seasons. For a collection or playlist the empty piece fails the checks that follow,
  // and the answer has two empty lists.
  if (pieces.empty()) pieces.insert("");
  if (!media_type_info(media_type)) return answer;
  const auto all_in = [&](std::initializer_list<std::string_view> allowed) {
    return std::all_of(pieces.begin(), pieces.end(), [&](const std::string& piece) {
      return std::find(allowed.begin(), allowed.end(), piece) != allowed.end();
    });
  };
  if (media_type == "collection" && !all_in({"show", "album", "movie", "artist", "photoalbum"})) return answer;
  if (media_type == "playlist" && !all_in({"audio", "photo", "video"})) return answer;

  // "audio", "photo" and "video" name kinds of playlist and not types whose fields can be listed,
  // so they are dropped here and replaced below by the types they hold.
  std::vector<std::string> walk;
  for (const auto& piece : pieces)
    if (piece != "audio" && piece != "photo" && piece != "video") walk.push_back(piece);
  if (media_type == "playlist") {
    // One kind is chosen, video before audio before photo: "audio,video" yields movie and episode
    // fields but no track fields.
    if (pieces.count("video")) {
      walk.push_back("movie");
      walk.push_back("episode");
    } else if (pieces.count("audio")) {
      walk.push_back("track");
    } else if (pieces.count("photo")) {
      walk.push_back("photo");
    }
  }

  LevelMaps maps = return_attrs_level_map(media_type);
  for (const auto& sub : walk) {
    for (const auto& first_child : child_media_types(media_type)) {
      std::string prefix;
      std::string child = first_child;
      // Goes down one level per turn while the prefix grows: a show gives "seasons." and then
      // "seasons.episodes.". For a collection of shows, "item" is replaced by the sub type, giving
      // "items.", "items.seasons." and "items.seasons.episodes.".
      while (true) {
        prefix += std::string(plural_media_type(child)) + ".";
        const std::string fields_of = child == "item" ? sub : child;
        if (sub.empty() && child == "item") break;
        if (!media_type_info(fields_of)) break;
        LevelMaps child_maps = return_attrs_level_map(fields_of, prefix);
        // Assignment overwrites, so when two sub types share a path such as "items.title", the
        // level from the one walked last stays.
        for (auto& [path, level] : child_maps.metadata) maps.metadata[path] = level;
        for (auto& [path, level] : child_maps.media_info) maps.media_info[path] = level;
        // A photo album's first child is again a photo album. Without this stop the prefix would
        // grow as "photoalbums.photoalbums." without end.
        if (child == "photoalbum") break;
        const auto& next = child_media_types(fields_of);
        if (next.empty()) break;
        child = next.front();
      }
    }
  }
  // Level 0 fields are not offered as custom fields, since select_attrs already takes them at any
  // level from 0 up.
  for (const auto& [path, level] : maps.metadata)
    if (level) answer["metadata_fields"].push_back({{"field", path}, {"level", level}});
  for (const auto& [path, level] : maps.media_info)
    if (level) answer["media_info_fields"].push_back({{"field", path}, {"level", level}});
  return answer;
}

// Runs the normal attribute reader with a spec cut down to the one HDR field, then looks for a
// video stream in any part whose value is true. Parts or streams that are missing or not a list
// count as empty.
bool get_any_hdr(const AttrSource& media, std::string_view media_type) {
  static const Json spec = [] {
    Json one = get_dict_value_by_path(return_attrs("movie"), "media.parts.videoStreams.hdr");
    // The object passed in is the media itself, so the outer "media" key is removed and the spec
    // starts at its parts.
    return one.at("media");
  }();
  (void)media_type;  // every type with video media shares one media tree
  // Built without hooks and once per process, as the HDR field is computed from stream attributes
  // alone.
  static const FieldFunctions functions = field_functions();
  const Json record = get_attrs_to_dict(media, spec, functions);
  for (const auto& part : json::field(record, "parts").is_array() ? record.at("parts") : Json::array())
    for (const auto& stream :
         part.is_object() && part.value("videoStreams", Json()).is_array() ? part.at("videoStreams") : Json::array())
      if (stream.is_object() && stream.value("hdr", Json()) == true) return true;
  return false;
}

// Writes one section per media type, each with a metadata and a media info table, then joins the
// sections and escapes the angle brackets of the whole text.
std::string build_export_docs() {
  const auto level_cells = [](const std::vector<std::string>& cells) {
    std::string row;
    for (const auto& cell : cells) row += " " + cell + " |";
    return row;
  };
  std::vector<std::string> sections;
  for (const auto& info : MEDIA_TYPES) {
    const std::string type(info.type);
    std::vector<std::string> child_rows;
    for (const auto& child : child_media_types(type)) {
      // The Level 0 cell stays blank, and each other column links to the child's section at that
      // same level. These rows are appended to both tables of the type.
      std::vector<std::string> cells = {""};
      for (int level : {1, 2, 3, 9})
        cells.push_back("✓<br>Includes [" + section_title(child) + "](#" + type + "-" + child + ") Level " +
                        std::to_string(level));
      child_rows.push_back("| `" + std::string(plural_media_type(child)) + "` |" + level_cells(cells));
    }
    const LevelMaps maps = return_attrs_level_map(type);
    const auto table = [&](const std::map<std::string, int>& map, const std::string& field_type) {
      // The map is ordered by plain string comparison, so its entries are copied into a vector
      // that can be sorted with attrs_less.
      std::vector<std::pair<std::string, int>> rows(map.begin(), map.end());
      std::stable_sort(rows.begin(), rows.end(),
                       [](const auto& a, const auto& b) { return attrs_less(a.first, b.first); });
      std::string text = "| " + field_type + " Field | Level 0 | Level 1 | Level 2 | Level 3 | Level 9 |\n" +
                         "| :--- | :---: | :---: | :---: | :---: | :---: |";
      for (const auto& [field, level] : rows) {
        std::vector<std::string> cells;
        bool file_field = false;
        // The file fields come only with resource levels and custom fields,
        // never with a metadata level, whatever kinds the type carries.
        for (const auto& kind : RESOURCE_KINDS)
          if (field == kind + "File") file_field = true;
        if (file_field) {
          cells = {"Refer to [Resource Exports](#resource-export)", "", "", "", ""};
        } else {
          cells.push_back("");
          // A field is ticked from its own level upwards: level 2 leaves columns 0 and 1 blank and
          // ticks 2, 3 and 9. Column 0 was already filled with a blank above, so a level 0 field
          // is ticked from column 1 on.
          for (int column : {1, 2, 3, 9}) cells.push_back(column >= level ? "✓" : "");
        }
        text += "\n| `" + field + "` |" + level_cells(cells);
      }
      for (const auto& row : child_rows) text += "\n" + row;
      return "<details>\n<summary><strong>" + field_type + " Fields</strong></summary><br>\n\n" + text + "\n</details>";
    };
    std::string section = "### <a id=\"" + type + "\">" + section_title(type) + "</a>\n\n" +
                          table(maps.metadata, "Metadata") + "\n\n" + table(maps.media_info, "Media Info");
    if (type == "collection")
      section +=
          "\n\n* <a id=\"collection-item\">**Note:**</a> Collection `items` can be [Movies](#movie), "
          "[Shows](#show), [Seasons](#season), [Episodes](#episode), [Artists](#artist), [Albums](#album), "
          "or [Tracks](#track) depending on the type of collection.";
    if (type == "playlist")
      section +=
          "\n\n* <a id=\"playlist-item\">**Note:**</a> Playlist `items` can be [Movies](#movie), "
          "[Episodes](#episode), [Tracks](#track), or [Photos](#photo) depending on the type of playlist.";
    sections.push_back(std::move(section));
  }
  std::string docs;
  // The separator goes before every section but the first, so the text neither starts nor ends
  // with blank lines.
  for (std::size_t i = 0; i < sections.size(); ++i) docs += (i ? "\n\n\n" : "") + sections[i];
  std::string out;
  // Escaping comes last so that it also covers the tags written by the sections themselves, such
  // as the anchors and line breaks.
  for (const char c : docs) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

}  // namespace vornix::exporter
