// The program's own address, the server name, the watched test, path guards
// and small encoders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/helpers_internal.h"
#include "vornix/core/state.h"

namespace vornix::helpers {

// A missing CONFIG and a lookup that throws a std::exception both give 0, so callers cannot tell
// an unset value from a real zero. The code below counts on that: with an unreadable percentage
// check_watched answers false, and with an unreadable ALLOW_MOUNTED_FOLDERS the mount guard stays
// in force.
std::int64_t detail::setting_int(std::string_view name) {
  if (!CONFIG) return 0;
  try {
    return CONFIG->get_int(name);
  } catch (const std::exception&) {
    return 0;
  }
}

// Failures collapse to an empty string, which pms_name treats as "not set" and ipv6_prefix turns
// into its default.
std::string detail::setting_str(std::string_view name) {
  if (!CONFIG) return "";
  try {
    return CONFIG->get_str(name);
  } catch (const std::exception&) {
    return "";
  }
}

namespace {

namespace fs = std::filesystem;
using detail::setting_int;
using detail::setting_str;

// Reads a prefix such as "/56" and falls back to 64 when the text does not fit. The length test
// comes before stoi, so at most three digits reach it and it cannot overflow. "/0" and "/129" both
// give 64.
int ipv6_prefix(std::string_view cidr) {
  if (cidr.size() >= 2 && cidr.size() <= 4 && cidr.front() == '/' && all_digits(cidr.substr(1))) {
    std::string_view n = cidr.substr(1);
    int v = std::stoi(std::string(n));
    if (n.size() == 1 && v >= 1) return v;
    if (n.size() == 2) return v;
    if (n.size() == 3 && v >= 100 && v <= 128) return v;
  }
  return 64;
}

// The local IPv4 address the system would use to reach the broadcast
// address; nothing is sent.
std::string broadcast_route_address() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // Closes the descriptor on each return below, the early ones included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  int yes = 1;
  // Linux refuses to connect a socket to the broadcast address without this option. The result is
  // not checked here because a failure shows up in connect.
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &yes, sizeof yes);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(1);
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  // On a datagram socket connect just fixes the peer and makes the kernel choose a route, and with
  // it a source address.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return "";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // This must follow connect, since before it the socket has no chosen local address to report.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  char buf[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) return "";
  std::string out(buf);
  // The unspecified address is of no use in a URL, so it counts as no result and the caller goes
  // on to the host name.
  return out == "0.0.0.0" ? "" : out;
}

// Tries the routed address first, then the address of the host name, then "localhost", so the
// result is never empty.
std::string system_local_address() {
  std::string ip = broadcast_route_address();
  if (!ip.empty()) return ip;
  char name[256] = {};
  // One byte is held back because gethostname may leave a truncated name unterminated; the zeroed
  // last byte then still ends the string.
  if (gethostname(name, sizeof name - 1) == 0 && *name) {
    std::string found = get_ip(name);
    if (!found.empty()) return found;
  }
  return "localhost";
}

// Guards finder_slot. As a function-local static it is built on first use, so it also works while
// other static objects are being set up.
std::mutex& finder_mu() {
  static std::mutex mu;
  return mu;
}

// Hands out a reference to shared state, so hold finder_mu while reading or assigning through it.
std::function<std::string()>& finder_slot() {
  static std::function<std::string()> f = system_local_address;
  return f;
}

// Takes either a marker object or a bare offset. Zero means "no marker", which makes check_watched
// fall back to the percentage.
std::optional<std::int64_t> marker_offset(const Json& marker) {
  std::int64_t offset =
      marker.is_object() ? cast_to_int(json::field(marker, "start_time_offset")) : cast_to_int(marker);
  if (offset == 0) return std::nullopt;
  return offset;
}

// POSIX mount test: the folder sits on another device than its parent, or
// is its own parent. Nothing when the tests fail.
std::optional<bool> posix_ismount(const fs::path& p) {
  struct stat self {};
  // lstat looks at the link itself, not its target; with stat the symlink test below could not
  // succeed.
  if (lstat(p.c_str(), &self) != 0) return std::nullopt;
  if (S_ISLNK(self.st_mode)) return false;
  struct stat parent {};
  if (lstat((p / "..").c_str(), &parent) != 0) return std::nullopt;
  // A differing device marks a mount point. On the same device an equal inode means that ".." led
  // back to the folder itself, as it does at the root.
  return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

}  // namespace

std::string get_ipv6_network_address(std::string_view address) {
  auto ip = is_valid_ip(address);
  // An address that does not parse and a valid IPv4 address end in the same error, so the masking
  // below works on 16 address bytes.
  if (!ip || ip->version != 6) throw HelperError("not an IPv6 address: '" + std::string(address) + "'");
  int prefix = ipv6_prefix(setting_str("NOTIFY_CONCURRENT_IPV6_CIDR"));
  auto bytes = ip->bytes;
  // Clears the host bits from the prefix to bit 127, where bit 0 is the top bit of byte 0. With
  // prefix 60 the first one cleared is bit 60: byte 7, mask 0x80 >> 4 = 0x08. Bits 61 to 63
  // follow, so the low half of byte 7 becomes zero, then bytes 8 to 15.
  for (int bit = prefix; bit < 128; ++bit) bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

// An empty finder restores the default instead of being stored, so the slot always holds something
// callable and build_vornix_url can call its copy without a test.
void set_local_address_finder(std::function<std::string()> finder) {
  std::lock_guard g(finder_mu());
  finder_slot() = finder ? std::move(finder) : std::function<std::string()>(system_local_address);
}

std::string build_vornix_url(const std::optional<std::string>& hostname, const UrlSettings& settings) {
  std::string scheme = settings.enable_https ? "https" : "http";
  const std::string& bind = settings.http_host;
  bool wildcard = bind == "0.0.0.0" || bind == "::";
  std::string host;
  if (!hostname && wildcard) {
    std::function<std::string()> find;
    {
      // The finder is copied under the lock and called after its release. A slow lookup then holds
      // up nobody, and a finder that itself calls set_local_address_finder does not deadlock.
      std::lock_guard g(finder_mu());
      find = finder_slot();
    }
    host = find();
    if (host.empty()) host = "localhost";
  } else if (hostname && *hostname == "localhost" && !wildcard && !bind.empty()) {
    // A server bound to one address need not answer on the loopback name, so "localhost" is
    // swapped for the bound address.
    host = bind;
  } else {
    host = hostname ? *hostname : bind;
  }
  // An IPv6 literal needs brackets, or its colons read as the port.
  if (auto ip = is_valid_ip(host); ip && ip->version == 6) host = "[" + host + "]";
  std::string port =
      settings.http_port == 80 || settings.http_port == 443 ? "" : ":" + std::to_string(settings.http_port);
  std::string_view root = settings.http_root;
  while (!root.empty() && root.front() == '/') root.remove_prefix(1);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return scheme + "://" + host + port + (root.empty() ? "" : "/" + std::string(root));
}

std::string get_vornix_url(const std::optional<std::string>& hostname) {
  UrlSettings settings;
  settings.enable_https = setting_int("ENABLE_HTTPS") != 0;
  settings.http_host = setting_str("HTTP_HOST");
  // A positive HTTP_PORT variable wins over the setting of the same name; the setting serves while
  // the variable is zero or negative.
  const int listening = HTTP_PORT.load();
  settings.http_port = listening > 0 ? listening : static_cast<int>(setting_int("HTTP_PORT"));
  settings.http_root = setting_str("HTTP_ROOT");
  return build_vornix_url(hostname, settings);
}

std::string pms_name() {
  std::string name = setting_str("PMS_NAME_OVERRIDE");
  return name.empty() ? setting_str("PMS_NAME") : name;
}

// Keeps the first five bytes of the SHA-256 digest as ten lower-case hex digits, or returns an
// empty string when the digest fails.
std::string hash_pms_uuid() {
  std::string uuid = setting_str("PMS_UUID");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(uuid.data(), uuid.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len && out.size() < 10; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out.substr(0, 10);
}

// Joins the parts with no separator. A single null part empties the whole result, so a half-built
// address is not returned.
std::string anon_url(const std::vector<Json>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.is_null()) return "";
    out += part.is_string() ? part.get<std::string>() : json::to_text(part);
  }
  return out;
}

std::string base64str(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the terminating zero that
  // EVP_EncodeBlock writes. Four bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  // The returned length leaves out the terminating zero, so this resize also cuts it off.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

std::string convert_date_format(std::string_view format, bool duration) {
  std::string out(format);
  // Makes one pass from left to right and does not look again at text that a removal has joined:
  // taking "Mo" out of "MMoo" leaves "Mo".
  auto remove_all = [&out](std::string_view token) {
    std::string result;
    result.reserve(out.size());
    std::size_t i = 0;
    while (i < out.size()) {
      if (out.compare(i, token.size(), token) == 0) {
        i += token.size();
      } else {
        result += out[i++];
      }
    }
    out = std::move(result);
  };
  // Ordinal tokens go, while the blanks and punctuation around them stay: "MMM do, YYYY" becomes
  // "MMM , YYYY".
  remove_all("Mo");
  remove_all("DDDo");
  remove_all("do");
  if (duration) {
    remove_all("A");
    remove_all("a");
  }
  return out;
}

// The digits are copied as written, so "Season 03" becomes "S03". A title of another shape, such
// as "Specials", comes back unchanged.
std::string short_season(std::string_view title) {
  constexpr std::string_view kPrefix = "Season ";
  if (title.starts_with(kPrefix) && all_digits(title.substr(kPrefix.size())))
    return "S" + std::string(title.substr(kPrefix.size()));
  return std::string(title);
}

// When several entries carry the same flag the last one wins, and one entry may fill both places.
// A flag that is not found leaves null in its place.
std::pair<Json, Json> get_first_final_marker(const Json& markers) {
  Json first, final;
  if (!markers.is_array()) return {first, final};
  for (const auto& m : markers) {
    if (bool_true(json::field(m, "first"))) first = m;
    if (bool_true(json::field(m, "final"))) final = m;
  }
  return {first, final};
}

// Chooses the percentage by media type, then lets the WATCHED_MARKER setting decide whether a
// marker replaces or joins that threshold.
bool check_watched(std::string_view media_type, const Json& view_offset, const Json& duration, const Json& first_marker,
                   const Json& final_marker) {
  std::int64_t percent = 0;
  if (media_type == "movie")
    percent = setting_int("MOVIE_WATCHED_PERCENT");
  else if (media_type == "episode" || media_type == "clip")
    percent = setting_int("TV_WATCHED_PERCENT");
  else if (media_type == "track")
    percent = setting_int("MUSIC_WATCHED_PERCENT");
  // 128 bits keep the multiplications by 100 and by the percentage from overflowing. At 85 percent
  // of 1000000 the threshold is 85000000, and an offset of 850000 times 100 just reaches it.
  __int128 offset = cast_to_int(view_offset);
  // Compared as offset >= percent / 100 x duration, in exact integers so that
  // an offset at exactly the threshold counts.
  __int128 threshold_x100 = static_cast<__int128>(percent) * cast_to_int(duration);
  // An unlisted media type, a zero percentage or a zero duration ends here. Without this test an
  // offset of 0 would pass a threshold of 0 and count as watched.
  if (threshold_x100 <= 0) return false;
  bool past_threshold = offset * 100 >= threshold_x100;
  auto first = marker_offset(first_marker), final = marker_offset(final_marker);
  // Mode 1 goes by the final marker alone, mode 2 by the first marker alone, and mode 3 by the
  // first marker or the percentage, whichever is reached first. When the marker a mode needs is
  // absent, the break leads to the plain percentage.
  switch (setting_int("WATCHED_MARKER")) {
    case 1:
      if (final) return offset >= *final;
      break;
    case 2:
      if (first) return offset >= *first;
      break;
    case 3:
      if (first) return past_threshold || offset >= *first;
      break;
    default:
      break;
  }
  return past_threshold;
}

// A folder counts as inside itself. Both paths are made absolute and canonical first, so ".." and
// symlinks in the existing part are resolved before the comparison. Empty or unresolvable paths
// give false.
bool is_subdir(const std::string& child, const std::string& parent) {
  if (child.empty() || parent.empty()) return false;
  std::error_code ec;
  fs::path c = fs::weakly_canonical(fs::absolute(child, ec), ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(fs::absolute(parent, ec), ec);
  if (ec) return false;
  // Compare whole components, so that /data2 is not inside /data.
  auto ci = c.begin(), pi = p.begin();
  for (; pi != p.end(); ++pi, ++ci) {
    // A closing slash shows up as a last empty component, which a child path would not match.
    if (pi->empty() && std::next(pi) == p.end()) break;  // trailing separator
    if (ci == c.end() || *ci != *pi) return false;
  }
  return true;
}

// Climbs from the path to the root and answers true at the first mount point on the way. Paths
// under DATA_DIR are exempt.
bool is_mount(const std::string& path) {
  if (path.empty()) return false;
  if (!DATA_DIR.empty() && is_subdir(path, DATA_DIR)) return false;
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) p = fs::path(path);
  while (true) {
    std::optional<bool> mount = posix_ismount(p);
    // A guard must fail closed: a path we cannot test counts as mounted.
    if (!mount) return true;
    // The root passes the mount test by definition, so without this exception each absolute path
    // would count as mounted.
    if (*mount && p != p.root_path()) return true;
    fs::path up = p.parent_path();
    // The parent of the root is the root itself, and a single relative name has an empty parent;
    // either one ends the climb.
    if (up.empty() || up == p) return false;
    p = up;
  }
}

// A non-zero setting allows the path without touching the file system.
bool allow_mount(const std::string& path) { return setting_int("ALLOW_MOUNTED_FOLDERS") != 0 || !is_mount(path); }

}  // namespace vornix::helpers
