// The standard output of a binding script: whatever it printed, an accepted result holds a
// well-formed previous thumbprint and bounded lists of single-line entries.
#include <cstddef>
#include <cstdint>

#include "base/utf8.h"
#include "fuzz/fuzz.h"
#include "winsvc/names.h"
#include "winsvc/runner.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = corvane::winsvc::ParseResult(corvane::fuzz::Text(data, size));
  if (!result) return 0;
  Check(result->PreviousThumbprint.empty() ||
            (corvane::winsvc::ValidThumbprint(result->PreviousThumbprint) &&
             result->PreviousThumbprint.find_first_of("abcdef") == std::string::npos),
        "previous thumbprint not 40 upper-case digits");
  for (const auto* list : {&result->Changed, &result->Restarted}) {
    Check(list->size() <= 32, "too many entries accepted");
    for (const std::string& entry : *list) {
      Check(!entry.empty() && entry.size() <= 256, "entry size out of bounds");
      Check(corvane::base::ValidUTF8(entry), "entry not UTF-8");
      Check(entry.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
            "entry spans lines");
    }
  }
  return 0;
}
