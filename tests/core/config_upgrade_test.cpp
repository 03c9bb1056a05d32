/*
 * Loads ini files written at older config versions and checks the settings that come out of the
 * upgrade. A test hands `run` a table of Step rows. For each row, `run` sets the container flags,
 * writes a file through `file_at`, constructs a Config from it and compares the values. Loading
 * starts at the version in the file and continues to 22, so a row's expected values include what
 * later steps do. Rows one version past a step show that the step no longer applies.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/ini.h"
#include "vornix/core/state.h"

using vornix::Config;
using vornix::Json;
using vornix::test::read_file;
using vornix::test::write_file;
namespace config = vornix::config;

namespace {

// One row of a test table: the file to write, the container flags to load it under and the values
// to expect. Entries are mostly strings because that is what an ini file holds, while `expect`
// uses the type the setting reads back as, so "1" in the file is compared with the number 1.
struct Step {
  int version;
  Json entries;  // upper-case key -> value as written in the file
  Json expect;   // upper-case key -> value after the upgrade
  // Rows give the two flags by position, docker first and snap second.
  bool docker = false;
  bool snap = false;
  // For results that cannot be listed as a fixed value, such as a password hash. Null means no
  // extra check.
  std::function<void(const Config&)> check = nullptr;
};

// A file at `version` holding `entries`, each in its key's section.
std::string file_at(int version, const Json& entries) {
  Json tree = Json::object();
  // Version 0 stands for a file without a config_version entry, so nothing is written for it.
  if (version > 0) tree["Advanced"]["config_version"] = std::to_string(version);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    // The lookup result is dereferenced directly, so entries may use only keys that `find_key`
    // knows.
    const auto* def = config::find_key(it.key());
    tree[def->section][def->ini_name()] = *it;
  }
  return vornix::ini::dump(tree);
}

class ConfigUpgradeTest : public vornix::test::TempDirTest {
 protected:
  // The flags are process-wide, so a row that sets one would otherwise change how later tests load
  // their configuration.
  void TearDown() override {
    vornix::DOCKER = false;
    vornix::SNAP = false;
  }
  void run(const std::vector<Step>& steps) {
    for (const auto& step : steps) {
      // Both flags must be in place before the Config is constructed, since the upgrade runs
      // during loading.
      vornix::DOCKER = step.docker;
      vornix::SNAP = step.snap;
      std::string path = tmp.file("config.ini");
      std::string text = file_at(step.version, step.entries);
      write_file(path, text);
      Config cfg(path);
      // Whatever version the row starts from, the upgrade must reach the current one.
      EXPECT_EQ(cfg.get_int("CONFIG_VERSION"), 22) << "from " << step.version;
      for (auto it = step.expect.begin(); it != step.expect.end(); ++it)
        EXPECT_EQ(cfg.get_setting(it.key()), *it)
            << it.key() << " from version " << step.version << " with " << step.entries.dump();
      if (step.check) step.check(cfg);
      // The upgrade changes values in memory only. The file must still hold its old text, byte for
      // byte, after loading.
      EXPECT_EQ(read_file(path), text) << "the upgrade saved by itself";
    }
  }
};

// Builds the array explicitly, so a single item still gives a one-element list rather than a plain
// string.
Json list(std::initializer_list<const char*> items) {
  Json out = Json::array();
  for (const char* item : items) out.push_back(item);
  return out;
}

}  // namespace

// The old card names are removed, but only once: of two "library_statistics" entries the second
// survives. A comma-separated string comes back as a list, and "12" as a list of one. The
// "top_libraries" at the end of the stats cards comes from step 17, which these files also pass
// through.
TEST_F(ConfigUpgradeTest, Step1DropsTheOldStatisticsCards) {
  run({
      {0,
       {{"HOME_STATS_CARDS", "watch_statistics, top_movies"}},
       {{"HOME_STATS_CARDS", list({"top_movies", "top_libraries"})}}},
      {1,
       {{"HOME_LIBRARY_CARDS", list({"library_statistics", "3", "library_statistics"})}},
       {{"HOME_LIBRARY_CARDS", list({"3", "library_statistics"})}}},
      {1, {{"HOME_LIBRARY_CARDS", "12"}}, {{"HOME_LIBRARY_CARDS", list({"12"})}}},
      {1, {{"HOME_STATS_CARDS", list({"top_tv"})}}, {{"HOME_STATS_CARDS", list({"top_tv", "top_libraries"})}}},
  });
}

// Step 3 turns "/" into an empty root, and step 15 sets JWT_UPDATE_SECRET for a real root such as
// "/kes". A file at 15 is past step 3, so its "/" stays, yet it does not count as a real root.
TEST_F(ConfigUpgradeTest, Step3And15HttpRoot) {
  run({
      {3, {{"HTTP_ROOT", "/"}}, {{"HTTP_ROOT", ""}, {"JWT_UPDATE_SECRET", 0}}},
      {3, {{"HTTP_ROOT", "/kes"}}, {{"HTTP_ROOT", "/kes"}, {"JWT_UPDATE_SECRET", 1}}},
      {15, {{"HTTP_ROOT", "/"}}, {{"HTTP_ROOT", "/"}, {"JWT_UPDATE_SECRET", 0}}},
      {15, {{"HTTP_ROOT", ""}}, {{"JWT_UPDATE_SECRET", 0}}},
      {16, {{"HTTP_ROOT", "/kes"}}, {{"JWT_UPDATE_SECRET", 0}}},
  });
}

TEST_F(ConfigUpgradeTest, Step5MediaServerUpdates) {
  run({
      {5, {{"MONITOR_PMS_UPDATES", "1"}}, {{"MONITOR_PMS_UPDATES", 0}}},
      {6, {{"MONITOR_PMS_UPDATES", "1"}}, {{"MONITOR_PMS_UPDATES", 1}}},
  });
}

// Up to version 10 the user and repository are reset whatever they held. From 11 on, a fork
// configured by the user is kept.
TEST_F(ConfigUpgradeTest, Steps6And10Repository) {
  run({
      {6, {{"GIT_USER", "VORNIX-DEV"}, {"GIT_REPO", "fork"}}, {{"GIT_USER", "Kestrune"}, {"GIT_REPO", "Kestrune"}}},
      {10, {{"GIT_USER", "someone"}, {"GIT_REPO", "fork"}}, {{"GIT_USER", "Kestrune"}, {"GIT_REPO", "Kestrune"}}},
      {11, {{"GIT_USER", "someone"}, {"GIT_REPO", "fork"}}, {{"GIT_USER", "someone"}, {"GIT_REPO", "fork"}}},
  });
}

TEST_F(ConfigUpgradeTest, Step9UpdateChannel) {
  run({
      {9, {{"PMS_UPDATE_CHANNEL", "plexpass"}}, {{"PMS_UPDATE_CHANNEL", "beta"}}},
      {9, {{"PMS_UPDATE_CHANNEL", "public"}}, {{"PMS_UPDATE_CHANNEL", "public"}}},
      {10, {{"PMS_UPDATE_CHANNEL", "plexpass"}}, {{"PMS_UPDATE_CHANNEL", "plexpass"}}},
  });
}

// Step 11 rewrites one known address to https and leaves other http addresses alone. Step 21 turns
// the dynamic redirect on only where no address is set, which is why the first row, with its
// address filled in, still ends at 0.
TEST_F(ConfigUpgradeTest, Steps11And21AnonymousRedirect) {
  run({
      {11,
       {{"ANON_REDIRECT", "http://www.nullrefer.com/?"}, {"ANON_REDIRECT_DYNAMIC", "0"}},
       {{"ANON_REDIRECT", "https://www.nullrefer.com/?"}, {"ANON_REDIRECT_DYNAMIC", 0}}},
      {11, {{"ANON_REDIRECT", "http://other.example/?"}}, {{"ANON_REDIRECT", "http://other.example/?"}}},
      {21, {{"ANON_REDIRECT", ""}, {"ANON_REDIRECT_DYNAMIC", "0"}}, {{"ANON_REDIRECT_DYNAMIC", 1}}},
      {21, {{"ANON_REDIRECT", "https://r.example/?"}, {"ANON_REDIRECT_DYNAMIC", "0"}}, {{"ANON_REDIRECT_DYNAMIC", 0}}},
  });
}

TEST_F(ConfigUpgradeTest, Step12BufferThreshold) {
  run({
      {12, {{"BUFFER_THRESHOLD", "3"}}, {{"BUFFER_THRESHOLD", 10}}},
      {12, {{"BUFFER_THRESHOLD", "25"}}, {{"BUFFER_THRESHOLD", 25}}},
      {13, {{"BUFFER_THRESHOLD", "3"}}, {{"BUFFER_THRESHOLD", 3}}},
  });
}

// Step 14 switches auto-update off under Docker and step 16 does so under Snap. The version 15 row
// has only the Docker flag and the version 17 row is past both steps, so their setting survives.
TEST_F(ConfigUpgradeTest, Steps14And16AutoUpdateInContainers) {
  run({
      {14, {{"VORNIX_AUTO_UPDATE", "1"}}, {{"VORNIX_AUTO_UPDATE", 0}}, true, false},
      {14, {{"VORNIX_AUTO_UPDATE", "1"}}, {{"VORNIX_AUTO_UPDATE", 1}}, false, false},
      {15, {{"VORNIX_AUTO_UPDATE", "1"}}, {{"VORNIX_AUTO_UPDATE", 1}}, true, false},
      {16, {{"VORNIX_AUTO_UPDATE", "1"}}, {{"VORNIX_AUTO_UPDATE", 0}}, false, true},
      {17, {{"VORNIX_AUTO_UPDATE", "1"}}, {{"VORNIX_AUTO_UPDATE", 1}}, false, true},
  });
}

// The new card goes in front of "top_users" when that is present and at the end otherwise. A list
// that already has it keeps its order and gains no duplicate.
TEST_F(ConfigUpgradeTest, Step17TopLibrariesCard) {
  run({
      {17,
       {{"HOME_STATS_CARDS", list({"a", "top_users", "b"})}},
       {{"HOME_STATS_CARDS", list({"a", "top_libraries", "top_users", "b"})}}},
      {17, {{"HOME_STATS_CARDS", list({"a"})}}, {{"HOME_STATS_CARDS", list({"a", "top_libraries"})}}},
      {17, {{"HOME_STATS_CARDS", list({"top_libraries", "a"})}}, {{"HOME_STATS_CARDS", list({"top_libraries", "a"})}}},
      {18, {{"HOME_STATS_CARDS", list({"a"})}}, {{"HOME_STATS_CARDS", list({"a"})}}},
  });
}

// Values above 24 are taken as minutes and divided by 60: 360 gives 6, 90 gives 1.5 and rounds to
// 2, and 25 would round to 0 but is raised to 1. A value of 24 is left as it is.
TEST_F(ConfigUpgradeTest, Step18UpdateCheckIntervalInHours) {
  run({
      {18, {{"CHECK_GITHUB_INTERVAL", "360"}}, {{"CHECK_GITHUB_INTERVAL", 6}}},
      {18, {{"CHECK_GITHUB_INTERVAL", "90"}}, {{"CHECK_GITHUB_INTERVAL", 2}}},
      {18, {{"CHECK_GITHUB_INTERVAL", "25"}}, {{"CHECK_GITHUB_INTERVAL", 1}}},
      {18, {{"CHECK_GITHUB_INTERVAL", "24"}}, {{"CHECK_GITHUB_INTERVAL", 24}}},
      {19, {{"CHECK_GITHUB_INTERVAL", "360"}}, {{"CHECK_GITHUB_INTERVAL", 360}}},
  });
}

// A plain password is replaced by its hash and both flags become 1. One already marked as hashed
// must not be hashed again, and an empty one stays empty though its flag is set. The comma in
// "s3cret, pass" must survive the file, or the hash would be of another text.
TEST_F(ConfigUpgradeTest, Step19HashesAPlainPassword) {
  run({
      {19,
       {{"HTTP_PASSWORD", "s3cret, pass"}, {"HTTP_HASHED_PASSWORD", "0"}, {"HTTP_HASH_PASSWORD", "0"}},
       {{"HTTP_HASHED_PASSWORD", 1}, {"HTTP_HASH_PASSWORD", 1}},
       false,
       false,
       [](const Config& c) {
         EXPECT_TRUE(vornix::hashing::check_hash("s3cret, pass", c.get_str("HTTP_PASSWORD")))
             << c.get_str("HTTP_PASSWORD");
       }},
      {19,
       {{"HTTP_PASSWORD", "PBKDF2$already"}, {"HTTP_HASHED_PASSWORD", "1"}, {"HTTP_HASH_PASSWORD", "0"}},
       {{"HTTP_PASSWORD", "PBKDF2$already"}, {"HTTP_HASH_PASSWORD", 1}}},
      {19,
       {{"HTTP_PASSWORD", ""}, {"HTTP_HASHED_PASSWORD", "0"}},
       {{"HTTP_PASSWORD", ""}, {"HTTP_HASHED_PASSWORD", 1}}},
      {20,
       {{"HTTP_PASSWORD", "plain"}, {"HTTP_HASHED_PASSWORD", "0"}},
       {{"HTTP_PASSWORD", "plain"}, {"HTTP_HASHED_PASSWORD", 0}}},
  });
}

// A stored server id counts as proof that the first run was done. At version 21 the step is past,
// so the same id leaves the flag at 0.
TEST_F(ConfigUpgradeTest, Step20FirstRunComplete) {
  run({
      {20, {{"PMS_UUID", "abc123"}}, {{"FIRST_RUN_COMPLETE", 1}}},
      {20, {{"PMS_UUID", ""}}, {{"FIRST_RUN_COMPLETE", 0}}},
      {21, {{"PMS_UUID", "abc123"}}, {{"FIRST_RUN_COMPLETE", 0}}},
  });
}

// These values are ones that steps 3, 5 and 10 would change, so a step run by mistake on a current
// file shows up here.
TEST_F(ConfigUpgradeTest, CurrentVersionPassesUnchanged) {
  std::string path = tmp.file("config.ini");
  write_file(path, file_at(22, {{"HTTP_ROOT", "/"}, {"MONITOR_PMS_UPDATES", "1"}, {"GIT_USER", "me"}}));
  Config cfg(path);
  EXPECT_EQ(cfg.get_str("HTTP_ROOT"), "/");
  EXPECT_EQ(cfg.get_int("MONITOR_PMS_UPDATES"), 1);
  EXPECT_EQ(cfg.get_str("GIT_USER"), "me");
}

// The environment pins the version at 3, so the upgrade cannot raise it. An upgrade that repeated
// until the version moved on would hang here. Step 3 must still have run, which the emptied
// HTTP_ROOT shows.
TEST_F(ConfigUpgradeTest, VersionFromTheEnvironmentDoesNotLoop) {
  ::setenv("KESTRUNE_CONFIG_VERSION", "3", 1);
  std::string path = tmp.file("config.ini");
  write_file(path, file_at(3, {{"HTTP_ROOT", "/"}}));
  Config cfg(path);
  ::unsetenv("KESTRUNE_CONFIG_VERSION");
  EXPECT_EQ(cfg.get_str("HTTP_ROOT"), "");
  EXPECT_EQ(cfg.get_int("CONFIG_VERSION"), 3);  // the assignments were refused
}
