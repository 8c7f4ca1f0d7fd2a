// The CRL rows of the status document and the local command crl.revoked.
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/core/agent.h"
#include "agent/core/answers.h"
#include "agent/core/discovery_history.h"
#include "agent/scans/crl_monitors.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/crl_source.h"
#include "crl/errors.h"
#include "crl/parse.h"
#include "crl/reader.h"
#include "crl/revoked.h"

namespace corvane::agent {

namespace json = base::json;

// Joins the agent's configured CRL monitors with the observations in the shared inventory, for two
// uses. The status rows come wholly from stored observations and configuration, with no CRL read;
// the command looks up one monitor's source, then reads and parses its CRL anew. In both, a
// configured monitor has the origin "agent", and a platform observation counts, as "cloud", just
// when its platform equals api_base. The inventory is guarded by mu, which the row builder expects
// to be held and the command locks itself.
const json::Table<CrlMonitorStatus>& CrlMonitorStatus::JsonTable() {
  using S = CrlMonitorStatus;
  // An Optional member is left out while unset and a Field member is written regardless, so a
  // monitor with no observation still shows its revoked_count of 0.
  static const json::Table<S> table{
      json::Field("id", &S::id),
      json::Field("origin", &S::origin),
      json::Field("source", &S::source),
      json::Optional("label", &S::label),
      json::Field("enabled", &S::enabled),
      json::Optional("paused_on_platform", &S::paused_on_platform),
      json::Optional("observed_at", &S::observed_at),
      json::Optional("issuer_cn", &S::issuer_cn),
      json::Optional("issuer_dn", &S::issuer_dn),
      json::Optional("this_update", &S::this_update),
      json::Optional("next_update", &S::next_update),
      json::Optional("days_remaining", &S::days_remaining),
      json::Optional("overdue", &S::overdue),
      json::Optional("crl_number", &S::crl_number),
      json::Optional("is_delta", &S::is_delta),
      json::Field("revoked_count", &S::revoked_count),
      json::Optional("signature_algorithm", &S::signature_algorithm),
      json::Optional("sha256", &S::sha256),
      json::Optional("size_bytes", &S::size_bytes),
      json::Optional("error", &S::error),
  };
  return table;
}

const json::Table<CrlRevokedView>& CrlRevokedView::JsonTable() {
  using V = CrlRevokedView;
  static const json::Table<V> table{
      json::Field("monitor_id", &V::monitor_id), json::Field("source", &V::source),
      json::Field("origin", &V::origin),         json::Optional("crl", &V::crl),
      json::Field("total", &V::total),           json::Field("truncated", &V::truncated),
      json::Field("entries", &V::entries),
  };
  return table;
}

const json::Table<CrlRevokedPayload>& CrlRevokedPayload::JsonTable() {
  // A payload with any other member is refused as invalid before a monitor is looked up.
  static const json::Table<CrlRevokedPayload> table{
      json::Field("monitor_id", &CrlRevokedPayload::monitor_id),
  };
  return table;
}

// The caller holds mu. A first pass turns observations into rows, a second adds the configured
// monitors that had none. The days left and overdue are worked out from now, so they are as of the
// call and not of the observation.
std::vector<CrlMonitorStatus> Agent::crlMonitorStatusLocked(base::Time now,
                                                            const config::Config& config) {
  // The keys view the ids inside config and last only as long as it does. emplace keeps the first
  // of two monitors with one id, the same one crlRevoked finds.
  std::map<std::string_view, const config::CrlMonitor*> local;
  for (const config::CrlMonitor& monitor : config.crl_monitors) local.emplace(monitor.id, &monitor);
  std::map<std::string_view, bool> seen;

  std::vector<CrlMonitorStatus> rows;
  for (const Observation& observation : state.inventory) {
    if (observation.monitor_kind != "crl") continue;
    CrlMonitorStatus row{
        .id = observation.monitor_id,
        .origin = "cloud",
        .source = observation.location,
        .label = observation.notes,
        .enabled = true,
        .paused_on_platform = observation.paused,
        .observed_at = observation.observed_at,
        .error = observation.error,
    };
    if (observation.source == "platform") {
      if (observation.platform != config.api_base) continue;
    } else {
      auto it = local.find(observation.monitor_id);
      // An observation can outlast its monitor's place in the configuration; it then gets no row.
      if (it == local.end()) continue;
      const config::CrlMonitor& monitor = *it->second;
      row.origin = "agent";
      // The configuration wins over what the observation recorded, so an edited source or label
      // shows without a new observation.
      row.enabled = monitor.enabled;
      row.source = monitor.source;
      row.label = monitor.notes;
      seen[monitor.id] = true;
    }
    if (const std::optional<crl::Facts>& facts = observation.crl) {
      row.issuer_cn = facts->issuer_cn;
      row.issuer_dn = facts->issuer_dn;
      row.this_update = facts->this_update;
      row.next_update = facts->next_update;
      row.crl_number = facts->crl_number;
      row.is_delta = facts->is_delta;
      row.revoked_count = facts->revoked_count;
      row.signature_algorithm = facts->signature_algorithm;
      row.sha256 = facts->sha256;
      row.size_bytes = facts->size_bytes;
      row.days_remaining = facts->DaysRemaining(now);
      // A zero next_update stands for no date; without the check it would lie before now and read
      // as overdue.
      row.overdue = !facts->next_update.IsZero() && facts->next_update < now;
    }
    rows.push_back(std::move(row));
  }
  for (const config::CrlMonitor& monitor : config.crl_monitors) {
    if (seen.contains(monitor.id)) continue;
    rows.push_back(CrlMonitorStatus{.id = monitor.id,
                                    .origin = "agent",
                                    .source = monitor.source,
                                    .label = monitor.notes,
                                    .enabled = monitor.enabled});
  }
  // "agent" sorts before "cloud". Lowercasing puts /a/new.crl before /B/seen.crl, which plain byte
  // order would reverse; equal sources keep the order in which they were added.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.origin != b.origin) return a.origin < b.origin;
    return base::ToLowerASCII(a.source) < base::ToLowerASCII(b.source);
  });
  return rows;
}

ipc::Response Agent::crlRevoked(const base::Context& ctx, const ipc::Request& request) {
  CrlRevokedPayload asked;
  if (base::Status s = payload(request.payload.view(), asked); !s) {
    return bad("invalid", s.error().message());
  }
  // One copy serves the whole command, so the monitors searched and the api_base compared belong
  // together.
  const config::Config config = Config();
  std::string source;
  std::string origin;
  for (const config::CrlMonitor& monitor : config.crl_monitors) {
    if (monitor.id == asked.monitor_id) {
      source = monitor.source;
      origin = "agent";
      break;
    }
  }
  if (origin.empty()) {
    // Held for the search alone: source and origin are copied out, so the slow read below runs
    // without this lock.
    std::lock_guard lock(mu);
    for (const Observation& observation : state.inventory) {
      if (observation.source == "platform" && observation.monitor_kind == "crl" &&
          observation.monitor_id == asked.monitor_id && observation.platform == config.api_base) {
        source = observation.location;
        origin = "cloud";
        break;
      }
    }
  }
  if (origin.empty()) return bad("not-found", std::string(kCrlNotFoundText));

  base::Result<config::CrlSource> normalised = config::NormalizeCrlSource(source);
  if (!normalised) return bad("invalid", normalised.error().message());
  const bool platform = origin == "cloud";
  base::Result<std::string> data =
      platform ? CRL->ReadPlatform(ctx, normalised->source, normalised->kind)
               : CRL->Read(ctx, source, normalised->kind);
  if (!data) {
    Log.Debug("CRL distribution point read for the revoked list failed",
              {{"source", source}, {"error", data.error()}});
    // A platform read is refused with a fixed text, which keeps the source's address out of the
    // message; the full error goes to the debug log above. A local read gives its own text,
    // bounded to 1024.
    return bad("read", platform ? crl::FixedMessage(data.error())
                                : base::BoundedUTF8(data.error().message(), 1024));
  }
  base::Result<crl::ParsedCRL> parsed = crl::Parse(std::move(*data));
  if (!parsed) return bad("read", crl::ErrNotParseable.message());
  base::Result<crl::RevokedEntries> cursor = crl::Revoked(parsed->der);
  if (!cursor) return bad("read", std::string(kCrlEntriesUndecodableText));
  // One chunk is all the command lists, bounded by both entries and bytes: of 6000 short entries
  // the answer carries 5000, with total 6000 and truncated true.
  base::Result<crl::RevokedChunk> chunk = cursor->Next(kCrlChunkEntries, kCrlChunkBytes);
  if (!chunk) return bad("read", std::string(kCrlEntriesUndecodableText));

  // Logged before the answer is built, as that moves the entries out of the chunk and their count
  // with them.
  Log.Info("CRL distribution point revoked entries listed",
           {{"source", source},
            {"origin", origin},
            {"revoked", parsed->facts.revoked_count},
            {"listed", chunk->entries.size()}});
  return good(CrlRevokedView{.monitor_id = asked.monitor_id,
                             .source = source,
                             .origin = origin,
                             .crl = boundedCrlFacts(parsed->facts),
                             .total = cursor->Total(),
                             .truncated = !chunk->done,
                             .entries = std::move(chunk->entries)});
}

}  // namespace corvane::agent
