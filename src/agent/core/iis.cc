#include "agent/core/iis.h"

#include <utility>

namespace corvane::agent {

base::Result<std::vector<IISSite>> deployIISSites(const base::Context& ctx) {
  return deploy::IISSites(ctx);
}

base::Result<std::vector<IISSite>> lookupIISSites(IISSiteCache& cache, const IISLister& list,
                                                  base::Time now, const base::Context& ctx) {
  const std::lock_guard lock(cache.mu);
  if (now > cache.expires) {
    base::Result<std::vector<IISSite>> listed = list(ctx);
    if (listed) {
      cache.sites = std::move(*listed);
      cache.err.reset();
    } else {
      cache.sites.clear();
      cache.err = std::move(listed.error());
    }
    cache.expires = now.Add(kIISCacheLifetime);
    if (cache.err && !cache.err->Is(ErrIISUnavailable)) cache.expires = base::Time();
  }
  if (cache.err) return base::Fail(*cache.err);
  return cache.sites;
}

}  // namespace corvane::agent
