/*
 * Pins down how the configuration accessors turn stored settings, which may be unset, zero or
 * negative, into the values that take effect. The tests fill a Config in memory, from scratch or
 * from fixtures, then call an accessor and compare its result, so no document is parsed. Some
 * tests run a table of cases. Others change one object step by step, so their assertions depend on
 * the statements before them and cannot be reordered freely.
 */
#include "config/accessors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/deployment_window.h"
#include "config/test_configs.h"

namespace corvane::config {
namespace {

// Zero and negative minutes both select the default, which is 60 minutes for the managed check and
// 12 hours for renewal. Positive values are used as given: 5 becomes five minutes and 1440 becomes
// 24 hours.
TEST(AccessorsTest, CheckIntervals) {
  struct Case {
    int64_t managed_minutes;
    int64_t renewal_minutes;
    base::Duration managed;
    base::Duration renewal;
  };
  const std::vector<Case> cases = {
      {0, 0, base::kMinute * 60, base::kHour * 12},
      {-5, -1, base::kMinute * 60, base::kHour * 12},
      {5, 1, base::kMinute * 5, base::kMinute},
      {1440, 1440, base::kHour * 24, base::kHour * 24},
  };
  for (const Case& c : cases) {
    Config config;
    config.managed_check_interval_minutes = c.managed_minutes;
    config.renewal_check_interval_minutes = c.renewal_minutes;
    EXPECT_EQ(ManagedCheckInterval(config), c.managed) << c.managed_minutes;
    EXPECT_EQ(RenewalCheckInterval(config), c.renewal) << c.renewal_minutes;
  }
}

// An unset optional is a state of its own here: post_install_recheck counts as on until it is
// explicitly false. For step output the setting of the certificate's own workflow wins over the
// document's, and with neither set the answer is true.
TEST(AccessorsTest, TriStates) {
  Config config;
  EXPECT_TRUE(PostInstallRecheckEnabled(config));
  config.post_install_recheck = false;
  EXPECT_FALSE(PostInstallRecheckEnabled(config));
  config.post_install_recheck = true;
  EXPECT_TRUE(PostInstallRecheckEnabled(config));

  // The two certificates differ only in workflow_id, so a different result for them can come only
  // from the workflow lookup.
  const Certificate plain = fixtures::ACMECertificate();
  Certificate with_workflow = fixtures::ACMECertificate();
  with_workflow.workflow_id = "wf";
  // The matching workflow stands second, so an accessor that simply took the first entry would be
  // caught.
  config.workflows = {fixtures::MinimalWorkflow("other"), fixtures::MinimalWorkflow("wf")};
  struct Case {
    std::optional<bool> document;
    std::optional<bool> workflow;
    bool plain;
    bool with_workflow;
  };
  // In the row {false, true, false, true} the document says off and workflow "wf" says on: plain
  // follows the document and gives false, while with_workflow follows "wf" and gives true.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, true},
      {false, std::nullopt, false, false},
      {std::nullopt, false, true, false},
      {false, true, false, true},
      {true, false, true, false},
  };
  for (const Case& c : cases) {
    config.report_step_output = c.document;
    config.workflows[1].report_step_output = c.workflow;
    // Another workflow's setting never applies.
    config.workflows[0].report_step_output = !c.with_workflow;
    EXPECT_EQ(ReportsStepOutput(config, plain), c.plain);
    EXPECT_EQ(ReportsStepOutput(config, with_workflow), c.with_workflow);
  }
}

// The value must be exactly "accept" in lower case; both the unset default and "Accept" leave
// remote credentials refused.
TEST(AccessorsTest, RemoteCredentials) {
  Config config;
  EXPECT_FALSE(RemoteCredentialsAccepted(config));
  config.remote_credentials = "Accept";
  EXPECT_FALSE(RemoteCredentialsAccepted(config));
  config.remote_credentials = "accept";
  EXPECT_TRUE(RemoteCredentialsAccepted(config));
}

TEST(AccessorsTest, TemplateAndStoreMonitoring) {
  Store plain = fixtures::StoreOf("personal");
  Store templated = fixtures::StoreOf("web", "LocalMachine", "WebHosting");
  // Blanks around the name do not stop this store from counting as templated, whereas a name of
  // only a space and a tab counts as no template.
  templated.template_name = " WebServer ";
  Store blank_template = fixtures::StoreOf("blank");
  blank_template.template_name = " \t";
  // Copied after the template name is set, so it differs from templated only in being disabled.
  Store disabled = templated;
  disabled.enabled = false;

  Config config;
  // None of these three stores qualifies: one has no template, one has a blank name and one is
  // disabled. Adding the enabled templated store is what turns the result to true.
  config.stores = {plain, blank_template, disabled};
  EXPECT_FALSE(TemplateMonitoringEnabled(config));
  config.stores.push_back(templated);
  EXPECT_TRUE(TemplateMonitoringEnabled(config));
  // An explicit false wins even though a qualifying store is present.
  config.template_monitoring = false;
  EXPECT_FALSE(TemplateMonitoringEnabled(config));

  struct Case {
    std::optional<bool> template_monitoring;
    bool plain, blank_template, templated, disabled;
  };
  // The setting affects templated stores alone: false in the second row turns templated off but
  // leaves plain and blank_template on. The disabled store stays unmonitored in all three rows,
  // even when the setting is true.
  const std::vector<Case> cases = {
      {std::nullopt, true, true, true, false},
      {false, true, true, false, false},
      {true, true, true, true, false},
  };
  for (const Case& c : cases) {
    config.template_monitoring = c.template_monitoring;
    EXPECT_EQ(StoreMonitoringEnabled(config, plain), c.plain);
    EXPECT_EQ(StoreMonitoringEnabled(config, blank_template), c.blank_template);
    EXPECT_EQ(StoreMonitoringEnabled(config, templated), c.templated);
    EXPECT_EQ(StoreMonitoringEnabled(config, disabled), c.disabled);
  }
}

TEST(AccessorsTest, StorePurge) {
  struct Case {
    std::string name;
    std::optional<StorePurgeSettings> block;
    StorePurgeSettings want;
  };
  // Zero is handled field by field. With {true, 0, 0, 0} the interval becomes 24 and the
  // generations 1, but retain_days stays 0; with the purge disabled the same zeros give 7 days.
  // Negative values fall back to the defaults for all three numbers.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, {false, 24, 7, 1}},
      {"zeros, disabled", StorePurgeSettings{false, 0, 0, 0}, {false, 24, 7, 1}},
      {"zeros, enabled", StorePurgeSettings{true, 0, 0, 0}, {true, 24, 0, 1}},
      {"negative", StorePurgeSettings{true, -1, -1, -1}, {true, 24, 7, 1}},
      {"set", StorePurgeSettings{true, 6, 30, 3}, {true, 6, 30, 3}},
      {"set, disabled", StorePurgeSettings{false, 6, 30, 3}, {false, 6, 30, 3}},
  };
  for (const Case& c : cases) {
    Config config;
    config.store_purge = c.block;
    const StorePurgeSettings got = StorePurgeSettingsEffective(config);
    EXPECT_EQ(got.enabled, c.want.enabled) << c.name;
    EXPECT_EQ(got.interval_hours, c.want.interval_hours) << c.name;
    EXPECT_EQ(got.retain_days, c.want.retain_days) << c.name;
    EXPECT_EQ(got.retain_generations, c.want.retain_generations) << c.name;
    // These two shortcuts must agree with the effective settings, so an absent block still yields
    // an interval of 24 hours although the purge is off.
    EXPECT_EQ(StorePurgeEnabled(config), c.want.enabled) << c.name;
    EXPECT_EQ(StorePurgeInterval(config), base::kHour * c.want.interval_hours) << c.name;
  }
}

TEST(AccessorsTest, CertificatePlansAndIssuer) {
  Certificate certificate;
  EXPECT_TRUE(PlanIDs(certificate).empty());
  certificate.deployment_id = "legacy";
  EXPECT_EQ(PlanIDs(certificate), std::vector<std::string>{"legacy"});
  // deployment_id still holds "legacy" here, which shows that a filled deployment_ids list
  // replaces the single ID rather than being merged with it.
  certificate.deployment_ids = {"a", "b"};
  // The outer parentheses keep the comma between "a" and "b" from splitting the macro's arguments.
  EXPECT_EQ(PlanIDs(certificate), (std::vector<std::string>{"a", "b"}));

  // Only the exact spelling "private-ca" selects the private CA; an empty, differently cased or
  // unknown issuer falls back to ACME.
  for (const auto& [issuer, kind] :
       std::vector<std::pair<std::string, std::string_view>>{{"", kIssuerACME},
                                                             {"acme", kIssuerACME},
                                                             {"private-ca", kIssuerPrivateCA},
                                                             {"Private-CA", kIssuerACME},
                                                             {"other", kIssuerACME}}) {
    certificate.issuer = issuer;
    EXPECT_EQ(IssuerKind(certificate), kind) << issuer;
  }
}

// The source is matched with its letter case, so "Platform" does not mark a platform account.
TEST(AccessorsTest, PlatformAccounts) {
  Account account = fixtures::LetsEncryptAccount("org-acme");
  EXPECT_FALSE(Platform(account));
  account.source = "Platform";
  EXPECT_FALSE(Platform(account));
  account.source = "platform";
  EXPECT_TRUE(Platform(account));
}

// The window that applies comes from the certificate's workflow, else from the agent, and only
// for certificates that deploy anything.
TEST(AccessorsTest, EffectiveDeploymentWindow) {
  Config config = fixtures::ValidConfig();
  config.deployment_window = fixtures::WindowOf({"sunday"});
  config.workflows = {fixtures::MinimalWorkflow("wf")};
  config.workflows[0].deployment_window = fixtures::WindowOf({"saturday"});
  Certificate certificate = fixtures::ACMECertificate();
  // The certificate has neither a plan nor a workflow yet, so no window applies even though the
  // agent has one.
  EXPECT_EQ(EffectiveDeploymentWindow(config, certificate).window, nullptr);

  certificate.deployment_id = "plan";
  EffectiveWindow agent = EffectiveDeploymentWindow(config, certificate);
  // Addresses are compared, not contents: the accessor must point into config itself, so its
  // result must not outlive that config.
  EXPECT_EQ(agent.window, &*config.deployment_window);
  EXPECT_EQ(agent.source, "agent");

  // With the plan cleared, the workflow alone must make the certificate count as deploying, and
  // its Saturday window wins over the agent's Sunday one.
  certificate.deployment_id.clear();
  certificate.workflow_id = "wf";
  EffectiveWindow workflow = EffectiveDeploymentWindow(config, certificate);
  EXPECT_EQ(workflow.window, &*config.workflows[0].deployment_window);
  EXPECT_EQ(workflow.source, "workflow");
}

}  // namespace
}  // namespace corvane::config
