// A complete issued ACME state as the engine saves it, for tests and benchmarks that need real
// engine files without asking a CA. Header only; no test framework.
#pragma once

#include <chrono>
#include <string>

#include "acmeengine/state.h"
#include "base/time.h"

namespace corvane::acmeengine::testing {

inline const std::string kIssuedGeneration = "0123456789abcdef0123456789abcdef";

// Issued ten days before `now`, valid for ninety days, due for renewal forty days after `now`.
inline State IssuedState(const std::string& id, base::Time now) {
  using namespace std::chrono_literals;
  State s;
  s.ID = id;
  s.RunID = "cv-run-" + std::string(43, 'A');
  s.Generation = kIssuedGeneration;
  s.PolicyHash = std::string(64, 'a');
  s.Phase = std::string(kPhaseIssued);
  s.OrderURL = "https://acme.example.test/order/" + id;
  s.CSR = {0x30, 0x82, 0x01};
  s.KeyRef = "certificate:" + id + ":" + kIssuedGeneration;
  s.CertificateFile = "cert-" + id + "-" + kIssuedGeneration + ".pem";
  certificates::Facts f;
  f.Subject = id + ".example.test";
  f.SANs = {f.Subject};
  f.Issuer = "Test CA";
  f.Thumbprint = "0A1B2C3D4E5F60718293A4B5C6D7E8F901234567";
  f.SHA256 = std::string(64, 'b');
  f.NotBefore = now.Add(-24h * 10);
  f.NotAfter = now.Add(24h * 80);
  s.Facts = f;
  s.NextRenewal = now.Add(24h * 40);
  return s;
}

}  // namespace corvane::acmeengine::testing
