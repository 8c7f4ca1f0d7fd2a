// The main loop.
#include <chrono>
#include <string>

#include "agent/core/agent.h"
#include "platform/http_connections.h"
#include "platform/resource_usage.h"

namespace corvane::agent {
namespace {

// A cached configuration-lock state older than this is read again each cycle.
constexpr base::Duration kConfigLockMaxAge = std::chrono::seconds(60);

// The first instant of the ticker's grid (start + k * interval) after `now`.
base::Time nextTickAfter(base::Time start, base::Time now) {
  if (now < start) return start;
  const int64_t elapsed = now.Sub(start).Nanoseconds();
  const int64_t period = kTickInterval.Nanoseconds();
  return start.Add(base::Duration((elapsed / period + 1) * period));
}

}  // namespace

base::Status Agent::Run(const base::Context& ctx) {
  event("service-start", "", "Corvane service started");
  noteUnsupportedChallenges(Config());

  const base::Time start = clock->Now();
  base::Time next_tick = start.Add(kTickInterval);
  while (!ctx.Done()) {
    process(ctx);
    neighbours.reporting->configLockState(*this, kConfigLockMaxAge);
    neighbours.reporting->maybeBranding(*this, ctx);
    neighbours.reporting->maybeHeartbeat(*this, ctx);
    neighbours.assignments->maybeAssignments(*this, ctx);
    neighbours.updates->maybeUpdate(*this, ctx);
    neighbours.updates->maybeUpdateRequest(*this, ctx);
    maybeRenewalRequests(ctx);
    flushRefusalAudit();
    // The service idles most of its life: the connections the pass kept for reuse (each with its
    // TLS state and trust store) close now, and the memory an issuance, a scan or a CRL pass
    // freed goes back from the allocator's arenas.
    platform::CloseIdleHttpConnections();
    platform::ReleaseFreedMemory();

    bool install = false;
    switch (waitForCycle(ctx, next_tick, install)) {
      case Woken::kDone:
        return base::Ok();
      case Woken::kUpdate:
        neighbours.updates->runUpdate(*this, ctx, install);
        break;
      case Woken::kTick:
        next_tick = nextTickAfter(start, clock->Now());
        break;
      case Woken::kWake:
        break;
    }
  }
  return base::Ok();
}

Agent::Woken Agent::waitForCycle(const base::Context& ctx, base::Time& next_tick, bool& install) {
  for (;;) {
    if (ctx.Done()) return Woken::kDone;
    if (std::optional<bool> update = signals.TakeUpdate()) {
      install = *update;
      return Woken::kUpdate;
    }
    if (signals.TakeWake()) return Woken::kWake;
    // Like a ticker with room for one tick: however long the cycle took, at most one tick is
    // pending when it ends, and the rhythm stays on the grid of the loop's start.
    const base::Time now = clock->Now();
    if (now >= next_tick) return Woken::kTick;
    // The wall clock was set back: keep the rhythm from now rather than wait out the jump.
    if (next_tick.Sub(now) > kTickInterval) next_tick = now.Add(kTickInterval);

    auto [wait, cancel] = base::WithCancel(ctx);
    signals.SetWaiter(cancel);
    (void)clock->Sleep(wait, next_tick.Sub(now));
    signals.ClearWaiter();
    cancel();
  }
}

}  // namespace corvane::agent
