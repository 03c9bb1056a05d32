// The installed version, git, the update check and its cache, the wiring.
#include "vornix/core/versioncheck.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <tuple>

#include "vornix/core/common.h"
#include "vornix/core/config.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/request.h"
#include "vornix/core/service_urls.h"
#include "vornix/core/state.h"
#include "vornix/core/tray.h"
#include "vornix/core/version.h"
#include "vornix/core/versioncheck_internal.h"

namespace vornix::versioncheck {

namespace fs = std::filesystem;

namespace {

// Kept in minutes because runGit prints count() as minutes; passing it to run_process converts it
// to seconds.
constexpr auto kGitTimeout = std::chrono::minutes(5);
constexpr double kRestTimeout = 20;
// What a release build of the program takes in its staging folder, with a
// margin left for the log and the history once it is done.
constexpr std::uintmax_t kBuildSpace = (3ull << 30) + (512ull << 20);

// Serialises the checks: one at a time, the next one waits.
std::recursive_mutex g_check_mu;

// Guards the three values below. It is apart from g_check_mu, so a setter need not wait for a
// running check, and it is not recursive: nothing may call a setter or getter while holding it.
std::mutex g_seam_mu;
std::optional<BuildRecipe> g_recipe;
std::optional<std::string> g_signing_key;
std::function<void()> g_auto_update;

// A missing file answers nothing, an empty one an empty string; get_version_from_file relies on
// the difference.
std::optional<std::string> read_stripped(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return detail::strip(ss.str());
}

// For log lines alone: arguments are joined without quoting, so the text may not show where one
// ends. The process gets the separate arguments.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// Works on a copy of the whole state and stores it back, so the fields that `change` leaves alone
// keep the values just read.
void publish(const std::function<void(UpdateState&)>& change) {
  auto state = get_update_state();
  change(state);
  set_update_state(state);
}

std::string api_url(const std::string& path) { return service_urls::base(Service::code_hosting_api) + path; }

std::optional<Json> fetch(const std::string& url, bool want_list, bool accept_404, const std::string& token) {
  request::Options options;
  options.timeout = kRestTimeout;
  // For the compare request a 404 is an answer too: its JSON object has no "ahead_by", which
  // check_github reports as versions that cannot be compared.
  if (accept_404) options.whitelist_status_code = {404};
  if (!token.empty()) options.headers.emplace_back("Authorization", fmt::format("token {}", token));
  return request::request_json(
      url, [want_list](const Json& j) { return want_list ? j.is_array() : j.is_object(); }, options);
}

// The cached answer when allowed, else the service's (stored in the cache).
std::optional<Json> cached_or_fetch(const std::string& kind, bool use_cache,
                                    const std::function<std::optional<Json>()>& get) {
  if (use_cache) {
    if (auto cached = github_cache(kind, std::nullopt, true)) return cached;
  }
  auto answer = get();
  // A fresh answer is stored even when the cache was not to be read, so the next check that may
  // use the cache finds it.
  if (answer) github_cache(kind, answer);
  return answer;
}

fs::path cache_file(const std::string& kind) {
  return fs::path(detail::setting("CACHE_DIR")) / fmt::format("github_{}.json", kind);
}

}  // namespace

namespace detail {

std::string strip(std::string_view text, std::string_view chars) {
  const auto first = text.find_first_not_of(chars);
  // Text made up wholly of `chars`, or empty, ends here; substr would throw if it were given npos
  // as its start.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(chars);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) {
    // getline splits at the line feed and leaves the carriage return of a CRLF ending in the line.
    // A final line feed adds no empty line at the end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string setting(std::string_view key) { return CONFIG ? CONFIG->get_str(key) : std::string(); }

// Accepts lowercase letters and digits of any length above zero: "3fa9" passes, "HEAD" and "a/b"
// do not. Callers depend on it to keep git messages and path characters out of versions and
// request paths.
bool looks_like_hash(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string signing_key() {
  std::lock_guard g(g_seam_mu);
  // The optional decides, not its text: an override holding an empty string still replaces the
  // built-in key.
  return g_signing_key ? *g_signing_key : std::string(version::UPDATE_PUBLIC_KEY_PEM);
}

BuildRecipe build_recipe() {
  std::lock_guard g(g_seam_mu);
  return g_recipe ? *g_recipe : default_build_recipe();
}

std::optional<std::string> head_commit() {
  auto out = runGit({"rev-parse", "HEAD"});
  if (!out || !looks_like_hash(*out)) return std::nullopt;
  return out;
}

}  // namespace detail

// ---- Installed version --------------------------------------------------

std::pair<std::optional<std::string>, std::string> get_version_from_file() {
  auto version = read_stripped(fs::path(PROG_DIR) / "version.txt");
  auto branch = read_stripped(fs::path(PROG_DIR) / "branch.txt");
  // The build's branch stands in for a missing branch.txt only; an empty file gives an empty
  // branch.
  return {version, branch ? *branch : std::string(common::BRANCH)};
}

// Must run before the first update check: it publishes install_type, which installed_version reads
// to tell a git install from the others. The order of the tests matters as well: a frozen build is
// recognised before a .git entry, and a .git entry before Docker or Snap, so a checkout inside a
// container counts as "git".
services::VersionInfo get_version() {
  auto from_file = [](const std::string& type) {
    publish([&](UpdateState& s) { s.install_type = type; });
    auto [version, branch] = get_version_from_file();
    return services::VersionInfo{version.value_or(""), "origin", branch};
  };
#if defined(_WIN32)
  if (FROZEN) return from_file("windows");
#elif defined(__APPLE__)
  if (FROZEN) return from_file("macos");
#endif
  std::error_code ec;
  // With the error code, a folder that cannot be examined reads as having no .git instead of
  // throwing, and the later install types are tried.
  if (fs::exists(fs::path(PROG_DIR) / ".git", ec)) {
    publish([](UpdateState& s) { s.install_type = "git"; });
    services::VersionInfo info;
    auto head = runGit({"rev-parse", "HEAD"});
    if (!head) {
      logger::error("Could not find latest installed version.");
    } else if (!detail::looks_like_hash(*head)) {
      logger::error("Output does not look like a hash, not using it.");
    } else {
      // May differ from HEAD: when the sources moved on without a finished build, the version is
      // the commit the binary was built from.
      info.current_version = *detail::installed_commit(head);
    }
    if (const auto failed = rolled_back_program()) {
      logger::error("The new program {} ended before it was ready: Kestrune went back to the previous one", *failed);
      // The sources go back with it to what it was built from.
      const auto built = detail::recorded_commit(*failed);
      // Also true when HEAD could not be read, since an empty optional differs from any commit.
      if (built && built != head) {
        // The lock is held until the reset has ended. When it cannot be had, the sources stay as
        // they are and startup goes on.
        if (const auto lock = detail::lock_program_folder()) {
          runGit({"reset", "--hard", *built});
          logger::info("The sources are back at commit {}", *built);
        }
      }
    }

    const auto git_remote = detail::setting("GIT_REMOTE");
    const auto git_branch = detail::setting("GIT_BRANCH");
    // The configured pair wins only with a branch set. GIT_REMOTE may still be empty here; the
    // fallback below then fills in "origin".
    if (CONFIG && CONFIG->get_bool("DO_NOT_OVERRIDE_GIT_BRANCH") && !git_branch.empty()) {
      info.git_remote = git_remote;
      info.git_branch = git_branch;
    } else if (auto upstream = runGit({"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"})) {
      const auto slash = upstream->rfind('/');
      if (slash != std::string::npos) {
        info.git_remote = upstream->substr(0, slash);
        info.git_branch = upstream->substr(slash + 1);
      }
    }
    if (info.git_remote.empty()) {
      if (!git_remote.empty()) {
        logger::error("Could not retrieve remote name from git. Falling back to {}.", git_remote);
        info.git_remote = git_remote;
      } else {
        logger::error("Could not retrieve remote name from git. Defaulting to origin.");
        info.git_remote = "origin";
      }
    }
    if (info.git_branch.empty()) {
      if (!git_branch.empty()) {
        logger::error("Could not retrieve branch name from git. Falling back to {}.", git_branch);
        info.git_branch = git_branch;
      } else {
        logger::error("Could not retrieve branch name from git. Defaulting to master.");
        info.git_branch = "master";
      }
    }
    return info;
  }
  if (DOCKER) return from_file("docker");
  if (SNAP) return from_file("snap");
  return from_file("source");
}

// ---- git ----------------------------------------------------------------

bool valid_git_name(std::string_view name) {
  // The empty test stands first because front() and back() need at least one character. A leading
  // "-" would let git take the name for an option.
  if (name.empty() || name.front() == '-' || name.front() == '/' || name.back() == '/' || name.back() == '.')
    return false;
  // These mean something else to git: "@" is short for HEAD, ".." makes a range and "@{" opens a
  // reflog or upstream expression.
  if (name == "@" || name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos)
    return false;
  // As unsigned char, the bytes of UTF-8 letters are above 0x7f and pass; as a signed char they
  // would be negative and fall under the control-character test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '~' || c == '^' || c == ':' || c == '?' || c == '*' || c == '[' ||
        c == '\\')
      return false;
  }
  std::size_t start = 0;
  // Each part between slashes is tested by itself. For "feature/x" (9 characters) the first round
  // takes "feature" and sets start to 8, the second takes "x" and sets start to 10, which ends the
  // loop.
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const auto part = name.substr(start, end - start);
    if (part.starts_with('.') || part.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

namespace detail {

std::optional<RepositoryNames> checked_repository_names() {
  // Read once, and handed back as checked: callers use these copies, so a setting changed
  // meanwhile cannot slip past the test.
  RepositoryNames names{setting("GIT_REMOTE"), setting("GIT_USER"), setting("GIT_REPO"), setting("GIT_BRANCH")};
  // Owner and repository are one segment of a path each.
  for (const auto& [what, name, one_segment] :
       {std::tuple{"remote", names.remote, false}, std::tuple{"owner", names.user, true},
        std::tuple{"repository", names.repo, true}, std::tuple{"branch", names.branch, false}}) {
    // "team/app" is a valid branch name but is refused as owner or repository, where the slash
    // would add a segment to the request path.
    if (!valid_git_name(name) || (one_segment && name.find('/') != std::string::npos)) {
      logger::error("Refusing the git {} name '{}': it is not a valid git name", what, name);
      return std::nullopt;
    }
  }
  return names;
}

// What is installed: for a git install the commit its binary was built
// from when recorded, else CURRENT_VERSION.
std::string installed_version() {
  if (get_update_state().install_type != "git") return CURRENT_VERSION;
  // Without a record for the running binary, the version found at startup stands and no git
  // process is started to read HEAD.
  if (!recorded_commit(FULL_PATH)) return CURRENT_VERSION;
  // HEAD is read anew, as the sources may have moved since startup.
  return installed_commit(head_commit()).value_or(CURRENT_VERSION);
}

}  // namespace detail

// Tries the candidates in order until one gives text. Success is judged by the merged output and
// not by the exit code, so the tests below decide what callers see.
std::optional<std::string> runGit(const std::vector<std::string>& args) {
  std::vector<std::string> candidates;
  const auto git_path = detail::setting("GIT_PATH");
  candidates.push_back(git_path.empty() ? "git" : git_path);
#if defined(__APPLE__)
  candidates.push_back("/usr/local/git/bin/git");
#endif
  std::optional<std::string> output;
  for (const auto& candidate : candidates) {
    const auto command = candidate + " " + join_args(args);
    logger::debug("Trying to execute: \"{}\" in {}", command, PROG_DIR);
    std::vector<std::string> argv{candidate};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_process(argv, PROG_DIR, kGitTimeout);
    if (!result.started) {
      logger::debug("Command failed: {}", result.error);
      continue;
    }
    auto text = detail::strip(result.output);
    logger::debug("Git output: {}", text);
    // Comes before the tests of the text: a killed git may have written part of an answer, which
    // must not pass for a whole one.
    if (result.timed_out) {
      logger::error("Git did not finish within {} minutes: {}", kGitTimeout.count(), command);
      output.reset();
      continue;
    }
    // Matched anywhere in the output, so an answer that merely contains one of these texts also
    // moves on to the next candidate.
    if (text.find("not found") != std::string::npos ||
        text.find("not recognized as an internal or external command") != std::string::npos) {
      logger::debug("Unable to find git with command {}", command);
      output.reset();
      continue;
    }
    if (text.find("fatal:") != std::string::npos) {
      logger::error("Git returned bad info. Are you sure this is a git installation?");
      output.reset();
      continue;
    }
    output = text;
    if (!text.empty()) break;
  }
  // A command that succeeds without printing answers nothing as well, so callers cannot take an
  // empty optional as proof of failure.
  if (output && output->empty()) output.reset();
  return output;
}

// ---- Update check -------------------------------------------------------

std::optional<Json> github_cache(const std::string& kind, const std::optional<Json>& github_data, bool use_cache) {
  if (detail::setting("CACHE_DIR").empty()) return std::nullopt;  // no cache folder yet
  const auto path = cache_file(kind);
  if (github_data) {
    // An empty answer is not stored, and the record already in the file stays.
    if (github_data->empty()) return std::nullopt;
    const Json record{{"github_data", *github_data},
                      {"_cache_time", helpers::timestamp()},
                      {"_release_version", std::string(common::RELEASE)}};
    std::error_code ec;
    // Written beside the target and then renamed over it, so that a reader finds the old record or
    // the new one, not half of one.
    const auto tmp = path.string() + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << record.dump();
      // Buffered data may fail only when it is written out; without the flush the test below could
      // miss a full disk. The end of the block then closes the file before the rename.
      out.flush();
      if (!out) {
        fs::remove(tmp, ec);
        return std::nullopt;
      }
    }
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
    return std::nullopt;
  }
  if (!use_cache) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // A damaged or foreign file counts as no cache, and the caller asks the service again.
  const auto record = json::parse_or_null(ss.str());
  if (!record.is_object() || !json::has(record, "github_data")) return std::nullopt;
  // Without CONFIG the limit is 0, so a record of age 0 or more is refused.
  const auto max_age = CONFIG ? CONFIG->get_int("CHECK_GITHUB_CACHE_SECONDS") : 0;
  const auto age = helpers::timestamp() - json::integer(record, "_cache_time", 0);
  // With a limit of 3600, a record written at 1000 serves until 4599 and is refused from 4600 on.
  // The type test keeps a missing or non-numeric time from being used as a real one.
  if (!json::field(record, "_cache_time").is_number() || age >= max_age) return std::nullopt;
  if (json::str(record, "_release_version") != common::RELEASE) return std::nullopt;
  logger::debug("Using cached GitHub {} data", kind);
  return record.at("github_data");
}

void check_github(bool scheduler, bool notify, bool use_cache) {
  std::lock_guard lock(g_check_mu);
  // Done before any early return: a check that fails must not leave the count of an earlier one,
  // from which check_update would announce an update.
  publish([](UpdateState& s) { s.commits_behind = 0; });
  // Names go into request paths, with the token: none that git would refuse.
  const auto names = detail::checked_repository_names();
  if (!names) return;
  const auto& user = names->user;
  const auto& repo = names->repo;
  const auto& branch = names->branch;
  const auto token = detail::setting("GIT_TOKEN");
  const auto installed = detail::installed_version();

  const auto version = cached_or_fetch("version", use_cache, [&] {
    logger::info("Retrieving latest version information from GitHub");
    return fetch(api_url(fmt::format("/repos/{}/{}/commits/{}", user, repo, branch)), false, false, token);
  });
  if (!version) {
    logger::warning("Could not get the latest version from GitHub. Are you running a local development version?");
    return;
  }
  auto latest = json::str(*version, "sha");
  if (!detail::looks_like_hash(latest)) {
    // It goes into the next request's path.
    logger::warning("Could not get the latest version from GitHub. Are you running a local development version?");
    return;
  }
  // Published before the comparison, so the latest commit is known even when the installed version
  // is not.
  publish([&](UpdateState& s) { s.latest_version = latest; });
  logger::debug("Latest version is {}", latest);
  if (installed.empty()) {
    logger::info("You are running an unknown version of Kestrune. Run the updater to identify your version");
    return;
  }
  if (latest == installed) {
    logger::info("Kestrune is up to date");
    return;
  }

  const auto compare = cached_or_fetch("commits", use_cache, [&] {
    logger::info("Comparing currently installed version with latest GitHub version");
    // The installed commit is the base and the latest the head, so "ahead_by" counts the commits
    // that the installed version lacks.
    return fetch(api_url(fmt::format("/repos/{}/{}/compare/{}...{}", user, repo, installed, latest)), false, true,
                 token);
  });
  if (!compare) {
    logger::warning("Could not get commits behind from GitHub.");
    return;
  }
  std::int64_t behind = 0;
  if (json::has(*compare, "ahead_by")) {
    behind = json::integer(*compare, "ahead_by");
    logger::debug("In total, {} commits behind", behind);
    if ((DOCKER || SNAP) && branch == "nightly") {
      const auto& commits = json::field(*compare, "commits");
      if (commits.is_array()) {
        // The list runs from oldest to newest, so this walks back from the newest past commits
        // marked "[skip ci]". With three commits and only the newest marked, `latest` becomes the
        // second one's sha and `behind` drops from 3 to 2. If all are marked, `latest` stays and
        // `behind` falls by the length of the list.
        for (auto it = commits.rbegin(); it != commits.rend(); ++it) {
          const auto message = json::str(json::field(*it, "commit"), "message");
          if (message.find("[skip ci]") == std::string::npos) {
            latest = json::str(*it, "sha");
            break;
          }
          --behind;
        }
      }
      logger::debug("{} {} commits behind", DOCKER ? "Docker container" : "Snap package", behind);
    }
  } else {
    logger::info("Cannot compare versions. Are you running a local development version?");
  }
  // Follows the walk above so that the commit and the count published belong together.
  publish([&](UpdateState& s) {
    s.latest_version = latest;
    s.commits_behind = static_cast<int>(behind);
  });
  if (behind <= 0) {
    logger::info("Kestrune is up to date");
    return;
  }
  logger::info("New version is available. You are {} commits behind", behind);

  const auto releases = cached_or_fetch("releases", use_cache, [&] {
    return fetch(api_url(fmt::format("/repos/{}/{}/releases", user, repo)), true, true, "");
  });
  // The count is already published, so check_update can still report an update; latest_release
  // keeps its earlier value.
  if (!releases || releases->empty()) {
    logger::warning("Could not get releases from GitHub.");
    return;
  }
  // The first release listed is the choice for other branches, and the fallback when no entry
  // suits "master" or "beta". Master takes the first that is explicitly no prerelease; beta takes
  // the first whose tag does not end in "-nightly", prereleases included.
  const Json* chosen = &releases->front();
  if (branch == "master") {
    for (const auto& r : *releases)
      if (json::field(r, "prerelease").is_boolean() && !json::field(r, "prerelease").get<bool>()) {
        chosen = &r;
        break;
      }
  } else if (branch == "beta") {
    for (const auto& r : *releases)
      if (!json::str(r, "tag_name").ends_with("-nightly")) {
        chosen = &r;
        break;
      }
  }
  const auto release = *chosen;
  publish([&](UpdateState& s) { s.latest_release = json::str(release, "tag_name"); });

  if ((branch == "master" || branch == "beta") && json::str(release, "target_commitish") == installed) {
    // The release was built from the installed commit: nothing to install.
    publish([](UpdateState& s) { s.commits_behind = 0; });
    logger::info("Kestrune is up to date");
    return;
  }

  if (notify) {
    NOTIFY_QUEUE.put(Json{{"notify_action", "on_vornixupdate"},
                          {"vornix_download_info", release},
                          {"vornix_update_commit", latest},
                          {"vornix_update_behind", behind}});
  }

  // Needs a scheduled check and an install that can rebuild itself: containers, snaps and frozen
  // builds are left out whatever the setting says.
  if (scheduler && CONFIG && CONFIG->get_bool("VORNIX_AUTO_UPDATE") && !DOCKER && !SNAP && !FROZEN) {
    logger::info("Running automatic update.");
    std::function<void()> action;
    {
      std::lock_guard g(g_seam_mu);
      // Copied under the lock and called after its release, so the action may use the setters
      // without a deadlock. It still runs under g_check_mu, and before check_update has published
      // update_available.
      action = g_auto_update;
    }
    if (action) action();
  }
}

void check_update(bool scheduler, bool notify, bool use_cache) {
  // check_github takes the same mutex again on this thread, which is why it is recursive. Holding
  // it here keeps another check from changing the count before the result is worked out from it.
  std::lock_guard lock(g_check_mu);
  check_github(scheduler, notify, use_cache);
  const auto installed = detail::installed_version();
  publish([&](UpdateState& s) {
    const int behind = s.commits_behind.value_or(0);
    // With 12 commits behind on master, release v2.18.1 and latest release v2.19.0, the answer is
    // "release". If the latest release is v2.18.1 too, a git install gets "commit" when its commit
    // differs from the latest, and a packaged one gets "false". Docker is not counted as packaged
    // here, so on another branch it can get "commit".
    const bool packaged = SNAP || FROZEN;
    if (installed.empty()) {
      s.update_available = "";
    } else if (behind > 0 && (common::BRANCH == "master" || common::BRANCH == "beta" || packaged) &&
               common::RELEASE != s.latest_release) {
      s.update_available = "release";
    } else if (behind > 0 && !packaged && installed != s.latest_version) {
      s.update_available = "commit";
    } else {
      s.update_available = "false";
    }
  });
  // After the publish, since the menu title is made from the published state.
  tray::refresh_update_entry();
}

// ---- Wiring -------------------------------------------------------------

BuildRecipe default_build_recipe() {
  // The timeout is not set, so each step keeps the struct's default of two hours.
  BuildRecipe r;
  r.tools = {"cmake", "ninja", "c++"};
  r.steps = {
      {"cmake", "--preset", "release", "-S", "{source}", "-B", "{staging}", "-DKESTRUNE_BENCH=OFF",
       "-DKESTRUNE_TESTS=OFF", "-DKESTRUNE_UPDATE_PUBLIC_KEY={key}", "-DKESTRUNE_THEME_NODE_MODULES={theme_modules}"},
      {"cmake", "--build", "{staging}", "--target", "Kestrune", "--parallel", "{jobs}"}};
  // Must name what the second step builds: change the target or the source layout and this path
  // has to follow.
  r.binary = "src/Kestrune";
  r.space_needed = kBuildSpace;
  return r;
}

void set_build_recipe(std::optional<BuildRecipe> recipe) {
  std::lock_guard g(g_seam_mu);
  g_recipe = std::move(recipe);
}

void set_signing_key(std::optional<std::string> public_key_pem) {
  std::lock_guard g(g_seam_mu);
  g_signing_key = std::move(public_key_pem);
}

void set_auto_update_action(std::function<void()> action) {
  std::lock_guard g(g_seam_mu);
  g_auto_update = std::move(action);
}

void install_hooks() {
  auto& h = services::hooks();
  h.get_version = [] { return std::optional<services::VersionInfo>(get_version()); };
  // The startup check may answer from the cache and queues no notification; the scheduled one
  // below asks the service afresh, notifies and may start the automatic update.
  h.check_update_on_startup = [] { check_update(false, false, true); };
  h.check_update = [] { check_update(true, true); };
  // The outcome is dropped on purpose: update logs its failures itself, and the hook has no result
  // to pass on.
  h.update = [] { (void)update(); };
  h.checkout_git_branch = [] { checkout_git_branch(); };
  h.reset_git_install = [] { reset_git_install(); };
}

}  // namespace vornix::versioncheck
