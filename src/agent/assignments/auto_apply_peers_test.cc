// A dashboard proposal applied by the local auto-apply policy, end to end with real peers on
// loopback: the fake platform serves the assignment list, takes the capability report and the
// status reports and publishes the DNS-01 delegation; pebble issues the certificate and validates
// through the fake DNS. Delivery is a seam fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/assignments/assignments_test_util.h"
#include "agent/assignments/peers_test_util.h"
#include "agent/assignments/poll_test_util.h"
#include "agent/core/engine_issuance.h"
#include "agent/renewal/renewal_test_util.h"
#include "base/json/reader.h"
#include "config/test_configs.h"
#include "dns01/provider.h"
#include "testing/dns01_world.h"
#include "testing/pebble.h"
#include "testing/platform_routes.h"

namespace corvane::agent::testing {
namespace {

using ::testing::ElementsAre;

class AutoApplyPeersTest : public AssignmentPeersFixture {
 protected:
  void OpenWith(const config::Config& cfg, const std::string& acme_root) {
    OpenOverPeers(cfg, acme_root, world_, hurried_);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(
        agent_->Secrets->Put(dns01::SecretRef(world_.Delegation()),
                             base::SecretBuffer(::corvane::testing::kDelegationCredential)));
  }

  void Step() {
    {
      std::lock_guard lock(agent_->mu);
      agent_->dashboardAssignments.cache.next_poll = base::Time();
    }
    agent_->neighbours.assignments->maybeAssignments(*agent_, base::Context::Background());
  }

  std::vector<assignments::AssignmentRecord> Records() {
    std::lock_guard lock(agent_->mu);
    return agent_->dashboardAssignments.cache.records;
  }

  // The states of the status reports the platform received for `id`, in order.
  std::vector<std::string> ReportedStates(std::string_view id) {
    std::vector<std::string> out;
    for (const auto& r :
         world_.platform.Requests("POST", corvane::testing::AssignmentStatusPath(id))) {
      auto doc = base::json::Parse(r.body);
      if (!doc) continue;
      const base::json::Value* state = doc->Find("state");
      out.push_back(state == nullptr ? "?" : state->text());
    }
    return out;
  }

  ::corvane::testing::HurriedClock hurried_;
  ::corvane::testing::DNS01World world_;
  corvane::testing::AssignmentListRoute list_{world_.platform};
  corvane::testing::CapabilitiesRoute capabilities_{world_.platform};
};

TEST_F(AutoApplyPeersTest, PolicyAppliesTheProposalAndItsIssuanceSettlesTheRecord) {
  auto pebble = ::corvane::testing::Pebble::Start({.dns_server = world_.dns.Address()});
  ASSERT_TRUE(pebble) << pebble.error().message();
  config::Config cfg = config::fixtures::ValidConfig();
  cfg.api_base = world_.platform.Origin();
  cfg.accounts.front().directory = (*pebble)->DirectoryURL();
  cfg.delegations = {world_.Delegation()};
  cfg.certificates.clear();
  cfg.dashboard_assignments = config::DashboardAssignmentPolicy{
      .auto_apply = true, .organization_id = kOrg, .api_base = cfg.api_base};
  OpenWith(cfg, (*pebble)->RootPEM());
  const std::string id = AssignmentID(1);
  corvane::testing::ServeAssignmentStatus(world_.platform, id,
                                          {{.body = R"({"state":"seen","revision":1})"}});

  // The first full list binds the store; the second brings the proposal, which the policy covers.
  list_.SetList(ListBody({}), "\"v1\"");
  Step();
  assignments::Assignment a = Proposal(1, 1);
  a.issue_now = true;
  a.created_at = hurried_.Now().Add(-base::kHour);
  a.expires_at = hurried_.Now().Add(base::kHour);
  list_.SetList(ListBody({a}), "\"v2\"");
  Step();

  auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, "applying");
  EXPECT_EQ(records[0].decided_by, "policy");
  EXPECT_EQ(records[0].caller, "auto-apply policy");
  ASSERT_FALSE(records[0].job_id.empty());

  // The work pass runs the issuance job against pebble; its outcome settles the record.
  agent_->process(base::Context::Background());
  records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, "applied") << records[0].reason << "\n" << (*pebble)->Log();
  base::Result<acmeengine::State> issued = agent_->neighbours.issuance->LoadFull("asg-1");
  ASSERT_TRUE(issued) << issued.error().message();
  ASSERT_TRUE(issued->Facts);
  EXPECT_EQ(records[0].thumbprint, issued->Facts->Thumbprint);

  // The next step reports the outcome. The report slot holds one state at a time, so the
  // awaiting_approval report was replaced by the applying one before the first flush.
  Step();
  EXPECT_THAT(ReportedStates(id), ElementsAre("applying", "applied"));
  EXPECT_EQ(capabilities_.Bodies().size(), 1u);
}

}  // namespace
}  // namespace corvane::agent::testing
