// Text helpers that reproduce the agent's message verbs: %q quoting, %x hex, sizes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::base {

// The string in double quotes with Go-style escapes (the "%q" verb): \a \b \f \n \r \t \v \\ \",
// other control bytes and invalid UTF-8 as \xNN, non-printable characters as \uNNNN or
// \UNNNNNNNN; printable characters, non-ASCII included, are kept.
std::string Quote(std::string_view s);

// Lower-case hexadecimal of the bytes (the "%x" verb), and its upper-case form.
std::string Hex(std::span<const uint8_t> bytes);
std::string Hex(std::string_view bytes);
std::string HexUpper(std::span<const uint8_t> bytes);

// True when the bytes are well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and sets `size` to the
// bytes used; an invalid or cut sequence gives U+FFFD with size 1 (size 0 for an empty input).
char32_t DecodeRune(std::string_view s, size_t& size);

// Appends the UTF-8 encoding of a code point.
void AppendRune(std::string& out, char32_t rune);

}  // namespace corvane::base
