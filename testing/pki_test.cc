#include "testing/pki.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reads a private key back with OpenSSL's generic reader.
EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

struct KeyCase {
  KeyType type;
  const char* traditional_label;
  int base_id;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.traditional_label; }

class KeyEncodings : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyEncodings, EachEncodingReadsBackAsTheSameKey) {
  const KeyCase& c = GetParam();
  Key key = Key::Generate(c.type);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), c.base_id);

  const std::string pkcs8 = key.PKCS8PEM();
  EXPECT_THAT(pkcs8, StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  const std::string traditional = key.TraditionalPEM();
  EXPECT_THAT(traditional,
              StartsWith(std::string("-----BEGIN ") + c.traditional_label + "-----\n"));
  for (const std::string& pem : {pkcs8, traditional}) {
    EVP_PKEY* back = ReadKey(pem);
    ASSERT_NE(back, nullptr) << pem;
    EXPECT_EQ(EVP_PKEY_eq(back, key.get()), 1);
    EVP_PKEY_free(back);
  }

  const std::vector<uint8_t> der = key.PKCS8DER();
  const unsigned char* p = der.data();
  EVP_PKEY* from_der = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(from_der, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(from_der, key.get()), 1);
  EVP_PKEY_free(from_der);

  const std::vector<uint8_t> spki = key.PublicKeyDER();
  p = spki.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(pub, key.get()), 1);
  EVP_PKEY_free(pub);
  EXPECT_THAT(key.PublicKeyPEM(), StartsWith("-----BEGIN PUBLIC KEY-----\n"));
}

INSTANTIATE_TEST_SUITE_P(
    All, KeyEncodings,
    ::testing::Values(KeyCase{KeyType::kRSA2048, "RSA PRIVATE KEY", EVP_PKEY_RSA},
                      KeyCase{KeyType::kECP256, "EC PRIVATE KEY", EVP_PKEY_EC},
                      KeyCase{KeyType::kECP384, "EC PRIVATE KEY", EVP_PKEY_EC}));

TEST(MakeCert, AppliesEveryOption) {
  Cert ca = MakeCA("Options CA");
  CertOptions o;
  o.subject = {{"C", "DE"}, {"O", "Corvane Test"}, {"CN", "opts.test"}};
  o.dns_names = {"opts.test", "www.opts.test"};
  o.ip_addresses = {"127.0.0.1", "::1"};
  o.emails = {"ops@opts.test"};
  o.uris = {"https://opts.test/"};
  o.not_before = base::Time::Date(2030, 1, 2, 3, 4, 5);
  o.not_after = base::Time::Date(2051, 6, 7, 8, 9, 10);
  o.serial_hex = "00ABCDEF";
  o.ext_key_usage = "serverAuth";
  o.extensions = {{"1.2.3.4.5", true, {0x05, 0x00}}};
  Cert c = MakeCert(o, &ca);

  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(c.get()), buf, sizeof buf);
  EXPECT_STREQ(buf, "/C=DE/O=Corvane Test/CN=opts.test");
  X509_NAME_oneline(X509_get_issuer_name(c.get()), buf, sizeof buf);
  EXPECT_STREQ(buf, "/CN=Options CA");
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(c.get())), 0xABCDEF);
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(c.get()), nullptr), 1);  // in the future
  ASN1_TIME* want = ASN1_TIME_set(nullptr, o.not_after.UnixSeconds());
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(c.get()), want), 0);
  ASN1_TIME_free(want);
  EXPECT_EQ(X509_verify(c.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_EQ(X509_check_host(c.get(), "www.opts.test", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(c.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_email(c.get(), "ops@opts.test", 0, 0), 1);
  EXPECT_EQ(X509_check_ca(c.get()), 0);
  EXPECT_EQ(X509_check_ca(ca.get()), 1);
  ASN1_OBJECT* oid = OBJ_txt2obj("1.2.3.4.5", 1);
  EXPECT_GE(X509_get_ext_by_OBJ(c.get(), oid, -1), 0);
  ASN1_OBJECT_free(oid);
  EXPECT_EQ(X509_get_extended_key_usage(c.get()) & XKU_SSL_SERVER, XKU_SSL_SERVER);

  const std::string pem = c.PEM();
  EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(PEMBlock("CERTIFICATE", c.DER()), pem);
}

TEST(MakeCert, NegativeAndZeroSerials) {
  CertOptions o;
  o.serial_hex = "-05";
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(MakeCert(o).get())), -5);
  o.serial_hex = "0";
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(MakeCert(o).get())), 0);
}

TEST(MakeChain, EachLevelIsSignedByTheNext) {
  Chain chain = MakeChain({.dns_names = {"chain.test"}});
  EXPECT_EQ(X509_verify(chain.leaf.get(), X509_get0_pubkey(chain.intermediate.get())), 1);
  EXPECT_EQ(X509_verify(chain.intermediate.get(), X509_get0_pubkey(chain.root.get())), 1);
  EXPECT_EQ(X509_verify(chain.root.get(), X509_get0_pubkey(chain.root.get())), 1);
  const std::string pem = ChainPEM({chain.leaf, chain.intermediate});
  EXPECT_EQ(pem, chain.leaf.PEM() + chain.intermediate.PEM());
}

TEST(DER, TemplateExtensionsHaveTheExpectedBytes) {
  EXPECT_EQ(TemplateNameExtension("Web").value,
            (std::vector<uint8_t>{0x30, 0x05, 0x0C, 0x03, 'W', 'e', 'b'}));
  EXPECT_EQ(TemplateNameExtension("Wé", V_ASN1_BMPSTRING).value,
            (std::vector<uint8_t>{0x30, 0x06, 0x1E, 0x04, 0x00, 'W', 0x00, 0xE9}));
  // 1.3.6.1.4.1.311.21.8.1 = 2B 06 01 04 01 82 37 15 08 01
  EXPECT_EQ(TemplateInformationExtension("1.3.6.1.4.1.311.21.8.1", 100, 4).value,
            (std::vector<uint8_t>{0x30, 0x12, 0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82,
                                  0x37, 0x15, 0x08, 0x01, 0x02, 0x01, 0x64, 0x02, 0x01, 0x04}));
  EXPECT_EQ(DERString(V_ASN1_BMPSTRING, "\xF0\x9F\x98\x80"),
            (std::vector<uint8_t>{0x1E, 0x04, 0xD8, 0x3D, 0xDE, 0x00}));
  std::vector<uint8_t> big(300, 0xAA);
  auto element = DERElement(0x04, big);
  EXPECT_EQ(element.size(), 304u);
  EXPECT_EQ(element[1], 0x82);
  EXPECT_EQ(element[2], 0x01);
  EXPECT_EQ(element[3], 0x2C);
}

TEST(PEMBlock, WrapsAt64Columns) {
  std::vector<uint8_t> data(100, 0);
  const std::string pem = PEMBlock("TEST", data);
  EXPECT_THAT(pem, HasSubstr("\n" + std::string(64, 'A') + "\n"));
  EXPECT_THAT(pem, HasSubstr("-----END TEST-----\n"));
}

}  // namespace
}  // namespace corvane::testing
