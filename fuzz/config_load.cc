// The configuration loading path: strict decoding, the consent check and validation of a whole
// document. What loads must save in a form that loads again to the same document, as the service
// saves a migrated or edited configuration and reads it at its next start.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "config/load.h"
#include "fuzz/fuzz.h"

namespace config = corvane::config;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  config::LoadResult result;
  auto loaded = config::DecodePersisted(corvane::fuzz::Text(data, size), result);
  if (!loaded) return 0;

  const std::string saved = config::EncodeIndented(*loaded);
  config::LoadResult again_result;
  auto again = config::DecodePersisted(saved, again_result);
  Check(again.has_value(), "a loaded configuration, once saved, does not load");
  Check(!again_result.Migrated && again_result.AutoApplyDisabled.empty(),
        "a saved configuration changed again when loaded");
  Check(config::EncodeIndented(*again) == saved, "a saved configuration loads differently");
  return 0;
}
