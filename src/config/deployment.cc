#include "config/deployment.h"

#include <map>
#include <set>
#include <string>

#include "base/format.h"
#include "base/strings.h"
#include "config/identifiers.h"
#include "config/ip_literal.h"
#include "config/rules.h"
#include "platform/host_path.h"

namespace corvane::config {
namespace {

constexpr size_t kMaxOutputs = 16;
constexpr size_t kMaxInstallations = 32;
constexpr size_t kMaxReadPrincipals = 16;
constexpr size_t kMaxReadPrincipalBytes = 256;
constexpr size_t kMaxArguments = 32;
constexpr size_t kMaxArgumentBytes = 4096;
constexpr int64_t kMaxStepTimeoutSeconds = 600;

bool ValidTimeout(int64_t seconds) { return seconds >= 1 && seconds <= kMaxStepTimeoutSeconds; }

bool IsFileOutputKind(std::string_view kind) {
  return kind == "pem" || kind == "crtkey" || kind == "der" || kind == "p7b" || kind == "pfx" ||
         kind == "p12" || kind == "centralssl";
}

base::Status ValidateWindowsOutput(const Output& output) {
  if (!ValidWindowsDeploymentStore(output.store_name)) {
    return Invalid(
        "choose the My or WebHosting certificate store; trust, system-managed, and custom stores "
        "are not deployment destinations");
  }
  if (!output.directory.empty() || !output.name.empty() || !output.backup_directory.empty() ||
      output.unencrypted_key) {
    return Invalid("Windows store cannot specify file paths");
  }
  return base::Ok();
}

// `paths` holds the identity of every file output seen so far in the plan.
base::Status ValidateFileOutput(const Output& output, std::set<std::string>& paths) {
  if (!platform::IsAbsolutePath(output.directory)) {
    return base::Fail(base::Errorf("file output folder {} must be an absolute path",
                                   base::Quote(output.directory)));
  }
  if (output.kind != "centralssl" && !ValidFileName(output.name)) {
    return base::Fail(FileNameError(output.name));
  }
  // The same base name may be written once per kind: each kind adds its own extensions.
  const std::string path = platform::PathKey(platform::CleanPath(output.directory) + "/" +
                                             output.name + "/" + output.kind);
  if (!paths.insert(path).second) return Invalid("duplicate output path");
  if (!output.backup_directory.empty() &&
      (!platform::IsAbsolutePath(output.backup_directory) ||
       platform::PathKey(platform::CleanPath(output.backup_directory)) ==
           platform::PathKey(platform::CleanPath(output.directory)))) {
    return Invalid("backup directory must be absolute and different from the storage directory");
  }
  if (!output.store_name.empty() || output.exportable) {
    return Invalid("Windows key options apply only to Windows stores");
  }
  if (!output.keytool.empty() || !output.alias.empty()) {
    return Invalid("Java keystore options apply only to JKS outputs");
  }
  if (output.unencrypted_key && !OutputAllowsUnencryptedKey(output.kind)) {
    return Invalid("an unencrypted private key is available only for PEM and CRT/KEY outputs");
  }
  return base::Ok();
}

base::Status ValidateJKSOutput(const Output& output) {
  if (!platform::IsAbsolutePath(output.directory) || !ValidJKSName(output.name) ||
      !platform::IsAbsolutePath(output.keytool) || !ValidID(output.alias)) {
    return Invalid(
        "JKS output requires an absolute directory and keytool path, plus a safe filename and "
        "simple alias");
  }
  if (!output.store_name.empty() || !output.backup_directory.empty() || output.exportable ||
      output.unencrypted_key) {
    return Invalid("unsupported option on JKS output");
  }
  return base::Ok();
}

base::Status ValidateReadPrincipals(const Output& output) {
  if (output.read_principals.size() > kMaxReadPrincipals) {
    return Invalid("private key reader limit");
  }
  for (const std::string& principal : output.read_principals) {
    if (base::TrimSpace(principal).empty() || principal.size() > kMaxReadPrincipalBytes ||
        hasLineBreakOrNul(principal)) {
      return Invalid("invalid private key reader");
    }
  }
  return base::Ok();
}

// Output kinds by id, for the installation rules.
using OutputKinds = std::map<std::string, std::string, std::less<>>;

const std::string* KindOf(const OutputKinds& outputs, std::string_view id) {
  auto it = outputs.find(id);
  return it == outputs.end() ? nullptr : &it->second;
}

base::Status ValidateWebServer(const Installation& step, const OutputKinds& outputs) {
  if (!platform::IsAbsolutePath(step.program) || !platform::IsAbsolutePath(step.config_file) ||
      !platform::IsAbsolutePath(step.server_root) || !ValidTimeout(step.timeout_seconds)) {
    return Invalid(
        "web server installation requires absolute executable, configuration and server-root "
        "paths, and a 1–600 second timeout");
  }
  if (!platform::IsProgramFile(step.program)) {
    return Invalid("web server executable must be .exe on Windows");
  }
  const std::string* kind = KindOf(outputs, step.output_id);
  if (kind == nullptr || *kind != "pem")
    return Invalid("web server installation requires PEM output");
  if (step.kind == "apache" && !ValidServiceName(step.service)) {
    return Invalid("select the Apache Windows service");
  }
  return base::Ok();
}

base::Status ValidateServiceRestart(const Installation& step, const OutputKinds& outputs) {
  if (!ValidServiceName(step.service) || !ValidTimeout(step.timeout_seconds)) {
    return Invalid("service restart requires Windows, a service name and a 1–600 second timeout");
  }
  if (KindOf(outputs, step.output_id) == nullptr) {
    return Invalid("service restart requires a storage output");
  }
  return base::Ok();
}

base::Status ValidateIIS(Installation& step, const OutputKinds& outputs) {
  const std::string* kind = KindOf(outputs, step.output_id);
  if (kind == nullptr || (*kind != "windows" && *kind != "centralssl")) {
    return Invalid("IIS requires a Windows or Central Certificate Store output");
  }
  base::Result<std::string> host = Domain(step.host, /*wildcard=*/true);
  const bool site_identified = step.site_id > 0 || ValidIISSiteName(step.site);
  if (!host || !site_identified || step.port < 1 || step.port > 65535) {
    return Invalid("IIS requires a site, canonical hostname and valid port");
  }
  step.site = std::string(base::TrimSpace(step.site));
  step.host = std::move(*host);
  if (step.ip != "*" && !ParseIPLiteral(step.ip)) {
    return Invalid("IIS IP must be * or a literal IP");
  }
  if (*kind == "centralssl" && !step.sni) {
    return Invalid("Central Certificate Store bindings require SNI");
  }
  return base::Ok();
}

base::Status ValidateScript(const Installation& step) {
  if (!platform::IsAbsolutePath(step.program) || step.arguments.size() > kMaxArguments ||
      !ValidTimeout(step.timeout_seconds)) {
    return Invalid("installation program requires an absolute path and 1–600 second timeout");
  }
  if (!platform::IsProgramFile(step.program)) {
    return Invalid("Windows installation programs must be .exe or .ps1");
  }
  for (const std::string& argument : step.arguments) {
    if (argument.size() > kMaxArgumentBytes || hasLineBreakOrNul(argument)) {
      return Invalid("invalid installation argument");
    }
  }
  return base::Ok();
}

}  // namespace

base::Status Validate(Deployment& deployment) {
  if (deployment.outputs.empty()) {
    if (!platform::IsAbsolutePath(deployment.directory) || !deployment.installations.empty()) {
      return Invalid("select storage destinations, or an absolute legacy generation directory");
    }
    return base::Ok();
  }
  if (!deployment.directory.empty()) {
    return Invalid("generation directory and storage outputs cannot be combined");
  }
  if (deployment.outputs.size() > kMaxOutputs ||
      deployment.installations.size() > kMaxInstallations) {
    return Invalid("too many storage or installation steps");
  }

  OutputKinds outputs;
  std::set<std::string> paths;
  for (const Output& output : deployment.outputs) {
    if (!ValidID(output.id)) return Invalid("invalid output ID");
    if (!outputs.emplace(output.id, output.kind).second) return Invalid("duplicate output ID");
    base::Status status;
    if (output.kind == "windows") {
      status = ValidateWindowsOutput(output);
    } else if (IsFileOutputKind(output.kind)) {
      status = ValidateFileOutput(output, paths);
    } else if (output.kind == "jks") {
      status = ValidateJKSOutput(output);
    } else {
      status = Invalid("unsupported storage destination");
    }
    if (!status) return status;
    if (status = ValidateReadPrincipals(output); !status) return status;
  }

  for (Installation& step : deployment.installations) {
    base::Status status;
    if (step.kind == "nginx" || step.kind == "apache") {
      status = ValidateWebServer(step, outputs);
    } else if (step.kind == "windows-service") {
      status = ValidateServiceRestart(step, outputs);
    } else if (step.kind == "iis") {
      status = ValidateIIS(step, outputs);
    } else if (step.kind == "script") {
      status = ValidateScript(step);
    } else {
      status = Invalid("unsupported installation step");
    }
    if (!status) return status;
  }
  return base::Ok();
}

bool OutputRequiresPassword(std::string_view kind) {
  return kind == "jks" || kind == "pfx" || kind == "p12" || kind == "pem" || kind == "crtkey" ||
         kind == "centralssl";
}

bool OutputAllowsUnencryptedKey(std::string_view kind) { return kind == "pem" || kind == "crtkey"; }

bool RequiresPassword(const Output& output) {
  if (output.unencrypted_key && OutputAllowsUnencryptedKey(output.kind)) return false;
  return OutputRequiresPassword(output.kind);
}

}  // namespace corvane::config
