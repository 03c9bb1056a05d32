// The settings page and the settings save.
#include "vornix/web/routes/settings.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "vornix/activity/activity_pinger.h"
#include "vornix/core/analytics.h"
#include "vornix/core/config.h"
#include "vornix/core/hashing.h"
#include "vornix/core/helpers.h"
#include "vornix/core/logger.h"
#include "vornix/core/macos.h"
#include "vornix/core/scheduler_jobs.h"
#include "vornix/core/services.h"
#include "vornix/core/state.h"
#include "vornix/core/threads.h"
#include "vornix/core/windows.h"
#include "vornix/data/libraries.h"
#include "vornix/data/users.h"
#include "vornix/pms/plextv.h"
#include "vornix/web/routes/routes.h"
#include "vornix/web/webauth.h"
#include "vornix/web/webstart.h"

namespace vornix::web::settings {

namespace {

// settings_config sends this text in place of a stored secret and config_update compares against
// it, so both must keep using the same constant.
constexpr const char* kMask = "    ";

std::mutex g_hooks_mu;
std::optional<SaveHooks> g_hooks;

// The refresh threads of the default hooks, counted so that a test or a
// shutdown can wait for them.
std::mutex g_refresh_mu;
std::condition_variable g_refresh_cv;
int g_refreshes = 0;

void start_refresh(const char* name, std::function<void()> body) {
  {
    // Counted before the thread starts, so that a wait_for_refreshes called straight afterwards
    // cannot find zero while the refresh has yet to begin.
    std::lock_guard g(g_refresh_mu);
    ++g_refreshes;
  }
  // The count drops in a destructor so that it also drops when an exception unwinds out of body;
  // otherwise wait_for_refreshes would run to its limit each time.
  struct Done {
    ~Done() {
      std::lock_guard g(g_refresh_mu);
      --g_refreshes;
      g_refresh_cv.notify_all();
    }
  };
  // The thread is detached and nothing joins it, so the counter is the only way to learn that it
  // has finished.
  threads::start(name, [body = std::move(body)] {
    Done done;
    body();
  }).detach();
}

// Built once, on first use. A secret is listed only when it is also a field or check box of the
// settings form; other secrets play no part in the masking.
const std::vector<std::string>& secret_settings() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& def : config::definitions())
      if ((def.flags & config::kSecret) && (def.flags & (config::kSettingsField | config::kSettingsCheckbox)))
        out.push_back(def.name);
    return out;
  }();
  return names;
}

// Expects the name in upper case, as the two key lists hold it. config_update uses this to decide
// which posted names may reach the configuration.
bool editable(const std::string& upper) {
  const auto& fields = config::settings_keys();
  const auto& boxes = config::checked_settings_keys();
  return std::find(fields.begin(), fields.end(), upper) != fields.end() ||
         std::find(boxes.begin(), boxes.end(), upper) != boxes.end();
}

// A form value as text: a repeated name gives its last value.
std::string text_of(const Json& value) {
  if (value.is_array()) return value.empty() ? std::string() : json::to_text(value.back());
  return json::to_text(value);
}

struct HomeList {
  const char* name;
  const char* prefix;
};
// Pairs each home page list with the prefix of its per-item form fields, which config_update
// strips out before saving.
constexpr HomeList kHomeLists[] = {
    {"home_sections", "hsec-"}, {"home_stats_cards", "hscard-"}, {"home_library_cards", "hlcard-"}};

}  // namespace

// The two refresh hooks at the end hand their work to counted background threads, while the others
// call straight through. set_startup does nothing on platforms other than Windows and macOS.
SaveHooks default_save_hooks() {
  SaveHooks h;
  h.send_install_event = [] { analytics::run_analytics(true); };
  h.end_other_logins = [] {
    if (!webauth::end_other_logins()) logger::warning("Unable to end the other web logins.");
  };
  h.set_startup = [] {
#if defined(_WIN32)
    (void)windows::set_startup();
#elif defined(__APPLE__)
    (void)macos::set_startup();
#endif
  };
  h.refresh_server = [] { plextv::get_server_resources(); };
  h.reconnect = [] { activity::reconnect(); };
  h.restart_web_server = [] { webstart::restart(); };
  h.connect_server = [] { activity::connect_server(true, true); };
  h.initialize_scheduler = [] { initialize_scheduler(); };
  h.create_certificate = [](const std::string& cert, const std::string& key) {
    (void)webstart::create_https_certificates(cert, key);
  };
  h.refresh_libraries = [] { start_refresh("RefreshLibraries", [] { libraries::refresh_libraries(); }); };
  h.refresh_users = [] { start_refresh("RefreshUsers", [] { users::refresh_users(); }); };
  return h;
}

// Passing nothing brings the default hooks back.
void set_save_hooks(std::optional<SaveHooks> hooks) {
  std::lock_guard g(g_hooks_mu);
  g_hooks = std::move(hooks);
}

// Returns a copy, so the hooks run without the lock held and a replacement made during a save
// affects only later saves.
SaveHooks save_hooks() {
  std::lock_guard g(g_hooks_mu);
  return g_hooks ? *g_hooks : default_save_hooks();
}

// True once no refresh is running, false when the limit passes first. Refreshes started during the
// wait are waited for too.
bool wait_for_refreshes(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_refresh_mu);
  return g_refresh_cv.wait_for(lock, limit, [] { return g_refreshes == 0; });
}

Json settings_config() {
  const auto& secrets = secret_settings();
  Json out = Json::object();
  // A stored secret goes out as the mask and an unset one as "", so the page can show whether
  // there is one. The three home lists go out as JSON text, with invalid UTF-8 replaced because
  // dump would otherwise throw.
  for (const auto& name : config::settings_keys()) {
    const std::string key = helpers::lower_ascii(name);
    if (std::find(secrets.begin(), secrets.end(), name) != secrets.end())
      out[key] = CONFIG->get_str(name).empty() ? "" : kMask;
    else if (name == "HOME_SECTIONS" || name == "HOME_STATS_CARDS" || name == "HOME_LIBRARY_CARDS")
      out[key] = CONFIG->get_setting(name).dump(-1, ' ', false, Json::error_handler_t::replace);
    else
      out[key] = CONFIG->get_setting(name);
  }
  for (const auto& name : config::checked_settings_keys())
    out[helpers::lower_ascii(name)] = checked(CONFIG->get_setting(name));
  return out;
}

// The order of steps matters. The form is normalised first, then compared with CONFIG while that
// still holds the old values, then applied and written, and only then do the hooks run, seeing the
// new values. Comparing after process_kwargs would find no differences.
Json config_update(const Json& posted) {
  // Names in any case are the same field: an upper-case one must not slip a
  // setting past the steps below (a password stored in clear).
  Json form = Json::object();
  if (posted.is_object())
    for (const auto& [k, v] : posted.items()) form[helpers::lower_ascii(k)] = text_of(v);

  // The wizard's save: the media server counts as changed.
  const bool first_run = form.contains("first_run");
  form.erase("first_run");

  // A check box the form leaves out is switched off.
  for (const auto& name : config::checked_settings_keys()) {
    const std::string key = helpers::lower_ascii(name);
    // Presence alone decides, because browsers send nothing for an unticked box; the posted value
    // is replaced by 1 or 0.
    form[key] = form.contains(key) ? 1 : 0;
  }

  // Four blanks bring a secret back unchanged; a new password is stored as
  // its hash, and outside the wizard every login token is renewed.
  for (const auto& name : secret_settings()) {
    const std::string key = helpers::lower_ascii(name);
    // Has to run before the password step below, or the four blanks would be hashed as a new
    // password.
    if (form.contains(key) && form[key] == kMask) form.erase(key);
  }
  // Clearing a stored password counts as a change, while an empty field with none stored does not.
  // In the wizard this stays false, though a password given there is still hashed.
  bool password_changed = false;
  if (form.contains("http_password")) {
    const std::string password = form["http_password"].get<std::string>();
    // An empty field with no password stored changes nothing.
    password_changed = !first_run && (!password.empty() || !CONFIG->get_str("HTTP_PASSWORD").empty());
    if (!password.empty()) form["http_password"] = hashing::make_hash(password);
  }

  // "use_<name>" gives its value to <name>.
  std::vector<std::string> uses;
  // The names are collected first because erasing from form while looping over it would invalidate
  // the iterator.
  for (const auto& [k, v] : form.items())
    if (k.starts_with("use_")) uses.push_back(k);
  for (const auto& k : uses) {
    Json value = form[k];
    form.erase(k);
    form[k.substr(4)] = std::move(value);
  }

  // True when a posted field differs, as text, from the stored setting. A field the form left out
  // does not count as changed.
  const auto differs = [&](std::initializer_list<const char*> keys) {
    for (const char* key : keys)
      if (form.contains(key) && json::to_text(form[key]) != CONFIG->get_str(key)) return true;
    return false;
  };
  const auto on = [&](const char* key) { return form.contains(key) && helpers::bool_true(form[key]); };
  const bool startup_changed = differs({"launch_startup", "launch_browser"});
  const bool reschedule =
      differs({"check_github", "check_github_interval", "refresh_libraries_interval", "refresh_users_interval",
               "pms_update_check_interval", "monitor_pms_updates", "pms_url_manual", "backup_interval"});
  bool server_changed = first_run || differs({"pms_ssl", "pms_url_manual"});
  // Needs both boxes on and a change in one of the four certificate fields; ticking the boxes
  // alone makes no certificate.
  const bool https_changed =
      on("enable_https") && on("https_create_cert") && differs({"https_domain", "https_ip", "https_cert", "https_key"});

  // The per-item fields are dropped, and the list's own comma text becomes an array: "a,b" is
  // saved as two entries.
  for (const auto& list : kHomeLists) {
    if (!form.contains(list.name)) continue;
    std::vector<std::string> items;
    for (const auto& [k, v] : form.items())
      if (k.starts_with(list.prefix)) items.push_back(k);
    for (const auto& k : items) form.erase(k);
    form[list.name] = helpers::split_strip(form[list.name]);
  }

  // A marker in the form, not a comparison: its presence forces the server steps whatever its
  // value. auth_changed works the same way, but for the user refresh only.
  if (form.contains("server_changed")) server_changed = true;
  const bool refresh_libraries = server_changed;
  const bool refresh_users = server_changed || form.contains("auth_changed");

  // Only names the settings form knows are passed on. The two extra entries are added after this
  // filter, by this function itself.
  Json kwargs = Json::object();
  for (const auto& [k, v] : form.items())
    if (editable(helpers::upper_ascii(k))) kwargs[k] = v;
  if (password_changed) kwargs["jwt_update_secret"] = 1;
  if (first_run) kwargs["first_run_complete"] = 1;

  CONFIG->process_kwargs(kwargs);
  // A failed write does not stop the hooks, since the settings are already applied in memory; it
  // only changes the answer at the end.
  const bool written = CONFIG->write();

  // Taken once, so that one save works with one set of hooks throughout.
  const SaveHooks hooks = save_hooks();
  if (first_run) services::call(hooks.send_install_event);
  if (password_changed) services::call(hooks.end_other_logins);
  if (startup_changed) services::call(hooks.set_startup);
  if (server_changed) {
    services::call(hooks.refresh_server);
    if (WS_CONNECTED) services::call(hooks.reconnect);
  }
  if (first_run) {
    services::call(hooks.restart_web_server);
    services::call(hooks.connect_server);
  }
  if (reschedule) services::call(hooks.initialize_scheduler);
  // The paths are read back from CONFIG after the save, so the certificate is made for the new
  // ones.
  if (https_changed)
    services::call(hooks.create_certificate, CONFIG->get_str("HTTPS_CERT"), CONFIG->get_str("HTTPS_KEY"));
  // With the default hooks these calls only start threads, so the answer does not wait for the
  // refreshes to finish.
  if (refresh_libraries) services::call(hooks.refresh_libraries);
  if (refresh_users) services::call(hooks.refresh_users);

  if (!written)
    return {{"result", "error"}, {"message", "Settings applied, but the configuration file could not be written."}};
  return {{"result", "success"}, {"message", "Settings saved."}};
}

}  // namespace vornix::web::settings

namespace vornix::web::routes {

std::vector<Route> settings_routes() {
  std::vector<Route> out;

  Route page;
  page.name = "settings";
  page.handler = [](const Call&) -> Reply {
    return Json(serve_template("settings.html", {{"title", "Settings"}, {"config", settings::settings_config()}}));
  };
  out.push_back(std::move(page));

  Route save;
  save.name = "configUpdate";
  // The save changes stored settings, so it is accepted only as a POST.
  save.post_only = true;
  save.output = Output::json;
  save.handler = [](const Call& call) -> Reply { return settings::config_update(call.kwargs); };
  out.push_back(std::move(save));

  // The server set-up and wizard rows are built elsewhere and join this family here, so
  // routes::all picks them up through this one function.
  for (auto& row : settings::server_setup_rows()) out.push_back(std::move(row));
  for (auto& row : settings::first_run_rows()) out.push_back(std::move(row));
  return out;
}

}  // namespace vornix::web::routes
