// Values that several subsystems must agree on: the product name, texts about
// the machine the program runs on, the release and branch, fallback images,
// the synthetic Live TV library and the lookup tables that turn the media
// server's codes and names into the program's own.
//
// Thread safety: everything here is fixed before any other component starts
// and never changes; read it from any thread without locks. The machine texts
// are read from the operating system once, on first use.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vornix/core/version.h"

namespace vornix::common {

inline constexpr std::string_view PRODUCT = "Kestrune";

// Fixed at build time (core/version.h).
inline constexpr std::string_view BRANCH = version::VORNIX_BRANCH;
inline constexpr std::string_view RELEASE = version::VORNIX_RELEASE_VERSION;

// Operating-system name as the platform reports it ("Linux", "Darwin",
// "Windows", ...), its release and version texts.
const std::string& PLATFORM();
const std::string& PLATFORM_RELEASE();
const std::string& PLATFORM_VERSION();
// Distribution name, version and code name joined by single spaces, empty
// parts left out; empty on systems other than Linux.
const std::string& PLATFORM_LINUX_DISTRO();
// The machine's network node name.
const std::string& PLATFORM_DEVICE_NAME();

// The platform texts above, made from what uname reports and the text of the
// os-release file (read for Linux only).
struct MachineTexts {
  std::string platform;
  std::string release;
  std::string version;
  std::string distro;
  std::string node;
};
MachineTexts describe_machine(std::string_view sysname, std::string_view release, std::string_view version,
                              std::string_view node, std::string_view os_release);
// The compiler and standard library the program was built with.
const std::string& RUNTIME_VERSION();
// Version of the SQLite library in use (sqlite3.h owns the plain name as a
// macro).
const std::string& SQLITE_VERSION_TEXT();

// Fallback images, relative to the program's "data" folder.
inline constexpr std::string_view DEFAULT_USER_THUMB = "interfaces/default/images/gravatar-default-80x80.png";
inline constexpr std::string_view DEFAULT_POSTER_THUMB = "interfaces/default/images/poster.png";
inline constexpr std::string_view DEFAULT_COVER_THUMB = "interfaces/default/images/cover.png";
inline constexpr std::string_view DEFAULT_ART = "interfaces/default/images/art.png";
inline constexpr std::string_view DEFAULT_LIVE_TV_POSTER_THUMB = "interfaces/default/images/poster-live.png";
inline constexpr std::string_view DEFAULT_LIVE_TV_ART = "interfaces/default/images/art-live.png";
inline constexpr std::string_view DEFAULT_LIVE_TV_ART_FULL = "interfaces/default/images/art-live-full.png";
inline constexpr std::string_view DEFAULT_LIVE_TV_THUMB = "interfaces/default/images/libraries/live.png";
// Publicly reachable copies for notifications and newsletters, which are read
// outside the local network.
// Both hang off the project site of the service address table.
std::string ONLINE_POSTER_THUMB();
std::string ONLINE_COVER_THUMB();

template <class K, std::size_t N>
using Table = std::array<std::pair<K, std::string_view>, N>;

// The value of `key` in a table, nothing when it is not there.
template <class K, std::size_t N, class Q>
constexpr std::optional<std::string_view> find_in(const Table<K, N>& table, const Q& key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

// Fallback name of an image request to its local path.
inline constexpr Table<std::string_view, 7> DEFAULT_IMAGES{{
    {"poster", DEFAULT_POSTER_THUMB},
    {"cover", DEFAULT_COVER_THUMB},
    {"art", DEFAULT_ART},
    {"poster-live", DEFAULT_LIVE_TV_POSTER_THUMB},
    {"art-live", DEFAULT_LIVE_TV_ART},
    {"art-live-full", DEFAULT_LIVE_TV_ART_FULL},
    {"user", DEFAULT_USER_THUMB},
}};

inline constexpr std::int64_t LIVE_TV_SECTION_ID = 999999;
inline constexpr std::string_view LIVE_TV_SECTION_NAME = "Live TV";

// The media server's numeric item type to the program's media type name.
inline constexpr Table<int, 18> MEDIA_TYPE_VALUES{{
    {1, "movie"},
    {2, "show"},
    {3, "season"},
    {4, "episode"},
    {5, "trailer"},
    {6, "comic"},
    {7, "person"},
    {8, "artist"},
    {9, "album"},
    {10, "track"},
    {11, "picture"},
    {12, "clip"},
    {13, "photo"},
    {14, "photoalbum"},
    {15, "playlist"},
    {16, "playlistFolder"},
    {18, "collection"},
    {42, "optimizedVersion"},
}};

// Headings of the page templates per media type.
inline constexpr Table<std::string_view, 10> MEDIA_TYPE_HEADERS{{
    {"movie", "Movies"},
    {"show", "TV Shows"},
    {"season", "Seasons"},
    {"episode", "Episodes"},
    {"artist", "Artists"},
    {"album", "Albums"},
    {"track", "Tracks"},
    {"video", "Videos"},
    {"audio", "Tracks"},
    {"photo", "Photos"},
}};

// Player platforms the media server reports under another name.
inline constexpr Table<std::string_view, 8> PLATFORM_NAME_OVERRIDES{{
    {"Konvergo", "Plex Media Player"},
    {"Mystery 3", "Playstation 3"},
    {"Mystery 4", "Playstation 4"},
    {"Mystery 5", "Xbox 360"},
    {"WebMAF", "Playstation 4"},
    {"windows", "Windows"},
    {"osx", "macOS"},
    {"macos", "macOS"},
}};

inline constexpr Table<std::string_view, 1> PMS_PLATFORM_NAME_OVERRIDES{{{"MacOSX", "Mac"}}};

// Lower-case fragments of a platform name to an icon name, in descending
// order of the fragment so that a longer name wins over its prefix.
inline constexpr Table<std::string_view, 37> PLATFORM_NAMES{{
    {"xbox", "xbox"},
    {"xbmc", "xbmc"},
    {"windows phone", "wp"},
    {"windows", "windows"},
    {"wiiu", "wiiu"},
    {"webos", "lg"},
    {"vizio", "opera"},
    {"tvos", "atv"},
    {"tizen", "samsung"},
    {"tivo", "tivo"},
    {"synclounge", "synclounge"},
    {"samsung", "samsung"},
    {"safari", "safari"},
    {"roku", "roku"},
    {"plextogether", "synclounge"},
    {"plexamp", "plexamp"},
    {"plex media player", "plex"},
    {"plex home theater", "plex"},
    {"playstation", "playstation"},
    {"osx", "macos"},
    {"opera", "opera"},
    {"nexus", "android"},
    {"netcast", "lg"},
    {"microsoft edge", "msedge"},
    {"macos", "macos"},
    {"linux", "linux"},
    {"kodi", "kodi"},
    {"iphone", "ios"},
    {"ipad", "ios"},
    {"ios", "ios"},
    {"internet explorer", "ie"},
    {"firefox", "firefox"},
    {"dlna", "dlna"},
    {"chromecast", "chromecast"},
    {"chrome", "chrome"},
    {"apple tv", "atv"},
    {"android", "android"},
}};

inline constexpr Table<std::string_view, 3> VIDEO_RESOLUTION_OVERRIDES{{{"sd", "SD"}, {"2k", "2K"}, {"4k", "4K"}}};

// Channel count (as text) to layout name.
inline constexpr Table<std::string_view, 7> AUDIO_CHANNELS{{
    {"1", "Mono"},
    {"2", "Stereo"},
    {"3", "2.1"},
    {"4", "3.1"},
    {"6", "5.1"},
    {"7", "6.1"},
    {"8", "7.1"},
}};

// Bit rates in kbps to the media server's quality profiles, descending.
inline constexpr Table<int, 13> VIDEO_QUALITY_PROFILES{{
    {20000, "20 Mbps 1080p"},
    {12000, "12 Mbps 1080p"},
    {10000, "10 Mbps 1080p"},
    {8000, "8 Mbps 1080p"},
    {4000, "4 Mbps 720p"},
    {3000, "3 Mbps 720p"},
    {2000, "2 Mbps 720p"},
    {1500, "1.5 Mbps 480p"},
    {720, "0.7 Mbps 328p"},
    {320, "0.3 Mbps 240p"},
    {208, "0.2 Mbps 160p"},
    {96, "0.096 Mbps"},
    {64, "0.064 Mbps"},
}};

inline constexpr Table<int, 6> AUDIO_QUALITY_PROFILES{{
    {512, "512 kbps"},
    {320, "320 kbps"},
    {256, "256 kbps"},
    {192, "192 kbps"},
    {128, "128 kbps"},
    {96, "96 kbps"},
}};

inline constexpr std::array<std::string_view, 6> HW_DECODERS{"d3d11va",       "dxva2", "videotoolbox",
                                                             "mediacodecndk", "vaapi", "nvdec"};
inline constexpr std::array<std::string_view, 6> HW_ENCODERS{"qsv",           "mf",    "videotoolbox",
                                                             "mediacodecndk", "vaapi", "nvenc"};

// Extra type number (as text) to its name.
inline constexpr Table<std::string_view, 8> EXTRA_TYPES{{
    {"1", "Trailer"},
    {"2", "Deleted Scene"},
    {"3", "Interview"},
    {"5", "Behind the Scenes"},
    {"6", "Scene"},
    {"10", "Featurette"},
    {"11", "Short"},
    {"12", "Other"},
}};

// Task display names of the scheduled-task page, in the order shown, with
// their kind ("scheduled" or "websocket").
inline constexpr Table<std::string_view, 13> SCHEDULER_LIST{{
    {"Check GitHub for updates", "scheduled"},
    {"Check for server response", "websocket"},
    {"Check for active sessions", "websocket"},
    {"Check for recently added items", "websocket"},
    {"Check for server remote access", "websocket"},
    {"Check for Plex updates", "scheduled"},
    {"Refresh users list", "scheduled"},
    {"Refresh libraries list", "scheduled"},
    {"Refresh Plex server URLs", "scheduled"},
    {"Check Kestrune Plex token", "scheduled"},
    {"Optimize Kestrune database", "scheduled"},
    {"Backup Kestrune database", "scheduled"},
    {"Backup Kestrune config", "scheduled"},
}};

// The platform as stored and shown ("Konvergo" is "Plex Media Player"); any
// other platform as reported.
std::string platform_display_name(std::string_view reported);
// The media server's own platform as the release list names it.
std::string pms_platform_display_name(std::string_view platform);
// Icon of a player platform: the first fragment of PLATFORM_NAMES found in
// the lower-cased name; "default" when none is.
std::string platform_icon(std::string_view platform);
// "SD", "2K", "4K" for their lower-case forms; any other resolution as given.
std::string video_resolution_display(std::string_view resolution);
// Layout name of a channel count; the count itself when it has none.
std::string audio_channel_layout(std::string_view channels);
// The quality profile of a transcoded stream: the smallest profile bit rate
// between the stream's and the source's bit rate (both included);
// "Original" when there is none.
std::string video_quality_profile(std::int64_t stream_kbps, std::int64_t source_kbps);
std::string audio_quality_profile(std::int64_t stream_kbps, std::int64_t source_kbps);
// Whether a decoder or encoder name (any case) is a hardware codec.
bool is_hw_decoder(std::string_view codec);
bool is_hw_encoder(std::string_view codec);

// Help of the date and time format settings: eleven maps with `category`
// and `parameters` (each `value`, `description`, `example`), in order.
const nlohmann::ordered_json& DATE_TIME_FORMATS();

// Notification parameters: six categories, each `category` and
// `parameters` (each `name`, `type`, `value`, `description`, optional
// `example` and `help_text`), 306 entries with distinct keys, in order.
const nlohmann::ordered_json& NOTIFICATION_PARAMETERS();
// Every notification parameter key to its type ("str", "int", "float"), in
// table order.
const nlohmann::ordered_json& NOTIFICATION_PARAMETERS_TYPES();
// The type of one notification parameter; nothing for a key not in the table.
std::optional<std::string_view> notification_parameter_type(std::string_view key);
// Newsletter parameters, in the layout of NOTIFICATION_PARAMETERS.
const nlohmann::ordered_json& NEWSLETTER_PARAMETERS();

}  // namespace vornix::common
