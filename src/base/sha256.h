// SHA-256 digests of byte strings, as raw bytes or lower-case hex. Pure functions; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::base {

std::array<uint8_t, 32> SHA256Digest(std::span<const uint8_t> bytes);
std::array<uint8_t, 32> SHA256Digest(std::string_view bytes);

// The digest as 64 lower-case hex digits.
std::string SHA256Hex(std::span<const uint8_t> bytes);
std::string SHA256Hex(std::string_view bytes);

}  // namespace corvane::base
