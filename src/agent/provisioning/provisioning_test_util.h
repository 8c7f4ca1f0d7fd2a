// Test support for platform provisioning: an Agent whose platform client trusts only a fake
// platform on loopback, remote_credentials accepted, the platform API key stored, and an
// assignments seam whose cache view the test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "config/test_configs.h"
#include "platform/http_client.h"
#include "testing/fake_platform.h"

namespace corvane::agent::testing {

// The assignment cache as the test sets it; counts dropped capability documents.
class ViewAssignments final : public testing::AssignmentsStub {
 public:
  void loadCaches(Agent&) override {}
  void maybeAssignments(Agent&, const base::Context&) override {}
  bool assignmentJobCurrent(Agent&, const Job&, const config::Config&) override { return false; }
  void assignmentJobFinished(Agent&, std::string_view, const Job&) override {}
  AssignmentsView assignmentsViewLocked(Agent&, const config::Config&) override {
    std::lock_guard lock(mu);
    return view;
  }
  void forgetCapabilitiesLocked(Agent&) override {
    std::lock_guard lock(mu);
    forgotten++;
  }
  void Set(AssignmentsView v) {
    std::lock_guard lock(mu);
    view = std::move(v);
  }
  int Forgotten() {
    std::lock_guard lock(mu);
    return forgotten;
  }

 private:
  std::mutex mu;
  AssignmentsView view;
  int forgotten = 0;
};

inline constexpr std::string_view kAPIKey = "crv_0123456789.abcdefABCDEF";
inline constexpr std::string_view kOrganization = "3f2a1b4c-5d6e-4f70-8192-a3b4c5d6e7f8";
inline constexpr std::string_view kAssignment = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
inline constexpr std::string_view kWorkflow = "fw-deploy";

class ProvisioningFixture : public AgentFixture {
 protected:
  void SetUp() override {
    config::Config c = config::fixtures::ValidConfig();
    c.api_base = platform_.Origin();
    c.remote_credentials = "accept";
    Put(kConfigFile, config::EncodeIndented(c));
    Reopen();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        agent_->Secrets->Put(cloudCredentialRef(platform_.Origin()), base::SecretBuffer(kAPIKey)));
  }
  // Opens the agent over the data directory again (a service restart), with a fresh assignments
  // seam and a platform client that trusts the fake platform only.
  void Reopen() {
    agent_.reset();
    OpenOptions options = Options();
    auto assignments = std::make_unique<ViewAssignments>();
    assignments_ = assignments.get();
    options.neighbours.assignments = std::move(assignments);
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
    TrustOnlyRoot(*agent_, platform_.RootPEM());
  }
  // The agent is closed before the fake platform it talks to.
  void TearDown() override { agent_.reset(); }

  // Changes the live configuration in memory.
  template <class F>
  void Configure(F change) {
    config::Config c = agent_->Config();
    change(c);
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = c;
  }

  // The events recorded so far as "type resource: message".
  std::vector<std::string> Events() {
    std::lock_guard lock(agent_->mu);
    std::vector<std::string> out;
    for (const Event& e : agent_->stateLocked().events) {
      out.push_back(e.type + " " + e.resource + ": " + e.message);
    }
    return out;
  }

  // The secret files of the data directory.
  std::vector<std::string> SecretFiles() {
    std::vector<std::string> out;
    for (const auto& [name, data] : Snapshot()) {
      if (name.starts_with("secret-")) out.push_back(name);
    }
    return out;
  }

  // Declared before the agent: destroyed after it.
  corvane::testing::FakePlatform platform_;
  std::unique_ptr<Agent> agent_;
  ViewAssignments* assignments_ = nullptr;
};

}  // namespace corvane::agent::testing
