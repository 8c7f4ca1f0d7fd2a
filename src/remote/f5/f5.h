// The "f5-bigip" driver: installs the issued key, certificate and chain on an F5 BIG-IP through
// iControl REST (upload, crypto install), optionally binds a client SSL profile, verifies by
// reading the certificate back, and removes the uploaded files. Stateless; safe on any thread.
#pragma once

#include "remote/driver.h"

namespace corvane::remote::f5 {

class Driver final : public remote::Driver {
 public:
  base::Status CheckOptions(const Options& options) const override;
  std::string_view CredentialKind() const override { return kUsernamePassword; }
  base::Status Deploy(const base::Context& ctx, const Request& request,
                      Result& result) const override;
  std::string_view Name() const override { return "f5-bigip"; }
};

}  // namespace corvane::remote::f5
