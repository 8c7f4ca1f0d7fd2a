// Password-protected private keys in PEM: one "ENCRYPTED PRIVATE KEY" block (PKCS#8
// EncryptedPrivateKeyInfo with PBES2: PBKDF2-HMAC-SHA-256 and AES-256-CBC) written with exact,
// fixed parameters, and read back only when its parameters lie in the accepted ranges, which are
// checked before any key derivation runs. Used for the key files of file outputs and of legacy
// generation folders.
//
// Pure functions; safe on any thread. Every intermediate buffer that holds key material or a
// derived key is wiped before the call returns.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace corvane::deploy {

// Frees a key (out of line, so this header needs no OpenSSL declarations beyond the types).
struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

// What is written and what is read back.
inline constexpr int kKeyIterations = 210000;
inline constexpr int64_t kMinKeyIterations = 200000;
inline constexpr int64_t kMaxKeyIterations = 1000000;

// The key (RSA, EC or Ed25519) as one "ENCRYPTED PRIVATE KEY" PEM block under `password`, with a
// fresh random salt and IV. Errors: "a private-key encryption password is required", the
// encoder's and the random source's.
base::Result<base::SecretBuffer> encryptPrivateKeyPEM(EVP_PKEY* key,
                                                      std::span<const uint8_t> password);

// The key of the first PEM block of `encoded`, which must be the only content after any leading
// text. Errors: "invalid encrypted private key" (no or wrong block, trailing data, empty
// password, malformed structure, not PBES2, bad IV or ciphertext length), "unsupported encrypted
// private key" (another key derivation or cipher, PBKDF2 parameters outside the accepted range),
// "private key password is incorrect" (bad padding or undecodable plaintext).
base::Result<PrivateKey> decryptPrivateKeyPEM(std::string_view encoded,
                                              std::span<const uint8_t> password);

// True only when both keys give a public key and the two SubjectPublicKeyInfo encodings are
// byte-equal.
bool samePrivateKey(const EVP_PKEY* first, const EVP_PKEY* second);

// The DER SEQUENCE of the already encoded `fields`: a record ready to stand as the parameters of
// an algorithm identifier.
std::vector<uint8_t> asn1Parameters(std::initializer_list<std::span<const uint8_t>> fields);

// The first private key block of unencrypted PEM text (PKCS#1, PKCS#8 or SEC 1), as a TLS server
// reads its key file: "invalid private key" when there is none.
base::Result<PrivateKey> parsePrivateKeyPEM(std::string_view pem);

// The key as PKCS#8 PrivateKeyInfo DER, in wiping memory.
base::Result<base::SecretBuffer> privateKeyInfoDER(EVP_PKEY* key);

// A span of the bytes of `text`, for passwords handed over as text.
inline std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace corvane::deploy
