// The platform-leased endpoint checks: claims, probes, result submissions and the memory of the
// endpoints this agent has checked.
#include "agent/managed_endpoints.h"

#include <algorithm>
#include <utility>

#include "agent/agent.h"
#include "agent/bounded_text.h"
#include "config/identifiers.h"

namespace corvane::agent {

std::map<std::string, KnownManagedEndpoint> boundedManagedEndpoints(
    std::map<std::string, KnownManagedEndpoint> endpoints, base::Time now) {
  std::vector<std::pair<std::string, KnownManagedEndpoint>> kept;
  const base::Time oldest = now.Add(-kManagedEndpointMemory);
  for (auto& [id, endpoint] : endpoints) {
    if (!config::ValidUUID(id) || endpoint.last_seen.IsZero() || endpoint.last_seen < oldest) {
      continue;
    }
    endpoint.label = boundedDiscoveryText(endpoint.label, kManagedEndpointLabelBytes);
    kept.emplace_back(id, std::move(endpoint));
  }
  if (kept.size() > kMaxManagedEndpoints) {
    // Newest first; of equal times the smaller key (map order) is kept.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen > b.second.last_seen;
    });
    kept.resize(kMaxManagedEndpoints);
  }
  std::map<std::string, KnownManagedEndpoint> out;
  for (auto& [id, endpoint] : kept) out.emplace(std::move(id), std::move(endpoint));
  return out;
}

}  // namespace corvane::agent
