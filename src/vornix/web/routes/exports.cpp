// The export routes: the exports table, the export dialog and its field
// list, starting an export, viewing, downloading and deleting an export's
// files, and the field documentation. Every one is the administrator's.
//
// The job files stay where the exporter keeps them: a view or a download of
// one file streams that file and never removes it. Only the zip of a job
// folder is the request's own temporary file, written to disk (stored, not
// compressed) so that a folder of thousands of images never sits in memory.
#include <archive.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/export/exporter.h"
#include "vornix/export/exporter_fields.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/files.h"
#include "vornix/web/routes/route_args.h"
#include "vornix/web/routes/routes.h"

namespace fs = std::filesystem;

namespace vornix::web::routes {

namespace {

using datatables::TableColumn;

// How many CSV rows view_export shows at most.
constexpr std::size_t kViewRows = 1000;

// Starting point for each route in this file, so the administrator check is set in one place. The
// other fields keep their defaults until export_routes() changes them.
Route row(std::string name, Output output, Handler handler) {
  Route r;
  r.name = std::move(name);
  r.access = Access::admin;
  r.output = output;
  r.handler = std::move(handler);
  return r;
}

// For handlers of raw routes, which must supply a complete Response with its content type instead
// of plain Json.
Response json_answer(const Json& value) {
  Response out;
  out.content_type = "application/json;charset=UTF-8";
  out.body = json_text(value);
  return out;
}

// The status stays at the Response default; download_export() changes it to 500 for a failed zip.
Response export_error(const std::string& message) {
  return json_answer(Json{{"result", "error"}, {"message", message}});
}

// Built on the first call and then shared by reference. The last list names more fields than the
// columns do, such as "filename" and "exists", which have no column of their own.
const TableShape& exports_shape() {
  static const TableShape shape{
      {{"timestamp", true, false},
       {"media_type_title", true, true},
       {"rating_key", true, true},
       {"title", true, true},
       {"file_format", true, true},
       {"metadata_level", true, true},
       {"media_info_level", true, true},
       {"custom_fields", true, true},
       {"file_size", true, false},
       {"complete", true, false}},
      "timestamp",
      {"export_id",        "timestamp", "section_id", "user_id",         "rating_key",     "media_type",
       "media_type_title", "title",     "filename",   "file_format",     "metadata_level", "media_info_level",
       "thumb_level",      "art_level", "logo_level", "squareArt_level", "theme_level",    "custom_fields",
       "individual_files", "file_size", "complete",   "exported_items",  "total_items",    "exists"}};
  return shape;
}

// Reads one CSV record (quoted fields may hold commas, quotes doubled and
// line breaks); false at the end of the file.
bool read_csv_record(std::istream& in, std::vector<std::string>& fields) {
  // The caller's vector is reused from record to record, so fields of the one before must go
  // first. It is also left empty when the file has ended.
  fields.clear();
  if (in.peek() == std::char_traits<char>::eof()) return false;
  std::string field;
  // True between an opening quote and its closing one. Meanwhile commas and line breaks are plain
  // text, so a record may span several lines.
  bool quoted = false;
  bool any = false;
  for (int ch; (ch = in.get()) != std::char_traits<char>::eof();) {
    const char c = static_cast<char>(ch);
    any = true;
    if (quoted) {
      if (c == '"') {
        // Two quotes in a row inside a quoted field mean one quote character, and the second is
        // consumed here. The record "a ""b"", c",d thus gives two fields: a "b", c and d.
        if (in.peek() == '"') {
          field += '"';
          in.get();
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // A moved-from string has no specified content, so it is emptied before the next field is
      // collected.
      field.clear();
    } else if (c == '\r' && in.peek() == '\n') {
      // Drops the '\r' of a "\r\n" line end; the next turn reads the '\n' and ends the record. A
      // '\r' followed by anything else is kept as text.
      continue;
    } else if (c == '\n') {
      break;
    } else {
      field += c;
    }
  }
  // The last field has no comma after it and is stored here, also when the file ends without a
  // line break. An empty line therefore yields one empty field, not the end of the file.
  if (any) fields.push_back(std::move(field));
  return any;
}

// Needs style-src 'unsafe-inline' in the policy csv_page() sends: under default-src 'none' alone
// the browser would ignore this block. The sticky header keeps the column names in view while
// scrolling.
constexpr const char* kCsvStyle =
    "<style>body {margin: 0;} table {border-collapse: collapse;} "
    "th {position: sticky; top: 0; background: #ddd; box-shadow: inset 1px 1px #000, 0 1px #000;} "
    "td {box-shadow: inset 1px -1px #000;} th, td {padding: 3px; white-space: nowrap;}</style>";

// The CSV file as an HTML table of its first kViewRows rows, with a line
// and a download link when there are more.
Response csv_page(const fs::path& file, std::int64_t export_id) {
  // Binary mode hands line ends to read_csv_record() unchanged on every platform. The file may be
  // gone although the row was found, so a failed open gets an error answer.
  std::ifstream in(file, std::ios::binary);
  if (!in) return export_error("Export file does not exist.");
  std::vector<std::string> fields;
  std::string table = "<table>";
  // The first record holds the column names and does not count as a row. An empty file gives an
  // empty table.
  if (read_csv_record(in, fields)) {
    table += "<tr>";
    // Names and values are text from the exported library and are escaped, so a title with markup
    // characters shows as written.
    for (const auto& name : fields) table += "<th>" + helpers::escape_html(name) + "</th>";
    table += "</tr>";
  }
  std::size_t rows = 0;
  bool more = false;
  while (read_csv_record(in, fields)) {
    // Tested only after another record was read, so `more` means that a further row really exists.
    // A file of exactly 1000 rows shows them without a notice; with 1001 the last is read but not
    // shown.
    if (rows == kViewRows) {
      more = true;
      break;
    }
    ++rows;
    table += "<tr>";
    for (const auto& value : fields) table += "<td>" + helpers::escape_html(value) + "</td>";
    table += "</tr>";
  }
  table += "</table>";
  std::string body = kCsvStyle;
  // The notice is placed before the table so that it is seen without scrolling past the rows. Its
  // link is relative and leads to the download_export route.
  if (more)
    body += fmt::format(
        "<p class=\"export-cut\">Showing the first {} rows only. "
        "<a href=\"download_export?export_id={}\">Download the whole file</a>.</p>",
        kViewRows, export_id);
  body += "<pre>" + table + "</pre>";
  Response out;
  out.content_type = "text/html;charset=UTF-8";
  // The page's one style block is its own; nothing on it may run.
  out.headers.emplace_back("Content-Security-Policy",
                           "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                           "frame-ancestors 'self'");
  out.body = std::move(body);
  return out;
}

// The export's row when it can be shown or downloaded, else the error answer.
struct ReadyExport {
  // Empty when the id was malformed or unknown.
  Json row;
  // Filled in once a row was found, even if `error` is set as well.
  fs::path folder;
  // Callers must test this before using the other members, and return it as the answer when it is
  // set.
  std::optional<Response> error;
};

// Shared gate of view_export() and download_export(). `allow_individual` is false for viewing,
// which can show one file only, and true for downloading, which can zip a folder of many.
ReadyExport ready_export(const Call& call, bool allow_individual) {
  ReadyExport out;
  const std::string id = call.arg("export_id").value_or("");
  // Eighteen digits is the longest length at which any number fits a signed 64-bit integer, whose
  // maximum has nineteen; longer input is refused before the conversion.
  if (id.empty() || !helpers::all_digits(id) || id.size() > 18) {
    out.error = export_error("Invalid export_id provided.");
    return out;
  }
  out.row = exporter::get_export(helpers::cast_to_int(Json(id)));
  if (out.row.empty()) {
    out.error = export_error("Invalid export_id provided.");
    return out;
  }
  const std::int64_t complete = json::integer(out.row, "complete");
  // Must be a real boolean true: null, a number or a missing field counts as an absent file.
  const Json exists = json::field(out.row, "exists");
  // The order decides the message. A running or failed export is reported as such before its file
  // is looked at, and the last branch catches any other state as well as an export with individual
  // files where the caller cannot handle them.
  if (complete == 0) {
    out.error = export_error("Export is still being processed.");
  } else if (complete == -1) {
    out.error = export_error("Export failed to process.");
  } else if (complete == 1 && !(exists.is_boolean() && exists.get<bool>())) {
    out.error = export_error("Export file does not exist.");
  } else if (complete != 1 || (json::integer(out.row, "individual_files") != 0 && !allow_individual)) {
    out.error = export_error("Invalid export_id provided.");
  }
  // Rebuilt from title, timestamp and id, so these calls must name the folder just as the exporter
  // did when it wrote the files.
  out.folder = fs::path(exporter::export_dir()) /
               exporter::format_export_directory(json::str(out.row, "title"), json::integer(out.row, "timestamp"),
                                                 json::integer(out.row, "export_id"));
  return out;
}

// The three ids narrow the list; one that is missing is passed on as an empty string. Paging,
// order and search come from the table arguments, read against exports_shape().
Reply get_export_list(const Call& call) {
  const auto section_id = id_arg(call, "section_id");
  const auto user_id = id_arg(call, "user_id");
  const auto rating_key = id_arg(call, "rating_key");
  const Json kwargs = table_kwargs(call, exports_shape());
  auto page =
      exporter::get_export_datatable(section_id.value_or(""), user_id.value_or(""), rating_key.value_or(""), kwargs);
  if (!page) return table_failure("Failed to retrieve export data.");
  return std::move(*page);
}

Reply export_metadata_modal(const Call& call) {
  std::string media_type = text_arg(call, "media_type");
  // Brings the type to the spelling that the field list and its help text use, "photoalbum",
  // before the template sees it.
  if (media_type == "photo_album") media_type = "photoalbum";
  const Json values = {{"title", "Export Metadata"},
                       {"section_id", id_arg(call, "section_id").value_or("")},
                       {"user_id", id_arg(call, "user_id").value_or("")},
                       {"rating_key", id_arg(call, "rating_key").value_or("")},
                       {"media_type", media_type},
                       {"sub_media_type", text_arg(call, "sub_media_type")},
                       {"export_type", text_arg(call, "export_type")},
                       {"file_formats", exporter::FILE_FORMATS}};
  return Json(serve_template("export_modal.html", values));
}

// Passes both types on as they came; the rewriting of "photo_album" in export_metadata_modal() is
// not repeated here.
Reply get_export_fields(const Call& call) {
  return exporter::get_custom_fields(text_arg(call, "media_type"), text_arg(call, "sub_media_type"));
}

// Collects the options and starts the job. The answer carries the new export's id, with which the
// view and download routes can be asked; they report "still being processed" as long as the row's
// "complete" is 0.
Reply export_metadata(const Call& call) {
  exporter::ExportOptions options;
  options.section_id = id_arg(call, "section_id").value_or("");
  options.user_id = id_arg(call, "user_id").value_or("");
  options.rating_key = id_arg(call, "rating_key").value_or("");
  // An empty argument counts as not given, so the default of ExportOptions stays in force. The
  // levels and export_type below follow the same rule.
  if (auto format = text_arg(call, "file_format"); !format.empty()) options.file_format = format;
  // Pairs each argument name with the address of the option it sets, so one loop serves them all:
  // thumb_level=2 writes to options.thumb_level and leaves the other levels alone. A new level
  // needs only another pair.
  for (auto [name, level] :
       {std::pair{"metadata_level", &options.metadata_level}, std::pair{"media_info_level", &options.media_info_level},
        std::pair{"thumb_level", &options.thumb_level}, std::pair{"art_level", &options.art_level},
        std::pair{"logo_level", &options.logo_level}, std::pair{"squareArt_level", &options.squareArt_level},
        std::pair{"theme_level", &options.theme_level}})
    if (auto value = call.arg(name); value && !value->empty()) *level = *value;
  options.custom_fields = text_arg(call, "custom_fields");
  if (auto type = text_arg(call, "export_type"); !type.empty()) options.export_type = type;
  options.individual_files = helpers::bool_true(json::field(call.kwargs, "individual_files"));
  // Holds either the export's id or, when the export could not be started, the error message.
  const auto started = exporter::start_export(options);
  if (const auto* id = std::get_if<std::int64_t>(&started))
    return Json{{"result", "success"}, {"message", "Metadata export has started."}, {"export_id", *id}};
  return Json{{"result", "error"}, {"message", std::get<std::string>(started)}};
}

// Shows a single file in the browser. CSV is turned into an HTML table; the other formats are
// streamed from disk with a content type chosen by format.
Reply view_export(const Call& call) {
  ReadyExport ready = ready_export(call, false);
  if (ready.error) return std::move(*ready.error);
  const std::string format = json::str(ready.row, "file_format");
  const fs::path file = ready.folder / json::str(ready.row, "filename");
  if (format == "csv") return csv_page(file, json::integer(ready.row, "export_id"));
  Response out;
  out.file = file.string();
  out.temporary_file = false;
  // Formats other than json and xml, m3u among them, are shown as plain text.
  out.content_type = format == "json"  ? "application/json;charset=UTF-8"
                     : format == "xml" ? "application/xml;charset=UTF-8"
                                       : "text/plain;charset=UTF-8";
  return out;
}

// Writes the folder as a stored zip to a new temporary file: its path, or
// nothing (and no file left) when it cannot be written.
std::optional<std::string> zip_folder(const fs::path& folder) {
  TempFile temp = make_temp_file(fs::temp_directory_path().string(), "export-", ".zip");
  // Declared after `temp`, so it is destroyed first: the archive is freed, and its file closed,
  // before the temporary file is dealt with.
  std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
  // Each step needs the one before it, and the chain stops at the first failure. Format and
  // compression have to be set before the archive is opened.
  bool done = writer && archive_write_set_format_zip(writer.get()) == ARCHIVE_OK &&
              archive_write_zip_set_compression_store(writer.get()) == ARCHIVE_OK &&
              archive_write_open_filename(writer.get(), temp.path().c_str()) == ARCHIVE_OK;
  if (done) done = helpers::zipdir(folder.string(), writer.get());
  // Closing writes the zip's central directory, so an error such as a full disk may show only
  // here. It must happen before the path is handed out, or the reader would get an incomplete zip.
  if (writer && archive_write_close(writer.get()) != ARCHIVE_OK) done = false;
  if (!done) {
    // archive_error_string() is null when libarchive recorded no error of its own, for example
    // when a file of the folder could not be read; the fallback text then takes its place.
    logger::error(
        "Kestrune WebInterface :: Failed to zip export '{}': {}", folder.string(),
        writer && archive_error_string(writer.get()) ? archive_error_string(writer.get()) : "unreadable file");
    return std::nullopt;
  }
  // Hands the file over to the caller. On the other ways out, exceptions included, `temp` still
  // owns it.
  return temp.release();
}

// Sends the export file itself when it is all there is, else a zip of the job folder made for this
// request.
Reply download_export(const Call& call) {
  ReadyExport ready = ready_export(call, true);
  if (ready.error) return std::move(*ready.error);
  // Individual files or any resource level above zero mean that the folder holds more than the one
  // data file. The loop builds the field name from the kind, so a kind "thumb" reads
  // "thumb_level"; each kind must match a field of the row.
  bool whole_folder = json::integer(ready.row, "individual_files") != 0;
  for (const auto& kind : exporter::RESOURCE_KINDS)
    if (json::integer(ready.row, kind + "_level") != 0) whole_folder = true;
  if (!whole_folder) {
    const std::string name = json::str(ready.row, "filename");
    // The last argument marks the file as not temporary: this is the stored export, still needed
    // for later requests.
    return download((ready.folder / name).string(), name, false);
  }
  std::optional<std::string> zip;
  // Finding the temporary directory or creating the file can throw. Caught here, such a failure
  // takes the same way as an empty result and the client gets the JSON error below.
  try {
    zip = zip_folder(ready.folder);
  } catch (const std::exception& e) {
    logger::error("Kestrune WebInterface :: Failed to zip export '{}': {}", ready.folder.string(), e.what());
  }
  if (!zip) {
    Response out = export_error("Failed to create the export zip file. Check the logs.");
    out.status = 500;
    return out;
  }
  // Here the last argument is true, since the zip belongs to this request alone. The client sees
  // the job folder's name, not the random temporary one.
  Response out = download(*zip, ready.folder.filename().string() + ".zip", true);
  // Set after download() so that it replaces whatever type that call chose.
  out.content_type = "application/zip";
  return out;
}

Reply delete_export(const Call& call) {
  // Takes precedence: with delete_all true, an export_id sent along is ignored.
  if (helpers::bool_true(json::field(call.kwargs, "delete_all"))) {
    return action_result(exporter::delete_all_exports(), "All exports deleted successfully.",
                         "Failed to delete all exports.");
  }
  return action_result(exporter::delete_export(call.arg("export_id").value_or("")), "Export deleted successfully.",
                       "Failed to delete export.");
}

// The route is a page, so the reply is a JSON string holding the HTML, as in
// export_metadata_modal().
Reply exporter_docs(const Call&) { return Json("<pre>" + exporter::build_export_docs() + "</pre>"); }

}  // namespace

// Each entry starts from row(), gains its special settings and is then moved into the list, so a
// route must not be touched after its push_back. Those with api_names and api_help also describe
// an API command; the modal, view_export and exporter_docs have neither.
std::vector<Route> export_routes() {
  std::vector<Route> out;

  Route list = row("get_export_list", Output::json, get_export_list);
  // The command's name differs from the route's, so both have to be kept when either is renamed.
  list.api_names = {"get_exports_table"};
  // Wrapped descriptions are separate entries that start with 24 blanks. help_text() adds four,
  // which puts them far beyond the eight that help_layout_error() asks of a continuation line.
  list.api_help = api2::help_text(
      "Get the data on the Kestrune export tables.", {},
      {"section_id (str):       The id of the Plex library section, OR",
       "user_id (str):          The id of the Plex user, OR",
       "rating_key (str):       The rating key of the exported item",
       "order_column (str):     \"timestamp\", \"media_type_title\", \"rating_key\", \"title\", \"file_format\",",
       "                        \"metadata_level\", \"media_info_level\", \"custom_fields\", \"file_size\", "
       "\"complete\"",
       "order_dir (str):        \"desc\" or \"asc\"", "start (int):            Row to start from, 0",
       "length (int):           Number of items to return, 25", "search (str):           A string to search for"},
      "json:\n    {\"draw\": 1,\n     \"recordsTotal\": 10,\n     \"recordsFiltered\": 3,\n     \"data\":\n"
      "        [{\"export_id\": 42, \"timestamp\": 1602823644, \"title\": \"Library - Movies - All [1]\",\n"
      "          \"file_format\": \"csv\", \"complete\": 1, \"exists\": true, ...},\n         {...}\n        ]\n"
      "     }");
  out.push_back(std::move(list));

  out.push_back(row("export_metadata_modal", Output::page, export_metadata_modal));

  Route fields = row("get_export_fields", Output::json, get_export_fields);
  fields.api_names = {"get_export_fields"};
  fields.api_help = api2::help_text(
      "Get a list of available custom export fields.",
      {"media_type (str):       The media type of the fields to return"},
      {"sub_media_type (str):   The child media type for collections (movie, show, artist, album, photoalbum),",
       "                        or playlists (video, audio, photo)"},
      "json:\n    {\"metadata_fields\":\n        [{\"field\": \"addedAt\", \"level\": 1},\n         ...\n         ],\n"
      "     \"media_info_fields\":\n        [{\"field\": \"media.aspectRatio\", \"level\": 1},\n         ...\n"
      "         ]\n    }");
  out.push_back(std::move(fields));

  Route start = row("export_metadata", Output::json, export_metadata);
  // Starting an export creates files and a row, so a plain GET, such as a followed link, must not
  // do it.
  start.post_only = true;
  start.api_names = {"export_metadata"};
  start.api_help = api2::help_text(
      "Export library or media metadata to a file",
      {"section_id (int):       The section id of the library items to export, OR",
       "user_id (int):          The user id of the playlist items to export, OR",
       "rating_key (int):       The rating key of the media item to export"},
      {"file_format (str):      csv (default), json, xml, or m3u",
       "metadata_level (int):   The level of metadata to export (default 1)",
       "media_info_level (int): The level of media info to export (default 1)",
       "thumb_level (int):      The level of poster/cover images to export (default 0)",
       "art_level (int):        The level of background artwork images to export (default 0)",
       "logo_level (int):       The level of logo images to export (default 0)",
       "squareArt_level (int):  The level of square art images to export (default 0)",
       "theme_level (int):      The level of theme music to export (default 0)",
       "custom_fields (str):    Comma separated list of custom fields to export",
       "                        in addition to the export level selected",
       "export_type (str):      'all' for the whole library, 'collection' or 'playlist' (default 'all')",
       "individual_files (bool): Export each item as an individual file for library/user export"},
      "json:\n    {\"result\": \"success\",\n     \"message\": \"Metadata export has started.\",\n"
      "     \"export_id\": 1\n     }");
  out.push_back(std::move(start));

  // Raw because the handler returns a complete Response: a page, a streamed file or a JSON error.
  out.push_back(row("view_export", Output::raw, view_export));

  Route down = row("download_export", Output::raw, download_export);
  down.api_names = {"download_export"};
  // "file:" has no text on its own line, so the indented line below it serves as the example that
  // help_layout_error() requires.
  down.api_help = api2::help_text("Download an exported metadata file",
                                  {"export_id (int):        The row id of the exported file to download"}, {},
                                  "file:\n    The file, or a zip of the export folder with its images");
  out.push_back(std::move(down));

  Route del = row("delete_export", Output::json, delete_export);
  // Deletion cannot be undone, so it too is limited to POST.
  del.post_only = true;
  del.api_names = {"delete_export"};
  del.api_help = api2::help_text(
      "Delete exports from Kestrune.", {"export_id (int):        The row id of the exported file to delete"},
      {"delete_all (bool):      'true' to delete all exported files"},
      "json:\n    {\"result\": \"success\",\n     \"message\": \"Export deleted successfully.\"}");
  out.push_back(std::move(del));

  out.push_back(row("exporter_docs", Output::page, exporter_docs));
  return out;
}

}  // namespace vornix::web::routes
