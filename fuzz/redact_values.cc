// The redaction of known secrets in outside text (a program's output, an appliance's answer):
// the input holds two secrets and the text. The stretches found are in order, apart and inside
// the text, and any bytes the bound on work withheld end the last one; once they are replaced by
// a byte neither secret holds, neither secret stands in the result literally; and a text made of
// escape starts never makes the pass slow (libFuzzer's timeout).
//
// Input: one byte each for the lengths of the two secrets (each taken modulo 64), the secrets,
// then the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz.h"
#include "redact/occurrences.h"

namespace redact = corvane::redact;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = corvane::fuzz::Text(data, size);
  if (in.size() < 2) return 0;
  const size_t first = static_cast<uint8_t>(in[0]) % 64;
  const size_t second = static_cast<uint8_t>(in[1]) % 64;
  in.remove_prefix(2);
  if (in.size() < first + second) return 0;
  const std::vector<std::string_view> secrets = {in.substr(0, first), in.substr(first, second)};
  const std::string_view text = in.substr(first + second);

  const redact::Found found = redact::Occurrences(text, secrets);
  size_t end = 0;
  for (const redact::Span& s : found.spans) {
    Check(s.begin < s.end && s.end <= text.size(), "a stretch lies outside the text");
    Check(s.begin >= end, "stretches overlap or are out of order");
    end = s.end;
  }
  // What the bound on work withheld is the end of the text, inside the last stretch.
  if (found.withheld > 0) {
    Check(!found.spans.empty() && found.spans.back().end == text.size() &&
              found.spans.back().begin <= text.size() - found.withheld,
          "withheld bytes lie outside the last stretch");
  }

  // A marker byte that neither secret holds: a secret left literally in the result lies within
  // one piece of the original text, where it would have been found.
  char marker = 0;
  while (std::ranges::any_of(secrets, [&](std::string_view s) {
    return s.find(marker) != std::string_view::npos;
  })) {
    ++marker;
  }
  std::string out(text);
  const redact::Replaced replaced =
      redact::ReplaceOccurrences(out, secrets, std::string_view(&marker, 1));
  Check(replaced.withheld == found.withheld, "a replacement withheld what the search did not");
  for (std::string_view secret : secrets) {
    Check(secret.empty() || out.find(secret) == std::string::npos,
          "a secret stands in the redacted text");
  }
  return 0;
}
