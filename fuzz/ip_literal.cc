// The IP literal parser. The canonical text of an address must parse to the same address.
#include "config/ip_literal.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto address = corvane::config::ParseIPLiteral(corvane::fuzz::Text(data, size));
  if (!address) return 0;
  const std::string text = address->String();
  auto again = corvane::config::ParseIPLiteral(text);
  Check(again.has_value(), "the canonical text of an address does not parse");
  Check(*again == *address, "the canonical text of an address names another address");
  Check(again->Is4() == address->Is4(), "the canonical text changed the address family");
  return 0;
}
