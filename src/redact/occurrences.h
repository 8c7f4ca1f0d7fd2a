// Finding known secrets in a text that may carry them escaped: a program or a peer that prints a
// secret inside JSON, a URL, XML or HTML no longer shows its bytes literally. Shared by every
// redaction of known values, so that each recognises the same forms.
//
// Each character of a secret may stand in the text literally or escaped, and the escapings may
// mix within one occurrence (a JSON string inside an HTML page):
// - JSON: \" \\ \/ \b \f \n \r \t, and \uXXXX in either letter case, a character beyond the
//   Basic Multilingual Plane as its pair of surrogates;
// - JSON escaped twice, as a JSON text quoted in a JSON string writes it (an error that quotes a
//   request body, a log record holding a JSON line): the escape's backslash written "\\", a
//   quote or slash it holds escaped or not ("\\\"" for a quote, "\\\\" for a backslash,
//   "\\u00e9" for "é");
// - percent-encoding: "%" and two hexadecimal digits in either case for each byte, "+" for a
//   space;
// - XML and HTML character references: the names of HTML 4 ("&lt;", "&eacute;", "&euro;") and
//   "&apos;", the five names of XML in any letter case; numeric, decimal ("&#60;") or hexadecimal
//   ("&#x3c;", "&#X3C;") with up to 8 digits, leading zeros allowed; always closed by ";".
// A reference stands for a whole character, so a non-ASCII character matches the reference to its
// code point. Encodings of the whole value (base64, hex) are forms of their own (values.h).
//
// Every occurrence of every secret is found in the text as it came, overlapping ones included,
// in one pass over the text: each escape is read once, from at most 14 bytes, so a text made of
// "&", "\" or "%" costs what plain text of its length costs. What a pass may do is bounded by the
// text's length: the text's bytes can stand at several places of a secret at once only when they
// repeat a run of the secret itself (a secret of 100 backslashes in a text of backslashes), and
// past 64 such places a byte on average the rest of the text, from the earliest place still open,
// is taken for an occurrence. Redaction then hides more than the secret, never less, and says how
// many bytes it withheld unchecked, so that the caller can tell a reader that text went missing.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::redact {

// Bytes [begin, end) of a text.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct Found {
  // The stretches of the text covered by occurrences, in text order, occurrences that overlap
  // joined into one (occurrences that only touch stay apart).
  std::vector<Span> spans;
  // The bytes the pass's bound on work left unchecked: the text's length minus the earliest start
  // still open when the bound was reached, all of them inside the last span; 0 when the pass read
  // the whole text.
  size_t withheld = 0;
};

// The occurrences of any of `secrets` in `text`. Empty secrets match nothing.
Found Occurrences(std::string_view text, std::span<const std::string_view> secrets);

// What ReplaceOccurrences did.
struct Replaced {
  bool found = false;   // a stretch was replaced
  size_t withheld = 0;  // Found::withheld: bytes replaced without being checked
};

// Replaces each stretch that Occurrences finds with `marker`, wiping the replaced text. Two
// secrets that overlap in the text are replaced as one stretch, so nothing of either remains.
Replaced ReplaceOccurrences(std::string& text, std::span<const std::string_view> secrets,
                            std::string_view marker);
Replaced ReplaceOccurrences(std::string& text, std::string_view secret, std::string_view marker);

// The most bytes an occurrence of `secret` can take in a text: every character in its longest
// escaped spelling.
size_t LongestOccurrence(std::string_view secret);

}  // namespace corvane::redact
