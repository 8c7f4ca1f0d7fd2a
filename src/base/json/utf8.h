// UTF-8 decoding with the replacement rules every JSON reader and writer of the program shares:
// an invalid or cut sequence, a surrogate or a code point above U+10FFFF decodes as U+FFFD and
// consumes exactly one byte, so decoding resynchronises on the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::base::json::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the sequence at the start of `s` (which must not be empty); `size` receives the bytes
// used (1 for an invalid sequence, which decodes as U+FFFD).
char32_t Decode(std::string_view s, size_t& size);

// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF append U+FFFD.
void Append(std::string& out, char32_t r);

}  // namespace corvane::base::json::utf8
