/*
 * Turns the HMAC key a user pastes for an ACME account into one stored spelling, reads that
 * spelling back into bytes, and derives the name under which the secret is kept. The name comes
 * from the account's identity and not from the key, so replacing the key leaves the name as it
 * was.
 */
#include "config/eab.h"

#include <openssl/sha.h>

#include "base/base64.h"
#include "base/format.h"
#include "base/json/writer.h"
#include "base/strings.h"
#include "config/acme_directory.h"
#include "config/config.h"
#include "config/identifiers.h"

namespace corvane::config {

base::SecretBuffer NormalizeEABHMAC(std::string_view value) {
  const std::string_view key = base::TrimSpace(value);
  // Base64url is tried first because a text such as "Zm8=" reads in both alphabets. Trying the
  // standard one first would rewrite it as "Zm8" instead of keeping it.
  if (base::DecodeBase64(key, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded) ||
      base::DecodeBase64(key, base::Base64Alphabet::kURL, base::Base64Padding::kPadded)) {
    return base::SecretBuffer(key);
  }
  for (base::Base64Padding padding :
       {base::Base64Padding::kPadded, base::Base64Padding::kUnpadded}) {
    if (auto bytes = base::DecodeBase64(key, base::Base64Alphabet::kStandard, padding)) {
      // `bytes` wipes itself when it goes out of scope.
      return base::EncodeBase64Secret(bytes->span(), base::Base64Alphabet::kURL,
                                      base::Base64Padding::kUnpadded);
    }
  }
  return base::SecretBuffer(key);
}

// Standard base64 is not accepted here, so "+/8" gives nothing until NormalizeEABHMAC has made it
// "-_8".
std::optional<base::SecretBuffer> DecodeEABHMAC(std::string_view key) {
  if (auto bytes =
          base::DecodeBase64(key, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded)) {
    return bytes;
  }
  return base::DecodeBase64(key, base::Base64Alphabet::kURL, base::Base64Padding::kPadded);
}

base::Result<std::string> EABSecretRef(const Account& account) {
  if (!ValidID(account.id) || account.eab_key_id.empty()) {
    return base::Fail(std::string(kEABIdentityRequired));
  }
  auto directory = normalizedACMEDirectory(account.directory);
  if (!directory) return base::Fail(directory.error());

  // The reference names a stored secret: this encoding must never change, or keys saved by
  // earlier versions are no longer found. Tests pin its digests.
  std::string identity = "[";
  // Quoting keeps the three parts apart, so characters moved from one id to the next give a
  // different text.
  base::json::AppendQuoted(identity, *directory);
  identity += ',';
  base::json::AppendQuoted(identity, account.id);
  identity += ',';
  base::json::AppendQuoted(identity, account.eab_key_id);
  identity += ']';

  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(identity.data()), identity.size(), digest);
  return "eab:v2:" + base::Hex(std::span<const uint8_t>(digest));
}

}  // namespace corvane::config
