/*
 * Computes SHA-256 with OpenSSL's one-shot function; the text overloads and the hex forms all end
 * in the byte-span overload, so there is one place that hashes.
 */
#include "base/sha256.h"

#include <openssl/sha.h>

#include "base/format.h"

namespace corvane::base {

std::array<uint8_t, 32> SHA256Digest(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  ::SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

std::array<uint8_t, 32> SHA256Digest(std::string_view bytes) {
  // Views the characters as bytes without copying them; embedded zero bytes are hashed too, since
  // the length is explicit.
  return SHA256Digest(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string SHA256Hex(std::span<const uint8_t> bytes) { return Hex(SHA256Digest(bytes)); }

std::string SHA256Hex(std::string_view bytes) { return Hex(SHA256Digest(bytes)); }

}  // namespace corvane::base
