/*
 * Turns the result of a workflow run into text lines for a report: a header for the run, then one
 * entry per step until a size budget is used up. A step's outputs pass two filters on the way: a
 * list of keys allowed for its action, then a check of each value that redacts text and replaces
 * most objects by a marker. Times and durations have fixed fallbacks, so a step that lacks them
 * still gets a complete entry.
 */
#include "agent/delivery/report_lines.h"

#include <fmt/format.h>

#include <map>

#include "base/json/writer.h"
#include "base/strings.h"
#include "redact/text.h"

namespace corvane::agent {

namespace {

constexpr size_t kListItems = 100;
constexpr std::string_view kOmitted = "[omitted]";
constexpr std::string_view kOmissionLine = "Additional workflow details omitted (report size limit).";

bool Hex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!base::IsHexDigit(c)) return false;
  }
  return true;
}

// The entry can span two lines of text, since outputs follow after a line break within the same
// string. Name, error and rollback appear only when set, and each is redacted separately from the
// leading part.
std::string StepLine(const workflow::StepResult& step) {
  std::string line = redact::Text(fmt::format(
      "Workflow step {} ({} v{}): {}; attempts={}; started_at={}; completed_at={}; duration_ms={}",
      step.id, step.action, step.action_version, step.status, step.attempts,
      reportTime(step.started_at), reportTime(step.completed_at),
      reportDuration(step.started_at, step.completed_at)));
  if (!step.name.empty()) line += "; name=" + redact::Text(step.name);
  if (!step.error.empty()) line += "; error=" + redact::Text(step.error);
  if (!step.rollback.empty()) line += "; rollback=" + redact::Text(step.rollback);

  const workflow::Map outputs = workflow::FromJSON(step.outputs);
  workflow::Map shown;
  // Walks the allowed keys, not the outputs, so an output that is not listed for the action never
  // reaches the report. A listed key the step did not set is skipped.
  for (const std::string& key : workflowPublicFields(step.action)) {
    auto it = outputs.find(key);
    if (it != outputs.end()) shown.emplace(key, publicReportValue(key, it->second));
  }
  if (!shown.empty()) {
    line += "\n  Outputs: " +
            base::json::Write(base::json::Value::MakeObject(workflow::ToJSON(shown)),
                              {.sort_keys = true});
  }
  return line;
}

}  // namespace

std::string reportTime(base::Time t) { return t.IsZero() ? "unknown" : t.Format(); }

// Gives 0 when either time is unset or the end lies before the start, so the result is never
// negative. A 0 can therefore also mean that the duration is unknown.
int64_t reportDuration(base::Time start, base::Time end) {
  if (start.IsZero() || end.IsZero() || end.Before(start)) return 0;
  return end.Sub(start).Milliseconds();
}

// The returned reference points to a static object and stays valid after the call. An action
// missing from the table gets an empty list, so its entry shows no outputs; a new action needs a
// row here before any output appears.
const std::vector<std::string>& workflowPublicFields(std::string_view action) {
  using Keys = std::vector<std::string>;
  static const Keys kService = {"status"};
  static const Keys kExport = {"path", "phase", "files", "ready"};
  static const Keys kStore = {"thumbprint", "phase", "store", "ready"};
  static const Keys kInspect = {"host",    "port",           "location",   "observedAt",
                                "trusted", "subject",        "issuer",     "sans",
                                "thumbprint", "sha256",      "publicKeySHA256", "serial",
                                "notBefore", "notAfter",     "daysRemaining", "source"};
  static const Keys kPaths = {"path", "exists"};
  static const Keys kCopy = {"source", "destination"};
  // The transparent comparison lets find take the string_view without building a string first.
  static const std::map<std::string, Keys, std::less<>> fields{
      {"hook.run", {"script", "exitCode", "ready"}},
      {"file.copy", kCopy},
      {"file.move", kCopy},
      {"file.backup", {"backupPath", "source", "mode"}},
      {"file.delete", {"deleted"}},
      {"file.exists", kPaths},
      {"directory.create", kPaths},
      {"directory.exists", kPaths},
      {"tcp.check", {"reachable"}},
      {"http.check", {"status", "matched"}},
      {"service.status", kService},
      {"service.restart", kService},
      {"service.reload", kService},
      {"service.start", kService},
      {"service.stop", kService},
      {"workflow.wait", {"seconds"}},
      {"process.execute", {"exitCode", "ready"}},
      {"certificate.export", kExport},
      {"keystore.jks.write", kExport},
      {"certificate.compare", {"matches"}},
      {"iis.bind_certificate", {"thumbprint", "phase", "store", "site_id", "host", "port", "ready"}},
      {"windows_service.bind",
       {"service", "thumbprint", "previous_thumbprint", "changed", "restarted", "ready"}},
      {"windows_cert_store.install", kStore},
      {"windows_cert_store.verify", kStore},
      {"windows_cert_store.cleanup", {"completed", "retained", "removed", "reason"}},
      {"acme.obtain_certificate",
       {"subject", "issuer", "domains", "thumbprint", "serial", "notBefore", "notAfter",
        "renewalId", "generation"}},
      {"certificate.inspect_endpoint", kInspect},
      {"certificate.inspect_file", kInspect},
      {"remote.deploy",
       {"remote_target", "tls_verify", "verified", "fingerprint_sha256", "bound", "exitCode",
        "ready"}},
  };
  static const Keys kNone;
  auto it = fields.find(action);
  return it == fields.end() ? kNone : it->second;
}

// The key matters only for a few digests and for "remote_target"; otherwise the kind of value
// decides. Numbers, booleans, times and null pass unchanged.
workflow::Value publicReportValue(std::string_view key, const workflow::Value& value) {
  switch (value.kind()) {
    case workflow::ValueKind::kNull:
    case workflow::ValueKind::kBool:
    case workflow::ValueKind::kInteger:
    case workflow::ValueKind::kNumber:
    case workflow::ValueKind::kTime:
      return value;
    case workflow::ValueKind::kText: {
      const std::string& text = value.text();
      // Digests skip redaction only if both key and shape fit: a "thumbprint" of exactly 40 hex
      // digits passes as it is, one of 39 is redacted like other text.
      if (key == "thumbprint" && Hex(text, 40)) return value;
      if ((key == "sha256" || key == "publicKeySHA256" || key == "fingerprint_sha256") &&
          Hex(text, 64)) {
        return value;
      }
      return workflow::Value::Text(redact::Text(text));
    }
    case workflow::ValueKind::kTexts: {
      std::vector<std::string> items;
      // Items beyond the first 100 are dropped without a marker.
      for (size_t i = 0; i < value.texts().size() && i < kListItems; ++i) {
        items.push_back(redact::Text(value.texts()[i]));
      }
      return workflow::Value::Texts(std::move(items));
    }
    case workflow::ValueKind::kList: {
      std::vector<workflow::Value> items;
      for (size_t i = 0; i < value.items().size() && i < kListItems; ++i) {
        // The empty key switches the exceptions off inside a list: a digest there is redacted as
        // plain text and an object becomes "[omitted]". A nested list gets its own limit of 100.
        items.push_back(publicReportValue("", value.items()[i]));
      }
      return workflow::Value::List(std::move(items));
    }
    case workflow::ValueKind::kObject: {
      // Leaves the switch, so any other object ends at the marker below.
      if (key != "remote_target") break;
      workflow::Map kept;
      // Copies just these members, and only if they are text. Anything else in the object is left
      // out, so the result may be empty.
      for (std::string_view member : {"driver", "host", "object"}) {
        const workflow::Value* v = value.Find(member);
        if (v != nullptr && v->is_text()) {
          kept.emplace(std::string(member), workflow::Value::Text(redact::Text(v->text())));
        }
      }
      return workflow::Value::Object(std::move(kept));
    }
  }
  return workflow::Value::Text(std::string(kOmitted));
}

std::vector<std::string> workflowReportLines(const workflow::Result& run) {
  std::vector<std::string> lines;
  lines.push_back(redact::Text(fmt::format(
      "Workflow {} v{}: {}; dry_run={}; started_at={}; ended_at={}; duration_ms={}",
      run.workflow_id, run.version, run.status, run.dry_run, reportTime(run.started_at),
      reportTime(run.ended_at), reportDuration(run.started_at, run.ended_at))));
  // The header is kept whatever its size, but it counts towards the budget.
  size_t size = lines.front().size();
  for (const workflow::StepResult& step : run.steps) {
    std::string line = StepLine(step);
    // Adds one byte per entry for a separator: a header of 120 and steps of 300 and 200 make 120 +
    // 301 + 201 = 622. A total equal to the budget still fits.
    size += line.size() + 1;
    if (size > kWorkflowReportBudget) {
      // The first step that doesn't fit ends the list, even if a later one is shorter. This
      // closing line is not counted, so it comes on top of the budget.
      lines.emplace_back(kOmissionLine);
      break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace corvane::agent
