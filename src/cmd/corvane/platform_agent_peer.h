// The real agent service (agent_peer.h) registered with the fake platform of the test. The
// service runs in a mount namespace of its own in which the system CA bundle also holds the fake
// platform's test CA and the machine's certificate stores and key are a scratch folder, so that
// nothing outside the test changes. Needs an elevated test and unshare; skipped otherwise.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/corvane/agent_peer.h"
#include "platform/process_token.h"
#include "testing/fake_platform.h"

namespace corvane::cli {

inline constexpr std::string_view kPeerAPIKey = "crv_demo.corvane-trust-test-key";
inline constexpr std::string_view kPeerTenantID = "7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17";
inline constexpr std::string_view kPeerOrganizationID = "0f6b2d94-8c1a-4e3f-b7d5-6a9e1c3f2b80";
// The report routes (after "/api/v1/") the service posts to, accepted by the fake platform.
inline constexpr std::string_view kPeerReportRoutes[] = {"checkins",       "checkins/start",
                                                         "renewals",       "renewals/enrich",
                                                         "internal-certs", "crl-monitors/report"};

class PlatformAgentPeerTest : public AgentPeerTest {
 protected:
  static constexpr std::string_view kBundle = "/etc/ssl/certs/ca-certificates.crt";

  // Answers the routes every registered agent uses, starts the service and registers it.
  void SetUp() override {
    if (!platform::Elevated() || !std::filesystem::is_regular_file(kBundle) ||
        !MachineFolderMountPoint() || !std::filesystem::exists("/usr/bin/unshare")) {
      GTEST_SKIP() << "needs an elevated test, " << kBundle << ", " << kMachineFolder
                   << " and unshare";
    }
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
        tmp_.Join("bundle.pem"), testing::ReadText(std::string(kBundle)) + platform_.RootPEM()));
    // Root-only, as the machine key's folder must be; the service makes a key of its own there.
    ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("machine")));
    ASSERT_TRUE(platform::testing::ChangeMode(tmp_.Join("machine"), 0700));
    AgentPeerTest::SetUp();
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

  std::pair<std::string, std::vector<std::string>> ServiceCommand() const override {
    auto [program, args] = AgentPeerTest::ServiceCommand();
    std::vector<std::string> wrapped = {
        "--mount",
        "--propagation",
        "private",
        "/bin/sh",
        "-c",
        "mount --bind \"$0\" \"$1\" && mount --bind \"$2\" \"$3\" && shift 3 && exec \"$@\"",
        tmp_.Join("bundle.pem"),
        std::string(kBundle),
        tmp_.Join("machine"),
        std::string(kMachineFolder),
        program};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    return {"/usr/bin/unshare", std::move(wrapped)};
  }

  corvane::testing::FakePlatform platform_{{}};
};

}  // namespace corvane::cli
