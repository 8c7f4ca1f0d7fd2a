/*
 * Checks the exact operator texts, spaces and punctuation included, against tables of inputs and
 * wanted strings. Each test loops over its own table with EXPECT_EQ, so one wrong row doesn't hide
 * the others. The description test takes its configuration from a helper, while the rest build
 * their values in place from fixed times and facts.
 */
#include "agent/jobs/texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace corvane::agent {
namespace {

// One usable name, one of spaces only and one with padding, to tell the blank check apart from
// trimming. The ID "gone" used below is left out on purpose, as the unknown certificate.
config::Config WithCertificates() {
  config::Config config;
  for (auto [id, name] : {std::pair{"web", "Web site"}, {"blank", "   "}, {"pad", "  Mail  "}}) {
    config::Certificate c;
    c.id = id;
    c.friendly_name = name;
    config.certificates.push_back(c);
  }
  return config;
}

// Covers each labelled command plus an unlabelled one, which must come back as it is. Rows with an
// empty certificate ID must end without " for ".
TEST(JobTextsTest, LabelsAndDescriptions) {
  const config::Config config = WithCertificates();
  struct Case {
    std::string command;
    std::string certificate;
    std::string want;
  } cases[] = {
      {"scan", "", "Certificate scan"},
      {"acme.issue", "web", "Issue / replace for Web site"},
      {"acme.renew", "web", "Scheduled renewal for Web site"},
      {"acme.force-renew", "blank", "Renew now for blank"},  // a blank name gives the ID
      {"acme.revoke", "pad", "Revoke for   Mail  "},         // the name untrimmed
      {"deployment.retry", "gone", "Install again for gone"},
      {"other.command", "", "other.command"},
  };
  for (const Case& c : cases) {
    Job job;
    job.command = c.command;
    job.certificate_id = c.certificate;
    EXPECT_EQ(jobDescription(job, config), c.want);
  }
}

// The rows sit around the rounding: 59.6 s must carry into the minute, 400 ms must drop to zero,
// and an end 3 s before the start must not show a minus sign.
TEST(JobTextsTest, ElapsedTimeInWholeSeconds) {
  const base::Time start = base::Time::Date(2026, 3, 1, 10, 0, 0);
  struct Case {
    base::Duration after;
    std::string want;
  } cases[] = {
      {std::chrono::seconds(75), " (took 1m15s)"},
      {std::chrono::milliseconds(59'600), " (took 1m0s)"},
      {std::chrono::milliseconds(400), " (took 0s)"},
      {std::chrono::seconds(45), " (took 45s)"},
      {std::chrono::seconds(300), " (took 5m0s)"},
      {std::chrono::seconds(7205), " (took 2h0m5s)"},
      {std::chrono::seconds(-3), " (took 0s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(elapsedText(start, start.Add(c.after)), c.want);
  // A job without a start time gets no suffix at all, rather than a huge span.
  EXPECT_EQ(elapsedText(base::Time(), start), "");
}

TEST(JobTextsTest, IssuedSummary) {
  certificates::Facts full;
  full.Subject = "www.example.com";
  full.SANs = {"www.example.com", "example.com", "mail.example.com"};
  full.NotAfter = base::Time::Date(2026, 6, 1, 23, 59, 59);
  // Mixed case on purpose: the wanted text has upper-case digits only.
  full.Thumbprint = "0123456789abcdef0123456789ABCDEF01234567";
  // Without a subject the first SAN stands in, and a single name gives no count.
  certificates::Facts one_name;
  one_name.SANs = {"api.example.com"};
  // The short thumbprint is the only fact here, so dropping it must leave an empty text and not a
  // bare pair of brackets.
  certificates::Facts bad_thumbprint;
  bad_thumbprint.Thumbprint = "0123";
  struct Case {
    std::optional<certificates::Facts> facts;
    std::string want;
  } cases[] = {
      {full,
       " (www.example.com; 3 names; expires 2026-06-01; thumbprint "
       "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67)"},
      {one_name, " (api.example.com)"},
      {bad_thumbprint, ""},
      {certificates::Facts{}, ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(issuedSummary(c.facts), c.want);
}

TEST(JobTextsTest, ScanSummary) {
  const ObservationCounts cert{.certificate = true};
  // The certificate flag is set too, which proves that the CRL flag wins.
  const ObservationCounts crl{.certificate = true, .crl = true};
  // With all three flags set, the row must count once, as an error.
  const ObservationCounts error{.certificate = true, .crl = true, .failed = true};
  // Adds to the total only: together with one certificate it gives 2 observations but 1
  // certificate.
  const ObservationCounts nothing{};
  struct Case {
    std::vector<ObservationCounts> rows;
    std::string want;
  } cases[] = {
      {{cert, cert, cert, crl, error},
       "Certificate scan completed: 5 observation(s); 3 certificate(s), 1 CRL(s), 1 error(s)"},
      {{}, "Certificate scan completed: 0 observation(s); 0 certificate(s)"},
      {{nothing, cert}, "Certificate scan completed: 2 observation(s); 1 certificate(s)"},
      {{error}, "Certificate scan completed: 1 observation(s); 0 certificate(s), 1 error(s)"},
  };
  for (const Case& c : cases) EXPECT_EQ(scanSummary(c.rows), c.want);
}

}  // namespace
}  // namespace corvane::agent
