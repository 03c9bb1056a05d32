// Agents for the notifier tests: rows with declared settings (a Discord-like
// hook, an ntfy-like topic, a Browser delay) whose objects record each send,
// installed over the agent table for the life of a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vornix/core/json.h"
#include "vornix/notify/agents/agent_table.h"
#include "vornix/notify/notifiers.h"
#include "vornix/notify/notifiers_base.h"

namespace vornix::test {

// One agent_notify call held by value, so it stays readable after the notifier that made it is
// gone.
struct RecordedSend {
  std::string agent, subject, body, action;
  Json kwargs;
};

// Every send of a RecordingAgent, in order.
class SendLog {
 public:
  // The function-local static gives the whole process one log, so entries carry over from test to
  // test until clear() is called.
  static SendLog& get() {
    static SendLog log;
    return log;
  }
  void add(RecordedSend send) {
    std::lock_guard lock(mu_);
    sends_.push_back(std::move(send));
  }
  // Returns a copy made under the lock, so a test can walk the list without holding the mutex
  // while further sends are added.
  std::vector<RecordedSend> sends() const {
    std::lock_guard lock(mu_);
    return sends_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    sends_.clear();
  }

 private:
  // Mutable because the const sends() has to lock it too.
  mutable std::mutex mu_;
  std::vector<RecordedSend> sends_;
};

// Takes the constructors of Notifier as they are and replaces just the delivery step: the call is
// logged under the agent's name and reported as a success, so a failed delivery cannot be played
// through this class.
class RecordingAgent : public Notifier {
 public:
  using Notifier::Notifier;
  bool agent_notify(const std::string& subject, const std::string& body, const std::string& action,
                    const Json& kwargs) override {
    SendLog::get().add({std::string(agent().name), subject, body, action, kwargs});
    return true;
  }
};

// Its address goes into each descriptor below as the factory, so the signature has to match that
// field of AgentDescriptor.
inline std::unique_ptr<Notifier> make_recording_agent(const notifiers::AgentDescriptor& agent, const Json& config) {
  return std::make_unique<RecordingAgent>(agent, config);
}

using notifiers::SettingDecl;
using notifiers::SettingKind;

// The option keys are text although the setting that uses them is an integer: its default 3
// corresponds to the key "3".
inline constexpr notifiers::SelectOption kPriorities[] = {{"1", "Low"}, {"3", "Default"}, {"5", "High"}};

// Shared by kHookAgent and kTestAgent, so a change here alters the settings of both rows. Fields
// left out of an entry keep the defaults of SettingDecl, and the named fields must follow its
// declaration order to compile.
inline constexpr SettingDecl kHookSettings[] = {
    {.key = "hook", .kind = SettingKind::text, .input_type = "token", .label = "Webhook URL", .secret = true},
    {.key = "username", .kind = SettingKind::text, .label = "Username"},
    {.key = "tts", .kind = SettingKind::integer, .input_type = "checkbox", .label = "TTS"},
    {.key = "incl_subject", .kind = SettingKind::integer, .int_default = 1, .input_type = "checkbox"},
};

// Covers the kinds the hook row lacks: a form entry, a list and a map. The defaults of the last
// two are written as text, "[]" and "{}", which is JSON for an empty list and an empty map.
inline constexpr SettingDecl kTopicSettings[] = {
    {.key = "note",
     .kind = SettingKind::form,
     .text_default = "Pick a topic nobody can guess.",
     .input_type = "help",
     .label = "Note"},
    {.key = "topic", .kind = SettingKind::text, .input_type = "token", .label = "Topic", .secret = true},
    {.key = "password", .kind = SettingKind::text, .input_type = "password", .label = "Password"},
    {.key = "priority",
     .kind = SettingKind::integer,
     .int_default = 3,
     .input_type = "select",
     .label = "Priority",
     .select_options = kPriorities},
    {.key = "tags", .kind = SettingKind::list, .text_default = "[]", .input_type = "selectize"},
    {.key = "headers", .kind = SettingKind::map, .text_default = "{}"},
};

inline constexpr SettingDecl kBrowserSettings[] = {
    {.key = "auto_hide_delay", .kind = SettingKind::integer, .int_default = 5, .input_type = "number"},
};

inline constexpr notifiers::AgentDescriptor kHookAgent{
    agent_ids::DISCORD,   "discord", "Discord", "DISCORD", "Discord", notifiers::ALL_ACTIONS, kHookSettings,
    &make_recording_agent};
inline constexpr notifiers::AgentDescriptor kTopicAgent{
    agent_ids::NTFY, "ntfy", "ntfy", "NTFY", "ntfy", notifiers::ALL_ACTIONS, kTopicSettings, &make_recording_agent};
inline constexpr notifiers::AgentDescriptor kBrowserAgent{
    agent_ids::BROWSER,   "browser", "Browser", "BROWSER", "Browser", notifiers::ALL_ACTIONS, kBrowserSettings,
    &make_recording_agent};
// A row under an id the table does not use.
inline constexpr int kTestAgentId = 98;
inline constexpr notifiers::AgentDescriptor kTestAgent{kTestAgentId,  "testagent",          "Test Agent",
                                                       "TESTAGENT",   "Test Agent",         notifiers::ALL_ACTIONS,
                                                       kHookSettings, &make_recording_agent};

// The recording rows over the table while alive.
struct RecordingAgents {
  // Members are built before this body runs, so the rows are already installed when the log is
  // emptied. Nothing clears it on destruction, so the sends can still be read after the object is
  // gone, until the next one is created.
  RecordingAgents() { SendLog::get().clear(); }
  notifiers::AgentTableOverride table{{kHookAgent, kTopicAgent, kBrowserAgent, kTestAgent}};
};

}  // namespace vornix::test
