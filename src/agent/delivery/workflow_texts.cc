#include "agent/delivery/workflow_texts.h"

#include <charconv>
#include <cmath>
#include <map>

#include "agent/core/agent.h"
#include "agent/jobs/texts.h"
#include "workflow/redaction.h"

namespace corvane::agent {

namespace {

// Output texts are shown at most this long.
constexpr size_t kOutputTextBytes = 160;
constexpr std::string_view kRedactedText = "[redacted]";

const workflow::Value* Lookup(const workflow::Map& outputs, std::string_view key) {
  auto it = outputs.find(key);
  return it == outputs.end() ? nullptr : &it->second;
}

bool IsTrue(const workflow::Map& outputs, std::string_view key) {
  const workflow::Value* v = Lookup(outputs, key);
  return v != nullptr && v->kind() == workflow::ValueKind::kBool && v->bool_value();
}

bool IsFalse(const workflow::Map& outputs, std::string_view key) {
  const workflow::Value* v = Lookup(outputs, key);
  return v != nullptr && v->kind() == workflow::ValueKind::kBool && !v->bool_value();
}

std::string NumberText(double d) {
  char buf[400];
  std::to_chars_result r{};
  if (std::isfinite(d) && std::trunc(d) == d) {
    // Whole numbers in plain decimal digits, however large.
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d);
  }
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

// D(k): the display thumbprint of an output's text.
std::string Thumbprint(const workflow::Map& outputs, std::string_view key) {
  return displayThumbprint(outputText(outputs, key));
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// ": " + the non-empty parts joined by "; ", or empty.
std::string Parts(std::initializer_list<std::string> parts) {
  std::vector<std::string> kept;
  for (const std::string& p : parts) {
    if (!p.empty()) kept.push_back(p);
  }
  return kept.empty() ? "" : ": " + Join(kept, "; ");
}

// `prefix` + the value when the value is not empty, else empty.
std::string Labelled(std::string_view prefix, const std::string& value) {
  return value.empty() ? "" : std::string(prefix) + value;
}

std::string RemoteDeployDetails(const workflow::Map& outputs) {
  const workflow::Value* target = Lookup(outputs, "remote_target");
  if (target == nullptr || !target->is_object()) return "";
  auto text = [&](std::string_view key) -> std::string {
    const workflow::Value* v = target->Find(key);
    return v != nullptr && v->is_text() ? v->text() : "";
  };
  const std::string host = text("host");
  if (host.empty()) return "";
  std::string out = ": " + text("driver") + " " + host;
  out += Labelled(" object ", text("object"));
  out += Labelled("; ", outputText(outputs, "bound"));
  if (IsTrue(outputs, "verified")) out += "; verified";
  if (outputText(outputs, "tls_verify") == "insecure") {
    out += "; management certificate NOT verified (insecure)";
  }
  return out;
}

std::string CleanupDetails(const workflow::Map& outputs) {
  if (IsTrue(outputs, "no_previous")) return ": no previous certificate exists; nothing to remove";
  if (IsTrue(outputs, "retained")) {
    const std::string reason = outputText(outputs, "reason");
    if (reason == "acknowledgement_required") {
      return ": previous certificate retained; removal needs the workflow setting \"No other "
             "application uses the previous certificate\" or the scheduled store purge";
    }
    if (reason == "in_use") {
      return ": previous certificate retained because IIS, HTTP.sys or Remote Desktop still "
             "references it (or could not be inspected)";
    }
    return ": previous certificate retained";
  }
  if (IsTrue(outputs, "removed")) return ": previous certificate removed; replacement retained";
  return ": previous certificate already absent; replacement retained";
}

struct ProgressState {
  std::string_view event;
  std::string_view word;
};

ProgressState StateOf(std::string_view message) {
  if (message == "Workflow step started") return {"workflow-step-started", "started"};
  if (message == "Workflow step skipped") return {"workflow-step-skipped", "skipped"};
  if (message == "Workflow step completed") return {"workflow-step-succeeded", "completed"};
  if (message == "Workflow step will retry") return {"workflow-step-retrying", "retrying"};
  if (message == "Workflow step failed") return {"workflow-step-failed", "failed"};
  return {"workflow-progress", "in progress"};
}

const std::string* TextField(const workflow::Map& fields, std::string_view key) {
  const workflow::Value* v = Lookup(fields, key);
  return v != nullptr && v->is_text() ? &v->text() : nullptr;
}

}  // namespace

void workflowProgress(Agent& agent, std::string_view certificate_id, std::string_view message,
                      const workflow::Map& fields) {
  const std::string* step = TextField(fields, "step");
  const std::string* action = TextField(fields, "action");
  if (step == nullptr || step->empty() || action == nullptr || action->empty()) return;
  const ProgressState state = StateOf(message);
  std::string text = "Workflow step " + *step + " \u2014 " + workflowActionLabel(*action) + " " +
                     std::string(state.word);
  static const workflow::Map kNoOutputs;
  const workflow::Value* outputs_value = Lookup(fields, "outputs");
  const workflow::Map& outputs =
      outputs_value != nullptr && outputs_value->is_object() ? outputs_value->object() : kNoOutputs;
  if (state.word == "completed") {
    text += workflowResultDetails(*action, outputs);
  } else if (state.word == "failed" || state.word == "retrying") {
    if (const std::string* error = TextField(fields, "error");
        error != nullptr && !error->empty()) {
      text += ": " + *error;
    }
    std::string detail = workflowResultDetails(*action, outputs);
    if (detail.starts_with(": ")) detail.erase(0, 2);
    if (!detail.empty()) text += " (" + detail + ")";
  }
  agent.eventForJob(state.event, certificate_id, "", text);
}

workflow::LogFunc workflowRunLog(Agent& agent, std::string workflow_id,
                                 std::string certificate_id) {
  return [&agent, workflow_id = std::move(workflow_id), certificate_id = std::move(certificate_id)](
             std::string_view level, std::string_view message, const workflow::Map& fields) {
    workflowProgress(agent, certificate_id, message, fields);
    auto field = [&fields](std::string_view name) {
      auto it = fields.find(name);
      return it != fields.end() && it->second.is_text() ? it->second.text() : std::string();
    };
    const base::log::Level at = level == "warn"    ? base::log::Level::kWarn
                                : level == "error" ? base::log::Level::kError
                                                   : base::log::Level::kInfo;
    std::vector<base::log::Attr> attrs = {
        {"workflow", workflow_id}, {"step", field("step")}, {"action", field("action")}};
    // The count of a redaction's warning; no other field of a report goes to the service log.
    if (const workflow::Value* withheld = Lookup(fields, workflow::kWithheldBytes);
        withheld != nullptr && withheld->kind() == workflow::ValueKind::kInteger) {
      attrs.emplace_back(std::string(workflow::kWithheldBytes), withheld->integer());
    }
    agent.Log.Log(at, message, std::move(attrs));
  };
}

std::string workflowActionLabel(std::string_view action) {
  static const std::map<std::string, std::string, std::less<>> labels{
      {"acme.obtain_certificate", "obtain certificate"},
      {"certificate.inspect_endpoint", "inspect HTTPS endpoint"},
      {"certificate.inspect_file", "inspect certificate file"},
      {"certificate.compare", "compare certificates"},
      {"directory.exists", "check directory"},
      {"directory.create", "create directory"},
      {"file.exists", "check file"},
      {"file.copy", "copy file"},
      {"file.move", "move file"},
      {"file.delete", "delete file"},
      {"file.backup", "back up file"},
      {"process.execute", "run program"},
      {"hook.run", "run post-renewal script"},
      {"tcp.check", "check TCP port"},
      {"http.check", "check HTTP endpoint"},
      {"workflow.wait", "wait"},
      {"service.status", "read service status"},
      {"service.restart", "restart service"},
      {"service.reload", "reload service"},
      {"service.start", "start service"},
      {"service.stop", "stop service"},
      {"certificate.export", "export certificate"},
      {"keystore.jks.write", "write Java keystore"},
      {"iis.bind_certificate", "update IIS HTTPS binding"},
      {"windows_cert_store.install", "install in Windows certificate store"},
      {"windows_cert_store.verify", "verify Windows store certificate and private key"},
      {"windows_cert_store.cleanup", "remove previous Windows store certificate"},
      {"windows_service.bind", "bind certificate to Microsoft service"},
      {"remote.deploy", "deploy to appliance"},
  };
  auto it = labels.find(action);
  return it == labels.end() ? std::string(action) : it->second;
}

std::string outputText(const workflow::Map& outputs, std::string_view key) {
  const workflow::Value* v = Lookup(outputs, key);
  if (v == nullptr) return "";
  switch (v->kind()) {
    case workflow::ValueKind::kNull:
      return "";
    case workflow::ValueKind::kText:
      if (v->text() == kRedactedText) return "";
      return v->text().substr(0, kOutputTextBytes);
    case workflow::ValueKind::kTime:
      return v->time().FormatSeconds();
    case workflow::ValueKind::kNumber:
      return NumberText(v->number());
    default:
      return workflow::TextForm(*v);
  }
}

std::vector<std::string> outputTextItems(const workflow::Map& outputs, std::string_view key) {
  const workflow::Value* v = Lookup(outputs, key);
  if (v == nullptr) return {};
  if (v->kind() == workflow::ValueKind::kTexts) return v->texts();
  std::vector<std::string> items;
  if (v->kind() != workflow::ValueKind::kList) return items;
  for (const workflow::Value& item : v->items()) {
    if (item.is_text() && !item.text().empty() && item.text() != kRedactedText) {
      items.push_back(item.text());
    }
  }
  return items;
}

std::string iisBindingText(const workflow::Map& outputs) {
  const std::string host = outputText(outputs, "host");
  if (host.empty()) return "";
  std::string out = "IIS binding " + host + Labelled(":", outputText(outputs, "port"));
  std::string site = outputText(outputs, "site");
  if (site.empty()) site = outputText(outputs, "site_id");
  out += Labelled(" on site ", site);
  out += Labelled(" from store LocalMachine\\", outputText(outputs, "store"));
  return out;
}

std::string windowsServiceBindDetails(const workflow::Map& outputs) {
  const std::string service = outputText(outputs, "service");
  if (service.empty()) return "";
  const std::vector<std::string> changed = outputTextItems(outputs, "changed");
  const std::vector<std::string> restarted = outputTextItems(outputs, "restarted");
  std::string out = ": " + service +
                    (changed.empty() ? ": no setting changed" : ": changed " + Join(changed, ", "));
  if (!restarted.empty()) out += "; restarted " + Join(restarted, ", ");
  out += Labelled("; previous thumbprint=", Thumbprint(outputs, "previous_thumbprint"));
  return out;
}

std::string workflowResultDetails(std::string_view action, const workflow::Map& outputs) {
  auto V = [&](std::string_view key) { return outputText(outputs, key); };
  auto D = [&](std::string_view key) { return Thumbprint(outputs, key); };
  if (action == "acme.obtain_certificate") {
    return Parts({V("subject"), Labelled("thumbprint=", D("thumbprint")),
                  Labelled("expires=", V("notAfter"))});
  }
  if (action == "certificate.inspect_endpoint") {
    return Parts({V("host") + Labelled(":", V("port")), Labelled("trusted=", V("trusted")),
                  Labelled("thumbprint=", D("thumbprint")), Labelled("expires=", V("notAfter"))});
  }
  if (action == "certificate.inspect_file") {
    return Parts({V("location"), V("subject"), Labelled("thumbprint=", D("thumbprint")),
                  Labelled("expires=", V("notAfter"))});
  }
  if (action == "certificate.compare") return Labelled(": matches=", V("matches"));
  if (action == "directory.exists" || action == "file.exists") {
    const std::string path = V("path");
    return path.empty() ? "" : ": " + path + " exists=" + V("exists");
  }
  if (action == "directory.create") return Labelled(": ", V("path"));
  if (action == "file.copy" || action == "file.move") {
    const std::string source = V("source");
    const std::string destination = V("destination");
    return source.empty() || destination.empty() ? "" : ": " + source + " to " + destination;
  }
  if (action == "file.delete") {
    if (IsTrue(outputs, "deleted")) return ": deleted";
    if (IsFalse(outputs, "deleted")) return ": already absent";
    return "";
  }
  if (action == "file.backup") {
    const std::string source = V("source");
    const std::string backup = V("backupPath");
    if (source.empty() || backup.empty()) return "";
    const std::string mode = V("mode");
    return ": " + source + " to " + backup + (mode.empty() ? "" : " (" + mode + ")");
  }
  if (action == "process.execute") return Labelled(": exit code ", V("exitCode"));
  if (action == "hook.run") {
    return Parts({Labelled("script ", V("script")), Labelled("exit code ", V("exitCode"))});
  }
  if (action == "tcp.check") return Labelled(": reachable=", V("reachable"));
  if (action == "http.check") {
    return Parts({Labelled("status ", V("status")), Labelled("matched=", V("matched"))});
  }
  if (action == "workflow.wait") {
    const std::string seconds = V("seconds");
    return seconds.empty() ? "" : ": " + seconds + "s";
  }
  if (action == "service.status" || action == "service.restart" || action == "service.reload" ||
      action == "service.start" || action == "service.stop") {
    return Parts({V("service"), Labelled("status=", V("status"))});
  }
  if (action == "certificate.export") {
    const std::string path = V("path");
    if (path.empty()) return "";
    const std::vector<std::string> files = outputTextItems(outputs, "files");
    return files.empty() ? ": saved to " + path : ": saved " + Join(files, ", ") + " to " + path;
  }
  if (action == "keystore.jks.write") return Labelled(": saved keystore ", V("path"));
  if (action == "iis.bind_certificate") {
    std::string binding = iisBindingText(outputs);
    if (!binding.empty()) binding.erase(0, std::string_view("IIS binding ").size());
    return ": bound" + Labelled(" on ", binding) + Labelled("; thumbprint=", D("thumbprint"));
  }
  if (action == "windows_cert_store.install") {
    return ": installed" + Labelled(" in Windows certificate store LocalMachine\\", V("store")) +
           Labelled("; thumbprint=", D("thumbprint"));
  }
  if (action == "windows_cert_store.verify") {
    return ": installed with private key; thumbprint=" + D("thumbprint");
  }
  if (action == "windows_cert_store.cleanup") return CleanupDetails(outputs);
  if (action == "windows_service.bind") return windowsServiceBindDetails(outputs);
  if (action == "remote.deploy") return RemoteDeployDetails(outputs);
  return "";
}

}  // namespace corvane::agent
