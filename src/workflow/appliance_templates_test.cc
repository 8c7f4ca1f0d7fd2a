// The network-appliance templates: facts per driver, the deploy step's inputs as references, and
// the fields that keep their own rules and help texts.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/writer.h"
#include "workflow/template_groups.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// Joins the field names with one space in list order, with no leading space because the separator
// is added only once `out` holds something. An empty list gives an empty string. Comparing the
// result therefore checks order as well as content.
std::string Names(const std::vector<TemplateField>& fields) {
  std::string out;
  for (const TemplateField& f : fields) out += (out.empty() ? "" : " ") + f.name;
  return out;
}

// Pairs the rows with the templates by position, so a new driver or a changed order in
// RemoteTemplates needs the same change here. The raw-string options are compared as JSON text,
// which makes their key order count too.
TEST(ApplianceTemplatesTest, FactsPerDriver) {
  const struct {
    const char* id;
    const char* name;
    const char* kind;
    const char* credential_label;
    const char* fields;
    const char* options;
    const char* description_start;
  } rows[] = {
      {"f5-bigip", "F5 BIG-IP (iControl REST)", "username-password", "Administrator account",
       "partition certificate_name client_ssl_profile",
       R"({"partition":"${variables.partition}","certificate_name":"${variables.certificate_name}","client_ssl_profile":"${variables.client_ssl_profile}"})",
       "Uploads the certificate and key to an F5 BIG-IP"},
      {"fortigate", "FortiGate (REST API)", "api-token", "API token", "vdom certificate_name bind",
       R"({"vdom":"${variables.vdom}","certificate_name":"${variables.certificate_name}","bind":"${variables.bind}"})",
       "Uploads the certificate to a FortiGate"},
      {"paloalto-panos", "Palo Alto Networks PAN-OS (XML API)", "api-token", "API key",
       "certificate_name ssl_tls_profile commit",
       R"({"certificate_name":"${variables.certificate_name}","ssl_tls_profile":"${variables.ssl_tls_profile}","commit":"${variables.commit}"})",
       "Imports the certificate and key into a PAN-OS firewall"},
      {"netscaler-adc", "NetScaler ADC (NITRO API)", "username-password", "Administrator account",
       "certkey_name save_config",
       R"({"certkey_name":"${variables.certkey_name}","save_config":"${variables.save_config}"})",
       "Uploads the certificate and key to a NetScaler ADC"},
      {"sonicwall", "SonicWall (SonicOS API)", "username-password", "Administrator account",
       "certificate_name bind",
       R"({"certificate_name":"${variables.certificate_name}","bind":"${variables.bind}"})",
       "Imports the certificate and key into a SonicWall firewall"},
  };
  // The list comes straight from RemoteTemplates, so these checks see the templates before Catalog
  // applies its store cleanup and guards.
  const std::vector<Template> all = RemoteTemplates();
  // Must stop the test on a difference: the loop below indexes `rows` with positions taken from
  // `all`.
  ASSERT_EQ(all.size(), std::size(rows));
  for (size_t i = 0; i < all.size(); ++i) {
    const Template& t = all[i];
    const auto& row = rows[i];
    SCOPED_TRACE(row.id);
    EXPECT_EQ(t.id, row.id);
    EXPECT_EQ(t.name, row.name);
    EXPECT_EQ(t.version, "1.0.0");
    EXPECT_EQ(t.vendor, "Corvane");
    EXPECT_EQ(t.minimum_agent_version, "1.5.0");
    EXPECT_EQ(t.category, "appliance");
    // A vector comparison, so the order windows, linux is fixed as well. CloneTemplate finds a
    // template only if its platforms include "windows".
    const std::vector<std::string> both{"windows", "linux"};
    EXPECT_EQ(t.platforms, both);
    EXPECT_EQ(t.workflow.platforms, both);
    EXPECT_EQ(t.required_actions, (std::vector<std::string>{"acme.obtain_certificate", "remote.deploy"}));
    // The template stores no values of its own. CloneTemplate writes the caller's variables into
    // the copy, where the `${variables...}` references of the deploy step name them.
    EXPECT_TRUE(t.workflow.secret_refs.empty());
    EXPECT_TRUE(t.workflow.variables.members().empty());
    // Set on the template and cleared by CloneTemplate on the copy.
    EXPECT_TRUE(t.workflow.vendor_managed);
    EXPECT_EQ(t.workflow.template_ref->version, "1.0.0");
    // Only the start and the end of the text are fixed; the wording between them may change
    // without touching this test.
    EXPECT_TRUE(t.description.starts_with(row.description_start)) << t.description;
    EXPECT_TRUE(t.description.ends_with(". Tested against a simulated API, not a real device."))
        << t.description;

    // The driver's own fields sit between host and port and the shared TLS and credential fields.
    // For fortigate the text is "host port vdom certificate_name bind tls_verify ...". FieldRules
    // reads fields by number and depends on this layout: driver fields start at index 2.
    EXPECT_EQ(Names(t.fields), "host port " + std::string(row.fields) +
                                   " tls_verify tls_pin_sha256 tls_ca_file credential "
                                   "tls_insecure_skip_verify");
    for (const TemplateField& f : t.fields) {
      // Comparing two booleans checks both directions: the insecure switch must be local-only, and
      // no other field may be.
      EXPECT_EQ(f.local_only, f.name == "tls_insecure_skip_verify") << f.name;
      // The same two-way check: the credential field must name a kind, and the others must leave
      // it empty.
      EXPECT_EQ(f.credential_kind.empty(), f.name != "credential") << f.name;
      if (f.name == "credential") {
        EXPECT_EQ(f.label, row.credential_label);
        EXPECT_EQ(f.credential_kind, row.kind);
        EXPECT_EQ(f.type, "credential");
        EXPECT_TRUE(f.required);
      }
    }

    // Stops here on another count, because steps 0 and 1 are read by index next.
    ASSERT_EQ(t.workflow.steps.size(), 2u);
    const config::WorkflowStep& issue = t.workflow.steps[0];
    // The deploy step refers to this id in `${steps.issue.certificate}`, so renaming the step
    // means changing that reference as well.
    EXPECT_EQ(issue.id, "issue");
    EXPECT_EQ(issue.timeout_seconds, 900);
    EXPECT_FALSE(issue.when.has_value());
    const config::WorkflowStep& deploy = t.workflow.steps[1];
    EXPECT_EQ(deploy.id, "deploy");
    EXPECT_EQ(deploy.name, "Deploy to " + std::string(row.name));
    EXPECT_EQ(deploy.action, "remote.deploy");
    EXPECT_EQ(deploy.action_version, 1);
    EXPECT_FALSE(deploy.when.has_value());
    EXPECT_EQ(deploy.failure.mode, "fail");
    EXPECT_EQ(deploy.failure.retries, 1);
    EXPECT_EQ(deploy.failure.retry_delay_seconds, 30);
    EXPECT_FALSE(deploy.failure.backoff);
    EXPECT_EQ(deploy.timeout_seconds, 600);
    // Compares the whole input object as one JSON text, so an added, dropped or reordered key
    // fails. Port and the boolean switches appear as quoted references too, whatever the type of
    // the field behind them. `row.options` is already JSON and is inserted without quotes.
    EXPECT_EQ(json::Write(json::Value::MakeObject(deploy.with)),
              R"({"driver":")" + std::string(row.id) +
                  R"(","target":{"host":"${variables.host}","port":"${variables.port}"},)"
                  R"("tls":{"verify":"${variables.tls_verify}","pin_sha256":"${variables.tls_pin_sha256}",)"
                  R"("ca_file":"${variables.tls_ca_file}","insecure_skip_verify":"${variables.tls_insecure_skip_verify}"},)"
                  R"("credential":{"source":"${variables.credential}","name":"credential","kind":")" +
                  row.kind + R"("},"options":)" + row.options +
                  R"(,"certificate":"${steps.issue.certificate}"})");
  }
}

// Checks the rules behind the names that FactsPerDriver compares. The shared fields are looked up
// by name in the F5 template, while the driver fields are read at fixed positions.
TEST(ApplianceTemplatesTest, FieldRules) {
  const std::vector<Template> all = RemoteTemplates();
  const Template& f5 = all[0];
  // The shared fields keep their own rules and defaults.
  const struct {
    const char* name;
    const char* type;
    bool required;
    const char* default_json;  // empty: none
    const char* rule;
  } shared[] = {
      {"host", "string", true, "", "host-name"},
      {"port", "integer", false, "443", ""},
      {"tls_verify", "choice", true, R"("system")", ""},
      {"tls_pin_sha256", "string", false, R"("")", "sha256-hex"},
      {"tls_ca_file", "path", false, R"("")", "absolute-path"},
      {"credential", "credential", true, "", ""},
      {"tls_insecure_skip_verify", "boolean", false, "false", ""},
  };
  for (const auto& c : shared) {
    SCOPED_TRACE(c.name);
    auto it = std::find_if(f5.fields.begin(), f5.fields.end(),
                           [&](const TemplateField& f) { return f.name == c.name; });
    // Reaching the end means the field is absent; the test has to stop before `it` is
    // dereferenced.
    ASSERT_NE(it, f5.fields.end());
    EXPECT_EQ(it->type, c.type);
    EXPECT_EQ(it->required, c.required);
    // Tells no default from an empty one: no default gives an empty string here, while a default
    // of empty text is written as two quote characters, the `R"("")"` of the table.
    EXPECT_EQ(it->default_value ? json::Write(*it->default_value) : "", c.default_json);
    EXPECT_EQ(it->rule, c.rule);
    EXPECT_FALSE(it->description.empty());
  }
  // Index 5 follows from host, port and F5's three driver fields. The name is asserted first, so a
  // shifted layout stops the test before the choices are read.
  const TemplateField& verify = f5.fields[5];
  ASSERT_EQ(verify.name, "tls_verify");
  ASSERT_EQ(verify.choices.size(), 3u);
  EXPECT_EQ(verify.choices[1].value, "pin");
  EXPECT_EQ(verify.choices[1].label, "Pinned certificate (SHA-256)");

  // F5's driver fields are all optional, partition defaulting to Common; every other driver has a
  // required name field with the keystore-name rule.
  for (size_t i = 2; i < 5; ++i) EXPECT_FALSE(f5.fields[i].required) << f5.fields[i].name;
  // Index 2 is partition, the first field after host and port.
  EXPECT_EQ(f5.fields[2].default_value->text(), "Common");
  // Index 3 is certificate_name: optional for F5, yet a name that is given still has to follow the
  // rule.
  EXPECT_EQ(f5.fields[3].rule, "keystore-name");
  // Starts at 1 to leave out F5, whose name field is optional. The search goes by rule and not by
  // name, since netscaler-adc has certkey_name where other drivers have certificate_name. A
  // default would defeat the requirement, so the field must have none.
  for (size_t i = 1; i < all.size(); ++i) {
    const bool named = std::any_of(all[i].fields.begin(), all[i].fields.end(), [](const TemplateField& f) {
      return f.required && f.rule == "keystore-name" && !f.default_value;
    });
    EXPECT_TRUE(named) << all[i].id;
  }
  // A choice with no help keeps none; PAN-OS's commit keeps its warning.
  EXPECT_EQ(all[1].fields[4].name, "bind");
  EXPECT_TRUE(all[1].fields[4].description.empty());
  EXPECT_EQ(all[1].fields[4].default_value->text(), "none");
  // Index 4 is the third PAN-OS field, after certificate_name and ssl_tls_profile.
  EXPECT_EQ(all[2].fields[4].name, "commit");
  EXPECT_EQ(all[2].fields[4].description,
            "A commit also activates every other pending change on the firewall.");
  // SonicWall has two driver fields, so its bind is at index 3, where FortiGate's is at 4.
  EXPECT_EQ(all[4].fields[3].choices.back().value, "management");
}

}  // namespace
}  // namespace corvane::workflow
