#include "privateca/key.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/openssl.h"
#include "privateca/test_fixtures.h"
#include "testing/pki.h"

namespace corvane::privateca {
namespace {

using fixtures::ErrorText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

template <auto Free>
using Deleter = base::OpenSSLDeleter<Free>;
using RequestPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

RequestPtr ReadRequest(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return RequestPtr(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
}

std::string CommonName(X509_REQ* request) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(request), NID_commonName, cn, sizeof cn);
  return cn;
}

// The request's alternative names as "DNS:<name>" and "IP:<address>", in order, and whether the
// extension is critical.
std::vector<std::string> AltNames(X509_REQ* request, bool* critical = nullptr) {
  std::vector<std::string> out;
  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(request);
  const int at = X509v3_get_ext_by_NID(extensions, NID_subject_alt_name, -1);
  if (at >= 0) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(extensions, at);
    if (critical != nullptr) *critical = X509_EXTENSION_get_critical(ext) == 1;
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)));
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); i++) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
      const ASN1_STRING* value = name->type == GEN_DNS ? name->d.dNSName : name->d.iPAddress;
      const uint8_t* bytes = ASN1_STRING_get0_data(value);
      const auto size = static_cast<size_t>(ASN1_STRING_length(value));
      if (name->type == GEN_DNS) {
        out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(bytes), size));
      } else {
        config::IPAddress ip;
        if (size == 4) {
          ip.bytes[10] = ip.bytes[11] = 0xff;
          std::copy(bytes, bytes + 4, ip.bytes.begin() + 12);
        } else {
          std::copy(bytes, bytes + size, ip.bytes.begin());
        }
        out.push_back("IP:" + ip.String() + "/" + std::to_string(size));
      }
    }
  }
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  return out;
}

// Base64 in lines of 64 characters, the last one possibly shorter, between the two markers.
void ExpectPEMLines(const std::string& pem) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < pem.size();) {
    const size_t end = pem.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "no final line feed";
    lines.push_back(pem.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    if (i + 2 < lines.size()) {
      EXPECT_EQ(lines[i].size(), 64u) << i;
    } else {
      EXPECT_LE(lines[i].size(), 64u);
    }
  }
}

std::vector<config::IPAddress> IPs(std::initializer_list<std::string_view> texts) {
  std::vector<config::IPAddress> out;
  for (auto t : texts) out.push_back(config::ParseIPLiteral(t).value());
  return out;
}

TEST(KeyTest, EveryTypeGeneratesEncodesSignsAndMatches) {
  struct Case {
    std::string type;
    int signature_nid;
  };
  const Case cases[] = {
      {"ec256", NID_ecdsa_with_SHA256},         {"ec384", NID_ecdsa_with_SHA384},
      {"rsa2048", NID_sha256WithRSAEncryption}, {"rsa3072", NID_sha256WithRSAEncryption},
      {"rsa4096", NID_sha256WithRSAEncryption},
  };
  const std::vector<std::string> all = {"ec256", "ec384", "rsa2048", "rsa3072", "rsa4096"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto key = GenerateKey(c.type);
    ASSERT_TRUE(key.has_value());
    for (const std::string& other : all) {
      EXPECT_EQ(KeyMatches(key->get(), other), other == c.type) << other;
    }

    // The PEM reads back as the same key.
    auto pem = EncodeKey(*key);
    ASSERT_TRUE(pem.has_value());
    EXPECT_THAT(std::string(pem->view()), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
    ExpectPEMLines(std::string(pem->view()));
    BIOPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
    KeyPtr read(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(read.get(), key->get()), 1);

    // The request carries the key and is signed with the key's default algorithm.
    auto der = CSR(*key, {"www.example.test"}, {}, false);
    ASSERT_TRUE(der.has_value());
    RequestPtr request = ReadRequest(*der);
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(X509_REQ_verify(request.get(), X509_REQ_get0_pubkey(request.get())), 1);
    EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(request.get()), key->get()), 1);
    EXPECT_TRUE(KeyMatches(X509_REQ_get0_pubkey(request.get()), c.type));
    EXPECT_EQ(X509_REQ_get_signature_nid(request.get()), c.signature_nid);
  }
}

TEST(KeyTest, UnsupportedTypesAndForeignKeys) {
  for (std::string_view type : {"", "ec521", "rsa1024", "RSA2048", "ed25519"}) {
    EXPECT_EQ(ErrorText(GenerateKey(type)), "unsupported key type") << type;
  }
  EXPECT_FALSE(KeyMatches(nullptr, "ec256"));
  testing::Key rsa1024 = testing::Key::RSA(1024);
  EXPECT_FALSE(KeyMatches(rsa1024.get(), "rsa1024"));
  testing::Key p384 = testing::Key::Generate(testing::KeyType::kECP384);
  EXPECT_FALSE(KeyMatches(p384.get(), "ec256"));
  EXPECT_TRUE(KeyMatches(p384.get(), "ec384"));
  KeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  EXPECT_FALSE(KeyMatches(ed.get(), "ec256"));
  // A key this package does not sign requests with.
  EVP_PKEY_up_ref(ed.get());
  EXPECT_EQ(ErrorText(CSR(PrivateKey(ed.get()), {"a.test"}, {}, false)),
            "certificate request could not be created");
  EXPECT_EQ(ErrorText(CSR(PrivateKey(), {"a.test"}, {}, false)),
            "certificate request could not be created");
}

TEST(KeyTest, DecodeReadsTheFirstPKCS8Block) {
  using corvane::testing::Key;
  using corvane::testing::KeyType;
  base::Result<PrivateKey> key = GenerateKey("ec384");
  ASSERT_TRUE(key.has_value());
  base::Result<base::SecretBuffer> pem = EncodeKey(*key);
  ASSERT_TRUE(pem.has_value());
  base::Result<PrivateKey> back = DecodeKey(pem->view());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(EVP_PKEY_eq(back->get(), key->get()), 1);

  const std::string pkcs8 = Key::Generate(KeyType::kECP256).PKCS8PEM();
  std::string trailing(pem->view());
  trailing.insert(trailing.find("-----END"), "AAAA\n");
  const struct {
    std::string name;
    std::string pem;
    bool ok;
  } cases[] = {
      {"text around the block", "comment\n" + pkcs8 + "more\n", true},
      {"second block ignored",
       pkcs8 + "-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n", true},
      {"empty", "", false},
      {"no block", "just text", false},
      {"rsa pkcs1", Key::Generate(KeyType::kRSA2048).TraditionalPEM(), false},
      {"ec sec1", Key::Generate(KeyType::kECP256).TraditionalPEM(), false},
      {"public key", Key::Generate(KeyType::kECP256).PublicKeyPEM(), false},
      {"truncated", pkcs8.substr(0, 80), false},
      {"data after the key", trailing, false},
  };
  for (const auto& c : cases) {
    base::Result<PrivateKey> got = DecodeKey(c.pem);
    EXPECT_EQ(got ? "" : got.error().message(), c.ok ? "" : "invalid private key") << c.name;
  }
}

TEST(CSRTest, SubjectAndAlternativeNames) {
  auto key = GenerateKey("ec256");
  ASSERT_TRUE(key.has_value());
  const auto ips = IPs({"10.0.0.1", "2001:db8::1", "::ffff:192.0.2.1"});

  auto der = CSR(*key, {"www.example.test", "*.example.test"}, ips, false);
  ASSERT_TRUE(der.has_value());
  RequestPtr request = ReadRequest(*der);
  EXPECT_EQ(CommonName(request.get()), "www.example.test");
  bool critical = true;
  EXPECT_THAT(AltNames(request.get(), &critical),
              ElementsAre("DNS:www.example.test", "DNS:*.example.test", "IP:10.0.0.1/4",
                          "IP:2001:db8::1/16", "IP:192.0.2.1/4"));
  EXPECT_FALSE(critical);

  // A first name too long for a common name travels only as an alternative name.
  const std::string long_name = std::string(60, 'a') + ".test";
  ASSERT_EQ(long_name.size(), 65u);
  der = CSR(*key, {long_name}, {}, false);
  ASSERT_TRUE(der.has_value());
  request = ReadRequest(*der);
  EXPECT_EQ(X509_NAME_entry_count(X509_REQ_get_subject_name(request.get())), 0);
  EXPECT_THAT(AltNames(request.get(), &critical), ElementsAre("DNS:" + long_name));
  EXPECT_TRUE(critical);

  der = CSR(*key, {"www.example.test"}, {}, true);
  ASSERT_TRUE(der.has_value());
  EXPECT_EQ(CommonName(ReadRequest(*der).get()), "");

  // Addresses only.
  der = CSR(*key, {}, IPs({"10.0.0.1"}), false);
  ASSERT_TRUE(der.has_value());
  EXPECT_THAT(AltNames(ReadRequest(*der).get()), ElementsAre("IP:10.0.0.1/4"));

  // A name that an IA5String cannot hold.
  EXPECT_EQ(ErrorText(CSR(*key, {"bücher.test"}, {}, false)),
            "certificate request could not be created");

  const std::string pem = CSRPEM(*der);
  EXPECT_THAT(pem, StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_THAT(pem, HasSubstr("\n-----END CERTIFICATE REQUEST-----\n"));
  ExpectPEMLines(pem);
  BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  RequestPtr back(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  EXPECT_NE(back, nullptr);
}

TEST(SANsTest, NamesThenCanonicalAddresses) {
  EXPECT_THAT(
      SANs(std::vector<std::string>{"b.test", "a.test"}, IPs({"::FFFF:10.0.0.1", "2001:DB8:0::1"})),
      ElementsAre("b.test", "a.test", "10.0.0.1", "2001:db8::1"));
}

}  // namespace
}  // namespace corvane::privateca
