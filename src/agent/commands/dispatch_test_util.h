// Test support for the local command tests: an Agent with a valid configuration and a way to send
// it one command as the command server would, with the server's role check and audit hook.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/core/agent.h"
#include "agent/core/agent_test_util.h"
#include "config/load.h"
#include "config/test_configs.h"
#include "ipc/roles.h"
#include "ipc/server.h"

namespace corvane::agent::testing {

class CommandFixture : public AgentFixture {
 protected:
  void SetUp() override {
    Put(kConfigFile, config::EncodeIndented(config::fixtures::ValidConfig()));
    auto opened = OpenAgent();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
  }

  static ipc::Request RequestOf(std::string_view command, std::string_view payload) {
    ipc::Request request;
    request.version = 1;
    request.command = std::string(command);
    request.payload = base::SecretBuffer(payload);
    return request;
  }

  // Handle alone, with no caller on the context.
  ipc::Response Send(std::string_view command, std::string_view payload = "") {
    return agent_->Handle(base::Context::Background(), RequestOf(command, payload));
  }

  // What the command server does for an identified caller: the role check, the handler, the
  // audit hook.
  ipc::Response SendAs(const ipc::Caller& caller, std::string_view command,
                       std::string_view payload = "") {
    ipc::Request request = RequestOf(command, payload);
    const ipc::Request seen = RequestOf(command, "");
    std::optional<ipc::Response> answer = ipc::Authorize(caller, request);
    if (!answer) {
      answer =
          agent_->Handle(ipc::WithCaller(base::Context::Background(), caller), std::move(request));
    }
    agent_->AuditCaller(caller, seen, *answer);
    return std::move(*answer);
  }

  // The live configuration as a document, and a valid candidate for a change of it.
  std::string ConfigText() { return config::EncodeIndented(agent_->Config()); }

  std::unique_ptr<Agent> agent_;
};

inline ipc::Caller CallerWith(ipc::Role role, std::string sid = "S-1-22-1-1000") {
  ipc::Caller caller;
  caller.role = role;
  caller.user_sid = std::move(sid);
  caller.pid = 4242;
  caller.image = "/usr/bin/corvane";
  return caller;
}

}  // namespace corvane::agent::testing
