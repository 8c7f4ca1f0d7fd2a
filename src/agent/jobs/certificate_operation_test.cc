/*
 * Drives Agent::certificate through a real agent whose neighbours are replaced by recording
 * doubles. The doubles append calls, requests and report texts to one shared Seen, and the tests
 * compare these with exact expected lists. Each test sets what the engine or the reporting double
 * will answer, runs a command on the certificate "web", and then checks the result, the reports
 * and the agent's events. Calls and reports are kept in separate lists, so order is checked within
 * each list and not between them.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acmeengine/private_ca_issuer.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/agent_test_util.h"
#include "base/secret_buffer.h"

namespace corvane::agent {
namespace {

using testing::AgentFixture;

struct Seen {
  // route + " " + payload, and " evidence=" with the chain evidence when one is given: a job's
  // reports observe no chain, so the exact texts expected below also say that none is given.
  std::vector<std::string> reports;
  // Copies of what the engine received, taken after the keystore step and the command options have
  // filled them in.
  std::vector<IssueRequest> requests;
  // One list for all doubles, so the order of calls across neighbours can be compared.
  std::vector<std::string> calls;
  // One entry for each CSR request; an empty string means the CSR was asked for without a common
  // name.
  std::vector<std::string> common_names;
};

// An empty generation stands for a state in which nothing has been issued yet; OpReporting relies
// on that to tell its two calls apart.
IssuanceState St(std::string run_id, std::string generation, std::string phase) {
  IssuanceState s;
  s.id = "web";
  s.run_id = std::move(run_id);
  s.generation = std::move(generation);
  s.phase = std::move(phase);
  return s;
}

// The kind "jks" is what makes the operation treat an output as a keystore and ask for a CSR.
config::Output Jks(std::string id) {
  config::Output o;
  o.id = std::move(id);
  o.kind = "jks";
  return o;
}

config::Deployment Plan(std::string id, std::vector<config::Output> outputs) {
  config::Deployment d;
  d.id = std::move(id);
  d.outputs = std::move(outputs);
  return d;
}

// A zero `next` means due at once, and a time ahead of the clock means later.
Delivery Record(std::string phase, base::Time next) {
  Delivery d;
  d.phase = std::move(phase);
  d.next_attempt = next;
  return d;
}

// Answers from `loaded` and `issued`, which a test may replace before it runs a command. It does
// no work of its own and does not look at the context.
class OpEngine final : public testing::IssuanceStub {
 public:
  explicit OpEngine(Seen& seen) : seen_(seen) {}
  base::Status Start(const IssuanceSetup&) override { return base::Ok(); }
  void SetLogger(const base::log::Logger&) override {}
  base::Result<IssuanceState> Load(std::string_view) override { return loaded; }
  base::Status RecoverExcept(const base::Context&, const std::set<std::string>&) override {
    return base::Ok();
  }
  // Gives a run but no generation, so reports made before the engine has answered carry "run-1".
  IssuanceOutcome BeginAttempt(std::string_view id) override {
    seen_.calls.push_back("BeginAttempt");
    IssuanceState s = St("run-1", "", "configured");
    s.id = std::string(id);
    return {s, base::Ok()};
  }
  IssuanceOutcome Issue(const base::Context&, const config::Certificate&, const config::Account&,
                        const IssueRequest& request) override {
    seen_.calls.push_back("Issue");
    seen_.requests.push_back(request);
    // Calls back during the order, as an engine would, so a test can see the event land between
    // the start and the issued event.
    if (request.Progress) request.Progress("acme-order-created", "Order created");
    return issued;
  }
  IssuanceOutcome IssuePrivateCA(const base::Context&, const config::Certificate&,
                                 acmeengine::PrivateCAIssuer&,
                                 const IssueRequest& request) override {
    seen_.calls.push_back("IssuePrivateCA");
    seen_.requests.push_back(request);
    return issued;
  }
  base::Status Revoke(const base::Context&, const config::Certificate&,
                      const config::Account&) override {
    seen_.calls.push_back("Revoke");
    return base::Ok();
  }

  // Not an issued state, so a retry is refused until a test loads another one.
  base::Result<IssuanceState> loaded = St("", "", "configured");
  // The default is a successful issuance in the same run that BeginAttempt opened.
  IssuanceOutcome issued{St("run-1", "g1", "issued"), base::Ok()};

 private:
  Seen& seen_;
};

// Lets every run be reported unless a test sets finish_after_issue, and stores the text of each
// report instead of sending it.
class OpReporting final : public testing::ReportingStub {
 public:
  explicit OpReporting(Seen& seen) : seen_(seen) {}
  void configLockState(Agent&, base::Duration) override {}
  void maybeBranding(Agent&, const base::Context&) override {}
  void maybeHeartbeat(Agent&, const base::Context&) override {}
  base::Status loadIgnoredPolicy(Agent&) override { return base::Ok(); }
  void noteCredentialUnreadable(Agent&, std::string_view) override {}
  bool revalidateCredential(Agent&, const base::Context&, const config::Config&) override {
    return false;
  }
  void refreshIgnoredPolicy(Agent&, const base::Context&, const config::Config&) override {}
  void flush(Agent&, const base::Context&, const config::Config&) override {}
  // The owner is left unset, so the refusal of legacy reporting state is not reached.
  base::Result<ReportingAttempt> prepareReportingRun(Agent&, std::string_view) override {
    ReportingAttempt a;
    a.reportable = true;
    return a;
  }
  base::Result<bool> finishReportingRun(Agent&, std::string_view, const config::Config&,
                                        const IssuanceState& state) override {
    // The generation shows which call this is: the one after BeginAttempt has none and is recorded
    // with a trailing space, the one after a successful issue reads "finishReportingRun g1".
    seen_.calls.push_back("finishReportingRun " + state.generation);
    // The error applies only to a state with a generation, so the run still opens and the failure
    // comes after the engine has issued.
    if (!state.generation.empty() && !finish_after_issue) return finish_after_issue;
    return true;
  }
  base::Status queueReportWithEvidence(Agent&, std::string_view route, std::string_view payload,
                                       const std::optional<ChainEvidence>& evidence) override {
    std::string seen = std::string(route) + " " + std::string(payload);
    if (evidence) seen += " evidence=" + base::json::Marshal(*evidence);
    seen_.reports.push_back(std::move(seen));
    return base::Ok();
  }

  base::Result<bool> finish_after_issue = true;

 private:
  Seen& seen_;
};

// Records what delivery would have started from, including the delivery record as it stands at
// that moment.
class OpDelivery final : public testing::DeliveriesStub {
 public:
  explicit OpDelivery(Seen& seen) : seen_(seen) {}
  base::Status deliverWith(Agent& agent, const base::Context&, const config::Config&,
                           const config::Certificate&, const IssuanceState& state,
                           DeliveryOptions options) override {
    // The double takes `mu` itself, so the operation must have released it before handing over to
    // delivery.
    std::lock_guard lock(agent.mu);
    // Looking up a missing record creates an empty one, which then reads as "record  due", with
    // two spaces around the empty phase.
    const Delivery& d = AgentTestAccess::state(agent).deliveries["web"];
    seen_.calls.push_back("deliverWith " + state.generation +
                          (options.operator_run ? " operator" : " automatic") + " record " +
                          d.phase + (d.next_attempt.IsZero() ? " due" : " later"));
    return base::Ok();
  }
  void loadDeploymentDeferrals(Agent&) override {}

 private:
  Seen& seen_;
};

// Writes the password it receives into the call list, which shows that it was still readable at
// this point and is wiped only afterwards.
class OpDeployment final : public testing::DeploymentStub {
 public:
  explicit OpDeployment(Seen& seen) : seen_(seen) {}
  void SetStagingDirectory(const std::string&) override {}
  base::Result<std::vector<uint8_t>> PrepareJKSCSR(const base::Context&, const config::Output&,
                                                   const base::SecretBuffer& password,
                                                   const std::vector<std::string>&,
                                                   std::string_view,
                                                   std::string_view common_name) override {
    seen_.calls.push_back("PrepareJKSCSR " + std::string(password.view()));
    seen_.common_names.push_back(std::string(common_name));
    // Arbitrary bytes; the test only checks that they reach the engine's request unchanged.
    return std::vector<uint8_t>{0x30, 0x01};
  }

 private:
  Seen& seen_;
};

class NullIssuer final : public acmeengine::PrivateCAIssuer {};

class OpProvisioning final : public testing::ProvisioningStub {
 public:
  void loadCaches(Agent&) override {}
  void maybeProbePrivateCA(Agent&, const base::Context&, const config::Config&) override {}
};

// The smallest policy that issues over ACME: one account, one certificate and no installation
// plans. A non-empty api_base is needed for operation_failed reports, and the angle brackets in
// the friendly name show how the JSON writer escapes them.
config::Config BaseConfig() {
  config::Config c;
  c.api_base = "https://platform.example.com";
  config::Account account;
  account.id = "acct";
  account.directory = "https://ca.example/dir";
  c.accounts.push_back(account);
  config::Certificate web;
  web.id = "web";
  web.friendly_name = "Web <site>";
  web.account_id = "acct";
  web.domains = {"www.example.com"};
  web.key_type = "ecdsa-p256";
  c.certificates.push_back(web);
  return c;
}

// Opens one agent per test with all five neighbours replaced. `seen_` is declared before `agent_`
// and so is destroyed after it, which the doubles need because they hold references to it.
class CertificateOperationTest : public AgentFixture {
 protected:
  void SetUp() override {
    OpenOptions o = Options();
    auto engine = std::make_unique<OpEngine>(seen_);
    // The plain pointer is taken before ownership moves away, so a test can still change the
    // answers; it is usable only while the agent lives.
    engine_ = engine.get();
    o.neighbours.issuance = std::move(engine);
    auto reporting = std::make_unique<OpReporting>(seen_);
    reporting_ = reporting.get();
    o.neighbours.reporting = std::move(reporting);
    o.neighbours.delivery = std::make_unique<OpDelivery>(seen_);
    o.neighbours.deployment = std::make_unique<OpDeployment>(seen_);
    o.neighbours.provisioning = std::make_unique<OpProvisioning>();
    auto a = OpenAgent(std::move(o));
    ASSERT_TRUE(a) << a.error().message();
    agent_ = std::move(*a);
  }

  // The default configuration is built anew for each call, so a test that changes its own copy
  // does not affect later runs.
  base::Status Run(std::string_view command, bool operator_run = true,
                   const config::Config& config = BaseConfig()) {
    return agent_->certificate(base::Context::Background(), "web", command, operator_run, config);
  }

  // Locks `mu` itself, so a test must not hold it when calling this.
  std::vector<std::string> EventTypes() {
    std::lock_guard lock(agent_->mu);
    std::vector<std::string> out;
    for (const Event& e : AgentTestAccess::state(*agent_).events) out.push_back(e.type);
    return out;
  }

  // Matches completed_at in a check-in only because the fixture's clock stands still between the
  // run and the comparison.
  std::string Now() { return clock_.Now().Format(); }

  Seen seen_;
  OpEngine* engine_ = nullptr;
  OpReporting* reporting_ = nullptr;
  std::unique_ptr<Agent> agent_;
};

// Each command appears twice, once for an operator and once automatic. Within a pair only Manual
// differs, which shows that the flag does not leak into the other options.
TEST_F(CertificateOperationTest, EngineOptionsFollowTheCommand) {
  struct Case {
    std::string command;
    bool operator_run;
    bool renew, force, replace, manual;
  } cases[] = {
      {"acme.issue", true, false, false, true, true},
      {"acme.issue", false, false, false, true, false},
      {"acme.renew", true, true, false, false, true},
      {"acme.renew", false, true, false, false, false},
      {"acme.force-renew", true, false, true, true, true},
      {"acme.force-renew", false, false, true, true, false},
  };
  for (const Case& c : cases) {
    // The agent is shared by all cases, so the list is emptied to keep the count at one per run.
    seen_.requests.clear();
    ASSERT_TRUE(Run(c.command, c.operator_run)) << c.command;
    ASSERT_EQ(seen_.requests.size(), 1u) << c.command;
    const IssueRequest& r = seen_.requests[0];
    EXPECT_EQ(r.Renew, c.renew) << c.command;
    EXPECT_EQ(r.ForceRenew, c.force) << c.command;
    EXPECT_EQ(r.ReplaceRevoked, c.replace) << c.command;
    EXPECT_EQ(r.Manual, c.manual) << c.command << " " << c.operator_run;
    // No plan is configured, so there is no keystore output and the engine is left to make its own
    // key request.
    EXPECT_TRUE(r.CSR.empty());
    EXPECT_EQ(r.ExternalKeyRef, "");
  }
}

// The success check-in is queued by a guard after delivery has returned, so it also covers the
// delivery result; the two expected lists are separate and do not show that order.
TEST_F(CertificateOperationTest, SuccessReportsStartAndCheckinThenDelivers) {
  ASSERT_TRUE(Run("acme.issue"));
  EXPECT_EQ(
      seen_.reports,
      (std::vector<std::string>{
          R"(checkins/start {"status":"started","task_name":"Corvane native ACME","computer_name":"host-a"})",
          R"(checkins {"status":"success","task_name":"Corvane native ACME","computer_name":"host-a","completed_at":")" +
              Now() +
              R"(","message":"Certificate operation completed","renewals_attempted":1,"renewals_succeeded":1})",
      }));
  EXPECT_EQ(seen_.calls, (std::vector<std::string>{"BeginAttempt", "finishReportingRun ", "Issue",
                                                   "finishReportingRun g1",
                                                   "deliverWith g1 operator record  due"}));
  // The middle event comes from the progress callback, which proves that the request carried it
  // into the engine.
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"certificate-issuance-started",
                                                    "acme-order-created", "issued"}));
}

// Two alternative names give "2 names", the expiry is shown as a date without its time, and the 40
// hex digits are split into 20 pairs joined by colons.
TEST_F(CertificateOperationTest, IssuedEventDescribesTheLeaf) {
  certificates::Facts leaf;
  leaf.Subject = "www.example.com";
  leaf.SANs = {"www.example.com", "example.com"};
  leaf.NotAfter = base::Time::Date(2026, 6, 1, 12, 0, 0);
  leaf.Thumbprint = "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567";
  engine_->issued.state.facts = true;
  engine_->issued.state.thumbprint = leaf.Thumbprint;
  engine_->issued.state.leaf = leaf;
  ASSERT_TRUE(Run("acme.issue"));
  std::lock_guard lock(agent_->mu);
  ASSERT_FALSE(AgentTestAccess::state(*agent_).events.empty());
  // The issued event is the last one because the delivery double records no events of its own.
  const Event& issued = AgentTestAccess::state(*agent_).events.back();
  EXPECT_EQ(issued.type, "issued");
  EXPECT_EQ(issued.resource, "web");
  EXPECT_EQ(issued.message,
            "Certificate issued and protected locally (www.example.com; 2 names; expires "
            "2026-06-01; thumbprint 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:01:23:45:67); "
            "starting deployment and verification");
}

// The failure report is queued inside issue() and so comes before the check-in. It carries "run-2"
// from the engine's answer, not the "run-1" of BeginAttempt, and the count of three shows that no
// operation_failed follows.
TEST_F(CertificateOperationTest, EngineErrorReportsIssuanceFailedAndNoOperationFailed) {
  engine_->issued = {St("run-2", "", "failed"), base::Fail("order failed: rateLimited")};
  base::Status s = Run("acme.issue");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "order failed: rateLimited");
  ASSERT_EQ(seen_.reports.size(), 3u);
  EXPECT_EQ(
      seen_.reports[1],
      R"(renewals {"status":"failure","event_type":"issuance_failed","renewal_id":"web","run_id":"run-2","friendly_name":"Web \u003csite\u003e","acme_client":"corvane-agent","computer_name":"host-a","log_output":"Certificate issuance failed: order failed: rateLimited","errors":"order failed: rateLimited"})");
  EXPECT_EQ(
      seen_.reports[2],
      R"(checkins {"status":"failure","task_name":"Corvane native ACME","computer_name":"host-a","completed_at":")" +
          Now() +
          R"(","message":"order failed: rateLimited","renewals_attempted":1,"renewals_succeeded":0})");
}

// No password is stored for the keystore, so the operation stops before the engine is called. Here
// the check-in comes first, because its guard sits in the inner method and runs before the outer
// one that queues operation_failed.
TEST_F(CertificateOperationTest, FailureBeforeTheEngineReportsCheckinThenOperationFailed) {
  config::Config c = BaseConfig();
  c.deployments.push_back(Plan("keys", {Jks("store")}));
  c.certificates[0].deployment_id = "keys";
  base::Status s = Run("acme.issue", true, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "Java keystore password is not configured");
  EXPECT_EQ(seen_.reports.size(), 3u);
  EXPECT_EQ(
      seen_.reports[1],
      R"(checkins {"status":"failure","task_name":"Corvane native ACME","computer_name":"host-a","completed_at":")" +
          Now() +
          R"(","message":"Java keystore password is not configured","renewals_attempted":1,"renewals_succeeded":0})");
  // The friendly name is the id "web", unlike in an issuance_failed report, and the run is still
  // the one from BeginAttempt.
  EXPECT_EQ(
      seen_.reports[2],
      R"(renewals {"status":"failure","event_type":"operation_failed","renewal_id":"web","run_id":"run-1","friendly_name":"web","acme_client":"corvane-agent","computer_name":"host-a","log_output":"Certificate operation could not start: Java keystore password is not configured","errors":"Java keystore password is not configured"})");
  EXPECT_EQ(std::count(seen_.calls.begin(), seen_.calls.end(), "Issue"), 0);
}

// Revoke is the only recorded call: no attempt is begun and no reporting run is opened.
TEST_F(CertificateOperationTest, RevokeQueuesNoReport) {
  ASSERT_TRUE(Run("acme.revoke"));
  EXPECT_TRUE(seen_.reports.empty());
  EXPECT_EQ(seen_.calls, (std::vector<std::string>{"Revoke"}));
  EXPECT_EQ(EventTypes(), (std::vector<std::string>{"revoked"}));

  config::Config c = BaseConfig();
  c.certificates[0].issuer = "private-ca";
  // Must be set, or the run would end earlier with "certificate policy unavailable" and not reach
  // the refusal checked here.
  c.certificates[0].private_ca = config::PrivateCAIssuer{};
  base::Status s = Run("acme.revoke", true, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "certificates issued by a Corvane Private CA are revoked from the Corvane Private CA "
            "page, not by the agent; issue a replacement here afterwards");
  EXPECT_TRUE(seen_.reports.empty());
}

// The engine double ignores the cancelled context and returns its error, so the operation runs to
// the end. Two reports, a start and a failed check-in, mean that neither kind of renewal failure
// was queued.
TEST_F(CertificateOperationTest, CancelledContextQueuesNoIssuanceFailed) {
  engine_->issued = {St("run-1", "", "pending"), base::Fail("context canceled")};
  base::Context ctx = base::Context::Background();
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  ASSERT_FALSE(agent_->certificate(cancelled, "web", "acme.issue", true, BaseConfig()));
  ASSERT_EQ(seen_.reports.size(), 2u);
  EXPECT_TRUE(seen_.reports[0].starts_with("checkins/start "));
  EXPECT_TRUE(seen_.reports[1].starts_with("checkins {\"status\":\"failure\""));
}

// The certificate is already issued when the reporting run fails to finish. The operation must
// then return that error and stop before delivery.
TEST_F(CertificateOperationTest, FailedFinishAfterIssuanceReturnsItsErrorAndDeliversNothing) {
  reporting_->finish_after_issue = base::Fail("reporting run could not be stored");
  base::Status s = Run("acme.issue");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "reporting run could not be stored");
  for (const std::string& call : seen_.calls) EXPECT_FALSE(call.starts_with("deliverWith"));
}

// Covers three cases on one agent: a state that is not issued, a delivery waiting for a later
// attempt, and a state write that fails.
TEST_F(CertificateOperationTest, RetryInstallation) {
  engine_->loaded = St("r", "", "failed");
  base::Status s = Run("deployment.retry", false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "an issued certificate is required to retry installation");

  engine_->loaded = St("r", "g7", "issued");
  {
    std::lock_guard lock(agent_->mu);
    // A record three hours ahead shows that the retry makes it due instead of waiting.
    AgentTestAccess::state(*agent_).deliveries["web"] =
        Record("", clock_.Now().Add(std::chrono::hours(3)));
  }
  ASSERT_TRUE(Run("deployment.retry", false));
  // The command ran with the operator flag off, yet delivery is told "operator", since asking for
  // a retry counts as one.
  EXPECT_EQ(seen_.calls.back(), "deliverWith g7 operator record failed due");
  // A retry sends no check-ins, and the refused run above had no run identity to report under.
  EXPECT_TRUE(seen_.reports.empty());

  // A failed write puts the record back.
  const base::Time later = clock_.Now().Add(std::chrono::hours(5));
  {
    std::lock_guard lock(agent_->mu);
    AgentTestAccess::state(*agent_).deliveries["web"] = Record("", later);
    // Written while writes still work, so the record is already stored before the failing write is
    // put in place.
    ASSERT_TRUE(agent_->persistLocked());
    agent_->stateWrite = [](std::string_view) -> base::Status { return base::Fail("disk full"); };
  }
  s = Run("deployment.retry");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
  // Locked only after the run has ended, because the run needs `mu` to change the record.
  std::lock_guard lock(agent_->mu);
  EXPECT_EQ(AgentTestAccess::state(*agent_).deliveries["web"].phase, "");
  EXPECT_EQ(AgentTestAccess::state(*agent_).deliveries["web"].next_attempt, later);
}

TEST_F(CertificateOperationTest, KeystoreRequestAndCommonName) {
  config::Config c = BaseConfig();
  c.deployments.push_back(Plan("keys", {Jks("store")}));
  c.certificates[0].deployment_id = "keys";
  // The name must equal the one the operation builds from the plan and output ids, "output:"
  // followed by "keys" and "store".
  ASSERT_TRUE(agent_->Secrets->Put("output:keys:store", base::SecretBuffer("changeit")));
  std::vector<std::string> wiped;
  agent_->keystorePasswordWiped = [&](const base::SecretBuffer& b) {
    // The size is checked as well, since an emptied buffer would pass the all-zero test without
    // any byte being looked at; "changeit" has 8 characters.
    wiped.push_back(b.size() == 8 && std::all_of(b.span().begin(), b.span().end(),
                                                 [](uint8_t x) { return x == 0; })
                        ? "zero"
                        : "not wiped");
  };
  ASSERT_TRUE(Run("acme.issue", true, c));
  ASSERT_EQ(seen_.requests.size(), 1u);
  EXPECT_EQ(seen_.requests[0].CSR, (std::vector<uint8_t>{0x30, 0x01}));
  EXPECT_EQ(seen_.requests[0].ExternalKeyRef, "jks:keys:store");
  EXPECT_EQ(wiped, (std::vector<std::string>{"zero"}));

  // The last two cases sit on the limit: 60 letters plus ".com" make 64 characters and are kept,
  // 61 plus ".com" make 65 and give an empty name.
  struct Case {
    std::string first;
    bool omit;
    std::string want;
  } cases[] = {
      {"www.example.com", false, "www.example.com"},
      {"www.example.com", true, ""},
      {std::string(64 - 4, 'a') + ".com", false, std::string(60, 'a') + ".com"},
      {std::string(65 - 4, 'a') + ".com", false, ""},
  };
  for (const Case& k : cases) {
    seen_.common_names.clear();
    // The second domain is short enough to be a common name, so an empty result also shows that it
    // is not used in place of the first.
    c.certificates[0].domains = {k.first, "other.example.com"};
    c.certificates[0].omit_common_name = k.omit;
    ASSERT_TRUE(Run("acme.issue", true, c));
    EXPECT_EQ(seen_.common_names, (std::vector<std::string>{k.want})) << k.first;
  }

  // Two keystore outputs are refused before either keystore is touched.
  seen_.calls.clear();
  c.deployments[0].outputs.push_back(Jks("second"));
  base::Status s = Run("acme.issue", true, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "a Java-keystore CSR workflow must use one dedicated JKS plan");
  for (const std::string& call : seen_.calls) EXPECT_FALSE(call.starts_with("PrepareJKSCSR"));
}

// Both runs end with the same message for different reasons: first the certificate's account does
// not exist, then the issuer is a private CA without its settings.
TEST_F(CertificateOperationTest, PolicyAndChallengeRefusals) {
  config::Config c = BaseConfig();
  c.accounts.clear();
  base::Status s = Run("acme.issue", true, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "certificate policy unavailable");

  // Starting again from the full configuration brings the account back, so the second refusal
  // cannot come from its absence.
  c = BaseConfig();
  c.certificates[0].issuer = "private-ca";
  s = Run("acme.issue", true, c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "certificate policy unavailable");
}

}  // namespace
}  // namespace corvane::agent
