// The appliance action `remote.deploy`: puts the run's issued certificate and key onto a network
// appliance through a built-in driver of the appliance registry, or through a local program (the
// "script" driver). The inputs are checked when a workflow is saved, the dry run touches nothing,
// and the real run asks the run's credential source for the appliance credential, which lives
// only for the attempt: every exit closes the session's idle connections, clears the redactor,
// wipes the credential and wipes the key copy, in that order.
//
// Unverified TLS and the script driver are refused in runs of dashboard-assigned workflows (and
// in runs without appliance context), since the person who wrote those is not on this computer.
//
// Stateless; every function may run on any thread at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "remote/driver.h"
#include "workflow/action.h"
#include "workflow/value.h"

namespace corvane::workflow {

// The parsed inputs of one step.
struct remoteSpec {
  std::string driver{};
  remote::Target target{};
  // Empty when the step names no credential.
  RemoteCredentialRequest credential{};
  bool has_credential = false;
  remote::Options options{};  // texts trimmed when resolved
  // The script driver's options.
  std::string executable{};
  std::vector<std::string> arguments{};
};

// The common input parser. `resolved` false: the inputs as stored (references left for later);
// true: resolved inputs, every text trimmed before use.
base::Result<remoteSpec> remoteSpecFrom(const Map& inputs, bool resolved);

// remoteSpecFrom of resolved inputs.
base::Result<remoteSpec> remoteInputs(const Map& inputs);

// The rule for assigned runs: in a run whose RemoteContext says assigned, or that has none,
// mode "insecure" and the script driver are refused.
base::Status remotePolicy(const remoteSpec& spec, const RemoteContext* remote);

// The check of a step's stored inputs.
base::Status validateRemote(const Map& inputs);

// The value of `key` when it is an object; empty when absent or null; else "%s must be an
// object".
base::Result<Map> objectInput(const Map& inputs, std::string_view key);

struct LiteralValue {
  std::string text{};
  bool literal = false;
};
// A text without a reference: its text and true; a text with one: its text and false; any other
// value: empty and false.
LiteralValue literal(const Value& value);

// The dry run: parses and checks, reads a CA bundle, checks the script's executable; contacts no
// appliance, asks for no credential and runs no program.
base::Result<Map> preflightRemote(const base::Context& ctx, const ActionContext& c,
                                  const Map& inputs);

// The real run. Answers the outputs also when it fails (as the error's FailedOutputs or
// OutputError payload).
base::Result<Map> executeRemote(const base::Context& ctx, const ActionContext& c,
                                const Map& inputs);

// Whether some "remote.deploy" step of `workflow` names a driver outside the registry (the
// script driver, or a driver written as a reference).
bool UsesLocalOnlyDriver(const config::Workflow& workflow);

// Tests only: sees each clean-up of executeRemote as it happens ("session", "redactor",
// "credential", "key"). Set before the run and reset with an empty function after.
void SetRemoteCleanupHookForTesting(std::function<void(std::string_view what)> hook);

}  // namespace corvane::workflow
