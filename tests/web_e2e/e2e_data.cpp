// e2e_data: the data folder of a browser test, written through the program's
// own code: a generated history (bench/bench_history.cpp) ending now, and a
// config.ini of the given settings.
//
//   e2e_data DATA_DIR [--plays N] [--users N] [--end T] [--set KEY=VALUE]...
//            [--friendly-name USER_ID=TEXT]... [--allow-guest USER_ID]...
//            [--other-server SERVER_ID] [--old-layout 1] [--live N]
//
// --end: the last play stops at T (seconds since the epoch; default now).
// --set: a setting by its upper-case name, read as the key's type (a value
// starting with "[" as JSON); HTTP_PASSWORD is stored as its password hash,
// and PMS_IDENTIFIER is also the server id of the generated library sections.
// --friendly-name: a generated user's friendly name (users 1..N).
// --allow-guest: that user may log in as a guest (allow_guest 1).
// --other-server: the generated sections are also kept under that server id,
// as in the history of an install that followed another server before.
// --old-layout 1: the history is left as a release before the kept history
// groups wrote it (over 2020 to 2024, --end does not apply), for timing the
// upgrade of a first start.
// --live: N streams playing now.
// Exit status 0, or 2 with the reason on standard error.
#include <sqlite3.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"

namespace {

int fail(const std::string& why) {
  std::cerr << "e2e_data: " << why << "\n";
  return 2;
}

std::pair<std::string, std::string> split(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) throw std::runtime_error("expected NAME=VALUE, got " + text);
  return {text.substr(0, eq), text.substr(eq + 1)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: e2e_data DATA_DIR [--plays N] [--users N] [--end T] [--set K=V]...");
  try {
    const std::filesystem::path data = argv[1];
    int plays = 0;
    int users = 30;
    std::int64_t end = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<std::pair<std::string, std::string>> settings, names;
    std::vector<std::string> guests;
    std::string other_server;
    bool old_layout = false;
    int live = 0;
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (i + 1 >= argc) return fail("missing value of " + arg);
      const std::string value = argv[++i];
      if (arg == "--plays")
        plays = std::stoi(value);
      else if (arg == "--users")
        users = std::stoi(value);
      else if (arg == "--end")
        end = std::stoll(value);
      else if (arg == "--set")
        settings.push_back(split(value));
      else if (arg == "--friendly-name")
        names.push_back(split(value));
      else if (arg == "--allow-guest")
        guests.push_back(value);
      else if (arg == "--other-server")
        other_server = value;
      else if (arg == "--old-layout")
        old_layout = value == "1";
      else if (arg == "--live")
        live = std::stoi(value);
      else
        return fail("unknown option " + arg);
    }
    std::filesystem::create_directories(data);
    const std::string db_file = (data / "kestrune.db").string();
    if (plays > 0 && old_layout)
      vornix::bench::make_old_history_database(db_file, plays, users);
    else if (plays > 0)
      vornix::bench::make_history_database(db_file, plays, users, end);
    if (live > 0) vornix::bench::add_live_sessions(db_file, live);
    // The generated sections belong to the server the program is set up
    // with: under another server id the program's own refresh would add a
    // second row for each section beside them.
    std::string server_id;
    for (const auto& [key, value] : settings)
      if (key == "PMS_IDENTIFIER") server_id = value;
    for (const auto& id : guests) names.emplace_back(id, "");
    if (plays > 0 && !server_id.empty()) {
      sqlite3* db = nullptr;
      if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) return fail("cannot open " + db_file);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, "UPDATE library_sections SET server_id = ?1", -1, &stmt, nullptr);
      sqlite3_bind_text(stmt, 1, server_id.c_str(), -1, SQLITE_TRANSIENT);
      int rc = sqlite3_step(stmt);
      sqlite3_finalize(stmt);
      if (rc == SQLITE_DONE && !other_server.empty()) {
        sqlite3_prepare_v2(db,
                           "INSERT INTO library_sections (server_id, section_id, section_name, section_type, agent, "
                           "thumb, art, count, parent_count, child_count, is_active, keep_history, deleted_section) "
                           "SELECT ?1, section_id, section_name, section_type, agent, thumb, art, count, parent_count, "
                           "child_count, is_active, keep_history, deleted_section FROM library_sections",
                           -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, other_server.c_str(), -1, SQLITE_TRANSIENT);
        rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
      }
      sqlite3_close(db);
      if (rc != SQLITE_DONE) return fail("the library sections of " + db_file + " were not written for " + server_id);
    } else if (!other_server.empty()) {
      return fail("--other-server needs plays and PMS_IDENTIFIER");
    }
    if (!names.empty()) {
      sqlite3* db = nullptr;
      if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) return fail("cannot open " + db_file);
      for (const auto& [id, name] : names) {
        sqlite3_stmt* stmt = nullptr;
        // An empty name: only the guest flag.
        sqlite3_prepare_v2(db,
                           name.empty() ? "UPDATE users SET allow_guest = 1 WHERE user_id = ?2"
                                        : "UPDATE users SET friendly_name = ?1 WHERE user_id = ?2",
                           -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, std::stoll(id));
        const int rc = sqlite3_step(stmt);
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE || sqlite3_changes(db) != 1) {
          sqlite3_close(db);
          return fail("no user " + id);
        }
      }
      sqlite3_close(db);
    }
    vornix::Config config((data / "config.ini").string());
    for (const auto& [key, value] : settings) {
      nlohmann::ordered_json v = value;
      if (key == "HTTP_PASSWORD" && !value.empty())
        v = vornix::hashing::make_hash(value);
      else if (!value.empty() && value.front() == '[')
        v = nlohmann::ordered_json::parse(value);
      if (!config.set_setting(key, v)) return fail("the setting " + key + " was refused");
    }
    if (!config.write()) return fail("config.ini was not written");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
