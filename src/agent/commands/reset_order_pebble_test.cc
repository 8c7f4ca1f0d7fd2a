// acme.reset-order against pebble: the issuance engine issues and renews for real (DNS-01 through
// the fake delegation and the fake authoritative DNS that pebble resolves through), and the agent
// answers the reset command over the same data directory.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "acmeengine/account.h"
#include "acmeengine/issue_test_util.h"
#include "agent/core/agent.h"
#include "agent/core/agent_test_access.h"
#include "agent/core/seam_stubs_test_util.h"
#include "config/load.h"
#include "config/test_configs.h"
#include "testing/pebble.h"

namespace corvane::agent {
namespace {

// The issuance seam over the test's engine, which the fixture rebuilds when it changes CA.
class TestEngineIssuance final : public testing::IssuanceStub {
 public:
  explicit TestEngineIssuance(std::unique_ptr<acmeengine::Engine>& engine) : engine_(engine) {}
  base::Status Start(const IssuanceSetup&) override { return base::Ok(); }
  void SetLogger(const base::log::Logger&) override {}
  base::Result<IssuanceState> Load(std::string_view id) override {
    base::Result<acmeengine::State> s = engine_->Load(id);
    if (!s) return base::Fail(s.error());
    IssuanceState out;
    out.id = s->ID;
    out.generation = s->Generation;
    out.phase = s->Phase;
    return out;
  }
  base::Status RecoverExcept(const base::Context&, const std::set<std::string>&) override {
    return base::Ok();
  }
  base::Result<acmeengine::State> LoadFull(std::string_view id) override {
    return engine_->Load(id);
  }
  base::Result<acmeengine::State> ResetOrder(std::string_view id) override {
    acmeengine::Outcome out = engine_->ResetOrder(id);
    if (!out.status) return base::Fail(std::move(out.status.error()));
    return std::move(out.state);
  }

 private:
  std::unique_ptr<acmeengine::Engine>& engine_;
};

class ResetOrderPebbleTest : public acmeengine::testing::IssuanceFixture {
 protected:
  void StartPebble() {
    auto pebble = ::corvane::testing::Pebble::Start({.dns_server = dns_.Address()});
    ASSERT_TRUE(pebble.has_value()) << pebble.error().message();
    pebble_ = std::move(*pebble);
    UseCA(pebble_->RootPEM());
  }

  // The agent over the engine's data directory, configured with the certificate "web".
  void OpenAgent() {
    config::Config c = config::fixtures::ValidConfig();
    c.accounts = {Account(pebble_->DirectoryURL())};
    c.delegations = {Delegation()};
    c.certificates = {Certificate()};
    ASSERT_TRUE(files_->Write(kConfigFile, config::EncodeIndented(c)));
    OpenOptions options;
    options.clock = &hurried_;
    options.host_name = [] { return base::Result<std::string>("host-a"); };
    options.machine = platform::MachineProtection(tmp_.Join("machine/key"));
    options.neighbours.issuance = std::make_unique<TestEngineIssuance>(engine_);
    auto opened = Open(tmp_.Join("data"), "1.4.0", base::log::Logger(), std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    agent_ = std::move(*opened);
  }

  ipc::Response Reset() {
    ipc::Request request;
    request.version = 1;
    request.command = "acme.reset-order";
    request.payload = base::SecretBuffer(std::string_view(R"({"id":"web"})"));
    return agent_->Handle(base::Context::Background(), std::move(request));
  }

  void TearDown() override {
    agent_.reset();
    acmeengine::testing::IssuanceFixture::TearDown();
    if (pebble_ && HasFailure()) ADD_FAILURE() << pebble_->Log();
  }

  std::unique_ptr<::corvane::testing::Pebble> pebble_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(ResetOrderPebbleTest, FailedRenewalReturnsToThePreviousGenerationThenRenews) {
  StartPebble();
  OpenAgent();
  const config::Certificate cert = Certificate();
  const config::Account account = Account(pebble_->DirectoryURL());

  acmeengine::Outcome first = Issue(cert, account);
  ASSERT_EQ(Error(first), "");
  ASSERT_EQ(first.state.Phase, acmeengine::kPhaseIssued);

  // Even when told to reuse none, pebble gives about one order in a hundred the valid
  // authorization its ACME account already holds for the name (testing/pebble.h), and the renewal
  // below would then pass without a challenge. Without its key and registration the engine
  // registers a new account, which holds no authorization: the renewal must meet a new challenge.
  const std::string account_key = acmeengine::accountKeyRef(account.id, account.directory);
  ASSERT_TRUE(SecretExists(account_key));
  ASSERT_TRUE(FileExists(acmeengine::accountFile(account.id)));
  ASSERT_TRUE(secrets_->Remove(account_key).has_value());
  ASSERT_TRUE(files_->Remove(acmeengine::accountFile(account.id)).has_value());

  // The renewal fails at the CA: the name server shows it another TXT value.
  txt_override_ = [this](const base::Context&, std::string_view name, std::string_view) {
    dns_.SetTXT(name, {"not-the-challenge-value"});
    return base::Ok();
  };
  acmeengine::Outcome failed = Issue(cert, account, {.ForceRenew = true});
  ASSERT_EQ(failed.state.Phase, acmeengine::kPhaseFailed) << Error(failed);
  ASSERT_TRUE(failed.state.Previous.has_value());
  EXPECT_EQ(failed.state.Previous->Generation, first.state.Generation);

  const ipc::Response answer = Reset();
  ASSERT_TRUE(answer.ok) << answer.message;
  EXPECT_EQ(answer.data->Find("phase")->text(), "issued");
  EXPECT_EQ(answer.data->Find("generation")->text(), first.state.Generation);
  auto restored = engine_->Load("web");
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->Generation, first.state.Generation);
  EXPECT_EQ(restored->KeyRef, first.state.KeyRef);
  EXPECT_EQ(restored->CertificateFile, first.state.CertificateFile);
  EXPECT_EQ(restored->Facts, first.state.Facts);
  EXPECT_TRUE(SecretExists(first.state.KeyRef));
  EXPECT_FALSE(SecretExists(failed.state.KeyRef));
  {
    const std::lock_guard lock(agent_->mu);
    ASSERT_FALSE(AgentTestAccess::state(*agent_).events.empty());
    const Event& last = AgentTestAccess::state(*agent_).events.back();
    EXPECT_EQ(last.type, "order-reset");
    EXPECT_EQ(last.message,
              "Abandoned the failed certificate order and returned to the issued certificate "
              "(generation " +
                  first.state.Generation + "); renewal continues on its schedule");
  }

  // With the DNS answering truthfully again, the certificate renews from the restored state.
  txt_override_ = nullptr;
  acmeengine::Outcome renewed = Issue(cert, account, {.ForceRenew = true, .Manual = true});
  ASSERT_EQ(Error(renewed), "");
  EXPECT_EQ(renewed.state.Phase, acmeengine::kPhaseIssued);
  EXPECT_NE(renewed.state.Generation, first.state.Generation);
  ASSERT_TRUE(renewed.state.Previous.has_value());
  EXPECT_EQ(renewed.state.Previous->Generation, first.state.Generation);
  EXPECT_EQ(renewed.state.Attempts, 0);
}

}  // namespace
}  // namespace corvane::agent
