// The PAN-OS answer reader (appliance answers in XML). Whatever it accepts is one element tree
// within its nesting bound, and text escaped for an element reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "remote/panos/xml.h"

namespace panos = corvane::remote::panos;
using corvane::fuzz::Check;

namespace {

size_t Depth(const panos::XMLNode& n) {
  size_t d = 0;
  for (const auto& c : n.children) d = std::max(d, Depth(c));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  auto doc = panos::ParseXML(text);
  if (doc) {
    Check(!doc->name.empty(), "an accepted document has no root name");
    Check(Depth(*doc) <= 64, "an accepted document is nested beyond the bound");
    (void)doc->AllText();
  }
  // The text as an element's content must read back unchanged (when it is valid XML text).
  auto wrapped = panos::ParseXML("<c>" + panos::EscapeXML(text) + "</c>");
  if (wrapped) Check(wrapped->AllText() == text, "escaped text did not read back unchanged");
  return 0;
}
