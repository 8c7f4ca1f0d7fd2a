#include "safeio/buckets.h"

#include "safeio/patterns.h"

namespace corvane::safeio {

std::string_view stateBucket(std::string_view name) {
  // The first rule that applies wins; the order matters where patterns overlap (a journal file
  // also matches the runtime-state pattern).
  if (!ValidName(name)) return {};
  if (FullMatch(secretFilePattern(), name)) return "secrets";
  if (name == "update-install.log" || name == "update-install-previous.log" ||
      FullMatch(logFile(), name)) {
    return "logs";
  }
  if (name == "agent.0.jsonl" || name == "agent.1.jsonl" || name == "agent.2.jsonl" ||
      name == "agent.3.jsonl") {
    return "logs";
  }
  if (FullMatch(installerFilePattern(), name)) return "updates";
  if (FullMatch(configBackupPattern(), name)) return "backups";
  if (name == "agent-state.json" || name == "update-accepted-version.json" ||
      name == "update-requests.json" || name == "ignored-policy-a.bin" ||
      name == "ignored-policy-b.bin" || name == "assignments.json" ||
      name == "assignments-dismissed.json" || name == "deployment-deferrals.json") {
    return "state";
  }
  if (name == "dns-pending.json") return "acme";
  if (FullMatch(runtimeStatePattern(), name) &&
      (name.starts_with("account-") || name.starts_with("order-") || name.starts_with("ari-") ||
       name.starts_with("cert-"))) {
    return "acme";
  }
  return {};
}

}  // namespace corvane::safeio
