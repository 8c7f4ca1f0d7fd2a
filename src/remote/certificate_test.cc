#include "remote/certificate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json/value.h"
#include "remote/answer.h"
#include "remote/driver.h"
#include "remote/options.h"
#include "testing/pki.h"

namespace corvane::remote {
namespace {

using ::testing::ElementsAre;

struct Fixture {
  testing::Chain chain = testing::MakeChain({.dns_names = {"www.example.test", "example.test"}});
  std::string pem = testing::ChainPEM({chain.leaf, chain.intermediate, chain.root});
  std::string key = chain.leaf.key().PKCS8PEM();
};

Certificate Make(std::vector<std::string> names = {}) {
  static Fixture f;
  auto c = NewCertificate(f.pem, Bytes(f.key), std::move(names));
  EXPECT_TRUE(c.has_value()) << c.error().message();
  return std::move(*c);
}

TEST(NewCertificateTest, SplitsLeafAndChainAndComputesDigests) {
  Fixture f;
  auto c = NewCertificate(f.pem, Bytes(f.key), {});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->CertificatePEM, f.chain.leaf.PEM());
  EXPECT_EQ(c->ChainPEM, testing::ChainPEM({f.chain.intermediate, f.chain.root}));
  EXPECT_THAT(c->ChainCertificates(), ElementsAre(f.chain.intermediate.PEM(), f.chain.root.PEM()));
  EXPECT_THAT(c->Names, ElementsAre("www.example.test", "example.test"));
  EXPECT_EQ(c->FingerprintSHA256.size(), 64u);
  EXPECT_EQ(c->ThumbprintSHA1.size(), 40u);
  EXPECT_EQ(FingerprintPEM(c->CertificatePEM).value(), c->FingerprintSHA256);
  EXPECT_EQ(c->NotAfter, c->Leaf.NotAfter());
  EXPECT_EQ(c->PrivateKeyPEM.view(), f.key);
  c->Clear();
  EXPECT_TRUE(c->PrivateKeyPEM.empty());
  EXPECT_FALSE(c->CertificatePEM.empty());
}

TEST(NewCertificateTest, EdgeCases) {
  Fixture f;
  // A private key block before the leaf is skipped; given names win over the leaf's.
  auto c = NewCertificate(f.key + f.chain.leaf.PEM(), Bytes(f.key), {"given.test"});
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->CertificatePEM, f.chain.leaf.PEM());
  EXPECT_TRUE(c->ChainPEM.empty());
  EXPECT_TRUE(c->ChainCertificates().empty());
  EXPECT_THAT(c->Names, ElementsAre("given.test"));
  // A DER key is wrapped as one PRIVATE KEY block.
  std::vector<uint8_t> der = f.chain.leaf.key().PKCS8DER();
  auto d = NewCertificate(f.pem, der, {});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->PrivateKeyPEM.view(), f.key);

  struct Case {
    std::string chain;
    std::string key;
    std::string error;
  } cases[] = {
      {"", f.key, "the issued certificate chain is empty"},
      {f.key, f.key, "the issued certificate chain is empty"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", f.key,
       "the issued certificate does not parse"},
      {f.pem, "", "the issued private key is unavailable"},
  };
  for (const auto& tc : cases) {
    auto r = NewCertificate(tc.chain, Bytes(tc.key), {});
    ASSERT_FALSE(r.has_value()) << tc.error;
    EXPECT_EQ(r.error().message(), tc.error);
  }
  EXPECT_EQ(FingerprintPEM(f.key).error().message(), "the device returned no certificate");
  EXPECT_EQ(FingerprintPEM(f.key + f.chain.leaf.PEM()).value(),
            FingerprintPEM(f.chain.leaf.PEM()).value());
}

TEST(ObjectNameTest, Table) {
  Certificate c = Make();
  const std::string suffix = "-" + c.FingerprintSHA256.substr(0, 8);
  Certificate wildcard = Make({"*.shop.example.test"});
  Certificate symbols = Make({"a b"});
  Certificate nameless = Make();
  nameless.Names.clear();
  const std::string long_base(120, 'x');
  struct Case {
    const Certificate* cert;
    std::string base;
    int max;
    std::string want;  // without the suffix
  } cases[] = {
      {&c, "web", 0, "web"},
      {&c, "", 0, "www.example.test"},
      {&wildcard, "", 0, "shop.example.test"},
      {&symbols, "%%%", 0, "a-b"},
      {&nameless, "", 0, "corvane"},
      {&nameless, "--..__", 0, "corvane"},
      {&c, "_my cert.", 0, "my-cert"},
      {&c, "caf\xC3\xA9", 0, "caf"},        // one "-" for the two-byte character, then trimmed
      {&c, "caf\xC3\xA9x", 0, "caf-x"},
      {&c, long_base, 35, std::string(26, 'x')},
      {&c, std::string(25, 'x') + "-abc", 35, std::string(25, 'x')},  // cut leaves a "-": trimmed
      {&c, long_base, 110, std::string(101, 'x')},
      {&c, "short", 35, "short"},
  };
  for (const auto& tc : cases) {
    std::string want_suffix = "-" + tc.cert->FingerprintSHA256.substr(0, 8);
    EXPECT_EQ(ObjectName(tc.base, *tc.cert, tc.max), tc.want + want_suffix) << tc.base;
  }
  EXPECT_EQ(ObjectName(long_base, c, 35).size(), 35u);
  EXPECT_EQ(ObjectName("web", c, 0), "web" + suffix);
}

TEST(VerifyTest, Table) {
  Certificate c = Make();
  std::string upper = c.FingerprintSHA256;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Result r{.Object = "obj"};
  EXPECT_TRUE(Verify(r, c, upper).has_value());
  EXPECT_TRUE(r.Verified);
  EXPECT_EQ(r.FingerprintSHA256, c.FingerprintSHA256);

  Result empty{.Object = "obj"};
  auto e = Verify(empty, c, "");
  ASSERT_FALSE(e.has_value());
  EXPECT_FALSE(empty.Verified);
  EXPECT_EQ(e.error().message(), "the device reports certificate  for obj, not the issued certificate " +
                                     c.FingerprintSHA256.substr(0, 16) + "…");
  Result other{.Object = "obj"};
  auto o = Verify(other, c, std::string(64, 'A'));
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(other.FingerprintSHA256, std::string(64, 'a'));
  EXPECT_EQ(o.error().message(), "the device reports certificate aaaaaaaaaaaaaaaa… for obj, not "
                                 "the issued certificate " + c.FingerprintSHA256.substr(0, 16) + "…");
}

base::json::Object Opts(std::initializer_list<std::pair<std::string, base::json::Value>> members) {
  base::json::Object o;
  for (const auto& [k, v] : members) o.Append(k, v);
  return o;
}

TEST(OptionsTest, Table) {
  using base::json::Value;
  const std::vector<std::string_view> known = {"name", "bind"};
  struct Case {
    base::json::Object options;
    std::string error;  // empty: passes both checks
  } cases[] = {
      {Opts({}), ""},
      {Opts({{"name", Value::String("x")}, {"bind", Value::String("admin")}}), ""},
      {Opts({{"bind", Value::String(" none ")}}), ""},
      {Opts({{"bind", Value::String("")}}), ""},
      {Opts({{"bind", Value::String("${vars.bind}")}}), ""},
      {Opts({{"other", Value::String("x")}}), "unknown option \"other\"; options: name, bind"},
      {Opts({{"name", Value::Int(3)}}), "option name must be text"},
      {Opts({{"bind", Value::String("Admin")}}), "option bind must be one of none, admin"},
      {Opts({{"bind", Value::Bool(true)}}), "option bind must be text"},
  };
  for (const auto& tc : cases) {
    base::Status s = CheckOptionKeys(tc.options, known);
    if (s) s = CheckChoiceOption(tc.options, "bind", {"none", "admin"});
    EXPECT_EQ(s ? "" : s.error().message(), tc.error);
  }
  auto o = Opts({{"name", Value::String("  web \n")}, {"n", Value::Int(1)}});
  EXPECT_EQ(OptionText(o, "name"), "web");
  EXPECT_EQ(OptionText(o, "n"), "");
  EXPECT_EQ(OptionText(o, "missing"), "");
  EXPECT_TRUE(Literal("plain"));
  EXPECT_FALSE(Literal("a${b}"));
}

TEST(TargetTest, Address) {
  EXPECT_EQ((Target{.Host = "fw.example.test", .Port = 443}).Address(), "fw.example.test:443");
  EXPECT_EQ((Target{.Host = "10.0.0.1", .Port = 8443}).Address(), "10.0.0.1:8443");
  EXPECT_EQ((Target{.Host = "::1", .Port = 4443}).Address(), "[::1]:4443");
}

}  // namespace
}  // namespace corvane::remote
