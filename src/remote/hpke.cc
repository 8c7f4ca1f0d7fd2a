/*
 * Derives AEAD keys from an X25519 exchange through a chain of labelled HKDF calls, and seals or
 * opens data with them. The output of X25519 goes into SharedSecret together with the encapsulated
 * and recipient keys, that result into BaseKeySchedule, and the key and nonce from there into
 * AEADSeal or AEADOpen. No state is kept between calls and the nonce is used as given, so the
 * caller must not seal two messages with the same key and nonce. OpenSSL objects sit in owning
 * pointers, which free them on early returns too.
 */
#include "remote/hpke.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "base/openssl.h"

namespace corvane::remote::hpke {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, base::OpenSSLDeleter<EVP_PKEY_free>>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, base::OpenSSLDeleter<EVP_PKEY_CTX_free>>;
using KDF = std::unique_ptr<EVP_KDF, base::OpenSSLDeleter<EVP_KDF_free>>;
using KDFCtx = std::unique_ptr<EVP_KDF_CTX, base::OpenSSLDeleter<EVP_KDF_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, base::OpenSSLDeleter<EVP_CIPHER_CTX_free>>;

// The size of a SHA-256 output, and so of an extracted key, the shared secret and the exporter
// secret.
constexpr size_t kHashBytes = 32;

// "KEM" || I2OSP(0x0020, 2), and "HPKE" || KEM || KDF (0x0001) || AEAD (0x0003).
constexpr std::array<uint8_t, 5> kKEMSuite = {'K', 'E', 'M', 0x00, 0x20};
// The KEM steps and the key schedule use different suite bytes, which keeps their derivations
// apart even if a label were the same.
constexpr std::array<uint8_t, 10> kHPKESuite = {'H', 'P', 'K', 'E', 0x00,
                                                0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";

void Append(base::SecretBuffer& out, std::span<const uint8_t> bytes) { out.Append(bytes); }

// HKDF-SHA256 in one of its two halves, through OpenSSL's KDF.
base::Result<base::SecretBuffer> HKDF(int mode, std::span<const uint8_t> key,
                                      std::span<const uint8_t> salt_or_info, size_t length) {
  // `mode` selects the half: extract reads the third argument as the salt, expand reads it as the
  // info.
  KDF kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return base::Fail("HKDF is unavailable");
  KDFCtx ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return base::Fail("HKDF is unavailable");
  // OpenSSL's constructor takes a non-const char pointer, hence the local array. The length 0
  // passed with it below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // Five slots are just enough: digest, mode, key, salt or info, and the end marker. Another
  // parameter needs a larger array.
  std::array<OSSL_PARAM, 5> params{};
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The parameters hold pointers and not copies, so `mode`, `digest` and the caller's spans must
  // stay alive until the derive call.
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(key.data()), key.size());
  // An empty salt is HKDF's default (a block of zeros), so it is left out rather than passed
  // as an empty parameter.
  if (!salt_or_info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY ? OSSL_KDF_PARAM_SALT : OSSL_KDF_PARAM_INFO,
        const_cast<uint8_t*>(salt_or_info.data()), salt_or_info.size());
  }
  params[n] = OSSL_PARAM_construct_end();
  base::SecretBuffer out(length);
  // Extract yields exactly one hash, so OpenSSL accepts no other length than 32 in that mode;
  // expand takes the length asked for.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    return base::Fail("HKDF failed");
  }
  return out;
}

// LabeledExtract(salt, label, ikm) under `suite`.
base::Result<base::SecretBuffer> LabeledExtract(std::span<const uint8_t> suite,
                                                std::span<const uint8_t> salt,
                                                std::string_view label,
                                                std::span<const uint8_t> ikm) {
  // The label and suite go in front of the key material, while the salt is passed on bare. For
  // "eae_prk" with a 32-byte exchange output the input is 7 + 5 + 7 + 32 = 51 bytes.
  base::SecretBuffer labeled;
  labeled.Reserve(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  labeled.Append(kVersionLabel);
  Append(labeled, suite);
  labeled.Append(label);
  Append(labeled, ikm);
  return HKDF(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, labeled.span(), salt, kHashBytes);
}

// LabeledExpand(prk, label, info, length) under `suite`.
base::Result<base::SecretBuffer> LabeledExpand(std::span<const uint8_t> suite,
                                               std::span<const uint8_t> prk,
                                               std::string_view label,
                                               std::span<const uint8_t> info, size_t length) {
  base::SecretBuffer labeled;
  labeled.Reserve(2 + kVersionLabel.size() + suite.size() + label.size() + info.size());
  // The output length as two big-endian bytes, so 32 becomes 00 20 and 12 becomes 00 0c. Being
  // part of the info, it makes outputs of different lengths unrelated instead of one being a
  // prefix of the other.
  const std::array<uint8_t, 2> size = {static_cast<uint8_t>(length >> 8),
                                       static_cast<uint8_t>(length & 0xff)};
  Append(labeled, size);
  labeled.Append(kVersionLabel);
  Append(labeled, suite);
  labeled.Append(label);
  Append(labeled, info);
  return HKDF(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, labeled.span(), length);
}

// The length is the real test here: X25519 takes any 32 bytes as a private key and adjusts the
// fixed bits when it computes.
base::Result<PKey> PrivateKey(std::span<const uint8_t> private_key) {
  if (private_key.size() != kKeyBytes) return base::Fail("not an X25519 private key");
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  if (!key) return base::Fail("not an X25519 private key");
  return key;
}

// One AEAD pass; `open` decides the direction.
base::Result<base::SecretBuffer> AEAD(bool open, std::span<const uint8_t> key,
                                      std::span<const uint8_t> nonce,
                                      std::span<const uint8_t> aad,
                                      std::span<const uint8_t> input) {
  // The OpenSSL call below gets bare pointers without lengths, so a short key or nonce would be
  // read past its end.
  if (key.size() != kAEADKeyBytes || nonce.size() != kNonceBytes) {
    return base::Fail("the AEAD key or nonce has the wrong size");
  }
  // Exactly 16 bytes is allowed: a tag alone, which opens to an empty plaintext.
  if (open && input.size() < kTagBytes) return base::Fail("the ciphertext is too short");
  // The length without the tag: opening 48 bytes gives a body of 32, and sealing 32 bytes gives
  // 48.
  const size_t body = open ? input.size() - kTagBytes : input.size();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(),
                        open ? 0 : 1) != 1) {
    return base::Fail("ChaCha20-Poly1305 is unavailable");
  }
  int len = 0;
  // A null output pointer marks the bytes as associated data. They have to go in before the body.
  if (!aad.empty() &&
      EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return base::Fail("the AEAD failed");
  }
  base::SecretBuffer out(open ? body : body + kTagBytes);
  if (body > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(),
                                   static_cast<int>(body)) != 1) {
    return base::Fail("the AEAD failed");
  }
  if (open) {
    // The expected tag must be set before the final call, which does the comparison. It is copied
    // because the control call takes a non-const pointer.
    std::array<uint8_t, kTagBytes> tag{};
    std::copy(input.end() - kTagBytes, input.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag.data()) != 1) {
      return base::Fail("the AEAD failed");
    }
  }
  int final_len = 0;
  // When opening, this is where the tag is checked. Until it succeeds the decrypted bytes in `out`
  // are unauthenticated, and on failure they are dropped here and never returned.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + body, &final_len) != 1) {
    return base::Fail("the ciphertext does not authenticate");
  }
  // The tag exists only after the final call. It fills the 16 bytes reserved behind the body.
  if (!open && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes,
                                   out.data() + body) != 1) {
    return base::Fail("the AEAD failed");
  }
  return out;
}

}  // namespace

base::Result<std::vector<uint8_t>> X25519Public(std::span<const uint8_t> private_key) {
  base::Result<PKey> key = PrivateKey(private_key);
  if (!key) return base::Fail(key.error());
  std::vector<uint8_t> out(kKeyBytes);
  // Goes in as the room available and comes back as the bytes written, so it is checked again
  // after the call.
  size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), out.data(), &size) != 1 || size != kKeyBytes) {
    return base::Fail("not an X25519 private key");
  }
  return out;
}

base::Result<base::SecretBuffer> X25519(std::span<const uint8_t> private_key,
                                        std::span<const uint8_t> peer_public) {
  base::Result<PKey> key = PrivateKey(private_key);
  if (!key) return base::Fail(key.error());
  // Checked apart from the private key, so that the error tells which of the two was malformed.
  if (peer_public.size() != kKeyBytes) return base::Fail("not an X25519 public key");
  PKey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                        peer_public.size()));
  if (!peer) return base::Fail("not an X25519 public key");
  PKeyCtx ctx(EVP_PKEY_CTX_new(key->get(), nullptr));
  size_t size = kKeyBytes;
  base::SecretBuffer out(kKeyBytes);
  // OpenSSL refuses an all-zero result (a low-order peer key), as RFC 9180 requires.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &size) != 1 || size != kKeyBytes) {
    return base::Fail("the X25519 exchange failed");
  }
  return out;
}

base::Result<base::SecretBuffer> SharedSecret(std::span<const uint8_t> dh,
                                              std::span<const uint8_t> enc,
                                              std::span<const uint8_t> recipient_public) {
  base::Result<base::SecretBuffer> prk = LabeledExtract(kKEMSuite, {}, "eae_prk", dh);
  if (!prk) return prk;
  // The encapsulated key comes first, then the recipient's public key, 64 bytes for two keys of
  // 32. Sealer and opener must use the same order or they derive different secrets.
  std::vector<uint8_t> kem_context(enc.begin(), enc.end());
  kem_context.insert(kem_context.end(), recipient_public.begin(), recipient_public.end());
  return LabeledExpand(kKEMSuite, prk->span(), "shared_secret", kem_context, kHashBytes);
}

base::Result<KeySchedule> BaseKeySchedule(std::span<const uint8_t> shared_secret,
                                          std::span<const uint8_t> info) {
  // Base mode has no pre-shared key, but the hash of its empty identifier is still part of the
  // context and cannot be left out.
  base::Result<base::SecretBuffer> psk_id_hash = LabeledExtract(kHPKESuite, {}, "psk_id_hash", {});
  base::Result<base::SecretBuffer> info_hash = LabeledExtract(kHPKESuite, {}, "info_hash", info);
  if (!psk_id_hash || !info_hash) return base::Fail("HKDF failed");
  KeySchedule out;
  // The context is the mode byte and the two hashes, 1 + 32 + 32 = 65 bytes. Since `info` enters
  // it through its hash, both sides must supply the same `info`.
  out.context.push_back(0x00);  // mode_base
  out.context.insert(out.context.end(), psk_id_hash->span().begin(), psk_id_hash->span().end());
  out.context.insert(out.context.end(), info_hash->span().begin(), info_hash->span().end());
  // The shared secret is the salt here, not the key material. That place belongs to the pre-shared
  // key, which is empty in base mode.
  base::Result<base::SecretBuffer> secret =
      LabeledExtract(kHPKESuite, shared_secret, "secret", {});
  if (!secret) return base::Fail(secret.error());
  // All three outputs come from the same secret and context; the label, and the length where it
  // differs, set them apart.
  base::Result<base::SecretBuffer> key =
      LabeledExpand(kHPKESuite, secret->span(), "key", out.context, kAEADKeyBytes);
  base::Result<base::SecretBuffer> nonce =
      LabeledExpand(kHPKESuite, secret->span(), "base_nonce", out.context, kNonceBytes);
  base::Result<base::SecretBuffer> exporter =
      LabeledExpand(kHPKESuite, secret->span(), "exp", out.context, kHashBytes);
  if (!key || !nonce || !exporter) return base::Fail("HKDF failed");
  out.key = std::move(*key);
  out.base_nonce = std::move(*nonce);
  out.exporter_secret = std::move(*exporter);
  // Moved last, once the three expansions that read it through a span are done.
  out.secret = std::move(*secret);
  return out;
}

base::Result<base::SecretBuffer> AEADOpen(std::span<const uint8_t> key,
                                          std::span<const uint8_t> nonce,
                                          std::span<const uint8_t> aad,
                                          std::span<const uint8_t> ciphertext) {
  return AEAD(true, key, nonce, aad, ciphertext);
}

base::Result<std::vector<uint8_t>> AEADSeal(std::span<const uint8_t> key,
                                            std::span<const uint8_t> nonce,
                                            std::span<const uint8_t> aad,
                                            std::span<const uint8_t> plaintext) {
  base::Result<base::SecretBuffer> sealed = AEAD(false, key, nonce, aad, plaintext);
  if (!sealed) return base::Fail(sealed.error());
  // Ciphertext and tag are not secret, so they are copied from the wiping buffer into an ordinary
  // vector.
  return std::vector<uint8_t>(sealed->span().begin(), sealed->span().end());
}

}  // namespace corvane::remote::hpke
