// The image proxy, the public image route and the bounded cache of proxied
// images.
#include "vornix/web/routes/images.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <system_error>

#include "vornix/core/clock.h"
#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/image_hash.h"
#include "vornix/core/logger.h"
#include "vornix/core/state.h"
#include "vornix/core/viewer.h"
#include "vornix/data/datafactory.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/web/api2.h"
#include "vornix/web/webstatic.h"

namespace fs = std::filesystem;

namespace vornix::web::routes {

namespace {

// Requests for server pictures go through proxy(): pms_image_proxy() and real_pms_image_proxy()
// build the arguments from the request, image() from a request stored earlier under its hash.
// proxy() settles the image path, hashes the request into a cache file name, answers from the
// cache where it may, and otherwise fetches through PmsConnect and stores the bytes. When the
// fetch or the store fails, fall_back() answers a default image or calls proxy() once more with
// the fallback as the image. The functions in image_cache share g_cache, whose byte count is taken
// at the first store, adjusted by later ones, and brought down by evict() when it passes the cap.
constexpr std::string_view kThemeImages = "interfaces/default/images";

// Nothing means the file is missing, not a regular file or unreadable; an empty file gives an
// empty string instead.
std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // One read of the file's size (cache files are replaced whole, never
  // appended to): through the stream's small buffer a 200 KB poster took
  // dozens of reads, 10 ms on a slow file system against 0.1 ms.
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  std::string data(static_cast<std::size_t>(size), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // Reaching the end early sets the fail and end bits but not the bad bit, so a short read passes
  // here and a real read error does not.
  if (in.bad()) return std::nullopt;
  // If the file shrank after its size was taken, the tail of the buffer is still zero bytes;
  // cutting to the count read keeps them out of the answer.
  data.resize(static_cast<std::size_t>(in.gcount()));
  return data;
}

// The empty body is the signal of failure: default_image_answer() and proxy() test the body to
// learn whether file_answer() delivered a picture.
Response empty_answer(Headers headers = {}) {
  Response out;
  out.content_type = "text/html;charset=utf-8";
  out.headers = std::move(headers);
  return out;
}

// The file's bytes with the type of its extension; an empty answer when it
// cannot be read.
Response file_answer(const fs::path& path, Headers headers) {
  auto data = read_whole(path);
  if (!data) return empty_answer(std::move(headers));
  Response out;
  out.content_type = mime_type(path.filename().string());
  out.body = std::move(*data);
  out.headers = std::move(headers);
  return out;
}

// `path` (below the program's data folder) when it resolves inside `base`.
std::optional<fs::path> inside(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  // Links and ".." are resolved before the comparison. The weak form also accepts a path whose
  // last parts do not exist, so a missing file is not an error here and fails later, in
  // read_whole().
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  const fs::path real_base = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  // Compares whole path components, not characters: with the base /d/images, /d/images/a.png
  // passes and /d/images2/a.png does not, although its text starts the same. The base itself
  // passes too, but read_whole() refuses a folder.
  auto b = real_base.begin(), p = real.begin();
  for (; b != real_base.end(); ++b, ++p)
    if (p == real.end() || *b != *p) return std::nullopt;
  return real;
}

fs::path data_folder() { return fs::path(PROG_DIR) / "data"; }

std::optional<std::string_view> default_image(const std::string& key) {
  return common::find_in(common::DEFAULT_IMAGES, std::string_view(key));
}

Response default_image_answer(std::string_view path, Headers headers) {
  Response out = file_answer(data_folder() / std::string(path), std::move(headers));
  // Default images go out as PNG whatever their extension says. A file that could not be read
  // keeps the type of the empty answer.
  if (!out.body.empty()) out.content_type = "image/png";
  return out;
}

// Header names are compared without regard to case, and the value is replaced in place.
// fall_back() relies on this: appending would leave two Cache-Control headers that contradict each
// other.
void set_header(Headers& headers, const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers)
    if (helpers::iequals_ascii(k, name)) {
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

// Empty parts are kept, so a leading slash counts as a part: "/library/metadata/5" gives "",
// "library", "metadata" and "5". normalise() counts its positions that way, and joining the parts
// with slashes gives the text back.
std::vector<std::string> split_slash(const std::string& text) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Looks at the first four letters in either case, so "https" passes as well.
bool is_web_address(std::string_view img) {
  return img.size() >= 4 && helpers::iequals_ascii(img.substr(0, 4), "http");
}

// The values of one proxied image request.
struct ProxyArgs {
  std::string img;
  std::string rating_key;
  int width = 750;
  int height = 1000;
  int opacity = 100;
  std::string background = "000000";
  int blur = 0;
  std::string img_format = "png";
  // Either a key of DEFAULT_IMAGES or an image path to try instead; fall_back() looks in the table
  // first.
  std::string fallback;
  bool refresh = false;
  bool clip = false;
  bool return_hash = false;
  // A cached copy younger than this many seconds is served even with
  // `refresh` (the public route).
  std::optional<std::int64_t> fresh_within;
};

// The fallback covers both a missing value and an empty one, so "width=" still gives 750. When a
// name was sent several times the last value counts: ["300", "600"] gives 600.
int int_value(const Json& kwargs, std::string_view name, int fallback) {
  const Json& v = json::field(kwargs, name);
  if (v.is_null()) return fallback;
  const Json& one = v.is_array() && !v.empty() ? v.back() : v;
  const std::string text = json::to_text(one);
  if (text.empty()) return fallback;
  return static_cast<int>(helpers::cast_to_int(one));
}

// Unlike int_value(), an empty text that was sent is kept; the fallback is for a missing value.
std::string text_value(const Json& kwargs, std::string_view name, std::string fallback = "") {
  const Json& v = json::field(kwargs, name);
  if (v.is_null()) return fallback;
  return json::to_text(v.is_array() && !v.empty() ? v.back() : v);
}

bool flag_value(const Json& kwargs, std::string_view name) {
  const Json& v = json::field(kwargs, name);
  return helpers::bool_true(v.is_array() && !v.empty() ? v.back() : v);
}

// Leaves fresh_within unset; image() fills it in afterwards, so for other callers refresh bypasses
// the cache.
ProxyArgs proxy_args(const Json& kwargs) {
  ProxyArgs a;
  a.img = text_value(kwargs, "img");
  a.rating_key = text_value(kwargs, "rating_key");
  // proxy() builds a server path from this key when no image is given, so a malformed one is
  // refused before any work is done.
  if (!a.rating_key.empty() && !helpers::is_id(a.rating_key))
    throw HttpError(400, "Invalid rating_key: " + a.rating_key);
  a.width = int_value(kwargs, "width", 750);
  a.height = int_value(kwargs, "height", 1000);
  a.opacity = int_value(kwargs, "opacity", 100);
  a.background = text_value(kwargs, "background", "000000");
  a.blur = int_value(kwargs, "blur", 0);
  a.img_format = text_value(kwargs, "img_format", "png");
  a.fallback = text_value(kwargs, "fallback");
  a.refresh = flag_value(kwargs, "refresh");
  a.clip = flag_value(kwargs, "clip");
  a.return_hash = flag_value(kwargs, "return_hash");
  return a;
}

// The media server path cut to what names the image: its first five parts
// (four for a playlist), one more for a composite image, and the rating key
// read from it.
void normalise(ProxyArgs& a) {
  // A web address has no server path layout to cut, and an empty image has no parts worth keeping;
  // both stay as they are.
  if (a.img.empty() || is_web_address(a.img)) return;
  const bool playlist = a.img.starts_with("/playlists");
  // "/library/metadata/123/thumb/1700" has six parts and is cut to "/library/metadata/123/thumb".
  // "/playlists/45/composite/1700" has five and, with the extra part for a composite, stays whole.
  std::size_t keep = playlist ? 4 : 5;
  if (a.img.find("composite") != std::string::npos) ++keep;
  auto parts = split_slash(a.img);
  if (parts.size() > keep) parts.resize(keep);
  std::string cut;
  // The first part of an absolute path is empty, so the slash put before the second part restores
  // the leading one.
  for (std::size_t i = 0; i < parts.size(); ++i) cut += (i ? "/" : "") + parts[i];
  a.img = cut;
  // Position 3 of "/library/metadata/123/thumb" is 123, and position 2 of
  // "/playlists/45/composite" is 45. The key found replaces the one that was sent, so the hash
  // follows the image path; a shorter path keeps the sent key.
  const std::size_t key_at = playlist ? 2 : 3;
  if (parts.size() > key_at) a.rating_key = parts[key_at];
}

// The picture format is not part of the hash, since proxy() adds it as the file extension: the PNG
// and JPG copies of one request share a hash and differ in extension.
images::ImageRequest hash_request(const ProxyArgs& a) {
  return images::ImageRequest{.img = a.img,
                              .rating_key = a.rating_key,
                              .width = a.width,
                              .height = a.height,
                              .opacity = a.opacity,
                              .background = a.background,
                              .blur = a.blur,
                              .fallback = a.fallback};
}

std::int64_t file_age(const fs::path& path) {
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  // An unreadable or missing file counts as infinitely old, so a test for "younger than" fails and
  // the image is fetched.
  if (ec) return std::numeric_limits<std::int64_t>::max();
  // File times use a clock with its own epoch; they must be converted before a wall clock time can
  // be subtracted.
  const auto as_system = fs::file_time_type::clock::to_sys(written);
  return std::chrono::duration_cast<std::chrono::seconds>(clock::wall_now() - as_system).count();
}

// Declared ahead because proxy() and fall_back() call each other. fallback_try marks the second
// round, which must deliver a picture and not a hash.
Response proxy(ProxyArgs a, bool fallback_try = false);

Response fall_back(const ProxyArgs& a, Headers headers) {
  logger::warning("Failed to get image {}, falling back to {}.", a.img, a.fallback);
  // The headers come from proxy() with a 30-day lifetime; left so, a browser would keep showing
  // the substitute long after the real image is available again.
  set_header(headers, "Cache-Control", kNoCacheControl);
  if (const auto path = default_image(a.fallback)) return default_image_answer(*path, std::move(headers));
  if (!a.fallback.empty()) {
    ProxyArgs again = a;
    again.img = a.fallback;
    // The key belongs to the image that failed. normalise() reads a new one if the fallback path
    // contains it.
    again.rating_key.clear();
    // This ends the recursion: if the second round fails too, it finds no fallback and answers
    // empty.
    again.fallback.clear();
    again.return_hash = false;
    Response out = proxy(std::move(again), true);
    // The second round builds its own headers, again with the long lifetime, so the change has to
    // be repeated on its answer.
    set_header(out.headers, "Cache-Control", kNoCacheControl);
    return out;
  }
  return empty_answer(std::move(headers));
}

Response proxy(ProxyArgs a, bool fallback_try) {
  Headers headers{{"Cache-Control", kImageCacheControl}};

  // Theme files come straight from disk, without hash or cache. The prefix test alone would accept
  // "interfaces/default/images/../../x"; inside() resolves the dots and refuses it.
  if (a.img.starts_with(kThemeImages)) {
    const auto file = inside(data_folder() / std::string(kThemeImages), data_folder() / a.img);
    if (!file) return empty_answer(std::move(headers));
    return file_answer(*file, std::move(headers));
  }

  // With neither a path nor a key there is nothing to ask the server for. Only a default image can
  // answer here; a fallback that is a path is not tried.
  if (a.img.empty() && a.rating_key.empty()) {
    if (const auto path = default_image(a.fallback)) return default_image_answer(*path, std::move(headers));
    logger::warning("No image input received.");
    return empty_answer(std::move(headers));
  }

  // The kind of fallback decides which picture of the item is meant: key 123 with "art-live" gives
  // "/library/metadata/123/art", with "poster" "/library/metadata/123/thumb".
  if (a.img.empty()) a.img = "/library/metadata/" + a.rating_key + (a.fallback.starts_with("art") ? "/art" : "/thumb");
  // Must run before the hash is made, so that paths differing only in the part cut off share one
  // cached copy.
  normalise(a);

  const bool web_image = is_web_address(a.img);
  const std::string uuid = CONFIG ? CONFIG->get_str("PMS_UUID") : "";
  // The public route fetches a stored request with the owner's token, for
  // anyone: a guest may not store one, or he would reach every library.
  const auto guest = viewer::get_session_user_id();
  if (a.return_hash && guest && !fallback_try) throw HttpError(403, "A guest cannot store an image request.");
  // A server image asked for by hash is also recorded in the database, where image() looks it up
  // later. For a web address the hash is computed without recording the request.
  std::string img_hash;
  if (a.return_hash && !web_image)
    img_hash = DataFactory().set_hash_image_info(hash_request(a), true, true);
  else
    img_hash = images::image_hash(uuid, hash_request(a));
  // Answers before any fetch, so asking for a hash does not download the picture.
  if (a.return_hash && !fallback_try) {
    Response out;
    out.content_type = "application/json";
    out.body = json_text(Json{{"img_hash", img_hash}});
    out.headers = std::move(headers);
    return out;
  }

  // The format becomes the extension of the cache file, so anything but the exact texts "png" and
  // "jpg" turns into "png"; that includes "jpeg" and "JPG".
  if (a.img_format != "png" && a.img_format != "jpg") a.img_format = "png";
  // Images with "indexes" in their path are neither looked up in the cache nor stored there.
  const bool cacheable = CONFIG && CONFIG->get_bool("CACHE_IMAGES") && a.img.find("indexes") == std::string::npos;
  // A guest's copies are his own, fetched with his own token: a copy the
  // administrator's pages fetched may show an item of a library he does not
  // share.
  const std::string name =
      (guest ? img_hash + "-" + hashing::sha256_hex("guest:" + *guest).substr(0, 12) : img_hash) + "." + a.img_format;
  // The file is called <hash>.png for the administrator and <hash>-<12 hex digits>.png for a
  // guest.
  const fs::path cached = fs::path(image_cache::folder()) / name;
  // Without refresh a copy of any age will do. With refresh, one is used only if fresh_within is
  // set and the copy is younger: at a limit of 3600 a copy aged 3599 seconds is served and one
  // aged 3600 is fetched again.
  if (cacheable && (!a.refresh || (a.fresh_within && file_age(cached) < *a.fresh_within))) {
    // The headers are copied, not moved, because a missing or empty copy falls through to the
    // fetch, which still needs them.
    Response out = file_answer(cached, headers);
    if (!out.body.empty()) return out;
  }

  std::optional<std::pair<std::string, std::string>> image;
  try {
    PmsConnect pms;
    pms.request_handler().set_silent(true);
    image = pms.get_image(ImageRequest{.img = a.img,
                                       .width = std::to_string(a.width),
                                       .height = std::to_string(a.height),
                                       .opacity = std::to_string(a.opacity),
                                       .background = a.background,
                                       .blur = std::to_string(a.blur),
                                       .img_format = a.img_format,
                                       .clip = a.clip,
                                       .refresh = a.refresh});
    // A copy that cannot be kept counts as a failed fetch.
    if (image && !image->first.empty() && cacheable && !image_cache::store(name, image->first)) image.reset();
  } catch (const std::exception& e) {
    // An exception ends like an empty result: the image is dropped and fall_back() takes over, so
    // a server failure does not reach the caller as an error.
    logger::debug("Image proxy :: {}", e.what());
    image.reset();
  }
  if (!image || image->first.empty()) return fall_back(a, std::move(headers));
  Response out;
  // The server's own type goes first; without one, the extension of the cache name decides.
  out.content_type = image->second.empty() ? mime_type(name) : image->second;
  out.body = std::move(image->first);
  out.headers = std::move(headers);
  return out;
}

Reply pms_image_proxy(const Call& call) {
  ProxyArgs a = proxy_args(call.kwargs);
  // On this route any non-empty refresh text asks for a new fetch, as does the no-cache header
  // that browsers send on a forced reload.
  const bool asked = !text_value(call.kwargs, "refresh").empty() ||
                     header_value(call.request.headers, "Cache-Control").find("no-cache") != std::string::npos;
  // A guest is always served from the cache when there is a copy.
  a.refresh = asked && !viewer::get_session_user_id();
  return proxy(std::move(a));
}

Reply image(const Call& call) {
  if (call.args.empty()) return empty_answer();
  const Headers headers{{"Cache-Control", kPublicImageCacheControl}};
  const std::string& first = call.args.front();
  if (first == "images" && call.args.size() > 1) {
    // Appending a segment that begins with a slash replaces the whole path, and ".." climbs out of
    // it, so the joined result goes through inside() before it is opened.
    fs::path path = data_folder() / "interfaces" / "default";
    for (const auto& s : call.args) path /= s;
    const auto file = inside(data_folder() / "interfaces" / "default", path);
    if (!file) return empty_answer(headers);
    return file_answer(*file, headers);
  }
  // "abc.png" gives "abc", and a name without a dot is taken whole, because substr() accepts npos
  // as a length.
  const std::string img_hash = first.substr(0, first.find('.'));
  if (const auto path = default_image(img_hash)) return default_image_answer(*path, headers);
  if (img_hash.empty()) return empty_answer(headers);
  const Json stored = DataFactory().get_hash_image_info(img_hash);
  if (!stored.is_object() || stored.empty()) return empty_answer(headers);
  // Stored values override those in the address, so a visitor cannot change what a hash stands
  // for. Values that are not stored, such as img_format and clip, still come from the address.
  Json kwargs = call.kwargs;
  for (const char* name : {"img", "rating_key", "width", "height", "opacity", "background", "blur", "fallback"})
    if (stored.contains(name) && !stored[name].is_null()) kwargs[name] = stored[name];
  // With return_hash left in, a visitor could make proxy() record a request instead of answering a
  // picture.
  kwargs.erase("return_hash");
  kwargs.erase("refresh");
  ProxyArgs a = proxy_args(kwargs);
  // Fetched fresh once the copy is older than the route's own lifetime.
  a.refresh = true;
  a.fresh_within = kPublicImageMaxAge;
  return proxy(std::move(a));
}

struct CacheState {
  std::mutex mu;
  // Guarded by mu. Empty means not counted yet, which is different from a folder of zero bytes.
  std::optional<std::uint64_t> size;
  // Numbers the temporary files, so that two stores of the same name do not write to one file.
  std::atomic<std::uint64_t> serial{0};
} g_cache;

// Counts the regular files directly in the folder, without descending. A folder that cannot be
// opened counts as zero.
std::uint64_t folder_size(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_regular_file(e)) total += it->file_size(e);
  }
  return total;
}

// Removes the oldest copies (by fetch time) until the folder holds `target`
// bytes or less. Call under the cache lock.
void evict(const fs::path& folder, std::uint64_t& size, std::uint64_t target) {
  struct Copy {
    fs::path path;
    fs::file_time_type time;
    std::uint64_t bytes;
  };
  std::vector<Copy> copies;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (!it->is_regular_file(e)) continue;
    copies.push_back({it->path(), it->last_write_time(e), it->file_size(e)});
  }
  // Equal times are ordered by path, so the order of removal does not depend on how the folder was
  // listed.
  std::sort(copies.begin(), copies.end(),
            [](const Copy& x, const Copy& y) { return x.time != y.time ? x.time < y.time : x.path < y.path; });
  for (const auto& c : copies) {
    if (size <= target) break;
    std::error_code e;
    // A file that could not be removed stays in the count and the loop moves on to the next.
    // Taking off at most the current size keeps the unsigned count from wrapping round below zero.
    if (fs::remove(c.path, e)) size -= std::min(size, c.bytes);
  }
}

}  // namespace

Reply public_image(const Call& call) { return image(call); }

// Here refresh is taken as flag_value() read it, without the header test and the guest rule of
// pms_image_proxy().
Reply real_pms_image_proxy(const Json& kwargs) { return proxy(proxy_args(kwargs)); }

namespace image_cache {

std::string folder() {
  const std::string dir = CONFIG ? CONFIG->get_str("CACHE_DIR") : std::string();
  return (fs::path(dir) / "images").string();
}

std::uint64_t cap_bytes() {
  std::int64_t mb = CONFIG ? CONFIG->get_int("CACHE_IMAGES_SIZEMB") : 0;
  if (mb < 1) mb = 1024;
  // Widened to 64 bits before multiplying: 1024 gives 1073741824 bytes.
  return static_cast<std::uint64_t>(mb) * 1024 * 1024;
}

bool store(const std::string& name, std::string_view bytes) {
  const fs::path dir = folder();
  const fs::path target = dir / name;
  // Held through the writing and the eviction, so the count and the folder change together.
  std::lock_guard lock(g_cache.mu);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return false;
  // Has to come before the new file is written, or its bytes would be counted here and added again
  // below.
  if (!g_cache.size) g_cache.size = folder_size(dir);
  // The temporary file lies in the same folder because a rename is atomic only within one file
  // system. Process id and serial keep its name unique across processes and calls.
  const fs::path part = dir / fmt::format(".{}.{}.{}.part", name, ::getpid(), g_cache.serial.fetch_add(1) + 1);
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk may show up only now; that is why the stream is
    // tested after this.
    out.close();
    if (!out) {
      fs::remove(part, ec);
      return false;
    }
  }
  // The copy's time is its fetch time on the program clock, which both the
  // eviction order and the public route's age read.
  const auto stamp = fs::file_time_type::clock::from_sys(clock::wall_now());
  // Stamped before the rename, so the copy does not appear under its final name with another time.
  // A failure is tolerated: the rename overwrites ec.
  fs::last_write_time(part, stamp, ec);
  std::uint64_t old_bytes = 0;
  {
    // Read before the rename replaces the old copy. With 1000 bytes counted, an old copy of 200
    // and a new one of 300, the count becomes 1100.
    std::error_code e;
    if (fs::is_regular_file(target, e)) old_bytes = fs::file_size(target, e);
  }
  fs::rename(part, target, ec);
  if (ec) {
    std::error_code e;
    fs::remove(part, e);
    return false;
  }
  *g_cache.size = *g_cache.size - std::min(*g_cache.size, old_bytes) + bytes.size();
  const std::uint64_t cap = cap_bytes();
  // Going down to nine tenths leaves room, so the following stores need not each evict. Dividing
  // first avoids overflow: a cap of 1073741824 gives a target of 966367638.
  if (*g_cache.size > cap) evict(dir, *g_cache.size, cap / 10 * 9);
  return true;
}

void reset() {
  std::lock_guard lock(g_cache.mu);
  g_cache.size.reset();
}

std::optional<std::uint64_t> counted_size() {
  std::lock_guard lock(g_cache.mu);
  return g_cache.size;
}

}  // namespace image_cache

std::string image_proxy_help() {
  return api2::help_text(
      "Gets an image from the PMS and saves it to the image cache directory.",
      {"img (str):              /library/metadata/153037/thumb/1462175060, OR", "rating_key (str):       54321"},
      {"width (str):            300", "height (str):           450", "opacity (str):          25",
       "background (str):       Hex color, e.g. 282828", "blur (str):             3", "img_format (str):       png",
       "fallback (str):         \"poster\", \"cover\", \"art\", \"poster-live\", "
       "\"art-live\", \"art-live-full\", \"user\"",
       "refresh (bool):         True or False whether to refresh the image cache",
       "return_hash (bool):     True or False to return the self-hosted image hash instead of the image"},
      "file:\n    The image (png or jpeg), or with return_hash json: {\"img_hash\": "
      "\"c4ca4238a0b923820dcc509a6f75849b\"}");
}

std::vector<Route> image_routes() {
  std::vector<Route> out;
  Route proxy_row;
  proxy_row.name = "pms_image_proxy";
  proxy_row.access = Access::any_login;
  proxy_row.output = Output::raw;
  proxy_row.handler = pms_image_proxy;
  out.push_back(std::move(proxy_row));

  Route public_row;
  public_row.name = "image";
  public_row.access = Access::public_route;
  public_row.output = Output::raw;
  // Makes the path segments arrive in call.args, which image() reads.
  public_row.positional = true;
  public_row.handler = public_image;
  out.push_back(std::move(public_row));
  return out;
}

}  // namespace vornix::web::routes
