/*
 * Checks the items for installation plans and certificates: which edits cause a full description,
 * which only name a new target, and which stay silent. The row table edits a configuration from
 * the fixture, and small builders assemble the records and the long expected texts. The builders
 * matter because a full description takes several items in a fixed order, with delivery targets
 * last. A separate test calls certificateIdentity directly to show which values take part in the
 * comparison.
 */
#include <gtest/gtest.h>

#include "impact/review.h"
#include "impact/review_test_fixture.h"

namespace corvane::impact {
namespace {

using testfixture::RunRows;
using testfixture::Step;
using testfixture::Workflow;

// Looks a certificate up by ID so that rows do not depend on its position, and returns a reference
// so that edits reach the configuration.
config::Certificate& C(config::Config& c, std::string_view id) {
  return testfixture::Record(c.certificates, id);
}

// The issuer stays unset, and the expected texts describe the result as an ACME certificate under
// account le. Being enabled and absent from the starting configuration, it always gets the full
// description.
config::Certificate NewCertificate(std::string workflow) {
  config::Certificate c;
  c.id = "new";
  c.account_id = "le";
  c.domains = {"n.example"};
  c.key_type = "ec256";
  c.workflow_id = std::move(workflow);
  c.enabled = true;
  return c;
}

// An empty service name gives a plan with nothing but an ID, which is the empty plan that must not
// be reported; otherwise it has one service installation.
config::Deployment Plan(std::string id, std::string service) {
  config::Deployment d;
  d.id = std::move(id);
  if (!service.empty()) {
    d.installations.resize(1);
    d.installations[0].kind = "windows-service";
    d.installations[0].service = std::move(service);
  }
  return d;
}

Item Cert(std::string id, std::string text) {
  return {"certificate", std::move(id), std::move(text)};
}

// Builds the two items that open a full description, first the issuance settings and then the
// domains. Profile, chain and common name are fixed at their defaults, so it fits only
// certificates that leave those unset.
std::vector<Item> Described(const std::string& id, const std::string& verb,
                            const std::string& account, const std::string& directory,
                            const std::string& delivery, const std::string& names,
                            const std::string& key = "ec256") {
  return {Cert(id, verb + " certificate issuance identity: Certificate " + id +
                       " uses ACME account " + account + " at " + directory + "; key type " + key +
                       "; profile default; preferred chain default; subject common name "
                       "requested; enabled for automatic issuance and delivery; delivery " +
                       delivery),
          Cert(id, verb + " certificate issuance identity: Certificate " + id +
                       " includes domains " + names)};
}

// Flattens the groups in the order given, which lets a row put items for an account or workflow
// ahead of those for the certificate.
std::vector<Item> Join(std::vector<std::vector<Item>> parts) {
  std::vector<Item> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const std::string kLE = "https://acme.example/dir";
// The steps of the unchanged workflow copy. They follow the description of web whenever its
// identity changes, because no item of their own has shown them.
const std::vector<Item> kCopyTargets = {
    Cert("web", "Certificate web delivery target: Workflow copy step s1: file.copy destination: "
                "/certs/site.pem; source: /staging/site.pem"),
    Cert("web", "Certificate web delivery target: Workflow copy step s2: workflow.wait seconds: 5")};

// The rows for workflow IDs differ in whether the workflow is new, existing, inert or missing.
// Inert steps are listed for a new certificate but yield nothing when an existing one switches to
// them.
TEST(DeliveryChangesTest, Rows) {
  RunRows({
      {"new certificate with a new workflow shown once",
       [](auto& c) {
         // The workflow is added along with the certificate, so its step appears once under the
         // workflow and is not repeated as a delivery target.
         c.workflows.push_back(Workflow("runs", {Step("r1", "file.exists", R"({"path": "/p"})")}));
         c.certificates.push_back(NewCertificate("runs"));
       },
       Join({{{"workflow", "runs", "Workflow runs adds step r1: file.exists path: /p"}},
             Described("new", "Add", "le", kLE, "workflow runs", "n.example")})},
      {"new certificate with an existing workflow",
       [](auto& c) { c.certificates.push_back(NewCertificate("other")); },
       Join({Described("new", "Add", "le", kLE, "workflow other", "n.example"),
             {Cert("new", "Certificate new delivery target: Workflow other step o1: file.delete "
                          "path: /old/site.pem")}})},
      {"new certificate with an inert-only workflow",
       [](auto& c) { c.certificates.push_back(NewCertificate("wait")); },
       Join({Described("new", "Add", "le", kLE, "workflow wait", "n.example"),
             {Cert("new", "Certificate new delivery target: Workflow wait step w1: workflow.wait "
                          "seconds: 1")}})},
      {"switch to another existing executing workflow",
       [](auto& c) { C(c, "web").workflow_id = "other"; },
       {Cert("web", "Run workflow other for certificate web"),
        Cert("web", "Certificate web delivery target: Workflow other step o1: file.delete path: "
                    "/old/site.pem")}},
      {"switch to an inert-only workflow", [](auto& c) { C(c, "web").workflow_id = "wait"; }, {}},
      {"workflow the proposal lacks",
       [](auto& c) { C(c, "web").workflow_id = "ghost"; },
       {Cert("web", "Run workflow ghost for certificate web")}},
      {"empty plan added to a certificate",
       [](auto& c) { C(c, "mail").deployment_ids = {"empty"}; },
       {},
       [](auto& c) { c.deployments.push_back(Plan("empty", "")); }},
      {"plan created in the same proposal",
       [](auto& c) {
         // Creating the plan in the same proposal lists its target under the deployment, so the
         // certificate adds only the line saying that it installs with newplan.
         c.deployments.push_back(Plan("newplan", "iis"));
         C(c, "api").deployment_ids.push_back("newplan");
       },
       {{"deployment", "newplan", "Add installation plan newplan: restart service iis"},
        Cert("api", "Install certificate api with plan newplan")}},
      {"existing plan newly named",
       [](auto& c) { C(c, "mail").deployment_id = "restart"; },
       {Cert("mail", "Install certificate mail with plan restart"),
        Cert("mail", "Plan restart target for certificate mail: restart service web")}},
      {"plan the proposal lacks",
       [](auto& c) { C(c, "mail").deployment_ids = {"ghost"}; },
       {Cert("mail", "Install certificate mail with plan ghost")}},
      {"plan changed",
       [](auto& c) { c.deployments[0].outputs[0].name = "site"; },
       {{"deployment", "files",
         "Change installation plan files: write pem files at /nonexistent-corvane/certs/site (new "
         "directory)"}}},
      {"plan removed", [](auto& c) { c.deployments.pop_back(); }, {}},
      {"domain order changes the identity",
       [](auto& c) { std::swap(C(c, "web").domains[0], C(c, "web").domains[1]); },
       Join({Described("web", "Change", "le", kLE, "workflow copy", "www.a.example, a.example"),
             kCopyTargets})},
      {"private CA profile alone", [](auto& c) { C(c, "api").private_ca->profile = "client"; }, {}},
      {"friendly name, challenge and removal",
       [](auto& c) {
         // None of these values belongs to the identity, so the edits stay silent together.
         C(c, "web").friendly_name = "Web";
         // The optional has to be created before its type can be set.
         C(c, "web").challenge.emplace();
         C(c, "web").challenge->type = "dns-01";
         // Removing a certificate is silent because only certificates in the proposal are walked.
         c.certificates.pop_back();
       },
       {}},
      {"account directory re-describes its certificates",
       [](auto& c) { c.accounts[0].directory = "https://new.example/dir"; },
       Join({{{"account", "le",
               "Change ACME account le using directory https://new.example/dir, contact "
               "ops@example.com, terms agreed true"}},
             Described("web", "Change", "le", "https://new.example/dir", "workflow copy",
                       "a.example, www.a.example"),
             kCopyTargets})},
      {"re-enabled certificate",
       [](auto& c) { C(c, "mail").enabled = true; },
       Described("mail", "Change", "org-acme", "https://ca.example/dir",
                 "no attached workflow or deployment plan", "mail.example", "rsa2048"),
       [](auto& c) { C(c, "mail").enabled = false; }},
  });
}

TEST(DeliveryChangesTest, Identity) {
  ByID<config::Account> accounts;
  config::Account le;
  le.id = "le";
  le.directory = "https://acme.example/dir";
  // The map stores a pointer, so le has to stay alive for as long as the lookups run.
  accounts["le"] = &le;
  config::Certificate c;
  c.account_id = "le";
  // This spelling is not taken as a private CA, so the kind comes out as "acme" even though
  // private_ca is filled in.
  c.issuer = "Private-CA";
  c.private_ca.emplace();
  c.private_ca->profile = "client";
  c.private_ca->ca_id = "ca";
  // The profile "client" is blanked while the CA ID is kept, so two certificates that differ only
  // in that profile have equal identities.
  certificateIdentityFields id = certificateIdentity(c, accounts);
  EXPECT_EQ(id.Issuer, "acme");
  EXPECT_EQ(id.Directory, "https://acme.example/dir");
  ASSERT_TRUE(id.PrivateCA.has_value());
  EXPECT_EQ(id.PrivateCA->profile, "");
  EXPECT_EQ(id.PrivateCA->ca_id, "ca");
  // No account has this ID, so the directory falls back to empty instead of keeping the earlier
  // one.
  c.account_id = "none";
  EXPECT_EQ(certificateIdentity(c, accounts).Directory, "");
}

}  // namespace
}  // namespace corvane::impact
