// The stored-workflow upgrades as a table of stored fixtures, each changed in one place from the
// shape an older template version made; and the chain the service's start runs.
#include "workflow/template_upgrades.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/json/bind.h"
#include "workflow/test_util.h"

namespace corvane::workflow {
namespace {

namespace json = base::json;

// The workflow the catalogue template `id` made at template version `version`: its current
// steps up to `steps` (all when 0), the first-issuance condition removed, clean-up variables gone.
config::Workflow Stored(std::string_view id, std::string_view version, size_t steps = 0) {
  for (const Template& t : Catalog()) {
    if (t.id != id) continue;
    config::Workflow w;
    // The round trip through JSON gives the fixture its own config::Workflow, so the edits below
    // do not reach the catalogue's template.
    EXPECT_TRUE(json::Bind(json::ToValue(t.workflow), w));
    w.id = "stored";
    w.vendor_managed = false;
    w.template_ref->version = std::string(version);
    if (steps != 0) w.steps.resize(steps);
    // Only templates whose first step is "before" lose a condition here; the first step of any
    // other template keeps whatever it has.
    if (!w.steps.empty() && w.steps[0].id == "before") w.steps[0].when.reset();
    // Clearing all variables lets the tests see exactly which ones an upgrade adds, and lets
    // AddVariables count up from nothing.
    w.variables = {};
    for (config::WorkflowStep& s : w.steps) {
      s.name = "My " + s.id;  // display names are never compared
      if (s.action == "iis.bind_certificate") {
        // The whole input map is replaced, not trimmed, so the binding step has exactly these
        // seven inputs and no replace_shared_binding.
        json::Object legacy;
        for (const char* key : {"store_name", "site_id", "host", "port", "sni"}) {
          legacy.Set(key, variableRef(key));
        }
        // These two are literals rather than references, and their kinds matter: create_binding
        // must be a boolean, since the text "true" would not compare equal.
        legacy.Set("ip", json::Value::String("*"));
        legacy.Set("create_binding", json::Value::Bool(true));
        s.with = legacy;
      }
    }
    return w;
  }
  ADD_FAILURE() << "no template " << id;
  return {};
}

// Two steps are kept, issue and install_store; the upgrade has to add verify_store, confirm and
// cleanup_store itself.
config::Workflow MachineStore100() { return Stored("windows-machine-store", "1.0.0", 2); }

// A store workflow whose clean-up step still has the inputs from before the acknowledgement.
config::Workflow MachineStoreOldCleanup() {
  config::Workflow w = Stored("windows-machine-store", "1.2.0");
  config::WorkflowStep& cleanup = w.steps.back();
  cleanup.with = {};
  cleanup.with.Set("store_name", variableRef("store_name"));
  cleanup.with.Set("confirmed", json::Value::String("${steps.confirm.matches}"));
  // This is the display name the inputs upgrade replaces. A step carrying any other name, such as
  // "Tidy the store" below, gets the new inputs but keeps its name.
  cleanup.name = "Evaluate previous Windows store certificate";
  w.variables.Set("remove_old_certificate", json::Value::Bool(false));
  return w;
}

void AddVariables(config::Workflow& w, size_t count) {
  // The bound is the total size, so variables already present count: with remove_old_certificate
  // set, a count of 127 adds 126 more, v0 to v125.
  for (size_t i = 0; w.variables.size() < count; ++i) {
    w.variables.Set("v" + std::to_string(i), json::Value::Int(1));
  }
}

std::string StepIDs(const config::Workflow& w) {
  std::string out;
  for (const config::WorkflowStep& s : w.steps) out += (out.empty() ? "" : " ") + s.id;
  return out;
}

TEST(TemplateUpgradesTest, Table) {
  using Upgrade = bool (*)(config::Workflow&);
  // Each fixture is a function, so every case builds a fresh workflow that its upgrade may change
  // in place. A null check means there is nothing to verify beyond the answer and, for an
  // unchanged case, the identical JSON.
  const struct {
    const char* what;
    std::function<config::Workflow()> stored;
    Upgrade upgrade;
    bool changed;
    std::function<void(const config::Workflow&)> check;
  } cases[] = {
      {"machine store 1.0.0 untouched", MachineStore100, UpgradeStoreCleanup, true,
       [](const config::Workflow& w) {
         EXPECT_EQ(StepIDs(w), "issue install_store verify_store confirm cleanup_store");
         // Comparing the written text pins the order and the kinds of the new variables as well as
         // their values; both must be false as booleans.
         EXPECT_EQ(json::Write(json::Value::MakeObject(w.variables)),
                   R"({"remove_old_certificate":false,"cleanup_acknowledges_other_consumers":false})");
         EXPECT_EQ(w.template_ref->version, "1.2.0");
         EXPECT_EQ(w.version, 2);
         EXPECT_EQ(w.steps.back().with.size(), 3u);  // the new clean-up inputs
       }},
      {"extra step",
       [] {
         auto w = MachineStore100();
         w.steps.push_back(makeStep("extra", "", "workflow.wait"));
         return w;
       },
       UpgradeStoreCleanup, false, nullptr},
      {"step time-out 600",
       [] {
         auto w = MachineStore100();
         // Only 0 and 300 count as the same time-out, so 600 is an edit and blocks the upgrade.
         w.steps[1].timeout_seconds = 600;
         return w;
       },
       UpgradeStoreCleanup, false, nullptr},
      {"step time-out 300 is the default",
       [] {
         auto w = MachineStore100();
         // The reverse of the case above: an explicit 300 equals an unset 0 in normal form, so the
         // step still counts as untouched.
         w.steps[1].timeout_seconds = 300;
         return w;
       },
       UpgradeStoreCleanup, true, nullptr},
      {"input as text instead of boolean",
       [] {
         // Two copies that differ only in the kind of x show that sameStep tells a boolean from
         // its text form. The copy returned must then be left alone by the upgrade too.
         auto w = MachineStore100();
         w.steps[0].with.Set("x", json::Value::Bool(true));
         auto v = MachineStore100();
         v.steps[0].with.Set("x", json::Value::String("true"));
         EXPECT_FALSE(sameStep(w.steps[0], v.steps[0]));
         return v;
       },
       UpgradeStoreCleanup, false, nullptr},
      {"remove_old_certificate stored as text",
       [] {
         auto w = MachineStore100();
         w.variables.Set("remove_old_certificate", json::Value::String("false"));
         return w;
       },
       UpgradeStoreCleanup, false, nullptr},
      {"126 variables leave room",
       [] {
         auto w = MachineStore100();
         // The steps upgrade adds two variables, so 126 + 2 = 128 just fits, while 127 + 2 = 129
         // in the next case does not.
         AddVariables(w, 126);
         return w;
       },
       UpgradeStoreCleanup, true, nullptr},
      {"127 variables block the steps upgrade",
       [] {
         auto w = MachineStore100();
         AddVariables(w, 127);
         return w;
       },
       UpgradeStoreCleanup, false, nullptr},
      {"old clean-up inputs, own name, 127 variables", [] {
         auto w = MachineStoreOldCleanup();
         w.steps.back().name = "Tidy the store";
         // The inputs upgrade adds a single variable, so 127 + 1 = 128 still fits here although
         // the same count blocks the steps upgrade.
         AddVariables(w, 127);
         return w;
       },
       UpgradeStoreCleanup, true,
       [](const config::Workflow& w) {
         EXPECT_EQ(w.steps.back().name, "Tidy the store");
         EXPECT_NE(w.steps.back().with.Find("acknowledged"), nullptr);
         EXPECT_EQ(w.variables.size(), 128u);
         EXPECT_EQ(w.version, 2);
       }},
      {"old clean-up inputs, 128 variables",
       [] {
         auto w = MachineStoreOldCleanup();
         AddVariables(w, 128);
         return w;
       },
       UpgradeStoreCleanup, false, nullptr},
      {"old clean-up name renamed", MachineStoreOldCleanup, UpgradeStoreCleanup, true,
       [](const config::Workflow& w) {
         EXPECT_EQ(w.steps.back().name, "Remove previous certificate from Windows store");
         EXPECT_EQ(w.template_ref->version, "1.2.0");
       }},
      {"two clean-up steps",
       [] {
         auto w = MachineStoreOldCleanup();
         // Copying an element of the vector into itself is allowed by push_back even when it
         // reallocates. With two clean-up steps the upgrade touches neither.
         w.steps.push_back(w.steps.back());
         w.steps.back().id = "cleanup_again";
         return w;
       },
       UpgradeStoreCleanup, false, nullptr},
      {"tomcat-jks untouched", [] { return Stored("tomcat-jks", "1.0.0"); }, UpgradeFirstIssuance,
       true,
       [](const config::Workflow& w) {
         // ASSERT stops the check here when there is no condition, because the next line
         // dereferences it.
         ASSERT_TRUE(w.steps[0].when.has_value());
         EXPECT_EQ(w.steps[0].when->op, "exists");
         // This upgrade raises the workflow's own version but leaves the template version as it
         // was, unlike the store and binding upgrades.
         EXPECT_EQ(w.template_ref->version, "1.0.0");
         EXPECT_EQ(w.version, 2);
       }},
      {"tomcat-jks whose later step reads the before step",
       [] {
         auto w = Stored("tomcat-jks", "1.0.0");
         // Once guarded, the first step can be skipped, so a workflow in which a later step reads
         // its output has to stay as it is.
         w.steps[6].with.Set("actual_thumbprint",
                             json::Value::String("${steps.before.thumbprint}"));
         return w;
       },
       UpgradeFirstIssuance, false, nullptr},
      {"already guarded",
       [] {
         auto w = Stored("tomcat-jks", "1.0.0");
         // The first application happens inside the fixture; the table then applies the upgrade
         // again and expects false, which covers idempotence.
         EXPECT_TRUE(UpgradeFirstIssuance(w));
         return w;
       },
       UpgradeFirstIssuance, false, nullptr},
      {"before step with a retry",
       [] {
         auto w = Stored("nginx-standard", "1.0.0");
         w.steps[0].failure.retries = 1;
         return w;
       },
       UpgradeFirstIssuance, false, nullptr},
      {"generic-pem is not guarded", [] { return Stored("generic-pem", "1.0.0"); },
       UpgradeFirstIssuance, false, nullptr},
      {"iis 1.3.0 with the old binding inputs", [] { return Stored("iis-standard", "1.3.0"); },
       UpgradeIISBinding, true,
       [](const config::Workflow& w) {
         EXPECT_EQ(w.template_ref->version, "1.4.0");
         EXPECT_EQ(w.steps[2].with.Find("replace_shared_binding")->text(),
                   "${variables.replace_shared_binding}");
         EXPECT_FALSE(w.variables.Find("replace_shared_binding")->bool_value());
       }},
      {"iis 1.3.0 binding already with replace_shared_binding",
       [] {
         auto w = Stored("iis-standard", "1.3.0");
         // The extra input means the step no longer matches the 1.3.0 shape, so the upgrade leaves
         // even the template version alone.
         w.steps[2].with.Set("replace_shared_binding", variableRef("replace_shared_binding"));
         return w;
       },
       UpgradeIISBinding, false, nullptr},
      {"iis 1.2.0", [] { return Stored("iis-standard", "1.2.0"); }, UpgradeIISBinding, false,
       nullptr},
  };
  for (const auto& c : cases) {
    config::Workflow w = c.stored();
    // The serialised form is taken before the upgrade so that a refusal is shown to leave no
    // partial change behind.
    const std::string before = json::Marshal(w);
    EXPECT_EQ(c.upgrade(w), c.changed) << c.what;
    if (!c.changed) {
      EXPECT_EQ(json::Marshal(w), before) << c.what;
    }
    if (c.check) c.check(w);
  }
}

TEST(TemplateUpgradesTest, IISFromFirstVersionInOnePass) {
  // Five steps are before, issue, bind, after and confirm, so only cleanup_store is left for the
  // store upgrade to add.
  config::Workflow w = Stored("iis-standard", "1.0.0", 5);
  auto all = [](config::Workflow& w) {
    // Each result is stored before they are combined; writing the calls straight into a || b || c
    // would stop at the first true and skip the later upgrades. The order matters as well:
    // UpgradeIISBinding refuses 1.2.0, so the store upgrade must move the template version on
    // first.
    const bool a = UpgradeStoreCleanup(w);
    const bool b = UpgradeFirstIssuance(w);
    const bool c = UpgradeIISBinding(w);
    return a || b || c;
  };
  ASSERT_TRUE(all(w));
  EXPECT_EQ(w.template_ref->version, "1.4.0");
  // Three upgrades apply and each raises the version by one, from 1 to 4.
  EXPECT_EQ(w.version, 4);
  EXPECT_EQ(StepIDs(w), "before issue bind after confirm cleanup_store");
  EXPECT_TRUE(w.steps[0].when.has_value());
  const std::string once = json::Marshal(w);
  EXPECT_FALSE(all(w));
  EXPECT_EQ(json::Marshal(w), once);
}

}  // namespace
}  // namespace corvane::workflow
