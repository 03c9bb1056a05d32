/*
 * Runs a program as a child and observes it from outside, through its output file, its entry in
 * /proc and HTTP requests over loopback. The port helper closes its socket before returning, so
 * nothing holds the number until a server binds it. The client connects on the first request and
 * keeps that socket for later ones; fd_ is -1 whenever there is no connection, and a failed send
 * or receive puts it back there, so the next request connects anew.
 */
#include "bench_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vornix::bench {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, which makes bind choose an unused one; getsockname then writes the chosen
  // number back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

pid_t spawn_program(const std::vector<std::string>& args, const std::string& out_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // posix_spawn wants writable char pointers, so argv points into this copy, which must stay
  // unchanged until the call is done.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // No PATH search happens here, so the first argument must be a path to the program. The child is
  // not waited for; that is left to the caller.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

LoopbackClient::LoopbackClient(int port) : port_(port) {}

LoopbackClient::~LoopbackClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackClient::connect() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  return false;
}

std::optional<LoopbackClient::Answer> LoopbackClient::get(const std::string& path) {
  if (fd_ < 0 && !connect()) return std::nullopt;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
  // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
  // would end the benchmark.
  if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd_);
    fd_ = -1;
    return std::nullopt;
  }
  std::string in;
  std::size_t head_end = std::string::npos, length = 0;
  buffer_.resize(1 << 20);
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = in.substr(0, head_end);
        // Header names may come in any letter case, so the search runs on a lowercased copy.
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("\r\ncontent-length:");
        if (at == std::string::npos) return std::nullopt;
        length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
        // From here head_end is where the body starts. With 80 bytes of headers, the blank line
        // and a length of 500, reading stops once 584 bytes are in.
        head_end += 4;
      }
    }
    if (head_end != std::string::npos && in.size() >= head_end + length) break;
    const ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    if (n <= 0) {
      ::close(fd_);
      fd_ = -1;
      return std::nullopt;
    }
    in.append(buffer_.data(), static_cast<std::size_t>(n));
  }
  Answer answer;
  answer.status = std::atoi(in.c_str() + 9);  // "HTTP/1.1 200"
  answer.body = in.substr(head_end, length);
  return answer;
}

}  // namespace vornix::bench
