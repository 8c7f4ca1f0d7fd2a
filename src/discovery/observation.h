// The record every discovery probe yields: one discovered certificate, one CRL read, or one failed
// probe, with where and how it was found. Rows are plain values; the probes fill the location,
// time and findings, and the caller stamps source, monitor and notes. The service state keeps the
// rows of its inventory in this form (without the chain).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "certificates/facts.h"
#include "crl/report.h"

namespace corvane::base::json {
template <class R>
class Table;
}  // namespace corvane::base::json

namespace corvane::discovery {

struct Observation {
  // "tls", "file", "store", "crl" or "platform": set by the caller, never by a probe.
  std::string source;
  std::string monitor_id;
  // Empty, "template", "crl" or "adcs-template".
  std::string monitor_kind;
  // The API base of the platform that assigned the work; platform rows only.
  std::string platform;
  // Facts of the leaf, the first certificate found.
  std::optional<certificates::Facts> certificate;
  // DER of every certificate found, leaf first. Never written: dropped before a row is stored.
  std::vector<std::vector<uint8_t>> chain_der;
  bool report_skipped_by_policy = false;
  std::optional<crl::Facts> crl;
  bool paused = false;
  // Where the probe looked: a path or pattern, host:port, store location\name, or a CRL source.
  std::string location;
  // Why the probe failed, as a fixed text.
  std::string error;
  // TLS rows: the leaf verified for the host against the system's roots.
  bool trusted = false;
  // When the probe of this location began (UTC).
  base::Time observed_at;
  std::string notes;

  static const base::json::Table<Observation>& JsonTable();
};

}  // namespace corvane::discovery
