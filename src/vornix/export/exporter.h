// Metadata export jobs: one background export of a library section (all its
// items, its collections or its playlists), a user's playlists, or one item,
// to CSV, JSON, XML or M3U files in EXPORT_DIR, with optional images and
// theme music, recorded as one row of `exports`.
//
// A job's folder is "{title}.{local time %Y%m%d%H%M%S}.{export id}" (the id
// keeps two jobs of one source in one second apart); each cleaned name is
// cut to 150 bytes before its suffixes.
//
// Thread safety: every function may be called from any thread. Jobs run one
// at a time (a second waits for the first), each over a pool of
// EXPORT_THREADS workers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "vornix/export/exporter_records.h"

namespace vornix::exporter {

// The options of one job, as the web and API routes take them.
struct ExportOptions {
  std::string section_id, user_id, rating_key;
  std::string file_format = "csv";
  Json metadata_level = 1, media_info_level = 1;
  Json thumb_level = 0, art_level = 0, logo_level = 0, squareArt_level = 0, theme_level = 0;
  std::string custom_fields;
  std::string export_type = "all";
  bool individual_files = false;
};

// Checks the options, opens the source, records the row and starts the job:
// the export id, or the refusal's message. Failures of the media server
// while opening the source raise (PlexError).
std::variant<std::int64_t, std::string> start_export(const ExportOptions& options);

// The row's timestamp, title, file_format, levels, individual_files,
// complete, plus filename and exists; {} without such a row.
Json get_export(std::int64_t export_id);
// False unless the id is all digits and the export is not running
// (complete 0); then removes its folder and row and answers true (also when
// no row had the id).
bool delete_export(const std::string& export_id);
// Removes the job folder of every `exports` row (never EXPORT_DIR itself nor
// anything else in it, and no folder that is or holds the database, the
// configuration or the program) and empties the table; refuses (false,
// nothing removed) while an export runs.
bool delete_all_exports();
// Marks every row still running (complete 0) as failed (-1).
void cancel_exports();
// One table page of the exports (filters on the ids given), each row with
// `filename` and `exists`; nothing when the query fails.
std::optional<Json> get_export_datatable(const std::string& section_id, const std::string& user_id,
                                         const std::string& rating_key, const Json& kwargs);

// The export folder: EXPORT_DIR, or "exports" in the data folder.
std::string export_dir();
// "{title}.{%Y%m%d%H%M%S}.{export_id}", local time.
std::string format_export_directory(const std::string& title, std::int64_t timestamp, std::int64_t export_id);
std::string format_export_filename(const std::string& title, const std::string& file_format);

// Waits until no job runs. For tests and shutdown.
void wait_for_exports();

}  // namespace vornix::exporter
