/*
 * Puts a proposal that passes through tables of small edits and compares the outcome, usually down
 * to the exact refusal text. Each table row of the Validate tests works on fresh copies of a
 * baseline assignment and environment, so the baselines must satisfy every check, or an earlier
 * refusal would hide the one a row is about. Further tests look at the records a passing proposal
 * yields, at the fallback to the current time, and at the script and delegation checks called
 * directly. The installed-script check is process-wide state, so tests replace it through a scoped
 * guard that restores the previous one.
 */
#include "assignments/validate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "hooks/protocol.h"
#include "hooks/starters.h"
#include "workflowcreate/variables.h"

namespace corvane::assignments {
namespace {

namespace json = base::json;

// The hex letters matter: rows upper-case this id and need a string that differs from it.
constexpr const char* kValidateOrg = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Proposals carry this lower-case spelling while Env offers the upper-case one, so a passing
// private-CA row also shows that the two are matched without regard to case.
constexpr const char* kValidateCA = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kRecord = "16fd2706-8baf-433b-82eb-8c7fada847da";
// Must stay in the built-in catalogue and run on Windows, because the baseline names it while Env
// leaves both the catalogue and the target unset.
constexpr const char* kTemplate = "windows-machine-store";

// A fixed instant keeps the expiry rows independent of the day the tests run.
const base::Time kNow = base::Time::Date(2026, 5, 1, 12);

// Puts an installed-script check in place for one test and the previous one back after it.
class ScriptCheck {
 public:
  // The setter answers the check it replaced, so installing the new one and remembering the old
  // one is a single step.
  explicit ScriptCheck(InstalledScriptCheck check) : previous_(SetInstalledScriptCheck(check)) {}
  // Guards must end in reverse order of creation; nested scopes give this for free, and each then
  // restores what it found.
  ~ScriptCheck() { SetInstalledScriptCheck(previous_); }
  // A copy would restore the same check a second time, possibly over one installed in between.
  ScriptCheck(const ScriptCheck&) = delete;
  ScriptCheck& operator=(const ScriptCheck&) = delete;

 private:
  InstalledScriptCheck previous_;
};

base::Status notInstalled(std::string_view) { return base::Fail(hooks::kErrNotInstalled); }
base::Status installed(std::string_view) { return base::Ok(); }

// The defaults form a reference that passes, so a row overrides just the part it wants refused.
DNSDelegationRef Ref(std::string domain, std::string id = kRecord,
                     std::string target = "abc.delegate.example") {
  return {.domain = std::move(domain), .id = std::move(id), .cname_target = std::move(target)};
}

// Every delegation gets the same id, so rows that configure two of them depend on the domain alone
// to tell them apart.
config::Delegation Delegation(std::string domain) {
  config::Delegation d;
  d.id = "d1";
  d.domain = std::move(domain);
  return d;
}

// Port 0 stands for no port given; a DNS-01 challenge with a port such as 80 is refused.
config::Challenge Challenge(std::string type, int64_t port = 0) {
  config::Challenge c;
  c.type = std::move(type);
  c.port = port;
  return c;
}

// The id has to exist in the built-in catalogue, since the lookup result is unwrapped without a
// test assertion.
workflow::Template Catalogued(std::string_view id) {
  return workflowcreate::FindTemplate(id).value();
}

// Answers the script of the first hook.run step only, or an empty string when there is no such
// step. A hook.run step must have a "script" setting, because the lookup is dereferenced directly.
std::string HookScript(const workflow::Template& t) {
  for (const config::WorkflowStep& s : t.workflow.steps)
    if (s.action == "hook.run") return s.with.Find("script")->text();
  return {};
}

// The first template of the catalogue that runs only on Linux and runs a script.
workflow::Template LinuxOnly() {
  // The platform list has to be exactly "linux": a template that also listed windows would not be
  // refused there, and one without a script would never reach the script check.
  for (workflow::Template& t : workflow::Catalog())
    if (t.platforms == std::vector<std::string>{"linux"} && !HookScript(t).empty()) return t;
  // The ASSERT macros return without a value and so cannot be used in a function that returns a
  // template; this records the failure and lets the function go on.
  ADD_FAILURE() << "the catalogue has no Linux-only template with a script";
  return {};
}

// The ACME baseline, which passes together with Env: same organization, a configured account, an
// expiry one hour after kNow, and a DNS-01 reference for its only name.
Assignment AcmeProposal() {
  Assignment a;
  a.id = "3d6f4e1c-2b8a-4c5d-9e0f-1a2b3c4d5e6f";
  a.revision = 1;
  a.state = "awaiting_approval";
  a.organization_id = kValidateOrg;
  // The version is read from the catalogue, so a new template version does not break the baseline.
  a.template_ = {.id = kTemplate, .version = Catalogued(kTemplate).version};
  a.certificate = {.id = "web", .domains = {"www.example.com"}};
  a.issuer = {.kind = "acme", .account_id = "le"};
  a.expires_at = kNow.Add(base::kHour);
  // Env configures no delegations, so this reference is one the agent would have to add; the
  // "valid" row therefore expects one in the result.
  a.dns_delegations = {Ref("www.example.com")};
  return a;
}

// The private-CA baseline is the ACME one with the issuer exchanged and the DNS-01 references
// removed, as a private-CA proposal that names any is refused.
Assignment PrivateProposal() {
  Assignment a = AcmeProposal();
  a.certificate.domains = {"app.internal"};
  // Assigning a whole new issuer also resets account_id to empty; a leftover "le" would be refused
  // for this kind.
  a.issuer = {.kind = "private-ca", .ca_id = kValidateCA};
  a.dns_delegations.clear();
  return a;
}

// MaxValidityDays keeps its default here; the row about the validity limit sets its own.
privateca::CA OfferedCA(std::string id, std::string status = "active") {
  privateca::CA ca;
  ca.ID = std::move(id);
  ca.Status = std::move(status);
  ca.SubjectCN = "Internal Issuing";
  // A SHA-256 digest has 32 bytes, which makes 64 hex digits.
  ca.FingerprintSHA256 = std::string(64, 'a');
  return ca;
}

// The environment both baselines pass in. Templates and TargetOS stay unset, which selects the
// built-in catalogue and windows, and there are no certificates or delegations to collide with the
// proposal.
Environment Env() {
  Environment env;
  env.Config.api_base = "https://platform.example";
  config::Account le;
  le.id = "le";
  env.Config.accounts = {le};
  env.OrganizationID = kValidateOrg;
  // Upper case on purpose of the comparison: the result has to carry this spelling, not the one in
  // the proposal.
  env.PrivateCAs = std::vector<privateca::CA>{OfferedCA(base::ToUpperASCII(kValidateCA))};
  env.PrivateCAStatus = "available";
  env.Now = kNow;
  return env;
}

// The day and time zone have stray spaces and a capital that normalising must remove. Only the
// start varies: "01:00" gives a valid window, "25:00" an invalid one.
config::DeploymentWindow Window(std::string start) {
  config::DeploymentWindow w;
  w.days = {" Monday "};
  w.start = std::move(start);
  w.end = "05:00";
  w.timezone = " UTC ";
  return w;
}

// One table row. The edit is a std::function and not a function pointer because the note rows
// capture a local string.
struct Case {
  const char* name;
  std::function<void(Assignment&, Environment&)> change;
  std::string want;      // "" passes; a final "*" compares only the text before it
  int delegations = -1;  // on success, the number of delegations returned (-1: not checked)
};

// Takes the assignment and environment by value, so the edit touches only this row's copies. A
// failed ASSERT leaves this function alone, and the caller goes on with the next row.
void Check(const Case& c, Assignment a, Environment env) {
  c.change(a, env);
  base::Result<Validated> got = Validate(a, env);
  if (c.want.empty()) {
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    // The test for -1 has to come before the cast, which would turn it into a huge unsigned
    // number.
    if (c.delegations >= 0) {
      EXPECT_EQ(got->DNSDelegations.size(), static_cast<size_t>(c.delegations)) << c.name;
    }
    return;
  }
  ASSERT_FALSE(got.has_value()) << c.name;
  if (c.want.ends_with('*')) {
    // Drops the star before comparing: "the deployment window is not valid: *" accepts any detail
    // after the colon and space.
    EXPECT_TRUE(got.error().message().starts_with(c.want.substr(0, c.want.size() - 1)))
        << c.name << ": " << got.error().message();
  } else {
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

// The numbered groups follow the order in which the checks run. A new row should break nothing
// that an earlier group looks at, or it will get that group's message.
TEST(ValidateTest, AcmeProposal) {
  // 250 + 248 + 2 = 500 characters, the longest note accepted, with the line break counted in;
  // adding one "x" gives the first refused length. The rows capture it by reference, so it has to
  // outlive the table.
  const std::string note500 = std::string(250, 'n') + std::string(248, 'x') + "\r\n";
  const std::vector<Case> cases = {
      {"valid", [](Assignment&, Environment&) {}, "", 1},
      // 1. Time.
      {"expires now", [](Assignment& a, Environment&) { a.expires_at = kNow; },
       "the assignment expired before the agent could consider it"},
      {"expired", [](Assignment& a, Environment&) { a.expires_at = kNow.Add(-base::kMinute); },
       "the assignment expired before the agent could consider it"},
      {"no expiry", [](Assignment& a, Environment&) { a.expires_at = {}; }, ""},
      // 2, 3. Organizations.
      {"org in capitals",
       [](Assignment& a, Environment&) { a.organization_id = base::ToUpperASCII(kValidateOrg); },
       "the assignment belongs to a different organization than this agent's key"},
      {"no org", [](Assignment& a, Environment&) { a.organization_id.clear(); },
       "the assignment belongs to a different organization than this agent's key"},
      {"agent org unknown", [](Assignment&, Environment& e) { e.OrganizationID.clear(); },
       "the assignment belongs to a different organization than this agent's key"},
      {"policy org in capitals",
       [](Assignment&, Environment& e) {
         // The policy organization is compared without regard to case, whereas the assignment's
         // organization must equal the agent's exactly, as the "org in capitals" row shows.
         e.Config.policy_organization_id = base::ToUpperASCII(kValidateOrg);
       },
       ""},
      {"policy org differs",
       [](Assignment&, Environment& e) {
         // The baseline leaves this id empty and passes, so only a policy organization that is set
         // can cause this refusal.
         e.Config.policy_organization_id = "11111111-2222-4333-8444-555555555555";
       },
       "the assignment's organization differs from this agent's configured policy organization"},
      // 4. State.
      {"applied", [](Assignment& a, Environment&) { a.state = "applied"; },
       "assignment state \"applied\" is not a live state"},
      {"rejected", [](Assignment& a, Environment&) { a.state = "rejected"; },
       "assignment state \"rejected\" is not a live state"},
      {"empty state", [](Assignment& a, Environment&) { a.state.clear(); }, ""},
      {"pending", [](Assignment& a, Environment&) { a.state = "pending"; }, ""},
      {"applying", [](Assignment& a, Environment&) { a.state = "applying"; }, ""},
      // 5. Challenge.
      {"DNS-01 in capitals",
       [](Assignment& a, Environment&) { a.certificate.challenge = Challenge("DNS-01"); }, ""},
      {"DNS-01 with a port",
       [](Assignment& a, Environment&) { a.certificate.challenge = Challenge("dns-01", 80); },
       "HTTP-01 is no longer supported; this agent validates names with DNS-01 only."},
      {"HTTP-01",
       [](Assignment& a, Environment&) { a.certificate.challenge = Challenge("http-01"); },
       "HTTP-01 is no longer supported; this agent validates names with DNS-01 only."},
      {"TLS-ALPN",
       [](Assignment& a, Environment&) { a.certificate.challenge = Challenge("tls-alpn-01"); },
       "HTTP-01 is no longer supported; this agent validates names with DNS-01 only."},
      // 6. Template.
      {"template id with capitals", [](Assignment& a, Environment&) { a.template_.id = "IIS"; },
       "the template id is not a valid bundled template id"},
      {"unknown template", [](Assignment& a, Environment&) { a.template_.id = "no-such"; },
       "template no-such is not bundled with this agent"},
      {"other version", [](Assignment& a, Environment&) { a.template_.version = "0.9.0"; },
       "template windows-machine-store is version " + Catalogued(kTemplate).version +
           " on this agent, not 0.9.0"},
      {"target linux", [](Assignment&, Environment& e) { e.TargetOS = "linux"; },
       "template windows-machine-store is not available on linux"},
      {"own catalogue without it",
       [](Assignment&, Environment& e) {
         // A given catalogue replaces the built-in one completely: a template known only to the
         // built-in one is not found.
         e.Templates = std::vector<workflow::Template>{Catalogued("generic-pem")};
       },
       "template windows-machine-store is not bundled with this agent"},
      // 8. Settings.
      {"unknown setting",
       [](Assignment& a, Environment&) { a.variables.Set("nope", json::Value::Bool(true)); },
       "template windows-machine-store has no field \"nope\"; fields: store_name, exportable*"},
      // 9. Note.
      {"note of 500 with line breaks", [&](Assignment& a, Environment&) { a.note = note500; }, ""},
      {"note with a tab", [](Assignment& a, Environment&) { a.note = "a\tb"; }, ""},
      {"note of 500 non-ASCII",
       [](Assignment& a, Environment&) {
         a.note.clear();
         // 500 characters of two UTF-8 bytes each make 1000 bytes, so the row passes only if the
         // limit counts characters and not bytes.
         for (int i = 0; i < 500; i++) a.note += "\u00e9";
       },
       ""},
      {"note of 501", [&](Assignment& a, Environment&) { a.note = note500 + "x"; },
       "the note is too long or contains control characters"},
      {"note with a bell", [](Assignment& a, Environment&) { a.note = "ring\a"; },
       "the note is too long or contains control characters"},
      {"note with U+0085", [](Assignment& a, Environment&) { a.note = "next\u0085line"; },
       "the note is too long or contains control characters"},
      // 10. Certificate name.
      {"name with a tab", [](Assignment& a, Environment&) { a.certificate.name = "web\tsite"; },
       "the certificate name contains control characters"},
      {"name with a line feed", [](Assignment& a, Environment&) { a.certificate.name = "w\n"; },
       "the certificate name contains control characters"},
      // 11. Creator.
      {"creator of 120", [](Assignment& a, Environment&) { a.created_by = std::string(120, 'c'); },
       ""},
      {"creator of 121", [](Assignment& a, Environment&) { a.created_by = std::string(121, 'c'); },
       "the creator name is too long or contains control characters"},
      {"creator with a tab", [](Assignment& a, Environment&) { a.created_by = "a\tb"; },
       "the creator name is too long or contains control characters"},
      // 12. Deployment window.
      {"window normalised",
       [](Assignment& a, Environment&) { a.deployment_window = Window("01:00"); }, ""},
      {"window invalid", [](Assignment& a, Environment&) { a.deployment_window = Window("25:00"); },
       "the deployment window is not valid: *"},
      // 14. Profile.
      {"profile unknown",
       [](Assignment& a, Environment&) { a.certificate.private_ca_profile = "web"; },
       "the Private CA profile must be server, client or both"},
      {"profile with ACME",
       [](Assignment& a, Environment&) { a.certificate.private_ca_profile = "server"; },
       "a Private CA profile applies only to a Private CA issuer"},
      // 15. Issuer.
      {"ACME naming a CA", [](Assignment& a, Environment&) { a.issuer.ca_id = kValidateCA; },
       "an ACME issuer must not name a Private CA"},
      {"no account", [](Assignment& a, Environment&) { a.issuer.account_id.clear(); },
       "the ACME account id is required"},
      {"account id invalid", [](Assignment& a, Environment&) { a.issuer.account_id = "LE"; },
       "the ACME account id is not valid"},
      {"issuer kind in capitals", [](Assignment& a, Environment&) { a.issuer.kind = "ACME"; },
       "issuer kind \"ACME\" is not supported; use private-ca or acme"},
      {"no issuer kind", [](Assignment& a, Environment&) { a.issuer.kind.clear(); },
       "issuer kind \"\" is not supported; use private-ca or acme"},
      // 16. Build.
      {"account not configured", [](Assignment& a, Environment&) { a.issuer.account_id = "other"; },
       "ACME account \"other\" is not configured"},
      {"certificate exists",
       [](Assignment&, Environment& e) {
         // Only the id is filled in, because sharing "web" with the proposal is enough for the
         // refusal.
         config::Certificate c;
         c.id = "web";
         e.Config.certificates = {c};
       },
       "certificate web already exists"},
      // 17. Delegations.
      {"wildcard and base need the base",
       [](Assignment& a, Environment&) {
         // Both names reduce to the base shop.example, so a single reference serves the two of
         // them.
         a.certificate.domains = {"*.shop.example", "shop.example"};
         a.dns_delegations = {Ref("shop.example")};
       },
       "", 1},
      {"parent domain refused",
       [](Assignment& a, Environment&) {
         // A single label such as "example" already fails the test of the domain's form, so the
         // message is not the one about bases that the next row expects.
         a.certificate.domains = {"*.shop.example", "shop.example"};
         a.dns_delegations = {Ref("example")};
       },
       "DNS-01 delegation domain \"example\" is not a lower-case base name without a wildcard "
       "or trailing dot"},
      {"parent of the base refused",
       [](Assignment& a, Environment&) {
         a.certificate.domains = {"*.www.shop.example", "www.shop.example"};
         a.dns_delegations = {Ref("shop.example")};
       },
       "DNS-01 delegation domain shop.example is not the base of a certificate name"},
      {"configured domain kept",
       [](Assignment&, Environment& e) { e.Config.delegations = {Delegation("WWW.example.com.")}; },
       "", 0},
      {"same domain twice",
       [](Assignment& a, Environment&) {
         // The record ids differ, which shows that a repeat is recognised by its domain alone.
         a.dns_delegations = {Ref("www.example.com"),
                              Ref("www.example.com", "0e3b7f10-0000-4000-8000-000000000001")};
       },
       "DNS-01 delegation domain www.example.com is listed twice"},
      {"all bases delegated",
       [](Assignment& a, Environment& e) {
         // The configuration already serves both bases, a.example for the wildcard and b.example
         // for itself, so the proposal needs no references and adds nothing.
         a.certificate.domains = {"*.a.example", "b.example"};
         a.dns_delegations.clear();
         e.Config.delegations = {Delegation("a.example"), Delegation("b.example")};
       },
       "", 0},
      {"a base not covered",
       [](Assignment& a, Environment&) {
         a.certificate.domains = {"www.example.com", "*.x.example"};
       },
       "this agent has no DNS-01 delegation for *.x.example; delegate x.example on this device or "
       "pick a Delegated DNS-01 record for it in the dashboard"},
  };
  // Both arguments are built anew for every row, so no edit carries over to the next.
  for (const Case& c : cases) Check(c, AcmeProposal(), Env());
}

TEST(ValidateTest, PrivateCAProposal) {
  const std::vector<Case> cases = {
      {"valid", [](Assignment&, Environment&) {}, "", 0},
      {"profile both",
       [](Assignment& a, Environment&) { a.certificate.private_ca_profile = "both"; }, ""},
      {"names an account", [](Assignment& a, Environment&) { a.issuer.account_id = "le"; },
       "a Private CA issuer must not name an ACME account"},
      {"names a delegation",
       [](Assignment& a, Environment&) { a.dns_delegations = {Ref("app.internal")}; },
       "DNS-01 delegations apply only to an ACME issuer; a Private CA proposal must not name any"},
      {"CA id not a UUID", [](Assignment& a, Environment&) { a.issuer.ca_id = "ca-1"; },
       "the Private CA id is not a UUID"},
      {"offer absent",
       [](Assignment&, Environment& e) {
         // An absent offer and an empty one are different cases: this one reports the status word,
         // while an empty list reports that the CA is not active, as in the row "offer without
         // CAs".
         e.PrivateCAs.reset();
         e.PrivateCAStatus = "forbidden";
       },
       "Corvane Private CA issuance is not available to this agent (status forbidden)"},
      {"offer absent, status unknown",
       [](Assignment&, Environment& e) {
         // With no status word to show, the message falls back to "unknown".
         e.PrivateCAs.reset();
         e.PrivateCAStatus.clear();
       },
       "Corvane Private CA issuance is not available to this agent (status unknown)"},
      {"offer without CAs",
       [](Assignment&, Environment& e) { e.PrivateCAs = std::vector<privateca::CA>{}; },
       std::string("Corvane Private CA ") + kValidateCA +
           " is not an active CA this agent may use"},
      {"CA retiring",
       [](Assignment&, Environment& e) {
         // A listed CA in a state other than active gets the same message as one that is not
         // listed at all.
         e.PrivateCAs = std::vector<privateca::CA>{OfferedCA(kValidateCA, "retiring")};
       },
       std::string("Corvane Private CA ") + kValidateCA +
           " is not an active CA this agent may use"},
      {"first active match taken",
       [](Assignment&, Environment& e) {
         // The disabled entry has the same id and comes first, so the search must pass over it and
         // not stop at the first matching id.
         e.PrivateCAs =
             std::vector<privateca::CA>{OfferedCA(kValidateCA, "disabled"), OfferedCA(kValidateCA)};
       },
       ""},
      {"validity over the CA maximum",
       [](Assignment& a, Environment& e) {
         // One day over the limit of 90 set on the next line.
         a.certificate.validity_days = 91;
         (*e.PrivateCAs)[0].MaxValidityDays = 90;
       },
       "validity of 91 days exceeds the CA maximum of 90 days"},
  };
  for (const Case& c : cases) Check(c, PrivateProposal(), Env());
}

// Looks at what a passing proposal turns into, since the tables compare little more than messages.
// It runs one ACME and one private-CA proposal, because each fills different parts of the result.
TEST(ValidateTest, ResultCarriesTheBuiltRecords) {
  Assignment a = AcmeProposal();
  a.deployment_window = Window("01:00");
  // The capitals and the trailing dot let the test tell the normalised target from the one the
  // proposal gave.
  a.dns_delegations = {Ref("www.example.com", kRecord, "X.Delegate.Example.")};
  base::Result<Validated> v = Validate(a, Env());
  ASSERT_TRUE(v.has_value()) << v.error().message();
  // The copy of the assignment keeps the target as it came; only the entry in DNSDelegations is
  // normalised.
  EXPECT_EQ(v->Assignment.dns_delegations[0].cname_target, "X.Delegate.Example.");
  // An ASSERT, because the next line indexes the first element.
  ASSERT_EQ(v->DNSDelegations.size(), 1u);
  EXPECT_EQ(v->DNSDelegations[0].cname_target, "x.delegate.example");
  EXPECT_EQ(v->Template.id, kTemplate);
  EXPECT_FALSE(v->CA.has_value());
  EXPECT_EQ(v->Certificate.id, "web");
  EXPECT_EQ(v->Certificate.account_id, "le");
  EXPECT_EQ(v->Certificate.domains, std::vector<std::string>{"www.example.com"});
  // The workflow id is derived from the certificate id: "web" gives "web-workflow".
  EXPECT_EQ(v->Workflow.id, "web-workflow");
  ASSERT_TRUE(v->Workflow.deployment_window.has_value());
  EXPECT_EQ(v->Workflow.deployment_window->days, std::vector<std::string>{"monday"});
  EXPECT_EQ(v->Workflow.deployment_window->timezone, "UTC");
  // The proposal's own window is left as given.
  EXPECT_EQ(v->Assignment.deployment_window->days, std::vector<std::string>{" Monday "});

  base::Result<Validated> p = Validate(PrivateProposal(), Env());
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_TRUE(p->CA.has_value());
  // The proposal asked in lower case. The summary and the certificate below both take the id as
  // the offer spells it.
  EXPECT_EQ(p->CA->ID, base::ToUpperASCII(kValidateCA));
  EXPECT_EQ(p->Certificate.issuer, "private-ca");
  ASSERT_TRUE(p->Certificate.private_ca.has_value());
  EXPECT_EQ(p->Certificate.private_ca->ca_id, base::ToUpperASCII(kValidateCA));
}

// With a zero Now the expiry is compared with the real clock, so the two dates lie far enough
// away, in 2000 and in 9000, to hold whenever the test runs.
TEST(ValidateTest, WallClockWhenNowIsZero) {
  Environment env = Env();
  env.Now = {};
  Assignment a = AcmeProposal();
  a.expires_at = base::Time::Date(2000, 1, 1);
  EXPECT_EQ(Validate(a, env).error().message(),
            "the assignment expired before the agent could consider it");
  a.expires_at = base::Time::Date(9000, 1, 1);
  EXPECT_TRUE(Validate(a, env).has_value());
}

TEST(ValidateTest, LinuxTemplateStopsAtThePlatformBeforeItsScripts) {
  // This check would refuse any script. Getting the platform message in spite of it shows that the
  // platform is looked at first.
  const ScriptCheck check(&notInstalled);
  const workflow::Template linux = LinuxOnly();
  Assignment a = AcmeProposal();
  a.template_ = {.id = linux.id, .version = linux.version};
  EXPECT_EQ(Validate(a, Env()).error().message(),
            "template " + linux.id + " is not available on windows");
}

// No guard here: the test needs the default check in place and so relies on other tests having
// restored it.
TEST(ValidateTest, DefaultScriptCheckRefusesEveryScript) {
  const workflow::Template linux = LinuxOnly();
  Assignment a = AcmeProposal();
  a.template_ = {.id = linux.id, .version = linux.version};
  Environment env = Env();
  // Gets the template past the platform check, so that the script check is the one to refuse it.
  env.TargetOS = "linux";
  EXPECT_EQ(Validate(a, env).error().message(),
            "script " + HookScript(linux) + " cannot run: post-renewal scripts run only on Linux");
}

// Builds one hook.run step per value. It takes JSON values and not strings so that a row can pass
// a script setting that is not text, such as the number 7.
workflow::Template HookTemplate(std::vector<json::Value> scripts) {
  workflow::Template t;
  t.id = "hooks";
  for (json::Value& s : scripts) {
    json::Object with;
    with.Set("script", std::move(s));
    // All steps share the id "s"; the template goes straight to checkRequiredHooks and is not
    // built into a workflow.
    t.workflow.steps.push_back(workflow::makeStep("s", "s", "hook.run", std::move(with)));
  }
  return t;
}

TEST(CheckRequiredHooksTest, ReplacedCheck) {
  // A name that maps back to a known starter kind, so its message can give the command that
  // installs it.
  const json::Value starter = json::Value::String(hooks::StarterHookName("haproxy"));
  struct Row {
    const char* name;
    InstalledScriptCheck check;
    std::vector<json::Value> scripts;
    std::string want;
  };
  // The message depends on both the error and the name: a known starter gets its install command,
  // other names the directory, and corvane-nginx9.sh counts as other because its kind is unknown.
  // References and non-text values are passed over, so in "first failing step decides" the second
  // step sets the message.
  const std::vector<Row> rows = {
      {"starter not installed",
       &notInstalled,
       {starter},
       "starter hook corvane-haproxy.sh is not installed; run corvane hooks starter haproxy "
       "--write as root"},
      {"other not installed",
       &notInstalled,
       {json::Value::String("reload.sh")},
       "script reload.sh is not installed in /etc/corvane/hooks.d"},
      {"unknown starter kind",
       &notInstalled,
       {json::Value::String("corvane-nginx9.sh")},
       "script corvane-nginx9.sh is not installed in /etc/corvane/hooks.d"},
      {"reference skipped",
       &notInstalled,
       {json::Value::String("${variables.script}"), json::Value::Int(7)},
       ""},
      {"first failing step decides",
       &notInstalled,
       {json::Value::String("${x}"), json::Value::String("b.sh"), starter},
       "script b.sh is not installed in /etc/corvane/hooks.d"},
      {"installed", &installed, {starter, json::Value::String("b.sh")}, ""},
      {"default check",
       nullptr,
       {json::Value::String("b.sh")},
       "script b.sh cannot run: post-renewal scripts run only on Linux"},
  };
  for (const Row& r : rows) {
    // Declared inside the loop so that the previous check is back before the next row; the last
    // row depends on that.
    std::optional<ScriptCheck> check;
    // A null check means the row runs against the default one.
    if (r.check != nullptr) check.emplace(r.check);
    base::Status got = checkRequiredHooks(HookTemplate(r.scripts));
    if (r.want.empty()) {
      EXPECT_TRUE(got.has_value()) << r.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().message(), r.want) << r.name;
    }
  }
}

// Calls the check directly with an empty configuration, so no domain is served already and each
// refusal comes from the references or the names.
TEST(CheckDNSDelegationsTest, Refusals) {
  struct Row {
    const char* name;
    std::vector<DNSDelegationRef> refs;
    std::vector<std::string> names;
    std::string want;
  };
  // One more than the limit of 100. The entries are identical, so the expected message also shows
  // that the count is checked before repeated domains.
  std::vector<DNSDelegationRef> many(101, Ref("a.example"));
  const std::vector<Row> rows = {
      {"more than 100", many, {"a.example"}, "the proposal names more than 100 DNS-01 delegations"},
      {"upper case",
       {Ref("A.example")},
       {"a.example"},
       "DNS-01 delegation domain \"A.example\" is not a lower-case base name without a wildcard "
       "or trailing dot"},
      {"trailing dot",
       {Ref("a.example.")},
       {"a.example"},
       "DNS-01 delegation domain \"a.example.\" is not a lower-case base name without a wildcard "
       "or trailing dot"},
      {"wildcard",
       {Ref("*.a.example")},
       {"*.a.example"},
       "DNS-01 delegation domain \"*.a.example\" is not a lower-case base name without a "
       "wildcard or trailing dot"},
      {"record id",
       {Ref("a.example", "r1")},
       {"a.example"},
       "DNS-01 delegation for a.example: the record id is not a UUID"},
      {"CNAME target",
       {Ref("a.example", kRecord, "not a name")},
       {"a.example"},
       "DNS-01 delegation for a.example: the CNAME target is not a valid domain name"},
      {"bad certificate name", {}, {"bad_name.example"}, "invalid DNS name"},
  };
  for (const Row& r : rows) {
    auto got = checkDNSDelegations(r.refs, r.names, config::Config{});
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().message(), r.want) << r.name;
  }
}

// The references come in the order c, b, a and the names in the order a, b, c. The result c, a
// follows the references and leaves out b, which the configuration serves.
TEST(CheckDNSDelegationsTest, AddsOnlyUnservedInReferenceOrder) {
  config::Config cfg;
  // The second entry is not a valid domain; it must be ignored and not fail the whole check.
  cfg.delegations = {Delegation("b.example"), Delegation("not a domain")};
  auto got = checkDNSDelegations({Ref("c.example"), Ref("b.example"), Ref("a.example")},
                                 {"a.example", "*.b.example", "c.example"}, cfg);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].domain, "c.example");
  EXPECT_EQ((*got)[1].domain, "a.example");
}

}  // namespace
}  // namespace corvane::assignments
