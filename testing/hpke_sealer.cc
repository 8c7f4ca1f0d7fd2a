/*
 * Performs the sender's half of HPKE base mode for one message. An ephemeral X25519 key and the
 * recipient's public key give the shared secret, from which the key schedule derives the AEAD key
 * and nonce; the result is the encapsulated key followed directly by the ciphertext.
 */
#include "testing/hpke_sealer.h"

#include <openssl/rand.h>

#include "base/secret_buffer.h"
#include "remote/hpke.h"

namespace corvane::testing {

namespace hpke = remote::hpke;

base::Result<std::vector<uint8_t>> HpkeSeal(std::span<const uint8_t> recipient_public,
                                            std::string_view info, std::string_view plaintext,
                                            std::span<const uint8_t> aad,
                                            std::span<const uint8_t> ephemeral_private) {
  // A key given by the caller makes the output repeatable; an empty one is replaced by random
  // bytes.
  base::SecretBuffer ephemeral(ephemeral_private);
  if (ephemeral.empty()) {
    ephemeral = base::SecretBuffer(hpke::kKeyBytes);
    if (RAND_bytes(ephemeral.data(), static_cast<int>(ephemeral.size())) != 1) {
      return base::Fail("no random bytes");
    }
  }
  // Encap: the ephemeral public key is the encapsulated key.
  base::Result<std::vector<uint8_t>> enc = hpke::X25519Public(ephemeral.span());
  if (!enc) return base::Fail(enc.error());
  base::Result<base::SecretBuffer> dh = hpke::X25519(ephemeral.span(), recipient_public);
  if (!dh) return base::Fail(dh.error());
  base::Result<base::SecretBuffer> shared = hpke::SharedSecret(dh->span(), *enc, recipient_public);
  if (!shared) return base::Fail(shared.error());
  base::Result<hpke::KeySchedule> schedule =
      hpke::BaseKeySchedule(shared->span(), hpke::Bytes(info));
  if (!schedule) return base::Fail(schedule.error());
  // The base nonce is used unchanged, which is the nonce of the first message (sequence number 0).
  base::Result<std::vector<uint8_t>> ciphertext = hpke::AEADSeal(
      schedule->key.span(), schedule->base_nonce.span(), aad, hpke::Bytes(plaintext));
  if (!ciphertext) return base::Fail(ciphertext.error());
  // `enc` is moved from only here, since the shared secret needed it above.
  std::vector<uint8_t> blob = std::move(*enc);
  blob.insert(blob.end(), ciphertext->begin(), ciphertext->end());
  return blob;
}

}  // namespace corvane::testing
