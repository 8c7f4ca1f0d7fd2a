// DER certificates and the facts drawn from them, including the template extensions the package
// decodes by hand; the hand-written DER element reader is also walked over the raw input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/json/json.h"
#include "certificates/certificate.h"
#include "certificates/der.h"
#include "certificates/facts.h"
#include "fuzz/fuzz.h"

namespace certificates = corvane::certificates;
using corvane::fuzz::Check;

namespace {

// Reads every element at the top level of `in` and inside each constructed one.
void Walk(std::span<const uint8_t> in, bool minimal_length, int depth) {
  while (!in.empty()) {
    const size_t before = in.size();
    auto element = certificates::der::ReadElement(in, minimal_length);
    if (!element) return;
    Check(in.size() < before, "reading an element consumed nothing");
    Check(element->content.size() < element->whole.size(), "an element has no header");
    if (element->constructed && depth < 32) Walk(element->content, minimal_length, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> der = corvane::fuzz::Bytes(data, size);
  Walk(der, true, 0);
  Walk(der, false, 0);

  auto cert = certificates::Certificate::FromDER(der);
  if (!cert) return 0;
  Check(cert->DER().size() == size, "a certificate does not keep the bytes it was read from");
  certificates::Facts facts = certificates::From(*cert);
  auto identity = certificates::TemplateIdentity(*cert);
  Check(identity.first == facts.TemplateOID && identity.second == facts.TemplateName,
        "the template identity differs from the facts");
  (void)corvane::base::json::Marshal(facts);
  return 0;
}
