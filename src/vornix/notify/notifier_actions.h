// The agent actions the settings dialog reaches beside a plain save: the
// Facebook authorization (start, the redirect's code, the dialog's token
// read), the Zapier hook test and the registration of the macOS notifier
// application. The web layer calls these, not the agent classes.
//
// Thread safety: every function may be called from any thread. One Facebook
// authorization waits at a time; starting another replaces the first.
#pragma once

#include <optional>
#include <string>

namespace vornix::notifiers {

struct FacebookStart {
  std::string url;    // the OAuth dialog address; empty when none could be built
  std::string state;  // the random value the redirect must bring back
};

// Starts an authorization with a fresh random state bound to it.
FacebookStart facebook_authorize(const std::string& app_id, const std::string& app_secret,
                                 const std::string& redirect_uri);

// The redirect of the authorization: exchanges `code` for the token only
// when `state` is the pending authorization's (the state is used up either
// way). Nothing, without any exchange, for no pending authorization or
// another state; else the token (empty when the exchange failed).
std::optional<std::string> facebook_credentials(const std::string& code, const std::string& state);

// The dialog's read: "temp" while the authorization waits, then the token
// once (emptied as it is handed out), then "".
std::string facebook_collect_token();

// Sends the Zapier sample to `hook`; the send's outcome.
bool zapier_test(const std::string& hook);

struct OsxRegistration {
  std::optional<std::string> path;  // the bundle written or found
  std::string message;
};

// The folder of the data folder that notifier bundles are written in.
std::string osx_bundle_folder();

// Registers the notifier bundle `app`: a bundle name only (no folder part,
// not "." or ".."), written inside osx_bundle_folder(). A bundle written or
// found shows the notification "Registered" / "Success :-)" with its path as
// subtitle; otherwise the message is logged as a warning.
OsxRegistration osx_register(const std::string& app);

}  // namespace vornix::notifiers
