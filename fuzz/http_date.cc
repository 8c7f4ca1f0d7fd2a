// HTTP dates from the Date and Retry-After headers of outside servers.
#include "cloud/http_date.h"

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto time = corvane::cloud::ParseHTTPDate(corvane::fuzz::Text(data, size));
  if (time) (void)time->Format();
  return 0;
}
