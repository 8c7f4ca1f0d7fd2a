// The building blocks of HPKE (RFC 9180) for the one suite the agent uses: DHKEM(X25519,
// HKDF-SHA256), HKDF-SHA256 and ChaCha20-Poly1305, in base mode. OpenSSL 3.0 has no HPKE API, so
// the scheme is composed here from its X25519, HKDF and AEAD primitives. The opening of sealed
// credentials (sealing.h) is built on it, and so is the sealing side that tests use.
//
// Every intermediate secret (Diffie-Hellman output, shared secret, key schedule) lives in a
// wiping buffer owned by the caller. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"

namespace corvane::remote::hpke {

inline constexpr size_t kKeyBytes = 32;    // X25519 keys and the encapsulated key
inline constexpr size_t kAEADKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

// The context of one base-mode setup.
struct KeySchedule {
  base::SecretBuffer key;              // 32 bytes
  base::SecretBuffer base_nonce;       // 12 bytes
  base::SecretBuffer exporter_secret;  // 32 bytes
  std::vector<uint8_t> context;        // key_schedule_context, for checks against vectors
  base::SecretBuffer secret;           // the schedule's secret, for checks against vectors
};

// The raw X25519 public key of a raw 32-byte private key.
base::Result<std::vector<uint8_t>> X25519Public(std::span<const uint8_t> private_key);

// X25519(private, peer public): the Diffie-Hellman output. Fails for malformed keys and for a
// peer key that gives the all-zero output.
base::Result<base::SecretBuffer> X25519(std::span<const uint8_t> private_key,
                                        std::span<const uint8_t> peer_public);

// ExtractAndExpand of DHKEM(X25519, HKDF-SHA256): the KEM shared secret of a Diffie-Hellman
// output, the encapsulated key and the recipient's public key.
base::Result<base::SecretBuffer> SharedSecret(std::span<const uint8_t> dh,
                                              std::span<const uint8_t> enc,
                                              std::span<const uint8_t> recipient_public);

// KeySchedule in base mode (no pre-shared key) for `info`.
base::Result<KeySchedule> BaseKeySchedule(std::span<const uint8_t> shared_secret,
                                          std::span<const uint8_t> info);

// ChaCha20-Poly1305 with a 12-byte nonce; the ciphertext carries its 16-byte tag at the end.
// Open fails, without saying why, when the tag does not verify.
base::Result<base::SecretBuffer> AEADOpen(std::span<const uint8_t> key,
                                          std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> aad,
                                          std::span<const uint8_t> ciphertext);
base::Result<std::vector<uint8_t>> AEADSeal(std::span<const uint8_t> key,
                                            std::span<const uint8_t> nonce,
                                            std::span<const uint8_t> aad,
                                            std::span<const uint8_t> plaintext);

// The bytes of a text, for the spans above.
inline std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace corvane::remote::hpke
