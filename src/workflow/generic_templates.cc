// The first eleven templates of the catalogue: the Windows store install, four templates that save
// the certificate as files or a keystore, the IIS HTTPS binding, and five file-service templates.
// The store clean-up, first-issuance and shared-binding changes are the catalogue guards'.
#include <utility>

#include "workflow/template_groups.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// The entries of an initializer list are const, so values cannot be moved out of them and are
// handed to Set from a const reference. Entries are set in the order they are written.
json::Object Inputs(std::initializer_list<std::pair<std::string, json::Value>> entries) {
  json::Object with;
  for (const auto& [key, value] : entries) with.Set(key, value);
  return with;
}

// Both values are references, not literals, so a template that uses this must declare fields named
// exactly host and port. The endpoint inspections and the tcp.check step share it, which keeps
// them all pointed at the same address.
json::Object EndpointInputs() {
  return Inputs({{"host", variableRef("host")}, {"port", variableRef("port")}});
}

// The two numbers are the retry count first and the delay in seconds second, and they are easy to
// swap because both are int64_t. Policy("rollback", 5, 3) gives retries = 5 and
// retry_delay_seconds = 3; a call with only a mode leaves both at 0.
config::FailurePolicy Policy(std::string mode, int64_t retries = 0, int64_t delay = 0) {
  return config::FailurePolicy{.mode = std::move(mode), .retries = retries, .retry_delay_seconds = delay};
}

// Issues a certificate, then installs it in the chosen store. No host or port is asked for, so
// unlike the IIS and service templates it has no endpoint to inspect or compare afterwards.
Template windowsMachineStore() {
  std::vector<TemplateField> fields{
      makeField("store_name", "Certificate store", "string", true, json::Value::String("My"),
                "Local Computer certificate store (for example My or WebHosting)."),
      makeField("exportable", "Allow private-key export", "boolean", false,
                json::Value::Bool(false),
                "Leave off unless an application requires exporting this key."),
  };
  // Issuing has to come first: the install inputs carry only the store name and the export flag,
  // and the step needs a certificate to install. The names inside variableRef must match the field
  // names above.
  std::vector<config::WorkflowStep> steps{
      issueStep(),
      makeStep("install_store", "Install in Windows machine store", "windows_cert_store.install",
               Inputs({{"store_name", variableRef("store_name")},
                       {"exportable", variableRef("exportable")}}),
               rollbackPolicy()),
  };
  return makeTemplate("windows-machine-store", "Windows machine certificate store", {"windows"},
                      std::move(fields), {}, std::move(steps));
}

// generic-pem, generic-pfx and generic-p12.
Template genericFile(std::string id, std::string name, std::string format,
                     std::string passwordLabel, std::string stepName) {
  // Only the label of the password field differs between the three callers. Its key stays
  // output_password, because the secretRef below and the secret list in the return statement both
  // use that name.
  std::vector<TemplateField> fields{
      makeField("directory", "Destination folder", "path", true),
      makeField("name", "", "string", true, json::Value::String("certificate")),
      makeField("output_password", std::move(passwordLabel), "secret", true),
  };
  // The format is stored as a literal when the template is built, so it is fixed by the template
  // chosen and is not something the user fills in. The password goes through secretRef instead of
  // variableRef, matching its secret field type.
  std::vector<config::WorkflowStep> steps{
      issueStep(),
      makeStep("export", std::move(stepName), "certificate.export",
               Inputs({{"format", json::Value::String(format)},
                       {"directory", variableRef("directory")},
                       {"name", variableRef("name")},
                       {"password", secretRef("output_password")}}),
               rollbackPolicy()),
  };
  return makeTemplate(std::move(id), std::move(name), {"windows", "linux"}, std::move(fields),
                      {"output_password"}, std::move(steps));
}

// Differs from genericFile in that the keystore action takes a keytool path and an alias and gets
// no format. The keytool field is required and has no default, so the user must supply the path,
// while name and alias both start as "server".
Template genericJKS() {
  std::vector<TemplateField> fields{
      makeField("directory", "Keystore folder", "path", true),
      makeField("name", "", "string", true, json::Value::String("server")),
      makeField("keytool", "keytool executable", "path", true),
      makeField("alias", "Keystore alias", "string", true, json::Value::String("server")),
      makeField("output_password", "Keystore password", "secret", true),
  };
  std::vector<config::WorkflowStep> steps{
      issueStep(),
      makeStep("write_jks", "Write Java keystore", "keystore.jks.write",
               Inputs({{"directory", variableRef("directory")},
                       {"name", variableRef("name")},
                       {"keytool", variableRef("keytool")},
                       {"alias", variableRef("alias")},
                       {"password", secretRef("output_password")}}),
               rollbackPolicy()),
  };
  return makeTemplate("generic-jks", "Java KeyStore", {"windows", "linux"}, std::move(fields),
                      {"output_password"}, std::move(steps));
}

// Inspects the endpoint, issues, binds, inspects again and compares. The certificate goes straight
// from issue to IIS, so there is no folder or password field and the secret list is empty.
Template iisStandard() {
  std::vector<TemplateField> fields{
      makeField("store_name", "Certificate store", "string", true,
                json::Value::String("WebHosting")),
      makeField("site", "IIS site (name or ID)", "string", true),
      makeField("host", "Binding hostname", "string", true),
      makeField("port", "Binding port", "integer", true, json::Value::Int(443)),
      makeField("sni", "Bind by hostname (SNI)", "boolean", false, json::Value::Bool(true)),
      makeField("replace_shared_binding", "Replace a shared IP:port binding", "boolean", false,
                json::Value::Bool(false)),
  };
  // The first inspection must stay ahead of the bind step, or it would see the new certificate and
  // leave nothing to compare with. It uses "continue" because a site may have no working HTTPS
  // endpoint yet. The second uses "fail" with retries = 3 and a 5 second delay, since a new
  // binding may need a moment to answer. The ip and create_binding inputs are literals, so users
  // cannot change them. As confirmationInputs() takes no arguments, keep the step ids the same in
  // both templates that use it.
  std::vector<config::WorkflowStep> steps{
      makeStep("before", "Inspect current endpoint", "certificate.inspect_endpoint",
               EndpointInputs(), Policy("continue")),
      issueStep(),
      makeStep("bind", "Install and bind in IIS", "iis.bind_certificate",
               Inputs({{"store_name", variableRef("store_name")},
                       {"site", variableRef("site")},
                       {"host", variableRef("host")},
                       {"port", variableRef("port")},
                       {"ip", json::Value::String("*")},
                       {"sni", variableRef("sni")},
                       {"create_binding", json::Value::Bool(true)},
                       {"replace_shared_binding", variableRef("replace_shared_binding")}}),
               rollbackPolicy()),
      makeStep("after", "Inspect updated endpoint", "certificate.inspect_endpoint",
               EndpointInputs(), Policy("fail", 3, 5)),
      makeStep("confirm", "Confirm new certificate", "certificate.compare", confirmationInputs()),
  };
  return makeTemplate("iis-standard", "IIS HTTPS binding", {"windows"}, std::move(fields), {},
                      std::move(steps));
}

}  // namespace

// Builds the templates that write files, restart or reload a service and then check the port it
// serves. It sits outside the unnamed namespace, so other source files can link to it. A format of
// "jks" selects the keystore action; any other format string is passed on to certificate.export as
// given.
Template fileServiceTemplate(std::string id, std::string name, std::vector<std::string> platforms,
                             std::string format, std::string serviceAction) {
  std::vector<TemplateField> fields{
      makeField("directory", "Destination folder", "path", true),
      makeField("name", "", "string", true, json::Value::String("certificate")),
      makeField("service", "Service name", "string", true),
      makeField("host", "Verification hostname", "string", true),
      makeField("port", "Verification port", "integer", true, json::Value::Int(443)),
      makeField("output_password", "Output password", "secret", true),
  };
  // Kept in a local variable, not written inline in the step list, because the keystore branch
  // below changes these inputs before the step is made.
  json::Object write = Inputs({{"format", json::Value::String(format)},
                               {"directory", variableRef("directory")},
                               {"name", variableRef("name")},
                               {"password", secretRef("output_password")}});
  std::string writeAction = "certificate.export";
  // For "jks" the inputs end up as directory, name, password, keytool and alias, the same set that
  // genericJKS gives to this action. The new fields and new inputs must be added together, because
  // each variableRef needs a field of that name. They are appended, so here they come after
  // output_password, and the template has eight fields instead of six.
  if (format == "jks") {
    write.Remove("format");
    fields.push_back(makeField("keytool", "keytool executable", "path", true));
    fields.push_back(
        makeField("alias", "Keystore alias", "string", true, json::Value::String("server")));
    write.Set("keytool", variableRef("keytool"));
    write.Set("alias", variableRef("alias"));
    writeAction = "keystore.jks.write";
  }
  // The order matters: files are written before the service is told to load them, and the port is
  // checked before the certificate on it is read. From write onwards each step asks for rollback,
  // so a service that does not come back, or serves the wrong certificate, counts against the
  // whole change. The wait step has retries = 5 with a 3 second delay to give a restarting service
  // time to open its port. The issue step passes no policy of its own. Both write and writeAction
  // are moved from here and must not be read afterwards.
  std::vector<config::WorkflowStep> steps{
      makeStep("before", "", "certificate.inspect_endpoint", EndpointInputs(), Policy("continue")),
      makeStep("issue", "", "acme.obtain_certificate"),
      makeStep("write", "", std::move(writeAction), std::move(write), Policy("rollback")),
      makeStep("service", "", std::move(serviceAction),
               Inputs({{"service", variableRef("service")}}), Policy("rollback")),
      makeStep("wait", "", "tcp.check", EndpointInputs(), Policy("rollback", 5, 3)),
      makeStep("after", "", "certificate.inspect_endpoint", EndpointInputs(),
               Policy("rollback", 3, 3)),
      makeStep("confirm", "", "certificate.compare", confirmationInputs(), Policy("rollback")),
  };
  return makeTemplate(std::move(id), std::move(name), std::move(platforms), std::move(fields),
                      {"output_password"}, std::move(steps));
}

// Adds 1 store, 3 file, 1 keystore, 1 IIS and 5 service templates, 11 in all, in the order the
// returned list keeps. The id strings must stay different from one another.
std::vector<Template> genericTemplates() {
  std::vector<Template> out;
  out.push_back(windowsMachineStore());
  out.push_back(genericFile("generic-pem", "Save certificate as protected PEM files", "pem",
                            "Private-key password", "Save PEM certificate"));
  out.push_back(genericFile("generic-pfx", "Save certificate as PKCS#12/PFX", "pfx",
                            "PFX password", "Save PFX"));
  out.push_back(genericFile("generic-p12", "Save certificate as PKCS#12 (.p12)", "p12",
                            "PKCS#12 password", "Save P12"));
  out.push_back(genericJKS());
  out.push_back(iisStandard());
  out.push_back(fileServiceTemplate("windows-service-pfx", "Windows service + PFX", {"windows"},
                                    "pfx", "service.restart"));
  // The two PEM service templates reload the service, while the PFX, JKS and .p12 ones restart it.
  // The last argument makes that choice, and the steps after it are the same either way.
  out.push_back(fileServiceTemplate("nginx-standard", "NGINX + PEM", {"linux"}, "pem",
                                    "service.reload"));
  out.push_back(fileServiceTemplate("apache-standard", "Apache + PEM", {"linux", "windows"}, "pem",
                                    "service.reload"));
  // The only call here that passes "jks" to fileServiceTemplate, so the only one of the five that
  // gains the keytool and alias fields.
  out.push_back(fileServiceTemplate("tomcat-jks", "Tomcat + JKS", {"windows", "linux"}, "jks",
                                    "service.restart"));
  out.push_back(fileServiceTemplate("tomcat-p12", "Tomcat + PKCS#12 (.p12)", {"windows", "linux"},
                                    "p12", "service.restart"));
  return out;
}

}  // namespace corvane::workflow
