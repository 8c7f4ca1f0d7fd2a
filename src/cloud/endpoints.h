// Every platform API endpoint the agent calls, with the rules the request path applies to it, and
// the URL helpers of the request path.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::cloud {

inline constexpr size_t kMaxRequestBytes = 1'048'576;
inline constexpr size_t kDefaultResponseLimit = 1'048'576;
inline constexpr size_t kMaxKeyBytes = 8192;

struct Endpoint {
  std::string_view operation;
  std::string_view method;
  // After "/api/v1/". "<id>" stands for the identifier the operation puts in the path.
  std::string_view route;
  // The query the operation adds, "<n>" and "<id>" standing for its values; empty for none.
  std::string_view query;
  bool retry;
  // The operation builds its request itself instead of going through Call.
  bool own_request;
  size_t answer_limit;
};

// Answer limits of the paged lists (CrlMonitors, AdcsTemplates) are per page. IgnoredCertificates
// asks who the key belongs to, then for the policy: two entries.
// clang-format off
inline constexpr Endpoint kEnrollEndpoint{"Enroll", "POST",
    "install-tokens/exchange", "", false, true, 16'384};
inline constexpr Endpoint kValidateEndpoint{"Validate", "GET",
    "auth/me", "", true, false, 1'048'576};
inline constexpr Endpoint kUnregisterEndpoint{"Unregister", "POST",
    "agents/unregister", "", false, false, 1'048'576};
inline constexpr Endpoint kHeartbeatEndpoint{"HeartbeatWith", "POST",
    "agents/heartbeat", "", false, false, 1'048'576};
inline constexpr Endpoint kReportUpdateRequestEndpoint{"ReportUpdateRequest", "POST",
    "agents/update-requests/<id>/status", "", false, false, 1'048'576};
inline constexpr Endpoint kDeliverPlatformCredentialEndpoint{"DeliverPlatformCredential", "POST",
    "agents/platform-credentials/<id>/deliveries", "", false, true, 65'536};
inline constexpr Endpoint kDNSDelegationCredentialEndpoint{"DNSDelegationCredential", "POST",
    "agents/dns-delegations/<id>/credential", "", false, true, 65'536};
inline constexpr Endpoint kACMEAccountsEndpoint{"ACMEAccounts", "GET",
    "acme-accounts/agent/all", "", true, false, 262'144};
inline constexpr Endpoint kPrivateCAsEndpoint{"PrivateCAs", "GET",
    "private-cas/agent/all", "", true, false, 8'388'608};
inline constexpr Endpoint kIssuePrivateCAEndpoint{"IssuePrivateCA", "POST",
    "private-cas/<id>/issue", "", false, false, 1'048'576};
inline constexpr Endpoint kWorkflowAssignmentsEndpoint{"WorkflowAssignments", "GET",
    "agents/workflow-assignments", "", true, false, 1'048'576};
inline constexpr Endpoint kReportWorkflowAssignmentEndpoint{"ReportWorkflowAssignment", "POST",
    "agents/workflow-assignments/<id>/status", "", false, false, 1'048'576};
inline constexpr Endpoint kPutCapabilitiesEndpoint{"PutCapabilities", "PUT",
    "agents/capabilities", "", true, false, 1'048'576};
inline constexpr Endpoint kReportRenewalRequestEndpoint{"ReportRenewalRequest", "POST",
    "agents/renewal-requests/<id>/status", "", false, false, 1'048'576};
inline constexpr Endpoint kCrlMonitorsEndpoint{"CrlMonitors", "GET",
    "crl-monitors/agent/all", "offset=<n>&limit=500", true, false, 1'048'576};
inline constexpr Endpoint kReportCrlEndpoint{"ReportCrl", "POST",
    "crl-monitors/report", "", true, false, 1'048'576};
inline constexpr Endpoint kReportCrlRevokedEndpoint{"ReportCrlRevoked", "POST",
    "crl-monitors/report/revoked", "", true, false, 1'048'576};
inline constexpr Endpoint kAdcsTemplatesEndpoint{"AdcsTemplates", "GET",
    "adcs-templates/agent/all", "offset=<n>&limit=500", true, false, 1'048'576};
inline constexpr Endpoint kIgnoredCertificatesIdentityEndpoint{"IgnoredCertificates", "GET",
    "auth/me", "", true, false, 1'048'576};
inline constexpr Endpoint kIgnoredCertificatesEndpoint{"IgnoredCertificates", "GET",
    "trusted-cas/ignored.json", "organization=<id>", true, false, 8'388'608};
inline constexpr Endpoint kClaimEndpoint{"Claim", "POST",
    "internal-endpoints/claim", "", false, false, 1'048'576};
inline constexpr Endpoint kRecheckEndpoint{"Recheck", "POST",
    "internal-endpoints/recheck", "", false, false, 1'048'576};
inline constexpr Endpoint kManagedResultEndpoint{"ManagedResult", "POST",
    "internal-endpoints/<id>/result", "", false, false, 1'048'576};
inline constexpr Endpoint kManagedPolicySkipEndpoint{"ManagedPolicySkip", "POST",
    "internal-endpoints/<id>/result", "", true, false, 1'048'576};
inline constexpr Endpoint kBrandingEndpoint{"Branding", "GET",
    "agents/branding", "", false, false, 4096};
// clang-format on

inline constexpr std::array kEndpoints = {
    kEnrollEndpoint,
    kValidateEndpoint,
    kUnregisterEndpoint,
    kHeartbeatEndpoint,
    kReportUpdateRequestEndpoint,
    kDeliverPlatformCredentialEndpoint,
    kDNSDelegationCredentialEndpoint,
    kACMEAccountsEndpoint,
    kPrivateCAsEndpoint,
    kIssuePrivateCAEndpoint,
    kWorkflowAssignmentsEndpoint,
    kReportWorkflowAssignmentEndpoint,
    kPutCapabilitiesEndpoint,
    kReportRenewalRequestEndpoint,
    kCrlMonitorsEndpoint,
    kReportCrlEndpoint,
    kReportCrlRevokedEndpoint,
    kAdcsTemplatesEndpoint,
    kIgnoredCertificatesIdentityEndpoint,
    kIgnoredCertificatesEndpoint,
    kClaimEndpoint,
    kRecheckEndpoint,
    kManagedResultEndpoint,
    kManagedPolicySkipEndpoint,
    kBrandingEndpoint,
};

// `base` without its trailing "/" characters, then "/api/v1/", then `route`.
std::string API(std::string_view base, std::string_view route);

// The endpoint's route with "<id>" replaced by `id` (inserted as given; callers escape it).
std::string Route(const Endpoint& endpoint, std::string_view id = {});

// The only endpoints that may carry a query: the paged CRL monitor and AD CS template lists
// (exactly "offset", a decimal integer from 0, and "limit", 1 to 500) and the ignored-certificate
// policy (exactly "organization", a UUID), each on a bare API origin, with no fragment and no
// user information.
bool allowedQueryEndpoint(std::string_view endpoint);

}  // namespace corvane::cloud
