// The issuance engine's way to the platform's private CAs: which CA a certificate names and
// whether it may be used now (from the offer cache), the issuance request with the platform API
// key, and whether an operator accepted a CA move (the rotation journal).
//
// One value per private CA issuance, over the configuration snapshot of the certificate job; the
// engine calls it on the job's thread inside its issuance lock. `mu` is taken only for short
// sections, never across the probe or the platform request.
#pragma once

#include <memory>

#include "acmeengine/private_ca_issuer.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

std::unique_ptr<acmeengine::PrivateCAIssuer> newPrivateCAIssuer(Agent& agent,
                                                                 const config::Config& config);

}  // namespace corvane::agent
