// The built-in kinds that write the run's issued certificate to disk through the deployment
// pipeline: "certificate.export" (a protected file set) and "keystore.jks.write" (a Java
// keystore). Each step becomes a one-output plan {id "workflow"; output "artifact"} whose password
// the pipeline reads from actionSecrets. Stateless: one kind serves every run at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/secret_buffer.h"
#include "deploy/result.h"
#include "workflow/action.h"

namespace corvane::workflow {

// `kind` is "certificate.export" or "keystore.jks.write".
std::shared_ptr<const Action> exportAction(std::string_view kind);

// The validation of `kind`'s inputs as stored.
ValidateFunc validateExport(std::string_view kind);

// A fixed map of secrets handed to the deployment pipeline. A name that is missing or holds no
// bytes answers the platform's "does not exist" error, which the pipeline reads as a password that
// is not set. The map's values wipe themselves; Get answers copies.
class actionSecrets final : public deploy::SecretReader {
 public:
  std::map<std::string, base::SecretBuffer, std::less<>> values;
  base::Result<base::SecretBuffer> Get(std::string_view name) override;
};

// Called by an export step with its password buffer just before the buffer is released, after it
// was wiped. Tests only; set while no run goes on.
std::function<void(std::span<const uint8_t>)>& exportPasswordHookForTesting();

}  // namespace corvane::workflow
