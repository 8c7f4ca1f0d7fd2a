// The operator texts that name jobs and summarise their results in the activity log: job
// descriptions with their certificate labels, the elapsed-time suffix, the summary of an issued
// certificate and the summary of a scan. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "base/time.h"
#include "certificates/facts.h"
#include "config/config.h"

namespace corvane::agent {

// The friendly name of the first certificate with exactly this ID whose friendly name is not
// blank (untrimmed), else the ID.
std::string certificateLabel(std::string_view certificate_id, const config::Config& config);

// The label of the job's command ("Renew now", ...), followed by " for " and the certificate
// label when the job names a certificate.
std::string jobDescription(const Job& job, const config::Config& config);

// " (took 1m15s)": the time from `start` to `now` rounded to whole seconds (never negative);
// empty when `start` is the zero time.
std::string elapsedText(base::Time start, base::Time now);

// " (name; 3 names; expires 2026-06-01; thumbprint AB:CD:...)" of an issued certificate's facts,
// each part only when it applies; empty without facts or parts.
std::string issuedSummary(const std::optional<certificates::Facts>& facts);

// A 40-hex thumbprint as upper-case byte pairs joined by ":"; empty for anything else.
std::string displayThumbprint(std::string_view thumbprint);

// What one observation of a scan holds.
struct ObservationCounts {
  bool certificate = false;  // certificate facts
  bool crl = false;          // CRL facts
  bool failed = false;       // an error text
};

// "Certificate scan completed: 5 observation(s); 3 certificate(s), 1 CRL(s), 1 error(s)".
std::string scanSummary(const std::vector<ObservationCounts>& rows);

}  // namespace corvane::agent
