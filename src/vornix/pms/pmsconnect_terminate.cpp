// Ending a stream on the media server. Only streams that the live activity
// monitoring has recorded can be ended: the session id sent to the server
// always comes from the stored live-session row, never from the caller alone.
#include <string>

#include "vornix/core/helpers.h"
#include "vornix/core/json.h"
#include "vornix/core/logger.h"
#include "vornix/pms/plextv.h"
#include "vornix/pms/pmsconnect.h"
#include "vornix/pms/services.h"

namespace vornix {

namespace {

constexpr const char* kDefaultReason = "The server owner has ended the stream.";

bool is_row(const Json& row) { return row.is_object() && !row.empty(); }

PmsConnect::Termination failed(std::string text) {
  logger::warning("Kestrune Pmsconnect :: Failed to terminate session: {}.", text);
  return {PmsConnect::Termination::Outcome::failed, std::move(text)};
}

}  // namespace

PmsConnect::Termination PmsConnect::terminate_session(const std::string& session_key, const std::string& session_id,
                                                      const std::string& message) {
  // Asked of the account that the token in use belongs to.
  if (!PlexTV(token_).get_plexpass_status()) return failed("No Plex Pass subscription");

  const std::string reason = message.empty() ? kDefaultReason : message;
  std::string key = session_key;
  std::string id = session_id;
  auto invalid = [&] { return failed("Invalid session_key (" + key + ") or session_id (" + id + ")"); };

  Json row;
  if (!key.empty()) {
    if (!helpers::all_digits(key)) {
      logger::warning("Kestrune Pmsconnect :: terminate_session refused: the session key is not a number.");
      return invalid();
    }
    row = pms::get_session_by_key(key);
  } else if (!id.empty()) {
    row = pms::get_session_by_id(id);
    if (is_row(row)) key = json::str(row, "session_key");
  }
  if (!is_row(row)) return invalid();

  const std::string stored_id = json::str(row, "session_id");
  if (stored_id.empty()) return failed("Missing session_id");
  // A caller's id that is not the recorded stream's would end a stream the
  // monitoring never saw.
  if (!id.empty() && id != stored_id) return invalid();
  id = stored_id;

  logger::info("Kestrune Pmsconnect :: Terminating session {} (session_id {}).", key, id);
  auto response = get_sessions_terminate(id, reason);
  if (response && response->status >= 200 && response->status <= 299) return {Termination::Outcome::accepted, ""};
  return {Termination::Outcome::refused, ""};
}

}  // namespace vornix
