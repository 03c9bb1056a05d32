#include "fakes/plex_fakes.h"

#include <pugixml.hpp>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "fakes/websocket_front.h"

namespace vornix::test {

namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("fixture missing: " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every fixture file of one service folder, by file name.
std::shared_ptr<const Files> load_folder(const std::string& service) {
  auto files = std::make_shared<Files>();
  for (const auto& entry : fs::directory_iterator(fs::path(fixture_dir()) / service))
    if (entry.is_regular_file()) (*files)[entry.path().filename().string()] = read_whole(entry.path());
  return files;
}

const std::string* find(const Files& files, const std::string& name) {
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

FakeResponse not_found() { return {404, "<html><body>Not Found</body></html>", "text/html", {}, {}}; }

// The `index`th piece of the decoded path split at "/" ("" when missing).
std::string segment(const RecordedRequest& request, std::size_t index) {
  std::vector<std::string> pieces;
  std::string_view rest = request.path;
  while (true) {
    auto slash = rest.find('/');
    pieces.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return index < pieces.size() ? pieces[index] : std::string();
}

std::optional<std::size_t> whole_number(const std::string& text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The file `prefix` + the path piece at `index` + ".xml", paged; 404 when
// there is none.
FakeHandler by_key(std::shared_ptr<const Files> files, std::string prefix, std::size_t index) {
  return [files, prefix, index](const RecordedRequest& request) {
    const auto* body = find(*files, prefix + segment(request, index) + ".xml");
    return body ? paged(*body)(request) : not_found();
  };
}

std::string container(const std::string& attributes, const std::string& items, std::size_t count) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MediaContainer size=\"" + std::to_string(count) + "\" " +
         attributes + ">\n" + items + "</MediaContainer>\n";
}

// Section 5: artist 3000 with 120 generated albums, one track each.
constexpr int kBigArtist = 3000;
constexpr int kBigAlbums = 120;
const std::string kBigSection = "librarySectionID=\"5\" librarySectionTitle=\"Big Music\"";

std::string big_artist() {
  return "  <Directory ratingKey=\"3000\" key=\"/library/metadata/3000/children\" type=\"artist\" title=\"Prolific "
         "Band\" titleSort=\"Prolific Band\" index=\"1\" thumb=\"/library/metadata/3000/thumb/1700010000\" "
         "addedAt=\"1700010000\" updatedAt=\"1700010000\"/>\n";
}

std::string big_album(int key) {
  const auto k = std::to_string(key);
  return "  <Directory ratingKey=\"" + k + "\" key=\"/library/metadata/" + k +
         "/children\" parentRatingKey=\"3000\" type=\"album\" title=\"Album " + std::to_string(key - kBigArtist) +
         "\" parentTitle=\"Prolific Band\" index=\"1\" year=\"" + std::to_string(1900 + key - kBigArtist) +
         "\" thumb=\"/library/metadata/" + k + "/thumb/1700010000\" leafCount=\"1\" addedAt=\"" +
         std::to_string(1700010000 + key) + "\"/>\n";
}

std::string big_albums() {
  std::string items;
  for (int key = kBigArtist + 1; key <= kBigArtist + kBigAlbums; ++key) items += big_album(key);
  return container(kBigSection + " title1=\"Big Music\" title2=\"Prolific Band\" viewGroup=\"album\"", items,
                   kBigAlbums);
}

std::string big_track(int album) {
  const auto a = std::to_string(album), t = std::to_string(album + 10000);
  return "  <Track ratingKey=\"" + t + "\" key=\"/library/metadata/" + t + "\" parentRatingKey=\"" + a +
         "\" grandparentRatingKey=\"3000\" type=\"track\" title=\"Only Song\" grandparentTitle=\"Prolific Band\" "
         "parentTitle=\"Album " +
         std::to_string(album - kBigArtist) + "\" index=\"1\" parentIndex=\"1\" duration=\"180000\"/>\n";
}

bool is_big_album(const std::string& key) {
  auto n = whole_number(key);
  return n && *n > static_cast<std::size_t>(kBigArtist) && *n <= static_cast<std::size_t>(kBigArtist + kBigAlbums);
}

// Which listing "/library/sections/<id>/all" answers, by section, "type"
// and "artist.id"; an empty type stands for none given.
struct SectionListing {
  const char* section;
  const char* type;
  const char* artist;
  const char* file;
};
constexpr SectionListing kSectionListings[] = {
    {"1", "", "", "pms.section_all.1.xml"},
    {"1", "1", "", "pms.section_all.1.xml"},
    {"2", "", "", "pms.section_all.2.xml"},
    {"2", "2", "", "pms.section_all.2.xml"},
    {"2", "3", "", "pms.section_all.2_seasons.xml"},
    {"2", "4", "", "pms.section_all.2_episodes.xml"},
    {"3", "", "", "pms.section_all.3.xml"},
    {"3", "8", "", "pms.section_all.3.xml"},
    {"3", "9", "", "pms.section_all.3_albums.xml"},
    {"3", "9", "300", "pms.metadata_children.300.xml"},
    {"3", "9", "3199", "pms.section_all.3_albums_3199.xml"},
    {"3", "10", "", "pms.section_all.3_tracks.xml"},
    {"4", "", "", "pms.section_all.4.xml"},
    {"4", "14", "", "pms.section_all.4.xml"},
    {"4", "13", "", "pms.section_all.4_pictures.xml"},
    {"4", "12", "", "pms.section_all.4_clips.xml"},
    {"9", "", "", "pms.section_all.9.xml"},
};

FakeResponse section_listing(const Files& files, const RecordedRequest& request) {
  const auto section = segment(request, 3);
  const auto type = request.param("type");
  const auto artist = request.param("artist.id");
  if (section == "5") {
    if (type == "9" && (artist.empty() || artist == std::to_string(kBigArtist))) return paged(big_albums())(request);
    if ((type.empty() || type == "8") && artist.empty())
      return paged(container(kBigSection + " title1=\"Big Music\" viewGroup=\"artist\"", big_artist(), 1))(request);
    return paged(container(kBigSection, "", 0))(request);
  }
  for (const auto& listing : kSectionListings)
    if (section == listing.section && type == listing.type && artist == listing.artist)
      return paged(*find(files, listing.file))(request);
  return not_found();
}

FakeResponse metadata_item(const Files& files, const RecordedRequest& request) {
  const auto key = segment(request, 3);
  if (const auto* body = find(files, "pms.metadata." + key + ".xml")) return xml_response(*body);
  if (key == std::to_string(kBigArtist)) return xml_response(container(kBigSection, big_artist(), 1));
  if (is_big_album(key)) return xml_response(container(kBigSection, big_album(std::stoi(key)), 1));
  return not_found();
}

FakeResponse metadata_children(const Files& files, const RecordedRequest& request) {
  const auto key = segment(request, 3);
  if (const auto* body = find(files, "pms.metadata_children." + key + ".xml")) return paged(*body)(request);
  if (key == std::to_string(kBigArtist)) return paged(big_albums())(request);
  if (is_big_album(key))
    return paged(container(kBigSection + " viewGroup=\"track\"", big_track(std::stoi(key)), 1))(request);
  return not_found();
}

// A 1x1 transparent PNG: what the photo transcoder answers for any source.
const std::string& tiny_png() {
  static const std::string png = [] {
    const unsigned char bytes[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                   0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                   0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                                   0x9C, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00, 0x01, 0x7A, 0x5E, 0xAB, 0x3F,
                                   0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof(bytes));
  }();
  return png;
}

}  // namespace

std::string fixture_dir() { return KESTRUNE_FIXTURES; }

std::string fixture(const std::string& name) {
  return read_whole(fs::path(fixture_dir()) / name.substr(0, name.find('.')) / name);
}

FakeResponse xml_response(std::string body) { return {200, std::move(body), "text/xml;charset=utf-8", {}, {}}; }

FakeHandler paged(const std::string& container_xml) {
  auto doc = std::make_shared<pugi::xml_document>();
  if (!doc->load_string(container_xml.c_str()) || !doc->child("MediaContainer"))
    throw std::runtime_error("paged: no MediaContainer in the fixture");
  return [doc](const RecordedRequest& request) {
    const auto source = doc->child("MediaContainer");
    std::vector<pugi::xml_node> items;
    for (auto child : source.children())
      if (child.type() == pugi::node_element) items.push_back(child);
    const auto number = [&](const char* name) {
      auto text = request.param(name);
      return whole_number(text.empty() ? request.header(name) : text);
    };
    const std::size_t start = std::min(number("X-Plex-Container-Start").value_or(0), items.size());
    const std::size_t end = std::min(items.size(), start + number("X-Plex-Container-Size").value_or(items.size()));

    pugi::xml_document out;
    auto declaration = out.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    auto page = out.append_child("MediaContainer");
    page.append_attribute("size") = static_cast<unsigned long long>(end - start);
    for (auto attribute : source.attributes()) {
      const std::string name = attribute.name();
      if (name != "size" && name != "totalSize" && name != "offset") page.append_copy(attribute);
    }
    page.append_attribute("totalSize") = static_cast<unsigned long long>(items.size());
    page.append_attribute("offset") = static_cast<unsigned long long>(start);
    for (std::size_t i = start; i < end; ++i) page.append_copy(items[i]);
    std::ostringstream text;
    out.save(text, "  ");
    return xml_response(text.str());
  };
}

FakeMediaServer::FakeMediaServer() {
  front_ = std::make_unique<WebsocketFront>(*this, "/:/websockets/notifications");
  advertise(front_->port(), false);
  load();
}

FakeMediaServer::FakeMediaServer(const TlsIdentity& tls) {
  front_ = std::make_unique<WebsocketFront>(*this, "/:/websockets/notifications", &tls);
  advertise(front_->port(), true);
  load();
}

FakeMediaServer::~FakeMediaServer() = default;

void FakeMediaServer::load() {
  auto files = load_folder("pms");
  require_token({kOwnerToken, kFriendToken});
  const auto file = [&](const std::string& path, const std::string& name, RouteOptions options = {}) {
    on("GET", path, xml_response(*find(*files, name)), std::move(options));
  };
  file("/identity", "pms.identity.default.xml", {.query = {}, .open = true});
  file("/", "pms.root.default.xml");
  file("/servers", "pms.servers.default.xml");
  file("/:/prefs", "pms.prefs.default.xml");
  file("/myplex/account", "pms.myplex_account.mapped.xml");
  file("/library/sections", "pms.library_sections.default.xml");
  file("/livetv/dvrs", "pms.livetv_dvrs.default.xml");
  file("/tv.epg/metadata/plex%3A%2F%2Fepisode%2F1", "pms.epg_metadata.episode_1.xml");

  on("GET", "/library/metadata/{}", [files](const RecordedRequest& r) { return metadata_item(*files, r); },
     {.query = {{"includeMarkers", "1"}}});
  on("GET", "/library/metadata/{}/children",
     [files](const RecordedRequest& r) { return metadata_children(*files, r); });
  on("GET", "/library/metadata/{}/grandchildren", by_key(files, "pms.metadata_grandchildren.", 3));
  on("GET", "/library/collections/{}/children", by_key(files, "pms.collection_children.", 3));
  on("GET", "/playlists/{}/items", by_key(files, "pms.playlist_items.", 2));
  on("GET", "/library/sections/{}/all", [files](const RecordedRequest& r) { return section_listing(*files, r); });
  const auto account_playlists = [files](const RecordedRequest& r) {
    return xml_response(
        *find(*files, r.token() == kFriendToken ? "pms.playlists.friend.xml" : "pms.playlists.owner.xml"));
  };
  on("GET", "/playlists", account_playlists);
  // The playlists of one section's items; without a section, as above.
  on("GET", "/playlists",
     [files, account_playlists](const RecordedRequest& r) {
       const auto section = r.param("sectionID");
       if (section.empty()) return account_playlists(r);
       const auto* body = find(*files, "pms.section_playlists." + section + ".xml");
       return xml_response(body ? *body : container("", "", 0));
     },
     {.query = {{"type", "15"}}});
  // One playlist's own entry, from the account listings.
  on("GET", "/playlists/{}", [files](const RecordedRequest& r) {
    const std::string key = segment(r, 2);
    for (const char* name : {"pms.playlists.owner.xml", "pms.playlists.friend.xml"}) {
      pugi::xml_document doc;
      if (!doc.load_string(find(*files, name)->c_str())) continue;
      for (auto playlist : doc.child("MediaContainer").children("Playlist"))
        if (key == playlist.attribute("ratingKey").value()) {
          std::ostringstream out;
          playlist.print(out, "  ", pugi::format_default, pugi::encoding_utf8, 1);
          return xml_response(container("", out.str(), 1));
        }
    }
    return not_found();
  });
  on("GET", "/library/sections/{}/collections", by_key(files, "pms.section_collections.", 3));
  // Library listings: recently added by hub type and by section, related
  // hubs, search hubs by query text, section labels.
  for (const auto& [type, personal, name] :
       {std::tuple{"1", false, "movie"}, {"2", false, "show"}, {"8", false, "artist"}, {"1", true, "other_video"}}) {
    Fields query{{"type", type}};
    if (personal) query.emplace_back("personal", "1");
    on("GET", "/hubs/home/recentlyAdded", paged(*find(*files, std::string("pms.hubs_recently_added.") + name + ".xml")),
       {.query = query});
  }
  on("GET", "/library/sections/{}/recentlyAdded", by_key(files, "pms.section_recently_added.", 3));
  on("GET", "/library/sections/{}/label", by_key(files, "pms.library_labels.", 3));
  on("GET", "/hubs/metadata/{}/related", [files](const RecordedRequest& r) {
    const auto* body = find(*files, "pms.related." + segment(r, 3) + ".xml");
    return body ? xml_response(*body) : not_found();
  });
  on("GET", "/hubs/search", [files](const RecordedRequest& r) {
    const auto* body = find(*files, "pms.hubs_search." + r.param("query") + ".xml");
    return xml_response(body ? *body : container("", "", 0));
  });
  // An item's image and theme lists ("pms.metadata_posters.<key>.xml", ...;
  // an empty list for an item without a file) and the images and themes
  // themselves.
  for (const std::string list : {"posters", "arts", "clearLogos", "squareArts", "themes"})
    on("GET", "/library/metadata/{}/" + list, [files, list](const RecordedRequest& r) {
      const auto* body = find(*files, "pms.metadata_" + list + "." + segment(r, 3) + ".xml");
      return xml_response(body ? *body : container("", "", 0));
    });
  for (const std::string kind : {"thumb", "art", "clearLogo", "squareArt"})
    on("GET", "/library/metadata/{}/" + kind + "/{}", FakeResponse{200, tiny_png(), "image/png", {}, {}});
  on("GET", "/library/metadata/{}/theme/{}", FakeResponse{200, std::string(2048, 'm'), "audio/mpeg", {}, {}});
  on("GET", "/status/sessions/terminate", FakeResponse{200, "", "text/plain", {}, {}});
  on("GET", "/photo/:/transcode", FakeResponse{200, tiny_png(), "image/png", {}, {}});
  set_sessions({});
}

void FakeMediaServer::set_sessions(const std::vector<std::string>& cases) {
  if (cases.empty()) {
    on("GET", "/status/sessions", xml_response(fixture("pms.status_sessions.idle.xml")));
    return;
  }
  std::string items;
  for (const auto& name : cases) {
    pugi::xml_document doc;
    const auto text = fixture("pms.status_sessions." + name + ".xml");
    if (!doc.load_string(text.c_str())) throw std::runtime_error("unreadable session fixture " + name);
    std::ostringstream out;
    for (auto child : doc.child("MediaContainer").children())
      if (child.type() == pugi::node_element) child.print(out, "  ", pugi::format_default, pugi::encoding_utf8, 1);
    items += out.str();
  }
  on("GET", "/status/sessions", xml_response(container("", items, cases.size())));
}

WebsocketFront& FakeMediaServer::notifications() { return *front_; }

std::string FakeMediaServer::websocket_url() const {
  return std::string(front_->tls() ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(front_->port()) +
         "/:/websockets/notifications";
}

FakeAccountService::FakeAccountService() { load(); }
FakeAccountService::FakeAccountService(const TlsIdentity& tls) : HttpFake(tls) { load(); }

void FakeAccountService::load() {
  auto files = load_folder("account");
  // The friend's account token (from the PIN sign-in) reads only its own
  // account and its resources.
  require_token({kOwnerToken, kFriendAccountToken});
  const auto file = [&](const std::string& path, const std::string& name) {
    on("GET", path, xml_response(*find(*files, name)));
  };
  const auto per_token = [&](const std::string& path, const std::string& owner, std::string friend_xml) {
    on("GET", path, [files, owner, friend_xml](const RecordedRequest& r) {
      if (r.token() == kFriendAccountToken) return xml_response(friend_xml);
      return xml_response(*find(*files, owner));
    });
  };
  resources_ = std::make_shared<Resources>();
  resources_->owner = *find(*files, "account.resources.default.xml");
  on("GET", "/api/resources", [resources = resources_](const RecordedRequest& r) {
    const std::lock_guard lock(resources->mu);
    return xml_response(r.token() == kFriendAccountToken ? resources->friend_view : resources->owner);
  });
  resources_->friend_view =
      std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<MediaContainer size="1">
  <Device name="Fake Server" product="Plex Media Server" productVersion="1.40.0.7998-c29d4c0c8" platform="Linux" platformVersion="6.1.0" device="PC" clientIdentifier=")") +
      kMachineIdentifier +
      R"(" createdAt="1600000000" lastSeenAt="1700009000" provides="server" owned="0" accessToken=")" + kFriendToken +
      R"(" publicAddress="127.0.0.1" httpsRequired="0" synced="0" relay="0" presence="1"/>
</MediaContainer>
)";
  per_token("/users/account", "account.users_account.owner.xml",
            std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<user id="2" uuid="friend-one-uuid" email="friend.one@example.com" joinedAt="1500000000" username="friend_one" title="friend_one" thumb="https://plex.tv/users/friend-one/avatar" hasPassword="true" authToken=")") +
                kFriendAccountToken + R"(" authenticationToken=")" + kFriendAccountToken +
                R"(" restricted="0" home="0" guest="0">
  <subscription active="0" status="Inactive"/>
</user>
)");
  file("/api/users", "account.api_users.default.xml");
  // Only this media server's shares and sync lists are known.
  const auto of_this_server = [files](const char* name) {
    return [files, name](const RecordedRequest& r) {
      return segment(r, r.path.starts_with("/api/") ? 3 : 2) == kMachineIdentifier ? xml_response(*find(*files, name))
                                                                                   : not_found();
    };
  };
  on("GET", "/api/servers/{}/shared_servers", of_this_server("account.shared_servers.default.xml"));
  on("GET", "/servers/{}/sync_lists", of_this_server("account.sync_lists.default.xml"));
  on("GET", "/api/downloads/5.json",
     FakeResponse{200, *find(*files, "account.downloads.default.json"), "application/json", {}, {}});
  pin_sign_in();
}

void FakeAccountService::list_server_at(int port) {
  pugi::xml_document doc;
  {
    const std::lock_guard lock(resources_->mu);
    if (!doc.load_string(resources_->owner.c_str())) throw std::runtime_error("unreadable resources fixture");
  }
  for (auto device : doc.child("MediaContainer").children("Device")) {
    if (std::string(device.attribute("clientIdentifier").value()) != kMachineIdentifier) continue;
    while (auto connection = device.child("Connection")) device.remove_child(connection);
    auto connection = device.append_child("Connection");
    const std::string text = std::to_string(port);
    connection.append_attribute("protocol") = "http";
    connection.append_attribute("address") = "127.0.0.1";
    connection.append_attribute("port") = text.c_str();
    connection.append_attribute("uri") = ("http://127.0.0.1:" + text).c_str();
    connection.append_attribute("local") = "1";
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  const std::lock_guard lock(resources_->mu);
  resources_->owner = out.str();
}

namespace {

struct Pin {
  std::string code;
  std::string token;  // empty until approved
};

struct Pins {
  std::mutex mu;
  std::map<std::string, Pin> by_id;
  int next = 4711;
};

// The fields of a form body; the sign-in page's values need no decoding.
Fields form_fields(std::string_view body) {
  Fields out;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(std::string(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

// The browser's cross-origin headers for the login page's requests.
Fields cors(const RecordedRequest& r) {
  const std::string origin = r.header("Origin");
  Fields out = {{"Access-Control-Allow-Origin", origin.empty() ? "*" : origin},
                {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
                {"Vary", "Origin"}};
  if (r.has_header("Access-Control-Request-Headers"))
    out.emplace_back("Access-Control-Allow-Headers", r.header("Access-Control-Request-Headers"));
  return out;
}

FakeResponse pin_json(const std::string& id, const Pin& pin, const RecordedRequest& r, int status = 200) {
  std::string body = "{\"id\": " + id + ", \"code\": \"" + pin.code +
                     "\", \"authToken\": " + (pin.token.empty() ? std::string("null") : "\"" + pin.token + "\"") + "}";
  return {status, body, "application/json", cors(r), {}};
}

// The stand-in sign-in page: the code comes after "#?" as on the real one.
constexpr const char* kSignInPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Plex sign-in (fake)</title></head>
<body><h1>Plex sign-in (fake)</h1>
<form method="post" action="approve"><input type="hidden" name="code" id="code">
<button name="who" value="owner" id="approve-owner">Approve as the owner</button>
<button name="who" value="friend" id="approve-friend">Approve as a friend</button></form>
<script>
document.getElementById('code').value = new URLSearchParams(location.hash.replace(/^#\??/, '')).get('code') || '';
</script></body></html>)";

}  // namespace

void FakeAccountService::pin_sign_in() {
  auto pins = std::make_shared<Pins>();
  const RouteOptions open{.query = {}, .open = true};
  const auto preflight = [](const RecordedRequest& r) { return FakeResponse{204, "", "text/plain", cors(r), {}}; };
  on("OPTIONS", "/api/v2/pins", preflight, open);
  on("OPTIONS", "/api/v2/pins/{}", preflight, open);
  on(
      "POST", "/api/v2/pins",
      [pins](const RecordedRequest& r) {
        std::lock_guard g(pins->mu);
        const std::string id = std::to_string(pins->next++);
        Pin& pin = pins->by_id[id];
        pin.code = "PIN" + id;
        return pin_json(id, pin, r, 201);
      },
      open);
  on(
      "GET", "/api/v2/pins/{}",
      [pins](const RecordedRequest& r) {
        std::lock_guard g(pins->mu);
        const std::string id = segment(r, 4);
        const auto it = pins->by_id.find(id);
        if (it == pins->by_id.end()) return FakeResponse{404, "{}", "application/json", cors(r), {}};
        return pin_json(id, it->second, r);
      },
      open);
  on("GET", "/auth", FakeResponse{200, kSignInPage, "text/html;charset=utf-8", {}, {}}, open);
  on("GET", "/favicon.ico", FakeResponse{204, "", "image/x-icon", {}, {}}, open);
  on(
      "POST", "/approve",
      [pins](const RecordedRequest& r) {
        std::string code, who;
        for (const auto& [k, v] : form_fields(r.body)) {
          if (k == "code") code = v;
          if (k == "who") who = v;
        }
        std::lock_guard g(pins->mu);
        for (auto& [id, pin] : pins->by_id)
          if (pin.code == code && (who == "owner" || who == "friend")) {
            pin.token = who == "owner" ? kOwnerToken : kFriendAccountToken;
            return FakeResponse{
                200,
                "<!doctype html><html lang=\"en\"><head><title>Approved</title></head><body>Approved.</body></html>",
                "text/html;charset=utf-8",
                {},
                {}};
          }
        return FakeResponse{400, "unknown code", "text/plain", {}, {}};
      },
      open);
}

FakeMetadataProvider::FakeMetadataProvider() { load(); }
FakeMetadataProvider::FakeMetadataProvider(const TlsIdentity& tls) : HttpFake(tls) { load(); }

void FakeMetadataProvider::load() {
  auto files = load_folder("metadata");
  require_token({kOwnerToken});
  // Files are named by the guid's kind and id ("metadata.metadata.episode_1.xml");
  // the provider is asked by the id alone.
  on("GET", "/library/metadata/{}",
     [files](const RecordedRequest& r) {
       const auto suffix = "_" + segment(r, 3) + ".xml";
       for (const auto& [name, body] : *files)
         if (name.starts_with("metadata.metadata.") && name.ends_with(suffix)) return xml_response(body);
       return not_found();
     },
     {.query = {{"includeMarkers", "1"}}});
}

}  // namespace vornix::test
