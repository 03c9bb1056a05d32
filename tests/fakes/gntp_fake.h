// A recording GNTP 1.0 server (Growl) on an ephemeral loopback port: it
// reads REGISTER and NOTIFY messages with their notification blocks and
// binary resources, checks the key hash against its password when it has
// one, and answers -OK or -ERROR.
//
// Thread safety: reading the records may happen from any thread while the
// fake answers. One connection is served at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vornix::test {

struct GntpMessage {
  std::string first_line;                                         // "GNTP/1.0 NOTIFY NONE ..."
  std::string type;                                               // "REGISTER", "NOTIFY"
  std::map<std::string, std::string> headers;                     // of the first block
  std::vector<std::map<std::string, std::string>> notifications;  // REGISTER's blocks
  std::map<std::string, std::string> resources;                   // identifier to bytes
  bool key_ok = false;  // the key hash matched the password (or none was needed)
};

class GntpFake {
 public:
  // With a password, messages without the matching key hash are refused
  // with error 400.
  explicit GntpFake(std::string password = "");
  ~GntpFake();
  GntpFake(const GntpFake&) = delete;
  GntpFake& operator=(const GntpFake&) = delete;

  int port() const;
  std::vector<GntpMessage> messages() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vornix::test
