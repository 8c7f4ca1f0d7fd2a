// `corvane private-ca trust` and `untrust` as the built program against the real agent service,
// registered with the fake platform that offers one private CA. The service runs in a mount
// namespace of its own in which the system CA bundle also holds the fake platform's test CA and
// the machine's certificate stores are a scratch folder, so that nothing outside the test
// changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/clock.h"
#include "base/json/bind.h"
#include "base/strings.h"
#include "cmd/corvane/agent_peer.h"
#include "platform/cert_store.h"
#include "platform/process_token.h"
#include "privateca/ca.h"
#include "testing/fake_platform.h"
#include "testing/fake_private_ca.h"
#include "testing/platform_routes.h"

namespace corvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kKey = "crv_demo.corvane-trust-test-key";
constexpr std::string_view kTenantID = "7a3c1e52-4f0b-4d8e-9a61-2b5d0c8e4f17";
constexpr std::string_view kOrganizationID = "0f6b2d94-8c1a-4e3f-b7d5-6a9e1c3f2b80";
constexpr std::string_view kBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kMachineFolder = "/etc/corvane";

class TrustPeerTest : public AgentPeerTest {
 protected:
  void SetUp() override {
    if (!platform::Elevated() || !std::filesystem::is_regular_file(kBundle) ||
        !std::filesystem::is_directory(kMachineFolder) ||
        !std::filesystem::exists("/usr/bin/unshare")) {
      GTEST_SKIP() << "needs an elevated test, " << kBundle << ", " << kMachineFolder
                   << " and unshare";
    }
    platform_.Answer("GET", "/api/v1/auth/me",
                     {.body = fmt::format(R"({{"tenant_id":"{}","all_organizations":false,)"
                                          R"("organization_ids":["{}"]}})",
                                          kTenantID, kOrganizationID)});
    platform_.Answer("POST", "/api/v1/agents/heartbeat",
                     {.body = fmt::format(R"({{"organization_id":"{}"}})", kOrganizationID)});
    platform_.Answer("GET", "/api/v1/agents/branding",
                     {.body = fmt::format(R"({{"tenant_id":"{}","theme":"default",)"
                                          R"("density":"comfortable"}})",
                                          kTenantID)});
    for (std::string_view report : {"checkins", "checkins/start", "renewals", "renewals/enrich",
                                    "internal-certs", "crl-monitors/report"}) {
      platform_.Answer("POST", "/api/v1/" + std::string(report), {.body = "{}"});
    }
    platform_.Answer("GET", "/api/v1/trusted-cas/ignored.json", {.body = "[]"});
    ca_.Install(platform_);

    ASSERT_TRUE(platform::testing::WriteFile(
        tmp_.Join("bundle.pem"), testing::ReadText(std::string(kBundle)) + platform_.RootPEM()));
    // Root-only, as the machine key's folder must be; the service makes a key of its own there.
    ASSERT_TRUE(platform::testing::MakeDirectory(tmp_.Join("machine")));
    ASSERT_TRUE(platform::testing::ChangeMode(tmp_.Join("machine"), 0700));
    AgentPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;

    const ClientRun registered =
        Client({"register", "--api-base", platform_.Origin(), "--stdin"}, kKey);
    ASSERT_EQ(registered.code, 0) << registered.err << registered.out;
    const ClientRun refreshed = Client({"private-ca", "refresh"});
    ASSERT_EQ(refreshed.code, 0) << refreshed.err << refreshed.out;
    privateca::CA record;
    ASSERT_TRUE(base::json::DecodeLenient(ca_.RecordJSON(), record));
    auto root = record.Root();
    ASSERT_TRUE(root.has_value());
    fingerprint_ = privateca::Fingerprint(*root);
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

  // The thumbprints of the machine's root store in the service's namespace.
  std::vector<std::string> RootStore() const {
    auto store = platform::CertStore::Open(platform::CertStoreLocation::kLocalMachine, "Root",
                                           platform::CertStore::Access::kRead,
                                           {.root = tmp_.Join("machine/certificate-stores")});
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (!store) return {};
    auto listed = store->Thumbprints();
    EXPECT_TRUE(listed.has_value()) << listed.error().message();
    return listed ? *listed : std::vector<std::string>{};
  }

  std::string ID() const { return ca_.options().id; }

  corvane::testing::FakePlatform platform_{{}};
  corvane::testing::FakePrivateCA ca_{{.now = base::SystemClock().Now()}};
  std::string fingerprint_;
};

TEST_F(TrustPeerTest, TrustAndUntrustTheOfferedRoot) {
  // Without a terminal and without a reviewed fingerprint nothing is installed.
  const ClientRun unconfirmed = Client({"private-ca", "trust", ID()}, "y\n");
  EXPECT_EQ(unconfirmed.code, 1);
  EXPECT_THAT(unconfirmed.err, HasSubstr("root SHA-256:     " + fingerprint_ + "\n"));
  EXPECT_THAT(
      unconfirmed.err,
      HasSubstr("not installed; confirm interactively, or pass --fingerprint " + fingerprint_));
  EXPECT_THAT(RootStore(), ::testing::IsEmpty());

  // A reviewed fingerprint of another root names both.
  std::string other = fingerprint_;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  const ClientRun mismatch = Client({"private-ca", "trust", ID(), "--fingerprint", other});
  EXPECT_EQ(mismatch.code, 1);
  EXPECT_THAT(mismatch.err, HasSubstr(other));
  EXPECT_THAT(mismatch.err, HasSubstr(fingerprint_));
  EXPECT_THAT(RootStore(), ::testing::IsEmpty());

  const std::string upper = "  " + base::ToUpperASCII(fingerprint_) + " ";
  const ClientRun trusted = Client({"private-ca", "trust", ID(), "--fingerprint", upper});
  ASSERT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_THAT(trusted.out, StartsWith("Root \""));
  EXPECT_THAT(trusted.out, HasSubstr(" installed into LocalMachine\\Root"));
  EXPECT_THAT(RootStore(), ::testing::SizeIs(1));

  const ClientRun again = Client({"private-ca", "trust", "--yes", ID(), "--yes"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, HasSubstr("is already trusted by this machine"));
  EXPECT_THAT(RootStore(), ::testing::SizeIs(1));

  const ClientRun removed = Client({"private-ca", "untrust", ID()});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_THAT(RootStore(), ::testing::IsEmpty());
  const ClientRun absent = Client({"private-ca", "untrust", ID()});
  EXPECT_EQ(absent.code, 0) << absent.err;
  EXPECT_THAT(absent.out, StartsWith("No trust anchor with SHA-256 ")) << absent.out;

  ASSERT_TRUE(agent_->Terminate());
  ASSERT_TRUE(agent_->Wait());
  const ClientRun stopped = Client({"private-ca", "trust", ID(), "--yes"});
  EXPECT_EQ(stopped.code, 1) << "every failure of the trust commands exits 1";
  const ClientRun stopped_json = Client({"private-ca", "trust", ID(), "--yes", "--json"});
  EXPECT_EQ(stopped_json.code, 1);
  EXPECT_EQ(stopped_json.err, "");
  EXPECT_THAT(stopped_json.out, HasSubstr(R"("ok":false)"));
}

}  // namespace
}  // namespace corvane::cli
