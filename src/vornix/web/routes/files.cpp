// The routes that move whole files in and out: the import dialogs, the
// server file browser, downloads of the configuration, the database and the
// logs, the cache deletions and the support page.
//
// Downloads are written to temporary files of their own (mkstemp, 0600) that
// the web server streams and removes once the answer ends, sent or not.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/data/datafactory.h"
#include "vornix/data/imports.h"
#include "vornix/web/api2.h"
#include "vornix/web/routes/files.h"
#include "vornix/web/routes/images.h"
#include "vornix/web/routes/route_args.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webform.h"

namespace fs = std::filesystem;

namespace vornix::web::routes {

namespace {

// Fills in the four fields the routes here have in common. The rest of Route keeps its defaults,
// and file_routes changes them on the returned row where a route needs it.
Route row(std::string name, Access access, Output output, Handler handler) {
  Route r;
  r.name = std::move(name);
  r.access = access;
  r.output = output;
  r.handler = std::move(handler);
  return r;
}

// The answer shape shared by the JSON handlers: result(false, "Invalid path.") gives {"result":
// "error", "message": "Invalid path."}. A refused request is reported through this field, while an
// exception is left to fail the request.
Json result(bool success, const std::string& message) {
  return {{"result", success ? "success" : "error"}, {"message", message}};
}

// The download handlers return a Reply rather than Json, so their error answers have to be turned
// into a full Response with a status and content type here.
Response json_response(int status, const Json& value) {
  Response out;
  out.status = status;
  out.content_type = "application/json";
  out.body = json_text(value);
  return out;
}

// A temporary download of `source`'s content, streamed over.
std::string copy_to_temp(const fs::path& source, const std::string& suffix) {
  // The source is opened before the temporary file is made, so an unreadable source leaves nothing
  // behind.
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("Unable to read " + source.string());
  // Until release() below, the TempFile owns the new file, so a throw part way through the copy
  // also removes the partial result. Opening it again with trunc keeps the 0600 mode it was
  // created with.
  TempFile temp = make_temp_file(fs::temp_directory_path().string(), "", suffix);
  std::ofstream out(temp.path(), std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  out.close();
  // The stream is closed before this test because buffered bytes may only reach the disk at close,
  // and a full disk would otherwise go unnoticed. in.bad() catches a read error on the other side.
  if (!out || in.bad()) throw std::runtime_error("Unable to copy " + source.string());
  // From here the caller owns the file and must either delete it or pass it to download() as
  // temporary.
  return temp.release();
}

// Lowers the whole text first, so "SCANNER" and "scanner" both become "Scanner". The cast to
// unsigned char is needed because toupper is undefined for negative char values.
std::string capitalised(std::string text) {
  text = helpers::lower_ascii(text);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// The file part of the request posted under `field`; nothing without one.
const UploadedFile* upload(const Call& call, std::string_view field) {
  // The first part with a matching field name wins. The pointer leads into the request's own list,
  // so it must not outlive the call.
  for (const auto& f : call.request.files)
    if (f.field == field) return &f;
  return nullptr;
}

// A base name from outside made safe for a file name of our own.
std::string safe_base(const std::string& name) {
  // Examples: "../.env" is cut to its last component ".env" and then loses the leading dot, giving
  // "env"; ".." and "dir/" end up empty and become "upload". The length limit counts bytes, not
  // characters, and leaves room for the random part and suffix that callers add.
  std::string out;
  for (unsigned char c : fs::path(name).filename().string())
    if (c >= 0x20 && c != 0x7f && c != '/' && c != '\\') out += static_cast<char>(c);
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  if (out.size() > 100) out.resize(100);
  return out.empty() ? "upload" : out;
}

// Moves (or, across file systems, copies) `from` to `to`, which exists.
void move_file(const std::string& from, const std::string& to) {
  // A rename replaces the placeholder that make_temp_file created, and the file arrives with the
  // mode of the source, which is why 0600 is set again afterwards. The copy branch writes into the
  // placeholder itself and so keeps its mode.
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) {
    ::chmod(to.c_str(), 0600);
    return;
  }
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!in || !out) throw std::runtime_error("Unable to save the upload to " + to);
  out << in.rdbuf();
  out.close();
  if (!out || in.bad()) throw std::runtime_error("Unable to save the upload to " + to);
  // Reached only after a complete copy, so a failed one leaves the source in place. An error while
  // removing it is ignored, since the content has already been saved.
  fs::remove(from, ec);
}

// Serialises the start of database imports: the flag passes from the route
// to the importer on its thread without a moment in which another start
// could take it (the configuration import looks here too).
std::mutex g_import_start;

constexpr const char* kImportRunning = "Database import is in progress. Please wait until it is finished.";

// Runs `import` on a new thread named `name`, handing the database import
// flag that `guard` holds over to the importer, which takes it itself at its
// entry. Answers once the importer has it (or has already ended). Call with
// g_import_start held.
void hand_over(std::unique_ptr<imports::ImportGuard> guard, const std::string& name, std::function<void()> import) {
  // Shared between the caller and the detached thread through a shared_ptr, because the caller may
  // stop waiting and return while the thread still uses it.
  struct State {
    std::mutex mu;
    std::unique_ptr<imports::ImportGuard> guard;
    std::atomic<bool> released{false};
    std::atomic<bool> done{false};
  };
  auto state = std::make_shared<State>();
  state->guard = std::move(guard);
  threads::start(name, [state, import] {
    {
      // The guard is given up on the new thread immediately before the import begins, which keeps
      // the moment in which nobody holds the flag short. g_import_start, still held by the caller,
      // keeps other starts out during that moment.
      std::lock_guard lock(state->mu);
      state->guard.reset();
    }
    // Set only after the guard is gone. While the guard was held, is_importing() could be true
    // because of it, so the waiting side must not trust that answer before it sees this flag.
    state->released = true;
    try {
      import();
    } catch (...) {
      // An import that throws at once must also end the caller's wait. The exception then travels
      // on to whatever threads::start does with it.
      state->done = true;
      throw;
    }
    state->done = true;
  }).detach();
  // Returning ends the caller's hold on g_import_start, so the wait lasts until the importer holds
  // the flag or has finished. The done flag covers an import so short that a poll each millisecond
  // misses it. After ten seconds the wait is given up, so a stuck thread cannot block the request
  // forever.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < limit && !(state->released && (database::is_importing() || state->done)))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Takes the start lock and the import flag first, then puts the database into the cache folder,
// validates that copy and hands the flag to a background thread. The answer therefore reports only
// that the import has started; later errors go to the log.
Json import_database(const Call& call) {
  const std::string app = call.arg("app").value_or("");
  if (app.empty()) return result(false, "No app specified for import");
  // try_to_lock makes a second request answer at once instead of queueing behind the first. The
  // lock is held until this function returns, which includes the wait inside hand_over.
  std::unique_lock start(g_import_start, std::try_to_lock);
  if (!start) return result(false, kImportRunning);
  // Held through the copying and validation as well, so no other import can begin while this one
  // is still being prepared. Each early return gives it up through the destructor.
  auto guard = std::make_unique<imports::ImportGuard>();
  if (!guard->held()) return result(false, kImportRunning);

  const std::string database_path = call.arg("database_path").value_or("");
  const UploadedFile* file = upload(call, "database_file");
  if (database_path.empty() && !file) return result(false, "No database specified for import");
  const std::string cache = CONFIG->get_str("CACHE_DIR");
  fs::create_directories(cache);
  // A server path takes precedence when both a path and an upload are sent, and the upload is then
  // left where it is. The test above guarantees that file is not null when the path is empty.
  const std::string name = database_path.empty() ? file->filename : fs::path(database_path).filename().string();
  // The importer works on this cached file and not on the original. For "old.db" the name becomes
  // "old.db.", six random characters and ".import.db", so repeated imports of the same file do not
  // collide.
  TempFile cached = make_temp_file(cache, safe_base(name) + ".", ".import.db");
  if (!database_path.empty()) {
    // A path that cannot be copied fails the request.
    fs::copy_file(database_path, cached.path(), fs::copy_options::overwrite_existing);
    ::chmod(cached.path().c_str(), 0600);
  } else {
    move_file(file->path, cached.path());
  }
  logger::info("Received database file '{}' for import. Saving to cache: {}", name, cached.path());
  const bool uploaded = database_path.empty();

  const std::string kind = helpers::lower_ascii(app);
  std::string check;
  std::function<void()> import;
  // A separate copy of the path is taken because release() empties the TempFile, while the import
  // function still needs the path after this handler has returned.
  const std::string path = cached.path();
  if (kind == "kestrune") {
    check = imports::validate_database(path);
    const std::string method = call.arg("method").value_or("");
    const bool backup = helpers::bool_true(json::field(call.kwargs, "backup"));
    import = [ path, method, backup ] {(void)imports::import_kestrune_db(path, method, backup);
  };
}
else if (kind == "plexwatch" || kind == "plexivity") {
  const std::string table = call.arg("table_name").value_or("");
  const std::int64_t interval = helpers::cast_to_int(call.arg("import_ignore_interval").value_or("0"));
  if (kind == "plexwatch") {
    check = plexwatch_import::validate_database(path, table);
    import = [ path, table, interval ] {(void)plexwatch_import::import_from_plexwatch(path, table, interval);
  };
}
else {
  check = plexivity_import::validate_database(path, table);
  import = [ path, table, interval ] {(void)plexivity_import::import_from_plexivity(path, table, interval);
};
}  // namespace
}  // namespace vornix::web::routes
else {
  (void)cached.release();  // the copy stays in the cache
  return result(false, "App not recognized for import");
}
// The validators answer with the word "success" or with a message for the user, which is passed on
// unchanged.
if (check != "success") {
  // An upload goes; a copy of a server path stays in the cache.
  if (!uploaded) (void)cached.release();
  return result(false, check);
}
(void)cached.release();
// The cached file has been released by now. If the TempFile still owned it, leaving this function
// would delete the database under the running importer.
hand_over(std::move(guard),
          kind == "kestrune"    ? "ImportDatabase"
          : kind == "plexwatch" ? "ImportPlexWatch"
                                : "ImportPlexivity",
          std::move(import));
return result(true, "Database import has started. Check the logs to monitor any problems.");
}

// Unlike the database import, an uploaded file takes precedence over a path here, and a given path
// is used directly without a copy in the cache.
Json import_config(const Call& call) {
  // Taking the same lock as import_database closes the gap in hand_over where the flag is briefly
  // free: with the lock held, is_importing() is not read in the middle of a handover.
  const std::unique_lock start(g_import_start, std::try_to_lock);
  if (!start || database::is_importing())
    return result(false, "Database import is in progress. Please wait until it is finished to import a config.");
  std::string path;
  // Optional because only an upload has a cached file to look after. If the import is refused
  // further down, its destructor removes that file.
  std::optional<TempFile> cached;
  if (const UploadedFile* file = upload(call, "config_file")) {
    const std::string cache = CONFIG->get_str("CACHE_DIR");
    fs::create_directories(cache);
    cached.emplace(make_temp_file(cache, safe_base(file->filename) + ".", ".import.ini"));
    move_file(file->path, cached->path());
    logger::info("Received config file '{}' for import. Saving to cache '{}'.", file->filename, cached->path());
    path = cached->path();
  } else {
    path = call.arg("config_path").value_or("");
  }
  if (path.empty()) return result(false, "No config specified for import");
  // A false return means that another config import is pending. The cached file is released only
  // after success, since from then on the import needs it.
  if (!config::set_import_thread(path, helpers::bool_true(json::field(call.kwargs, "backup"))))
    return result(false, "A config import is already pending. Please wait until it is finished.");
  if (cached) (void)cached->release();
  return result(true,
                "Config import has started. Check the logs to monitor any problems. Kestrune will restart "
                "automatically.");
}

Json import_database_tool(const Call& call) {
  static const std::vector<std::pair<std::string, std::string>> apps = {
      {"kestrune", "Kestrune"}, {"plexwatch", "PlexWatch"}, {"plexivity", "Plexivity"}};
  const std::string app = call.arg("app").value_or("");
  // The comparison is exact, so "PlexWatch" does not match here although import_database would
  // accept it. An unknown app gives an empty page and a warning in the log.
  for (const auto& [key, name] : apps)
    if (app == key)
      return Json(serve_template("app_import.html", {{"title", "Import " + name + " Database"}, {"app", name}}));
  logger::warning("No app specified for import.");
  return Json("");
}

Json import_config_tool(const Call&) {
  return Json(serve_template("config_import.html", {{"title", "Import Kestrune Configuration"}}));
}

Json browse(const Call& call) {
  std::string path;
  // A key wins over a path, and without either the listing starts at the data folder. The key is
  // the path in Base64: "L3RtcA==" opens "/tmp".
  if (const auto key = call.arg("key")) {
    const auto decoded = decode_base64(*key);
    // The decoded bytes must be UTF-8 because the path is sent back as a JSON string, which cannot
    // hold arbitrary bytes.
    if (!decoded || !form::valid_utf8(*decoded)) throw HttpError(400, "Invalid key: not Base64 text of a path.");
    path = *decoded;
  } else if (const auto given = call.arg("path")) {
    path = *given;
  } else {
    path = DATA_DIR;
  }
  Json data = web::browse_path(path, false, call.arg("filter_ext").value_or(""));
  // An empty listing is treated as a bad path, so callers do not have to tell the two apart.
  if (data.empty()) return result(false, "Invalid path.");
  return {{"result", "success"}, {"path", path}, {"data", std::move(data)}};
}

// The running configuration is written to disk first so that the copy reflects current settings.
// That result is ignored: if the write fails, the download is made from whatever the file already
// holds.
Reply download_config(const Call&) {
  (void)CONFIG->write();
  std::string copy;
  try {
    copy = copy_to_temp(CONFIG->filename(), ".config.ini");
  } catch (const std::exception& e) {
    // The configuration itself cannot be read: the request fails.
    throw std::runtime_error(std::string("Unable to read the configuration file: ") + e.what());
  }
  // Only the copy is edited from here on. The live CONFIG object and its file keep the values that
  // are blanked for the download.
  try {
    Config blank(copy, true);
    for (const auto& key : config::do_not_download_keys()) {
      if (!blank.set_setting(key, "")) {
        // An environment override blocks the assignment: take the stored
        // entry out and put the key back with its empty default.
        (void)blank.remove_setting(key);
        blank.check_setting(key);
      }
    }
    // A copy that could not be written back would still contain the blanked values, so the failure
    // must stop the download and not merely be logged.
    if (!blank.write()) throw std::runtime_error("the copy could not be written");
    return download(copy, config::FILENAME, true);
  } catch (const std::exception& e) {
    logger::error("Kestrune WebInterface :: Failed to prepare the configuration download: {}", e.what());
  }
  // Reached only after a failure. On success download() passes the file to the web server, which
  // removes it after sending.
  delete_file(copy);
  return json_response(500, result(false, "Error downloading config. Check the logs."));
}

Reply download_database(const Call&) {
  const std::string db_name = fs::path(DB_FILE).filename().string();
  // Declared outside the try block so that the cleanup at the end knows which file to remove. It
  // stays empty if the failure came before the file was created.
  std::string copy;
  try {
    const std::string cache = CONFIG->get_str("CACHE_DIR");
    fs::create_directories(cache);
    // Made in the cache folder rather than the system's temporary one, and released at once
    // because SQLite may add side files that a TempFile would not remove.
    copy = make_temp_file(cache, "", "." + db_name).release();
    database::copy_database(copy);
    database::Connection db = database::open_connection(copy);
    // Waits up to 20 seconds for a lock on the copy instead of failing at once. BEGIN IMMEDIATE
    // then takes the write lock up front, so the token updates are applied together or not at all.
    sqlite3_busy_timeout(db.get(), 20000);
    (void)database::execute(db.get(), "BEGIN IMMEDIATE");
    try {
      (void)database::execute(db.get(), "UPDATE users SET user_token = NULL, server_token = NULL");
      (void)database::execute(db.get(), "UPDATE user_login SET jwt_token = NULL");
      (void)database::execute(db.get(), "COMMIT");
    } catch (...) {
      (void)sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
      // After the rollback the error goes to the outer handler, so a copy that still has its
      // tokens is removed and not sent.
      throw;
    }
    // The connection must be closed before the file is sent. In WAL mode, recent changes can sit
    // in a side file until the last connection closes, and the server streams only the main file.
    db.reset();
    ::chmod(copy.c_str(), 0600);
    return download(copy, db_name, true);
  } catch (const std::exception& e) {
    logger::error("Kestrune WebInterface :: Failed to export database: {}", e.what());
  }
  // The connection was closed while the exception left the try block, so the copy and its side
  // files can now be deleted. Errors are ignored because a side file often does not exist.
  if (!copy.empty()) {
    std::error_code ec;
    fs::remove(copy, ec);
    for (const char* side : {"-journal", "-wal", "-shm"}) fs::remove(copy + side, ec);
  }
  return json_response(500, result(false, "Error downloading database. Check the logs."));
}

Reply download_log(const Call& call) {
  const std::string logfile = call.arg("logfile").value_or("");
  // The request value only selects one of three fixed names and never becomes part of the path. An
  // unknown or missing value gives the main log.
  const std::string name = logfile == "kestrune_api"     ? logger::FILENAME_API
                           : logfile == "plex_websocket" ? logger::FILENAME_PLEX_WEBSOCKET
                                                         : logger::FILENAME;
  const fs::path path = fs::path(CONFIG->get_str("LOG_DIR")) / name;
  // What is sent is a snapshot, so lines logged during the download do not change the file being
  // streamed.
  return download(copy_to_temp(path, "." + name), name, true);
}

Reply download_plex_log(const Call& call) {
  const std::string folder = CONFIG->get_str("PMS_LOGS_FOLDER");
  if (folder.empty()) return json_response(200, result(false, "Plex log folder not set in the settings."));
  // With no arguments this gives "Plex Media Server.log". A log_type of "SCANNER" gives "Plex
  // Media Scanner.log", and logfile is used only when log_type is missing or empty.
  std::string name = "Plex Media Server";
  if (const auto log_type = call.arg("log_type"); log_type && !log_type->empty())
    name = "Plex Media " + capitalised(*log_type);
  else if (const auto logfile = call.arg("logfile"); logfile && !logfile->empty())
    name = *logfile;
  // Added to each form of the name, so logfile has to be given without its extension.
  name += ".log";
  const fs::path path = fs::path(folder) / name;
  std::error_code ec;
  // Both checks matter because logfile is free text: it may contain "..", and joining an absolute
  // path with / discards the folder on the left. A result outside the log folder gets the same
  // answer as a file that does not exist.
  if (helpers::is_subdir(path.string(), folder) && fs::is_regular_file(path, ec)) {
    // logfile may name a file in a subfolder. Only the last component is used here, since a slash
    // in the suffix would make the temporary file's template point into a folder of its own.
    const std::string own = path.filename().string();
    return download(copy_to_temp(path, "." + own), own, true);
  }
  return json_response(200, result(false, fmt::format("Plex log file '{}' not found.", name)));
}

Json delete_cache(const Call& call) { return clear_cache(helpers::bool_true(json::field(call.kwargs, "images"))); }

Json delete_image_cache(const Call&) { return clear_cache(true); }

Json delete_hosted_images(const Call& call) {
  const std::string rating_key = id_arg(call, "rating_key").value_or("");
  const std::string service = call.arg("service").value_or("");
  const bool all = helpers::bool_true(json::field(call.kwargs, "delete_all"));
  const auto done = DataFactory().delete_img_info(rating_key, service, all);
  // Three outcomes are told apart: a string is the name of the service that was cleared, another
  // value means the rating key was missing, and no value at all means the service was not
  // recognised.
  if (done && done->is_string())
    return result(true, fmt::format("Deleted hosted images from {}.", capitalised(done->get<std::string>())));
  if (done) return result(false, "Failed to delete hosted images: rating_key not provided.");
  return result(false, fmt::format("Failed to delete hosted images: invalid service '{}' provided.", service));
}

Json delete_lookup_info(const Call& call) {
  const std::string rating_key = id_arg(call, "rating_key").value_or("");
  const std::string service = call.arg("service").value_or("");
  const bool all = helpers::bool_true(json::field(call.kwargs, "delete_all"));
  const auto done = DataFactory().delete_lookup_info(rating_key, service, all);
  // Here an absent value and a false one lead to the same message, so the answer does not say
  // which of the two happened.
  if (done && *done) return result(true, "Deleted lookup info.");
  return result(false, "Failed to delete lookup info.");
}

Json support(const Call&) { return Json(serve_template("support.html", {{"title", "Support"}})); }

// Passes an empty list of required parameters, which suits the routes whose arguments can all be
// left out. The two imports have required ones and call api2::help_text directly.
std::string help(std::string_view summary, const std::vector<std::string>& optional, std::string_view returns) {
  return api2::help_text(summary, {}, optional, returns);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
  std::string clean;
  // Line breaks are dropped first because encoders often wrap long text. Other whitespace stays in
  // and is rejected below.
  for (char c : text)
    if (c != '\n' && c != '\r') clean += c;
  // Unpadded Base64 is refused: each group must have four characters, so "L3RtcA" with six fails
  // while "L3RtcA==" passes.
  if (clean.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(clean[i]);
    const bool pad = c == '=';
    // Padding may stand only in the last two places, and the test two lines down also rejects a
    // normal character after it, as in "ab=c". These checks come first because the decoder's
    // return value does not reveal how much padding there was.
    if (pad && i + 2 < clean.size()) return std::nullopt;
    if (!pad && !std::isalnum(c) && c != '+' && c != '/') return std::nullopt;
    if (!pad && i > 0 && clean[i - 1] == '=') return std::nullopt;
  }
  if (clean.empty()) return std::string();
  // Four characters decode to three bytes, and EVP_DecodeBlock counts padding as zero bytes.
  // "L3RtcA==" has 8 characters, so 6 bytes are written; the two padding signs take off 2 and
  // leave the 4 bytes of "/tmp".
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (clean.ends_with("=="))
    size -= 2;
  else if (clean.ends_with("="))
    size -= 1;
  out.resize(size);
  return out;
}

// Deletes the file unless release() has emptied the path. The error code form of remove is used
// because a destructor must not throw, and a file that is already gone does no harm.
TempFile::~TempFile() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove(path_, ec);
  }
}

// The result goes between double quotes in a header, so quotes, backslashes and control
// characters, line breaks among them, are left out: a"b.db becomes ab.db. Bytes above 0x7f are
// kept as they are.
std::string attachment_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f && c != '"' && c != '\\') out += static_cast<char>(c);
  return out.empty() ? "download" : out;
}

// Only describes the answer and does not open the file, so the path must still exist when the
// server sends it. With temporary set, ownership passes to the server, and the caller must not
// delete the file afterwards.
Response download(const std::string& path, const std::string& name, bool temporary) {
  Response out;
  out.file = path;
  out.temporary_file = temporary;
  out.content_type = "application/octet-stream";
  out.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"{}\"", attachment_name(name)));
  return out;
}

std::string TempFile::release() {
  std::string out = std::move(path_);
  // A moved-from string has an unspecified value, so it is cleared explicitly. Otherwise the
  // destructor could still find a path and delete the file just given away.
  path_.clear();
  return out;
}

TempFile make_temp_file(const std::string& folder, const std::string& prefix, const std::string& suffix) {
  // mkstemps replaces the six X characters in this string in place, so name holds the real path
  // afterwards. With the folder "/tmp", no prefix and ".config.ini", the template is
  // "/tmp/XXXXXX.config.ini" and the suffix length passed is 11.
  std::string name = (fs::path(folder) / (prefix + "XXXXXX" + suffix)).string();
  const int fd = ::mkstemps(name.data(), static_cast<int>(suffix.size()));
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Unable to create a file in " + folder);
  ::close(fd);
  // The descriptor is closed but the empty file remains, which reserves the name. Callers open it
  // again by path or replace it.
  return TempFile(std::move(name));
}

// Returns the reason a folder must not be cleared, worded to follow "Refused to clear X:", or
// nothing when it may be cleared.
std::optional<std::string> cache_guard(const std::string& folder) {
  if (folder.empty()) return std::string("it is not set");
  std::error_code ec;
  const fs::path target = fs::absolute(folder, ec);
  // A folder that cannot be made absolute is refused with this same reason, so doubt leads to a
  // refusal and not to a deletion.
  if (ec || target == target.root_path()) return std::string("it is the root folder");
  const std::vector<std::pair<std::string, std::string>> kept = {{DATA_DIR, "the data folder"},
                                                                 {DB_FILE, "the database"},
                                                                 {CONFIG_FILE, "the configuration file"},
                                                                 {CONFIG->get_str("LOG_DIR"), "the log folder"},
                                                                 {CONFIG->get_str("BACKUP_DIR"), "the backup folder"},
                                                                 {CONFIG->get_str("EXPORT_DIR"), "the export folder"}};
  // The question is whether a kept path lies within the folder to be cleared, not the reverse.
  // With the data in "/srv/data", clearing "/srv" or "/srv/data" is refused, while
  // "/srv/data/cache" is allowed.
  for (const auto& [path, what] : kept)
    if (!path.empty() && helpers::is_subdir(path, target.string())) return "it is or holds " + what;
  return std::nullopt;
}

Json clear_cache(bool images) {
  const std::string cache_dir = CONFIG->get_str("CACHE_DIR");
  const std::string folder = images ? image_cache::folder() : cache_dir;
  // This must come before remove_all, since both folders depend on settings and the deletion is
  // recursive.
  if (const auto refused = cache_guard(folder)) {
    logger::warning("Refused to clear {}: {}.", folder, *refused);
    return result(false, fmt::format("Refused to clear {}: {}.", folder, *refused));
  }
  logger::info(images ? "Clearing images cache..." : "Clearing cache...");
  std::error_code ec;
  fs::remove_all(folder, ec);
  ec.clear();
  // create_directories returns true only if it made the folder. If remove_all left it standing,
  // the result is false without an error, which is how an incomplete deletion is noticed; the
  // error of remove_all itself is dropped.
  const bool made = fs::create_directories(folder, ec);
  // Done before the outcome is checked, because even a failed attempt may have removed images that
  // the image cache still counts on.
  image_cache::reset();
  if (!made || ec) {
    logger::exception("Failed to create {}: {}.", folder,
                      ec ? ec.message() : std::string("the folder could not be emptied"));
    return result(false, fmt::format("Failed to make {}.", folder));
  }
  const char* done = images ? "Cleared the images cache." : "Cleared the cache.";
  logger::info(done);
  return result(true, done);
}

// Builds the table of routes for this file's handlers, all of them with Access::admin. The imports
// and deletions are post_only, while the pages, the browser and the downloads are not. A row is
// moved into the list once complete, so changes must come before its push_back.
std::vector<Route> file_routes() {
  std::vector<Route> out;
  Route database_import = row("import_database", Access::admin, Output::json, import_database);
  database_import.post_only = true;
  // The two import handlers look for files in the request, so their rows are the ones that ask for
  // an upload body.
  database_import.body = Body::upload;
  database_import.api_names = {"import_database"};
  database_import.api_help = api2::help_text(
      "Import a Kestrune, PlexWatch, or Plexivity database into Kestrune.",
      {"app (str):                \"kestrune\" or \"plexwatch\" or \"plexivity\"",
       "database_file (file):     The database file to import (multipart/form-data), OR",
       "database_path (str):      The full path to the database file to import",
       "method (str):             For Kestrune databases: \"merge\" or \"overwrite\"",
       "table_name (str):         For PlexWatch or Plexivity databases: \"processed\" or \"grouped\""},
      {"backup (bool):            For Kestrune databases: true or false to make a backup first",
       "import_ignore_interval (int): For PlexWatch or Plexivity databases: the minimum seconds of a play"},
      "json:\n    {\"result\": \"success\",\n     \"message\": \"Database import has started. Check the logs to "
      "monitor any problems.\"}");
  out.push_back(std::move(database_import));

  Route config_import = row("import_config", Access::admin, Output::json, import_config);
  config_import.post_only = true;
  config_import.body = Body::upload;
  config_import.api_names = {"import_config"};
  config_import.api_help = api2::help_text(
      "Import a Kestrune config file.",
      {"config_file (file):       The config file to import (multipart/form-data), OR",
       "config_path (str):        The full path to the config file to import"},
      {"backup (bool):            true or false whether to make a backup of the current config first"},
      "json:\n    {\"result\": \"success\",\n     \"message\": \"Config import has started. Check the logs to "
      "monitor any problems. Kestrune will restart automatically.\"}");
  out.push_back(std::move(config_import));

  out.push_back(row("import_database_tool", Access::admin, Output::page, import_database_tool));
  out.push_back(row("import_config_tool", Access::admin, Output::page, import_config_tool));

  Route browse_row = row("browse_path", Access::admin, Output::json, browse);
  // These are exactly the arguments that browse reads; a new one must be added in both places.
  browse_row.only_args = std::vector<std::string>{"key", "path", "filter_ext"};
  out.push_back(std::move(browse_row));

  Route config = row("download_config", Access::admin, Output::raw, download_config);
  config.api_names = {"download_config"};
  config.api_help = help("Download the Kestrune configuration file.", {}, "file:\n    config.ini");
  out.push_back(std::move(config));

  Route database = row("download_database", Access::admin, Output::raw, download_database);
  database.api_names = {"download_database"};
  database.api_help = help("Download the Kestrune database file.", {}, "file:\n    kestrune.db");
  out.push_back(std::move(database));

  Route log = row("download_log", Access::admin, Output::raw, download_log);
  log.api_names = {"download_log"};
  log.api_help =
      help("Download the Kestrune log file.", {"logfile (str):          'kestrune', 'kestrune_api', 'plex_websocket'"},
           "file:\n    kestrune.log");
  out.push_back(std::move(log));

  Route plex_log = row("download_plex_log", Access::admin, Output::raw, download_plex_log);
  plex_log.api_names = {"download_plex_log"};
  plex_log.api_help = help("Download the Plex log file.",
                           {"logfile (int):          The name of the Plex log file,",
                            "                        e.g. \"Plex Media Server\", \"Plex Media Scanner\""},
                           "file:\n    Plex Media Server.log");
  out.push_back(std::move(plex_log));

  Route image_cache_row = row("delete_image_cache", Access::admin, Output::json, delete_image_cache);
  image_cache_row.post_only = true;
  image_cache_row.api_names = {"delete_image_cache"};
  image_cache_row.api_help = help("Delete and recreate the image cache directory.", {}, "json:\n    None");
  out.push_back(std::move(image_cache_row));

  Route cache = row("delete_cache", Access::admin, Output::json, delete_cache);
  cache.post_only = true;
  cache.api_names = {"delete_cache"};
  cache.api_help = help("Delete and recreate the cache directory.",
                        {"images (bool):          True to clear only the images cache"}, "json:\n    None");
  out.push_back(std::move(cache));

  Route hosted = row("delete_hosted_images", Access::admin, Output::json, delete_hosted_images);
  hosted.post_only = true;
  hosted.api_names = {"delete_hosted_images"};
  hosted.api_help =
      help("Delete the images uploaded to image hosting services.",
           {"rating_key (int):       1234",
            "                        Note: Must be the movie, show, "
            "season, artist, or album rating key",
            "service (str):          'imgur' or 'cloudinary'",
            "delete_all (bool):      'true' to delete all images form the service"},
           "json:\n    {\"result\": \"success\",\n     \"message\": \"Deleted hosted images from Imgur.\"}");
  out.push_back(std::move(hosted));

  Route lookup = row("delete_lookup_info", Access::admin, Output::json, delete_lookup_info);
  lookup.post_only = true;
  lookup.api_names = {"delete_lookup_info"};
  lookup.api_help = help("Delete the 3rd party API lookup info.",
                         {"rating_key (int):       1234",
                          "                        Note: Must be the movie, show, "
                          "artist, album, or track rating key",
                          "service (str):          'themoviedb' or 'tvmaze' or 'musicbrainz'",
                          "delete_all (bool):      'true' to delete all images form the service"},
                         "json:\n    {\"result\": \"success\",\n     \"message\": \"Deleted lookup info.\"}");
  out.push_back(std::move(lookup));

  out.push_back(row("support", Access::admin, Output::page, support));
  return out;
}

}  // namespace vornix::web::routes
