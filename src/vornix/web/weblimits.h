// Every bound the web server puts on what a client may make it hold or do,
// in one place. Each limit says why it has its value; exceeding one answers
// 4xx (or refuses the connection) and frees what the request held.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vornix::web::limits {

using namespace std::chrono_literals;

// Request heads: a browser's head with its cookies is a few KiB.
inline constexpr std::size_t kMaxHead = 16 * 1024;
// Header fields of one head: browsers and proxies send fewer than 40.
inline constexpr std::size_t kMaxHeaderFields = 100;
// The whole head must arrive within this time of its first byte, so a slow
// head cannot hold a connection.
inline constexpr auto kHeadTimeout = 10s;
// A keep-alive connection waiting for its next request is closed after this,
inline constexpr auto kIdleTimeout = 5s;
// and after this while more than half of the connection budget is in use.
inline constexpr auto kBusyIdleTimeout = 1s;

// Connections served at once; further ones wait in the accept backlog.
inline constexpr std::size_t kMaxConnections = 1000;
// Open connections of one peer address: a browser opens at most a few
// dozen, so one address can never hold the budget that others need.
inline constexpr std::size_t kMaxConnectionsPerAddress = 64;

// The largest request body (an uploaded database); Content-Length beyond it
// answers 413 unread.
inline constexpr std::uint64_t kMaxBody = 1073741824;  // 1 GiB
// URL-encoded bodies and the text of multipart forms of a signed-in caller:
// the largest real form (the settings with every notifier text) is far
// below a MiB.
inline constexpr std::size_t kMaxFormBytes = 16 * 1024 * 1024;
// A body from a caller without a login (sign-in, the API, the public
// trees): a sign-in form is a few KiB, and ten such callers together must
// stay within a few MiB.
inline constexpr std::size_t kMaxAnonymousBody = 1024 * 1024;
// Form fields of one request, query included: the settings form has about
// two hundred.
inline constexpr std::size_t kMaxFormFields = 10000;
// What one field costs beyond its bytes, counted against the form's memory
// limit while parsing (the parsed value's own bookkeeping).
inline constexpr std::size_t kFieldOverhead = 64;
// Each step of reading a body: a body that sends nothing for this long is
// answered 408 (the socket time-out of the settings).
inline constexpr auto kBodyStallTimeout = 60s;
// Each step of writing an answer.
inline constexpr auto kIoTimeout = 60s;
// A TLS handshake, like a head, must end within this.
inline constexpr auto kHandshakeTimeout = 10s;
// After an answer that closes the connection, what the client still sends
// is read (not answered) for this long and up to this much, so that closing
// with unread bytes does not reset the connection before the client has read
// the answer.
inline constexpr auto kLingerTimeout = 1s;
inline constexpr std::size_t kMaxLingerBytes = 256 * 1024;

// Sessions of callers without a login (the CSRF token of a form before its
// sign-in): held at most this many, the oldest dropped first,
inline constexpr std::size_t kMaxAnonymousSessions = 10000;
// and dropped after this idle time (a login form is sent within minutes).
inline constexpr auto kAnonymousSessionIdle = 10min;
// Sessions with a login end after this idle time.
inline constexpr auto kSessionIdle = 60min;

// Refused requests of callers without a login logged per address and
// minute; the rest are counted in one line per address and minute, so a
// flood cannot push the log's history out of its rotated files.
inline constexpr std::size_t kRefusalLinesPerMinute = 5;
// Addresses whose refusals are counted at once (the table's memory).
inline constexpr std::size_t kRefusalAddresses = 4096;

// Larger static files go out as they are, not compressed.
inline constexpr std::uint64_t kMaxGzipFile = 8 * 1024 * 1024;
// Compressed static files kept in memory, in all.
inline constexpr std::size_t kMaxGzipCache = 16 * 1024 * 1024;

}  // namespace vornix::web::limits
