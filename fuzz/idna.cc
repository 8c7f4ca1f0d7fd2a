// The IDNA mapping of domain names to their ASCII lookup form. The result is ASCII and maps to
// itself.
#include "config/idna.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ascii = corvane::config::ToASCIILookup(corvane::fuzz::Text(data, size));
  if (!ascii) return 0;
  for (char c : *ascii) Check(static_cast<unsigned char>(c) < 0x80, "a lookup form is not ASCII");
  auto again = corvane::config::ToASCIILookup(*ascii);
  Check(again.has_value(), "a lookup form is refused");
  Check(*again == *ascii, "a lookup form maps to another name");
  return 0;
}
