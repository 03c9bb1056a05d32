// The login look-up that every request of a logged-in browser makes:
// get_user_login in a log of 100,000 attempts, with the index on the token
// column (as the schema has it) and without it, next to the bare statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench_history.h"
#include "vornix/core/config.h"
#include "vornix/core/database.h"
#include "vornix/core/dbcheck.h"
#include "vornix/core/hashing.h"
#include "vornix/core/state.h"
#include "vornix/data/users.h"

namespace fs = std::filesystem;
namespace database = vornix::database;
using vornix::Json;

namespace {

constexpr int kRows = 100000;

std::string token_of(int i) { return "eyJhbGciOiJIUzI1NiJ9.login-" + std::to_string(i) + ".signature"; }

// The log in a data folder of its own; `indexed` keeps or drops the index.
void use_login_log(bool indexed) {
  static const fs::path dir = [] {
    fs::path d = vornix::bench::bench_dir() / "login";
    fs::create_directories(d);
    const std::string path = (d / "kestrune.db").string();
    database::dbcheck(path);
    auto conn = database::open_connection(path);
    vornix::bench::exec(conn.get(), "BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.get(),
                       "INSERT INTO user_login (timestamp, user_id, user, user_group, ip_address, host, user_agent, "
                       "success, expiry, jwt_token) VALUES (?, ?, 'user', 'guest', '10.0.0.1', 'http://x', "
                       "'Mozilla/5.0', ?, '2030-01-01T00:00:00+00:00', ?)",
                       -1, &stmt, nullptr);
    for (int i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(stmt, 1, 1'700'000'000 + i);
      sqlite3_bind_int64(stmt, 2, i % 300);
      // Most attempts of a long-kept log are old, their tokens cleared.
      const bool open = i % 10 == 0;
      sqlite3_bind_int(stmt, 3, open ? 1 : 0);
      const std::string hash = vornix::hashing::sha256_hex(token_of(i));
      if (open)
        sqlite3_bind_text(stmt, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(stmt, 4);
      if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(conn.get()));
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    vornix::bench::exec(conn.get(), "COMMIT");
    return d;
  }();
  vornix::DATA_DIR = dir.string();
  vornix::DB_FILE = (dir / "kestrune.db").string();
  if (!vornix::CONFIG) vornix::CONFIG = std::make_unique<vornix::Config>((dir / "config.ini").string());
  database::release_thread_connection();
  auto conn = database::open_connection(vornix::DB_FILE);
  vornix::bench::exec(conn.get(), indexed ? "CREATE INDEX IF NOT EXISTS idx_user_login_jwt_token ON user_login "
                                            "(jwt_token)"
                                          : "DROP INDEX IF EXISTS idx_user_login_jwt_token");
}

// Tokens of open logins, spread over the log.
std::string open_token(std::int64_t n) { return token_of(static_cast<int>((n * 7919 % (kRows / 10)) * 10)); }

void BM_get_user_login(benchmark::State& state) {
  use_login_log(state.range(0) != 0);
  vornix::Users users;
  std::int64_t n = 0;
  for (auto _ : state) {
    Json row = users.get_user_login(open_token(++n));
    if (row.empty()) state.SkipWithError("token not found");
    benchmark::DoNotOptimize(row);
  }
  state.SetLabel(state.range(0) ? "indexed" : "no index");
}
BENCHMARK(BM_get_user_login)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

// The same rows by the bare statement on a bare connection.
void BM_get_user_login_bare_sql(benchmark::State& state) {
  use_login_log(state.range(0) != 0);
  auto conn = database::open_connection(vornix::DB_FILE);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(conn.get(),
                     "SELECT id, timestamp, user_id, user, user_group, ip_address, host, user_agent, success, expiry "
                     "FROM user_login WHERE jwt_token = ? ORDER BY id DESC LIMIT 1",
                     -1, &stmt, nullptr);
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::string hash = vornix::hashing::sha256_hex(open_token(++n));
    sqlite3_bind_text(stmt, 1, hash.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_ROW) state.SkipWithError("token not found");
    benchmark::DoNotOptimize(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  state.SetLabel(state.range(0) ? "indexed" : "no index");
}
BENCHMARK(BM_get_user_login_bare_sql)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
