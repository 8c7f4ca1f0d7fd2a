// The Linux starter-hook templates: facts per kind, the composed texts, and that the catalogue
// lists them without letting them be cloned.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json/bind.h"
#include "hooks/starters.h"
#include "workflow/template_groups.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// The rows must stand in the order of ServiceStarterKinds, because each template is matched to its
// row by index. Kinds with an endpoint check have two more fields and three more steps than the
// rest: 4 and 6 instead of 2 and 3.
TEST(LinuxTemplatesTest, FactsPerKind) {
  const struct {
    const char* kind;
    const char* name;
    size_t fields, steps;
    // The required actions joined by single spaces, so both their order and their number are
    // checked by one string comparison.
    const char* required;
  } rows[] = {
      {"haproxy", "HAProxy (starter hook)", 4, 6, "acme.obtain_certificate certificate.export hook.run tcp.check certificate.inspect_endpoint certificate.compare"},
      {"caddy", "Caddy (starter hook)", 4, 6, "acme.obtain_certificate certificate.export hook.run tcp.check certificate.inspect_endpoint certificate.compare"},
      {"traefik", "Traefik (starter hook)", 4, 6, "acme.obtain_certificate certificate.export hook.run tcp.check certificate.inspect_endpoint certificate.compare"},
      {"litespeed", "LiteSpeed (starter hook)", 4, 6, "acme.obtain_certificate certificate.export hook.run tcp.check certificate.inspect_endpoint certificate.compare"},
      {"postfix", "Postfix (starter hook)", 2, 3, "acme.obtain_certificate certificate.export hook.run"},
      {"dovecot", "Dovecot (starter hook)", 2, 3, "acme.obtain_certificate certificate.export hook.run"},
      {"postgresql", "PostgreSQL (starter hook)", 2, 3, "acme.obtain_certificate certificate.export hook.run"},
      {"mysql", "MySQL (starter hook)", 2, 3, "acme.obtain_certificate certificate.export hook.run"},
  };
  const std::vector<Template> templates = linuxServiceTemplates();
  // Must stop the test on a mismatch, since the loop uses the template index to read rows and
  // would run past its end if there were more templates.
  ASSERT_EQ(templates.size(), std::size(rows));
  for (size_t i = 0; i < templates.size(); ++i) {
    const Template& t = templates[i];
    const auto& row = rows[i];
    const std::string hook = hooks::StarterHookName(row.kind);
    EXPECT_EQ(t.id, LinuxServiceTemplateID(row.kind));
    // Spells the id out as well, because the comparison above would still pass if
    // LinuxServiceTemplateID itself changed its suffix.
    EXPECT_EQ(t.id, std::string(row.kind) + "-standard");
    EXPECT_EQ(t.name, row.name);
    EXPECT_EQ(t.version, "1.0.0");
    // The workflow carries its own copy of the template version, which linuxServiceTemplate sets
    // separately.
    EXPECT_EQ(t.workflow.template_ref->version, "1.0.0");
    EXPECT_EQ(t.minimum_agent_version, "1.5.0");
    EXPECT_EQ(t.category, "linux-services");
    EXPECT_EQ(t.platforms, std::vector<std::string>{"linux"});
    EXPECT_TRUE(t.workflow.secret_refs.empty());
    EXPECT_EQ(t.fields.size(), row.fields) << row.kind;
    // Stops here on a wrong count, because steps 1 and 2 are read by position below.
    ASSERT_EQ(t.workflow.steps.size(), row.steps) << row.kind;
    std::string required;
    // The separator goes before every action but the first, so there is no leading or trailing
    // space to upset the comparison.
    for (const std::string& a : t.required_actions) required += (required.empty() ? "" : " ") + a;
    EXPECT_EQ(required, row.required) << row.kind;

    // The script step carries the save step's inputs plus the script.
    const config::WorkflowStep& save = t.workflow.steps[1];
    // Step 0 issues the certificate, step 1 saves it and step 2 runs the hook.
    const config::WorkflowStep& script = t.workflow.steps[2];
    EXPECT_EQ(script.id, "script-1");
    EXPECT_EQ(script.name, "Run script " + hook);
    EXPECT_EQ(script.timeout_seconds, 600);
    // Starts from a copy of the save inputs, so an input added to the save step but not passed to
    // the hook fails the test. Equal sizes plus a lookup of each expected key also rule out extra
    // inputs on the script step.
    json::Object expected = save.with;
    expected.Set("script", json::Value::String(hook));
    ASSERT_EQ(script.with.size(), expected.size());
    for (const json::Member& m : expected.members()) {
      // Checked fatally because the next line dereferences the result.
      ASSERT_NE(script.with.Find(m.key), nullptr) << m.key;
      EXPECT_EQ(*script.with.Find(m.key), m.value) << m.key;
    }
    EXPECT_TRUE(save.with.Find("unencrypted_key")->bool_value());
    // No step is conditional: verified kinds always check the endpoint, and the others have no
    // check steps at all.
    for (const config::WorkflowStep& s : t.workflow.steps) EXPECT_FALSE(s.when.has_value());

    // The composed folder help is kept, not replaced by the generic one.
    EXPECT_EQ(t.fields[0].description,
              "Absolute folder the agent saves the PEM files in, for example /etc/corvane/certs/" +
                  std::string(row.kind) +
                  ". The agent must be allowed to write there: prepare it once with sudo corvane "
                  "tui. " + hook + " copies the files from it to where " +
                  hooks::ServiceDefaultsFor(row.kind)->Label + " reads them.");
    // linuxServiceTemplate passes no rule for either field and an empty label for the name, so
    // these three checks cover what the shared template code fills in.
    EXPECT_EQ(t.fields[0].rule, "absolute-path");
    EXPECT_EQ(t.fields[1].rule, "file-name");
    EXPECT_EQ(t.fields[1].label, "Filename prefix (no extension)");
  }
}

// Covers the three forms of the text: reload only, neither test nor reload but verified, and test,
// reload and verified together.
TEST(LinuxTemplatesTest, Descriptions) {
  EXPECT_EQ(linuxServiceTemplate("postgresql").description,
            "Save PEM files with an unencrypted key and run corvane-postgresql.sh as root, which "
            "installs them for PostgreSQL and reloads it. Needs corvane-postgresql.sh: run sudo "
            "corvane hooks starter postgresql --write (or sudo corvane tui) on the host first.");
  EXPECT_EQ(linuxServiceTemplate("traefik").description,
            "Save PEM files with an unencrypted key and run corvane-traefik.sh as root, which "
            "installs them for Traefik; then check that the endpoint serves the new certificate. "
            "Needs corvane-traefik.sh: run sudo corvane hooks starter traefik --write (or sudo "
            "corvane tui) on the host first.");
  EXPECT_NE(linuxServiceTemplate("haproxy").description.find(
                "installs them for HAProxy, tests the configuration and reloads it; then check"),
            std::string::npos);
}

// Checks the position in the whole catalogue, so adding or removing a template ahead of this group
// changes the expected index.
TEST(LinuxTemplatesTest, ListedButNotCloneable) {
  const std::vector<Template> catalog = Catalog();
  std::vector<std::string> ids;
  for (const Template& t : catalog) ids.push_back(t.id);
  auto first = std::find(ids.begin(), ids.end(), "haproxy-standard");
  ASSERT_NE(first, ids.end());
  // Eleven templates come before the group, which then takes indexes 11 to 18.
  EXPECT_EQ(first - ids.begin(), 11);
  // With eight kinds, the last one is seven places after the first.
  EXPECT_EQ(*(first + 7), "mysql-standard");
  for (const std::string& kind : hooks::ServiceStarterKinds()) {
    // The ids are listed in the catalogue, yet cloning must give no value for each of them, even
    // with a plain id and name.
    EXPECT_FALSE(CloneTemplate(LinuxServiceTemplateID(kind), "w", "W", {}).has_value()) << kind;
  }
}

}  // namespace
}  // namespace corvane::workflow
