// The real agent service (agent_peer.h) registered with the fake platform of the test. The
// service runs in a mount namespace of its own in which the system CA bundle also holds the fake
// platform's test CA and the machine's certificate stores and key are a scratch folder
// (MachineFolderPeerTest), so that nothing outside the test changes. Skipped where that cannot be
// arranged.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "cmd/corvane/agent_peer.h"
#include "cmd/corvane/test_files.h"
#include "config/config.h"
#include "config/load.h"
#include "platform/test_support.h"
#include "testing/fake_platform.h"

namespace corvane::cli {

inline constexpr std::string_view kPeerAPIKey = "crv_demo.corvane-trust-test-key";
inline constexpr std::string_view kPeerTenantID = "7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17";
inline constexpr std::string_view kPeerOrganizationID = "0f6b2d94-8c1a-4e3f-b7d5-6a9e1c3f2b80";
// The report routes (after "/api/v1/") the service posts to, accepted by the fake platform.
inline constexpr std::string_view kPeerReportRoutes[] = {"checkins",       "checkins/start",
                                                         "renewals",       "renewals/enrich",
                                                         "internal-certs", "crl-monitors/report"};

class PlatformAgentPeerTest : public MachineFolderPeerTest {
 protected:
  static constexpr std::string_view kBundle = "/etc/ssl/certs/ca-certificates.crt";

  // Answers the routes every registered agent uses, starts the service and registers it.
  void SetUp() override {
    if (!std::filesystem::is_regular_file(kBundle)) GTEST_SKIP() << "needs " << kBundle;
    platform_.Answer("GET", "/api/v1/auth/me", IdentityAnswer());
    platform_.Answer("POST", "/api/v1/agents/heartbeat",
                     {.body = fmt::format(R"({{"organization_id":"{}"}})", kPeerOrganizationID)});
    platform_.Answer("GET", "/api/v1/agents/branding",
                     {.body = fmt::format(R"({{"tenant_id":"{}","theme":"default",)"
                                          R"("density":"comfortable"}})",
                                          kPeerTenantID)});
    for (std::string_view report : kPeerReportRoutes) {
      platform_.Answer("POST", "/api/v1/" + std::string(report), {.body = "{}"});
    }
    platform_.Answer("GET", "/api/v1/trusted-cas/ignored.json", {.body = "[]"});

    ASSERT_TRUE(platform::testing::WriteFile(
        tmp_.Join("bundle.pem"),
        testing::ReadText(std::string(kBundle)) + platform_.RootPEM() + extra_roots_));
    MachineFolderPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    const ClientRun registered =
        ClientWhenNotBusy({"register", "--api-base", platform_.Origin(), "--stdin"}, kPeerAPIKey);
    ASSERT_EQ(registered.code, 0) << registered.err << registered.out;
  }

  // The platform's answer to the identity request (auth/me) of the registered key.
  static corvane::testing::FakeAnswer IdentityAnswer() {
    return {.body = fmt::format(R"({{"tenant_id":"{}","all_organizations":false,)"
                                R"("organization_ids":["{}"]}})",
                                kPeerTenantID, kPeerOrganizationID)};
  }

  std::vector<Cover> Covers() const override {
    return {{tmp_.Join("bundle.pem"), std::string(kBundle)}};
  }

  // A certificate that the fake platform's private CA `ca_id` issues for `domain` and that the
  // workflow `workflow_id` delivers.
  config::Certificate DeliveredCertificate(std::string_view id, std::string_view domain,
                                           std::string_view key_type, std::string_view ca_id,
                                           std::string_view workflow_id) const {
    config::Certificate certificate;
    certificate.id = std::string(id);
    certificate.issuer = "private-ca";
    certificate.private_ca.emplace();
    certificate.private_ca->api_base = platform_.Origin();
    certificate.private_ca->ca_id = std::string(ca_id);
    certificate.domains = {std::string(domain)};
    certificate.key_type = std::string(key_type);
    certificate.enabled = true;
    certificate.workflow_id = std::string(workflow_id);
    return certificate;
  }

  // Applies the running configuration as `change` leaves it.
  void ApplyConfig(const std::function<void(config::Config&)>& change) {
    const ClientRun got = Client({"config", "get", "--json"});
    ASSERT_EQ(got.code, 0) << got.err;
    auto current = config::Decode(got.out);
    ASSERT_TRUE(current.has_value()) << current.error().message();
    change(*current);
    ASSERT_TRUE(
        platform::testing::WriteFile(tmp_.Join("config.json"), config::EncodeIndented(*current)));
    const ClientRun applied =
        ClientWhenNotBusy({"config", "apply", "--file", tmp_.Join("config.json")});
    ASSERT_EQ(applied.code, 0) << applied.err << applied.out;
  }

  // Runs `command` every fifth of a second until `done` holds for its answer, at most two
  // minutes: the last answer.
  ClientRun Await(const std::vector<std::string>& command,
                  const std::function<bool(const ClientRun&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      ClientRun got = Client(command);
      if (done(got) || std::chrono::steady_clock::now() > deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  // The first report the platform received on "renewals" with this event type, waiting for the
  // service's outbox to send it.
  std::optional<base::json::Value> RenewalReport(std::string_view event_type) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      for (const corvane::testing::FakeRequest& r :
           platform_.Requests("POST", "/api/v1/renewals")) {
        auto body = base::json::Parse(r.body);
        if (!body) continue;
        const base::json::Value* type = body->Find("event_type");
        if (type != nullptr && type->is_string() && type->text() == event_type) return *body;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  // Queues the job `command` answers with and waits until it has ended: the job's document, or
  // null when it did not end (a failure of the test).
  base::json::Value JobEnded(const std::vector<std::string>& command) {
    const ClientRun queued = ClientWhenNotBusy(command);
    EXPECT_EQ(queued.code, 0) << queued.err << queued.out;
    auto id = base::json::Parse(queued.out);
    if (!id || id->Find("id") == nullptr) {
      ADD_FAILURE() << "no job: " << queued.out << queued.err;
      return {};
    }
    const ClientRun ended =
        Await({"jobs", "get", id->Find("id")->text(), "--json"}, [](const ClientRun& got) {
          auto doc = base::json::Parse(got.out);
          const base::json::Value* phase = doc ? doc->Find("phase") : nullptr;
          return phase != nullptr && (phase->text() == "completed" || phase->text() == "failed");
        });
    auto doc = base::json::Parse(ended.out);
    const base::json::Value* phase = doc ? doc->Find("phase") : nullptr;
    if (phase == nullptr || (phase->text() != "completed" && phase->text() != "failed")) {
      ADD_FAILURE() << "the job did not end: " << ended.out << ended.err
                    << testing::ReadText(tmp_.Join("service.err"));
      return {};
    }
    return *doc;
  }

  corvane::testing::FakePlatform platform_{{}};
  // Roots the service trusts besides the system's and the fake platform's; set before SetUp.
  std::string extra_roots_;
};

}  // namespace corvane::cli
