// The private CA offer: which private CAs the platform lets this agent use, listed on the platform
// on a spread-out schedule, kept as a cache bound to the connection that read it (API base and
// reporting owner) and persisted as "private-ca.json". Every other private CA feature asks the
// cache whether the offer is usable; an unbound cache counts as no information at all.
//
// The cache lives in the Agent's `privateCA` (components.h), guarded by `mu`. `mu` is never held
// across the platform request; "Locked" operations need the caller to hold it, the others take
// it themselves and must be called without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "cloud/enrollment.h"
#include "config/config.h"
#include "privateca/ca.h"

namespace corvane::agent {

class Agent;

inline constexpr std::string_view kPrivateCACacheFile = "private-ca.json";
inline constexpr size_t kMaxPrivateCACacheBytes = 8 * 1024 * 1024;
// The route whose answers note the platform's approval of this agent.
inline constexpr std::string_view kPrivateCARoute = "private-cas/agent/all";
inline constexpr std::string_view kPrivateCATrustHint =
    "The service installs the root into LocalMachine\\Root, restricted to TLS server and client "
    "authentication; the same can be done from an elevated prompt with: corvane private-ca trust "
    "CA-ID";

// The cache statuses.
inline constexpr std::string_view kOfferPending = "pending";
inline constexpr std::string_view kOfferAvailable = "available";
inline constexpr std::string_view kOfferForbidden = "forbidden";
inline constexpr std::string_view kOfferUnsupported = "unsupported";
inline constexpr std::string_view kOfferError = "error";
inline constexpr std::string_view kOfferUnknown = "unknown";

// The status view: the "private_ca" status block and the answer of private-ca.list and
// private-ca.refresh.
struct PrivateCAStatus {
  std::string Status = std::string(kOfferUnknown);
  bool Available = false;
  std::string Detail{};
  base::Time CheckedAt{};
  base::Time NextProbe{};
  std::vector<privateca::Summary> CAs{};  // always written, [] when none
  std::string TrustHint{};
  std::vector<cloud::PrivateCATrust> Trust{};

  static const base::json::Table<PrivateCAStatus>& JsonTable();
};

// Restores the cache from "private-ca.json" at start; a missing, unreadable or invalid file leaves
// it empty (with a warning for the latter two). The restored cache is due at once. Called by Open
// before the Agent is shared.
void loadPrivateCACache(Agent& agent);
// Writes the cache; an encoding over 8 MiB is refused with "Private CA cache size limit".
base::Status savePrivateCACacheLocked(Agent& agent);

// The owner string that binds the platform-offer caches to the connection of `config`; the
// error "platform credential is unavailable" without an API base or a readable, non-empty key.
base::Result<std::string> privateCAOwnerLocked(Agent& agent, const config::Config& config);
// The cache was read for `config`'s api_base under its current owner.
bool privateCABoundLocked(Agent& agent, const config::Config& config);

// The work-pass step: probes when the cache is unbound or its next_probe has come, then follows
// CA rotations. Called with `work` held.
void maybeProbePrivateCA(Agent& agent, const base::Context& ctx, const config::Config& config);

// One probe. A manual probe within 5 s of the last answer (or before a retry-after the platform
// asked for) only reports, with the time left to wait.
struct PrivateCAProbe {
  PrivateCAStatus view;
  base::Duration wait{};
};
PrivateCAProbe probePrivateCA(Agent& agent, const base::Context& ctx, const config::Config& config,
                              bool manual);

// The status view of the cache for `config`.
PrivateCAStatus privateCAStatusLocked(Agent& agent, const config::Config& config);

// The active CAs of a bound "available" cache, in cache order (possibly none); nothing when the
// offer is not usable. Takes `mu`.
std::optional<std::vector<privateca::CA>> privateCAAvailableCAs(Agent& agent,
                                                                const config::Config& config);

// Clears the cache and the manual-probe gate (memory only: the Agent's resetPrivateCALocked also
// removes the file). Caller holds `mu`.
void resetPrivateCAMemoryLocked(Agent& agent);
// Makes the next automatic probe due at once. Caller holds `mu`.
void makeProbeDueLocked(Agent& agent);

}  // namespace corvane::agent
