// The network-appliance templates: each issues a certificate and hands it to the remote
// deployment with the appliance's management address, the way its management certificate is
// checked, where the appliance credential comes from and the driver's options. The credential
// itself never stands in the workflow.
#include <utility>

#include "workflow/template_groups.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// Adds the two properties makeField takes no argument for, the rule name and the choices. A value
// of std::nullopt means the field has no default, as with "host", which the user must fill in.
TemplateField InputField(std::string name, std::string label, std::string type, bool required,
                         std::optional<json::Value> value, std::string help, std::string rule = {},
                         std::vector<Choice> choices = {}) {
  TemplateField f = makeField(std::move(name), std::move(label), std::move(type), required,
                              std::move(value), std::move(help));
  f.rule = std::move(rule);
  f.choices = std::move(choices);
  return f;
}

// A choice is required yet always comes with a default, so the form starts out with a selection.
// The value passed should be one of the listed choices, as "system" is for tls_verify.
TemplateField ChoiceField(std::string name, std::string label, std::string value, std::string help,
                          std::vector<Choice> choices) {
  return InputField(std::move(name), std::move(label), "choice", true,
                    json::Value::String(std::move(value)), std::move(help), {}, std::move(choices));
}

json::Value Text(std::string text) { return json::Value::String(std::move(text)); }

}  // namespace

// Builds one complete template from what differs between appliances. Vendor fields and options
// must agree: each option refers to a variable by field name, so a field missing from options
// never reaches the driver, and an option without its field refers to nothing the form asks for.
Template applianceTemplate(std::string id, std::string name, std::string description,
                           std::string driver, std::string kind, std::string credential_label,
                           std::vector<TemplateField> vendor_fields, json::Object options) {
  std::vector<TemplateField> fields{
      InputField("host", "Management host", "string", true, std::nullopt,
                 "DNS name or IP address of the management interface, without https:// or a port.",
                 "host-name"),
      InputField("port", "Management port", "integer", false, json::Value::Int(443),
                 "HTTPS port of the management interface."),
  };
  // vendor_fields was taken by value, so its elements can be moved out; they must not be read
  // after this loop. They land between the address and the TLS questions, which gives the F5
  // template 2 + 3 + 5 = 10 fields.
  for (TemplateField& f : vendor_fields) fields.push_back(std::move(f));
  fields.push_back(ChoiceField("tls_verify", "Verify the management interface", "system",
                               "How the agent checks the appliance before sending the credential.",
                               {{"system", "System trust store"},
                                {"pin", "Pinned certificate (SHA-256)"},
                                {"ca", "CA bundle file on the agent"}}));
  // Optional because it matters only under the "pin" choice. The same holds for the CA file below
  // and the "ca" choice.
  fields.push_back(InputField("tls_pin_sha256", "Pinned SHA-256 fingerprint", "string", false,
                              Text(""),
                              "For a pinned certificate: SHA-256 of the management certificate, 64 "
                              "hexadecimal digits without colons.",
                              "sha256-hex"));
  fields.push_back(
      InputField("tls_ca_file", "CA bundle file", "path", false, Text(""),
                 "For a CA bundle: absolute path of a PEM file on this computer with the CA "
                 "that issued the management certificate.",
                 "absolute-path"));
  TemplateField credential = InputField(
      "credential", std::move(credential_label), "credential", true, std::nullopt,
      "local: set it on this computer with corvane secret set remote WORKFLOW-ID:credential. "
      "A dashboard assignment may name a Corvane platform credential instead.");
  // Copied, not moved, because kind is needed again for the step's credential object. Both places
  // must hold the same kind so that the credential the form asks for is the one the step requests.
  credential.credential_kind = kind;
  fields.push_back(std::move(credential));
  TemplateField insecure = InputField(
      "tls_insecure_skip_verify", "Accept any management certificate (not recommended)", "boolean",
      false, json::Value::Bool(false),
      "Skips the check of the management certificate, so the credential could be sent to an "
      "impostor. Only for workflows created on this computer; refused in dashboard "
      "assignments. Prefer a pinned fingerprint.");
  // Marks the field as limited to workflows created on this computer, in line with its help text.
  // It starts as false, so the check stays on unless someone changes it.
  insecure.local_only = true;
  fields.push_back(std::move(insecure));

  // From here on the step's inputs are put together. They hold references to the variables instead
  // of values, so the names must match the fields above exactly: the field "tls_pin_sha256" feeds
  // the key pin_sha256 inside tls.
  json::Object target;
  target.Set("host", variableRef("host"));
  target.Set("port", variableRef("port"));
  json::Object tls;
  tls.Set("verify", variableRef("tls_verify"));
  tls.Set("pin_sha256", variableRef("tls_pin_sha256"));
  tls.Set("ca_file", variableRef("tls_ca_file"));
  tls.Set("insecure_skip_verify", variableRef("tls_insecure_skip_verify"));
  // Only the source comes from the user's answer. The name is the fixed word "credential", the
  // same one that follows WORKFLOW-ID: in the help text's command, so renaming one requires
  // renaming the other.
  json::Object source;
  source.Set("source", variableRef("credential"));
  source.Set("name", Text("credential"));
  source.Set("kind", Text(kind));
  json::Object with;
  with.Set("driver", Text(std::move(driver)));
  with.Set("target", json::Value::MakeObject(std::move(target)));
  with.Set("tls", json::Value::MakeObject(std::move(tls)));
  with.Set("credential", json::Value::MakeObject(std::move(source)));
  with.Set("options", json::Value::MakeObject(std::move(options)));
  // Refers to the output of a step with the ID "issue", so that step has to come before this one
  // in the list.
  with.Set("certificate", Text("${steps.issue.certificate}"));

  // The step title reads name here, before name is moved into templateAround below; swapping the
  // two statements would leave the title without it. A failed deployment is tried once more after
  // 30 seconds and then fails the run.
  std::vector<config::WorkflowStep> steps{
      issueStep(),
      makeStep("deploy", "Deploy to " + name, "remote.deploy", std::move(with),
               config::FailurePolicy{.mode = "fail", .retries = 1, .retry_delay_seconds = 30}, 600),
  };
  Template t =
      templateAround(std::move(id), std::move(name), {"windows", "linux"}, {}, std::move(steps));
  t.description = std::move(description) + " Tested against a simulated API, not a real device.";
  t.minimum_agent_version = "1.5.0";
  t.category = "appliance";
  // Replaces whatever field list templateAround may have set, so the form shows just the fields
  // gathered here.
  t.fields = std::move(fields);
  return t;
}

// Each call builds the templates anew, and the caller owns the result. The driver is passed
// separately from the template ID even though the two are equal in these entries, so one can
// change without the other.
std::vector<Template> RemoteTemplates() {
  const std::string device_name = "Certificate name on the device";
  std::vector<Template> out;
  // The certificate name is optional here, unlike in the other templates that ask for one, because
  // an empty answer falls back to the first certificate name.
  out.push_back(applianceTemplate(
      "f5-bigip", "F5 BIG-IP (iControl REST)",
      "Uploads the certificate and key to an F5 BIG-IP over iControl REST, creates the certificate "
      "and key objects and optionally points a client SSL profile at them.",
      "f5-bigip", "username-password", "Administrator account",
      {InputField("partition", "Partition", "string", false, Text("Common"),
                  "BIG-IP administrative partition of the objects, usually Common."),
       InputField(
           "certificate_name", device_name, "string", false, Text(""),
           "Base name of the certificate and key objects; the agent adds part of the certificate "
           "fingerprint, so every renewal gets new objects. Empty: the first certificate name.",
           "keystore-name"),
       InputField("client_ssl_profile", "Client SSL profile", "string", false, Text(""),
                  "Client SSL profile to point at the new certificate and key (its certificate key "
                  "chain is replaced). Empty: upload only.")},
      variableRefs({"partition", "certificate_name", "client_ssl_profile"})));
  // The limit of 35 characters counts the fingerprint part the agent adds, so the base name itself
  // has to be shorter.
  out.push_back(applianceTemplate(
      "fortigate", "FortiGate (REST API)",
      "Uploads the certificate to a FortiGate over its REST API and optionally sets it as the "
      "admin or SSL VPN server certificate.",
      "fortigate", "api-token", "API token",
      {InputField("vdom", "VDOM", "string", false, Text("root"), ""),
       InputField(
           "certificate_name", device_name, "string", true, std::nullopt,
           "Base name of the local certificate; the agent adds part of the certificate "
           "fingerprint, so every renewal gets its own entry (at most 35 characters in all).",
           "keystore-name"),
       ChoiceField(
           "bind", "Use the certificate for", "none", "",
           {{"none", "Upload only"}, {"admin", "Administrator interface"}, {"sslvpn", "SSL VPN"}})},
      variableRefs({"vdom", "certificate_name", "bind"})));
  // The credential kind is "api-token" although the label says API key: the label is for the user,
  // the kind is for the program. Committing is the default and also activates pending changes made
  // by others, hence the choice to leave it to an administrator.
  out.push_back(applianceTemplate(
      "paloalto-panos", "Palo Alto Networks PAN-OS (XML API)",
      "Imports the certificate and key into a PAN-OS firewall over the XML API, optionally sets it "
      "in an SSL/TLS service profile, and commits.",
      "paloalto-panos", "api-token", "API key",
      {InputField(
           "certificate_name", device_name, "string", true, std::nullopt,
           "Base name of the certificate; the agent adds part of the certificate fingerprint, so "
           "every renewal gets its own entry.",
           "keystore-name"),
       InputField(
           "ssl_tls_profile", "SSL/TLS service profile", "string", false, Text(""),
           "SSL/TLS service profile (shared) whose certificate is replaced. Empty: import only."),
       ChoiceField("commit", "Commit", "yes",
                   "A commit also activates every other pending change on the firewall.",
                   {{"yes", "Commit the configuration"},
                    {"no", "Leave the change for an administrator to commit"}})},
      variableRefs({"certificate_name", "ssl_tls_profile", "commit"})));
  // This name is used for updates in place, so it stays the same across renewals and virtual
  // servers keep their bindings. The other templates add part of the fingerprint and get a new
  // object each time.
  out.push_back(applianceTemplate(
      "netscaler-adc", "NetScaler ADC (NITRO API)",
      "Uploads the certificate and key to a NetScaler ADC over the NITRO API and adds or updates "
      "an SSL certificate-key pair, so virtual servers bound to it use the new certificate.",
      "netscaler-adc", "username-password", "Administrator account",
      {InputField(
           "certkey_name", "Certificate-key pair", "string", true, std::nullopt,
           "Name of the SSL certificate-key pair; an existing pair is updated in place and keeps "
           "its bindings.",
           "keystore-name"),
       ChoiceField("save_config", "Save the configuration", "yes", "",
                   {{"yes", "Save the running configuration"}, {"no", "Do not save"}})},
      variableRefs({"certkey_name", "save_config"})));
  // The value for management use is "management" here but "admin" for FortiGate. Each driver
  // receives its own set of bind values, so they cannot be shared between templates.
  out.push_back(applianceTemplate(
      "sonicwall", "SonicWall (SonicOS API)",
      "Imports the certificate and key into a SonicWall firewall over the SonicOS API and "
      "optionally uses it for HTTPS management.",
      "sonicwall", "username-password", "Administrator account",
      {InputField("certificate_name", device_name, "string", true, std::nullopt,
                  "Base name of the imported certificate; the agent adds part of the certificate "
                  "fingerprint, so every renewal gets its own entry.",
                  "keystore-name"),
       ChoiceField("bind", "Use the certificate for", "none", "",
                   {{"none", "Import only"}, {"management", "HTTPS management"}})},
      variableRefs({"certificate_name", "bind"})));
  return out;
}

}  // namespace corvane::workflow
