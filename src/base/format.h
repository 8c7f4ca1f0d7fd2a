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

// Quote's escapes, for texts that escape only some characters: AppendEscape appends the escape of
// the character `r` (\a \b \f \n \r \t \v, \xNN for the other ASCII control characters, \uNNNN
// or \UNNNNNNNN above them), AppendByteEscape the \xNN of a byte that is no part of valid UTF-8.
void AppendEscape(std::string& out, char32_t r);
void AppendByteEscape(std::string& out, unsigned char b);

// Lower-case hexadecimal of the bytes (the "%x" verb), and its upper-case form.
std::string Hex(std::span<const uint8_t> bytes);
std::string Hex(std::string_view bytes);
std::string HexUpper(std::span<const uint8_t> bytes);

}  // namespace corvane::base
