// The persisted issuance state of one configured certificate, as kept in "order-<id>.json": where
// the certificate stands in its issuance (its phase), the order or request in flight, the key and
// request of the generation being issued, the issued certificate's facts, the superseded issuance
// held until the new one is delivered, and the failure and retry bookkeeping.
//
// State values are plain copies, passed and returned by value; the file is the only shared copy
// and only the engine writes it (Engine::save, under the engine lock). Nothing here is
// thread-aware; the free functions are pure and may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "certificates/facts.h"

namespace corvane::acmeengine {

// Phases of a state, written in "phase".
inline constexpr std::string_view kPhaseConfigured = "configured";
inline constexpr std::string_view kPhaseCreatingOrder = "creating-order";
inline constexpr std::string_view kPhaseOrderKnown = "order-known";
inline constexpr std::string_view kPhaseValidating = "validating";
inline constexpr std::string_view kPhaseFinalizing = "finalizing";
inline constexpr std::string_view kPhaseRequesting = "requesting";
inline constexpr std::string_view kPhaseUncertain = "uncertain";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseIssued = "issued";
inline constexpr std::string_view kPhaseRevoking = "revoking";
inline constexpr std::string_view kPhaseRevoked = "revoked";

// The "issuer" of a state issued by the platform's private CA (empty for ACME).
inline constexpr std::string_view kIssuerPrivateCA = "private-ca";

// Key reference forms: the engine's own key in the secret store, and a key kept in a Java
// keystore that the engine never reads.
inline constexpr std::string_view kCertificateKeyPrefix = "certificate:";
inline constexpr std::string_view kJKSKeyPrefix = "jks:";

// The run identifier: this prefix and 43 characters of unpadded URL-safe base64 of 32 random
// bytes.
inline constexpr std::string_view kRunIDPrefix = "cv-run-";
inline constexpr size_t kRunIDLength = 50;

// A failure count at which automatic work stops (HeldForOperator, ErrAttemptLimit).
inline constexpr int64_t kAttemptLimit = 12;

// Private CA facts of a generation (recorded by private CA issuance).
struct PrivateCAState {
  std::string CAID{};           // "ca_id", always written; the CA's UUID
  std::string CALabel{};        // "ca_label"
  std::string CAFingerprint{};  // "ca_fingerprint_sha256": the CA certificate's SHA-256
  std::string IssuedID{};       // "issued_id": the platform's identifier of the issuance
  std::string Serial{};         // "serial_hex"
  std::string Fingerprint{};    // "fingerprint_sha256": the leaf's SHA-256
  base::Time NotAfter{};        // "not_after", left out when zero
  std::string CRLURL{};         // "crl_url"

  static const base::json::Table<PrivateCAState>& JsonTable();
  friend bool operator==(const PrivateCAState&, const PrivateCAState&) = default;
};

// The superseded issuance ("previous_issued"), held until the new generation is delivered. Each
// field means what the State field of the same name means, for the superseded generation.
struct IssuedRecord {
  std::string Generation{};
  std::string KeyRef{};
  std::vector<uint8_t> CSR{};  // written as standard base64 with padding
  std::string OrderURL{};
  std::string CertificateFile{};
  std::optional<certificates::Facts> Facts{};  // always written; null when absent
  base::Time NextRenewal{};
  std::optional<PrivateCAState> PrivateCA{};

  static const base::json::Table<IssuedRecord>& JsonTable();
  friend bool operator==(const IssuedRecord&, const IssuedRecord&) = default;
};

// The engine's own keys ("certificate:" references) and the chain files a state still owns:
// its current generation's first, then its superseded generation's where they differ.
struct OwnedFiles {
  std::vector<std::string> KeyRefs{};
  std::vector<std::string> Files{};
  friend bool operator==(const OwnedFiles&, const OwnedFiles&) = default;
};

struct State {
  std::string ID{};              // certificate ID; equals the file's <id>
  std::string RunID{};           // run identifier of the current attempt
  bool AttemptPrepared = false;  // an attempt was prepared and not yet completed
  std::string Generation{};      // generation being issued or issued
  std::string PolicyHash{};      // PolicyHash or PrivateCAPolicyHash of its settings
  std::string Phase{};           // one of the kPhase values
  std::string Issuer{};          // "" (ACME) or kIssuerPrivateCA
  std::optional<PrivateCAState> PrivateCA{};
  std::string OrderURL{};
  std::vector<uint8_t> CSR{};     // DER certificate request of the generation
  std::string KeyRef{};           // "certificate:<id>:<generation>" or a "jks:" reference
  std::string CertificateFile{};  // "cert-<id>-<generation>.pem"
  std::optional<certificates::Facts> Facts{};  // facts of the issued leaf
  std::string PreviousThumbprint{};            // SHA-1 of the certificate this one replaces
  std::optional<IssuedRecord> Previous{};      // "previous_issued"
  bool PolicyRejected = false;                 // the last failure was a refusal for a policy reason
  base::Time NextRenewal{};
  base::Time NextAttempt{};
  int64_t Attempts = 0;    // failures counted in the current attempt series
  std::string Error{};     // operator text of the last failure
  base::Time UpdatedAt{};  // instant of the last save, UTC

  // What the deletion of the certificate's lifecycle removes, besides the state file and the
  // renewal information. Keys held outside the engine ("jks:") are not listed. Reads nothing.
  OwnedFiles RetainedFiles() const;

  // The state for display and replies: no request and no key reference (in the superseded record
  // too), and facts without the embedded certificate.
  State Public() const;
  // The members of Public() as the record codec writes them, into an object the caller has
  // opened, without copying the state (`status` writes every certificate's). `write(key, w)` may
  // write a member's value instead (returning true), as the codec's WriteMembers.
  void WritePublicMembers(
      base::json::Writer& w,
      const std::function<bool(std::string_view, base::json::Writer&)>& write = {}) const;

  static const base::json::Table<State>& JsonTable();
  friend bool operator==(const State&, const State&) = default;
};

// True when automatic work must stop until an operator acts: a policy refusal that failed the
// order, or kAttemptLimit recorded failures in any phase.
bool HeldForOperator(const State& state);

// Fills `out` with bytes of the cryptographic random source.
using RandomSource = std::function<base::Status(std::span<uint8_t> out)>;

// The system's cryptographic random source.
base::Status SystemRandom(std::span<uint8_t> out);

// Gives the state a new run identifier drawn from `random`. On a random-source error the error is
// returned and RunID stays as it was.
base::Status assignRunID(State& state, const RandomSource& random = SystemRandom);

// True for exactly kRunIDLength characters: kRunIDPrefix, then unpadded URL-safe base64 of
// exactly 32 bytes.
bool validRunID(std::string_view value);

// The store file of a certificate's state: "order-" + id + ".json".
std::string orderFile(std::string_view id);

// The state file's text: compact JSON, keys in table order, Go-compatible escaping.
std::string EncodeState(const State& state);

}  // namespace corvane::acmeengine
