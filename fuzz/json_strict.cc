// The strict reader into a free value, in each of its modes: outside documents with unknown keys
// refused or allowed, and the service's own state documents with their larger collection limit.
// A document any mode accepts must survive writing and reading back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz/fuzz.h"

namespace json = corvane::base::json;
using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  const size_t max = size_t{1} << 20;

  json::Value strict, keys, state;
  const bool strict_ok = json::Strict(text, strict, max).has_value();
  const bool keys_ok = json::StrictKeys(text, keys, max).has_value();
  const bool state_ok = json::StrictPersistentState(text, state, max).has_value();
  // A free value has no unknown keys, and the larger collection limit only adds documents.
  Check(strict_ok == keys_ok, "unknown-key policy changed a free value's outcome");
  Check(!strict_ok || state_ok, "the state limit refused a document the outside limit accepts");
  Check(json::CheckStrict(text, max).has_value() || !state_ok,
        "the limit walk refused a document the parser accepts");
  if (!state_ok) return 0;
  Check(!json::CheckStrict(text, size - 1, json::kPersistentCollectionLimit).has_value(),
        "a document one byte over the size cap was accepted");

  const std::string written = json::Write(state);
  auto again = json::ParseStrict(written, written.size(), json::kPersistentCollectionLimit);
  Check(again.has_value(), "a written strict document does not read back");
  Check(*again == state, "a strict document changed through writing and reading");
  Check(json::Write(*again) == written, "writing a read-back document changed its text");
  return 0;
}
