/*
 * Exercises the certificate rules through the public Validate, mostly with tables. A table entry
 * holds a label, a change made to a valid document and the exact error text expected, where an
 * empty text means that the document must pass. Because the whole document is validated, the
 * helper plans and delegations have to satisfy the other sections as well. Normalisation is tested
 * apart from the tables by looking at the changed document, and the last test breaks two rules at
 * once to pin their order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/challenge.h"
#include "config/identifiers.h"
#include "config/test_configs.h"
#include "config/validate.h"
#include "config/validate_test_util.h"

namespace corvane::config {
namespace {

using fixtures::ValidConfig;

using fixtures::Case;
using fixtures::ErrorOf;
using fixtures::RunCases;

// Changes the first certificate of the valid document.
std::function<void(Config&)> Cert(std::function<void(Certificate&)> change) {
  // The change is captured by value, so the returned function stays usable after the argument is
  // gone. The document must hold at least one certificate.
  return [change](Config& c) { change(c.certificates[0]); };
}

Challenge ChallengeOf(std::string type, std::string mode = "", std::string webroot = "",
                      int64_t port = 0) {
  // The defaults leave mode, webroot and port unset, so a test spells out only the setting it is
  // about.
  Challenge challenge;
  challenge.type = std::move(type);
  challenge.mode = std::move(mode);
  challenge.webroot_path = std::move(webroot);
  challenge.port = port;
  return challenge;
}

// Names h0.example.org ... and one delegation for each (one id, one origin).
void ManyDelegatedNames(Config& c, int count) {
  // Only the names are replaced; the delegations are added to those already in the document. A
  // count of 3 gives h0, h1 and h2. Each name needs its own delegation because the lookup does not
  // accept a parent domain.
  c.certificates[0].domains.clear();
  for (int i = 0; i < count; i++) {
    const std::string name = "h" + std::to_string(i) + ".example.org";
    c.certificates[0].domains.push_back(name);
    c.delegations.push_back(fixtures::DelegationFor(name));
  }
}

// An IIS binding for `host` through a Windows store output.
Deployment IISPlan(std::string id, std::string host) {
  // The installation refers to the output by the id "store", so the two strings must change
  // together. The tests vary only the host, which is what the coverage rule reads.
  Deployment plan;
  plan.id = std::move(id);
  Output output;
  output.id = "store";
  output.kind = "windows";
  output.store_name = "My";
  plan.outputs.push_back(output);
  Installation iis;
  iis.kind = "iis";
  iis.output_id = "store";
  iis.site = "Default Web Site";
  iis.host = std::move(host);
  iis.port = 443;
  iis.ip = "*";
  plan.installations.push_back(iis);
  return plan;
}

Deployment JKSPlan(std::string id) {
  // One JKS output and no installation: used alone, this is the one combination the keystore rule
  // accepts.
  Deployment plan;
  plan.id = std::move(id);
  Output output;
  output.id = "keystore";
  output.kind = "jks";
  output.directory = "/srv/java";
  output.name = "tomcat";
  output.keytool = "/usr/bin/keytool";
  output.alias = "tomcat";
  plan.outputs.push_back(output);
  return plan;
}

TEST(ValidateCertificatesTest, NamesIssuerAndKey) {
  // The NUL case passes the length 8 explicitly; without it the string would end at the NUL as
  // "web" and the name would be valid. The duplicate id case relies on the fixture's default
  // certificate having the same id as the first one in the document. "ACME" in upper case shows
  // that issuers are compared exactly.
  RunCases({
      {"display name of 201 characters",
       Cert([](Certificate& p) { p.friendly_name = std::string(201, 'n'); }),
       "certificate display name must be at most 200 characters on one line"},
      {"display name with NUL",
       Cert([](Certificate& p) { p.friendly_name = std::string("web\0site", 8); }),
       "certificate display name must be at most 200 characters on one line"},
      {"id", Cert([](Certificate& p) { p.id = "-web"; }), "invalid or duplicate certificate ID"},
      {"duplicate id", [](Config& c) { c.certificates.push_back(fixtures::ACMECertificate()); },
       "invalid or duplicate certificate ID"},
      {"acme with private_ca block",
       Cert([](Certificate& p) { p.private_ca = fixtures::PrivateCACertificate().private_ca; }),
       "certificate web: private_ca applies only to issuer \"private-ca\""},
      {"unknown account", Cert([](Certificate& p) { p.account_id = "zerossl"; }),
       "invalid certificate/account reference"},
      {"explicit acme issuer", Cert([](Certificate& p) { p.issuer = "acme"; }), ""},
      {"other issuer", Cert([](Certificate& p) { p.issuer = "ACME"; }),
       "certificate web: issuer must be \"acme\" or \"private-ca\""},
      {"key type", Cert([](Certificate& p) { p.key_type = "rsa1024"; }), "unsupported key type"},
      {"private CA certificate",
       [](Config& c) { c.certificates.push_back(fixtures::PrivateCACertificate()); }, ""},
      {"private CA with a challenge",
       [](Config& c) {
         // The same certificate passes unchanged in the case above, so the added challenge is the
         // only fault.
         c.certificates.push_back(fixtures::PrivateCACertificate());
         c.certificates.back().challenge = ChallengeOf("dns-01");
       },
       "certificate internal: a challenge applies only to ACME certificates"},
      {"private CA rules are passed on",
       [](Config& c) {
         // Without its block the certificate gets past the issuer check, which looks only at the
         // issuer name. The error comes from the private CA rules and must arrive unchanged.
         c.certificates.push_back(fixtures::PrivateCACertificate());
         c.certificates.back().private_ca.reset();
       },
       "certificate internal: private_ca is required for issuer \"private-ca\""},
  });
}

TEST(ValidateCertificatesTest, ACMENamesChallengesAndDelegations) {
  // The cases with 100 and 101 names sit on both sides of the limit, and all their names are
  // delegated, so the count alone decides. The two challenge cases differ in their text: a dns-01
  // block with a port gets the certificate prefix, while an unsupported type comes through bare.
  RunCases({
      {"no names", Cert([](Certificate& p) { p.domains.clear(); }),
       "certificate requires 1–100 names"},
      {"101 names", [](Config& c) { ManyDelegatedNames(c, 101); },
       "certificate requires 1–100 names"},
      {"100 names", [](Config& c) { ManyDelegatedNames(c, 100); }, ""},
      {"DNS-01 block with settings",
       Cert([](Certificate& p) { p.challenge = ChallengeOf("dns-01", "", "", 80); }),
       "certificate web: " + std::string(kDNS01TakesNoSettings)},
      {"unknown challenge type",
       Cert([](Certificate& p) { p.challenge = ChallengeOf("tls-alpn-01"); }),
       kErrChallengeUnsupported.message()},
      {"invalid name", Cert([](Certificate& p) { p.domains = {"exa mple.org"}; }),
       std::string(kInvalidDNSName)},
      {"duplicate after normalising", Cert([](Certificate& p) {
         // Case and the trailing dot are both removed before the comparison, leaving "example.org"
         // twice.
         p.domains = {"example.org", "EXAMPLE.org."};
       }),
       "duplicate certificate domain"},
      {"sub-domain of a delegation", Cert([](Certificate& p) { p.domains = {"host.example.org"}; }),
       "no delegation for certificate web"},
      {"wildcard of a delegation", Cert([](Certificate& p) { p.domains = {"*.example.org"}; }), ""},
      {"legacy HTTP-01 block needs no delegation", Cert([](Certificate& p) {
         // The legacy block makes the loop skip the delegation lookup, so a name outside the
         // delegated domains passes.
         p.domains = {"www.example.net"};
         p.challenge = ChallengeOf("http-01", "webroot");
       }),
       ""},
  });
}

TEST(ValidateCertificatesTest, NamesAndChallengeAreNormalised) {
  Config config = ValidConfig();
  // Combines outer spaces, mixed case and a trailing dot, so one name covers all three clean-ups.
  config.certificates[0].domains = {" Example.ORG. ", "*.EXAMPLE.org"};
  // Spaces and case must not stop the type from being recognised as dns-01; the block is then
  // removed, as checked below.
  config.certificates[0].challenge = ChallengeOf(" DNS-01 ");
  ASSERT_EQ(ErrorOf(config), "");
  EXPECT_EQ(config.certificates[0].domains,
            (std::vector<std::string>{"example.org", "*.example.org"}));
  EXPECT_FALSE(config.certificates[0].challenge.has_value());

  Config legacy = ValidConfig();
  // The mode stays empty while a webroot is given, and the block must still be accepted.
  legacy.certificates[0].challenge = ChallengeOf("HTTP-01", "", "/srv/www");
  ASSERT_EQ(ErrorOf(legacy), "");
  // Has to be an ASSERT, since the next line reads through the optional.
  ASSERT_TRUE(legacy.certificates[0].challenge.has_value());
  // Unlike a dns-01 block, a legacy one is kept, and its type keeps the spelling it was written
  // in.
  EXPECT_EQ(legacy.certificates[0].challenge->type, "HTTP-01");

  Config unsupported = ValidConfig();
  unsupported.certificates[0].challenge = ChallengeOf("tls-alpn-01");
  // Validate is called directly because the check below needs the error itself and not just its
  // text.
  base::Status s = Validate(unsupported);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrChallengeUnsupported));
}

TEST(ValidateCertificatesTest, PlansAndWorkflows) {
  // The case with 33 plans repeats an id that does not exist in the document. It would also fail
  // as unknown and as duplicate, so the limit error proves that the count is tested first.
  RunCases({
      {"both plan fields naming one plan",
       [](Config& c) {
         // The plan exists and both fields name it, so using the two fields together is the only
         // fault.
         c.deployments.push_back(fixtures::PemPlan());
         c.certificates[0].deployment_ids = {"web-plan"};
         c.certificates[0].deployment_id = "web-plan";
       },
       "use deployment_ids or the legacy deployment_id, not both"},
      {"unknown workflow", Cert([](Certificate& p) { p.workflow_id = "wf"; }),
       "unknown workflow ID"},
      {"workflow and plans",
       [](Config& c) {
         // Workflow and plan both exist, which rules out the errors for unknown ids.
         c.workflows.push_back(fixtures::MinimalWorkflow());
         c.deployments.push_back(fixtures::PemPlan());
         c.certificates[0].workflow_id = "wf";
         c.certificates[0].deployment_id = "web-plan";
       },
       "use a modular workflow or legacy deployment plans, not both"},
      {"workflow",
       [](Config& c) {
         c.workflows.push_back(fixtures::MinimalWorkflow());
         c.certificates[0].workflow_id = "wf";
       },
       ""},
      {"33 plans",
       Cert([](Certificate& p) { p.deployment_ids = std::vector<std::string>(33, "web-plan"); }),
       "a renewal supports up to 32 installation plans"},
      {"unknown plan", Cert([](Certificate& p) { p.deployment_id = "web-plan"; }),
       "unknown or duplicate deployment ID"},
      {"plan listed twice",
       [](Config& c) {
         // The plan is known, so it is the second insert into the listed set that fails.
         c.deployments.push_back(fixtures::PemPlan());
         c.certificates[0].deployment_ids = {"web-plan", "web-plan"};
       },
       "unknown or duplicate deployment ID"},
      {"two certificates share a plan with outputs",
       [](Config& c) {
         // The first certificate uses the legacy field and the second the list, showing that
         // ownership is tracked whichever field names the plan.
         c.deployments.push_back(fixtures::PemPlan());
         c.certificates[0].deployment_id = "web-plan";
         c.certificates.push_back(fixtures::ACMECertificate("web2", {"example.org"}));
         c.certificates.back().deployment_ids = {"web-plan"};
       },
       "each deployment with stable output names must belong to one certificate"},
      {"two certificates share a plan without outputs",
       [](Config& c) {
         // The same sharing as above is accepted here, as a plan without outputs is never entered
         // in owned_plans.
         c.deployments.push_back(fixtures::DirectoryPlan());
         c.certificates[0].deployment_id = "legacy-plan";
         c.certificates.push_back(fixtures::ACMECertificate("web2", {"example.org"}));
         c.certificates.back().deployment_id = "legacy-plan";
       },
       ""},
      {"IIS host covered by the wildcard",
       [](Config& c) {
         // The upper-case host also shows that coverage ignores case.
         c.deployments.push_back(IISPlan("iis-plan", "WWW.example.org"));
         c.certificates[0].deployment_id = "iis-plan";
       },
       ""},
      {"IIS host not covered",
       [](Config& c) {
         // The host lies two labels below example.org, and a wildcard stands for just one.
         c.deployments.push_back(IISPlan("iis-plan", "a.b.example.org"));
         c.certificates[0].deployment_id = "iis-plan";
       },
       "IIS binding hostname must be covered by certificate names"},
      {"one JKS plan",
       [](Config& c) {
         // Gives one JKS output, one output in total and one plan.
         c.deployments.push_back(JKSPlan("jks-plan"));
         c.certificates[0].deployment_id = "jks-plan";
       },
       ""},
      {"JKS plan with a second output",
       [](Config& c) {
         c.deployments.push_back(JKSPlan("jks-plan"));
         // The total rises to two outputs while the plan count stays at one.
         c.deployments.back().outputs.push_back(fixtures::PemPlan().outputs[0]);
         c.certificates[0].deployment_id = "jks-plan";
       },
       "a Java-keystore CSR workflow must use one dedicated JKS plan"},
      {"JKS plan beside another plan",
       [](Config& c) {
         c.deployments.push_back(JKSPlan("jks-plan"));
         // This plan adds no output, so the plan count of two is what breaks the rule.
         c.deployments.push_back(fixtures::DirectoryPlan());
         c.certificates[0].deployment_ids = {"jks-plan", "legacy-plan"};
       },
       "a Java-keystore CSR workflow must use one dedicated JKS plan"},
  });
}

TEST(ValidateCertificatesTest, ACMEOptions) {
  // A profile of 129 letters is also an unknown one; the expected text shows that the size is
  // tested before the name. The preferred chain is tried at 256 and 255 bytes, on both sides of
  // its limit.
  RunCases({
      {"profile of 129 bytes", Cert([](Certificate& p) { p.profile = std::string(129, 'c'); }),
       "ACME option limit"},
      {"preferred chain of 256 bytes",
       Cert([](Certificate& p) { p.preferred_chain = std::string(256, 'c'); }),
       "ACME option limit"},
      {"preferred chain of 255 bytes",
       Cert([](Certificate& p) { p.preferred_chain = std::string(255, 'c'); }), ""},
      {"profile at another CA",
       [](Config& c) {
         // "classic" is a known profile, so only the directory of the account can cause the error.
         c.accounts[0].directory = "https://acme.zerossl.com/v2/DV90";
         c.certificates[0].profile = "classic";
       },
       "certificate profile choices are available only for Let's Encrypt"},
      {"unknown profile", Cert([](Certificate& p) { p.profile = "Classic"; }),
       "unsupported Let's Encrypt profile"},
      {"short-lived with 26 names",
       [](Config& c) {
         // One name over the limit of 25; the case with 25 names uses the other restricted
         // profile, so both are covered.
         ManyDelegatedNames(c, 26);
         c.certificates[0].profile = "shortlived";
       },
       "TLS Server and Short-Lived profiles support at most 25 names"},
      {"tlsserver with 25 names",
       [](Config& c) {
         ManyDelegatedNames(c, 25);
         c.certificates[0].profile = "tlsserver";
       },
       ""},
      {"classic with 26 names",
       [](Config& c) {
         // The 26 names that fail with "shortlived" pass here, as the lower limit does not apply
         // to "classic".
         ManyDelegatedNames(c, 26);
         c.certificates[0].profile = "classic";
       },
       ""},
      {"staging directory",
       [](Config& c) {
         // The staging directory counts as Let's Encrypt too, so profiles may be tried out there.
         c.accounts[0].directory = "https://acme-staging-v02.api.letsencrypt.org/directory";
         c.certificates[0].profile = "shortlived";
       },
       ""},
  });
}

// Within one certificate the rules run in order too.
TEST(ValidateCertificatesTest, FirstBrokenRuleWins) {
  // Each case breaks two rules, and the expected text belongs to the one checked earlier. Moving a
  // step in ValidateCertificate changes which error is reported and shows up here.
  RunCases({
      {"display name before id", Cert([](Certificate& p) {
         // The line break fails the display name check, and the empty id would fail right after
         // it.
         p.friendly_name = "a\nb";
         p.id = "";
       }),
       "certificate display name must be at most 200 characters on one line"},
      {"issuer before key type", Cert([](Certificate& p) {
         // The account is looked up as part of the issuer check, which comes before the key type.
         p.account_id = "nobody";
         p.key_type = "";
       }),
       "invalid certificate/account reference"},
      {"names before plans", Cert([](Certificate& p) {
         // The missing plan is not reached, because the names step returns first.
         p.domains = {"other.example.com"};
         p.deployment_id = "missing";
       }),
       "no delegation for certificate web"},
      {"plans before options", Cert([](Certificate& p) {
         // The names are left valid, so the deployment targets are the first step to fail.
         p.deployment_id = "missing";
         p.profile = "bogus";
       }),
       "unknown or duplicate deployment ID"},
  });
}

}  // namespace
}  // namespace corvane::config
