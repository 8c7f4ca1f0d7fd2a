// The reporting run of each certificate: which platform connection its work is reported to. A run
// is bound to the reporting owner of the connection under which the certificate was first worked
// on; work of another owner's run is refused, a discarded run (given up by unregister) is worked
// on without reports until a new artifact re-binds it, and history from before owners existed is
// quarantined behind the legacy latch.
//
// Threading: the operations run on the work pass. Each reads the key and the issuance state
// without `mu`, then takes it for the checks and the change, through the state write.
#include <mutex>
#include <string>

#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/core/connection.h"

namespace corvane::agent {
namespace {

// Derives an owner string from the stored key and the configuration, then weighs it against the
// certificate's entry in state.reporting_runs. The answer is a reportable binding, a binding
// without reports, or an error. prepareReportingRun works before the new artifact is known and
// stores a run with just an owner; finishReportingRun and reportingRunForDelivery share
// bindReportingRun, which also records the artifact's ids. Helpers ending in Locked expect the
// caller to hold mu, and a failed changeStateLocked ends the operation with its error.
constexpr std::string_view kForeignRunText =
    "certificate operation belongs to another reporting credential";

// The state is the artifact that `run` names.
bool sameArtifact(const ReportingRun& run, const IssuanceState& state) {
  // A run id settles the question alone: run-1/gen-1 matches a state of run-1/gen-2. A state
  // without an id matches too, so a discarded run is not re-bound by a state that cannot show it
  // is a different artifact.
  if (!run.run_id.empty()) return state.run_id.empty() || state.run_id == run.run_id;
  if (!run.generation.empty()) {
    return state.generation.empty() || state.generation == run.generation;
  }
  // A run that names no artifact matches just a state that names none, so the first id to appear
  // counts as new.
  return state.run_id.empty() && state.generation.empty();
}

ReportingRun ownedRun(std::string owner) {
  ReportingRun run;
  run.owner = std::move(owner);
  return run;
}

// A run stored with a blank owner is read as kLegacyUnowned. It therefore compares as foreign to
// an owner derived from a key, instead of being adopted by whichever key is active.
std::string effectiveOwner(const ReportingRun& run) {
  return run.owner.empty() ? std::string(kLegacyUnowned) : run.owner;
}

}  // namespace

base::Result<std::string> Agent::reportingOwner(const config::Config& config) {
  if (!config.api_base.empty()) {
    const std::string reference = cloudCredentialRef(config.api_base);
    // The version is taken before the read: a credential replaced in between is read anew the
    // next time, as its version differs from the one kept.
    const base::Result<platform::FileVersion> version = Secrets->Version(reference);
    // Dereferences version, so call it only after checking that the version was read. The memo
    // must match on credential version, base and organization, because a change in one of them can
    // mean another owner.
    const auto derived_from = [&](const ReportingSupport::OwnerMemo& memo) {
      return memo.credential == *version && memo.api_base == config.api_base &&
             memo.organization == config.policy_organization_id;
    };
    if (version) {
      // ownerMu covers the memo look-up here and the store below, but not the key read between
      // them. Two callers may both derive the owner; the later store replaces the earlier.
      std::lock_guard lock(reporting.ownerMu);
      if (reporting.owner && derived_from(*reporting.owner)) return reporting.owner->owner;
    }
    base::Result<base::SecretBuffer> key = Secrets->Get(reference);
    // A failed read and an empty key both fall through to the error at the end, as does an empty
    // api_base. None of them is memoized, so the next call tries again.
    if (key && !key->empty()) {
      std::string owner = agent::reportingOwner(*key, config);
      // Without a version the owner is still returned but not kept, since a later replacement of
      // the key could not be noticed.
      if (version) {
        std::lock_guard lock(reporting.ownerMu);
        reporting.owner = ReportingSupport::OwnerMemo{.api_base = config.api_base,
                                                      .organization = config.policy_organization_id,
                                                      .credential = *version,
                                                      .owner = owner};
      }
      return owner;
    }
  }
  return base::Fail("platform credential is unavailable; reporting ownership was not created");
}

base::Result<bool> Agent::historicalReportingArtifact(std::string_view certificate_id) {
  if (!neighbours.issuance) return false;
  base::Result<IssuanceState> loaded = neighbours.issuance->Load(certificate_id);
  // An unreadable state must be an error and not false: false would let prepareReportingRun give a
  // fresh run to a certificate that may have history.
  if (!loaded) {
    return base::Fail("certificate state is unreadable; refusing to assign a reporting owner");
  }
  // Blank ids together with phase "configured" mean no history. A run id, a generation or another
  // phase is enough to make it historical.
  return !(loaded->run_id.empty() && loaded->generation.empty() && loaded->phase == "configured");
}

// The latch covers the whole state, not one certificate: once set, other certificates without a
// run are also worked on without reports. If it is already set, no further write is made.
base::Status Agent::quarantineHistoricalRunLocked(bool historical) {
  if (!historical || state.legacy_unowned_reporting) return base::Ok();
  return changeStateLocked<&State::legacy_unowned_reporting>(
      [](State& live) { live.legacy_unowned_reporting = true; });
}

// The first match decides the message, so uncertain durability hides a pending removal, and a
// removal hides a pending enrollment. Status converts to true on success, which is why callers
// test !refused to detect a refusal.
base::Status Agent::reportingRunRefusalLocked() {
  if (persistence.stateUncertain) return base::Fail(std::string(kErrNotReadyText));
  if (state.pending_credential_removal) {
    return base::Fail("credential removal is pending; retry unregister before certificate work");
  }
  if (state.pending_enrollment) {
    return base::Fail(
        "credential enrollment is incomplete; finish enrollment or unregister before certificate "
        "work");
  }
  return base::Ok();
}

base::Result<Agent::ReportingBinding> Agent::prepareReportingRun(std::string_view certificate_id,
                                                                 const config::Config& config) {
  base::Result<bool> historical = historicalReportingArtifact(certificate_id);
  if (!historical) return base::Fail(historical.error());
  base::Result<std::string> owner = reportingOwner(config);
  if (!owner) return base::Fail(owner.error());

  std::lock_guard lock(mu);
  if (base::Status refused = reportingRunRefusalLocked(); !refused) {
    return base::Fail(refused.error());
  }
  const std::string id(certificate_id);
  auto found = state.reporting_runs.find(id);
  if (found == state.reporting_runs.end()) {
    // The latch is set before it is tested, so a historical certificate is turned away on its very
    // first call. The test below also catches a latch left by another certificate.
    if (base::Status s = quarantineHistoricalRunLocked(*historical); !s)
      return base::Fail(s.error());
    if (state.legacy_unowned_reporting) {
      return ReportingBinding{.owner = std::string(kLegacyUnowned), .reportable = false};
    }
    if (base::Status s = changeStateLocked<&State::reporting_runs>(
            [&](State& live) { live.reporting_runs[id] = ownedRun(*owner); });
        !s) {
      return base::Fail(s.error());
    }
    return ReportingBinding{.owner = *owner, .reportable = true};
  }
  // From here a run is stored, and it takes precedence over the legacy latch, which this branch
  // does not consult.
  const ReportingRun& run = found->second;
  // Checked before the owner, so a discarded run of another owner gives a binding without reports
  // where a live one gives an error.
  if (run.discarded) return ReportingBinding{.owner = *owner, .reportable = false};
  if (effectiveOwner(run) == *owner) return ReportingBinding{.owner = *owner, .reportable = true};
  return base::Fail(std::string(kForeignRunText) + "; unregister explicitly before replacing it");
}

// The delivery flag selects the refusal text, the owner named for a discarded run, and whether a
// new run without artifact ids is stored.
base::Result<Agent::ReportingBinding> Agent::bindReportingRun(std::string_view certificate_id,
                                                              const config::Config& config,
                                                              const IssuanceState& issued,
                                                              bool delivery,
                                                              std::string_view known_owner) {
  // A non-empty known_owner is used as given, without reading the key or comparing it with config.
  base::Result<std::string> owner =
      known_owner.empty() ? reportingOwner(config) : std::string(known_owner);
  if (!owner) return base::Fail(owner.error());
  std::lock_guard lock(mu);
  if (base::Status refused = reportingRunRefusalLocked(); !refused) {
    return base::Fail(refused.error());
  }
  const std::string id(certificate_id);
  auto found = state.reporting_runs.find(id);
  const bool stored = found != state.reporting_runs.end();
  if (!stored && state.legacy_unowned_reporting) {
    return ReportingBinding{.owner = std::string(kLegacyUnowned), .reportable = false};
  }
  // This is a copy, so filling in a blank owner below leaves the stored run untouched. A missing
  // run starts with the active owner and so passes the ownership check.
  ReportingRun run = stored ? found->second : ownedRun(*owner);
  if (run.owner.empty()) run.owner = std::string(kLegacyUnowned);
  // Must come before the ownership check, which skips discarded runs. Together they let a
  // discarded run of another owner move to the active one, but only for a different artifact.
  if (run.discarded && sameArtifact(run, issued)) {
    return ReportingBinding{.owner = delivery ? *owner : run.owner, .reportable = false};
  }
  if (!run.discarded && run.owner != *owner) {
    return base::Fail(delivery ? std::string("issued artifact belongs to another reporting "
                                             "credential")
                               : std::string(kForeignRunText));
  }
  // The ids come from the issued state even when blank, so a stored run-1 gives way to an empty id
  // if the state has none.
  const ReportingRun bound{.owner = *owner,
                           .run_id = issued.run_id,
                           .generation = issued.generation,
                           .discarded = false};
  // A new run is compared with one that has just an owner. An issued state without ids is then
  // unchanged: finishing writes nothing, while a delivery stores the run anyway.
  const bool unchanged = stored ? bound == found->second : bound == run;
  if (!unchanged || (!stored && delivery)) {
    if (base::Status s = changeStateLocked<&State::reporting_runs>(
            [&](State& live) { live.reporting_runs[id] = boundedReportingRun(bound); });
        !s) {
      return base::Fail(s.error());
    }
  }
  return ReportingBinding{.owner = *owner, .reportable = true};
}

base::Result<Agent::ReportingBinding> Agent::finishReportingRun(std::string_view certificate_id,
                                                                const config::Config& config,
                                                                const IssuanceState& issued) {
  return bindReportingRun(certificate_id, config, issued, false);
}

base::Result<Agent::ReportingBinding> Agent::reportingRunForDelivery(
    std::string_view certificate_id, const config::Config& config, const IssuanceState& issued,
    std::string_view known_owner) {
  return bindReportingRun(certificate_id, config, issued, true, known_owner);
}

}  // namespace corvane::agent
