// The object model: typed and derived properties of one item, its children
// by kind, its image and theme lists, and downloads of its resources.
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/pms/plex.h"
#include "vornix/pms/plex_internal.h"

namespace vornix {

namespace {

// The handle made here owns nothing: it wraps the raw pointer that Connection::make took with
// internal_object(), so it is valid only while the item's document is alive.
pugi::xml_node item_node(pugi::xml_node_struct* node) { return pugi::xml_node(node); }

// One leading minus is allowed and nothing else: "-5" leaves "5" to the digit check, while "+5"
// and "--5" fail it.
bool signed_whole(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return helpers::all_digits(text);
}

// The parse must use up the whole text: "7.5" passes, "7.5x" stops before the x and fails. A
// leading plus or blank fails too, as from_chars takes neither, so callers trim first.
bool decimal(std::string_view text) {
  if (text.empty()) return false;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The list properties of objects and the element tag each one reads.
constexpr std::pair<std::string_view, std::string_view> kObjectLists[] = {
    {"genres", "Genre"},
    {"roles", "Role"},
    {"directors", "Director"},
    {"writers", "Writer"},
    {"producers", "Producer"},
    {"countries", "Country"},
    {"collections", "Collection"},
    {"labels", "Label"},
    {"moods", "Mood"},
    {"similar", "Similar"},
    {"styles", "Style"},
    {"formats", "Format"},
    {"subformats", "Subformat"},
    {"guids", "Guid"},
    {"fields", "Field"},
    {"markers", "Marker"},
    {"chapters", "Chapter"},
    {"media", "Media"},
    {"parts", "Part"},
};

// The numbers are compared, as text, with the "streamType" attribute of each Stream element in
// objects().
constexpr std::pair<std::string_view, int> kStreamLists[] = {
    {"videoStreams", 1}, {"audioStreams", 2}, {"subtitleStreams", 3}, {"lyricStreams", 4}};

// "http://host:port" of an address, lower-cased, without user information;
// "" when it is not an absolute http(s) address.
std::string origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string scheme = helpers::lower_ascii(url.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") return {};
  std::string_view rest = url.substr(scheme_end + 3);
  // The path is cut off before the search for '@'; otherwise an '@' inside a path or query would
  // be taken for the end of the user information.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string authority = helpers::lower_ascii(rest);
  if (authority.empty()) return {};
  // A missing port becomes the scheme's default, so an address with and without it compare equal.
  // An IPv6 host holds colons of its own; when it ends in ']' no port follows, and one is added
  // there too.
  if (authority.find(':') == std::string::npos || authority.ends_with(']'))
    authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

// "5" becomes "05" and "12" stays. An empty number gives a single "0", so an episode without a
// season number reads "s0e05".
std::string two_digits(const std::string& number) { return number.size() < 2 ? "0" + number : number; }

// The last path segment under which the server lists the images or themes of each kind;
// resources() puts it behind the item's key.
constexpr std::pair<plex::ResourceKind, std::string_view> kResourcePaths[] = {
    {plex::ResourceKind::thumb, "posters"},   {plex::ResourceKind::art, "arts"},
    {plex::ResourceKind::logo, "clearLogos"}, {plex::ResourceKind::squareArt, "squareArts"},
    {plex::ResourceKind::theme, "themes"},
};

}  // namespace

namespace plex {

// A name that is not in the table counts as text, so an attribute nobody has typed passes through
// typed_value() unchanged.
AttrType attribute_type(std::string_view name) {
  for (const auto& [attribute, type] : ATTRIBUTE_TYPES)
    if (attribute == name) return type;
  return AttrType::text;
}

// Text that does not fit its type is handled in two ways: whole numbers and decimals fall back to
// the original text, dates and times become null. A caller that needs a number must therefore test
// the type of the result, as value() does for "librarySectionKey".
Json typed_value(std::string_view name, std::string_view text) {
  switch (attribute_type(name)) {
    case AttrType::integer: {
      const auto trimmed = helpers::trim_blanks(text);
      if (!signed_whole(trimmed)) return std::string(text);
      return helpers::cast_to_int(Json(std::string(trimmed)));
    }
    case AttrType::number: {
      const auto trimmed = helpers::trim_blanks(text);
      if (!decimal(trimmed)) return std::string(text);
      return helpers::cast_to_float(Json(std::string(trimmed)));
    }
    case AttrType::flag:
      // There is no failure case for a flag: whatever is neither "1" nor "true" in any case, the
      // empty text included, is false.
      return text == "1" || helpers::lower_ascii(text) == "true";
    case AttrType::datetime: {
      const auto trimmed = helpers::trim_blanks(text);
      if (!signed_whole(trimmed)) return nullptr;
      return helpers::datetime_to_iso(helpers::timestamp_to_datetime(helpers::cast_to_int(Json(std::string(trimmed)))));
    }
    case AttrType::date: {
      // Only the part before a 'T' or a blank is kept, so a day with a time behind it loses the
      // time. The parse below just checks the day; the text itself is returned.
      const std::string day(text.substr(0, text.find_first_of("T ")));
      if (!helpers::iso_to_datetime(day)) return nullptr;
      return day;
    }
    case AttrType::text:
      break;
  }
  return std::string(text);
}

std::string_view resource_kind_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::thumb:
      return "thumb";
    case ResourceKind::art:
      return "art";
    case ResourceKind::logo:
      return "logo";
    case ResourceKind::squareArt:
      return "squareArt";
    case ResourceKind::theme:
      return "theme";
  }
  // Each enumerator returns inside the switch; this line gives a result for a value outside them.
  return "thumb";
}

// The inverse of resource_kind_name(), found by trying each kind, so the two cannot disagree on a
// spelling. A new kind has to be added to this list as well, or its name is never recognised. Case
// matters.
std::optional<ResourceKind> resource_kind_of(std::string_view name) {
  for (auto kind :
       {ResourceKind::thumb, ResourceKind::art, ResourceKind::logo, ResourceKind::squareArt, ResourceKind::theme})
    if (resource_kind_name(kind) == name) return kind;
  return std::nullopt;
}

}  // namespace plex

// Looks a property up in three stages: names whose meaning depends on the element, then the
// element's own attribute, then values derived from other attributes or children. False means that
// the item has no such value, and `out` is then left as it was.
bool PlexItem::value(std::string_view name, Json& out) const {
  if (empty()) return false;
  const auto node = item_node(node_);
  const std::string element = node.name();
  const std::string item_type = type();
  // pugixml wants a null-terminated name, which a string_view does not promise, hence the copy.
  const std::string key(name);

  // Asked before the plain attribute lookup, so that the type of a stream is its number from
  // "streamType" even if the element has a "type" attribute.
  if (name == "type" && element == "Stream") {
    if (!has("streamType")) return false;
    out = plex::typed_value("streamType", attr("streamType"));
    return true;
  }
  if ((name == "start" || name == "end") && (element == "Marker" || element == "Chapter")) {
    const char* source = name == "start" ? "startTimeOffset" : "endTimeOffset";
    if (!has(source)) return false;
    out = plex::typed_value(source, attr(source));
    return true;
  }
  // A present attribute wins over each derivation below, even when it is empty; those only fill in
  // what the server did not send.
  if (auto attribute = node.attribute(key.c_str())) {
    out = plex::typed_value(name, attribute.value());
    return true;
  }

  // Reads from the root of the whole answer instead of the item. Without a document the empty
  // attribute comes back, which tests as false.
  const auto container_attr = [&](const char* attribute) -> pugi::xml_attribute {
    if (!document_) return {};
    return document_->child("MediaContainer").attribute(attribute);
  };
  if (name == "titleSort") {
    if (!has("title")) return false;
    out = title();
    return true;
  }
  if (name == "seasonCount" && item_type == "show") {
    if (!has("childCount")) return false;
    out = plex::typed_value("childCount", attr("childCount"));
    return true;
  }
  if (name == "librarySectionID" || name == "librarySectionTitle") {
    // Only the answer's own items are of the container's section.
    auto attribute = container_attr(key.c_str());
    // A Media or Part nested in an item has another parent than the container and gets no section,
    // although the attribute is there.
    if (!attribute || node.parent() != document_->child("MediaContainer")) return false;
    out = plex::typed_value(name, attribute.value());
    return true;
  }
  if (name == "librarySectionKey") {
    // Goes through value() again, so the id may come from the item or from its container. An id
    // that was no number is still text at this point and yields no key; 3 yields
    // "/library/sections/3".
    Json id;
    if (!value("librarySectionID", id) || !id.is_number_integer()) return false;
    out = "/library/sections/" + std::to_string(id.get<std::int64_t>());
    return true;
  }
  if (name == "locations") {
    // Shows and artists name their folders directly, while playable elements have files two levels
    // down, in each Part of each Media. An item of these sorts without any path gives an empty
    // list, not false.
    Json list = Json::array();
    if (item_type == "show" || item_type == "artist") {
      for (const auto& location : elements("Location"))
        if (location.has("path")) list.push_back(location.attr("path"));
    } else if (element == "Video" || element == "Track" || element == "Photo") {
      for (const auto& media : elements("Media"))
        for (const auto& part : media.elements("Part"))
          if (part.has("file")) list.push_back(part.attr("file"));
    } else {
      return false;
    }
    out = std::move(list);
    return true;
  }
  if (name == "seasonNumber" && (item_type == "season" || item_type == "episode")) {
    const char* source = item_type == "season" ? "index" : "parentIndex";
    if (!has(source)) return false;
    // Typed under the name "index" even when the text is from "parentIndex", so seasons and
    // episodes give the same type of number.
    out = plex::typed_value("index", attr(source));
    return true;
  }
  if (name == "episodeNumber" && item_type == "episode") {
    if (!has("index")) return false;
    out = plex::typed_value("index", attr("index"));
    return true;
  }
  if (name == "seasonEpisode" && item_type == "episode") {
    // Built without asking whether the numbers exist, so an episode always has this value;
    // default_sync_title() counts on that.
    out = "s" + two_digits(attr("parentIndex")) + "e" + two_digits(attr("index"));
    return true;
  }
  if (name == "trackNumber" && item_type == "track") {
    if (!has("index")) return false;
    out = plex::typed_value("index", attr("index"));
    return true;
  }
  for (const auto& [property, marker] :
       {std::pair{"hasCommercialMarker", "commercial"}, std::pair{"hasCreditsMarker", "credits"},
        std::pair{"hasIntroMarker", "intro"}})
    if (name == property) {
      // Markers are looked for on videos only. A video without markers answers false as its value,
      // whereas another element has no value at all.
      if (element != "Video") return false;
      const auto markers = elements("Marker");
      out = std::any_of(markers.begin(), markers.end(), [&](const PlexItem& m) { return m.attr("type") == marker; });
      return true;
    }
  if (name == "isOptimizedVersion" && element == "Media") {
    out = attr("proxyType") == "42";
    return true;
  }
  // The siblings are walked in document order and the first one of type "credits" decides: for
  // markers intro, credits, credits the second gets true and the third false. Other marker types
  // have no such value.
  if (name == "first" && element == "Marker" && attr("type") == "credits") {
    // The first credits marker of the item that holds this one.
    for (auto sibling : node.parent().children("Marker"))
      if (std::string_view(sibling.attribute("type").value()) == "credits") {
        out = sibling == node;
        return true;
      }
  }
  return false;
}

// No value means that the name is no list property, an empty vector that it is one but the item
// has no such elements. Callers can so tell an unknown name from an empty list.
std::optional<std::vector<PlexItem>> PlexItem::objects(std::string_view name) const {
  for (const auto& [property, stream_type] : kStreamLists)
    if (name == property) {
      std::vector<PlexItem> out;
      for (const auto& stream : elements("Stream"))
        if (stream.attr("streamType") == std::to_string(stream_type)) out.push_back(stream);
      return out;
    }
  // For photos "tag" is a list of elements; on other elements the name matches nothing in the
  // table and gives no value.
  if (name == "tag" && tag() == "Photo") return elements("Tag");
  for (const auto& [property, element] : kObjectLists)
    if (name == property) return elements(element);
  return std::nullopt;
}

// An item without shared state counts as partial, since nothing says that it was read in full.
bool PlexItem::partial() const { return !state_ || state_->partial; }

// Asks the server for the full item and returns it as a new object; this one and its copies keep
// their old data. Without a node or a connection there is nothing to ask, and a copy comes back
// unchanged.
PlexItem PlexItem::reload(bool check_files) const {
  if (empty() || !connection_) return *this;
  const std::string key = rating_key();
  // The key goes into the path unquoted, so digits alone are let through; a slash or '?' in it
  // would address something else.
  if (!helpers::all_digits(key)) throw PlexBadId("The rating key is not a whole number.");
  // A playlist's own entry is under the playlists, not the library.
  const bool playlist = tag() == "Playlist" || type() == "playlist";
  std::string path =
      playlist ? "/playlists/" + key : "/library/metadata/" + key + "?includeMarkers=1&includeChapters=1";
  // Appended with '&' because the library path already has a query. The playlist path has none,
  // which is why playlists are left out.
  if (check_files && !playlist) path += "&checkFiles=1";
  auto document = connection_->get(path);
  // The item is the first element in the container; text and comment nodes are skipped. The final
  // `false` marks it as complete, and a container without elements ends in PlexNotFound.
  for (auto child : document->child("MediaContainer").children())
    if (child.type() == pugi::node_element)
      return plex::Connection::make<PlexItem>(connection_, document, child, false);
  throw PlexNotFound("The media server has no item " + key + ".");
}

// The three photo album kinds give an empty list for anything but an album. Any other `kind` is
// not looked at and gives all children.
std::vector<PlexItem> PlexItem::children(std::string_view kind) const {
  const bool album = tag() == "Directory" && type() == "photo";
  if (kind == "photoalbums" || kind == "photos" || kind == "clips") {
    if (!album) return {};
    std::vector<PlexItem> out;
    // Filters the full list of children in one pass and moves the matches out of it, so their
    // order stays that of the server.
    for (auto& child : children()) {
      const std::string element = child.tag();
      const bool wanted = kind == "photoalbums" ? element == "Directory"
                          : kind == "photos"    ? element == "Photo"
                                                : element == "Video" || child.type() == "clip";
      if (wanted) out.push_back(std::move(child));
    }
    return out;
  }
  return children();
}

std::string PlexItem::default_sync_title() const {
  const std::string item_type = type();
  // Empty parts are left out together with their separator: a show, "s01e05" and no title give
  // "Show - s01e05", with no dash at the end.
  const auto joined = [](std::initializer_list<std::string> parts) {
    std::string out;
    for (const auto& part : parts) {
      if (part.empty()) continue;
      if (!out.empty()) out += " - ";
      out += part;
    }
    return out;
  };
  if (item_type == "season") return joined({attr("parentTitle"), title()});
  if (item_type == "episode") {
    Json season_episode;
    value("seasonEpisode", season_episode);
    return joined({attr("grandparentTitle"), season_episode.get<std::string>(), title()});
  }
  if (item_type == "album") return joined({attr("parentTitle"), title()});
  if (item_type == "track") return joined({attr("grandparentTitle"), attr("parentTitle"), title()});
  return title();
}

// The list is read once and kept in the state that copies of the item share, so a later call on
// any copy gets a copy of the stored entries. An empty list is stored as well. If the request
// throws, nothing is stored, the lock is released and the next call asks again.
std::vector<plex::ResourceEntry> PlexItem::resources(plex::ResourceKind kind) const {
  if (empty() || !connection_ || !state_) return {};
  // Held over the request too, so that threads asking at once read the
  // list once.
  std::lock_guard lock(state_->mu);
  if (auto it = state_->resources.find(kind); it != state_->resources.end()) return it->second;
  const std::string key = rating_key();
  if (!helpers::all_digits(key)) throw PlexBadId("The rating key is not a whole number.");
  std::string_view list = "posters";
  for (const auto& [k, path] : kResourcePaths)
    if (k == kind) list = path;
  auto document = connection_->get("/library/metadata/" + key + "/" + std::string(list));
  std::vector<plex::ResourceEntry> entries;
  for (auto child : document->child("MediaContainer").children()) {
    if (child.type() != pugi::node_element) continue;
    plex::ResourceEntry entry;
    const std::string selected = child.attribute("selected").value();
    entry.selected = selected == "1" || selected == "true";
    entry.rating_key = child.attribute("ratingKey").value();
    entry.provider = child.attribute("provider").value();
    entries.push_back(std::move(entry));
  }
  return state_->resources.emplace(kind, std::move(entries)).first->second;
}

// Gives an address that can be fetched as it stands. For a path of the server it contains the
// token, so it must not reach a log or another host.
std::optional<std::string> PlexItem::resource_url(plex::ResourceKind kind) const {
  const std::string path = attr(plex::resource_kind_name(kind));
  if (path.empty() || !connection_) return std::nullopt;
  // A full http(s) address is handed back as it is, without the token, since it may belong to
  // another host.
  if (!origin_of(path).empty()) return path;
  if (!path.starts_with("/")) return std::nullopt;
  std::string url = http_handler::resolve(connection_->url, path);
  if (!connection_->token.empty())
    url += std::string(path.find('?') == std::string::npos ? "?" : "&") +
           "X-Plex-Token=" + http_transport::quote(connection_->token);
  return url;
}

// Streams the body into a ".part" file and renames it at the end, so `path` never holds a
// half-written download. Failures of the transfer and of the file are reported in the result
// instead of thrown.
plex::Download PlexItem::download(const std::string& url, const std::string& path) const {
  plex::Download result;
  if (!connection_) {
    result.error = "The media server is not bound.";
    return result;
  }
  HttpRequest request;
  request.url = url;
  // The first test matters when neither address can be parsed: two empty origins would otherwise
  // be equal and the headers would be sent.
  const bool own_host = !origin_of(url).empty() && origin_of(url) == origin_of(connection_->url);
  if (own_host) {
    request.headers = connection_->headers;
    request.verify = connection_->verify;
  } else {
    // Another host gets neither the token nor the server's identity, and
    // the address itself must not carry one either.
    const auto query = url.find('?');
    if (query != std::string::npos && url.find("X-Plex-Token", query) != std::string::npos) {
      result.error = "Refused to send the token to another host.";
      return result;
    }
  }
  // With a timeout of 15 seconds a connection or a stalled transfer may take 15, the whole
  // download 300.
  request.connect_timeout = std::chrono::seconds(connection_->timeout);
  request.low_speed_time = std::chrono::seconds(connection_->timeout);
  request.timeout = std::chrono::seconds(connection_->timeout) * 20;
  // A redirect is thus not followed and arrives with its own status, which the check for 200 below
  // turns into an error.
  request.follow_redirects = false;

  // Next to the target, so that the final rename stays within one directory.
  const std::string partial_path = path + ".part";
  std::ofstream out(partial_path, std::ios::binary | std::ios::trunc);
  if (!out) {
    result.error = "Unable to write " + partial_path + ".";
    return result;
  }
  bool write_failed = false;
  // Returning false ends the transfer. `write_failed` remembers why, because the transport then
  // reports an error of its own, which would hide the full disk behind a network message.
  request.body_sink = [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) write_failed = true;
    return !write_failed;
  };
  HttpResult answer = http_transport::perform(request);
  // The buffered rest has to be in the file, and the file closed, before it is removed or renamed.
  out.close();
  std::error_code ec;
  if (auto* error = std::get_if<TransportError>(&answer)) {
    result.timed_out = error->timed_out;
    result.error = write_failed ? "Unable to write " + partial_path + "." : error->message;
    std::filesystem::remove(partial_path, ec);
    return result;
  }
  result.status = std::get<HttpResponse>(answer).status;
  // Only 200 is accepted: with a partial or an error answer the file would hold something other
  // than the resource.
  if (result.status != 200 || write_failed) {
    result.error = write_failed ? "Unable to write " + partial_path + "."
                                : "The answer's status is " + std::to_string(result.status) + ".";
    std::filesystem::remove(partial_path, ec);
    return result;
  }
  // An existing file at `path` is replaced by the rename. Should it fail, the message is built
  // first, as the removal after it reuses `ec`.
  std::filesystem::rename(partial_path, path, ec);
  if (ec) {
    result.error = "Unable to store " + path + ": " + ec.message();
    std::filesystem::remove(partial_path, ec);
    return result;
  }
  result.stored = true;
  // If the size cannot be read, file_size() returns the largest unsigned value, which the cast
  // turns into -1; the download still counts as stored.
  result.bytes = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
  return result;
}

}  // namespace vornix
