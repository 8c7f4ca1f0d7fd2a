// The root trust of the private CA offer: for every offered CA, whether this machine's trusted root
// store (LocalMachine\Root) trusts its root for TLS. The last reading is kept for the status view
// and private-ca.list, and carried by the heartbeat when it changed, once a day, or when the
// record of the last sending ("private-ca-trust.json") is implausible.
//
// The reading lives in the Agent's `privateCA.trust` (components.h), guarded by `mu`; the store is
// read without `mu`. Readers racing each other each store their own result; the last one wins.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/seams.h"
#include "base/time.h"
#include "cloud/enrollment.h"
#include "config/config.h"
#include "privateca/trust_anchor.h"

namespace corvane::agent {

class Agent;

inline constexpr std::string_view kPrivateCATrustFile = "private-ca-trust.json";
inline constexpr size_t kMaxPrivateCATrustRecordBytes = 4096;
inline constexpr size_t kMaxTrustedRoots = 32;
inline constexpr size_t kMaxTrustStores = 4;
inline constexpr size_t kMaxTrustErrorBytes = 512;

// One reading of the offered roots.
struct PrivateCATrustReading {
  std::vector<cloud::PrivateCATrust> items;
  bool complete = false;   // every offered CA was walked
  bool available = false;  // the offer was bound and "available"
};
PrivateCATrustReading readPrivateCATrust(Agent& agent, const config::Config& config,
                                         base::Time now);

// Reads again unless the kept reading is younger than `max_age` and of the current binding.
void refreshPrivateCATrust(Agent& agent, const config::Config& config, base::Duration max_age);

PrivateCATrustForHeartbeat privateCATrustForHeartbeat(Agent& agent, const config::Config& config,
                                                      base::Time now);
void notePrivateCATrustSentLocked(Agent& agent, std::string_view digest, base::Time now);
// Reads "private-ca-trust.json" once per run; a missing, unreadable or invalid file leaves an
// empty record (the next reading is sent).
void loadPrivateCATrustRecordLocked(Agent& agent);
// Lower-case hex SHA-256 of the reading with its times zeroed, under `binding`.
std::string privateCATrustDigest(std::string_view binding,
                                 const std::vector<cloud::PrivateCATrust>& items);
// The replaceable checker; the machine root store's by default. Takes `mu`.
std::shared_ptr<const privateca::TrustChecker> privateCATrustChecker(Agent& agent);
// The offer cache's binding: api_base, one NUL byte, owner. Caller holds `mu`.
std::string privateCATrustBindingLocked(Agent& agent);

}  // namespace corvane::agent
