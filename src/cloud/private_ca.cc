/*
 * Lists the platform's CAs and asks one of them for a certificate, both through
 * Client::callLimited with the method, retry rule and answer limit of an Endpoint. An answer is
 * accepted only after its own checks: entry count, validity and unique ids for a list, matching
 * identity for an issuance. A failure that carries an HTTPError can become a typed error, whose
 * message comes from Error() and whose payload keeps the status; other failures pass through as
 * they came. The issuing call checks and completes its request before it sends anything.
 */
#include "cloud/private_ca.h"

#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "cloud/bounded_list.h"
#include "cloud/endpoints.h"
#include "cloud/errors.h"
#include "config/identifiers.h"

namespace corvane::cloud {
namespace {

namespace json = base::json;

// `d` rounded to whole seconds, halves away from zero.
base::Duration RoundToSecond(base::Duration d) {
  // Integer division truncates toward zero, so rest has the sign of ns and each sign needs its own
  // half test. 89.6 s gives whole 89 and rest 0.6 s, hence 90 s; 89.4 s stays at 89 s.
  const int64_t ns = d.Nanoseconds();
  const int64_t second = base::kSecond.Nanoseconds();
  const int64_t whole = ns / second;
  const int64_t rest = ns % second;
  if (rest >= second / 2) return base::kSecond * (whole + 1);
  if (rest <= -second / 2) return base::kSecond * (whole - 1);
  return base::kSecond * whole;
}

// The host name as it goes on the wire: invalid UTF-8 as U+FFFD, cut at a character boundary so
// that it is at most 255 bytes long.
std::string WireHostname(std::string_view hostname) {
  std::string out;
  while (!hostname.empty()) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(hostname, size);
    std::string character;
    base::AppendRune(character, r);
    // The limit is measured on the re-encoded output, since one invalid byte can become the three
    // bytes of U+FFFD. With two-byte characters, 127 of them make 254 bytes and the next would
    // make 256, so the loop stops there. Skipping ahead to a shorter character would leave a gap
    // in the name.
    if (out.size() + character.size() > kMaxIssueHostnameBytes) break;
    out += character;
    hostname.remove_prefix(size);
  }
  return out;
}

}  // namespace

std::string PrivateCAAvailability::Error() const {
  // A 403 without a detail has nothing to put after the colon, so it gets the general text with
  // the status.
  if (Status == 403 && !Detail.empty()) {
    return "Corvane Private CA is not available to this agent: " + Detail;
  }
  if (Status == 404) return "this Corvane platform does not offer Private CA issuance";
  return fmt::format("Corvane Private CA is unavailable (HTTP {})", Status);
}

base::Error MakePrivateCAAvailability(PrivateCAAvailability e) {
  // The text is built first, because e is moved into the payload afterwards.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

std::string PrivateCAIssueError::Error() const {
  const std::string suffix = Detail.empty() ? "" : ": " + Detail;
  switch (Status) {
    case 403:
      return "Corvane Private CA is no longer available to this agent" + suffix;
    case 404:
      return "the CA is not available to this agent's organization (it may have been deleted)" +
             suffix;
    case 409:
      return "the CA cannot issue right now" + suffix;
    case 422:
      return "the CA rejected the certificate request" + suffix;
    // The suffix is left out here: the message gives the rounded wait instead of the detail.
    case 429:
      return "the Corvane rate limit for this API key was reached; retry after " +
             RoundToSecond(RetryAfter).String() + " (rateLimited)";
  }
  return fmt::format("Corvane refused the certificate request (HTTP {}){}", Status, suffix);
}

bool PrivateCAIssueError::Temporary() const {
  return Status == 409 || Status == 429 || Status >= 500;
}

base::Error MakePrivateCAIssueError(PrivateCAIssueError e) {
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

const json::Table<PrivateCAIssueRequest>& PrivateCAIssueRequest::JsonTable() {
  static const json::Table<PrivateCAIssueRequest> table{
      json::Field("csr_pem", &PrivateCAIssueRequest::CSRPEM),
      json::Field("profile", &PrivateCAIssueRequest::Profile),
      json::Optional("sans", &PrivateCAIssueRequest::SANs),
      json::Optional("validity_days", &PrivateCAIssueRequest::ValidityDays),
      json::Optional("hostname", &PrivateCAIssueRequest::Hostname),
  };
  return table;
}

base::Result<std::vector<privateca::CA>> PrivateCAs(const Client& client, const base::Context& ctx,
                                                    std::string_view base,
                                                    const base::SecretBuffer& key) {
  const Endpoint& endpoint = kPrivateCAsEndpoint;
  std::vector<privateca::CA> cas;
  bool too_many = false;
  base::Result<base::Time> answered = client.callLimited(
      ctx, endpoint.method, API(base, Route(endpoint)), key, Input(),
      BoundedList(cas, kMaxPrivateCAs, too_many), endpoint.retry, endpoint.answer_limit);
  if (!answered) {
    // As gives null when the error holds no HTTPError. That case, and any status other than 403 or
    // 404, returns the original error, so a caller can still find the HTTPError of a 400.
    const HTTPError* refused = answered.error().As<HTTPError>();
    if (refused != nullptr && (refused->Status == 403 || refused->Status == 404)) {
      return base::Fail(
          MakePrivateCAAvailability({.Status = refused->Status, .Detail = refused->Detail}));
    }
    return base::Fail(answered.error());
  }
  // Tested before the entries are validated, so an overlong list gets this message even when its
  // entries are bad as well.
  if (too_many) {
    return base::Fail("Private CA list exceeds the supported size");
  }
  // CA ids are UUIDs: two that differ only in letter case name the same CA.
  std::set<std::string, std::less<>> seen;
  for (privateca::CA& ca : cas) {
    if (base::Status valid = ca.Validate(); !valid) {
      return base::Fail(base::Error::Wrapping(
          "invalid Private CA entry from Corvane: " + valid.error().message(), valid.error()));
    }
    if (!seen.insert(base::ToLowerASCII(ca.ID)).second) {
      return base::Fail("duplicate Private CA entry from Corvane");
    }
  }
  return cas;
}

base::Result<privateca::Issued> IssuePrivateCA(const Client& client, const base::Context& ctx,
                                               std::string_view base, const base::SecretBuffer& key,
                                               std::string_view caID,
                                               PrivateCAIssueRequest request) {
  // The id becomes part of the request path, so its form is checked before Route gets it.
  if (!config::ValidUUID(caID)) return base::Fail("invalid Private CA id");
  if (request.CSRPEM.find("BEGIN CERTIFICATE REQUEST") == std::string::npos) {
    return base::Fail("a PEM certificate request is required");
  }
  if (request.Profile.empty()) request.Profile = "server";
  request.Hostname = WireHostname(request.Hostname);

  const Endpoint& endpoint = kIssuePrivateCAEndpoint;
  privateca::Issued issued;
  base::Result<base::Time> answered = client.callLimited(
      ctx, endpoint.method, API(base, Route(endpoint, base::ToLowerASCII(caID))), key,
      Input::JSON(request), Output::Into(issued), endpoint.retry, endpoint.answer_limit);
  if (!answered) {
    // Unlike the list call, this one types an HTTP refusal whatever its status.
    if (const HTTPError* refused = answered.error().As<HTTPError>()) {
      return base::Fail(MakePrivateCAIssueError({.Status = refused->Status,
                                                 .Detail = refused->Detail,
                                                 .RetryAfter = refused->RetryAfter}));
    }
    return base::Fail(answered.error());
  }
  // An answer that names another CA is refused, but one that spells the same id in other letter
  // case passes and is lowered below.
  if (!config::ValidUUID(issued.ID) || !base::EqualFoldASCII(issued.CAID, caID) ||
      base::TrimSpace(issued.CertificatePEM).empty() || issued.NotAfter.IsZero()) {
    return base::Fail("invalid issuance response from Corvane");
  }
  issued.CAID = base::ToLowerASCII(issued.CAID);
  return issued;
}

}  // namespace corvane::cloud
