/*
 * Turns a list of workflow steps and a list of form fields into a complete template. The small
 * builders at the end produce steps, references and fields; makeTemplate reads the output format
 * from the steps, uses it to finish the fields, and leaves the shared frame and the workflow to
 * templateAround. The JSON tables tie the members of the records to their keys. Arguments are
 * taken by value and moved along, so the order of reads and moves matters in both template
 * builders.
 */
#include "workflow/template.h"

#include <algorithm>
#include <array>

namespace corvane::workflow {
namespace {

namespace json = base::json;

// Both views point at string literals, which live as long as the program, so the table can be
// constexpr and needs no allocation.
struct FieldHelp {
  std::string_view name;
  std::string_view text;
};

// The help a template field of that name gets when it has none of its own; "name" is worked out
// from the format (NameFieldHint).
constexpr std::array<FieldHelp, 12> kFieldHelp{{
    {"sni",
     "On (recommended): the certificate is bound to this hostname only, using Server Name "
     "Indication, and other HTTPS sites on the same IP address and port keep their certificates. "
     "Off: the certificate is bound to the IP address and port (for example 0.0.0.0:443) and "
     "replaces the certificate of every non-SNI HTTPS site and HTTP.sys application there. Turn "
     "off only for clients that cannot send a hostname."},
    {"port", "TCP port used by the service or IIS binding, usually 443."},
    {"site",
     "The IIS site that receives the HTTPS binding: its name as shown in IIS Manager (for example "
     "Default Web Site) or its numeric site ID."},
    {"host", "Hostname the service presents on HTTPS; it must be covered by the certificate."},
    {"alias", "The exact alias used to identify this key in the Java keystore."},
    {"keytool", "Full path to Java keytool; the Windows editor tries to detect it automatically."},
    {"service",
     "Exact Windows service name or systemd unit to restart or reload after installation."},
    {"site_id", "Select the IIS site that will receive the HTTPS binding."},
    {"directory", "Absolute folder path on the application server."},
    {"store_name", "Windows Local Computer certificate store, usually My or WebHosting."},
    {"output_password",
     "A password protected by the agent; it will not be stored in workflow JSON."},
    {"replace_shared_binding",
     "Only used when SNI is off. The agent refuses a non-SNI binding while another site or "
     "application already serves a certificate on the same IP address and port, naming it in the "
     "job result. Turn on to acknowledge that this certificate replaces theirs."},
}};

struct Description {
  std::string_view id;
  std::string_view text;
};

// The array size is written out: an entry beyond it does not compile, while a size larger than the
// list adds empty entries at the end, which an empty id would match.
constexpr std::array<Description, 11> kDescriptions{{
    {"windows-machine-store",
     "Issue a certificate and install its private key into a Windows Local Computer certificate "
     "store."},
    {"generic-pem", "Issue a certificate and write encrypted PEM files to a destination folder."},
    {"generic-pfx", "Issue a certificate and write a password-protected PKCS#12/PFX file."},
    {"generic-p12",
     "Issue a certificate and write its private key and certificate chain to a "
     "password-protected .p12 archive."},
    {"generic-jks", "Issue a certificate and write a password-protected Java keystore."},
    {"iis-standard",
     "Issue a certificate, install it in the Windows store, bind it to one IIS HTTPS site, and "
     "verify the endpoint."},
    {"windows-service-pfx",
     "Write a protected PFX, restart a Windows service, and verify its HTTPS endpoint."},
    {"nginx-standard",
     "Write protected PEM files, reload NGINX, and verify its HTTPS endpoint."},
    {"apache-standard",
     "Write protected PEM files, reload Apache, and verify its HTTPS endpoint."},
    {"tomcat-jks", "Write a Java keystore, restart Tomcat, and verify its HTTPS endpoint."},
    {"tomcat-p12",
     "Write a protected .p12 keystore, restart Tomcat, and verify its HTTPS endpoint. Configure "
     "Tomcat to use this file with keystore type PKCS12."},
}};

// "name" is answered first because its text depends on the format; other names need an exact match
// in the table. An unknown name gives an empty string, which leaves the field without help.
std::string BuiltInHelp(std::string_view name, std::string_view format) {
  if (name == "name") return NameFieldHint(format);
  for (const FieldHelp& help : kFieldHelp) {
    if (help.name == name) return std::string(help.text);
  }
  return {};
}

}  // namespace

// The table is built on the first call and shared by later ones; the reference stays valid until
// the program exits.
const json::Table<Choice>& Choice::JsonTable() {
  static const json::Table<Choice> table{
      json::Field("value", &Choice::value),
      json::Field("label", &Choice::label),
  };
  return table;
}

// The key "default" is a C++ keyword, so its member has to carry a different name, default_value.
const json::Table<TemplateField>& TemplateField::JsonTable() {
  static const json::Table<TemplateField> table{
      json::Field("name", &TemplateField::name),
      json::Field("label", &TemplateField::label),
      json::Field("type", &TemplateField::type),
      json::Field("required", &TemplateField::required),
      json::Optional("description", &TemplateField::description),
      json::Optional("default", &TemplateField::default_value),
      json::Optional("rule", &TemplateField::rule),
      json::Optional("choices", &TemplateField::choices),
      json::Optional("credential_kind", &TemplateField::credential_kind),
      json::Optional("local_only", &TemplateField::local_only),
  };
  return table;
}

// makeTemplate leaves category empty, so a caller that wants one sets it on the returned template.
const json::Table<Template>& Template::JsonTable() {
  static const json::Table<Template> table{
      json::Field("id", &Template::id),
      json::Field("version", &Template::version),
      json::Field("name", &Template::name),
      json::Field("description", &Template::description),
      json::Field("vendor", &Template::vendor),
      json::Field("platforms", &Template::platforms),
      json::Field("minimum_agent_version", &Template::minimum_agent_version),
      json::Field("required_actions", &Template::required_actions),
      json::Field("fields", &Template::fields),
      json::Field("workflow", &Template::workflow),
      json::Optional("category", &Template::category),
  };
  return table;
}

// Step order decides: with an export step of format "pem" followed by a keystore.jks.write step
// the result is "pem", and with the two swapped it is "jks".
std::string outputFormat(const std::vector<config::WorkflowStep>& steps) {
  for (const config::WorkflowStep& step : steps) {
    if (step.action == "certificate.export") {
      // The input may be absent or hold something other than text, so both are tested before
      // text() is read; in either case the loop goes on to the next step.
      const json::Value* format = step.with.Find("format");
      if (format != nullptr && format->is_string()) return format->text();
    } else if (step.action == "keystore.jks.write") {
      return "jks";
    }
  }
  return {};
}

// Formats without a branch of their own share the last label, for example "pfx" and "der". An
// empty format means that no output format was found in the steps.
std::string NameFieldLabel(std::string_view format) {
  if (format.empty()) return "Filename prefix";
  if (format == "jks") return "Keystore filename (no extension)";
  if (format == "pem") return "Filename prefix (no extension)";
  return "Filename (no extension)";
}

// Only "der" differs from its extension among the single-file formats, as it yields .cer; for the
// four in the next test the format is the extension, so "p7b" gives "<name>.p7b".
std::string OutputFiles(std::string_view format) {
  if (format == "der") return "<name>.cer";
  if (format == "jks" || format == "pfx" || format == "p12" || format == "p7b") {
    return "<name>." + std::string(format);
  }
  if (format == "pem") {
    return "<name>-crt.pem, <name>-chain.pem, <name>-chain-only.pem and <name>-key.pem";
  }
  if (format == "crtkey") return "<name>.crt, <name>.key and <name>-chain.crt";
  return {};
}

// An unknown format and an empty one both reach the general text, because OutputFiles returns
// nothing for either. For "der" the hint ends in "writes <name>.cer."
std::string NameFieldHint(std::string_view format) {
  const std::string files = OutputFiles(format);
  if (files.empty()) return "Base filename or keystore filename for the installed certificate.";
  if (format == "jks") {
    return "Enter the keystore name without an extension; the agent adds .jks itself and writes " +
           files + ".";
  }
  return "Enter the name without an extension; the agent adds the extension itself and writes " +
         files + ".";
}

// The linear search in the result keeps the order of first use, which a sorted set would lose:
// actions a, b, a give a, b.
std::vector<std::string> requiredActions(const std::vector<config::WorkflowStep>& steps) {
  std::vector<std::string> out;
  for (const config::WorkflowStep& step : steps) {
    if (std::find(out.begin(), out.end(), step.action) == out.end()) out.push_back(step.action);
  }
  return out;
}

// Fills the template first by copying, then moves the same arguments into the workflow, so that
// both carry the same id, name and platforms.
Template templateAround(std::string id, std::string name, std::vector<std::string> platforms,
                        std::vector<std::string> secrets, std::vector<config::WorkflowStep> steps) {
  Template t;
  // Has to run before steps is moved into the workflow below, or the list of actions would be
  // worked out from a moved-from vector.
  t.required_actions = requiredActions(steps);
  t.id = id;
  t.version = "1.0.0";
  t.name = name;
  t.vendor = "Corvane";
  t.platforms = platforms;

  config::Workflow& w = t.workflow;
  w.schema_version = 1;
  // From here on the parameters are moved from and must not be read again.
  w.id = std::move(id);
  w.name = std::move(name);
  w.version = 1;
  w.platforms = std::move(platforms);
  w.secret_refs = std::move(secrets);
  // Takes the id from w.id, since the parameter has already been moved there; this line must
  // therefore stay below that move.
  w.template_ref = config::TemplateRef{.id = w.id, .version = t.version};
  w.vendor_managed = true;
  w.steps = std::move(steps);
  return t;
}

// Finishes the fields, picks the description, and only then hands the remaining arguments to
// templateAround. With an export step of format "pfx", a string field "name" gets the rule
// "file-name", the label "Filename (no extension)" and a hint that mentions <name>.pfx.
Template makeTemplate(std::string id, std::string name, std::vector<std::string> platforms,
                      std::vector<TemplateField> fields, std::vector<std::string> secrets,
                      std::vector<config::WorkflowStep> steps) {
  // Read while steps is still whole; the list is moved away further down.
  const std::string format = outputFormat(steps);
  for (TemplateField& f : fields) {
    // The type is tested before the name, so a field of type "path" gets the path rule whatever it
    // is called. A field that matches no branch keeps the rule it came with, as does "name" when
    // the format is empty.
    if (f.type == "path") {
      f.rule = "absolute-path";
    } else if (f.name == "name" && !format.empty()) {
      f.rule = format == "jks" ? "keystore-name" : "file-name";
    } else if (f.name == "alias") {
      f.rule = "keystore-alias";
    }
    // Replaces the caller's label even when the format is empty, whereas the next line keeps a
    // description that the caller has set.
    if (f.name == "name") f.label = NameFieldLabel(format);
    if (f.description.empty()) f.description = BuiltInHelp(f.name, format);
  }

  const auto described = std::find_if(kDescriptions.begin(), kDescriptions.end(),
                                       [&](const Description& d) { return d.id == id; });
  // The fallback uses name, so the text must be complete before name is moved into templateAround.
  // For an unlisted id with the name "Demo" it is "Demo with editable workflow steps."
  std::string description = described != kDescriptions.end() ? std::string(described->text)
                                                             : name + " with editable workflow steps.";
  Template t = templateAround(std::move(id), std::move(name), std::move(platforms),
                              std::move(secrets), std::move(steps));
  t.description = std::move(description);
  t.minimum_agent_version = "1.3.0";
  t.fields = std::move(fields);
  return t;
}

// Gives the text of a reference, not a value: "port" becomes "${variables.port}". The name is not
// checked here; one with a space, for example, would produce text that referencePattern does not
// match.
json::Value variableRef(std::string_view name) {
  return json::Value::String("${variables." + std::string(name) + "}");
}

// Only the secret's name goes into the text, so the steps built with it do not hold the secret
// itself.
json::Value secretRef(std::string_view name) {
  return json::Value::String("${secrets." + std::string(name) + "}");
}

// Suits steps whose input names equal the variable names: {"host", "port"} gives host:
// "${variables.host}" and port: "${variables.port}".
json::Object variableRefs(std::initializer_list<std::string_view> names) {
  json::Object out;
  for (std::string_view name : names) out.Set(std::string(name), variableRef(name));
  return out;
}

config::WorkflowStep makeStep(std::string id, std::string name, std::string action,
                              json::Object with, config::FailurePolicy failure,
                              int64_t timeout_seconds) {
  config::WorkflowStep step;
  step.id = std::move(id);
  step.name = std::move(name);
  step.action = std::move(action);
  step.action_version = 1;
  step.with = std::move(with);
  step.failure = std::move(failure);
  step.timeout_seconds = timeout_seconds;
  return step;
}

// confirmationInputs refers to this step by the id "issue", so changing the id here means changing
// that reference too.
config::WorkflowStep issueStep() {
  return makeStep("issue", "Obtain certificate", "acme.obtain_certificate", {}, {}, 900);
}

// Designated initialisers must follow the order in which FailurePolicy declares its members, or
// the code does not compile.
config::FailurePolicy rollbackPolicy() {
  return config::FailurePolicy{.mode = "rollback", .retries = 1, .retry_delay_seconds = 2};
}

// A workflow that uses these inputs needs steps with the ids "issue" and "after"; issueStep
// supplies the first, the caller the second.
json::Object confirmationInputs() {
  json::Object with;
  with.Set("expected_thumbprint", json::Value::String("${steps.issue.thumbprint}"));
  with.Set("actual_thumbprint", json::Value::String("${steps.after.thumbprint}"));
  return with;
}

// Leaves the rule empty; makeTemplate may add one later, and it fills in help only where the
// description given here is empty.
TemplateField makeField(std::string name, std::string label, std::string type, bool required,
                        std::optional<json::Value> default_value, std::string description) {
  TemplateField f;
  f.name = std::move(name);
  f.label = std::move(label);
  f.type = std::move(type);
  f.required = required;
  f.default_value = std::move(default_value);
  f.description = std::move(description);
  return f;
}

}  // namespace corvane::workflow
