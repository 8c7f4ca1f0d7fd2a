#include "privateca/issued.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/bind.h"
#include "base/strings.h"
#include "privateca/key.h"
#include "privateca/test_fixtures.h"
#include "testing/fake_private_ca.h"
#include "testing/pki.h"

namespace corvane::privateca {
namespace {

using fixtures::ErrorText;
using fixtures::kNow;
using fixtures::RecordOf;

constexpr std::string_view kName = "www.example.test";

PrivateKey Borrow(const testing::Key& key) {
  EVP_PKEY_up_ref(key.get());
  return PrivateKey(key.get());
}

class ValidateIssuedTest : public ::testing::Test {
 protected:
  ValidateIssuedTest() {
    EXPECT_EQ(ErrorText(ca_.Validate()), "");
    auto der = CSR(Borrow(key_), dns_, ips_, false);
    EXPECT_TRUE(der.has_value());
    csr_ = *der;
  }

  // A certificate as the CA would issue it for the request, changed by `change`.
  testing::Cert Leaf(const std::function<void(testing::CertOptions&)>& change = {},
                     const testing::Cert* signer = nullptr) {
    testing::CertOptions o{.subject = {{"CN", std::string(kName)}},
                           .dns_names = dns_,
                           .ip_addresses = {"10.0.0.1"},
                           .not_before = kNow,
                           .not_after = kNow.Add(base::kHour * 24 * 90),
                           .serial_hex = "00C0FFEE",
                           .ext_key_usage = "serverAuth",
                           .key = key_};
    if (change) change(o);
    return testing::MakeCert(o, signer != nullptr ? signer : &fake_.issuing());
  }

  Issued Answer(const testing::Cert& leaf) {
    return Issued{.ID = "7d0f7c8e-9a4b-4c2d-8e1f-3a5b6c7d8e9f",
                  .CAID = ca_.ID,
                  .FingerprintSHA256 = "",
                  .Profile = "server",
                  .CertificatePEM = leaf.PEM(),
                  .ChainPEM = fake_.issuing().PEM()};
  }

  std::string Check(const Issued& issued, base::Time now = kNow) {
    return ErrorText(ValidateIssued(issued, ca_, csr_, dns_, ips_, now));
  }

  testing::FakePrivateCA fake_{{.now = kNow}};
  CA ca_ = RecordOf(fake_);
  testing::Key key_ = testing::Key::Generate(testing::KeyType::kECP256);
  std::vector<std::string> dns_ = {std::string(kName)};
  std::vector<config::IPAddress> ips_ = {config::ParseIPLiteral("10.0.0.1").value()};
  std::vector<uint8_t> csr_;
};

TEST_F(ValidateIssuedTest, FakePlatformIssuancePasses) {
  testing::FakeRequest request;
  request.method = "POST";
  base::json::Object body;
  body.Set("csr_pem", base::json::Value::String(CSRPEM(csr_)));
  body.Set("profile", base::json::Value::String("both"));
  request.body = base::json::Marshal(base::json::Value::MakeObject(std::move(body)));
  testing::FakeAnswer answer = fake_.Issue(request);
  ASSERT_EQ(answer.status, 200) << answer.body;
  Issued issued;
  ASSERT_TRUE(base::json::DecodeLenient(answer.body, issued));
  auto result = ValidateIssued(issued, ca_, csr_, dns_, ips_, kNow);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->Fingerprint, issued.FingerprintSHA256);
  EXPECT_EQ(result->Serial, base::ToLowerASCII(issued.SerialHex));
  EXPECT_EQ(ErrorText(CheckIssuedProfile(issued, "both")), "");
}

TEST_F(ValidateIssuedTest, Result) {
  const testing::Cert leaf = Leaf();
  auto result = ValidateIssued(Answer(leaf), ca_, csr_, dns_, ips_, kNow);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->FullChainPEM, leaf.PEM() + fake_.issuing().PEM());
  EXPECT_EQ(result->Serial, "c0ffee");
  EXPECT_EQ(result->Facts.Subject, kName);
  EXPECT_EQ(result->Facts.SHA256, result->Fingerprint);
  EXPECT_EQ(result->Fingerprint.size(), 64u);
}

TEST_F(ValidateIssuedTest, RulesInOrder) {
  const testing::Cert other_ca = testing::MakeCA("Other CA");
  const testing::Cert other_leaf = testing::MakeCert({}, &fake_.issuing());
  struct Case {
    std::string name;
    std::function<void(Issued&, CA&, std::vector<uint8_t>&)> change;
    std::string want;
  };
  auto with_leaf = [&](std::function<void(testing::CertOptions&)> change,
                       const testing::Cert* signer = nullptr) {
    const std::string pem = Leaf(std::move(change), signer).PEM();
    return [pem](Issued& i, CA&, std::vector<uint8_t>&) { i.CertificatePEM = pem; };
  };
  const std::vector<Case> cases = {
      {"valid", [](Issued&, CA&, std::vector<uint8_t>&) {}, ""},
      {"request garbage",
       [](Issued&, CA&, std::vector<uint8_t>& csr) {
         csr = {0x30, 0x00};
       },
       "stored certificate request is invalid"},
      {"request with trailing byte",
       [](Issued&, CA&, std::vector<uint8_t>& csr) { csr.push_back(0); },
       "stored certificate request is invalid"},
      {"request signature broken",
       [](Issued&, CA&, std::vector<uint8_t>& csr) { csr[csr.size() - 3] ^= 0x01; },
       "stored certificate request is invalid"},
      {"no certificate", [](Issued& i, CA&, std::vector<uint8_t>&) { i.CertificatePEM = " "; },
       "the issued certificate is not a single PEM certificate"},
      {"two certificates",
       [](Issued& i, CA&, std::vector<uint8_t>&) { i.CertificatePEM += i.ChainPEM; },
       "the issued certificate is not a single PEM certificate"},
      {"another key", with_leaf([](testing::CertOptions& o) { o.key.reset(); }),
       "the issued certificate does not match the requested key"},
      {"a CA certificate", with_leaf([](testing::CertOptions& o) { o.is_ca = true; }),
       "the issued certificate is not a plain end-entity certificate"},
      {"an e-mail name",
       with_leaf([](testing::CertOptions& o) { o.emails = {"admin@example.test"}; }),
       "the issued certificate is not a plain end-entity certificate"},
      {"a URI name", with_leaf([](testing::CertOptions& o) { o.uris = {"https://example.test"}; }),
       "the issued certificate is not a plain end-entity certificate"},
      {"names in another case and order",
       with_leaf([](testing::CertOptions& o) { o.dns_names = {"WWW.Example.TEST"}; }), ""},
      {"an extra name",
       with_leaf([](testing::CertOptions& o) { o.dns_names.push_back("extra.example.test"); }),
       "the issued certificate names differ from the request"},
      {"a name twice",
       with_leaf([](testing::CertOptions& o) { o.dns_names.push_back(o.dns_names[0]); }),
       "the issued certificate names differ from the request"},
      {"another address", with_leaf([](testing::CertOptions& o) { o.ip_addresses = {"10.0.0.2"}; }),
       "the issued certificate names differ from the request"},
      {"the address as IPv6",
       with_leaf([](testing::CertOptions& o) { o.ip_addresses = {"::ffff:10.0.0.1"}; }), ""},
      {"no address", with_leaf([](testing::CertOptions& o) { o.ip_addresses.clear(); }),
       "the issued certificate names differ from the request"},
      {"starts in 59 minutes",
       with_leaf([](testing::CertOptions& o) { o.not_before = kNow.Add(base::kMinute * 59); }), ""},
      {"starts in 61 minutes",
       with_leaf([](testing::CertOptions& o) { o.not_before = kNow.Add(base::kMinute * 61); }),
       "the issued certificate is outside its validity interval"},
      {"ends now", with_leaf([](testing::CertOptions& o) { o.not_after = kNow; }),
       "the issued certificate is outside its validity interval"},
      {"chain unreadable",
       [](Issued& i, CA&, std::vector<uint8_t>&) { i.ChainPEM = "-----BEGIN junk"; },
       "the issued certificate chain is invalid"},
      {"blank chain uses the CA's",
       [](Issued& i, CA&, std::vector<uint8_t>&) { i.ChainPEM = " \n\t"; }, ""},
      {"blank chain and no CA chain",
       [](Issued& i, CA& ca, std::vector<uint8_t>&) {
         i.ChainPEM.clear();
         ca.ChainPEM.clear();
       },
       "the issued certificate chain is invalid"},
      {"CA root unreadable", [](Issued&, CA& ca, std::vector<uint8_t>&) { ca.RootPEM = "x"; },
       "the CA root certificate is invalid"},
      {"chain of another CA",
       [&](Issued& i, CA&, std::vector<uint8_t>&) { i.ChainPEM = other_ca.PEM(); },
       "the issued certificate was not signed by the expected CA"},
      {"signed by the root", with_leaf({}, &fake_.root()),
       "the issued certificate was not signed directly by the issuing CA"},
      {"another CA without a pinned fingerprint",
       [&, pem = Leaf({}, &other_ca).PEM()](Issued& i, CA& ca, std::vector<uint8_t>&) {
         ca.FingerprintSHA256.clear();
         i.CertificatePEM = pem;
         i.ChainPEM = other_ca.PEM();
       },
       "the issued certificate does not chain to the CA root"},
      {"a root that is not the CA's",
       [&](Issued&, CA& ca, std::vector<uint8_t>&) { ca.RootPEM = other_ca.PEM(); },
       "the issued certificate does not chain to the CA root"},
      {"fingerprint of another certificate",
       [&](Issued& i, CA&, std::vector<uint8_t>&) { i.FingerprintSHA256 = std::string(64, 'a'); },
       "the issued certificate fingerprint differs from the platform's record"},
  };
  for (const Case& c : cases) {
    Issued issued = Answer(Leaf());
    CA ca = ca_;
    std::vector<uint8_t> csr = csr_;
    c.change(issued, ca, csr);
    EXPECT_EQ(ErrorText(ValidateIssued(issued, ca, csr, dns_, ips_, kNow)), c.want) << c.name;
  }
}

TEST_F(ValidateIssuedTest, FingerprintOfTheRecordInEitherCase) {
  Issued issued = Answer(Leaf());
  auto result = ValidateIssued(issued, ca_, csr_, dns_, ips_, kNow);
  ASSERT_TRUE(result.has_value());
  issued.FingerprintSHA256 = result->Fingerprint;
  for (char& ch : issued.FingerprintSHA256) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(Check(issued), "");
}

// Every certificate of the path must be valid at the moment of the check.
TEST_F(ValidateIssuedTest, ExpiredIssuingCA) {
  const testing::Cert issuing = testing::MakeCert({.subject = {{"CN", "Short Issuing"}},
                                                   .not_before = kNow.Add(-base::kHour * 24 * 10),
                                                   .not_after = kNow.Add(base::kHour * 24),
                                                   .is_ca = true},
                                                  &fake_.root());
  CA ca = ca_;
  ca.CertificatePEM = ca.ChainPEM = issuing.PEM();
  ca.FingerprintSHA256.clear();
  ca.NotAfter = base::Time();
  ASSERT_EQ(ErrorText(ca.Validate()), "");
  Issued issued = Answer(Leaf({}, &issuing));
  issued.ChainPEM.clear();
  EXPECT_EQ(ErrorText(ValidateIssued(issued, ca, csr_, dns_, ips_, kNow)), "");
  EXPECT_EQ(ErrorText(ValidateIssued(issued, ca, csr_, dns_, ips_, kNow.Add(base::kHour * 25))),
            "the issued certificate does not chain to the CA root");
}

TEST(CheckIssuedProfileTest, Table) {
  struct Case {
    std::string requested;
    std::string issued_profile;
    std::string ext_key_usage;
    std::string want;
  };
  const std::string kServer =
      "the issued certificate is not valid for TLS server authentication, which its profile "
      "requires";
  const std::string kClient =
      "the issued certificate is not valid for TLS client authentication, which its profile "
      "requires";
  const Case cases[] = {
      {"", "", "serverAuth", ""},
      {"", "server", "serverAuth", ""},
      {"", "both", "serverAuth,clientAuth",
       "the CA issued profile \"both\", but \"server\" was requested"},
      {"client", "", "clientAuth", "the CA issued profile \"\", but \"client\" was requested"},
      {"server", "Server", "serverAuth",
       "the CA issued profile \"Server\", but \"server\" was requested"},
      {"server", "server", "clientAuth", kServer},
      {"server", "server", "codeSigning", kServer},
      {"client", "client", "clientAuth", ""},
      {"client", "client", "serverAuth", kClient},
      {"both", "both", "serverAuth,clientAuth", ""},
      {"both", "both", "clientAuth", kServer},
      {"both", "both", "serverAuth", kClient},
      {"both", "both", "", ""},  // no extended key usage: any use
      {"both", "both", "anyExtendedKeyUsage", ""},
      {"both", "both", "codeSigning,anyExtendedKeyUsage", ""},
      {"server", "server", "1.3.6.1.4.1.99999.1", ""},  // only purposes unknown here
  };
  for (const Case& c : cases) {
    const testing::Cert leaf = testing::MakeCert({.ext_key_usage = c.ext_key_usage});
    Issued issued{.Profile = c.issued_profile, .CertificatePEM = leaf.PEM()};
    EXPECT_EQ(ErrorText(CheckIssuedProfile(issued, c.requested)), c.want)
        << c.requested << "/" << c.issued_profile << "/" << c.ext_key_usage;
  }
  Issued two{.Profile = "server",
             .CertificatePEM = testing::MakeCA("a").PEM() + "\n" + testing::MakeCA("b").PEM()};
  EXPECT_EQ(ErrorText(CheckIssuedProfile(two, "server")),
            "the issued certificate is not a single PEM certificate");
}

TEST(SameNamesTest, CaseOrderAndDuplicates) {
  EXPECT_TRUE(sameNames({"A.test", "b.test"}, {"B.TEST", "a.test"}));
  EXPECT_FALSE(sameNames({"a.test", "a.test"}, {"a.test", "b.test"}));
  EXPECT_FALSE(sameNames({"a.test"}, {"a.test", "a.test"}));
  EXPECT_TRUE(sameNames({}, {}));
  auto ip = [](std::string_view t) { return config::ParseIPLiteral(t).value(); };
  const std::vector<config::IPAddress> a = {ip("10.0.0.1"), ip("2001:db8::1")};
  const std::vector<config::IPAddress> b = {ip("2001:DB8:0::1"), ip("::ffff:10.0.0.1")};
  EXPECT_TRUE(sameIPs(a, b));
  EXPECT_FALSE(sameIPs(a, std::vector<config::IPAddress>{ip("10.0.0.1")}));
}

}  // namespace
}  // namespace corvane::privateca
