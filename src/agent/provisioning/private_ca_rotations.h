// CA rotations of the private CA offer. The platform retires a CA by marking it "retiring" and
// naming its successor; certificates configured for it move to the successor. A move to a
// successor with the same root is routine and applied by the agent itself while the
// configuration lock is off and the change review finds nothing else changed; a move to another
// root waits for an administrator's private-ca.accept-rotation. Every applied move is recorded in
// the journal "private-ca-rotation.json", which lets the configuration apply and the issuance
// engine accept that an issued certificate now names another CA.
//
// The journal and the one-time notice keys live in the Agent's `privateCA` (components.h),
// guarded by `mu`. Moves run with `work` held (the work pass, private-ca.refresh, the command);
// events are recorded only after `mu` is released.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"
#include "ipc/message.h"
#include "privateca/ca.h"

namespace corvane::agent {

class Agent;

inline constexpr std::string_view kPrivateCARotationFile = "private-ca-rotation.json";
inline constexpr size_t kMaxPrivateCARotationBytes = 65536;
inline constexpr size_t kMaxPrivateCARotations = 256;

// One move found in the current offer.
struct privateCAMove {
  std::string certificateID;
  privateca::CA from;  // the retiring CA
  privateca::CA to;    // its active successor
  bool sameRoot = false;
};

// The moves of `config`'s certificates and, by certificate ID, why a certificate of a retiring
// CA cannot move. Nothing unless the offer is bound and "available". Takes `mu` briefly.
struct privateCAMoveList {
  std::vector<privateCAMove> moves;
  std::map<std::string, std::string> problems;
};
privateCAMoveList privateCAMoves(Agent& agent, const config::Config& config, base::Time now);

// `certificate` naming `successor` (its id in lower case and its fingerprint).
config::Certificate movedCertificate(const config::Certificate& certificate,
                                     const privateca::CA& successor);

// After an automatic probe (and a refresh whose probe ran): notes problems and moves that need an
// administrator once per run, and applies routine moves while the configuration lock is off.
void followPrivateCARotations(Agent& agent, const base::Context& ctx, const config::Config& config);

// Applies `move` to the configuration (journal first) and records "private-ca-rotated". A routine
// move must pass the change review. Caller holds `work`, not `mu`.
base::Status applyPrivateCARotation(Agent& agent, const privateCAMove& move, bool routine);

// "private-ca.accept-rotation": payload {"certificate_id"}. Tries `work`.
ipc::Response privateCAAcceptRotation(Agent& agent, const ipc::Request& request);

// The journal, read once per run. Caller holds `mu`.
void loadPrivateCARotationsLocked(Agent& agent);
// The journal holds the move (certificate ID exact, CA ids ignoring case). Caller holds `mu`.
bool rotationAcceptedLocked(Agent& agent, std::string_view certificate_id, std::string_view from,
                            std::string_view to);
// Adds the move to the journal and writes it (nothing when it is there already); a failed write
// leaves the journal in memory unchanged. Caller holds `mu`.
base::Status recordRotationLocked(Agent& agent, std::string_view certificate_id,
                                  std::string_view from, std::string_view to, base::Time now);

}  // namespace corvane::agent
