// The report outbox and the ignored-policy slots in a forked child killed with SIGKILL: after the
// platform accepted a report but before its acknowledgement was written, after a failed send's
// attempt was written, and between a policy slot write and the state write that names it. The
// data directory each child leaves is reopened here. The fake platform is the program of its own,
// and no agent is opened in this process before the last child is forked, so that this process
// runs no thread when it forks.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/commands/credential_test_util.h"
#include "agent/connection/credential_custody.h"
#include "agent/connection/ignored_policy.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/connection.h"
#include "platform/test_support.h"
#include "testing/built_program.h"
#include "testing/fake_platform_program.h"
#include "testing/pki.h"

namespace corvane::agent::testing {
namespace {

constexpr std::string_view kPlatformKey = "crv_demo.corvane-crash-key";

class OutboxCrashTest : public ChildAgentFixture {
 protected:
  void SetUp() override { platform_.emplace(program_, tmp_, kPlatformKey); }

  // A connected agent in the child: the configuration names the platform and the key is stored.
  std::unique_ptr<Agent> OpenConnected() {
    std::unique_ptr<Agent> agent = OpenTrusting(platform_->RootPEM());
    if (!agent) return nullptr;
    if (!agent->Secrets->Put(cloudCredentialRef(platform_->Origin()),
                             base::SecretBuffer(kPlatformKey))) {
      return nullptr;
    }
    agent->reporting.pause = base::Duration();
    return agent;
  }
  // Runs `body` in a child with a connected agent and kills the child once it reports progress.
  void KillConnected(const std::function<int(Agent&, const std::function<void()>&)>& body) {
    PrepareConfig(platform_->Origin());
    RunAndKill([&](const std::function<void()>& progress) {
      std::unique_ptr<Agent> agent = OpenConnected();
      return agent ? body(*agent, progress) : 10;
    });
  }
  // The reports the platform accepted that carry `marker`.
  size_t Accepted(std::string_view marker) {
    size_t n = 0;
    for (const std::string& line : platform_->Lines("report route=checkins ")) {
      n += line.find(marker) != std::string::npos;
    }
    return n;
  }
  static std::vector<Report> Outbox(Agent& agent) {
    std::lock_guard lock(agent.mu);
    return AgentTestAccess::state(agent).outbox;
  }
  static void Flush(Agent& agent) { agent.flush(base::Context::Background(), agent.Config()); }
  std::vector<std::string> Slots() {
    std::vector<std::string> out;
    for (const auto& [name, data] : Snapshot()) {
      if (name.starts_with("ignored-policy-")) out.push_back(name);
    }
    return out;
  }
  static IgnoredPolicy PolicyOf(std::string origin, char fingerprint) {
    IgnoredPolicy p;
    p.api_base = std::move(origin);
    p.key_hash = keyDigest(kPlatformKey);
    p.scope = "7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17/0f6b2d94-8c1a-4e3f-b7d5-6a9e1c3f2b80";
    p.refreshed_at = base::Time::Date(2026, 3, 2, 9, 0, 0);
    p.fingerprints = {std::string(64, fingerprint)};
    return p;
  }

  const std::string program_ = corvane::testing::BuiltProgram(CORVANE_FAKE_PLATFORM_PROGRAM);
  std::optional<corvane::testing::FakePlatformProgram> platform_;
};

// Every child first, then the checks: the checks open agents, which start threads.
TEST_F(OutboxCrashTest, KilledAroundSendsAndSlotWrites) {
  // 1. Accepted by the platform, killed before the acknowledgement (the state write without the
  // report) lands.
  KillConnected([](Agent& agent, const std::function<void()>& progress) {
    agent.queueReportWithEvidence("checkins", R"({"renewal_id":"accepted-1"})");
    if (Outbox(agent).size() != 1) return 12;
    agent.stateWrite = [&](std::string_view bytes) -> base::Status {
      if (bytes.find("accepted-1") == std::string_view::npos) AwaitKill(progress);
      return agent.Files->Write(kStateFile, bytes);
    };
    Flush(agent);
    return 11;
  });
  if (HasFatalFailure()) return;
  const int accepted_dir = dir_;
  EXPECT_EQ(Accepted("accepted-1"), 1u);

  // 2. A send that failed (the platform's CA is not trusted), killed after its attempt was
  // written.
  NextDir();
  KillConnected([](Agent& agent, const std::function<void()>& progress) {
    agent.queueReportWithEvidence("checkins", R"({"renewal_id":"failed-1"})");
    if (Outbox(agent).size() != 1) return 12;
    TrustOnlyRoot(agent, corvane::testing::MakeChain({}).root.PEM());
    agent.stateWrite = [&](std::string_view bytes) -> base::Status {
      base::Status written = agent.Files->Write(kStateFile, bytes);
      // The first attempt counted (the state is written compact or indented).
      if (written && (bytes.find("\"attempts\":1") != std::string_view::npos ||
                      bytes.find("\"attempts\": 1") != std::string_view::npos)) {
        AwaitKill(progress);
      }
      return written;
    };
    Flush(agent);
    return 11;
  });
  if (HasFatalFailure()) return;
  const int failed_dir = dir_;
  EXPECT_EQ(Accepted("failed-1"), 0u);

  // 3. A second policy list: its slot written, killed before the state write that names it.
  NextDir();
  KillConnected([this](Agent& agent, const std::function<void()>& progress) {
    std::lock_guard lock(agent.mu);
    if (!agent.persistIgnoredPolicyLocked(PolicyOf(platform_->Origin(), 'a'))) return 12;
    agent.stateWrite = [&](std::string_view bytes) -> base::Status {
      if (bytes.find(kIgnoredPolicySlotB) != std::string_view::npos) AwaitKill(progress);
      return agent.Files->Write(kStateFile, bytes);
    };
    (void)agent.persistIgnoredPolicyLocked(PolicyOf(platform_->Origin(), 'b'));
    return 11;
  });
  if (HasFatalFailure()) return;
  const int slot_dir = dir_;

  {
    SCOPED_TRACE("accepted, acknowledgement lost");
    dir_ = accepted_dir;
    std::unique_ptr<Agent> agent = OpenTrusting(platform_->RootPEM());
    ASSERT_TRUE(agent);
    agent->reporting.pause = base::Duration();
    ASSERT_EQ(Outbox(*agent).size(), 1u) << "the report was lost";
    EXPECT_EQ(Outbox(*agent)[0].route, "checkins");
    Flush(*agent);
    // Sent again: at least once, never lost, and gone once acknowledged.
    EXPECT_EQ(Accepted("accepted-1"), 2u);
    EXPECT_TRUE(Outbox(*agent).empty());
  }
  {
    SCOPED_TRACE("failed send, attempt written");
    dir_ = failed_dir;
    std::unique_ptr<Agent> agent = OpenTrusting(platform_->RootPEM());
    ASSERT_TRUE(agent);
    agent->reporting.pause = base::Duration();
    std::vector<Report> outbox = Outbox(*agent);
    ASSERT_EQ(outbox.size(), 1u);
    EXPECT_EQ(outbox[0].attempts, 1);
    EXPECT_GT(outbox[0].next_attempt, clock_.Now());
    // The back-off the killed run chose holds after the restart, then the report goes out.
    Flush(*agent);
    EXPECT_EQ(Accepted("failed-1"), 0u);
    clock_.Set(outbox[0].next_attempt);
    Flush(*agent);
    EXPECT_EQ(Accepted("failed-1"), 1u);
    EXPECT_TRUE(Outbox(*agent).empty());
  }
  {
    SCOPED_TRACE("slot written, state write lost");
    dir_ = slot_dir;
    EXPECT_EQ(Slots(), (std::vector<std::string>{std::string(kIgnoredPolicySlotA),
                                                 std::string(kIgnoredPolicySlotB)}));
    std::unique_ptr<Agent> agent = OpenTrusting(platform_->RootPEM());
    ASSERT_TRUE(agent) << "the old slot failed its integrity check";
    std::lock_guard lock(agent->mu);
    const IgnoredPolicy& policy = AgentTestAccess::state(*agent).ignored_policy;
    EXPECT_EQ(policy.fingerprint_file, kIgnoredPolicySlotA);
    EXPECT_EQ(policy.fingerprints, std::vector<std::string>{std::string(64, 'a')});
    // The next list takes the unreferenced slot again: never a third file.
    ASSERT_TRUE(agent->persistIgnoredPolicyLocked(PolicyOf(platform_->Origin(), 'c')));
    EXPECT_EQ(Slots(), std::vector<std::string>{std::string(kIgnoredPolicySlotB)});
  }
}

}  // namespace
}  // namespace corvane::agent::testing
