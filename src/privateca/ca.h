// The private certificate authorities that the platform offers to the agent: the record as the
// platform publishes it, its validation and normalisation, the summary shown in status views, and
// the operations on the CA's root certificate that trust decisions rest on.
//
// Everything here is a pure function of its arguments (Validate changes the record it is given);
// nothing keeps state or takes a lock, so any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/bind.h"
#include "base/time.h"
#include "certificates/certificate.h"
#include "config/ip_literal.h"

namespace corvane::privateca {

// The CA's naming limits. An empty permitted list permits everything; how the lists apply to
// requested names is Violations (request.h).
struct NameConstraints {
  std::vector<std::string> PermittedDNS{};  // DNS names or domains
  std::vector<std::string> ExcludedDNS{};
  std::vector<std::string> PermittedIP{};  // CIDR ranges or single addresses
  std::vector<std::string> ExcludedIP{};

  // The problems that keep `dns` and `ips` from being requested under these limits, one text per
  // refused name (DNS names first, each list in input order); empty when all are allowed.
  std::vector<std::string> Violations(std::span<const std::string> dns,
                                      std::span<const config::IPAddress> ips) const;

  static const base::json::Table<NameConstraints>& JsonTable();
};

// A CA without its PEM texts, for status views and the command line.
struct Summary {
  std::string ID{};
  std::string Label{};
  std::string Mode{};
  std::string Status{};
  std::string SubjectCN{};
  std::string FingerprintSHA256{};
  base::Time NotAfter{};
  int64_t MaxValidityDays = 0;
  privateca::NameConstraints NameConstraints{};
  std::string CRLURL{};
  std::string RootSubject{};      // the root's subject common name; empty when unreadable
  std::string RootFingerprint{};  // Fingerprint of the root; empty when unreadable
  int64_t Generation = 0;
  std::string SuccessorCAID{};
  std::string PredecessorCAID{};

  // Label when it holds more than white space, else SubjectCN.
  std::string DisplayName() const;

  static const base::json::Table<Summary>& JsonTable();
};

// One CA as the platform publishes it.
struct CA {
  std::string ID{};     // a UUID, kept in the letter case published
  std::string Label{};  // may be empty
  std::string Mode{};   // "standalone" or "subordinate"
  // "active" issues; "retiring" still issues while its certificates move to the successor; any
  // other value does not issue.
  std::string Status{};
  std::string SubjectCN{};          // of the issuing CA certificate
  std::string FingerprintSHA256{};  // of the issuing CA certificate, lower-case hex once validated
  base::Time NotAfter{};            // of the issuing CA certificate
  int64_t MaxValidityDays = 0;
  privateca::NameConstraints NameConstraints{};
  std::string CRLURL{};
  std::string CertificatePEM{};  // the issuing CA certificate
  std::string ChainPEM{};        // the chain above the issuing CA certificate
  std::string RootPEM{};
  int64_t Generation = 0;
  std::string SuccessorCAID{};    // lower case once validated
  std::string PredecessorCAID{};  // lower case once validated

  // Checks the record, first failing rule first, each with its own fixed text, and normalises it
  // in place: the rotation links and the fingerprint in lower case, an empty fingerprint and a
  // zero end of validity filled from the certificate (also when a later rule fails). A CA that
  // does not issue is accepted without its certificates being read. Path validation runs at the
  // instant one minute after the issuing certificate's start of validity, with the record's own
  // root as the only trust anchor, so an expired CA still validates; callers decide whether it
  // may issue (CheckRequest).
  base::Status Validate();

  // The record without its PEM texts; root subject and fingerprint only when Root succeeds.
  privateca::Summary Summary() const;

  // The first certificate of RootPEM, which need not be a CA or self-signed (that is ParseRoot's
  // business). Error: "the CA root certificate is invalid".
  base::Result<certificates::Certificate> Root() const;

  // The common name and fingerprint of the root as ParseRoot accepts it, for trust prompts.
  struct RootDescription {
    std::string subject{};
    std::string fingerprint{};
  };
  base::Result<RootDescription> RootTrustDescription() const;

  // Label when it holds more than white space (returned unchanged), else SubjectCN.
  std::string DisplayName() const;

  // Status is exactly "active".
  bool Active() const;
  // Status is exactly "active" or "retiring".
  bool Issues() const;

  static const base::json::Table<CA>& JsonTable();
};

// Both roots readable and byte-identical.
bool SameRoot(const CA& a, const CA& b);

// Lower-case hex of SHA-256 over the certificate's DER bytes (64 characters).
std::string Fingerprint(const certificates::Certificate& cert);

// Exactly one certificate (surrounding white space ignored) that is a self-signed CA. Errors:
// "the root PEM must contain exactly one certificate",
// "the root PEM is not a self-signed CA certificate".
base::Result<certificates::Certificate> ParseRoot(std::string_view rootPEM);

// The root must be the one whose fingerprint an administrator reviewed; `expected` is compared
// trimmed and without regard to case. Fails with ParseRoot's errors, a format error, or a
// mismatch text naming both fingerprints.
base::Status VerifyRootFingerprint(std::string_view rootPEM, std::string_view expected);

// Whether the SHA-256 of the DER bytes `raw` is `fingerprint` (trimmed, either letter case).
bool fingerprintEqual(std::span<const uint8_t> raw, std::string_view fingerprint);

// The CA id check of the trust anchor operations. Error: "CA id is not a UUID".
base::Status anchorName(std::string_view caID);

}  // namespace corvane::privateca
