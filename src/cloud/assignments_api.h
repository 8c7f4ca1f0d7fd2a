// The exchange between the dashboard and the agent: the conditional poll of the assignment list,
// the assignment status report, the capability upload and the renewal-request status report. The
// documents themselves belong to the assignments package; these operations carry them.
//
// Stateless; the entity tag of the last full list is the caller's state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "assignments/canonical.h"
#include "assignments/list.h"
#include "assignments/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/client.h"

namespace corvane::cloud {

inline constexpr size_t kMaxETagBytes = 256;
inline constexpr size_t kMaxAssignmentReasonCharacters = 2000;
inline constexpr size_t kMaxRenewalReasonBytes = 512;

// The result of a poll: the decoded list with its refused entries and entity tag, or only
// NotModified with the tag that was sent.
struct AssignmentList : assignments::ListResponse {
  std::vector<assignments::Invalid> Invalid{};
  std::string ETag{};
  bool NotModified = false;
};

struct RenewalRequestStatus {
  std::string State{};
  std::string ReasonCode{};
  std::string Reason{};
  std::string CertificateID{};
  std::string JobID{};
  std::string FingerprintSHA256{};
  base::Time ReportedAt{};

  static const base::json::Table<RenewalRequestStatus>& JsonTable();
};

// GET agents/workflow-assignments, with If-None-Match when `etag` is 1 to 256 bytes without CR or
// LF. A 304 answer is no error. AssignmentsUnsupported classifies refusals.
base::Result<AssignmentList> WorkflowAssignments(const Client& client, const base::Context& ctx,
                                                 std::string_view base,
                                                 const base::SecretBuffer& key,
                                                 std::string_view etag);

// Reports the status of one assignment revision (`id` a UUID; the reason cut to 2000
// characters). One attempt. Returns the platform's state and revision of the assignment.
// ReportRejected classifies refusals.
base::Result<assignments::ReportResponse> ReportWorkflowAssignment(
    const Client& client, const base::Context& ctx, std::string_view base,
    const base::SecretBuffer& key, std::string_view id, assignments::Report report);

// PUT agents/capabilities with canonical JSON text of at most assignments::kMaxCapabilitiesBytes
// bytes, with retries.
base::Status putCanonicalCapabilities(const Client& client, const base::Context& ctx,
                                      std::string_view base, const base::SecretBuffer& key,
                                      std::string canonical);

// Publishes the capability document in its canonical form.
template <class T>
base::Status PutCapabilities(const Client& client, const base::Context& ctx, std::string_view base,
                             const base::SecretBuffer& key, const T& capabilities) {
  base::Result<std::string> canonical = assignments::Canonical(capabilities);
  if (!canonical) return base::Fail(canonical.error());
  return putCanonicalCapabilities(client, ctx, base, key, std::move(*canonical));
}

// Reports the status of renewal request `id` (a UUID). A reason over 512 bytes is cut to 512 bytes
// and cleared of invalid UTF-8. One attempt. RenewalRequestStatusTerminal classifies refusals.
base::Status ReportRenewalRequest(const Client& client, const base::Context& ctx,
                                  std::string_view base, const base::SecretBuffer& key,
                                  std::string_view id, RenewalRequestStatus status);

}  // namespace corvane::cloud
