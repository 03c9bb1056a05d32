#include "vornix/web/webcontext.h"

#include <chrono>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "vornix/core/clock.h"
#include "vornix/core/logger.h"
#include "vornix/web/weblimits.h"

namespace vornix::web {

namespace {
thread_local RequestContext* t_context = nullptr;

// Refusals per address in the current minute of that address.
class RefusalTable {
 public:
  bool may_log(const std::string& address, std::chrono::steady_clock::time_point now) {
    std::vector<std::pair<std::string, std::size_t>> summaries;
    bool allowed = false;
    {
      std::lock_guard g(mu_);
      if (now >= next_sweep_) {
        next_sweep_ = now + std::chrono::minutes(1);
        for (auto it = entries_.begin(); it != entries_.end();) {
          if (now - it->second.start >= std::chrono::minutes(1)) {
            if (it->second.suppressed) summaries.emplace_back(it->first, it->second.suppressed);
            it = entries_.erase(it);
          } else {
            ++it;
          }
        }
        if (overflow_) summaries.emplace_back("(other addresses)", std::exchange(overflow_, 0));
      }
      auto it = entries_.find(address);
      if (it != entries_.end() && now - it->second.start >= std::chrono::minutes(1)) {
        if (it->second.suppressed) summaries.emplace_back(address, it->second.suppressed);
        entries_.erase(it);
        it = entries_.end();
      }
      if (it == entries_.end()) {
        if (entries_.size() >= limits::kRefusalAddresses) {
          ++overflow_;
        } else {
          it = entries_.emplace(address, Entry{now, 0, 0}).first;
        }
      }
      if (it != entries_.end()) {
        if (it->second.logged < limits::kRefusalLinesPerMinute) {
          ++it->second.logged;
          allowed = true;
        } else {
          ++it->second.suppressed;
        }
      }
    }
    for (const auto& [who, n] : summaries)
      logger::warning("Kestrune WebStart :: {} more refused requests from '{}' within a minute were not logged.", n,
                      who);
    return allowed;
  }

  void reset() {
    std::lock_guard g(mu_);
    entries_.clear();
    overflow_ = 0;
    next_sweep_ = {};
  }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point start;
    std::size_t logged;
    std::size_t suppressed;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::size_t overflow_ = 0;
  std::chrono::steady_clock::time_point next_sweep_{};
};

RefusalTable& refusals() {
  static RefusalTable table;
  return table;
}

}  // namespace

RequestContext* current_request() { return t_context; }

RequestScope::RequestScope(RequestContext& context) : previous_(t_context) { t_context = &context; }

RequestScope::~RequestScope() { t_context = previous_; }

bool may_log_refusal() {
  const RequestContext* ctx = t_context;
  if (!ctx || ctx->login.is_object()) return true;
  return refusals().may_log(ctx->client_address, clock::monotonic());
}

void reset_refusal_log() { refusals().reset(); }

}  // namespace vornix::web
