// The catalogue, row by row: identity, versions, fields, steps and required actions of every
// template; the builder's rules; cloning; and every cloneable template, filled in, passing the
// engine's validation for saving.
#include "workflow/template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/json/bind.h"
#include "workflow/engine.h"
#include "workflow/registry.h"
#include "workflow/template_groups.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// Puts a space before a part only once something has been written, so {"windows", "linux"} becomes
// "windows linux" and an empty list becomes "". That lets the tables below hold whole lists as one
// string, and a changed order fails as surely as a changed entry.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) out += (out.empty() ? "" : " ") + p;
  return out;
}

// "name:type[*][=default][/rule]" per field: * marks a required field.
std::string Fields(const Template& t) {
  // A required machine-store field named store_name with default My comes out as
  // store_name:string*="My". Labels and descriptions are left out of this form; the tests that
  // care about them check them separately.
  std::vector<std::string> out;
  for (const TemplateField& f : t.fields) {
    std::string s = f.name + ":" + f.type + (f.required ? "*" : "");
    // The default is written as JSON, so a text keeps its quotes and a default of false still
    // shows as =false, which sets it apart from a field with no default.
    if (f.default_value) s += "=" + json::Write(*f.default_value);
    if (!f.rule.empty()) s += "/" + f.rule;
    out.push_back(s);
  }
  return Join(out);
}

// Writes "id:action" per step, in running order. Names, inputs, conditions and time-outs are not
// part of it, so a change to those passes the row tables and has to be caught by GenericEdgeCases.
std::string Steps(const Template& t) {
  std::vector<std::string> out;
  for (const config::WorkflowStep& s : t.workflow.steps) out.push_back(s.id + ":" + s.action);
  return Join(out);
}

// The result points into `catalog`, so the vector must outlive it; pass a named vector and not a
// fresh Catalog() call if the pointer is kept. An unknown id gives null, which most callers below
// dereference without checking because the id is one the row tables already demand.
const Template* Find(const std::vector<Template>& catalog, std::string_view id) {
  auto it = std::find_if(catalog.begin(), catalog.end(), [&](const Template& t) { return t.id == id; });
  return it == catalog.end() ? nullptr : &*it;
}

// Checks the first eleven catalogue entries by position, so a template inserted among them shifts
// every later row and fails.
TEST(CatalogTest, GenericRows) {
  // The field list shared by the file-service rows. tomcat-jks uses it too, with another rule for
  // the name field and two more fields at the end.
  const std::string fileFields =
      "directory:path*/absolute-path name:string*=\"certificate\"/file-name service:string* "
      "host:string* port:integer*=443 output_password:secret*";
  // SERVICE is a placeholder that each row swaps for service.restart or service.reload. It is in
  // capitals so that the search does not stop at the step id "service" in front of it.
  const std::string fileSteps =
      "before:certificate.inspect_endpoint issue:acme.obtain_certificate write:certificate.export "
      "service:SERVICE wait:tcp.check after:certificate.inspect_endpoint "
      "confirm:certificate.compare";
  // Replaces the first occurrence only. `from` must occur in `s`: otherwise find returns npos and
  // std::string::replace throws std::out_of_range.
  auto replace = [](std::string s, std::string_view from, std::string_view to) {
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // `required` lists each action once, in order of first use. The file-service steps run
  // certificate.inspect_endpoint both before and after the change, yet it stands there a single
  // time, at the front.
  const struct {
    std::string id, version, minimum, platforms, fields, steps, required;
  } rows[] = {
      {"windows-machine-store", "1.2.0", "1.3.26", "windows",
       "store_name:string*=\"My\" exportable:boolean=false remove_old_certificate:boolean=false "
       "cleanup_acknowledges_other_consumers:boolean=false",
       "issue:acme.obtain_certificate install_store:windows_cert_store.install "
       "verify_store:windows_cert_store.verify confirm:certificate.compare "
       "cleanup_store:windows_cert_store.cleanup",
       "acme.obtain_certificate windows_cert_store.install windows_cert_store.verify "
       "certificate.compare windows_cert_store.cleanup"},
      {"generic-pem", "1.0.0", "1.3.0", "windows linux",
       "directory:path*/absolute-path name:string*=\"certificate\"/file-name "
       "output_password:secret*",
       "issue:acme.obtain_certificate export:certificate.export",
       "acme.obtain_certificate certificate.export"},
      {"generic-pfx", "1.0.0", "1.3.0", "windows linux",
       "directory:path*/absolute-path name:string*=\"certificate\"/file-name "
       "output_password:secret*",
       "issue:acme.obtain_certificate export:certificate.export",
       "acme.obtain_certificate certificate.export"},
      {"generic-p12", "1.0.0", "1.3.0", "windows linux",
       "directory:path*/absolute-path name:string*=\"certificate\"/file-name "
       "output_password:secret*",
       "issue:acme.obtain_certificate export:certificate.export",
       "acme.obtain_certificate certificate.export"},
      {"generic-jks", "1.0.0", "1.3.0", "windows linux",
       "directory:path*/absolute-path name:string*=\"server\"/keystore-name "
       "keytool:path*/absolute-path alias:string*=\"server\"/keystore-alias "
       "output_password:secret*",
       "issue:acme.obtain_certificate write_jks:keystore.jks.write",
       "acme.obtain_certificate keystore.jks.write"},
      {"iis-standard", "1.4.0", "1.3.93", "windows",
       "store_name:string*=\"WebHosting\" site:string* host:string* port:integer*=443 "
       "sni:boolean=true replace_shared_binding:boolean=false "
       "remove_old_certificate:boolean=false cleanup_acknowledges_other_consumers:boolean=false",
       "before:certificate.inspect_endpoint issue:acme.obtain_certificate "
       "bind:iis.bind_certificate after:certificate.inspect_endpoint confirm:certificate.compare "
       "cleanup_store:windows_cert_store.cleanup",
       "certificate.inspect_endpoint acme.obtain_certificate iis.bind_certificate "
       "certificate.compare windows_cert_store.cleanup"},
      {"windows-service-pfx", "1.1.0", "1.3.0", "windows", fileFields,
       replace(fileSteps, "SERVICE", "service.restart"),
       "certificate.inspect_endpoint acme.obtain_certificate certificate.export service.restart "
       "tcp.check certificate.compare"},
      {"nginx-standard", "1.1.0", "1.3.0", "linux", fileFields,
       replace(fileSteps, "SERVICE", "service.reload"),
       "certificate.inspect_endpoint acme.obtain_certificate certificate.export service.reload "
       "tcp.check certificate.compare"},
      {"apache-standard", "1.1.0", "1.3.0", "linux windows", fileFields,
       replace(fileSteps, "SERVICE", "service.reload"),
       "certificate.inspect_endpoint acme.obtain_certificate certificate.export service.reload "
       "tcp.check certificate.compare"},
      {"tomcat-jks", "1.1.0", "1.3.0", "windows linux",
       replace(fileFields, "file-name", "keystore-name") +
           " keytool:path*/absolute-path alias:string*=\"server\"/keystore-alias",
       replace(replace(fileSteps, "SERVICE", "service.restart"), "certificate.export",
               "keystore.jks.write"),
       "certificate.inspect_endpoint acme.obtain_certificate keystore.jks.write service.restart "
       "tcp.check certificate.compare"},
      {"tomcat-p12", "1.1.0", "1.3.0", "windows linux", fileFields,
       replace(fileSteps, "SERVICE", "service.restart"),
       "certificate.inspect_endpoint acme.obtain_certificate certificate.export service.restart "
       "tcp.check certificate.compare"},
  };
  const std::vector<Template> catalog = Catalog();
  // Stops the test here if the catalogue is too short, because the loop indexes it by row number.
  // More entries are allowed; EveryRowInTableOrder checks the exact size.
  ASSERT_GE(catalog.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const Template& t = catalog[i];
    EXPECT_EQ(t.id, row.id) << "row " << i + 1;
    EXPECT_EQ(t.version, row.version) << row.id;
    // The version is stored twice, in the template and in its workflow's template_ref. Code that
    // raises one must raise the other, as setVersion in template_upgrades.cc does, or a clone
    // would name the wrong version.
    EXPECT_EQ(t.workflow.template_ref->version, row.version) << row.id;
    EXPECT_EQ(t.workflow.template_ref->id, row.id);
    EXPECT_EQ(t.minimum_agent_version, row.minimum) << row.id;
    // The platforms are also held twice, for the template and for its workflow, and both must give
    // the same list in the same order.
    EXPECT_EQ(Join(t.platforms), row.platforms) << row.id;
    EXPECT_EQ(Join(t.workflow.platforms), row.platforms) << row.id;
    EXPECT_EQ(t.category, "") << row.id;
    EXPECT_EQ(t.vendor, "Corvane");
    EXPECT_EQ(Fields(t), row.fields) << row.id;
    EXPECT_EQ(Steps(t), row.steps) << row.id;
    EXPECT_EQ(Join(t.required_actions), row.required) << row.id;
    // Catalogue workflows are marked as vendor managed; the clone test below expects the mark to
    // be gone from a copy.
    EXPECT_TRUE(t.workflow.vendor_managed);
    EXPECT_EQ(t.workflow.id, t.id);
    EXPECT_EQ(t.workflow.name, t.name);
    for (const config::WorkflowStep& s : t.workflow.steps) EXPECT_EQ(s.action_version, 1);
  }
}

// Covers what the row strings leave out: variables, step inputs, conditions, names, time-outs,
// labels and help texts.
TEST(CatalogTest, GenericEdgeCases) {
  const std::vector<Template> catalog = Catalog();
  const Template* iis = Find(catalog, "iis-standard");
  ASSERT_NE(iis, nullptr);
  // The JSON follows the order in which the variables were set: addStoreCleanup sets the first two
  // and addSharedBindingGuard the third. Running the guards in another order changes this text.
  EXPECT_EQ(json::Write(json::Value::MakeObject(iis->workflow.variables)),
            R"({"remove_old_certificate":false,"cleanup_acknowledges_other_consumers":false,)"
            R"("replace_shared_binding":false})");
  // Index 2 is the bind step, after before (0) and issue (1), as the iis-standard row shows.
  const config::WorkflowStep& bind = iis->workflow.steps[2];
  EXPECT_EQ(bind.with.Find("ip")->text(), "*");
  // create_binding is a real JSON boolean, not a "${...}" text, so its type matters here as well
  // as its presence.
  EXPECT_TRUE(bind.with.Find("create_binding")->is_bool());
  // Compares the complete last step, including key order. Both `confirmed` and
  // `activation_confirmed` take the result of the confirm step, and the condition keeps the step
  // from running until remove_old_certificate is turned on. The failure object is written even
  // when it is empty.
  EXPECT_EQ(json::Write(json::ToValue(iis->workflow.steps.back())),
            R"({"id":"cleanup_store","name":"Remove previous certificate from Windows store",)"
            R"("action":"windows_cert_store.cleanup","action_version":1,"with":{"store_name":)"
            R"("${variables.store_name}","confirmed":"${steps.confirm.matches}","acknowledged":)"
            R"("${variables.cleanup_acknowledges_other_consumers}","activation_confirmed":)"
            R"("${steps.confirm.matches}"},"when":{"operator":"true","left":)"
            R"("${variables.remove_old_certificate}"},"failure":{}})");

  const Template* nginx = Find(catalog, "nginx-standard");
  // The condition comes from addFirstIssuanceGuard: with no previous certificate there is nothing
  // to compare against, so the inspection is skipped on a first issue.
  ASSERT_TRUE(nginx->workflow.steps[0].when.has_value());
  EXPECT_EQ(json::Write(json::ToValue(*nginx->workflow.steps[0].when)),
            R"({"operator":"exists","left":"${certificate.previousThumbprint}"})");
  // generic-pem starts with the issue step, and a condition there would stop the first certificate
  // from being obtained. The guard therefore must not reach this template.
  EXPECT_FALSE(Find(catalog, "generic-pem")->workflow.steps[0].when.has_value());

  // The file-service issue step has neither name nor time-out; generic-pem's has both.
  const config::WorkflowStep& fileIssue = nginx->workflow.steps[1];
  EXPECT_EQ(fileIssue.name, "");
  EXPECT_EQ(fileIssue.timeout_seconds, 0);
  const config::WorkflowStep& pemIssue = Find(catalog, "generic-pem")->workflow.steps[0];
  EXPECT_EQ(pemIssue.name, "Obtain certificate");
  EXPECT_EQ(pemIssue.timeout_seconds, 900);

  const Template* jks = Find(catalog, "tomcat-jks");
  const config::WorkflowStep& write = jks->workflow.steps[2];
  // keystore.jks.write takes the tool path and the alias in place of a format input; the same
  // position in the other file-service templates holds certificate.export.
  EXPECT_EQ(write.with.Find("format"), nullptr);
  EXPECT_NE(write.with.Find("keytool"), nullptr);
  EXPECT_NE(write.with.Find("alias"), nullptr);

  // The label of the name field depends on what the template writes: a keystore, a set of files
  // sharing a prefix, or a single file. Each wording is checked on two templates.
  const struct {
    const char* id;
    const char* label;
  } labels[] = {{"tomcat-jks", "Keystore filename (no extension)"},
                {"generic-jks", "Keystore filename (no extension)"},
                {"nginx-standard", "Filename prefix (no extension)"},
                {"apache-standard", "Filename prefix (no extension)"},
                {"windows-service-pfx", "Filename (no extension)"},
                {"tomcat-p12", "Filename (no extension)"}};
  for (const auto& l : labels) {
    const Template* t = Find(catalog, l.id);
    auto name = std::find_if(t->fields.begin(), t->fields.end(),
                             [](const TemplateField& f) { return f.name == "name"; });
    // Ends the test before the iterator is dereferenced, should a template lose its name field.
    ASSERT_NE(name, t->fields.end()) << l.id;
    EXPECT_EQ(name->label, l.label) << l.id;
  }
  // Index 0 is store_name and, in the check after it, index 1 is name, in the order given by the
  // rows of GenericRows.
  EXPECT_EQ(Find(catalog, "windows-machine-store")->fields[0].description,
            "Local Computer certificate store (for example My or WebHosting).");
  EXPECT_EQ(Find(catalog, "tomcat-p12")->fields[1].description,
            "Enter the name without an extension; the agent adds the extension itself and writes "
            "<name>.p12.");
}

// Fixes the key names and their order in the JSON form of a template, on which readers of that
// JSON depend.
TEST(CatalogTest, TemplateJSONKeys) {
  const std::vector<Template> catalog = Catalog();
  const std::string text = json::Marshal(*Find(catalog, "generic-pem"));
  // Only the beginning is compared, up to the description key, so the description can be reworded
  // without touching this test.
  EXPECT_TRUE(text.starts_with(R"({"id":"generic-pem","version":"1.0.0","name":)"
                               R"("Save certificate as protected PEM files","description":)"))
      << text;
  EXPECT_NE(text.find(R"("fields":[{"name":"directory","label":"Destination folder","type":)"
                      R"("path","required":true,"description":"Absolute folder path on the )"
                      R"(application server.","rule":"absolute-path"},)"),
            std::string::npos)
      << text;
  // generic-pem has an empty category, and an empty category is left out of the JSON altogether
  // instead of being written as "".
  EXPECT_EQ(text.find("\"category\""), std::string::npos);
  // A default of false is written.
  EXPECT_NE(json::Marshal(*Find(catalog, "windows-machine-store")).find(R"("default":false)"),
            std::string::npos);
}

// Covers the whole catalogue in its order: 11 generic, 8 Linux, 14 Microsoft and 5 appliance
// templates, 38 in all. It repeats the generic identities but not their fields and steps, which
// GenericRows holds.
TEST(CatalogTest, EveryRowInTableOrder) {
  const struct {
    const char* id;
    const char* name;
    const char* version;  // after the catalogue guards
    const char* minimum;
    const char* platforms;
    const char* category;
  } rows[] = {
      {"windows-machine-store", "Windows machine certificate store", "1.2.0", "1.3.26", "windows", ""},
      {"generic-pem", "Save certificate as protected PEM files", "1.0.0", "1.3.0", "windows linux", ""},
      {"generic-pfx", "Save certificate as PKCS#12/PFX", "1.0.0", "1.3.0", "windows linux", ""},
      {"generic-p12", "Save certificate as PKCS#12 (.p12)", "1.0.0", "1.3.0", "windows linux", ""},
      {"generic-jks", "Java KeyStore", "1.0.0", "1.3.0", "windows linux", ""},
      {"iis-standard", "IIS HTTPS binding", "1.4.0", "1.3.93", "windows", ""},
      {"windows-service-pfx", "Windows service + PFX", "1.1.0", "1.3.0", "windows", ""},
      {"nginx-standard", "NGINX + PEM", "1.1.0", "1.3.0", "linux", ""},
      {"apache-standard", "Apache + PEM", "1.1.0", "1.3.0", "linux windows", ""},
      {"tomcat-jks", "Tomcat + JKS", "1.1.0", "1.3.0", "windows linux", ""},
      {"tomcat-p12", "Tomcat + PKCS#12 (.p12)", "1.1.0", "1.3.0", "windows linux", ""},
      {"haproxy-standard", "HAProxy (starter hook)", "1.0.0", "1.5.0", "linux", "linux-services"},
      {"caddy-standard", "Caddy (starter hook)", "1.0.0", "1.5.0", "linux", "linux-services"},
      {"traefik-standard", "Traefik (starter hook)", "1.0.0", "1.5.0", "linux", "linux-services"},
      {"litespeed-standard", "LiteSpeed (starter hook)", "1.0.0", "1.5.0", "linux", "linux-services"},
      {"postfix-standard", "Postfix (starter hook)", "1.0.0", "1.5.0", "linux", "linux-services"},
      {"dovecot-standard", "Dovecot (starter hook)", "1.0.0", "1.5.0", "linux", "linux-services"},
      {"postgresql-standard", "PostgreSQL (starter hook)", "1.0.0", "1.5.0", "linux", "linux-services"},
      {"mysql-standard", "MySQL (starter hook)", "1.0.0", "1.5.0", "linux", "linux-services"},
      {"exchange", "Exchange Server", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"exchange-hybrid", "Exchange Server hybrid connectors", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"rd-gateway", "Remote Desktop Gateway", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"rdp-listener", "Remote Desktop listener (RDP)", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"rds-deployment", "Remote Desktop Services deployment", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"rras-sstp", "Routing and Remote Access SSTP VPN", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"rras-ikev2", "Routing and Remote Access IKEv2 VPN", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"directaccess-iphttps", "DirectAccess IP-HTTPS (deprecated)", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"sql-server", "SQL Server", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"ssrs", "SQL Server Reporting Services", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"adfs", "AD FS", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"adfs-wap", "Web Application Proxy (AD FS proxy)", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"nps", "Network Policy Server (PEAP / EAP-TLS)", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"winrm-https", "WinRM HTTPS listener", "1.0.0", "1.5.0", "windows", "microsoft-services"},
      {"f5-bigip", "F5 BIG-IP (iControl REST)", "1.0.0", "1.5.0", "windows linux", "appliance"},
      {"fortigate", "FortiGate (REST API)", "1.0.0", "1.5.0", "windows linux", "appliance"},
      {"paloalto-panos", "Palo Alto Networks PAN-OS (XML API)", "1.0.0", "1.5.0", "windows linux", "appliance"},
      {"netscaler-adc", "NetScaler ADC (NITRO API)", "1.0.0", "1.5.0", "windows linux", "appliance"},
      {"sonicwall", "SonicWall (SonicOS API)", "1.0.0", "1.5.0", "windows linux", "appliance"},
  };
  const std::vector<Template> catalog = Catalog();
  // The sizes must be equal, so a new template fails this test until it has a row at the right
  // place. Being an ASSERT, it also protects the indexing below.
  ASSERT_EQ(catalog.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    const Template& t = catalog[i];
    EXPECT_EQ(t.id, row.id) << "row " << i + 1;
    EXPECT_EQ(t.name, row.name) << row.id;
    EXPECT_EQ(t.version, row.version) << row.id;
    EXPECT_EQ(t.minimum_agent_version, row.minimum) << row.id;
    EXPECT_EQ(Join(t.platforms), row.platforms) << row.id;
    EXPECT_EQ(t.category, row.category) << row.id;
  }
}

// Builds the catalogue three times and changes the first result in between. Templates that shared
// steps, fields or variables between calls would let the change show up in the third.
TEST(CatalogTest, CallsAreIndependent) {
  std::vector<Template> first = Catalog();
  const std::vector<Template> second = Catalog();
  ASSERT_EQ(json::Marshal(first), json::Marshal(second));
  // Step 1 of entry 0 is install_store of windows-machine-store. Inputs, a field and, in entry 5
  // (iis-standard), a workflow variable are each changed, since each could be shared
  // independently.
  first[0].workflow.steps[1].with.Set("store_name", json::Value::String("Root"));
  first[0].fields[0].label = "changed";
  first[5].workflow.variables.Set("replace_shared_binding", json::Value::Bool(true));
  // A fresh call is compared with `second`, which was built before the changes and never touched.
  EXPECT_EQ(json::Marshal(Catalog()), json::Marshal(second));
}

TEST(MakeTemplateTest, Rules) {
  // A field with help keeps it; a name field gets no rule when no step writes a file.
  std::vector<TemplateField> fields{
      makeField("name", "", "string", true),
      makeField("store_name", "Store", "string", true, std::nullopt, "Own help."),
      makeField("keytool", "Tool", "path", true),
      makeField("custom", "Custom", "string", false),
  };
  // Passes the issue step twice to show that required_actions names a repeated action once. The
  // empty description makes the builder write one itself.
  Template t = makeTemplate("x-test", "X", {"windows"}, std::move(fields), {},
                            {issueStep(), issueStep()});
  // The name rule depends on the output format. The two issue steps write no file, so there is no
  // format and the field stays without a rule.
  EXPECT_EQ(t.fields[0].rule, "");
  // An empty label and an empty description are filled in from the field's name, here with the
  // general wording because no format is known.
  EXPECT_EQ(t.fields[0].label, "Filename prefix");
  EXPECT_EQ(t.fields[0].description,
            "Base filename or keystore filename for the installed certificate.");
  EXPECT_EQ(t.fields[1].description, "Own help.");
  // keytool gets its rule from the builder, whatever the steps are; makeField was given none.
  EXPECT_EQ(t.fields[2].rule, "absolute-path");
  // A field the builder has no text for keeps an empty description and is not refused.
  EXPECT_EQ(t.fields[3].description, "");
  EXPECT_EQ(t.description, "X with editable workflow steps.");
  EXPECT_EQ(t.required_actions, std::vector<std::string>{"acme.obtain_certificate"});
  EXPECT_TRUE(t.workflow.secret_refs.empty());

  // An export whose format is not a text does not fix the format; a later one does.
  json::Object numeric;
  // A number is a valid JSON value but no usable format, so outputFormat has to look past this
  // step.
  numeric.Set("format", json::Value::Int(1));
  json::Object der;
  der.Set("format", json::Value::String("der"));
  // Step a is passed over and step b decides, which shows that the search goes on after an
  // unusable format.
  EXPECT_EQ(outputFormat({makeStep("a", "", "certificate.export", numeric),
                          makeStep("b", "", "certificate.export", der)}),
            "der");
  // keystore.jks.write carries no format input; the action alone stands for "jks".
  EXPECT_EQ(outputFormat({makeStep("a", "", "certificate.export", numeric),
                          makeStep("b", "", "keystore.jks.write")}),
            "jks");
  // An export without a format input leaves the result empty and does not fall back to a default.
  EXPECT_EQ(outputFormat({makeStep("a", "", "certificate.export")}), "");

  // crtkey shows that one format can stand for several files. A format with no entry of its own
  // yields an empty text, which centralssl stands for here.
  const struct {
    const char* format;
    const char* files;
  } files[] = {{"der", "<name>.cer"},
               {"p7b", "<name>.p7b"},
               {"crtkey", "<name>.crt, <name>.key and <name>-chain.crt"},
               {"centralssl", ""}};
  for (const auto& f : files) EXPECT_EQ(OutputFiles(f.format), f.files) << f.format;
  // The keystore wording differs from that of the other formats: it says "keystore name" and names
  // the .jks extension the agent adds.
  EXPECT_EQ(NameFieldHint("jks"),
            "Enter the keystore name without an extension; the agent adds .jks itself and writes "
            "<name>.jks.");
}

TEST(CloneTemplateTest, Clones) {
  // 8443 differs from the template's default of 443, so the check on the variables below can tell
  // the given value from the default.
  json::Object port;
  port.Set("port", json::Value::Int(8443));
  auto clone = CloneTemplate("tomcat-jks", "web-workflow", "Web", port);
  ASSERT_TRUE(clone.has_value());
  EXPECT_EQ(clone->id, "web-workflow");
  EXPECT_EQ(clone->name, "Web");
  EXPECT_FALSE(clone->vendor_managed);
  // The clone holds just the value passed in. Field defaults such as name="certificate" are not
  // copied into the variables; only variables the template's workflow already has are carried
  // over, as the IIS case below shows.
  EXPECT_EQ(json::Write(json::Value::MakeObject(clone->variables)), R"({"port":8443})");
  // The secret appears by field name alone. Its value is neither asked for nor stored when
  // cloning.
  EXPECT_EQ(clone->secret_refs, std::vector<std::string>{"output_password"});
  const std::vector<Template> catalog = Catalog();
  const Template* t = Find(catalog, "tomcat-jks");
  // The steps are copied unchanged, conditions included, and template_ref keeps the template's
  // version. The upgrades in template_upgrades.cc rely on both to recognise a stored workflow.
  EXPECT_EQ(json::Marshal(clone->steps), json::Marshal(t->workflow.steps));
  EXPECT_EQ(clone->template_ref->version, "1.1.0");

  // iis-standard brings three variables set to false. The given value must win over the template's
  // for its own name and leave the other two as they were.
  json::Object shared;
  shared.Set("replace_shared_binding", json::Value::Bool(true));
  auto iis = CloneTemplate("iis-standard", "iis", "IIS", shared);
  ASSERT_TRUE(iis.has_value());
  EXPECT_TRUE(iis->variables.Find("replace_shared_binding")->bool_value());
  EXPECT_FALSE(iis->variables.Find("remove_old_certificate")->bool_value());

  // The first two are in the catalogue but list linux as their only platform; the third does not
  // exist. All of them must give no result rather than an empty workflow.
  for (const char* refused : {"nginx-standard", "haproxy-standard", "no-such-template"}) {
    EXPECT_FALSE(CloneTemplate(refused, "w", "W", {}).has_value()) << refused;
  }
}

// A sample value for a required field without default.
json::Value Sample(const TemplateField& f) {
  // Both samples are absolute paths, because path fields such as directory and keytool carry the
  // absolute-path rule.
  if (f.type == "path") return json::Value::String(f.name == "keytool" ? "/usr/bin/keytool" : "/srv/certs");
  if (f.type == "integer") return json::Value::Int(8443);
  if (f.type == "boolean") return json::Value::Bool(true);
  if (f.type == "credential") return json::Value::String("local");
  if (f.name == "host") return json::Value::String("www.example.com");
  if (f.name == "site") return json::Value::String("Default Web Site");
  // Used for every other required text, so a new field with a stricter rule needs its own line
  // above.
  return json::Value::String("sample");
}

// Fills in each template as a user would, clones it and runs the engine's check, so a reference to
// a variable no field supplies can come to light here.
TEST(CloneTemplateTest, FilledTemplatesPassValidationForSaving) {
  auto registry = DefaultRegistry();
  Engine engine(registry);
  // Counts the templates that reach the check. Both skips below are silent, and without the count
  // a loop that skipped everything would pass.
  size_t validated = 0;
  for (const Template& t : Catalog()) {
    // Skips templates that do not list windows, such as nginx-standard, which CloneTemplate
    // refuses in the test above.
    if (std::find(t.platforms.begin(), t.platforms.end(), "windows") == t.platforms.end()) continue;
    // Kinds this build has not registered yet leave their templates for when they are.
    const bool complete = std::all_of(t.required_actions.begin(), t.required_actions.end(),
                                      [&](const std::string& type) {
                                        return registry->Get(type, 1) != nullptr;
                                      });
    if (!complete) continue;
    json::Object values;
    for (const TemplateField& f : t.fields) {
      // Secrets are never passed as variable values; the clone refers to them through secret_refs.
      if (f.type == "secret") continue;
      // A default goes first, even for an optional field. An optional field without a default is
      // left out, so the check also covers workflows that lack it.
      if (f.default_value) {
        values.Set(f.name, *f.default_value);
      } else if (f.required) {
        values.Set(f.name, Sample(f));
      }
    }
    // Takes at most 40 characters of the template id, so the workflow id is at most 43 long with
    // its prefix. No id in the catalogue table reaches that limit.
    auto clone = CloneTemplate(t.id, "wf-" + t.id.substr(0, 40), t.name, values);
    ASSERT_TRUE(clone.has_value()) << t.id;
    base::Status valid = engine.ValidateForSave(*clone);
    // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
    // called on a good status.
    EXPECT_TRUE(valid) << t.id << ": " << valid.error().message();
    ++validated;
  }
  // Ten of the eleven generic templates list windows, so a floor of 8 leaves a little slack while
  // still catching a registry that has lost several actions.
  EXPECT_GE(validated, 8u);
}

}  // namespace
}  // namespace corvane::workflow
