// Test support for the check right after an installation: the agent over the fake platform
// (managed_test_util.h) with the fake's private CA, and the certificate "web" for "localhost"
// issued twice through the agent's own private-CA path, so that what the fake CA signs is the
// engine's real request. The later generation is the one just installed; the earlier one
// (the state's "previous_issued") is what an endpoint that was not reloaded still serves. Serve
// starts an `openssl s_server` for either, stopped by pid with the fixture.
#pragma once

#include <gtest/gtest.h>

#include <memory>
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
#include "testing/openssl_server.h"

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

  // An s_server on 127.0.0.1 (on a port the system chooses, else `accept`'s) serving `which` with
  // its chain and key as the agent stores them; its port (0 after a failure, which is reported).
  int Serve(Generation which, const std::string& accept = "127.0.0.1:0") {
    const bool fresh = which == Generation::kNew;
    const std::string& file = fresh ? state_.CertificateFile : state_.Previous->CertificateFile;
    const std::string& key_ref = fresh ? state_.KeyRef : state_.Previous->KeyRef;
    base::Result<std::string> chain = agent_->Files->Read(file, 1 << 20);
    EXPECT_TRUE(chain) << chain.error().message();
    base::Result<base::SecretBuffer> key = agent_->Secrets->Get(key_ref);
    EXPECT_TRUE(key) << key.error().message();
    if (!chain || !key) return 0;

    const std::string dir = tmp_.Join("s_server-" + std::to_string(++started_));
    EXPECT_TRUE(platform::testing::MakeDirectory(dir));
    EXPECT_TRUE(platform::testing::WriteFile(dir + "/chain.pem", *chain));
    EXPECT_TRUE(platform::testing::WriteFile(dir + "/key.pem", std::string(key->view())));
    auto server = corvane::testing::OpenSSLServer::Start(
        dir, {"-cert", dir + "/chain.pem", "-key", dir + "/key.pem", "-www"}, accept);
    EXPECT_TRUE(server) << server.error().message();
    if (!server) return 0;
    const int port = (*server)->port();
    servers_.push_back(std::move(*server));
    return port;
  }
  // A port nothing listens on any more: an s_server's, after it was stopped.
  int ClosedPort() {
    const int port = Serve(Generation::kPrevious);
    servers_.pop_back();
    return port;
  }

  corvane::testing::FakePrivateCA ca_{{.now = clock_.Now()}};
  std::vector<std::unique_ptr<corvane::testing::OpenSSLServer>> servers_;
  int started_ = 0;
  config::Certificate certificate_;
  acmeengine::State state_;
  bool fail_writes_ = false;
};

}  // namespace corvane::agent::testing
