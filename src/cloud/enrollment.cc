/*
 * Exchanges an install token for an API key, and sends the key check, the heartbeat, the leave
 * notice and update reports. Enroll builds its own HTTP request, since no API key exists yet, and
 * hands a 200 answer to ReadEnrollment, which checks each member before an Enrollment is made. The
 * other operations pass an endpoint's method, route, retry rule and answer limit to
 * Client::callLimited and turn its result into their own. The JsonTable functions tie struct
 * members to their wire names for both directions. The tables are the one thing that calls share,
 * and they are constant once built.
 */
#include "cloud/enrollment.h"

#include <fmt/format.h>

#include <utility>

#include "base/build_settings.h"
#include "base/json/masked.h"
#include "base/strings.h"
#include "cloud/secret_answer.h"
#include "config/identifiers.h"
#include "config/url.h"

namespace corvane::cloud {

namespace json = base::json;
using json::Field;
using json::Optional;

namespace {

// One text for each unusable answer, so nothing from the body reaches an error. The platform may
// already have made a key by then, hence the advice to look there first.
constexpr std::string_view kInvalidEnrollment =
    "invalid enrollment response; check platform keys for this hostname before retrying";
constexpr size_t kInstallTokenHexDigits = 12;
constexpr size_t kMaxInstallTokenSecret = 256;

// Compares ASCII ranges, so the result does not depend on the locale. The dot is left out because
// it separates the parts of tokens and keys; quotes, backslashes, spaces and line breaks are left
// out too.
bool IsKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// True for an empty string; callers that need at least one character test for that themselves.
bool AllKeyCharacters(std::string_view s) {
  for (char c : s) {
    if (!IsKeyCharacter(c)) return false;
  }
  return true;
}

// The prefix, 12 lower-case hexadecimal digits, a dot and 1 to 256 key characters.
bool ValidInstallToken(std::string_view token) {
  if (!token.starts_with(build::kInstallTokenPrefix)) return false;
  token.remove_prefix(build::kInstallTokenPrefix.size());
  // The shortest rest is 12 digits, a dot and one secret character, 14 in all. This check also
  // keeps the index of the dot below within the text.
  if (token.size() < kInstallTokenHexDigits + 2) return false;
  // Upper-case digits are refused, not folded. With 11 digits the dot is the twelfth character and
  // fails here.
  for (char c : token.substr(0, kInstallTokenHexDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  if (token[kInstallTokenHexDigits] != '.') return false;
  const std::string_view secret = token.substr(kInstallTokenHexDigits + 1);
  return !secret.empty() && secret.size() <= kMaxInstallTokenSecret && AllKeyCharacters(secret);
}

// The API-key prefix, key characters, a dot and key characters.
bool ValidAPIKey(std::string_view key) {
  if (!key.starts_with(build::kAPIKeyPrefix)) return false;
  key.remove_prefix(build::kAPIKeyPrefix.size());
  // Splits at the first dot. A second dot ends up in the last part and fails the character check:
  // "a.b.c" gives "a" and "b.c", and "b.c" is refused.
  const size_t dot = key.find('.');
  // dot == 0 means nothing stands before the dot, dot + 1 == size that nothing follows it. The
  // length has no limit of its own; the answer limit set in Enroll bounds it.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == key.size()) return false;
  return AllKeyCharacters(key.substr(0, dot)) && AllKeyCharacters(key.substr(dot + 1));
}

// Accepts 1 to 190 ASCII characters that start with a letter or digit. Dots, underscores and
// hyphens may follow anywhere, so "host-1.example" passes and "-host" does not. The empty check
// must come before name[0] is read.
bool ValidHostname(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostnameLength) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

struct EnrollmentBody {
  std::string hostname{};
  static const json::Table<EnrollmentBody>& JsonTable() {
    static const json::Table<EnrollmentBody> table{Field("hostname", &EnrollmentBody::hostname)};
    return table;
  }
};

// The members stay json::Value instead of strings, so that ReadEnrollment can go from each one
// back to its place in the answer's text.
struct EnrollmentFields {
  json::Value api_key{};
  json::Value key_id{};
  json::Value organization_id{};
  json::Value organization_slug{};
  static const json::Table<EnrollmentFields>& JsonTable() {
    static const json::Table<EnrollmentFields> table{
        Field("api_key", &EnrollmentFields::api_key),
        Field("key_id", &EnrollmentFields::key_id),
        Field("organization_id", &EnrollmentFields::organization_id),
        Field("organization_slug", &EnrollmentFields::organization_slug),
    };
    return table;
  }
};

// The key is read from the answer's text into a wiping buffer; no JSON tree holds it.
base::Result<Enrollment> ReadEnrollment(std::string_view body) {
  // The tree comes from the masked parser, so the texts are fetched afterwards from body, which
  // must stay unchanged until this function returns.
  base::Result<json::Value> tree = json::ParseMasked(body);
  if (!tree) return base::Fail(std::string(kInvalidEnrollment));
  EnrollmentFields fields;
  if (!json::Bind(*tree, fields)) return base::Fail(std::string(kInvalidEnrollment));
  base::Result<std::string> key_id = AnswerText(body, fields.key_id);
  base::Result<std::string> organization = AnswerText(body, fields.organization_id);
  base::Result<std::string> slug = AnswerText(body, fields.organization_slug);
  // A valid key has no character that JSON escapes, so its literal is the key itself.
  const std::string_view key = json::LiteralAt(body, fields.api_key);
  // The order matters: the three results are tested before they are dereferenced, and the key's
  // literal is judged only once the value is known to be a string. The slug is measured in bytes,
  // so 190 pass and 191 fail.
  if (!key_id || !organization || !slug || !fields.api_key.is_string() || !ValidAPIKey(key) ||
      !config::ValidUUID(*key_id) || !config::ValidUUID(*organization) ||
      slug->size() > kMaxOrganizationSlugBytes) {
    return base::Fail(std::string(kInvalidEnrollment));
  }
  // key is a view into the answer's bytes, which Enroll wipes when it returns, so the result has
  // to own its copy.
  return Enrollment{.APIKey = base::SecretBuffer(key),
                    .KeyID = std::move(*key_id),
                    .OrganizationID = std::move(*organization),
                    .OrganizationSlug = std::move(*slug)};
}

// The first `max` bytes of `s`.
std::string CutBytes(std::string s, size_t max) {
  // Counts bytes, not characters, so the cut may leave the first part of a multi-byte character at
  // the end.
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

// As in the other tables, the function-local static is built by the first caller, and the language
// makes that initialisation thread-safe. Every member here is Optional, so those left empty are
// missing from the JSON.
const json::Table<ManagedCertificateARI>& ManagedCertificateARI::JsonTable() {
  static const json::Table<ManagedCertificateARI> table{
      Optional("window_start", &ManagedCertificateARI::WindowStart),
      Optional("window_end", &ManagedCertificateARI::WindowEnd),
      Optional("explanation_url", &ManagedCertificateARI::ExplanationURL),
      Optional("checked_at", &ManagedCertificateARI::CheckedAt),
      Optional("next_check_at", &ManagedCertificateARI::NextCheckAt),
      Optional("last_error", &ManagedCertificateARI::LastError),
  };
  return table;
}

// The state is written even when empty; the other two appear only when set, so a plain case is
// {"state":"deployed"}.
const json::Table<ManagedCertificateDeployment>& ManagedCertificateDeployment::JsonTable() {
  static const json::Table<ManagedCertificateDeployment> table{
      Field("state", &ManagedCertificateDeployment::State),
      Optional("deferred_until", &ManagedCertificateDeployment::DeferredUntil),
      Optional("window_source", &ManagedCertificateDeployment::WindowSource),
  };
  return table;
}

// Members are written in table order. An unset time under Field becomes null, as in
// "not_after":null, while an unset ari is dropped altogether. Changing Field to Optional therefore
// changes what the platform receives.
const json::Table<ManagedCertificateStatus>& ManagedCertificateStatus::JsonTable() {
  static const json::Table<ManagedCertificateStatus> table{
      Field("renewal_id", &ManagedCertificateStatus::RenewalID),
      Field("fingerprint_sha256", &ManagedCertificateStatus::FingerprintSHA256),
      Field("not_after", &ManagedCertificateStatus::NotAfter),
      Field("next_renewal_at", &ManagedCertificateStatus::NextRenewalAt),
      Field("renewal_basis", &ManagedCertificateStatus::RenewalBasis),
      Optional("ari", &ManagedCertificateStatus::ARI),
      Field("deployment", &ManagedCertificateStatus::Deployment),
  };
  return table;
}

// An empty purposes list is left out, but trusted is written as false too.
const json::Table<PrivateCATrustStore>& PrivateCATrustStore::JsonTable() {
  static const json::Table<PrivateCATrustStore> table{
      Field("store", &PrivateCATrustStore::Store),
      Field("trusted", &PrivateCATrustStore::Trusted),
      Optional("purposes", &PrivateCATrustStore::Purposes),
  };
  return table;
}

// An absent stores list is sent as null, unlike the lists of the heartbeat itself, which are
// dropped when absent.
const json::Table<PrivateCATrust>& PrivateCATrust::JsonTable() {
  static const json::Table<PrivateCATrust> table{
      Field("ca_id", &PrivateCATrust::CAID),
      Field("root_fingerprint_sha256", &PrivateCATrust::RootFingerprintSHA256),
      Field("stores", &PrivateCATrust::Stores),
      Field("checked_at", &PrivateCATrust::CheckedAt),
      Optional("error", &PrivateCATrust::Error),
  };
  return table;
}

// Just computer_name and locked are sent unconditionally. For the two lists, an unset optional
// leaves the member out and an empty vector sends [], so a caller can tell the platform "not
// reported" apart from "none".
const json::Table<HeartbeatRequest>& HeartbeatRequest::JsonTable() {
  static const json::Table<HeartbeatRequest> table{
      Field("computer_name", &HeartbeatRequest::ComputerName),
      Optional("capabilities_sha256", &HeartbeatRequest::CapabilitiesSHA256),
      Field("locked", &HeartbeatRequest::Locked),
      Optional("locked_since", &HeartbeatRequest::LockedSince),
      Optional("managed_certificates_complete", &HeartbeatRequest::ManagedCertificatesComplete),
      Optional("managed_certificates", &HeartbeatRequest::ManagedCertificates),
      Optional("private_ca_trust_complete", &HeartbeatRequest::PrivateCATrustComplete),
      Optional("private_ca_trust", &HeartbeatRequest::PrivateCATrust),
  };
  return table;
}

const json::Table<UpdateRequest>& UpdateRequest::JsonTable() {
  static const json::Table<UpdateRequest> table{
      Field("id", &UpdateRequest::ID),
      Field("target_version", &UpdateRequest::TargetVersion),
  };
  return table;
}

// Field does not make a member required when reading: the answer {} binds without error and leaves
// each member at its default. Callers must therefore test the optionals before use.
const json::Table<HeartbeatResponse>& HeartbeatResponse::JsonTable() {
  static const json::Table<HeartbeatResponse> table{
      Field("private_ca_issuance_enabled", &HeartbeatResponse::PrivateCAIssuanceEnabled),
      Field("private_cas_active", &HeartbeatResponse::PrivateCAsActive),
      Field("capabilities_known", &HeartbeatResponse::CapabilitiesKnown),
      Field("workflow_assignments_pending", &HeartbeatResponse::WorkflowAssignmentsPending),
      Field("organization_id", &HeartbeatResponse::OrganizationID),
      Optional("acme_accounts_sha256", &HeartbeatResponse::ACMEAccountsSHA256),
      Optional("update_request", &HeartbeatResponse::UpdateRequest),
  };
  return table;
}

// Each member is a Field, so an empty reason_code still goes out as "".
const json::Table<UpdateRequestStatus>& UpdateRequestStatus::JsonTable() {
  static const json::Table<UpdateRequestStatus> table{
      Field("state", &UpdateRequestStatus::State),
      Field("reason_code", &UpdateRequestStatus::ReasonCode),
      Field("reason", &UpdateRequestStatus::Reason),
      Field("running_version", &UpdateRequestStatus::RunningVersion),
      Field("target_version", &UpdateRequestStatus::TargetVersion),
      Field("reported_at", &UpdateRequestStatus::ReportedAt),
  };
  return table;
}

base::Result<std::string> Origin(std::string_view base) {
  if (!config::HTTPS(base)) return base::Fail("enter the HTTPS Corvane API origin");
  base::Result<config::URL> url = config::ParseURL(base);
  if (!url || !url->raw_query.empty() || url->force_query || !url->fragment.empty() ||
      url->force_fragment || !(url->path.empty() || url->path == "/")) {
    return base::Fail("use the API origin without /api/v1, a query or fragment");
  }
  return "https://" + base::ToLowerASCII(url->host);
}

base::Result<Enrollment> Enroll(const Client& client, const base::Context& ctx,
                                std::string_view base, const base::SecretBuffer& token,
                                std::string_view hostname) {
  // The three inputs are checked before a request is built, so a mistyped one costs no exchange
  // and the token does not leave the machine. The token's error shows the expected prefix, never
  // the text that was given.
  base::Result<std::string> origin = Origin(base);
  if (!origin) return base::Fail(origin.error());
  if (!ValidInstallToken(token.view())) {
    return base::Fail(
        fmt::format("enter a Corvane install token ({}\u2026)", build::kInstallTokenPrefix));
  }
  if (!ValidHostname(hostname)) return base::Fail("computer hostname is not valid for enrollment");

  // Stays in scope until after Do, because the request gets a view of it.
  const std::string body = json::Marshal(EnrollmentBody{.hostname = std::string(hostname)});
  platform::HttpRequest request;
  request.method = "POST";
  request.url = API(*origin, Route(kEnrollEndpoint));
  // An answer of exactly 16,384 bytes is still read; one byte more makes Do fail.
  request.response_limit = kMaxEnrollmentAnswerBytes;
  request.body = std::string_view(body);
  // Handed over as the buffer's own span, so no std::string copy of the token is made here.
  request.secret_headers.push_back({"X-Install-Token", token.span()});
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"User-Agent", "CorvaneAgent/" + client.Version}};

  // Called once with no retry, since a token is good for one exchange and a lost answer does not
  // show whether it was used.
  base::Result<platform::HttpResponse> answer = client.HTTP->Do(ctx, request);
  if (!answer) {
    const base::Error& err = answer.error();
    if (err.Is(platform::kErrHttpInvalidRequest)) {
      return base::Fail("could not create enrollment request");
    }
    // The answer's status is lost with an unreadable or oversized body; either is no usable
    // enrollment.
    if (err.Is(platform::kErrHttpResponseTooLarge) || err.Is(platform::kErrHttpResponseBody)) {
      return base::Fail(std::string(kInvalidEnrollment));
    }
    // Other failures leave it open whether the platform handled the exchange, so the text asks for
    // a look at the keys before a second try.
    return base::Fail(
        "enrollment response unavailable; check platform keys for this hostname before retrying");
  }
  // Must stand before the switch: it covers refusals as well as the 200 answer. A return value is
  // built before locals are destroyed, so ReadEnrollment is done with the body by the time it is
  // wiped.
  AnswerWiper wiper(answer->body);
  switch (answer->status) {
    // No other success status counts; a 201 with a well-formed body falls to the default branch.
    case 200:
      return ReadEnrollment(answer->body.view());
    case 401:
    case 403:
      return base::Fail("install token is invalid, expired or revoked");
    case 404:
      return base::Fail("this API endpoint does not support install-token enrollment");
    // The one status returned as an HTTPError, so that the caller can read the wait: "17" becomes
    // 17 seconds. The current time goes along because HTTP also allows a date in this header.
    // Detail is left empty to keep the platform's text out.
    case 429:
      return base::Fail(MakeHTTPError(
          {.Status = 429,
           .RetryAfter = RetryAfter(answer->headers.Get("Retry-After"), client.clock->Now()),
           .Detail = {}}));
    default:
      return base::Fail(
          "enrollment was not confirmed; check platform keys for this hostname before retrying");
  }
}

// Output() takes no members from the answer, so the body of a success does not matter. Whether a
// failed attempt is repeated comes from the endpoint's retry value, as does the answer limit. The
// time callLimited yields is dropped.
base::Status Validate(const Client& client, const base::Context& ctx, std::string_view base,
                      const base::SecretBuffer& key) {
  base::Result<base::Time> done = client.callLimited(
      ctx, kValidateEndpoint.method, API(base, Route(kValidateEndpoint)), key, Input(), Output(),
      kValidateEndpoint.retry, kValidateEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

// Sends an empty body. A failure is returned to the caller and not repeated, so the caller decides
// whether leaving goes on without the platform's word.
base::Status Unregister(const Client& client, const base::Context& ctx, std::string_view base,
                        const base::SecretBuffer& key) {
  base::Result<base::Time> done = client.callLimited(
      ctx, kUnregisterEndpoint.method, API(base, Route(kUnregisterEndpoint)), key, Input(),
      Output(), kUnregisterEndpoint.retry, kUnregisterEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

base::Result<HeartbeatResponse> HeartbeatWith(const Client& client, const base::Context& ctx,
                                              std::string_view base, const base::SecretBuffer& key,
                                              const HeartbeatRequest& request) {
  // callLimited fills this local through Output::Into. On failure it is dropped, so a half-read
  // answer cannot reach the caller.
  HeartbeatResponse response;
  base::Result<base::Time> done =
      client.callLimited(ctx, kHeartbeatEndpoint.method, API(base, Route(kHeartbeatEndpoint)), key,
                         Input::JSON(request), Output::Into(response), kHeartbeatEndpoint.retry,
                         kHeartbeatEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return response;
}

base::Status ReportUpdateRequest(const Client& client, const base::Context& ctx,
                                 std::string_view base, const base::SecretBuffer& key,
                                 std::string_view id, UpdateRequestStatus status) {
  // The id becomes part of the URL path, so it is checked before the route is made. It is
  // lower-cased there, so both spellings of a UUID reach the same path.
  if (!config::ValidUUID(id)) return base::Fail("invalid update request id");
  // The writer sends a character split by the cut as U+FFFD.
  status.Reason = CutBytes(std::move(status.Reason), kMaxUpdateReasonBytes);
  base::Result<base::Time> done =
      client.callLimited(ctx, kReportUpdateRequestEndpoint.method,
                         API(base, Route(kReportUpdateRequestEndpoint, base::ToLowerASCII(id))),
                         key, Input::JSON(status), Output(), kReportUpdateRequestEndpoint.retry,
                         kReportUpdateRequestEndpoint.answer_limit);
  if (!done) return base::Fail(done.error());
  return base::Ok();
}

}  // namespace corvane::cloud
