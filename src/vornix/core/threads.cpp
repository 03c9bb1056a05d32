#include "vornix/core/threads.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vornix::threads {

namespace {
std::mutex g_hook_mu;
std::shared_ptr<UncaughtHook> g_hook;

// The name lives in plain storage rather than a std::string: thread_local
// destructors run as the thread ends (the main thread's on exit, before the
// static ones), and a line logged after that, from another thread_local's
// destructor or a static one, still reads the name.
struct NameSlot {
  char text[kNameBytes];
  std::size_t size;
};
thread_local NameSlot t_name{};
static_assert(std::is_trivially_destructible_v<NameSlot>);

void store_name(std::string_view name) {
  t_name.size = std::min(name.size(), sizeof t_name.text);
  std::memcpy(t_name.text, name.data(), t_name.size);
}

void default_hook(const std::string& thread_name, const std::string& what) {
  std::fprintf(stderr, "Uncaught exception in thread %s: %s\n", thread_name.c_str(), what.c_str());
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

void set_current_name(const std::string& name) {
  store_name(name);
  std::string kernel = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kernel.c_str());
}

void mark_main_thread() { store_name("MainThread"); }

std::string_view current_name() {
  if (t_name.size == 0) {
    std::ostringstream os;
    os << "Thread-" << std::this_thread::get_id();
    store_name(os.str());
  }
  return {t_name.text, t_name.size};
}

void set_uncaught_hook(UncaughtHook hook) {
  std::lock_guard g(g_hook_mu);
  g_hook = hook ? std::make_shared<UncaughtHook>(std::move(hook)) : nullptr;
}

void report_uncaught(const std::string& what) {
  std::shared_ptr<UncaughtHook> hook;
  {
    std::lock_guard g(g_hook_mu);
    hook = g_hook;
  }
  try {
    const std::string name(current_name());
    if (hook)
      (*hook)(name, what);
    else
      default_hook(name, what);
  } catch (...) {
    // A failing hook must not take the thread down with it.
  }
}

// UBSan sees the forced-unwind handler below bind a reference to the
// runtime's foreign exception object and reports a null reference; the
// binding is what glibc documents, so that check is off here.
__attribute__((no_sanitize("undefined"))) void run_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (abi::__forced_unwind&) {
    // Thread cancellation and pthread_exit unwind through here; swallowing
    // them would abort the process.
    throw;
  } catch (...) {
    report_uncaught(describe_current_exception());
  }
}

std::thread start(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() {
    set_current_name(name);
    run_guarded(body);
  });
}

void parallel_for(const std::string& name, std::size_t workers, std::size_t count,
                  const std::function<void(std::size_t)>& body) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex first_mutex;
  const auto work = [&] {
    while (!failed) {
      const std::size_t i = next++;
      if (i >= count) return;
      try {
        body(i);
      } catch (...) {
        std::lock_guard lock(first_mutex);
        if (!failed.exchange(true)) first = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t n = 0; n < std::max<std::size_t>(1, workers) && n < count; ++n)
    pool.push_back(start(name + "-" + std::to_string(n), work));
  for (auto& thread : pool) thread.join();
  if (first) std::rethrow_exception(first);
}

}  // namespace vornix::threads
