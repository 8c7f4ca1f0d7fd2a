// The "fortigate" driver: imports the issued certificate, chain and key as a local certificate of
// a FortiGate VDOM through the FortiOS REST API, optionally makes it the administrator interface's
// or the SSL VPN's certificate, and reads both back. An API token on every request; no login.
// Stateless; safe on any thread.
#pragma once

#include "remote/driver.h"

namespace corvane::remote::fortigate {

class Driver final : public remote::Driver {
 public:
  base::Status CheckOptions(const Options& options) const override;
  std::string_view CredentialKind() const override { return kAPIToken; }
  base::Status Deploy(const base::Context& ctx, const Request& request,
                      Result& result) const override;
  std::string_view Name() const override { return "fortigate"; }
};

}  // namespace corvane::remote::fortigate
