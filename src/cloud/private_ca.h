// The platform's private CAs: the list of CAs offered to the agent and the request for one
// certificate, with the typed refusals that tell a platform that does not offer Private CA from one
// that does not allow it to this agent, and a refused issuance from a temporary one.
//
// Calls run on the caller's thread through the given Client; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "base/time.h"
#include "cloud/client.h"
#include "privateca/ca.h"
#include "privateca/issued.h"

namespace corvane::cloud {

inline constexpr size_t kMaxPrivateCAs = 200;
inline constexpr size_t kMaxIssueHostnameBytes = 255;

// The platform does not offer Private CA (404), does not allow it to this agent (403), or refused
// the list otherwise.
struct PrivateCAAvailability {
  int Status = 0;
  std::string Detail{};  // the platform's explanation
  std::string Error() const;
};
base::Error MakePrivateCAAvailability(PrivateCAAvailability e);

// A refused issuance, from the refusal's HTTPError.
struct PrivateCAIssueError {
  int Status = 0;
  std::string Detail{};
  // The earliest retry the platform asked for; 0 when it named none.
  base::Duration RetryAfter{};
  std::string Error() const;
  // 409, 429 and every status from 500 up: the same request may succeed later.
  bool Temporary() const;
};
base::Error MakePrivateCAIssueError(PrivateCAIssueError e);

// The body of an issuance request.
struct PrivateCAIssueRequest {
  std::string CSRPEM;               // a PEM certificate request
  std::string Profile{};            // "server" when empty
  std::vector<std::string> SANs{};  // left out when empty
  int64_t ValidityDays = 0;         // left out when 0
  std::string Hostname{};           // left out when empty; at most 255 bytes are sent

  static const base::json::Table<PrivateCAIssueRequest>& JsonTable();
};

// The CAs the platform offers, each validated and normalised by CA::Validate, in the platform's
// order. A list with one bad entry is refused whole; 403 and 404 give PrivateCAAvailability.
base::Result<std::vector<privateca::CA>> PrivateCAs(const Client& client, const base::Context& ctx,
                                                    std::string_view base,
                                                    const base::SecretBuffer& key);

// Asks CA `caID` for one certificate; one attempt. A refusal gives PrivateCAIssueError. The
// answer's identity is checked (its CA id is returned in lower case); the certificate itself is
// the caller's to check with privateca::ValidateIssued.
base::Result<privateca::Issued> IssuePrivateCA(const Client& client, const base::Context& ctx,
                                               std::string_view base, const base::SecretBuffer& key,
                                               std::string_view caID,
                                               PrivateCAIssueRequest request);

}  // namespace corvane::cloud
