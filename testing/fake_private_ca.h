// A private CA of the fake platform: a test root and an issuing CA under it, the CA record the
// platform publishes for them, and the issuance route, which signs the real certificate request
// it receives with the issuing CA.
//
// Typical use:
//   testing::FakePlatform platform(...);
//   testing::FakePrivateCA ca({.now = clock.Now()});
//   ca.Install(platform);  // GET private-cas/agent/all and POST private-cas/<id>/issue
//   ... request a certificate, then check it against the record from ca.RecordJSON()
//
// Thread safety: after construction every method may be called from any thread; the issuance
// route runs on the fake platform's server threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"
#include "testing/fake_platform.h"
#include "testing/pki.h"

namespace corvane::testing {

struct FakePrivateCAOptions {
  // The instant the test runs at: both CAs are valid from 30 days before it to 5 years after it,
  // and issued certificates start at it.
  base::Time now{};
  std::string id = "5a7c3e1f-2b4d-4e6f-8a9b-0c1d2e3f4a5b";
  std::string label = "Test Private CA";
  std::string status = "active";
  int64_t max_validity_days = 397;
  // The profile the issuance route applies and reports, whatever was requested, when not empty.
  std::string forced_profile{};
};

class FakePrivateCA {
 public:
  explicit FakePrivateCA(FakePrivateCAOptions options);

  const FakePrivateCAOptions& options() const { return options_; }
  // "CN=Test Private Root"; self-signed.
  const Cert& root() const { return root_; }
  // "CN=Test Issuing CA", signed by root().
  const Cert& issuing() const { return issuing_; }

  // The CA record as the platform publishes it: one JSON object with the issuing certificate as
  // both certificate_pem and chain_pem, and the root as root_pem.
  std::string RecordJSON() const;

  // The answer of the issuance route to `request` (a POST of csr_pem, profile, sans,
  // validity_days): 200 with the issuance record, or 422 with a detail when the body or the
  // request is unusable. The certificate copies the request's subject and alternative names and
  // carries the extended key usage of the profile: serverAuth, clientAuth or both.
  FakeAnswer Issue(const FakeRequest& request) const;

  // The route of the CA list (answering [RecordJSON()]) and the issuance route of this CA.
  void Install(FakePlatform& platform) const;

 private:
  FakePrivateCAOptions options_;
  Cert root_;
  Cert issuing_;
};

}  // namespace corvane::testing
