/*
 * Checks Build, UniqueWorkflowID and ResolvePrivateCA against the exact results and error messages
 * they give, so a change of wording in the builder has to be made here too. The Build tables start
 * from a request and configuration that build as they stand, apply one small change for each case
 * and compare the outcome, which ties a refusal to that change. The small makers at the top supply
 * those starting points, and the template comes from the real catalogue through FindTemplate. The
 * remaining tests look at what a successful build holds: normalised names, the private CA block,
 * the workflow's ID, window and variables.
 */
#include "workflowcreate/build.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "workflowcreate/variables.h"

namespace corvane::workflowcreate {
namespace {

// Has to be the ID of a template in the catalogue, because Tpl() takes the lookup's value without
// looking at its error.
constexpr const char* kTemplate = "windows-machine-store";

// The configuration records have no member initialisers; these fill the one field a case needs.
config::Account Account(std::string id) {
  config::Account a;
  a.id = std::move(id);
  return a;
}
config::Workflow Workflow(std::string id) {
  config::Workflow w;
  w.id = std::move(id);
  return w;
}
config::Certificate Certificate(std::string id) {
  config::Certificate c;
  c.id = std::move(id);
  return c;
}
config::Challenge Challenge(std::string type) {
  config::Challenge c;
  c.type = std::move(type);
  return c;
}

// Has exactly one account, so a request that leaves AccountID empty gets "le". Cases that add a
// second account or clear the list break that choice. The api_base is also what a private CA
// certificate is expected to carry in its own private_ca block.
config::Config Cfg() {
  config::Config cfg;
  cfg.api_base = "https://platform.example";
  cfg.accounts = {Account("le")};
  return cfg;
}

// The maximum of 90 days lies well below the general limit of 825, so the two validity checks can
// be told apart: 91 days passes the general range and fails on the CA, while 826 fails on the
// range. The label and the subject name differ so that a message shows which of them was used.
privateca::Summary ActiveCA() {
  privateca::Summary ca;
  ca.ID = "ca-1";
  ca.Label = "Internal";
  ca.Status = "active";
  ca.SubjectCN = "Internal Issuing";
  ca.FingerprintSHA256 = std::string(64, 'a');
  ca.MaxValidityDays = 90;
  return ca;
}

// Fields not named here keep the initialisers of Request: the empty Issuer stands for ACME, the
// empty Name falls back to the certificate ID and the empty KeyType to ec256. A new field in
// Request therefore needs an initial value with which this request still builds.
Request Acme() {
  return Request{.TemplateID = kTemplate, .CertificateID = "web", .Domains = {"a.example"},
                 .AutoRenew = true};
}

// Keeps the ACME request's DNS name and changes only the issuer and the CA. The two go together:
// without a CA the request is refused, as the "no CA" case shows.
Request Private() {
  Request r = Acme();
  r.Issuer = "private-ca";
  r.CA = ActiveCA();
  return r;
}

workflow::Template Tpl() { return FindTemplate(kTemplate).value(); }

TEST(BuildTest, AcmeCertificateAndWorkflow) {
  auto built = Build(Acme(), Cfg(), Tpl());
  // Stops the test here on failure, because the next line dereferences the result. The streamed
  // error is evaluated only when the assertion fails, so a successful result is not asked for its
  // error.
  ASSERT_TRUE(built.has_value()) << built.error().message();
  const auto& [cert, wf] = *built;
  EXPECT_EQ(cert.id, "web");
  EXPECT_EQ(cert.friendly_name, "web");
  EXPECT_EQ(cert.key_type, "ec256");
  EXPECT_EQ(cert.account_id, "le");
  // The ACME issuer is stored as an empty string, not as the word "acme".
  EXPECT_EQ(cert.issuer, "");
  EXPECT_TRUE(cert.enabled);
  // The workflow ID comes from the certificate ID with "-workflow" added, and both records must
  // hold the same ID because this field is the certificate's link to its workflow.
  EXPECT_EQ(cert.workflow_id, "web-workflow");
  EXPECT_EQ(wf.id, "web-workflow");
  EXPECT_EQ(wf.name, "web");
  EXPECT_FALSE(wf.vendor_managed);
  EXPECT_FALSE(cert.challenge.has_value());
}

// Several cases also fix the order of the checks. With the domains cleared and an IP address
// given, the message is about the IP address and not about the missing DNS name. A list of 101
// copies of one name is refused although it would shrink to a single name, since names are counted
// before duplicates are dropped. Account "LE" is unknown although "le" exists, so account IDs are
// compared with their letter case.
TEST(BuildTest, OneChangeEach) {
  const std::string long_id(64, 'c');
  const struct {
    const char* what;
    // Gets both records by reference, so a case can alter the request, the configuration or both.
    std::function<void(Request&, config::Config&)> change;
    const char* err;  // empty: builds
  } cases[] = {
      {"bad id", [](Request& r, config::Config&) { r.CertificateID = "Web"; },
       "the certificate ID must be lowercase letters, digits, _ or -, up to 64 characters"},
      {"name two lines", [](Request& r, config::Config&) { r.Name = "a\nb"; },
       "the friendly name must be at most 200 characters on one line"},
      {"name too long", [](Request& r, config::Config&) { r.Name = std::string(201, 'n'); },
       "the friendly name must be at most 200 characters on one line"},
      {"exists", [](Request&, config::Config& c) { c.certificates = {Certificate("web")}; },
       "certificate web already exists"},
      {"key type", [](Request& r, config::Config&) { r.KeyType = "rsa1024"; },
       "key type must be one of ec256, ec384, rsa2048, rsa3072, rsa4096"},
      {"issuer", [](Request& r, config::Config&) { r.Issuer = "other"; },
       "the issuer must be acme or private-ca"},
      {"acme validity", [](Request& r, config::Config&) { r.ValidityDays = 30; },
       "validity days and IP addresses apply to Private CA certificates only"},
      {"acme only IPs", [](Request& r, config::Config&) { r.Domains.clear(); r.IPAddresses = {"10.0.0.1"}; },
       "validity days and IP addresses apply to Private CA certificates only"},
      {"acme profile", [](Request& r, config::Config&) { r.PrivateCAProfile = "server"; },
       "a certificate profile (server, client or both) applies to Private CA certificates only"},
      {"acme no domains", [](Request& r, config::Config&) { r.Domains.clear(); },
       "at least one DNS name is required"},
      {"bad domain", [](Request& r, config::Config&) { r.Domains = {"single"}; },
       "domain \"single\": a fully qualified DNS name is required"},
      {"acme http-01", [](Request& r, config::Config&) { r.Challenge = Challenge("http-01"); },
       "HTTP-01 is no longer supported (removed in Agent 1.5.0); delegate DNS-01 for these names "
       "and remove the challenge setting"},
      {"acme dns-01 block", [](Request& r, config::Config&) { r.Challenge = Challenge("dns-01"); },
       ""},
      {"two accounts", [](Request&, config::Config& c) { c.accounts.push_back(Account("zs")); },
       "--account ID is required; configured accounts: le, zs"},
      {"named account", [](Request& r, config::Config& c) { c.accounts.push_back(Account("zs")); r.AccountID = "zs"; },
       ""},
      {"unknown account", [](Request& r, config::Config&) { r.AccountID = "LE"; },
       "ACME account \"LE\" is not configured"},
      {"no accounts", [](Request&, config::Config& c) { c.accounts.clear(); },
       "no ACME account is configured; add one first or use --issuer private-ca"},
      {"too many names", [](Request& r, config::Config&) { r.Domains.assign(101, "a.example"); },
       "at most 100 DNS names are allowed"},
      {"as many names as allowed",
       [](Request& r, config::Config&) { r.Domains.assign(100, "a.example"); }, ""},
      {"64-char id", [&](Request& r, config::Config&) { r.CertificateID = long_id; }, ""},
  };
  for (const auto& c : cases) {
    // Both records are made anew for each case, so that a change such as an added account or a
    // cleared domain list does not reach the next one.
    Request r = Acme();
    config::Config cfg = Cfg();
    c.change(r, cfg);
    auto built = Build(r, cfg, Tpl());
    // Looks at the first character, since comparing the pointer with "" would compare addresses
    // and not texts.
    if (*c.err == '\0') {
      EXPECT_TRUE(built.has_value()) << c.what << ": " << built.error().message();
    } else {
      // A failed ASSERT leaves the whole test function, so the cases after it are not run. The
      // EXPECT below lets the loop go on.
      ASSERT_FALSE(built.has_value()) << c.what;
      EXPECT_EQ(built.error().message(), c.err) << c.what;
    }
  }
}

// The validity cases sit just outside the limits: -1 and 826 around the range 0 to 825, and 91
// above the CA's own 90. The same 91 days is worded differently when CommandLine is set. "Server"
// is refused because profile names must match in letter case, and the retired CA with a blank
// label is named by its subject instead.
TEST(BuildTest, PrivateCAOneChangeEach) {
  const struct {
    const char* what;
    std::function<void(Request&)> change;
    const char* err;
  } cases[] = {
      {"valid", [](Request&) {}, ""},
      {"validity -1", [](Request& r) { r.ValidityDays = -1; },
       "validity days must be 1\u2013825 (0 for the CA default)"},
      {"validity 826", [](Request& r) { r.ValidityDays = 826; },
       "validity days must be 1\u2013825 (0 for the CA default)"},
      {"over CA maximum", [](Request& r) { r.ValidityDays = 91; },
       "validity of 91 days exceeds the CA maximum of 90 days"},
      {"over CA maximum, command line", [](Request& r) { r.ValidityDays = 91; r.CommandLine = true; },
       "--validity-days 91 exceeds the CA maximum of 90 days"},
      {"profile", [](Request& r) { r.PrivateCAProfile = "Server"; },
       "the Private CA profile must be server, client or both"},
      {"challenge", [](Request& r) { r.Challenge = Challenge("dns-01"); },
       "a challenge applies only to ACME certificates"},
      {"no names", [](Request& r) { r.Domains.clear(); },
       "at least one DNS name or IP address is required"},
      {"names and IPs together", [](Request& r) { r.Domains.assign(60, "a"); r.IPAddresses.assign(41, "10.0.0.1"); },
       "at most 100 names and IP addresses are allowed together"},
      {"as many names and IPs as allowed",
       [](Request& r) {
         // The limit applies to the sum: 60 names and 40 addresses make exactly 100 and build,
         // while 41 addresses make 101 and fail, although neither list is over 100 by itself. The
         // single label "a" is accepted here because the issuer is a private CA; the ACME table
         // refuses "single".
         r.Domains.assign(60, "a");
         r.IPAddresses.assign(40, "10.0.0.1");
       },
       ""},
      {"bad IP", [](Request& r) { r.IPAddresses = {"10.0.0.300"}; }, "IP address \"10.0.0.300\" is not valid"},
      {"no CA", [](Request& r) { r.CA.reset(); }, "a Corvane Private CA is required"},
      {"inactive CA", [](Request& r) { r.CA->Status = "retired"; r.CA->Label = " "; },
       "Corvane Private CA Internal Issuing is not active"},
  };
  for (const auto& c : cases) {
    Request r = Private();
    c.change(r);
    auto built = Build(r, Cfg(), Tpl());
    if (*c.err == '\0') {
      EXPECT_TRUE(built.has_value()) << c.what << ": " << built.error().message();
    } else {
      ASSERT_FALSE(built.has_value()) << c.what;
      EXPECT_EQ(built.error().message(), c.err) << c.what;
    }
  }
}

TEST(BuildTest, NamesNormalisedOnce) {
  Request r = Acme();
  // The second name becomes "a.example" once it is lower-cased and its final dot removed, so it is
  // dropped as a duplicate of the first. The wildcard stays as a name of its own, and the order of
  // first appearance is kept.
  r.Domains = {"a.example", "A.EXAMPLE.", "*.b.example"};
  auto built = Build(r, Cfg(), Tpl());
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->first.domains, (std::vector<std::string>{"a.example", "*.b.example"}));

  // Replaces the whole request, so the ACME names above do not carry over. With the domains
  // cleared as well, it shows that a private CA certificate can consist of IP addresses alone.
  r = Private();
  r.Domains.clear();
  // The first entry equals the second once its blanks are trimmed, so one of them remains. The
  // IPv6 address is kept in lower case.
  r.IPAddresses = {" 10.0.0.1 ", "10.0.0.1", "2001:DB8::1"};
  r.ValidityDays = 30;
  r.PrivateCAProfile = "both";
  built = Build(r, Cfg(), Tpl());
  ASSERT_TRUE(built.has_value()) << built.error().message();
  // Refers into the result held by built, so it has to be taken after the last assignment to
  // built.
  const config::Certificate& cert = built->first;
  EXPECT_TRUE(cert.domains.empty());
  EXPECT_EQ(cert.issuer, "private-ca");
  // Stays empty although the configuration has an account, since accounts belong to ACME
  // certificates only.
  EXPECT_EQ(cert.account_id, "");
  ASSERT_TRUE(cert.private_ca.has_value());
  EXPECT_EQ(cert.private_ca->api_base, "https://platform.example");
  EXPECT_EQ(cert.private_ca->ca_id, "ca-1");
  EXPECT_EQ(cert.private_ca->ca_fingerprint_sha256, std::string(64, 'a'));
  EXPECT_EQ(cert.private_ca->validity_days, 30);
  EXPECT_EQ(cert.private_ca->profile, "both");
  EXPECT_EQ(cert.private_ca->ip_addresses, (std::vector<std::string>{"10.0.0.1", "2001:db8::1"}));
}

TEST(BuildTest, WorkflowIDsAndWindow) {
  config::Config cfg = Cfg();
  // The wanted ID and its first alternative are both taken, so the search has to go on to "-3".
  cfg.workflows = {Workflow("web-workflow"), Workflow("web-workflow-2")};
  Request r = Acme();
  config::DeploymentWindow window;
  window.days = {"mon", "tue"};
  window.start = "01:00";
  window.end = "02:00";
  window.timezone = "UTC";
  r.DeploymentWindow = window;
  r.Variables.Set("store_name", base::json::Value::String("My"));
  auto built = Build(r, cfg, Tpl());
  ASSERT_TRUE(built.has_value()) << built.error().message();
  EXPECT_EQ(built->second.id, "web-workflow-3");
  // The certificate must point to the ID that was finally chosen. With the wanted "web-workflow"
  // it would be linked to a workflow that already exists.
  EXPECT_EQ(built->first.workflow_id, "web-workflow-3");
  ASSERT_TRUE(built->second.deployment_window.has_value());
  EXPECT_EQ(built->second.deployment_window->days, (std::vector<std::string>{"mon", "tue"}));
  const base::json::Value* v = built->second.variables.Find("store_name");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->text(), "My");

  // Only the ID differs from a template that builds, so the refusal rests on the ID alone,
  // whatever the rest of the template holds.
  workflow::Template linux_only = Tpl();
  linux_only.id = "no-such-template";
  auto missing = Build(Acme(), Cfg(), linux_only);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "template no-such-template is not available on this platform");
}

TEST(UniqueWorkflowIDTest, Table) {
  // With "-workflow" added this makes 73 bytes, which are cut to 56. The number is added after the
  // cut, so the ID that avoids a clash has 58 bytes; cutting last could remove the suffix and
  // bring the clash back.
  const std::string id64(64, 'x');
  const struct {
    std::string basis;
    std::vector<std::string> taken;
    std::string want;
  } cases[] = {
      {"Web-Workflow", {}, "web-workflow"},
      {"web-workflow", {"web-workflow"}, "web-workflow-2"},
      {"web-workflow", {"web-workflow", "web-workflow-2"}, "web-workflow-3"},
      {id64 + "-workflow", {}, std::string(56, 'x')},
      {id64 + "-workflow", {std::string(56, 'x')}, std::string(56, 'x') + "-2"},
  };
  for (const auto& c : cases) {
    std::vector<config::Workflow> workflows;
    for (const auto& id : c.taken) workflows.push_back(Workflow(id));
    EXPECT_EQ(UniqueWorkflowID(c.basis, workflows), c.want) << c.basis;
  }
}

TEST(ResolvePrivateCATest, Table) {
  auto ca = [](std::string id, std::string label, std::string status) {
    privateca::Summary s;
    s.ID = std::move(id);
    s.Label = std::move(label);
    s.Status = std::move(status);
    // Reads s.ID and not the parameter, which has been moved from by now. The derived name makes
    // visible which CA is listed by its subject: b2 has no label and appears as "CN of b2 (b2)".
    s.SubjectCN = "CN of " + s.ID;
    return s;
  };
  // The first label is matched without its blanks but printed with them, hence the double spaces
  // in the expected messages. The retired CA has the same label and must not count, otherwise "
  // internal" would be ambiguous.
  const PrivateCAList list{.status = "available",
                           .detail = "",
                           .cas = {ca("A1", " Internal ", "active"), ca("b2", "", "active"),
                                   ca("c3", "Internal", "retired")}};
  PrivateCAList twice = list;
  // Now two active CAs match "internal" when letter case is ignored. The retired third one is
  // still left out, so the message counts 2.
  twice.cas[1].Label = "INTERNAL";
  const struct {
    const char* what;
    PrivateCAList list;
    const char* selector;
    const char* want;  // the chosen ID, or the error
    bool ok;
  } cases[] = {
      {"label, case and blanks", list, " internal", "A1", true},
      {"id, any case", list, "a1", "A1", true},
      {"retired not chosen", list, "c3", "no active Corvane Private CA is labelled \"c3\"; available:  Internal  (A1), CN of b2 (b2)", false},
      {"ambiguous", twice, "internal", "2 CAs are labelled \"internal\"; pass the id instead:  Internal  (A1), INTERNAL (b2)", false},
      {"pending with detail", {.status = "pending", .detail = "since today", .cas = {}}, "x",
       "this agent is waiting for administrator approval in the Corvane dashboard (since today)", false},
      {"forbidden", {.status = "forbidden", .detail = "", .cas = {}}, "x",
       "Corvane Private CA is not allowed for this agent; ask an administrator to Allow private CA", false},
      {"unsupported", {.status = "unsupported", .detail = "", .cas = {}}, "x",
       "this Corvane platform does not offer Private CA issuance", false},
      {"other status", {.status = "", .detail = "", .cas = {}}, "x",
       "Corvane Private CA issuance is not available to this agent", false},
      {"none active", {.status = "available", .detail = "", .cas = {ca("c3", "x", "retired")}}, "x",
       "no active Corvane Private CA is offered to this agent yet", false},
  };
  for (const auto& c : cases) {
    auto got = ResolvePrivateCA(c.list, c.selector);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->ID, c.want) << c.what;
    } else {
      ASSERT_FALSE(got.has_value()) << c.what;
      EXPECT_EQ(got.error().message(), c.want) << c.what;
    }
  }
}

}  // namespace
}  // namespace corvane::workflowcreate
