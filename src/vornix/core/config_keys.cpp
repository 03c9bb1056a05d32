// The key table: every setting's name, type, section, default and special
// lists, declared once. Loading, saving, the settings page and the import all
// read it.
#include <algorithm>
#include <cctype>

#include "vornix/core/config.h"
#include "vornix/core/helpers.h"

namespace vornix::config {

namespace {

// One line of the table below. It holds just pointers and numbers, so the whole table can be
// constexpr and exist before any dynamic initialisation; definitions() turns each row into a
// KeyDef with owned strings and a parsed default. A new setting needs one row here, and its flags
// put it into the special lists without further code.
struct Row {
  // Must be written in upper case and be unique. find_key upper-cases what it is asked for and
  // compares exactly, so a row with a lower-case letter could not be found, and of two rows with
  // the same name just one would be reached.
  const char* name;
  // Has to agree with default_json: the default is parsed and stored as it is, with no conversion
  // through read_as. An integer row therefore needs a JSON number, a list row a JSON array and a
  // map row a JSON object.
  KeyType type;
  // Copied unchanged into KeyDef, so the spelling and letter case given here are what the rest of
  // the program sees. The rows of one section stand together, but nothing in this code depends on
  // that grouping.
  const char* section;
  // JSON text, not the plain value. A text default therefore carries its own quotes inside the raw
  // string: R"("HH:mm")" parses to the five characters HH:mm, R"("")" to an empty text and R"(0)"
  // to the number 0. A raw string with nothing in it would not be valid JSON, so an empty text
  // still needs the inner quotes.
  const char* default_json;
  // KeyFlag bits joined with |, or 0 for a key that is in none of the special lists but is still
  // defined and found by name. HTTP_PASSWORD, for example, joins kSettingsField (1), kMasked (4),
  // kNoImport (8) and kSecret (64) into 77, which puts it both among the settings fields and among
  // the keys that an import leaves out.
  unsigned flags;
};

// TheMovieDB lookups stay off until the owner enters a key, and no push relay
// is configured until one is set: both default to empty.
constexpr Row kRows[] = {
    {"ALLOW_GUEST_ACCESS", KeyType::integer, "General", R"(0)", kSettingsCheckbox},
    {"DATE_FORMAT", KeyType::text, "General", R"("YYYY-MM-DD")", kSettingsField},
    {"TIME_FORMAT", KeyType::text, "General", R"("HH:mm")", kSettingsField},
    {"ANON_REDIRECT", KeyType::text, "General", R"("")", kSettingsField},
    {"ANON_REDIRECT_DYNAMIC", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"API_ENABLED", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"API_KEY", KeyType::text, "General", R"("")", kSettingsField | kMasked},
    {"API_SQL", KeyType::integer, "General", R"(0)", 0},
    {"BACKUP_DAYS", KeyType::integer, "General", R"(3)", kSettingsField},
    {"BACKUP_DIR", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"BACKUP_INTERVAL", KeyType::integer, "General", R"(6)", kSettingsField},
    {"CACHE_DIR", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"CACHE_IMAGES", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"CHECK_GITHUB", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"CHECK_GITHUB_INTERVAL", KeyType::integer, "General", R"(6)", kSettingsField},
    {"CHECK_GITHUB_ON_STARTUP", KeyType::integer, "General", R"(1)", 0},
    {"CLEANUP_FILES", KeyType::integer, "General", R"(0)", 0},
    {"DO_NOT_OVERRIDE_GIT_BRANCH", KeyType::integer, "General", R"(0)", 0},
    {"ENABLE_HTTPS", KeyType::integer, "General", R"(0)", kSettingsCheckbox | kNoImport},
    {"EXPORT_DIR", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"FIRST_RUN_COMPLETE", KeyType::integer, "General", R"(0)", kNoImport},
    {"FREEZE_DB", KeyType::integer, "General", R"(0)", 0},
    {"GET_FILE_SIZES", KeyType::integer, "General", R"(0)", kSettingsCheckbox},
    {"GET_FILE_SIZES_HOLD", KeyType::map, "General", R"({"section_ids": [], "rating_keys": []})", kNoImport},
    {"GIT_BRANCH", KeyType::text, "General", R"("master")", kSettingsField | kNoImportDocker},
    {"GIT_PATH", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"GIT_REMOTE", KeyType::text, "General", R"("origin")", kSettingsField | kNoImportDocker},
    {"GIT_TOKEN", KeyType::text, "General", R"("")", kSettingsField | kMasked | kSecret},
    {"GIT_USER", KeyType::text, "General", R"("Kestrune")", 0},
    {"GIT_REPO", KeyType::text, "General", R"("Kestrune")", 0},
    {"GROUP_HISTORY_TABLES", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"HISTORY_TABLE_ACTIVITY", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"HOME_SECTIONS", KeyType::list, "General",
     R"(["current_activity", "watch_stats", "library_stats", "recently_added"])", kSettingsField},
    {"HOME_LIBRARY_CARDS", KeyType::list, "General", R"([])", kSettingsField},
    {"HOME_STATS_CARDS", KeyType::list, "General",
     R"(["top_movies", "popular_movies", "top_tv", "popular_tv", "top_music", "popular_music", "last_watched", "top_libraries", "top_users", "top_platforms", "most_concurrent"])",
     kSettingsField},
    {"HOME_REFRESH_INTERVAL", KeyType::integer, "General", R"(10)", kSettingsField},
    {"HTTPS_CREATE_CERT", KeyType::integer, "General", R"(1)", kSettingsCheckbox | kNoImport},
    {"HTTPS_CERT", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"HTTPS_CERT_CHAIN", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"HTTPS_KEY", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"HTTPS_DOMAIN", KeyType::text, "General", R"("localhost")", kSettingsField},
    {"HTTPS_IP", KeyType::text, "General", R"("127.0.0.1")", kSettingsField},
    {"HTTP_BASIC_AUTH", KeyType::integer, "General", R"(0)", 0},
    {"HTTP_ENVIRONMENT", KeyType::text, "General", R"("production")", 0},
    {"HTTP_HASH_PASSWORD", KeyType::integer, "General", R"(1)", kNoImport},
    {"HTTP_HASHED_PASSWORD", KeyType::integer, "General", R"(1)", kNoImport},
    {"HTTP_HOST", KeyType::text, "General", R"("0.0.0.0")", kNoImport},
    {"HTTP_PASSWORD", KeyType::text, "General", R"("")", kSettingsField | kNoImport | kMasked | kSecret},
    {"HTTP_PORT", KeyType::integer, "General", R"(8181)", kSettingsField | kNoImport},
    {"HTTP_PROXY", KeyType::integer, "General", R"(0)", kSettingsCheckbox},
    {"HTTP_ROOT", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"HTTP_USERNAME", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"HTTP_PLEX_ADMIN", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"HTTP_BASE_URL", KeyType::text, "General", R"("")", kSettingsField},
    {"HTTP_RATE_LIMIT_ATTEMPTS", KeyType::integer, "General", R"(10)", 0},
    {"HTTP_RATE_LIMIT_ATTEMPTS_INTERVAL", KeyType::integer, "General", R"(300)", 0},
    {"HTTP_RATE_LIMIT_LOCKOUT_TIME", KeyType::integer, "General", R"(300)", 0},
    {"HTTP_THREAD_POOL", KeyType::integer, "General", R"(10)", 0},
    {"INTERFACE", KeyType::text, "General", R"("default")", 0},
    {"LAUNCH_BROWSER", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"LAUNCH_STARTUP", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"LOG_BLACKLIST", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"LOG_BLACKLIST_USERNAMES", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"LOG_DIR", KeyType::text, "General", R"("")", kSettingsField | kNoImport},
    {"MUSICBRAINZ_LOOKUP", KeyType::integer, "General", R"(0)", kSettingsCheckbox},
    {"VORNIX_AUTO_UPDATE", KeyType::integer, "General", R"(0)", kSettingsCheckbox | kNoImportDocker},
    {"SHOW_ADVANCED_SETTINGS", KeyType::integer, "General", R"(0)", kSettingsField},
    {"THEMOVIEDB_APIKEY", KeyType::text, "General", R"("")", kMasked | kSecret},
    {"THEMOVIEDB_LOOKUP", KeyType::integer, "General", R"(0)", kSettingsCheckbox},
    {"TVMAZE_LOOKUP", KeyType::integer, "General", R"(0)", kSettingsCheckbox},
    {"UPDATE_DB_INTERVAL", KeyType::integer, "General", R"(24)", 0},
    {"UPDATE_SHOW_CHANGELOG", KeyType::integer, "General", R"(1)", 0},
    {"WEEK_START_MONDAY", KeyType::integer, "General", R"(0)", kSettingsCheckbox},
    {"SYS_TRAY_ICON", KeyType::integer, "General", R"(1)", kSettingsCheckbox},
    {"BUFFER_THRESHOLD", KeyType::integer, "Monitoring", R"(10)", kSettingsField},
    {"BUFFER_WAIT", KeyType::integer, "Monitoring", R"(900)", kSettingsField},
    {"IMGUR_CLIENT_ID", KeyType::text, "Monitoring", R"("")", kSettingsField | kMasked},
    {"LOGGING_IGNORE_INTERVAL", KeyType::integer, "Monitoring", R"(120)", kSettingsField},
    {"MOVIE_WATCHED_PERCENT", KeyType::integer, "Monitoring", R"(85)", kSettingsField},
    {"MUSIC_WATCHED_PERCENT", KeyType::integer, "Monitoring", R"(85)", kSettingsField},
    {"MONITOR_PMS_UPDATES", KeyType::integer, "Monitoring", R"(0)", kSettingsCheckbox},
    {"MONITORING_INTERVAL", KeyType::integer, "Monitoring", R"(60)", 0},
    {"NOTIFY_CONSECUTIVE", KeyType::integer, "Monitoring", R"(1)", kSettingsCheckbox},
    {"NOTIFY_CONTINUED_SESSION_THRESHOLD", KeyType::integer, "Monitoring", R"(15)", kSettingsField},
    {"NOTIFY_GROUP_RECENTLY_ADDED_GRANDPARENT", KeyType::integer, "Monitoring", R"(1)", kSettingsCheckbox},
    {"NOTIFY_GROUP_RECENTLY_ADDED_PARENT", KeyType::integer, "Monitoring", R"(1)", kSettingsCheckbox},
    {"NOTIFY_UPLOAD_POSTERS", KeyType::integer, "Monitoring", R"(0)", kSettingsField},
    {"NOTIFY_RECENTLY_ADDED_DELAY", KeyType::integer, "Monitoring", R"(300)", kSettingsField},
    {"NOTIFY_RECENTLY_ADDED_GRANDPARENT", KeyType::integer, "Monitoring", R"(0)", 0},
    {"NOTIFY_RECENTLY_ADDED_UPGRADE", KeyType::integer, "Monitoring", R"(0)", kSettingsCheckbox},
    {"NOTIFY_REMOTE_ACCESS_THRESHOLD", KeyType::integer, "Monitoring", R"(60)", kSettingsField},
    {"NOTIFY_CONCURRENT_BY_IP", KeyType::integer, "Monitoring", R"(0)", kSettingsCheckbox},
    {"NOTIFY_CONCURRENT_IPV6_CIDR", KeyType::text, "Monitoring", R"("/64")", 0},
    {"NOTIFY_CONCURRENT_THRESHOLD", KeyType::integer, "Monitoring", R"(2)", kSettingsField},
    {"NOTIFY_NEW_DEVICE_INITIAL_ONLY", KeyType::integer, "Monitoring", R"(1)", kSettingsCheckbox},
    {"NOTIFY_SERVER_CONNECTION_THRESHOLD", KeyType::integer, "Monitoring", R"(60)", kSettingsField},
    {"NOTIFY_SERVER_UPDATE_REPEAT", KeyType::integer, "Monitoring", R"(0)", kSettingsCheckbox},
    {"NOTIFY_VORNIX_UPDATE_REPEAT", KeyType::integer, "Monitoring", R"(0)", kSettingsCheckbox},
    {"REFRESH_LIBRARIES_INTERVAL", KeyType::integer, "Monitoring", R"(12)", kSettingsField},
    {"REFRESH_LIBRARIES_ON_STARTUP", KeyType::integer, "Monitoring", R"(1)", kSettingsCheckbox},
    {"REFRESH_USERS_INTERVAL", KeyType::integer, "Monitoring", R"(12)", kSettingsField},
    {"REFRESH_USERS_ON_STARTUP", KeyType::integer, "Monitoring", R"(1)", kSettingsCheckbox},
    {"TV_WATCHED_PERCENT", KeyType::integer, "Monitoring", R"(85)", kSettingsField},
    {"WATCHED_MARKER", KeyType::integer, "Monitoring", R"(3)", kSettingsField},
    {"ALLOW_MOUNTED_FOLDERS", KeyType::integer, "Advanced", R"(0)", 0},
    {"PMS_TIMEOUT", KeyType::integer, "Advanced", R"(15)", 0},
    {"PMS_UPDATE_CHECK_INTERVAL", KeyType::integer, "Advanced", R"(24)", kSettingsField},
    {"CACHE_SIZEMB", KeyType::integer, "Advanced", R"(32)", 0},
    {"CACHE_IMAGES_SIZEMB", KeyType::integer, "Advanced", R"(1024)", 0},
    {"CHECK_DOCKER_MOUNT", KeyType::integer, "Advanced", R"(1)", 0},
    {"CHECK_GITHUB_CACHE_SECONDS", KeyType::integer, "Advanced", R"(3600)", 0},
    {"CONFIG_VERSION", KeyType::integer, "Advanced", R"(0)", 0},
    {"EXPORT_THREADS", KeyType::integer, "Advanced", R"(8)", 0},
    {"HTTPS_MIN_TLS_VERSION", KeyType::text, "Advanced", R"("TLSv1.2")", 0},
    {"JOURNAL_MODE", KeyType::text, "Advanced", R"("WAL")", 0},
    {"METADATA_CACHE_SECONDS", KeyType::integer, "Advanced", R"(1800)", 0},
    {"NOTIFICATION_THREADS", KeyType::integer, "Advanced", R"(2)", 0},
    {"NOTIFY_TEXT_EVAL", KeyType::integer, "Advanced", R"(0)", 0},
    {"REMOTE_APP_PUSH_URL", KeyType::text, "Advanced", R"("")", 0},
    {"SESSION_DB_WRITE_ATTEMPTS", KeyType::integer, "Advanced", R"(5)", 0},
    {"SYNCHRONOUS_MODE", KeyType::text, "Advanced", R"("NORMAL")", 0},
    {"VERBOSE_LOGS", KeyType::integer, "Advanced", R"(1)", 0},
    {"VERIFY_SSL_CERT", KeyType::bool_int, "Advanced", R"(1)", 0},
    {"WEBSOCKET_MONITOR_PING_PONG", KeyType::integer, "Advanced", R"(0)", 0},
    {"WEBSOCKET_CONNECTION_ATTEMPTS", KeyType::integer, "Advanced", R"(5)", 0},
    {"WEBSOCKET_CONNECTION_TIMEOUT", KeyType::integer, "Advanced", R"(5)", 0},
    {"JWT_SECRET", KeyType::text, "Advanced", R"("")", kNoImport | kMasked | kNoDownload},
    {"JWT_UPDATE_SECRET", KeyType::bool_int, "Advanced", R"(0)", 0},
    {"SYSTEM_ANALYTICS", KeyType::integer, "Advanced", R"(1)", kSettingsCheckbox},
    {"ANALYTICS_API_SECRET", KeyType::text, "Advanced", R"("")", kMasked | kSecret},
    {"ANALYTICS_MEASUREMENT_ID", KeyType::text, "Advanced", R"("")", kMasked},
    {"X_FRAME_OPTIONS", KeyType::text, "Advanced", R"("SAMEORIGIN")", 0},
    {"PMS_CLIENT_ID", KeyType::text, "PMS", R"("")", kSettingsField | kMasked},
    {"PMS_IDENTIFIER", KeyType::text, "PMS", R"("")", kSettingsField | kMasked},
    {"PMS_IP", KeyType::text, "PMS", R"("127.0.0.1")", kSettingsField},
    {"PMS_IS_REMOTE", KeyType::integer, "PMS", R"(0)", kSettingsField},
    {"PMS_LANGUAGE", KeyType::text, "PMS", R"("")", 0},
    {"PMS_LOGS_FOLDER", KeyType::text, "PMS", R"("")", kSettingsField | kNoImport},
    {"PMS_LOGS_LINE_CAP", KeyType::integer, "PMS", R"(1000)", 0},
    {"PMS_NAME", KeyType::text, "PMS", R"("")", kSettingsField},
    {"PMS_NAME_OVERRIDE", KeyType::text, "PMS", R"("")", 0},
    {"PMS_PORT", KeyType::integer, "PMS", R"(32400)", kSettingsField},
    {"PMS_TOKEN", KeyType::text, "PMS", R"("")", kNoImport | kMasked | kNoDownload},
    {"PMS_SSL", KeyType::integer, "PMS", R"(0)", kSettingsField},
    {"PMS_URL", KeyType::text, "PMS", R"("")", kSettingsField},
    {"PMS_URL_OVERRIDE", KeyType::text, "PMS", R"("")", 0},
    {"PMS_URL_MANUAL", KeyType::integer, "PMS", R"(0)", kSettingsCheckbox},
    {"PMS_USE_BIF", KeyType::integer, "PMS", R"(0)", 0},
    {"PMS_UUID", KeyType::text, "PMS", R"("")", 0},
    {"PMS_PLEXPASS", KeyType::integer, "PMS", R"(0)", 0},
    {"PMS_PLATFORM", KeyType::text, "PMS", R"("")", 0},
    {"PMS_VERSION", KeyType::text, "PMS", R"("")", kSettingsField},
    {"PMS_UPDATE_CHANNEL", KeyType::text, "PMS", R"("plex")", kSettingsField},
    {"PMS_UPDATE_DISTRO", KeyType::text, "PMS", R"("")", kSettingsField},
    {"PMS_UPDATE_DISTRO_BUILD", KeyType::text, "PMS", R"("")", kSettingsField},
    {"PMS_WEB_URL", KeyType::text, "PMS", R"("https://app.plex.tv/desktop")", kSettingsField},
    {"NEWSLETTER_AUTH", KeyType::integer, "Newsletter", R"(0)", kSettingsField},
    {"NEWSLETTER_PASSWORD", KeyType::text, "Newsletter", R"("")", kSettingsField | kMasked | kSecret},
    {"NEWSLETTER_CUSTOM_DIR", KeyType::text, "Newsletter", R"("")", kSettingsField | kNoImport},
    {"NEWSLETTER_INLINE_STYLES", KeyType::integer, "Newsletter", R"(1)", kSettingsCheckbox},
    {"NEWSLETTER_TEMPLATES", KeyType::text, "Newsletter", R"("newsletters")", 0},
    {"NEWSLETTER_DIR", KeyType::text, "Newsletter", R"("")", kSettingsField | kNoImport},
    {"NEWSLETTER_SELF_HOSTED", KeyType::integer, "Newsletter", R"(0)", kSettingsCheckbox},
    {"CLOUDINARY_CLOUD_NAME", KeyType::text, "Cloudinary", R"("")", kSettingsField},
    {"CLOUDINARY_API_KEY", KeyType::text, "Cloudinary", R"("")", kSettingsField | kMasked},
    {"CLOUDINARY_API_SECRET", KeyType::text, "Cloudinary", R"("")", kSettingsField | kMasked | kSecret},
};

// Collects the names of the rows that carry the flag, in table order, and returns an empty list
// when there are none. It expects a single bit: with two bits joined, a row having either one
// would match, not just rows having both. The names are copied, so the result does not depend on
// the table's storage. It scans the whole table, which is why the callers below keep their result
// in a static.
std::vector<std::string> names_with(unsigned flag) {
  std::vector<std::string> out;
  for (const auto& def : definitions())
    if (def.flags & flag) out.push_back(def.name);
  return out;
}

}  // namespace

// Works on one byte at a time and leaves digits and underscores as they are, so HTTP_PORT gives
// http_port and NOTIFY_CONCURRENT_IPV6_CIDR gives notify_concurrent_ipv6_cidr. find_key accepts
// this form too, so a name read from the file leads back to its row.
std::string KeyDef::ini_name() const {
  std::string out = name;
  // std::tolower is defined for unsigned char values and EOF; a negative char passed directly
  // would be undefined behaviour, hence the inner cast. It returns an int, hence the outer one.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Builds the table at the first call and hands out the same vector afterwards. Initialisation of a
// local static is thread-safe, so several threads may make the first call together; one builds and
// the others wait. If a default failed to parse and threw, the static would stay uninitialised and
// the next call would try again. The vector is const and lives until the program ends, which
// find_key relies on when it keeps pointers to its elements.
const std::vector<KeyDef>& definitions() {
  static const std::vector<KeyDef> table = [] {
    std::vector<KeyDef> out;
    // The row count is known from the array, so the vector allocates once and no KeyDef is moved
    // while the table grows.
    out.reserve(std::size(kRows));
    for (const auto& row : kRows)
      out.push_back(KeyDef{row.name, row.type, row.section, Json::parse(row.default_json), row.flags});
    return out;
  }();
  return table;
}

// Binary search over a second index of pointers, because the table itself is ordered by section
// and not by name: TV_WATCHED_PERCENT stands before ALLOW_MOUNTED_FOLDERS. The index is built
// once, at the first call, and the table keeps its own order for the special lists. The returned
// pointer refers to the shared table, so callers must not delete it. An unknown or empty name
// gives nullptr.
const KeyDef* find_key(std::string_view name) {
  static const std::vector<const KeyDef*> sorted = [] {
    // Pointers rather than copies, so that a caller gets the very KeyDef that definitions() holds,
    // and repeated lookups of one key give the same address.
    std::vector<const KeyDef*> out;
    for (const auto& def : definitions()) out.push_back(&def);
    // Plain byte order, in which the underscore comes after the upper-case letters: HTTPS_CERT
    // sorts before HTTP_HOST because S is 0x53 and the underscore 0x5F. The comparison in the
    // search below has to use the same order, or lower_bound would miss names that are present.
    std::sort(out.begin(), out.end(), [](const KeyDef* a, const KeyDef* b) { return a->name < b->name; });
    return out;
  }();
  // Done before the search because the index holds upper-case names: http_port, Http_Port and
  // HTTP_PORT all become HTTP_PORT and reach the same row.
  std::string upper = helpers::upper_ascii(name);
  auto it = std::lower_bound(sorted.begin(), sorted.end(), upper,
                             [](const KeyDef* def, const std::string& n) { return def->name < n; });
  // lower_bound gives the first name that is not less than the one asked for, which need not be
  // equal to it. HTTP_POR lands on HTTP_PORT and is turned down by the comparison, while a name
  // beyond the last entry, such as ZZZ, gives end(), which must be tested first because it cannot
  // be dereferenced.
  return it != sorted.end() && (*it)->name == upper ? *it : nullptr;
}

// Chosen by flag, not by type: BACKUP_DAYS is an integer and HOME_SECTIONS a list, yet both are
// here. The list starts DATE_FORMAT, TIME_FORMAT, ANON_REDIRECT, skipping ALLOW_GUEST_ACCESS,
// which is a checkbox.
const std::vector<std::string>& settings_keys() {
  static const auto list = names_with(kSettingsField);
  return list;
}
// Shares no key with settings_keys(), since no row carries both flags; keep it so when adding one.
// The rows here are of integer type with 0 or 1 as default. The two bool_int keys, VERIFY_SSL_CERT
// and JWT_UPDATE_SECRET, have no flags and so are absent.
const std::vector<std::string>& checked_settings_keys() {
  static const auto list = names_with(kSettingsCheckbox);
  return list;
}
// import_kestrune_config removes these entries from the imported tree, so the running values
// survive the merge. Setting kNoImport on a row is enough to protect another key.
const std::vector<std::string>& do_not_import_keys() {
  static const auto list = names_with(kNoImport);
  return list;
}
// Comes on top of do_not_import_keys() and does not replace it. At present it holds GIT_BRANCH,
// GIT_REMOTE and VORNIX_AUTO_UPDATE, which an import outside a container or snap does take over.
const std::vector<std::string>& do_not_import_keys_docker() {
  static const auto list = names_with(kNoImportDocker);
  return list;
}
// Holds JWT_SECRET and PMS_TOKEN. Both rows also carry kNoImport, so a file in which they were
// blanked does not wipe the running values when it is imported again.
const std::vector<std::string>& do_not_download_keys() {
  static const auto list = names_with(kNoDownload);
  return list;
}
// These are matched against entry names, independently of the kMasked flag, so they can also cover
// entries that have no row. The leading underscore narrows the match: _ID is found in
// IMGUR_CLIENT_ID but not in NOTIFY_CONCURRENT_IPV6_CIDR, where ID follows a C. It is also why
// _APIKEY and _APITOKEN are listed on their own, as THEMOVIEDB_APIKEY does not contain _KEY.
const std::vector<std::string>& blacklist_keys() {
  static const std::vector<std::string> list = {"_APITOKEN", "_TOKEN",  "_KEY", "_SECRET",
                                                "_PASSWORD", "_APIKEY", "_ID",  "_HOOK"};
  return list;
}
// Needed because HTTPS_KEY contains the fragment _KEY and would otherwise count as a secret; its
// row accordingly has no kMasked flag.
const std::vector<std::string>& whitelist_keys() {
  static const std::vector<std::string> list = {"HTTPS_KEY"};
  return list;
}

}  // namespace vornix::config
