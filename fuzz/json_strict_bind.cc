// The strict decoder reads the text straight into the records in one pass; reading the whole text
// into a tree first and binding the tree afterwards is the reference it must equal. For every
// input and mode both accept with the same records, or both refuse with the same message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "config/config.h"
#include "fuzz/fuzz.h"

namespace json = corvane::base::json;
using corvane::base::Status;
using corvane::config::Config;
using corvane::fuzz::Check;

namespace {

// The reference: the limits and syntax over the whole text, then the binding of its tree.
Status TwoPass(std::string_view data, Config& dest, size_t max, size_t limit, bool unknown) {
  auto tree = json::ParseStrict(data, max, limit);
  if (!tree) return corvane::base::Fail(tree.error());
  return json::Bind(*tree, dest, {.source = json::SkipBOM(data), .disallow_unknown = unknown});
}

void Compare(std::string_view text, size_t max, size_t limit, bool unknown) {
  Config one, two;
  Status a = json::strictDecode(text, one, max, limit, unknown);
  Status b = TwoPass(text, two, max, limit, unknown);
  Check(a.has_value() == b.has_value(), "one pass and two passes disagree on the outcome");
  if (a.has_value()) {
    Check(json::Marshal(one) == json::Marshal(two),
          "one pass and two passes read different records");
  } else {
    Check(a.error().message() == b.error().message(),
          "one pass and two passes give different messages");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  const size_t max = corvane::config::kMaxConfigBytes;
  Compare(text, max, json::kCollectionLimit, true);
  Compare(text, max, json::kCollectionLimit, false);
  Compare(text, max, 3, true);
  return 0;
}
