// A small ACME server for what pebble cannot be made to do: renewal information, profiles,
// "replaces", rate limits with Retry-After, redirects, URLs on other origins, oversized bodies,
// missing Location headers and any problem document on demand. It runs on a FakePlatform (HTTPS
// on 127.0.0.1, port chosen by the system, a test CA made at start-up) and serves one account
// and one order through the whole RFC 8555 flow with fixed paths:
//
//   GET  /dir              directory (meta: termsOfService, profiles; renewalInfo)
//   HEAD /nonce            a fresh Replay-Nonce (every answer carries one)
//   POST /account          201, Location /account/1
//   POST /order            201, Location /order/1: pending, one authorization per identifier
//   POST /order/1          the order; POST /authz/<n>, /chall/<n>: authorization, challenge
//   POST /finalize/1       the order, valid, certificate /cert/1
//   POST /cert/1           a PEM chain for the finalized request's key (leaf, intermediate),
//                          Link rel="alternate" to /cert/1/alt
//   POST /revoke           200
//   GET  /renewal-info/*   answered only when scripted (Script/Answer on the server)
//
// Signed requests are checked the way a CA checks them: the protected header's nonce must be one
// the fake issued and not yet used, and its url must be the request's URL; otherwise the answer
// is a badNonce or unauthorized problem. Signatures are not verified (pebble does that).
//
// Scripting: Inject() puts answers in front of a route's normal behaviour, one per request;
// server() reaches the FakePlatform for anything else (raw routes override the ACME routes).
//
// Thread safety: every method may be called from any thread while the server runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_platform.h"

namespace corvane::testing {

class FakeAcme {
 public:
  FakeAcme();
  ~FakeAcme();
  FakeAcme(const FakeAcme&) = delete;
  FakeAcme& operator=(const FakeAcme&) = delete;

  // The key identifier in the authority key identifier of every leaf the server issues.
  static constexpr std::string_view kAuthorityKeyID = "fake-acme-issuer-key";

  std::string DirectoryURL() const;
  std::string Origin() const;
  std::string URL(std::string_view path) const;
  const std::string& RootPEM() const;
  FakePlatform& server();

  // A problem document answer: status, type (a bare kind gets the ACME prefix), detail.
  static FakeAnswer Problem(int status, std::string_view type, std::string_view detail = "",
                            std::string retry_after = "");

  // The next requests to `method` `path` get these answers in turn (each once), before the
  // route's normal behaviour resumes. A Replay-Nonce is added to each.
  void Inject(std::string method, std::string path, std::vector<FakeAnswer> answers);
  // Refuse the next `count` otherwise good nonces with badNonce.
  void RejectNonces(int count);
  // Directory contents: meta.profiles, and whether renewalInfo is named.
  void SetProfiles(std::vector<std::pair<std::string, std::string>> profiles);
  void SetRenewalInfo(bool offered);
  // The serial number (hexadecimal) of the leaves issued from now on; empty: random.
  void SetLeafSerial(std::string serial_hex);

  // The decoded protected header and payload (JSON texts) of every signed request to `path`.
  struct Signed {
    std::string protected_header;
    std::string payload;
  };
  std::vector<Signed> SignedRequests(std::string_view path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::testing
