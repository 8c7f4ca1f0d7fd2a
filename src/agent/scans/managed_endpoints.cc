// The platform-leased endpoint checks: claims, probes, result submissions and the memory of the
// endpoints this agent has checked.
#include "agent/scans/managed_endpoints.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "agent/connection/chain_evidence.h"
#include "agent/connection/credential_custody.h"
#include "agent/core/agent.h"
#include "agent/core/bounded_text.h"
#include "agent/core/discovery_history.h"
#include "base/json/value.h"
#include "cloud/errors.h"
#include "config/identifiers.h"
#include "discovery/tls.h"

namespace corvane::agent {
namespace {

using namespace std::chrono_literals;

// Slept after each endpoint, the last of a batch included, so it also spaces one batch from the
// next claim.
constexpr base::Duration kEndpointPause = 250ms;
// A lease with less than this left is reported as failed instead of probed; exactly 15 s is still
// probed.
constexpr base::Duration kShortestLease = 15s;
constexpr base::Duration kExpiredReportLimit = 10s;
// A longer Retry-After ends the submission at once; one of exactly 60 s is still waited out.
constexpr base::Duration kLongestRetryAfter = 60s;
// Counts the first send, so at most two waits lie between the attempts.
constexpr int kSubmissionAttempts = 3;

// The length of the base64 text of the row's certificate: the facts carry it up to their own
// size limit, beyond which only the DER shows how long it would be.
size_t certificateB64Length(const Observation& row) {
  if (!row.certificate) return 0;
  // Text already in the facts gives its own length. With neither text nor DER the result is 0,
  // which passes the size check.
  if (!row.certificate->CertificateB64.empty() || row.chain_der.empty()) {
    return row.certificate->CertificateB64.size();
  }
  // Base64 turns each started group of 3 bytes into 4 characters, padding included: 26,000 bytes
  // give 8,667 groups and 34,668 characters.
  return (row.chain_der.front().size() + 2) / 3 * 4;
}

// Takes the map by value so that its values can be moved out; the keys are const inside a map and
// are passed on as they are.
base::json::Value objectValue(std::map<std::string, base::json::Value> members) {
  base::json::Object object;
  for (auto& [key, value] : members) object.Set(key, std::move(value));
  return base::json::Value::MakeObject(std::move(object));
}

}  // namespace

std::map<std::string, KnownManagedEndpoint> boundedManagedEndpoints(
    std::map<std::string, KnownManagedEndpoint> endpoints, base::Time now) {
  std::vector<std::pair<std::string, KnownManagedEndpoint>> kept;
  const base::Time oldest = now.Add(-kManagedEndpointMemory);
  for (auto& [id, endpoint] : endpoints) {
    // The comparison is strict, so an entry seen exactly at the cutoff stays. A zero time means no
    // known sighting and is dropped.
    if (!config::ValidUUID(id) || endpoint.last_seen.IsZero() || endpoint.last_seen < oldest) {
      continue;
    }
    endpoint.label = base::BoundedUTF8(endpoint.label, kManagedEndpointLabelBytes);
    kept.emplace_back(id, std::move(endpoint));
  }
  // Up to the limit no sort is needed, as the result is a map again and loses the order by time.
  if (kept.size() > kMaxManagedEndpoints) {
    // Newest first; of equal times the smaller key (map order) is kept.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.second.last_seen > b.second.last_seen;
    });
    kept.resize(kMaxManagedEndpoints);
  }
  std::map<std::string, KnownManagedEndpoint> out;
  // The vector's pairs have non-const keys, so here the key can be moved as well.
  for (auto& [id, endpoint] : kept) out.emplace(std::move(id), std::move(endpoint));
  return out;
}

// Claims a batch, remembers its endpoints and probes them one by one, until a claim comes back
// empty, a step fails or the batch limit is reached. Rows gathered before a failure are returned
// together with its error. The caller must not hold mu, which is taken here and in
// rememberManagedEndpoints.
ScanRows Agent::managed(const base::Context& ctx, const config::Config& config) {
  ScanRows out;
  if (!config.managed_checks || config.api_base.empty()) {
    Log.Info("Internal TLS Probe - Cloud scanning is disabled or not configured");
    return out;
  }
  // The credential is stored under the API base, so a changed base finds none until one is stored
  // for it.
  base::Result<base::SecretBuffer> key = Secrets->Get("cloud:" + config.api_base);
  if (!key || key->empty()) {
    Log.Warn("Internal TLS Probe - Cloud scan skipped: platform credential is not configured");
    return out;
  }
  const std::string& computer = hostName;
  for (int batch = 1; batch <= kMaxManagedBatches; ++batch) {
    Log.Debug("Requesting Internal TLS Probe - Cloud assignments from Corvane", {{"batch", batch}});
    base::Result<std::vector<cloud::ManagedEndpoint>> claimed =
        cloud::Claim(Cloud, ctx, config.api_base, *key, computer);
    if (!claimed) {
      // Just the errors that authRejection classes as a refused credential are recorded in the
      // state; other claim errors are logged and returned.
      if (const AuthRejection refusal = authRejection(claimed.error()); refusal.rejected) {
        std::lock_guard lock(mu);
        // The rejection stays in memory whatever the write does; the next write keeps it.
        (void)changeStateLocked(
            [&](State&) { recordCredentialRejectionLocked(refusal.status, kManagedClaimRoute); });
      }
      Log.Error("Could not claim Internal TLS Probe - Cloud assignments",
                {{"error", claimed.error()}});
      out.error = base::Fail(claimed.error());
      return out;
    }
    if (claimed->empty()) {
      Log.Info("No further Internal TLS Probe - Cloud assignments are due for this agent",
               {{"scanned", out.rows.size()}});
      return out;
    }
    // Done before the first probe, so an endpoint is remembered whatever its check gives.
    rememberManagedEndpoints(*claimed);
    for (const cloud::ManagedEndpoint& endpoint : *claimed) {
      ManagedProbe probe = probeManagedEndpoint(ctx, *key, computer, config, endpoint);
      // The row is taken before the error is looked at, so an endpoint whose submission failed
      // still appears in the result.
      if (probe.row) out.rows.push_back(std::move(*probe.row));
      if (!probe.error) {
        out.error = std::move(probe.error);
        return out;
      }
      if (base::Status s = clock->Sleep(ctx, kEndpointPause); !s) {
        out.error = std::move(s);
        return out;
      }
    }
  }
  // Reached after the last permitted batch; the pass then ends without an error even if more
  // assignments are due.
  return out;
}

// Checks one leased endpoint and submits the outcome while the lease runs. The returned error
// decides whether managed goes on to the next endpoint; a failed TLS probe is no such error, it is
// a result to report.
ManagedProbe Agent::probeManagedEndpoint(const base::Context& ctx, const base::SecretBuffer& key,
                                         std::string_view computer, const config::Config& config,
                                         const cloud::ManagedEndpoint& endpoint) {
  const std::string& host = endpoint.Hostname;
  Log.Info("Scanning Internal TLS Probe - Cloud assignment",
           {{"host", host}, {"port", endpoint.Port}});
  // Negative when the lease has already run out, which takes the same branch as one that is too
  // short.
  const base::Duration remaining = endpoint.LeaseExpiresAt.Sub(clock->Now());
  if (remaining < kShortestLease) {
    Log.Warn("Internal TLS Probe - Cloud lease expires too soon; reporting the failed check",
             {{"host", host},
              {"remaining_seconds",
               std::chrono::duration_cast<std::chrono::seconds>(remaining.Chrono()).count()}});
    // The lease is nearly or already over and cannot bound this request, so it gets a limit of its
    // own.
    auto [limited, cancel] = base::WithTimeout(ctx, kExpiredReportLimit);
    base::Status reported =
        cloud::ManagedResult(Cloud, limited, config.api_base, key, endpoint,
                             base::json::Value::Null(), kManagedLeaseExpiredText);
    cancel();
    if (!reported) {
      Log.Error("Expired Internal TLS Probe - Cloud lease could not be reported",
                {{"host", host}, {"error", reported.error()}});
    }
    // No row and a default, successful status: even a failed report of an expired lease does not
    // end the pass.
    return {};
  }

  discovery::ProbeOptions probe;
  probe.clock = clock;
  Observation row = discovery::TLS(ctx, host, static_cast<uint16_t>(endpoint.Port), probe);
  // The error is set before the row is logged, submitted and stored, so these see the same
  // failure; the certificate itself stays in the row.
  if (row.certificate && certificateB64Length(row) > kMaxReportCertificateB64) {
    row.error = std::string(kManagedSizeLimitText);
  }
  row.source = "platform";
  row.monitor_id = endpoint.ID;
  row.platform = config.api_base;
  logObservation(row);
  // Set after logObservation, so the row passed to that call does not yet carry the label.
  row.notes = endpoint.Label;

  // What is left of the lease is measured again because the probe took part of it. This one limit
  // covers all attempts and the waits between them.
  auto [leased, cancel] = base::WithTimeout(ctx, endpoint.LeaseExpiresAt.Sub(clock->Now()));
  ManagedSubmission submitted =
      submitManagedObservation(leased, key, computer, config, endpoint, row);
  cancel();
  // Must come before persistentObservation below, so that the stored form carries the flag.
  if (submitted.skipped) row.report_skipped_by_policy = true;

  const bool attached =
      row.certificate && row.error.empty() && !row.certificate->CertificateB64.empty();
  const std::string fingerprint = row.certificate ? row.certificate->SHA256 : std::string();
  ManagedProbe out{.row = persistentObservation(row), .error = std::move(submitted.error)};
  // A policy skip logs no report outcome here, but an error in sending the skip is still in out.
  if (submitted.skipped) return out;
  if (!out.error) {
    Log.Error("Internal TLS Probe - Cloud result report failed",
              {{"host", host},
               {"port", endpoint.Port},
               {"fingerprint_sha256", fingerprint},
               {"certificate_der_attached", attached},
               {"error", out.error.error()}});
  } else if (!row.certificate || !row.error.empty()) {
    Log.Info("Internal TLS Probe - Cloud failure reported to Corvane",
             {{"host", host}, {"port", endpoint.Port}, {"scan_error", row.error}});
  } else {
    Log.Info("Internal TLS Probe - Cloud certificate reported to Corvane",
             {{"host", host},
              {"port", endpoint.Port},
              {"fingerprint_sha256", fingerprint},
              {"certificate_der_attached", attached}});
  }
  return out;
}

// Sends the row as a certificate, a failure text or a policy skip, and retries temporary failures.
// The context must end no later than the lease, since the loop itself does not look at the expiry.
ManagedSubmission Agent::submitManagedObservation(
    const base::Context& ctx, const base::SecretBuffer& key, std::string_view computer,
    const config::Config& config, const cloud::ManagedEndpoint& endpoint, const Observation& row) {
  const cloud::Jitter& jitter = scans.managedJitter ? scans.managedJitter : cloud::DefaultJitter();
  const auto captured = static_cast<int64_t>(row.chain_der.size());
  base::Status status;
  for (int attempt = 0; attempt < kSubmissionAttempts; ++attempt) {
    // Read anew for each attempt, so a policy that changed during a wait decides about the next
    // send.
    const IgnoredPolicy policy = reportingPolicy(key, config);
    // A null payload goes with a problem text and reports a failed check; an object goes with an
    // empty text and reports success.
    base::json::Value payload = base::json::Value::Null();
    std::string problem;
    if (row.certificate) {
      const certificates::Facts& facts = *row.certificate;
      const PolicyVerdict verdict = policyStatus(policy, facts);
      if (verdict.ignored || !verdict.usable) {
        logChainEvidence(
            "submission",
            {.captured = captured,
             .submitted = 0,
             .omission = verdict.ignored ? "ignored_certificate" : "policy_unavailable"},
            facts);
        // The skip is sent once; its error is returned without going through the retry loop.
        return {.skipped = true,
                .error = cloud::ManagedPolicySkip(Cloud, ctx, config.api_base, key, endpoint)};
      }
      if (certificateB64Length(row) <= kMaxReportCertificateB64) {
        CertificateReport report =
            makeCertificateReport(computer, endpoint.Hostname, static_cast<int>(endpoint.Port),
                                  endpoint.Label, facts, row.chain_der);
        // Must run before the report is moved into the payload, as it puts the evidence into the
        // report's notes.
        annotateChainReport(report.report, report.evidence);
        logChainEvidence("submission", report.evidence, facts);
        payload = objectValue(std::move(report.report));
      } else {
        logChainEvidence("submission",
                         {.captured = captured, .submitted = 0, .omission = "size_limit"}, facts);
        problem = std::string(kManagedSizeLimitText);
      }
    } else {
      Log.Info("Certificate chain capture unavailable", {{"host", endpoint.Hostname},
                                                         {"captured_count", 0},
                                                         {"submitted_count", 0},
                                                         {"omission_reason", "capture_failed"}});
      problem = row.error;
    }
    status = cloud::ManagedResult(Cloud, ctx, config.api_base, key, endpoint, payload, problem);
    // Testing for the last attempt here avoids a wait that no send would follow.
    if (status || ctx.Done() || attempt + 1 == kSubmissionAttempts) break;

    base::Duration wait = cloud::Backoff(attempt, jitter);
    if (const auto* refusal = status.error().As<cloud::HTTPError>()) {
      // A 400 ends here as permanent, a 503 asking for 120 s as too long. Errors that are not HTTP
      // answers skip this test and wait the plain backoff.
      if (!refusal->Temporary() || refusal->RetryAfter > kLongestRetryAfter) break;
      wait = std::max(wait, refusal->RetryAfter);
    }
    if (base::Status s = clock->Sleep(ctx, wait); !s) return {.skipped = false, .error = s};
  }
  return {.skipped = false, .error = std::move(status)};
}

void Agent::rememberManagedEndpoints(const std::vector<cloud::ManagedEndpoint>& endpoints) {
  if (endpoints.empty()) return;
  std::lock_guard lock(mu);
  const base::Time now = clock->Now();
  // The changes are made in a copy, so a failed write leaves the live map as it was.
  std::map<std::string, KnownManagedEndpoint> next = state.managed_endpoints;
  for (const cloud::ManagedEndpoint& endpoint : endpoints) {
    // An endpoint already known is overwritten, which renews its time and takes over a changed
    // host, port or label.
    next[endpoint.ID] = KnownManagedEndpoint{
        .hostname = endpoint.Hostname,
        .port = endpoint.Port,
        .label = base::BoundedUTF8(endpoint.Label, kManagedEndpointLabelBytes),
        .last_seen = now,
    };
  }
  if (base::Status s = changeStateLocked<&State::managed_endpoints>([&](State& live) {
        // Old entries are bounded along with the new ones. The new ones carry `now`, so when the
        // map is too large the older ones go first.
        live.managed_endpoints = boundedManagedEndpoints(std::move(next), now);
      });
      !s) {
    Log.Warn("Internal TLS Probe - Cloud assignment memory could not be persisted",
             {{"error", s.error()}});
  }
}

}  // namespace corvane::agent
