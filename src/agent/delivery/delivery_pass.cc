#include "agent/delivery/delivery_pass.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/core/agent.h"
#include "agent/delivery/deployment_run.h"
#include "agent/delivery/deployment_windows.h"
#include "agent/delivery/post_install_recheck.h"
#include "agent/delivery/servers_detect.h"
#include "agent/renewal/renewal_plan.h"
#include "redact/text.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

// Where the certificate went, for the completion record.
std::vector<std::string> deliveryDestinations(const config::Config& config,
                                              const config::Certificate& certificate) {
  std::vector<std::string> out;
  if (!certificate.workflow_id.empty()) {
    out.push_back("workflow " + certificate.workflow_id);
    return out;
  }
  for (const config::Deployment* target : deliveryTargets(config, certificate)) {
    for (const config::Output& output : target->outputs) {
      out.push_back(output.kind == "windows" ? "Windows store LocalMachine\\" + output.store_name
                                             : output.directory);
    }
    if (target->outputs.empty() && !target->directory.empty()) out.push_back(target->directory);
  }
  return out;
}

std::string completionText(std::string_view phase, const std::vector<std::string>& destinations) {
  std::string text = phase == "stored"      ? "Certificate files saved; workflow completed"
                     : phase == "installed" ? "Certificate installed; workflow completed"
                                            : "Certificate workflow completed";
  if (!destinations.empty()) text += fmt::format(" ({})", fmt::join(destinations, "; "));
  return text + ".";
}

class DeliveryPass final : public Deliveries {
 public:
  ipc::Response serversDetect(Agent& agent, const base::Context& ctx,
                              const ipc::Request& request) override {
    return servers_.serversDetect(agent, ctx, request);
  }

  base::Status deliverWith(Agent& agent, const base::Context& ctx, const config::Config& config,
                           const config::Certificate& certificate, const IssuanceState&,
                           DeliveryOptions options) override {
    bool deferred = false;
    base::Status result = pass(agent, ctx, config, certificate, options, deferred);
    // The superseded issuance goes once the current one is delivered.
    if (result && !ctx.Done() && !deferred) {
      auto dropped = agent.neighbours.issuance->DiscardSuperseded(certificate.id);
      if (!dropped) {
        agent.Log.Warn("superseded certificate cleanup will be retried",
                       {{"certificate", certificate.id}});
      } else if (*dropped) {
        agent.Log.Info("Superseded private key and certificate file removed",
                       {{"certificate", certificate.id}});
      }
    }
    return result;
  }

  void loadDeploymentDeferrals(Agent& agent) override { agent::loadDeploymentDeferrals(agent); }
  void pruneDeploymentDeferralsLocked(Agent& agent, const config::Config& config) override {
    agent::pruneDeploymentDeferralsLocked(agent, config);
  }

  base::Status ensureDeploymentSecrets(Agent& agent, const config::Config& config,
                                       const config::Certificate& certificate) override {
    return agent::ensureDeploymentSecrets(agent, config, certificate);
  }

 private:
  base::Status pass(Agent& agent, const base::Context& ctx, const config::Config& config,
                    const config::Certificate& certificate, DeliveryOptions options,
                    bool& deferred) {
    auto loaded = agent.neighbours.issuance->LoadFull(certificate.id);
    if (!loaded) return base::Fail(loaded.error());
    acmeengine::State state = std::move(*loaded);
    if (state.RunID.empty()) {
      auto ensured = agent.neighbours.issuance->EnsureRunID(certificate.id);
      if (!ensured) return base::Fail("renewal run identity could not be persisted");
      state.RunID = ensured->RunID;
    }
    // Platform reporting is not part of this build: no pass reports, so every record is made
    // discarded, and a completed record counts as handled.
    const bool reporting = false;
    const std::string owner;

    const std::string hash = deliveryTargetHash(config, certificate);
    std::optional<Delivery> previous;
    {
      std::lock_guard lock(agent.mu);
      const auto& deliveries = agent.stateLocked().deliveries;
      if (auto it = deliveries.find(certificate.id); it != deliveries.end()) previous = it->second;
    }
    const bool same = previous && previous->generation == state.Generation &&
                      previous->target_hash == hash;
    const bool completed = state.Facts && same && !previous->phase.empty() &&
                           previous->phase != "failed";
    Delivery record;
    bool install = true;
    if (completed) {
      if ((!reporting && previous->discarded) || previous->reported_to == owner) return base::Ok();
      record = *previous;
      install = false;
    } else if (same) {
      if (agent.clock->Now() < previous->next_attempt) {
        return base::Fail("deployment retry is not due");
      }
      record = *previous;
    } else {
      record.generation = state.Generation;
      record.target_hash = hash;
      record.owner = owner;
      record.discarded = !reporting;
    }

    // Set when this pass installs although the window is closed; the outcome report carries it.
    [[maybe_unused]] std::optional<windowOverride> window_override;
    if (install) {
      // Scheduled passes wait for the deployment window; an operator's does not.
      if (!options.operator_run) {
        WindowDecision window = windowDecision(previous ? &*previous : nullptr,
                                               agent.clock->Now(), config, certificate, state);
        if (!window.wait_until.IsZero()) {
          deferred = true;
          return deferDelivery(agent, window.wait_until, window.source, config, certificate,
                               state);
        }
        if (window.override_) {
          agent.eventForJob("deployment-window-override", certificate.id, "",
                            window.override_->eventText());
          window_override = window.override_;
        }
      }
      clearDeploymentDeferral(agent, certificate.id);
      base::Status attempt;
      std::string phase;
      if (!state.Facts) {
        attempt = base::Fail("issued artifact facts unavailable");
      } else {
        attempt = agent::ensureDeploymentSecrets(agent, config, certificate);
      }
      if (attempt) std::tie(phase, attempt) = deploy(agent, ctx, config, certificate, state);
      record.phase = phase;
      record.error.clear();
      if (!attempt) {
        const base::Time now = agent.clock->Now();
        record.phase = "failed";
        record.error = "Deployment failed; issued artifact retained: " +
                       redact::Text(attempt.error().message());
        record.attempts += 1;
        record.next_attempt = schedule::Retry(certificate.id, record.attempts, now, {});
        if (base::Status written = commit(agent, certificate.id, record); !written) {
          return written;
        }
        agent.eventForJob("deployment-failed", certificate.id, "",
                          record.error + "; next installation attempt " +
                              record.next_attempt.FormatSeconds());
        return attempt;
      }
      record.attempts = 0;
      record.next_attempt = base::Time();
    }

    std::string old_thumbprint = state.PreviousThumbprint;
    if (old_thumbprint.empty() && previous && previous->generation != state.Generation) {
      old_thumbprint = previous->thumbprint;
    }
    const std::string current = state.Facts ? state.Facts->Thumbprint : "";
    if (old_thumbprint == current) old_thumbprint.clear();
    record.thumbprint = current;
    record.owner = owner;
    record.discarded = !reporting;
    record.reported_to = reporting ? owner : "";
    if (base::Status written = commit(agent, certificate.id, record); !written) return written;

    if (install) {
      const std::vector<std::string> destinations = deliveryDestinations(config, certificate);
      agent.Log.Info(
          completionText(record.phase, destinations),
          {{"event", "deployment-completed"},
           {"resource", certificate.id},
           {"certificate", certificate.id},
           {"phase", record.phase},
           {"thumbprint", current},
           {"not_after", state.Facts ? state.Facts->NotAfter.FormatSeconds() : ""},
           {"destinations", fmt::format("{}", fmt::join(destinations, "; "))}});
      IssuanceState issued;
      issued.id = state.ID;
      issued.run_id = state.RunID;
      issued.generation = state.Generation;
      issued.phase = state.Phase;
      issued.facts = state.Facts.has_value();
      issued.thumbprint = current;
      issued.leaf = state.Facts;
      agent.recordStorePredecessors(old_thumbprint, config, certificate, issued);
      postInstallRecheck(agent, ctx, config, certificate, state);
    }
    return base::Ok();
  }

  // Stores the certificate's record; a failed write puts the previous one back.
  static base::Status commit(Agent& agent, const std::string& id, const Delivery& record) {
    return agent.changeState<&State::deliveries>(
        [&](State& live) { live.deliveries[id] = record; });
  }

  ServerDetectionCache servers_;
};

}  // namespace

std::unique_ptr<Deliveries> NewDelivery() { return std::make_unique<DeliveryPass>(); }

}  // namespace corvane::agent
