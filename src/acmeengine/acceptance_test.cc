#include "acmeengine/acceptance.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/pki.h"

namespace corvane::acmeengine {
namespace {

namespace pki = ::corvane::testing;

TEST(SameNamesTest, OrderAndCaseDoNotMatterDuplicatesDo) {
  struct Case {
    std::vector<std::string> actual, expected;
    bool want;
  };
  const std::vector<Case> cases = {
      {{"a.example", "B.example"}, {"b.example", "a.example"}, true},
      {{"a.example", "a.example"}, {"a.example"}, false},
      {{"a.example"}, {"a.example", "b.example"}, false},
      {{}, {}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(sameNames(c.actual, c.expected), c.want);
}

TEST(KeyTypeMatchesTest, CurveOrModulusLength) {
  const pki::Key p256 = pki::Key::Generate(pki::KeyType::kECP256);
  const pki::Key p384 = pki::Key::Generate(pki::KeyType::kECP384);
  const pki::Key rsa2048 = pki::Key::Generate(pki::KeyType::kRSA2048);
  const pki::Key rsa3072 = pki::Key::RSA(3072);
  EXPECT_TRUE(keyTypeMatches(p256.get(), "ec256"));
  EXPECT_FALSE(keyTypeMatches(p256.get(), "ec384"));
  EXPECT_TRUE(keyTypeMatches(p384.get(), "ec384"));
  EXPECT_TRUE(keyTypeMatches(rsa2048.get(), "rsa2048"));
  EXPECT_FALSE(keyTypeMatches(rsa3072.get(), "rsa2048"));
  EXPECT_TRUE(keyTypeMatches(rsa3072.get(), "rsa3072"));
  EXPECT_FALSE(keyTypeMatches(rsa2048.get(), "ec256"));
  EXPECT_FALSE(keyTypeMatches(nullptr, "ec256"));
}

TEST(ValidateExternalCertificateTest, Checks) {
  const base::Time now = base::Time::FromChrono(std::chrono::system_clock::now());
  const pki::Key key = pki::Key::Generate(pki::KeyType::kECP256);
  const std::vector<uint8_t> csr = pki::MakeCSR(key, {"a.example"});
  const pki::Cert root = pki::MakeCA("Root");
  const pki::Cert inter = pki::MakeCA("Inter", &root);
  auto leaf = [&](pki::CertOptions o) {
    if (!o.key) o.key = key;
    if (o.dns_names.empty()) o.dns_names = {"a.example"};
    return pki::MakeCert(o, &inter);
  };
  struct Case {
    std::string name;
    std::string chain;
    std::vector<uint8_t> request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"good", pki::ChainPEM({leaf({}), inter}), csr, ""},
      {"not yet valid by 3 min",
       pki::ChainPEM({leaf({.not_before = now.Add(base::kMinute * 3)}), inter}), csr, ""},
      {"not yet valid by 6 min",
       pki::ChainPEM({leaf({.not_before = now.Add(base::kMinute * 6)}), inter}), csr,
       "issued certificate identifiers or validity differ from policy"},
      {"expired",
       pki::ChainPEM(
           {leaf({.not_before = now.Add(-base::kHour * 48), .not_after = now.Add(-base::kHour)}),
            inter}),
       csr, "issued certificate identifiers or validity differ from policy"},
      {"other names", pki::ChainPEM({leaf({.dns_names = {"b.example"}}), inter}), csr,
       "issued certificate identifiers or validity differ from policy"},
      {"ip name", pki::ChainPEM({leaf({.ip_addresses = {"127.0.0.1"}}), inter}), csr,
       "issued certificate identifiers or validity differ from policy"},
      {"ca leaf", pki::ChainPEM({leaf({.is_ca = true}), inter}), csr,
       "issued certificate identifiers or validity differ from policy"},
      {"other key",
       pki::ChainPEM({leaf({.key = pki::Key::Generate(pki::KeyType::kECP256)}), inter}), csr,
       "certificate and Java keystore key mismatch"},
      {"broken request",
       pki::ChainPEM({leaf({}), inter}),
       {1, 2, 3},
       "stored external CSR is invalid"},
      {"wrong issuer", pki::ChainPEM({leaf({}), root}), csr, "invalid certificate chain signature"},
      {"no chain", "", csr, "no certificate"},
  };
  for (const Case& c : cases) {
    auto facts = validateExternalCertificate(c.chain, c.request, {"A.example"}, now);
    EXPECT_EQ(facts ? "" : facts.error().message(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace corvane::acmeengine
