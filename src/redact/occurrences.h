// Finding a known secret in a text that may carry it escaped for markup: XML and HTML answers
// (appliance APIs, web pages) write "<", "&", quotes and any other character as character
// references, so a password echoed by such a peer no longer holds its bytes literally. Shared by
// every redaction of known values, so that each recognises the same forms.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::redact {

// The length of the occurrence of `secret` that starts at byte `at` of `text`, if one does. Each
// character of the secret may stand literally or as a character reference: "&lt;", "&gt;",
// "&amp;", "&quot;" or "&apos;" (names in any letter case), or numeric, decimal ("&#60;") or
// hexadecimal ("&#x3c;", "&#X3C;"), leading zeros allowed, always closed by ";". A non-ASCII
// character matches a reference to its code point as a whole.
std::optional<size_t> MatchAt(std::string_view text, size_t at, std::string_view secret);

// Replaces every occurrence of `secret` in `text` (in the forms of MatchAt, leftmost first, none
// overlapping) with `marker`, wiping the replaced text; whether anything was found. An empty
// secret matches nothing.
bool ReplaceOccurrences(std::string& text, std::string_view secret, std::string_view marker);

}  // namespace corvane::redact
