// The "sonicwall" driver: imports the issued certificate and key as a PKCS#12 archive into a
// SonicWall firewall through the SonicOS REST API, optionally makes it the HTTPS management
// certificate, commits, and reads the certificate back. Basic authorization with a login and a
// logout on every way out. Stateless; safe on any thread.
#pragma once

#include "remote/driver.h"

namespace corvane::remote::sonicwall {

class Driver final : public remote::Driver {
 public:
  base::Status CheckOptions(const Options& options) const override;
  std::string_view CredentialKind() const override { return kUsernamePassword; }
  base::Status Deploy(const base::Context& ctx, const Request& request,
                      Result& result) const override;
  std::string_view Name() const override { return "sonicwall"; }
};

}  // namespace corvane::remote::sonicwall
