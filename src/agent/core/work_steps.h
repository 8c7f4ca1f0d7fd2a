// The steps of the work pass that other features of the service provide: certificate
// operations, the renewal evaluation and its planning, the local scan and the endpoint checks,
// the store purge, the follow-up of renew-now jobs and the record of failed cloud checks. The
// pass calls them only through this table, so each feature plugs its step in and tests replace
// any of them; the service wires each step to its feature (service/default_steps.h).
//
// Threading: the pass calls the steps on the main loop's thread with `work` held and `mu` free;
// each step follows the Agent's lock discipline.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "agent/core/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// Observations of one discovery source with the error that ended it, if any; the rows are kept
// also on error.
struct ScanRows {
  std::vector<Observation> rows;
  base::Status error;
};

// One certificate operation ("acme.issue", "acme.renew", "acme.revoke", ...). The renewal
// evaluation runs it with the operator flag clear so retry limits and deployment windows hold it
// back.
using CertificateOperation =
    std::function<base::Status(Agent&, const base::Context&, std::string_view certificate_id,
                               std::string_view command, bool operator_run, const config::Config&)>;

struct WorkSteps {
  // One certificate operation of a job (`operator_run` set) or of the renewal evaluation.
  CertificateOperation certificate;
  std::function<void(Agent&, const base::Context&, const config::Config&)> evaluateRenewals;
  // The next renewal check after `now`. Called without `mu`.
  std::function<base::Time(Agent&, base::Time now, const config::Config&)> planRenewalCheck;
  // May bring the next renewal check forward after a job that named a certificate.
  std::function<void(Agent&, const config::Config&)> replanRenewalCheck;
  std::function<base::Status(Agent&, const base::Context&, const config::Config&)> scan;
  std::function<base::Status(Agent&, const base::Context&, const config::Config&)> scanManaged;
  // The sources of the full scan that other features provide: the platform-leased endpoint
  // checks (an authentication refusal stops the scan) and the CRL monitor pass. Each returns its
  // observations, reported and logged, with its error. Called with `work` held, `mu` free.
  std::function<ScanRows(Agent&, const base::Context&, const config::Config&)> managed;
  std::function<ScanRows(Agent&, const base::Context&, std::string_view host,
                         const config::Config&)>
      scanCrlMonitors;
  // Decides itself whether the purge is due by `next_purge`.
  std::function<void(Agent&, const base::Context&, base::Time next_purge, const config::Config&)>
      runStorePurgeIfDue;
  // After the result of an "acme.force-renew" job was stored; `failure` is empty on success.
  std::function<void(Agent&, std::string_view failure, const Job&)> renewalJobFinished;
  // A failed cloud check: a 428 (whose wait the platform client's observer has noted) is logged
  // at debug level; anything else records the event `type` with "message: error".
  std::function<void(Agent&, std::string_view type, std::string_view route,
                     std::string_view message, const base::Error&)>
      cloudCheckFailed;
};

}  // namespace corvane::agent
