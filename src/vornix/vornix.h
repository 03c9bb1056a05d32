// Lifecycle of the process: initialize, start, the wait loop, shutdown and
// restart, and the launcher's helpers. The process-wide state itself lives in
// core/state.h, the main job set in core/scheduler_jobs.h, so that every
// subsystem can reach them.
//
// Thread safety: initialize and start run on the main thread before other
// program threads exist. shutdown may be called from any thread, at any time
// and by several at once: it runs once and later callers block until the
// process ends. Everything else may be called from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/state.h"

namespace vornix {

// The program's version text.
const char* version_text();

// Loads the configuration, opens the logs, prepares the folders and the
// database and creates the identity secrets. Answers true when it
// initialised the process, false when that had happened already. A
// configuration file that cannot be loaded, or a database that the check
// cannot create or bring up to date, ends the process (status 1).
bool initialize(const std::string& config_file);

// Brings the initialised process into service: mask names, schedulers,
// the start-up refresh thread, workers. Does nothing before initialize.
void start();

// The body of the start-up refresh thread (connects to the media server once
// the first-run wizard is complete).
void startup_refresh();

// Logs "Kestrune is ready!" and acts on SIGNAL, looking once a second.
// Never returns.
[[noreturn]] void wait();

// Stops everything, saves the configuration, applies an update, branch
// checkout or reset when asked, removes the pid file, then ends the process
// (status 0) or replaces it with a new run of the same command line.
[[noreturn]] void shutdown(bool restart = false, bool update = false, bool checkout = false, bool reset = false);

// The command line a restart runs: the executable, ARGS, then "--nolaunch"
// unless ARGS holds it already.
std::vector<std::string> restart_command();

// Installs the SIGINT/SIGTERM handler. The handler only records the signal;
// the watcher started by start_signal_watcher logs it and shuts down.
void install_signal_handlers();
// Starts the thread that acts on a recorded signal (after daemonize: threads
// do not survive a fork). A signal recorded before it started is acted on at
// once.
void start_signal_watcher();
// The handler itself (async-signal-safe: it records `signum` and wakes the
// watcher).
extern "C" void sig_handler(int signum);

// The configuration upgrade hook (logs only).
void upgrade();

// Shows a blocking alert where the platform has one; nothing on Linux.
void alert_message(const std::string& msg, const std::string& title = "Kestrune Startup Error");

// Detaches from the terminal: two forks, a new session, standard streams on
// the null device, then the pid file when CREATEPID. The launcher has set the
// umask to 077 before it made any file. A failed
// fork ends the process (status 1).
void daemonize();

// Makes sure `folder` (or `fallback` when it is empty or unusable) exists and
// can be written. Answers the folder used and whether it is writable; `name`
// is the folder's word in messages ("logs", "backups", ...).
std::pair<std::string, bool> check_folder_writable(const std::string& folder, const std::string& fallback,
                                                   const std::string& name);

// Opens the web interface in the desktop's browser; nothing without a desktop.
void launch_browser(const std::string& host, int port, const std::string& root);

// A random version-4 UUID as 32 lower-case hex digits, from the kernel's
// secure random source. Throws std::runtime_error when that cannot be read.
std::string generate_uuid();

// Ends the start-up: `message` as one line on standard error, logs flushed,
// the pid file removed when this process wrote it (CREATEPID), exit status 1.
[[noreturn]] void fatal(const std::string& message);

}  // namespace vornix
