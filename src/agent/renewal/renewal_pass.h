// The renewal pass: the agent's own decision, certificate by certificate, of what each configured
// certificate needs now (first issuance, renewal, a pending revocation, a pending installation,
// or nothing), and the two notices of certificates it leaves alone, given once rather than on
// every pass.
//
// Runs on the main loop's thread inside the work pass, which holds `work`; takes `mu` only in
// short sections through what it calls.
#pragma once

#include <functional>
#include <string_view>

#include "acmeengine/state.h"
#include "agent/core/work_steps.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// One certificate operation ("acme.issue", "acme.renew", "acme.revoke"), run with the operator
// flag clear so retry limits and deployment windows hold it back: the work pass hands over its
// `certificate` step. Left empty, every operation fails with kCertificateUnavailable.
using CertificateOperation =
    std::function<base::Status(Agent&, const base::Context&, std::string_view certificate_id,
                               std::string_view command, bool operator_run, const config::Config&)>;

// Evaluates every configured certificate in configuration order; stops early only when `ctx`
// ends or state persistence becomes uncertain.
void evaluateRenewals(Agent& agent, const base::Context& ctx, const config::Config& config,
                      const CertificateOperation& certificate_operation = {});

// Records "renewal-held" for a certificate the engine holds for the operator, once per
// generation, phase, attempt count and policy flag. Takes `mu`.
void noteOperatorHold(Agent& agent, std::string_view certificate_id,
                      const acmeengine::State& state);

}  // namespace corvane::agent
