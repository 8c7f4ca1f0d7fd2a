// The URL parser. A parsed URL written back as text must parse to the same text again.
#include "config/url.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto url = corvane::config::ParseURL(corvane::fuzz::Text(data, size));
  if (!url) return 0;
  (void)url->Hostname();
  (void)url->Port();
  const std::string text = url->String();
  auto again = corvane::config::ParseURL(text);
  Check(again.has_value(), "a URL written back does not parse");
  Check(again->String() == text, "a URL written back parses to another URL");
  return 0;
}
