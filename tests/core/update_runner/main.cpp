// A stand-in for Kestrune in the update tests: the real update machinery and
// the real shutdown, restart and wait loop, on the program and data folders
// named on its command line (the real program's folder is fixed when it is
// built). The build runs the sources' own build.sh.
//
//   update_runner --prog DIR --data DIR
//
// It writes its process id to DATA/runner.pid (one line per start), updates
// and restarts when DATA/update-requested exists (removing it first), and
// otherwise waits for the word in KESTRUNE_TEST_SIGNAL_FILE like Kestrune.
// "--version" answers the release of the sources in KESTRUNE_TEST_PROG.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vornix/core/config.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/versioncheck.h"
#include "vornix/vornix.h"

namespace fs = std::filesystem;
using namespace vornix;

// "v" and the project version of the sources in KESTRUNE_TEST_PROG: what the
// program built from them answers.
int print_version() {
  const char* prog = std::getenv("KESTRUNE_TEST_PROG");
  std::ifstream in(fs::path(prog ? prog : ".") / "CMakeLists.txt");
  std::string word;
  while (in >> word) {
    if (word == "VERSION" && in >> word) {
      std::printf("v%s\n", word.c_str());
      return 0;
    }
  }
  return 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") return print_version();
  versioncheck::take_over_from_update();
  std::error_code ec;
  FULL_PATH = fs::read_symlink("/proc/self/exe", ec).string();
  std::string prog, data;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    ARGS.push_back(arg);
    if (i + 1 < argc && (arg == "--prog" || arg == "--data")) {
      (arg == "--prog" ? prog : data) = argv[i + 1];
      ARGS.emplace_back(argv[++i]);
    }
  }
  if (prog.empty() || data.empty()) return 2;
  PROG_DIR = prog;
  DATA_DIR = data;
  CONFIG_FILE = (fs::path(data) / "config.ini").string();
  DB_FILE = (fs::path(data) / "kestrune.db").string();
  fs::create_directories(fs::path(data) / "logs", ec);
  CONFIG = std::make_unique<Config>(CONFIG_FILE);
  CONFIG->process_kwargs(Json{{"LOG_DIR", (fs::path(data) / "logs").string()},
                              {"CACHE_DIR", (fs::path(data) / "cache").string()},
                              {"GIT_REMOTE", "origin"},
                              {"GIT_BRANCH", "master"}});
  logger::initLogger(true, (fs::path(data) / "logs").string(), true);
  {
    std::ofstream pid(fs::path(data) / "runner.pid", std::ios::app);
    pid << ::getpid() << '\n';
  }

  versioncheck::BuildRecipe recipe;
  recipe.tools = {"/bin/sh"};
  recipe.steps = {{"/bin/sh", "{source}/build.sh", "{staging}", "{jobs}"}};
  recipe.binary = "Kestrune";
  recipe.timeout = std::chrono::seconds(120);
  versioncheck::set_build_recipe(recipe);
  versioncheck::install_hooks();

  const auto version = versioncheck::get_version();
  CURRENT_VERSION = version.current_version;
  logger::info("Running commit {}", CURRENT_VERSION);

  const auto request = fs::path(data) / "update-requested";
  if (fs::exists(request, ec)) {
    fs::remove(request, ec);
    shutdown(true, true);
  }
  wait();
}
