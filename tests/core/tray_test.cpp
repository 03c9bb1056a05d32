/*
 * Tests the tray and menu bar icons and the records that start the program at login, with fakes in
 * place of the platform parts. A face builds the real tray object with a factory that copies the
 * menu into a Shown and returns a fake component. Tests then click a row by its text, which runs
 * the real handler, and read back the settings, the signal, the log and the new rows. The login
 * tests call set_startup() against a Run key in memory, a temporary LaunchAgents folder and a list
 * of recorded commands. The fixture replaces global state, so its TearDown has to undo what SetUp
 * did.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <pugixml.hpp>

#include "fakes/http_fake.h"
#include "support/main_log.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/macos.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/tray.h"
#include "vornix/core/versioncheck.h"
#include "vornix/core/windows.h"

namespace vornix {
namespace {

namespace fs = std::filesystem;

// What an icon component was last given, in one shape for both platforms.
struct Row {
  std::string text;  // "-" for a divider
  bool checked = false;
  std::function<void()> handler;
};
// Shared by the test, the face and the fake component. The tray object owns the fake through a
// unique_ptr, so the test watches it through this record instead. On macOS, starts counts run()
// and shutdowns counts quit().
struct Shown {
  std::string icon_file, hover, name;
  std::vector<Row> rows;
  std::function<void()> quit;  // the Windows component's own quit action
  int starts = 0, shutdowns = 0, menu_updates = 0;
  // Read when the component is started, not when it is built, so a test can set it after make().
  bool fail_start = false;
};

class FakeTrayIcon : public windows::TrayIcon {
 public:
  explicit FakeTrayIcon(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
  static std::vector<Row> rows(const std::vector<windows::MenuEntry>& menu) {
    std::vector<Row> out;
    // A Windows entry shows its check mark as an icon, so a non-empty icon path counts as checked.
    // The macOS version below has a flag for it.
    for (const auto& e : menu) out.push_back({e.separator ? "-" : e.text, !e.icon.empty(), e.handler});
    return out;
  }
  void start() override {
    // Counted before the throw, so a failed start still shows as one attempt.
    ++shown_->starts;
    if (shown_->fail_start) throw std::runtime_error("no notification area");
  }
  void shutdown() override { ++shown_->shutdowns; }
  void update(const std::optional<std::string>& hover,
              const std::optional<std::vector<windows::MenuEntry>>& menu) override {
    // An absent value leaves that part as it was; an empty string would be a real change.
    if (hover) shown_->hover = *hover;
    if (menu) {
      shown_->rows = rows(*menu);
      ++shown_->menu_updates;
    }
  }

 private:
  std::shared_ptr<Shown> shown_;
};

class FakeMenuBar : public macos::MenuBarApp {
 public:
  explicit FakeMenuBar(std::shared_ptr<Shown> shown) : shown_(std::move(shown)) {}
  static std::vector<Row> rows(const std::vector<macos::MenuItem>& menu) {
    std::vector<Row> out;
    for (const auto& i : menu) out.push_back({i.separator ? "-" : i.title, i.checked, i.handler});
    return out;
  }
  void run() override {
    ++shown_->starts;
    if (shown_->fail_start) throw std::runtime_error("no window server");
  }
  void quit() override { ++shown_->shutdowns; }
  void set_icon(const std::string& file) override { shown_->icon_file = file; }
  void set_menu(const std::vector<macos::MenuItem>& items) override {
    shown_->rows = rows(items);
    ++shown_->menu_updates;
  }

 private:
  std::shared_ptr<Shown> shown_;
};

// The Run key as a map, with a log of the changes and failures on demand.
class RecordingRunKey : public windows::RunKey {
 public:
  std::map<std::string, std::string> values;
  std::vector<std::string> changes;  // "delete <name>", "set <name>"
  bool fail_delete = false, fail_set = false;

  bool has_value(const std::string& name) override { return values.count(name) > 0; }
  void delete_value(const std::string& name) override {
    // The failure comes before the log and the map are touched, so both hold only changes that
    // took effect.
    if (fail_delete) throw windows::RegistryError("access denied");
    changes.push_back("delete " + name);
    values.erase(name);
  }
  void set_value(const std::string& name, const std::string& text) override {
    if (fail_set) throw windows::RegistryError("access denied");
    changes.push_back("set " + name);
    values[name] = text;
  }
};

// The data folder has a space and a closing backslash, the case where quoting must double the
// backslash. The --nolaunch is there to be dropped from the startup command.
const std::vector<std::string> kArgs = {"--datadir", "C:\\my data\\", "--nolaunch", "--port", "8282"};
const std::string kExe = "C:\\Program Files\\Kestrune\\Kestrune.exe";
// Becomes part of the old Run value name, Kestrune_ followed by this id, which set_startup()
// replaces.
const std::string kUuid = "0123456789abcdef0123456789abcdef";

class TrayTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    CONFIG = std::make_unique<Config>(tmp.file("config.ini"));
    CONFIG->set_setting("PMS_UUID", kUuid);
    log.emplace(tmp.file("logs"));
    // Must be taken before the lines below overwrite these globals, since TearDown puts them back
    // from here.
    saved_ = {PROG_DIR, FULL_PATH, ARGS, HTTP_PORT.load(), get_update_state()};
    PROG_DIR = tmp.str();
    FULL_PATH = kExe;
    ARGS = kArgs;
    HTTP_PORT = 8282;
    FROZEN = false;
    set_available("false");
    set_signal("");
    run_key = std::make_shared<RecordingRunKey>();
    windows::set_run_key(run_key);
    macos::set_login_records(
        macos::LoginRecords{tmp.file("LaunchAgents"), [this](const std::vector<std::string>& argv) {
                              // A refused command is not added to the started list, so that list
                              // holds successful runs only.
                              if (!runner_error.empty()) throw std::runtime_error(runner_error);
                              started.push_back(argv);
                            }});
    tray::hooks().launch_browser = [this](const std::string& host, int port, const std::string& root) {
      browsers.push_back(host + " " + std::to_string(port) + " " + root);
    };
    // "Check for Updates" runs a real check, against a fake code-hosting service.
    service_urls::set_base(Service::code_hosting_api, hosting.url());
  }
  void TearDown() override {
    WIN_SYS_TRAY_ICON.store(nullptr);
    MAC_SYS_TRAY_ICON.store(nullptr);
    windows::set_run_key(nullptr);
    macos::set_login_records(std::nullopt);
    // The browser hook and the login runner capture this fixture, so they must not stay installed
    // after it is gone.
    tray::hooks() = {};
    service_urls::reset();
    PROG_DIR = saved_.prog_dir;
    FULL_PATH = saved_.full_path;
    ARGS = saved_.args;
    HTTP_PORT = saved_.port;
    set_update_state(saved_.update);
    FROZEN = false;
    set_signal("");
    log.reset();
    CONFIG.reset();
  }
  // Changes one field of a copy and writes the whole state back, so the other fields, such as the
  // install type, keep their values.
  static void set_available(const std::string& state) {
    auto s = get_update_state();
    s.update_available = state;
    set_update_state(s);
  }
  std::string plist_file() const { return tmp.file("LaunchAgents/com.Kestrune.Kestrune.plist"); }
  // Builds the path under PROG_DIR, which SetUp points at the temporary folder. The tests compare
  // paths only, so no image has to exist there.
  std::string image(const std::string& name) const {
    return (tmp.path() / "data" / "interfaces" / "default" / "images" / name).string();
  }

  std::optional<test::MainLog> log;
  std::shared_ptr<RecordingRunKey> run_key;
  std::vector<std::vector<std::string>> started;  // osascript runs
  std::string runner_error;
  std::vector<std::string> browsers;
  test::HttpFake hosting;
  // Update checks asked of the fake code-hosting service.
  std::size_t update_checks() const { return hosting.count("GET", "/repos/Kestrune/Kestrune/commits/master"); }

 private:
  struct Saved {
    std::string prog_dir, full_path;
    std::vector<std::string> args;
    int port;
    UpdateState update;
  } saved_;
};

// Both icons behind one face, so that the shared menu rules are tested once
// for each.
struct WindowsFace {
  static constexpr bool has_quit_row = false;
  static constexpr const char* start_failure = "Unable to launch system tray icon: no notification area.";
  std::shared_ptr<Shown> shown = std::make_shared<Shown>();
  std::shared_ptr<WindowsSystemTray> tray;

  void make() {
    // The factory captures this face by address and fills its shown record. A test that wants a
    // fresh face must therefore assign it first and then call make() on it in place; a copy made
    // afterwards would not receive what the factory writes.
    tray = std::make_shared<WindowsSystemTray>([this](const std::string& icon, const std::string& hover,
                                                      const std::vector<windows::MenuEntry>& menu,
                                                      std::function<void()> on_quit) {
      shown->icon_file = icon;
      shown->hover = hover;
      shown->rows = FakeTrayIcon::rows(menu);
      shown->quit = std::move(on_quit);
      return std::make_unique<FakeTrayIcon>(shown);
    });
    // The functions in tray, such as close_icon() and refresh_update_entry(), are given no icon,
    // so the one under test must be published here.
    WIN_SYS_TRAY_ICON.store(tray);
  }
  void quit() { shown->quit(); }
};

// Here quitting is an ordinary last row of the menu, while the Windows component gets a separate
// quit action. The flag lets the shared tests add that row to what they expect.
struct MacFace {
  static constexpr bool has_quit_row = true;
  static constexpr const char* start_failure = "Unable to launch menu bar icon: no window server.";
  std::shared_ptr<Shown> shown = std::make_shared<Shown>();
  std::shared_ptr<MacOSSystemTray> tray;

  void make() {
    tray = std::make_shared<MacOSSystemTray>(
        [this](const std::string& name, const std::string& icon, const std::vector<macos::MenuItem>& menu) {
          shown->name = name;
          shown->icon_file = icon;
          shown->rows = FakeMenuBar::rows(menu);
          return std::make_unique<FakeMenuBar>(shown);
        });
    MAC_SYS_TRAY_ICON.store(tray);
  }
  void quit() {
    // In a helper, a failed assertion returns from the helper only; the wrong row is then not
    // clicked, but the calling test goes on.
    ASSERT_EQ(shown->rows.back().text, "Quit");
    shown->rows.back().handler();
  }
};

template <class Face>
class TrayMenuTest : public TrayTest {
 protected:
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& r : face.shown->rows) out.push_back(r.text);
    return out;
  }
  // Looks a row up by its full current text, so an entry whose title has changed must be asked for
  // by the new title. A missing row throws, and the test fails with the text it sought.
  const Row& row(const std::string& text) const {
    for (const auto& r : face.shown->rows)
      if (r.text == text) return r;
    throw std::runtime_error("no menu row " + text);
  }
  void click(const std::string& text) { row(text).handler(); }

  Face face;
};

using Faces = ::testing::Types<WindowsFace, MacFace>;
TYPED_TEST_SUITE(TrayMenuTest, Faces);

TYPED_TEST(TrayMenuTest, RowsFollowPackagingUpdateStateAndSettings) {
  struct Case {
    bool frozen;
    std::string update_available;
    int launch_startup, launch_browser;
    std::vector<std::string> rows;
  };
  const std::string open = "Open Kestrune", login = "Start Kestrune at Login",
                    browser = "Open Browser when Kestrune Starts";
  // Both release and commit count as an available update, while false and the empty string do not.
  // A packaged program has no Update row, so its menu is one row shorter: 7 rows instead of 8,
  // before the Quit row of macOS.
  const std::vector<Case> cases = {
      {false, "false", 1, 0, {open, "-", login, browser, "-", "Check for Updates", "Update", "Restart"}},
      {false,
       "release",
       0,
       1,
       {open, "-", login, browser, "-", "Check for Updates - Update Available!", "Update", "Restart"}},
      {true, "commit", 1, 1, {open, "-", login, browser, "-", "Check for Updates - Update Available!", "Restart"}},
      {true, "", 0, 0, {open, "-", login, browser, "-", "Check for Updates", "Restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update_available + (c.frozen ? " packaged" : ""));
    FROZEN = c.frozen;
    this->set_available(c.update_available);
    CONFIG->set_setting("LAUNCH_STARTUP", c.launch_startup);
    CONFIG->set_setting("LAUNCH_BROWSER", c.launch_browser);
    // A new face is made after the settings are in place, so the rows tested are those of a first
    // build and not of a later menu update.
    this->face = TypeParam{};
    this->face.make();
    auto expected = c.rows;
    if (TypeParam::has_quit_row) expected.push_back("Quit");
    EXPECT_EQ(this->texts(), expected);
    EXPECT_EQ(this->row(login).checked, c.launch_startup == 1);
    EXPECT_EQ(this->row(browser).checked, c.launch_browser == 1);
    EXPECT_FALSE(this->row(open).checked);
  }
}

TYPED_TEST(TrayMenuTest, EachEntrySetsWhatItShould) {
  CONFIG->set_setting("HTTP_HOST", "192.168.1.5");
  CONFIG->set_setting("HTTP_ROOT", "/kestrune/");
  CONFIG->set_setting("LAUNCH_STARTUP", 1);
  CONFIG->set_setting("LAUNCH_BROWSER", 0);
  struct Case {
    std::string entry;  // "quit": the icon's quit action
    std::string update_available;
    std::string signal;
    int launch_startup, launch_browser, browsers, update_checks;
    bool login_record;  // set_startup ran with start at login on
  };
  // The cases depend on their order, because the settings carry over. Start at login goes from 1
  // to 0 in the second case and back to 1 in the third; the browser setting goes from 0 to 1 in
  // the fourth. Later cases therefore expect 1 and 1. Flipping the browser setting also rewrites
  // the login record, which is why the fourth case expects one.
  const std::vector<Case> cases = {
      {"Open Kestrune", "false", "", 1, 0, 1, 0, false},
      {"Start Kestrune at Login", "false", "", 0, 0, 0, 0, false},
      {"Start Kestrune at Login", "false", "", 1, 0, 0, 0, true},
      {"Open Browser when Kestrune Starts", "false", "", 1, 1, 0, 0, true},
      {"Check for Updates", "false", "", 1, 1, 0, 1, false},
      {"Update", "release", "update", 1, 1, 0, 0, false},
      {"Restart", "false", "restart", 1, 1, 0, 0, false},
      {"quit", "false", "shutdown", 1, 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    set_signal("");
    this->browsers.clear();
    this->hosting.clear_requests();
    this->set_available(c.update_available);
    // Removes the record an earlier case may have left, so that one found after the click was
    // written by that click.
    this->run_key->values.clear();
    fs::remove(this->plist_file());
    this->face = TypeParam{};
    this->face.make();
    if (c.entry == "quit") {
      this->face.quit();
    } else {
      this->click(c.entry);
    }
    // The Windows icon writes a Run value and the macOS icon a plist file. Adding the two lets one
    // line serve both faces, and a click that wrote both would give 2 and fail.
    EXPECT_EQ(this->run_key->values.count("Kestrune") + fs::exists(this->plist_file()), c.login_record ? 1u : 0u);
    EXPECT_EQ(get_signal(), c.signal);
    EXPECT_EQ(CONFIG->get_int("LAUNCH_STARTUP"), c.launch_startup);
    EXPECT_EQ(CONFIG->get_int("LAUNCH_BROWSER"), c.launch_browser);
    EXPECT_EQ(this->update_checks(), static_cast<std::size_t>(c.update_checks));
    // Fatal on a mismatch, because the first element is read next. The port in that text comes
    // from HTTP_PORT, the host and root from the settings above.
    ASSERT_EQ(static_cast<int>(this->browsers.size()), c.browsers);
    if (c.browsers) {
      EXPECT_EQ(this->browsers[0], "192.168.1.5 8282 /kestrune/");
    }
    // The flips reach the login record and the check marks at once.
    EXPECT_EQ(this->row("Start Kestrune at Login").checked, c.launch_startup == 1);
    EXPECT_EQ(this->row("Open Browser when Kestrune Starts").checked, c.launch_browser == 1);
  }
}

TYPED_TEST(TrayMenuTest, UpdateWithoutAnUpdateOnlyChangesTheTitle) {
  this->face.make();
  this->click("Update");
  EXPECT_EQ(get_signal(), "");
  // Index 5 is the check entry: open, divider, login, browser, divider, check. Only its title
  // changes, and no signal is set.
  EXPECT_EQ(this->texts()[5], "Check for Updates - No Update Available");

  // A later check that finds one shows it.
  this->set_available("release");
  this->face.tray->change_tray_update_icon();
  EXPECT_EQ(this->texts()[5], "Check for Updates - Update Available!");
  this->click("Update");
  EXPECT_EQ(get_signal(), "update");
}

// The menu's check is the plain one: it finds the update and shows it, but
// queues no update event and starts no automatic update, which only the
// scheduled check does.
TYPED_TEST(TrayMenuTest, CheckForUpdatesIsAPlainCheck) {
  // The running version and the newest commit must differ, or the check would find nothing to
  // update. Both appear in the path of the compare request, so the fake answers only for this
  // pair.
  const std::string old_sha(40, '1'), new_sha(40, '2');
  const auto answer = [](const Json& body) { return test::FakeResponse{200, body.dump(), "application/json", {}, {}}; };
  this->hosting.on("GET", "/repos/Kestrune/Kestrune/commits/master", answer({{"sha", new_sha}}));
  this->hosting.on("GET", "/repos/Kestrune/Kestrune/compare/" + old_sha + "..." + new_sha,
                   answer({{"ahead_by", 2}, {"commits", Json::array()}}));
  this->hosting.on("GET", "/repos/Kestrune/Kestrune/releases",
                   answer(Json::array({{{"tag_name", "v99.0.0"}, {"prerelease", false}, {"target_commitish", "x"}}})));
  const auto saved_version = CURRENT_VERSION;
  CURRENT_VERSION = old_sha;
  // Turned on so that a count of zero proves the menu's check leaves automatic updates alone; with
  // the setting off, zero would prove nothing.
  CONFIG->set_setting("VORNIX_AUTO_UPDATE", 1);
  int auto_updates = 0;
  versioncheck::set_auto_update_action([&] { ++auto_updates; });
  std::optional<Json> item;
  // The queue is global and may hold events from earlier work. It is emptied first so that
  // anything found after the click comes from the click.
  while (NOTIFY_QUEUE.try_get(item)) {
  }

  this->face.make();
  this->click("Check for Updates");

  EXPECT_EQ(this->update_checks(), 1u);
  EXPECT_TRUE(tray::update_available());
  EXPECT_EQ(this->texts()[5], "Check for Updates - Update Available!");
  EXPECT_EQ(auto_updates, 0);
  EXPECT_FALSE(NOTIFY_QUEUE.try_get(item)) << "an update event was queued";
  // The action refers to a local counter, so it must be removed before this test returns.
  versioncheck::set_auto_update_action(nullptr);
  CURRENT_VERSION = saved_version;
}

TYPED_TEST(TrayMenuTest, AComponentThatCannotStartIsLoggedAndLeftAlone) {
  this->face.make();
  this->face.shown->fail_start = true;
  // The component's exception must stop inside start(); if it came out, the test would fail here
  // before the log is read.
  this->face.tray->start();
  EXPECT_EQ(this->face.shown->starts, 1);
  EXPECT_EQ(this->log->count("ERROR", TypeParam::start_failure), 1) << this->log->text();

  // Closing still reaches a component whose start failed, and does so once.
  tray::close_icon();
  EXPECT_EQ(this->face.shown->shutdowns, 1);
}

using WindowsTrayTest = TrayMenuTest<WindowsFace>;

TEST_F(WindowsTrayTest, IconHoverTextAndDefaultEntry) {
  set_available("release");
  face.make();
  EXPECT_EQ(face.shown->icon_file, image("logo-circle.ico"));
  EXPECT_EQ(face.shown->hover, "Kestrune - Update Available!");
  // The menu is read from the tray object itself, because the default flag and the icon path are
  // not kept in a Row.
  const auto menu = face.tray->menu();
  EXPECT_TRUE(menu[0].is_default);
  EXPECT_EQ(menu[2].icon, image("check-solid.ico"));  // LAUNCH_STARTUP on by default

  click("Update");  // an update is there: no title change
  EXPECT_EQ(face.shown->hover, "Kestrune - Update Available!");

  set_available("false");
  // The first click left the update signal set. Without this reset the check below could not tell
  // that the second click sets none.
  set_signal("");
  click("Update");
  EXPECT_EQ(face.shown->hover, "Kestrune - No Update Available");
  EXPECT_EQ(get_signal(), "");

  set_available("false");
  // The refresh brings back the plain title but leaves the hover text as the last click set it.
  tray::refresh_update_entry();
  EXPECT_EQ(face.shown->hover, "Kestrune - No Update Available");
  EXPECT_EQ(texts()[5], "Check for Updates");
}

TEST_F(WindowsTrayTest, NoHoverSuffixWithoutAnUpdate) {
  face.make();
  EXPECT_EQ(face.shown->hover, "Kestrune");
}

using MacTrayTest = TrayMenuTest<MacFace>;

TEST_F(MacTrayTest, NameAndTemplateIcon) {
  face.make();
  EXPECT_EQ(face.shown->name, "Kestrune");
  EXPECT_EQ(face.shown->icon_file, image("logo-flat-white.ico"));
  // The third argument is the icon; the two absent ones leave the rest alone. The next call gives
  // only a hover text, and the icon must stay as set here.
  face.tray->update(std::nullopt, std::nullopt, image("logo-flat.ico"));
  EXPECT_EQ(face.shown->icon_file, image("logo-flat.ico"));
  face.tray->update("ignored hover text");
  EXPECT_EQ(face.shown->icon_file, image("logo-flat.ico"));
}

TEST(WindowsCommandLine, EachElementQuotedByTheWindowsRules) {
  struct Case {
    std::string element, quoted;
  };
  // An element is quoted when it is empty or holds a space, a tab or a quote; an apostrophe does
  // not count. Backslashes are doubled only in front of a quote, the closing one included. So the
  // one at the end of the my data path becomes two, while the one in a\b c stays single. In a\"b
  // the backslash becomes two and the quote gets its own, which makes three in a row.
  const std::vector<Case> cases = {
      {"C:\\Kestrune\\Kestrune.exe", "C:\\Kestrune\\Kestrune.exe"},
      {"C:\\Program Files\\Kestrune\\Kestrune.exe", "\"C:\\Program Files\\Kestrune\\Kestrune.exe\""},
      {"C:\\Users\\O'Brien\\Kestrune.exe", "C:\\Users\\O'Brien\\Kestrune.exe"},
      {"C:\\data\\", "C:\\data\\"},
      {"C:\\my data\\", "\"C:\\my data\\\\\""},
      {"C:\\my data\\\\", "\"C:\\my data\\\\\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a\\b c", "\"a\\b c\""},
      {"tab\there", "\"tab\there\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows::quote_argument(c.element), c.quoted) << c.element;
  }
  // The empty element must appear as a pair of quotes, or the program would receive one argument
  // fewer.
  EXPECT_EQ(windows::command_line({"C:\\Program Files\\K.exe", "", "--port", "8282"}),
            "\"C:\\Program Files\\K.exe\" \"\" --port 8282");
}

TEST_F(TrayTest, StartupCommandDropsNolaunch) {
  // The executable comes first, then the arguments in their order. At this stage they are plain
  // text; quoting is left to command_line().
  EXPECT_EQ(tray::startup_command(), (std::vector<std::string>{kExe, "--datadir", "C:\\my data\\", "--port", "8282"}));
}

TEST_F(TrayTest, WindowsRunValue) {
  const std::string command = "\"C:\\Program Files\\Kestrune\\Kestrune.exe\" --datadir \"C:\\my data\\\\\" --port 8282";
  const std::string old_name = "Kestrune_" + kUuid;
  struct Case {
    std::string name;
    int launch_startup;
    std::map<std::string, std::string> before;
    bool fail_delete, fail_set;
    bool result;
    std::map<std::string, std::string> after;
    std::vector<std::string> changes;
    std::string level, message;  // the one line logged; empty: none
  };
  // A value under the old name is removed before the new one is set, but failing to remove it is
  // neither logged nor counted as a failure. When start at login is off, only the value named
  // Kestrune is deleted: one under the old name stays, and the result is still true. A refused
  // write or delete gives false and one error line.
  const std::vector<Case> cases = {
      {"on replaces the old value",
       1,
       {{old_name, "old"}, {"Other", "x"}},
       false,
       false,
       true,
       {{"Kestrune", command}, {"Other", "x"}},
       {"delete " + old_name, "set Kestrune"},
       "INFO",
       "Added Kestrune to Windows system startup registry key."},
      {"on without an old value",
       1,
       {},
       false,
       false,
       true,
       {{"Kestrune", command}},
       {"set Kestrune"},
       "INFO",
       "Added Kestrune to Windows system startup registry key."},
      {"old value that cannot be removed",
       1,
       {{old_name, "old"}},
       true,
       false,
       true,
       {{old_name, "old"}, {"Kestrune", command}},
       {"set Kestrune"},
       "INFO",
       "Added Kestrune to Windows system startup registry key."},
      {"on, write refused",
       1,
       {},
       false,
       true,
       false,
       {},
       {},
       "ERROR",
       "Failed to create Windows system startup registry key: access denied"},
      {"off removes the value",
       0,
       {{"Kestrune", command}},
       false,
       false,
       true,
       {},
       {"delete Kestrune"},
       "INFO",
       "Removed Kestrune from Windows system startup registry key."},
      {"off with nothing there", 0, {{old_name, "old"}}, false, false, true, {{old_name, "old"}}, {}, "", ""},
      {"off, delete refused",
       0,
       {{"Kestrune", command}},
       true,
       false,
       false,
       {{"Kestrune", command}},
       {},
       "ERROR",
       "Failed to delete Windows system startup registry key: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all the cases, so its length is noted here and only the text added after
    // it is compared.
    const auto before_log = log->text();
    CONFIG->set_setting("LAUNCH_STARTUP", c.launch_startup);
    run_key->values = c.before;
    run_key->changes.clear();
    run_key->fail_delete = c.fail_delete;
    run_key->fail_set = c.fail_set;
    EXPECT_EQ(windows::set_startup(), c.result);
    EXPECT_EQ(run_key->values, c.after);
    EXPECT_EQ(run_key->changes, c.changes);
    const auto logged = log->text().substr(before_log.size());
    if (c.message.empty()) {
      EXPECT_EQ(logged, "");
    } else {
      // Counting line ends shows that exactly one line was written; the next two checks look at
      // its level and its whole message.
      EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
      EXPECT_NE(logged.find(" - " + c.level + " "), std::string::npos) << logged;
      EXPECT_TRUE(logged.ends_with(" : " + c.message + "\n")) << logged;
    }
  }
}

TEST_F(TrayTest, WindowsWithoutARegistry) {
  windows::set_run_key(nullptr);
  // Start at login is on by default, so a value would have to be written, and that fails. With the
  // setting off there is nothing to remove, and the same call succeeds.
  EXPECT_FALSE(windows::set_startup());
  EXPECT_EQ(log->count_prefix("ERROR", "Failed to create Windows system startup registry key: "), 1);
  CONFIG->set_setting("LAUNCH_STARTUP", 0);
  EXPECT_TRUE(windows::set_startup());
}

// The dict of a property list as key name to node.
std::map<std::string, pugi::xml_node> plist_keys(const pugi::xml_document& doc) {
  std::map<std::string, pugi::xml_node> out;
  // In a property list each key element is followed by its value, so the next sibling is the value
  // node. The nodes are handles into the document, which must outlive the map.
  for (auto key = doc.child("plist").child("dict").child("key"); key; key = key.next_sibling("key"))
    out[key.text().get()] = key.next_sibling();
  return out;
}

TEST_F(TrayTest, MacLaunchAgentFile) {
  // The path holds a space, an apostrophe, an ampersand and angle brackets, so the test fails if
  // the file is written without XML escaping.
  ARGS = {"--nolaunch", "--datadir", "/Users/o'brien/Kestrune & <data>"};
  FULL_PATH = "/opt/Kestrune/Kestrune";
  const auto file = plist_file();

  ASSERT_TRUE(macos::set_startup());  // LAUNCH_STARTUP is on by default; the folder is made
  EXPECT_EQ(log->count("INFO", "Added Kestrune to MacOS system startup launch agents."), 1);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(file.c_str()));
  const auto keys = plist_keys(doc);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_STREQ(keys.at("Label").name(), "string");
  EXPECT_STREQ(keys.at("Label").text().get(), "Kestrune");
  std::vector<std::string> args;
  for (auto s : keys.at("ProgramArguments").children("string")) args.emplace_back(s.text().get());
  EXPECT_EQ(args,
            (std::vector<std::string>{"/opt/Kestrune/Kestrune", "--datadir", "/Users/o'brien/Kestrune & <data>"}));
  // A boolean in a property list is an empty element named true, so the element's name is compared
  // and not its text.
  EXPECT_STREQ(keys.at("RunAtLoad").name(), "true");
  // This kind of install uses the plist file alone and runs no osascript.
  EXPECT_TRUE(started.empty());

  CONFIG->set_setting("LAUNCH_STARTUP", 0);
  EXPECT_TRUE(macos::set_startup());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log->count("INFO", "Removed Kestrune from MacOS system startup launch agents."), 1);
  EXPECT_TRUE(macos::set_startup());  // nothing left to remove, nothing logged
  EXPECT_EQ(log->count("INFO", "Removed Kestrune from MacOS system startup launch agents."), 1);
}

TEST_F(TrayTest, MacLaunchAgentFailures) {
  const auto file = plist_file();
  // A folder in place of the file: it can be neither written nor deleted.
  fs::create_directories(fs::path(file) / "inside");
  // The inner folder matters: an empty folder could be deleted by a plain remove, and the second
  // half of this test needs the deletion to fail.
  EXPECT_FALSE(macos::set_startup());
  EXPECT_EQ(log->count_prefix("ERROR", "Failed to create MacOS system startup plist file: "), 1) << log->text();
  CONFIG->set_setting("LAUNCH_STARTUP", 0);
  EXPECT_FALSE(macos::set_startup());
  EXPECT_EQ(log->count_prefix("ERROR", "Failed to delete MacOS system startup plist file: "), 1) << log->text();
  EXPECT_TRUE(fs::is_directory(file));

  // A LaunchAgents folder that cannot be made fails without a word.
  fs::remove_all(tmp.file("LaunchAgents"));
  // A plain file now has the folder's name, so the folder cannot be created.
  test::write_file(tmp.file("LaunchAgents"), "a file");
  CONFIG->set_setting("LAUNCH_STARTUP", 1);
  const auto before = log->text();
  EXPECT_FALSE(macos::set_startup());
  EXPECT_EQ(log->text(), before);
}

TEST_F(TrayTest, MacLoginItemOfTheApplicationInstall) {
  auto state = get_update_state();
  // This install type makes set_startup() use a login item of the system instead of a plist file.
  state.install_type = "macos";
  set_update_state(state);
  const std::string get_names = "get the name of every login item";

  ASSERT_TRUE(macos::set_startup());
  CONFIG->set_setting("LAUNCH_STARTUP", 0);
  ASSERT_TRUE(macos::set_startup());
  ASSERT_EQ(started.size(), 2u);
  // Each line of the script is its own -e argument, passed as a list, so no shell quoting is
  // involved. The test for an existing item keeps a repeated call from adding a second one.
  EXPECT_EQ(started[0], (std::vector<std::string>{
                            "osascript", "-e", "tell application \"System Events\"", "-e", get_names, "-e",
                            "if not exists login item \"Kestrune\" then make login item at end with properties "
                            "{path:\"/Applications/Kestrune.app\", hidden:false}",
                            "-e", "end tell"}));
  EXPECT_EQ(started[1],
            (std::vector<std::string>{"osascript", "-e", "tell application \"System Events\"", "-e", get_names, "-e",
                                      "if exists login item \"Kestrune\" then delete login item \"Kestrune\"", "-e",
                                      "end tell"}));
  EXPECT_EQ(log->count("INFO", "Added Kestrune to MacOS login items."), 1);
  EXPECT_EQ(log->count("INFO", "Removed Kestrune from MacOS login items."), 1);
  // The LaunchAgents folder was not even created, so the two ways of starting at login are not
  // mixed.
  EXPECT_FALSE(fs::exists(tmp.file("LaunchAgents")));

  // Start at login is still off at this point, so the removal fails first; the setting is then
  // turned on to reach the failure to add.
  runner_error = "osascript: not found";
  EXPECT_FALSE(macos::set_startup());
  EXPECT_EQ(log->count("ERROR", "Failed to remove Kestrune from MacOS login items: osascript: not found"), 1);
  CONFIG->set_setting("LAUNCH_STARTUP", 1);
  EXPECT_FALSE(macos::set_startup());
  EXPECT_EQ(log->count("ERROR", "Failed to add Kestrune to MacOS login items: osascript: not found"), 1);
}

TEST(MacLoginRecords, TheDefaultRunnerReportsAProgramThatCannotStart) {
  const auto records = macos::default_login_records();
  // Only the end is compared, because the start of the path depends on the user's home folder.
  EXPECT_TRUE(records.launch_agents_dir.ends_with("/Library/LaunchAgents"));
  // Although the program would run detached, failing to start it must reach the caller as an
  // exception, since set_startup() turns that into its error line and a false result.
  EXPECT_THROW(records.start_detached({"kestrune-no-such-program-here"}), std::system_error);
}

}  // namespace
}  // namespace vornix
