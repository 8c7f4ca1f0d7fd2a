// Redaction of known secret values in captured output (workflow step output, failed-step
// reports) and in what appliances answer: each value, its base64 and hex forms, each of them also
// escaped as occurrences.h reads them, are replaced wherever they occur, and the remains of a value
// cut in half by truncation are dropped.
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
// each with and without padding) and its hex forms (lower and upper case), without duplicates,
// longest first (insertion order among equal lengths). The forms are secrets themselves and are
// wiped when released.
std::vector<base::SecretBuffer> Forms(std::span<const std::string_view> values);

// Adds `form` to `forms` (kept longest first, insertion order among equal lengths) unless an
// equal form is held.
void AddForm(std::vector<base::SecretBuffer>& forms, base::SecretBuffer form);

// `text` with every occurrence of every one of `forms` replaced by `marker`: changed is true when
// any form was found, withheld counts the bytes at the end replaced unchecked (occurrences.h).
// The occurrences are all found in the text as it came and the stretches they cover replaced as
// one where they overlap (ReplaceOccurrences), so two secrets printed overlapping leave nothing
// of either.
Redacted ReplaceForms(std::string_view text, std::span<const base::SecretBuffer> forms,
                      std::string_view marker);

// ReplaceForms with every form of every one of `values` and "[redacted]".
Redacted Values(std::string_view text, std::span<const std::string_view> values);

struct Dropped {
  std::string text;
  bool dropped = false;  // bytes were removed from the front
};

// For the tail of an output whose front was cut off: removes the first L - 1 bytes (L: the most
// bytes an occurrence of any form can take, escaped), moved forward to a character start, since
// they may hold the remains of a cut secret that no form matches any more. Reports dropped
// whenever bytes are removed, secret or not.
Dropped DropPartialPrefix(std::string_view text, std::span<const std::string_view> values);

}  // namespace corvane::redact
