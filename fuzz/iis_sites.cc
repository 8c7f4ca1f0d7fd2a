// The IIS site list the deployment worker prints: a list is accepted only within its bounds.
#include <cstddef>
#include <cstdint>

#include "deploy/worker_queries.h"
#include "fuzz/fuzz.h"

using corvane::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sites = corvane::deploy::decodeIISSites(corvane::fuzz::Text(data, size));
  if (!sites) return 0;
  Check(sites->size() <= 4096, "too many sites accepted");
  for (const auto& s : *sites) {
    Check(s.id > 0 && !s.name.empty() && s.name.size() <= 256, "an invalid site accepted");
    Check(s.hosts.size() <= 256, "too many hosts accepted");
  }
  return 0;
}
