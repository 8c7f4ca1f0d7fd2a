// The certificate bundles written for file outputs, the machine store and Java keystores:
// PKCS#12 in the modern profile (PBES2 with PBKDF2-HMAC-SHA-256 and AES-256-CBC over key and
// certificates, HMAC-SHA-256 integrity, 2048 iterations, 16-byte salts) and the PKCS#7
// certificates-only bundle. Pure functions; safe on any thread.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "certificates/certificate.h"
#include "deploy/key_pem.h"

namespace corvane::deploy {

inline constexpr int kPKCS12Iterations = 2048;
inline constexpr int kPKCS12SaltBytes = 16;

// `key` with `certs` (leaf first; the leaf is the key's certificate and the rest follow as CA
// certificates), protected by `password`, as DER in wiping memory. A non-empty `friendlyName`
// names the key and the leaf (a Java keystore files the entry under that alias).
base::Result<base::SecretBuffer> packPKCS12(EVP_PKEY* key,
                                            std::span<const certificates::Certificate> certs,
                                            std::span<const uint8_t> password,
                                            std::string_view friendlyName = {});

// A ContentInfo of signedData holding `certs` in the given order, with no signers and no CRLs.
std::vector<uint8_t> packPKCS7(std::span<const certificates::Certificate> certs);

}  // namespace corvane::deploy
