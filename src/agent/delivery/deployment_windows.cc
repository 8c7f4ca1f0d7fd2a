/*
 * Decides whether a renewed certificate has to wait for its deployment window, and remembers the
 * ones that wait. windowDecision changes nothing: it answers with no wait, a time to wait for, or
 * an override because the certificate in use would expire too soon. deferDelivery turns a wait
 * into a stored deferral and an activity event. The deferrals live in agent.deploymentDeferrals
 * under `mu` and are mirrored to a file on each change. The functions ending in Locked expect the
 * caller to hold `mu`; the others that touch the map take it themselves.
 */
#include "agent/delivery/deployment_windows.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

#include "agent/core/agent.h"
#include "base/json/bind.h"
#include "config/deployment_window.h"
#include "config/identifiers.h"
#include "safeio/store.h"
#include "schedule/deployment_window.h"

namespace corvane::agent {
namespace {

namespace json = base::json;

// Written into every deferral by deferDelivery and required again on loading, where an entry with
// another phase is dropped.
constexpr std::string_view kPhaseDeferred = "deferred";
constexpr int64_t kDeferralsSchema = 1;

// The content of "deployment-deferrals.json".
struct deploymentDeferrals {
  int64_t schema = kDeferralsSchema;
  std::map<std::string, DeploymentDeferral> deferrals;

  static const json::Table<deploymentDeferrals>& JsonTable() {
    static const json::Table<deploymentDeferrals> table{
        json::Field("schema", &deploymentDeferrals::schema),
        json::Field("deferrals", &deploymentDeferrals::deferrals),
    };
    return table;
  }
};

// The expiry of the certificate in use, when it is known.
std::optional<base::Time> inUseExpiry(const Delivery& previous, const acmeengine::State& state) {
  // After a renewal the state holds the new generation and Previous the one before it. With "g2"
  // issued over "g1", the expiry that matters is that of "g1".
  if (state.Previous && state.Previous->Facts && state.Previous->Generation != state.Generation) {
    return state.Previous->Facts->NotAfter;
  }
  // Here the last delivery already carried the current generation, so its own facts apply. In the
  // remaining cases the expiry is unknown, and windowDecision then waits rather than overrides.
  if (previous.generation == state.Generation && state.Facts) return state.Facts->NotAfter;
  return std::nullopt;
}

}  // namespace

// The strings are the keys of the stored file; after a rename, entries already written would no
// longer match.
const json::Table<DeploymentDeferral>& DeploymentDeferral::JsonTable() {
  static const json::Table<DeploymentDeferral> table{
      json::Field("generation", &DeploymentDeferral::generation),
      json::Field("target_hash", &DeploymentDeferral::target_hash),
      json::Field("phase", &DeploymentDeferral::phase),
      json::Field("deferred_until", &DeploymentDeferral::deferred_until),
      json::Field("window_source", &DeploymentDeferral::window_source),
      json::Field("since", &DeploymentDeferral::since),
  };
  return table;
}

json::Value windowOverride::report() const {
  json::Object o;
  o.Set("reason", json::Value::String("expires_before_window"));
  o.Set("window_opens_at", json::Value::String(WindowOpensAt.Format()));
  o.Set("certificate_expires_at", json::Value::String(CertificateExpiresAt.Format()));
  o.Set("margin_hours", json::Value::Int(MarginHours));
  return json::Value::MakeObject(std::move(o));
}

std::string windowOverride::eventText() const {
  return fmt::format(
      "The installed certificate expires at {}, before the deployment window opens at {} plus "
      "its {}-hour margin; installing the renewed certificate now",
      CertificateExpiresAt.Format(), WindowOpensAt.Format(), MarginHours);
}

// An empty decision means the delivery need not wait. Otherwise `source` is set together with
// either `wait_until` or `override_`, never both.
WindowDecision windowDecision(const Delivery* previous, base::Time now,
                              const config::Config& config, const config::Certificate& certificate,
                              const acmeengine::State& state) {
  const config::EffectiveWindow effective = config::EffectiveDeploymentWindow(config, certificate);
  // Waiting makes sense only while an earlier certificate is in place. Without a previous delivery
  // that has a thumbprint, the first installation goes ahead at once.
  if (effective.window == nullptr || previous == nullptr || previous->thumbprint.empty()) return {};
  const std::optional<base::Time> opens = schedule::NextDeploymentWindow(now, *effective.window);
  // An opening that is not later than `now` gives no reason to wait, and neither does a window for
  // which no opening is found.
  if (!opens || !opens->After(now)) return {};
  WindowDecision decision;
  decision.source = std::string(effective.source);
  const int64_t margin = config::MarginHours(*effective.window);
  const std::optional<base::Time> expiry = inUseExpiry(*previous, state);
  // The certificate in use must last until the opening plus the margin. If the window opens on 2
  // June at 02:00 with a 24-hour margin, an expiry on 3 June at 01:00 overrides the window, while
  // one at exactly 02:00 that day still waits.
  if (expiry && expiry->Before(opens->Add(config::Margin(*effective.window)))) {
    decision.override_ = windowOverride{*opens, *expiry, margin};
    return decision;
  }
  decision.wait_until = *opens;
  return decision;
}

base::Status deferDelivery(Agent& agent, base::Time until, std::string_view source,
                           const config::Config& config, const config::Certificate& certificate,
                           const acmeengine::State& state) {
  DeploymentDeferral deferral;
  deferral.generation = state.Generation;
  deferral.target_hash = deliveryTargetHash(config, certificate);
  deferral.phase = std::string(kPhaseDeferred);
  deferral.deferred_until = until;
  deferral.window_source = std::string(source);
  // Provisional: recordDeploymentDeferral puts back the earlier time when the same generation is
  // already waiting.
  deferral.since = agent.clock->Now();
  base::Result<bool> changed = recordDeploymentDeferral(agent, certificate.id, deferral);
  if (!changed) {
    return base::Fail(changed.error().Wrap("the deferred deployment could not be recorded"));
  }
  // Repeated passes over an unchanged deferral add no event. The event is sent after
  // recordDeploymentDeferral has released `mu`, which eventForJob takes itself.
  if (*changed) {
    const std::string_view window = source == "workflow" ? "the workflow's deployment window"
                                                         : "the agent default deployment window";
    agent.eventForJob("deployment-deferred", certificate.id, "",
                      fmt::format("Renewed certificate is issued and protected locally; "
                                  "installation waits for {}, which opens at {}",
                                  window, until.Format()));
  }
  return base::Ok();
}

// Returns true when the deferral was new or different and has been saved, false when the same one
// was already held. On a failed save the map is put back as it was, so that memory does not claim
// a deferral the file lacks and the next attempt counts as a change again.
base::Result<bool> recordDeploymentDeferral(Agent& agent, const std::string& id,
                                            DeploymentDeferral deferral) {
  std::lock_guard lock(agent.mu);
  auto& deferrals = agent.deploymentDeferrals;
  std::optional<DeploymentDeferral> before;
  if (auto it = deferrals.find(id); it != deferrals.end()) {
    const DeploymentDeferral& held = it->second;
    // `since` is left out of the comparison, because the caller sets it to the current time and it
    // would make each pass look like a change.
    if (held.generation == deferral.generation && held.target_hash == deferral.target_hash &&
        held.window_source == deferral.window_source &&
        held.deferred_until == deferral.deferred_until) {
      return false;
    }
    // If only the window or the target changes, the wait still counts from its first start; a new
    // generation starts its own.
    if (held.generation == deferral.generation) deferral.since = held.since;
    before = held;
  }
  deferrals[id] = std::move(deferral);
  if (base::Status saved = saveDeploymentDeferralsLocked(agent); !saved) {
    if (before) {
      deferrals[id] = std::move(*before);
    } else {
      deferrals.erase(id);
    }
    return base::Fail(saved.error());
  }
  return true;
}

// A failed save is only logged. The entry stays gone from memory, and the next successful save
// brings the file in line.
void clearDeploymentDeferral(Agent& agent, std::string_view id) {
  std::lock_guard lock(agent.mu);
  auto it = agent.deploymentDeferrals.find(std::string(id));
  if (it == agent.deploymentDeferrals.end()) return;
  agent.deploymentDeferrals.erase(it);
  if (base::Status saved = saveDeploymentDeferralsLocked(agent); !saved) {
    agent.Log.Warn("Deferred deployment state could not be saved",
                   {{"certificate", std::string(id)}, {"error", saved.error()}});
  }
}

// Drops the deferrals of certificates that are no longer configured. The caller holds `mu`.
void pruneDeploymentDeferralsLocked(Agent& agent, const config::Config& config) {
  auto& deferrals = agent.deploymentDeferrals;
  if (deferrals.empty()) return;
  const size_t before = deferrals.size();
  std::erase_if(deferrals, [&](const auto& entry) {
    for (const config::Certificate& certificate : config.certificates) {
      if (certificate.id == entry.first) return false;
    }
    return true;
  });
  // Nothing was removed, so the file need not be written again.
  if (deferrals.size() == before) return;
  if (base::Status saved = saveDeploymentDeferralsLocked(agent); !saved) {
    agent.Log.Warn("Deferred deployment state could not be saved", {{"error", saved.error()}});
  }
}

base::Status saveDeploymentDeferralsLocked(Agent& agent) {
  // With no deferrals left the file is removed, which loadDeploymentDeferrals accepts without a
  // warning.
  if (agent.deploymentDeferrals.empty()) return agent.Files->Remove(kDeploymentDeferralsFile);
  deploymentDeferrals document;
  document.deferrals = agent.deploymentDeferrals;
  const std::string encoded = json::Marshal(document);
  // Loading reads with the same limit, so a larger document could be written but not read back.
  if (encoded.size() > kMaxDeploymentDeferralsBytes) {
    return base::Fail("deployment deferrals exceed the size limit");
  }
  // When set, this hook takes the place of the file write; the removal above does not go through
  // it.
  if (agent.deferralsWrite) return agent.deferralsWrite(encoded);
  return agent.Files->Write(kDeploymentDeferralsFile, encoded);
}

void loadDeploymentDeferrals(Agent& agent) {
  std::map<std::string, DeploymentDeferral> kept;
  base::Result<std::string> data =
      agent.Files->Read(kDeploymentDeferralsFile, kMaxDeploymentDeferralsBytes);
  if (!data) {
    if (!data.error().Is(safeio::kErrNotExist)) {
      agent.Log.Warn(
          "Deferred deployment state is unreadable; deployment windows are evaluated again on "
          "the next renewal pass",
          {{"error", data.error()}});
    }
  } else {
    deploymentDeferrals document;
    // The member starts at the current schema, so a document without the field would pass the
    // check below. Zero makes it fail.
    document.schema = 0;
    if (!json::Strict(*data, document, kMaxDeploymentDeferralsBytes) ||
        document.schema != kDeferralsSchema) {
      agent.Log.Warn(
          "Deferred deployment state is invalid; deployment windows are evaluated again on the "
          "next renewal pass");
    } else {
      for (auto& [id, deferral] : document.deferrals) {
        // Entries are judged one by one: an invalid ID or another phase drops that entry and keeps
        // the rest.
        if (config::ValidID(id) && deferral.phase == kPhaseDeferred) {
          kept.emplace(id, std::move(deferral));
        }
      }
    }
  }
  // The file is read and checked before `mu` is taken. The map is replaced as a whole, so a
  // missing, unreadable or invalid file leaves no deferrals in memory.
  std::lock_guard lock(agent.mu);
  agent.deploymentDeferrals = std::move(kept);
}

}  // namespace corvane::agent
