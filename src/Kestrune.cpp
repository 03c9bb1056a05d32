// The launcher: fixes the program and data folders, reads the locale, the
// time zone and the command line, handles the pid file and daemon mode, then
// initialises and starts the program and enters the wait loop.
#include <langinfo.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <date/tz.h>
#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "vornix/activity/activity_pinger.h"
#include "vornix/activity/activity_processor.h"
#include "vornix/activity/activity_sched.h"
#include "vornix/activity/services.h"
#include "vornix/activity/web_socket.h"
#include "vornix/core/analytics.h"
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/services.h"
#include "vornix/core/threads.h"
#include "vornix/core/versioncheck.h"
#include "vornix/data/services.h"
#include "vornix/export/exporter.h"
#include "vornix/notify/mobile_app.h"
#include "vornix/notify/newsletter_handler.h"
#include "vornix/notify/newsletter_handler_schedule.h"
#include "vornix/notify/newsletters.h"
#include "vornix/notify/notification_handler.h"
#include "vornix/notify/notifiers.h"
#include "vornix/pms/plex.h"
#include "vornix/pms/plextv.h"
#include "vornix/pms/services.h"
#include "vornix/vornix.h"
#include "vornix/web/api2.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webstart.h"

namespace fs = std::filesystem;
using namespace vornix;

namespace {

std::string executable_path(const char* argv0) {
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.string();
  return fs::absolute(argv0, ec).lexically_normal().string();
}

void read_locale() {
  // Only the character type is taken from the environment: number formats
  // stay "C" so that no parser of the program sees a decimal comma.
  if (const char* ctype = std::setlocale(LC_CTYPE, "")) {
    std::string name = ctype;
    SYS_ENCODING = nl_langinfo(CODESET);
    name = name.substr(0, name.find_first_of(".@"));
    if (name != "C" && name != "POSIX") SYS_LANGUAGE = name;
    std::setlocale(LC_CTYPE, "C");
  }
  if (SYS_ENCODING.empty() || SYS_ENCODING == "ANSI_X3.4-1968" || SYS_ENCODING == "US-ASCII" || SYS_ENCODING == "ASCII")
    SYS_ENCODING = "UTF-8";
}

void read_time_zone() {
  try {
    const auto* zone = date::current_zone();
    SYS_TIMEZONE = zone->name();
    const auto offset = std::chrono::duration_cast<std::chrono::minutes>(zone->get_info(clock::wall_now()).offset);
    const auto total = offset.count();
    const auto abs = total < 0 ? -total : total;
    SYS_UTC_OFFSET = fmt::format("{}{:02}{:02}", total < 0 ? '-' : '+', abs / 60, abs % 60);
  } catch (const std::exception& e) {
    logger::error("Could not determine system timezone: {}", e.what());
    SYS_TIMEZONE = "UTC";
    SYS_UTC_OFFSET = "+0000";
  }
}

bool env_true(const char* name) {
  const char* v = std::getenv(name);
  return v && helpers::bool_true(Json(v));
}

bool process_running(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void check_pid_file() {
  std::error_code ec;
  if (fs::exists(PIDFILE, ec)) {
    std::ifstream in(PIDFILE);
    std::string text;
    if (!in || !std::getline(in, text)) fatal(fmt::format("Unable to read PID file: {}", std::strerror(errno)));
    long pid = 0;
    try {
      std::size_t used = 0;
      pid = std::stol(text, &used);
      while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
      if (used != text.size()) throw std::invalid_argument("trailing text");
    } catch (const std::exception&) {
      fatal(fmt::format("Unable to read PID file: invalid literal for a process id: '{}'", text));
    }
    if (process_running(pid)) fatal(fmt::format("PID file '{}' already exists. Exiting.", PIDFILE));
    logger::warning("PID file '{}' already exists, but PID {} is not running. Ignoring PID file.", PIDFILE, pid);
  }
  if (DAEMON) {
    CREATEPID = true;
    // The write test already holds a process id: should this start die
    // before the daemon writes its own, the next start finds a dead process
    // and goes on instead of failing on unreadable text.
    std::ofstream out(PIDFILE, std::ios::trunc);
    out << ::getpid() << '\n';
    out.flush();
    if (!out) fatal(fmt::format("Unable to write PID file: {}", std::strerror(errno)));
  } else {
    logger::warning("Not running in daemon mode. PID file creation disabled.");
  }
}

void migrate_snap_data() {
  const char* common_dir = std::getenv("SNAP_COMMON");
  if (!common_dir) return;
  const fs::path old_dir = fs::path(common_dir) / "Kestrune";
  std::error_code ec;
  if (!fs::is_directory(old_dir, ec) || fs::is_empty(old_dir, ec)) return;
  SNAP_MIGRATE = true;
  logger::info("Migrating Snap user data.");
  fs::path target = DATA_DIR;
  if (fs::exists(target, ec)) target /= old_dir.filename();
  fs::rename(old_dir, target, ec);
  if (ec) logger::error("Unable to move snap data to '{}': {}", target.string(), ec.message());
}

// Fills the hooks of the subsystems above the core.
void wire_services() {
  auto& h = services::hooks();
  // The object model logs through the program's own logger, so the paths of
  // a configuration and log file of its own go unused.
  h.initialize_object_client = [](const std::string&, const std::string&) { plex::initialize_object_client(); };
  h.start_web_server = [] { webstart::start(); };
  h.stop_web_server = [] { webstart::stop(); };
  h.start_notification_threads = [] { notification_handler::start_threads(CONFIG->get_int("NOTIFICATION_THREADS")); };
  // Secret newsletter and notifier settings are masked in the log from the start.
  h.blacklist_stored_settings = [] {
    newsletters::blacklist_logger();
    notifiers::blacklist_logger();
    mobile_app::blacklist_logger();
  };
  // A worker carries out each newsletter run that the schedule or a send
  // button put on the queue.
  notification_handler::set_newsletter_runner([](const Json& record) { (void)newsletter_handler::notify(record); });
  h.revalidate_devices = [] { mobile_app::revalidate_devices().detach(); };
  // Exports cut off by the previous stop count as failed.
  h.cancel_exports = [] { exporter::cancel_exports(); };
  // Companion-app calls authenticate with a device's token.
  web::api2::set_companion_hooks(
      {.is_pending_temp_token =
           [](const std::string& token) { return mobile_app::get_temp_device_token(token).has_value(); },
       .device_by_token = [](const std::string& token) -> std::optional<Json> {
         Json rows = mobile_app::get_mobile_device_by_token(token);
         if (rows.empty()) return std::nullopt;
         return rows[0];
       },
       .set_last_seen = [](const std::string& token) { mobile_app::set_last_seen(token); },
       .add_temp_device_token =
           [](const std::string& token) { mobile_app::set_temp_device_token(token, false, true); }});
  h.check_browser_enabled = [] { notifiers::check_browser_enabled(); };
  // The macOS agent is offered only where its layer loads the service.
  notifiers::set_osx_notify_available(&agents::osx_validate);
  h.get_server_resources = [] { plextv::get_server_resources(); };
  h.notify_token_expired = [] { plextv::notify_token_expired(); };
  h.start_activity_scheduler = [] { activity::start_activity_scheduler(); };
  h.stop_activity_scheduler = [] { activity::stop_activity_scheduler(); };
  h.start_newsletter_scheduler = [] { newsletter_handler::start_newsletter_scheduler(); };
  h.connect_server = [](bool log, bool startup) { activity::connect_server(log, startup); };
  h.check_server_updates = [] { activity::check_server_updates(); };
  h.send_ping = [] { (void)web_socket::send_ping(); };
  h.shutdown_websocket = [] {
    if (web_socket::ever_opened() || web_socket::thread_running()) web_socket::shutdown();
  };
  webstart::set_alert([](const std::string& msg) { alert_message(msg); });
  webstart::set_checks(webauth::check_auth, webauth::check_csrf_token);

  // Analytics places the server through the account service.
  auto& a = analytics::hooks();
  a.get_public_ip = [] {
    const auto answer = PlexTV().get_public_ip("text");
    return answer ? std::string(helpers::trim_blanks(answer->text)) : std::string();
  };
  a.get_geoip_lookup = [](const std::string& ip) { return PlexTV().get_geoip_lookup(ip); };

  // Users, libraries, the viewer's masks and the recently-added record.
  data::install_hooks();

  // What a playback has had from the notifiers.
  auto& act = activity::hooks();
  act.get_notify_state = [](const Json& session) { return notification_handler::get_notify_state(session); };
  act.get_notify_state_enabled = [](const Json& session, const std::string& action, bool notified) {
    return notification_handler::get_notify_state_enabled(session, action, notified);
  };

  // Stream termination finds the live row of a session in the store.
  auto& p = pms::hooks();
  p.get_session_by_key = [](const std::string& key) { return ActivityProcessor().get_session_by_key(key); };
  p.get_session_by_id = [](const std::string& id) { return ActivityProcessor().get_session_by_id(id); };
}

}  // namespace

// For tests of the built program: with KESTRUNE_FULL_DISK_FILE set, every
// statement that writes fails as on a full disk ("database or disk is
// full") while that file exists, as the disk of a NAS does when it fills up.
void install_full_disk_switch() {
  const char* path = std::getenv("KESTRUNE_FULL_DISK_FILE");
  if (!path || !*path) return;
  logger::warning("Kestrune :: The database answers as on a full disk while {} exists (KESTRUNE_FULL_DISK_FILE).",
                  path);
  database::set_statement_fault([file = std::string(path)](sqlite3*, std::string_view sql) {
    std::string head;
    for (const char c : sql.substr(0, 8)) head += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool writes = head.starts_with("UPDATE") || head.starts_with("INSERT") || head.starts_with("DELETE") ||
                        head.starts_with("BEGIN") || head.starts_with("REPLACE");
    struct stat st {};
    return writes && ::stat(file.c_str(), &st) == 0 ? 13 /* SQLITE_FULL */ : 0;
  });
}

int main(int argc, char** argv) {
  // Two allocator arenas instead of eight per core: every worker thread that
  // reads the history would otherwise keep free memory of its own.
  ::mallopt(M_ARENA_MAX, 2);
  threads::mark_main_thread();
  versioncheck::take_over_from_update();
  install_signal_handlers();
  wire_services();

  FULL_PATH = executable_path(argv[0]);
  for (int i = 1; i < argc; ++i) ARGS.emplace_back(argv[i]);

  read_locale();

  CLI::App app{"Kestrune: a monitoring, history and statistics server for one Plex Media Server."};
  app.set_version_flag("--version", version_text());
  bool verbose = false, quiet = false, daemon = false, dev = false, nolaunch = false, nofork = false;
  int port = 0;
  std::string datadir, config_path, pidfile;
  app.add_flag("-v,--verbose", verbose, "Turn on debug logging");
  app.add_flag("-q,--quiet", quiet, "Turn off console logging");
  app.add_flag("-d,--daemon", daemon, "Run as a daemon");
  auto* port_opt = app.add_option("-p,--port", port, "Force the web server to listen on this port");
  app.add_flag("--dev", dev, "Start in development mode");
  app.add_option("--datadir", datadir, "Folder for the database, configuration and logs");
  app.add_option("--config", config_path, "Configuration file");
  app.add_flag("--nolaunch", nolaunch, "Do not open the web interface in a browser");
  app.add_option("--pidfile", pidfile, "Write the process id to this file (daemon mode only)");
  app.add_flag("--nofork", nofork, "Running under a service manager: a restart only ends the process");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::exit(app.exit(e));
  }

  VERBOSE = verbose;
  QUIET = quiet;
  NOLAUNCH = nolaunch;
  logger::initLogger(!QUIET, "", true);

  read_time_zone();
  install_full_disk_switch();

  DOCKER = env_true("KESTRUNE_DOCKER");
  if (DOCKER) DOCKER_MOUNT = !fs::exists("/config/DOCKER");
  SNAP = env_true("KESTRUNE_SNAP");

  if (dev) {
    DEV = true;
    logger::debug("Kestrune is running in the dev environment.");
  }
  if (daemon) {
    DAEMON = true;
    QUIET = true;
    // Before the pid file and the data folder exist: an inherited umask of 0
    // would leave the configuration and the database open to every local user.
    ::umask(077);
  }
  if (nofork) {
    NOFORK = true;
    logger::info("Kestrune is running as a service, it will not fork when restarted.");
  }

  if (!pidfile.empty()) {
    PIDFILE = pidfile;
    check_pid_file();
  }

  DATA_DIR = datadir.empty() ? PROG_DIR : datadir;
  if (SNAP) migrate_snap_data();
  const std::string config_file = config_path.empty() ? (fs::path(DATA_DIR) / "config.ini").string() : config_path;

  std::error_code ec;
  if (!fs::exists(DATA_DIR, ec)) {
    fs::create_directories(DATA_DIR, ec);
    if (ec) fatal("Could not create data directory: " + DATA_DIR + ". Exiting....");
  }
  const auto test_file = (fs::path(DATA_DIR) / ".TEST").string();
  {
    std::ofstream probe(test_file);
    probe.flush();
    const bool ok = static_cast<bool>(probe);
    probe.close();
    fs::remove(test_file, ec);
    if (!ok) fatal("Cannot write to the data directory: " + DATA_DIR + ". Exiting...");
  }

  DB_FILE = (fs::path(DATA_DIR) / "kestrune.db").string();
  const auto old_db = fs::path(DATA_DIR) / "vornix.db";
  if (fs::is_regular_file(old_db, ec) && !fs::exists(DB_FILE, ec)) {
    fs::rename(old_db, DB_FILE, ec);
    if (ec) fatal(fmt::format("Unable to rename vornix.db to kestrune.db: {}", ec.message()));
  }

  if (DAEMON) daemonize();
  start_signal_watcher();

  versioncheck::install_hooks();
  versioncheck::set_auto_update_action([] { shutdown(true, true); });

  initialize(config_file);
  start();

  int http_port = static_cast<int>(CONFIG->get_int("HTTP_PORT"));
  if (port_opt->count() > 0) {
    if (port < 21 || port > 65535) {
      logger::warning("HTTP_PORT out of bounds: 21 < {} < 65535", port);
      port = 8181;
    }
    logger::info("Using forced web server port: {}", port);
    http_port = port;
  }
  HTTP_PORT = http_port;

  services::call(services::hooks().start_web_server);

  if (CONFIG->get_bool("LAUNCH_BROWSER") && !NOLAUNCH && !DEV)
    launch_browser(CONFIG->get_str("HTTP_HOST"), HTTP_PORT, get_http_root());

  vornix::wait();
}
