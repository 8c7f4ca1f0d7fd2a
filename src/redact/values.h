// Redaction of known secret values in captured output (workflow step output, failed-step
// reports): the exact values and their base64 forms are replaced wherever they occur, and the
// remains of a value cut in half by truncation are dropped.
//
// All functions are safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_buffer.h"
#include "redact/text.h"

namespace corvane::redact {

// The last `limit` bytes of `text`, moved forward to the next character start so that no UTF-8
// sequence is split; `text` itself when it is no longer than `limit`.
std::string Tail(std::string_view text, size_t limit);

// The texts to search for: every non-empty value, then its base64 forms (standard and URL-safe,
// each with and without padding), without duplicates, longest first (insertion order among
// equal lengths). The forms are secrets themselves and are wiped when released.
std::vector<base::SecretBuffer> Forms(std::span<const std::string_view> values);

// `text` with every occurrence of every form of every value replaced by "[redacted]". Longest
// forms go first, so a secret is replaced whole before a shorter form could match part of it.
// changed is true when any form was found.
Redacted Values(std::string_view text, std::span<const std::string_view> values);

struct Dropped {
  std::string text;
  bool dropped = false;  // bytes were removed from the front
};

// For the tail of an output whose front was cut off: removes the first (longest form length - 1)
// bytes, moved forward to a character start, since they may hold the remains of a cut secret
// that no form matches any more. Reports dropped whenever bytes are removed, secret or not.
Dropped DropPartialPrefix(std::string_view text, std::span<const std::string_view> values);

}  // namespace corvane::redact
