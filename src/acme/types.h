// The ACME (RFC 8555) resources as the client reads them: directory, account, order,
// authorization, challenge, certificate chain, renewal information (RFC 9773), and the problem
// document a CA answers a refused request with. Plain copyable data; nothing here is thread-aware.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace corvane::acme {

// Every answer body the client reads is bounded; a longer body fails the request.
inline constexpr size_t kMaxResponseBytes = 2 * 1024 * 1024;

// The prefix of the problem types RFC 8555 defines.
inline constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";

// Resource statuses (RFC 8555 section 7.1.6).
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusProcessing = "processing";
inline constexpr std::string_view kStatusValid = "valid";
inline constexpr std::string_view kStatusInvalid = "invalid";
inline constexpr std::string_view kStatusExpired = "expired";
inline constexpr std::string_view kStatusRevoked = "revoked";
inline constexpr std::string_view kStatusDeactivated = "deactivated";

inline constexpr std::string_view kChallengeDNS01 = "dns-01";

struct Identifier {
  std::string type = "dns";
  std::string value{};
  friend bool operator==(const Identifier&, const Identifier&) = default;
};

struct Subproblem {
  std::string type{};
  std::string detail{};
  std::optional<Identifier> identifier{};
};

// A problem document (RFC 7807 as profiled by RFC 8555 section 6.7), or the facts of a refused
// answer that carried none. Failed requests return an error with this payload:
// `err.As<acme::Problem>()`.
struct Problem {
  // Empty when the answer carried no problem document (a bare 404, a 502 from a proxy, a 301).
  std::string type{};
  std::string detail{};
  // The HTTP status of the refused answer; for a problem embedded in an order or challenge, the
  // document's own "status" (zero when it names none).
  int status = 0;
  std::vector<Subproblem> subproblems{};
  // The answer's Retry-After, as a delay from when the answer arrived; zero when absent.
  base::Duration retry_after{};
  // The request that was refused; empty for embedded problems.
  std::string method{};
  std::string url{};

  // The type without kProblemPrefix ("badNonce", "rateLimited"); the whole type when it lacks the
  // prefix; empty when there is no type.
  std::string Kind() const;
  // True when the type is kProblemPrefix + kind.
  bool Is(std::string_view kind) const;
};

// Other resource URLs a directory names, and its metadata.
struct DirectoryMeta {
  std::string terms_of_service{};
  std::string website{};
  std::vector<std::string> caa_identities{};
  bool external_account_required = false;
  // Certificate profiles the CA offers: name to description.
  std::map<std::string, std::string> profiles{};
};

struct Directory {
  std::string new_nonce{};
  std::string new_account{};
  std::string new_order{};
  std::string new_authz{};  // empty when the CA does not pre-authorize
  std::string revoke_cert{};
  std::string key_change{};
  std::string renewal_info{};  // empty when the CA offers no renewal information
  DirectoryMeta meta{};
};

// An account object (RFC 8555 section 7.1.2) and its URL.
struct Account {
  std::string url{};  // the answer's Location: the key identifier of later requests
  std::string status{};
  std::vector<std::string> contact{};
  bool terms_of_service_agreed = false;
  std::string orders{};
  // The externalAccountBinding member as the CA returned it (compact JSON), or empty.
  std::string external_account_binding{};
};

struct Challenge {
  std::string url{};
  std::string type{};
  std::string status{};
  std::string token{};
  std::string validated{};  // RFC 3339 text as sent
  std::optional<Problem> error{};
};

struct Authorization {
  std::string url{};
  Identifier identifier{};
  std::string status{};
  std::string expires{};
  bool wildcard = false;
  std::vector<Challenge> challenges{};
  // The answer's Retry-After, zero when absent.
  base::Duration retry_after{};
};

struct Order {
  std::string url{};  // the Location of a newOrder answer; the URL fetched otherwise
  std::string status{};
  std::string expires{};
  std::vector<Identifier> identifiers{};
  std::string profile{};
  std::string replaces{};
  std::vector<std::string> authorizations{};
  std::string finalize{};
  std::string certificate{};
  std::optional<Problem> error{};
  // The answer's Retry-After, zero when absent.
  base::Duration retry_after{};
};

// One certificate chain as the CA sent it (PEM, leaf first), and the alternate chains it links
// (Link: rel="alternate").
struct CertificateChain {
  std::string url{};
  std::string pem{};
  std::vector<std::string> alternates{};
};

// Renewal information (RFC 9773) of one certificate.
struct RenewalInfo {
  base::Time window_start{};
  base::Time window_end{};
  std::string explanation_url{};  // as sent, unchecked
  base::Duration retry_after{};   // zero when absent
};

}  // namespace corvane::acme
