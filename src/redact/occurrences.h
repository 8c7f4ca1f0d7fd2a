// Finding a known secret in a text that may carry it escaped: a program or a peer that prints a
// secret inside JSON, a URL, XML or HTML no longer shows its bytes literally. Shared by every
// redaction of known values, so that each recognises the same forms.
//
// Each character of the secret may stand in the text literally or escaped, and the escapings may
// mix within one occurrence (a JSON string inside an HTML page):
// - JSON: \" \\ \/ \b \f \n \r \t, and \uXXXX in either letter case, a character beyond the
//   Basic Multilingual Plane as its pair of surrogates;
// - percent-encoding: "%" and two hexadecimal digits in either case for each byte, "+" for a
//   space;
// - XML and HTML character references: the names of HTML 4 ("&lt;", "&eacute;", "&euro;") and
//   "&apos;", the five names of XML in any letter case; numeric, decimal ("&#60;") or hexadecimal
//   ("&#x3c;", "&#X3C;") with up to 8 digits, leading zeros allowed; always closed by ";".
// A reference stands for a whole character, so a non-ASCII character matches the reference to its
// code point. Encodings of the whole value (base64, hex) are forms of their own (values.h).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::redact {

// The length of the occurrence of `secret` that starts at byte `at` of `text`, if one does.
std::optional<size_t> MatchAt(std::string_view text, size_t at, std::string_view secret);

// Replaces every occurrence of `secret` in `text` (leftmost first, none overlapping) with
// `marker`, wiping the replaced text; whether anything was found. An empty secret matches nothing.
bool ReplaceOccurrences(std::string& text, std::string_view secret, std::string_view marker);

// The most bytes an occurrence of `secret` can take in a text: every character in its longest
// escaped spelling.
size_t LongestOccurrence(std::string_view secret);

}  // namespace corvane::redact
