// The check right after an installation: the monitored TLS endpoints and the platform's remembered
// probes that serve one of the certificate's names are observed at once, so the inventory and the
// activity log show whether each now serves the new certificate.
//
// certificateNames and coversHost are pure functions for any thread. postInstallRecheck runs on
// the delivery pass's thread with `work` held by its caller; it takes `mu` only to read the
// remembered endpoints and to store rows, never across a handshake or a platform call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "acmeengine/state.h"
#include "agent/core/records.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace corvane::agent {

// At most this many certificate names are kept.
inline constexpr size_t kMaxRecheckNames = 200;

// The certificate's configured domains, then the installed certificate's DNS names: each trimmed,
// lower-cased and stripped of one trailing dot; empty ones and repeats dropped; the first 200
// kept; then sorted in byte order.
std::vector<std::string> certificateNames(const config::Certificate& certificate,
                                          const acmeengine::State& state);

// Whether `host`, normalised as the names are, is one of `names` or one label below a "*."
// name of them.
bool coversHost(const std::vector<std::string>& names, std::string_view host);

class Agent;

// How long one recheck may take, whatever the caller's context still allows.
inline constexpr base::Duration kPostInstallRecheckLimit = std::chrono::minutes(5);

// A server hands over to a new certificate some time after its reload has returned (nginx's
// previous workers take connections until they have read their signal to stop): a monitored
// endpoint not yet serving the new certificate is observed again, on a fresh connection, until it
// does or this long after the recheck began. Its last observation counts.
inline constexpr base::Duration kPostInstallRecheckSettle = std::chrono::seconds(10);
// Logged at debug level for each endpoint observed again.
inline constexpr std::string_view kRecheckAgainMessage =
    "Post-install re-check: the endpoint does not serve the new certificate yet; observing it "
    "again";

// Observes the covering endpoints of the certificate just installed (its state's facts) and
// records the outcome as one event and updated inventory rows. Never fails towards the caller.
// `limit` and `settle` are kPostInstallRecheckLimit and kPostInstallRecheckSettle except in tests.
void postInstallRecheck(Agent& agent, const base::Context& ctx, const config::Config& config,
                        const config::Certificate& certificate, const acmeengine::State& state,
                        base::Duration limit = kPostInstallRecheckLimit,
                        base::Duration settle = kPostInstallRecheckSettle);

// Puts the fresh rows first in the inventory, replacing the rows of the same source and monitor,
// then bounds and persists it; a failed write puts the previous inventory back. Rows the bounds
// left out are announced once the write succeeded. Takes `mu`.
base::Status persistRecheckResults(Agent& agent, const std::vector<Observation>& fresh);

}  // namespace corvane::agent
