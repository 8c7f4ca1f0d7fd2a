// What the platform asks the agent to watch besides what it finds itself, and where the findings
// go: CRL sources to monitor and their reports, AD CS templates to look for, the policy of
// certificates to leave out of reports, and internal TLS endpoints leased to the agent for
// checking. Every entry from the platform is checked here; a list or batch with one bad entry is
// refused whole.
//
// Stateless; callers may run these operations on any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/json/value.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/client.h"
#include "crl/report.h"

namespace corvane::cloud {

inline constexpr size_t kPageSize = 500;
inline constexpr size_t kMaxListedEntries = 20'000;
inline constexpr size_t kMaxIgnoredFingerprints = 50'000;
inline constexpr size_t kMaxManagedBatch = 20;
inline constexpr base::Duration kMaxLease = std::chrono::hours(1);

// One CRL source the platform asks the agent to monitor.
struct CrlMonitor {
  std::string ID{};          // not blank, at most 128 bytes, no control character
  std::string Source{};      // not blank, at most 2048 bytes, no control character
  std::string SourceKind{};  // "url" or "file"
  std::string Label{};
  std::string AgentComputerName{};
  std::string Origin{};
  bool IsPaused = false;

  static const base::json::Table<CrlMonitor>& JsonTable();
};

struct CrlReportAck {
  std::string ID{};
  std::string Status{};
  std::string Origin{};
  bool CrlChanged = false;
  bool RevokedWanted = false;

  static const base::json::Table<CrlReportAck>& JsonTable();
};

struct CrlRevokedAck {
  std::string Status{};
  int64_t Accepted = 0;
  bool Synced = false;

  static const base::json::Table<CrlRevokedAck>& JsonTable();
};

struct AdcsTemplate {
  std::string TemplateName{};  // not blank, under 256 bytes
  std::string Label{};
  bool IsPaused = false;

  static const base::json::Table<AdcsTemplate>& JsonTable();
};

// Certificates to leave out of reports.
struct IgnoredPolicy {
  std::string Scope{};                      // "<tenant>/<organization>", lower case
  std::vector<std::string> Fingerprints{};  // unique lower-case SHA-256 hex, in platform order
};

// One internal TLS endpoint leased to the agent.
struct ManagedEndpoint {
  std::string ID{};
  std::string Hostname{};
  int64_t Port = 0;
  std::string Label{};
  std::string LeaseToken{};
  // On the agent's clock once the batch has been validated.
  base::Time LeaseExpiresAt{};

  static const base::json::Table<ManagedEndpoint>& JsonTable();
};

struct RecheckRequest {
  std::string ComputerName{};
  std::vector<std::string> EndpointIDs{};
  std::optional<std::vector<std::string>> Hostnames{};  // null when absent
  std::string Reason{};
  std::string RenewalID{};
  std::string CertificateThumbprint{};

  static const base::json::Table<RecheckRequest>& JsonTable();
};

// A character below U+0020, or U+007F.
bool controlCharacters(std::string_view text);
base::Status validCrlMonitor(const CrlMonitor& monitor);

// Checks a batch of leases and re-bases each expiry onto the agent's clock: with a server date,
// the remaining time (expiry - server date, more than 0 and at most 1 h) is added to
// `receivedAt`; without one the expiry is left as sent.
base::Result<std::vector<ManagedEndpoint>> validateLeases(std::vector<ManagedEndpoint> rows,
                                                          base::Time serverDate,
                                                          base::Time receivedAt);

// The paged lists; a 404 on any page ends the list with the entries gathered so far.
base::Result<std::vector<CrlMonitor>> CrlMonitors(const Client& client, const base::Context& ctx,
                                                  std::string_view base,
                                                  const base::SecretBuffer& key);
base::Result<std::vector<AdcsTemplate>> AdcsTemplates(const Client& client,
                                                      const base::Context& ctx,
                                                      std::string_view base,
                                                      const base::SecretBuffer& key);

base::Result<CrlReportAck> ReportCrl(const Client& client, const base::Context& ctx,
                                     std::string_view base, const base::SecretBuffer& key,
                                     const crl::Report& report);
base::Result<CrlRevokedAck> ReportCrlRevoked(const Client& client, const base::Context& ctx,
                                             std::string_view base, const base::SecretBuffer& key,
                                             const crl::RevokedUpload& upload);

// `selectedOrganization` is the configured policy organization or empty; a tenant-wide key needs
// one.
base::Result<IgnoredPolicy> IgnoredCertificates(const Client& client, const base::Context& ctx,
                                                std::string_view base,
                                                const base::SecretBuffer& key,
                                                std::string_view selectedOrganization);

// Leases the endpoints due for this computer. One attempt.
base::Result<std::vector<ManagedEndpoint>> Claim(const Client& client, const base::Context& ctx,
                                                 std::string_view base,
                                                 const base::SecretBuffer& key,
                                                 std::string_view computer);
// Asks for 1 to 20 endpoints to be checked again now. One attempt. RecheckUnsupported tells a
// platform without managed endpoints.
base::Result<std::vector<ManagedEndpoint>> Recheck(const Client& client, const base::Context& ctx,
                                                   std::string_view base,
                                                   const base::SecretBuffer& key,
                                                   const RecheckRequest& request);

// Reports the check of one leased endpoint: `certificate` is the caller's certificate report, or
// null when the probe failed with `probeError`. One attempt; the caller retries with Backoff.
base::Status ManagedResult(const Client& client, const base::Context& ctx, std::string_view base,
                           const base::SecretBuffer& key, const ManagedEndpoint& row,
                           const base::json::Value& certificate, std::string_view probeError);

// Reports that local policy skipped the endpoint. With retries.
base::Status ManagedPolicySkip(const Client& client, const base::Context& ctx,
                               std::string_view base, const base::SecretBuffer& key,
                               const ManagedEndpoint& row);

}  // namespace corvane::cloud
