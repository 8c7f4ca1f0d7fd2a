/*
 * Tests both policy hashes in two ways. Fixed digests pin the exact JSON text, and tables change
 * one setting at a time and compare the result with the hash of the unchanged certificate. The
 * fixture functions return a new value on each call, so no case sees the changes of another. When
 * a setting is added to a hash or taken out of it, both the digests and the tables have to follow.
 */
#include "acmeengine/policy_hash.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace corvane::acmeengine {
namespace {

// The domains stand in unsorted order, "www" before "api", so the pinned digest also depends on
// the sorting.
config::Certificate Cert() {
  config::Certificate c;
  c.id = "web";
  c.friendly_name = "Web site";
  c.account_id = "le";
  c.domains = {"www.example.test", "api.example.test"};
  c.key_type = "ec256";
  c.profile = "tlsserver";
  c.preferred_chain = "Root X1";
  c.enabled = true;
  return c;
}

// PolicyHash takes the account's ID from this object and not from the certificate's account_id.
// The email and terms_agreed stay outside the hash.
config::Account Account() {
  config::Account a;
  a.id = "le";
  a.directory = "https://acme.example.test/directory";
  a.email = "ops@example.test";
  a.terms_agreed = true;
  return a;
}

config::Certificate PrivateCert() {
  config::Certificate c = Cert();
  c.issuer = "private-ca";
  c.private_ca = config::PrivateCAIssuer{
      .api_base = "https://api.example.test",
      .ca_id = "6f1c2b1e-2d4a-4c6e-9a8b-0123456789ab",
      .ca_fingerprint_sha256 = std::string(64, 'c'),
      .validity_days = 90,
      .ip_addresses = {"192.168.1.1", "10.0.0.1"},
      .renew_before_days = 30,
      .profile = "server",
  };
  return c;
}

// The hashes are pinned to the SHA-256 of the exact JSON text (computed outside the program), so
// a change of key order, spacing or escaping is caught.
TEST(PolicyHashTest, IsTheDigestOfTheCompactDocument) {
  // {"ID":"web","AccountID":"le","Directory":"https://acme.example.test/directory",
  //  "KeyType":"ec256","Profile":"tlsserver","PreferredChain":"Root X1",
  //  "Domains":["api.example.test","www.example.test"]}
  EXPECT_EQ(PolicyHash(Cert(), Account()),
            "6091f8d8339fb02051ad327f2139ea108024256f09dc876a393ee32b041641c4");
  // Separates the two kinds of empty: cleared texts are still written as "", while a cleared list
  // is written as null.
  config::Certificate bare = Cert();
  bare.domains.clear();
  bare.profile.clear();
  bare.preferred_chain.clear();
  // ... "Profile":"","PreferredChain":"","Domains":null}
  EXPECT_EQ(PolicyHash(bare, Account()),
            "8b6bbfb4e3f50934d6ced02b0600593540e71510ddef17b9d7158e5b4fb3d474");
}

TEST(PolicyHashTest, WhatChangesIt) {
  const std::string base = PolicyHash(Cert(), Account());
  struct Case {
    std::string name;
    // Takes both objects, as a case may change the certificate or the account.
    std::function<void(config::Certificate&, config::Account&)> change;
    bool changes;
  };
  // The table also fixes what is not normalized: a trailing slash makes another directory, and a
  // repeated domain stays in the list, giving three entries instead of two. Only the order of the
  // domains is evened out.
  const std::vector<Case> cases = {
      {"id", [](auto& c, auto&) { c.id = "web2"; }, true},
      {"account id", [](auto&, auto& a) { a.id = "le2"; }, true},
      {"directory trailing slash", [](auto&, auto& a) { a.directory += "/"; }, true},
      {"key type", [](auto& c, auto&) { c.key_type = "rsa2048"; }, true},
      {"profile", [](auto& c, auto&) { c.profile = "shortlived"; }, true},
      {"preferred chain", [](auto& c, auto&) { c.preferred_chain = "Root X2"; }, true},
      {"extra domain", [](auto& c, auto&) { c.domains.push_back("x.example.test"); }, true},
      {"duplicate domain", [](auto& c, auto&) { c.domains.push_back("www.example.test"); }, true},
      {"domain order", [](auto& c, auto&) { std::swap(c.domains[0], c.domains[1]); }, false},
      {"friendly name", [](auto& c, auto&) { c.friendly_name = "Other"; }, false},
      {"challenge",
       [](auto& c, auto&) {
         // The challenge is optional and unset in the fixture, so it has to be created before its
         // type can be set.
         c.challenge.emplace();
         c.challenge->type = "dns-01";
       },
       false},
      {"omit common name", [](auto& c, auto&) { c.omit_common_name = true; }, false},
      {"deployments", [](auto& c, auto&) { c.deployment_ids = {"d1"}; }, false},
      {"workflow", [](auto& c, auto&) { c.workflow_id = "wf"; }, false},
      {"enabled", [](auto& c, auto&) { c.enabled = false; }, false},
      {"account email", [](auto&, auto& a) { a.email = "other@example.test"; }, false},
  };
  for (const Case& c : cases) {
    // New copies for each case keep the changes from adding up.
    config::Certificate cert = Cert();
    config::Account account = Account();
    c.change(cert, account);
    // Comparing "differs from the base" with the expected flag lets one line cover both
    // directions; the case name tells which row failed.
    EXPECT_EQ(PolicyHash(cert, account) != base, c.changes) << c.name;
  }
}

TEST(PrivateCAPolicyHashTest, IsTheDigestOfTheCompactDocument) {
  // {"ID":"web","Issuer":"private-ca","APIBase":"https://api.example.test",
  //  "CAID":"6f1c2b1e-2d4a-4c6e-9a8b-0123456789ab","KeyType":"ec256","ValidityDays":90,
  //  "Domains":["api.example.test","www.example.test"],"IPs":["10.0.0.1","192.168.1.1"]}
  EXPECT_EQ(PrivateCAPolicyHash(PrivateCert()),
            "c1889df0dab816fd1955ca370cdf40018e08be44b221e8f67badea4485a53de2");
  // Cert() has no private CA block and no issuer set, yet the document still says "private-ca",
  // because that text is a constant of the hash.
  config::Certificate noBlock = Cert();
  noBlock.domains = {"www.example.test"};
  // {"ID":"web","Issuer":"private-ca","APIBase":"","CAID":"","KeyType":"ec256",
  //  "ValidityDays":0,"Domains":["www.example.test"],"IPs":null}
  EXPECT_EQ(PrivateCAPolicyHash(noBlock),
            "a0ac25b450a4216dcb75460a0931d2c9e2f0470945296932ce4ad1aec4a6d938");
}

TEST(PrivateCAPolicyHashTest, WhatChangesIt) {
  const std::string base = PrivateCAPolicyHash(PrivateCert());
  struct Case {
    std::string name;
    // Takes the certificate alone, since this hash uses no account.
    std::function<void(config::Certificate&)> change;
    bool changes;
  };
  // The two profile rows change different fields, the block's own and the ACME one, and neither
  // enters this hash. The "ca id" row turns the leading 6 into a 7, so a single character is
  // enough to change the result.
  const std::vector<Case> cases = {
      {"api base", [](auto& c) { c.private_ca->api_base = "https://api2.example.test"; }, true},
      {"ca id", [](auto& c) { c.private_ca->ca_id[0] = '7'; }, true},
      {"validity", [](auto& c) { c.private_ca->validity_days = 30; }, true},
      {"ip added", [](auto& c) { c.private_ca->ip_addresses.push_back("10.0.0.2"); }, true},
      {"key type", [](auto& c) { c.key_type = "ec384"; }, true},
      {"ip order",
       [](auto& c) { std::swap(c.private_ca->ip_addresses[0], c.private_ca->ip_addresses[1]); },
       false},
      {"fingerprint", [](auto& c) { c.private_ca->ca_fingerprint_sha256 = ""; }, false},
      {"renew before", [](auto& c) { c.private_ca->renew_before_days = 10; }, false},
      {"profile", [](auto& c) { c.private_ca->profile = "client"; }, false},
      {"acme profile", [](auto& c) { c.profile = "other"; }, false},
      {"account", [](auto& c) { c.account_id = "other"; }, false},
  };
  for (const Case& c : cases) {
    config::Certificate cert = PrivateCert();
    c.change(cert);
    // Here too the flag states whether the hash must differ from the base.
    EXPECT_EQ(PrivateCAPolicyHash(cert) != base, c.changes) << c.name;
  }
}

}  // namespace
}  // namespace corvane::acmeengine
