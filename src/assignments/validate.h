// Judging a dashboard proposal against this agent: the checks run in one fixed order, the first
// failing one decides the message (stored in the record and reported to the platform as the
// reason), and a passing proposal comes back as the certificate, workflow and DNS-01 delegations
// it would add. Nothing here changes state: the caller assembles the environment and keeps the
// result.
//
// Validate and the two check functions are pure and safe from any thread. The installed-script
// check is process-wide; replace it only before the code under test runs (tests do).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assignments/records.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/time.h"
#include "config/config.h"
#include "privateca/ca.h"
#include "workflow/template.h"

namespace corvane::assignments {

// Where the operator installs post-renewal scripts, named in messages.
inline constexpr std::string_view kHooksDirectory = "/etc/corvane/hooks.d";

// What a proposal is checked against; filled by the caller.
struct Environment {
  // The configuration the result would join. A platform account the proposal names must already
  // be in it.
  config::Config Config{};
  // The organization of the agent's API key, lower case, as the platform last reported it.
  std::string OrganizationID{};
  // The private CAs offered to this agent; absent while the offer is not available, empty when
  // it is available without CAs.
  std::optional<std::vector<privateca::CA>> PrivateCAs{};
  // The offer's status word, shown only in a message; empty means unknown.
  std::string PrivateCAStatus{};
  // The catalogue to use; absent for the built-in one.
  std::optional<std::vector<workflow::Template>> Templates{};
  // The platform the workflow must run on; empty means "windows".
  std::string TargetOS{};
  // The instant the expiry is compared with; the zero time means the current time.
  base::Time Now{};
};

// A proposal turned into configuration. Only a result without error may be used.
struct Validated {
  assignments::Assignment Assignment{};
  workflow::Template Template{};
  base::json::Object Variables{};          // typed template settings by field name
  std::optional<privateca::Summary> CA{};  // the issuing CA of a private-CA proposal
  config::Certificate Certificate{};
  config::Workflow Workflow{};
  // ACME only: the references whose domain the configuration does not serve yet, CNAME targets
  // normalised; the platform must provide their credentials.
  std::vector<DNSDelegationRef> DNSDelegations{};
};

base::Result<Validated> Validate(const Assignment& assignment, const Environment& env);

// Every post-renewal script the template's workflow names must be installed. Names holding a
// run-time reference are not checked.
base::Status checkRequiredHooks(const workflow::Template& tpl);

// The proposal's delegation references checked against the certificate's normalised names and
// the configuration; answers the references the configuration does not serve yet, in order.
base::Result<std::vector<DNSDelegationRef>> checkDNSDelegations(
    const std::vector<DNSDelegationRef>& refs, const std::vector<std::string>& names,
    const config::Config& cfg);

// The installed-script check of one script name. The agent is the Windows product, whose check
// answers hooks::kErrUnsupported for every name; tests put their own in place.
using InstalledScriptCheck = base::Status (*)(std::string_view name);

// Puts `check` in place and answers the one it replaced.
InstalledScriptCheck SetInstalledScriptCheck(InstalledScriptCheck check);

}  // namespace corvane::assignments
