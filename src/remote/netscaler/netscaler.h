// The "netscaler-adc" driver: uploads the issued certificate (with its chain) and key as two
// files into the appliance's SSL directory through the NITRO API, points a named
// certificate-key pair at them, optionally saves the configuration, and reads file and pair back.
// Stateless; safe on any thread.
#pragma once

#include "remote/driver.h"

namespace corvane::remote::netscaler {

class Driver final : public remote::Driver {
 public:
  base::Status CheckOptions(const Options& options) const override;
  std::string_view CredentialKind() const override { return kUsernamePassword; }
  base::Status Deploy(const base::Context& ctx, const Request& request,
                      Result& result) const override;
  std::string_view Name() const override { return "netscaler-adc"; }
};

}  // namespace corvane::remote::netscaler
