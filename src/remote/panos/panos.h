// The "paloalto-panos" driver: imports the issued certificate and key as a PKCS#12 key pair (and
// each chain certificate beside it) into a PAN-OS device's shared configuration through the XML
// API, optionally binds an SSL/TLS service profile, commits and waits for the commit job, then
// reads certificate and profile back. An API key header on the session; no login.
// Stateless apart from its fixed poll interval; safe on any thread.
#pragma once

#include "base/time.h"
#include "remote/driver.h"

namespace corvane::remote::panos {

class Driver final : public remote::Driver {
 public:
  // `pollInterval` is the wait between commit status queries; tests shorten it.
  explicit Driver(base::Duration pollInterval = base::kSecond * 2) : pollInterval_(pollInterval) {}

  base::Status CheckOptions(const Options& options) const override;
  std::string_view CredentialKind() const override { return kAPIToken; }
  base::Status Deploy(const base::Context& ctx, const Request& request,
                      Result& result) const override;
  std::string_view Name() const override { return "paloalto-panos"; }

 private:
  base::Duration pollInterval_;
};

}  // namespace corvane::remote::panos
