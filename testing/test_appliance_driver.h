// An appliance driver for tests of the appliance step: "test-appliance" logs in with a user name
// and password, uploads the leaf to a fake appliance ("POST /upload" answers the certificate the
// device now holds), verifies it by the answer and binds it to "vip-1". Option "name" names the
// object; option "fail" set to "yes" makes it fail after the upload with an error that holds the
// password and wraps a cause, as a careless driver might.
//
// Stateless; register it with remote::registry::ScopedDriversForTesting.
#pragma once

#include <string>

#include "remote/driver.h"
#include "remote/options.h"
#include "remote/session.h"

namespace corvane::testing {

class TestApplianceDriver final : public remote::Driver {
 public:
  base::Status CheckOptions(const remote::Options& options) const override {
    return remote::CheckOptionKeys(options, {"name", "fail"});
  }
  std::string_view CredentialKind() const override { return remote::kUsernamePassword; }
  std::string_view Name() const override { return "test-appliance"; }

  base::Status Deploy(const base::Context& ctx, const remote::Request& request,
                      remote::Result& result) const override {
    const remote::Certificate& certificate = *request.Certificate;
    result.Object =
        remote::ObjectName(remote::OptionText(request.Options, "name"), certificate, 0);
    const std::string& pem = certificate.CertificatePEM;
    auto answer = request.Session->Do(
        ctx, "upload", "POST", "/upload", nullptr,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
    if (!answer) return base::Fail(answer.error());
    auto fingerprint = remote::FingerprintPEM(answer->Text());
    if (!fingerprint) return base::Fail(fingerprint.error());
    if (auto ok = remote::Verify(result, certificate, *fingerprint); !ok) return ok;
    result.Bound = "vip-1";
    if (remote::OptionText(request.Options, "fail") == "yes") {
      const std::string password(request.Credential->Password.view());
      return base::Fail(
          base::Error("inner cause").Wrap("the device refused the binding for " + password));
    }
    return base::Ok();
  }
};

}  // namespace corvane::testing
