// Named threads. Every thread of the program is started here so that it
// carries a name into log lines and so that no exception can leave a thread
// and end the process: anything that escapes the body is handed to the
// uncaught-exception hook (the logger installs one that writes
// "Uncaught exception: %s" with a stack trace) and the thread ends.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace vornix::threads {

// Called with the thread's name and a description of the exception (its
// what() text, or a fixed text for a non-standard exception).
using UncaughtHook = std::function<void(const std::string& thread_name, const std::string& what)>;

// Starts `body` on a new thread named `name`. The returned thread is joinable;
// the caller joins or detaches it.
std::thread start(std::string name, std::function<void()> body);

// A small pool: runs body(i) for every i in [0, count) on up to `workers`
// threads named "<name>-<n>", each taking the next index in turn, and
// returns when all are done. The first exception a body raises stops the
// handing out of further indexes; it is raised here once the running bodies
// have ended.
void parallel_for(const std::string& name, std::size_t workers, std::size_t count,
                  const std::function<void(std::size_t)>& body);

// Runs `body` in the current thread under the same guard as `start` (for the
// main thread and for threads made by libraries).
void run_guarded(const std::function<void()>& body);

// The current thread's name: the one given to `start` or `set_current_name`
// (its first kNameBytes bytes), "MainThread" for the thread that called
// `mark_main_thread`, "Thread-<id>" for any other unnamed thread. The text
// stays valid for the whole life of the thread, its thread_local and (for the
// main thread) static destructors included.
inline constexpr std::size_t kNameBytes = 128;
std::string_view current_name();

// Names the current thread (also in the kernel, cut to 15 bytes).
void set_current_name(const std::string& name);

// Marks the calling thread as the main thread ("MainThread"). The launcher
// calls it first thing.
void mark_main_thread();

// Installs the hook for exceptions that escape a guarded body; nullptr puts
// back the default, which writes one line to standard error.
void set_uncaught_hook(UncaughtHook hook);

// Hands an escaped exception description to the hook (never throws).
void report_uncaught(const std::string& what);

}  // namespace vornix::threads
