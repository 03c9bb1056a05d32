// The launcher.
#include <CLI/CLI.hpp>

#include "vornix/core/threads.h"
#include "vornix/vornix.h"

int main(int argc, char** argv) {
  vornix::threads::mark_main_thread();
  CLI::App app{"Kestrune: a monitoring, history and statistics server for one Plex Media Server."};
  app.set_version_flag("--version", vornix::version_text());
  CLI11_PARSE(app, argc, argv);
  return 0;
}
