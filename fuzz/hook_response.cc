// The root hook runner's answer line: a JSON object whose unknown keys are ignored. A line that
// reads must write back and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/bind.h"
#include "fuzz/fuzz.h"
#include "hooks/protocol.h"

namespace hooks = corvane::hooks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto response = hooks::DecodeResponse(corvane::fuzz::Text(data, size));
  if (!response) return 0;
  const std::string written = corvane::base::json::Marshal(*response);
  auto again = hooks::DecodeResponse(written);
  corvane::fuzz::Check(again.has_value(), "a decoded response writes back readably");
  corvane::fuzz::Check(again->exit_code == response->exit_code && again->output == response->output &&
                           again->error == response->error &&
                           again->output_truncated == response->output_truncated &&
                           again->duration_ms == response->duration_ms,
                       "a decoded response survives a round trip");
  return 0;
}
