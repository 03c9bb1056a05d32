// Fakes of the media server, the Plex account service and the online
// metadata provider, each an HttpFake on its own ephemeral loopback port
// answering from the fixture files under tests/fixtures/{pms,account,metadata}.
// Several may run at once; each may serve TLS with a self-signed identity.
//
// The fixture library: sections 1 Movies (movies 100, 101; collection 500;
// clip 700), 2 TV Shows (show 200, seasons 201 and empty 204, episodes 202,
// 203), 3 Music (artist 300 with two albums titled alike, 301 and 302), 4
// Photos (album 400 with photo 401), 5 Big Music (artist 3000 with 120
// generated albums 3001-3120, one track each); playlist 600; the live
// programme 800 with its guide record on the second of two DVRs. Section 1
// lists collection 500 and the video playlist 620 of its items; the server
// root "/" names the server.
// Recently added: the home hubs of movies (1100-1105), shows (2100-2104),
// albums (3100-3103) and home videos (4100-4102), with interleaved times;
// what a recently-added newsletter reads behind them: show 2100 (new
// episodes in seasons 1, 2 and 10 beside an old and a future one), show 2101
// (only an old episode), and artist 3199 with the four albums (3103 old);
// section 2's list (203, 204, 202) and section 4's empty one. Related hubs
// of 100; search hubs per query text ("pms.hubs_search.<query>.xml", an
// empty answer for any other query); labels of sections 1 and 2 (none).
//
// Image and theme lists per item ("pms.metadata_posters.<key>.xml", arts,
// clearLogos, squareArts, themes; empty without a file): movie 100 has an
// uploaded poster selected, a provider's art and a theme; every thumb, art,
// logo, square art and theme path of an item answers an image or 2 kB of
// theme.
//
// Tokens: the media server and the account service take `kOwnerToken`; the
// media server also takes `kFriendToken` (a friend's server token), and
// answers "/playlists" per token. "/identity" is open, as on a real server.
//
// Thread safety: as HttpFake.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/http_fake.h"

namespace vornix::test {

inline constexpr const char* kOwnerToken = "owner-token";
inline constexpr const char* kFriendToken = "friend-one-server-token";
// A friend's account token, as the PIN sign-in hands it out.
inline constexpr const char* kFriendAccountToken = "friend-one-account-token";
inline constexpr const char* kMachineIdentifier = "fake-pms-machine-id";

// The folder that holds the fixture folders (tests/fixtures).
std::string fixture_dir();
// The content of a fixture file by name ("pms.identity.default.xml"), read
// from the folder its first word names; throws std::runtime_error when missing.
std::string fixture(const std::string& name);

// Answers the "MediaContainer" of `container_xml` one page at a time, by the
// "X-Plex-Container-Start" and "X-Plex-Container-Size" of the query or the
// headers (all children without them): the page's children, with "size" the
// page's count, "totalSize" the count of all and "offset" the start.
FakeHandler paged(const std::string& container_xml);

// An answer of `body` as XML (status 200).
FakeResponse xml_response(std::string body);

class WebsocketFront;

class FakeMediaServer : public HttpFake {
 public:
  // Plain HTTP, or TLS with `tls`. The notification websocket
  // "/:/websockets/notifications" shares the port (see `notifications`).
  FakeMediaServer();
  explicit FakeMediaServer(const TlsIdentity& tls);
  ~FakeMediaServer();

  // What "/status/sessions" answers from now on: the sessions of the fixture
  // cases (the <case> of "pms.status_sessions.<case>.xml": "episode_transcode",
  // "movie_direct", "track", "library_track", "live", "photo") in one
  // container; no case answers the idle server. Throws for an unknown case.
  void set_sessions(const std::vector<std::string>& cases);

  // The websocket script of this server.
  WebsocketFront& notifications();
  // "ws://127.0.0.1:<port>/:/websockets/notifications" (or wss).
  std::string websocket_url() const;

 private:
  void load();
  std::unique_ptr<WebsocketFront> front_;
};

// Besides the account's XML documents, the PIN sign-in of the login page:
// POST "/api/v2/pins" makes a PIN ({"id", "code"}), GET "/api/v2/pins/<id>"
// answers it with "authToken" once approved; both answer CORS preflights and
// carry "Access-Control-Allow-Origin". "/auth" stands in for the sign-in
// page (it reads the code from "#?code=..." and offers to approve it as the
// owner or as a friend, which POST "/auth/approve" does: the owner's PIN gets
// `kOwnerToken`, the friend's `kFriendAccountToken`). These routes are open.
class FakeAccountService : public HttpFake {
 public:
  FakeAccountService();
  explicit FakeAccountService(const TlsIdentity& tls);

  // From now on the owner's "/api/resources" lists the fixture's own server
  // (kMachineIdentifier) with one local connection, http://127.0.0.1:<port>,
  // in place of the fixture's two at port 32400.
  void list_server_at(int port);

 private:
  struct Resources {
    std::mutex mu;
    std::string owner;        // what the owner's token reads
    std::string friend_view;  // what the friend's account token reads
  };
  void load();
  void pin_sign_in();
  std::shared_ptr<Resources> resources_;
};

class FakeMetadataProvider : public HttpFake {
 public:
  FakeMetadataProvider();
  explicit FakeMetadataProvider(const TlsIdentity& tls);

 private:
  void load();
};

}  // namespace vornix::test
