/*
 * Takes one certificate's issued generation to its targets and records the outcome. deliverWith
 * runs pass and, after a success that was not deferred, asks the issuance engine to discard the
 * superseded issuance. Inside pass the order matters: load the state, bind the reporting owner,
 * compare with the previous record, then install, report alone or return early. An installation
 * goes through the deployment window, the secrets and deploy, and its outcome is committed before
 * any event or completion log speaks of it. The remaining overrides forward to functions defined
 * elsewhere.
 */
#include "agent/delivery/delivery_pass.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/core/agent.h"
#include "agent/core/connection.h"
#include "agent/delivery/delivery_destinations.h"
#include "agent/delivery/delivery_reports.h"
#include "agent/delivery/deployment_run.h"
#include "agent/delivery/deployment_windows.h"
#include "agent/delivery/post_install_recheck.h"
#include "agent/delivery/servers_detect.h"
#include "agent/renewal/renewal_plan.h"
#include "redact/text.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

// Phases other than "stored" and "installed" get the general wording. Phase "stored" with /srv/a
// gives "Certificate files saved; workflow completed (/srv/a)."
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

  // The IssuanceState argument is left unnamed because pass loads the full state itself and works
  // from that.
  base::Status deliverWith(Agent& agent, const base::Context& ctx, const config::Config& config,
                           const config::Certificate& certificate, const IssuanceState&,
                           DeliveryOptions options) override {
    // Kept apart from the status: whatever deferDelivery returns, nothing was installed, so the
    // superseded issuance must stay.
    bool deferred = false;
    bool superseded = false;
    base::Status result = pass(agent, ctx, config, certificate, options, deferred, superseded);
    // The superseded issuance goes once the current one is delivered. Only an issuance, which
    // runs under the same `work` as this pass, can add one after the state was read: when the
    // pass found none, the engine is not asked (its lock and state read cost as much as the rest
    // of a pass over a delivered certificate).
    if (result && !ctx.Done() && !deferred && superseded) {
      auto dropped = agent.neighbours.issuance->DiscardSuperseded(certificate.id);
      // A failed cleanup is logged but does not change the result, because the delivery itself is
      // already committed.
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

  // The agent:: qualifier is required here and in the overrides below. Inside the class the bare
  // name finds the member, which would call itself without end.
  void loadDeploymentDeferrals(Agent& agent) override { agent::loadDeploymentDeferrals(agent); }
  void pruneDeploymentDeferralsLocked(Agent& agent, const config::Config& config) override {
    agent::pruneDeploymentDeferralsLocked(agent, config);
  }

  base::Status ensureDeploymentSecrets(Agent& agent, const config::Config& config,
                                       const config::Certificate& certificate) override {
    return agent::ensureDeploymentSecrets(agent, config, certificate);
  }

 private:
  // Returns success when the generation is delivered, now or earlier. deferred and superseded are
  // set for deliverWith, which decides on the cleanup from them.
  base::Status pass(Agent& agent, const base::Context& ctx, const config::Config& config,
                    const config::Certificate& certificate, DeliveryOptions options,
                    bool& deferred, bool& superseded) {
    auto loaded = agent.neighbours.issuance->LoadFull(certificate.id);
    if (!loaded) return base::Fail(loaded.error());
    acmeengine::State state = std::move(*loaded);
    superseded = state.Previous.has_value();
    // The run id goes into the issued facts that the owner is bound to below, so it must exist
    // first. Only the id is taken from the answer; the rest of the state stays as loaded.
    if (state.RunID.empty()) {
      auto ensured = agent.neighbours.issuance->EnsureRunID(certificate.id);
      if (!ensured) return base::Fail("renewal run identity could not be persisted");
      state.RunID = ensured->RunID;
    }
    const std::string current = state.Facts ? state.Facts->Thumbprint : "";
    IssuanceState issued;
    issued.id = state.ID;
    issued.run_id = state.RunID;
    issued.generation = state.Generation;
    issued.phase = state.Phase;
    issued.facts = state.Facts.has_value();
    issued.thumbprint = current;
    issued.leaf = state.Facts;

    auto binding =
        agent.reportingRunForDelivery(certificate.id, config, issued, options.reporting_owner);
    if (!binding) return base::Fail(binding.error());
    const std::string owner = binding->owner;
    bool reporting = binding->reportable;
    // Refused before the record is read or anything is installed, so this failure uses up no
    // attempt and sets no retry time.
    if (!reporting && owner == kLegacyUnowned) {
      return base::Fail(
          "legacy certificate reporting state has no trustworthy credential owner; unregister "
          "explicitly before retrying");
    }

    const std::string hash = deliveryTargetHash(config, certificate);
    std::optional<Delivery> previous;
    {
      std::lock_guard lock(agent.mu);
      const auto& deliveries = agent.stateLocked().deliveries;
      if (auto it = deliveries.find(certificate.id); it != deliveries.end()) previous = it->second;
    }
    // A record without an owner gets the legacy name, so the ownership check below treats it as a
    // named owner that must match, unless the record is discarded.
    if (previous && previous->owner.empty()) previous->owner = std::string(kLegacyUnowned);
    // Discarding holds for one generation: while it is current nothing is reported for it, and a
    // newer one can be reported again.
    if (previous && previous->discarded && previous->generation == state.Generation) {
      reporting = false;
    }
    if (previous && !previous->discarded && previous->owner != owner) {
      return base::Fail("delivery belongs to another reporting credential");
    }
    // Both parts must match. If the record is for g1 and the state is now g2, or the targets
    // changed, earlier attempts and retry time do not apply.
    const bool same = previous && previous->generation == state.Generation &&
                      previous->target_hash == hash;
    // Without facts a delivery does not count as completed, whatever the record says.
    const bool completed = state.Facts && same && !previous->phase.empty() &&
                           previous->phase != "failed";
    Delivery record;
    bool install = true;
    if (completed) {
      // Delivered, and either discarded or already reported to this owner, so nothing is left to
      // do. Otherwise the pass goes on without installing, to commit the record and any report.
      if ((!reporting && previous->discarded) || previous->reported_to == owner) return base::Ok();
      record = *previous;
      install = false;
    } else if (same) {
      // This gate holds for operator runs too, so their caller must clear next_attempt beforehand.
      if (agent.clock->Now() < previous->next_attempt) {
        return base::Fail("deployment retry is not due");
      }
      // Starts from the earlier record so that attempts keeps counting: after one failure, a
      // second one stores 2.
      record = *previous;
    } else {
      record.generation = state.Generation;
      record.target_hash = hash;
      record.owner = owner;
      record.discarded = !reporting;
    }

    const DeliveryReportSubject subject{
        .config = &config, .certificate = &certificate, .state = &state, .owner = owner};
    // With an empty api_base no report is built, but the record is still committed under its
    // owner.
    const bool reports = reporting && !config.api_base.empty();
    // Set when this pass installs although the window is closed; the outcome report carries it.
    std::optional<base::json::Value> window_override;
    if (install) {
      // Scheduled passes wait for the deployment window; an operator's does not.
      if (!options.operator_run) {
        WindowDecision window = windowDecision(previous ? &*previous : nullptr,
                                               agent.clock->Now(), config, certificate, state);
        // A non-zero time means the window is closed. The pass ends here, before secrets are made
        // or a target is touched.
        if (!window.wait_until.IsZero()) {
          deferred = true;
          return deferDelivery(agent, window.wait_until, window.source, config, certificate,
                               state);
        }
        if (window.override_) {
          agent.eventForJob("deployment-window-override", certificate.id, "",
                            window.override_->eventText());
          window_override = window.override_->report();
        }
      }
      clearDeploymentDeferral(agent, certificate.id);
      const base::Time start = agent.clock->Now();
      base::Status attempt;
      std::string phase;
      if (!state.Facts) {
        attempt = base::Fail("issued artifact facts unavailable");
      } else {
        // Secrets come before deploy, which needs them. A failure here is handled like a failed
        // deployment, with a counted attempt and a retry time.
        attempt = agent::ensureDeploymentSecrets(agent, config, certificate);
      }
      if (attempt) std::tie(phase, attempt) = deploy(agent, ctx, config, certificate, state);
      record.phase = phase;
      record.error.clear();
      if (!attempt) {
        const base::Time now = agent.clock->Now();
        record.phase = "failed";
        // The message is redacted because this text is stored in the state and repeated in the
        // event below.
        record.error = "Deployment failed; issued artifact retained: " +
                       redact::Text(attempt.error().message());
        record.attempts += 1;
        record.next_attempt = schedule::Retry(certificate.id, record.attempts, now, {});
        FailureReport report;
        if (reports) {
          report = failureReport(agent, subject,
                                 deploymentLog(agent, phase, &attempt.error(), start, certificate),
                                 attempt.error());
        }
        std::string omission;
        // If the record cannot be written, that error replaces the deployment's and no event is
        // raised, so no event announces a retry time that was not stored.
        if (base::Status written = failureCommit(agent, certificate.id, previous, record,
                                                 std::move(report), omission);
            !written) {
          return written;
        }
        agent.eventForJob("deployment-failed", certificate.id, "",
                          record.error + "; next installation attempt " +
                              record.next_attempt.FormatSeconds());
        if (!omission.empty()) {
          return base::Fail(attempt.error().message() + "\n" + omission);
        }
        return attempt;
      }
      // Success ends the series of failures; a later failure counts from 1 again.
      record.attempts = 0;
      record.next_attempt = base::Time();
    }

    // The replaced certificate comes from the issuance state if it names one, else from the record
    // of an earlier generation. A record of the same generation is no source, since it describes
    // the certificate being delivered.
    std::string old_thumbprint = state.PreviousThumbprint;
    if (old_thumbprint.empty() && previous && previous->generation != state.Generation) {
      old_thumbprint = previous->thumbprint;
    }
    // A certificate must not be named as its own predecessor.
    if (old_thumbprint == current) old_thumbprint.clear();
    record.thumbprint = current;
    SuccessReports success;
    if (reporting) {
      if (previous) carryPendingReport(agent, *previous, certificate.id, success);
      // The record may be a copy of the previous one. Its pending report has been handed to
      // success above, so the copy is dropped here.
      record.pending_report.reset();
      if (reports) {
        successReports(agent, subject, record.phase, old_thumbprint,
                       deploymentLog(agent, record.phase, nullptr, base::Time(), certificate),
                       window_override, success);
      }
    }
    // Returning here skips the completion log, the predecessor record and the recheck, which all
    // presume a stored delivery.
    if (base::Status written = successCommit(agent, certificate.id, record, std::move(success),
                                             owner, reporting);
        !written) {
      return written;
    }

    // A pass that only reported an earlier installation changed no target, so it logs no
    // completion and rechecks no endpoint.
    if (install) {
      const std::vector<std::string> destinations =
          deliveryDestinations(agent, config, certificate);
      agent.Log.Info(completionText(record.phase, destinations),
                     {{"event", "deployment-completed"},
                      {"resource", certificate.id},
                      {"certificate", certificate.id},
                      {"phase", record.phase},
                      {"thumbprint", current},
                      {"not_after", state.Facts ? state.Facts->NotAfter.FormatSeconds() : ""},
                      {"destinations", base::log::Texts(destinations)}});
      agent.recordStorePredecessors(old_thumbprint, config, certificate, issued);
      postInstallRecheck(agent, ctx, config, certificate, state);
    }
    return base::Ok();
  }

  // Lives as long as this object, so successive detection requests share one cache.
  ServerDetectionCache servers_;
};

}  // namespace

std::unique_ptr<Deliveries> NewDelivery() { return std::make_unique<DeliveryPass>(); }

}  // namespace corvane::agent
