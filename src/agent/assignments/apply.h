// Approving a dashboard assignment: the awaiting revision's certificate and workflow, with the
// organization ACME account and DNS-01 delegations it needs, become the next configuration
// revision, and its issuance is queued when the proposal asks for it. Passing obstacles leave
// the record awaiting approval; lasting ones mark it failed.
//
// Threading: applyAssignment needs `work` held and `mu` not held; it takes `mu` in short sections
// and never across a network call, workflow validation or event recording.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "assignments/records.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace corvane::agent {

class Agent;

// The payload of every error of applyAssignment; the error's text is code + ": " + message.
// Codes: "not-found", "locked", "conflict", "storage", "unavailable", "busy", "invalid" (the
// record was marked failed).
struct assignmentApplyError {
  std::string code;
  std::string message;
};

struct appliedAssignment {
  assignments::AssignmentRecord record;  // as it stands at the end
  base::Status status;                   // carries assignmentApplyError when failed
};

// `decided_by` is "administrator" or "policy"; revision 0 approves whichever revision awaits.
appliedAssignment applyAssignment(Agent& agent, const base::Context& ctx, std::string_view id,
                                  int64_t revision, std::string_view decided_by,
                                  const config::Config& snapshot, std::string_view caller);

// Lower-case hex SHA-256 of the compact JSON {certificate, workflow?, account?} of `config`; the
// last entry of an ID counts. Empty when the certificate, or a named workflow, is missing.
std::string assignmentTargetDigest(std::string_view certificate_id, std::string_view workflow_id,
                                   const config::Config& config);

}  // namespace corvane::agent
