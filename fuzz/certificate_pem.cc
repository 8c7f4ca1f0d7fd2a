// PEM certificate chains, as read from files, stores and answers of certificate authorities,
// and the facts the agent records for each certificate read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "certificates/facts.h"
#include "certificates/inventory.h"
#include "certificates/parse.h"
#include "fuzz/fuzz.h"

namespace certificates = corvane::certificates;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto chain = certificates::Parse(corvane::fuzz::Text(data, size));
  if (!chain) return 0;
  Check(!chain->empty() && chain->size() <= certificates::kMaxChainCertificates,
        "a chain outside its limits was accepted");
  for (const certificates::Certificate& cert : *chain) {
    Check(certificates::Certificate::FromDER(cert.DER()).has_value(),
          "the DER of a parsed certificate does not parse");
    certificates::Facts facts = certificates::From(cert);
    (void)corvane::base::json::Marshal(facts);
    (void)certificates::Inventory(facts, "host", "", 0, "");
  }
  return 0;
}
