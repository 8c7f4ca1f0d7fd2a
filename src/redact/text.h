// Pattern redaction of free text. Every text the agent logs, stores in an event, reports to the
// platform or shows to a person passes through Text first, so private keys, tokens, passwords,
// URL credentials and long opaque tokens never leave the process in the clear.
//
// All functions are safe to call from any number of threads; the patterns are compiled once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::redact {

// What every redacted piece becomes.
inline constexpr std::string_view kMarker = "[redacted]";
// Appended by Text when it cuts its result (U+2026).
inline constexpr std::string_view kTruncationMark = "\u2026";
// Text never returns more than this many bytes before the truncation mark...
inline constexpr size_t kTextLimit = 4096;
// ...and never lets the patterns see more than this many bytes of its input.
inline constexpr size_t kTextInputLimit = 65536;

struct Redacted {
  std::string text;
  bool changed = false;  // the text differs from the input
  // Bytes at the end of the input replaced without being checked, where a redaction of known
  // values reached its bound on work (occurrences.h); pattern redaction always checks everything.
  size_t withheld = 0;
};

// The redacted text, bounded in work and size: the patterns run on the first 64 KiB of `text`,
// and a result longer than 4096 bytes is cut at byte 4096 and followed by "…". The cut is a byte
// cut: it may fall inside a multi-byte character.
std::string Text(std::string_view text);

// The redacted text without any limit; for texts whose size the caller has already bounded.
Redacted Unbounded(std::string_view text);

}  // namespace corvane::redact
