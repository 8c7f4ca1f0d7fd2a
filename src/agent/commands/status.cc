// The status document of the `status` command: the whole state of the service in one answer.
// The Agent's part (Status) gathers under `mu`; the value-building parts are the pure functions
// of status.h.
#include "agent/commands/status.h"

#include <fmt/format.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/connection/branding.h"
#include "agent/core/agent.h"
#include "agent/renewal/renewal_info.h"
#include "agent/renewal/renewal_plan.h"
#include "agent/scans/crl_monitors.h"
#include "base/json/json.h"
#include "platform/platform_name.h"
#include "schedule/renewal_window.h"

namespace corvane::agent {

namespace json = base::json;

json::Value configLockStatus(const configlock::State& lock) {
  json::Object out;
  out.Set("locked", json::Value::Bool(lock.locked));
  out.Set("since",
          lock.since.IsZero() ? json::Value::Null() : json::Value::String(lock.since.Format()));
  out.Set("by", json::Value::String(lock.by));
  out.Set("reason", json::Value::String(lock.reason));
  out.Set("error", json::Value::String(lock.error));
  return json::Value::MakeObject(std::move(out));
}

std::string zoneText(base::Time now, const config::TimeZone* zone) {
  if (zone == nullptr) return "UTC +00:00";
  const int64_t offset = zone->LocalSeconds(now) - now.UnixSeconds();
  const int64_t minutes = std::llabs(offset) / 60;
  return fmt::format("{} {}{:02}:{:02}", zone->Abbreviation(now), offset < 0 ? '-' : '+',
                     minutes / 60, minutes % 60);
}

json::Value renewalWindowStatus(base::Time now, std::span<const config::RenewalWindow> windows,
                                const config::TimeZone* zone) {
  json::Object out;
  out.Set("configured", json::Value::Bool(!windows.empty()));
  out.Set("active", json::Value::Bool(schedule::InRenewalWindow(now, windows, zone)));
  out.Set("timezone", json::Value::String(zoneText(now, zone)));
  if (const base::Time next = schedule::NextRenewalWindow(now, windows, zone); !next.IsZero()) {
    out.Set("next", json::Value::String(next.Format()));
  }
  return json::Value::MakeObject(std::move(out));
}

json::Value statusStateCopy(std::string_view marshalled, Workflows& workflows,
                            const std::map<std::string, std::string>& issued,
                            const std::map<std::string, DeploymentDeferral>& deferrals) {
  // A copy through the document form shares nothing with the live state; a copy that does not
  // decode shows as an empty state rather than failing the answer.
  State copy = DecodeState(marshalled).value_or(State{});

  for (auto& [id, run] : copy.workflow_runs) workflows.RedactProcessOutputs(run);
  copy.outbox.clear();
  for (auto& [id, delivery] : copy.deliveries) {
    delivery.owner.clear();
    delivery.reported_to.clear();
    delivery.pending_report.reset();
  }
  for (const auto& [id, deferral] : deferrals) {
    const auto generation = issued.find(id);
    if (generation == issued.end() || generation->second != deferral.generation) continue;
    const auto current = copy.deliveries.find(id);
    if (current != copy.deliveries.end() && current->second.generation == deferral.generation &&
        current->second.target_hash == deferral.target_hash) {
      continue;
    }
    Delivery shown;
    shown.generation = deferral.generation;
    shown.target_hash = deferral.target_hash;
    shown.phase = "deferred";
    if (current != copy.deliveries.end()) shown.thumbprint = current->second.thumbprint;
    shown.deferred_until = deferral.deferred_until;
    shown.window_source = deferral.window_source;
    copy.deliveries[id] = std::move(shown);
  }
  copy.reporting_runs.clear();
  copy.pending_enrollment.reset();
  copy.pending_credential_removal.reset();
  for (Job& job : copy.jobs) job.discoveries.clear();
  copy.ignored_policy = IgnoredPolicy{};

  json::Value out = json::ToValue(copy);
  if (out.is_object()) out.object().Set("outbox", json::Value::Null());
  return out;
}

json::Value Agent::Status() {
  const config::Config config = Config();
  const configlock::State lock_state = configLockState(kStatusConfigLockAge);
  neighbours.provisioning->refreshPrivateCATrust(*this);

  std::vector<json::Value> certificates;
  certificates.reserve(config.certificates.size());
  std::map<std::string, std::string> issued;
  for (const config::Certificate& certificate : config.certificates) {
    base::Result<acmeengine::State> loaded = neighbours.issuance->LoadFull(certificate.id);
    if (!loaded) {
      json::Object row;
      row.Set("id", json::Value::String(certificate.id));
      row.Set("phase", json::Value::String(std::string(kStateErrorPhase)));
      row.Set("error", json::Value::String(std::string(kStateUnreadableText)));
      certificates.push_back(json::Value::MakeObject(std::move(row)));
      continue;
    }
    json::Value row = json::ToValue(loaded->Public());
    certificateStatusFor(certificate, *loaded, row);
    certificates.push_back(std::move(row));
    if (loaded->Phase == acmeengine::kPhaseIssued) issued[certificate.id] = loaded->Generation;
  }
  const base::Time now = clock->Now();
  const config::TimeZone* zone = renewalZoneInUse();

  // Only the marshalling of the state happens under the lock; decoding and trimming the copy
  // happen after it, so that concurrent status calls do not wait for each other's copies.
  std::unique_lock guard(mu);
  const std::string marshalled = MarshalJSON(state);
  const std::map<std::string, DeploymentDeferral> deferrals = deploymentDeferrals;
  const CredentialState credential = credentialStateLocked(config.api_base);
  int64_t pending_reports = static_cast<int64_t>(state.outbox.size());
  for (const auto& [id, delivery] : state.deliveries) {
    if (delivery.pending_report) pending_reports++;
  }
  json::Value update = json::ToValue(state.update);

  const bool auto_install_build = neighbours.updates->autoInstallBuild();
  json::Object auto_install;
  auto_install.Set("available", json::Value::Bool(auto_install_build));
  auto_install.Set("detail", json::Value::String(
                                 auto_install_build ? "" : std::string(kAutoInstallUnavailable)));

  json::Object doc;
  doc.Set("schedule", scheduleStatusLocked(config));
  // A list even when empty, never null.
  std::vector<json::Value> crl_monitors;
  for (const CrlMonitorStatus& row : crlMonitorStatusLocked(now, config)) {
    crl_monitors.push_back(json::ToValue(row));
  }
  doc.Set("crl_monitors", json::Value::Array(std::move(crl_monitors)));
  doc.Set("branding",
          brandingStatus(branding, config.tenant_branding_override, credential.present));
  doc.Set("private_ca", neighbours.provisioning->privateCAStatusLocked(*this));
  doc.Set("platform_acme_accounts", neighbours.provisioning->platformAccountsStatusLocked(*this));
  doc.Set("dashboard_assignments", neighbours.assignments->assignmentsStatusLocked(*this, false));
  doc.Set("version", json::Value::String(Version));
  doc.Set("os", json::Value::String(std::string(platform::kPlatformName)));
  doc.Set("architecture", json::Value::String(std::string(platform::kProcessorName)));
  doc.Set("registration_mode", json::Value::String("api-key-compatibility"));
  doc.Set("api_configured", json::Value::Bool(!config.api_base.empty()));
  doc.Set("credential_present", json::Value::Bool(credential.present));
  doc.Set("credential_unreadable", json::Value::Bool(credential.unreadable));
  doc.Set("credential_rejected", json::Value::Bool(state.credential_rejected.has_value()));
  doc.Set("approval_pending", json::Value::Bool(!state.approval_pending_since.IsZero()));
  doc.Set("enrollment_required", json::Value::Bool(!credential.present && !credential.unreadable));
  doc.Set("enrollment_pending", json::Value::Bool(state.pending_enrollment.has_value()));
  doc.Set("unregister_pending", json::Value::Bool(state.pending_credential_removal.has_value()));
  doc.Set("api_base", json::Value::String(config.api_base));
  doc.Set("revision", json::Value::Uint(config.revision));
  // Filled once the lock is released; set here to keep the document's order.
  doc.Set("certificates", json::Value::Null());
  doc.Set("state", json::Value::Null());
  doc.Set("update", json::Value::Null());
  doc.Set("renewal_window", renewalWindowStatus(now, config.renewal_windows, zone));
  doc.Set("pending_reports", json::Value::Int(pending_reports));
  doc.Set("restart_required", json::Value::Bool(persistence.stateUncertain));
  doc.Set("config_lock", configLockStatus(lock_state));
  doc.Set("update_auto_install", json::Value::MakeObject(std::move(auto_install)));
  doc.Set("remote_credentials", neighbours.provisioning->remoteCredentialsStatus(*this));
  guard.unlock();

  json::Value state_copy = statusStateCopy(marshalled, *neighbours.workflows, issued, deferrals);
  if (const json::Value* copied = state_copy.Find("update")) update = *copied;
  doc.Set("certificates", json::Value::Array(std::move(certificates)));
  doc.Set("state", std::move(state_copy));
  doc.Set("update", std::move(update));
  return json::Value::MakeObject(std::move(doc));
}

}  // namespace corvane::agent
