/*
 * Takes the process from a config file path to a running server. initialize() holds INIT_LOCK
 * while it loads the config, settles the folders, starts logging, checks the database, fills in
 * missing secrets and records the release, and it sets INITIALIZED as its last step. start() does
 * nothing until that flag is set, then starts the scheduler and the services, with
 * startup_refresh() on a thread of its own. Work that lives elsewhere is reached through
 * services::hooks(). A bad config or a failed database check ends the process through fatal(),
 * while an unwritable folder or lock file is only logged.
 */
#include "vornix/vornix.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "vornix/core/analytics.h"
#include "vornix/core/archive.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/database_maintenance.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/logger.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/services.h"
#include "vornix/core/threads.h"
#include "vornix/vornix_internal.h"

extern char** environ;

namespace vornix {

namespace fs = std::filesystem;

// Held for the whole of initialize(), so testing INITIALIZED and setting it at the end act as one
// step.
std::mutex INIT_LOCK;

namespace detail {
// Turns true only after CONFIG and CONFIG_FILE are both assigned, so a thread that reads true can
// use them without taking INIT_LOCK.
std::atomic<bool> CONFIG_READY{false};
}

const char* version_text() { return common::RELEASE.data(); }

namespace {

std::string data_path(const std::string& name) { return (fs::path(DATA_DIR) / name).string(); }

// Answers the error text, or nothing when the file was written.
std::optional<std::string> write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::string(std::strerror(errno));
  out << text;
  // The stream buffers its output, so a full disk may show up only here. Without the flush that
  // failure would happen in the destructor, where nobody sees it.
  out.flush();
  if (!out) return std::string(std::strerror(errno));
  return std::nullopt;
}

// Fills error only when it answers nothing. An empty file yields an empty string, because the
// failed insert marks ss and not in, which is the stream tested afterwards.
std::optional<std::string> read_text(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  return ss.str();
}

// Creating a file in a folder takes both write and search permission, hence the two flags.
bool can_write(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

void set_secret(const char* key, const char* message) {
  logger::debug(message);
  const auto value = generate_uuid();
  // Registered as a mask word before it enters the config, so that log lines from the following
  // calls already find it on the list.
  logger::add_mask_words({value});
  CONFIG->set_setting(key, value);
  CONFIG->write();
}

// What a backup cut off by the end of the process left in the backup folder.
void remove_backup_leftovers() {
  for (const auto& file : archive::remove_backup_leftovers(
           CONFIG->get_str("BACKUP_DIR"), [](const fs::path&path, const std::string&reason) {
             logger::error("Unable to remove {} left by an interrupted backup: {}", path.string(), reason);
           }))
    logger::info("Removed {}, left by an interrupted backup.", file.string());
}

// What a database import cut off by the end of the process (a kill, a power
// cut) left in the cache folder: the uploaded or copied file and SQLite's
// files beside it. No import runs before the start is done.
void remove_import_leftovers() {
  const fs::path folder = CONFIG->get_str("CACHE_DIR");
  // Selects the non-throwing overloads: a missing or unreadable cache folder ends the loop instead
  // of the start.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool leftover = false;
    // The size test demands something in front of the suffix: "a.import.db-wal" counts as a
    // leftover, a file named just ".import.db" does not.
    for (const char* suffix : {".import.db", ".import.db-wal", ".import.db-shm", ".import.db-journal"})
      leftover = leftover || (name.ends_with(suffix) && name.size() > std::string_view(suffix).size());
    // Kept apart from ec, so that a failed type check skips this one file and does not end the
    // loop.
    std::error_code type_ec;
    if (!leftover || !it->is_regular_file(type_ec)) continue;
    std::error_code rm_ec;
    // remove() gives false without an error when the file is already gone, and then neither
    // message is logged.
    if (fs::remove(it->path(), rm_ec))
      logger::info("Removed {}, left by an interrupted database import.", it->path().string());
    else if (rm_ec)
      logger::error("Unable to remove {} left by an interrupted database import: {}", it->path().string(),
                    rm_ec.message());
  }
}

// The newest backup archive of a sound database in the backup folder, or
// nothing. Archive names carry their time, so the last name is the newest.
std::optional<fs::path> newest_backup() {
  std::optional<fs::path> newest;
  std::error_code ec;
  for (fs::directory_iterator it(CONFIG->get_str("BACKUP_DIR"), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("kestrune.backup-") || !name.ends_with(".db.zip") ||
        name.find(".corrupt") != std::string::npos)
      continue;
    // Names are compared as text: one with 20240102 beats one with 20231231, as 4 is greater than
    // 3 at the first difference.
    if (!newest || name > newest->filename().string()) newest = it->path();
  }
  return newest;
}

// How to get going again after the check found the database file damaged.
std::string restore_advice() {
  // Only builds text and touches no file. Both answers begin with a space because the caller
  // appends them after a full stop.
  const std::string db_file = DB_FILE;
  const auto backup = newest_backup();
  if (!backup)
    return fmt::format(
        " No backup of the database was found in {}: stop Kestrune, move {} aside and start Kestrune again to begin "
        "with an empty database.",
        CONFIG->get_str("BACKUP_DIR"), db_file);
  // The -wal and -shm files belong to the damaged database. Left in place, SQLite could apply the
  // old log to the restored file.
  return fmt::format(
      " The newest backup is {}. To restore it: stop Kestrune, replace {} with the file {} inside that zip archive "
      "(and delete {}-wal and {}-shm when they exist), then start Kestrune again.",
      backup->string(), db_file, database::BACKUP_MEMBER, db_file, db_file);
}

void log_banner() {
  logger::info("Starting Kestrune {}", common::RELEASE);
  std::string label;
  // The first match wins, so a process with both DOCKER and SNAP set is labelled Docker.
  if (DOCKER) {
    label = "[Docker] ";
  } else if (SNAP) {
    label = "[Snap] ";
  } else if (FROZEN) {
    label = "[Bundle] ";
  }
  const auto& distro = common::PLATFORM_LINUX_DISTRO();
  logger::info("{}{} {} ({}{})", label, common::PLATFORM(), common::PLATFORM_RELEASE(), common::PLATFORM_VERSION(),
               distro.empty() ? std::string() : " - " + distro);
  logger::info("{} (UTC{})", SYS_TIMEZONE, SYS_UTC_OFFSET);
  const auto override_language = CONFIG->get_str("PMS_LANGUAGE");
  logger::info("Language {}{} / Encoding {}", SYS_LANGUAGE,
               override_language.empty() ? std::string() : " (override " + override_language + ")", SYS_ENCODING);
  auto runtime = common::RUNTIME_VERSION();
  // Line breaks are dropped so that the runtime text stays one log entry.
  runtime.erase(std::remove_if(runtime.begin(), runtime.end(), [](char c) { return c == '\n' || c == '\r'; }),
                runtime.end());
  logger::info(runtime);
  logger::info("SQLite {}", common::SQLITE_VERSION_TEXT());
  logger::info("Program Dir: {}", PROG_DIR);
  logger::info("Config File: {}", CONFIG_FILE);
  logger::info("Database File: {}", DB_FILE);
}

}  // namespace

// Answers true only to the call that did the work. The order matters: the logger needs the settled
// LOG_DIR, the cleanups need the settled folders, and the upgrade runs only on a database that
// passed its check.
bool initialize(const std::string& config_file) {
  std::lock_guard guard(INIT_LOCK);
  // A second call must not swap CONFIG under threads that already read it.
  if (INITIALIZED) return false;

  try {
    CONFIG = std::make_unique<Config>(config_file);
  } catch (const std::exception&) {
    alert_message("Failed to start Kestrune: Config file is corrupted.\n\n" + config_file);
    fatal("Unable to initialize Kestrune due to a corrupted config file. Exiting...");
  }
  CONFIG_FILE = config_file;
  detail::CONFIG_READY = true;

  if (SNAP_MIGRATE) {
    const char* common_dir = std::getenv("SNAP_COMMON");
    const std::string old_dir = (fs::path(common_dir ? common_dir : "") / "Kestrune").string();
    for (const char* key : {"HTTPS_CERT", "HTTPS_CERT_CHAIN", "HTTPS_KEY", "LOG_DIR", "BACKUP_DIR", "CACHE_DIR",
                            "EXPORT_DIR", "NEWSLETTER_DIR"}) {
      auto value = CONFIG->get_str(key);
      // The search resumes behind the inserted text, so a DATA_DIR that contains old_dir is not
      // replaced again without end. With "/c/Kestrune" becoming "/c/Kestrune/d",
      // "/c/Kestrune/logs" turns into "/c/Kestrune/d/logs" and the search goes on at position 13.
      for (auto pos = value.find(old_dir); pos != std::string::npos; pos = value.find(old_dir, pos + DATA_DIR.size()))
        value.replace(pos, old_dir.size(), DATA_DIR);
      CONFIG->set_setting(key, value);
    }
  }

  const auto port = CONFIG->get_int("HTTP_PORT");
  // Both ends are accepted: 21 and 65535 stay, 20 and 65536 are replaced by 8181.
  if (port < 21 || port > 65535) {
    logger::warning("HTTP_PORT out of bounds: 21 < {} < 65535", port);
    CONFIG->set_setting("HTTP_PORT", 8181);
  }

  if (CONFIG->get_str("HTTPS_CERT").empty()) CONFIG->set_setting("HTTPS_CERT", data_path("server.crt"));
  if (CONFIG->get_str("HTTPS_KEY").empty()) CONFIG->set_setting("HTTPS_KEY", data_path("server.key"));

  const auto [log_dir, log_writable] = check_folder_writable(CONFIG->get_str("LOG_DIR"), data_path("logs"), "logs");
  // Stored even when not writable, since log_dir is then the last folder tried.
  CONFIG->set_setting("LOG_DIR", log_dir);
  if (!log_writable && !QUIET) std::fputs("Unable to create the log directory. Logging to screen only.\n", stderr);

  // Only ever switches VERBOSE on, so a value set before this call survives a config that has it
  // off.
  if (CONFIG->get_bool("VERBOSE_LOGS")) VERBOSE = true;
  logger::initLogger(!QUIET, log_writable ? log_dir : std::string(), VERBOSE);

  services::call(services::hooks().initialize_object_client, data_path("pms_client.ini"),
                 (fs::path(log_dir) / "pms_client.log").string());

  log_banner();
  service_urls::apply_environment();

  if (DOCKER && !DOCKER_MOUNT)
    logger::warning(
        "Docker /config volume not mounted. Using a Docker volume instead. All data may be cleared when the container "
        "is recreated or updated.");

  for (const auto& [key, folder] :
       std::array<std::pair<const char*, const char*>, 4>{{{"BACKUP_DIR", "backups"},
                                                           {"CACHE_DIR", "cache"},
                                                           {"EXPORT_DIR", "exports"},
                                                           {"NEWSLETTER_DIR", "newsletters"}}}) {
    // The setting is overwritten with the folder really in use, which may be the fallback. The
    // writable flag is dropped: an unusable folder here does not stop the start.
    CONFIG->set_setting(key, check_folder_writable(CONFIG->get_str(key), data_path(folder), folder).first);
  }
  remove_backup_leftovers();
  remove_import_leftovers();

  // The check is all or nothing; running on without it, on a missing or
  // half-upgraded schema, would lose plays.
  try {
    database::dbcheck(DB_FILE);
  } catch (const std::exception& e) {
    // Trailing full stops are cut because the messages below add their own.
    std::string reason = e.what();
    while (!reason.empty() && reason.back() == '.') reason.pop_back();
    // A damaged file is not opened for writing at all, so no play goes into
    // it; the message says how to come back from a backup.
    const auto* db_error = dynamic_cast<const DatabaseError*>(&e);
    // The low byte is the primary SQLite code, so extended codes match as well: 779 & 0xff is 11.
    // The text search catches errors that are not a DatabaseError.
    const bool damaged = (db_error && (db_error->code() & 0xff) == 11 /* SQLITE_CORRUPT */) ||
                         reason.find("malformed") != std::string::npos;
    const std::string advice = damaged ? restore_advice() : std::string();
    logger::error("Can't connect to the database: {}{}", reason, damaged ? "." + advice : std::string());
    fatal(fmt::format("Can't connect to the database: {}.{} Exiting...", reason, advice));
  }

  try {
    upgrade();
  } catch (const std::exception& e) {
    logger::error("Could not perform upgrades: {}", e.what());
  }

  services::call(services::hooks().blacklist_stored_settings);

  if (CONFIG->get_str("PMS_UUID").empty()) set_secret("PMS_UUID", "Generating UUID...");
  if (CONFIG->get_str("API_KEY").empty()) set_secret("API_KEY", "Generating API key...");
  if (CONFIG->get_str("JWT_SECRET").empty() || CONFIG->get_bool("JWT_UPDATE_SECRET")) {
    // Cleared before set_secret(), whose write() then saves flag and secret together. A flag left
    // on would replace the secret at every start.
    CONFIG->set_setting("JWT_UPDATE_SECRET", 0);
    set_secret("JWT_SECRET", "Generating JWT secret...");
  }

  if (const auto& get_version = services::hooks().get_version) {
    // The hook may answer nothing; CURRENT_VERSION and the two git settings then keep their
    // values.
    if (auto v = get_version()) {
      CURRENT_VERSION = v->current_version;
      CONFIG->set_setting("GIT_REMOTE", v->git_remote);
      CONFIG->set_setting("GIT_BRANCH", v->git_branch);
    }
  }
  if (!CURRENT_VERSION.empty()) {
    const auto path = data_path("version.lock");
    if (auto err = write_text(path, CURRENT_VERSION))
      logger::error("Unable to write current version to file '{}': {}", path, *err);
  }

  auto update_state = get_update_state();
  update_state.latest_version = CURRENT_VERSION;
  if (CONFIG->get_bool("CHECK_GITHUB_ON_STARTUP") && CONFIG->get_bool("CHECK_GITHUB") &&
      services::hooks().check_update_on_startup) {
    // Published before the hook runs, so that whatever the check stores afterwards is not
    // overwritten by this copy.
    set_update_state(update_state);
    try {
      services::hooks().check_update_on_startup();
    } catch (const std::exception& e) {
      logger::exception("Unhandled exception: {}", e.what());
      // Read again because the hook may have changed the state before it threw; only
      // latest_version is put back.
      update_state = get_update_state();
      update_state.latest_version = CURRENT_VERSION;
      set_update_state(update_state);
    }
  } else {
    set_update_state(update_state);
  }

  const std::string release(common::RELEASE);
  const auto release_lock = data_path("release.lock");
  // Starting from the running release means that a missing or unreadable lock file does not count
  // as an update.
  PREV_RELEASE = release;
  if (fs::exists(release_lock)) {
    std::string error;
    if (auto text = read_text(release_lock, error)) {
      PREV_RELEASE = *text;
    } else {
      logger::error("Unable to read previous release from file '{}': {}", release_lock, error);
    }
  }
  // Any difference in the text counts, so going back to an older release also sets UPDATE.
  if (PREV_RELEASE != release) {
    CONFIG->set_setting("UPDATE_SHOW_CHANGELOG", 1);
    CONFIG->write();
    UPDATE = true;
  }
  // Must come after the comparison, as it overwrites the only record of the previous release.
  if (auto err = write_text(release_lock, release))
    logger::error("Unable to write current release to file '{}': {}", release_lock, *err);

  INITIALIZED = true;
  return true;
}

void start() {
  if (!INITIALIZED) return;
  auto& h = services::hooks();
  logger::filter_usernames();
  {
    // The signal watcher may be shutting down already and reads SCHED.
    std::lock_guard guard(SCHED_LOCK);
    SCHED = std::make_unique<Scheduler>("MainScheduler");
  }
  // The refresh's first reconciliation arms stale-session timers on the
  // activity scheduler, so that one runs first.
  services::call(h.start_activity_scheduler);
  // Detached, so start() does not wait for the server connection and nothing joins the thread
  // later.
  threads::start("StartupRefresh", startup_refresh).detach();
  services::call(h.start_notification_threads);
  services::call(h.check_browser_enabled);
  services::call(h.revalidate_devices);
  services::call(h.start_newsletter_scheduler);
  services::call(h.cancel_exports);
  if (CONFIG->get_bool("FIRST_RUN_COMPLETE")) {
    // A registered hook replaces the built-in analytics; the two never both run.
    if (h.run_analytics) {
      h.run_analytics();
    } else {
      analytics::run_analytics();
    }
  }
}

// Each step runs only when its settings are present. With a token but no PMS_IP, the token notice
// and the user refresh can still run, while the server resources and the library refresh are
// skipped.
void startup_refresh() {
  auto& h = services::hooks();
  const bool token = !CONFIG->get_str("PMS_TOKEN").empty();
  const bool ip = !CONFIG->get_str("PMS_IP").empty();
  if (token) services::call(h.notify_token_expired);
  if (token && ip && !CONFIG->get_str("PMS_PORT").empty()) services::call(h.get_server_resources);
  if (CONFIG->get_bool("FIRST_RUN_COMPLETE")) {
    services::call(h.connect_server, true, true);
  } else {
    logger::info("Setup wizard not completed. Skipping Plex server connection.");
  }
  if (token && CONFIG->get_bool("REFRESH_USERS_ON_STARTUP")) services::call(h.refresh_users);
  if (ip && token && CONFIG->get_bool("REFRESH_LIBRARIES_ON_STARTUP")) services::call(h.refresh_libraries);
}

void upgrade() {
  logger::info("Checking if the configurastion upgrades are required...");
  logger::info("Configuration upgrade complete.");
}

void alert_message(const std::string&, const std::string&) {
  // Windows and macOS show a blocking dialog; a Linux server has no desktop to show it on.
}

// Answers the folder to use and whether it can be written. If "/a" fails and "/b" is the fallback,
// the answer names "/b" with the result of its own check.
std::pair<std::string, bool> check_folder_writable(const std::string& folder, const std::string& fallback,
                                                   const std::string& name) {
  const std::string dir = folder.empty() ? fallback : folder;
  auto fall_back = [&]() -> std::pair<std::string, bool> {
    if (!fallback.empty() && fallback != dir) {
      logger::warning("Falling back to {} dir '{}'", name, fallback);
      // The empty fallback limits the recursion to one further call.
      return check_folder_writable(fallback, "", name);
    }
    return {dir, false};
  };
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    // Creates missing parent folders too.
    fs::create_directories(dir, ec);
    if (ec) {
      logger::error("Could not create {} dir '{}': {}", name, dir, ec.message());
      return fall_back();
    }
  }
  // Also rejects a plain file that has the folder's name.
  if (!fs::is_directory(dir, ec) || !can_write(dir)) {
    logger::error("Cannot write to {} dir '{}'", name, dir);
    return fall_back();
  }
  return {dir, true};
}

void launch_browser(const std::string& host, int port, const std::string& root) {
  // A desktop session is the only place with a default browser to open.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return;
  const std::string h = (host.empty() || host == "0.0.0.0" || host == "::") ? "localhost" : host;
  // The null test lets this work before initialize() has created CONFIG.
  const bool https = CONFIG && CONFIG->get_bool("ENABLE_HTTPS");
  const auto url = fmt::format("{}://{}:{}{}", https ? "https" : "http", h, port, root);
  std::string prog = "xdg-open";
  std::array<char*, 3> argv{prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc is read and not errno.
  if (int rc = ::posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
    logger::error("Could not launch browser: {}", std::strerror(rc));
}

// Answers 32 lowercase hex digits without dashes. Throws when the system gives no random bytes,
// and initialize() does not catch that.
std::string generate_uuid() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until all 16 are there.
  while (got < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("No secure random source: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  // The masks keep the random low bits and fix the high ones: 0xa7 becomes 0x47 here, and 0xff
  // becomes 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(32);
  // The padding keeps two digits per byte: 5 gives "05". Without it the length would vary.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// Does not return. _exit skips destructors, exit handlers and stdio flushing, so the pid file, the
// logger and both streams are dealt with by hand first.
void fatal(const std::string& message) {
  // A start that fails leaves no pid file to block the next one.
  if (CREATEPID) {
    // Keeps a failed removal from throwing, which would stop the message and the exit below.
    std::error_code ec;
    fs::remove(PIDFILE, ec);
  }
  logger::shutdown();
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace vornix
