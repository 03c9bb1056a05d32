// What the code running for one web request may ask about it: the client's
// address (after the reverse-proxy step), the public base URL, the login
// record and the web session. It lives in a thread-local for the length of
// the request and is cleared by the guard, so a thread started inside a
// request does not inherit it.
#pragma once

#include <string>

#include "vornix/core/json.h"
#include "vornix/web/websession.h"

namespace vornix::web {

struct RequestContext {
  std::string client_address;
  std::string scheme = "http";
  std::string base_url;           // scheme://host of the request as the browser sees it
  Json login;                     // the login record, null without one
  std::string login_token;        // the login cookie's token while `login` is set
  WebSession* session = nullptr;  // null where sessions are off
  // Basic authentication for the trees it leaves open (status): whether
  // that mode is on, and whether this request carried the account's valid
  // credentials.
  bool basic_auth = false;
  bool basic_auth_valid = false;
};

// The context of the request this thread serves; nullptr outside a request.
RequestContext* current_request();

// Installs `context` for the current thread until the guard ends.
class RequestScope {
 public:
  explicit RequestScope(RequestContext& context);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  RequestContext* previous_;
};

// Whether a refusal of the current request (a failed CSRF check, say) may
// be logged: always outside a request and for a caller with a login; for
// others at most limits::kRefusalLinesPerMinute per client address and
// minute. The refusals not logged are counted, and each address's count is
// logged in one summary line once its minute is over (at the next refusal
// after it). Thread-safe.
bool may_log_refusal();
// Forgets every count of refusals (tests, each with a log of its own).
void reset_refusal_log();

}  // namespace vornix::web
