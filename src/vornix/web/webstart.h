// The HTTP server of the web interface and the HTTP API: plain HTTP, or
// HTTPS with a given or self-signed certificate; one server at a time,
// started by the launcher, stopped first by shutdown, restarted after the
// first-run wizard.
//
// Per request: the web root (with the redirecting tree at "/" when the root
// is elsewhere), the static folders, the reverse-proxy step, basic
// authentication, the web session, the body (URL-encoded or multipart,
// uploads streamed to temporary files), the origin echo of the API, the
// dispatcher of webserve with the login and CSRF checks, then the security
// headers and gzip on every answer, errors included.
//
// Connections are asynchronous: a few network threads accept, read and
// write, enforcing the request framing and the limits (head size and field
// count, the head's deadline, idle keep-alive, the connection budget, body
// caps); the requests themselves run on HTTP_THREAD_POOL worker threads.
//
// Thread safety: start, stop and restart may be called from any thread but
// never from a request's own thread (restart is safe there: it runs on a
// control thread).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/web/weblimits.h"
#include "vornix/web/webserve.h"

namespace vornix::webstart {

// The web options: the settings read at start.
struct Options {
  int http_port = 8181;  // 0 binds any free port (tests)
  std::string http_host = "0.0.0.0";
  std::string http_root;
  std::string http_environment = "production";
  bool http_proxy = false;
  bool enable_https = false;
  std::string https_cert;
  std::string https_cert_chain;
  std::string https_key;
  std::string https_min_tls_version = "TLSv1.2";
  std::string http_username;
  std::string http_password;  // stored password hash
  bool http_basic_auth = false;
  // How long a body may send nothing before it is answered 408 (tests
  // shorten it).
  std::chrono::steady_clock::duration body_stall_timeout = web::limits::kBodyStallTimeout;
};

// The options from CONFIG and the process-wide HTTP_PORT.
Options options_from_settings();

// Logs the start, builds the options and calls initialize.
void start();
// Sets the server up and answers once it listens (with DEV: serves on the
// calling thread until stopped). When the socket cannot be opened: logs,
// shows the platform alert and ends the process with status 1.
void initialize(Options options);
// The same set-up, answering the error text instead of ending the process.
std::optional<std::string> try_initialize(Options options);
// Stops listening, ends the workers and drops the server. Does nothing when
// none runs.
void stop();
// stop then start on a control thread; answers at once.
void restart();

bool running();
// Web sessions the server holds, and of those the ones without a login
// (tests and benchmarks).
std::size_t stored_sessions();
std::size_t stored_anonymous_sessions();
// The port the running server listens on; 0 when none runs.
int port();

// "/" or "/" + the setting without outer slashes + "/".
std::string web_root(std::string_view setting);
// The OpenSSL version constant of a setting ("TLSv1.3"); TLS 1.2 when the
// name is unknown.
int min_tls_version(std::string_view name);

// Writes a new self-signed certificate (PEM) and its private key (PEM,
// unencrypted, mode 0600), replacing existing files. False, logged, when it
// cannot.
bool create_https_certificates(const std::string& ssl_cert, const std::string& ssl_key);

// The table requests are dispatched to (default web::web_interface()); set
// before start.
void set_routes(const web::RouteTable* table);
// The login check and the CSRF check (the login module fills them).
void set_checks(web::Check check_auth, web::Check check_csrf);
// What to show the user when the server cannot start (the launcher passes
// the platform alert).
void set_alert(std::function<void(const std::string&)> alert);

}  // namespace vornix::webstart
