// The lenient reader (answers of the platform API), alone and through record binding into a free
// value. A document it accepts must survive writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz/fuzz.h"

namespace json = corvane::base::json;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  auto parsed = json::Parse(text);
  json::Value bound;
  const bool bound_ok = json::DecodeLenient(text, bound).has_value();
  Check(parsed.has_value() == bound_ok, "binding a free value changed the reader's outcome");
  if (!parsed) return 0;
  Check(*parsed == bound, "binding a free value changed it");

  const std::string written = json::Write(*parsed);
  auto again = json::Parse(written);
  Check(again.has_value(), "a written lenient document does not read back");
  Check(*again == *parsed, "a lenient document changed through writing and reading");
  return 0;
}
