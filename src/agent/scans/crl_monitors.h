// The CRL monitors: one pass over every monitored CRL distribution point per local scan
// (scanCrlMonitors of Agent), the CRL rows of the status document (crlMonitorStatusLocked) and
// the local command crl.revoked (crlRevoked); see crl_monitors.cc, crl_status.cc. The records
// here are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/bind.h"
#include "base/time.h"
#include "crl/report.h"

namespace corvane::agent {

inline constexpr std::string_view kCrlReportRoute = "crl-monitors/report";
// The revoked entries of one upload or listing: at most this many, and this many bytes of
// estimated JSON.
inline constexpr size_t kCrlChunkEntries = 5000;
inline constexpr size_t kCrlChunkBytes = 786'432;
// The most bytes of inline CRLs the read cache of one pass keeps for later monitors of the same
// source. Past it, a later report of a source carries the CRL's facts instead of its bytes: the
// platform may assign thousands of sources, each of which would otherwise stay in memory until
// the pass ends.
inline constexpr size_t kMaxCachedCrlBytes = size_t{16} << 20;
inline constexpr std::string_view kCrlNotFoundText =
    "this CRL distribution point is no longer configured for this agent; run Scan and Report and "
    "open the newest results";
inline constexpr std::string_view kCrlEntriesUndecodableText =
    "the CRL's revoked entries could not be decoded";

// One row of the status document's "crl_monitors".
struct CrlMonitorStatus {
  std::string id{};
  std::string origin{};  // "agent" (local monitor) or "cloud" (platform monitor)
  std::string source{};
  std::string label{};
  bool enabled = false;
  bool paused_on_platform = false;
  base::Time observed_at{};
  std::string issuer_cn{};
  std::string issuer_dn{};
  base::Time this_update{};
  base::Time next_update{};
  std::optional<int64_t> days_remaining{};  // absent when unknown
  bool overdue = false;
  std::string crl_number{};
  bool is_delta = false;
  int64_t revoked_count = 0;
  std::string signature_algorithm{};
  std::string sha256{};
  int64_t size_bytes = 0;
  std::string error{};

  static const base::json::Table<CrlMonitorStatus>& JsonTable();
};

// The data of a successful crl.revoked answer.
struct CrlRevokedView {
  std::string monitor_id{};
  std::string source{};
  std::string origin{};
  std::optional<crl::Facts> crl{};
  int64_t total = 0;
  bool truncated = false;
  std::vector<crl::RevokedEntry> entries{};  // written as [] when empty

  static const base::json::Table<CrlRevokedView>& JsonTable();
};

// The payload of crl.revoked.
struct CrlRevokedPayload {
  std::string monitor_id;

  static const base::json::Table<CrlRevokedPayload>& JsonTable();
};

}  // namespace corvane::agent
