// The appliance run context of a stored workflow's run and its credential source. Every run (the
// deployment run of a certificate, the administrator's dry run) gets a RemoteContext for its
// appliance steps: whether the workflow came from an applied dashboard assignment, a fresh run
// ID, the workflow's template reference and variables, and a remoteCredentials through which
// each step obtains its appliance credential, either the one an administrator stored on this
// computer ("local") or one the platform delivers sealed to the agent's sealing key
// ("platform:<credential id>").
//
// A platform delivery is asked for only while remote_credentials is "accept", the configuration
// lock is off and the workflow is the product of an applied assignment of the current platform
// connection; every value of the answer is checked before the credential is used, and every
// refusal is recorded as an activity event. Secret bytes (the stored credential, the API key,
// the sealed blob, the private key, the plaintext) are wiped on every path.
//
// Threading: runs on the caller's thread (the work pass, or the command thread of a dry run).
// None of these may be called with `mu` held, except those named "Locked" (which require it)
// and remoteCredentialsStatus (which runs under the caller's `mu`).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/seams.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/time.h"
#include "config/config.h"
#include "remote/credential.h"
#include "workflow/run_inputs.h"

namespace corvane::agent {

class Agent;

// The credential source of one run. A small value; it keeps no state between requests.
class remoteCredentials final : public workflow::RemoteCredentialSource {
 public:
  // `now` replaces the agent's clock for the expiry checks; empty in the service.
  explicit remoteCredentials(Agent& a, std::function<base::Time()> now = {})
      : a(&a), now(std::move(now)) {}

  base::Result<std::unique_ptr<remote::Credential>> RemoteCredential(
      const base::Context& ctx, const workflow::RemoteCredentialRequest& request) override;

  // The credential stored under "remote:<workflow id>:<name>".
  base::Result<remote::Credential> local(const workflow::RemoteCredentialRequest& request);
  // The sealed platform credential `credential_id`, asked for and checked step by step.
  base::Result<remote::Credential> platform(const base::Context& ctx,
                                            std::string_view credential_id,
                                            const workflow::RemoteCredentialRequest& request);
  // Records the "remote-credential-refused" event; the error's text is `reason`.
  base::Error refuse(const workflow::RemoteCredentialRequest& request,
                     std::string_view credential_id, std::string_view reason);

 private:
  Agent* a;
  std::function<base::Time()> now;
};

// The run context of one run of `workflow` over `config`. Takes `mu` for the origin look-up.
std::shared_ptr<const RemoteRunContext> remoteRun(Agent& agent, const config::Config& config,
                                                  const config::Workflow& workflow);

// The origin record of a workflow in the assignment cache: among the records of the cache's own
// organization in state "applied" or "applying" that name the workflow, the highest revision
// (the first in the cache's order among equals); none while the cache is not bound to this
// configuration's connection. Caller holds `mu`.
std::optional<AssignmentOrigin> remoteOriginLocked(Agent& agent, std::string_view workflow_id,
                                                   const config::Config& config);

// Whether a "remote.deploy" step takes its credential from the platform: its credential input's
// source, or the workflow variable that source names in full ("${variables.NAME}"), is
// "platform:" followed by a valid UUID.
bool usesPlatformCredential(const config::Workflow& workflow, const config::WorkflowStep& step);

// The keep predicate of the assignment pruning: true for an "applied" record whose workflow is
// configured and has a "remote.deploy" step that takes a platform credential.
std::function<bool(const AssignmentOrigin&)> keepRemoteOrigins(const config::Config& config);

// The "remote_credentials" block of the status document: {"accepted", "sealing_key"}. Never
// creates a key. Runs under the caller's `mu` and takes no lock.
base::json::Value remoteCredentialsStatus(Agent& agent, const config::Config& config);

}  // namespace corvane::agent
