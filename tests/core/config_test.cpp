/*
 * Pins the table of configuration keys, the conversion of values by type, and the life of a Config
 * from loading to saving. Many tests take the same path: write a file, build a Config on it, read
 * or assign, call write, then build a second Config on the same path to see what was really
 * stored. A read prefers a usable environment variable, then the file's value, then the default if
 * that value does not fit the type. Assignments change memory, and write brings them to disk. The
 * masking test also uses the global CONFIG and the logger.
 */
#include "vornix/core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "support/environment.h"
#include "support/main_log.h"
#include "support/temp_dir.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"

using vornix::Config;
using vornix::ConfigError;
using vornix::Json;
using vornix::test::read_file;
using vornix::test::write_file;
namespace config = vornix::config;

namespace {

using vornix::test::EnvVar;
using vornix::test::MainLog;

// load replaces the file before it builds the Config, so the text given is what gets parsed. Tests
// of a missing file build a Config on path() themselves.
class ConfigTest : public vornix::test::TempDirTest {
 protected:
  std::string path() const { return tmp.file("config.ini"); }
  std::unique_ptr<Config> load(const std::string& text) {
    write_file(path(), text);
    return std::make_unique<Config>(path());
  }
};

}  // namespace

// The counts cross-check each other: by type 99 + 61 + 3 + 1 + 2 and by section 74 + 30 + 28 + 24
// + 7 + 3 both give 166. A new key changes one number in each group as well as the total.
TEST(ConfigKeysTest, TableCountsAndLists) {
  const auto& defs = config::definitions();
  ASSERT_EQ(defs.size(), 166u);
  std::map<config::KeyType, int> by_type;
  std::map<std::string, int> by_section;
  std::set<std::string> names;
  for (const auto& def : defs) {
    ++by_type[def.type];
    ++by_section[def.section];
    // Names must be unique across sections, because a key is looked up by name alone.
    EXPECT_TRUE(names.insert(def.name).second) << "duplicate " << def.name;
    // A default has to read back unchanged as its own type, since it is what a read returns when
    // the stored value does not fit.
    EXPECT_EQ(config::read_as(def.type, def.default_value), def.default_value)
        << def.name << " default not of its type";
    // Compares addresses: the lookup takes the lower-case file name too and returns the table
    // entry itself, not a copy.
    EXPECT_EQ(config::find_key(def.ini_name()), &def);
  }
  EXPECT_EQ(by_type[config::KeyType::integer], 99);
  EXPECT_EQ(by_type[config::KeyType::text], 61);
  EXPECT_EQ(by_type[config::KeyType::list], 3);
  EXPECT_EQ(by_type[config::KeyType::map], 1);
  EXPECT_EQ(by_type[config::KeyType::bool_int], 2);
  EXPECT_EQ(
      by_section,
      (std::map<std::string, int>{
          {"General", 74}, {"Monitoring", 30}, {"Advanced", 28}, {"PMS", 24}, {"Newsletter", 7}, {"Cloudinary", 3}}));
  EXPECT_EQ(config::settings_keys().size(), 68u);
  EXPECT_EQ(config::checked_settings_keys().size(), 37u);
  EXPECT_EQ(config::do_not_import_keys().size(), 24u);
  EXPECT_EQ(config::do_not_import_keys_docker(),
            (std::vector<std::string>{"GIT_BRANCH", "GIT_REMOTE", "VORNIX_AUTO_UPDATE"}));
  EXPECT_EQ(config::do_not_download_keys(), (std::vector<std::string>{"JWT_SECRET", "PMS_TOKEN"}));
  // An unknown name gives a null pointer, so a caller has to test the result before using it.
  EXPECT_EQ(config::find_key("NOT_A_KEY"), nullptr);
}

TEST(ConfigKeysTest, MaskRuleMatchesTheMaskedKeys) {
  // Every defined key holding a long text: the rule must pick exactly the keys marked as masked.
  Json tree = Json::object();
  // The key name is part of each value, so a masked word can be traced back to its key.
  for (const auto& def : config::definitions())
    if (def.type == config::KeyType::text) tree[def.section][def.ini_name()] = "value-" + def.name;
  std::set<std::string> words;
  for (auto& w : config::mask_words(tree)) words.insert(w);
  for (const auto& def : config::definitions()) {
    if (def.type != config::KeyType::text) continue;
    // Checked both ways: a marked key that the rule misses fails, and so does an unmarked key that
    // it picks.
    EXPECT_EQ(words.count("value-" + def.name), (def.flags & config::kMasked) ? 1u : 0u) << def.name;
  }
  // Length threshold, surrounding blanks and unknown keys.
  Json extra = {{"X", {{"some_token", " 123456 "}, {"other_token", "12345"}, {"https_key", "/long/path/key"}}}};
  EXPECT_EQ(config::mask_words(extra), std::vector<std::string>{"123456"});
}

TEST(ConfigReadTest, ValuesReadByType) {
  using config::KeyType;
  // Integers are cut toward zero, so 7.9 gives 7 and -7.9 gives -7, but the text "4.5" is refused.
  // Blanks around a number and one sign are accepted; "+-8" and a number of twenty digits are not.
  struct Case {
    KeyType type;
    Json in;
    // Empty where the value cannot be read as the type, which is the case that makes Config use
    // the default.
    std::optional<Json> out;
  } cases[] = {
      {KeyType::integer, 7, Json(7)},
      {KeyType::integer, 7.9, Json(7)},
      {KeyType::integer, -7.9, Json(-7)},
      {KeyType::integer, " 42 ", Json(42)},
      {KeyType::integer, "-3", Json(-3)},
      {KeyType::integer, "+8", Json(8)},
      {KeyType::integer, "+-8", std::nullopt},
      {KeyType::integer, true, Json(1)},
      {KeyType::integer, false, Json(0)},
      {KeyType::integer, "abc", std::nullopt},
      {KeyType::integer, "4.5", std::nullopt},
      {KeyType::integer, "", std::nullopt},
      {KeyType::integer, "99999999999999999999", std::nullopt},
      {KeyType::integer, Json::array({1}), std::nullopt},
      {KeyType::integer, Json(), std::nullopt},
      {KeyType::text, "a, b", Json("a, b")},
      {KeyType::text, 12, Json("12")},
      {KeyType::text, Json::array({"a", "b"}), Json("a, b")},
      {KeyType::text, Json(), Json("")},
      {KeyType::list, Json::array({"a", 1}), Json::array({"a", "1"})},
      {KeyType::list, "12", Json::array({"12"})},
      {KeyType::list, " a , ,b,", Json::array({"a", "b"})},
      {KeyType::list, "", Json::array()},
      {KeyType::list, 5, std::nullopt},
      {KeyType::map, Json{{"a", 1}}, Json{{"a", 1}}},
      {KeyType::map, "x", std::nullopt},
      {KeyType::map, Json::array(), std::nullopt},
      {KeyType::bool_int, "Off", Json(0)},
      {KeyType::bool_int, "N", Json(0)},
      {KeyType::bool_int, "", Json(0)},
      {KeyType::bool_int, "yes", Json(1)},
      {KeyType::bool_int, "anything", Json(1)},
      {KeyType::bool_int, 0, Json(0)},
      {KeyType::bool_int, 3, Json(1)},
      {KeyType::bool_int, Json::array(), Json(0)},
      {KeyType::bool_int, Json::array({0}), Json(1)},
  };
  // Text accepts every input listed, even null, which becomes "". A list text is split at commas
  // and blank parts are dropped: " a , ,b," gives a and b. For bool_int the words "Off", "N" and
  // "" are 0 and other texts are 1; an array counts by whether it is empty, so [0] is 1.
  for (const auto& c : cases) {
    auto got = config::read_as(c.type, c.in);
    EXPECT_EQ(got.has_value(), c.out.has_value()) << c.in.dump() << " as type " << static_cast<int>(c.type);
    // A mismatch is already reported above; this guard keeps an empty optional from being
    // dereferenced.
    if (got && c.out) {
      EXPECT_EQ(*got, *c.out) << c.in.dump();
    }
  }
}

// Loading alone creates nothing; the file appears with the first write, readable by its owner only
// because it holds secrets. Comparing every defined key after a reload shows that each default
// survives being written as text.
TEST_F(ConfigTest, MissingFileIsDefaultsAndWriteCreatesIt) {
  Config cfg(path());
  EXPECT_EQ(cfg.get_int("HTTP_PORT"), 8181);
  EXPECT_EQ(cfg.get_str("date_format"), "YYYY-MM-DD");
  EXPECT_EQ(cfg.get_list("HOME_SECTIONS").size(), 4u);
  EXPECT_EQ(cfg.get_setting("GET_FILE_SIZES_HOLD"),
            (Json{{"section_ids", Json::array()}, {"rating_keys", Json::array()}}));
  EXPECT_EQ(cfg.get_str("THEMOVIEDB_APIKEY"), "");
  EXPECT_EQ(cfg.get_str("REMOTE_APP_PUSH_URL"), "");
  EXPECT_FALSE(std::filesystem::exists(path()));
  cfg.write();
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
  Config again(path());
  for (const auto& def : config::definitions()) EXPECT_EQ(again.get_setting(def.name), cfg.get_setting(def.name));
  // A configuration that starts without a file is already at the current version, so there is
  // nothing to upgrade.
  EXPECT_EQ(again.get_int("CONFIG_VERSION"), 22);
}

// No content is not a syntax error: the defaults apply, and the next save writes the sections out.
TEST_F(ConfigTest, EmptyFileIsAnEmptyConfiguration) {
  auto cfg = load("");
  EXPECT_EQ(cfg->get_int("HTTP_PORT"), 8181);
  cfg->write();
  EXPECT_NE(read_file(path()).find("[General]\n"), std::string::npos);
}

// Each type gets a value that does not fit it. The read must give a usable value, and the save
// must store that value in place of the bad one, so the next load reads it directly.
TEST_F(ConfigTest, EveryTypeFallsBackToDefaultAndSaveWritesIt) {
  auto cfg = load(
      "[General]\n"
      "backup_interval = abc\n"
      "http_port = 12.5\n"
      "home_sections = \"\"\n"
      "get_file_sizes_hold = not a map\n"
      "https_domain = a.example, b.example\n"
      "    [[home_stats_cards]]\n"
      "    a = 1\n"
      "[Advanced]\n"
      "verify_ssl_cert = off\n"
      "jwt_update_secret = \"\"\n"
      "config_version = 22\n");
  // The domain line parses as a list of two because of its comma. Read as text it is joined again
  // to "a.example, b.example", and the save quotes it so that it does not become a list the next
  // time.
  struct Case {
    const char* key;
    Json read;
    const char* saved_line;  // how the next save writes it
  } cases[] = {
      {"BACKUP_INTERVAL", 6, "backup_interval = 6\n"},  // integer that fails: default
      {"HTTP_PORT", 8181, "http_port = 8181\n"},
      {"HOME_STATS_CARDS", config::find_key("HOME_STATS_CARDS")->default_value,  // list that fails: default
       "home_stats_cards = top_movies, popular_movies, top_tv,"},
      {"HOME_SECTIONS", Json::array(), "home_sections = ,\n"},  // the empty text is the empty list
      {"GET_FILE_SIZES_HOLD", Json{{"section_ids", Json::array()}, {"rating_keys", Json::array()}},  // map: default
       "    [[get_file_sizes_hold]]\n    section_ids = ,\n    rating_keys = ,\n"},
      {"HTTPS_DOMAIN", "a.example, b.example", "https_domain = \"a.example, b.example\"\n"},  // a text never fails
      {"VERIFY_SSL_CERT", 0, "verify_ssl_cert = 0\n"},                                        // a flag never fails
      {"JWT_UPDATE_SECRET", 0, "jwt_update_secret = 0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg->get_setting(c.key), c.read) << c.key;
  cfg->write();
  const std::string file = read_file(path());
  for (const auto& c : cases) EXPECT_NE(file.find(c.saved_line), std::string::npos) << c.key << " in\n" << file;
  // The subsection has to go once the key is a plain line; keeping both would leave the same name
  // twice in one section.
  EXPECT_EQ(file.find("[[home_stats_cards]]"), std::string::npos) << file;
  Config again(path());
  for (const auto& c : cases) EXPECT_EQ(again.get_setting(c.key), c.read) << c.key << " after the save";
}

// Neither entry counts as the setting: one is in upper case, the other in the wrong section. So
// the default 6 applies, yet both entries must survive the save untouched.
TEST_F(ConfigTest, KeysAreFoundOnlyLowerCaseInTheirSection) {
  auto cfg = load(
      "[General]\nBACKUP_INTERVAL = 2\n"
      "[Advanced]\nbackup_interval = 3\nconfig_version = 22\n"
      "[Extra]\nz = 1\na = x, y\n");
  EXPECT_EQ(cfg->get_int("BACKUP_INTERVAL"), 6);
  cfg->write();
  Json tree = Config(path()).tree();
  EXPECT_EQ(tree["General"]["BACKUP_INTERVAL"], "2");
  EXPECT_EQ(tree["Advanced"]["backup_interval"], "3");
  EXPECT_EQ(tree["Extra"], (Json{{"z", "1"}, {"a", Json::array({"x", "y"})}}));
  // Unknown section keeps its place after the known ones it followed.
  std::vector<std::string> order;
  for (auto it = tree.begin(); it != tree.end(); ++it) order.push_back(it.key());
  // Index 2 is right after General and Advanced, as in the file. Sections that the save adds must
  // not push in before it.
  EXPECT_EQ(std::find(order.begin(), order.end(), "Extra") - order.begin(), 2);
}

TEST_F(ConfigTest, AssignedTextsRoundTripThroughTheFile) {
  Config cfg(path());
  // These are texts that a plain writer would damage: commas turn into lists, "#" starts a
  // comment, quotes and outer blanks get stripped, and line breaks end the value.
  const std::string texts[] = {"a, b, c", "#hash",      "\"quoted\"", "'single'", " padded ", "two\nlines",
                               "\r\n",    "日本語 ünï", "\\",         "",         "x = y"};
  for (const auto& text : texts) {
    EXPECT_EQ(cfg.set_setting("HTTP_ROOT", text), Json(text));
    // The same text is tried as a list item, where a comma inside it must not split it. The result
    // is compared with memory, so a conversion made on assignment counts on both sides.
    cfg.set_setting("HOME_LIBRARY_CARDS", Json::array({text, "2"}));
    cfg.write();
    Config again(path());
    EXPECT_EQ(again.get_str("HTTP_ROOT"), text);
    EXPECT_EQ(again.get_setting("HOME_LIBRARY_CARDS"), cfg.get_setting("HOME_LIBRARY_CARDS")) << text;
  }
}

TEST_F(ConfigTest, EnvironmentWinsAndBlocksAssignments) {
  // Loaded before the variables are set, so the checks below show that the environment is looked
  // up when a value is read, not just when the file is loaded.
  auto cfg = load("[General]\nhttp_port = 8282\n");
  EnvVar port("KESTRUNE_HTTP_PORT", "9090");
  EnvVar verify("KESTRUNE_VERIFY_SSL_CERT", "off");
  EnvVar blacklist("KESTRUNE_LOG_BLACKLIST", "off");
  EnvVar empty("KESTRUNE_BACKUP_DAYS", "");
  EnvVar cards("KESTRUNE_HOME_STATS_CARDS", "top_tv, env_card");
  EXPECT_EQ(cfg->get_int("HTTP_PORT"), 9090);
  EXPECT_EQ(cfg->get_int("VERIFY_SSL_CERT"), 0);
  EXPECT_EQ(cfg->get_int("LOG_BLACKLIST"), 1);  // an integer key does not read words
  EXPECT_EQ(cfg->get_int("BACKUP_DAYS"), 3);    // empty counts as unset
  EXPECT_EQ(cfg->get_list("HOME_STATS_CARDS"), (std::vector<std::string>{"top_tv", "env_card"}));
  {
    MainLog log(tmp.file("logs"));
    // A refused assignment returns nullopt and warns in the log, since storing a value that the
    // environment hides would look as if it had worked.
    EXPECT_EQ(cfg->set_setting("HTTP_PORT", 1234), std::nullopt);
    EXPECT_NE(
        log.text().find("Kestrune Config :: 'HTTP_PORT' set by environment variable. Setting not saved to config."),
        std::string::npos)
        << log.text();
  }
  EXPECT_EQ(cfg->get_int("HTTP_PORT"), 9090);
  // The variable for this key is set but empty, so it does not block the assignment.
  EXPECT_EQ(cfg->set_setting("BACKUP_DAYS", 5), Json(5));
  cfg->write();
  std::string file = read_file(path());
  // The file keeps its own 8282: neither the value from the environment nor the refused 1234 may
  // reach it, or an override would outlive its variable.
  EXPECT_NE(file.find("http_port = 8282\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("9090"), std::string::npos) << file;
  EXPECT_EQ(file.find("env_card"), std::string::npos) << file;
}

// Names match in any case and values are converted by type, so the text "32401" is stored as a
// number. A map with one unknown name is refused as a whole, and so is anything that is not a map.
TEST_F(ConfigTest, ProcessKwargsAppliesAnyCaseAndRefusesUnknownNames) {
  Config cfg(path());
  cfg.process_kwargs(Json{{"pms_ip", "10.0.0.2"}, {"Pms_Port", "32401"}, {"PMS_SSL", 1}});
  EXPECT_EQ(cfg.get_str("PMS_IP"), "10.0.0.2");
  EXPECT_EQ(cfg.get_setting("PMS_PORT"), Json(32401));
  EXPECT_EQ(cfg.get_int("PMS_SSL"), 1);
  EXPECT_THROW(cfg.process_kwargs(Json{{"pms_name", "applied?"}, {"no_such_key", 1}}), ConfigError);
  EXPECT_EQ(cfg.get_str("PMS_NAME"), "");  // nothing applied from the refused map
  EXPECT_THROW(cfg.process_kwargs(Json::array()), ConfigError);
  EXPECT_THROW(cfg.get_setting("NO_SUCH_KEY"), ConfigError);
  EXPECT_THROW(cfg.set_setting("NO_SUCH_KEY", 1), ConfigError);
}

// Loading must throw rather than go on with defaults, because a later save would then replace the
// user's file. The three texts fail on a line without "=", on invalid UTF-8 and on a quote that is
// not closed.
TEST_F(ConfigTest, UnreadableFilesFailAndStayUntouched) {
  const std::string bad[] = {"[General]\nthis is not ini\n", "[General]\nhttp_root = \xff\xfe\n",
                             "[General]\nk = \"open\n"};
  MainLog log(tmp.file("logs"));
  for (const auto& text : bad) {
    write_file(path(), text);
    EXPECT_THROW(Config cfg(path()), ConfigError) << text;
    EXPECT_EQ(read_file(path()), text);
  }
  EXPECT_NE(log.text().find("Kestrune Config :: Error reading configuration file: line 2: expected 'key = value'"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("Error reading configuration file: the file is not valid UTF-8"), std::string::npos);
  EXPECT_THROW(Config cfg(tmp.str()), ConfigError);  // a folder is no file
}

TEST_F(ConfigTest, FailedSaveKeepsMemoryAndLeavesNoTemporaryFile) {
  // The file's place is taken by a folder that cannot be replaced: the save fails at its last step.
  Config cfg(path());
  cfg.set_setting("HTTP_PORT", 9000);
  // The folder is not empty, so a rename cannot replace it. write must cope with that without
  // throwing, and the new port stays in memory.
  std::filesystem::create_directories(path() + "/occupied");
  cfg.write();
  EXPECT_TRUE(std::filesystem::is_directory(path() + "/occupied"));
  EXPECT_EQ(cfg.get_int("HTTP_PORT"), 9000);
  // The temporary file is removed again.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

// Four threads assign, read and save one Config 200 times each. Saves run at i = 0, 50, 100 and
// 150, so 16 of them overlap with assignments from other threads.
TEST_F(ConfigTest, ConcurrentReadsAssignmentsAndSaves) {
  Config cfg(path());
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&cfg, t] {
      for (int i = 0; i < 200; ++i) {
        cfg.set_setting("HOME_REFRESH_INTERVAL", t * 1000 + i);
        cfg.set_setting("PMS_NAME", "server " + std::to_string(i));
        EXPECT_TRUE(cfg.get_setting("HOME_REFRESH_INTERVAL").is_number_integer());
        if (i % 50 == 0) cfg.write();
      }
    });
  }
  for (auto& w : workers) w.join();
  // The saves in the loop stop at i = 150, so this one is needed to bring the last assignments to
  // disk.
  cfg.write();
  Config again(path());
  // Which thread assigned the interval last is open, so the file is compared with memory. The name
  // is certain: each thread ends with i = 199, so the last assignment is "server 199" whichever
  // thread makes it.
  EXPECT_EQ(again.get_int("HOME_REFRESH_INTERVAL"), cfg.get_int("HOME_REFRESH_INTERVAL"));
  EXPECT_EQ(again.get_str("PMS_NAME"), "server 199");
}

TEST_F(ConfigTest, SecretValuesAreMaskedInLogs) {
  // A process-wide flag, switched off for this test and put back at the end.
  bool dev = vornix::DEV;
  vornix::DEV = false;
  // The first secret comes from the file and is masked from the load on. The second is assigned
  // later and is covered once the configuration has been saved.
  vornix::CONFIG = load("[PMS]\npms_token = tok-abcdef123\npms_name = Visible-Server\n");
  {
    MainLog log(tmp.file("logs"));
    vornix::logger::info("token tok-abcdef123 of Visible-Server");
    vornix::CONFIG->set_setting("API_KEY", "fresh-api-key-42");
    vornix::CONFIG->write();  // a save registers new secrets
    vornix::logger::info("key fresh-api-key-42");
    std::string text = log.text();
    EXPECT_EQ(text.find("tok-abcdef123"), std::string::npos) << text;
    EXPECT_EQ(text.find("fresh-api-key-42"), std::string::npos) << text;
    // The mask is 16 characters although the token has 13, so it does not give away the length.
    // The server name beside it is not a secret and stays readable.
    EXPECT_NE(text.find("token **************** of Visible-Server"), std::string::npos) << text;
  }
  vornix::CONFIG.reset();
  vornix::DEV = dev;
}
