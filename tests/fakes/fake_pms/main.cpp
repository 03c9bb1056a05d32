// fake_pms: the media server, account service and metadata provider fakes in
// one process, for tests that run the built program against them.
//
//   fake_pms SCENARIO.json [CERT.pem KEY.pem]
//
// The scenario (JSON, every key optional):
//   {"tokens": ["..."],                      media server tokens (default: the fixture's)
//    "sessions": ["movie_direct", ...],      the "/status/sessions" cases
//    "routes": [{"service": "pms", "method": "GET", "path": "/x",
//                "query": {"a": "1"}, "fixture": "pms.x.y.xml" | "body": "...",
//                "status": 200, "content_type": "text/xml", "delay_ms": 0}]}
// With a certificate and key the media server and the account service serve
// TLS. Without, the account's "/api/resources" lists the fake media server
// once, at its own port (http://127.0.0.1:<pms port>, local). Ports are ephemeral on 127.0.0.1; the first line on
// standard output is one JSON object: {"pms": port, "account": port, "metadata": port, "control": port, "smtp": port,
// "websocket": "ws://..."}.
//
// The control endpoint (plain HTTP on its own port, JSON bodies):
//   POST /route        one route as in the scenario (replaces one alike)
//   POST /sessions     {"sessions": [...]}
//   POST /fault        {"service": "pms", "path": "/status", "delay_ms": n,
//                       "malformed": bool}: every later answer of that fake
//                       under the path (all when empty) comes late and/or
//                       cut short; delay_ms 0 and malformed false lift it
//   POST /websocket    {"op": "send_text"|"send_binary"|"ping"|"close"|"drop"|
//                       "refuse"|"answer_pongs", "data": "...", "count": n,
//                       "code": n, "answer": bool}
//   GET  /websocket    {"handshakes", "refused", "token", "pings", "pongs",
//                       "withheld_pongs", "messages"}
//   GET  /requests?service=pms     the request log of that fake
//   DELETE /requests?service=pms   clears it
// SIGTERM or SIGINT ends the process with status 0.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "fakes/plex_fakes.h"
#include "fakes/smtp_sink.h"
#include "fakes/websocket_front.h"

namespace {

using nlohmann::json;
using vornix::test::FakeResponse;
using vornix::test::HttpFake;
using vornix::test::RecordedRequest;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

FakeResponse json_answer(const json& value, int status = 200) {
  return {status, value.dump(), "application/json", {}, {}};
}

FakeResponse bad_request(const std::string& why) { return json_answer({{"error", why}}, 400); }

struct Fakes {
  vornix::test::FakeMediaServer& pms;
  vornix::test::FakeAccountService& account;
  vornix::test::FakeMetadataProvider& metadata;

  HttpFake* by_name(const std::string& name) const {
    if (name == "pms") return &pms;
    if (name == "account") return &account;
    if (name == "metadata") return &metadata;
    return nullptr;
  }
};

// Adds one route of the scenario's form; throws on a malformed one.
void add_route(const Fakes& fakes, const json& route) {
  HttpFake* fake = fakes.by_name(route.value("service", "pms"));
  if (!fake) throw std::runtime_error("unknown service");
  FakeResponse response;
  response.status = route.value("status", 200);
  response.content_type = route.value("content_type", "text/xml;charset=utf-8");
  response.delay = std::chrono::milliseconds(route.value("delay_ms", 0));
  if (route.contains("fixture"))
    response.body = vornix::test::fixture(route.at("fixture").get<std::string>());
  else
    response.body = route.value("body", "");
  vornix::test::RouteOptions options;
  const json query = route.value("query", json::object());
  for (const auto& [name, value] : query.items()) options.query.emplace_back(name, value.get<std::string>());
  options.open = route.value("open", false);
  fake->on(route.value("method", "GET"), route.at("path").get<std::string>(), response, options);
}

json request_log(const HttpFake& fake) {
  json out = json::array();
  for (const auto& r : fake.requests()) {
    json headers = json::object();
    for (const auto& [k, v] : r.headers) headers[k] = v;
    json query = json::array();
    for (const auto& [k, v] : r.query) query.push_back({k, v});
    out.push_back({{"method", r.method},
                   {"target", r.target},
                   {"path", r.path},
                   {"query", query},
                   {"headers", headers},
                   {"body", r.body}});
  }
  return out;
}

FakeResponse websocket_op(vornix::test::WebsocketFront& ws, const json& body) {
  const auto op = body.value("op", "");
  const auto data = body.value("data", "");
  bool done = true;
  if (op == "send_text")
    done = ws.send_text(data);
  else if (op == "send_binary")
    done = ws.send_binary(data);
  else if (op == "ping")
    done = ws.ping(data);
  else if (op == "close")
    done = ws.close(static_cast<std::uint16_t>(body.value("code", 1000)), data);
  else if (op == "drop")
    done = ws.drop();
  else if (op == "refuse")
    ws.refuse(body.value("count", 1));
  else if (op == "answer_pongs")
    ws.answer_pongs(body.value("answer", true));
  else
    return bad_request("unknown op");
  return json_answer({{"done", done}}, done ? 200 : 409);
}

void add_control(HttpFake& control, const Fakes& fakes) {
  const auto parsed = [](const RecordedRequest& r) { return json::parse(r.body, nullptr, false); };
  control.on("POST", "/route", [&fakes, parsed](const RecordedRequest& r) {
    const auto body = parsed(r);
    if (!body.is_object() || !body.contains("path")) return bad_request("a route needs a path");
    try {
      add_route(fakes, body);
    } catch (const std::exception& e) {
      return bad_request(e.what());
    }
    return json_answer({{"done", true}});
  });
  control.on("POST", "/sessions", [&fakes, parsed](const RecordedRequest& r) {
    const auto body = parsed(r);
    if (!body.is_object() || !body.contains("sessions") || !body.at("sessions").is_array())
      return bad_request("sessions must be a list");
    try {
      fakes.pms.set_sessions(body.at("sessions").get<std::vector<std::string>>());
    } catch (const std::exception& e) {
      return bad_request(e.what());
    }
    return json_answer({{"done", true}});
  });
  control.on("POST", "/fault", [&fakes, parsed](const RecordedRequest& r) {
    const auto body = parsed(r);
    if (!body.is_object()) return bad_request("not a JSON object");
    try {
      HttpFake* fake = fakes.by_name(body.value("service", "pms"));
      if (!fake) return bad_request("unknown service");
      vornix::test::FakeFault fault;
      fault.path_prefix = body.value("path", "");
      fault.delay = std::chrono::milliseconds(body.value("delay_ms", 0));
      fault.malformed = body.value("malformed", false);
      if (fault.delay.count() == 0 && !fault.malformed)
        fake->set_fault(std::nullopt);
      else
        fake->set_fault(fault);
    } catch (const json::exception& e) {
      return bad_request(e.what());
    }
    return json_answer({{"done", true}});
  });
  control.on("POST", "/websocket", [&fakes, parsed](const RecordedRequest& r) {
    const auto body = parsed(r);
    if (!body.is_object()) return bad_request("not a JSON object");
    try {
      return websocket_op(fakes.pms.notifications(), body);
    } catch (const json::exception& e) {
      return bad_request(e.what());
    }
  });
  control.on("GET", "/websocket", [&fakes](const RecordedRequest&) {
    auto& ws = fakes.pms.notifications();
    return json_answer({{"handshakes", ws.handshakes()},
                        {"refused", ws.refused_handshakes()},
                        {"token", ws.token()},
                        {"pings", ws.pings()},
                        {"pongs", ws.pongs()},
                        {"withheld_pongs", ws.withheld_pongs()},
                        {"messages", ws.messages()}});
  });
  control.on("GET", "/requests", [&fakes](const RecordedRequest& r) {
    const HttpFake* fake = fakes.by_name(r.param("service"));
    return fake ? json_answer(request_log(*fake)) : bad_request("unknown service");
  });
  control.on("DELETE", "/requests", [&fakes](const RecordedRequest& r) {
    HttpFake* fake = fakes.by_name(r.param("service"));
    if (!fake) return bad_request("unknown service");
    fake->clear_requests();
    return json_answer({{"done", true}});
  });
}

int run(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::cerr << "usage: fake_pms SCENARIO.json [CERT.pem KEY.pem]\n";
    return 2;
  }
  const json scenario = json::parse(read_text(argv[1]));
  std::optional<vornix::test::TlsIdentity> tls;
  if (argc == 4) tls = vornix::test::TlsIdentity{read_text(argv[2]), read_text(argv[3])};

  // Every thread the fakes start inherits the blocked stop signals, so this
  // thread alone takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto pms =
      tls ? std::make_unique<vornix::test::FakeMediaServer>(*tls) : std::make_unique<vornix::test::FakeMediaServer>();
  auto account = tls ? std::make_unique<vornix::test::FakeAccountService>(*tls)
                     : std::make_unique<vornix::test::FakeAccountService>();
  vornix::test::FakeMetadataProvider metadata;
  const Fakes fakes{*pms, *account, metadata};
  if (scenario.contains("tokens")) pms->require_token(scenario.at("tokens").get<std::vector<std::string>>());
  if (scenario.contains("sessions")) pms->set_sessions(scenario.at("sessions").get<std::vector<std::string>>());
  // The account lists this fake media server where it really listens, so
  // that the first-run wizard's server list leads to it.
  if (!tls) account->list_server_at(pms->port());
  const json routes = scenario.value("routes", json::array());
  for (const auto& route : routes) add_route(fakes, route);

  HttpFake control;
  add_control(control, fakes);
  // A mail sink for the newsletters and e-mail notifications; GET /mails
  // answers what it received.
  vornix::test::SmtpSink smtp;
  control.on("GET", "/mails", [&smtp](const RecordedRequest&) {
    json out = json::array();
    for (const auto& mail : smtp.mails())
      out.push_back({{"from", mail.from}, {"recipients", mail.recipients}, {"data", mail.data}});
    return json_answer(out);
  });

  std::cout << json{{"pms", pms->port()},        {"account", account->port()}, {"metadata", metadata.port()},
                    {"control", control.port()}, {"smtp", smtp.port()},        {"websocket", pms->websocket_url()}}
                   .dump()
            << std::endl;

  int signum = 0;
  sigwait(&stop, &signum);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "fake_pms: " << e.what() << "\n";
    return 1;
  }
}
