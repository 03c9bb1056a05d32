// The play histories of PlexWatch and Plexivity: one importer, told by a
// table of what the two tools do differently.
#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vornix/activity/activity_processor.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/threads.h"
#include "vornix/data/imports.h"
#include "vornix/data/imports_internal.h"
#include "vornix/data/users.h"

namespace vornix::imports::history {
namespace {

// What one tool does its own way.
struct Tool {
  std::string_view name;         // in the log lines
  std::string_view root;         // the XML element of the play
  std::string_view tested;       // the column that validation and the import look for
  bool keys_from_xml;            // rating keys from the XML instead of the row
  bool iso_times;                // `time` and `stopped` as ISO text
  std::string_view not_episode;  // `orig_title_ep` of a row that is no episode
  bool strip_mapped_v4;          // the player's "::ffff:a.b.c.d" becomes "a.b.c.d"
  bool requires_key;             // a row without a rating key is skipped with its own line
  std::string_view malformed;    // the malformed-XML line, naming the rating key or the row id
};

// The values are positional, so a new field of Tool needs its value at the same place in both
// tables. The `{}` of the last text is filled at run time by run_import, with the row's ratingKey
// for this tool.
constexpr Tool kPlexWatch{
    "PlexWatch", "opt", "ratingKey",
    false,       false, "",
    false,       true,  "Kestrune Importer :: Skipping record with ratingKey {} due to malformed xml."};
// With the keys taken from the XML, the malformed line has no rating key to show and names the
// row's `id` instead. A row without a usable key gets no line of its own here and is left to the
// digit check in run_import.
constexpr Tool kPlexivity{
    "Plexivity", "Video", "xml",
    true,        true,    "n/a",
    true,        false,   "Kestrune Importer :: Skipping record with id {} due to malformed xml."};

// Plays per transaction. Each play lands at scattered places of some thirty
// indexes, so a small batch writes the same index pages over and over (with
// 100 a play wrote some 26 pages); a larger one holds the database longer
// for the program's readers, some 0.4 s a batch on a slow machine.
constexpr std::size_t kPlaysPerTransaction = 1000;

// The parser's defaults without DOCTYPE handling: no entity is declared, so
// only the five predefined and numeric references expand.
constexpr unsigned kParseOptions = pugi::parse_default & ~pugi::parse_doctype;

// The last element named `name` at or below `from`, walked without recursion.
struct LastNamed final : pugi::xml_tree_walker {
  // The name is kept as a view, so its text must outlive the walk; extract passes the root of a
  // Tool, which is a string literal.
  explicit LastNamed(std::string_view name) : name_(name) {}
  bool for_each(pugi::xml_node& node) override {
    // Each match overwrites the one before, so the last in document order remains. The walk must
    // go on after a match, since returning false would end the traversal at the first one.
    if (node.type() == pugi::node_element && name_ == node.name()) found = node;
    return true;
  }
  // Stays a null node when nothing matched; it then tests as false, which is how extract notices a
  // missing play element.
  pugi::xml_node found;

 private:
  std::string_view name_;
};

// The elements below the play that it reads: the last of each single one,
// every one of the tag lists.
struct PlayChildren final : pugi::xml_tree_walker {
  // pugixml calls this for every descendant at any depth, so a Media nested below another element
  // counts as well. The element on which traverse is called is not itself visited.
  bool for_each(pugi::xml_node& node) override {
    if (node.type() != pugi::node_element) return true;
    const std::string_view name = node.name();
    if (name == "Media")
      media = node;
    else if (name == "Player")
      player = node;
    else if (name == "TranscodeSession")
      transcode = node;
    else if (name == "User")
      user = node;
    else if (auto it = lists.find(std::string(name)); it != lists.end())
      it->second.push_back(helpers::get_xml_attr(node, "tag"));
    return true;
  }
  pugi::xml_node media, player, transcode, user;
  // The keys double as the filter: find never adds an entry, so an element outside these five and
  // the four above is ignored. The arrays start out empty, so a play without genres gets [] and
  // not null.
  std::unordered_map<std::string, Json> lists{{"Director", Json::array()},
                                              {"Writer", Json::array()},
                                              {"Role", Json::array()},
                                              {"Genre", Json::array()},
                                              {"Label", Json::array()}};
};

// Gives an empty string for a null node, so a play without a Media or Player element still fills
// its text keys.
std::string attr(const pugi::xml_node& node, std::string_view name) {
  return node ? helpers::get_xml_attr(node, name) : std::string();
}
// Differs from attr in the missing case, where it gives JSON null in place of an empty string. No
// conversion to a number happens here: the attribute goes in as get_xml_attr returns it.
Json number_attr(const pugi::xml_node& node, std::string_view name) {
  return node ? Json(helpers::get_xml_attr(node, name)) : Json();
}

// Turns the XML text of one play into a flat object under the names that records reads. Nullopt
// means that the text did not parse or holds no element named tool.root; run_import then skips the
// row and carries on.
std::optional<Json> extract(std::string_view xml, const Tool& tool) {
  const std::string text = helpers::latinToAscii(xml);
  pugi::xml_document doc;
  // pugixml keeps the part it read before an error, so the result of the load decides whether the
  // tree is walked at all. Empty text counts as unparsed without a call to the parser.
  const bool parsed = !text.empty() && doc.load_buffer(text.data(), text.size(), kParseOptions);
  LastNamed root(tool.root);
  if (parsed) doc.traverse(root);
  if (!parsed || !root.found) {
    logger::warning("Kestrune Importer :: Error parsing XML for {} database.", tool.name);
    return std::nullopt;
  }
  // The nodes are handles into `doc` and end with it. Everything taken from them is therefore
  // copied into `out` as strings before the function returns.
  pugi::xml_node item = root.found;
  PlayChildren children;
  item.traverse(children);

  Json out = Json::object();
  // Pairs of XML attribute and record key. A key renamed here must be renamed in records too,
  // which copies most of them by the same name.
  static constexpr std::pair<std::string_view, std::string_view> kItem[] = {
      {"addedAt", "added_at"},
      {"art", "art"},
      {"duration", "duration"},
      {"grandparentThumb", "grandparent_thumb"},
      {"grandparentTitle", "grandparent_title"},
      {"originalTitle", "original_title"},
      {"guid", "guid"},
      {"librarySectionID", "section_id"},
      {"index", "media_index"},
      {"originallyAvailableAt", "originally_available_at"},
      {"lastViewedAt", "last_viewed_at"},
      {"parentIndex", "parent_media_index"},
      {"parentThumb", "parent_thumb"},
      {"parentTitle", "parent_title"},
      {"rating", "rating"},
      {"thumb", "thumb"},
      {"type", "media_type"},
      {"updatedAt", "updated_at"},
      {"viewOffset", "view_offset"},
      {"year", "year"},
      {"studio", "studio"},
      {"title", "title"},
      {"tagline", "tagline"},
  };
  for (const auto& [xml_name, key] : kItem) out[std::string(key)] = attr(item, xml_name);
  // These three keys exist in the object only under this flag, and records reads them only under
  // the same flag.
  if (tool.keys_from_xml) {
    out["rating_key"] = attr(item, "ratingKey");
    out["parent_rating_key"] = attr(item, "parentRatingKey");
    out["grandparent_rating_key"] = attr(item, "grandparentRatingKey");
  }
  // The five names are seeded in PlayChildren, so indexing the map finds them and adds nothing.
  out["directors"] = children.lists["Director"];
  out["writers"] = children.lists["Writer"];
  out["actors"] = children.lists["Role"];
  out["genres"] = children.lists["Genre"];
  out["labels"] = children.lists["Label"];

  const pugi::xml_node& media = children.media;
  out["aspect_ratio"] = attr(media, "aspectRatio");
  out["audio_channels"] = number_attr(media, "audioChannels");
  out["audio_codec"] = attr(media, "audioCodec");
  out["bitrate"] = number_attr(media, "bitrate");
  out["container"] = attr(media, "container");
  out["height"] = number_attr(media, "height");
  out["video_codec"] = attr(media, "videoCodec");
  out["video_framerate"] = attr(media, "videoFrameRate");
  out["video_resolution"] = attr(media, "videoResolution");
  out["width"] = number_attr(media, "width");

  const pugi::xml_node& player = children.player;
  std::string address = attr(player, "address");
  if (tool.strip_mapped_v4)
    if (const auto at = address.rfind("::ffff:"); at != std::string::npos) address = address.substr(at + 7);
  out["ip_address"] = address;
  out["machine_id"] = attr(player, "machineIdentifier");
  out["platform"] = attr(player, "platform");
  out["player"] = attr(player, "title");

  const pugi::xml_node& transcode = children.transcode;
  out["transcode_audio_channels"] = number_attr(transcode, "audioChannels");
  out["transcode_audio_codec"] = attr(transcode, "audioCodec");
  // A play without a TranscodeSession element was not converted, so both decisions read "direct
  // play" while the other transcode fields stay empty or null.
  out["audio_decision"] = transcode ? attr(transcode, "audioDecision") : std::string("direct play");
  out["transcode_container"] = attr(transcode, "container");
  out["transcode_height"] = number_attr(transcode, "height");
  out["transcode_protocol"] = attr(transcode, "protocol");
  out["transcode_video_codec"] = attr(transcode, "videoCodec");
  out["video_decision"] = transcode ? attr(transcode, "videoDecision") : std::string("direct play");
  out["transcode_width"] = number_attr(transcode, "width");

  // Null when the play has no User element. run_import replaces this value when the user's name is
  // already known to the registry.
  out["user_id"] = children.user ? Json(attr(children.user, "id")) : Json();

  // The stronger of the two decisions wins: "transcode" beats "copy", and "copy" beats the rest.
  // Video "copy" with audio "transcode" gives "transcode"; video "copy" with audio "direct play"
  // gives "copy".
  const std::string video = out["video_decision"].get<std::string>();
  const std::string audio = out["audio_decision"].get<std::string>();
  out["transcode_decision"] = video == "transcode" || audio == "transcode" ? "transcode"
                              : video == "copy" || audio == "copy"         ? "copy"
                                                                           : "direct play";
  return out;
}

// One row of the source table by column name; a column the table lacks
// reads as null.
class SourceRow {
 public:
  // Holds the statement and the index without owning them, so both must outlive it. One object
  // serves the whole result, because its reads see the row of the latest sqlite3_step.
  SourceRow(sqlite3_stmt* stmt, const std::unordered_map<std::string, int>& index) : stmt_(stmt), index_(index) {}
  Json value(const std::string& name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) return nullptr;
    const int i = it->second;
    // The type has to be asked before the column is read as text, since SQLite leaves it undefined
    // after a conversion. For one column of one row, call value before text, as records and
    // run_import do for `user`.
    switch (sqlite3_column_type(stmt_, i)) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt_, i);
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, i);
      case SQLITE_NULL:
        return nullptr;
      default:
        // Text and blobs both arrive here and become strings; numbers keep their type, so a column
        // may yield different JSON types from row to row.
        return text(name);
    }
  }
  // Reads a column as text whatever its type: an integer 123 gives "123". A missing column and an
  // SQL null both give an empty string, so callers cannot tell the two apart.
  std::string text(const std::string& name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) return {};
    // The text is fetched first because that call may convert the value; the byte count below then
    // belongs to the converted text. The pointer is valid only until the next step, hence the
    // copy.
    const auto* bytes = sqlite3_column_text(stmt_, it->second);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt_, it->second)))
                 : std::string();
  }

 private:
  sqlite3_stmt* stmt_;
  const std::unordered_map<std::string, int>& index_;
};

// Whole seconds since the epoch of an ISO date-time (UTC when it names no
// offset); null when it does not read as one.
Json iso_seconds(const Json& value) {
  // A number passes through unchanged, as it is taken for seconds already. Other values that are
  // not strings become null.
  if (!value.is_string()) return value.is_number() ? value : Json();
  const auto parsed = helpers::iso_to_datetime(value.get<std::string>());
  if (!parsed) return nullptr;
  // An offset east of UTC is taken off and one to the west is added: 120 minutes subtract 7200
  // seconds, -300 minutes add 18000. The widening comes before the multiplication, which is thus
  // done in 64 bits.
  return parsed->seconds - static_cast<std::int64_t>(parsed->offset_minutes.value_or(0)) * 60;
}

// Opens the source and finds its table with the tool's column: the quoted
// name of the table, or a DatabaseError.
std::string checked_table(sqlite3* db, const std::string& table_name, const Tool& tool) {
  // Checked before a query names the table, so that a view or a virtual table of the foreign file
  // is turned down instead of being run.
  if (!detail::is_plain_table(db, table_name))
    throw DatabaseError(DatabaseError::Kind::operational, SQLITE_ERROR, "no such table: " + table_name);
  // SQL parameters cannot stand for a table or column name, so the names are quoted into the text.
  // The quoted form is returned, and run_import builds its own query from it.
  const std::string table = database::quote_identifier(table_name);
  (void)database::execute(db, fmt::format("SELECT {} FROM {} LIMIT 1", database::quote_identifier(tool.tested), table));
  return table;
}

// Makes the same checks on the file as run_import but takes no ImportGuard and imports nothing.
// The caller gets one of three fixed texts; the cause of a failure goes to the debug log alone.
std::string validate_for(const std::string& database_file, const std::string& table_name, const Tool& tool) {
  try {
    auto conn = detail::open_foreign(database_file);
    // Runs before the table is looked at, so a damaged file is reported as an invalid database and
    // its content is not read any further.
    detail::require_sound(conn.get());
    (void)checked_table(conn.get(), table_name, tool);
    return "success";
  } catch (const DatabaseError& e) {
    logger::error("Kestrune Importer :: Invalid database specified.");
    logger::debug("Kestrune Importer :: {}", e.what());
    return "Invalid database specified.";
  } catch (const std::exception& e) {
    logger::error("Kestrune Importer :: Uncaught exception.");
    logger::debug("Kestrune Importer :: {}", e.what());
    return "Uncaught exception.";
  }
}

// Works on the whole session_history and not just on the plays of the last import; the tool serves
// the log line alone. Where a user has plays under several names, MAX takes the last in sort
// order: "ann" and "bob" store "bob".
bool add_users(const Tool& tool) {
  logger::debug("Kestrune Importer :: Importing {} Users...", tool.name);
  try {
    MonitorDatabase db;
    // Only account user ids (all digits, stored as integers), never the
    // owner (1), and never a user already stored; a play without a user name
    // cannot make a row.
    db.action(
        "INSERT OR IGNORE INTO users (user_id, username) SELECT user_id, MAX(user) FROM session_history "
        "WHERE typeof(user_id) = 'integer' AND user_id >= 0 AND user_id != 1 "
        "AND user_id NOT IN (SELECT user_id FROM users WHERE user_id IS NOT NULL) "
        "GROUP BY user_id HAVING MAX(user) IS NOT NULL AND MAX(user) != ''");
  } catch (const std::exception& e) {
    logger::error("Kestrune Importer :: Failed to import users.");
    logger::debug("Kestrune Importer :: {}", e.what());
    return false;
  }
  logger::debug("Kestrune Importer :: Users imported.");
  return true;
}

// The history record and the item metadata record of one source row.
std::pair<Json, Json> records(const SourceRow& row, const Json& xml, const Tool& tool) {
  // The source keeps the show's title in `orig_title` and the episode's in `orig_title_ep`.
  const std::string orig_title = row.text("orig_title");
  const std::string orig_title_ep = row.text("orig_title_ep");
  // With "Lost" and "Pilot" the title becomes "Pilot" and the grandparent title "Lost". For a film
  // that Plexivity marks "n/a", the title is `orig_title` and the grandparent title stays null.
  const bool episode = !orig_title_ep.empty() && orig_title_ep != tool.not_episode;
  const Json title = episode ? Json(orig_title_ep) : Json(orig_title);
  const Json grandparent_title = episode ? Json(orig_title) : Json();

  Json rating_key, parent_rating_key, grandparent_rating_key, metadata_key;
  // `xml` is const, and indexing a const object by a key it lacks is not allowed, so this branch
  // must follow the flag under which extract wrote the three keys.
  if (tool.keys_from_xml) {
    rating_key = xml["rating_key"];
    parent_rating_key = xml["parent_rating_key"];
    grandparent_rating_key = xml["grandparent_rating_key"];
    metadata_key = rating_key;
  } else {
    // Read as text so that the key is a string even where the column holds an integer. The parent
    // keys keep the type of their columns and may be null.
    rating_key = row.text("ratingKey");
    parent_rating_key = row.value("parentRatingKey");
    grandparent_rating_key = row.value("grandparentRatingKey");
    // The metadata key is the one that run_import later tests for digits and shows in its
    // messages.
    metadata_key = helpers::latinToAscii(row.text("ratingKey"));
  }
  // `started` and `stopped` end up as numbers for both tools where the source has them so; an ISO
  // text that cannot be read leaves null.
  const Json started = tool.iso_times ? iso_seconds(row.value("time")) : row.value("time");
  const Json stopped = tool.iso_times ? iso_seconds(row.value("stopped")) : row.value("stopped");
  // The address in the row takes precedence, and the one from the player element is used only when
  // the row has none.
  const std::string row_address = row.text("ip_address");

  // The play as session_history stores it, put together from the row and the XML. Note the
  // crossing: the row's `platform` column fills `player`, while `platform` comes from the XML.
  Json session = {
      {"started", started},
      {"stopped", stopped},
      {"rating_key", rating_key},
      {"title", title},
      {"parent_title", xml["parent_title"]},
      {"grandparent_title", grandparent_title},
      {"original_title", xml["original_title"]},
      {"full_title", row.value("title")},
      {"user_id", xml["user_id"]},
      {"user", row.value("user")},
      {"ip_address", row_address.empty() ? xml["ip_address"] : Json(row_address)},
      {"paused_counter", row.value("paused_counter")},
      {"player", row.value("platform")},
      {"platform", xml["platform"]},
      {"machine_id", xml["machine_id"]},
      {"parent_rating_key", parent_rating_key},
      {"grandparent_rating_key", grandparent_rating_key},
  };
  // Copied under the same name on both sides. Each name must be one that extract always sets,
  // since a const lookup of an absent key is not allowed.
  for (const char* key : {"media_type",
                          "view_offset",
                          "section_id",
                          "video_decision",
                          "audio_decision",
                          "transcode_decision",
                          "duration",
                          "width",
                          "height",
                          "container",
                          "video_codec",
                          "audio_codec",
                          "bitrate",
                          "video_resolution",
                          "video_framerate",
                          "aspect_ratio",
                          "audio_channels",
                          "transcode_protocol",
                          "transcode_container",
                          "transcode_video_codec",
                          "transcode_audio_codec",
                          "transcode_audio_channels",
                          "transcode_width",
                          "transcode_height"})
    session[key] = xml[key];

  // The item's own record, kept apart from the session because it travels in the write options as
  // import_metadata. The two share the titles and the parent keys.
  Json metadata = {
      {"rating_key", metadata_key},
      {"parent_rating_key", parent_rating_key},
      {"grandparent_rating_key", grandparent_rating_key},
      {"title", title},
      {"parent_title", xml["parent_title"]},
      {"grandparent_title", grandparent_title},
  };
  for (const char* key :
       {"original_title", "media_index", "parent_media_index", "thumb", "parent_thumb", "grandparent_thumb", "art",
        "media_type", "year", "originally_available_at", "added_at", "updated_at", "last_viewed_at"})
    metadata[key] = xml[key];
  // Two different ratings meet here: the row's `rating` column becomes `content_rating`, while
  // `rating` itself is copied from the XML attribute below.
  metadata["content_rating"] = row.value("rating");
  metadata["summary"] = row.value("summary");
  for (const char* key : {"tagline", "rating", "duration", "guid", "section_id", "directors", "writers", "actors",
                          "genres", "studio", "labels"})
    metadata[key] = xml[key];
  metadata["full_title"] = row.value("title");
  for (const char* key : {"width", "height", "container", "video_codec", "audio_codec", "bitrate", "video_resolution",
                          "video_framerate", "aspect_ratio", "audio_channels"})
    metadata[key] = xml[key];
  // Neither source supplies markers, so the field is given as an empty list.
  metadata["markers"] = Json::array();
  return {std::move(session), std::move(metadata)};
}

// Checks the file, refreshes the users, then streams the rows through extract and records into
// batches. `refused` means that a check stopped it before any work on the history; `failed` means
// that it ended later, and batches already committed then stay stored.
ImportOutcome run_import(const std::string& database_file, const std::string& table_name,
                         std::int64_t import_ignore_interval, const Tool& tool) {
  // Must remain a named local: it is held until the function returns, on every path, while a
  // temporary would let go at the end of its own line.
  const ImportGuard guard;
  if (!guard.held()) {
    logger::warning(
        "Kestrune Importer :: Another database is currently being imported. Please wait until it is complete "
        "before importing another database.");
    return ImportOutcome::refused;
  }

  // Declared outside the try block because the later steps need it, and ahead of the statement
  // that reads from it, so that the statement is destroyed first.
  database::Connection source;
  try {
    source = detail::open_foreign(database_file);
    detail::require_sound(source.get());
  } catch (const std::exception& e) {
    logger::error("Kestrune Importer :: Invalid filename.");
    logger::debug("Kestrune Importer :: {}", e.what());
    return ImportOutcome::refused;
  }
  std::string table;
  try {
    table = checked_table(source.get(), table_name, tool);
  } catch (const std::exception& e) {
    logger::error("Kestrune Importer :: Database specified does not contain the required fields.");
    logger::debug("Kestrune Importer :: {}", e.what());
    return ImportOutcome::refused;
  }

  logger::debug("Kestrune Importer :: {} data import in progress...", tool.name);
  // Only a result of true counts; false, no result or an exception all leave the import aborted.
  // The names in the rows are matched to stored users further down, which calls for a current
  // list.
  bool refreshed = false;
  try {
    refreshed = users::refresh_users() == true;
  } catch (const std::exception& e) {
    logger::debug("Kestrune Importer :: {}", e.what());
  }
  if (!refreshed) {
    logger::debug("Kestrune Importer :: Unable to refresh the users list. Aborting import.");
    return ImportOutcome::failed;
  }

  ActivityProcessor writer;
  Users user_registry;
  // Plays are written a batch per transaction: one commit per play would
  // write every touched page of the history and its indexes once per play.
  // When a batch fails it is rolled back whole and the plays before the one
  // that failed are written again one by one, so the import ends at the
  // failed play with every earlier play kept, as play-by-play writes leave it.
  struct Pending {
    // A play waits here after its row has been stepped over, so it owns all its data. The metadata
    // sits inside `options`, and `key` is kept for the error text.
    Json session;
    HistoryWriteOptions options;
    std::string key;
  };
  std::vector<Pending> batch;
  // Room for a full batch at once. Clearing a vector keeps its capacity, so later batches reuse
  // the same storage.
  batch.reserve(kPlaysPerTransaction);
  // Builds the error without throwing it, so that each place that uses it shows its own `throw`.
  const auto failed_play = [](const Pending& play) {
    return DatabaseError(DatabaseError::Kind::operational, 0,
                         "the play of ratingKey " + play.key + " could not be written to the history");
  };
  const auto write_batch = [&] {
    if (batch.empty()) return;
    // Tells two failures apart: it holds an index when a write reported that it was not done, and
    // stays empty when something threw, such as the commit.
    std::optional<std::size_t> failed;
    bool whole = false;
    try {
      MonitorDatabase db;
      // Each statement of a batch saves the pages it changes in a statement
      // journal; kept in memory, that is no file write per statement.
      db.action("PRAGMA temp_store = MEMORY");
      // Puts the setting back on every way out of the block. It is declared before the transaction
      // starts and so runs after it has ended. An exception leaving a destructor would end the
      // program, which is why it is swallowed.
      struct TempStoreBack {
        MonitorDatabase& db;
        ~TempStoreBack() {
          try {
            db.action("PRAGMA temp_store = DEFAULT");
          } catch (const std::exception&) {
            // Only this import's connection is concerned; it closes with the thread.
          }
        }
      } back{db};
      db.transaction([&](MonitorDatabase::Transaction& tx) {
        for (std::size_t i = 0; i < batch.size(); ++i) {
          // The pointer lets the write join the open transaction. It is good only inside this
          // lambda, which is why the second attempt below sets it back to null.
          batch[i].options.transaction = &tx;
          if (!writer.write_session_history(batch[i].session, batch[i].options).done()) {
            // Noted before the throw, because the handler outside catches without looking at the
            // exception.
            failed = i;
            throw failed_play(batch[i]);
          }
        }
      });
      // Reached only when the transaction has returned normally, so a commit that throws counts as
      // a failed batch as well.
      whole = true;
    } catch (const std::exception&) {
      // Rolled back: nothing of the batch is stored.
    }
    if (!whole) {
      // If play 3 failed, plays 0, 1 and 2 are written singly and the error for play 3 follows.
      // With no index known, the whole batch is tried singly, and if that succeeds the import goes
      // on.
      for (std::size_t i = 0; i < failed.value_or(batch.size()); ++i) {
        batch[i].options.transaction = nullptr;
        if (!writer.write_session_history(batch[i].session, batch[i].options).done()) throw failed_play(batch[i]);
      }
      if (failed) throw failed_play(batch[*failed]);
    }
    // Not reached when an error is thrown; the batch then keeps its plays, but run_import ends
    // without calling this again.
    batch.clear();
  };
  try {
    // Streamed: a large history never sits in memory as a whole.
    database::Statement stmt = database::prepare(source.get(), fmt::format("SELECT * FROM {} ORDER BY id", table));
    // Built once, as the columns do not change between rows. If two columns share a name, emplace
    // keeps the first position.
    std::unordered_map<std::string, int> index;
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) index.emplace(sqlite3_column_name(stmt.get(), i), i);
    const SourceRow row(stmt.get(), index);
    // The step stands in the loop header, so that each `continue` below still moves on to the next
    // row.
    for (int rc = sqlite3_step(stmt.get()); rc != SQLITE_DONE; rc = sqlite3_step(stmt.get())) {
      // Anything but a row or the end is a read error. Without this check a failed step would be
      // treated as a row.
      if (rc != SQLITE_ROW) throw DatabaseError(DatabaseError::Kind::operational, rc, sqlite3_errmsg(source.get()));
      const std::optional<Json> xml = extract(row.text("xml"), tool);
      if (!xml) {
        // The text comes from the table of tools and is not a compile-time constant, so fmt needs
        // it marked as a run-time format.
        logger::error(fmt::runtime(tool.malformed), tool.keys_from_xml ? row.text("id") : row.text("ratingKey"));
        continue;
      }
      if (tool.requires_key && row.text("ratingKey").empty()) {
        logger::error("Kestrune Importer :: Skipping record due to null ratingKey.");
        continue;
      }
      auto [session, metadata] = records(row, *xml, tool);
      // A known user's stored id replaces the one from the XML. For an unknown name the id from
      // the XML stays, and add_users can later make a user of it.
      if (const auto stored = user_registry.get_user_id(row.text("user")); stored) session["user_id"] = *stored;

      // Read before the metadata is moved into the options below, as it would be gone afterwards.
      const std::string key = json::str(metadata, "rating_key");
      // The rule for both tools: a key that is not a plain number skips this one play, and the
      // import goes on.
      if (!helpers::all_digits(key)) {
        logger::debug("Kestrune Importer :: Item has bad rating_key: {}", key);
        continue;
      }
      Pending play{std::move(session), {}, key};
      play.options.is_import = true;
      play.options.import_metadata = std::move(metadata);
      play.options.import_ignore_interval = import_ignore_interval;
      batch.push_back(std::move(play));
      // Equality is enough because plays are added one at a time and a full batch is emptied at
      // once.
      if (batch.size() == kPlaysPerTransaction) write_batch();
    }
    // Writes what is left over: with 2300 accepted plays, two batches go out in the loop and 300
    // here. An empty rest returns at once.
    write_batch();
  } catch (const std::exception& e) {
    logger::error("Kestrune Importer :: {} data import failed: {}", tool.name, e.what());
    return ImportOutcome::failed;
  }

  (void)add_users(tool);
  // The result of add_users is dropped on purpose of the flow: the plays are stored by now, so
  // missing user rows show in the log but leave the outcome at `imported`.
  logger::debug("Kestrune Importer :: {} data import complete.", tool.name);
  return ImportOutcome::imported;
}

}  // namespace
}  // namespace vornix::imports::history

namespace vornix::plexwatch_import {

using imports::history::kPlexWatch;

// Yields no rating keys, as PlexWatch has them in its rows; a caller that needs them must look
// there.
std::optional<Json> extract_plexwatch_xml(std::string_view xml) { return imports::history::extract(xml, kPlexWatch); }

std::string validate_database(const std::string& database_file, const std::string& table_name) {
  return imports::history::validate_for(database_file, table_name, kPlexWatch);
}

imports::ImportOutcome import_from_plexwatch(const std::string& database_file, const std::string& table_name,
                                             std::int64_t import_ignore_interval) {
  return imports::history::run_import(database_file, table_name, import_ignore_interval, kPlexWatch);
}

bool import_users() { return imports::history::add_users(kPlexWatch); }

// The thread owns its copies of both strings, so the caller's may end at once. The outcome is
// dropped, which leaves the log as the place to see how the import went.
std::thread start_import(std::string database_file, std::string table_name, std::int64_t import_ignore_interval) {
  return threads::start("ImportPlexWatch", [database_file = std::move(database_file),
                                            table_name = std::move(table_name), import_ignore_interval] {
    (void)import_from_plexwatch(database_file, table_name, import_ignore_interval);
  });
}

}  // namespace vornix::plexwatch_import

namespace vornix::plexivity_import {

using imports::history::kPlexivity;

// Unlike its PlexWatch counterpart, the result includes the three rating keys, and the player's
// address is without the IPv4-mapped prefix.
std::optional<Json> extract_plexivity_xml(std::string_view xml) { return imports::history::extract(xml, kPlexivity); }

std::string validate_database(const std::string& database_file, const std::string& table_name) {
  return imports::history::validate_for(database_file, table_name, kPlexivity);
}

imports::ImportOutcome import_from_plexivity(const std::string& database_file, const std::string& table_name,
                                             std::int64_t import_ignore_interval) {
  return imports::history::run_import(database_file, table_name, import_ignore_interval, kPlexivity);
}

bool import_users() { return imports::history::add_users(kPlexivity); }

// Returns the thread at once; a refusal, for example because an import is already running, happens
// on that thread and shows up in the log alone.
std::thread start_import(std::string database_file, std::string table_name, std::int64_t import_ignore_interval) {
  return threads::start("ImportPlexivity", [database_file = std::move(database_file),
                                            table_name = std::move(table_name), import_ignore_interval] {
    (void)import_from_plexivity(database_file, table_name, import_ignore_interval);
  });
}

}  // namespace vornix::plexivity_import
