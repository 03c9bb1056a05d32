// status and server_status: public answers for monitors and proxies. The
// plain answers read nothing and store nothing; only the database check of
// `status` touches the database, behind a login where one is in force.
#include "vornix/web/routes/status.h"

#include <fmt/format.h>

#include <future>
#include <mutex>

#include "vornix/core/database_maintenance.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/web/api2.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webcontext.h"

namespace vornix::web::routes {

namespace {

constexpr const char* kNoCache = "max-age=0,no-cache,no-store";

// The mutex guards both fields and is held only while they are read or replaced, not while a check
// runs. An empty check selects the default one; running is set exactly while one caller owns a
// check.
struct CheckState {
  std::mutex mu;
  std::function<Json()> check;
  std::optional<std::shared_future<Json>> running;
} g_check;

Response json_answer(const Json& value) {
  Response out;
  out.content_type = "application/json";
  out.body = json_text(value);
  out.headers.emplace_back("Cache-Control", kNoCache);
  return out;
}

bool under_api(const Call& call) { return !call.request.segments.empty() && call.request.segments.front() == "api"; }

// The check can be asked for as the first path argument, which must equal "database", or in the
// check parameter, where a substring is enough: check=a,database counts. A repeated parameter
// arrives as an array, and one matching element suffices.
bool wants_database(const Call& call) {
  if (!call.args.empty() && call.args.front() == "database") return true;
  const Json& check = json::field(call.kwargs, "check");
  if (check.is_array()) {
    for (const auto& v : check)
      if (json::to_text(v).find("database") != std::string::npos) return true;
    return false;
  }
  return json::to_text(check).find("database") != std::string::npos;
}

Response basic_auth_refusal() {
  Response out = error_page(401, "You are not authorized to access that page");
  out.headers.emplace_back("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", webauth::BASIC_AUTH_REALM));
  return out;
}

Reply status(const Call& call) {
  // A request with no arguments skips the login and the database, so a monitor gets its plain "Ok"
  // even where a login is in force. One parameter of any name ends that exemption.
  const bool bare = call.args.empty() && call.kwargs.empty();
  const bool api = under_api(call);
  if (!bare && !api && AUTH_ENABLED.load()) {
    // As a page open to every logged-in user.
    static const Route any_login = [] {
      Route r;
      r.name = "status";
      r.access = Access::any_login;
      return r;
    }();
    if (auto refused = webauth::check_auth(call.request, any_login)) return *refused;
  }
  Json out = {{"result", "success"}, {"message", "Ok"}};
  if (!bare && wants_database(call)) {
    if (!api) {
      const RequestContext* ctx = current_request();
      // Credentials that were sent but found wrong are answered with 401 and a new challenge
      // before the costly check starts.
      if (ctx && ctx->basic_auth && !ctx->basic_auth_valid) return basic_auth_refusal();
    }
    // The result stays in a named local because value may refer into it.
    const Json checked = shared_integrity_check();
    const Json& value = json::field(checked, "integrity_check");
    out["integrity_check"] = value;
    // Only the exact string "ok" counts as healthy, so the empty object left by a failed check is
    // reported as an error too.
    if (value.is_string() && value.get<std::string>() == "ok") {
      out["message"] = "Database ok";
    } else {
      out["result"] = "error";
      out["message"] = "Database not ok";
    }
  }
  return json_answer(out);
}

// An unknown server state leaves connected as JSON null, so a client can tell "not known yet" from
// false.
Reply server_status(const Call&) {
  Json connected;
  switch (PLEX_SERVER_UP.load()) {
    case ServerUp::up:
      connected = true;
      break;
    case ServerUp::down:
      connected = false;
      break;
    case ServerUp::unknown:
      break;
  }
  return json_answer({{"result", "success"}, {"connected", connected}});
}

}  // namespace

void set_integrity_check(std::function<Json()> check) {
  std::lock_guard lock(g_check.mu);
  g_check.check = std::move(check);
}

Json shared_integrity_check() {
  std::promise<Json> mine;
  std::shared_future<Json> answer;
  std::function<Json()> check;
  bool runner = false;
  {
    // Looking for a running check and claiming the next one happen under one lock, so two callers
    // cannot both become the runner. The check is copied here so that it can run unlocked and a
    // replacement made meanwhile does not affect it.
    std::lock_guard lock(g_check.mu);
    if (g_check.running) {
      answer = *g_check.running;
    } else {
      answer = mine.get_future().share();
      g_check.running = answer;
      check = g_check.check;
      runner = true;
    }
  }
  if (runner) {
    Json result = Json::object();
    // After an exception the result stays {}, and the waiting callers still get an answer instead
    // of blocking.
    try {
      result = check ? check() : database::integrity_check();
    } catch (const std::exception& e) {
      logger::error("Kestrune WebInterface :: Database integrity check failed: {}", e.what());
    }
    // The answer is published before running is cleared. A caller arriving between the two steps
    // gets the finished answer at once; the next one after the reset starts a new check.
    mine.set_value(std::move(result));
    std::lock_guard lock(g_check.mu);
    g_check.running.reset();
  }
  return answer.get();
}

std::vector<Route> status_routes() {
  std::vector<Route> out;
  Route s;
  s.name = "status";
  // The route itself is public because the handler decides about the login, depending on the
  // arguments.
  s.access = Access::public_route;
  s.output = Output::raw;
  s.positional = true;
  s.handler = status;
  s.api_names = {"status"};
  s.api_help = api2::help_text("Get the current status of Kestrune.", {}, {"check (str):        database"},
                               "json:\n"
                               "    {\"result\": \"success\",\n"
                               "     \"message\": \"Ok\",\n"
                               "     }");
  out.push_back(std::move(s));

  Route server;
  server.name = "server_status";
  server.access = Access::public_route;
  server.output = Output::raw;
  server.positional = true;
  server.handler = server_status;
  server.api_names = {"server_status"};
  server.api_help = api2::help_text("Get the current status of Kestrune's connection to the Plex server.", {}, {},
                                    "json:\n"
                                    "    {\"result\": \"success\",\n"
                                    "     \"connected\": true,\n"
                                    "     }");
  out.push_back(std::move(server));
  return out;
}

}  // namespace vornix::web::routes
