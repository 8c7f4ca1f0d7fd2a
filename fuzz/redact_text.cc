// The redaction of free text, which every logged, stored or reported text passes through: bounded
// in size, and the unbounded form reports a change exactly when there is one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "redact/text.h"

namespace redact = corvane::redact;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  const std::string bounded = redact::Text(text);
  Check(bounded.size() <= redact::kTextLimit + redact::kTruncationMark.size(),
        "a redacted text exceeds its limit");
  if (size <= redact::kTextInputLimit) {
    const redact::Redacted unbounded = redact::Unbounded(text);
    Check(unbounded.changed == (unbounded.text != text), "the change flag is wrong");
  }
  return 0;
}
