// The local scan: one full discovery run over every source in a fixed order (leased endpoints,
// TLS endpoints, certificate files, certificate stores, AD CS templates, CRLs), each certificate
// reported unless the ignore policy holds it back, and the inventory replaced by the result; and
// the lighter run of the leased endpoint checks alone.
#include "agent/scans/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/agent.h"
#include "agent/core/discovery_history.h"
#include "agent/jobs/texts.h"
#include "base/strings.h"
#include "cloud/errors.h"
#include "config/accessors.h"
#include "config/secret_refs.h"
#include "discovery/tls.h"

namespace corvane::agent {
namespace {

constexpr base::Duration kScanTimeout = std::chrono::minutes(10);
constexpr base::Duration kFileMonitorTimeout = std::chrono::seconds(30);
constexpr base::Duration kFilePatternTimeout = std::chrono::seconds(300);
constexpr std::string_view kTruncatedText = "Local inventory reached 3000 observations";

bool authenticationRefused(const base::Error& error) {
  const cloud::HTTPError* answer = error.As<cloud::HTTPError>();
  return answer != nullptr && (answer->Status == 401 || answer->Status == 403);
}

uint16_t portOf(int64_t port) { return static_cast<uint16_t>(std::clamp<int64_t>(port, 0, 65535)); }

// The enabled file monitors and certificate stores the scan did not read because its rows had
// reached the bound before their turn.
struct UnreadSources {
  size_t file_monitors = 0;
  size_t stores = 0;
};

// "Local inventory reached 3000 observations; kept 3000 of 3200 observed, and 2 file monitors and
// 1 certificate store were not read": the rows the scan stores of those it observed (the stored
// inventory's byte bound may then keep fewer, and says so), and what it never read.
std::string inventoryBoundText(size_t observed, const UnreadSources& unread) {
  std::string text = fmt::format("{}; kept {} of {} observed", kTruncatedText,
                                 std::min(observed, kMaxInventoryRows), observed);
  std::vector<std::string> sources;
  const auto count = [&](size_t n, std::string_view what) {
    if (n > 0) sources.push_back(fmt::format("{} {}{}", n, what, n == 1 ? "" : "s"));
  };
  count(unread.file_monitors, "file monitor");
  count(unread.stores, "certificate store");
  if (sources.empty()) return text;
  const bool one = unread.file_monitors + unread.stores == 1;
  return fmt::format("{}, and {} {} not read", text, fmt::join(sources, " and "),
                     one ? "was" : "were");
}

// The steps of one full scan after its deadline was set.
base::Status scanWithin(Agent& agent, const base::Context& ctx, const config::Config& config) {
  discovery::ProbeOptions options = agent.scans.probeOptions;
  options.clock = agent.clock;

  ScanRows managed = agent.steps.managed(agent, ctx, config);
  if (!managed.error) {
    if (authenticationRefused(managed.error.error())) {
      return base::Fail(std::string(kErrScanAuthenticationText));
    }
    agent.steps.cloudCheckFailed(
        agent, "managed-checks-failed", "managed-endpoints",
        "Internal TLS Probe - Cloud check failed; agent-configured discovery continues",
        managed.error.error());
  }
  std::vector<Observation> rows = std::move(managed.rows);
  const std::string computer = agent.hostName;

  for (const config::Monitor& monitor : config.monitors) {
    if (!monitor.enabled) continue;
    if (ctx.Done()) return ctx.Err();
    Observation row = discovery::TLS(ctx, monitor.host, portOf(monitor.port), options);
    row.source = "tls";
    row.monitor_id = monitor.id;
    agent.queueLocalObservation(row, computer, monitor.host, static_cast<int>(monitor.port),
                                monitor.notes);
    agent.logObservation(row);
    rows.push_back(std::move(row));
  }

  // Once the rows reach the bound no further file monitor or store is read; the scan says so, and
  // what it kept of all it observed, in one event once the last rows are in.
  UnreadSources unread;
  const std::vector<config::FileMonitor>& files = config.file_monitors;
  for (auto it = files.begin(); it != files.end(); ++it) {
    const config::FileMonitor& monitor = *it;
    if (!monitor.enabled) continue;
    if (ctx.Done()) return ctx.Err();
    if (rows.size() >= kMaxInventoryRows) {
      unread.file_monitors = static_cast<size_t>(
          std::count_if(it, files.end(), [](const config::FileMonitor& m) { return m.enabled; }));
      break;
    }
    std::vector<Observation> found;
    {
      // A missing or unreadable password is an empty one; the buffer is wiped when it goes.
      base::SecretBuffer password;
      if (agent.Secrets) {
        if (auto stored = agent.Secrets->Get(config::FileMonitorSecretRef(monitor.id))) {
          password = std::move(*stored);
        }
      }
      auto [limited, cancel] = base::WithTimeout(ctx, fileMonitorLimit(monitor));
      found = discovery::CertificateFiles(limited, password, monitor, options);
      cancel();
    }
    for (Observation& row : found) {
      row.source = "file";
      row.monitor_id = monitor.id;
      row.notes = monitor.notes;
      agent.queueLocalObservation(row, computer, "", 0, monitor.notes);
      agent.logObservation(row);
      rows.push_back(std::move(row));
    }
  }

  const auto monitored = [&](const config::Store& s) {
    return config::StoreMonitoringEnabled(config, s);
  };
  for (auto it = config.stores.begin(); it != config.stores.end(); ++it) {
    const config::Store& selection = *it;
    if (!monitored(selection)) continue;
    if (rows.size() >= kMaxInventoryRows) {
      unread.stores = static_cast<size_t>(std::count_if(it, config.stores.end(), monitored));
      break;
    }
    const bool by_template = !base::TrimSpace(selection.template_name).empty();
    discovery::StoreRows read = discovery::Store(ctx, selection, options);
    for (Observation& row : read.rows) {
      row.source = "store";
      row.monitor_id = selection.id;
      if (by_template) row.monitor_kind = "template";
      const std::string notes = row.notes;
      agent.queueLocalObservation(row, computer, "", 0, notes);
      agent.logObservation(row);
      rows.push_back(std::move(row));
    }
    if (!read.error) {
      const std::string message = read.error.error().message();
      agent.event("store-discovery-failed", selection.id, message);
      rows.push_back(storeFailureRow(selection, message, agent.clock->Now()));
    }
  }

  discovery::StoreRows adcs = agent.scanAdcsTemplates(ctx, computer, config);
  std::move(adcs.rows.begin(), adcs.rows.end(), std::back_inserter(rows));
  if (!adcs.error) {
    agent.steps.cloudCheckFailed(agent, "adcs-template-scan-failed", "adcs-templates/agent/all",
                                 "AD CS certificate template monitoring failed",
                                 adcs.error.error());
  }

  ScanRows crls = agent.steps.scanCrlMonitors(agent, ctx, computer, config);
  std::move(crls.rows.begin(), crls.rows.end(), std::back_inserter(rows));
  if (!crls.error) {
    agent.steps.cloudCheckFailed(agent, "crl-monitor-scan-failed", "crl-monitors/agent/all",
                                 "CRL distribution point monitoring failed", crls.error.error());
  }

  for (Observation& row : rows) row = persistentObservation(row);
  // The rows cut off are the last observed: the AD CS and CRL rows, which are read past the bound.
  if (rows.size() > kMaxInventoryRows || unread.file_monitors > 0 || unread.stores > 0) {
    agent.event("inventory-truncated", "", inventoryBoundText(rows.size(), unread));
    rows.resize(std::min(rows.size(), kMaxInventoryRows));
  }
  // Rows the stored inventory's byte bound leaves out are announced there, with their count.
  if (base::Status stored = agent.persistScanResults(rows, false, config); !stored) return stored;

  std::vector<ObservationCounts> counts;
  counts.reserve(rows.size());
  for (const Observation& row : rows) {
    counts.push_back({.certificate = row.certificate.has_value(),
                      .crl = row.crl.has_value(),
                      .failed = !row.error.empty()});
  }
  agent.event("scan-completed", "", scanSummary(counts));
  return base::Ok();
}

}  // namespace

base::Duration fileMonitorLimit(const config::FileMonitor& monitor) {
  return discovery::IsPattern(monitor.path) ? kFilePatternTimeout : kFileMonitorTimeout;
}

Observation storeFailureRow(const config::Store& selection, std::string_view error,
                            base::Time now) {
  Observation row;
  row.source = "store";
  row.monitor_id = selection.id;
  row.monitor_kind = base::TrimSpace(selection.template_name).empty() ? "store" : "template";
  row.location = selection.location + "/" + selection.name;
  row.error = std::string(error);
  row.observed_at = now;
  return row;
}

base::Status Agent::scan(const base::Context& ctx, const config::Config& config) {
  event("scan-started", "", "Certificate scan and report started");
  if (base::Status ready = persistenceReady(); !ready) return ready;
  Log.Info("Certificate discovery started", {{"managed_checks", config.managed_checks},
                                             {"local_monitors", config.monitors.size()},
                                             {"files", config.file_monitors.size()},
                                             {"stores", config.stores.size()},
                                             {"crls", config.crl_monitors.size()}});
  auto [limited, cancel] = base::WithTimeout(ctx, kScanTimeout);
  base::Status result = scanWithin(*this, limited, config);
  cancel();
  return result;
}

base::Status Agent::scanManaged(const base::Context& ctx, const config::Config& config) {
  if (!config.managed_checks || config.api_base.empty()) return base::Ok();
  if (credentialSuspended()) {
    Log.Warn("Internal TLS Probe - Cloud scan skipped: the platform rejected the agent credential");
    return base::Ok();
  }
  auto [limited, cancel] = base::WithTimeout(ctx, kScanTimeout);
  ScanRows managed = steps.managed(*this, limited, config);
  cancel();
  base::Status stored = persistScanResults(managed.rows, true, config);
  if (!managed.error && !stored) {
    return base::Fail(managed.error.error().message() + "\n" + stored.error().message());
  }
  if (!managed.error) return managed.error;
  if (!stored) return base::Fail(stored.error());
  return base::Ok();
}

void Agent::queueLocalObservation(Observation& observation, std::string_view computer_name,
                                  std::string_view host, int port, std::string_view notes) {
  if (observation.certificate) {
    observation.report_skipped_by_policy = neighbours.reporting->queueInternalCertificate(
        *this, computer_name, host, port, notes, *observation.certificate, observation.chain_der);
  }
  observation = persistentObservation(observation);
}

void Agent::logObservation(const Observation& observation) {
  if (!observation.error.empty()) {
    Log.Error("Certificate scan failed", {{"location", observation.location},
                                          {"error", observation.error},
                                          {"captured_count", observation.chain_der.size()},
                                          {"submitted_count", 0},
                                          {"omission_reason", "capture_failed"}});
    return;
  }
  if (!observation.certificate) return;
  Log.Info("Certificate discovered", {{"location", observation.location},
                                      {"subject", observation.certificate->Subject},
                                      {"thumbprint", observation.certificate->Thumbprint},
                                      {"expires", observation.certificate->NotAfter}});
}

}  // namespace corvane::agent
