/*
 * Checks the text an administrator is asked to approve and the refusals given instead of it.
 * Deletion and configuration cases start from fixture(), which each table adjusts before comparing
 * lines; the other tests describe a command from its payload alone. certificateDeletionImpact,
 * describeCommand and describeDNSResolve are called directly, while commandImpact runs on a
 * Handler whose Forward is a TableForwarder with canned answers. Texts are mostly compared whole,
 * so changing a description's wording means changing it here as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "broker/handler.h"
#include "broker/pages.h"
#include "broker/test_doubles.h"
#include "impact/describe.h"

namespace corvane::broker {
namespace {

using testing::request;
using testing::TableForwarder;

// Plan and workflow references stay unset, so a certificate built here uses none until the test
// assigns them.
config::Certificate certificate(std::string id, std::string account,
                                std::vector<std::string> domains) {
  config::Certificate c;
  c.id = std::move(id);
  c.account_id = std::move(account);
  c.domains = std::move(domains);
  c.key_type = "ec256";
  c.enabled = true;
  return c;
}

// Leaves steps and secret_refs empty. The preflight case without steps depends on this for w2, and
// fixture() adds the one secret of w1 itself.
config::Workflow workflow(std::string id) {
  config::Workflow w;
  w.schema_version = 1;
  w.id = id;
  w.name = "Workflow " + id;
  w.version = 1;
  return w;
}

// "gone" is the only user of plan p1, workflow w1, account acc1 and the delegations of a.example
// (through its wildcard), b.example and c.example; "other" shares shared.example with it.
config::Config fixture() {
  // Tests address entries by position: certificates[0] is "gone", certificates[1] is "other" and
  // workflows[1] is w2. Keep that order when adding entries.
  config::Config c;
  c.version = 3;
  c.accounts = {{.id = "acc1",
                 .name = "",
                 .directory = "https://acme.example/dir",
                 .email = "a@example.org",
                 .terms_agreed = true,
                 .eab_key_id = "",
                 .source = ""},
                {.id = "acc2",
                 .name = "",
                 .directory = "https://acme.example/dir",
                 .email = "b@example.org",
                 .terms_agreed = false,
                 .eab_key_id = "",
                 .source = ""}};
  // d1 and d3 share an API while d2, listed between them, uses another. This makes grouping
  // visible: a.example and c.example are expected in one line although b.example stands between
  // them.
  c.delegations = {
      {.id = "d1", .domain = "a.example", .api_base = "https://dns1", .cname_target = "x"},
      {.id = "d2", .domain = "b.example", .api_base = "https://dns2", .cname_target = "x"},
      {.id = "d3", .domain = "c.example", .api_base = "https://dns1", .cname_target = "x"},
      {.id = "d4", .domain = "shared.example", .api_base = "https://dns1", .cname_target = "x"},
  };
  config::Deployment p1;
  p1.id = "p1";
  config::Output o1;
  o1.id = "o1";
  o1.kind = "pem";
  // This single output is what produces the secret name output:p1:o1 in the deletion test. p2 has
  // no outputs.
  p1.outputs = {o1};
  config::Deployment p2;
  p2.id = "p2";
  c.deployments = {p1, p2};
  config::Workflow w1 = workflow("w1");
  w1.secret_refs = {"token"};
  c.workflows = {w1, workflow("w2")};
  // The wildcard has no delegation of its own name; deleting the certificate is expected to
  // release the one for a.example. shared.example is also used by "other", so d4 appears in none
  // of the expected lines.
  config::Certificate gone =
      certificate("gone", "acc1", {"*.a.example", "b.example", "c.example", "shared.example"});
  // "gone" refers to its plan through the single deployment_id and "other" through the
  // deployment_ids list, so both ways of referring to a plan are exercised.
  gone.deployment_id = "p1";
  gone.workflow_id = "w1";
  config::Certificate other = certificate("other", "acc2", {"shared.example"});
  other.deployment_ids = {"p2"};
  other.workflow_id = "w2";
  c.certificates = {gone, other};
  return c;
}

// The lines that name what is deleted or cleaned up besides the certificate's own description.
std::vector<std::string> consequences(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // The match is on the start of the line and on exact case. "Delete certificate gone config;
    // request cleanup of ..." is therefore left out here, and the test checks it separately. The
    // order of the kept lines is preserved.
    if (line.starts_with("Delete unused") || line.starts_with("Request cleanup")) {
      out.push_back(line);
    }
  }
  return out;
}

// Deletes "gone" while "other" is varied from case to case. A record may be listed only if "gone"
// uses it and "other" does not, and the order of the lines is part of the expectation.
TEST(CertificateDeletionTest, UnusedRecordsInOrder) {
  const std::string plan =
      "Delete unused installation plan p1 configuration; installed outputs remain";
  // Secret lines follow the record that owns them: in the cases below this one appears and
  // disappears together with the plan line, as the workflow's secret does with the workflow.
  const std::string plan_secret =
      "Request cleanup of stored output secret if present: output:p1:o1";
  const std::string wf =
      "Delete unused modular workflow w1 configuration; its external targets remain unchanged";
  const std::string wf_secret = "Request cleanup of stored workflow secret: workflow:w1:token";
  const std::string account =
      "Delete unused ACME account acc1 at https://acme.example/dir (contact a@example.org; terms "
      "agreed true)";
  const std::string account_data =
      "Request cleanup of account data: secrets eab:acc1 and "
      "account:acc1:https://acme.example/dir, "
      "plus file account-acc1.json";
  // Belongs to the certificate itself rather than to a shared record, so it leads the expected
  // lines in every case.
  const std::string artifact =
      "Request cleanup of any agent-owned current private key and certificate artifact for "
      "certificate gone (external JKS keys and installed outputs remain)";
  // One API group gives two adjacent lines, the delegations and then their credentials. The text
  // "<delegation ID>" is literally part of the expected line and not a slot to be filled in.
  auto dns = [](std::string api, std::string domains) {
    return std::vector<std::string>{
        "Delete unused DNS delegations via " + api + " for " + domains,
        "Request cleanup of the stored DNS credentials of those delegations (dns:" + api +
            ":<delegation ID>)"};
  };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The function modifies certificates[1], the one that stays; the certificate being deleted is
  // the same in all cases.
  const struct {
    const char* name;
    std::function<void(config::Certificate&)> other;
    std::vector<std::string> expected;
  } cases[] = {
      {"sole user", [](config::Certificate&) {},
       join({{artifact, plan, plan_secret, wf, wf_secret, account, account_data},
             dns("https://dns1", "a.example, c.example"),
             dns("https://dns2", "b.example")})},
      {"plan shared",
       [](config::Certificate& o) {
         // The surviving certificate now lists p1 as well, so both the plan and its output secret
         // drop out of the expected lines.
         o.deployment_ids = {"p2", "p1"};
       },
       join({{artifact, wf, wf_secret, account, account_data},
             dns("https://dns1", "a.example, c.example"),
             dns("https://dns2", "b.example")})},
      {"single plan shared",
       [](config::Certificate& o) {
         // The same sharing, expressed through the single field with the list emptied. Nothing
         // refers to p2 any more, yet it is not expected in the result, because the deleted
         // certificate never used it.
         o.deployment_ids.clear();
         o.deployment_id = "p1";
       },
       join({{artifact, wf, wf_secret, account, account_data},
             dns("https://dns1", "a.example, c.example"),
             dns("https://dns2", "b.example")})},
      {"workflow and account shared",
       [](config::Certificate& o) {
         // Sharing w1 and acc1 removes four lines: the workflow, its secret, the account and its
         // data. w2 and acc2 are left without a user here and are still not reported.
         o.workflow_id = "w1";
         o.account_id = "acc1";
       },
       join({{artifact, plan, plan_secret},
             dns("https://dns1", "a.example, c.example"),
             dns("https://dns2", "b.example")})},
      {"base name kept by another",
       [](config::Certificate& o) { o.domains.push_back("a.example"); },
       // The dns1 group now starts at c.example, after b.example's group.
       join({{artifact, plan, plan_secret, wf, wf_secret, account, account_data},
             dns("https://dns2", "b.example"),
             dns("https://dns1", "c.example")})},
      {"wildcard kept by another",
       [](config::Certificate& o) { o.domains.push_back("*.a.example"); },
       // The dns1 group now starts at c.example, after b.example's group.
       join({{artifact, plan, plan_secret, wf, wf_secret, account, account_data},
             dns("https://dns2", "b.example"),
             dns("https://dns1", "c.example")})},
      {"names compare exactly", [](config::Certificate& o) { o.domains.push_back("A.example"); },
       join({{artifact, plan, plan_secret, wf, wf_secret, account, account_data},
             dns("https://dns1", "a.example, c.example"),
             dns("https://dns2", "b.example")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because c.other changes it and the changes must not carry over.
    config::Config cfg = fixture();
    c.other(cfg.certificates[1]);
    const std::vector<std::string> lines = certificateDeletionImpact(cfg.certificates[0], cfg);
    EXPECT_EQ(consequences(lines), c.expected);
    // An ASSERT rather than an EXPECT, since lines[0] is read next and must exist.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("Delete certificate lifecycle: "));
    // Found by its beginning and not by position, so the test leaves open where this line stands.
    // The ASSERT below keeps the end iterator from being dereferenced.
    const auto config_line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Delete certificate gone config;");
    });
    ASSERT_NE(config_line, lines.end());
    EXPECT_EQ(*config_line,
              "Delete certificate gone config; request cleanup of all retained jobs, delivery "
              "history, workflow-run history, renewal-check history, and ACME order state "
              "(order-gone.json)");
  }
}

// Covers commands whose description depends on what config.get returns: endpoints, workflows and
// certificates are looked up there. The part after the loop repeats one of them with no
// configuration to read.
TEST(ConfiguredCommandTest, ReadsTheServiceConfiguration) {
  config::Config with_steps = fixture();
  config::WorkflowStep step;
  step.id = "s1";
  step.action = "process.run";
  step.action_version = 1;
  // Index 1 is w2, the workflow named by the preflight cases. The same configuration also carries
  // the platform address, so it serves the second unregister case too.
  with_steps.workflows[1].steps = {step};
  with_steps.api_base = "https://platform.example";
  const std::string unregister2 =
      "Permanently delete the local platform credential, discard all pending outbox reports, and "
      "reset tenant branding";
  // A case with a code expects a refusal. Without one, lines are compared whole, or only the start
  // of the first line if just a prefix is given; with neither, the command must yield no lines at
  // all. The payloads also show that field names match in any case ("ID" finds w2), while ids must
  // match exactly ("W2" is not found).
  const struct {
    const char* name;
    config::Config cfg;
    std::string command, payload;
    std::string code, message;       // empty: described
    std::vector<std::string> lines;  // when described; empty: compare by prefix only
    std::string prefix;
  } cases[] = {
      {"unregister without platform",
       fixture(),
       "unregister",
       "",
       "",
       "",
       {"Unregister locally from [no configured platform endpoint] (platform notification is best "
        "effort)",
        unregister2},
       ""},
      {"unregister",
       with_steps,
       "unregister",
       "",
       "",
       "",
       {"Unregister locally from https://platform.example (platform notification is best effort)",
        unregister2},
       ""},
      {"preflight without steps",
       fixture(),
       "workflow.preflight",
       R"({"id":"w2"})",
       "",
       "",
       {},
       ""},
      {"preflight",
       with_steps,
       "workflow.preflight",
       R"({"ID":"w2"})",
       "",
       "",
       {},
       "Run SYSTEM preflight: Workflow w2 step s1: "},
      {"preflight of another workflow",
       fixture(),
       "workflow.preflight",
       R"({"id":"W2"})",
       "not-found",
       "workflow is not configured",
       {},
       ""},
      {"revoke", fixture(), "acme.revoke", R"({"id":"other"})", "", "", {}, "Revoke now: "},
      {"revoke unknown",
       fixture(),
       "acme.revoke",
       R"({"id":"nope"})",
       "not-found",
       "certificate is not configured",
       {},
       ""},
      {"delete",
       fixture(),
       "workflow.delete",
       R"({"id":"gone"})",
       "",
       "",
       {},
       "Delete certificate lifecycle: "},
      {"delete without target",
       fixture(),
       "workflow.delete",
       R"({"id":""})",
       "invalid",
       "command target is invalid",
       {},
       ""},
      {"unreadable", fixture(), "acme.revoke", "[", "invalid", "command target is invalid", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableForwarder forwarder;
    forwarder.Answer("config.get", base::json::Marshal(c.cfg));
    Handler h;
    // The forwarder lives on the stack, so the shared_ptr gets a deleter that does nothing; a
    // default one would delete a local object. It is declared before the handler and therefore
    // outlives it.
    h.Forward = std::shared_ptr<TableForwarder>(&forwarder, [](TableForwarder*) {});
    const Impact impact =
        h.commandImpact(base::Context::Background(), request(c.command, c.payload));
    // A pinned payload would be forwarded by reviewCommand() in place of the request's own, and
    // none of these cases may cause that.
    EXPECT_FALSE(impact.pinned.has_value());
    if (!c.code.empty()) {
      // Stops the test before the empty optional is dereferenced. Refused cases then skip the
      // checks on lines below.
      ASSERT_TRUE(impact.refusal.has_value());
      EXPECT_EQ(impact.refusal->code, c.code);
      EXPECT_EQ(impact.refusal->message, c.message);
      continue;
    }
    ASSERT_FALSE(impact.refusal.has_value()) << impact.refusal->message;
    if (!c.lines.empty()) {
      EXPECT_EQ(impact.lines, c.lines);
    }
    // Preflight of a workflow without steps ends here: commandImpact() itself doesn't refuse, it
    // just describes nothing. reviewRefusal() then has to refuse, which is what keeps an empty
    // dialog from being shown.
    if (c.prefix.empty() && c.lines.empty()) {
      EXPECT_TRUE(impact.lines.empty());
      EXPECT_TRUE(reviewRefusal(impact.lines).has_value());  // nothing to approve
    }
    if (!c.prefix.empty()) {
      ASSERT_FALSE(impact.lines.empty());
      EXPECT_TRUE(impact.lines.front().starts_with(c.prefix)) << impact.lines.front();
    }
  }
  // No answer is registered for config.get. Unregister needs the configuration for the endpoint it
  // names, so it has to be refused instead of being described with a gap.
  TableForwarder down;
  Handler h;
  h.Forward = std::shared_ptr<TableForwarder>(&down, [](TableForwarder*) {});
  const Impact impact = h.commandImpact(base::Context::Background(), request("unregister", ""));
  ASSERT_TRUE(impact.refusal.has_value());
  EXPECT_EQ(impact.refusal->code, "unavailable");
  EXPECT_EQ(impact.refusal->message, "current configuration could not be read for review");
}

// Each payload with a confidential value carries a marker, "SECRET" or "tok-1", that must not
// reach the text. The table also covers the fallbacks: a kind without its own wording, a command
// without its own wording, a missing reason, and a payload that isn't JSON, whose empty kind and
// id leave the double space in "type  for ".
TEST(CommandTextTest, OneLinePerOperation) {
  const struct {
    std::string command, payload, line;
  } cases[] = {
      {"enroll", R"({"api_base":"https://p.example","token":"tok-1"})",
       "Connect this agent to the Corvane platform at https://p.example using an install token"},
      {"register", R"({"API_BASE":"https://p.example"})",
       "Replace the agent's platform API key for https://p.example"},
      {"update.install", "", "Download and install the latest verified Corvane Agent update now"},
      {"acme.reset-order", R"({"id":"web"})",
       "Abandon the pending or failed certificate order for web and return it to its last issued "
       "certificate (nothing is revoked or deleted at the certificate authority)"},
      {"assignments.reject", R"({"id":"a1","reason":"wrong host"})",
       "Reject dashboard assignment a1 with the reason shown in the dashboard: wrong host"},
      {"assignments.reject", R"({"id":"a1"})",
       "Reject dashboard assignment a1 (the dashboard shows: declined by a local administrator)"},
      {"sealing-key.rotate", "",
       "Replace the key platform appliance credentials are sealed to; the Corvane platform "
       "delivers none until the new key is approved on the host page"},
      {"private-ca.accept-rotation", R"({"certificate_id":"web"})",
       "Move certificate web from its retiring Corvane Private CA to the successor CA; the "
       "successor may chain to a different root, which relying parties must trust before the next "
       "renewal"},
      {"secret.set", R"({"kind":"dns","id":"d1","value":"SECRET-dns"})",
       "Set or replace the stored DNS delegation credential for d1"},
      {"secret.set", R"({"kind":"eab","id":"acc1","value":"SECRET-eab"})",
       "Set or replace the stored ACME external-account-binding secret for account acc1"},
      {"secret.set", R"({"kind":"output","id":"p1","value":"SECRET-output"})",
       "Set or replace the stored output encryption password for p1"},
      {"secret.set", R"({"kind":"remote","id":"r1","value":"SECRET-remote"})",
       "Set or replace the stored appliance credential r1 that the workflow's remote deployment "
       "step logs in with"},
      {"secret.set", R"({"kind":"workflow","id":"w1","value":"SECRET-workflow"})",
       "Set or replace the stored workflow secret w1"},
      {"secret.set", R"({"kind":"file-monitor","id":"m1","value":"SECRET-monitor"})",
       "Set or replace the stored certificate-file password for monitor m1"},
      {"secret.set", R"({"kind":"vault","id":"v1","value":"SECRET-vault"})",
       "Set or replace stored secret type vault for v1"},
      {"secret.set", "not json SECRET-broken", "Set or replace stored secret type  for "},
      {"config.import", "", "Run config.import"},
  };
  for (const auto& c : cases) {
    const std::string line = describeCommand(request(c.command, c.payload));
    EXPECT_EQ(line, c.line) << c.command << " " << c.payload;
    // Checked apart from the comparison above, so a test row edited to expect a secret in its line
    // would still fail.
    EXPECT_EQ(line.find("SECRET"), std::string::npos);
    EXPECT_EQ(line.find("tok-1"), std::string::npos);
  }
  // Has no answers at all. The description must still succeed, and the empty call list at the end
  // proves that no configuration was read for it.
  TableForwarder none;
  Handler h;
  h.Forward = std::shared_ptr<TableForwarder>(&none, [](TableForwarder*) {});
  const Impact impact =
      h.commandImpact(base::Context::Background(),
                      request("secret.set", R"({"kind":"eab","id":"acc1","value":"SECRET-eab"})"));
  EXPECT_EQ(impact.lines,
            std::vector<std::string>{
                "Set or replace the stored ACME external-account-binding secret for account acc1"});
  EXPECT_TRUE(none.calls().empty());
}

TEST(CommandTextTest, DNSResolve) {
  // The extra parentheses around the vector are needed: the preprocessor doesn't treat braces as
  // grouping and would split the list at its commas into further macro arguments.
  EXPECT_EQ(
      describeDNSResolve(request(
          "dns.resolve",
          R"({"id":"d1","domain":"a.example","api_base":"https://dns1","target":"t.example"})")),
      (std::vector<std::string>{
          "Connect to https://dns1 as SYSTEM to verify a DNS delegation credential",
          "Delegated domain: a.example", "Delegation ID: d1", "CNAME target: t.example"}));
  // Without a target in the payload the last line must say where the target will come from. Only
  // that line is compared here.
  EXPECT_EQ(describeDNSResolve(request("dns.resolve", R"({"id":"d1"})")).back(),
            "CNAME target: returned by the delegation API");
}

}  // namespace
}  // namespace corvane::broker
