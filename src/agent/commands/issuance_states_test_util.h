// Issuance-state fixtures for the command tests: states of the certificate "web" in any phase
// that the engine's Load accepts, with or without a kept previous generation, written into the
// agent's data directory as the engine would.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "acmeengine/state.h"
#include "agent/core/agent.h"

namespace corvane::agent::testing {

inline const std::string kRunID = "cv-run-" + std::string(43, 'A');
inline const std::string kGeneration = "0123456789abcdef0123456789abcdef";
inline const std::string kOldGeneration = "fedcba9876543210fedcba9876543210";
inline const std::string kPolicyHash(64, 'a');

inline std::string KeyOf(std::string_view id, std::string_view generation) {
  return "certificate:" + std::string(id) + ":" + std::string(generation);
}
inline std::string FileOf(std::string_view id, std::string_view generation) {
  return "cert-" + std::string(id) + "-" + std::string(generation) + ".pem";
}

inline certificates::Facts FactsOf(std::string thumbprint) {
  certificates::Facts f;
  f.Thumbprint = std::move(thumbprint);
  f.CertificateB64 = "MIIBembedded";
  return f;
}

// The generation kOldGeneration of `id`, kept as the superseded issuance.
inline acmeengine::IssuedRecord PreviousOf(std::string_view id) {
  return acmeengine::IssuedRecord{.Generation = kOldGeneration,
                                  .KeyRef = KeyOf(id, kOldGeneration),
                                  .CSR = {1, 2},
                                  .OrderURL = "https://acme.example.test/order/0",
                                  .CertificateFile = FileOf(id, kOldGeneration),
                                  .Facts = FactsOf("OLD"),
                                  .NextRenewal = base::Time::Date(2026, 5, 1),
                                  .PrivateCA = std::nullopt};
}

// A state of `phase` for certificate `id`, generation kGeneration, that Load accepts.
inline acmeengine::State StateIn(std::string_view phase,
                                 std::optional<acmeengine::IssuedRecord> previous = std::nullopt,
                                 std::string id = "web") {
  acmeengine::State s{.ID = id, .RunID = kRunID, .Phase = std::string(phase)};
  s.PolicyHash = kPolicyHash;
  s.Previous = std::move(previous);
  if (phase == acmeengine::kPhaseConfigured) return s;
  s.Generation = kGeneration;
  s.CSR = {3};
  s.KeyRef = KeyOf(id, kGeneration);
  s.Attempts = 3;
  s.Error = "ACME validating failed: a network request failed or timed out";
  s.NextAttempt = base::Time::Date(2026, 3, 4, 6);
  s.AttemptPrepared = true;
  if (phase != acmeengine::kPhaseUncertain && phase != acmeengine::kPhaseCreatingOrder) {
    s.OrderURL = "https://acme.example.test/order/1";
  }
  if (phase == acmeengine::kPhaseIssued || phase == acmeengine::kPhaseRevoking ||
      phase == acmeengine::kPhaseRevoked) {
    s.CertificateFile = FileOf(id, kGeneration);
    s.Facts = FactsOf("CURRENT");
    s.NextRenewal = base::Time::Date(2026, 6, 1);
  }
  return s;
}

// Writes the state as its order file in the agent's data directory.
inline void WriteIssuanceState(Agent& agent, const acmeengine::State& state) {
  ASSERT_TRUE(agent.Files->Write(acmeengine::orderFile(state.ID), acmeengine::EncodeState(state)));
}

}  // namespace corvane::agent::testing
