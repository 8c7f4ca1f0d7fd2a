/*
 * Builds the short operator phrases for jobs and scans from plain values, without touching agent
 * state. A job's description joins a fixed command label with the certificate's label. The elapsed
 * time and the issued facts are suffixes that either start with a space or are empty, so a caller
 * can append them unchecked. Unknown commands and certificates fall back to their raw text instead
 * of failing.
 */
#include "agent/jobs/texts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace corvane::agent {
namespace {

std::string_view commandLabel(std::string_view command) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"scan", "Certificate scan"},        {"acme.issue", "Issue / replace"},
      {"acme.renew", "Scheduled renewal"}, {"acme.force-renew", "Renew now"},
      {"acme.revoke", "Revoke"},           {"deployment.retry", "Install again"},
  };
  for (const auto& [c, label] : kLabels) {
    if (c == command) return label;
  }
  // This is a view of the caller's own text, so it must not outlive that text; jobDescription
  // copies it at once.
  return command;
}

}  // namespace

std::string displayThumbprint(std::string_view thumbprint) {
  // The fixed length also guarantees that the loop below meets no odd digit at the end.
  if (thumbprint.size() != 40 ||
      !std::all_of(thumbprint.begin(), thumbprint.end(), base::IsHexDigit)) {
    return "";
  }
  const std::string hex = base::ToUpperASCII(thumbprint);
  std::string out;
  // 40 digits plus the 19 colons between 20 pairs.
  out.reserve(59);
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

std::string certificateLabel(std::string_view certificate_id, const config::Config& config) {
  for (const config::Certificate& c : config.certificates) {
    if (c.id == certificate_id && !base::TrimSpace(c.friendly_name).empty()) {
      return c.friendly_name;
    }
  }
  return std::string(certificate_id);
}

std::string jobDescription(const Job& job, const config::Config& config) {
  std::string text(commandLabel(job.command));
  if (!job.certificate_id.empty()) text += " for " + certificateLabel(job.certificate_id, config);
  return text;
}

std::string elapsedText(base::Time start, base::Time now) {
  if (start.IsZero()) return "";
  // A clock set back between the two times would give a negative span, which counts as zero.
  const int64_t ns = std::max<int64_t>(now.Sub(start).Nanoseconds(), 0);
  // Adding half a second before the truncating division rounds to the nearest second: 59.6 s
  // becomes 60.1 s and gives 60, while 0.4 s becomes 0.9 s and gives 0.
  const int64_t seconds = (ns + 500'000'000) / 1'000'000'000;
  return " (took " + (base::kSecond * seconds).String() + ")";
}

std::string issuedSummary(const std::optional<certificates::Facts>& facts) {
  if (!facts) return "";
  std::vector<std::string> parts;
  if (!facts->Subject.empty()) {
    parts.push_back(facts->Subject);
  } else if (!facts->SANs.empty() && !facts->SANs.front().empty()) {
    parts.push_back(facts->SANs.front());
  }
  // The count includes a name already shown as the first part; a single name adds no count.
  if (facts->SANs.size() >= 2) parts.push_back(fmt::format("{} names", facts->SANs.size()));
  if (!facts->NotAfter.IsZero()) {
    const base::Time::Civil d = facts->NotAfter.UTC();
    parts.push_back(fmt::format("expires {:04}-{:02}-{:02}", d.year, d.month, d.day));
  }
  if (std::string t = displayThumbprint(facts->Thumbprint); !t.empty()) {
    parts.push_back("thumbprint " + t);
  }
  if (parts.empty()) return "";
  return " (" + fmt::format("{}", fmt::join(parts, "; ")) + ")";
}

std::string scanSummary(const std::vector<ObservationCounts>& rows) {
  int64_t certificates = 0;
  int64_t crls = 0;
  int64_t errors = 0;
  for (const ObservationCounts& row : rows) {
    // The order decides where a row with several flags counts: an error beats a CRL, and a CRL
    // beats a certificate. A row with no flag appears only in the total.
    if (row.failed) {
      ++errors;
    } else if (row.crl) {
      ++crls;
    } else if (row.certificate) {
      ++certificates;
    }
  }
  std::string parts = fmt::format("{} certificate(s)", certificates);
  if (crls > 0) parts += fmt::format(", {} CRL(s)", crls);
  if (errors > 0) parts += fmt::format(", {} error(s)", errors);
  return fmt::format("Certificate scan completed: {} observation(s); {}", rows.size(), parts);
}

}  // namespace corvane::agent
