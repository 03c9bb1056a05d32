// The Script agent: the command it builds, the scripts it refuses, the
// listing of the script folder, and real runs of small shell scripts with
// their environment, output, error output and time-out kill on the program
// clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_agents_bed.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/process.h"
#include "vornix/core/state.h"
#include "vornix/notify/agents/scripts.h"
#include "vornix/pms/services.h"

namespace vornix::test {
namespace {

namespace fs = std::filesystem;
using agents::build_script_command;
using agents::SCRIPTS;

// Each row is one call of the builder with its expected result. A refused command must come back
// with an empty argv and its error text, a built one with an empty error.
TEST(ScriptCommandBuilder, CommandsForEachExtensionAndArgumentLine) {
  struct Case {
    const char* name;
    std::string script;
    // Leading words can steer the builder instead of reaching the script: {"nopythonpath",
    // "python3", "arg"} for /s/a.py gives {"python3", "/s/a.py", "arg"}. The same words stay
    // arguments where they do not apply, as "nopythonpath" does for a .sh script.
    std::vector<std::string> args;
    std::string install_type;
    // Decides between "python" and "python3" for a .py script that has no override; an override
    // wins over it, as the python2 row shows.
    bool python_on_path;
    std::vector<std::string> argv;
    // True in the built source, git and docker rows, unless "nopythonpath" was given, and false in
    // the windows and macos rows.
    bool module_path;
    std::string error;
  };
  const Case cases[] = {
      {"a shell script runs by itself", "/s/a.sh", {"x", "y z"}, "source", true, {"/s/a.sh", "x", "y z"}, true, ""},
      {"a batch file runs by itself", "/s/a.bat", {}, "windows", true, {"/s/a.bat"}, false, ""},
      {"php", "/s/a.php", {"1"}, "git", true, {"php", "/s/a.php", "1"}, true, ""},
      {"perl", "/s/a.pl", {}, "git", true, {"perl", "/s/a.pl"}, true, ""},
      {"powershell is four words",
       "/s/a.ps1",
       {"q"},
       "windows",
       true,
       {"powershell", "-executionPolicy", "bypass", "-file", "/s/a.ps1", "q"},
       false,
       ""},
      {"python when it exists", "/s/a.py", {}, "source", true, {"python", "/s/a.py"}, true, ""},
      {"python3 when no python is on the path", "/s/a.py", {}, "source", false, {"python3", "/s/a.py"}, true, ""},
      {"nopythonpath and an override",
       "/s/a.py",
       {"nopythonpath", "python3", "arg"},
       "source",
       true,
       {"python3", "/s/a.py", "arg"},
       false,
       ""},
      {"python2 override", "/s/a.py", {"python2"}, "docker", false, {"python2", "/s/a.py"}, true, ""},
      {"pythonw taken for .pyw",
       "/s/a.pyw",
       {"pythonw", "-v"},
       "windows",
       true,
       {"pythonw", "/s/a.pyw", "-v"},
       false,
       ""},
      {"pythonw refused for .rb",
       "/s/a.rb",
       {"pythonw"},
       "git",
       true,
       {},
       true,
       "Kestrune Notifiers :: Invalid prefix override 'pythonw' for '.rb' script, exiting..."},
      {"python3 refused for .pyw",
       "/s/a.pyw",
       {"python3"},
       "git",
       true,
       {},
       true,
       "Kestrune Notifiers :: Invalid prefix override 'python3' for '.pyw' script, exiting..."},
      {"a plain first word stays an argument",
       "/s/a.rb",
       {"php", "x"},
       "git",
       true,
       {"ruby", "/s/a.rb", "php", "x"},
       true,
       ""},
      {"nopythonpath is an argument of a script without interpreter",
       "/s/a.sh",
       {"nopythonpath"},
       "git",
       true,
       {"/s/a.sh", "nopythonpath"},
       true,
       ""},
      {"macOS installs set no module path", "/s/a.py", {}, "macos", true, {"python", "/s/a.py"}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto built = build_script_command(c.script, c.args, c.install_type, c.python_on_path);
    EXPECT_EQ(built.argv, c.argv);
    EXPECT_EQ(built.error, c.error);
    // A refused command is never run, so its module_path is left unchecked and the value in those
    // rows has no effect.
    if (c.error.empty()) {
      EXPECT_EQ(built.module_path, c.module_path);
    }
  }
}

class ScriptAgent : public HttpAgentsBed {
 protected:
  void SetUp() override {
    HttpAgentsBed::SetUp();
    VERBOSE = true;
    folder = tmp.path() / "scripts";
    // Creates the folder and its subfolder in one call. write_script needs "sub" to exist, because
    // an ofstream does not create directories.
    fs::create_directories(folder / "sub");
  }
  // The token hook is global and one test sets it to a lambda that refers to a local variable. It
  // must be emptied here, or a later test could call into a variable that is gone.
  void TearDown() override {
    pms::hooks().get_tokens = nullptr;
    HttpAgentsBed::TearDown();
  }

  // Writes or replaces a script and returns its full path, the form in which the agent expects its
  // "script" value.
  std::string write_script(const std::string& name, const std::string& text, fs::perms mode = fs::perms::owner_all) {
    const fs::path p = folder / name;
    // The temporary stream closes at the end of this statement. That has to happen before the
    // script is run, since Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << text;
    // The mode is set after the text, so a script without write permission can still be filled.
    fs::permissions(p, mode);
    return p.string();
  }
  std::unique_ptr<Notifier> scripts(const Json& extra = Json::object()) {
    Json config = {{"script_folder", folder.string()}, {"timeout", 30}};
    // Keys in extra replace the defaults: {{"timeout", 5}} changes the limit from 30 to 5 and
    // keeps the folder.
    config.update(extra);
    return agent(agent_ids::SCRIPTS, config);
  }
  // Waits (real time, bounded) until the log past `from` holds `text`.
  bool wait_for_log(std::string_view text, std::size_t from = 0) {
    // The limit is measured on the steady clock, because the manual clock moves only when a test
    // advances it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (log_text().find(text, from) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Returns once something waits on the manual clock. Tests call it before advancing, since time
  // advanced before the agent has set its timer would not count towards the time-out.
  bool wait_for_timer() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (manual_clock->waiters() == 0) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // A file that cannot be opened reads as an empty string, which lets callers poll for a file the
  // script has yet to write.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path folder;
};

TEST_F(ScriptAgent, RefusalsFailTheSendWithTheirLine) {
  // A runnable script, so the case with a forbidden folder can fail only because of the folder.
  const std::string good = write_script("ok.sh", "#!/bin/sh\n");
  write_script("notes.txt", "text");
  // The link has an accepted name and lies inside the folder. Only following it to /bin/sh shows
  // that it leads out.
  fs::create_symlink("/bin/sh", folder / "escape.sh");
  const std::string outside = (tmp.path() / "outside.sh").string();
  // This file exists and has an accepted extension, so its location is the one reason left to
  // refuse it.
  std::ofstream(outside) << "#!/bin/sh\n";
  struct Case {
    const char* name;
    Json config;
    Json kwargs;
    std::string line;
  };
  const Case cases[] = {
      {"no folder", {{"script_folder", ""}}, Json::object(), "Kestrune Notifiers :: No script folder specified."},
      {"a mount not allowed",
       {{"script_folder", "/proc"}},
       {{"script", good}},
       "Kestrune Notifiers :: Script folder is on a mounted path which is not allowed."},
      {"no script", Json::object(), Json::object(),
       "Kestrune Notifiers :: No script selected for action 'play', exiting..."},
      {"outside the folder",
       Json::object(),
       {{"script", outside}},
       "Kestrune Notifiers :: Invalid script file '" + outside + "' specified, exiting..."},
      {"a link leaving the folder",
       Json::object(),
       {{"script", (folder / "escape.sh").string()}},
       "Kestrune Notifiers :: Invalid script file '" + (folder / "escape.sh").string() + "' specified, exiting..."},
      {"another extension",
       Json::object(),
       {{"script", (folder / "notes.txt").string()}},
       "Kestrune Notifiers :: Invalid script file '" + (folder / "notes.txt").string() + "' specified, exiting..."},
      {"a missing file",
       Json::object(),
       {{"script", (folder / "gone.sh").string()}},
       "Kestrune Notifiers :: Invalid script file '" + (folder / "gone.sh").string() + "' specified, exiting..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first call drops the lines of earlier cases and the second returns those of this send,
    // which keeps the counts per case.
    new_log();
    EXPECT_FALSE(scripts(c.config)->agent_notify("", "", "play", c.kwargs));
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, c.line), 1) << log;
    // The refusal has to come before the launch, so the line that announces a run must be missing.
    EXPECT_EQ(lines_with(log, "Executing script"), 0) << log;
  }
}

TEST_F(ScriptAgent, ListsScriptsBelowTheFolder) {
  const std::string top = write_script("top.sh", "");
  const std::string nested = write_script("sub/deep.py", "");
  write_script("sub/readme.md", "");
  // The cast to a reference throws if the factory built another agent type. The temporary agent
  // lives until the end of the statement, long enough for the call.
  const Json listed = dynamic_cast<SCRIPTS&>(*scripts()).list_scripts();
  // Keys are full paths and values are names relative to the folder, with "./" before those at the
  // top. The empty entry stands for no choice, and the .md file is left out.
  EXPECT_EQ(listed, (Json{{"", ""}, {nested, "sub/deep.py"}, {top, "./top.sh"}}));

  // A folder that does not exist yields just the empty entry and no exception.
  const Json missing = dynamic_cast<SCRIPTS&>(*scripts({{"script_folder", folder.string() + "/none"}})).list_scripts();
  EXPECT_EQ(missing, (Json{{"", ""}}));
}

TEST_F(ScriptAgent, RunGetsEnvironmentArgumentsAndWorkingFolder) {
  CONFIG->set_setting("PMS_URL", "http://127.0.0.1:32400");
  CONFIG->set_setting("PMS_TOKEN", "pms-token-42");
  CONFIG->set_setting("HTTP_BASE_URL", "https://tk.example.invalid");
  CONFIG->set_setting("HTTP_ROOT", "/tk");
  CONFIG->set_setting("API_KEY", "api-key-43");
  std::string asked_user;
  // The user id is set as the number 7 and must arrive as the text "7". Two different tokens are
  // returned so that the check on PLEX_USER_TOKEN shows which one is passed on.
  pms::hooks().get_tokens = [&](const std::string& user_id) {
    asked_user = user_id;
    return pms::UserTokens{0, "user-token", "server-token-44"};
  };
  // The script writes to a relative path, so finding seen.txt in the script folder already proves
  // the working directory. Quoting "$@" keeps each argument whole, and sort makes the order of the
  // variables predictable.
  const std::string script = write_script("env.sh",
                                          "#!/bin/sh\n"
                                          "pwd > seen.txt\n"
                                          "for a in \"$@\"; do echo \"arg=$a\" >> seen.txt; done\n"
                                          "env | grep -E '^(PLEX|KESTRUNE)_' | sort >> seen.txt\n");
  Json kwargs = with(Json{{"user_id", 7}});
  kwargs["script"] = script;
  // The subject is the argument line and is split like shell words: two quoted groups and one bare
  // word give three arguments.
  EXPECT_TRUE(scripts()->agent_notify("'two words' \"and more\" last", "", "play", kwargs));
  // The send returns while the script may still be running, so seen.txt is read only after the
  // closing log line.
  ASSERT_TRUE(wait_for_log("Script notification sent."));
  EXPECT_EQ(asked_user, "7");
  const std::string seen = read(folder / "seen.txt");
  // The canonical path is used because pwd may print the resolved name when the temporary
  // directory is reached through a link.
  const std::string expected = fs::canonical(folder).string() +
                               "\n"
                               "arg=two words\narg=and more\narg=last\n"
                               "KESTRUNE_APIKEY=api-key-43\n"
                               "KESTRUNE_ENCODING=" +
                               SYS_ENCODING +
                               "\n"
                               "KESTRUNE_PUBLIC_URL=https://tk.example.invalid/tk\n"
                               "KESTRUNE_RUNTIME_VERSION=" +
                               common::RUNTIME_VERSION() + "\nKESTRUNE_URL=" + helpers::get_vornix_url("localhost") +
                               "\n"
                               "PLEX_TOKEN=pms-token-42\n"
                               "PLEX_URL=http://127.0.0.1:32400\n"
                               "PLEX_USER_TOKEN=server-token-44\n";
  // Comparing the whole text also catches an extra or missing variable with either prefix, not
  // just a wrong value.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(log_text().find("server-token-44"), std::string::npos) << "the environment is never logged";
}

TEST_F(ScriptAgent, ErrorOutputAndOutputAreLoggedLineByLine) {
  // The script writes to both streams and ends with status 3. The octal escape \377 prints the
  // byte 0xFF, which is never valid in UTF-8 and must appear in the log as the replacement
  // character EF BF BD.
  const std::string script = write_script("talk.sh",
                                          "#!/bin/sh\n"
                                          "echo first out\necho second out\n"
                                          "echo 'bad one' >&2\nprintf 'bad \\377two\\n' >&2\nexit 3\n");
  // The exit status is not part of the send's result: the call answers true, and the closing line
  // still follows the report of status 3.
  EXPECT_TRUE(scripts()->agent_notify("", "", "play", {{"script", script}}));
  ASSERT_TRUE(wait_for_log("Script notification sent."));
  const std::string log = log_text();
  EXPECT_NE(log.find("Kestrune Notifiers :: Subprocess returned with status code 3."), std::string::npos) << log;
  // The script's lines stay inside the one log line, their breaks escaped:
  // what a script prints cannot pose as a line of the program.
  EXPECT_NE(log.find("Kestrune Notifiers :: Script error: \\n  bad one\\n  bad \xEF\xBF\xBDtwo\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Kestrune Notifiers :: Script returned: \\n  first out\\n  second out\n"), std::string::npos)
      << log;
}

// True when the process no longer exists or is a zombie. Signal 0 delivers nothing and only asks
// whether the pid can be signalled, and a zombie still passes that test, hence the look into
// /proc.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A killed child of a parent that does not reap it any more.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // If the process vanishes between the two looks the text is empty and the answer is false; the
  // next poll then sees it gone through kill.
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The last ')' is searched because a command name may hold brackets or spaces itself. In "12
  // (sleep) Z" it is at index 9 and the state letter two places on, at 11.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST_F(ScriptAgent, TimeoutKillsTheScriptAndItsChildrenOnTheProgramClock) {
  struct Case {
    const char* name;
    std::string text;
  };
  // In the first script exec keeps the shell's pid, so $$ names the sleeper. In the second $!
  // names a background child, which would survive if only the shell were killed.
  const Case cases[] = {
      {"a sleeper", "#!/bin/sh\necho $$ > pids.txt\nexec sleep 300\n"},
      {"a script whose child sleeps", "#!/bin/sh\nsleep 300 &\necho $! > pids.txt\nwait\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by the previous case would satisfy the poll below at once and give a dead pid.
    fs::remove(folder / "pids.txt");
    const std::string script = write_script("slow.sh", c.text);
    new_log();
    // Both cases log the same status line, so the search must start behind what the first one
    // wrote.
    const std::size_t mark = log_text().size();
    EXPECT_TRUE(scripts({{"timeout", 5}})->agent_notify("", "", "play", {{"script", script}}));
    ASSERT_TRUE(wait_for_timer());
    // Waits up to 10 seconds for the pid, because std::stoi throws on an empty text.
    for (int i = 0; i < 1000 && read(folder / "pids.txt").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t sleeper = std::stoi(read(folder / "pids.txt"));
    // Four of the five seconds pass. The short real pause then gives a premature kill time to
    // show.
    manual_clock->advance(std::chrono::seconds(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(process_gone(sleeper)) << "not before the time-out";
    // The fifth second reaches the limit. Status -9 is the negated number of SIGKILL.
    manual_clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(wait_for_log("Subprocess returned with status code -9.", mark));
    const std::string log = new_log();
    EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Script exceeded timeout limit of 5 seconds. Script killed."), 1);
    EXPECT_EQ(lines_with(log, "Script notification sent."), 0);
    // After the kill an orphaned child may need a moment to disappear, so up to two seconds are
    // allowed.
    for (int i = 0; i < 200 && !process_gone(sleeper); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(process_gone(sleeper));
  }
}

TEST_F(ScriptAgent, TimeoutZeroWaitsForTheScript) {
  // The script loops until a file named "go" appears in its working directory, so the test alone
  // decides when it ends.
  const std::string script = write_script("wait.sh", "#!/bin/sh\nwhile [ ! -e go ]; do sleep 0.02; done\necho done\n");
  EXPECT_TRUE(scripts({{"timeout", 0}})->agent_notify("", "", "play", {{"script", script}}));
  // A whole day on the program clock would exceed any set limit; with 0 there must be none that
  // could fire.
  manual_clock->advance(std::chrono::hours(24));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(log_text().find("Subprocess returned"), std::string::npos) << "the run still waits";
  // Creating the empty file releases the loop, and the run then has to end normally.
  std::ofstream(folder / "go") << "";
  ASSERT_TRUE(wait_for_log("Script notification sent."));
  EXPECT_EQ(log_text().find("exceeded timeout"), std::string::npos);
}

TEST_F(ScriptAgent, AScriptThatCannotStartFailsTheSend) {
  // With no execute bit set the kernel refuses the script, even for root.
  const std::string script = write_script("plain.sh", "#!/bin/sh\necho hi\n", fs::perms::owner_read);
  new_log();
  // A failed launch is known at once and makes the send itself false, unlike a script that starts
  // and then exits with an error.
  EXPECT_FALSE(scripts()->agent_notify("", "", "play", {{"script", script}}));
  const std::string log = new_log();
  EXPECT_EQ(lines_with(log, "Kestrune Notifiers :: Failed to run script: Permission denied"), 1) << log;
  EXPECT_EQ(lines_with(log, "Script notification sent."), 0);
}

TEST_F(ScriptAgent, ProcessGroupKillAlsoEndsAChildThatHoldsThePipes) {
  // Without a deadline the wait would last as long as the background child.
  process::Options options;
  // The shell ends right after its echo, but the background sleep has inherited the output pipe
  // and keeps it open, so reading to the end of the output would take 300 seconds.
  options.argv = {"/bin/sh", "-c", "sleep 300 & echo started"};
  std::string error;
  auto child = process::Child::start(options, error);
  ASSERT_TRUE(child) << error;
  const auto outcome = child->wait(std::chrono::milliseconds(300));
  // The run counts as timed out although the shell itself is long done, and what was printed
  // before the deadline is kept.
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(outcome.output, "started\n");
}

}  // namespace
}  // namespace vornix::test
