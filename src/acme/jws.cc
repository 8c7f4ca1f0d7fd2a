/*
 * Makes ACME account keys usable for signing and builds the signed JSON sent with them.
 * GenerateP256, FromPKCS8 and FromEVP each obtain one OpenSSL key reference and pass it to Adopt,
 * which derives the public JWK and the algorithm once and stores them beside the key. SignJWS and
 * SignExternalAccountBinding encode a header and a payload, join them with a dot, sign or MAC that
 * text, and put the same encoded strings into the flattened object. Thumbprint hashes the stored
 * JWK, and KeyAuthorization and DNS01TXTValue build on the thumbprint.
 */
#include "acme/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <array>
#include <vector>

#include "base/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/openssl.h"
#include "config/eab.h"

namespace corvane::acme {
namespace {

using base::Fail;
using base::Result;

using PKey = std::unique_ptr<EVP_PKEY, base::OpenSSLDeleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, base::OpenSSLDeleter<EVP_PKEY_CTX_free>>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, base::OpenSSLDeleter<EVP_MD_CTX_free>>;
using BigNum = std::unique_ptr<BIGNUM, base::OpenSSLDeleter<BN_free>>;
using ECDSASig = std::unique_ptr<ECDSA_SIG, base::OpenSSLDeleter<ECDSA_SIG_free>>;
using PKCS8Info =
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, base::OpenSSLDeleter<PKCS8_PRIV_KEY_INFO_free>>;

// P-256 field elements and scalars are below 2^256, so 32 bytes fit a coordinate and equally the r
// or s of a signature.
constexpr size_t kP256CoordinateBytes = 32;
constexpr int kMinRSABits = 2048;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::array<uint8_t, SHA256_DIGEST_LENGTH> SHA256Of(std::string_view data) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest.data());
  return digest;
}

// A pad of 0 asks for the shortest big-endian form, any other value for exactly that many bytes
// with zeros in front. The exponent 65537 with pad 0 comes out as 01 00 01, while a coordinate
// needing 31 bytes with pad 32 gets one leading 00. A number too large for its pad makes
// BN_bn2binpad return -1, and the call fails.
Result<std::vector<uint8_t>> BigNumParam(const EVP_PKEY* key, const char* name, size_t pad) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return Fail("invalid ACME account key");
  }
  BigNum bn(raw);
  size_t size = pad != 0 ? pad : static_cast<size_t>(BN_num_bytes(bn.get()));
  std::vector<uint8_t> out(size);
  if (BN_bn2binpad(bn.get(), out.data(), static_cast<int>(size)) < 0) {
    return Fail("invalid ACME account key");
  }
  return out;
}

// The required members of the public JWK, in lexicographic order (RFC 7638 section 3.2).
Result<std::pair<SigningAlgorithm, std::string>> PublicJWK(const EVP_PKEY* key) {
  base::json::Writer w;
  w.BeginObject();
  SigningAlgorithm alg;
  if (EVP_PKEY_is_a(key, "EC")) {
    char curve[64] = {};
    size_t curve_len = 0;
    // The curve is compared by NID after a name lookup: secp384r1 maps to a different NID and an
    // unknown name to NID_undef, so both are refused.
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve),
                                       &curve_len) != 1 ||
        OBJ_sn2nid(curve) != NID_X9_62_prime256v1) {
      return Fail("unsupported ACME account key");
    }
    auto x = BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_X, kP256CoordinateBytes);
    if (!x) return Fail(x.error());
    auto y = BigNumParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, kP256CoordinateBytes);
    if (!y) return Fail(y.error());
    // Thumbprint hashes this text byte for byte, so moving, adding or respelling a member here
    // would change the thumbprint and the challenge answers built on it.
    w.Key("crv");
    w.String("P-256");
    w.Key("kty");
    w.String("EC");
    w.Key("x");
    w.String(Base64URL(*x));
    w.Key("y");
    w.String(Base64URL(*y));
    alg = SigningAlgorithm::kES256;
  } else if (EVP_PKEY_is_a(key, "RSA")) {
    if (EVP_PKEY_get_bits(key) < kMinRSABits) return Fail("unsupported ACME account key");
    auto e = BigNumParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!e) return Fail(e.error());
    auto n = BigNumParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!n) return Fail(n.error());
    w.Key("e");
    w.String(Base64URL(*e));
    w.Key("kty");
    w.String("RSA");
    w.Key("n");
    w.String(Base64URL(*n));
    alg = SigningAlgorithm::kRS256;
  } else {
    return Fail("unsupported ACME account key");
  }
  w.EndObject();
  return std::pair{alg, w.Take()};
}

// ECDSA signatures come out of OpenSSL as DER; JWS wants the two integers as fixed-size
// big-endian numbers, concatenated (RFC 7518 section 3.4).
Result<std::string> RawECDSASignature(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  ECDSASig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig) return Fail("ECDSA signature could not be read");
  std::string out(2 * kP256CoordinateBytes, '\0');
  auto* raw = reinterpret_cast<uint8_t*>(out.data());
  // DER drops leading zeros and may add a sign byte, so r and s vary in length there. Here r fills
  // bytes 0 to 31 and s bytes 32 to 63, each padded in front. The get0 calls lend pointers that
  // sig still owns.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw, kP256CoordinateBytes) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw + kP256CoordinateBytes, kP256CoordinateBytes) <
          0) {
    return Fail("ECDSA signature could not be encoded");
  }
  return out;
}

std::string Flattened(std::string_view protected_b64, std::string_view payload_b64,
                      std::string_view signature_b64) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("protected");
  w.String(protected_b64);
  w.Key("payload");
  w.String(payload_b64);
  w.Key("signature");
  w.String(signature_b64);
  w.EndObject();
  return w.Take();
}

// Writes the JWK (compact JSON made by PublicJWK) as a member value.
void WriteJWK(base::json::Writer& w, std::string_view jwk) {
  // Going through a parsed value makes the JWK a nested object; writing it with String would give
  // a quoted string instead.
  auto value = base::json::Parse(jwk);
  w.WriteValue(value ? *value : base::json::Value());
}

}  // namespace

std::string_view AlgorithmName(SigningAlgorithm alg) {
  return alg == SigningAlgorithm::kES256 ? "ES256" : "RS256";
}

std::string Base64URL(std::span<const uint8_t> bytes) {
  return base::EncodeBase64(bytes, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
}

std::string Base64URL(std::string_view bytes) { return Base64URL(Bytes(bytes)); }

Result<AccountKey> AccountKey::Adopt(EVP_PKEY* key) {
  // The reference is owned from the first line, so a refused key is released here and callers must
  // not free it themselves. The JWK has to be computed before release() empties the unique_ptr.
  PKey owned(key);
  auto jwk = PublicJWK(owned.get());
  if (!jwk) return Fail(jwk.error());
  return AccountKey(std::shared_ptr<EVP_PKEY>(owned.release(), EVP_PKEY_free), jwk->first,
                    std::move(jwk->second));
}

Result<AccountKey> AccountKey::GenerateP256() {
  EVP_PKEY* key = EVP_EC_gen(SN_X9_62_prime256v1);
  if (key == nullptr) return Fail("ACME account key could not be generated");
  return Adopt(key);
}

Result<AccountKey> AccountKey::FromPKCS8(std::span<const uint8_t> der) {
  const uint8_t* p = der.data();
  PKCS8Info info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past the last byte it read, so p must end at the buffer's end: a valid structure
  // followed by one extra byte is refused.
  if (!info || p != der.data() + der.size()) return Fail("invalid ACME account key");
  EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
  if (key == nullptr) return Fail("invalid ACME account key");
  return Adopt(key);
}

Result<AccountKey> AccountKey::FromEVP(EVP_PKEY* key) {
  // The added reference is the one Adopt consumes, so the caller keeps its own and must release it
  // whether or not this succeeds.
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return Fail("invalid ACME account key");
  return Adopt(key);
}

Result<base::SecretBuffer> AccountKey::PKCS8() const {
  PKCS8Info info(EVP_PKEY2PKCS8(key_.get()));
  if (!info) return Fail("ACME account key could not be encoded");
  int size = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (size <= 0) return Fail("ACME account key could not be encoded");
  base::SecretBuffer out(static_cast<size_t>(size));
  uint8_t* p = out.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != size) {
    return Fail("ACME account key could not be encoded");
  }
  return out;
}

std::string AccountKey::Thumbprint() const { return Base64URL(SHA256Of(jwk_)); }

Result<std::string> AccountKey::Sign(std::string_view signing_input) const {
  MDCtx md(EVP_MD_CTX_new());
  size_t size = 0;
  // Both algorithms hash with SHA-256, and OpenSSL's default RSA padding is the PKCS#1 v1.5 that
  // RS256 needs, so the setup has no branch. The call with a null output yields an upper bound for
  // the signature size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, Bytes(signing_input).data(), signing_input.size()) !=
          1) {
    return Fail("ACME request could not be signed");
  }
  std::vector<uint8_t> sig(size);
  if (EVP_DigestSign(md.get(), sig.data(), &size, Bytes(signing_input).data(),
                     signing_input.size()) != 1) {
    return Fail("ACME request could not be signed");
  }
  // size now holds the bytes really written. A P-256 DER signature can take up to 72 bytes but is
  // often 70 or 71, so the unused tail is cut off.
  sig.resize(size);
  if (alg_ == SigningAlgorithm::kES256) return RawECDSASignature(sig);
  return std::string(sig.begin(), sig.end());
}

Result<std::string> SignJWS(const AccountKey& key, const JWSHeader& header,
                            std::string_view payload) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("alg");
  w.String(AlgorithmName(key.algorithm()));
  if (header.kid.empty()) {
    w.Key("jwk");
    WriteJWK(w, key.jwk());
  } else {
    w.Key("kid");
    w.String(header.kid);
  }
  if (!header.nonce.empty()) {
    w.Key("nonce");
    w.String(header.nonce);
  }
  w.Key("url");
  w.String(header.url);
  w.EndObject();
  // The signature covers the encoded text, not the JSON, so these same strings must go into the
  // result. An empty payload encodes to nothing, and the signed text then ends in the dot.
  std::string protected_b64 = Base64URL(w.text());
  std::string payload_b64 = Base64URL(payload);
  auto sig = key.Sign(protected_b64 + "." + payload_b64);
  if (!sig) return Fail(sig.error());
  return Flattened(protected_b64, payload_b64, Base64URL(*sig));
}

Result<std::string> SignExternalAccountBinding(const AccountKey& key, std::string_view eab_key_id,
                                               const base::SecretBuffer& hmac_key,
                                               std::string_view new_account_url) {
  std::optional<base::SecretBuffer> mac_key = config::DecodeEABHMAC(hmac_key.view());
  if (!mac_key) return Fail("EAB HMAC key is not base64url");
  if (mac_key->empty()) return Fail("EAB HMAC key is empty");
  base::json::Writer w;
  w.BeginObject();
  w.Key("alg");
  w.String("HS256");
  w.Key("kid");
  w.String(eab_key_id);
  w.Key("url");
  w.String(new_account_url);
  w.EndObject();
  std::string protected_b64 = Base64URL(w.text());
  std::string payload_b64 = Base64URL(key.jwk());
  std::string input = protected_b64 + "." + payload_b64;
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(EVP_sha256(), mac_key->data(), static_cast<int>(mac_key->size()), Bytes(input).data(),
           input.size(), mac.data(), &mac_len) == nullptr) {
    return Fail("EAB binding could not be signed");
  }
  // The array has room for the largest digest, but SHA-256 fills 32 bytes, so mac_len bounds what
  // is encoded.
  return Flattened(protected_b64, payload_b64, Base64URL(std::span(mac.data(), mac_len)));
}

std::string KeyAuthorization(std::string_view token, const AccountKey& key) {
  return std::string(token) + "." + key.Thumbprint();
}

// The raw 32-byte digest is encoded, not its hex form: 256 bits at 6 per character give 43
// characters without padding.
std::string DNS01TXTValue(std::string_view token, const AccountKey& key) {
  return Base64URL(SHA256Of(KeyAuthorization(token, key)));
}

}  // namespace corvane::acme
