// Encrypted private-key PEM: our output read by independent readers (the openssl program and
// python3-cryptography), and every refusal of the reader, with structures built here field by
// field so that each row changes one thing in a valid encryption.
#include "base/format.h"
#include "deploy/key_pem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <optional>
#include <string>

#include "base/base64.h"
#include "certificates/pem.h"
#include "deploy/der_writer.h"
#include "deploy/test_util.h"
#include "platform/test_support.h"

namespace corvane::deploy {
namespace {

using testing::MakeKey;
using testing::RunTool;
using testing::TestKey;

constexpr std::string_view kKeyPassword = "correct horse battery";

std::string SPKI(const EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key, &out);
  std::string der(reinterpret_cast<char*>(out), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(out);
  return der;
}

TEST(EncryptedKeyTest, RoundTripAndIndependentReaders) {
  platform::testing::TempDir tmp;
  for (TestKey type : {TestKey::kRSA, TestKey::kEC, TestKey::kEd25519}) {
    SCOPED_TRACE(static_cast<int>(type));
    PrivateKey key = MakeKey(type);
    ASSERT_NE(key, nullptr);
    auto pem = encryptPrivateKeyPEM(key.get(), Bytes(kKeyPassword));
    ASSERT_TRUE(pem) << pem.error().message();
    EXPECT_TRUE(pem->view().starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    auto again = encryptPrivateKeyPEM(key.get(), Bytes(kKeyPassword));
    ASSERT_TRUE(again);
    EXPECT_NE(pem->view(), again->view()) << "fresh salt and IV each time";

    auto back = decryptPrivateKeyPEM(pem->view(), Bytes(kKeyPassword));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(samePrivateKey(back->get(), key.get()));

    const std::string file = tmp.Join("key.pem");
    ASSERT_TRUE(platform::testing::WriteFile(file, pem->view()));
    const std::string env = "P=" + std::string(kKeyPassword);
    auto openssl = RunTool("/usr/bin/openssl",
                           {"pkey", "-in", file, "-passin", "env:P", "-pubout", "-outform", "DER"},
                           {env});
    EXPECT_EQ(openssl.code, 0) << openssl.err;
    EXPECT_EQ(openssl.out, SPKI(key.get()));
    auto python = RunTool(
        "/usr/bin/python3",
        {"-c",
         "import os,sys\n"
         "from cryptography.hazmat.primitives import serialization as s\n"
         "k = s.load_pem_private_key(open(sys.argv[1], 'rb').read(), os.environb[b'P'])\n"
         "print(k.public_key().public_bytes(s.Encoding.DER, "
         "s.PublicFormat.SubjectPublicKeyInfo).hex())",
         file},
        {env});
    EXPECT_EQ(python.code, 0) << python.err;
    EXPECT_EQ(python.out, base::Hex(SPKI(key.get())) + "\n");
  }
}

TEST(EncryptedKeyTest, SameKeyOnlyForTheSamePublicKey) {
  PrivateKey rsa = MakeKey(TestKey::kRSA);
  PrivateKey ec = MakeKey(TestKey::kEC);
  PrivateKey ec2 = MakeKey(TestKey::kEC);
  EXPECT_FALSE(samePrivateKey(rsa.get(), ec.get()));
  EXPECT_FALSE(samePrivateKey(ec.get(), ec2.get()));
  EXPECT_FALSE(samePrivateKey(ec.get(), nullptr));
  auto pem = encryptPrivateKeyPEM(ec.get(), Bytes(kKeyPassword));
  ASSERT_TRUE(pem);
  auto decrypted = decryptPrivateKeyPEM(pem->view(), Bytes(kKeyPassword));
  ASSERT_TRUE(decrypted);
  auto der = privateKeyInfoDER(ec.get());
  ASSERT_TRUE(der);
  auto parsed = parsePrivateKeyPEM(certificates::SecretPEM("PRIVATE KEY", der->span()).view());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(samePrivateKey(parsed->get(), decrypted->get()));
  EXPECT_EQ(encryptPrivateKeyPEM(ec.get(), {}).error().message(),
            "a private-key encryption password is required");
}

// One encryption with every parameter chosen by the row.
struct Params {
  std::string scheme = "1.2.840.113549.1.5.13";
  std::string kdf = "1.2.840.113549.1.5.12";
  std::string cipher = "2.16.840.1.101.3.4.1.42";
  std::string prf = "1.2.840.113549.2.9";
  int64_t iterations = 210000;
  std::optional<int64_t> key_length = 32;
  size_t salt = 16;
  size_t iv = 16;
  std::string_view block = "ENCRYPTED PRIVATE KEY";
  std::string der_suffix{};   // bytes after the EncryptedPrivateKeyInfo inside the block
  std::string text_suffix{};  // text after the PEM block
};

std::string Encrypt(EVP_PKEY* key, const Params& p) {
  auto plain = privateKeyInfoDER(key);
  std::vector<uint8_t> salt(p.salt, 0x11);
  std::vector<uint8_t> iv(16, 0x22);
  // Counts outside the accepted range are never derived by the reader, so one round does.
  const bool derive = p.iterations >= kMinKeyIterations && p.iterations <= kMaxKeyIterations;
  std::vector<uint8_t> derived(32);
  PKCS5_PBKDF2_HMAC(kKeyPassword.data(), static_cast<int>(kKeyPassword.size()), salt.data(),
                    static_cast<int>(salt.size()), derive ? static_cast<int>(p.iterations) : 1,
                    EVP_sha256(), 32, derived.data());
  std::vector<uint8_t> cipher(plain->size() + 32);
  int n = 0;
  int m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, derived.data(), iv.data());
  EVP_EncryptUpdate(ctx, cipher.data(), &n, plain->data(), static_cast<int>(plain->size()));
  EVP_EncryptFinal_ex(ctx, cipher.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<size_t>(n + m));
  iv.resize(p.iv);

  std::vector<uint8_t> kdf_params = p.key_length
                                        ? asn1Parameters({der::Element(der::kOctetString, salt),
                                                          der::Integer(p.iterations),
                                                          der::Integer(*p.key_length),
                                                          asn1Parameters({der::OID(p.prf)})})
                                        : asn1Parameters({der::Element(der::kOctetString, salt),
                                                          der::Integer(p.iterations),
                                                          asn1Parameters({der::OID(p.prf)})});
  auto info = asn1Parameters(
      {asn1Parameters(
           {der::OID(p.scheme),
            asn1Parameters({asn1Parameters({der::OID(p.kdf), kdf_params}),
                            asn1Parameters({der::OID(p.cipher), der::Element(der::kOctetString, iv)})})}),
       der::Element(der::kOctetString, cipher)});
  info.insert(info.end(), p.der_suffix.begin(), p.der_suffix.end());
  return certificates::PEM(p.block, info) + p.text_suffix;
}

TEST(EncryptedKeyTest, ReaderAcceptsOnlyTheWrittenProfile) {
  PrivateKey key = MakeKey(TestKey::kEC);
  const std::string invalid = "invalid encrypted private key";
  const std::string unsupported = "unsupported encrypted private key";
  const std::string incorrect = "private key password is incorrect";
  struct Case {
    std::string name;
    Params params;
    std::string want;  // empty: decrypts to the key
    std::string_view password = kKeyPassword;
  };
  const std::vector<Case> cases = {
      {"as written", {}, ""},
      {"200000 iterations", {.iterations = 200000}, ""},
      {"1000000 iterations", {.iterations = 1000000}, ""},
      {"199999 iterations", {.iterations = 199999}, unsupported},
      {"1000001 iterations", {.iterations = 1000001}, unsupported},
      {"10^9 iterations never computed", {.iterations = 1000000000}, unsupported},
      {"no key length", {.key_length = std::nullopt}, unsupported},
      {"16-byte key length", {.key_length = 16}, unsupported},
      {"SHA-1 PRF", {.prf = "1.2.840.113549.2.7"}, unsupported},
      {"15-byte salt", {.salt = 15}, unsupported},
      {"AES-128-CBC", {.cipher = "2.16.840.1.101.3.4.1.2"}, unsupported},
      {"scrypt", {.kdf = "1.3.6.1.4.1.11591.4.11"}, unsupported},
      {"PKCS#12 PBE instead of PBES2", {.scheme = "1.2.840.113549.1.12.1.3"}, invalid},
      {"15-byte IV", {.iv = 15}, invalid},
      {"second block", {.text_suffix = certificates::PEM("CERTIFICATE", std::vector<uint8_t>{1})},
       invalid},
      {"text after the block", {.text_suffix = "x"}, invalid},
      {"bytes after the structure", {.der_suffix = std::string(1, '\0')}, invalid},
      {"plain key block", {.block = "PRIVATE KEY"}, invalid},
      {"wrong password", {}, incorrect, "wrong horse"},
      {"empty password", {}, invalid, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pem = Encrypt(key.get(), c.params);
    auto got = decryptPrivateKeyPEM(pem, Bytes(c.password));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(samePrivateKey(got->get(), key.get()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  EXPECT_EQ(decryptPrivateKeyPEM("no block here", Bytes(kKeyPassword)).error().message(), invalid);
}

// What the openssl program writes for the same profile leaves out the key length, which this
// reader requires; should the program ever write it, its output must read back instead.
TEST(EncryptedKeyTest, OpensslPKCS8OutputWithoutKeyLengthIsRefused) {
  platform::testing::TempDir tmp;
  PrivateKey key = MakeKey(TestKey::kEC);
  auto der = privateKeyInfoDER(key.get());
  const std::string in = tmp.Join("plain.pem");
  ASSERT_TRUE(platform::testing::WriteFile(
      in, certificates::SecretPEM("PRIVATE KEY", der->span()).view()));
  auto run = RunTool("/usr/bin/openssl",
                     {"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256", "-iter",
                      "210000", "-in", in, "-passout", "env:P"},
                     {"P=" + std::string(kKeyPassword)});
  ASSERT_EQ(run.code, 0) << run.err;
  auto asn1 = RunTool("/usr/bin/openssl", {"asn1parse"}, {}, run.out);
  const bool has_key_length = asn1.out.find(":20\n") != std::string::npos;  // INTEGER 32
  auto got = decryptPrivateKeyPEM(run.out, Bytes(kKeyPassword));
  if (has_key_length) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(samePrivateKey(got->get(), key.get()));
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "unsupported encrypted private key");
  }
}

}  // namespace
}  // namespace corvane::deploy
