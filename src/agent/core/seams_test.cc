// The stand-ins of subsystems this build does not have yet: each seam the service still fills
// with one is listed here by name, so that a missing subsystem cannot pass for a built one.
#include "agent/core/seams.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/core/agent.h"
#include "agent/core/agent_test_util.h"

namespace corvane::agent {
namespace {

using ::testing::ElementsAre;

TEST(SeamsTest, StandInsStillInUse) {
  Neighbours neighbours;
  fillDefaults(neighbours);
  EXPECT_THAT(standInsInUse(neighbours), ElementsAre("deployment", "delivery", "reporting",
                                                     "provisioning", "assignments", "updates"));
}

// Counts the account syncs the assignment cycle asks for.
class SyncCounter final : public Provisioning {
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

// Without the assignment cycle, its turn on the main loop still syncs the organization accounts,
// and like the cycle it gives way while other work holds `work`.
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
