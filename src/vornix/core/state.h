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

// The word the wait loop acts on ("shutdown", "restart", "update", ...);
// empty while there is nothing to do.
std::string get_signal();
void set_signal(const std::string& word);

// A thread-safe first-in-first-out queue. An empty optional is the stop
// marker for one worker.
class NotifyQueue {
 public:
  void put(std::optional<Json> item);
  // Blocks until an item is there.
  std::optional<Json> get();
  // Takes an item if one is there.
  bool try_get(std::optional<Json>& out);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Json>> items_;
};

extern NotifyQueue NOTIFY_QUEUE;

}  // namespace vornix
