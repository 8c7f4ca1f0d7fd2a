// CRLs in DER or PEM from a distribution point: the facts drawn from them and the revoked-entry
// cursor drained in small chunks. Whatever Parse accepts, the cursor must walk to the end.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "crl/errors.h"
#include "crl/parse.h"
#include "crl/revoked.h"
#include "fuzz/fuzz.h"

namespace crl = corvane::crl;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = crl::Parse(std::string(corvane::fuzz::Text(data, size)));
  if (!parsed) {
    Check(parsed.error().Is(crl::ErrNotCRL), "a refused CRL is not ErrNotCRL");
    return 0;
  }
  Check(parsed->facts.size_bytes == static_cast<int64_t>(parsed->der->size()),
        "the facts do not describe the DER");
  Check(parsed->facts.issuer_dn.size() <= 1024, "the issuer name is not bounded");
  (void)corvane::base::json::Marshal(parsed->facts);
  auto cursor = crl::Revoked(parsed->der);
  Check(cursor.has_value(), "a parsed CRL makes no cursor");
  Check(cursor->Total() <= parsed->facts.revoked_count, "more distinct entries than entries");
  int64_t handed = 0;
  for (;;) {
    auto chunk = cursor->Next(3, 400);
    Check(chunk.has_value(), "the cursor fails on a parsed CRL");
    Check(chunk->done || !chunk->entries.empty(), "an empty chunk before the end");
    for (const auto& e : chunk->entries) {
      Check(e.EncodedLen() == corvane::base::json::Marshal(e).size(),
            "the estimated length differs from the encoding");
      handed++;
    }
    if (chunk->done) break;
  }
  Check(handed == cursor->Total(), "the cursor did not hand out every distinct entry once");
  return 0;
}
