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

// What Visible does with the characters that arrange a text rather than spell it.
struct VisibleOptions {
  // Line feed and tab kept as they are: for a text whose lines and columns are the writer's own.
  // Otherwise they are escaped like the other controls, so a value cannot begin a line of its own.
  bool line_breaks = false;
  // The bidirectional embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069) escaped
  // too: for the texts a trust decision is read from, where reordered characters could make one
  // name read as another.
  bool direction = false;
};

// `s` as it may be shown to a person: each character a terminal would obey, or the system journal
// would take for binary data, written as Quote's escape (the C0 controls, DEL, the C1 controls and
// the noncharacters U+FDD0..U+FDEF, U+xFFFE and U+xFFFF), and each byte that is no part of valid
// UTF-8 as \xNN. Everything readable (accents, other scripts, emoji, backslashes) is kept as it
// is, so ordinary text comes back unchanged and odd text still shows that something is there.
std::string Visible(std::string_view s, VisibleOptions options = {});
void AppendVisible(std::string& out, std::string_view s, VisibleOptions options = {});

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
