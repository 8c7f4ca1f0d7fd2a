// The server-detection document the deployment worker prints: an accepted document holds only
// checked Windows candidates.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.h"
#include "serverdetect/result.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = corvane::serverdetect::DecodeWindowsResult(corvane::fuzz::Text(data, size));
  if (!result) return 0;
  Check(result->Schema == 1, "another schema accepted");
  Check(result->Candidates.size() <= corvane::serverdetect::kMaxCandidates,
        "too many candidates accepted");
  for (auto c : result->Candidates) {
    Check(corvane::serverdetect::checkWindowsCandidate(c).has_value(),
          "an accepted candidate fails its own check");
  }
  return 0;
}
