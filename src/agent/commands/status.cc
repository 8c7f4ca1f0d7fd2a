// The status document of the `status` command: the whole state of the service in one answer.
// The Agent's part (Status) gathers under `mu`; the value-building parts are the pure functions
// of status.h.
#include "agent/commands/status.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "acmeengine/decoded_files.h"
#include "agent/connection/branding.h"
#include "agent/core/agent.h"
#include "agent/renewal/renewal_info.h"
#include "agent/renewal/renewal_plan.h"
#include "agent/scans/crl_monitors.h"
#include "base/json/json.h"
#include "config/challenge.h"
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

State statusStateCopy(std::string_view marshalled, Workflows& workflows,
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
  return copy;
}

namespace {

// One certificate's row: the state's public form, the HTTP-01 refusal in its "error" (in the
// state's own place when it has one, else after its members), then the renewal columns.
void writeCertificateRow(Agent& agent, const config::Certificate& certificate,
                         const acmeengine::State& loaded, json::Writer& w) {
  const bool refused = config::ChallengeUnsupported(certificate);
  // An empty error is left out of the state's members, so the refusal then goes after them.
  const bool refusal_after = refused && loaded.Error.empty();
  w.BeginObject();
  loaded.WritePublicMembers(w, [refused](std::string_view key, json::Writer& out) {
    if (!refused || key != "error") return false;
    out.String(config::kErrChallengeUnsupported.message());
    return true;
  });
  if (refusal_after) {
    w.Key("error");
    w.String(config::kErrChallengeUnsupported.message());
  }
  agent.writeRenewalColumns(certificate, loaded, w);
  w.EndObject();
}

// The state copy with "outbox" null in its place.
void writeStateCopy(const State& copy, json::Writer& w) {
  w.BeginObject();
  json::Codec<State>::WriteMembers(copy, w, [](std::string_view key, json::Writer& out) {
    if (key != "outbox") return false;
    out.Null();
    return true;
  });
  w.EndObject();
}

void writeBool(json::Writer& w, std::string_view key, bool value) {
  w.Key(key);
  w.Bool(value);
}

void writeString(json::Writer& w, std::string_view key, std::string_view value) {
  w.Key(key);
  w.String(value);
}

void writeValue(json::Writer& w, std::string_view key, const json::Value& value) {
  w.Key(key);
  w.WriteValue(value);
}

// What the last answer took, so that the next one is written into one allocation of about its
// size rather than grown by doubling (a hint only; answers of any size are written whole).
std::atomic<size_t> last_status_bytes{0};

}  // namespace

std::string Agent::StatusText() {
  const config::Config config = Config();
  const configlock::State lock_state = configLockState(kStatusConfigLockAge);
  neighbours.provisioning->refreshPrivateCATrust(*this);
  const base::Time now = clock->Now();
  const config::TimeZone* zone = renewalZoneInUse();

  // Only the marshalling of the state and the small parts happen under the lock; the certificate
  // rows, decoding and trimming the copy and writing the text happen after it, so that concurrent
  // status calls do not wait for each other.
  std::unique_lock guard(mu);
  const std::string marshalled = MarshalJSON(state);
  const std::map<std::string, DeploymentDeferral> deferrals = deploymentDeferrals;
  const CredentialState credential = credentialStateLocked(config.api_base);
  int64_t pending_reports = static_cast<int64_t>(state.outbox.size());
  for (const auto& [id, delivery] : state.deliveries) {
    if (delivery.pending_report) pending_reports++;
  }
  const json::Value schedule = scheduleStatusLocked(config);
  const std::vector<CrlMonitorStatus> crl_monitors = crlMonitorStatusLocked(now, config);
  const json::Value branding_status =
      brandingStatus(branding, config.tenant_branding_override, credential.present);
  const json::Value private_ca = neighbours.provisioning->privateCAStatusLocked(*this);
  const json::Value platform_accounts =
      neighbours.provisioning->platformAccountsStatusLocked(*this);
  const json::Value assignments = neighbours.assignments->assignmentsStatusLocked(*this, false);
  const bool credential_rejected = state.credential_rejected.has_value();
  const bool approval_pending = !state.approval_pending_since.IsZero();
  const bool enrollment_pending = state.pending_enrollment.has_value();
  const bool unregister_pending = state.pending_credential_removal.has_value();
  const bool restart_required = persistence.stateUncertain;
  const bool auto_install_build = neighbours.updates->autoInstallBuild();
  const json::Value remote_credentials = neighbours.provisioning->remoteCredentialsStatus(*this);
  guard.unlock();

  json::Writer w;
  std::string buffer;
  buffer.reserve(last_status_bytes.load(std::memory_order_relaxed) * 9 / 8 + 4096);
  w.Reuse(std::move(buffer));
  w.BeginObject();
  writeValue(w, "schedule", schedule);
  // A list even when empty, never null.
  w.Key("crl_monitors");
  w.BeginArray();
  for (const CrlMonitorStatus& row : crl_monitors) json::Encode(row, w);
  w.EndArray();
  writeValue(w, "branding", branding_status);
  writeValue(w, "private_ca", private_ca);
  writeValue(w, "platform_acme_accounts", platform_accounts);
  writeValue(w, "dashboard_assignments", assignments);
  writeString(w, "version", Version);
  writeString(w, "os", platform::kPlatformName);
  writeString(w, "architecture", platform::kProcessorName);
  writeString(w, "registration_mode", "api-key-compatibility");
  writeBool(w, "api_configured", !config.api_base.empty());
  writeBool(w, "credential_present", credential.present);
  writeBool(w, "credential_unreadable", credential.unreadable);
  writeBool(w, "credential_rejected", credential_rejected);
  writeBool(w, "approval_pending", approval_pending);
  writeBool(w, "enrollment_required", !credential.present && !credential.unreadable);
  writeBool(w, "enrollment_pending", enrollment_pending);
  writeBool(w, "unregister_pending", unregister_pending);
  writeString(w, "api_base", config.api_base);
  w.Key("revision");
  w.Uint(config.revision);

  w.Key("certificates");
  w.BeginArray();
  std::map<std::string, std::string> issued;
  // One look for changes to the engine's files serves every certificate of this answer.
  const acmeengine::LookupPass pass;
  for (const config::Certificate& certificate : config.certificates) {
    base::Result<std::shared_ptr<const acmeengine::State>> loaded =
        neighbours.issuance->LoadShared(certificate.id);
    if (!loaded) {
      w.BeginObject();
      writeString(w, "id", certificate.id);
      writeString(w, "phase", kStateErrorPhase);
      writeString(w, "error", kStateUnreadableText);
      w.EndObject();
      continue;
    }
    const acmeengine::State& state = **loaded;
    writeCertificateRow(*this, certificate, state, w);
    if (state.Phase == acmeengine::kPhaseIssued) issued[certificate.id] = state.Generation;
  }
  w.EndArray();

  const State copy = statusStateCopy(marshalled, *neighbours.workflows, issued, deferrals);
  w.Key("state");
  writeStateCopy(copy, w);
  w.Key("update");
  json::Encode(copy.update, w);
  writeValue(w, "renewal_window", renewalWindowStatus(now, config.renewal_windows, zone));
  w.Key("pending_reports");
  w.Int(pending_reports);
  writeBool(w, "restart_required", restart_required);
  writeValue(w, "config_lock", configLockStatus(lock_state));
  w.Key("update_auto_install");
  w.BeginObject();
  writeBool(w, "available", auto_install_build);
  writeString(w, "detail", auto_install_build ? "" : kAutoInstallUnavailable);
  w.EndObject();
  writeValue(w, "remote_credentials", remote_credentials);
  w.EndObject();
  std::string text = w.Take();
  last_status_bytes.store(text.size(), std::memory_order_relaxed);
  return text;
}

json::Value Agent::Status() {
  // The answer's own text read back: the value callers in this program see is the one sent.
  base::Result<json::Value> doc = json::Parse(StatusText());
  return doc ? std::move(*doc) : json::Value::Null();
}

}  // namespace corvane::agent
