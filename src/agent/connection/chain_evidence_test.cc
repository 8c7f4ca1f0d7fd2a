/*
 * Checks the chain check, the certificate row built with it, the notes line and the policy verdict
 * on plain values, without an Agent. Certificates come from the PKI helper. FactsOf turns one into
 * the reported facts, while the chain is passed separately as raw DER, so a case can make the two
 * disagree. The tests share no state and need no order.
 */
#include "agent/connection/chain_evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "certificates/certificate.h"
#include "certificates/facts.h"
#include "testing/pki.h"

namespace corvane::agent {
namespace {

namespace pki = corvane::testing;
using Chain = std::vector<std::vector<uint8_t>>;

certificates::Facts FactsOf(const pki::Cert& cert) {
  auto parsed = certificates::Certificate::FromDER(cert.DER());
  EXPECT_TRUE(parsed);
  return certificates::From(*parsed);
}

TEST(SafeChain, Cases) {
  const pki::Chain chain = pki::MakeChain({.dns_names = {"leaf.test"}});
  const certificates::Facts leaf = FactsOf(chain.leaf);
  const std::vector<uint8_t> l = chain.leaf.DER(), i = chain.intermediate.DER(),
                             r = chain.root.DER();
  const pki::Cert exact = pki::CertOfSize(24'576);  // 32,768 base64 characters
  // The extra byte starts a new three-byte group, padded to four characters: 32,772, the smallest
  // base64 length over the limit.
  const pki::Cert over = pki::CertOfSize(24'577);
  certificates::Facts overFacts = FactsOf(exact);
  // The DER stays at the limit and only the reported text grows, so this case passes only if the
  // text in the facts is measured too.
  overFacts.CertificateB64 += "AAAA";  // one group past the limit

  struct Case {
    const char* name;
    Chain chain;
    certificates::Facts facts;
    // `captured` is the length of the observed chain even when it is refused; `submitted` is that
    // same number or 0, since a chain travels whole or not at all.
    int64_t captured, submitted;
    std::string omission;
  };
  // Repeating one leaf ten times is accepted, so the count decides there, not duplicates or issuer
  // order. In the failing two-certificate cases a good leaf is held back along with its bad
  // companion.
  const std::vector<Case> cases = {
      {"nothing observed", {}, leaf, 0, 0, "not_captured"},
      {"whole chain", {l, i, r}, leaf, 3, 3, ""},
      {"ten certificates", Chain(10, l), leaf, 10, 10, ""},
      {"eleven certificates", Chain(11, l), leaf, 11, 0, "count_limit"},
      {"issuer first", {i, l}, leaf, 2, 0, "leaf_mismatch"},
      {"garbage second", {l, {0x30, 0x03, 1, 2, 3}}, leaf, 2, 0, "malformed_certificate"},
      {"32768 characters", {exact.DER()}, FactsOf(exact), 1, 1, ""},
      {"leaf over the limit", {over.DER()}, FactsOf(over), 1, 0, "size_limit"},
      {"reported text over the limit", {exact.DER()}, overFacts, 1, 0, "size_limit"},
      {"chain member over the limit", {l, over.DER()}, leaf, 2, 0, "size_limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SafeChain checked = safeChain(c.chain, c.facts);
    EXPECT_EQ(checked.evidence, (ChainEvidence{c.captured, c.submitted, c.omission}));
    // Ties the list to the count, so a refusal cannot leave certificates behind in `b64`.
    EXPECT_EQ(checked.b64.size(), static_cast<size_t>(c.submitted));
  }
}

TEST(MakeCertificateReport, AddsTheChainOnlyWhenItPasses) {
  const pki::Chain chain = pki::MakeChain({.dns_names = {"leaf.test"}});
  certificates::Facts facts = FactsOf(chain.leaf);
  facts.Source = "https";
  CertificateReport good = makeCertificateReport("host-a", "127.0.0.1", 443, "notes", facts,
                                                 {chain.leaf.DER(), chain.intermediate.DER()});
  // Must come before the lookup below: operator[] on a map would insert the missing member.
  ASSERT_TRUE(good.report.contains("chain_b64"));
  EXPECT_THAT(good.report["chain_b64"].items(), ::testing::SizeIs(2));
  // With only the root in the chain the leaf does not match, yet the row is still built; it just
  // lacks the chain.
  CertificateReport bad =
      makeCertificateReport("host-a", "127.0.0.1", 443, "notes", facts, {chain.root.DER()});
  EXPECT_FALSE(bad.report.contains("chain_b64"));
  EXPECT_EQ(bad.evidence.omission, "leaf_mismatch");
}

// The printed source is derived from "source_method": https gives tls_server, local_store gives
// local_material, and file gives unknown. An empty omission prints as "none", and a captured count
// of -1 is printed as it stands.
TEST(AnnotateChainReport, NotesLine) {
  struct Case {
    const char* source_method;
    const char* notes;  // nullptr: no notes member
    ChainEvidence evidence;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"https",
       "",
       {2, 2, ""},
       "Corvane chain evidence: source=tls_server; captured=2; submitted=2; omission=none."},
      {"local_store",
       "kept",
       {11, 0, "count_limit"},
       "kept\nCorvane chain evidence: source=local_material; captured=11; submitted=0; "
       "omission=count_limit."},
      {"file",
       nullptr,
       {-1, 0, "legacy_capture_unknown"},
       "Corvane chain evidence: source=unknown; captured=-1; submitted=0; "
       "omission=legacy_capture_unknown."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source_method);
    std::map<std::string, base::json::Value> report;
    report["source_method"] = base::json::Value::String(c.source_method);
    // A missing member and an empty one must give the same line, without a leading line feed.
    if (c.notes != nullptr) report["notes"] = base::json::Value::String(c.notes);
    annotateChainReport(report, c.evidence);
    EXPECT_EQ(report["notes"].text(), c.want);
  }
}

TEST(PolicyStatus, Verdicts) {
  certificates::Facts facts;
  facts.SHA256 = "ab" + std::string(62, '0');
  IgnoredPolicy policy;
  policy.scope = "tenant/org";
  policy.refreshed_at = base::Time::Date(2026, 3, 1);
  // Upper case here against lower case in the facts: the match must ignore case.
  policy.fingerprints = {"AB" + std::string(62, '0')};

  EXPECT_TRUE(policyStatus(policy, facts).ignored);
  EXPECT_TRUE(policyStatus(policy, facts).usable);
  facts.SHA256 = std::string(64, 'f');
  EXPECT_FALSE(policyStatus(policy, facts).ignored);
  EXPECT_TRUE(policyStatus(policy, facts).usable);

  IgnoredPolicy unscoped = policy;
  unscoped.scope.clear();
  EXPECT_FALSE(policyStatus(unscoped, facts).usable);
  IgnoredPolicy never = policy;
  never.refreshed_at = {};
  // The certificate is listed on purpose, so `ignored` can be false only because the policy was
  // never refreshed.
  never.fingerprints = {facts.SHA256};
  EXPECT_FALSE(policyStatus(never, facts).usable);
  EXPECT_FALSE(policyStatus(never, facts).ignored);
}

}  // namespace
}  // namespace corvane::agent
