// The status document of the `status` command: the facts of the agent's own configuration,
// credential, approval and persistence. The blocks of the platform features (certificates,
// schedule, monitors, branding, private CA, assignments, configuration lock) join it as their
// features land.
#include <mutex>
#include <string>

#include "agent/agent.h"
#include "platform/platform_name.h"

namespace corvane::agent {

namespace json = base::json;

json::Value Agent::Status() {
  const std::lock_guard lock(mu);
  const CredentialState credential = credentialStateLocked(cfg.api_base);
  int64_t pending_reports = static_cast<int64_t>(state.outbox.size());
  for (const auto& [id, delivery] : state.deliveries) {
    if (delivery.pending_report) pending_reports++;
  }

  json::Object doc;
  doc.Set("version", json::Value::String(Version));
  doc.Set("os", json::Value::String(std::string(platform::kPlatformName)));
  doc.Set("architecture", json::Value::String(std::string(platform::kProcessorName)));
  doc.Set("registration_mode", json::Value::String("api-key-compatibility"));
  doc.Set("api_configured", json::Value::Bool(!cfg.api_base.empty()));
  doc.Set("credential_present", json::Value::Bool(credential.present));
  doc.Set("credential_unreadable", json::Value::Bool(credential.unreadable));
  doc.Set("credential_rejected", json::Value::Bool(state.credential_rejected.has_value()));
  doc.Set("approval_pending", json::Value::Bool(!state.approval_pending_since.IsZero()));
  doc.Set("enrollment_required", json::Value::Bool(!credential.present && !credential.unreadable));
  doc.Set("enrollment_pending", json::Value::Bool(state.pending_enrollment.has_value()));
  doc.Set("unregister_pending", json::Value::Bool(state.pending_credential_removal.has_value()));
  doc.Set("api_base", json::Value::String(cfg.api_base));
  doc.Set("revision", json::Value::Uint(cfg.revision));
  doc.Set("update", json::ToValue(state.update));
  doc.Set("pending_reports", json::Value::Int(pending_reports));
  doc.Set("restart_required", json::Value::Bool(statePersistenceUncertain));
  return json::Value::MakeObject(std::move(doc));
}

}  // namespace corvane::agent
