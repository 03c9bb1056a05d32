// The Zapier agent, for the web route that sends its test sample while
// Zapier's hook test step waits.
#pragma once

#include "vornix/notify/notifiers_base.h"

namespace vornix::agents {

class ZAPIER : public Notifier {
 public:
  using Notifier::Notifier;

  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override;
  Json _return_config_options() override;

  // Sends the fixed sample to the hook; the send's outcome.
  bool _test_hook();
};

}  // namespace vornix::agents
