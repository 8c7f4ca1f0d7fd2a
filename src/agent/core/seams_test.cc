// What the seams share: the assignment cycle's turn as the main loop calls it, and the
// organization account a proposal lacks.
#include "agent/core/seams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/core/agent.h"
#include "agent/core/agent_test_util.h"

namespace corvane::agent {
namespace {

// Counts the account syncs the assignment cycle asks for.
class SyncCounter final : public testing::ProvisioningStub {
 public:
  explicit SyncCounter(int& syncs) : syncs_(syncs) {}
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
  void maybeSyncPlatformAccounts(Agent&, const base::Context&, const config::Config&) override {
    syncs_++;
  }

 private:
  int& syncs_;
};

class DefaultAssignmentsTest : public testing::AgentFixture {};

// The assignment cycle's turn on the main loop syncs the organization accounts, and gives way
// while other work holds `work`.
TEST_F(DefaultAssignmentsTest, TheCycleSyncsPlatformAccountsUnlessWorkIsHeld) {
  int syncs = 0;
  OpenOptions options = Options();
  options.neighbours.provisioning = std::make_unique<SyncCounter>(syncs);
  auto agent = OpenAgent(std::move(options));
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  Agent& a = **agent;
  a.neighbours.assignments->maybeAssignments(a, base::Context::Background());
  EXPECT_EQ(syncs, 1);
  {
    std::lock_guard held(a.work);
    a.neighbours.assignments->maybeAssignments(a, base::Context::Background());
  }
  EXPECT_EQ(syncs, 1);
}

TEST(SeamsTest, MissingPlatformAccount) {
  config::Config config;
  config.accounts.emplace_back().id = "org-known";
  struct Case {
    std::string kind, account, missing;
  };
  for (const Case& c : std::vector<Case>{{"acme", "org-x", "org-x"},
                                         {"acme", "org-known", ""},
                                         {"acme", "team-x", ""},
                                         {"acme", "", ""},
                                         {"private-ca", "org-x", ""}}) {
    assignments::Assignment proposal;
    proposal.issuer = {.kind = c.kind, .account_id = c.account};
    EXPECT_EQ(missingPlatformAccount(proposal, config), c.missing) << c.kind << " " << c.account;
  }
}

}  // namespace
}  // namespace corvane::agent
