// Base64 in the standard and URL-safe alphabets, padded or not (RFC 4648 sections 4 and 5).
// Decoding accepts what common decoders accept: carriage returns and line feeds anywhere are
// skipped, and unused low bits of the last character need not be zero. Decoded bytes come back
// in a SecretBuffer since the texts decoded here are often keys.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/secret_buffer.h"

namespace corvane::base {

enum class Base64Alphabet { kStandard, kURL };  // "+/" or "-_"
enum class Base64Padding { kPadded, kUnpadded };

// The bytes written in `text`, or nothing when `text` is not valid in exactly this alphabet and
// padding (a padded decoder needs complete groups of four; an unpadded one refuses "=").
std::optional<SecretBuffer> DecodeBase64(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding);

std::string EncodeBase64(std::span<const uint8_t> bytes, Base64Alphabet alphabet,
                         Base64Padding padding);
// The same, for secret bytes: the text is written straight into a wiping buffer.
SecretBuffer EncodeBase64Secret(std::span<const uint8_t> bytes, Base64Alphabet alphabet,
                                Base64Padding padding);

}  // namespace corvane::base
