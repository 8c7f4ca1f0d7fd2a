/*
 * Checks Validate on the document-wide settings, accounts, delegations, deployment plans and
 * workflows, and the order in which it tests the sections. Most tests are tables for RunCases,
 * where each case changes a fresh valid document and gives the full error text or an empty string.
 * Others keep a Config of their own, because Validate also migrates old documents, fills in
 * defaults and normalises fields in place, and those results can only be read from the document
 * afterwards.
 */
#include "config/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/build_settings.h"
#include "config/identifiers.h"
#include "config/test_configs.h"
#include "config/validate_test_util.h"

namespace corvane::config {
namespace {

using fixtures::ValidConfig;

using fixtures::Case;
using fixtures::ErrorOf;
using fixtures::RunCases;

const std::string kHTTPS(kHTTPSRequired);

// The baseline for the tables: if ValidConfig() stopped passing, the cases that expect no error
// could fail too, through no fault of the change they make.
TEST(ValidateTest, ValidDocumentPasses) {
  Config config = ValidConfig();
  EXPECT_EQ(ErrorOf(config), "");
}

// What 0 means depends on the field. Log days, the managed check and the renewal check take it as
// a request for the default, while the update, scan and purge intervals refuse it. Other cases sit
// on the edges of the ranges: an update interval of 720 hours passes and 721 fails, a managed
// check of 5 minutes passes and 4 fails. The updates cases dereference the optional, so
// ValidConfig() has to set it.
TEST(ValidateTest, DocumentSettings) {
  RunCases({
      {"no version", [](Config& c) { c.version = 0; }, "unsupported configuration version"},
      {"future version", [](Config& c) { c.version = 3; }, "unsupported configuration version"},
      {"update interval 0", [](Config& c) { c.updates->check_interval_hours = 0; },
       "update check interval must be 1–720 hours"},
      {"update interval 721", [](Config& c) { c.updates->check_interval_hours = 721; },
       "update check interval must be 1–720 hours"},
      {"update interval 720", [](Config& c) { c.updates->check_interval_hours = 720; }, ""},
      {"normal log days", [](Config& c) { c.normal_log_days = 3651; },
       "log retention must be between 1 and 3650 days (0 uses the default: 120, or 30 for debug "
       "logs)"},
      {"debug log days negative", [](Config& c) { c.debug_log_days = -1; },
       "log retention must be between 1 and 3650 days (0 uses the default: 120, or 30 for debug "
       "logs)"},
      {"log days 0, the defaults",
       [](Config& c) {
         c.normal_log_days = 0;
         c.debug_log_days = 0;
       },
       ""},
      {"api base http", [](Config& c) { c.api_base = "http://platform.example.com"; }, kHTTPS},
      {"api base empty", [](Config& c) { c.api_base.clear(); }, ""},
      {"policy organization", [](Config& c) { c.policy_organization_id = "acme-corp"; },
       "policy organization must be a valid organization UUID"},
      {"remote credentials case", [](Config& c) { c.remote_credentials = "Accept"; },
       "remote_credentials must be \"accept\" or omitted"},
      {"remote credentials accept", [](Config& c) { c.remote_credentials = "accept"; }, ""},
      {"scan interval 0", [](Config& c) { c.scan_interval_hours = 0; },
       "scan interval must be 1–720 hours"},
      {"scan interval 721", [](Config& c) { c.scan_interval_hours = 721; },
       "scan interval must be 1–720 hours"},
      {"managed check 4", [](Config& c) { c.managed_check_interval_minutes = 4; },
       "cloud-assigned check interval must be 5–1440 minutes (0 uses the default of 60)"},
      {"managed check 1441", [](Config& c) { c.managed_check_interval_minutes = 1441; },
       "cloud-assigned check interval must be 5–1440 minutes (0 uses the default of 60)"},
      {"managed check 5", [](Config& c) { c.managed_check_interval_minutes = 5; }, ""},
      {"managed check 0, the default", [](Config& c) { c.managed_check_interval_minutes = 0; }, ""},
      {"renewal check 0, the default", [](Config& c) { c.renewal_check_interval_minutes = 0; }, ""},
      {"renewal check negative", [](Config& c) { c.renewal_check_interval_minutes = -1; },
       "renewal check interval must be 1–1440 minutes (0 uses the default of 12 hours)"},
      {"renewal check 1441", [](Config& c) { c.renewal_check_interval_minutes = 1441; },
       "renewal check interval must be 1–1440 minutes (0 uses the default of 12 hours)"},
      {"purge interval 0",
       [](Config& c) { c.store_purge = StorePurgeSettings{.retain_generations = 1}; },
       "store purge interval must be 1–720 hours"},
      {"purge retain days",
       [](Config& c) {
         // The interval and the generation count are in range, so 3651 days, one over the limit,
         // is the only broken rule.
         c.store_purge =
             StorePurgeSettings{.interval_hours = 24, .retain_days = 3651, .retain_generations = 1};
       },
       "store purge retention must be 0–3650 days"},
      {"purge generations 21",
       [](Config& c) {
         c.store_purge = StorePurgeSettings{.interval_hours = 24, .retain_generations = 21};
       },
       "store purge must retain 1–20 newer certificates"},
      {"purge generations 0",
       [](Config& c) { c.store_purge = StorePurgeSettings{.interval_hours = 24}; },
       "store purge must retain 1–20 newer certificates"},
      {"too many certificates", [](Config& c) { c.certificates.resize(1001, c.certificates[0]); },
       "configuration target limit"},
      {"too many monitors", [](Config& c) { c.monitors.resize(1001); },
       "configuration target limit"},
      {"too many file monitors", [](Config& c) { c.file_monitors.resize(1001); },
       "configuration target limit"},
  });
}

// With auto_apply set, an organization UUID is required and api_base must match the platform the
// agent uses. A nil UUID counts as no organization, and a trailing slash is enough to make the
// address differ. With auto_apply off, both may be empty, but an organization that is given must
// still be a UUID.
TEST(ValidateTest, DashboardAssignmentConsent) {
  // The outer lambda takes the three fields and returns the change. Copying the strings by value
  // keeps them alive until RunCases, or the direct call further down, uses them.
  auto consent = [](bool auto_apply, std::string organization, std::string api_base) {
    return [=](Config& c) {
      c.dashboard_assignments = DashboardAssignmentPolicy{
          .auto_apply = auto_apply, .organization_id = organization, .api_base = api_base};
    };
  };
  const std::string org = fixtures::kOrganizationID;
  RunCases({
      {"auto apply without organization", consent(true, "", fixtures::kPlatformAPI),
       "automatic application of dashboard-assigned workflows requires the organization UUID the "
       "agent is enrolled in"},
      {"auto apply with nil organization",
       consent(true, "00000000-0000-0000-0000-000000000000", fixtures::kPlatformAPI),
       "automatic application of dashboard-assigned workflows requires the organization UUID the "
       "agent is enrolled in"},
      {"auto apply for another platform", consent(true, org, "https://other.example.com"),
       "automatic application of dashboard-assigned workflows must name the platform the agent "
       "is connected to"},
      {"auto apply with a trailing slash", consent(true, org, "https://platform.example.com/"),
       "automatic application of dashboard-assigned workflows must name the platform the agent "
       "is connected to"},
      {"no auto apply, bad organization", consent(false, "org-1", ""),
       "the dashboard assignment organization must be a valid organization UUID"},
      {"no auto apply, no organization", consent(false, "", ""), ""},
      {"auto apply here", consent(true, org, fixtures::kPlatformAPI), ""},
  });

  Config config = ValidConfig();
  // The UUID goes in with capitals and must come out equal to org, so Validate stores one
  // spelling.
  consent(true, "0B9E6C1A-55D2-4F0E-9A43-7C1D2E3F4A5B", fixtures::kPlatformAPI)(config);
  ASSERT_EQ(ErrorOf(config), "");
  EXPECT_EQ(config.dashboard_assignments->organization_id, org);
}

TEST(ValidateTest, RenewalWindows) {
  auto windows = [](std::vector<RenewalWindow> list) {
    return [list](Config& c) { c.renewal_windows = list; };
  };
  const std::string bad =
      "renewal windows require a weekday and different HH:mm start and end times";
  // The 22 identical windows give the limit error, so the count is tested before duplicates. In
  // the duplicate case, " Monday" matches the first entry once trimmed and lowercased, with
  // tuesday in between, so the search is not limited to neighbours. Clock times get no such
  // trimming: " 01:00" is refused. An end before the start is accepted as a window that runs past
  // midnight.
  RunCases({
      {"22 windows", windows(std::vector<RenewalWindow>(22, {"monday", "01:00", "02:00"})),
       "renewal window limit"},
      {"not a weekday", windows({{"funday", "01:00", "02:00"}}), bad},
      {"short hour", windows({{"monday", "1:00", "02:00"}}), bad},
      {"hour 24", windows({{"monday", "01:00", "24:00"}}), bad},
      {"untrimmed clock", windows({{"monday", " 01:00", "02:00"}}), bad},
      {"same start and end", windows({{"monday", "01:00", "01:00"}}), bad},
      {"duplicate",
       windows({{"monday", "01:00", "02:00"},
                {"tuesday", "01:00", "02:00"},
                {" Monday", "01:00", "02:00"}}),
       "duplicate renewal window"},
      {"over midnight", windows({{"sunday", "23:00", "01:00"}}), ""},
  });

  Config config = ValidConfig();
  config.renewal_windows = {{" SATURDAY\t", "22:00", "23:59"}};
  ASSERT_EQ(ErrorOf(config), "");
  EXPECT_EQ(config.renewal_windows[0].day, "saturday");
}

TEST(ValidateTest, MigratesVersionOneAndFillsDefaults) {
  Config config = ValidConfig();
  // Version 1 is still accepted, and Validate raises it to 2. managed_checks, set to true next,
  // must be off afterwards.
  config.version = 1;
  config.managed_checks = true;
  // An absent updates block is created with updates enabled, automatic installation off and a
  // 24-hour interval.
  config.updates.reset();
  config.normal_log_days = 0;
  config.debug_log_days = 0;
  // Left unset, template_monitoring is derived from the stores, so the store added below names a
  // template to give it something to find.
  config.template_monitoring.reset();
  config.stores.push_back(fixtures::StoreOf("web-hosting", "LocalMachine", "WebHosting"));
  config.stores.back().template_name = "WebServer";
  // True is removed rather than stored, while the explicit false further down survives. Code that
  // reads the field after validation must therefore treat an absent value and false as different.
  config.report_step_output = true;
  ASSERT_EQ(ErrorOf(config), "");
  EXPECT_EQ(config.version, 2);
  EXPECT_FALSE(config.managed_checks);
  ASSERT_TRUE(config.updates.has_value());
  EXPECT_TRUE(config.updates->enabled);
  EXPECT_FALSE(config.updates->auto_install);
  EXPECT_EQ(config.updates->check_interval_hours, 24);
  EXPECT_EQ(config.normal_log_days, 120);
  EXPECT_EQ(config.debug_log_days, 30);
  // Made explicit from the enabled template selection.
  EXPECT_EQ(config.template_monitoring, std::optional<bool>(true));
  EXPECT_FALSE(config.report_step_output.has_value());

  // Values that were set to false must not be mistaken for unset ones and replaced by defaults.
  Config explicit_false = ValidConfig();
  explicit_false.report_step_output = false;
  explicit_false.template_monitoring = false;
  ASSERT_EQ(ErrorOf(explicit_false), "");
  EXPECT_EQ(explicit_false.report_step_output, std::optional<bool>(false));
  EXPECT_EQ(explicit_false.template_monitoring, std::optional<bool>(false));
}

TEST(ValidateTest, Accounts) {
  auto account = [](std::function<void(Account&)> change) {
    return [change](Config& c) { change(c.accounts[0]); };
  };
  // The email that is too long has 243 letters and the 12 bytes of @example.org, 255 in all.
  // LetsEncryptAccount() without an argument has the same ID as the account already present, which
  // is what makes its case a duplicate.
  RunCases({
      {"id", account([](Account& a) { a.id = "LE Prod"; }), "invalid or duplicate account ID"},
      {"duplicate id", [](Config& c) { c.accounts.push_back(fixtures::LetsEncryptAccount()); },
       "invalid or duplicate account ID"},
      {"source", account([](Account& a) { a.source = "local"; }),
       "account source must be empty or platform"},
      {"platform without org- prefix", account([](Account& a) { a.source = "platform"; }),
       "platform account IDs start with org-"},
      {"platform account",
       [](Config& c) {
         c.accounts.push_back(fixtures::LetsEncryptAccount("org-acme"));
         c.accounts.back().source = "platform";
       },
       ""},
      {"name of 201 characters", account([](Account& a) {
         // Each turn appends one two-byte UTF-8 character, so 201 turns give 402 bytes but 201
         // characters.
         for (int i = 0; i < 201; i++) a.name += "\xC3\xA9";
       }),
       "account name must be at most 200 characters on one line"},
      {"name of 200 characters in 400 bytes", account([](Account& a) {
         // 400 bytes pass because the limit of 200 counts characters. A check on size() would
         // refuse this name.
         for (int i = 0; i < 200; i++) a.name += "\xC3\xA9";
       }),
       ""},
      {"name with a line break", account([](Account& a) { a.name = "Prod\nCA"; }),
       "account name must be at most 200 characters on one line"},
      {"directory", account([](Account& a) { a.directory = "http://acme.example.com/dir"; }),
       kHTTPS},
      {"email without @", account([](Account& a) { a.email = "ops.example.org"; }),
       "valid account email required"},
      {"email too long",
       account([](Account& a) { a.email = std::string(243, 'a') + "@example.org"; }),
       "valid account email required"},
      {"email with CR", account([](Account& a) { a.email = "ops@example.org\r"; }),
       "valid account email required"},
  });
}

// A delegation ID may be in capitals and may even be the nil UUID, which dashboard consent treats
// as missing. Sharing one strict UUID rule between the two would break the nil case here.
TEST(ValidateTest, Delegations) {
  auto delegation = [](std::function<void(Delegation&)> change) {
    return [change](Config& c) { change(c.delegations[0]); };
  };
  RunCases({
      {"domain", delegation([](Delegation& d) { d.domain = "localhost"; }),
       std::string(kFQDNRequired)},
      {"wildcard domain", delegation([](Delegation& d) { d.domain = "*.example.org"; }),
       std::string(kInvalidDNSName)},
      {"duplicate domain after normalising",
       [](Config& c) {
         // The UUID is a different one, so the clash comes from the domain, which equals
         // example.org once lowercased and freed of its final dot.
         c.delegations.push_back(
             fixtures::DelegationFor("Example.ORG.", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"));
       },
       "duplicate domain or invalid delegation UUID"},
      {"id", delegation([](Delegation& d) { d.id = "delegation-1"; }),
       "duplicate domain or invalid delegation UUID"},
      {"upper-case id",
       delegation([](Delegation& d) { d.id = "3F2B8C1E-9D4A-4C6B-8E2F-1A2B3C4D5E6F"; }), ""},
      {"nil id", delegation([](Delegation& d) { d.id = "00000000-0000-0000-0000-000000000000"; }),
       ""},
      {"api base", delegation([](Delegation& d) { d.api_base = "https://user@dns.example.com"; }),
       kHTTPS},
      {"cname target", delegation([](Delegation& d) { d.cname_target = "target"; }),
       std::string(kFQDNRequired)},
      {"one id for two domains, one origin",
       [](Config& c) { c.delegations.push_back(fixtures::DelegationFor("example.net")); }, ""},
      {"one id for two domains, two origins",
       [](Config& c) {
         // DelegationFor without an ID reuses the one in the valid document. Sharing an ID across
         // domains is allowed while the API origin is the same; the next line changes the origin
         // and so breaks the rule.
         c.delegations.push_back(fixtures::DelegationFor("example.net"));
         c.delegations.back().api_base = "https://dns2.example.com";
       },
       "one delegation ID cannot use different API origins"},
  });
}

TEST(ValidateTest, DelegationTargetsMoveToTheCurrentZone) {
  // A copy is needed because the build setting is a constant and the loop changes letters in
  // place.
  std::string legacy_upper(build::legacyDelegationZoneSuffix);
  for (char& ch : legacy_upper) {
    // Only ASCII a to z are changed, for example 'c' - 'a' + 'A' gives 'C'; dots and hyphens stay
    // as they are.
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // The three spellings are the old zone, the old zone with spaces, capitals and a final dot, and
  // the new zone. They must all give the same target, so a document that has already moved is left
  // as it is.
  for (const std::string& target : {"example-org" + std::string(build::legacyDelegationZoneSuffix),
                                    " Example-Org" + legacy_upper + ". ",
                                    "example-org" + std::string(build::delegationZoneSuffix)}) {
    Config config = ValidConfig();
    config.delegations[0].cname_target = target;
    config.delegations[0].domain = " Example.ORG. ";
    ASSERT_EQ(ErrorOf(config), "") << target;
    EXPECT_EQ(config.delegations[0].cname_target,
              "example-org" + std::string(build::delegationZoneSuffix))
        << target;
    EXPECT_EQ(config.delegations[0].domain, "example.org");
  }

  // Only a suffix moves: a name that merely contains the old zone stays where it is.
  Config config = ValidConfig();
  // Here the old zone is followed by .example.com, so a plain search for the text would match
  // where a suffix test does not.
  const std::string inside = "x" + std::string(build::legacyDelegationZoneSuffix) + ".example.com";
  config.delegations[0].cname_target = inside;
  ASSERT_EQ(ErrorOf(config), "");
  EXPECT_EQ(config.delegations[0].cname_target, inside);
}

TEST(ValidateTest, DeploymentPlansAndWorkflows) {
  // Errors from a nested rule carry a prefix that tells where they arose, such as "deployment
  // plan:", "workflow wf:" or "agent default", followed by the inner message.
  RunCases({
      {"plan id", [](Config& c) { c.deployments.push_back(fixtures::PemPlan("Web Plan")); },
       "invalid deployment ID or absolute directory"},
      {"duplicate plan id",
       [](Config& c) {
         c.deployments.push_back(fixtures::DirectoryPlan("plan"));
         c.deployments.push_back(fixtures::DirectoryPlan("plan"));
       },
       "invalid deployment ID or absolute directory"},
      {"plan rules",
       [](Config& c) {
         c.deployments.push_back(fixtures::DirectoryPlan("plan"));
         c.deployments.back().directory = "relative/dir";
       },
       "deployment plan: select storage destinations, or an absolute legacy generation "
       "directory"},
      {"duplicate workflow id",
       [](Config& c) {
         c.workflows.push_back(fixtures::MinimalWorkflow());
         c.workflows.push_back(fixtures::MinimalWorkflow());
       },
       "duplicate workflow ID"},
      {"workflow rules",
       [](Config& c) {
         c.workflows.push_back(fixtures::MinimalWorkflow());
         // Validate(const Workflow&) accepts schema 1 alone, and wf is the ID of the minimal
         // workflow.
         c.workflows.back().schema_version = 2;
       },
       "workflow wf: unsupported schema version 2"},
      {"agent window", [](Config& c) { c.deployment_window = fixtures::WindowOf({}); },
       "agent default a deployment window needs at least one weekday"},
  });
}

TEST(ValidateTest, WindowsAreNormalisedBeforeTheyAreChecked) {
  Config config = ValidConfig();
  config.workflows.push_back(fixtures::MinimalWorkflow());
  // Validate(const Workflow&) takes its argument as const and cannot trim the window, so the
  // trimming has to happen in Validate(Config&), before the workflow is checked.
  config.workflows[0].deployment_window =
      fixtures::WindowOf({" Saturday "}, " 01:00", "05:00 ", " Europe/London ");
  // Copied before validation, so the agent-wide window starts from the same untrimmed text and has
  // to be normalised separately.
  config.deployment_window = config.workflows[0].deployment_window;
  ASSERT_EQ(ErrorOf(config), "");
  for (const DeploymentWindow* window :
       {&*config.workflows[0].deployment_window, &*config.deployment_window}) {
    EXPECT_EQ(window->days, std::vector<std::string>{"saturday"});
    EXPECT_EQ(window->start, "01:00");
    EXPECT_EQ(window->end, "05:00");
    EXPECT_EQ(window->timezone, "Europe/London");
  }
}

TEST(ValidateTest, WrappedErrorsKeepTheirCause) {
  Config config = ValidConfig();
  config.deployment_window = fixtures::WindowOf({"monday"}, "", "");
  base::Status s = Validate(config);
  ASSERT_FALSE(s);
  // The outer error adds its own context, while the cause must hold the inner message without that
  // prefix. The null check is an ASSERT because the next line follows the pointer.
  ASSERT_NE(s.error().Cause(), nullptr);
  EXPECT_EQ(s.error().Cause()->message(), "deployment window start and end must be HH:MM times");
}

// Each case breaks two rules; the one that runs first decides the message.
TEST(ValidateTest, FirstBrokenRuleWins) {
  // The pairs follow the order of the sections, so swapping two neighbours in Validate changes the
  // message of a case. When adding a section, add a pair for each neighbour, and make sure that
  // both changes break a rule on their own; otherwise the pair proves nothing about order.
  RunCases({
      {"version before updates",
       [](Config& c) {
         c.version = 7;
         c.updates->check_interval_hours = 0;
       },
       "unsupported configuration version"},
      {"updates before log retention",
       [](Config& c) {
         c.updates->check_interval_hours = 0;
         c.normal_log_days = -5;
       },
       "update check interval must be 1–720 hours"},
      {"api base before scan interval",
       [](Config& c) {
         c.api_base = "ftp://x";
         c.scan_interval_hours = 0;
       },
       kHTTPS},
      {"scan interval before renewal windows",
       [](Config& c) {
         c.scan_interval_hours = 0;
         c.renewal_windows = {{"noday", "", ""}};
       },
       "scan interval must be 1–720 hours"},
      {"target limit before accounts",
       [](Config& c) {
         // The 1001 entries are default-made monitors, so the limit has to be tested before their
         // contents as well as before the accounts.
         c.monitors.resize(1001);
         c.accounts[0].id = "";
       },
       "configuration target limit"},
      {"accounts before delegations",
       [](Config& c) {
         c.accounts[0].email = "";
         c.delegations[0].id = "";
       },
       "valid account email required"},
      {"delegations before plans",
       [](Config& c) {
         c.delegations[0].id = "";
         c.deployments.push_back(fixtures::PemPlan("Bad"));
       },
       "duplicate domain or invalid delegation UUID"},
      {"plans before workflows",
       [](Config& c) {
         // Bad breaks the ID rule by its capital letter, and the two workflows below share one ID.
         c.deployments.push_back(fixtures::PemPlan("Bad"));
         c.workflows = {fixtures::MinimalWorkflow(), fixtures::MinimalWorkflow()};
       },
       "invalid deployment ID or absolute directory"},
      {"workflows before the agent window",
       [](Config& c) {
         c.workflows = {fixtures::MinimalWorkflow(), fixtures::MinimalWorkflow()};
         c.deployment_window = fixtures::WindowOf({});
       },
       "duplicate workflow ID"},
      {"agent window before certificates",
       [](Config& c) {
         c.deployment_window = fixtures::WindowOf({});
         c.certificates[0].key_type = "rsa1024";
       },
       "agent default a deployment window needs at least one weekday"},
      {"certificates before monitors",
       [](Config& c) {
         c.certificates[0].key_type = "rsa1024";
         c.monitors.push_back(fixtures::MonitorOf("m", "example.org", 0));
       },
       "unsupported key type"},
      {"monitors before file monitors",
       [](Config& c) {
         c.monitors.push_back(fixtures::MonitorOf("m", "example.org", 0));
         c.file_monitors.push_back(fixtures::FileMonitorAt("f", "relative.pem"));
       },
       "invalid monitor"},
      {"file monitors before CRL monitors",
       [](Config& c) {
         c.file_monitors.push_back(fixtures::FileMonitorAt("f", "relative.pem"));
         c.crl_monitors.push_back(fixtures::CrlMonitorOf("Bad", "https://crl.example.org/a"));
       },
       "invalid certificate file monitor"},
      {"CRL monitors before stores",
       [](Config& c) {
         c.crl_monitors.push_back(fixtures::CrlMonitorOf("Bad", "https://crl.example.org/a"));
         // localmachine is refused for its letter case, because store locations must be spelled
         // exactly.
         c.stores.push_back(fixtures::StoreOf("s", "localmachine"));
       },
       "invalid CRL distribution point monitor"},
  });
}

}  // namespace
}  // namespace corvane::config
