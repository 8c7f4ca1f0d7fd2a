// Connecting the agent to the platform and keeping the connection alive: the origin an API key
// belongs to, the install-token exchange that yields the agent's API key, the key check, leaving,
// the periodic heartbeat and the report on an update request that came with a heartbeat.
//
// Stateless; callers may run these operations on any thread at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/client.h"

namespace corvane::cloud {

inline constexpr size_t kMaxEnrollmentAnswerBytes = 16'384;
inline constexpr size_t kMaxHostnameLength = 190;
inline constexpr size_t kMaxOrganizationSlugBytes = 190;
inline constexpr size_t kMaxUpdateReasonBytes = 512;

// The answer of the install-token exchange. The API key stays in a wiping buffer; the caller
// stores it in the secret store.
struct Enrollment {
  base::SecretBuffer APIKey{};
  std::string KeyID{};           // a UUID
  std::string OrganizationID{};  // a UUID
  std::string OrganizationSlug{};
};

struct ManagedCertificateARI {
  std::optional<base::Time> WindowStart{};
  std::optional<base::Time> WindowEnd{};
  std::string ExplanationURL{};
  std::optional<base::Time> CheckedAt{};
  std::optional<base::Time> NextCheckAt{};
  std::string LastError{};

  static const base::json::Table<ManagedCertificateARI>& JsonTable();
};

struct ManagedCertificateDeployment {
  std::string State{};
  std::optional<base::Time> DeferredUntil{};
  std::string WindowSource{};

  static const base::json::Table<ManagedCertificateDeployment>& JsonTable();
};

struct ManagedCertificateStatus {
  std::string RenewalID{};
  std::string FingerprintSHA256{};
  std::optional<base::Time> NotAfter{};       // null when absent
  std::optional<base::Time> NextRenewalAt{};  // null when absent
  std::string RenewalBasis{};
  std::optional<ManagedCertificateARI> ARI{};
  ManagedCertificateDeployment Deployment{};

  static const base::json::Table<ManagedCertificateStatus>& JsonTable();
};

struct PrivateCATrustStore {
  std::string Store{};
  bool Trusted = false;
  std::vector<std::string> Purposes{};

  static const base::json::Table<PrivateCATrustStore>& JsonTable();
};

// The trust state of one private CA root, as the service status shows it too.
struct PrivateCATrust {
  std::string CAID{};
  std::string RootFingerprintSHA256{};
  std::optional<std::vector<PrivateCATrustStore>> Stores{};  // null when absent
  base::Time CheckedAt{};
  std::string Error{};

  static const base::json::Table<PrivateCATrust>& JsonTable();
};

// The heartbeat body. A list left absent is not sent; an empty one is sent as [].
struct HeartbeatRequest {
  std::string ComputerName{};
  std::string CapabilitiesSHA256{};
  bool Locked = false;
  std::optional<base::Time> LockedSince{};
  std::optional<bool> ManagedCertificatesComplete{};
  std::optional<std::vector<ManagedCertificateStatus>> ManagedCertificates{};
  std::optional<bool> PrivateCATrustComplete{};
  std::optional<std::vector<cloud::PrivateCATrust>> PrivateCATrust{};

  static const base::json::Table<HeartbeatRequest>& JsonTable();
};

// A platform request that this agent update itself.
struct UpdateRequest {
  std::string ID{};
  std::string TargetVersion{};

  static const base::json::Table<UpdateRequest>& JsonTable();
};

// The heartbeat's answer; an empty body is a valid answer with every member absent.
struct HeartbeatResponse {
  std::optional<bool> PrivateCAIssuanceEnabled{};
  std::optional<int64_t> PrivateCAsActive{};
  std::optional<bool> CapabilitiesKnown{};
  std::optional<int64_t> WorkflowAssignmentsPending{};
  std::string OrganizationID{};
  std::string ACMEAccountsSHA256{};
  std::optional<cloud::UpdateRequest> UpdateRequest{};

  void emptyBodyTolerant() const {}
  static const base::json::Table<HeartbeatResponse>& JsonTable();
};

struct UpdateRequestStatus {
  std::string State{};
  std::string ReasonCode{};
  std::string Reason{};
  std::string RunningVersion{};
  std::string TargetVersion{};
  base::Time ReportedAt{};

  static const base::json::Table<UpdateRequestStatus>& JsonTable();
};

// "https://" and the lower-cased host (with its port) of an HTTPS API base that has no path
// beyond "/", no query and no fragment: the name of the platform an API key belongs to.
base::Result<std::string> Origin(std::string_view base);

// Exchanges a one-time install token for the agent's API key. One attempt; the token travels only
// in its header and neither it nor the answer ever appears in an error text.
base::Result<Enrollment> Enroll(const Client& client, const base::Context& ctx,
                                std::string_view base, const base::SecretBuffer& token,
                                std::string_view hostname);

// No error: the platform accepts the key. A refused key gives HTTPError 401 or 403.
base::Status Validate(const Client& client, const base::Context& ctx, std::string_view base,
                      const base::SecretBuffer& key);

// Tells the platform that the agent leaves. One attempt.
base::Status Unregister(const Client& client, const base::Context& ctx, std::string_view base,
                        const base::SecretBuffer& key);

// One heartbeat, one attempt. On error the response is empty.
base::Result<HeartbeatResponse> HeartbeatWith(const Client& client, const base::Context& ctx,
                                              std::string_view base, const base::SecretBuffer& key,
                                              const HeartbeatRequest& request);

// Reports the outcome of update request `id` (a UUID). A reason over 512 bytes is cut to 512
// bytes; a character the cut splits is sent as U+FFFD. UpdateRequestStatusTerminal classifies
// refusals.
base::Status ReportUpdateRequest(const Client& client, const base::Context& ctx,
                                 std::string_view base, const base::SecretBuffer& key,
                                 std::string_view id, UpdateRequestStatus status);

}  // namespace corvane::cloud
