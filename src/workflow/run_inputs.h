// What the caller of a workflow run hands the run: the run options, the issued certificate, the
// reader of the workflow's secrets, and the facts and credential source of appliance steps.
//
// The caller owns everything here and keeps it alive for the duration of the run. The run only
// reads the records; it calls the two interfaces from the run's thread, one call at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "remote/credential.h"
#include "workflow/value.h"

namespace corvane::workflow {

// The run's progress sink: (level, message, fields). Called synchronously from the run's thread.
using LogFunc =
    std::function<void(std::string_view level, std::string_view message, const Map& fields)>;

// The issued certificate of a run. Never serialised; the key and the chain live in wiping buffers.
struct Artifact {
  base::SecretBuffer chain;        // PEM
  base::SecretBuffer private_key;  // PEM
  std::vector<std::string> domains;
  std::string thumbprint;
  std::string previous_thumbprint;  // empty on first issuance
  std::string subject;
  std::string issuer;
  std::string serial;
  base::Time not_before;
  base::Time not_after;
  std::string generation;
  std::string renewal_id;
};

// Reads one of the workflow's secrets by name. The answered buffer belongs to the engine, which
// wipes it once it has made its own text of it. An absent or unreadable secret is an error.
class SecretReader {
 public:
  virtual ~SecretReader() = default;
  virtual base::Result<base::SecretBuffer> Get(std::string_view name) = 0;
};

// A SecretReader over a function, for callers that hold their reader as one.
class FunctionSecretReader final : public SecretReader {
 public:
  using Func = std::function<base::Result<base::SecretBuffer>(std::string_view name)>;
  explicit FunctionSecretReader(Func func) : func_(std::move(func)) {}
  base::Result<base::SecretBuffer> Get(std::string_view name) override { return func_(name); }

 private:
  Func func_;
};

// What an appliance step asks of the credential source. Filled by the appliance step.
struct RemoteCredentialRequest {
  std::string workflow_id;
  std::string step_id;
  std::string name;    // the credential's name in the step
  std::string source;  // where the step says the credential comes from
  std::string kind;    // the credential kind the appliance needs
  std::string run_id;  // from RemoteContext
};

// Where appliance credentials come from; implemented by the service.
class RemoteCredentialSource {
 public:
  virtual ~RemoteCredentialSource() = default;
  // The credential is the caller's; it wipes it when done (remote::Credential::Clear).
  virtual base::Result<std::unique_ptr<remote::Credential>> RemoteCredential(
      const base::Context& ctx, const RemoteCredentialRequest& request) = 0;
};

// The facts of one run that appliance steps need.
struct RemoteContext {
  std::shared_ptr<RemoteCredentialSource> credentials;
  bool assigned = false;  // the workflow was created by a dashboard assignment
  std::string run_id;
  std::string template_id;
  std::string template_version;
  Map variables;  // a copy of the workflow's variables
};

// What a run is given besides the workflow.
struct RunOptions {
  bool dry_run = false;  // Preflight instead of Execute for every step
  // Written over the workflow's variables; certificate delivery passes {"renewal_id": id}.
  std::optional<Map> variables;
  std::shared_ptr<const Artifact> artifact;
  std::shared_ptr<SecretReader> secrets;
  LogFunc log;
  std::shared_ptr<const RemoteContext> remote;
};

}  // namespace corvane::workflow
