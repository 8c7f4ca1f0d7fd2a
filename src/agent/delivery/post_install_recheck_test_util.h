// Test support for the check right after an installation: the agent over the fake platform
// (managed_test_util.h) with the fake's private CA, and the certificate "web" for "localhost"
// issued twice through the agent's own private-CA path, so that what the fake CA signs is the
// engine's real request. The later generation is the one just installed; the earlier one
// (the state's "previous_issued") is what an endpoint that was not reloaded still serves. Serve
// starts an `openssl s_server` for either, stopped by pid with the fixture; ServeInPlace a server
// that hands over from one to the other on its port; ClosedPort a port held closed.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/private_ca_issuer.h"
#include "acmeengine/state.h"
#include "agent/core/agent.h"
#include "agent/delivery/delivery_test_util.h"
#include "agent/scans/managed_test_util.h"
#include "config/test_configs.h"
#include "platform/test_support.h"
#include "testing/fake_private_ca.h"
#include "testing/fake_tls_server.h"
#include "testing/openssl_server.h"
#include "testing/pki.h"

namespace corvane::agent::testing {

class RecheckFixture : public PlatformAgentFixture {
 protected:
  enum class Generation { kNew, kPrevious };

  OpenOptions PlatformOptions() override {
    OpenOptions o = Options();
    o.stateWrite = FailableStateWrite(agent_, fail_writes_);
    return o;
  }

  void SetUp() override {
    PlatformAgentFixture::SetUp();
    if (HasFatalFailure()) return;
    ca_.Install(platform_);
    certificate_ = config::fixtures::PrivateCACertificate("web");
    certificate_.domains = {"localhost"};
    certificate_.key_type = "ec256";
    certificate_.private_ca->api_base = platform_.Origin();
    certificate_.private_ca->ca_id = ca_.options().id;
    // The first issuance, then a forced renewal: the engine keeps the first as the previous one
    // until the new generation is delivered.
    for (const bool renew : {false, true}) {
      std::unique_ptr<acmeengine::PrivateCAIssuer> issuer =
          agent_->neighbours.provisioning->privateCAIssuer(*agent_, config_);
      ASSERT_NE(issuer, nullptr);
      const IssuanceOutcome issued = agent_->neighbours.issuance->IssuePrivateCA(
          base::Context::Background(), certificate_, *issuer,
          IssueRequest{.Renew = renew,
                       .ForceRenew = renew,
                       .ReplaceRevoked = false,
                       .Manual = true,
                       .CSR = {},
                       .ExternalKeyRef = {},
                       .Progress = {}});
      ASSERT_TRUE(issued.status) << issued.status.error().message();
    }
    base::Result<acmeengine::State> full = agent_->neighbours.issuance->LoadFull("web");
    ASSERT_TRUE(full) << full.error().message();
    state_ = std::move(*full);
    ASSERT_TRUE(state_.Facts.has_value());
    ASSERT_TRUE(state_.Previous.has_value() && state_.Previous->Facts.has_value());
    ASSERT_NE(state_.Facts->Thumbprint, state_.Previous->Facts->Thumbprint);
    ASSERT_EQ(state_.Facts->SANs, std::vector<std::string>{"localhost"});
  }

  // The thumbprint the engine recorded for `which`.
  std::string Thumbprint(Generation which) const {
    return which == Generation::kNew ? state_.Facts->Thumbprint
                                     : state_.Previous->Facts->Thumbprint;
  }

  // The chain and key of `which` as the agent stores them; nothing after a failure, which is
  // reported.
  std::optional<std::pair<std::string, std::string>> Stored(Generation which) {
    const bool fresh = which == Generation::kNew;
    const std::string& file = fresh ? state_.CertificateFile : state_.Previous->CertificateFile;
    const std::string& key_ref = fresh ? state_.KeyRef : state_.Previous->KeyRef;
    base::Result<std::string> chain = agent_->Files->Read(file, 1 << 20);
    EXPECT_TRUE(chain) << chain.error().message();
    base::Result<base::SecretBuffer> key = agent_->Secrets->Get(key_ref);
    EXPECT_TRUE(key) << key.error().message();
    if (!chain || !key) return std::nullopt;
    return std::pair{std::move(*chain), std::string(key->view())};
  }

  // An s_server on 127.0.0.1, on a port the system chooses, serving `which` with its chain and
  // key as the agent stores them; its port (0 after a failure, which is reported).
  int Serve(Generation which) {
    const auto stored = Stored(which);
    if (!stored) return 0;
    const std::string dir = tmp_.Join("s_server-" + std::to_string(++started_));
    EXPECT_TRUE(platform::testing::MakeDirectory(dir));
    EXPECT_TRUE(platform::testing::WriteFile(dir + "/chain.pem", stored->first));
    EXPECT_TRUE(platform::testing::WriteFile(dir + "/key.pem", stored->second));
    auto server = corvane::testing::OpenSSLServer::Start(
        dir, {"-cert", dir + "/chain.pem", "-key", dir + "/key.pem", "-www"});
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return 0;
    const int port = (*server)->port();
    servers_.push_back(std::move(*server));
    return port;
  }

  // A server on 127.0.0.1 serving `which` until HandOver, on a port it keeps meanwhile, as a web
  // server reloads in place: stopping one server and starting another on its port would leave
  // the port free in between for any program on the machine to take. Its port (0 after a failure,
  // which is reported).
  int ServeInPlace(Generation which) {
    in_place_ = std::make_unique<corvane::testing::FakeTlsServer>(
        placeholder_, "127.0.0.1", 0, [](const httplib::Request&, httplib::Response&) {},
        "in-place server");
    HandOver(which);
    return in_place_->port();
  }
  // The server of ServeInPlace presents `which` from the next handshake on.
  void HandOver(Generation which) {
    const auto stored = Stored(which);
    if (!stored) return;
    const base::Status presented = in_place_->Present(stored->first, stored->second);
    EXPECT_TRUE(presented) << presented.error().message();
  }

  // A port of 127.0.0.1 held closed until the fixture ends (0 after a failure, which is
  // reported).
  int ClosedPort() {
    auto closed = platform::testing::ClosedLoopbackPort::TCP();
    EXPECT_TRUE(closed) << closed.error().message();
    if (!closed) return 0;
    closed_.push_back(std::move(*closed));
    return closed_.back().port();
  }

  corvane::testing::FakePrivateCA ca_{{.now = clock_.Now()}};
  std::vector<std::unique_ptr<corvane::testing::OpenSSLServer>> servers_;
  // What the server of ServeInPlace would present before HandOver, which it never does.
  const corvane::testing::Cert placeholder_ =
      corvane::testing::MakeCert({.dns_names = {"placeholder.test"}});
  std::unique_ptr<corvane::testing::FakeTlsServer> in_place_;
  std::vector<platform::testing::ClosedLoopbackPort> closed_;
  int started_ = 0;
  config::Certificate certificate_;
  acmeengine::State state_;
  bool fail_writes_ = false;
};

}  // namespace corvane::agent::testing
