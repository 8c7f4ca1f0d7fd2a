// Test support for the self-update seam: a scripted update channel and a fixture that opens an
// Agent whose Updates seam is the real one over that channel.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "agent/updates/update_driver.h"
#include "agent/updates/updates.h"

namespace corvane::agent::testing {

// What the channel double answers, shared between the test and the channel the Agent owns.
struct ChannelScript {
  std::mutex mu;
  base::Result<updater::Result> check = updater::Result{};
  updateAttempt install;
  // Runs inside each channel call, before it answers (on the calling thread).
  std::function<void()> during;
  std::vector<std::string> calls;  // "check", "install <request id>"

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
};

// A result that offers `latest` to an agent running `current`.
inline updater::Result Offer(std::string current, std::string latest, bool available) {
  updater::Result r;
  r.current_version = std::move(current);
  r.latest_version = std::move(latest);
  r.update_available = available;
  return r;
}

class ScriptedChannel final : public updateChannel {
 public:
  explicit ScriptedChannel(std::shared_ptr<ChannelScript> script) : script_(std::move(script)) {}
  base::Result<updater::Result> Check(const base::Context&) override {
    note("check");
    std::lock_guard lock(script_->mu);
    return script_->check;
  }
  updateAttempt Install(const base::Context&, std::string_view request_id) override {
    note("install " + std::string(request_id));
    std::lock_guard lock(script_->mu);
    return script_->install;
  }

 private:
  void note(std::string call) {
    std::function<void()> during;
    {
      std::lock_guard lock(script_->mu);
      script_->calls.push_back(std::move(call));
      during = script_->during;
    }
    if (during) during();
  }
  std::shared_ptr<ChannelScript> script_;
};

// A local command without payload.
inline ipc::Request Command(std::string name) {
  ipc::Request request;
  request.version = 1;
  request.command = std::move(name);
  return request;
}

// An Agent (version 1.4.0) whose self-update runs over the scripted channel.
class UpdatesFixture : public AgentFixture {
 protected:
  OpenOptions WithChannel(bool auto_install_build = true) {
    OpenOptions options = Options();
    UpdatesParts parts;
    parts.channel = std::make_unique<ScriptedChannel>(script_);
    parts.auto_install_build = auto_install_build;
    options.neighbours.updates = newUpdates(std::move(parts)).value();
    return options;
  }
  void Start(OpenOptions options) {
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message();
    agent_ = std::move(*opened);
  }
  void Start() { Start(WithChannel()); }

  agentUpdates& updates() { return static_cast<agentUpdates&>(*agent_->neighbours.updates); }
  State& state() { return AgentTestAccess::state(*agent_); }
  config::Config& config() { return AgentTestAccess::config(*agent_); }
  const UpdateStatus& status() { return state().update; }
  void SetUpdates(bool enabled, bool auto_install, int64_t hours = 6) {
    config().updates = config::UpdateSettings{
        .enabled = enabled, .auto_install = auto_install, .check_interval_hours = hours};
  }
  // The events of `type`, oldest first.
  std::vector<Event> Events(std::string_view type) {
    std::vector<Event> out;
    for (const Event& e : state().events) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<ChannelScript> script_ = std::make_shared<ChannelScript>();
  std::unique_ptr<Agent> agent_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace corvane::agent::testing
