// The reporting owner and the per-certificate reporting runs: binding, discarded runs, foreign
// owners, quarantine of history, refusals and failed writes.
#include <gtest/gtest.h>

#include <string>

#include "agent/commands/credential_test_util.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/connection.h"

namespace corvane::agent {
namespace {

using testing::CredentialFixture;
using testing::kKeyA;

// Runs prepare, finish and delivery on an Agent and compares each outcome as one line of text:
// owner and reportability, or the error. Starting conditions are planted directly in the Agent's
// state and in the issuance store, each under its own mutex, and later checks read the runs and
// the latch back. Reopen separates what was persisted from what was merely in memory. The fixture
// connects to the platform first, because the expected owner depends on the connected
// configuration.
constexpr std::string_view kCert = "web";
constexpr std::string_view kOtherOwner =
    "0000000000000000000000000000000000000000000000000000000000000000";

class ReportingRunTest : public CredentialFixture {
 protected:
  void SetUp() override {
    CredentialFixture::SetUp();
    ConnectToPlatform();
    owner_ = agent::reportingOwner(base::SecretBuffer(kKeyA), agent_->Config());
  }
  // Puts the run straight into memory without changeStateLocked, so it works even while state
  // writes are made to fail.
  void SetRun(ReportingRun run) {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).reporting_runs[std::string(kCert)] = run;
  }
  // Returns a copy, so the caller can compare it after mu is released. An empty optional means
  // that no run is stored.
  std::optional<ReportingRun> Run() {
    std::lock_guard lock(agent_->mu);
    auto it = AgentTestAccess::state(*agent_).reporting_runs.find(std::string(kCert));
    if (it == AgentTestAccess::state(*agent_).reporting_runs.end()) return std::nullopt;
    return it->second;
  }
  bool Latch() {
    std::lock_guard lock(agent_->mu);
    return AgentTestAccess::state(*agent_).legacy_unowned_reporting;
  }
  void SetIssued(IssuanceState s) {
    std::lock_guard lock(issuance_->mu);
    issuance_->states[std::string(kCert)] = std::move(s);
  }
  // Keeps the owner in the text even when the run is not reportable, since which owner is named
  // differs between the steps.
  static std::string Text(const base::Result<Agent::ReportingBinding>& r) {
    if (!r) return "error: " + r.error().message();
    return r->owner + (r->reportable ? " reportable" : " not reportable");
  }
  std::string Prepare() { return Text(agent_->prepareReportingRun(kCert, agent_->Config())); }
  std::string Finish(const IssuanceState& s) {
    return Text(agent_->finishReportingRun(kCert, agent_->Config(), s));
  }
  std::string Deliver(const IssuanceState& s) {
    return Text(agent_->reportingRunForDelivery(kCert, agent_->Config(), s));
  }
  std::string owner_;
};

TEST(ReportingOwnerTest, OriginOrganizationAndKey) {
  config::Config a = config::Default();
  a.api_base = "https://platform.example/";
  config::Config b = a;
  b.api_base = "https://platform.example";
  config::Config org = b;
  org.policy_organization_id = "0f6b2d94-8c1a-4e3f-b7d5-6a9e1c3f2b80";
  config::Config invalid = b;
  // Differs from b in its scheme alone, which is enough to leave it without a valid origin.
  invalid.api_base = "http://platform.example";
  const base::SecretBuffer key(kKeyA);
  // The trailing slash in a must not matter, or the same platform would yield two owners and its
  // runs would look foreign.
  EXPECT_EQ(reportingOwner(key, a), reportingOwner(key, b));
  EXPECT_NE(reportingOwner(key, b), reportingOwner(key, org));
  EXPECT_NE(reportingOwner(key, b), reportingOwner(base::SecretBuffer("crv_x.y"), b));
  // Without a valid origin the base is used as written; an empty organization still adds its
  // two separators.
  EXPECT_EQ(reportingOwner(key, invalid),
            keyDigest(std::string("http://platform.example") + '\0' + '\0' + keyDigest(kKeyA)));
  EXPECT_EQ(reportingOwner(key, b).size(), 64u);
}

TEST_F(ReportingRunTest, NewCertificateGetsARunOfTheActiveOwner) {
  EXPECT_EQ(Prepare(), owner_ + " reportable");
  ASSERT_TRUE(Run().has_value());
  EXPECT_EQ(Run()->owner, owner_);
  // Reopening shows that prepareReportingRun wrote the run to disk and did not just change the
  // state in memory.
  Reopen();
  EXPECT_EQ(Run()->owner, owner_);
}

TEST_F(ReportingRunTest, HistoryWithoutARunIsQuarantined) {
  // The ids make the certificate historical while no run is stored, which is the combination that
  // sets the latch.
  SetIssued(testing::Issued(std::string(kCert), "run-1", "gen-1"));
  EXPECT_EQ(Prepare(), std::string(kLegacyUnowned) + " not reportable");
  EXPECT_TRUE(Latch());
  // Quarantine leaves no run behind; the latch alone keeps later calls from reporting, so it has
  // to survive the reopening below.
  EXPECT_FALSE(Run().has_value());
  Reopen();
  EXPECT_TRUE(Latch());
}

TEST_F(ReportingRunTest, LegacyLatchRefusesCertificatesWithoutRuns) {
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).legacy_unowned_reporting = true;
  }
  // No issuance state is planted here, so the refusal comes from the latch and not from history
  // found by this call.
  EXPECT_EQ(Prepare(), std::string(kLegacyUnowned) + " not reportable");
  EXPECT_EQ(Finish(testing::Issued("web", "run-1", "")),
            std::string(kLegacyUnowned) + " not reportable");
  EXPECT_FALSE(Run().has_value());
  // A certificate that already has a run of the active owner keeps working.
  SetRun(testing::RunOwnedBy(owner_));
  // The latch is still set, but prepareReportingRun looks for a stored run first.
  EXPECT_EQ(Prepare(), owner_ + " reportable");
}

TEST_F(ReportingRunTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // The full text from Prepare, so a change to a message in the operations must be repeated
    // here.
    std::string want;
  } cases[] = {
      {"unreadable state", [this] { issuance_->unreadable.insert("web"); },
       "error: certificate state is unreadable; refusing to assign a reporting owner"},
      {"no key",
       [this] { ASSERT_TRUE(agent_->Secrets->Remove(cloudCredentialRef(platform_.Origin()))); },
       "error: platform credential is unavailable; reporting ownership was not created"},
      {"latch", [this] { agent_->persistence.stateUncertain = true; },
       "error: state durability is uncertain; restart the agent before changing credentials or "
       "reporting"},
      {"removal pending",
       [this] {
         std::lock_guard lock(agent_->mu);
         AgentTestAccess::state(*agent_).pending_credential_removal =
             CredentialRemovalIntent{.api_bases = {platform_.Origin()}};
       },
       "error: credential removal is pending; retry unregister before certificate work"},
      {"enrollment pending",
       [this] {
         std::lock_guard lock(agent_->mu);
         AgentTestAccess::state(*agent_).pending_enrollment =
             testing::Enrollment(platform_.Origin());
       },
       "error: credential enrollment is incomplete; finish enrollment or unregister before "
       "certificate work"},
      {"foreign run", [this] { SetRun(testing::RunOwnedBy(std::string(kOtherOwner))); },
       "error: certificate operation belongs to another reporting credential; unregister "
       "explicitly before replacing it"},
      {"unowned run", [this] { SetRun(testing::RunOwnedBy("")); },
       "error: certificate operation belongs to another reporting credential; unregister "
       "explicitly before replacing it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new directory and a new connection, so a pending removal or a planted run
    // cannot leak into the next one. owner_ is not recomputed in this loop, and no case uses it.
    NextDir();
    Reopen(config::fixtures::ValidConfig());
    ConnectToPlatform();
    // Runs after the connection is made, so the cases that call platform_.Origin() see the current
    // one. The blank-owner case expects the same text as the foreign one because a blank owner
    // counts as kLegacyUnowned.
    c.arrange();
    EXPECT_EQ(Prepare(), c.want);
  }
}

TEST_F(ReportingRunTest, DiscardedRunIsReboundByANewArtifactOnly) {
  ReportingRun discarded{.owner = std::string(kOtherOwner),
                         .run_id = "run-1",
                         .generation = "gen-1",
                         .discarded = true};
  SetRun(discarded);
  // The run belongs to another owner, yet this is no error: being discarded is checked first, and
  // the binding names the active owner.
  EXPECT_EQ(Prepare(), owner_ + " not reportable");
  // The generation moved from gen-1 to gen-2, but the run id is still run-1, so this is the same
  // artifact. Finishing names the stored owner.
  EXPECT_EQ(Finish(testing::Issued("web", "run-1", "gen-2")),
            std::string(kOtherOwner) + " not reportable");
  EXPECT_EQ(Run(), discarded);
  // Same artifact again, but a delivery names the active owner instead of the stored one.
  EXPECT_EQ(Deliver(testing::Issued("web", "run-1", "gen-1")), owner_ + " not reportable");
  // run-2 differs from the discarded run-1, so the run passes to the active owner and becomes
  // reportable, although it was another owner's.
  EXPECT_EQ(Finish(testing::Issued("web", "run-2", "gen-2")), owner_ + " reportable");
  EXPECT_EQ(Run(),
            (ReportingRun{
                .owner = owner_, .run_id = "run-2", .generation = "gen-2", .discarded = false}));
}

TEST_F(ReportingRunTest, FinishAndDeliveryBindTheArtifact) {
  // Finishing without a stored run writes only when the state names an artifact.
  EXPECT_EQ(Finish(testing::Issued("web", "", "")), owner_ + " reportable");
  EXPECT_FALSE(Run().has_value());
  // The run id now differs from the blank new run, so finishing has something to store.
  EXPECT_EQ(Finish(testing::Issued("web", "run-1", "")), owner_ + " reportable");
  EXPECT_EQ(Run(), (ReportingRun{
                       .owner = owner_, .run_id = "run-1", .generation = "", .discarded = false}));
  SetRun(testing::RunOwnedBy(std::string(kOtherOwner)));
  // This run is foreign and not discarded, so both steps refuse it. The two messages differ
  // because each step passes its own delivery flag.
  EXPECT_EQ(Finish(testing::Issued("web", "run-1", "")),
            "error: certificate operation belongs to another reporting credential");
  EXPECT_EQ(Deliver(testing::Issued("web", "run-1", "")),
            "error: issued artifact belongs to another reporting credential");
  {
    // Removes the foreign run so that the delivery below starts with none stored. The braces
    // release mu before the operation takes it.
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).reporting_runs.clear();
  }
  // A delivery always stores the run it creates.
  EXPECT_EQ(Deliver(testing::Issued("web", "", "")), owner_ + " reportable");
  EXPECT_EQ(Run(), testing::RunOwnedBy(owner_));
}

TEST_F(ReportingRunTest, FailedWritePutsThePreviousRunBack) {
  SetRun(ReportingRun{.owner = owner_, .run_id = "run-1", .generation = "", .discarded = false});
  // From here on each state write fails, while the helpers that plant state directly still work.
  agent_->stateWrite = [](std::string_view) { return base::Fail("disk full"); };
  // The new ids differ from the stored run-1, which forces a write. An unchanged artifact would
  // return without one and the failure would not show.
  EXPECT_EQ(Finish(testing::Issued("web", "run-2", "gen-2")), "error: disk full");
  EXPECT_EQ(Run(), (ReportingRun{
                       .owner = owner_, .run_id = "run-1", .generation = "", .discarded = false}));
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).reporting_runs.clear();
  }
  // With no run stored and no history, the failing write is the one that creates the run.
  EXPECT_EQ(Prepare(), "error: disk full");
  EXPECT_FALSE(Run().has_value());
  // Planting history moves the failure to the other write, the one that sets the latch. The latch
  // must then read false, or certificates would stay quarantined in memory by a change that was
  // not saved.
  SetIssued(testing::Issued(std::string(kCert), "run-1", "gen-1"));
  EXPECT_EQ(Prepare(), "error: disk full");
  EXPECT_FALSE(Latch());
}

}  // namespace
}  // namespace corvane::agent
