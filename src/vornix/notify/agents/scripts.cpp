// The Script agent: checks, command building, the run thread and its kill
// timer.
#include "vornix/notify/agents/scripts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/process.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/notify/agents/http_agent_support.h"
#include "vornix/pms/services.h"

namespace vornix::agents {

namespace fs = std::filesystem;
using notifiers::SettingDecl;
using notifiers::SettingKind;

// The extern gives this const array external linkage, without which other files could not link to
// it. The first entry repeats the extensions of SCRIPT_INTERPRETERS by hand, so an extension added
// to that table must be added here too.
extern const SettingDecl SCRIPTS_SETTINGS[4] = {
    {.key = "script_types",
     .kind = SettingKind::form,
     .text_default = ".bat, .cmd, .php, .pl, .ps1, .py, .pyw, .rb, .sh",
     .input_type = "help",
     .label = "Supported File Types"},
    {.key = "script_folder",
     .kind = SettingKind::text,
     .label = "Script Folder",
     .description = "Enter the full path to your scripts folder.<br>Note: Scripts in mounted folders need "
                    "\"allow_mounted_folders = 1\" set by hand in the configuration file."},
    {.key = "script",
     .kind = SettingKind::text,
     .input_type = "select",
     .label = "Script File",
     .description = "Select the script file to run."},
    {.key = "timeout",
     .kind = SettingKind::integer,
     .int_default = 30,
     .input_type = "number",
     .label = "Script Timeout",
     .description = "The number of seconds to wait before killing the script. 0 to disable timeout."},
};

std::unique_ptr<Notifier> make_scripts(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<SCRIPTS>(agent, config);
}

std::string script_extensions_text() {
  std::string out;
  for (const auto& i : SCRIPT_INTERPRETERS) {
    if (!out.empty()) out += ", ";
    out += i.extension;
  }
  return out;
}

namespace {

// The match is exact and case-sensitive: "a.tar.py" gives ".py", while "a.PY" finds nothing. The
// result points into a constant table, so nobody frees it; null means that the extension is not
// supported.
const ScriptInterpreter* interpreter_of(const fs::path& script) {
  const std::string ext = script.extension().string();
  for (const auto& i : SCRIPT_INTERPRETERS)
    if (i.extension == ext) return &i;
  return nullptr;
}

// Splits at white space with no regard for quotes. The ".ps1" entry becomes four words, and an
// empty command becomes an empty list, which build_script_command takes as "run the file itself".
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The override words and the extensions each may replace the command of.
bool override_allows(std::string_view word, std::string_view extension, bool& is_override) {
  // The flag tells a refused override from a plain argument, as both return false: "python3" for
  // ".rb" leaves it true and the run is refused, "hello" leaves it false and the word goes to the
  // script.
  is_override = true;
  if (word == "python" || word == "python2" || word == "python3") return extension == ".py";
  if (word == "pythonw") return extension == ".py" || extension == ".pyw";
  is_override = false;
  return false;
}

// A list rendered for a log line: ['a', 'b c'].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "'" + items[i] + "'";
  }
  return out + "]";
}

// Output lines as the log shows them: undecodable bytes replaced, joined by
// a line feed and two blanks.
std::string indented_lines(const std::string& raw) {
  std::string text = helpers::decode_utf8(raw);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Output with CR LF line ends would otherwise carry the CR into the log: "a\r\nb\r\n" comes
    // out as "a", a line feed, two blanks and "b".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The first line gets no indent here because the callers' log formats already put one before
    // the text.
    if (i) out += "\n  ";
    out += lines[i];
  }
  return out;
}

// What a run thread and its kill timer share.
struct ScriptRun {
  // Set before the run thread starts and not replaced afterwards, so both threads use the pointer
  // without the lock.
  std::unique_ptr<process::Child> child;
  // In seconds; 0 means that no kill timer is started.
  std::int64_t timeout = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu; the run thread sets it once the child has ended.
  bool done = false;
  std::atomic<bool> killed{false};
};

// Runs on the timer thread while the run thread is blocked in the child's wait. Ending the whole
// group also reaches processes the script has started itself.
void kill_script(ScriptRun& run) {
  run.child->kill_group();
  run.killed = true;
  logger::warn("Kestrune Notifiers :: Script exceeded timeout limit of {} seconds. Script killed.", run.timeout);
}

// Body of the run thread. It may outlive the agent object that began the send, so it works from
// the shared run alone and must not reach for the agent's settings.
void run_script(const std::shared_ptr<ScriptRun>& run) {
  std::thread timer;
  if (run->timeout > 0) {
    timer = threads::start("ScriptTimer", [run] {
      std::unique_lock lock(run->mu);
      // The deadline counts from the start of the timer thread. The predicate keeps an early
      // wake-up from killing the script, and also covers a script that ended before the wait
      // began.
      const auto deadline = clock::monotonic() + std::chrono::seconds(run->timeout);
      if (!clock::wait_until(lock, run->cv, deadline, [&] { return run->done; })) kill_script(*run);
    });
  }
  // Waits without holding mu; the timer needs that lock to begin its own wait and could not kill a
  // hanging script otherwise.
  const process::Outcome outcome = run->child->wait();
  {
    // The flag changes under the lock so that the timer cannot test it, miss the notification and
    // then sleep on until the deadline.
    std::lock_guard lock(run->mu);
    run->done = true;
  }
  run->cv.notify_all();
  // Joining comes before killed is read below: by then the timer has either seen done or finished
  // the kill, so the answer is final. With no time-out there is no thread to join.
  if (timer.joinable()) timer.join();

  // A signal shows as its negative number: ended by signal 9 gives -9, a plain exit with 3 gives
  // 3.
  const int status = outcome.signalled ? -outcome.term_signal : outcome.exit_code;
  logger::debug("Kestrune Notifiers :: Subprocess returned with status code {}.", status);
  if (!outcome.error_output.empty())
    logger::error("Kestrune Notifiers :: Script error: \n  {}", indented_lines(outcome.error_output));
  if (!outcome.output.empty())
    logger::debug("Kestrune Notifiers :: Script returned: \n  {}", indented_lines(outcome.output));
  // Held back only after a time-out; a nonzero exit shows in the status line above instead.
  if (!run->killed) logger::info("Kestrune Notifiers :: Script notification sent.");
}

// The variables the script gets on top of this program's environment. The
// program ships no script libraries, so the module path and the library log
// path stay unset.
std::map<std::string, std::string> script_environment(const std::string& user_id) {
  std::map<std::string, std::string> env;
  env["PLEX_URL"] = CONFIG->get_str("PMS_URL");
  env["PLEX_TOKEN"] = CONFIG->get_str("PMS_TOKEN");
  // Without a user the variable is still set, but empty, and no token lookup is made.
  env["PLEX_USER_TOKEN"] = user_id.empty() ? std::string() : pms::get_tokens(user_id).server_token;
  env["KESTRUNE_URL"] = helpers::get_vornix_url("localhost");
  env["KESTRUNE_PUBLIC_URL"] = CONFIG->get_str("HTTP_BASE_URL") + CONFIG->get_str("HTTP_ROOT");
  env["KESTRUNE_APIKEY"] = CONFIG->get_str("API_KEY");
  env["KESTRUNE_ENCODING"] = SYS_ENCODING;
  env["KESTRUNE_RUNTIME_VERSION"] = common::RUNTIME_VERSION();
  return env;
}

}  // namespace

// For "x.py" with the arguments "nopythonpath", "python3", "a b" the result is "python3", "x.py",
// "a b" and module_path is false. argv is filled only at the end, so a refusal returns it empty.
ScriptCommand build_script_command(const std::string& script, std::vector<std::string> args,
                                   std::string_view install_type, bool python_on_path) {
  ScriptCommand out;
  out.module_path = install_type != "windows" && install_type != "macos";
  const ScriptInterpreter* interpreter = interpreter_of(script);
  std::vector<std::string> command = interpreter ? words(interpreter->command) : std::vector<std::string>{};
  const std::string extension = interpreter ? std::string(interpreter->extension) : std::string();
  bool overridden = false;
  // Prefix words are looked for only when the extension has an interpreter. For a ".sh" file,
  // "nopythonpath" or "python3" stays in the list and reaches the script as an ordinary argument.
  if (!command.empty() && !args.empty()) {
    // This word counts only in first place, before an override; in "python3 nopythonpath" the
    // second word goes to the script.
    if (args.front() == "nopythonpath") {
      out.module_path = false;
      args.erase(args.begin());
    }
    bool is_override = false;
    // Taking off "nopythonpath" may have emptied the list, and front() on an empty vector is
    // undefined.
    if (!args.empty()) {
      const bool allowed = override_allows(args.front(), extension, is_override);
      if (is_override && !allowed) {
        out.error = "Kestrune Notifiers :: Invalid prefix override '" + args.front() + "' for '" + extension +
                    "' script, exiting...";
        return out;
      }
      if (is_override) {
        command.front() = args.front();
        args.erase(args.begin());
        overridden = true;
      }
    }
  }
  // An override is kept as written: "python" given by the user is not turned into "python3", even
  // when no such program was found.
  if (!overridden && !command.empty() && command.front() == "python" && !python_on_path) command.front() = "python3";
  out.argv = std::move(command);
  // Each argument stays one element of argv, so blanks inside it need no quoting.
  out.argv.push_back(script);
  out.argv.insert(out.argv.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return out;
}

// The body is not used. The checks run from the folder to the script and its arguments, and each
// refusal logs its reason before returning false.
bool SCRIPTS::agent_notify(const std::string& subject, const std::string&, const std::string& action,
                           const Json& kwargs) {
  const Json& c = config();
  const std::string folder = json::str(c, "script_folder");
  if (folder.empty()) {
    logger::error("Kestrune Notifiers :: No script folder specified.");
    return false;
  }
  if (!helpers::allow_mount(folder)) {
    logger::warn("Kestrune Notifiers :: Script folder is on a mounted path which is not allowed.");
    return false;
  }

  std::string script = json::str(kwargs, "script");
  // A script named by the caller wins over the configured one.
  if (script.empty()) script = json::str(c, "script");
  std::vector<std::string> args;
  try {
    const Json& given = json::field(kwargs, "script_args");
    // The subject is split into arguments only when script_args is null; an empty string or list
    // is not null and counts as given.
    args = helpers::split_args(given.is_null() ? Json(subject) : given);
  } catch (const std::exception& e) {
    logger::error("Kestrune Notifiers :: Invalid script arguments: {}", e.what());
    return false;
  }
  const Json parameters = parameters_of(kwargs);
  const Json& user = json::field(parameters, "user_id");
  // A text id is taken as it is, since dump() would put quotes around it; a number such as 42
  // becomes "42" through dump().
  const std::string user_id = user.is_null() ? std::string() : user.is_string() ? user.get<std::string>() : user.dump();

  logger::debug("Kestrune Notifiers :: Trying to run notify script: {}, arguments: {}, action: {}", script,
                list_text(args), action);
  if (script.empty()) {
    if (!action.empty())
      logger::debug("Kestrune Notifiers :: No script selected for action '{}', exiting...", action);
    else
      logger::debug("Kestrune Notifiers :: No script selected, exiting...");
    return false;
  }
  std::error_code ec;
  // The caller may have passed a path of its own, so it has to be a regular file below the folder
  // with a known extension. The error code overload reports a missing file as false instead of
  // throwing.
  if (!fs::is_regular_file(script, ec) || !helpers::is_subdir(script, folder) || !interpreter_of(script)) {
    logger::error("Kestrune Notifiers :: Invalid script file '{}' specified, exiting...", script);
    return false;
  }

  ScriptCommand command = build_script_command(script, std::move(args), get_update_state().install_type,
                                               !process::find_program("python").empty());
  if (!command.error.empty()) {
    logger::error(command.error);
    return false;
  }
  logger::debug("Kestrune Notifiers :: Full script is: {}", list_text(command.argv));
  logger::debug("Kestrune Notifiers :: Executing script in a new thread.");

  process::Options options;
  options.argv = std::move(command.argv);
  // The working folder is the configured one, even when the script lies in a folder below it.
  options.cwd = folder;
  options.env_set = script_environment(user_id);
  auto run = std::make_shared<ScriptRun>();
  // A negative value becomes 0, which turns the timer off.
  run->timeout = std::max<std::int64_t>(0, json::integer(c, "timeout"));
  std::string error;
  // The child starts on the sending thread, so a failed start can still be answered with false.
  run->child = process::Child::start(options, error);
  if (!run->child) {
    logger::error("Kestrune Notifiers :: Failed to run script: {}", error);
    return false;
  }
  // The lambda's shared pointer keeps the run alive after this function returns, which a detached
  // thread needs. True therefore says that the script started, not how it ended.
  threads::start("ScriptRun", [run] { run_script(run); }).detach();
  return true;
}

Json SCRIPTS::list_scripts() const {
  Json out = Json::object();
  out[""] = "";
  const std::string folder = json::str(config(), "script_folder");
  std::error_code ec;
  if (folder.empty() || !fs::is_directory(folder, ec) || !helpers::allow_mount(folder)) return out;
  std::vector<std::pair<std::string, std::string>> found;
  const fs::path root(folder);
  // The walk is stepped by hand because a range-based for would throw on a failed step. Here an
  // error ends the loop and the files found so far are kept.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // A separate code, so that one unreadable file is passed over without ending the walk.
    std::error_code file_ec;
    if (!it->is_regular_file(file_ec) || !interpreter_of(it->path())) continue;
    const fs::path relative = it->path().lexically_relative(root);
    // "sub/a.py" is shown as it is, "a.py" as "./a.py".
    const std::string shown = relative.has_parent_path() ? relative.string() : (fs::path(".") / relative).string();
    found.emplace_back(it->path().string(), shown);
  }
  // The iterator gives no fixed order, hence the sort by full path.
  std::sort(found.begin(), found.end());
  for (auto& [full, shown] : found) out[full] = shown;
  return out;
}

// The folder is scanned on each call, so the choices follow the files now present. Options are
// addressed by the agent's name plus the setting's key.
Json SCRIPTS::_return_config_options() {
  Json options = Notifier::_return_config_options();
  const std::string name(agent().name);
  set_option_field(options, name + "_script_folder", "refresh", true);
  set_option_field(options, name + "_script", "select_options", list_scripts());
  return options;
}

}  // namespace vornix::agents
