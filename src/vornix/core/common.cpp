#include "vornix/core/common.h"

#include <sqlite3.h>
#include <sys/utsname.h>

#include <fstream>
#include <map>
#include <sstream>

namespace vornix::common {

namespace {

struct Machine {
  std::string platform;
  std::string release;
  std::string version;
  std::string distro;
  std::string node;
};

std::string unquote(std::string v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

// Name, version and code name of the distribution from os-release.
std::string read_linux_distro() {
  std::ifstream in("/etc/os-release");
  if (!in) in.open("/usr/lib/os-release");
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos || line.starts_with('#')) continue;
    fields[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  std::string out;
  for (const char* key : {"NAME", "VERSION_ID", "VERSION_CODENAME"}) {
    const std::string& part = fields[key];
    if (part.empty()) continue;
    if (!out.empty()) out += ' ';
    out += part;
  }
  return out;
}

const Machine& machine() {
  static const Machine m = [] {
    Machine out;
    struct utsname u {};
    if (uname(&u) == 0) {
      out.platform = u.sysname;
      out.release = u.release;
      out.version = u.version;
      out.node = u.nodename;
    }
    if (out.platform == "Linux") out.distro = read_linux_distro();
    return out;
  }();
  return m;
}

}  // namespace

const std::string& PLATFORM() { return machine().platform; }
const std::string& PLATFORM_RELEASE() { return machine().release; }
const std::string& PLATFORM_VERSION() { return machine().version; }
const std::string& PLATFORM_LINUX_DISTRO() { return machine().distro; }
const std::string& PLATFORM_DEVICE_NAME() { return machine().node; }

const std::string& RUNTIME_VERSION() {
  static const std::string v = [] {
    std::ostringstream out;
#if defined(__clang__)
    out << "clang " << __clang_major__ << '.' << __clang_minor__ << '.' << __clang_patchlevel__;
#elif defined(__GNUC__)
    out << "GCC " << __GNUC__ << '.' << __GNUC_MINOR__ << '.' << __GNUC_PATCHLEVEL__;
#else
    out << "C++";
#endif
    out << " (C++" << (__cplusplus / 100 % 100) << ')';
    return out.str();
  }();
  return v;
}

const std::string& SQLITE_VERSION_TEXT() {
  static const std::string v = sqlite3_libversion();
  return v;
}

}  // namespace vornix::common
