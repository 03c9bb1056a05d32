// Preloaded into a program under test (LD_PRELOAD): a bind to one of the TCP
// ports listed in KESTRUNE_TEST_TAKEN_PORTS (comma-separated) fails with
// EADDRINUSE, as if another program held it, without anything being bound.
// Tests of the default port's handling use it so that they never take 8181
// from a Kestrune that runs on the machine, nor fail because one does.
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

namespace {

using BindFn = int (*)(int, const sockaddr*, socklen_t);

bool listed(unsigned port) {
  const char* list = std::getenv("KESTRUNE_TEST_TAKEN_PORTS");
  if (!list) return false;
  while (*list) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(list, &end, 10);
    if (end == list) return false;
    if (value == port) return true;
    list = *end == ',' ? end + 1 : end;
  }
  return false;
}

unsigned port_of(const sockaddr* addr, socklen_t len) {
  if (!addr) return 0;
  if (addr->sa_family == AF_INET && len >= sizeof(sockaddr_in))
    return ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  if (addr->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6))
    return ntohs(reinterpret_cast<const sockaddr_in6*>(addr)->sin6_port);
  return 0;
}

}  // namespace

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
  const unsigned port = port_of(addr, len);
  if (port != 0 && listed(port)) {
    errno = EADDRINUSE;
    return -1;
  }
  static const auto next = reinterpret_cast<BindFn>(dlsym(RTLD_NEXT, "bind"));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(fd, addr, len);
}
