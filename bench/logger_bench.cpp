// Cost of masking typical log lines with a large household registered (5,000
// user names, 200 secrets), and of writing the same lines to the log file
// masked and unmasked.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vornix/core/config.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/core/logger_mask.h"
#include "vornix/core/state.h"

namespace {

// Times masking a line, copying it, writing it through the logger, and registering the user names.
// The benchmarks all read one generated set of names, secrets and lines, which is built on first
// use and not changed afterwards. The write benchmarks also need a configuration and a log folder;
// a setup step prepares both before the threads of a run start, and turns masking on or off for
// that run.
struct Household {
  std::vector<std::string> names;
  std::vector<std::string> secrets;
  std::vector<std::string> lines;
};

// The distribution includes both of its bounds, hence the minus one, and so the alphabet must not
// be empty. Callers pass sizeof minus one to keep the terminating NUL out of the picks.
std::string random_text(std::mt19937& rng, const char* alphabet, std::size_t alphabet_size, std::size_t length) {
  std::uniform_int_distribution<std::size_t> pick(0, alphabet_size - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[pick(rng)]);
  return out;
}

// Appends whole copies of the filler and then cuts, so the result has exactly `size` bytes. A line
// that is already longer is cut as well.
std::string pad_to(std::string line, std::size_t size) {
  static const std::string filler =
      " (library 'Movies', rating key 45678, transcode decision direct play, bitrate 8000)";
  while (line.size() < size) line += filler;
  line.resize(size);
  return line;
}

const Household& household() {
  static const Household h = [] {
    Household out;
    // The fixed seed makes every run with the same standard library mask the same names and
    // secrets, so timings can be compared.
    std::mt19937 rng(42);
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    static constexpr char kHex[] = "0123456789abcdef";
    std::uniform_int_distribution<std::size_t> name_length(5, 12);
    for (int i = 0; i < 5000; ++i)
      out.names.push_back(random_text(rng, kLetters, sizeof kLetters - 1, name_length(rng)));
    for (int i = 0; i < 200; ++i) out.secrets.push_back(random_text(rng, kHex, sizeof kHex - 1, 32));
    // One name and one secret from the middle of the lists go into the lines, so the masker meets
    // registered words. The token line holds just the first 20 of the 32 characters of its secret,
    // so that registered word does not occur there in full.
    const std::string& name = out.names[1234];
    const std::string& secret = out.secrets[77];
    out.lines = {
        pad_to("Kestrune ActivityHandler :: Session 1234 started by user " + name + " on player 'Living Room TV'.",
               200),
        pad_to("Kestrune ActivityProcessor :: Play of rating key 99881 from 192.168.1.20 written to history.", 200),
        pad_to("Kestrune Pmsconnect :: Requesting https://10.0.0.5:32400/library/sections?X-Plex-Token=" +
                   out.secrets[5].substr(0, 20) + " took 12 ms.",
               200),
        pad_to("Kestrune Notifiers :: Email notification sent to viewer.one@example.com from 8.8.4.4.", 200),
        pad_to("Kestrune WebSocket :: Connected to wss://84-12-34-56.0123456789abcdef.plex.direct:32400/:/websockets.",
               200),
        pad_to("Kestrune Config :: Saved the settings with API key " + secret + ".", 200),
        pad_to("Kestrune Scheduler :: Job 'Check for server response' ran, next run in 60 seconds, nothing to do.",
               200),
        pad_to("Kestrune Plex.tv :: Version 1.40.2.8395-c67dce28e of the media server is the latest.", 200),
    };
    return out;
  }();
  return h;
}

void BM_MaskLine(benchmark::State& state) {
  const Household& h = household();
  // The mask is filled before the loop, so registration is not part of the time per line.
  vornix::LogMask mask;
  mask.add_usernames(h.names);
  mask.add_words(h.secrets);
  std::size_t i = 0;
  for (auto _ : state) {
    std::string out = mask.mask(h.lines[i++ % h.lines.size()], {});
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MaskLine);

// The same lines copied without masking: the floor of BM_MaskLine.
void BM_CopyLine(benchmark::State& state) {
  const Household& h = household();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string out = h.lines[i++ % h.lines.size()];
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CopyLine);

// A log folder for the write benchmarks, removed at exit.
struct LogFolder {
  std::filesystem::path path;
  LogFolder() {
    // mkdtemp overwrites the X's in place, so it needs a writable string. If it fails, path stays
    // empty and the destructor removes nothing.
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~LogFolder() {
    // The logger is shut down first, as its files lie in the folder about to be removed.
    vornix::logger::shutdown();
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// One configuration and log folder for every write benchmark; a Setup
// function so that the threads of a run all log through the same outputs.
void prepare_logging(bool masked) {
  static LogFolder folder;
  const Household& h = household();
  // The library may call Setup several times for one benchmark. The settings and mask words are
  // registered on the first call, while the switch and the logger below are set again each time.
  if (!vornix::CONFIG) {
    vornix::CONFIG = std::make_unique<vornix::Config>((folder.path / "config.ini").string());
    vornix::CONFIG->set_setting("LOG_BLACKLIST", vornix::Json(1));
    vornix::CONFIG->set_setting("LOG_BLACKLIST_USERNAMES", vornix::Json(1));
    vornix::logger::filter_usernames(h.names);
    vornix::logger::add_mask_words(h.secrets);
    vornix::INITIALIZED = true;
  }
  vornix::DEV = !masked;  // --dev turns masking off
  vornix::logger::initLogger(false, folder.path.string(), false);
}

void write_lines(benchmark::State& state) {
  const Household& h = household();
  // Threads start at different lines: with eight lines, threads 0 to 3 begin at 0, 7, 6 and 5.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) vornix::logger::info(std::string_view(h.lines[i++ % h.lines.size()]));
  state.SetItemsProcessed(state.iterations());
}

void BM_WriteLineMasked(benchmark::State& state) { write_lines(state); }
BENCHMARK(BM_WriteLineMasked)->Setup([](const benchmark::State&) { prepare_logging(true); })->Threads(1)->Threads(4);

void BM_WriteLineUnmasked(benchmark::State& state) { write_lines(state); }
BENCHMARK(BM_WriteLineUnmasked)->Setup([](const benchmark::State&) { prepare_logging(false); })->Threads(1)->Threads(4);

void BM_AddUsernames(benchmark::State& state) {
  const Household& h = household();
  for (auto _ : state) {
    // A new mask in each pass makes every iteration register all the names from nothing;
    // destroying it is timed too.
    vornix::LogMask mask;
    mask.add_usernames(h.names);
    benchmark::DoNotOptimize(mask);
  }
}
BENCHMARK(BM_AddUsernames)->Unit(benchmark::kMillisecond);

}  // namespace
