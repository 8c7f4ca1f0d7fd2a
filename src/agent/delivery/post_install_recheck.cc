/*
 * Observes the TLS endpoints that serve a newly installed certificate's names and records whether
 * each has taken it over. postInstallRecheck works out the names, probes the covering monitors one
 * after another, then asks the platform to release its covering endpoints and probes those as
 * well. Both parts add rows and texts to one Gathered, which is finally stored in the inventory
 * and summed up in a single event. One time limit spans both kinds of probes, and the agent's
 * mutex is held only while state is read or changed.
 */
#include "agent/delivery/post_install_recheck.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "agent/core/agent.h"
#include "agent/core/discovery_history.h"
#include "agent/jobs/texts.h"
#include "agent/scans/managed_endpoints.h"
#include "base/strings.h"
#include "cloud/errors.h"
#include "cloud/monitoring.h"
#include "config/accessors.h"
#include "config/identifiers.h"
#include "discovery/tls.h"

namespace corvane::agent {
namespace {

std::string Normalised(std::string_view name) {
  std::string out = base::ToLowerASCII(base::TrimSpace(name));
  if (out.ends_with('.')) out.pop_back();
  return out;
}

// Bounds the endpoint IDs sent in one platform request.
constexpr size_t kMaxRecheckEndpointIDs = 20;

// Only the row's thumbprint is lower-cased here, so the caller must pass new_thumbprint in lower
// case already. A row with an error never counts as serving the new certificate.
bool servesNew(const Observation& row, std::string_view new_thumbprint) {
  return row.error.empty() && row.certificate &&
         base::ToLowerASCII(row.certificate->Thumbprint) == new_thumbprint;
}

// The pause between two observations of an endpoint that has not yet handed over.
constexpr base::Duration kSettlePause = std::chrono::milliseconds(250);

// What one observation says about the endpoint, for the event's list.
std::string detailText(const Observation& row, std::string_view new_thumbprint) {
  if (!row.error.empty()) return row.location + ": " + row.error;
  if (!row.certificate) return row.location + ": no certificate observed";
  if (servesNew(row, new_thumbprint)) return row.location + ": serving the new certificate";
  return row.location + ": still serving a different certificate (thumbprint " +
         displayThumbprint(row.certificate->Thumbprint) + ")";
}

// Clamps before narrowing: 70000 becomes 65535, where a bare cast would wrap to 4464, and a
// negative port becomes 0.
uint16_t portOf(int64_t port) { return static_cast<uint16_t>(std::clamp<int64_t>(port, 0, 65535)); }

// The separator keeps pairs apart that would read the same when joined, such as "ab" with "c" and
// "a" with "bc".
std::string rowKey(const Observation& row) { return row.source + '\x1f' + row.monitor_id; }

struct Gathered {
  std::vector<Observation> rows;
  // Not parallel to rows: a text may be added that has no row, as for endpoints the platform did
  // not release.
  std::vector<std::string> details;
};

// The platform's remembered endpoints that cover a name: released by the platform for a check
// now, probed and reported under their leases. Adds what it observed to `out`; returns how many
// endpoint IDs were collected.
size_t recheckPlatformProbes(Agent& agent, const base::Context& ctx, const config::Config& config,
                             const config::Certificate& certificate, const acmeengine::State& state,
                             const std::vector<std::string>& names, Gathered& out) {
  std::vector<std::string> ids;
  {
    // Held just long enough to collect the IDs; the platform call and the probes below run without
    // it.
    std::lock_guard lock(agent.mu);
    for (const auto& [id, endpoint] : agent.stateLocked().managed_endpoints) {
      if (coversHost(names, endpoint.hostname)) ids.push_back(id);
    }
  }
  // Sorted before the cut, so the choice does not depend on the container's order: of 25 covering
  // endpoints, the 20 with the lowest IDs are kept.
  std::sort(ids.begin(), ids.end());
  if (ids.size() > kMaxRecheckEndpointIDs) ids.resize(kMaxRecheckEndpointIDs);
  if (ids.empty()) return 0;

  // Wiped when it goes out of scope.
  std::optional<base::SecretBuffer> key;
  if (agent.Secrets) {
    // A failed read and an empty stored value are treated alike, as no credential.
    if (auto stored = agent.Secrets->Get("cloud:" + config.api_base); stored && !stored->empty()) {
      key = std::move(*stored);
    }
  }
  if (!key) {
    agent.Log.Warn(
        "Post-install re-check of Cloud assignments skipped: platform credential is not "
        "configured");
    // The count is returned although nothing was probed, so the caller does not report that no
    // endpoint covers the certificate. The other early returns below do the same.
    return ids.size();
  }
  // Reads state.Facts without a check; postInstallRecheck returns before this point when there are
  // none.
  cloud::RecheckRequest request{.ComputerName = agent.hostName,
                                .EndpointIDs = ids,
                                .Hostnames = names,
                                .Reason = "certificate_installed",
                                .RenewalID = certificate.id,
                                .CertificateThumbprint = state.Facts->Thumbprint};
  base::Result<std::vector<cloud::ManagedEndpoint>> released =
      cloud::Recheck(agent.Cloud, ctx, config.api_base, *key, request);
  if (!released) {
    if (cloud::RecheckUnsupported(released.error())) {
      agent.eventForJob(
          "post-install-recheck-skipped", certificate.id, "",
          fmt::format("{} Cloud-assigned TLS probe(s) cover this certificate, but the platform "
                      "does not offer on-demand re-checks yet; they refresh on their regular "
                      "schedule",
                      ids.size()));
    } else {
      agent.eventForJob(
          "post-install-recheck-failed", certificate.id, "",
          "Cloud-assigned TLS probes could not be re-checked now: " + released.error().message());
    }
    return ids.size();
  }
  agent.rememberManagedEndpoints(*released);
  for (const cloud::ManagedEndpoint& endpoint : *released) {
    // When the time is up the remaining endpoints are left out, but what was observed so far stays
    // in `out`.
    if (ctx.Done()) break;
    ManagedProbe probe = agent.probeManagedEndpoint(ctx, *key, agent.hostName, config, endpoint);
    // Observing and reporting can succeed separately, so a row is kept even when its report to the
    // platform fails.
    if (probe.row) {
      out.details.push_back(detailText(*probe.row, base::ToLowerASCII(state.Facts->Thumbprint)));
      out.rows.push_back(std::move(*probe.row));
    }
    // A status that tests false carries an error, so this branch is the failed report.
    if (!probe.error) {
      agent.eventForJob("post-install-recheck-failed", certificate.id, "",
                        "Cloud-assigned TLS probe result for " + endpoint.Hostname +
                            " could not be reported: " + probe.error.error().message());
    }
  }
  // With 5 IDs asked for and 3 released, the text speaks of 2. The comparison also keeps the
  // unsigned subtraction from wrapping.
  if (released->size() < ids.size()) {
    out.details.push_back(
        fmt::format("{} Cloud-assigned probe(s) were not released for an immediate re-check",
                    ids.size() - released->size()));
  }
  return ids.size();
}

}  // namespace

std::vector<std::string> certificateNames(const config::Certificate& certificate,
                                          const acmeengine::State& state) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> seen;
  auto add = [&](std::string_view raw) {
    if (names.size() >= kMaxRecheckNames) return;
    std::string name = Normalised(raw);
    // A repeat is turned away before it is added, so "Example.com." after "example.com" does not
    // use up one of the places.
    if (name.empty() || !seen.insert(name).second) return;
    names.push_back(std::move(name));
  };
  for (const std::string& domain : certificate.domains) add(domain);
  if (state.Facts) {
    for (const std::string& san : state.Facts->SANs) add(san);
  }
  // Sorted only after the limit was applied, so the configured domains, added first, take
  // precedence over the certificate's names when there are too many.
  std::sort(names.begin(), names.end());
  return names;
}

bool coversHost(const std::vector<std::string>& names, std::string_view host) {
  const std::string normalised = Normalised(host);
  // A host that is empty after normalising is covered by nothing.
  return !normalised.empty() && config::Covers(names, normalised);
}

void postInstallRecheck(Agent& agent, const base::Context& ctx, const config::Config& config,
                        const config::Certificate& certificate, const acmeengine::State& state,
                        base::Duration limit, base::Duration settle) {
  if (!config::PostInstallRecheckEnabled(config) || !state.Facts || ctx.Done()) return;
  const std::vector<std::string> names = certificateNames(certificate, state);
  if (names.empty()) return;

  // The settle time is nested in the limit, so it ends at the earlier of the two. It is also
  // shared by all monitors: if the first one uses it up, each later one is looked at once.
  auto [limited, cancel] = base::WithTimeout(ctx, limit);
  // In real time, as a handshake's own deadline: what it waits for is another process.
  auto [settling, stop_settling] = base::WithTimeout(limited, settle);
  const std::string new_thumbprint = base::ToLowerASCII(state.Facts->Thumbprint);
  Gathered gathered;
  size_t monitors = 0;
  // A copy, so that setting the clock does not alter the agent's own options.
  discovery::ProbeOptions options = agent.scans.probeOptions;
  options.clock = agent.clock;
  for (const config::Monitor& monitor : config.monitors) {
    if (!monitor.enabled || !coversHost(names, monitor.host)) continue;
    // A recheck cut short says nothing rather than something partial.
    if (limited.Done()) {
      // Leaves without storing the rows gathered so far and without an event.
      stop_settling();
      cancel();
      return;
    }
    auto observe = [&] {
      return discovery::TLS(limited, monitor.host, portOf(monitor.port), options);
    };
    Observation row = observe();
    // The first look always happens, even with a settle time of zero. The message is logged once
    // per endpoint, not once per further look.
    if (!servesNew(row, new_thumbprint) && !settling.Done()) {
      agent.Log.Debug(std::string(kRecheckAgainMessage),
                      {{"resource", certificate.id}, {"location", row.location}});
      while (!servesNew(row, new_thumbprint) && !settling.WaitFor(kSettlePause)) row = observe();
    }
    // Set after the last look because each look returns a new row; persistRecheckResults finds the
    // row to replace by these two fields.
    row.source = "tls";
    row.monitor_id = monitor.id;
    std::string detail = detailText(row, new_thumbprint);
    // A row without a certificate, as from a closed port, is not queued but still reaches the log
    // and the inventory.
    if (row.certificate) {
      agent.queueLocalObservation(row, agent.hostName, monitor.host, static_cast<int>(monitor.port),
                                  monitor.notes);
    }
    agent.logObservation(row);
    gathered.rows.push_back(std::move(row));
    gathered.details.push_back(std::move(detail));
    ++monitors;
  }

  size_t ids = 0;
  if (config.managed_checks && !config.api_base.empty()) {
    ids = recheckPlatformProbes(agent, limited, config, certificate, state, names, gathered);
  }
  stop_settling();
  cancel();

  if (monitors == 0 && ids == 0) {
    agent.Log.Info(
        "No monitored TLS endpoints cover the installed certificate; no post-install "
        "re-check",
        {{"resource", certificate.id}});
    return;
  }
  std::vector<Observation> stored;
  stored.reserve(gathered.rows.size());
  for (const Observation& row : gathered.rows) stored.push_back(persistentObservation(row));
  // A failed write is only logged; the event below is still recorded.
  if (base::Status written = persistRecheckResults(agent, stored); !written) {
    agent.Log.Warn("Post-install re-check inventory update failed", {{"error", written.error()}});
  }
  agent.eventForJob("post-install-recheck", certificate.id, "",
                    fmt::format("Re-checked {} monitored TLS endpoint(s) after installation: {}",
                                gathered.rows.size(), fmt::join(gathered.details, "; ")));
}

base::Status persistRecheckResults(Agent& agent, const std::vector<Observation>& fresh) {
  std::set<std::string, std::less<>> keys;
  for (const Observation& row : fresh) keys.insert(rowKey(row));
  InventoryCut cut;
  // A unique_lock, so that it can be released before the cut is announced.
  std::unique_lock lock(agent.mu);
  base::Status written = agent.changeStateLocked<&State::inventory>([&](State& live) {
    // Fresh rows go first and stored ones follow in their old order unless a fresh row has the
    // same key. With a fresh row for tls/m and tls/m, platform/m and tls/n stored, the result is
    // the new tls/m, platform/m, tls/n.
    std::vector<Observation> rows = fresh;
    for (const Observation& row : live.inventory) {
      if (!keys.contains(rowKey(row))) rows.push_back(row);
    }
    // The merged list is the whole inventory: bounded as a full scan's rows are.
    live.inventory = mergeInventory(live.inventory, rows, "", &cut);
  });
  lock.unlock();
  // The cut describes the merged list, which is not the inventory in force after a failed write,
  // so nothing is announced then.
  if (written) recordInventoryCut(agent, cut);
  return written;
}

}  // namespace corvane::agent
