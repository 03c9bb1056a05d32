// The bed of the push, hook and player agent tests: the hosting bed (every
// outside service pointed at one recording fake), agents built through the
// registry by id, small parameter maps per media type, a media server fake
// whose transcoder serves the posters, and readers of the log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fakes/plex_fakes.h"
#include "hosting_test_bed.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::test {

class HttpAgentsBed : public HostingTestBed {
 protected:
  void TearDown() override;

  // The agent of `agent_id` with `config`, as a notification worker builds it.
  std::unique_ptr<Notifier> agent(int agent_id, const Json& config);

  // Notification parameters of one item.
  static Json movie_params();
  static Json episode_params();
  static Json track_params();
  // {"parameters": params}, the extra values of a send.
  static Json with(const Json& params) { return Json{{"parameters", params}}; }

  // Starts the media server fake (PMS_URL and PMS_TOKEN point at it) whose
  // transcoder answers `poster` for the item's poster, or 404 when empty.
  void serve_poster(const std::string& poster);

  // The log lines written since the last call (or the set-up).
  std::string new_log();
  // Lines of `log` that contain `text`.
  static int lines_with(const std::string& log, std::string_view text);

  // The JSON body of a recorded request (null when it is none).
  static Json body_json(const RecordedRequest& request) { return json::parse_or_null(request.body); }

  std::unique_ptr<FakeMediaServer> pms;

 private:
  std::size_t log_seen_ = 0;
};

}  // namespace vornix::test
