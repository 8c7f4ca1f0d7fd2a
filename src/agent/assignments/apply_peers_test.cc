// An approval against real peers on loopback: the fake platform over TLS provides the
// organization ACME account with its EAB key and the DNS-01 delegation credential, and the queued
// issuance job gets a real certificate from pebble (which requires the account binding and
// validates DNS-01 through the fake DNS the delegation publishes to).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acmeengine/state.h"
#include "agent/assignments/apply.h"
#include "agent/assignments/assignments_test_util.h"
#include "agent/assignments/peers_test_util.h"
#include "agent/core/engine_issuance.h"
#include "agent/jobs/texts.h"
#include "agent/provisioning/platform_accounts.h"
#include "agent/renewal/renewal_test_util.h"
#include "testing/dns01_world.h"
#include "testing/pebble.h"

namespace corvane::agent::testing {
namespace {

using ::corvane::testing::kDelegationCredential;
using ::corvane::testing::kDelegationID;
using ::corvane::testing::kDelegationTarget;
using ::corvane::testing::kDomain;
using ::testing::ElementsAre;
using ::testing::StartsWith;

constexpr char kEABKeyID[] = "kid-1";
constexpr char kEABHMAC[] = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

class ApplyPeersTest : public AssignmentPeersFixture {
 protected:
  // The world's platform lists the organization account on `directory` and issues the
  // delegation's credential for an assignment.
  void Serve(const std::string& directory) {
    world_.platform.Answer(
        "GET", "/api/v1/acme-accounts/agent/all",
        {.body = R"([{"id":"org-pebble","name":"Pebble","directory":")" + directory +
                 R"(","email":"pki@example.com","terms_agreed":true,"eab_key_id":")" + kEABKeyID +
                 R"(","eab_hmac":")" + kEABHMAC + R"("}])"});
    world_.platform.Answer(
        "POST", "/api/v1/agents/dns-delegations/" + std::string(kDelegationID) + "/credential",
        {.body = R"({"delegation_id":")" + std::string(kDelegationID) + R"(","cname_target":")" +
                 kDelegationTarget + R"(","secret":")" + kDelegationCredential +
                 R"(","issued_at":"2026-04-30T10:00:00Z"})"});
  }

  // Opens the agent on the hurried clock over the real issuance engine and the real platform
  // provisioning, with no delegation configured and only the platform credential stored.
  void Open(const std::string& acme_root) {
    config::Config cfg = config::fixtures::ValidConfig();
    cfg.api_base = world_.platform.Origin();
    cfg.delegations.clear();
    cfg.certificates.clear();
    OpenOverPeers(cfg, acme_root, world_, hurried_);
  }

  std::vector<Event> Events() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).events;
  }

  ::corvane::testing::HurriedClock hurried_;
  // The agent derives the delegation API from its platform connection: origin + "/api/v1".
  ::corvane::testing::DNS01World world_{"/api/v1"};
};

TEST_F(ApplyPeersTest, ApprovalAddsAccountAndDelegationAndTheJobIssuesFromPebble) {
  auto pebble = ::corvane::testing::Pebble::Start({.eab_required = true,
                                                   .eab_keys = {{kEABKeyID, kEABHMAC}},
                                                   .dns_server = world_.dns.Address()});
  ASSERT_TRUE(pebble) << pebble.error().message();
  Serve((*pebble)->DirectoryURL());
  Open((*pebble)->RootPEM());
  ASSERT_FALSE(HasFatalFailure());
  {
    // The organization accounts as the assignment cycle reads them before judging proposals.
    const std::lock_guard work(agent_->work);
    syncPlatformAccounts(*agent_, base::Context::Background(), agent_->Config());
  }

  assignments::Assignment a = Proposal(1, 1);
  a.created_at = hurried_.Now().Add(-base::kHour);
  a.expires_at = hurried_.Now().Add(base::kHour);
  a.certificate.domains = {kDomain};
  a.issuer.account_id = "org-pebble";
  a.dns_delegations = {
      {.domain = kDomain, .id = kDelegationID, .cname_target = kDelegationTarget}};
  a.issue_now = true;
  assignments::AssignmentRecord awaiting;
  awaiting.assignment = a;
  awaiting.state = std::string(assignments::kAwaitingApproval);
  awaiting.received_at = hurried_.Now();
  ASSERT_TRUE(BindAssignmentCache(*agent_, {awaiting}, kAssignmentsAvailable, kOrg));
  const size_t events_before = Events().size();

  appliedAssignment got;
  {
    const std::lock_guard work(agent_->work);
    got = applyAssignment(*agent_, base::Context::Background(), a.id, 1, "administrator",
                          agent_->Config(), "alice");
  }
  ASSERT_TRUE(got.status) << got.status.error().message();
  EXPECT_EQ(got.record.state, "applying");
  ASSERT_FALSE(got.record.job_id.empty());

  const config::Config live = agent_->Config();
  ASSERT_FALSE(live.accounts.empty());
  EXPECT_EQ(live.accounts.back().id, "org-pebble");
  EXPECT_EQ(live.accounts.back().eab_key_id, kEABKeyID);
  ASSERT_EQ(live.delegations.size(), 1u);
  EXPECT_EQ(live.delegations[0].domain, kDomain);
  EXPECT_EQ(live.delegations[0].api_base, world_.platform.Origin() + "/api/v1");
  std::vector<std::string> types;
  const std::vector<Event> events = Events();
  for (size_t i = events_before; i < events.size(); ++i) types.push_back(events[i].type);
  EXPECT_THAT(types, ElementsAre("platform-acme-account", "platform-dns-delegation",
                                 "assignment-approved", "assignment-applying"));

  agent_->process(base::Context::Background());
  Job job;
  {
    std::lock_guard lock(agent_->mu);
    for (const Job& j : AgentTestAccess::state(*agent_).jobs) {
      if (j.id == got.record.job_id) job = j;
    }
  }
  ASSERT_EQ(job.id, got.record.job_id) << "the queued job is gone";
  EXPECT_EQ(job.command, "acme.issue");
  EXPECT_EQ(job.phase, kJobCompleted) << job.error << "\n" << (*pebble)->Log();
  base::Result<acmeengine::State> issued = agent_->neighbours.issuance->LoadFull("asg-1");
  ASSERT_TRUE(issued) << issued.error().message();
  EXPECT_EQ(issued->Phase, acmeengine::kPhaseIssued);
  ASSERT_TRUE(issued->Facts);
  EXPECT_THAT(issued->Facts->SANs, ElementsAre(kDomain));
  // The challenge went through the delegation the approval added, with the issued credential.
  EXPECT_FALSE(world_.platform.Requests("PUT", world_.delegation.Path()).empty());
}

}  // namespace
}  // namespace corvane::agent::testing
