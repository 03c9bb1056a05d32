// The Script agent: the user's script, chosen from the script folder, run as
// a child process without a shell, with the notification's values as its
// arguments and environment. The send starts the child and answers whether
// it started; a named run thread collects its output and logs how it ended,
// and with a time-out a kill timer on the program clock ends the script's
// whole process group.
//
// Thread safety: an agent object belongs to one send. The run it starts owns
// its own state; nothing is shared with the sending thread after the start.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

struct ScriptInterpreter {
  std::string_view extension;  // ".py"
  std::string_view command;    // words put before the script path; "" runs the file itself
};

// The interpreters by extension, in this order.
inline constexpr ScriptInterpreter SCRIPT_INTERPRETERS[] = {
    {".bat", ""},
    {".cmd", ""},
    {".php", "php"},
    {".pl", "perl"},
    {".ps1", "powershell -executionPolicy bypass -file"},
    {".py", "python"},
    {".pyw", "pythonw"},
    {".rb", "ruby"},
    {".sh", ""},
};

// One prepared run: the words to start, or the refusal's log line.
struct ScriptCommand {
  std::vector<std::string> argv;  // empty when refused
  // The module path variable is wanted (not on Windows or macOS installs,
  // and not after "nopythonpath").
  bool module_path = false;
  std::string error;  // the error line of a refusal
};

// Builds the command of `script` (a checked path with a known extension)
// and its arguments: the extension's interpreter words, the script and the
// remaining arguments, after the first argument "nopythonpath" and an
// interpreter override were taken off. `python_on_path`: a "python" program
// exists; without one a ".py" script runs with "python3".
ScriptCommand build_script_command(const std::string& script, std::vector<std::string> args,
                                   std::string_view install_type, bool python_on_path);

class SCRIPTS : public Notifier {
 public:
  using Notifier::Notifier;

  // Checks the folder and the script, builds the command and starts it:
  // false (with its line) for a refusal or a script that cannot start, true
  // once it runs.
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
  Json _return_config_options() override;

  // Full path to the path shown (relative to the folder, "./name" for a file
  // directly in it) of every file below the script folder with a known
  // extension, in path order, after the empty entry; only the empty entry
  // when the folder is missing or on a mount that is not allowed.
  Json list_scripts() const;
};

// The supported extensions joined with ", ".
std::string script_extensions_text();

}  // namespace vornix::agents
