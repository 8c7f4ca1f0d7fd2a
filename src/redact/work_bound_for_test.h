// A value and texts for the tests of every redaction of known values that says what the search's
// bound on work withheld (occurrences.h). The value is one letter repeated, so each letter of a
// run of it stands at as many places of the value as letters came before it in the run; lines of
// that letter, each shorter than the value, keep those places open without ever holding the
// value. The search gives up past the bound and withholds the rest of the text from the start of
// the line it was in.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::redact::testing {

// Bytes a line of RepeatedLetterLines takes.
inline constexpr size_t kRepeatedLetterLineBytes = 151;
// Enough lines to reach the bound, and few enough to stay below it.
inline constexpr size_t kLinesPastTheBound = 200;
inline constexpr size_t kLinesBelowTheBound = 20;

// The value: "a" 200 times.
inline std::string RepeatedLetterValue() { return std::string(200, 'a'); }

// `lines` lines of 150 "a" each ended by "\n", then `last`.
inline std::string RepeatedLetterLines(size_t lines, std::string_view last) {
  std::string text;
  text.reserve(lines * kRepeatedLetterLineBytes + last.size());
  for (size_t i = 0; i < lines; ++i) text += std::string(150, 'a') + "\n";
  text += last;
  return text;
}

}  // namespace corvane::redact::testing
