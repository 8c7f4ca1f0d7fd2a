// Request signing for ACME: account keys, their JSON Web Key form and thumbprint (RFC 7517,
// RFC 7638), flattened JWS objects (RFC 7515, RFC 8555 section 6.2), External Account Binding
// (RFC 8555 section 7.3.4) and the DNS-01 key authorization (RFC 8555 section 8.4).
//
// Thread safety: an AccountKey is immutable once made and may sign from any thread. The free
// functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_buffer.h"

// OpenSSL's key type, declared here so that this header need not include OpenSSL.
struct evp_pkey_st;

namespace corvane::acme {

// The signature algorithm of an account key: ES256 for ECDSA P-256, RS256 for RSA of at least
// 2048 bits. Other keys are refused when the key is made.
enum class SigningAlgorithm { kES256, kRS256 };

// "ES256" or "RS256".
std::string_view AlgorithmName(SigningAlgorithm alg);

class AccountKey {
 public:
  // A new ECDSA P-256 key from the system's random source.
  static base::Result<AccountKey> GenerateP256();
  // A key from its unencrypted PKCS#8 DER encoding. Fails with "unsupported ACME account key"
  // for a key that is neither P-256 nor RSA of 2048 bits or more, and "invalid ACME account key"
  // when the bytes are not a PKCS#8 private key.
  static base::Result<AccountKey> FromPKCS8(std::span<const uint8_t> der);
  // A key that the caller already holds; the key is shared (its reference count is raised), not
  // copied. Same refusals as FromPKCS8.
  static base::Result<AccountKey> FromEVP(evp_pkey_st* key);

  // The unencrypted PKCS#8 DER encoding, for storing the key.
  base::Result<base::SecretBuffer> PKCS8() const;

  SigningAlgorithm algorithm() const { return alg_; }
  // The public key as a JWK with exactly the required members in lexicographic order and no
  // white space: {"crv":"P-256","kty":"EC","x":...,"y":...} or {"e":...,"kty":"RSA","n":...}.
  // This is the RFC 7638 thumbprint input and the form sent in a "jwk" header.
  const std::string& jwk() const { return jwk_; }
  // The RFC 7638 thumbprint: unpadded base64url of the SHA-256 of jwk().
  std::string Thumbprint() const;

  // The JWS signature over `signing_input` in the algorithm's JWS form (raw r||s for ECDSA).
  base::Result<std::string> Sign(std::string_view signing_input) const;

  evp_pkey_st* get() const { return key_.get(); }

 private:
  // Takes ownership of one reference to `key`.
  static base::Result<AccountKey> Adopt(evp_pkey_st* key);
  AccountKey(std::shared_ptr<evp_pkey_st> key, SigningAlgorithm alg, std::string jwk)
      : key_(std::move(key)), alg_(alg), jwk_(std::move(jwk)) {}
  std::shared_ptr<evp_pkey_st> key_;
  SigningAlgorithm alg_;
  std::string jwk_;
};

// The protected header of a request: exactly one of `kid` (a registered account's URL) and the
// key's own JWK (newAccount, revocation by certificate key) is sent.
struct JWSHeader {
  std::string nonce{};
  std::string url{};
  std::string kid{};  // empty: the key's JWK is sent instead
};

// A flattened JWS JSON object {"protected":...,"payload":...,"signature":...} signed with `key`.
// An empty `payload` is sent as the empty string (POST-as-GET).
base::Result<std::string> SignJWS(const AccountKey& key, const JWSHeader& header,
                                  std::string_view payload);

// The externalAccountBinding member of a newAccount request: a flattened JWS over the account
// key's JWK, protected {"alg":"HS256","kid":eab_key_id,"url":new_account_url}, MAC'd with the
// bytes of `hmac_key`, which is base64url text with or without padding. Fails with "EAB HMAC key
// is not base64url" or "EAB HMAC key is empty"; the key bytes are wiped before return.
base::Result<std::string> SignExternalAccountBinding(const AccountKey& key,
                                                     std::string_view eab_key_id,
                                                     const base::SecretBuffer& hmac_key,
                                                     std::string_view new_account_url);

// The key authorization of a challenge token: token + "." + thumbprint.
std::string KeyAuthorization(std::string_view token, const AccountKey& key);
// The TXT record value of a DNS-01 challenge: unpadded base64url of the SHA-256 of the key
// authorization.
std::string DNS01TXTValue(std::string_view token, const AccountKey& key);

// Unpadded base64url, the encoding of every binary value in ACME messages.
std::string Base64URL(std::span<const uint8_t> bytes);
std::string Base64URL(std::string_view bytes);

}  // namespace corvane::acme
