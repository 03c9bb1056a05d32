// The HTTP API: the one endpoint `api/v2` that scripts, dashboards and the
// companion app call. A call is validated (API switched on, key, command),
// the named command runs, and its result goes out in the response envelope
// {"response": {"result", "message", "data"}} as JSON, JSONP or XML.
//
// The commands are one table: the API's own commands, one command per
// `api_names` entry of a route (running that route's handler bare: no login
// check, POST rule, JSON wrapper or sanitising; the key is the only access
// control), then the API-only rows that no route carries. Two commands of
// one name, or a name beginning with "_", fail when the table is built.
//
// Thread safety: the command table is built once (function-local static) and
// only read afterwards; every request builds its own API2. The companion
// hooks are set at start and read under a lock.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/data/datatables.h"
#include "vornix/web/webserve.h"

namespace vornix::web::api2 {

class API2;

// What a command does with one call. Own commands set `result_type` and
// `message` on the API2 themselves; route handlers answer as on the web.
using CommandFn = std::function<Reply(API2& api, const Call& call)>;

struct Command {
  std::string name;
  std::string help;  // as written; served dedented and trimmed
  CommandFn run;
  // An own command answers its result type and message itself; a route's
  // map has its "result" and "message" lifted into the envelope.
  bool own = false;
};

class CommandTable {
 public:
  // Throws std::invalid_argument for two commands of one name, an empty
  // name or one that begins with "_".
  explicit CommandTable(std::vector<Command> commands);
  const Command* find(std::string_view name) const;
  const std::vector<Command>& commands() const { return commands_; }
  // The names in table order, and sorted.
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<std::string>& sorted_names() const { return sorted_; }

 private:
  std::vector<Command> commands_;
  std::vector<std::string> names_;
  std::vector<std::string> sorted_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The API's own commands, in table order.
std::vector<Command> own_commands();
// One command per `api_names` entry of `routes`, in route order, each running
// its route's handler bare with the call's parameters.
std::vector<Command> route_commands(const RouteTable& routes);
// The API-only commands that no route carries.
std::vector<Command> api_only_commands();
// own_commands, route_commands(routes), then `extra`.
CommandTable build_commands(const RouteTable& routes, std::vector<Command> extra);

// The table of the running program: built from web_interface() on first use.
const CommandTable& commands();

// Companion-app calls (`app` true) carry a device's token in place of the
// key. The companion-device module fills these; the defaults know no device,
// so such a call answers 401 "Invalid apikey".
struct CompanionHooks {
  // True for a temporary registration token that is still pending.
  std::function<bool(const std::string& token)> is_pending_temp_token;
  // The registered device whose token this is; nothing when none.
  std::function<std::optional<Json>(const std::string& token)> device_by_token;
  // Records that the device of this token was seen now.
  std::function<void(const std::string& token)> set_last_seen;
  // Registers a new API key as a pending temporary token for pairing a
  // device (generate_api_key with `device`).
  std::function<void(const std::string& token)> add_temp_device_token;
};
void set_companion_hooks(CompanionHooks hooks);
CompanionHooks companion_hooks();

// One call of the API; the fields follow the run.
class API2 {
 public:
  API2(const CommandTable& table, const Request& request);

  // Validates, runs and answers one call to api/v2 with these parameters
  // (query and form values, file parts as the dispatcher gives them). With
  // `debug`, an exception of the command is passed on (the web server's
  // error page answers); otherwise never throws.
  Response run(Json parameters);

  // Set by commands.
  std::optional<std::string> result_type;  // "success" or "error"; unset reads "error"
  std::optional<std::string> message;

  const Request& request() const { return request_; }
  const CommandTable& table() const { return table_; }
  // The key the call came with (a companion call: the device's token).
  const std::optional<std::string>& key() const { return key_; }

 private:
  void validate(Json& parameters);
  bool check_key(const std::string& key);
  bool whole_answer() const;
  Response out_as(Json data, const std::optional<Reply>& raw);

  const CommandTable& table_;
  const Request& request_;
  bool authenticated_ = false;
  std::string out_type_ = "json";
  bool debug_ = false;
  std::optional<std::string> cmd_;
  std::optional<std::string> key_;
  std::optional<std::string> callback_;
  std::optional<int> status_;
  bool profile_ = false;
  bool companion_ = false;
  Json params_ = Json::object();
};

// The `api` route: public, positional, every method. `table` is asked for
// the command table on each call (not when the route table is built, which
// the command table itself reads).
Route api_route(std::function<const CommandTable&()> table = commands);

// The answer of the endpoint for one request: the CORS preflight for
// OPTIONS, the API for a first segment holding "v2", else the pointer to
// api/v2.
Response endpoint(const CommandTable& table, const Call& call);

// The envelope {"response": {"result", "message", "data"}}; null data
// becomes {}.
Json envelope(const std::optional<std::string>& result_type, const std::optional<std::string>& message,
              const Json& data);

// The envelope as an XML document (declaration, indented). Throws
// std::invalid_argument for a key that is no XML element name.
std::string to_xml(const Json& envelope);

// A help text in the layout of help_layout_error: `summary`, then the block
// with one line per parameter ("name (type): description"; "None" when
// there are none) and under "Returns:" `returns`, the kind of the answer
// with its example (indented here).
std::string help_text(std::string_view summary, const std::vector<std::string>& required,
                      const std::vector<std::string>& optional, std::string_view returns);

// Help texts: dedented (the common indentation of the lines after the first
// removed) and trimmed.
std::string clean_help(std::string_view help);
// What is wrong with a help text's layout, nothing when it follows it: one
// summary line, then a fenced block with "Required parameters:",
// "Optional parameters:" and "Returns:"; under the first two "None" or one
// line per parameter as `name (str|int|bool|file): description`; under
// "Returns:" the kind (json, string, file) with an example.
std::optional<std::string> help_layout_error(std::string_view help);

// The table request of a table command for callers that gave no
// `json_data`: takes `order_column` and `order_dir` (comma lists; default
// `default_sort_col`, else the first column, and "desc"), `start` (0),
// `length` (25) and `search` ("") out of `parameters` and answers the
// request as JSON text. Names that are no column are skipped; a direction
// other than asc/desc (any case) reads desc.
std::string build_datatables_json(Json& parameters, const std::vector<datatables::TableColumn>& dt_columns,
                                  const std::string& default_sort_col = "");

// The log entries of the main log file, as `get_logs` answers them.
struct LogQuery {
  std::string sort;
  std::string search;
  std::string order = "desc";
  std::string regex;
  std::int64_t start = 0;
  std::int64_t end = 0;
};
// Entries {"loglevel", "msg", "thread", "time"}. Throws std::runtime_error
// for a regex that does not compile or runs past its time limit.
Json read_log_entries(const std::string& path, const LogQuery& query);

// The settings as `get_settings` answers them: every stored section, secrets
// hidden; nothing for a `key` that names no section.
std::optional<Json> settings_view(const std::optional<std::string>& key);

}  // namespace vornix::web::api2
