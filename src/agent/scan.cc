// The local scan's log of the rows it finds.
#include "agent/agent.h"

namespace corvane::agent {

// An error takes precedence over a certificate, and a row with neither, such as a plain CRL row,
// logs nothing. The failure line sets the number of chain certificates held in the row beside a
// submitted count that is always 0 here.
void Agent::logObservation(const Observation& row) {
  if (!row.error.empty()) {
    Log.Error("Certificate scan failed", {{"location", row.location},
                                          {"error", row.error},
                                          {"captured_count", row.chain_der.size()},
                                          {"submitted_count", 0},
                                          {"omission_reason", "capture_failed"}});
  } else if (row.certificate) {
    Log.Info("Certificate discovered", {{"location", row.location},
                                        {"subject", row.certificate->Subject},
                                        {"thumbprint", row.certificate->Thumbprint},
                                        {"expires", row.certificate->NotAfter}});
  }
}

}  // namespace corvane::agent
