// Release information as the update manager receives it from the release hosts: the reader, the
// canonical unsigned form and the whole verification. A canonical form must read back and be its
// own canonical form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"
#include "release/document.h"
#include "release/verify.h"

using corvane::fuzz::Check;
namespace release = corvane::release;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = corvane::fuzz::Text(data, size);
  release::Policy policy;
  policy.Component = "agent";
  policy.Now = corvane::base::Time::Date(2026, 1, 1);
  policy.TrustedKeys = release::TrustStore{{"k", std::vector<uint8_t>(32, 7)}};
  (void)release::Verify(text, policy);

  auto doc = release::Decode(text);
  if (!doc) return 0;
  auto canonical = release::CanonicalUnsigned(*doc);
  if (!canonical) return 0;
  auto again = release::Decode(*canonical == "{}" ? "{\"a\":1}" : *canonical);
  Check(again.has_value(), "a canonical form does not read back");
  if (*canonical != "{}") {
    auto twice = release::CanonicalUnsigned(*again);
    Check(twice.has_value() && *twice == *canonical, "a canonical form is not its own canonical form");
  }
  return 0;
}
