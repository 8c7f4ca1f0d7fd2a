/*
 * Checks account keys, JWS signing, account binding and challenge values against fixed vectors and
 * against OpenSSL directly. The helpers decode base64url and build public keys from bare numbers,
 * so known answers can be tested without a private key. Signatures are not compared with stored
 * text: VerifyJWS takes the finished JSON apart and verifies it with the public key, while the
 * binding's MAC is recomputed from the raw key bytes. Keys built by RSAPublic and ECPublic belong
 * to the test, which frees its reference once FromEVP has taken its own.
 */
#include "acme/jws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/json/reader.h"
#include "testing/pki.h"

namespace corvane::acme {
namespace {

using ::testing::HasSubstr;

// Copies the bytes out because the decoded buffer ends with this call. Bad text is reported
// through EXPECT, since ASSERT cannot be used in a function that returns a value, and the test
// goes on with an empty vector.
std::vector<uint8_t> B64(std::string_view text) {
  auto bytes = base::DecodeBase64(text, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes ? std::vector<uint8_t>(bytes->span().begin(), bytes->span().end())
               : std::vector<uint8_t>{};
}

std::string B64Text(std::string_view text) {
  auto bytes = B64(text);
  return std::string(bytes.begin(), bytes.end());
}

// A public key from its parameters, for the known-answer vectors (which give no private key).
EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  // Consumes bld and hands the caller a key reference to free. If building fails, key stays null,
  // which FromEVP refuses, so the calling test stops at its ASSERT.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

EVP_PKEY* RSAPublic(std::string_view n_b64, std::string_view e_b64) {
  auto n = B64(n_b64), e = B64(e_b64);
  BIGNUM* bn_n = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
  EVP_PKEY* key = FromParams("RSA", bld);
  // The builder merely refers to the pushed numbers until FromParams turns it into parameters, so
  // they may not be freed any earlier.
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

EVP_PKEY* ECPublic(std::string_view x_b64, std::string_view y_b64) {
  // 0x04 marks an uncompressed point, followed by x and then y; two 32-byte coordinates make 65
  // bytes. The vector must outlive the push below, because the builder keeps a pointer to it until
  // FromParams runs.
  std::vector<uint8_t> point{0x04};
  for (auto part : {B64(x_b64), B64(y_b64)}) point.insert(point.end(), part.begin(), part.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return FromParams("EC", bld);
}

// RFC 7638 section 3.1.
constexpr std::string_view kRFC7638N =
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPeb"
    "WKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368"
    "QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lF"
    "d2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";

TEST(JWKTest, RFC7638ThumbprintOfTheRSAExample) {
  EVP_PKEY* pkey = RSAPublic(kRFC7638N, "AQAB");
  auto key = AccountKey::FromEVP(pkey);
  // The test gives up its reference before the checks. FromEVP must have taken one of its own, or
  // the AccountKey's destructor would free the key a second time.
  EVP_PKEY_free(pkey);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->algorithm(), SigningAlgorithm::kRS256);
  // Comparing the whole text pins the member order, the lack of white space and the unpadded
  // encoding. The exponent is 65537, the bytes 01 00 01, hence AQAB.
  EXPECT_EQ(key->jwk(),
            std::string(R"({"e":"AQAB","kty":"RSA","n":")") + std::string(kRFC7638N) + "\"}");
  EXPECT_EQ(key->Thumbprint(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JWKTest, ECKeyOfRFC7515HasFixedMemberOrderAndPaddedCoordinates) {
  // RFC 7515 appendix A.3's public key.
  EVP_PKEY* pkey = ECPublic("f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
                            "x_VUqUy9e88YWW_zix878TKrSV2fHvRxbuHpTUMQ1p8");
  auto key = AccountKey::FromEVP(pkey);
  EVP_PKEY_free(pkey);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->algorithm(), SigningAlgorithm::kES256);
  const std::string jwk =
      R"({"crv":"P-256","kty":"EC","x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
      R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})";
  EXPECT_EQ(key->jwk(), jwk);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(jwk.data()), jwk.size(), digest);
  EXPECT_EQ(key->Thumbprint(), Base64URL(std::span<const uint8_t>(digest, sizeof(digest))));
}

TEST(JWKTest, CoordinatesWithLeadingZeroBytesKeepTheirFullLength) {
  // A quarter of P-256 keys have a coordinate below 2^248; the JWK must still carry 32 bytes.
  for (int i = 0; i < 64; i++) {
    auto key = AccountKey::GenerateP256();
    ASSERT_TRUE(key.has_value());
    auto parsed = base::json::Parse(key->jwk());
    ASSERT_TRUE(parsed.has_value());
    // The decoded length is what padding protects: a coordinate encoded without its leading zero
    // byte would decode to 31 bytes.
    EXPECT_EQ(B64(parsed->Find("x")->text()).size(), 32u);
    EXPECT_EQ(B64(parsed->Find("y")->text()).size(), 32u);
  }
}

TEST(AccountKeyTest, RefusesKeysThatCannotSignACMERequests) {
  struct Case {
    const char* name;
    testing::Key key;
    const char* error;
  };
  // Both keys are well-formed PKCS#8, so they get past decoding and are refused by PublicJWK:
  // P-384 by its curve, the RSA key by the 2048-bit minimum.
  const Case cases[] = {
      {"P-384", testing::Key::Generate(testing::KeyType::kECP384), "unsupported ACME account key"},
      {"RSA 1024", testing::Key::RSA(1024), "unsupported ACME account key"},
  };
  for (const Case& c : cases) {
    auto der = c.key.PKCS8DER();
    auto key = AccountKey::FromPKCS8(der);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error().message(), c.error) << c.name;
  }
  // Correct DER but no PKCS#8: 30 03 opens a sequence of three bytes and 02 01 00 is the integer
  // 0, with no algorithm or key after it.
  std::vector<uint8_t> garbage{0x30, 0x03, 0x02, 0x01, 0x00};
  EXPECT_EQ(AccountKey::FromPKCS8(garbage).error().message(), "invalid ACME account key");
  // PEM text is not DER, so decoding fails; the refusal alone is checked, not its message.
  auto rsa_pkcs1 = testing::Key::Generate(testing::KeyType::kRSA2048).TraditionalPEM();
  EXPECT_FALSE(AccountKey::FromPKCS8(
                   std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(rsa_pkcs1.data()),
                                            rsa_pkcs1.size()))
                   .has_value());
}

TEST(AccountKeyTest, PKCS8RoundTripKeepsTheKey) {
  auto key = AccountKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  auto der = key->PKCS8();
  ASSERT_TRUE(der.has_value());
  auto again = AccountKey::FromPKCS8(der->span());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->jwk(), key->jwk());
}

// Verifies a flattened JWS made by SignJWS with the key's public half, and returns its decoded
// protected header.
std::string VerifyJWS(const std::string& jws, EVP_PKEY* pkey, SigningAlgorithm alg,
                      std::string_view want_payload) {
  auto v = base::json::Parse(jws);
  EXPECT_TRUE(v.has_value());
  EXPECT_EQ(v->object().size(), 3u);
  std::string prot = v->Find("protected")->text();
  std::string payload = v->Find("payload")->text();
  EXPECT_EQ(B64Text(payload), want_payload);
  auto sig = B64(v->Find("signature")->text());
  // An RSA signature is already in the form OpenSSL verifies. The ES256 one must be turned back
  // into DER, the reverse of RawECDSASignature: bytes 0 to 31 are r, 32 to 63 are s.
  std::vector<uint8_t> der_sig = sig;
  if (alg == SigningAlgorithm::kES256) {
    EXPECT_EQ(sig.size(), 64u);  // raw r||s, never DER
    ECDSA_SIG* s = ECDSA_SIG_new();
    // set0 gives both numbers to s, so ECDSA_SIG_free releases them and they must not be freed
    // separately.
    ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
    unsigned char* out = nullptr;
    int len = i2d_ECDSA_SIG(s, &out);
    der_sig.assign(out, out + len);
    OPENSSL_free(out);
    ECDSA_SIG_free(s);
  }
  // Verifies the encoded strings as received; decoding and re-encoding them first could hide a
  // difference between what was signed and what was sent.
  std::string input = prot + "." + payload;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey), 1);
  EXPECT_EQ(EVP_DigestVerify(md, der_sig.data(), der_sig.size(),
                             reinterpret_cast<const uint8_t*>(input.data()), input.size()),
            1);
  EVP_MD_CTX_free(md);
  return B64Text(prot);
}

TEST(SignJWSTest, SignsWithTheAccountKeysAlgorithm) {
  for (auto type : {testing::KeyType::kECP256, testing::KeyType::kRSA2048}) {
    testing::Key k = testing::Key::Generate(type);
    auto key = AccountKey::FromEVP(k.get());
    ASSERT_TRUE(key.has_value());
    auto jws = SignJWS(
        *key, {.nonce = "n0nce", .url = "https://ca.test/acct/1", .kid = "https://ca.test/acct/1"},
        R"({"a":1})");
    ASSERT_TRUE(jws.has_value()) << jws.error().message();
    std::string header = VerifyJWS(*jws, k.get(), key->algorithm(), R"({"a":1})");
    // An exact match fixes the member order and also shows that no jwk member is sent once kid is
    // set.
    EXPECT_EQ(
        header,
        std::string(R"({"alg":")") + std::string(AlgorithmName(key->algorithm())) +
            R"(","kid":"https://ca.test/acct/1","nonce":"n0nce","url":"https://ca.test/acct/1"})");
  }
}

TEST(SignJWSTest, NewAccountSendsTheJWKAndPostAsGetAnEmptyPayload) {
  testing::Key k = testing::Key::Generate(testing::KeyType::kECP256);
  auto key = AccountKey::FromEVP(k.get());
  ASSERT_TRUE(key.has_value());
  // With kid left empty the header carries the JWK. The empty payload must still appear as a
  // member holding an empty string, so the raw JSON is searched before VerifyJWS decodes it.
  auto jws = SignJWS(*key, {.nonce = "n", .url = "https://ca.test/new-acct"}, "");
  ASSERT_TRUE(jws.has_value());
  EXPECT_THAT(*jws, HasSubstr(R"("payload":"")"));
  std::string header = VerifyJWS(*jws, k.get(), SigningAlgorithm::kES256, "");
  EXPECT_EQ(header, R"({"alg":"ES256","jwk":)" + key->jwk() +
                        R"(,"nonce":"n","url":"https://ca.test/new-acct"})");
}

TEST(ExternalAccountBindingTest, MACsTheJWKWithTheDecodedKeyPaddedOrNot) {
  auto key = AccountKey::GenerateP256();
  ASSERT_TRUE(key.has_value());
  // 32 bytes 0x00..0x1f; its base64url ends in "=" when padded.
  std::vector<uint8_t> raw(32);
  for (size_t i = 0; i < raw.size(); i++) raw[i] = static_cast<uint8_t>(i);
  // 32 bytes encode to 43 characters, and one = brings that to 44, a multiple of four, so both
  // spellings stand for the same key.
  std::string unpadded = Base64URL(raw);
  std::string padded = unpadded + "=";
  std::string results[2];
  int i = 0;
  for (const std::string& text : {unpadded, padded}) {
    base::SecretBuffer hmac(text);
    auto eab = SignExternalAccountBinding(*key, "kid-1", hmac, "https://ca.test/new-acct");
    ASSERT_TRUE(eab.has_value()) << eab.error().message();
    results[i++] = *eab;
  }
  // HMAC is deterministic and both calls share the same header and payload, so a difference would
  // come from how the key text was decoded.
  EXPECT_EQ(results[0], results[1]);
  auto v = base::json::Parse(results[0]);
  ASSERT_TRUE(v.has_value());
  std::string prot = v->Find("protected")->text();
  std::string payload = v->Find("payload")->text();
  EXPECT_EQ(B64Text(prot), R"({"alg":"HS256","kid":"kid-1","url":"https://ca.test/new-acct"})");
  EXPECT_EQ(B64Text(payload), key->jwk());
  std::string input = prot + "." + payload;
  uint8_t mac[32];
  unsigned int len = 0;
  // Keyed with the raw bytes rather than their base64url text, so a binding MAC'd with the
  // undecoded text would fail here.
  HMAC(EVP_sha256(), raw.data(), static_cast<int>(raw.size()),
       reinterpret_cast<const uint8_t*>(input.data()), input.size(), mac, &len);
  EXPECT_EQ(v->Find("signature")->text(), Base64URL(std::span<const uint8_t>(mac, len)));

  // The first text has characters outside the base64url alphabet and fails to decode. The second
  // decodes to zero bytes and gets its own message.
  for (auto [text, error] :
       {std::pair{"not base64!", "EAB HMAC key is not base64url"}, {"", "EAB HMAC key is empty"}}) {
    base::SecretBuffer bad{std::string_view(text)};
    auto eab = SignExternalAccountBinding(*key, "kid-1", bad, "https://ca.test/new-acct");
    ASSERT_FALSE(eab.has_value()) << text;
    EXPECT_EQ(eab.error().message(), error);
  }
}

TEST(KeyAuthorizationTest, DNS01ValueIsTheDigestOfTheKeyAuthorization) {
  EVP_PKEY* pkey = RSAPublic(kRFC7638N, "AQAB");
  auto key = AccountKey::FromEVP(pkey);
  EVP_PKEY_free(pkey);
  ASSERT_TRUE(key.has_value());
  const std::string token = "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA";
  std::string auth = KeyAuthorization(token, *key);
  EXPECT_EQ(auth, token + ".NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(auth.data()), auth.size(), digest);
  EXPECT_EQ(DNS01TXTValue(token, *key), Base64URL(std::span<const uint8_t>(digest, 32)));
  // A 32-byte digest gives 43 characters; a hex digest encoded the same way would give 86.
  EXPECT_EQ(DNS01TXTValue(token, *key).size(), 43u);
}

}  // namespace
}  // namespace corvane::acme
