// The failure detail the deployment worker prints with codes 28 and 29: whatever it holds, the
// error built from it is one bounded line for the operator.
#include <cstddef>
#include <cstdint>

#include "deploy/worker.h"
#include "fuzz/fuzz.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  auto detail = corvane::deploy::decodeWorkerDetail(text);
  if (detail) {
    Check(detail->conflicts.size() <= 64, "too many conflicts accepted");
    Check(detail->available.size() <= 4096, "too many sites accepted");
  }
  corvane::config::Installation installation;
  for (int code : {28, 29}) {
    const auto error = corvane::deploy::detailedWorkerError(code, text, installation);
    Check(error.message().find('\n') == std::string::npos, "a detail error spans lines");
  }
  return 0;
}
