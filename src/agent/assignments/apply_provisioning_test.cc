// An approval over the real platform provisioning: the organization account and the DNS-01
// delegation credentials come from the fake platform and land in the agent's secret store, and
// every way out before the configuration is saved takes the delegation credentials it stored out
// again, while the EAB key and credentials that were there before stay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/assignments/apply.h"
#include "agent/assignments/assignments_test_util.h"
#include "agent/provisioning/platform_accounts.h"
#include "config/eab.h"
#include "dns01/provider.h"
#include "testing/fake_delegation.h"

namespace corvane::agent::testing {
namespace {

using assignments::Assignment;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kNewRecord[] = "5b1c9a2e-8f3d-4e6a-9b7c-1d2e3f4a5b6c";
constexpr char kNewTarget[] = "abc.dns01.example.net";
// Differs from the credential stored beforehand, so a comparison shows which of the two a secret
// slot holds.
constexpr char kNewCredential[] = "issued-for-this-approval";
constexpr char kOldCredential[] = "configured-before";
constexpr char kProvisioningEABKeyID[] = "kid-7";
constexpr char kDirectory[] = "https://acme.example.com/directory";
constexpr char kProvisioningEABHMAC[] =
    "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

class ApplyProvisioningTest : public AssignmentsFixture {
 protected:
  void SetUp() override {
    clock_.Set(kNow);
    AssignmentsFixture::SetUp();
    // These answers are set once and serve all cases, since only the agent and its directory are
    // replaced between them.
    platform_.Answer(
        "GET", "/api/v1/acme-accounts/agent/all",
        {.body = R"([{"id":"org-7","name":"Org Seven","directory":")" + std::string(kDirectory) +
                 R"(","email":"pki@example.com","terms_agreed":true,"eab_key_id":")" +
                 kProvisioningEABKeyID + R"(","eab_hmac":")" + kProvisioningEABHMAC + R"("}])"});
    platform_.Answer("POST",
                     "/api/v1/agents/dns-delegations/" + std::string(kNewRecord) + "/credential",
                     {.body = R"({"delegation_id":")" + std::string(kNewRecord) +
                              R"(","cname_target":")" + kNewTarget + R"(","secret":")" +
                              kNewCredential + R"(","issued_at":"2026-04-30T10:00:00Z"})"});
  }

  // A fresh data directory whose configured delegation of example.org is served by this
  // platform, with its credential stored, and the organization accounts read once.
  void Reset() {
    // The old agent is destroyed before the fixture moves to the next directory. Hooks that a case
    // replaced on it go with it, so they cannot leak into the next case.
    agent_.reset();
    NextDir();
    configured_ = false;
    OpenWith();
    // The configured delegation has to point at the fake platform, as the proposal reuses this
    // record for a second domain.
    Configure([&](config::Config& c) { c.delegations[0].api_base = platform_.Origin() + "/api/v1"; });
    ASSERT_TRUE(agent_->Secrets->Put(dns01::SecretRef(Old()), base::SecretBuffer(kOldCredential)));
    // Work is held for the account sync just as it is for an approval. Without this read the agent
    // would not yet know org-7, the account the proposal names.
    const std::lock_guard work(agent_->work);
    syncPlatformAccounts(*agent_, base::Context::Background(), agent_->Config());
  }
  // Index 0 stays correct after a successful approval because added delegations are appended
  // behind the configured one.
  config::Delegation Old() { return agent_->Config().delegations[0]; }
  // Mirrors the delegation the approval should add, so that the secret reference derived from it
  // is the one to look under.
  config::Delegation New() {
    return {.id = kNewRecord,
            .domain = "new.example.net",
            .api_base = platform_.Origin() + "/api/v1",
            .cname_target = kNewTarget};
  }
  // The stored secret of `ref`, or "<none>".
  std::string Secret(const std::string& ref) {
    auto stored = agent_->Secrets->Get(ref);
    return stored ? std::string(stored->view()) : "<none>";
  }
  std::string EAB() {
    // The reference is derived from the account's fields, so these must match what the platform
    // answer in SetUp lists for org-7.
    config::Account account;
    account.id = "org-7";
    account.directory = kDirectory;
    account.eab_key_id = kProvisioningEABKeyID;
    auto ref = config::EABSecretRef(account);
    EXPECT_TRUE(ref.has_value());
    return ref ? Secret(*ref) : "<no ref>";
  }

  // Needs the organization account and two delegations: www.example.org on the record that is
  // configured with its credential already, new.example.net on a record the platform issues a
  // credential for.
  Assignment Proposal() {
    // Qualified because this method hides the helper of the same name.
    Assignment a = testing::Proposal(1, 1);
    // With no issuance requested, the successful case ends without a job and the test needs no
    // issuer.
    a.issue_now = false;
    a.certificate.domains = {"www.example.org", "new.example.net"};
    a.issuer.account_id = "org-7";
    a.dns_delegations = {{.domain = "www.example.org",
                          .id = Old().id,
                          .cname_target = Old().cname_target},
                         {.domain = "new.example.net", .id = kNewRecord, .cname_target = kNewTarget}};
    return a;
  }

  corvane::testing::FakeDelegation delegation_{
      platform_,
      {.id = kNewRecord, .credential = kNewCredential, .cname_target = kNewTarget,
       .prefix = "/api/v1"}};
};

TEST_F(ApplyProvisioningTest, OnlyTheSavedConfigurationKeepsTheIssuedCredentials) {
  // Each failing case breaks a later step than the one before: whole-configuration check, workflow
  // check, revision comparison, applying. All of them lie after the credential was issued and
  // stored.
  const struct {
    const char* what;
    // Makes the approval fail at one step; none for the approval that succeeds.
    std::function<void(config::Config& snapshot)> setup;
    std::string error;  // prefix; empty: success
  } cases[] = {
      {"saved", {}, ""},
      {"merged configuration invalid",
       [](config::Config& snapshot) {
         // Not a concern of the proposal's own validation, but of the whole configuration's.
         snapshot.delegations.push_back(config::fixtures::DelegationFor(
             "other.example", "0e6f1c2d-3b4a-4d5e-8f6a-7b8c9d0e1f2a"));
         // Only the snapshot passed to the approval is spoiled. The live configuration stays
         // valid.
         snapshot.delegations.back().api_base = "not a URL";
       },
       "invalid: the resulting configuration is invalid: "},
      {"workflow check fails",
       [this](config::Config&) {
         agent_->dashboardAssignments.validateWorkflows = [](const config::Config&) {
           return base::Fail("workflow \"x\": bad");
         };
       },
       "invalid: workflow \"x\": bad"},
      {"configuration changed meanwhile",
       [this](config::Config&) {
         auto check = agent_->dashboardAssignments.validateWorkflows;
         // The workflow check runs after provisioning, without mu and before the revision
         // comparison, so a change made inside it lands exactly in the gap that comparison covers.
         // The original check is still called, so that it is not the step that fails.
         agent_->dashboardAssignments.validateWorkflows = [this, check](const config::Config& c) {
           Configure([](config::Config& live) { ++live.revision; });
           return check(c);
         };
       },
       "conflict: the configuration changed"},
      {"apply refused",
       [this](config::Config&) {
         // "busy" is among the codes passed through unchanged, so the expected text begins with it
         // and not with "invalid: ".
         agent_->dashboardAssignments.applyConfigLocked = [](config::Config) {
           return ipc::Response{.ok = false, .code = "busy", .message = "later", .data = {}};
         };
       },
       "busy: later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    // Makes sure the slot is empty at the start, otherwise a secret found or missing later would
    // prove nothing.
    ASSERT_EQ(Secret(dns01::SecretRef(New())), "<none>");
    const Assignment a = Proposal();
    assignments::AssignmentRecord awaiting;
    awaiting.assignment = a;
    awaiting.state = std::string(assignments::kAwaitingApproval);
    awaiting.received_at = kNow;
    ASSERT_TRUE(BindAssignmentCache(*agent_, {awaiting}, kAssignmentsAvailable, kOrg));
    config::Config snapshot = agent_->Config();
    if (c.setup) c.setup(snapshot);
    // The platform keeps its request log across cases, so only the difference counts: in the third
    // case, two earlier requests must become three.
    const size_t issued_before =
        platform_
            .Requests("POST", "/api/v1/agents/dns-delegations/" + std::string(kNewRecord) +
                                  "/credential")
            .size();

    appliedAssignment got;
    {
      const std::lock_guard work(agent_->work);
      got = applyAssignment(*agent_, base::Context::Background(), a.id, 0, "administrator",
                            snapshot, "alice");
    }
    // Shows that the approval got as far as issuing. Without this, a failing case could pass
    // merely because no credential was ever stored.
    EXPECT_EQ(platform_
                  .Requests("POST", "/api/v1/agents/dns-delegations/" + std::string(kNewRecord) +
                                        "/credential")
                  .size(),
              issued_before + 1)
        << "the credential was issued for this approval";
    if (c.error.empty()) {
      ASSERT_TRUE(got.status) << got.status.error().message();
      const config::Config live = agent_->Config();
      // One configured delegation plus two added, in the proposal's order. The second shares its
      // record ID with the first and differs in domain.
      ASSERT_EQ(live.delegations.size(), 3u);
      EXPECT_EQ(live.delegations[1].domain, "www.example.org");
      EXPECT_EQ(live.delegations[1].id, Old().id);
      EXPECT_EQ(live.delegations[2].domain, "new.example.net");
      EXPECT_EQ(Secret(dns01::SecretRef(New())), kNewCredential);
      const auto events = Events();
      ASSERT_GE(events.size(), 3u);
      // The account's event comes first, followed by one for each delegation. The texts tell a
      // reused credential from a newly issued one.
      EXPECT_EQ(events[0], "platform-acme-account org-7: Platform ACME account org-7 (Org Seven) "
                           "added for dashboard assignment " +
                               a.id);
      EXPECT_THAT(events[1], HasSubstr("it uses the credential already stored on this device"));
      EXPECT_THAT(events[2], HasSubstr("its credential was issued by the Corvane platform"));
    } else {
      ASSERT_FALSE(got.status);
      EXPECT_THAT(got.status.error().message(), StartsWith(c.error));
      // The credential was issued a moment ago, so its absence means that the cleanup removed it.
      EXPECT_EQ(Secret(dns01::SecretRef(New())), "<none>") << "stored by this approval";
      EXPECT_EQ(agent_->Config().delegations.size(), 1u);
    }
    // The proposal also uses this record, so a cleanup that removed the secrets of all its
    // delegations, and not just those it had stored, would break the configured one.
    EXPECT_EQ(Secret(dns01::SecretRef(Old())), kOldCredential) << "stored before";
    EXPECT_EQ(EAB(), kProvisioningEABHMAC) << "the account's EAB key stays";
  }
}

}  // namespace
}  // namespace corvane::agent::testing
