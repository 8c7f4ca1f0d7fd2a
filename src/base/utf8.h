// UTF-8 decoding with one replacement rule for the whole program: an invalid or cut sequence, a
// surrogate or a code point above U+10FFFF decodes as U+FFFD and consumes exactly one byte, so
// decoding resynchronises on the next byte.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvane::base {

inline constexpr char32_t kReplacementRune = 0xFFFD;

// Decodes the sequence at the start of `s`; `size` receives the bytes used (1 for an invalid
// sequence, which decodes as U+FFFD; 0 for an empty input).
char32_t DecodeRune(std::string_view s, size_t& size);

// Appends the UTF-8 form of `r`; surrogates and values above U+10FFFF append U+FFFD.
void AppendRune(std::string& out, char32_t r);

// Writes the UTF-8 form of `r` as AppendRune does to the front of `out`; the bytes written (1 to
// 4).
size_t EncodeRune(char32_t r, std::span<char, 4> out);

// The number of characters (code points) in `s`, each byte of an invalid sequence counting as
// one, for limits stated in characters.
size_t RuneCount(std::string_view s);

// The first `n` characters of `s`; each byte of an invalid sequence counts as one character.
std::string FirstCharacters(std::string_view s, size_t n);

// True for the control characters U+0000 to U+001F and U+007F to U+009F, which texts shown to
// people or kept in records refuse.
bool ControlRune(char32_t r);

// True for the 66 noncharacters: U+FDD0 to U+FDEF and the last two code points of every plane
// (U+FFFE, U+FFFF, U+1FFFE, ...). The system journal keeps a line holding one as binary data.
bool Noncharacter(char32_t r);

// True when the bytes are well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// `s` as valid UTF-8 (every byte of an invalid sequence dropped, not replaced) cut to at most
// `limit` bytes without splitting a character: the bound of every outside text the program keeps.
std::string BoundedUTF8(std::string_view s, size_t limit);
// `s` with each run of bytes that are not valid UTF-8 replaced by one U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace corvane::base
