// Recording and purging superseded Windows-store certificates.
#include "agent/renewal/store_purge.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "agent/core/agent.h"
#include "agent/jobs/texts.h"
#include "base/strings.h"
#include "config/accessors.h"
#include "config/identifiers.h"
#include "schedule/window.h"

namespace corvane::agent {
namespace {

// How far past the interval the next purge may fall.
constexpr base::Duration kPurgeSpread = std::chrono::minutes(5);
constexpr std::string_view kVariablePrefix = "${variables.";

// A workflow step's store_name input: a text, or a whole-value reference to a text variable.
std::string stepStoreName(const config::Workflow& workflow, const config::WorkflowStep& step) {
  const base::json::Value* input = step.with.Find("store_name");
  // An absent or non-text input gives an empty name, which windowsStoresForRenewal later drops.
  if (input == nullptr || !input->is_string()) return "";
  const std::string& text = input->text();
  // Only a text that is a reference from start to end is resolved; one with a reference in the
  // middle is returned as it stands.
  if (!text.starts_with(kVariablePrefix) || !text.ends_with("}")) return text;
  // For "${variables.store}" the length is 18 and the prefix 12, so 18 - 12 - 1 = 5 characters
  // remain: "store". The checks above guarantee at least 13 characters, so the subtraction cannot
  // wrap below zero.
  const std::string_view name = std::string_view(text).substr(
      kVariablePrefix.size(), text.size() - kVariablePrefix.size() - 1);
  const base::json::Value* variable = workflow.variables.Find(name);
  return variable != nullptr && variable->is_string() ? variable->text() : "";
}

// Whether the certificate's own workflow already deleted the predecessor in its last run.
bool workflowRemovedPredecessor(const State& state, const config::Certificate& certificate) {
  if (certificate.workflow_id.empty()) return false;
  auto it = state.workflow_runs.find(certificate.id);
  // A run left over from a workflow the certificate used earlier says nothing about the present
  // one, so the workflow IDs must match.
  if (it == state.workflow_runs.end() || it->second.workflow_id != certificate.workflow_id) {
    return false;
  }
  for (const workflow::StepResult& step : it->second.steps) {
    if (step.action != "windows_cert_store.cleanup") continue;
    const base::json::Value* removed = step.outputs.Find("removed");
    // One cleanup step that reports true is enough. A missing or non-boolean output counts as not
    // removed.
    if (removed != nullptr && removed->is_bool() && removed->bool_value()) return true;
  }
  return false;
}

// Keeps the newest kMaxStorePredecessors records, equal times in list order.
void boundPredecessors(std::vector<StorePredecessor>& records) {
  // Within the limit the list keeps its order; it is sorted by time only when something has to go.
  if (records.size() <= kMaxStorePredecessors) return;
  std::stable_sort(records.begin(), records.end(),
                   [](const StorePredecessor& a, const StorePredecessor& b) {
                     return a.superseded_at.Before(b.superseded_at);
                   });
  // After the sort the oldest records are in front, so the surplus is cut from there.
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(
                                                       records.size() - kMaxStorePredecessors));
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

}  // namespace

// Gathers names from the certificate's deployment plans first and its workflow second, then trims,
// filters, removes duplicates and sorts them. An empty result tells the caller that no Windows
// store is involved.
std::vector<std::string> windowsStoresForRenewal(const config::Config& config,
                                                 const config::Certificate& certificate) {
  std::vector<std::string> candidates;
  for (const std::string& id : config::PlanIDs(certificate)) {
    for (const config::Deployment& plan : config.deployments) {
      if (plan.id != id) continue;
      for (const config::Output& output : plan.outputs) {
        if (output.kind == "windows") candidates.push_back(output.store_name);
      }
    }
  }
  if (!certificate.workflow_id.empty()) {
    for (const config::Workflow& workflow : config.workflows) {
      if (workflow.id != certificate.workflow_id) continue;
      for (const config::WorkflowStep& step : workflow.steps) {
        // The two step types whose store_name counts as a place the certificate was put.
        if (step.action == "windows_cert_store.install" || step.action == "iis.bind_certificate") {
          candidates.push_back(stepStoreName(workflow, step));
        }
      }
    }
  }
  std::vector<std::string> stores;
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    const std::string_view name = base::TrimSpace(candidate);
    if (name.empty() || !config::ValidWindowsDeploymentStore(name)) continue;
    // Compared in lower case, but the first spelling found is the one kept: "My" from a plan
    // followed by "MY" from the workflow gives just "My".
    if (!seen.insert(base::ToLowerASCII(name)).second) continue;
    stores.emplace_back(name);
  }
  std::sort(stores.begin(), stores.end());
  return stores;
}

// Both limits must be met: enough newer generations and enough days. `newer` includes the
// certificate now in use, as purgeStorePredecessors counts it.
bool storePurgeEligible(const config::StorePurgeSettings& settings, int newer, base::Time now,
                        const StorePredecessor& record) {
  // With retain_generations at 2, the latest predecessor has only the current certificate above it
  // (newer = 1) and stays however old it is.
  if (newer < settings.retain_generations) return false;
  // With retain_days at 30, a certificate superseded on 1 March at 10:00 is due on 31 March at
  // 10:00, and that instant already counts as due.
  const base::Time due = record.superseded_at.Add(std::chrono::hours(24) * settings.retain_days);
  return !now.Before(due);
}

// Builds the new list as a copy and hands it over in one state change. Nothing is deleted from a
// store here; that is left to purgeStorePredecessors.
void Agent::recordStorePredecessors(std::string_view previous_thumbprint,
                                    const config::Config& config,
                                    const config::Certificate& certificate,
                                    const IssuanceState& issued) {
  // There is no predecessor without issued facts, on a first issuance, or when the thumbprint did
  // not change.
  if (!issued.facts || previous_thumbprint.empty() ||
      base::EqualFoldASCII(previous_thumbprint, issued.thumbprint)) {
    return;
  }
  // Depends on the arguments alone, so it is done before the lock is taken.
  const std::vector<std::string> stores = windowsStoresForRenewal(config, certificate);
  if (stores.empty()) return;

  // Held until the function returns, so no other change to the list can fall between this copy and
  // the save, which would overwrite it.
  std::unique_lock lock(mu);
  if (workflowRemovedPredecessor(state, certificate)) return;

  std::vector<StorePredecessor> next;
  next.reserve(state.store_predecessors.size() + stores.size());
  for (const StorePredecessor& record : state.store_predecessors) {
    // A certificate installed again is no longer anybody's predecessor.
    if (record.renewal_id == certificate.id &&
        base::EqualFoldASCII(record.thumbprint, issued.thumbprint)) {
      continue;
    }
    next.push_back(record);
  }
  const base::Time now = clock->Now();
  for (const std::string& store : stores) {
    bool known = false;
    for (StorePredecessor& record : next) {
      if (record.renewal_id == certificate.id && base::EqualFoldASCII(record.store, store) &&
          base::EqualFoldASCII(record.thumbprint, previous_thumbprint)) {
        // superseded_at is left alone, so seeing the same predecessor again does not start its
        // retention over.
        record.superseded_by = issued.thumbprint;
        known = true;
      }
    }
    // One record per store, because each copy is counted, checked and removed separately.
    if (!known) {
      next.push_back(StorePredecessor{
          .renewal_id = certificate.id,
          .store = store,
          .thumbprint = base::ToUpperASCII(previous_thumbprint),
          .superseded_by = issued.thumbprint,
          .superseded_at = now,
      });
    }
  }
  // Done after the additions, so that the new records count towards the limit and the oldest ones
  // make room.
  boundPredecessors(next);

  if (base::Status s = changeStateLocked<&State::store_predecessors>(
          [&](State& live) { live.store_predecessors = std::move(next); });
      !s) {
    Log.Warn(
        "superseded certificate record could not be persisted; the scheduled purge will not "
        "see it",
        {{"renewal", certificate.id}, {"error", s.error()}});
    // The renewal itself is not failed over this; the old certificate simply stays in its store.
    return;
  }
  Log.Info("Superseded Windows store certificate recorded for the scheduled purge",
           {{"event", "store-predecessor-recorded"},
            {"resource", certificate.id},
            {"stores", joined(stores)},
            {"thumbprint", displayThumbprint(previous_thumbprint)}});
}

// Works on a copy of the records: each is dropped, left waiting, or checked against its store.
// Finished ones collect in `cleared` and leave the saved state in one step at the end. Records
// that failed, wait or are still in use stay for the next purge.
storePurgeSummary Agent::purgeStorePredecessors(const base::Context& ctx,
                                                const config::Config& config) {
  storePurgeSummary summary;
  std::vector<StorePredecessor> records;
  {
    // The lock covers just the copy, so that loading states and working on the stores does not
    // hold up the rest of the agent.
    std::lock_guard lock(mu);
    records = state.store_predecessors;
  }
  if (records.empty()) return summary;

  const config::StorePurgeSettings settings = config::StorePurgeSettingsEffective(config);
  // The keys and pointers refer into `config`, which must not change while the map is in use.
  std::map<std::string_view, const config::Certificate*> configured;
  for (const config::Certificate& certificate : config.certificates) {
    configured.emplace(certificate.id, &certificate);
  }
  // The current thumbprint per certificate, loaded once; empty when unknown.
  std::map<std::string, std::string> current;
  std::vector<StorePredecessor> cleared;

  for (const StorePredecessor& record : records) {
    // Stops between records; what was cleared up to here is still saved below, and the rest is not
    // counted.
    if (ctx.Done()) break;
    // For a certificate that left the configuration only the record goes. Nothing is removed from
    // the store.
    if (!configured.contains(record.renewal_id)) {
      cleared.push_back(record);
      ++summary.Dropped;
      continue;
    }
    // Starts at 1 for the certificate in use. With records A, B and C of one renewal and store, in
    // order of age, A gets 3, B 2 and C 1. Records with equal times do not count for each other,
    // and removals in this run do not change the numbers.
    int newer = 1;
    for (const StorePredecessor& other : records) {
      if (&other != &record && other.renewal_id == record.renewal_id &&
          base::EqualFoldASCII(other.store, record.store) &&
          other.superseded_at.After(record.superseded_at)) {
        ++newer;
      }
    }
    if (!storePurgeEligible(settings, newer, clock->Now(), record)) {
      ++summary.Waiting;
      continue;
    }
    // A failed load leaves the empty text in the map, so it is not tried again for this renewal's
    // other records in the same run.
    auto [it, fresh] = current.try_emplace(record.renewal_id);
    if (fresh) {
      base::Result<IssuanceState> issued = neighbours.issuance->Load(record.renewal_id);
      if (issued && issued->facts) it->second = issued->thumbprint;
    }
    const std::string& thumbprint = it->second;
    const std::string shown = displayThumbprint(record.thumbprint);
    // Without the current thumbprint it cannot be ruled out that the record names the certificate
    // in use, so nothing is deleted.
    if (thumbprint.empty()) {
      ++summary.Failed;
      event("store-purge-failed", record.renewal_id,
            "Superseded certificate " + shown + " in store " + record.store +
                " was kept: the renewal's current certificate is unknown");
      continue;
    }
    // The recorded certificate is the current one again. This has to come before the cleanup,
    // which would otherwise be asked to remove the certificate in use.
    if (base::EqualFoldASCII(record.thumbprint, thumbprint)) {
      cleared.push_back(record);
      ++summary.Dropped;
      continue;
    }
    base::Status s = cleanupWindowsStore(ctx, record.store, thumbprint, record.thumbprint);
    if (s) {
      cleared.push_back(record);
      ++summary.Removed;
      event("store-purge-removed", record.renewal_id,
            "Superseded certificate " + shown + " removed from Windows store " + record.store +
                " (replaced by " + displayThumbprint(thumbprint) + ")");
    } else if (s.error().Is(errCertificateInUse)) {
      // Still in use: the record stays, so the next purge tries again.
      ++summary.Retained;
      event("store-purge-retained", record.renewal_id,
            "Superseded certificate " + shown + " kept in Windows store " + record.store + ": " +
                s.error().message());
    } else {
      ++summary.Failed;
      event("store-purge-failed", record.renewal_id,
            "Superseded certificate " + shown + " in store " + record.store +
                " could not be evaluated: " + s.error().message());
    }
  }

  if (!cleared.empty()) {
    std::lock_guard lock(mu);
    std::vector<StorePredecessor> kept;
    kept.reserve(state.store_predecessors.size());
    // Filters the live list and not the copy made at the start, because a renewal may have added
    // records while the lock was free.
    for (const StorePredecessor& record : state.store_predecessors) {
      if (std::find(cleared.begin(), cleared.end(), record) == cleared.end()) {
        kept.push_back(record);
      }
    }
    if (base::Status s = changeStateLocked<&State::store_predecessors>(
            [&](State& live) { live.store_predecessors = std::move(kept); });
        !s) {
      Log.Error("store purge record persistence failed; cleared records will be re-evaluated",
                {{"error", s.error()}});
    }
  }
  // Sent after a cancelled run as well, with the numbers so far, but not when there were no
  // records to begin with.
  event("store-purge", "",
        fmt::format("Scheduled Windows store purge finished: {} removed, {} retained (still "
                    "referenced or uninspectable), {} failed, {} waiting for retention, {} "
                    "records cleared",
                    summary.Removed, summary.Retained, summary.Failed, summary.Waiting,
                    summary.Dropped));
  return summary;
}

// `next` is the planned time. A run that starts also plans the one after it, whatever the purge
// achieved.
void Agent::runStorePurgeIfDue(const base::Context& ctx, base::Time next,
                               const config::Config& config) {
  if (!config::StorePurgeEnabled(config) || clock->Now().Before(next)) return;
  (void)purgeStorePredecessors(ctx, config);

  // Read again after the purge, so the interval counts from its end and a long run does not
  // shorten the pause.
  const base::Time now = clock->Now();
  const base::Duration interval =
      std::chrono::hours(config::StorePurgeSettingsEffective(config).interval_hours);
  // With an interval of 24 hours the next run falls between 24:00 and 24:05 hours from now, at a
  // point chosen using the host name.
  base::Result<base::Time> at =
      schedule::Window(hostName, now.Add(interval), now.Add(interval + kPurgeSpread));
  // If no time can be chosen, the plain interval is used, so a next run is still planned.
  const base::Time next_run = at ? *at : now.Add(interval);
  // Taken only now, because purgeStorePredecessors locks mu itself.
  std::lock_guard lock(mu);
  if (base::Status s =
          setScheduleLocked<&State::next_store_purge, &State::last_store_purge>(next_run, now);
      !s) {
    Log.Error("store purge schedule persistence failed", {{"error", s.error()}});
  }
}

}  // namespace corvane::agent
