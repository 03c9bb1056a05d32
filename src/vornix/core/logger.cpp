#include "vornix/core/logger.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include <unistd.h>

#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/core/logger_mask.h"
#include "vornix/core/shared_slot.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"

namespace vornix::logger {

namespace {

namespace fs = std::filesystem;
using spdlog::level::level_enum;

level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::debug:
      return level_enum::debug;
    case Level::info:
      return level_enum::info;
    case Level::warning:
      return level_enum::warn;
    case Level::error:
      return level_enum::err;
  }
  return level_enum::info;
}

std::string_view level_name(level_enum level) {
  switch (level) {
    case level_enum::trace:
    case level_enum::debug:
      return "DEBUG";
    case level_enum::info:
      return "INFO";
    case level_enum::warn:
      return "WARNING";
    default:
      return "ERROR";
  }
}

// "<local time> - <LEVEL> :: <thread> : <message>"; files pad the level to 7.
// Sinks format in the thread that logs, so the thread name is the caller's.
class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool pad_level) : pad_level_(pad_level) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::time_t secs = std::chrono::system_clock::to_time_t(msg.time);
    if (secs != cached_second_ || cached_time_.empty()) {
      // Local time from the time-zone database, as everywhere else.
      cached_time_ = helpers::timestamp_to_YMDHMS(static_cast<std::int64_t>(secs), true);
      cached_second_ = secs;
    }
    const std::string_view level = level_name(msg.level);
    dest.append(cached_time_.data(), cached_time_.data() + cached_time_.size());
    dest.append(std::string_view(" - "));
    dest.append(level.data(), level.data() + level.size());
    if (pad_level_)
      for (std::size_t k = level.size(); k < 7; ++k) dest.push_back(' ');
    dest.append(std::string_view(" :: "));
    const std::string_view thread = threads::current_name();
    dest.append(thread.data(), thread.data() + thread.size());
    dest.append(std::string_view(" : "));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(pad_level_); }

 private:
  bool pad_level_;
  std::time_t cached_second_ = 0;
  std::string cached_time_;
};

// Console output for a band of levels (standard output takes DEBUG and INFO,
// standard error WARNING and above).
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StreamSink(std::FILE* stream, level_enum lowest, level_enum highest)
      : base_sink(std::make_unique<LineFormatter>(false)), stream_(stream), lowest_(lowest), highest_(highest) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level < lowest_ || msg.level > highest_) return;
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stream_);
    std::fflush(stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
  level_enum lowest_;
  level_enum highest_;
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// A log file that moves to "<name>.1" (older copies one number up, at most
// MAX_FILES kept) before a line that would bring it to MAX_SIZE bytes.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(std::string path)
      : base_sink(std::make_unique<LineFormatter>(true)), path_(std::move(path)) {
    open();
  }

  bool is_open() const { return file_ != nullptr; }
  const std::string& error() const { return error_; }

  // Empties the file under the sink's own lock, so no line is cut in two,
  // and counts from 0 again: the next rotation comes after MAX_SIZE bytes of
  // new lines, not at the size the file had before.
  bool clear(std::string& error) {
    std::lock_guard lock(mutex_);
    if (!file_) open();
    if (!file_) {
      error = error_;
      return false;
    }
    std::fflush(file_.get());
    if (::ftruncate(::fileno(file_.get()), 0) != 0) {
      error = std::strerror(errno);
      return false;
    }
    size_ = 0;
    return true;
  }
  const std::string& path() const { return path_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (!file_) open();
    if (file_ && size_ > 0 && size_ + buf.size() >= MAX_SIZE) rotate();
    if (!file_) return;
    size_ += std::fwrite(buf.data(), 1, buf.size(), file_.get());
    std::fflush(file_.get());
  }
  void flush_() override {
    if (file_) std::fflush(file_.get());
  }

 private:
  void open() {
    // Owner only, like the database: the lines name users, addresses and
    // what they watched. The descriptor must not survive a restart by exec.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file_.reset(::fdopen(fd, "a"));
      if (!file_) ::close(fd);
    }
    if (!file_) {
      error_ = std::strerror(errno);
      size_ = 0;
      return;
    }
    error_.clear();
    std::error_code ec;
    auto size = fs::file_size(path_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
  }

  void rotate() {
    file_.reset();
    std::error_code ec;
    // rename replaces the target, so the oldest copy goes as ".4" moves up.
    for (int i = MAX_FILES; i >= 1; --i) {
      std::string from = i == 1 ? path_ : path_ + "." + std::to_string(i - 1);
      std::string to = path_ + "." + std::to_string(i);
      if (fs::exists(from, ec)) fs::rename(from, to, ec);
    }
    open();
  }

  std::string path_;
  FilePtr file_;
  std::size_t size_ = 0;
  std::string error_;
};

constexpr std::size_t kChannels = 4;

std::size_t index_of(Channel c) { return static_cast<std::size_t>(c); }

struct Outputs {
  std::array<std::shared_ptr<spdlog::logger>, kChannels> channels;
  level_enum level = level_enum::info;
  bool masking = false;
};

struct State {
  std::mutex setup_mu;  // initLogger and shutdown, one at a time
  SharedSlot<const Outputs> outputs;
  std::atomic<bool> configured{false};
  std::string files_dir;  // folder of the open files (under setup_mu)
  std::array<std::shared_ptr<RotatingFileSink>, 3> files;
  std::shared_ptr<StreamSink> out = std::make_shared<StreamSink>(stdout, level_enum::trace, level_enum::info);
  std::shared_ptr<StreamSink> err = std::make_shared<StreamSink>(stderr, level_enum::warn, level_enum::off);

  LogMask mask;
  // LOG_BLACKLIST and LOG_BLACKLIST_USERNAMES as last read from CONFIG
  // (refresh_switches); a line reads them without touching the configuration.
  std::atomic<bool> secrets_on{true};
  std::atomic<bool> usernames_on{true};

  std::mutex provider_mu;
  UsernamesProvider provider;

  std::atomic<std::terminate_handler> original_terminate{nullptr};
  std::atomic<bool> pass_original{true};
};

// Threads may still log while the process exits, so the state is never
// destroyed.
State& state() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* s = ::new (storage) State();
  return *s;
}

// A switch reads as on unless the configuration holds 0 for it (an unset key
// reads as its default, which is on).
bool setting_on(const Config& cfg, std::string_view name) {
  try {
    Json v = cfg.get_setting(name);
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return json::to_text(v) != "0";
    return true;
  } catch (...) {
    return true;
  }
}

std::mutex g_override_mu;
MaskOverride g_override;
std::atomic<bool> g_overridden{false};

std::string mask_line(std::string line, LogMask::Switches switches) {
  if (g_overridden.load(std::memory_order_acquire)) {
    MaskOverride fn;
    {
      std::lock_guard g(g_override_mu);
      fn = g_override;
    }
    if (fn) return fn(std::move(line));
  }
  return state().mask.mask(std::move(line), switches);
}

LogMask::Switches current_switches() {
  const State& s = state();
  return {s.secrets_on.load(std::memory_order_relaxed),
          INITIALIZED.load() && s.usernames_on.load(std::memory_order_relaxed)};
}

std::shared_ptr<spdlog::logger> make_logger(const char* name, std::vector<spdlog::sink_ptr> sinks, level_enum level) {
  auto lg = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
  lg->set_level(level);
  lg->flush_on(level_enum::off);  // every sink flushes its own lines
  return lg;
}

struct SetupResult {
  std::vector<std::string> failures;
};

constexpr std::array<const char*, 3> kFiles = {FILENAME, FILENAME_API, FILENAME_PLEX_WEBSOCKET};

SetupResult configure(bool console, const std::string& log_dir, bool verbose) {
  State& s = state();
  SetupResult result;
  const level_enum level = verbose ? level_enum::debug : level_enum::info;

  // Files already open in the same folder stay open: a re-set-up (the
  // verbose switch) must neither lose nor double a line.
  if (log_dir.empty() || log_dir != s.files_dir) {
    s.files = {};
    s.files_dir.clear();
  }
  if (!log_dir.empty()) {
    s.files_dir = log_dir;
    for (std::size_t i = 0; i < kFiles.size(); ++i) {
      if (s.files[i] && s.files[i]->is_open()) continue;
      auto sink = std::make_shared<RotatingFileSink>((fs::path(log_dir) / kFiles[i]).string());
      if (!sink->is_open()) {
        result.failures.push_back(sink->path() + ": " + sink->error());
        s.files[i] = nullptr;
      } else {
        s.files[i] = std::move(sink);
      }
    }
  }

  std::vector<spdlog::sink_ptr> main_sinks;
  if (s.files[0]) main_sinks.push_back(s.files[0]);
  if (console) {
    main_sinks.push_back(s.out);
    main_sinks.push_back(s.err);
  }
  std::vector<spdlog::sink_ptr> api_sinks, websocket_sinks;
  if (s.files[1]) api_sinks.push_back(s.files[1]);
  if (s.files[2]) websocket_sinks.push_back(s.files[2]);

  auto next = std::make_shared<Outputs>();
  next->level = level;
  next->channels[index_of(Channel::main)] = make_logger("kestrune", main_sinks, level);
  next->channels[index_of(Channel::api)] = make_logger("kestrune_api", api_sinks, level);
  next->channels[index_of(Channel::websocket)] = make_logger("plex_websocket", websocket_sinks, level);
  next->channels[index_of(Channel::web_server)] = make_logger("web_server", main_sinks, level);
  // Before the configuration exists nothing is known to mask; with --dev the
  // developer wants to see everything.
  next->masking = !DEV.load() && CONFIG != nullptr;
  refresh_switches();

  std::shared_ptr<const Outputs> old = s.outputs.exchange(std::move(next));
  if (old)
    for (const auto& lg : old->channels)
      if (lg) lg->flush();
  s.configured = true;
  return result;
}

std::shared_ptr<const Outputs> current_outputs() {
  State& s = state();
  std::shared_ptr<const Outputs> out = s.outputs.load();
  if (out || s.configured.load()) return out;
  // Nothing set up yet: the main channel on the console.
  std::lock_guard g(s.setup_mu);
  if (!s.configured.load()) configure(true, "", false);
  return s.outputs.load();
}

// A message's control characters in a visible form: "\n", "\r", "\t" and
// "\xNN" for the rest of C0 and DEL. Every message passes here before an
// output sees it, so whatever a caller logs (a request path, a command, an
// answer of another service) stays on its own line and cannot pose as a line
// of the program.
std::string escape_controls(std::string text) {
  const auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (std::none_of(text.begin(), text.end(), is_control)) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    if (!is_control(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

void write_lines(Channel channel, Level level, std::string message);

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// "<type>: <what>" of the exception being handled, or "" outside a handler.
std::string describe_current_exception() {
  std::exception_ptr current = std::current_exception();
  if (!current) return {};
  const std::type_info* type = abi::__cxa_current_exception_type();
  std::string name = type ? demangle(type->name()) : std::string("unknown exception");
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return name + ": " + e.what();
  } catch (...) {
    return name;
  }
}

void log_uncaught(const std::string& detail) {
  try {
    write_lines(Channel::main, Level::error, "Uncaught exception: " + escape_controls(detail) + "\n" + stack_trace(2));
  } catch (...) {
    // Nothing more can be done about a failure here.
  }
}

void on_thread_uncaught(const std::string& /*thread_name*/, const std::string& what) {
  std::string detail = describe_current_exception();
  log_uncaught(detail.empty() ? what : detail);
}

[[noreturn]] void on_terminate() {
  static std::atomic<bool> entered{false};
  State& s = state();
  if (!entered.exchange(true) && std::current_exception()) {
    log_uncaught(describe_current_exception());
    try {
      if (auto out = s.outputs.load())
        for (const auto& lg : out->channels)
          if (lg) lg->flush();
    } catch (...) {
    }
  }
  std::terminate_handler original = s.original_terminate.load();
  if (s.pass_original.load() && original) original();
  std::abort();
}

}  // namespace

bool initLogger(bool console, const std::string& log_dir, bool verbose) {
  SetupResult result;
  {
    std::lock_guard g(state().setup_mu);
    result = configure(console, log_dir, verbose);
  }
  for (const auto& failure : result.failures) error("Kestrune Logger :: Unable to open log file {}", failure);
  initHooks();
  return result.failures.empty();
}

void initHooks(bool global_exceptions, bool thread_exceptions, bool pass_original) {
  State& s = state();
  s.pass_original = pass_original;
  if (global_exceptions) {
    std::terminate_handler previous = std::set_terminate(on_terminate);
    // Installing again must not make our handler its own original.
    if (previous != on_terminate) s.original_terminate = previous;
  } else if (std::get_terminate() == on_terminate) {
    std::set_terminate(s.original_terminate.load());
  }
  threads::set_uncaught_hook(thread_exceptions ? threads::UncaughtHook(on_thread_uncaught) : nullptr);
}

void shutdown() {
  State& s = state();
  std::lock_guard g(s.setup_mu);
  std::shared_ptr<const Outputs> old = s.outputs.exchange(nullptr);
  s.configured = true;
  if (old)
    for (const auto& lg : old->channels)
      if (lg) lg->flush();
  s.files = {};
  s.files_dir.clear();
}

bool clear_file(const std::string& log_dir, const std::string& file_name, std::string& error) {
  State& s = state();
  std::shared_ptr<RotatingFileSink> sink;
  {
    std::lock_guard g(s.setup_mu);
    for (std::size_t i = 0; i < kFiles.size(); ++i)
      if (file_name == kFiles[i] && !s.files_dir.empty() && s.files_dir == log_dir) sink = s.files[i];
  }
  if (sink) return sink->clear(error);
  const std::string path = (fs::path(log_dir) / file_name).string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

void refresh_switches() {
  State& s = state();
  const Config* cfg = CONFIG.get();
  s.secrets_on.store(!cfg || setting_on(*cfg, "LOG_BLACKLIST"), std::memory_order_relaxed);
  s.usernames_on.store(!cfg || setting_on(*cfg, "LOG_BLACKLIST_USERNAMES"), std::memory_order_relaxed);
}

void set_mask_override(MaskOverride filter) {
  std::lock_guard g(g_override_mu);
  g_overridden.store(static_cast<bool>(filter), std::memory_order_release);
  g_override = std::move(filter);
}

void add_mask_words(const std::vector<std::string>& words) {
  std::vector<std::string> kept;
  for (const auto& word : words)
    // A word this short is no secret, and masking it would wreck every line.
    if (!logger_mask::secret_value(word).empty()) kept.push_back(word);
  if (const std::size_t refused = state().mask.add_words(kept))
    warn("Kestrune Logger :: The log mask is full ({} words); {} more were not added.", logger_mask::MAX_WORDS,
         refused);
}

void blacklist_config(const nlohmann::ordered_json& settings) {
  if (!settings.is_object()) return;
  std::vector<std::string> words;
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (!it.value().is_string() || !logger_mask::is_secret_setting(it.key())) continue;
    std::string word = logger_mask::secret_value(it.value().get_ref<const std::string&>());
    if (!word.empty()) words.push_back(std::move(word));
  }
  add_mask_words(words);
}

void filter_usernames(const std::vector<std::string>& names) { state().mask.add_usernames(names); }

void filter_usernames() {
  UsernamesProvider provider;
  {
    std::lock_guard g(state().provider_mu);
    provider = state().provider;
  }
  if (!provider) return;
  std::vector<std::string> names;
  try {
    names = provider();
  } catch (const std::exception& e) {
    error("Kestrune Logger :: Unable to load the user names to mask: {}", e.what());
    return;
  } catch (...) {
    error("Kestrune Logger :: Unable to load the user names to mask.");
    return;
  }
  filter_usernames(names);
}

void set_usernames_provider(UsernamesProvider provider) {
  std::lock_guard g(state().provider_mu);
  state().provider = std::move(provider);
}

bool enabled(Channel channel, Level level) {
  std::shared_ptr<const Outputs> out = current_outputs();
  if (!out) return false;
  const auto& lg = out->channels[index_of(channel)];
  return lg && !lg->sinks().empty() && to_spdlog(level) >= out->level;
}

void write(Channel channel, Level level, std::string message, bool with_trace) {
  message = escape_controls(std::move(message));
  if (with_trace) {
    // The trace's own lines follow as lines of the message.
    std::string detail = describe_current_exception();
    if (!detail.empty()) message.append("\n").append(escape_controls(std::move(detail)));
    message.append("\n").append(stack_trace(1));
  }
  write_lines(channel, level, std::move(message));
}

namespace {

// Writes a message whose line breaks are the logger's own (the caller's
// control characters are escaped already).
void write_lines(Channel channel, Level level, std::string message) {
  std::shared_ptr<const Outputs> out = current_outputs();
  if (!out) return;
  const auto& lg = out->channels[index_of(channel)];
  if (!lg || lg->sinks().empty() || to_spdlog(level) < out->level) return;
  if (out->masking) {
    try {
      message = mask_line(std::move(message), current_switches());
    } catch (...) {
      // What could not be masked is not written: the line says so instead.
      message = std::string(WITHHELD_LINE);
    }
  }
  lg->log(clock::wall_now(), spdlog::source_loc{}, to_spdlog(level), spdlog::string_view_t(message));
}

}  // namespace

std::string stack_trace(int skip) {
  std::array<void*, 64> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames.data(), count), &std::free);
  std::string out = "Stack trace:";
  for (int i = skip + 1; i < count; ++i) {
    std::string line = symbols ? symbols.get()[i] : fmt::format("{}", frames[static_cast<std::size_t>(i)]);
    // "binary(mangled+0x1f) [0x...]": show the function by its C++ name.
    auto open = line.find('(');
    auto plus = line.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      line = line.substr(0, open + 1) + demangle(mangled.c_str()) + line.substr(plus);
    }
    out.append("\n  #").append(std::to_string(i - skip - 1)).append(" ").append(line);
  }
  return out;
}

}  // namespace vornix::logger
