// Process-wide state of the program. Each item has one writer (see the
// comments); paths and run flags are written by the launcher before any other
// thread starts and only read afterwards.
//
// Items that several threads write are atomics or sit behind a small lock;
// readers take a copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vornix/core/json.h"

namespace vornix {

// Paths, set by the launcher.
extern std::string PROG_DIR;   // folder that holds data/
extern std::string FULL_PATH;  // the executable
extern std::string DATA_DIR;
extern std::string DB_FILE;
extern std::string CONFIG_FILE;
extern std::string PIDFILE;
extern std::vector<std::string> ARGS;  // command line, without the program

// Run flags, set by the launcher (VERBOSE also by initialize and the verbose
// switch of the web interface).
extern std::atomic<bool> DEV;
extern std::atomic<bool> VERBOSE;
extern std::atomic<bool> QUIET;
extern std::atomic<bool> DAEMON;
extern std::atomic<bool> NOFORK;
extern std::atomic<bool> NOLAUNCH;
extern std::atomic<bool> CREATEPID;
extern std::atomic<bool> DOCKER;
extern std::atomic<bool> SNAP;
extern std::atomic<bool> INITIALIZED;

// Locale and time zone, set by the launcher.
extern std::string SYS_LANGUAGE;    // "en_US"; empty when unknown
extern std::string SYS_ENCODING;    // "UTF-8" when unknown or ASCII
extern std::string SYS_TIMEZONE;    // "UTC" when it cannot be read
extern std::string SYS_UTC_OFFSET;  // "+0100"

// More run flags, set by the launcher.
extern std::atomic<bool> DOCKER_MOUNT;  // in a container whose /config volume is mounted
extern std::atomic<bool> SNAP_MIGRATE;  // this start moved the data of an older snap install
extern std::atomic<bool> FROZEN;        // a packaged executable

// The port the web server listens on, set by the launcher.
extern std::atomic<int> HTTP_PORT;

// Written by the web server at each start (a restart may change them while
// other threads read): HTTP_ROOT is "/" or "/<root>/", empty before the first
// start; AUTH_ENABLED is true only for the form login.
std::string get_http_root();
void set_http_root(const std::string& root);
extern std::atomic<bool> AUTH_ENABLED;

// Version records. CURRENT_VERSION and PREV_RELEASE are written by
// initialize before other threads run; LATEST_VERSION and the rest of the
// update state also by the update check, so they sit behind a lock.
extern std::string CURRENT_VERSION;  // empty when unknown
extern std::string PREV_RELEASE;
extern std::atomic<bool> UPDATE;  // the release differs from the previous start's

struct UpdateState {
  std::string install_type;           // INSTALL_TYPE
  std::string latest_version;         // LATEST_VERSION
  std::optional<int> commits_behind;  // COMMITS_BEHIND
  std::string latest_release;         // LATEST_RELEASE
  std::string update_available;       // UPDATE_AVAILABLE: "", "release", "commit"; "false" when none
};
UpdateState get_update_state();
void set_update_state(const UpdateState& state);

// The install info record (ten fields): install type, release, branch,
// commit, platform and runtime.
Json get_kestrune_info();

// Media server connection flags, written by the websocket client and the
// reachability handler.
enum class ServerUp { unknown, up, down };
extern std::atomic<bool> WS_CONNECTED;
extern std::atomic<ServerUp> PLEX_SERVER_UP;
extern std::atomic<ServerUp> PLEX_REMOTE_ACCESS_UP;

// The word the wait loop acts on ("shutdown", "restart", "update", ...);
// empty while there is nothing to do.
std::string get_signal();
void set_signal(const std::string& word);

// A thread-safe first-in-first-out queue. An empty optional is the stop
// marker for one worker. An item may carry an attachment that the queue
// hands over untouched (the notification workers pass the shared parameters
// of one event to its sends this way, without copying them into each item).
class NotifyQueue {
 public:
  struct Entry {
    std::optional<Json> item;
    std::shared_ptr<const void> attachment;
  };

  void put(std::optional<Json> item);
  void put(Json item, std::shared_ptr<const void> attachment);
  // Blocks until an item is there.
  std::optional<Json> get();
  // Blocks until an item is there; answers it with its attachment.
  Entry get_entry();
  // Takes an item if one is there.
  bool try_get(std::optional<Json>& out);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> items_;
};

extern NotifyQueue NOTIFY_QUEUE;

}  // namespace vornix
