// The key and the certificate signing request the agent generates for a private CA certificate.
//
// Pure functions; GenerateKey and CSR draw on the system's secure random source. Any thread may
// call them; a PrivateKey may be read from several threads at once.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "config/ip_literal.h"

namespace corvane::privateca {

// A private key usable for signing. Copies share the key; it is freed with the last copy.
class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes ownership of `key`.
  explicit PrivateKey(EVP_PKEY* key);

  // Borrowed; null for an empty PrivateKey.
  EVP_PKEY* get() const { return key_.get(); }
  explicit operator bool() const { return key_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// A new key of a configured key type: "ec256" (ECDSA P-256), "ec384" (ECDSA P-384), "rsa2048",
// "rsa3072", "rsa4096". Errors: "unsupported key type", or the key generator's own failure.
base::Result<PrivateKey> GenerateKey(std::string_view keyType);

// The key as one unencrypted PKCS #8 PEM block "PRIVATE KEY"; the intermediate DER is wiped. The
// PEM bytes belong to the caller.
base::Result<base::SecretBuffer> EncodeKey(const PrivateKey& key);

// The key of the first PEM block of `pem`, whatever its label, whose content is exactly one
// unencrypted PKCS #8 structure; text around the block is ignored. The decoded bytes are held
// only in memory that is wiped when freed. Error: "invalid private key".
base::Result<PrivateKey> DecodeKey(std::string_view pem);

// Whether the public half of `key` is of `keyType`: an ECDSA key on the named curve for "ec256" and
// "ec384", an RSA key whose modulus has exactly the named bit length for "rsa<bits>". False for
// every other kind of key, an unknown key type and a null key.
bool KeyMatches(const EVP_PKEY* key, std::string_view keyType);

// A PKCS #10 request in DER: subject common name by RequestCommonName (empty subject when none),
// alternative names `dns` then `ips` in order, signed with `key` (ECDSA with SHA-256 on P-256 or
// SHA-384 on P-384, RSA PKCS #1 v1.5 with SHA-256). Error: "certificate request could not be
// created".
base::Result<std::vector<uint8_t>> CSR(const PrivateKey& key, const std::vector<std::string>& dns,
                                       std::span<const config::IPAddress> ips, bool omitCommonName);

// The request as one PEM block "CERTIFICATE REQUEST".
std::string CSRPEM(std::span<const uint8_t> der);

// The issuance request's alternative names: `dns` in order, then each address in canonical text.
std::vector<std::string> SANs(std::span<const std::string> dns,
                              std::span<const config::IPAddress> ips);

}  // namespace corvane::privateca
