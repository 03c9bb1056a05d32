// Bad requests never crash or hang the server: each gets a 4xx answer or a
// closed connection, and the next normal request is served.
#include <string>
#include <vector>

#include "web/web_fixture.h"

using vornix::test::raw_exchange;
using vornix::test::status_of;

namespace {

struct BadRequest {
  const char* name;
  std::string bytes;
  bool half_close;
  int served = 0;  // well-formed requests in front of the malformed part
};

void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

std::string multipart_without_end() {
  const std::string body = "--b0\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue";
  return "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b0\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class MalformedTest : public vornix::test::WebTest, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(MalformedTest, AnsweredWith4xxOrClosedAndTheServerGoesOn) {
  start();
  const auto& c = GetParam();
  // Read up to the malformed part's answer: the server may keep the
  // connection open after it, and that wait tells nothing.
  const auto raw = raw_exchange(port, c.bytes, c.half_close, 5000, static_cast<std::size_t>(c.served) + 1);
  // Every answer on the connection: the well-formed requests in front get
  // 2xx, the malformed part a 4xx or nothing (the connection closed).
  int ok = 0, refused = 0, other = 0;
  for (auto pos = raw.find("HTTP/1."); pos != std::string::npos; pos = raw.find("HTTP/1.", pos + 1)) {
    const int status = status_of(raw.substr(pos));
    (status >= 200 && status < 300 ? ok : (status >= 400 && status < 500 ? refused : other)) += 1;
  }
  EXPECT_EQ(ok, c.served) << raw.substr(0, 400);
  EXPECT_EQ(other, 0) << raw.substr(0, 400);
  EXPECT_LE(refused, 1);

  const auto next = raw_exchange(port, "GET /echo?ok=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(next), 200) << next;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTest,
    ::testing::Values(
        BadRequest{"request_line_100kb", "GET /echo?" + std::string(100 * 1024, 'a') + " HTTP/1.1\r\n\r\n", false},
        BadRequest{"header_without_colon", "GET /echo HTTP/1.1\r\nHost x\r\nBroken header\r\n\r\n", false},
        BadRequest{"body_longer_than_length",
                   "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 3\r\n\r\na=1GARBAGE GARBAGE\r\n\r\n",
                   false, 1},
        BadRequest{"body_shorter_than_length",
                   "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 100\r\n\r\na=1",
                   true},
        BadRequest{"broken_chunked_body",
                   "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\nabc\r\n0\r\n\r\n", false},
        BadRequest{"multipart_without_end_boundary", multipart_without_end(), false},
        BadRequest{"nul_in_path", std::string("GET /ec\0ho HTTP/1.1\r\nHost: x\r\n\r\n", 32), false},
        BadRequest{"percent_00_in_path", "GET /echo%00/x HTTP/1.1\r\nHost: x\r\n\r\n", false},
        BadRequest{"invalid_utf8_in_query", "GET /echo?a=%FF%FE HTTP/1.1\r\nHost: x\r\n\r\n", false},
        BadRequest{"invalid_utf8_in_form",
                   "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                   "Content-Length: 6\r\n\r\na=%C3(",
                   false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
