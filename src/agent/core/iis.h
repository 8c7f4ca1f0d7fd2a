// The IIS sites of this machine as the local deployment subsystem lists them, and the agent's
// short-lived cache of that list for the `iis.sites` command and the capability report.
//
// IISSiteCache is guarded by its own lock, independent of the agent's `mu` and `work`; listers
// run on request threads and must be safe to call concurrently.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "deploy/worker_queries.h"

namespace corvane::agent {

// One IIS site with its host names.
using IISSite = deploy::IISSite;

// The machine has no usable IIS. Listers return it (also wrapped) so that callers can tell it from
// a failed listing.
inline const base::Error& ErrIISUnavailable = deploy::ErrIISUnavailable;

// Lists the machine's IIS sites within `ctx`.
using IISLister = std::function<base::Result<std::vector<IISSite>>(const base::Context& ctx)>;

// The deployment subsystem's listing through the deployment worker (ErrIISUnavailable from a
// worker that finds no IIS, as on this host).
base::Result<std::vector<IISSite>> deployIISSites(const base::Context& ctx);

// The last listing and how long it may be answered from memory.
struct IISSiteCache {
  std::mutex mu;  // held across a whole lookup, listing included
  std::vector<IISSite> sites;
  std::optional<base::Error> err;
  base::Time expires;  // zero: read again
};

// How long a listing (or "IIS is not available") is kept.
inline constexpr base::Duration kIISCacheLifetime = std::chrono::seconds(30);

// The sites from `cache` while its listing is younger than kIISCacheLifetime, else listed again
// with `list` at `now`. A success and "no IIS here" are kept; any other failure is answered once
// and the next lookup lists again. Takes the cache's lock for the whole lookup, so concurrent
// callers wait and then share one listing.
base::Result<std::vector<IISSite>> lookupIISSites(IISSiteCache& cache, const IISLister& list,
                                                  base::Time now, const base::Context& ctx);

}  // namespace corvane::agent
