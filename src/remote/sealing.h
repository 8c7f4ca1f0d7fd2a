// Credential sealing: the agent's X25519 key pair to which the platform seals the appliance
// credentials it delivers, the opening of a sealed credential with HPKE (RFC 9180, base mode)
// under a binding that ties it to one organization, assignment, credential, delivery, key and
// expiry, the expiry rule, and the plaintext document that carries the secret fields.
//
// Nothing here stores or fetches anything: keeping the key and asking the platform belong to the
// service. Secret values go from the opened JSON text straight into wiping buffers (unquote);
// every intermediate buffer is wiped through remote::Wipe, so tests can watch it.
//
// Every error is one of the fixed texts below and never carries key material. Pure functions;
// safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "remote/credential.h"

namespace corvane::remote {

// The one suite, wherever a suite name is stored or compared.
inline constexpr std::string_view kSealingSuite = "hpke-x25519-sha256-chacha20poly1305";

// The longest a delivery may stay valid, counted from the moment it is checked.
inline constexpr base::Duration kMaxDeliveryLifetime{20 * base::kMinute.Nanoseconds()};

struct SealingKey {
  base::SecretBuffer Private;      // raw X25519 private key, 32 bytes
  std::vector<uint8_t> PublicKey;  // raw X25519 public key, 32 bytes
  std::string KeyID;               // SealingKeyID(PublicKey)
};

// A new key pair from the system's random source; "the sealing key could not be generated".
base::Result<SealingKey> GenerateSealingKey();

// The first 8 bytes of SHA-256 of the raw public key, as 16 lower-case hex digits.
std::string SealingKeyID(std::span<const uint8_t> public_key);

// The public key of a stored private key; "the stored sealing key is invalid" unless it is
// exactly 32 bytes of a valid X25519 key.
base::Result<std::vector<uint8_t>> PublicFromPrivate(std::span<const uint8_t> private_key);

// base64url without padding: the form kept in the key record and reported to the platform.
std::string EncodePublicKey(std::span<const uint8_t> public_key);

// The binding (HPKE info): the protocol label and the six values, joined by single NUL bytes.
std::string SealingInfo(std::string_view organization_id, std::string_view assignment_id,
                        std::string_view credential_id, std::string_view delivery_id,
                        std::string_view key_id, std::string_view expires_at);

// Opens `blob` (encapsulated key, then ciphertext with its tag) sealed to `private_key` under
// `info`, with empty associated data. Errors: "the sealing key is invalid", or for any blob that
// does not open (short, wrong key, other binding, altered), kSealedDoesNotOpen. The plaintext is
// the caller's to wipe.
inline constexpr std::string_view kSealedDoesNotOpen =
    "the sealed credential does not open with this agent's key and binding (tampered, expired or "
    "for another delivery)";
base::Result<base::SecretBuffer> Open(std::span<const uint8_t> private_key,
                                      std::string_view info, std::span<const uint8_t> blob);

// An RFC 3339 UTC time ending in "Z" (a fraction allowed, a numeric offset refused), after `now`
// and at most kMaxDeliveryLifetime after it.
base::Status CheckExpiry(std::string_view expires_at, base::Time now);

// The appliance credential of an opened plaintext, after checking every member of the document
// against the request and the delivery. On failure nothing of the credential survives; the raw
// field values are wiped on every path. `plaintext` stays the caller's to wipe.
base::Result<Credential> ParsePlaintext(std::span<const uint8_t> plaintext,
                                        std::string_view credential_id,
                                        std::string_view delivery_id, std::string_view kind,
                                        std::string_view expires_at, base::Time now);

// Decodes one raw JSON string value (quotes included, surrounding white space allowed) into a
// wiping buffer: "not a string", "invalid string" or "invalid escape". Unpaired surrogate escapes
// become U+FFFD; other bytes are copied unchecked. On error the partial output is wiped.
base::Result<base::SecretBuffer> unquote(std::string_view raw);

}  // namespace corvane::remote
