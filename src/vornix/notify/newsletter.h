// The newsletter base (`Newsletter`): one newsletter for one window of time.
// Building it fixes the window, the parameters, the formatted texts, the file
// name and the run's uuid; on request it gathers its data, renders its
// template (see newsletter_templates.h), saves the file and sends it by
// e-mail or through a stored notifier.
//
// Agents derive from it (`RecentlyAdded`, newsletter_recently_added.h) and
// replace the class values and the data step. Objects are made through
// `create` so that the derived class's values are in force while the object
// is set up.
//
// Thread safety: an object belongs to one use on one thread and is then
// dropped. The free functions may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vornix/core/json.h"
#include "vornix/notify/custom_arrow.h"
#include "vornix/notify/notify_params.h"

namespace vornix {

// The values a newsletter is built from; all optional. Dates are
// "YYYY-MM-DD" texts read in local time.
struct NewsletterArgs {
  Json newsletter_id = nullptr;  // the row id (number or text), null for none
  std::string id_name{};
  Json config = nullptr;        // stored settings; null or {} gives the defaults
  Json email_config = nullptr;  // stored e-mail settings; likewise
  std::string start_date{};
  std::string end_date{};
  std::optional<std::string> subject{};  // nothing or "": the class default
  std::optional<std::string> body{};
  std::optional<std::string> message{};
  std::string email_msg_id{};
  std::string email_reply_msg_id{};
};

// The three formatted texts of a newsletter.
struct NewsletterTexts {
  std::string subject;
  std::string body;
  std::string message;
};

class Newsletter {
 public:
  // The base newsletter, set up from `args`. Throws DatabaseError when the
  // newsletter log cannot be read to draw the uuid.
  static std::unique_ptr<Newsletter> create(NewsletterArgs args = {});
  virtual ~Newsletter() = default;
  Newsletter(const Newsletter&) = delete;
  Newsletter& operator=(const Newsletter&) = delete;

  // ---- Class values ----
  virtual std::string NAME() const { return ""; }
  virtual Json _DEFAULT_CONFIG() const;
  virtual Json _DEFAULT_EMAIL_CONFIG() const;
  virtual std::string _DEFAULT_SUBJECT() const { return "Kestrune Newsletter"; }
  virtual std::string _DEFAULT_BODY() const { return "View the newsletter here: {newsletter_url}"; }
  virtual std::string _DEFAULT_MESSAGE() const { return ""; }
  virtual std::string _DEFAULT_FILENAME() const { return "newsletter_{newsletter_uuid}.html"; }
  virtual std::string _TEMPLATE() const { return ""; }

  // ---- Settings ----
  // `_validate_config`: no stored map (null or {}) gives the defaults;
  // otherwise only the defaults' keys, integers cast (0 when no number),
  // lists wrapped, other values as stored, missing keys their default.
  static Json set_config(const Json& config, const Json& defaults) { return _validate_config(config, defaults); }
  static Json _validate_config(const Json& config, const Json& defaults);

  // ---- Data and rendering ----
  // Fills data() and answers it (the base has none).
  virtual Json retrieve_data();
  // True when there is something to send (the base: never).
  virtual bool _has_data() const { return false; }
  // {title: NAME, parameters (dates as text in the date format), data}
  // after retrieve_data.
  Json raw_data(bool preview = false);
  // The rendered document with its footer checked, or the template's error
  // page (template_error() then true).
  std::string generate_newsletter(bool preview = false);

  // ---- Saving and sending ----
  // Renders, saves and sends: true once saved (save_only) or sent; false for
  // a template error, no data or a failed delivery.
  bool send();
  // Writes the rendered document into the newsletter folder under
  // filename_formatted(): lines holding "<!-- IGNORE SAVE -->" left out,
  // every line ended by CR LF. False (logged) when it cannot be written.
  bool _save();
  // Delivers the rendered document: e-mail (formatted) or the formatted body
  // through a stored notifier. False when nothing could be sent.
  bool _send();

  // ---- Texts ----
  virtual NotifyParameters build_params();
  NewsletterTexts build_text();
  // The formatted file name: a plain file name of the newsletter folder,
  // ending ".html". A name that would leave the folder, or is empty, "." or
  // "..", gives the default name.
  std::string build_filename();

  // ---- Settings forms ----
  // The agent's option records, passwords as four spaces when `mask`.
  Json return_config_options(bool mask_passwords = false);
  virtual Json _return_config_options() { return Json::array(); }
  // The e-mail agent's option records for email_config, each name with
  // "newsletter_" before it.
  Json return_email_config_options(bool mask_passwords = false);

  // ---- Fields ----
  const Json& config() const { return config_; }
  const Json& email_config() const { return email_config_; }
  const std::string& uuid() const { return uuid_; }
  const std::string& email_msg_id() const { return email_msg_id_; }
  const std::string& email_reply_msg_id() const { return email_reply_msg_id_; }
  const Json& newsletter_id() const { return newsletter_id_; }
  const std::string& newsletter_id_name() const { return newsletter_id_name_; }
  // Window bounds as local date values and as epoch seconds with fraction.
  const CustomArrow& start_date() const { return *start_date_; }
  const CustomArrow& end_date() const { return *end_date_; }
  double start_time() const { return start_time_; }
  double end_time() const { return end_time_; }
  // "YYYY-MM-DD" of the bounds in local time (the log row's dates).
  std::string start_date_text() const;
  std::string end_date_text() const;
  const NotifyParameters& parameters() const { return parameters_; }
  const std::string& subject() const { return subject_; }
  const std::string& body() const { return body_; }
  const std::string& message() const { return message_; }
  const std::string& filename() const { return filename_; }
  const std::string& subject_formatted() const { return subject_formatted_; }
  const std::string& body_formatted() const { return body_formatted_; }
  const std::string& message_formatted() const { return message_formatted_; }
  const std::string& filename_formatted() const { return filename_formatted_; }
  const Json& data() const { return data_; }
  const std::optional<std::string>& newsletter() const { return newsletter_; }
  bool is_preview() const { return is_preview_; }
  bool template_error() const { return template_error_; }

 protected:
  Newsletter() = default;
  // The construction steps; `create` calls it on the finished object.
  void init(NewsletterArgs args);
  // The parameters every newsletter has.
  NotifyParameters::Builder _build_params();
  // The template values of one render.
  Json template_values() const;

  Json data_ = Json::object();

 private:
  std::string format_text(std::string_view which, const std::string& text, const std::string& fallback);

  Json config_;
  Json email_config_;
  std::string uuid_;
  std::string email_msg_id_;
  std::string email_reply_msg_id_;
  Json newsletter_id_ = nullptr;
  std::string newsletter_id_name_;
  std::optional<CustomArrow> start_date_;
  std::optional<CustomArrow> end_date_;
  double start_time_ = 0;
  double end_time_ = 0;
  NotifyParameters parameters_;
  std::string subject_, body_, message_, filename_;
  std::string subject_formatted_, body_formatted_, message_formatted_, filename_formatted_;
  std::optional<std::string> newsletter_;
  bool is_preview_ = false;
  bool template_error_ = false;
};

namespace newsletters {

// A new newsletter uuid: the first 8 hex digits of a random UUID, drawn
// again while a newsletter_log row holds it. Throws DatabaseError when the
// log cannot be read.
std::string generate_newsletter_uuid();

// Tests: while alive, `draw` gives the candidates of generate_newsletter_uuid
// (so that a clash with a stored uuid can be shown).
class UuidSourceOverride {
 public:
  explicit UuidSourceOverride(std::function<std::string()> draw);
  ~UuidSourceOverride();
  UuidSourceOverride(const UuidSourceOverride&) = delete;
  UuidSourceOverride& operator=(const UuidSourceOverride&) = delete;
};

// The folder newsletter files are saved in and read from: NEWSLETTER_DIR, or
// "newsletters" in the data folder when that is empty.
std::string newsletter_dir();

// The newsletter base address: HTTP_BASE_URL + web root + "newsletter/" for
// self-hosted newsletters with a base address, else the program's own
// address + "/newsletter/".
std::string newsletter_base_url();

}  // namespace newsletters
}  // namespace vornix
