/*
 * Turns Plex items into csv, json, xml or m3u files on disk, with one row of the exports table
 * following each job. start_export checks the options, stores the row and hands a shared Export to
 * a detached thread. There real_export lists the top-level items, lets workers spool one JSON
 * record per item, renders the spool into the final files and stores the outcome. The job folder's
 * name is computed from title, timestamp and row id, and lookup and deletion compute it again. A
 * row whose complete is 0 counts as running and is refused for deletion; 1 means done and -1
 * failed or cancelled.
 */
#include "vornix/export/exporter.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/data/datatables.h"
#include "vornix/data/users.h"
#include "vornix/export/exporter_fields.h"
#include "vornix/export/exporter_item.h"
#include "vornix/pms/plex.h"

namespace vornix::exporter {

namespace {

namespace fs = std::filesystem;

// In bytes, and for the cleaned name alone: timestamps, ids, brackets and extensions are appended
// after the cut, so a full file name may be longer.
constexpr std::size_t kNameLimit = 150;

// Jobs run one after another, so N jobs never put N pools on the server.
std::mutex g_job_mutex;
// Guards g_running. It is separate from g_job_mutex, which is held for a whole export, so that
// counting never waits for a job to finish.
std::mutex g_running_mutex;
std::condition_variable g_running_cv;
// Job threads started and not yet ended, including those still queued on g_job_mutex.
int g_running = 0;

// Accepts an integer or a string of digits; other input, such as null or "abc", becomes 0. An
// integer out of range passes through unchanged and is left to the list checks in start_export.
std::int64_t level_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_string() && helpers::all_digits(helpers::trim_blanks(value.get<std::string>())))
    return helpers::cast_to_int(value);
  return 0;
}

// Reduces an id to its digits, or to an empty string that the rest of the code reads as "not
// given". For example " 12 " becomes "12", while "0" and "x1" become empty.
std::string id_of(const std::string& text) {
  const auto trimmed = std::string(helpers::trim_blanks(text));
  if (!helpers::all_digits(trimmed) || helpers::cast_to_int(Json(trimmed)) == 0) return {};
  return trimmed;
}

// Leaves the rest of the text as it is, unlike capitalize. The cast to unsigned char is needed
// because toupper is undefined for negative char values.
std::string upper_first(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// Lowers the whole text first, so "photoalbum" gives "Photoalbum" and "MOVIE" gives "Movie".
std::string capitalize(const std::string& text) { return upper_first(helpers::lower_ascii(text)); }

// A cleaned name within the file-name limit, cut on a UTF-8 boundary (the
// cleaned name is ASCII, so any byte is one).
std::string clean_name(const std::string& name) {
  std::string cleaned = helpers::clean_filename(name);
  if (cleaned.size() > kNameLimit) cleaned.resize(kNameLimit);
  return cleaned;
}

bool sync_titled(const std::string& type) {
  return type == "season" || type == "episode" || type == "album" || type == "track";
}

// Seasons, episodes, albums and tracks use their sync title instead of the bare title. The result
// goes into job titles, unit titles and the names of downloaded resources, so a change here
// changes names on disk.
std::string item_title(const PlexItem& item) {
  return sync_titled(item.type()) ? item.default_sync_title() : item.title();
}

// A photo album arrives with type "photo" as well; only its Directory tag sets it apart from a
// single photo. Callers deciding by media type should use this rather than item.type().
std::string media_type_of(const PlexItem& item) {
  return item.type() == "photo" && item.tag() == "Directory" ? "photoalbum" : item.type();
}

// Logs the message and hands it back, so that start_export can refuse a request in one return
// statement through the string side of its variant.
std::string error(const std::string& message) {
  logger::error("Kestrune Exporter :: {}", message);
  return message;
}

bool is_collection_like(const std::string& type) { return type == "collection" || type == "playlist"; }

// The state of one job, shared by its thread and workers.
struct Export {
  // Each is either digits or empty, as id_of leaves them. For a single item, section_id may be
  // replaced by the library the item reports.
  std::string section_id, user_id, rating_key;
  std::string file_format;
  int metadata_level = 1, media_info_level = 1;
  // start_export enters all five kinds before the thread starts, so at() finds them. Workers only
  // read the map; real_export rewrites it once they are finished.
  std::map<std::string, int> levels;  // resource kind to level
  std::string custom_fields;
  // Filled once by parse_custom_fields before the thread starts, then only read, which is why the
  // workers take no lock for it.
  std::map<std::string, std::set<std::string>> parsed_fields;  // type to paths
  std::string export_type;
  bool individual_files = false;
  std::int64_t timestamp = 0;
  std::string media_type, title, filename, directory;
  std::int64_t export_id = 0;
  // Changed by the job thread alone. Workers add their download sizes to their own ExportObject,
  // and real_export sums those at the end.
  std::int64_t file_size = 0;
  std::string token;
  std::optional<Plex> plex;
  std::optional<PlexItem> item;  // single-item job
  std::optional<PlexSection> section;
  // Atomic because workers raise it at the same time.
  std::atomic<std::int64_t> exported_items{0};
  std::int64_t total_items = 0;

  // Needs directory, which start_export can set only once the row id is known. With an empty
  // directory this would be the export root itself.
  fs::path folder() const { return fs::path(export_dir()) / directory; }
};

// One top-level item and what its tree writes.
struct ExportObject {
  // Each unit is handled by one worker, so its fields need no lock even though the whole tree
  // below the item writes to them.
  PlexItem item;
  std::string title, filename, rating_key;
  std::int64_t file_size = 0;
  // Raised by attrs_for and not lowered again, so once one type in the tree needs file checks,
  // later reloads in the same tree ask for them too.
  bool reload_check_files = false;
};

// Files each comma-separated path under the media type it belongs to by peeling plural prefixes
// off its front. In a show job, "seasons.episodes.title" loses "seasons." and moves to season,
// loses "episodes." and moves to episode, and ends as "title" under episode.
void parse_custom_fields(Export& job) {
  if (job.custom_fields.empty()) return;
  logger::debug("Kestrune Exporter :: Processing custom fields: {}", job.custom_fields);
  for (const auto& piece : helpers::split_string(job.custom_fields, ",")) {
    if (piece.empty()) continue;
    std::string type = job.media_type, path = piece;
    bool moved = true;
    // Each peeled prefix changes the type and with it the list of possible children, so the search
    // starts over until no child prefix fits.
    while (moved) {
      moved = false;
      for (const auto& child : child_media_types(type)) {
        const std::string prefix = std::string(plural_media_type(child)) + ".";
        if (path.starts_with(prefix)) {
          path = path.substr(prefix.size());
          type = child;
          moved = true;
          // The list being walked belongs to the former type, so it must be left as soon as type
          // changes.
          break;
        }
      }
    }
    job.parsed_fields[type].insert(path);
  }
  // Makes each parent list its children when a descendant has fields. Each insert also creates the
  // parent's own entry, so the next step of the same pass carries on upwards: with a chain of
  // episode, season, show, fields on episode add "episodes" to season and then "seasons" to show.
  for (const auto& chain : TREE_MEDIA_TYPES)
    for (std::size_t i = 0; i + 1 < chain.size(); ++i)
      if (job.parsed_fields.count(chain[i]))
        job.parsed_fields[chain[i + 1]].insert(std::string(plural_media_type(chain[i])));
}

Json export_obj(const Export& job, ExportObject& unit, PlexItem item, const std::string& media_type);

// Picks the attributes for one media type: those of the metadata and media info levels plus the
// extras gathered here. As a side effect it may raise unit.reload_check_files, which export_obj
// reads right after.
Json attrs_for(const Export& job, ExportObject& unit, const std::string& media_type) {
  std::vector<std::string> extra;
  const Json& spec = return_attrs(media_type);
  // A resource kind adds its File field only if its level is not 0 and both the attribute table
  // and the media type know it. A thumb level of 2, for example, adds "thumbFile".
  for (const auto& kind : RESOURCE_KINDS)
    if (job.levels.at(kind) && spec.contains(kind + "File") && media_type_has(media_type, kind))
      extra.push_back(kind + "File");
  if (auto it = job.parsed_fields.find(media_type); it != job.parsed_fields.end())
    extra.insert(extra.end(), it->second.begin(), it->second.end());
  for (const auto& child : child_media_types(media_type))
    if (job.parsed_fields.count(child)) extra.emplace_back(plural_media_type(child));
  // Members of a collection or playlist have types of their own, such as movie or track, while
  // their custom fields are filed under "item". Without this merge those fields would not be
  // selected for them.
  if (media_type != job.media_type && is_collection_like(job.media_type))
    if (auto it = job.parsed_fields.find("item"); it != job.parsed_fields.end())
      extra.insert(extra.end(), it->second.begin(), it->second.end());
  // Level 9 and these two fields need file checks from the server, which a reload asks for only
  // when this flag is set.
  if (job.media_info_level == 9 || std::any_of(extra.begin(), extra.end(), [](const std::string& p) {
        return p == "media.parts.accessible" || p == "media.parts.exists";
      }))
    unit.reload_check_files = true;
  // Unknown paths are logged and dropped rather than failing the job. This runs for each exported
  // object, so one misspelt field can be logged many times.
  std::vector<std::string> unknown;
  Json selected = select_attrs(media_type, job.metadata_level, job.media_info_level, extra, &unknown);
  for (const auto& path : unknown)
    logger::warning("Kestrune Exporter :: Unknown export attribute '{}', skipping...", path);
  return selected;
}

// The item's list of a kind; a server that keeps no such list for the item
// (404) has no entries, any other failure raises.
std::vector<plex::ResourceEntry> resource_list(const PlexItem& item, plex::ResourceKind kind) {
  try {
    return item.resources(kind);
  } catch (const PlexNotFound&) {
    return {};
  }
}

// Downloads one resource and returns its path relative to the job folder. It returns null if the
// kind is unknown or not wanted, the item has no such resource, or the download fails.
Json get_resource(const Export& job, ExportObject& unit, const PlexItem& item, const std::string& kind) {
  const auto resource = plex::resource_kind_of(kind);
  if (!resource) return nullptr;
  const int level = job.levels.at(kind);
  // attrs_for requests no File field at level 0, so a call at that level comes from a field
  // selected in another way, such as a custom field, and counts as wanted. Level 9 takes the
  // resource without looking at it.
  bool wanted = level == 9 || level == 0;
  if (level == 1) {
    // Level 1 takes only an uploaded resource. The first selected entry decides; the other entries
    // are merely on offer.
    for (const auto& entry : resource_list(item, *resource))
      if (entry.selected) {
        wanted = entry.rating_key.starts_with("upload://");
        break;
      }
  } else if (level == 2) {
    // Level 2 takes the resource only if the item carries a locked Field entry of the same name.
    for (const auto& field : item.elements("Field"))
      if (field.attr("name") == kind && field.attr("locked") == "1") wanted = true;
  }
  // A custom field overrides the level: with level 1 and an artwork that was not uploaded,
  // "thumbFile" listed for the item's type still fetches it.
  if (!wanted) {
    auto it = job.parsed_fields.find(item.type());
    wanted = it != job.parsed_fields.end() && it->second.count(kind + "File");
  }
  if (!wanted) return nullptr;
  const auto url = item.resource_url(*resource);
  if (!url) return nullptr;
  // Named after the top-level unit, so seasons and episodes store their files in the same folder
  // as their show.
  const std::string resources = unit.title + ".resources";
  const fs::path folder = job.folder() / resources;
  std::error_code ec;
  fs::create_directories(folder, ec);
  const std::string extension = kind == "theme" ? "mp3" : kind == "logo" ? "png" : "jpg";
  // The rating key keeps two items with the same title apart, and is added after the length cut so
  // that it survives. The ending, as in "Pilot [123].thumb.jpg", is what real_export searches for
  // to learn which kinds were stored.
  const std::string name =
      clean_name(item_title(item)) + helpers::clean_filename(" [" + item.rating_key() + "]." + kind + "." + extension);
  const auto download = item.download(*url, (folder / name).string());
  // A failed download costs only this field; the rest of the export goes on.
  if (!download.stored) {
    logger::warning("Kestrune Exporter :: Unable to download the {} of '{}': {}", kind, item.title(), download.error);
    return nullptr;
  }
  unit.file_size += download.bytes;
  return resources + std::string(1, fs::path::preferred_separator) + name;
}

// Names the source of the selected entry: "upload" for an uploaded file, otherwise the entry's
// provider, and null if nothing is selected. An unknown kind is looked up as thumb.
Json get_resource_provider(const PlexItem& item, const std::string& kind) {
  const auto resource = plex::resource_kind_of(kind).value_or(plex::ResourceKind::thumb);
  for (const auto& entry : resource_list(item, resource))
    if (entry.selected) return entry.rating_key.starts_with("upload://") ? Json("upload") : Json(entry.provider);
  return nullptr;
}

Json export_obj(const Export& job, ExportObject& unit, PlexItem item, const std::string& media_type) {
  // Must come before the reload, because it decides whether the reload asks for file checks.
  const Json spec = attrs_for(job, unit, media_type);
  // Items from a listing may lack attributes, so they are fetched in full before any are read;
  // complete items save the request.
  if (item.partial()) item = item.reload(unit.reload_check_files);
  ExportHooks hooks;
  // The hooks receive any attribute source, nested objects included. The cast lets only whole
  // items through, and other sources yield null.
  hooks.file = [&job, &unit](const AttrSource& object, const std::string& kind) -> Json {
    const auto* source = dynamic_cast<const ItemSource*>(&object);
    return source ? get_resource(job, unit, source->item(), kind) : Json();
  };
  hooks.provider = [](const AttrSource& object, const std::string& kind) -> Json {
    const auto* source = dynamic_cast<const ItemSource*>(&object);
    return source ? get_resource_provider(source->item(), kind) : Json();
  };
  // Exports a child list by calling export_obj for each child, which builds the tree depth first.
  // The same unit is passed down, so downloads at any depth are added to its size and land in its
  // folder.
  hooks.children = [&job, &unit](const AttrSource& object, const std::string& plural) -> Json {
    const auto* source = dynamic_cast<const ItemSource*>(&object);
    if (!source) return nullptr;
    Json out = Json::array();
    for (auto& child : source->item().children(plural)) {
      const std::string child_type = media_type_of(child);
      // Children of a type without an entry in the type table have no attributes to select and are
      // left out of the list.
      if (!media_type_info(child_type)) continue;
      out.push_back(export_obj(job, unit, std::move(child), child_type));
    }
    return out;
  };
  return get_attrs_to_dict(ItemSource(item), spec, field_functions(std::move(hooks)));
}

// Booleans are written as True and False rather than JSON's lower case, null becomes an empty
// cell, and numbers, lists and objects keep their JSON form.
std::string cell_text(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return helpers::decode_utf8(value.get<std::string>());
  return value.dump();
}

// Quotes a cell only if it holds a comma, a quote or a line break, and doubles the inner quotes: a
// "b" becomes "a ""b""".
std::string csv_cell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Describes what a file's heading is about: the job for a combined file, or a single top-level
// item when each gets its own file. Empty ids are left out of the heading.
struct Owner {
  std::string title, rating_key, user_id, section_id;
};

// The records of a job, spooled one file per work unit so that a large
// library is never held in memory whole.
class Spool {
 public:
  explicit Spool(fs::path folder) : folder_(std::move(folder)) {
    std::error_code ec;
    // Clears whatever lies in a folder of the same name. The error of this step is overwritten by
    // the next call, so only a failure to create the folder stops the job.
    fs::remove_all(folder_, ec);
    fs::create_directories(folder_, ec);
    if (ec) throw std::runtime_error("Unable to make " + folder_.string() + ": " + ec.message());
  }
  // Also runs when the export fails by exception. The error_code form keeps the removal from
  // throwing out of a destructor.
  ~Spool() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Each index has its own file, so workers can store different records at once without a lock.
  void put(std::size_t index, const Json& record) const {
    std::ofstream out(path(index), std::ios::binary | std::ios::trunc);
    // The replace handler swaps invalid UTF-8 for a replacement character; by default dump would
    // throw and one bad title would fail the job.
    out << record.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Closed before the check so that an error in flushing the last bytes, such as a full disk, is
    // noticed too.
    out.close();
    if (!out) throw std::runtime_error("Unable to write " + path(index).string());
  }
  // A missing or damaged entry throws, which fails the job rather than leaving a gap in the
  // output.
  Json get(std::size_t index) const {
    std::ifstream in(path(index), std::ios::binary);
    if (!in) throw std::runtime_error("Unable to read " + path(index).string());
    return Json::parse(in);
  }

 private:
  fs::path path(std::size_t index) const { return folder_ / (std::to_string(index) + ".json"); }
  fs::path folder_;
};

// The records one file holds: spool entries [first, last).
struct Records {
  // Held by reference, so a Records object must not outlive its Spool.
  const Spool& spool;
  std::size_t first, last;
  template <class Fn>
  void each(Fn&& fn) const {
    // Loads one record at a time and drops it after the call. A second each() reads the files
    // again, as write_csv does.
    for (std::size_t i = first; i < last; ++i) fn(spool.get(i));
  }
  bool empty() const { return first >= last; }
};

// Reads the records twice. Rows can have different keys, and the header needs them all before the
// first row is written.
void write_csv(std::ostream& out, const Records& records) {
  std::set<std::string> keys;
  records.each([&](const Json& record) {
    for (const auto& row : flatten_dict(record))
      for (auto it = row.begin(); it != row.end(); ++it) keys.insert(it.key());
  });
  std::vector<std::string> header(keys.begin(), keys.end());
  // The keys come out of the set in alphabetical order, and the stable sort keeps that order for
  // names attrs_less treats as equal.
  std::stable_sort(header.begin(), header.end(), [](const auto& a, const auto& b) { return attrs_less(a, b); });
  // Each move puts its name at the very front, so the last one wins: the columns begin with
  // ratingKey, title, titleSort, as far as they exist.
  for (const char* front : {"titleSort", "title", "ratingKey"}) move_to_front(header, front);
  for (std::size_t i = 0; i < header.size(); ++i) out << (i ? "," : "") << csv_cell(header[i]);
  out << "\r\n";
  records.each([&](const Json& record) {
    for (const auto& row : flatten_dict(record)) {
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (i) out << ",";
        // A key missing from this row still gets its comma and an empty cell, so the later values
        // stay under their headings.
        auto it = row.find(header[i]);
        if (it != row.end()) out << csv_cell(cell_text(*it));
      }
      out << "\r\n";
    }
  });
}

void write_json(std::ostream& out, const Records& records) {
  if (records.empty()) {
    out << "[]";
    return;
  }
  // As one indented list: each element one level in.
  out << "[\n";
  bool first = true;
  records.each([&](const Json& record) {
    const std::string text = sort_obj(record).dump(4, ' ', false, Json::error_handler_t::replace);
    out << (first ? "" : ",\n") << "    ";
    // Shifts the nested lines one level in. Line breaks inside JSON strings are escaped in the
    // dump, so each raw newline here is layout and no value is altered.
    for (const char c : text) {
      out << c;
      if (c == '\n') out << "    ";
    }
    first = false;
  });
  out << "\n]";
}

// Ids are kept as text in the job but written as numbers; an empty id leaves its key out.
Json owner_attributes(const Export& job, const Owner& owner) {
  Json root = {{"title", owner.title}, {"type", job.media_type}};
  if (!owner.rating_key.empty()) root["ratingKey"] = helpers::cast_to_int(Json(owner.rating_key));
  if (!owner.user_id.empty()) root["userID"] = helpers::cast_to_int(Json(owner.user_id));
  if (!owner.section_id.empty()) root["sectionID"] = helpers::cast_to_int(Json(owner.section_id));
  return root;
}

void write_xml(std::ostream& out, const Records& records, const Export& job, const Owner& owner) {
  // dict_to_xml of {media_type: records, title, type, ...} as "export",
  // written one record at a time.
  std::string head = dict_to_xml(owner_attributes(job, owner), std::string("export"), 4);
  // Without records the heading is already a complete, self-closed element and is written
  // unchanged.
  if (records.empty()) {
    out << head;
    return;
  }
  // Relies on dict_to_xml ending a childless element with the three bytes of "/>" and a newline.
  // Replacing them reopens the element so that the records can follow, and the closing tag is
  // written by hand below.
  head.replace(head.size() - 3, 3, ">\n");
  out << head;
  records.each([&](const Json& record) { out << dict_to_xml(sort_obj(record), job.media_type, 4, 1); });
  out << "</export>\n";
}

// Walks a record depth first and appends an entry for each object with file locations. A show or
// album without locations adds nothing itself but is still searched for its children.
void collect_m3u(const Json& record, Json& entries) {
  if (!record.is_object()) return;
  const Json& locations = json::field(record, "locations");
  if (locations.is_array() && !locations.empty()) {
    std::string title = json::str(record, "title");
    // Puts the artist or show in front of the title. A non-empty originalTitle wins over
    // grandparentTitle, so a compilation track is listed under its own performer.
    if (record.contains("grandparentTitle")) {
      std::string artist = json::str(record, "originalTitle");
      if (artist.empty()) artist = json::str(record, "grandparentTitle");
      title = artist + " - " + title;
    }
    // Plex durations are in milliseconds and EXTINF wants seconds: 215999 becomes 215. An entry
    // without a numeric duration gets 5.
    const Json& duration = json::field(record, "duration");
    entries.push_back({{"type", json::field(record, "type")},
                       {"ratingKey", json::field(record, "ratingKey")},
                       {"duration", duration.is_number() ? helpers::cast_to_int(duration) / 1000 : 5},
                       {"title", title},
                       {"locations", locations}});
  }
  for (const auto& child : child_media_types(json::str(record, "type"))) {
    const Json& children = json::field(record, plural_media_type(child));
    if (children.is_array())
      for (const auto& c : children) collect_m3u(c, entries);
  }
}

void write_m3u(std::ostream& out, const Records& records, const Export& job, const Owner& owner) {
  Json head = {{"title", owner.title}, {"type", job.media_type}};
  if (!owner.rating_key.empty()) head["ratingKey"] = helpers::cast_to_int(Json(owner.rating_key));
  if (!owner.user_id.empty()) head["userID"] = helpers::cast_to_int(Json(owner.user_id));
  if (!owner.section_id.empty()) head["sectionID"] = helpers::cast_to_int(Json(owner.section_id));
  out << "#EXTM3U\n# Playlist: " << owner.title << "\n# " << json::ascii_text(head) << "\n\n";
  // Lives outside the callback so that the blank line between entries is also written between one
  // record and the next.
  bool first = true;
  records.each([&](const Json& record) {
    Json entries = Json::array();
    collect_m3u(record, entries);
    for (const auto& entry : entries) {
      if (!first) out << "\n";
      first = false;
      out << "# " << json::ascii_text(Json{{"type", entry["type"]}, {"ratingKey", entry["ratingKey"]}}) << "\n";
      out << "#EXTINF:" << entry["duration"].get<std::int64_t>() << "," << entry["title"].get<std::string>() << "\n";
      // An item with several files lists all their paths below a single EXTINF line.
      for (const auto& location : entry["locations"]) out << cell_text(location) << "\n";
    }
  });
}

// Writes one output file and adds its size to the job, once per item in individual mode. Formats
// other than csv, json and xml fall through to m3u, so a new entry in FILE_FORMATS also needs a
// branch here.
void save_file(Export& job, const Records& records, const Owner& owner, const std::string& filename) {
  std::error_code ec;
  // The error is not looked at here; a folder that could not be made shows up as a failed write
  // below.
  fs::create_directories(job.folder(), ec);
  const fs::path path = job.folder() / filename;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (job.file_format == "csv")
    write_csv(out, records);
  else if (job.file_format == "json")
    write_json(out, records);
  else if (job.file_format == "xml")
    write_xml(out, records, job, owner);
  else
    write_m3u(out, records, job, owner);
  out.close();
  if (!out) throw std::runtime_error("Unable to write " + path.string());
  job.file_size += static_cast<std::int64_t>(fs::file_size(path, ec));
}

// Called by the job thread and by workers at the same time; each call makes its own
// MonitorDatabase, so none is shared between threads.
void set_progress(const Export& job) {
  MonitorDatabase().action("UPDATE exports SET total_items = ?, exported_items = ? WHERE id = ?",
                           Json::array({job.total_items, job.exported_items.load(), job.export_id}));
}

// Ends the running state of the row. After a successful run the levels are those real_export found
// on disk; after a failed listing they are still the requested ones.
void set_state(const Export& job, int complete) {
  MonitorDatabase().action(
      "UPDATE exports SET thumb_level = ?, art_level = ?, logo_level = ?, squareArt_level = ?, theme_level = ?, "
      "complete = ?, file_size = ? WHERE id = ?",
      Json::array({job.levels.at("thumb"), job.levels.at("art"), job.levels.at("logo"), job.levels.at("squareArt"),
                   job.levels.at("theme"), complete, job.file_size, job.export_id}));
}

// The order matters: job.section is set only if neither a rating key nor a user id was given, so
// the two checks above must come before it is used.
std::vector<PlexItem> top_level_items(const Export& job) {
  if (job.item) return {*job.item};
  if (!job.user_id.empty()) return job.plex->server().playlists();
  if (job.export_type == "collection") return job.section->collections();
  if (job.export_type == "playlist") return job.section->playlists();
  return job.section->items();
}

void real_export(const std::shared_ptr<Export>& job) {
  // Held until the function returns. Queued jobs wait here with their rows still at complete 0, so
  // they too are protected from deletion.
  std::lock_guard one_at_a_time(g_job_mutex);
  logger::info("Kestrune Exporter :: Starting export for '{}'...", job->title);
  std::vector<PlexItem> items;
  try {
    items = top_level_items(*job);
  } catch (const std::exception& e) {
    logger::error("Kestrune Exporter :: Failed to list the items of '{}': {}", job->title, e.what());
    set_state(*job, -1);
    return;
  }
  job->total_items = static_cast<std::int64_t>(items.size());
  logger::info("Kestrune Exporter :: Exporting {} item(s).", items.size());
  set_progress(*job);

  std::vector<ExportObject> units;
  units.reserve(items.size());
  for (auto& item : items) {
    ExportObject unit;
    // Builds names such as "Movie - Some Title [55]". All of this is read from the item before it
    // is moved into the unit below.
    const std::string name =
        capitalize(media_type_of(item)) + " - " + item_title(item) + " [" + item.rating_key() + "]";
    unit.title = clean_name(name);
    unit.filename = format_export_filename(unit.title, job->file_format);
    unit.rating_key = item.rating_key();
    unit.item = std::move(item);
    units.push_back(std::move(unit));
  }
  items.clear();

  bool success = false;
  std::int64_t resource_bytes = 0;
  try {
    // Declared inside the try block so that the temporary folder is gone before set_state reports
    // the job as finished. The row id keeps it apart from other jobs.
    const Spool spool(fs::path(export_dir()) / (".spool-" + std::to_string(job->export_id)));
    // A setting of 0 still gives one worker, and 200 is cut to 64.
    const std::size_t workers =
        static_cast<std::size_t>(std::clamp<std::int64_t>(CONFIG->get_int("EXPORT_THREADS"), 1, 64));
    // Everything below reads the spool and the unit sizes, so it counts on this call returning
    // only after the workers are done.
    threads::parallel_for("Export-" + std::to_string(job->export_id), workers, units.size(), [&](std::size_t i) {
      ExportObject& unit = units[i];
      spool.put(i, export_obj(*job, unit, unit.item, media_type_of(unit.item)));
      // Frees the item's data as soon as its record is spooled; the later steps need only the
      // title, file name, key and size already held in the unit.
      unit.item = PlexItem();
      ++job->exported_items;
      set_progress(*job);
    });

    // Each file covers a range of one entry: unit 3 reads the spool range [3, 4) and is headed by
    // its own title and key.
    if (job->individual_files) {
      for (std::size_t i = 0; i < units.size(); ++i)
        save_file(*job, Records{spool, i, i + 1},
                  Owner{units[i].title, units[i].rating_key, job->user_id, job->section_id}, units[i].filename);
    } else {
      save_file(*job, Records{spool, 0, units.size()},
                Owner{job->title, job->rating_key, job->user_id, job->section_id}, job->filename);
    }
    std::map<std::string, bool> exported;
    // These endings must match the names built in get_resource; a kind or extension changed there
    // and not here would be recorded as level 0.
    const std::map<std::string, std::string> suffixes = {{"thumb", ".thumb.jpg"},
                                                         {"art", ".art.jpg"},
                                                         {"logo", ".logo.png"},
                                                         {"squareArt", ".squareArt.jpg"},
                                                         {"theme", ".theme.mp3"}};
    std::error_code ec;
    // If the folder does not exist, as when individual mode had no items, ec is set, the loop does
    // not run and all levels become 0.
    for (fs::recursive_directory_iterator it(job->folder(), ec), end; !ec && it != end; it.increment(ec))
      for (const auto& [kind, suffix] : suffixes)
        if (it->path().filename().string().ends_with(suffix)) exported[kind] = true;
    // Stores what was really exported. A requested level with no file found becomes 0, a level
    // with files stays, and files found at level 0, as from a custom field, are recorded as 10.
    for (auto& [kind, level] : job->levels) level = exported[kind] ? (level ? level : 10) : 0;
    for (const auto& unit : units) resource_bytes += unit.file_size;
    job->file_size += resource_bytes;
    // Set last, so an exception anywhere above leaves it false and the row ends as -1.
    success = true;
    logger::info("Kestrune Exporter :: Successfully exported to '{}'", job->folder().string());
  } catch (const std::exception& e) {
    logger::exception("Kestrune Exporter :: Failed to export '{}': {}", job->title, e.what());
  }
  set_state(*job, success ? 1 : -1);
}

// Adds the file name and whether the result is still on disk. Neither is stored: the path is
// computed again from the row, so the row must carry title, timestamp, file_format,
// individual_files and an id.
Json add_filename(Json row) {
  const std::string title = json::str(row, "title");
  const std::string format = json::str(row, "file_format");
  const bool individual = json::integer(row, "individual_files") != 0;
  // The id is read from export_id, the alias the queries use, and falls back to a plain id column.
  const fs::path folder =
      fs::path(export_dir()) / format_export_directory(title, json::integer(row, "timestamp"),
                                                       json::integer(row, "export_id", json::integer(row, "id")));
  std::error_code ec;
  if (individual) {
    // Individual mode has no single file to name, so the folder's presence stands for the whole
    // export.
    row["filename"] = nullptr;
    row["exists"] = fs::is_directory(folder, ec);
  } else {
    const std::string filename = format_export_filename(title, format);
    row["filename"] = filename;
    row["exists"] = fs::is_regular_file(folder / filename, ec);
  }
  return row;
}

}  // namespace

std::string export_dir() {
  // CONFIG may be null, in which case the default under DATA_DIR is used, the same as for an empty
  // setting.
  const std::string set = CONFIG ? CONFIG->get_str("EXPORT_DIR") : std::string();
  return set.empty() ? (fs::path(DATA_DIR) / "exports").string() : set;
}

// Yields title.timestamp.id, where the row id keeps two exports with the same title and second
// apart. Finished exports are found and deleted by computing this name again, so a changed format
// would lose track of existing folders.
std::string format_export_directory(const std::string& title, std::int64_t timestamp, std::int64_t export_id) {
  return title + "." + helpers::timestamp_to_YMDHMS(timestamp) + "." + std::to_string(export_id);
}

// Does no cleaning itself; callers pass a title that has already been through clean_name.
std::string format_export_filename(const std::string& title, const std::string& file_format) {
  return title + "." + file_format;
}

// Returns the row id once the job is queued, or an error text if the request is refused. The
// export itself is still ahead at that point, and its result shows only in the row. Exceptions
// from the user and Plex lookups are not caught here and reach the caller.
std::variant<std::int64_t, std::string> start_export(const ExportOptions& options) {
  auto job = std::make_shared<Export>();
  job->section_id = id_of(options.section_id);
  job->user_id = id_of(options.user_id);
  job->rating_key = id_of(options.rating_key);
  job->file_format = helpers::lower_ascii(options.file_format);
  std::int64_t metadata_level = level_of(options.metadata_level);
  std::int64_t media_info_level = level_of(options.media_info_level);
  std::vector<std::pair<std::string, std::int64_t>> levels = {{"thumb", level_of(options.thumb_level)},
                                                              {"art", level_of(options.art_level)},
                                                              {"logo", level_of(options.logo_level)},
                                                              {"squareArt", level_of(options.squareArt_level)},
                                                              {"theme", level_of(options.theme_level)}};
  std::string custom;
  // Removes spaces everywhere, so "title, year" splits into "title" and "year" with no blank left
  // in a path.
  for (const char c : options.custom_fields)
    if (c != ' ') custom += c;
  job->export_type = helpers::lower_ascii(options.export_type);
  if (job->export_type.empty()) job->export_type = "all";
  job->individual_files = options.individual_files;
  job->timestamp = clock::timestamp();
  // A playlist file has fixed needs, so levels and custom fields are overwritten. As this comes
  // before the checks, invalid levels sent with m3u are not reported.
  if (job->file_format == "m3u") {
    metadata_level = 1;
    media_info_level = 1;
    for (auto& [kind, level] : levels) level = 0;
    custom.clear();
  }
  job->custom_fields = custom;

  const auto in = [](const std::vector<int>& allowed, std::int64_t value) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
  };
  if (job->section_id.empty() && job->user_id.empty() && job->rating_key.empty())
    return error("Export called but no section_id, user_id, or rating_key provided.");
  if (!in(METADATA_LEVELS, metadata_level))
    return error("Export called with invalid metadata_level '" + std::to_string(metadata_level) + "'.");
  if (!in(MEDIA_INFO_LEVELS, media_info_level))
    return error("Export called with invalid media_info_level '" + std::to_string(media_info_level) + "'.");
  for (const auto& [kind, level] : levels)
    if (!in(RESOURCE_LEVELS, level))
      return error("Export called with invalid " + kind + "_level '" + std::to_string(level) + "'.");
  if (std::find(FILE_FORMATS.begin(), FILE_FORMATS.end(), job->file_format) == FILE_FORMATS.end())
    return error("Export called with invalid file_format '" + job->file_format + "'.");
  if (std::find(EXPORT_TYPES.begin(), EXPORT_TYPES.end(), job->export_type) == EXPORT_TYPES.end())
    return error("Export called with invalid export_type '" + job->export_type + "'.");
  // A user export has no library section to list; only the playlists of that account can be read.
  if (!job->user_id.empty() && job->export_type != "playlist")
    return error("Export called with invalid export_type '" + job->export_type +
                 "'. Only export_type 'playlist' is allowed for user export.");
  if (job->individual_files && !job->rating_key.empty())
    return error("Individual file export is only allowed for library or user export.");
  job->metadata_level = static_cast<int>(metadata_level);
  job->media_info_level = static_cast<int>(media_info_level);
  // Done after the range checks, so the narrowing to int cannot lose anything.
  for (const auto& [kind, level] : levels) job->levels[kind] = static_cast<int>(level);

  std::string username;
  if (!job->user_id.empty() && job->rating_key.empty()) {
    Users users;
    job->token = users.get_tokens(job->user_id).server_token;
    // Plex falls back to PMS_TOKEN for an empty token: that would export the
    // administrator's playlists under this user's name.
    if (job->token.empty())
      return error("Export called for user_id " + job->user_id +
                   " without a server token: another user's token is never borrowed.");
    username = json::str(users.get_details({.user_id = job->user_id}), "username");
  }
  job->plex.emplace("", job->token);
  const std::string levels_text = std::to_string(levels[0].second) + ", art_level " + std::to_string(levels[1].second) +
                                  ", logo_level " + std::to_string(levels[2].second) + ", squareArt_level " +
                                  std::to_string(levels[3].second) + ", theme_level " +
                                  std::to_string(levels[4].second);
  std::string display_title;
  // A rating key takes precedence over a user id, and a user id over a section, matching the order
  // in top_level_items.
  if (!job->rating_key.empty()) {
    logger::debug(
        "Kestrune Exporter :: Export called with rating_key {}, metadata_level {}, media_info_level {},thumb_level {}, "
        "file_format {}",
        job->rating_key, metadata_level, media_info_level, levels_text, job->file_format);
    job->item = job->plex->get_item(job->rating_key);
    job->media_type = media_type_of(*job->item);
    // Records the library the item belongs to, so that the row is found when filtering by section.
    // Playlists are left out, and if the item gives no integer id the caller's section_id stays.
    if (job->media_type != "playlist") {
      Json section;
      if (job->item->value("librarySectionID", section) && section.is_number_integer())
        job->section_id = std::to_string(section.get<std::int64_t>());
    }
    display_title = item_title(*job->item);
  } else if (!job->user_id.empty()) {
    logger::debug(
        "Kestrune Exporter :: Export called with user_id {}, metadata_level {}, media_info_level {},thumb_level {}, "
        "export_type {}, file_format {}",
        job->user_id, metadata_level, media_info_level, levels_text, job->export_type, job->file_format);
    job->media_type = job->export_type;
    display_title = username;
  } else {
    logger::debug(
        "Kestrune Exporter :: Export called with section_id {}, metadata_level {}, media_info_level {},thumb_level {}, "
        "export_type {}, file_format {}",
        job->section_id, metadata_level, media_info_level, levels_text, job->export_type, job->file_format);
    job->section = job->plex->get_library(job->section_id);
    // "all" means the section's own content, so a movie library is exported as media type movie.
    job->media_type = job->export_type == "all" ? job->section->type() : job->export_type;
    display_title = job->section->title();
  }
  if (!media_type_info(job->media_type)) return error("Cannot export media type '" + job->media_type + "'.");
  // Clears levels for kinds this media type does not have, before the insert so that the row shows
  // them as 0.
  for (auto& [kind, level] : job->levels)
    if (!media_type_has(job->media_type, kind)) level = 0;
  // Needs media_type, since the field prefixes are resolved starting from it.
  parse_custom_fields(*job);

  std::string name;
  // Gives names such as "Movie - Some Title [55]", "User - name - Playlist [7]" or "Library -
  // Films - All [1]".
  if (!job->rating_key.empty())
    name = capitalize(job->media_type) + " - " + display_title + " [" + job->rating_key + "]";
  else if (!job->user_id.empty())
    name = "User - " + display_title + " - " + upper_first(job->export_type) + " [" + job->user_id + "]";
  else
    name = "Library - " + display_title + " - " + upper_first(job->export_type) + " [" + job->section_id + "]";
  job->title = clean_name(name);
  job->filename = format_export_filename(job->title, job->file_format);

  try {
    MonitorDatabase db;
    // Ids that were not given are stored as NULL and the others as numbers, which suits the
    // numeric filters of get_export_datatable.
    const auto nullable = [](const std::string& id) {
      return id.empty() ? Json() : Json(helpers::cast_to_int(Json(id)));
    };
    db.action(
        "INSERT INTO exports (timestamp, section_id, user_id, rating_key, media_type, title, file_format, "
        "metadata_level, media_info_level, thumb_level, art_level, logo_level, squareArt_level, theme_level, "
        "custom_fields, individual_files) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        Json::array({job->timestamp, nullable(job->section_id), nullable(job->user_id), nullable(job->rating_key),
                     job->media_type, job->title, job->file_format, job->metadata_level, job->media_info_level,
                     job->levels["thumb"], job->levels["art"], job->levels["logo"], job->levels["squareArt"],
                     job->levels["theme"], job->custom_fields, job->individual_files ? 1 : 0}));
    // Asked of the same db object that made the insert. An id of 0 or less counts as a failed
    // insert, as the folder and thread names depend on it.
    job->export_id = db.last_insert_id();
    if (job->export_id <= 0) throw std::runtime_error("no row was stored");
  } catch (const std::exception& e) {
    logger::error("Kestrune Exporter :: Unable to save export to database: {}", e.what());
    return error("Failed to export '" + job->title + "'.");
  }
  job->directory = format_export_directory(job->title, job->timestamp, job->export_id);

  {
    std::lock_guard lock(g_running_mutex);
    // Counted before the thread starts; otherwise wait_for_exports could see 0 and return while
    // this job is about to begin.
    ++g_running;
  }
  // The lambda holds its own shared_ptr, so the job outlives this function although the thread is
  // detached.
  threads::start("Export-" + std::to_string(job->export_id), [job] {
    // Lowers the count in a destructor so that it also happens if real_export throws; a missed
    // decrement would block wait_for_exports forever.
    struct Done {
      ~Done() {
        std::lock_guard lock(g_running_mutex);
        --g_running;
        g_running_cv.notify_all();
      }
    } done;
    real_export(job);
  }).detach();
  return job->export_id;
}

// Blocks until running and queued jobs have ended, and returns at once if there are none. Since
// the threads are detached, this count is the only way to wait for them.
void wait_for_exports() {
  std::unique_lock lock(g_running_mutex);
  g_running_cv.wait(lock, [] { return g_running == 0; });
}

Json get_export(std::int64_t export_id) {
  const Json row = MonitorDatabase().select_single(
      "SELECT id AS export_id, timestamp, title, file_format, thumb_level, art_level, logo_level, squareArt_level, "
      "theme_level, individual_files, complete FROM exports WHERE id = ?",
      Json::array({export_id}));
  // An unknown id gives an empty object, without the filename and exists keys.
  if (row.empty()) return Json::object();
  return add_filename(row);
}

// Removes the folder and the row of one export. It returns false for an id that is not a number
// and for a running job; an id without a row still returns true.
bool delete_export(const std::string& export_id) {
  if (!helpers::all_digits(export_id)) return false;
  const std::int64_t id = helpers::cast_to_int(Json(export_id));
  const Json row = MonitorDatabase().select_single("SELECT * FROM exports WHERE id = ?", Json::array({id}));
  if (!row.empty()) {
    // The job thread may still be writing into the folder or waiting to start.
    if (json::integer(row, "complete") == 0) {
      logger::warning("Kestrune Exporter :: Refused to delete export_id {}: it is still running.", id);
      return false;
    }
    const fs::path folder =
        fs::path(export_dir()) / format_export_directory(json::str(row, "title"), json::integer(row, "timestamp"), id);
    std::error_code ec;
    // The row is deleted even if the folder is already gone or cannot be removed.
    if (fs::is_directory(folder, ec)) {
      logger::info("Kestrune Exporter :: Deleting export '{}'.", folder.string());
      fs::remove_all(folder, ec);
    }
  }
  logger::info("Kestrune Exporter :: Deleting export_id {} from the database.", id);
  MonitorDatabase().action("DELETE FROM exports WHERE id = ?", Json::array({id}));
  return true;
}

bool delete_all_exports() {
  const std::string folder = export_dir();
  MonitorDatabase db;
  // One running job blocks the whole call, before any folder is touched.
  if (!db.select("SELECT id FROM exports WHERE complete = 0").empty()) {
    logger::warning("Kestrune Exporter :: Refused to delete all exports: an export is still running.");
    return false;
  }
  logger::info("Kestrune Exporter :: Deleting all exports from the export directory.");
  // Only the folders of the stored jobs go: EXPORT_DIR is a settings field
  // and may be any folder, the data folder included.
  std::error_code ec;
  for (const auto& row : db.select("SELECT id, title, timestamp FROM exports")) {
    const std::string name =
        format_export_directory(json::str(row, "title"), json::integer(row, "timestamp"), json::integer(row, "id"));
    // Accepts only a name that is one visible folder directly below the export directory; a slash
    // or a leading dot could lead elsewhere.
    if (name.find('/') != std::string::npos || name.starts_with(".")) continue;
    const fs::path job_folder = fs::path(folder) / name;
    bool kept = false;
    // Asks whether the database, the settings file or the program lies inside the folder about to
    // be removed. Unset paths are skipped.
    for (const auto& path : {DB_FILE, CONFIG_FILE, PROG_DIR})
      if (!path.empty() && helpers::is_subdir(path, fs::absolute(job_folder, ec).string())) kept = true;
    if (kept) {
      logger::warning("Kestrune Exporter :: Refused to delete '{}': it holds the program's own files.",
                      job_folder.string());
      continue;
    }
    fs::remove_all(job_folder, ec);
  }
  // Leaves an export directory in place for the next job, even if there was none before.
  fs::create_directories(folder, ec);
  (void)database::delete_exports();
  return true;
}

// Marks running rows as failed, which also lifts the refusal to delete them. It changes rows only
// and does not signal a thread at work.
void cancel_exports() { MonitorDatabase().action("UPDATE exports SET complete = -1 WHERE complete = 0"); }

std::optional<Json> get_export_datatable(const std::string& section_id, const std::string& user_id,
                                         const std::string& rating_key, const Json& kwargs) {
  datatables::SspQuery query;
  query.table_name = "exports";
  // add_filename needs export_id, timestamp, title, file_format and individual_files from this
  // list. media_type_title is a label for display: "movie" becomes "Movie", and photoalbum is
  // spelled as two words.
  query.columns = {"exports.id AS export_id",
                   "exports.timestamp",
                   "exports.section_id",
                   "exports.user_id",
                   "exports.rating_key",
                   "exports.media_type",
                   "CASE WHEN exports.media_type = 'photoalbum' THEN 'Photo Album' ELSE "
                   "UPPER(SUBSTR(exports.media_type, 1, 1)) || SUBSTR(exports.media_type, 2) END AS media_type_title",
                   "exports.title",
                   "exports.file_format",
                   "exports.metadata_level",
                   "exports.media_info_level",
                   "exports.thumb_level",
                   "exports.art_level",
                   "exports.logo_level",
                   "exports.squareArt_level",
                   "exports.theme_level",
                   "exports.custom_fields",
                   "exports.individual_files",
                   "exports.file_size",
                   "exports.complete",
                   "exports.total_items",
                   "exports.exported_items"};
  // Empty arguments add no filter, and those given are combined. Digits are bound as numbers so
  // that they compare with the stored numeric ids.
  for (const auto& [column, value] :
       {std::pair{"exports.section_id", section_id}, std::pair{"exports.user_id", user_id},
        std::pair{"exports.rating_key", rating_key}})
    if (!value.empty())
      query.custom_where.emplace_back(
          column, helpers::all_digits(value) ? Json(helpers::cast_to_int(Json(value))) : Json(value));
  try {
    datatables::DataTables engine;
    auto result = engine.ssp_query(query, kwargs);
    if (!result) return std::nullopt;
    Json rows = Json::array();
    // Each returned row is checked against the disk, so the cost grows with the page size rather
    // than with the table.
    for (auto& row : result->result) rows.push_back(add_filename(std::move(row)));
    return Json{{"recordsFiltered", result->filteredCount},
                {"recordsTotal", result->totalCount},
                {"data", std::move(rows)},
                {"draw", result->draw}};
  } catch (const std::exception& e) {
    // A failed query is logged and reported as no result, which callers must tell apart from a
    // result without rows.
    logger::warning("Kestrune Exporter :: Unable to execute database query for get_export_datatable: {}.", e.what());
    return std::nullopt;
  }
}

}  // namespace vornix::exporter
