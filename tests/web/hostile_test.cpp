// Requests that anyone on the owner's network could send, over a real
// socket: each gets its answer (or its closed connection) and no request
// hides inside another; a new connection is served after every one.
#include <arpa/inet.h>
#include <netinet/in.h>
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
#include "vornix/core/clock.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/state.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webcontext.h"
#include "vornix/web/webform.h"
#include "vornix/web/weblimits.h"
#include "vornix/web/websession.h"
#include "web/page_values.h"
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
    r.back().body = vornix::web::Body::upload;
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

class HostileBase : public vornix::test::WebTest {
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

class HostileTest : public HostileBase, public ::testing::WithParamInterface<Row> {};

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
        Row{"form_10000_names", [] { return form_request(distinct_names(10000)); }, 200, 1, true,
            [](const std::vector<Answer>& a) { EXPECT_EQ(a[0].body, "10000"); }},
        Row{"form_10001_names", [] { return form_request(distinct_names(10001)); }, 413},
        Row{"form_query_and_body_10001_names",
            [] {
              const std::string body = distinct_names(10000);
              return request("POST", "/count?q=1",
                             "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"
                             "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n",
                             body);
            },
            413},
        Row{"multipart_10001_fields",
            [] {
              std::string parts;
              for (int i = 0; i < 10001; ++i)
                parts += "--bnd\r\nContent-Disposition: form-data; name=\"n" + std::to_string(i) + "\"\r\n\r\nv\r\n";
              return multipart_request(parts);
            },
            413},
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
  timed(1000);  // warm-up
  const double small = quickest(1000);
  const double large = quickest(10000);
  EXPECT_LT(large, 30 * small + 0.2) << "1,000 names: " << small << " s; 10,000 names: " << large << " s";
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

// ---------------------------------------------------------------------------
// Bounds that hold before the login: with form login on, a request is
// decided from its head (route, login, CSRF token) and a refused one gets
// its answer without its body being read; a caller without a login may
// make the server keep only a little.

// The login of these tests: the cookie "login=ok" is the administrator.
std::optional<vornix::web::Response> test_login(const vornix::web::Request& request, const vornix::web::Route&) {
  if (vornix::web::header_value(request.headers, "Cookie").find("login=ok") != std::string::npos) {
    vornix::web::current_request()->login = Json{{"user_id", nullptr}, {"user", "boss"}, {"user_group", "admin"}};
    return std::nullopt;
  }
  return vornix::web::error_page(401, "Login required.");
}

const vornix::web::RouteTable& bounds_routes() {
  using vornix::web::Access;
  using vornix::web::Call;
  using vornix::web::Output;
  using vornix::web::Reply;
  using vornix::web::Route;
  static const vornix::web::RouteTable table([] {
    std::vector<Route> r;
    auto add = [&](std::string name, Output output, vornix::web::Handler h) -> Route& {
      Route route;
      route.name = std::move(name);
      route.handler = std::move(h);
      route.output = output;
      r.push_back(std::move(route));
      return r.back();
    };
    add("echo", Output::json, [](const Call& c) -> Reply { return Json{{"fields", c.kwargs.size()}}; });
    add("upload", Output::json, [](const Call& c) -> Reply { return c.request.files.size(); }).body =
        vornix::web::Body::upload;
    // The page's CSRF token, as a page would receive it.
    add("token", Output::json, [](const Call&) -> Reply {
      return vornix::web::get_session_csrf_token(*vornix::web::current_request()->session);
    });
    add("signin", Output::json, [](const Call& c) -> Reply { return c.kwargs.size(); }).access = Access::public_route;
    add("page", Output::page, [](const Call&) -> Reply { throw vornix::web::HttpError(400, "Bad value <b>"); });
    add("fragment", Output::page, [](const Call&) -> Reply { return "<p>hello</p>"; });
    return r;
  }());
  return table;
}

// What a row may send: the login cookie and a session cookie with its token.
struct Caller {
  std::string login;    // "Cookie: login=ok; <session>\r\n"
  std::string session;  // "Cookie: <session>\r\n" (no login)
  std::string token;    // "X-CSRF-Token: ...\r\n" of that session
};

struct BoundRow {
  const char* name;
  const char* bound;  // what the row shows to hold
  std::function<std::string(const Caller&)> bytes;
  int status;
  std::function<void(const Answer&)> check = nullptr;
};

void PrintTo(const BoundRow& r, std::ostream* os) { *os << r.name << " (" << r.bound << ")"; }

constexpr std::size_t kBigBody = 20 * 1024 * 1024;

// A head announcing `length` bytes of body, and the first KiB of it only:
// an answer can come only from a server that did not wait for the rest.
std::string announced(const std::string& method, const std::string& target, const std::string& headers,
                      std::size_t length = kBigBody, const std::string& type = "application/x-www-form-urlencoded") {
  return request(method, target,
                 "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(length) + "\r\n" + headers,
                 std::string(1024, 'a'));
}

std::string upload_head(const std::string& target, const std::string& headers) {
  const std::string part = "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.db\"\r\n\r\n" +
                           std::string(1000, 'z') + "\r\n--bnd--\r\n";
  return request("POST", target,
                 "Content-Type: multipart/form-data; boundary=bnd\r\nContent-Length: " + std::to_string(part.size()) +
                     "\r\n" + headers,
                 part);
}

std::string form(const std::string& target, const std::string& headers, const std::string& body) {
  return request("POST", target,
                 "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n" + headers,
                 body);
}

void is_html_page(const Answer& a, const std::string& text) {
  EXPECT_NE(a.header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(a.body.find(text), std::string::npos) << a.body;
  EXPECT_NE(a.header("Content-Security-Policy").find("frame-ancestors 'self'"), std::string::npos);
}

class BoundsTest : public HostileBase {
 protected:
  void SetUp() override {
    HostileBase::SetUp();
    vornix::webstart::set_routes(&bounds_routes());
    vornix::webstart::set_checks(test_login, vornix::webauth::check_csrf_token);
    const auto base = tmp.path() / "data" / "interfaces";
    fs::create_directories(base / "default" / "node_modules" / "pkg");
    fs::create_directories(base / "default" / "js");
    vornix::test::write_file((base / "default" / "node_modules" / "pkg" / "index.js").string(), "secret-package");
    vornix::test::write_file((base / "default" / "js" / "app.js").string(), "served-script");
    fs::create_symlink("../node_modules", base / "default" / "js" / "linked");
    vornix::test::write_file(tmp.file("config.ini"), "secret-config");
    // The theme's error page and its partials.
    for (const char* file : {"error.html", "page_head.html", "page_policy.html", "page_nav.html", "page_foot.html"})
      fs::copy_file(fs::path(KESTRUNE_PROG_DIR) / "data" / "interfaces" / "default" / file, base / "default" / file);
    vornix::web::reset_templates();
  }
  void TearDown() override {
    HostileBase::TearDown();
    vornix::web::reset_templates();
  }

  void start_login(std::chrono::milliseconds stall = std::chrono::seconds(60)) {
    auto o = base_options();
    o.http_username = "boss";
    o.http_password = vornix::test::quick_hash("pw");
    o.body_stall_timeout = stall;
    start(o);
  }

  // A session cookie and its token, as a signed-in page holds them.
  Caller caller() {
    const auto got =
        answers_of(raw_exchange(port, request("GET", "/token", "Cookie: login=ok\r\nConnection: close\r\n")));
    Caller c;
    if (got.size() != 1 || got[0].status != 200) {
      ADD_FAILURE() << "no token";
      return c;
    }
    const std::string cookie = got[0].header("Set-Cookie");
    const std::string pair = cookie.substr(0, cookie.find(';'));
    c.login = "Cookie: login=ok; " + pair + "\r\n";
    c.session = "Cookie: " + pair + "\r\n";
    c.token = "X-CSRF-Token: " + Json::parse(got[0].body).get<std::string>() + "\r\n";
    return c;
  }
};

class BoundsTableTest : public BoundsTest, public ::testing::WithParamInterface<BoundRow> {};

TEST_P(BoundsTableTest, RefusedFromTheHeadOrHeldToItsBound) {
  start_login(std::chrono::seconds(1));
  const BoundRow& row = GetParam();
  const Caller who = caller();
  const auto t0 = std::chrono::steady_clock::now();
  const std::string raw = raw_exchange(port, row.bytes(who), false, 8000, 1);
  const auto waited = std::chrono::steady_clock::now() - t0;
  const auto got = answers_of(raw);
  ASSERT_GE(got.size(), 1u) << row.bound << "\n" << raw.substr(0, 600);
  EXPECT_EQ(got[0].status, row.status) << row.bound << "\n" << raw.substr(0, 600);
  // Answered long before a 20 MiB body could have come (none of it was sent).
  EXPECT_LT(waited, 6s) << row.bound;
  if (row.check) row.check(got[0]);
  EXPECT_EQ(upload_files_left(), 0u) << row.bound;

  const auto next =
      answers_of(raw_exchange(port, request("GET", "/echo?after=1", "Cookie: login=ok\r\nConnection: close\r\n")));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].status, 200);
}

void closes(const Answer& a) { EXPECT_EQ(a.header("Connection"), "close"); }

std::string many_fields(std::size_t n, std::size_t value_size) {
  std::string body;
  const std::string value(value_size, 'v');
  for (std::size_t i = 0; i < n; ++i) body += (i ? "&n" : "n") + std::to_string(i) + "=" + value;
  return body;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BoundsTableTest,
    ::testing::Values(
        // Bodies the server never reads: the head decides.
        BoundRow{"unknown_path_20mib", "an unknown route reads no body",
                 [](const Caller&) { return announced("POST", "/nowhere", ""); }, 404, closes},
        BoundRow{"unknown_path_20mib_logged_in", "an unknown route reads no body, with a login too",
                 [](const Caller& c) { return announced("POST", "/nowhere", c.login + c.token); }, 404, closes},
        BoundRow{"protected_20mib_without_login", "the login is checked before the body",
                 [](const Caller&) { return announced("POST", "/echo", ""); }, 401, closes},
        BoundRow{"protected_20mib_without_csrf", "the CSRF token is checked before the body",
                 [](const Caller& c) { return announced("POST", "/echo", c.login); }, 403, closes},
        BoundRow{"protected_20mib_wrong_csrf", "a forged token is refused before the body",
                 [](const Caller& c) { return announced("POST", "/echo", c.login + "X-CSRF-Token: forged\r\n"); }, 403,
                 closes},
        BoundRow{"extra_segments_20mib", "a route that takes no segments answers from the head",
                 [](const Caller& c) { return announced("POST", "/echo/a/b", c.login + c.token); }, 404, closes},
        BoundRow{"upload_without_login", "an upload is read only after the login",
                 [](const Caller&) { return upload_head("/upload", "Connection: close\r\n"); }, 401, closes},
        BoundRow{"upload_without_csrf", "an upload is read only after the CSRF check",
                 [](const Caller& c) { return upload_head("/upload", c.login + "Connection: close\r\n"); }, 403,
                 closes},
        BoundRow{"upload_to_a_form_route", "only upload routes take file parts",
                 [](const Caller& c) { return upload_head("/echo", c.login + c.token + "Connection: close\r\n"); },
                 413},
        BoundRow{"upload_signed_in", "an upload route takes a file from a signed-in caller",
                 [](const Caller& c) { return upload_head("/upload", c.login + c.token + "Connection: close\r\n"); },
                 200, [](const Answer& a) { EXPECT_EQ(a.body, "1"); }},
        BoundRow{"anonymous_public_2mib", "a caller without a login sends at most 1 MiB",
                 [](const Caller& c) { return announced("POST", "/signin", c.session + c.token, 2 * 1024 * 1024); },
                 413, closes},
        BoundRow{"anonymous_public_chunked_past_1mib", "a chunked body is counted as it comes",
                 [](const Caller& c) {
                   return request("POST", "/signin",
                                  "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n" +
                                      c.session + c.token,
                                  chunked(many_fields(1200, 1000)));
                 },
                 413, closes},
        BoundRow{"anonymous_public_fields_past_1mib", "the fields of a caller without a login take at most 1 MiB",
                 [](const Caller& c) { return form("/signin", c.session + c.token, many_fields(2000, 500)); }, 413},
        BoundRow{"anonymous_public_small_form", "a sign-in form of a page without a stored session passes",
                 [](const Caller& c) { return form("/signin", c.session + c.token, "username=a&password=b"); }, 200,
                 [](const Answer& a) { EXPECT_EQ(a.body, "2"); }},
        BoundRow{"anonymous_public_without_csrf", "a public form still needs the page's token",
                 [](const Caller& c) { return form("/signin", c.session, "username=a&password=b"); }, 403},
        BoundRow{"signed_in_10001_fields", "a form holds at most 10,000 fields",
                 [](const Caller& c) { return form("/echo", c.login + c.token, many_fields(10001, 0)); }, 413},
        BoundRow{"signed_in_form_past_16mib", "a form holds at most 16 MiB",
                 [](const Caller& c) { return form("/echo", c.login + c.token, many_fields(17, 1024 * 1024)); }, 413},
        BoundRow{"stalled_body", "a body that stops is answered 408",
                 [](const Caller& c) { return announced("POST", "/echo", c.login + c.token, 5000); }, 408, closes},
        // Paths with dot segments or into the package folder name nothing.
        BoundRow{"dot_dot_route", "no route path keeps '..'",
                 [](const Caller& c) { return request("GET", "/../echo", c.login + "Connection: close\r\n"); }, 404},
        BoundRow{"dot_route", "no route path keeps '.'",
                 [](const Caller& c) { return request("GET", "/./echo", c.login + "Connection: close\r\n"); }, 404},
        BoundRow{"static_dot_dot_config", "a static path never leaves its folder",
                 [](const Caller&) { return request("GET", "/js/../../../../config.ini", "Connection: close\r\n"); },
                 404, [](const Answer& a) { EXPECT_EQ(a.body.find("secret-config"), std::string::npos); }},
        BoundRow{"encoded_dot_dot", "encoded dots are dots",
                 [](const Caller&) { return request("GET", "/%2e%2e/config.ini", "Connection: close\r\n"); }, 404},
        BoundRow{"encoded_slashes_and_dots", "an encoded '/' splits segments too",
                 [](const Caller&) {
                   return request("GET", "/js/%2E%2E%2F%2e%2e%2F%2e%2e%2F%2e%2e%2Fconfig.ini", "Connection: close\r\n");
                 },
                 404, [](const Answer& a) { EXPECT_EQ(a.body.find("secret-config"), std::string::npos); }},
        BoundRow{"node_modules", "the theme's package folder is not served",
                 [](const Caller&) {
                   return request("GET", "/interfaces/default/node_modules/pkg/index.js", "Connection: close\r\n");
                 },
                 404, [](const Answer& a) { EXPECT_EQ(a.body.find("secret-package"), std::string::npos); }},
        BoundRow{"node_modules_by_link", "nor through a link into it",
                 [](const Caller&) {
                   return request("GET", "/interfaces/default/js/linked/pkg/index.js", "Connection: close\r\n");
                 },
                 404, [](const Answer& a) { EXPECT_EQ(a.body.find("secret-package"), std::string::npos); }},
        BoundRow{"vendored_script", "the theme's own files are served",
                 [](const Caller&) { return request("GET", "/interfaces/default/js/app.js", "Connection: close\r\n"); },
                 200, [](const Answer& a) { EXPECT_EQ(a.body, "served-script"); }},
        // Error pages: HTML for pages and browsers, with the policy header.
        BoundRow{
            "browser_404", "a browser's unknown path gets a page",
            [](const Caller&) { return request("GET", "/nowhere", "Accept: text/html,*/*\r\nConnection: close\r\n"); },
            404, [](const Answer& a) { is_html_page(a, "404 Not Found"); }},
        BoundRow{"browser_404_signed_in", "a signed-in viewer's 404 page is the theme's, with its navigation",
                 [](const Caller& c) {
                   return request("GET", "/nowhere", c.login + "Accept: text/html\r\nConnection: close\r\n");
                 },
                 404,
                 [](const Answer& a) {
                   is_html_page(a, "<title>404 Not Found - Kestrune</title>");
                   EXPECT_NE(a.body.find("navbar"), std::string::npos);
                 }},
        BoundRow{"script_404", "a script's unknown path gets JSON",
                 [](const Caller&) { return request("GET", "/nowhere", "Accept: */*\r\nConnection: close\r\n"); }, 404,
                 [](const Answer& a) { EXPECT_EQ(Json::parse(a.body)["error"], true); }},
        BoundRow{"page_route_error", "a page route's error is a page, its text escaped",
                 [](const Caller& c) { return request("GET", "/page", c.login + "Connection: close\r\n"); }, 400,
                 [](const Answer& a) {
                   is_html_page(a, "Bad value &lt;b&gt;");
                   EXPECT_EQ(a.body.find("<b>"), std::string::npos);
                 }},
        BoundRow{"fragment_policy", "a fragment carries the policy header",
                 [](const Caller& c) { return request("GET", "/fragment", c.login + "Connection: close\r\n"); }, 200,
                 [](const Answer& a) { is_html_page(a, "<p>hello</p>"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// Connections of one address beyond its share are refused at once; other
// addresses are served meanwhile, and the address is served again once its
// connections close.
TEST_F(BoundsTest, OneAddressCannotTakeEveryConnection) {
  start_login();
  std::vector<int> held;
  for (std::size_t i = 0; i < vornix::web::limits::kMaxConnectionsPerAddress; ++i) {
    const int fd = vornix::test::connect_loopback(port);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  // The server has taken them all once the next one is refused.
  std::string refused;
  for (int attempt = 0; attempt < 50 && vornix::test::status_of(refused) != 503; ++attempt) {
    refused = raw_exchange(port, request("GET", "/echo", "Cookie: login=ok\r\nConnection: close\r\n"), false, 3000);
    if (vornix::test::status_of(refused) != 503) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(vornix::test::status_of(refused), 503) << refused;

  // Another loopback address is served.
  const int other = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(other, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(other, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string ask = request("GET", "/echo", "Cookie: login=ok\r\nConnection: close\r\n");
  ASSERT_EQ(::send(other, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
  std::string raw;
  char buf[4096];
  for (;;) {
    pollfd p{other, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    const auto n = ::recv(other, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(other);
  EXPECT_EQ(vornix::test::status_of(raw), 200) << raw;

  for (int fd : held) ::close(fd);
  std::string again;
  for (int attempt = 0; attempt < 100 && vornix::test::status_of(again) != 200; ++attempt) {
    again = raw_exchange(port, ask, false, 3000);
    if (vornix::test::status_of(again) != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(vornix::test::status_of(again), 200) << again;
}

// A page's token costs the server nothing: cookie-less requests of a page
// that renders it store no session, and neither does a form sent back with
// it; a request that stores a value stores one session, without a login.
TEST_F(BoundsTest, PagesWithoutASessionStoreNone) {
  start_login();
  const std::size_t before = vornix::webstart::stored_sessions();
  for (int i = 0; i < 300; ++i) {
    const auto got =
        answers_of(raw_exchange(port, request("GET", "/token", "Cookie: login=ok\r\nConnection: close\r\n")));
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].status, 200);
    ASSERT_TRUE(got[0].header("Set-Cookie").starts_with("kestrune_session_"));
  }
  const Caller who = caller();
  const auto signed_in = answers_of(raw_exchange(port, form("/signin", who.session + who.token, "username=a")));
  ASSERT_EQ(signed_in.size(), 1u);
  EXPECT_EQ(signed_in[0].status, 200);
  EXPECT_EQ(vornix::webstart::stored_sessions(), before);
}

// A flood of refused requests without a login writes a few lines per
// address and minute, then one line that counts the rest.
TEST_F(BoundsTest, RefusalsWithoutLoginAreLoggedSparingly) {
  auto manual = std::make_shared<vornix::clock::ManualClock>();
  vornix::clock::set_clock(manual);
  start_login();
  const auto refused = [&] {
    const auto got = answers_of(raw_exchange(port, form("/signin", "", "a=1")));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 403);
  };
  for (int i = 0; i < 30; ++i) refused();
  const auto count = [&](const std::string& text) {
    const std::string log = log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("CSRF token validation failed"), vornix::web::limits::kRefusalLinesPerMinute);
  EXPECT_EQ(count("more refused requests"), 0u);
  manual->advance(std::chrono::seconds(61));
  refused();
  vornix::clock::reset_clock();
  EXPECT_EQ(count("CSRF token validation failed"), vornix::web::limits::kRefusalLinesPerMinute + 1);
  EXPECT_NE(log_text().find("25 more refused requests from '127.0.0.1' within a minute were not logged."),
            std::string::npos)
      << log_text();
}

// Policy and transport headers of every answer under HTTPS are tested with
// the certificate in https_test; here the plain server sends no HSTS.
TEST_F(BoundsTest, PlainHttpSendsNoTransportSecurity) {
  start_login();
  const auto got =
      answers_of(raw_exchange(port, request("GET", "/fragment", "Cookie: login=ok\r\nConnection: close\r\n")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].has("Strict-Transport-Security"));
}

// The theme's own error page: the status as title, the message escaped,
// a link home, and the navigation only for a viewer who may see the pages.
TEST_F(HostileBase, TheThemesErrorPageShowsTheNavigationToASignedInViewerOnly) {
  vornix::PROG_DIR = KESTRUNE_PROG_DIR;
  vornix::web::reset_templates();
  const bool auth_before = vornix::AUTH_ENABLED.load();
  vornix::AUTH_ENABLED = true;
  const auto render = [](bool signed_in) {
    vornix::web::RequestContext ctx;
    if (signed_in) ctx.login = Json{{"user_id", nullptr}, {"user", "boss"}, {"user_group", "admin"}, {"exp", 1}};
    vornix::web::RequestScope scope(ctx);
    return vornix::web::html_error_page(404, "No page <here>");
  };
  const auto anonymous = render(false);
  vornix::test::PageValues pages;
  const auto viewer = render(true);
  vornix::test::expect_page_golden("error", "page", pages.last());
  vornix::AUTH_ENABLED = auth_before;
  vornix::web::reset_templates();
  for (const auto* page : {&anonymous, &viewer}) {
    EXPECT_EQ(page->status, 404);
    EXPECT_EQ(page->content_type, "text/html;charset=utf-8");
    EXPECT_NE(page->body.find("<title>404 Not Found - Kestrune</title>"), std::string::npos) << page->body;
    EXPECT_NE(page->body.find("No page &lt;here&gt;"), std::string::npos);
    EXPECT_NE(page->body.find("Back to the home page"), std::string::npos);
    // The theme's page, not the plain one of a theme without it.
    EXPECT_NE(page->body.find("kestrune.css"), std::string::npos);
  }
  EXPECT_EQ(anonymous.body.find("navbar"), std::string::npos);
  EXPECT_NE(viewer.body.find("navbar"), std::string::npos);
  EXPECT_EQ(vornix::test::error_of(viewer)["message"], "No page <here>");
}

}  // namespace
