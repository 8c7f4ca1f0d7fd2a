/*
 * Checks which items come out when a current configuration is compared with a proposed one, and
 * which edits stay silent. The two table tests hand RunRows a name, an edit for the proposal, the
 * expected items and, where the edit needs it, a step that prepares the starting configuration
 * first. The other tests call the functions directly: long window lists split over several items,
 * private CA moves covered by a rotation, properties of generated pairs, and the helpers that turn
 * unset settings into effective values. The tables spell out full item texts, so a wording change
 * in the code under test has to be repeated here.
 */
#include "impact/config_changes.h"

#include <gtest/gtest.h>

#include <random>

#include "base/json/bind.h"
#include "impact/review.h"
#include "impact/review_test_fixture.h"

namespace corvane::impact {
namespace {

using testfixture::Fixture;
using testfixture::Row;
using testfixture::RunRows;

// Returns a reference, so an assignment such as M(c, 0).enabled = false lands in the configuration
// itself. The index is not checked, so the configuration must hold more than i monitors.
config::Monitor& M(config::Config& c, size_t i) { return c.monitors[i]; }

// Every row here expects an empty list. Several sit on the silent side of a limit that the
// Settings table crosses: a scan interval of 72 hours here against 73 there, renewal checks at 720
// minutes against 721, two disabled monitors against three. If a limit moves, both tables have to
// move with it.
TEST(ConfigChangesTest, NothingToReview) {
  RunRows({
      {"identical", [](auto&) {}, {}},
      {"revision and version", [](auto& c) { c.revision = 11; c.version = 4; }, {}},
      {"branding, recheck, template monitoring",
       [](auto& c) {
         c.tenant_branding_override = true;
         c.post_install_recheck = false;
         c.template_monitoring = true;
       },
       {}},
      {"account name", [](auto& c) { c.accounts[0].name = "Renamed"; }, {}},
      {"updates absent in the proposal",
       [](auto& c) { c.updates.reset(); },
       {},
       [](auto& c) { c.updates = config::UpdateSettings{.enabled = true, .auto_install = true}; }},
      {"update check interval only",
       [](auto& c) { c.updates->check_interval_hours = 48; },
       {},
       [](auto& c) { c.updates = config::UpdateSettings{.enabled = true, .auto_install = false}; }},
      {"unattended installation turned off, checking turned on",
       [](auto& c) { c.updates = config::UpdateSettings{.enabled = true, .auto_install = false}; },
       {},
       [](auto& c) { c.updates = config::UpdateSettings{.enabled = false, .auto_install = true}; }},
      {"longer log retention", [](auto& c) { c.normal_log_days = 365; }, {}},
      {"scan interval to 72 hours", [](auto& c) { c.scan_interval_hours = 72; }, {}},
      {"renewal check interval to 720 minutes",
       [](auto& c) { c.renewal_check_interval_minutes = 720; },
       {}},
      {"probe interval shortened", [](auto& c) { c.managed_check_interval_minutes = 10; }, {}},
      {"two monitors off",
       [](auto& c) {
         // The two monitors come from different lists, and together they stay below the three that
         // produce the mass-disable item in the Settings table.
         M(c, 0).enabled = false;
         c.file_monitors[0].enabled = false;
       },
       {}},
      {"auto-apply without an organization",
       [](auto& c) {
         // With an empty organization ID no item is expected, although auto_apply is true and an
         // API base is given.
         c.dashboard_assignments = config::DashboardAssignmentPolicy{
             .auto_apply = true, .organization_id = "", .api_base = "https://api.corvane.example"};
       },
       {}},
      {"auto-apply organization in another letter case",
       [](auto& c) { c.dashboard_assignments->organization_id = "ORG-1"; },
       {},
       [](auto& c) {
         // The starting policy already applies automatically for org-1, and the edit touches only
         // the letter case of the ID. The API base stays equal on both sides because a different
         // one would be reported by itself.
         c.dashboard_assignments = config::DashboardAssignmentPolicy{
             .auto_apply = true, .organization_id = "org-1", .api_base = "https://x.example"};
       }},
      {"remote credentials other than accept",
       [](auto& c) { c.remote_credentials = "Accept"; },
       {}},
      {"purge retention lengthened",
       [](auto& c) { c.store_purge->retain_days = 30; },
       {},
       [](auto& c) {
         // Starts at 7 days so that the edit to 30 lengthens retention. Only a shorter period or
         // fewer kept generations is worth an item, and retain_generations stays at 1 on both
         // sides to keep it out of the result.
         c.store_purge = config::StorePurgeSettings{
             .enabled = true, .interval_hours = 24, .retain_days = 7, .retain_generations = 1};
       }},
      {"step output turned off", [](auto& c) { c.report_step_output = false; }, {}},
      {"same windows written again", [](auto& c) { c.renewal_windows = Fixture().renewal_windows; }, {}},
  });
}

// Each row expects at least one item, given as section, key and text. Where an edit yields two
// items, their order matters too: the updates row expects auto_install before enabled, since an
// absent updates block counts as checking on and unattended installation off, and the edit flips
// both.
TEST(ConfigChangesTest, Settings) {
  RunRows({
      {"api_base letter case",
       [](auto& c) { c.api_base = "https://API.corvane.example"; },
       {{"platform", "api_base",
         "Connect the agent to a different platform endpoint: https://API.corvane.example"}}},
      {"api_base trailing slash",
       [](auto& c) { c.api_base += "/"; },
       {{"platform", "api_base",
         "Connect the agent to a different platform endpoint: https://api.corvane.example/"}}},
      {"policy organization emptied",
       [](auto& c) { c.policy_organization_id = ""; },
       {{"platform", "policy_organization_id", "Change the policy organization to "}}},
      {"updates disabled with auto-install against none: rule 3 then rule 7",
       [](auto& c) { c.updates = config::UpdateSettings{.enabled = false, .auto_install = true}; },
       {{"updates", "auto_install", "Turn on unattended installation of agent updates"},
        {"updates", "enabled", "Turn off checking for agent updates"}}},
      {"probes on",
       [](auto& c) { c.managed_checks = true; },
       {{"managed-checks", "enabled",
         "Enable cloud-assigned internal TLS probes from the Corvane platform"}}},
      {"probes off",
       [](auto& c) { c.managed_checks = false; },
       {{"managed-checks", "disabled",
         "Turn off cloud-assigned internal TLS probes from the Corvane platform"}},
       [](auto& c) { c.managed_checks = true; }},
      {"auto-apply turned on",
       [](auto& c) {
         // The organization is what makes the policy count; the empty API base does not suppress
         // the item. It is inserted as it stands, which is why the expected text has two spaces
         // after "at".
         c.dashboard_assignments = config::DashboardAssignmentPolicy{
             .auto_apply = true, .organization_id = "org-1", .api_base = ""};
       },
       {{"dashboard-assignments", "auto_apply",
         "Automatically apply certificate workflows assigned in the Corvane dashboard by "
         "organization org-1 at  without a local approval (the SYSTEM service will create, issue "
         "and install them as proposed, including any folder paths and keytool executable the "
         "proposal names)"}}},
      {"auto-apply moved to another API base",
       [](auto& c) { c.dashboard_assignments->api_base = "https://other.example"; },
       {{"dashboard-assignments", "auto_apply",
         "Automatically apply certificate workflows assigned in the Corvane dashboard by "
         "organization org-1 at https://other.example without a local approval (the SYSTEM "
         "service will create, issue and install them as proposed, including any folder paths "
         "and keytool executable the proposal names)"}},
       [](auto& c) {
         c.dashboard_assignments = config::DashboardAssignmentPolicy{
             .auto_apply = true, .organization_id = "org-1", .api_base = "https://x.example"};
       }},
      {"appliance credentials accepted",
       [](auto& c) { c.remote_credentials = "accept"; },
       {{"remote-credentials", "accept",
         "Allow this agent to receive appliance credentials from the Corvane platform"}}},
      {"log days 0/0 to 90/30",
       [](auto& c) {
         // The unset values count as 120 normal and 30 debug days, so the old side reads 120/30
         // rather than 0/0. Setting 90/30 shortens only the normal log, and one shortened value is
         // enough for the item, which then names both pairs.
         c.normal_log_days = 90;
         c.debug_log_days = 30;
       },
       {{"logging", "retention",
         "Shorten activity log retention from 120/30 days to 90/30 days (normal/debug); older "
         "records are deleted"}}},
      {"scan interval to 73 hours",
       [](auto& c) { c.scan_interval_hours = 73; },
       {{"schedule", "scan_interval",
         "Increase the certificate discovery interval from 24 to 73 hours"}}},
      {"renewal check interval to 721 minutes",
       [](auto& c) { c.renewal_check_interval_minutes = 721; },
       {{"schedule", "renewal_check_interval",
         "Increase the renewal check interval from 12h0m0s to 12h1m0s"}}},
      {"probe interval from 90 minutes to a day",
       [](auto& c) { c.managed_check_interval_minutes = 1440; },
       {{"schedule", "managed_check_interval",
         "Increase the cloud-assigned probe interval from 1h30m0s to 24h0m0s"}},
       [](auto& c) { c.managed_check_interval_minutes = 90; }},
      {"certificate turned off",
       [](auto& c) { c.certificates[1].enabled = false; },
       {{"certificate", "api", "Turn off automatic renewal and delivery for certificate api"}}},
      {"three monitors of different lists off, in list order",
       [](auto& c) {
         // The edits run store, CRL, TLS on purpose, while the expected text lists TLS, CRL,
         // store. The names therefore follow a fixed order of the lists and not the order in which
         // they were switched off.
         c.stores[0].enabled = false;
         c.crl_monitors[0].enabled = false;
         M(c, 1).enabled = false;
       },
       {{"monitors", "mass-disable",
         "Turn off 3 monitors in one change: TLS monitor m2, CRL monitor c1, store monitor st1"}}},
      {"purge on with 0 days",
       [](auto& c) {
         // Zero is treated differently for the two limits: 0 days is reported as it stands, while
         // 0 generations is reported as "keeping 1 newer", so at least one newer certificate
         // counts as kept.
         c.store_purge = config::StorePurgeSettings{
             .enabled = true, .interval_hours = 0, .retain_days = 0, .retain_generations = 0};
       },
       {{"store-purge", "enabled",
         "Turn on scheduled removal of superseded certificates from Windows certificate stores "
         "(after 0 days, keeping 1 newer)"}}},
      {"purge retention shortened",
       [](auto& c) { c.store_purge->retain_generations = 2; },
       {{"store-purge", "retention",
         "Shorten how long superseded Windows store certificates are kept before removal (to 7 "
         "days, keeping 2 newer)"}},
       [](auto& c) {
         // The edit lowers the generations from 3 to 2 while the days stay at 7. A drop in either
         // limit counts as shortening, and the text states both of the new values.
         c.store_purge = config::StorePurgeSettings{
             .enabled = true, .interval_hours = 24, .retain_days = 7, .retain_generations = 3};
       }},
      {"purge off",
       [](auto& c) { c.store_purge.reset(); },
       {{"store-purge", "disabled",
         "Turn off scheduled removal of superseded certificates from Windows certificate "
         "stores"}},
       [](auto& c) {
         // Purging has to be on at the start, because removing the whole settings block is
         // reported as turning it off only if it was on before.
         c.store_purge = config::StorePurgeSettings{
             .enabled = true, .interval_hours = 24, .retain_days = 7, .retain_generations = 1};
       }},
      {"all renewal windows removed",
       [](auto& c) { c.renewal_windows.clear(); },
       {{"renewal-windows", "schedule",
         "Remove all automatic certificate renewal and delivery windows"}}},
      {"renewal windows reordered",
       [](auto& c) { std::swap(c.renewal_windows[0], c.renewal_windows[1]); },
       {{"renewal-windows", "schedule",
         "Change automatic certificate renewal and delivery windows to friday 22:00-23:30, "
         "monday 01:00-03:00"}}},
      {"agent deployment window set",
       [](auto& c) {
         // The margin of 48 hours adds the closing parenthesis to the expected text, telling the
         // reader that an installed certificate about to expire is replaced outside the window as
         // well.
         c.deployment_window = config::DeploymentWindow{.days = {"saturday"},
                                                        .start = "02:00",
                                                        .end = "04:00",
                                                        .timezone = "UTC",
                                                        .expiry_margin_hours = 48};
       },
       {{"deployment-window", "agent",
         "Install renewed certificates only in the agent default deployment window saturday "
         "02:00\u201304:00 UTC (deploy outside the window when the installed certificate expires "
         "within 48 hours)"}}},
      {"agent deployment window removed",
       [](auto& c) { c.deployment_window.reset(); },
       {{"deployment-window", "agent",
         "Remove the agent default deployment window; renewed certificates are installed as soon "
         "as they are issued"}},
       [](auto& c) {
         // The window exists only on the starting side, so the edit has something to remove. The
         // removal text names neither its days nor its times.
         c.deployment_window = config::DeploymentWindow{.days = {"saturday"},
                                                        .start = "02:00",
                                                        .end = "04:00",
                                                        .timezone = "UTC",
                                                        .expiry_margin_hours = 0};
       }},
      {"step output turned on (absent means on)",
       [](auto& c) { c.report_step_output.reset(); },
       {{"step-output", "agent",
         "Send the redacted end of failed workflow step and installation program output to the "
         "Corvane platform"}},
       [](auto& c) { c.report_step_output = false; }},
  });
}

// A list of windows too long for one item is split over several. Each of them has to repeat the
// lead-in and stay within ItemBudget, so that it can be read without the others.
TEST(ConfigChangesTest, ManyWindowsPackIntoLines) {
  config::Config cur = Fixture();
  config::Config next = cur;
  // Drops the fixture's own windows first; otherwise the first item would not begin with
  // "wednesday".
  next.renewal_windows.clear();
  for (int i = 0; i < 40; ++i) {
    // The modulo keeps the hour at one digit after the leading zero, so each window prints as 21
    // characters, such as "wednesday 03:00-10:00". Forty of them joined by a comma and a space
    // make 918 characters, even before the lead-in is counted.
    next.renewal_windows.push_back({.day = "wednesday", .start = "0" + std::to_string(i % 10) + ":00",
                                    .end = "10:00"});
  }
  // The assertion that follows stops the test when there are fewer than two items. Without it the
  // loop would pass without checking anything on an empty list.
  std::vector<Item> items = ConfigChanges(cur, next);
  ASSERT_GT(items.size(), 1u);
  for (const Item& item : items) {
    EXPECT_TRUE(item.Text.starts_with("Change automatic certificate renewal and delivery windows "
                                      "to wednesday "))
        << item.Text;
    EXPECT_LE(item.Text.size(), ItemBudget);
  }
}

// Moves the certificate at index 1, which is api in the fixture, to another private CA by
// replacing the CA ID and the pinned fingerprint together. The configuration is taken by value, so
// the caller's copy keeps the old CA. The certificate must already have a private_ca, as the
// optional is dereferenced unchecked.
config::Config Rotated(config::Config c, std::string_view ca, std::string_view fingerprint) {
  c.certificates[1].private_ca->ca_id = std::string(ca);
  c.certificates[1].private_ca->ca_fingerprint_sha256 = std::string(fingerprint);
  return c;
}

// A rotation lists a certificate ID, the CA it leaves and the CA it moves to. When all three fit
// the proposal, the move itself yields no item; when one does not, the certificate is described as
// if no rotation had been given.
TEST(ConfigChangesWithRotationsTest, AcceptedMoves) {
  const config::Config cur = Fixture();
  // Sixty-four characters is the length of a SHA-256 digest in hexadecimal. The same string is
  // spliced into the expected texts below.
  const std::string fp(64, 'b');
  const config::Config moved = Rotated(cur, "ca-2", fp);
  const Item issuer_change = {
      "certificate", "api",
      "Change certificate issuance identity: Certificate api is issued by Corvane Private CA "
      "ca-2 at https://api.corvane.example; key type ec256; the CA default validity; CA "
      "certificate pinned to SHA-256 " + fp +
          "; profile server; subject common name requested; enabled for automatic issuance and "
          "delivery; delivery deployment plans [\"files\"]"};
  // The DNS names did not change, yet they are expected again: once the identity differs, the
  // certificate is described in full and not only by the part that moved.
  const Item names = {"certificate", "api",
                      "Change certificate issuance identity: Certificate api includes DNS names "
                      "api.internal"};
  // The plan is unchanged and so gets no item of its own, which is why its target is listed under
  // the certificate.
  const Item plan = {"certificate", "api",
                     "Plan files target for certificate api: write pem files at "
                     "/nonexistent-corvane/certs (new directory)"};

  // One proposal against the shared current configuration, with the rotations accepted for it and
  // the exact items that should remain, in order.
  struct Case {
    std::string name;
    config::Config next;
    std::vector<PrivateCARotation> rotations;
    std::vector<Item> want;
  };
  // Adds a validity of 30 days to the accepted move. The rotation covers the CA change alone, so
  // this extra difference brings the whole description back, now with "30-day validity" in place
  // of the CA default.
  config::Config moved_longer = moved;
  moved_longer.certificates[1].private_ca->validity_days = 30;
  // Raises the scan interval from 24 to 100 hours, past the 72 that would stay silent, to show
  // that a rotation hides nothing outside its certificate.
  config::Config moved_and_more = moved;
  moved_and_more.scan_interval_hours = 100;
  // The second and third rows mark a difference in matching: CA IDs match regardless of letter
  // case, so "CA-1" stands for "ca-1", while the certificate ID "API" does not match "api".
  const std::vector<Case> cases = {
      {"accepted move alone", moved, {{"api", "ca-1", "ca-2"}}, {}},
      {"CA IDs compared ignoring case", moved, {{"api", "CA-1", "Ca-2"}}, {}},
      {"certificate ID of another case is not applied",
       moved,
       {{"API", "ca-1", "ca-2"}},
       {issuer_change, names, plan}},
      {"no rotation", moved, {}, {issuer_change, names, plan}},
      {"a rotation to another CA", moved, {{"api", "ca-1", "ca-3"}}, {issuer_change, names, plan}},
      {"any other issuer change is still reported",
       moved_longer,
       {{"api", "ca-1", "ca-2"}},
       {{"certificate", "api",
         "Change certificate issuance identity: Certificate api is issued by Corvane Private CA "
         "ca-2 at https://api.corvane.example; key type ec256; 30-day validity; CA certificate "
         "pinned to SHA-256 " + fp +
             "; profile server; subject common name requested; enabled for automatic issuance "
             "and delivery; delivery deployment plans [\"files\"]"},
        names, plan}},
      {"other changes stay",
       moved_and_more,
       {{"api", "ca-1", "ca-2"}},
       {{"schedule", "scan_interval",
         "Increase the certificate discovery interval from 24 to 100 hours"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConfigChangesWithRotations(cur, c.next, c.rotations), c.want) << c.name;
  }
}

// Pairs of configurations built at random from the fixture's pieces: the review of a
// configuration against itself is empty, no rotations change nothing, and neither input changes.
TEST(ConfigChangesPropertyTest, GeneratedPairs) {
  // The seed is fixed and the standard defines the output of mt19937, so each run draws the same
  // pairs and a failure reported for round i can be reproduced. Adding or moving a pick call
  // changes everything drawn after it.
  std::mt19937 random(20261215);
  // Gives an index from 0 to n - 1. A count of zero would divide by zero, so callers pass a
  // constant or the size of a list that has entries.
  auto pick = [&random](size_t n) { return static_cast<size_t>(random() % n); };
  const config::Config base = Fixture();
  // Starts from a fresh copy of the fixture each time, so changes do not pile up from one round to
  // the next. The choices are independent, and a generated configuration can carry many edits or
  // none.
  auto generate = [&] {
    config::Config c = base;
    // One draw in four leaves the certificates alone. Erasing shifts the later indexes, but only
    // one case runs and no later statement indexes this list.
    switch (pick(4)) {
      case 0: c.certificates.erase(c.certificates.begin() + pick(c.certificates.size())); break;
      case 1: c.certificates[pick(c.certificates.size())].enabled = false; break;
      case 2: c.certificates[0].domains.push_back("n" + std::to_string(pick(5)) + ".example"); break;
      default: break;
    }
    switch (pick(4)) {
      case 0: c.workflows.erase(c.workflows.begin() + pick(c.workflows.size())); break;
      // Step order is part of what a workflow does, so swapping is a real edit; it needs at least
      // two steps in the first workflow.
      case 1: std::swap(c.workflows[0].steps[0], c.workflows[0].steps[1]); break;
      case 2: c.workflows[0].variables.Set("dest", base::json::Value::String("/x" + std::to_string(pick(3)))); break;
      default: break;
    }
    if (pick(2)) c.monitors[pick(2)].enabled = false;
    if (pick(2)) c.file_monitors[0].path = "/certs/site" + std::to_string(pick(3)) + ".pem";
    // Yields 24 to 123 hours, so the pairs fall on both sides of the 72-hour limit.
    if (pick(2)) c.scan_interval_hours = 24 + static_cast<int64_t>(pick(100));
    if (pick(2)) c.deployments[0].outputs[0].directory = "/d" + std::to_string(pick(3));
    if (pick(2)) c.accounts[0].directory = "https://acme" + std::to_string(pick(2)) + ".example";
    // Absent settings, and each mix of the two flags, can occur on either side of a pair.
    if (pick(3) == 0) c.updates = config::UpdateSettings{.enabled = pick(2) == 0, .auto_install = pick(2) == 0};
    if (pick(3) == 0) c.renewal_windows.pop_back();
    return c;
  };
  for (int i = 0; i < 300; ++i) {
    const config::Config a = generate();
    const config::Config b = generate();
    // The serialized text is taken before the comparisons and checked again after them, which
    // detects a change in nested records without comparing field by field.
    const std::string a_text = base::json::Marshal(a);
    const std::string b_text = base::json::Marshal(b);
    EXPECT_EQ(ConfigChanges(a, a), std::vector<Item>{}) << i;
    EXPECT_EQ(ConfigChangesWithRotations(a, b, {}), ConfigChanges(a, b)) << i;
    EXPECT_EQ(base::json::Marshal(a), a_text);
    EXPECT_EQ(base::json::Marshal(b), b_text);
  }
}

// Follows one configuration from completely unset to explicit values, so the order of the
// assignments matters: each expectation builds on the lines above it.
TEST(SettingsHelpersTest, EffectiveValues) {
  config::Config c;
  EXPECT_TRUE(updatesEnabled(c));
  EXPECT_FALSE(autoInstall(c));
  EXPECT_EQ(logRetention(c), (std::pair<int64_t, int64_t>{120, 30}));
  // A negative value falls back to the default of 120, while the 7 beside it is kept. The two
  // periods are resolved separately.
  c.normal_log_days = -1;
  c.debug_log_days = 7;
  EXPECT_EQ(logRetention(c), (std::pair<int64_t, int64_t>{120, 7}));
  EXPECT_FALSE(autoApplyScope(c).enabled);
  c.dashboard_assignments = config::DashboardAssignmentPolicy{
      .auto_apply = false, .organization_id = "o", .api_base = "a"};
  // With auto_apply off, the organization "o" does not show through: the scope comes back blank.
  EXPECT_EQ(autoApplyScope(c).organization, "");
  // The two flags are read independently, so unattended installation still counts as on while
  // checking is off. The updates row of the Settings table relies on this to expect two items.
  c.updates = config::UpdateSettings{.enabled = false, .auto_install = true};
  EXPECT_FALSE(updatesEnabled(c));
  EXPECT_TRUE(autoInstall(c));
  // The start and end strings are placed into the text without being parsed, so "1" and "2" come
  // out as "1-2".
  EXPECT_EQ(describeRenewalWindows({{.day = "sunday", .start = "1", .end = "2"}}),
            std::vector<std::string>{"sunday 1-2"});
}

}  // namespace
}  // namespace corvane::impact
