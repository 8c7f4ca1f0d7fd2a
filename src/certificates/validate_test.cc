#include "certificates/validate.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <functional>
#include <memory>

#include "certificates/parse.h"
#include "testing/pki.h"

namespace corvane::certificates {
namespace {

namespace pki = corvane::testing;

const base::Time kNotBefore = base::Time::Date(2026, 1, 1);
const base::Time kNotAfter = base::Time::Date(2026, 4, 1);
const base::Time kNow = base::Time::Date(2026, 2, 1);
const std::vector<std::string> kDomains = {"example.test", "www.example.test"};

struct Inputs {
  std::string chain;
  std::string key;
  std::vector<std::string> domains = kDomains;
  base::Time now = kNow;
};

// CAs shared by all cases; the leaves differ per case.
struct CAs {
  pki::Cert root = pki::MakeCA("Validate Root");
  pki::Cert intermediate = pki::MakeCA("Validate Intermediate", &root);
  // Same name as `intermediate`, different key: its signatures do not verify the leaf.
  pki::Cert impostor = pki::MakeCA("Validate Intermediate", &root);
};
const CAs& Shared() {
  static const CAs* cas = new CAs();
  return *cas;
}

pki::CertOptions LeafOptions() {
  pki::CertOptions o;
  o.subject = {{"CN", "example.test"}};
  o.dns_names = kDomains;
  o.not_before = kNotBefore;
  o.not_after = kNotAfter;
  return o;
}

// leaf + intermediate + root, and the leaf's PKCS#8 key.
Inputs Standard(pki::CertOptions o = LeafOptions()) {
  const pki::Cert leaf = pki::MakeCert(o, &Shared().intermediate);
  return {pki::ChainPEM({leaf, Shared().intermediate, Shared().root}), leaf.key().PKCS8PEM()};
}

// A leaf issued by an intermediate made from `ca_options`.
Inputs UnderIntermediate(pki::CertOptions ca_options) {
  ca_options.subject = {{"CN", "Odd Intermediate"}};
  const pki::Cert ca = pki::MakeCert(ca_options, &Shared().root);
  const pki::Cert leaf = pki::MakeCert(LeafOptions(), &ca);
  return {pki::ChainPEM({leaf, ca, Shared().root}), leaf.key().PKCS8PEM()};
}

std::string EncryptedPKCS8(const pki::Key& key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  static char password[] = "secret";
  PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), password, 6, nullptr,
                                nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

struct ValidateCase {
  std::string name;
  std::function<Inputs()> make;
  std::string error;  // empty: accepted
};

void PrintTo(const ValidateCase& c, std::ostream* os) { *os << c.name; }

constexpr const char* kMismatch = "certificate and private key mismatch";
constexpr const char* kValidity = "certificate is outside validity interval";
constexpr const char* kCALeaf = "CA certificate cannot be deployed as leaf";
constexpr const char* kUnrequested = "issued certificate contains unrequested identifiers";
constexpr const char* kSANs = "issued SAN set differs from policy";
constexpr const char* kSignature = "invalid certificate chain signature";

std::vector<ValidateCase> ValidateCases() {
  auto key_case = [](pki::KeyType type, bool traditional) {
    return [=] {
      pki::CertOptions o = LeafOptions();
      o.key = pki::Key::Generate(type);
      Inputs in = Standard(o);
      in.key = traditional ? o.key->TraditionalPEM() : o.key->PKCS8PEM();
      return in;
    };
  };
  auto at = [](base::Time now) {
    return [=] {
      Inputs in = Standard();
      in.now = now;
      return in;
    };
  };
  auto requesting = [](std::vector<std::string> domains) {
    return [=] {
      Inputs in = Standard();
      in.domains = domains;
      return in;
    };
  };
  auto leaf_with = [](std::function<void(pki::CertOptions&)> change) {
    return [=] {
      pki::CertOptions o = LeafOptions();
      change(o);
      return Standard(o);
    };
  };
  return {
      // Key encodings a TLS server reads.
      {"ec_p256_pkcs8", key_case(pki::KeyType::kECP256, false), ""},
      {"ec_p256_sec1", key_case(pki::KeyType::kECP256, true), ""},
      {"ec_p384_pkcs8", key_case(pki::KeyType::kECP384, false), ""},
      {"ec_p384_sec1", key_case(pki::KeyType::kECP384, true), ""},
      {"rsa_pkcs8", key_case(pki::KeyType::kRSA2048, false), ""},
      {"rsa_pkcs1", key_case(pki::KeyType::kRSA2048, true), ""},
      {"key_file_with_certificate_first",
       [] {
         Inputs in = Standard();
         in.key = in.chain + in.key;
         return in;
       },
       ""},
      // Key mismatch.
      {"other_key_same_type",
       [] {
         Inputs in = Standard();
         in.key = pki::Key::Generate(pki::KeyType::kECP256).PKCS8PEM();
         return in;
       },
       kMismatch},
      {"other_key_other_type",
       [] {
         Inputs in = Standard();
         in.key = pki::Key::Generate(pki::KeyType::kRSA2048).TraditionalPEM();
         return in;
       },
       kMismatch},
      {"empty_key",
       [] {
         Inputs in = Standard();
         in.key = "";
         return in;
       },
       kMismatch},
      {"garbage_key",
       [] {
         Inputs in = Standard();
         in.key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
         return in;
       },
       kMismatch},
      {"public_key_only",
       [] {
         pki::CertOptions o = LeafOptions();
         o.key = pki::Key::Generate(pki::KeyType::kECP256);
         Inputs in = Standard(o);
         in.key = o.key->PublicKeyPEM();
         return in;
       },
       kMismatch},
      {"certificate_instead_of_key",
       [] {
         Inputs in = Standard();
         in.key = in.chain;
         return in;
       },
       kMismatch},
      {"encrypted_key_not_prompted",
       [] {
         pki::CertOptions o = LeafOptions();
         o.key = pki::Key::Generate(pki::KeyType::kECP256);
         Inputs in = Standard(o);
         in.key = EncryptedPKCS8(*o.key);
         return in;
       },
       kMismatch},
      // Validity, with five minutes of tolerance at the start only.
      {"four_minutes_early", at(kNotBefore.Add(-base::kMinute * 4)), ""},
      {"five_minutes_early", at(kNotBefore.Add(-base::kMinute * 5)), ""},
      {"just_over_five_minutes_early", at(kNotBefore.Add(-base::kMinute * 5 - base::kNanosecond)),
       kValidity},
      {"six_minutes_early", at(kNotBefore.Add(-base::kMinute * 6)), kValidity},
      {"last_instant", at(kNotAfter.Add(-base::kNanosecond)), ""},
      {"at_not_after", at(kNotAfter), kValidity},
      {"not_yet_valid_leaf", leaf_with([](pki::CertOptions& o) {
         o.not_before = base::Time::Date(2040, 1, 1);
         o.not_after = base::Time::Date(2041, 1, 1);
       }),
       kValidity},
      {"expired_leaf", leaf_with([](pki::CertOptions& o) {
         o.not_before = base::Time::Date(2020, 1, 1);
         o.not_after = base::Time::Date(2021, 1, 1);
       }),
       kValidity},
      // Leaf kind and identifiers.
      {"ca_leaf", leaf_with([](pki::CertOptions& o) { o.is_ca = true; }), kCALeaf},
      {"no_basic_constraints", leaf_with([](pki::CertOptions& o) { o.basic_constraints = false; }),
       ""},
      {"ip_address", leaf_with([](pki::CertOptions& o) { o.ip_addresses = {"127.0.0.1"}; }),
       kUnrequested},
      {"email", leaf_with([](pki::CertOptions& o) { o.emails = {"a@example.test"}; }),
       kUnrequested},
      {"uri", leaf_with([](pki::CertOptions& o) { o.uris = {"https://example.test/"}; }),
       kUnrequested},
      // Names: same set regardless of case and order.
      {"requested_with_capitals", requesting({"Example.TEST", "WWW.example.test"}), ""},
      {"requested_in_other_order", requesting({"www.example.test", "example.test"}), ""},
      {"issued_with_capitals", leaf_with([](pki::CertOptions& o) {
         o.dns_names = {"EXAMPLE.test", "www.example.TEST"};
       }),
       ""},
      {"one_name_missing", requesting({"example.test", "www.example.test", "api.example.test"}),
       kSANs},
      {"one_name_extra", requesting({"example.test"}), kSANs},
      {"other_name", requesting({"example.test", "mail.example.test"}), kSANs},
      {"nothing_requested", requesting({}), kSANs},
      {"no_alternative_names", leaf_with([](pki::CertOptions& o) { o.dns_names.clear(); }), kSANs},
      {"repeated_request_hides_extra_name", requesting({"example.test", "example.test"}), kSANs},
      // Chain signatures.
      {"single_certificate",
       [] {
         const pki::Cert leaf = pki::MakeCert(LeafOptions(), &Shared().intermediate);
         return Inputs{leaf.PEM(), leaf.key().PKCS8PEM()};
       },
       ""},
      {"last_not_self_signed",
       [] {
         const pki::Cert leaf = pki::MakeCert(LeafOptions(), &Shared().intermediate);
         return Inputs{pki::ChainPEM({leaf, Shared().intermediate}), leaf.key().PKCS8PEM()};
       },
       ""},
      {"wrong_intermediate_same_name",
       [] {
         const pki::Cert leaf = pki::MakeCert(LeafOptions(), &Shared().intermediate);
         return Inputs{pki::ChainPEM({leaf, Shared().impostor, Shared().root}),
                       leaf.key().PKCS8PEM()};
       },
       kSignature},
      {"intermediate_missing",
       [] {
         const pki::Cert leaf = pki::MakeCert(LeafOptions(), &Shared().intermediate);
         return Inputs{pki::ChainPEM({leaf, Shared().root}), leaf.key().PKCS8PEM()};
       },
       kSignature},
      {"wrong_order",
       [] {
         const pki::Cert leaf = pki::MakeCert(LeafOptions(), &Shared().intermediate);
         return Inputs{pki::ChainPEM({leaf, Shared().root, Shared().intermediate}),
                       leaf.key().PKCS8PEM()};
       },
       kSignature},
      {"issuer_not_ca",
       [] {
         pki::CertOptions ca;
         ca.is_ca = false;
         return UnderIntermediate(ca);
       },
       kSignature},
      {"issuer_without_basic_constraints",
       [] {
         pki::CertOptions ca;
         ca.basic_constraints = false;
         ca.key_usage = "keyCertSign";
         return UnderIntermediate(ca);
       },
       kSignature},
      {"issuer_key_usage_without_cert_sign",
       [] {
         pki::CertOptions ca;
         ca.is_ca = true;
         ca.key_usage = "critical,digitalSignature,cRLSign";
         return UnderIntermediate(ca);
       },
       kSignature},
      {"issuer_without_key_usage",
       [] {
         pki::CertOptions ca;
         ca.is_ca = true;
         ca.key_usage = "none";
         return UnderIntermediate(ca);
       },
       ""},
      {"rsa_issuer",
       [] {
         pki::CertOptions ca;
         ca.is_ca = true;
         ca.key_type = pki::KeyType::kRSA2048;
         return UnderIntermediate(ca);
       },
       ""},
      // The first failing rule decides.
      {"parse_error_first",
       [] {
         Inputs in = Standard();
         in.chain = "";
         in.key = "";
         return in;
       },
       "no certificate"},
      {"key_before_validity",
       [] {
         Inputs in = Standard();
         in.now = base::Time::Date(2030, 1, 1);
         in.key = pki::Key::Generate(pki::KeyType::kECP256).PKCS8PEM();
         return in;
       },
       kMismatch},
      {"validity_before_ca",
       [] {
         pki::CertOptions o = LeafOptions();
         o.is_ca = true;
         Inputs in = Standard(o);
         in.now = base::Time::Date(2030, 1, 1);
         return in;
       },
       kValidity},
      {"ca_before_identifiers", leaf_with([](pki::CertOptions& o) {
         o.is_ca = true;
         o.ip_addresses = {"127.0.0.1"};
       }),
       kCALeaf},
      {"identifiers_before_names", leaf_with([](pki::CertOptions& o) {
         o.dns_names = {"other.test"};
         o.ip_addresses = {"127.0.0.1"};
       }),
       kUnrequested},
      {"names_before_signature",
       [] {
         const pki::Cert leaf = pki::MakeCert(LeafOptions(), &Shared().intermediate);
         return Inputs{
             pki::ChainPEM({leaf, Shared().impostor}), leaf.key().PKCS8PEM(), {"example.test"}};
       },
       kSANs},
  };
}

class ValidateTest : public ::testing::TestWithParam<ValidateCase> {};

TEST_P(ValidateTest, AcceptsOrRefusesWithTheRuleText) {
  const ValidateCase& c = GetParam();
  const Inputs in = c.make();
  auto got = Validate(in.chain, in.key, in.domains, in.now);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  auto certs = Parse(in.chain);
  ASSERT_TRUE(certs.has_value());
  EXPECT_EQ(*got, From(certs->front()));
}

// A caller that has read the chain and the key itself gets the same answer for the same inputs,
// an unreadable key included.
TEST_P(ValidateTest, ParsedChainAndKeyGiveTheSameAnswer) {
  const ValidateCase& c = GetParam();
  const Inputs in = c.make();
  auto certs = Parse(in.chain);
  if (!certs) return;  // the text form's own first rule
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(in.key.data(), static_cast<int>(in.key.size())), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(
          bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr),
      &EVP_PKEY_free);
  auto got = Validate(std::span<const Certificate>(*certs), key.get(), in.domains, in.now);
  if (!c.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, From(certs->front()));
}

TEST(ValidateParsedTest, EmptyChainIsRefused) {
  auto got = Validate(std::span<const Certificate>(), nullptr, {"example.test"}, kNow);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "no certificate");
}

INSTANTIATE_TEST_SUITE_P(Rules, ValidateTest, ::testing::ValuesIn(ValidateCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::certificates
