// The strict reader in each mode into the configuration document, the largest record tree the
// agent binds. Refusing unknown keys only adds refusals, and a document that binds must bind
// again, to the same encoding, after it is written.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "config/config.h"
#include "fuzz/fuzz.h"

namespace json = corvane::base::json;
using corvane::config::Config;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  const size_t max = corvane::config::kMaxConfigBytes;

  Config strict, keys, state;
  const bool strict_ok = json::Strict(text, strict, max).has_value();
  const bool keys_ok = json::StrictKeys(text, keys, max).has_value();
  const bool state_ok = json::StrictPersistentState(text, state, max).has_value();
  Check(!strict_ok || keys_ok, "allowing unknown keys refused a document");
  Check(!strict_ok || state_ok, "the state limit refused a document the outside limit accepts");
  if (!keys_ok) return 0;

  const std::string written = json::Marshal(keys);
  Config again;
  Check(json::StrictKeys(written, again, written.size()).has_value(),
        "a written configuration does not read back");
  Check(json::Marshal(again) == written, "a configuration changed through writing and reading");
  return 0;
}
