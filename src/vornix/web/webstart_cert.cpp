// The self-signed certificate of the web server and the TLS settings that
// do not need the HTTP framework.
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "certgen.h"
#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/web/webstart.h"

namespace vornix::webstart {

namespace {

// Writes `text` to `path`, replacing the file, created with `mode`. The old
// entry is unlinked (a link itself, never its target) and the new file made
// only if nothing took the name meanwhile, so a link planted in the folder
// cannot send the key elsewhere. Throws std::runtime_error with the
// system's message.
void write_text_file(const std::string& path, const std::string& text, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), path));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), path));
  // The umask may have narrowed the mode; a key must not be wider either way.
  ::fchmod(fd, mode);
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw std::runtime_error(fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw std::runtime_error(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), path));
}

}  // namespace

int min_tls_version(std::string_view name) {
  std::string key(name);
  for (auto& c : key)
    if (c == '.') c = '_';
  if (key == "TLSv1") return TLS1_VERSION;
  if (key == "TLSv1_1") return TLS1_1_VERSION;
  if (key == "TLSv1_2") return TLS1_2_VERSION;
  if (key == "TLSv1_3") return TLS1_3_VERSION;
  return TLS1_2_VERSION;
}

bool create_https_certificates(const std::string& ssl_cert, const std::string& ssl_key) {
  std::vector<std::string> names;
  if (CONFIG) {
    for (const auto& d : helpers::split_strip(Json(CONFIG->get_str("HTTPS_DOMAIN")))) names.push_back("DNS:" + d);
    for (const auto& ip : helpers::split_strip(Json(CONFIG->get_str("HTTPS_IP")))) names.push_back("IP:" + ip);
  } else {
    names = {"DNS:localhost", "IP:127.0.0.1"};
  }
  const std::string alt_names = fmt::format("{}", fmt::join(names, ","));
  const std::string product(common::PRODUCT);

  logger::debug("Generating self-signed SSL certificate.");
  auto key = certgen::createKeyPair(certgen::TYPE_RSA, 2048);
  if (!key) {
    logger::error("Error creating SSL key and certificate: the key could not be generated");
    return false;
  }
  auto cert = certgen::createSelfSignedCertificate(product, key.get(), clock::timestamp(), 0, 60L * 60 * 24 * 365 * 10,
                                                   alt_names);
  if (!cert) {
    logger::error("Error creating SSL key and certificate: the certificate could not be signed ({})", alt_names);
    return false;
  }
  try {
    write_text_file(ssl_cert, certgen::certificate_pem(cert.get()), 0644);
    write_text_file(ssl_key, certgen::private_key_pem(key.get()), 0600);
  } catch (const std::exception& e) {
    logger::error("Error creating SSL key and certificate: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace vornix::webstart
