// What a delivery pass tells the platform: the deployment log text, the installation-failure
// report, the enrichment and outcome reports of a delivered generation, the report an earlier pass
// kept on the delivery record, and the two commits that store the delivery record together with
// the reports in the outbox in one state write.
//
// Threading: runs on the pass's thread (work held by the caller). The reports are built without
// `mu`; deploymentLog and the two commits take `mu` themselves, so the caller must not hold it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acmeengine/state.h"
#include "agent/core/records.h"
#include "base/error.h"
#include "base/json/value.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// The lines "Certificate issuance completed.", the report lines of the certificate's stored
// workflow run (left out when it belongs to another workflow or started before `start`, unless
// `start` is zero), and "Installation failed: <error>" or "Installation outcome: <phase>", joined
// by newlines. Takes `mu` to copy the run.
std::string deploymentLog(Agent& agent, std::string_view phase, const base::Error* err,
                          base::Time start, const config::Certificate& certificate);

// The facts every report of one pass shares.
struct DeliveryReportSubject {
  const config::Config* config = nullptr;
  const config::Certificate* certificate = nullptr;
  const acmeengine::State* state = nullptr;
  std::string owner;  // the reporting owner stamped on each report
};

// The installation-failure report, or none with the text for reporting_error when it could not be
// encoded even without its optional fields.
struct FailureReport {
  std::optional<Report> report;
  std::string encoding_text;
};
FailureReport failureReport(Agent& agent, const DeliveryReportSubject& subject,
                            const std::string& log_output, const base::Error& err);

// The reports a successful pass hands to the outbox, in order, with the last reporting text the
// pass noted and the pending report it carried from the previous record, if any.
struct SuccessReports {
  std::vector<Report> reports;
  std::string text;
  std::optional<Report> carried;
};
// Takes the previous record's pending report into `out` unless it cannot be sent unchanged (then
// it is logged and dropped).
void carryPendingReport(Agent& agent, const Delivery& previous, std::string_view certificate_id,
                        SuccessReports& out);
// Appends the enrichment and the outcome report. `override_report` is the deployment-window
// override object when the pass overrode a window.
void successReports(Agent& agent, const DeliveryReportSubject& subject, std::string_view phase,
                    std::string_view old_thumbprint, const std::string& log_output,
                    const std::optional<base::json::Value>& override_report, SuccessReports& out);

// Stores the failed attempt's record with its report (outbox, the record's pending report, or
// left out within the limits). `omission` receives the text the pass adds to its error when the
// report had to be left out for the byte budget or the state's size limit. A failed write puts the
// record, the outbox and reporting_error back and returns the write error.
base::Status failureCommit(Agent& agent, const std::string& certificate_id,
                           const std::optional<Delivery>& previous, Delivery record,
                           FailureReport report, std::string& omission);

// Stores the delivered record with the pass's reports appended to the outbox within its limits
// (dropped, with the reason in reporting_error, when they do not fit). The record is marked as
// handled for `owner`; `reportable` false marks it discarded. A failed write puts everything back
// and returns the write error.
base::Status successCommit(Agent& agent, const std::string& certificate_id, Delivery record,
                           SuccessReports reports, const std::string& owner, bool reportable);

}  // namespace corvane::agent
