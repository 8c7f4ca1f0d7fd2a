// The wait for an administrator's approval in the running service, `corvane run` registered with
// the fake platform (platform_agent_peer.h). After the registration the routes of the periodic
// platform work (heartbeat, branding, Private CA, ACME accounts, assignments, capabilities) answer
// 503: neither 428 nor a success, so only the exchange a test lets the platform answer otherwise
// can start or end the wait. Any answer to a request made with the agent's own key counts: a report
// the outbox sends, or the ignored-certificate policy the work pass fetches, answered 428; and a
// success of the same or another route ends it. The answers of the DNS-01 delegation API, to
// requests made with a delegation's credential, say nothing about the agent: an issuance through a
// delegation during the wait leaves it alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/strings.h"
#include "cmd/corvane/platform_agent_peer.h"
#include "cmd/corvane/private_network.h"
#include "cmd/corvane/test_files.h"
#include "config/config.h"
#include "config/load.h"
#include "platform/test_support.h"
#include "testing/fake_delegation.h"
#include "testing/fake_dns.h"
#include "testing/fake_platform.h"
#include "testing/pebble.h"
#include "testing/pki.h"

// A namespace of its own: the journeys compile together as one translation unit.
namespace corvane::cli::approval_wait_journey {
namespace {

using ::testing::AnyOfArray;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

constexpr std::string_view kReportRoute = "internal-certs";
constexpr std::string_view kReportPath = "/api/v1/internal-certs";
constexpr std::string_view kCommonName = "approval-wait.corp.test";
constexpr std::string_view kPolicyRoute = "trusted-cas/ignored.json";
constexpr std::string_view kPolicyPath = "/api/v1/trusted-cas/ignored.json";

class ApprovalWaitJourney : public PlatformAgentPeerTest {
 protected:
  // After the registration, the periodic platform work is unavailable: neither 428 nor a success.
  void SetUp() override {
    PlatformAgentPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    AnswerPeriodicWork({.status = 503, .body = R"({"detail":"maintenance"})"});
  }

  // The routes of the periodic platform work answer `answer`.
  void AnswerPeriodicWork(const corvane::testing::FakeAnswer& answer) {
    for (const auto& [method, route] :
         std::vector<std::pair<std::string, std::string>>{{"POST", "agents/heartbeat"},
                                                          {"GET", "agents/branding"},
                                                          {"GET", "private-cas/agent/all"},
                                                          {"GET", "acme-accounts/agent/all"},
                                                          {"GET", "agents/workflow-assignments"},
                                                          {"PUT", "agents/capabilities"}}) {
      platform_.Answer(method, "/api/v1/" + route, answer);
    }
  }

  // Adds a file monitor over one certificate file and applies the result.
  void MonitorCertificateFile() {
    const std::string file = tmp_.Join("site.pem");
    ASSERT_TRUE(platform::testing::WriteFile(
        file, corvane::testing::MakeCert({.subject = {{"CN", std::string(kCommonName)}},
                                          .dns_names = {std::string(kCommonName)}})
                  .PEM()));
    ApplyConfig([&](config::Config& c) {
      config::FileMonitor monitor;
      monitor.id = "site";
      monitor.path = file;
      monitor.enabled = true;
      c.file_monitors.push_back(std::move(monitor));
    });
  }

  // `approval_pending` of `status --json`.
  bool ApprovalPending() {
    const ClientRun got = Client({"status", "--json"});
    auto doc = base::json::Parse(got.out);
    const base::json::Value* pending = doc ? doc->Find("approval_pending") : nullptr;
    EXPECT_NE(pending, nullptr) << got.out << got.err;
    return pending != nullptr && pending->bool_value();
  }

  // The messages of the activity events of `type`, as `logs --json` shows them.
  std::vector<std::string> Events(std::string_view type) {
    const ClientRun got = Client({"logs", "--json"});
    EXPECT_EQ(got.code, 0) << got.err;
    auto events = base::json::Parse(got.out);
    std::vector<std::string> out;
    if (!events || !events->is_array()) {
      ADD_FAILURE() << "no event list: " << got.out;
      return out;
    }
    for (const base::json::Value& e : events->items()) {
      const base::json::Value* t = e.Find("type");
      const base::json::Value* message = e.Find("message");
      if (t != nullptr && t->is_string() && t->text() == type && message != nullptr) {
        out.push_back(message->text());
      }
    }
    return out;
  }

  // The routes the service logged with the message `msg` (its JSON log on standard output).
  std::vector<std::string> LoggedRoutes(std::string_view msg) {
    std::vector<std::string> out;
    const std::string text = testing::ReadText(tmp_.Join("service.out"));
    for (std::string_view line : base::Split(text, '\n')) {
      if (line.find(msg) == std::string_view::npos) continue;
      auto record = base::json::Parse(line);
      if (!record) continue;
      const base::json::Value* m = record->Find("msg");
      const base::json::Value* route = record->Find("route");
      if (m != nullptr && m->is_string() && m->text() == msg && route != nullptr) {
        out.push_back(route->text());
      }
    }
    return out;
  }

  // During a wait that started once: the connection check's identity request (auth/me), which the
  // platform accepts, ends it with one approval event.
  void ExpectTheIdentityRequestEndsTheWait() {
    const ClientRun checked = Client({"diagnostics"});
    EXPECT_EQ(checked.code, 0) << checked.err << checked.out;
    EXPECT_FALSE(ApprovalPending());
    EXPECT_THAT(Events("approval-granted"), SizeIs(1));
    EXPECT_THAT(LoggedRoutes("An administrator approved this agent; cloud checks resume"),
                ElementsAre("auth/me"));
    EXPECT_THAT(Events("approval-pending"), SizeIs(1));
  }

  // Whether `done` became true within `patience`, asked again every fifth of a second.
  static bool Eventually(const std::function<bool()>& done, base::Duration patience) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::nanoseconds(patience.Nanoseconds());
    for (;;) {
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
};

TEST_F(ApprovalWaitJourney, ARefusedReportStartsTheWaitAndItsAcceptedRetryEndsIt) {
  ASSERT_FALSE(ApprovalPending());
  platform_.Answer("POST", std::string(kReportPath),
                   {.status = 428, .body = R"({"detail":"agent awaits approval"})"});
  MonitorCertificateFile();
  if (HasFatalFailure()) return;

  // The discovery queues the certificate's report; the pass that follows sends it.
  const ClientRun queued = ClientWhenNotBusy({"certificates", "discover", "--json"});
  ASSERT_EQ(queued.code, 0) << queued.err << queued.out;
  ASSERT_TRUE(Eventually([&] { return ApprovalPending(); }, std::chrono::minutes(1)))
      << "no wait after the report's 428; sent "
      << platform_.Requests("POST", std::string(kReportPath)).size() << " report(s)\n"
      << testing::ReadText(tmp_.Join("service.out"));
  const std::vector<corvane::testing::FakeRequest> refused =
      platform_.Requests("POST", std::string(kReportPath));
  ASSERT_THAT(refused, SizeIs(1));
  EXPECT_THAT(refused[0].body, HasSubstr(kCommonName));
  EXPECT_THAT(Events("approval-pending"),
              ElementsAre(HasSubstr("(Corvane HTTP 428 from " + std::string(kReportRoute) + ")")));
  EXPECT_THAT(LoggedRoutes("The platform is waiting for an administrator to approve this agent; "
                           "cloud checks resume after approval"),
              ElementsAre(kReportRoute));
  EXPECT_THAT(Events("approval-granted"), ::testing::IsEmpty());

  // Approved: the report's retry, due after its back-off (one to two minutes) and sent by the
  // service's next pass, is accepted and ends the wait.
  platform_.Answer("POST", std::string(kReportPath), {.body = "{}"});
  ASSERT_TRUE(Eventually([&] { return !ApprovalPending(); }, std::chrono::minutes(4)))
      << "the wait did not end; sent "
      << platform_.Requests("POST", std::string(kReportPath)).size() << " report(s)\n"
      << testing::ReadText(tmp_.Join("service.out"));
  const std::vector<corvane::testing::FakeRequest> sent =
      platform_.Requests("POST", std::string(kReportPath));
  // The service's own first scan may have queued the certificate's report a second time; that
  // one waits behind the first on the route and may follow it in the same pass.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, refused[0].body) << "the same report, sent again";
  EXPECT_THAT(Events("approval-granted"), SizeIs(1));
  EXPECT_THAT(LoggedRoutes("An administrator approved this agent; cloud checks resume"),
              ElementsAre(kReportRoute));
  EXPECT_THAT(Events("approval-pending"), SizeIs(1));
}

TEST_F(ApprovalWaitJourney, ARefusedPolicyFetchStartsTheWaitAndASuccessElsewhereEndsIt) {
  // The first pass after the registration fetches the policy, answered as every route was then.
  ASSERT_TRUE(
      Eventually([&] { return !platform_.Requests("GET", std::string(kPolicyPath)).empty(); },
                 std::chrono::minutes(2)))
      << testing::ReadText(tmp_.Join("service.out"));
  ASSERT_FALSE(ApprovalPending());

  // A reporting organization of its own binds a new policy, which the next pass fetches: the key's
  // identity (auth/me) answers as before, the policy itself 428.
  platform_.Answer("GET", std::string(kPolicyPath),
                   {.status = 428, .body = R"({"detail":"agent awaits approval"})"});
  const size_t fetched = platform_.Requests("GET", std::string(kPolicyPath)).size();
  ApplyConfig([](config::Config& c) {
    EXPECT_EQ(c.policy_organization_id, "") << "the policy would keep its binding";
    c.policy_organization_id = std::string(kPeerOrganizationID);
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Eventually([&] { return ApprovalPending(); }, std::chrono::minutes(2)))
      << "no wait after the policy's 428; policy fetched "
      << platform_.Requests("GET", std::string(kPolicyPath)).size() - fetched << " time(s) since\n"
      << testing::ReadText(tmp_.Join("service.out"));
  EXPECT_THAT(Events("approval-pending"),
              ElementsAre(HasSubstr("(Corvane HTTP 428 from " + std::string(kPolicyRoute) + ")")));
  EXPECT_THAT(LoggedRoutes("The platform is waiting for an administrator to approve this agent; "
                           "cloud checks resume after approval"),
              ElementsAre(kPolicyRoute));
  EXPECT_THAT(Events("approval-granted"), ::testing::IsEmpty());

  // Approved: the connection check's identity request (auth/me) succeeds and ends the wait.
  ExpectTheIdentityRequestEndsTheWait();
}

// The wait during a DNS-01 issuance through a delegation of the platform's own API base. The test
// runs in a private network (private_network.h): the fake DNS answers on 127.0.0.1:53 for the
// certificate's zone and the delegation's, pebble validates through it, and the service trusts
// pebble and the fake platform. Needs what ApprovalWaitJourney needs, ip and pebble.
class ApprovalWaitIssuanceJourney : public ApprovalWaitJourney {
 protected:
  static constexpr std::string_view kDomain = "issued.approval.test";
  static constexpr std::string_view kZone = "dns01.approval.test";
  static constexpr std::string_view kNameServer = "ns.dns01.approval.test";
  static constexpr std::string_view kTarget = "issued.approval.test.dns01.approval.test";
  static constexpr std::string_view kDelegationID = "8c4e2a10-5b3d-4f6e-9a7c-1d2e3f4a5b6c";
  static constexpr std::string_view kDelegationCredential = "dlg_approval-journey-credential";

  void SetUp() override {
    if (!PrivateNetworkAvailable() || !std::filesystem::exists("/usr/bin/pebble")) {
      GTEST_SKIP() << "needs an elevated test, unshare, ip and pebble";
    }
    // The first run only starts the second (the test body does); the second sets the scene.
    if (!InsidePrivateNetwork()) return;
    try {
      dns_.emplace(53);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    // The delegation on the platform's own API base, published in its zone as the platform's
    // DNS does; the certificate's name points its challenge there.
    delegation_.emplace(platform_, corvane::testing::FakeDelegationOptions{
                                       .id = std::string(kDelegationID),
                                       .credential = std::string(kDelegationCredential),
                                       .cname_target = std::string(kTarget),
                                       .prefix = "/api/v1",
                                       .dns = &*dns_});
    dns_->AddNS(kZone, kNameServer);
    dns_->AddA(kNameServer, "127.0.0.1");
    dns_->AddNS(kDomain, kNameServer);
    dns_->AddCNAME("_acme-challenge." + std::string(kDomain), kTarget);
    auto pebble = corvane::testing::Pebble::Start({.dns_server = dns_->Address()});
    ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
    pebble_ = std::move(*pebble);

    // The service's resolvers find the fake DNS (Covers), and its trust holds pebble's root.
    ASSERT_TRUE(platform::testing::WriteFile(tmp_.Join("resolv.conf"), "nameserver 127.0.0.1\n"));
    extra_roots_ = pebble_->RootPEM();
    ApprovalWaitJourney::SetUp();
  }

  std::vector<Cover> Covers() const override {
    std::vector<Cover> covers = ApprovalWaitJourney::Covers();
    covers.push_back({tmp_.Join("resolv.conf"), "/etc/resolv.conf"});
    return covers;
  }

  // Pebble's account, the delegation and one certificate of kDomain, applied, and the
  // delegation's credential stored as its DNS secret.
  void ConfigureIssuance() {
    ApplyConfig([&](config::Config& c) {
      c.accounts = {config::Account{.id = "pebble",
                                    .name = "pebble",
                                    .directory = pebble_->DirectoryURL(),
                                    .email = "journey@approval.test",
                                    .terms_agreed = true,
                                    .eab_key_id = "",
                                    .source = ""}};
      c.delegations = {config::Delegation{.id = std::string(kDelegationID),
                                          .domain = std::string(kDomain),
                                          .api_base = delegation_->APIBase(),
                                          .cname_target = std::string(kTarget)}};
      config::Certificate certificate;
      certificate.id = "issued";
      certificate.account_id = "pebble";
      certificate.domains = {std::string(kDomain)};
      certificate.key_type = "ec256";
      certificate.enabled = true;
      c.certificates = {std::move(certificate)};
    });
    if (HasFatalFailure()) return;
    const ClientRun stored = ClientWhenNotBusy(
        {"secret", "set", "dns", std::string(kDelegationID), "--stdin"}, kDelegationCredential);
    ASSERT_EQ(stored.code, 0) << stored.err;
  }

  // From now on the platform answers every request made with the agent's key 428, as it does
  // while the agent awaits an administrator's approval.
  void AwaitApproval() {
    const corvane::testing::FakeAnswer waiting{.status = 428,
                                               .body = R"({"detail":"agent awaits approval"})"};
    AnswerPeriodicWork(waiting);
    platform_.Answer("GET", "/api/v1/auth/me", waiting);
    platform_.Answer("GET", "/api/v1/trusted-cas/ignored.json", waiting);
    AnswerReports(waiting);
  }

  // Approved: the identity, the policy and the reports are answered as before the wait; the
  // periodic work is unavailable again, so that none of it starts another wait.
  void Approve() {
    AnswerPeriodicWork({.status = 503, .body = R"({"detail":"maintenance"})"});
    platform_.Answer("GET", "/api/v1/auth/me", IdentityAnswer());
    platform_.Answer("GET", "/api/v1/trusted-cas/ignored.json", {.body = "[]"});
    AnswerReports({.body = "{}"});
  }

  void AnswerReports(const corvane::testing::FakeAnswer& answer) {
    for (std::string_view report : kPeerReportRoutes) {
      platform_.Answer("POST", "/api/v1/" + std::string(report), answer);
    }
  }

  std::optional<corvane::testing::FakeDNS> dns_;
  std::optional<corvane::testing::FakeDelegation> delegation_;
  std::unique_ptr<corvane::testing::Pebble> pebble_;
};

TEST_F(ApprovalWaitIssuanceJourney, AnIssuanceThroughADelegationLeavesTheWaitAlone) {
  if (!InsidePrivateNetwork()) return RunInPrivateNetwork();
  ConfigureIssuance();
  if (HasFatalFailure()) return;

  // The connection check's identity request is refused with 428: the wait starts.
  AwaitApproval();
  const ClientRun refused = Client({"diagnostics"});
  EXPECT_NE(refused.code, 0) << refused.out;
  ASSERT_TRUE(ApprovalPending()) << testing::ReadText(tmp_.Join("service.out"));
  ASSERT_THAT(Events("approval-pending"),
              ElementsAre(HasSubstr("(Corvane HTTP 428 from auth/me)")));

  // The issuance publishes and removes its value through the delegation, which accepts its own
  // credential; nothing the agent asked with its key succeeded.
  IssueAndWait("issued");
  if (HasFatalFailure()) return;
  EXPECT_THAT(platform_.Requests("GET", delegation_->Path()), Not(IsEmpty()));
  EXPECT_THAT(platform_.Requests("PUT", delegation_->Path()), Not(IsEmpty()));
  EXPECT_THAT(Events("approval-granted"), IsEmpty());
  EXPECT_THAT(LoggedRoutes("An administrator approved this agent; cloud checks resume"), IsEmpty());
  EXPECT_TRUE(ApprovalPending());
  EXPECT_THAT(Events("approval-pending"), SizeIs(1));

  // Approved: the first of the agent's own requests to succeed ends the wait. That is the
  // connection check's identity request, or a report of the issuance refused during the wait
  // whose retry the service's next pass sends before the check.
  Approve();
  const ClientRun checked = Client({"diagnostics"});
  EXPECT_EQ(checked.code, 0) << checked.err << checked.out;
  EXPECT_FALSE(ApprovalPending());
  EXPECT_THAT(Events("approval-granted"), SizeIs(1));
  std::vector<std::string> agentRoutes = {"auth/me"};
  agentRoutes.insert(agentRoutes.end(), std::begin(kPeerReportRoutes), std::end(kPeerReportRoutes));
  EXPECT_THAT(LoggedRoutes("An administrator approved this agent; cloud checks resume"),
              ElementsAre(AnyOfArray(agentRoutes)));
  EXPECT_THAT(Events("approval-pending"), SizeIs(1));
}

}  // namespace
}  // namespace corvane::cli::approval_wait_journey
