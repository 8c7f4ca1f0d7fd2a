// Sealed credential deliveries: the two endpoints that hand the agent a secret the platform keeps
// for it, an appliance credential sealed to the agent's sealing key and the secret of a delegated
// DNS-01 record. Both read their answer themselves instead of through callFull: one attempt, a
// 64 KiB answer cap, typed refusals that tell the operator what to do, and every buffer that held
// the answer overwritten on every way out. The secret is taken from the answer's text straight
// into a wiping buffer; no JSON tree ever holds it.
//
// Stateless; any number of calls may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/bind.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/client.h"

namespace corvane::cloud {

inline constexpr size_t kMaxCredentialAnswerBytes = 65'536;
inline constexpr size_t kMaxDNSSecretBytes = 8192;
inline constexpr size_t kMinSealedBlobBytes = 32;
inline constexpr size_t kMaxRefusalDetailCharacters = 300;

struct CredentialDeliveryRequest {
  std::string AssignmentID{};
  std::string WorkflowID{};
  std::string StepID{};
  std::string RunID{};
  std::string SealingKeyID{};

  static const base::json::Table<CredentialDeliveryRequest>& JsonTable();
};

// A sealed appliance credential. The caller owns it, checks the fields passed on unchanged, opens
// the blob and then calls Clear (the destructor wipes the blob too).
struct CredentialDelivery {
  std::string DeliveryID{};  // a UUID
  std::string CredentialID{};
  std::string Kind{};
  std::string ExpiresAt{};  // as the platform wrote it
  int64_t Schema = 0;
  std::string Suite{};
  std::string KeyID{};
  base::SecretBuffer Blob{};  // at least 32 bytes

  void Clear() { Blob.Clear(); }
};

// The platform refused a credential delivery (HTTP 403, 404, 409 or 429). Travels as the payload
// of a base::Error whose text is Error().
struct CredentialDeliveryRefused {
  int Status = 0;
  // "remote-credentials-off", "sealing-key-unapproved", "sealing-key-mismatch", "not-found" or
  // "rate-limited".
  std::string Code{};
  std::string Detail{};  // at most 300 characters
  base::Duration RetryAfter{};

  std::string Error() const;
};
base::Error MakeCredentialDeliveryRefused(CredentialDeliveryRefused e);

struct DNSDelegationCredentialRequest {
  std::string AssignmentID{};  // a UUID
  int64_t Revision = 0;        // 1 or greater

  static const base::json::Table<DNSDelegationCredentialRequest>& JsonTable();
};

// The secret of a delegated DNS-01 record. The caller compares DelegationID with the delegation it
// asked for, checks CNAMETarget, stores the secret and then calls Clear.
struct DNSDelegationCredential {
  std::string DelegationID{};   // lower case
  std::string CNAMETarget{};    // not checked here
  base::SecretBuffer Secret{};  // 1 to 8192 printable ASCII characters
  base::Time IssuedAt{};

  void Clear() { Secret.Clear(); }
};

// The platform refused a DNS-01 credential (HTTP 403, 404, 409 or 429).
struct DNSDelegationCredentialRefused {
  int Status = 0;
  // "not-found", "rate-limited", "dns01-disabled", "revision-mismatch", "assignment-finished" or
  // empty.
  std::string Code{};
  std::string Detail{};
  base::Duration RetryAfter{};

  std::string Error() const;
  // Only a rate limit is worth asking again.
  bool Temporary() const { return Status == 429; }
};
base::Error MakeDNSDelegationCredentialRefused(DNSDelegationCredentialRefused e);

// POST agents/platform-credentials/<credentialID>/deliveries. `credentialID` must be a UUID; it
// is sent in the letter case given.
base::Result<CredentialDelivery> DeliverPlatformCredential(
    const Client& client, const base::Context& ctx, std::string_view base,
    const base::SecretBuffer& key, std::string_view credentialID,
    const CredentialDeliveryRequest& request);

// POST agents/dns-delegations/<delegationID>/credential, the ID in lower case.
base::Result<DNSDelegationCredential> DNSDelegationCredential(
    const Client& client, const base::Context& ctx, std::string_view base,
    const base::SecretBuffer& key, std::string_view delegationID,
    const DNSDelegationCredentialRequest& request);

}  // namespace corvane::cloud
