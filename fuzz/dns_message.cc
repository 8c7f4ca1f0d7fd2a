// DNS messages from the servers the DNS-01 checks ask: the wire form read into records.
#include <cstddef>
#include <cstdint>

#include "dns01/message.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = corvane::dns01::Decode(corvane::fuzz::Text(data, size));
  if (message) (void)corvane::dns01::RcodeName(message->rcode);
  return 0;
}
