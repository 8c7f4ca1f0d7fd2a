// Test support for registration and unregistration: an Agent whose platform client trusts only a
// fake platform on loopback, with issuance, provisioning and assignment seams that record the
// resets and notices they receive.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "base/clock.h"
#include "config/load.h"
#include "config/test_configs.h"
#include "platform/http_client.h"
#include "platform/test_support.h"
#include "testing/fake_platform.h"

namespace corvane::agent::testing {

inline constexpr std::string_view kKeyA = "crv_0123456789.abcdefABCDEF";
inline constexpr std::string_view kKeyB = "crv_9876543210.zyx-_WVU";

// Issuance states the test sets; ids in `unreadable` fail to load.
class StateIssuance final : public testing::IssuanceStub {
 public:
  base::Status Start(const IssuanceSetup&) override { return base::Ok(); }
  void SetLogger(const base::log::Logger&) override {}
  base::Result<IssuanceState> Load(std::string_view id) override {
    std::lock_guard lock(mu);
    if (unreadable.contains(std::string(id))) return base::Fail("state file is damaged");
    if (auto it = states.find(std::string(id)); it != states.end()) return it->second;
    IssuanceState fresh;
    fresh.id = std::string(id);
    fresh.phase = "configured";
    return fresh;
  }
  base::Status RecoverExcept(const base::Context&, const std::set<std::string>&) override {
    return base::Ok();
  }

  std::mutex mu;
  std::map<std::string, IssuanceState> states;
  std::set<std::string> unreadable;
};

class ResetProvisioning final : public testing::ProvisioningStub {
 public:
  explicit ResetProvisioning(Calls& calls) : calls_(calls) {}
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  void resetPrivateCALocked(Agent&) override { calls_.Add("resetPrivateCA"); }
  void resetPlatformAccountsLocked(Agent&) override { calls_.Add("resetPlatformAccounts"); }

 private:
  Calls& calls_;
};

class ResetAssignments final : public testing::AssignmentsStub {
 public:
  explicit ResetAssignments(Calls& calls) : calls_(calls) {}
  void loadCaches(Agent&) override {}
  void maybeAssignments(Agent&, const base::Context&) override {}
  bool assignmentJobCurrent(Agent&, const Job&, const config::Config&) override { return false; }
  void assignmentJobFinished(Agent&, std::string_view, const Job&) override {}
  void resetAssignmentsLocked(Agent&) override { calls_.Add("resetAssignments"); }
  void assignmentPolicyNoticeLocked(Agent&, std::string_view reason) override {
    calls_.Add("notice " + std::string(reason));
  }

 private:
  Calls& calls_;
};

// Records of the state with the fields a test names.
inline EnrollmentIntent Enrollment(std::string api_base, std::string key_hash = "") {
  EnrollmentIntent e;
  e.api_base = std::move(api_base);
  e.key_hash = std::move(key_hash);
  return e;
}
inline CredentialRejection Rejection(base::Time at) {
  CredentialRejection r;
  r.at = at;
  r.status = 401;
  return r;
}
inline ReportingRun RunOwnedBy(std::string owner) {
  ReportingRun run;
  run.owner = std::move(owner);
  return run;
}
inline Report QueuedReport() {
  Report report;
  report.route = "internal-certs";
  report.payload = base::json::Value::MakeObject();
  return report;
}
inline IssuanceState Issued(std::string id, std::string run_id, std::string generation) {
  IssuanceState s;
  s.id = std::move(id);
  s.run_id = std::move(run_id);
  s.generation = std::move(generation);
  s.phase = "issued";
  return s;
}

class CredentialFixture : public AgentFixture {
 protected:
  void SetUp() override { Reopen(config::fixtures::ValidConfig()); }
  // The agent is closed before the fake platform it talks to.
  void TearDown() override { agent_.reset(); }

  // Opens a fresh agent over the same directory; with `config`, writes it first.
  void Reopen(std::optional<config::Config> config = std::nullopt) {
    agent_.reset();
    if (config) Put(kConfigFile, config::EncodeIndented(*config));
    OpenOptions options = Options();
    auto issuance = std::make_unique<StateIssuance>();
    issuance_ = issuance.get();
    options.neighbours.issuance = std::move(issuance);
    options.neighbours.provisioning = std::make_unique<ResetProvisioning>(calls_);
    options.neighbours.assignments = std::make_unique<ResetAssignments>(calls_);
    AddNeighbours(options.neighbours);
    auto opened = OpenAgent(std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
    TrustOnlyRoot(*agent_, platform_.RootPEM());
    // config.json as the live configuration writes it, so that a failed write is recognised.
    ASSERT_TRUE(agent_->saveConfig(agent_->Config()));
  }

  // Replaces neighbours of the agent Reopen opens; the fixture's own are already in place.
  virtual void AddNeighbours(Neighbours&) {}

  // Changes the live configuration in memory (and on disk, so that a reopened agent sees it).
  template <class F>
  void Configure(F change) {
    config::Config c = agent_->Config();
    change(c);
    ASSERT_TRUE(agent_->saveConfig(c));
    const std::lock_guard lock(agent_->mu);
    AgentTestAccess::config(*agent_) = c;
  }

  void StoreKey(std::string_view api_base, std::string_view key) {
    ASSERT_TRUE(agent_->Secrets->Put("cloud:" + std::string(api_base),
                                     base::SecretBuffer(std::string_view(key))));
  }
  // Points the agent at the fake platform and stores the key of connection A for it.
  void ConnectToPlatform() {
    Configure([&](config::Config& c) { c.api_base = platform_.Origin(); });
    StoreKey(platform_.Origin(), kKeyA);
  }
  // The key stored for `api_base`, or "<absent>" / "<unreadable>".
  std::string StoredKey(std::string_view api_base) {
    base::Result<base::SecretBuffer> key = agent_->Secrets->Get("cloud:" + std::string(api_base));
    if (key) return std::string(key->view());
    return key.error().Is(safeio::kErrNotExist) ? "<absent>" : "<unreadable>";
  }

  ipc::Response Send(std::string_view command, std::string_view payload = "",
                     const base::Context& ctx = base::Context::Background()) {
    ipc::Request request;
    request.version = 1;
    request.command = std::string(command);
    request.payload = base::SecretBuffer(payload);
    return agent_->Handle(ctx, std::move(request));
  }

  static std::string DataText(const ipc::Response& answer) {
    return answer.data ? base::json::Write(*answer.data) : std::string();
  }

  // Declared before the agent: destroyed after it.
  corvane::testing::FakePlatform platform_;
  std::unique_ptr<Agent> agent_;
  StateIssuance* issuance_ = nullptr;
};

// For tests that fork the agent into a child and kill it: opens agents over the current data
// directory with the recording neighbours of CredentialFixture, but owns no fake platform, whose
// server threads would forbid the fork (the test runs the fake platform program instead).
class ChildAgentFixture : public AgentFixture {
 protected:
  // A fresh agent whose platform client trusts only `root_pem`; nullptr (a failure recorded)
  // when it cannot open.
  std::unique_ptr<Agent> OpenTrusting(const std::string& root_pem) {
    OpenOptions options = Options();
    options.neighbours.issuance = std::make_unique<StateIssuance>();
    options.neighbours.provisioning = std::make_unique<ResetProvisioning>(calls_);
    options.neighbours.assignments = std::make_unique<ResetAssignments>(calls_);
    auto opened = OpenAgent(std::move(options));
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return nullptr;
    }
    TrustOnlyRoot(**opened, root_pem);
    return std::move(*opened);
  }

  // Runs `body` in a forked child and kills it with SIGKILL once it has reported its first
  // progress; a failure is recorded when the child cannot start or ends before.
  static void RunAndKill(const platform::testing::ChildProcess::Body& body) {
    auto child = platform::testing::ChildProcess::Start(body);
    ASSERT_TRUE(child.has_value()) << child.error().message();
    auto reached = child->AwaitProgress(1);
    ASSERT_TRUE(reached.has_value()) << reached.error().message();
    ASSERT_TRUE(*reached) << "the child ended before the point of the kill";
    ASSERT_TRUE(child->Kill());
  }

  // In the child: reports the point reached and waits there for the kill.
  [[noreturn]] static void AwaitKill(const std::function<void()>& progress) {
    progress();
    for (;;) base::SystemClock().Sleep(base::Context::Background(), base::kSecond);
  }

  // The configuration of the fixtures in the current data directory, connected to `api_base`
  // (empty: not connected).
  void PrepareConfig(std::string api_base) {
    config::Config c = config::fixtures::ValidConfig();
    c.api_base = std::move(api_base);
    Put(kConfigFile, config::EncodeIndented(c));
  }
};

}  // namespace corvane::agent::testing
