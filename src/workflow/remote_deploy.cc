// The appliance kind of a build without appliance deployment. Its definition is the real one, so
// appliance workflows validate and the capability list stays the same when the real kind
// replaces this one through DefaultRegistry's factory.
#include <memory>

#include "workflow/inputs.h"
#include "workflow/registry.h"

namespace corvane::workflow {

namespace {

constexpr std::string_view kUnavailable = "appliance deployment is not available in this build";

Field Described(Field f, std::string_view description, bool sensitive = false) {
  f.description = std::string(description);
  f.sensitive = sensitive;
  return f;
}

ActionDefinition RemoteDeployDefinition() {
  static const std::vector<std::string> kDrivers{"f5-bigip",       "fortigate", "netscaler-adc",
                                                 "paloalto-panos", "sonicwall", "script"};
  std::string driver_help = "Appliance driver: ";
  for (size_t i = 0; i < kDrivers.size(); ++i) {
    if (i > 0) driver_help += ", ";
    driver_help += kDrivers[i];
  }
  driver_help += ". script runs a local program and is only for workflows created on this computer.";
  Field driver = Described(field("driver", "string", true), driver_help);
  driver.options = kDrivers;
  return ActionDefinition{
      .type = "remote.deploy",
      .version = 1,
      .name = "Deploy to appliance",
      .description =
          "Upload the issued certificate and key to a network appliance over its management API, "
          "optionally bind it, and verify it by reading it back. Built-in drivers are tested "
          "against simulated vendor APIs, not real devices.",
      .platforms = {"windows", "linux"},
      .inputs =
          {
              driver,
              Described(field("target", "object", true),
                        R"(Management endpoint of the appliance, for example {"host":"fw.example.com","port":443}. The host is a DNS name or IP address without a scheme or port.)"),
              Described(field("tls", "object", false),
                        R"(How the management certificate is checked: {"verify":"system"} (default), {"verify":"pin","pin_sha256":"<64 hex digits>"}, {"verify":"ca","ca_file":"<absolute path to a PEM bundle>"}. "insecure_skip_verify":true accepts any certificate; it is refused for dashboard-assigned workflows.)"),
              Described(field("credential", "object", false),
                        R"(Where the appliance credential comes from, never the credential itself: {"source":"local","name":"credential","kind":"api-token"} reads the value set with corvane secret set remote WORKFLOW-ID:credential; "source":"platform:<id>" fetches a Corvane platform credential (dashboard-assigned workflows with remote_credentials accepted). kind is username-password or api-token.)"),
              Described(field("options", "object", false),
                        "Driver options, for example the certificate name on the device and what "
                        "to bind it to. The script driver takes executable (absolute path) and "
                        "arguments (no secrets)."),
              Described(field("certificate", "string", false),
                        "The issued certificate, usually ${steps.issue.certificate}."),
          },
      .outputs =
          {
              Described(field("remote_target", "object", false),
                        "driver, host and the certificate object on the device."),
              Described(field("tls_verify", "string", false),
                        "How the management certificate was checked (insecure is flagged)."),
              Described(field("verified", "boolean", false),
                        "True when the certificate read back from the device is the issued one."),
              Described(field("fingerprint_sha256", "string", false),
                        "SHA-256 of the certificate read back from the device."),
              Described(field("bound", "string", false),
                        "What now uses the certificate on the device, or empty for upload only."),
              field("exitCode", "integer", false),
              Described(field("stdout", "string", false), "", true),
              Described(field("stderr", "string", false), "", true),
          },
      .changes_state = true,
      .supports_dry_run = true,
  };
}

base::Result<Map> Unavailable(const base::Context&, const ActionContext&, const Map&) {
  return base::Fail(std::string(kUnavailable));
}

}  // namespace

std::shared_ptr<const Action> remoteDeployAction() {
  auto action = std::make_shared<basicAction>();
  action->definition = RemoteDeployDefinition();
  action->preflight = Unavailable;
  action->execute = Unavailable;
  return action;
}

}  // namespace corvane::workflow
