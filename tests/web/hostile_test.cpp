// Requests that anyone on the owner's network could send, over a real
// socket: each gets its answer (or its closed connection) and no request
// hides inside another; a new connection is served after every one.
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/temp_dir.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/web/webform.h"
#include "web/web_fixture.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vornix::Json;
using vornix::test::raw_exchange;

namespace {

// One answer read off the wire.
struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// Every complete answer in `raw`, in order (bodies by Content-Length; an
// answer to HEAD carries none).
std::vector<Answer> answers_of(const std::string& raw, bool head = false) {
  std::vector<Answer> out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos || raw.compare(pos, 7, "HTTP/1.") != 0) break;
    Answer a;
    a.status = std::atoi(raw.substr(pos + 9, 3).c_str());
    std::size_t line = raw.find("\r\n", pos) + 2;
    while (line < end + 2) {
      const auto eol = raw.find("\r\n", line);
      const auto colon = raw.find(':', line);
      if (colon != std::string::npos && colon < eol) {
        std::string value = raw.substr(colon + 1, eol - colon - 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        a.headers.emplace_back(raw.substr(line, colon - line), value);
      }
      line = eol + 2;
    }
    const auto length = head ? 0 : std::strtoull(a.header("Content-Length").c_str(), nullptr, 10);
    a.body = raw.substr(end + 4, length);
    pos = end + 4 + length;
    out.push_back(std::move(a));
  }
  return out;
}

const vornix::web::RouteTable& hostile_routes() {
  using vornix::web::Call;
  using vornix::web::Reply;
  using vornix::web::Route;
  static const vornix::web::RouteTable table([] {
    std::vector<Route> r;
    auto json_route = [&](std::string name, vornix::web::Handler h) {
      Route route;
      route.name = std::move(name);
      route.handler = std::move(h);
      route.output = vornix::web::Output::json;
      r.push_back(std::move(route));
    };
    json_route("echo", [](const Call& c) -> Reply { return Json{{"kwargs", c.kwargs}, {"method", c.request.method}}; });
    json_route("count", [](const Call& c) -> Reply { return c.kwargs.size(); });
    json_route("upload", [](const Call& c) -> Reply {
      Json out = Json::array();
      for (const auto& f : c.request.files) out.push_back({{"filename", f.filename}, {"size", f.size}});
      return out;
    });
    // Sends the value of "v" back as an answer header.
    json_route("header", [](const Call& c) -> Reply {
      vornix::web::Response out;
      out.content_type = "application/json";
      out.body = "{}";
      out.headers.emplace_back("X-Echo", c.arg("v").value_or(""));
      return out;
    });
    return r;
  }());
  return table;
}

constexpr std::size_t kRangeFile = 8000;

std::string range_file_bytes() {
  std::string out;
  for (std::size_t i = 0; i < kRangeFile; ++i) out += static_cast<char>('a' + i % 26);
  return out;
}

// Sends `bytes` one byte per second until the server answers or closes;
// answers what was read and how many bytes went out.
std::pair<std::string, std::size_t> drip(int port, const std::string& bytes) {
  const int fd = vornix::test::connect_loopback(port);
  if (fd < 0) return {"", 0};
  std::size_t sent = 0;
  std::string out;
  char buf[4096];
  for (;;) {
    if (sent < bytes.size() && ::send(fd, bytes.data() + sent, 1, MSG_NOSIGNAL) == 1) ++sent;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    } else if (sent == bytes.size()) {
      break;
    }
  }
  ::close(fd);
  return {out, sent};
}

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + body;
}

std::string form_request(const std::string& body) {
  return request("POST", "/count",
                 "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n",
                 body);
}

std::string multipart_request(const std::string& parts) {
  const std::string body = parts + "--bnd--\r\n";
  return request("POST", "/upload",
                 "Content-Type: multipart/form-data; boundary=bnd\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n",
                 body);
}

std::string file_part(const std::string& filename, const std::string& content = "data") {
  return "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" + filename + "\"\r\n\r\n" + content +
         "\r\n";
}

// A request hidden in a body: it must never be answered.
const std::string kSmuggled = "GET /echo?smuggled=1 HTTP/1.1\r\nHost: x\r\n\r\n";

std::string chunked(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n";
}

struct Row {
  const char* name;
  std::function<std::string()> bytes;
  int status;          // of the first answer
  int answers = 1;     // answers on the connection
  bool closes = true;  // the server closes the connection after the answer
  std::function<void(const std::vector<Answer>&)> check = nullptr;
  bool head = false;  // the first request is a HEAD
  bool dripped = false;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class HostileTest : public vornix::test::WebTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    vornix::test::WebTest::SetUp();
    vornix::webstart::set_routes(&hostile_routes());
    // Upload files go to this test's own folder, so that they can be counted.
    fs::create_directories(tmp.file("uploads"));
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? old : "";
    had_tmpdir_ = old != nullptr;
    ::setenv("TMPDIR", tmp.file("uploads").c_str(), 1);
    const auto css = tmp.path() / "data" / "interfaces" / "default" / "css";
    fs::create_directories(css);
    vornix::test::write_file((css / "r.css").string(), range_file_bytes());
  }
  void TearDown() override {
    if (had_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    vornix::test::WebTest::TearDown();
  }
  std::size_t upload_files_left() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(tmp.file("uploads"))) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

 private:
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_P(HostileTest, AnsweredAsItDeservesAndTheNextClientIsServed) {
  start();
  const Row& row = GetParam();
  const std::string bytes = row.bytes();
  std::string raw;
  const auto t0 = std::chrono::steady_clock::now();
  if (row.dripped) {
    const auto [read, sent] = drip(port, bytes);
    raw = read;
    EXPECT_LT(sent, bytes.size()) << "the whole head was taken";
  } else {
    raw = raw_exchange(port, bytes, false, 30000);
  }
  const auto waited = std::chrono::steady_clock::now() - t0;
  const auto got = answers_of(raw, row.head);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(row.answers)) << raw.substr(0, 600);
  EXPECT_EQ(got.front().status, row.status) << raw.substr(0, 600);
  EXPECT_EQ(raw.find("smuggled"), std::string::npos) << raw.substr(0, 600);
  // The connection ended at the server's close, not at the client's time-out
  // (30 s of silence); an idle machine answers every row within a second.
  if (!row.dripped) {
    EXPECT_LT(waited, 20s);
  }
  if (row.closes) {
    EXPECT_EQ(got.back().header("Connection"), "close");
  }
  if (row.check) row.check(got);

  const auto next = raw_exchange(port, "GET /echo?after=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const auto served = answers_of(next);
  ASSERT_EQ(served.size(), 1u) << next;
  EXPECT_EQ(served[0].status, 200);
  EXPECT_EQ(upload_files_left(), 0u);
}

std::string many_headers(int n) {
  std::string h;
  for (int i = 1; i < n; ++i) h += "X-H" + std::to_string(i) + ": v\r\n";
  return h;  // with Host: n fields
}

// `n` ranges, each of the whole file, in a head of about 8 KB.
std::string many_ranges(int n) {
  std::string spec = "bytes=";
  for (int i = 0; i < n; ++i) spec += i ? ",0-" : "0-";
  return spec;
}

std::string distinct_names(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) body += (i ? "&n" : "n") + std::to_string(i) + "=";
  return body;
}

void expect_body_is_file(const std::vector<Answer>& a) {
  EXPECT_EQ(a[0].body, range_file_bytes());
  EXPECT_FALSE(a[0].has("Content-Range"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileTest,
    ::testing::Values(
        // Requests hidden in a body, by every framing trick.
        Row{"length_list_0_40", [] { return request("POST", "/echo", "Content-Length: 0, 40\r\n", kSmuggled); }, 400},
        Row{"coding_gzip_chunked",
            [] { return request("POST", "/echo", "Transfer-Encoding: gzip, chunked\r\n", chunked(kSmuggled)); }, 400},
        Row{"length_and_chunked",
            [] {
              return request("POST", "/echo", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
                             chunked(kSmuggled));
            },
            400},
        Row{"chunked_and_length",
            [] {
              return request("POST", "/echo", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
                             chunked(kSmuggled));
            },
            400},
        Row{"two_different_lengths",
            [] { return request("POST", "/echo", "Content-Length: 5\r\nContent-Length: 47\r\n", "a=123" + kSmuggled); },
            400},
        Row{"two_equal_lengths",
            [] { return request("POST", "/echo", "Content-Length: 5\r\nContent-Length: 5\r\n", "a=123" + kSmuggled); },
            400},
        Row{"two_coding_lines",
            [] {
              return request("POST", "/echo", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
                             chunked(kSmuggled));
            },
            400},
        Row{"coding_chunked_identity",
            [] { return request("POST", "/echo", "Transfer-Encoding: chunked, identity\r\n", chunked(kSmuggled)); },
            400},
        // A body on a method that takes none.
        Row{"body_on_get", [] { return request("GET", "/echo", "Content-Length: 43\r\n", kSmuggled); }, 400},
        Row{"body_on_head", [] { return request("HEAD", "/echo", "Content-Length: 43\r\n", kSmuggled); }, 400, 1, true,
            nullptr, true},
        Row{"body_on_options", [] { return request("OPTIONS", "/echo", "Content-Length: 43\r\n", kSmuggled); }, 400},
        Row{"body_on_delete", [] { return request("DELETE", "/echo", "Content-Length: 43\r\n", kSmuggled); }, 400},
        Row{"chunked_get", [] { return request("GET", "/echo", "Transfer-Encoding: chunked\r\n", chunked(kSmuggled)); },
            400},
        // Heads past their limits.
        Row{"headers_101", [] { return request("GET", "/echo", many_headers(101)); }, 431},
        Row{"headers_100", [] { return request("GET", "/echo", many_headers(99) + "Connection: close\r\n"); }, 200},
        Row{"head_17kib", [] { return request("GET", "/echo", "X-Big: " + std::string(17 * 1024, 'b') + "\r\n"); },
            431},
        Row{"head_dripped", [] { return request("GET", "/echo", "X-Slow: " + std::string(40, 's') + "\r\n"); }, 408, 1,
            true, nullptr, false, true},
        // Bodies and their lengths.
        Row{"post_without_length", [] { return request("POST", "/echo", "Connection: close\r\n"); }, 200, 1, true,
            [](const std::vector<Answer>& a) { EXPECT_EQ(Json::parse(a[0].body)["kwargs"], Json::object()); }},
        Row{"length_2gib", [] { return request("POST", "/echo", "Content-Length: 2147483648\r\n", "a=1"); }, 413},
        Row{"length_minus_1", [] { return request("POST", "/echo", "Content-Length: -1\r\n", "a=1"); }, 400},
        Row{"length_1e23", [] { return request("POST", "/echo", "Content-Length: 1e23\r\n", "a=1"); }, 400},
        Row{"pipelined_get_get",
            [] { return request("GET", "/echo?n=1", "") + request("GET", "/echo?n=2", "Connection: close\r\n"); }, 200,
            2, true,
            [](const std::vector<Answer>& a) {
              EXPECT_EQ(Json::parse(a[0].body)["kwargs"]["n"], "1");
              EXPECT_EQ(a[1].status, 200);
              EXPECT_EQ(Json::parse(a[1].body)["kwargs"]["n"], "2");
            }},
        // Header values that would split a line.
        Row{"bare_cr_in_value", [] { return request("GET", "/echo", "X-A: a\rb\r\n"); }, 400},
        Row{"nul_in_value", [] { return request("GET", "/echo", std::string("X-A: a\0b\r\n", 10)); }, 400},
        Row{"bare_cr_in_origin", [] { return request("GET", "/api/v2", "Origin: http://a\rSet-Cookie: x=1\r\n"); },
            400},
        Row{"answer_header_with_cr",
            [] { return request("GET", "/header?v=a%0DSet-Cookie:%20x=1", "Connection: close\r\n"); }, 200, 1, true,
            [](const std::vector<Answer>& a) {
              EXPECT_FALSE(a[0].has("X-Echo"));
              EXPECT_FALSE(a[0].has("Set-Cookie"));
            }},
        // Ranges of a stored file; a client that also takes gzip still gets the stored bytes.
        Row{"range_one",
            [] {
              return request("GET", "/css/r.css",
                             "Range: bytes=100-199\r\nAccept-Encoding: gzip\r\nConnection: close\r\n");
            },
            206, 1, true,
            [](const std::vector<Answer>& a) {
              EXPECT_EQ(a[0].header("Content-Range"), "bytes 100-199/8000");
              EXPECT_FALSE(a[0].has("Content-Encoding"));
              EXPECT_EQ(a[0].body, range_file_bytes().substr(100, 100));
            }},
        Row{"range_suffix", [] { return request("GET", "/css/r.css", "Range: bytes=-100\r\nConnection: close\r\n"); },
            206, 1, true,
            [](const std::vector<Answer>& a) {
              EXPECT_EQ(a[0].header("Content-Range"), "bytes 7900-7999/8000");
              EXPECT_EQ(a[0].body, range_file_bytes().substr(7900));
            }},
        Row{"range_past_the_end",
            [] { return request("GET", "/css/r.css", "Range: bytes=9000-\r\nConnection: close\r\n"); }, 416, 1, true,
            [](const std::vector<Answer>& a) {
              EXPECT_EQ(a[0].header("Content-Range"), "bytes */8000");
              EXPECT_LT(a[0].body.size(), 200u);
            }},
        Row{"ranges_2600",
            [] { return request("GET", "/css/r.css", "Range: " + many_ranges(2600) + "\r\nConnection: close\r\n"); },
            200, 1, true, expect_body_is_file},
        Row{"ranges_overlapping",
            [] { return request("GET", "/css/r.css", "Range: bytes=0-99,50-150\r\nConnection: close\r\n"); }, 200, 1,
            true, expect_body_is_file},
        // Forms and uploads past their limits or with hostile names.
        Row{"form_100001_names", [] { return form_request(distinct_names(100001)); }, 200, 1, true,
            [](const std::vector<Answer>& a) { EXPECT_EQ(a[0].body, "100001"); }},
        Row{"multipart_101_files",
            [] {
              std::string parts;
              for (int i = 0; i < 101; ++i) parts += file_part("f" + std::to_string(i) + ".txt");
              return multipart_request(parts);
            },
            413},
        Row{"multipart_100_files",
            [] {
              std::string parts;
              for (int i = 0; i < 100; ++i) parts += file_part("f" + std::to_string(i) + ".txt");
              return multipart_request(parts);
            },
            200, 1, true, [](const std::vector<Answer>& a) { EXPECT_EQ(Json::parse(a[0].body).size(), 100u); }},
        Row{"upload_name_dot_dot", [] { return multipart_request(file_part("../x")); }, 200, 1, true,
            [](const std::vector<Answer>& a) { EXPECT_EQ(Json::parse(a[0].body)[0]["filename"], "x"); }},
        Row{"upload_name_windows_path", [] { return multipart_request(file_part("C:\\a\\b.pdf")); }, 200, 1, true,
            [](const std::vector<Answer>& a) { EXPECT_EQ(Json::parse(a[0].body)[0]["filename"], "b.pdf"); }},
        Row{"upload_name_nul", [] { return multipart_request(file_part(std::string("a\0b.pdf", 7))); }, 400}),
    [](const auto& info) { return std::string(info.param.name); });

// Distinct names cost linear time (they took minutes while each name was
// looked up in a list): ten times the names take about ten times as long,
// far from the hundred times of a quadratic parse. The absolute figure is
// the benchmark's.
TEST_F(HostileTest, ManyDistinctFormNamesCostLinearTime) {
  start();
  const auto timed = [&](int names) {
    const auto bytes = form_request(distinct_names(names));
    const auto t0 = std::chrono::steady_clock::now();
    const auto got = answers_of(raw_exchange(port, bytes));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0].body, std::to_string(names));
    }
    return std::chrono::duration<double>(took).count();
  };
  // The quickest of three runs of each: a busy machine only ever adds time.
  const auto quickest = [&](int names) { return std::min({timed(names), timed(names), timed(names)}); };
  timed(10000);  // warm-up
  const double small = quickest(10000);
  const double large = quickest(100001);
  EXPECT_LT(large, 30 * small + 0.2) << "10,000 names: " << small << " s; 100,001 names: " << large << " s";
}

TEST_F(HostileTest, DroppedAnswerHeaderIsLogged) {
  start();
  const auto got = answers_of(raw_exchange(port, request("GET", "/header?v=a%0Ab", "Connection: close\r\n")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has("X-Echo"));
  EXPECT_NE(log_text().find("Dropped the answer header 'X-Echo'"), std::string::npos);
}

// gzip follows the weights of Accept-Encoding.
TEST_F(HostileTest, GzipFollowsTheWeights) {
  start();
  for (const auto& [accept, gzip] : std::vector<std::pair<std::string, bool>>{{"gzip", true},
                                                                              {"gzip;q=0.5", true},
                                                                              {"deflate, gzip; q=0.001", true},
                                                                              {"gzip;q=0", false},
                                                                              {"gzip; q=0.000", false},
                                                                              {"*;q=0.1", true},
                                                                              {"*, gzip;q=0", false},
                                                                              {"identity", false}}) {
    const auto got =
        answers_of(raw_exchange(port, request("GET", "/echo?pad=" + std::string(2000, 'p'),
                                              "Accept-Encoding: " + accept + "\r\nConnection: close\r\n")));
    ASSERT_EQ(got.size(), 1u) << accept;
    EXPECT_EQ(got[0].header("Content-Encoding") == "gzip", gzip) << accept;
  }
}

// With basic authentication on, only the trees that must stay open are
// served without credentials; the static folders are not among them.
TEST_F(HostileTest, BasicAuthenticationGuardsTheStaticFolders) {
  auto o = base_options();
  o.http_username = "boss";
  o.http_password = vornix::hashing::make_hash("s3cret");
  o.http_basic_auth = true;
  start(o);
  const auto anonymous = answers_of(raw_exchange(port, request("GET", "/css/r.css", "Connection: close\r\n")));
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(anonymous[0].status, 401);
  const auto with = answers_of(raw_exchange(
      port, request("GET", "/css/r.css", "Authorization: Basic Ym9zczpzM2NyZXQ=\r\nConnection: close\r\n")));
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0].status, 200);
  EXPECT_EQ(with[0].body, range_file_bytes());
}

// Part names and headers take memory as values do, and a body carries at
// most kMaxFileParts files.
TEST(MultipartLimitsTest, NamesCountTowardsTheCapAndFilePartsAreLimited) {
  vornix::test::TempDir dir;
  std::string names;
  for (int i = 0; i < 40; ++i)
    names += "--b\r\nContent-Disposition: form-data; name=\"" + std::string(40, 'a' + i % 26) + "\"\r\n\r\n\r\n";
  vornix::web::form::MultipartParser by_names("b", dir.str(), 1024);
  EXPECT_FALSE(by_names.feed(names.data(), names.size()));
  EXPECT_EQ(by_names.error_status(), 413);

  std::string files;
  for (int i = 0; i < 4; ++i) files += "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\nz\r\n";
  files += "--b--";
  vornix::web::form::MultipartParser three("b", dir.str(), 1 << 20, 3);
  EXPECT_FALSE(three.feed(files.data(), files.size()));
  EXPECT_EQ(three.error_status(), 413);
  EXPECT_EQ(three.files.size(), 3u);
  for (const auto& f : three.files) fs::remove(f.path);
  vornix::web::form::MultipartParser four("b", dir.str(), 1 << 20, 4);
  EXPECT_TRUE(four.feed(files.data(), files.size()));
  EXPECT_TRUE(four.complete());
  for (const auto& f : four.files) fs::remove(f.path);

  const std::string bad = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"..\"\r\n\r\nz\r\n--b--";
  vornix::web::form::MultipartParser dots("b", dir.str(), 1 << 20);
  EXPECT_FALSE(dots.feed(bad.data(), bad.size()));
  EXPECT_EQ(dots.error_status(), 400);
  EXPECT_TRUE(dots.files.empty());
}

// Idle keep-alive connections are closed after their time, so they cannot
// hold the server.
TEST_F(HostileTest, IdleKeepAliveConnectionIsClosed) {
  start();
  const int fd = vornix::test::connect_loopback(port);
  ASSERT_GE(fd, 0);
  const auto req = request("GET", "/echo", "");
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string raw;
  char buf[4096];
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  const auto open_for = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  ASSERT_EQ(answers_of(raw).size(), 1u) << raw;
  // Closed at its five seconds of idleness, with room for a busy machine.
  EXPECT_GE(open_for, 4s);
  EXPECT_LT(open_for, 30s);
}

}  // namespace
