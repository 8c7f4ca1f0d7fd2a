// How the engine obtains private CAs and certificates: through the agent, which implements these
// interfaces with its platform connection, its cache of the private CAs offered to this agent and
// its journal of accepted CA moves. The engine never talks to the platform itself.
//
// Threading: the engine calls the operations while it holds the engine lock, within the deadline
// of the issuance; they take the agent's own lock inside (engine lock first, never the reverse)
// and must not call into the engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acmeengine/private_ca_errors.h"
#include "acmeengine/state.h"
#include "base/context.h"
#include "base/error.h"
#include "cloud/private_ca.h"
#include "config/config.h"
#include "privateca/ca.h"
#include "privateca/issued.h"

namespace corvane::acmeengine {

class PrivateCAIssuer {
 public:
  virtual ~PrivateCAIssuer() = default;

  // The CA that the certificate's private_ca.ca_id names, as the platform offers it to this agent
  // now. A PrivateCAUnavailableError when it cannot be used now; another error when the
  // certificate has no private CA settings.
  virtual base::Result<privateca::CA> CA(const base::Context& ctx,
                                         const config::Certificate& certificate) = 0;

  // The platform's issuance of `request` by CA `caID`. A refusal is a cloud::PrivateCAIssueError.
  virtual base::Result<privateca::Issued> Issue(const base::Context& ctx, std::string_view caID,
                                                const cloud::PrivateCAIssueRequest& request) = 0;
};

// Offered, optionally, by the same object as its PrivateCAIssuer; an issuer without it accepts no
// CA move.
class PrivateCARotations {
 public:
  virtual ~PrivateCARotations() = default;

  // An operator accepted moving certificate `certificateID` from CA `formerCAID` to `newCAID`.
  virtual bool RotationAccepted(std::string_view certificateID, std::string_view formerCAID,
                                std::string_view newCAID) = 0;
};

// True only when `issuer` also offers PrivateCARotations, `recorded` and the certificate's
// private_ca are both present, the recorded CA id is not empty and differs from the configured one
// ignoring letter case, and the operator accepted that move.
bool rotationAccepted(PrivateCAIssuer& issuer, const config::Certificate& certificate,
                      const std::optional<PrivateCAState>& recorded);

// PrivateCAPolicyHash of the certificate as it was before a move from `formerCAID` (its ca_id
// replaced; the certificate itself is not changed); without a private_ca block, the certificate's
// own PrivateCAPolicyHash. Equal to a stored policy hash when the CA is the only policy change.
std::string RotatedPolicyHash(const config::Certificate& certificate, std::string_view formerCAID);

}  // namespace corvane::acmeengine
