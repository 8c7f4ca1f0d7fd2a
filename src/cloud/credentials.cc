/*
 * Fetches two kinds of secret over HTTP, a sealed platform credential and a DNS-01 secret, and
 * turns the answers into typed results or typed refusals. Both public calls run the same path:
 * check the ids, make one attempt through Exchange, put a wiper over the answer body, then branch
 * on the status. A 200 goes to a reader that parses a masked tree and takes the secret from the
 * body text itself. A refusal status becomes an error payload with a code and an operator message,
 * and other statuses become a plain HTTP error. The body view is valid only while the answer
 * lives.
 */
#include "cloud/credentials.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/json/masked.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cloud/secret_answer.h"
#include "cloud/text_cut.h"
#include "config/identifiers.h"

namespace corvane::cloud {

namespace json = base::json;

namespace {

// Appends the platform's own words unless they add nothing. With code "not-found", a detail of
// "not-found" leaves the text alone, while "no such record" is added after a colon.
std::string WithDetail(std::string text, const std::string& code, const std::string& detail) {
  if (!detail.empty() && detail != code) text += ": " + detail;
  return text;
}

// One attempt of a credential request; the answer comes back whole, with any status.
base::Result<platform::HttpResponse> Exchange(const Client& client, const base::Context& ctx,
                                              std::string_view endpoint,
                                              const base::SecretBuffer& key, const Input& input) {
  // The size cap travels with the request, so it has to be set here, before the exchange. An error
  // from building the request is returned unchanged; only a failed exchange is mapped together
  // with the context.
  base::Result<platform::HttpRequest> request =
      client.newRequest("POST", endpoint, key, input, kMaxCredentialAnswerBytes);
  if (!request) return base::Fail(request.error());
  base::Result<platform::HttpResponse> answer = client.exchange(ctx, *request);
  if (!answer) return base::Fail(exchangeError(ctx, answer.error()));
  return answer;
}

// The parts of a refusal that both endpoints share. The code is left out because each endpoint
// works it out by its own rules.
struct Refusal {
  int status = 0;
  std::string detail;
  base::Duration retry_after{};
};

// Cuts the detail to 300 characters, so callers that want the longer text must call errorDetail
// again. Retry-After can be a date as well as a number of seconds, which is why the client's clock
// is passed along.
Refusal ReadRefusal(const Client& client, const platform::HttpResponse& answer) {
  return Refusal{
      .status = answer.status,
      .detail = FirstCharacters(errorDetail(answer.body.view()), kMaxRefusalDetailCharacters),
      .retry_after = RetryAfter(answer.headers.Get("Retry-After"), client.clock->Now())};
}

// Decides between a typed refusal and a general HTTP error: 409 gives a refusal, while 401 or 500
// gives an HTTP error. The fallbacks in DeliveryRefusalCode and DNSRefusalCode rely on this set,
// so a status added here needs a look at both.
bool IsRefusalStatus(int status) {
  return status == 403 || status == 404 || status == 409 || status == 429;
}

// ---- Platform credential ----

struct DeliveryRefusalBody {
  std::string code{};
  std::string error{};
  // Kept as a raw value because the detail is searched for a code only when it is a string;
  // another JSON type counts as empty.
  json::Value detail{};

  // The function-local static is built once, on the first call, and C++ makes that initialization
  // safe across threads. The other tables here work the same way.
  static const json::Table<DeliveryRefusalBody>& JsonTable() {
    static const json::Table<DeliveryRefusalBody> table{
        json::Field("code", &DeliveryRefusalBody::code),
        json::Field("error", &DeliveryRefusalBody::error),
        json::Field("detail", &DeliveryRefusalBody::detail),
    };
    return table;
  }
};

// Finds the code in the body first and falls back to the status. The result is always one of the
// five codes that CredentialDeliveryRefused::Error has a message for.
std::string DeliveryRefusalCode(std::string_view body, int status) {
  DeliveryRefusalBody fields;
  if (json::DecodeLenient(body, fields)) {
    // Needs a name of its own: the loop below holds views, and a view of a temporary string would
    // dangle.
    const std::string detail = fields.detail.is_string() ? fields.detail.text() : std::string();
    constexpr std::array kCodes = {"remote-credentials-off", "sealing-key-unapproved",
                                   "sealing-key-mismatch"};
    // The fields are tried in the order code, error, detail, and a known code may sit anywhere
    // inside the text. With code "conflict" and error "sealing-key-mismatch: other key pinned",
    // the first field matches nothing and the second yields "sealing-key-mismatch". If one field
    // contains several known codes, the order of kCodes decides.
    for (const std::string_view candidate :
         std::array<std::string_view, 3>{fields.code, fields.error, detail}) {
      for (const char* code : kCodes) {
        if (candidate.find(code) != std::string_view::npos) return code;
      }
    }
  }
  // Reached when the body is unreadable or names none of the three codes. Given the statuses let
  // through by IsRefusalStatus, the default case stands for 409.
  switch (status) {
    case 403:
      return "remote-credentials-off";
    case 404:
      return "not-found";
    case 429:
      return "rate-limited";
    default:
      return "sealing-key-mismatch";
  }
}

// Apart from the schema number, members stay json::Value instead of std::string, because the tree
// is masked and the real text has to be looked up in the body through them.
struct SealedFields {
  int64_t schema = 0;
  json::Value suite{};
  json::Value key_id{};
  json::Value blob{};

  static const json::Table<SealedFields>& JsonTable() {
    static const json::Table<SealedFields> table{
        json::Field("schema", &SealedFields::schema),
        json::Field("suite", &SealedFields::suite),
        json::Field("key_id", &SealedFields::key_id),
        json::Field("blob", &SealedFields::blob),
    };
    return table;
  }
};

struct DeliveryFields {
  json::Value delivery_id{};
  json::Value credential_id{};
  json::Value kind{};
  json::Value expires_at{};
  SealedFields sealed{};

  static const json::Table<DeliveryFields>& JsonTable() {
    static const json::Table<DeliveryFields> table{
        json::Field("delivery_id", &DeliveryFields::delivery_id),
        json::Field("credential_id", &DeliveryFields::credential_id),
        json::Field("kind", &DeliveryFields::kind),
        json::Field("expires_at", &DeliveryFields::expires_at),
        json::Field("sealed", &DeliveryFields::sealed),
    };
    return table;
  }
};

// Reads the answer in two steps: the masked tree gives the structure, then each text is fetched
// from the body by its value. The same body must therefore be used throughout. The schema, suite
// and kind are handed on without a check of their content.
base::Result<CredentialDelivery> ReadDelivery(std::string_view body) {
  base::Result<json::Value> tree = json::ParseMasked(body);
  if (!tree) return base::Fail(ErrInvalidJSON);
  DeliveryFields fields;
  if (!json::Bind(*tree, fields)) return base::Fail(ErrInvalidJSON);

  CredentialDelivery out;
  out.Schema = fields.sealed.schema;
  for (auto [member, target] :
       {std::pair{&fields.delivery_id, &out.DeliveryID},
        std::pair{&fields.credential_id, &out.CredentialID}, std::pair{&fields.kind, &out.Kind},
        std::pair{&fields.expires_at, &out.ExpiresAt}, std::pair{&fields.sealed.suite, &out.Suite},
        std::pair{&fields.sealed.key_id, &out.KeyID}}) {
    // The first text that cannot be read ends the call with AnswerText's own error. The blob is
    // not in this list, since it must not pass through an ordinary string.
    base::Result<std::string> text = AnswerText(body, *member);
    if (!text) return base::Fail(text.error());
    *target = std::move(*text);
  }
  // A number or an object here makes the answer invalid. A null gets past this test and is left to
  // the length check further down.
  if (!fields.sealed.blob.is_null() && !fields.sealed.blob.is_string()) {
    return base::Fail(ErrInvalidJSON);
  }

  // The base64url alphabet needs no escapes; a blob written with any is refused rather than
  // decoded into a buffer that would not be wiped.
  std::string_view blob = json::LiteralAt(body, fields.sealed.blob);
  while (blob.ends_with('=')) blob.remove_suffix(1);
  // Stays empty when the blob contains a backslash, so the refused escape and a failed decode
  // share one error path. Trimming the padding above moved only the view, not the body.
  std::optional<base::SecretBuffer> sealed;
  if (blob.find('\\') == std::string_view::npos) {
    sealed = base::DecodeBase64(blob, base::Base64Alphabet::kURL, base::Base64Padding::kUnpadded);
  }
  // The minimum counts decoded bytes: 43 unpadded characters give 32 bytes and pass, 42 give 31
  // and are refused.
  if (!sealed || sealed->size() < kMinSealedBlobBytes) {
    return base::Fail("the sealed credential is not base64url");
  }
  out.Blob = std::move(*sealed);
  // The blob is already in the result at this point, so this exit clears it before failing.
  if (!config::ValidUUID(out.DeliveryID)) {
    out.Clear();
    return base::Fail("the delivery id is not a UUID");
  }
  return out;
}

// ---- DNS-01 credential ----

struct DNSRefusalBody {
  std::string code{};

  static const json::Table<DNSRefusalBody>& JsonTable() {
    static const json::Table<DNSRefusalBody> table{json::Field("code", &DNSRefusalBody::code)};
    return table;
  }
};

// Unlike DeliveryRefusalCode, this compares the whole code field and looks at no other field. A
// 403 or 409 without a known code gives an empty string, and Error() then falls back to the
// message with the HTTP status.
std::string DNSRefusalCode(std::string_view body, int status) {
  DNSRefusalBody fields;
  if (json::DecodeLenient(body, fields)) {
    for (const char* code : {"not-found", "rate-limited", "dns01-disabled", "revision-mismatch",
                             "assignment-finished"}) {
      if (fields.code == code) return code;
    }
  }
  if (status == 404) return "not-found";
  if (status == 429) return "rate-limited";
  return "";
}

struct DNSCredentialFields {
  json::Value delegation_id{};
  json::Value cname_target{};
  json::Value secret{};
  json::Value issued_at{};

  static const json::Table<DNSCredentialFields>& JsonTable() {
    static const json::Table<DNSCredentialFields> table{
        json::Field("delegation_id", &DNSCredentialFields::delegation_id),
        json::Field("cname_target", &DNSCredentialFields::cname_target),
        json::Field("secret", &DNSCredentialFields::secret),
        json::Field("issued_at", &DNSCredentialFields::issued_at),
    };
    return table;
  }
};

// The secret as a plain JSON string: 1 to 8192 printable ASCII characters, no quote, no
// backslash, so its raw bytes are its characters.
bool PlainSecret(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxDNSSecretBytes) return false;
  for (char c : raw) {
    // The range starts after the space, so a space is refused along with control characters. Bytes
    // above 127 fail whether char is signed or not: they are either below '!' or above '~'.
    if (c < '!' || c > '~' || c == '"' || c == '\\') return false;
  }
  return true;
}

// The struct keyword is required, because a function of the same name hides the type in this
// namespace.
base::Result<struct DNSDelegationCredential> ReadDNSCredential(std::string_view body) {
  base::Result<json::Value> tree = json::ParseMasked(body);
  if (!tree) return base::Fail(ErrInvalidJSON);
  DNSCredentialFields fields;
  if (!json::Bind(*tree, fields)) return base::Fail(ErrInvalidJSON);
  base::Result<std::string> delegation = AnswerText(body, fields.delegation_id);
  base::Result<std::string> cname = AnswerText(body, fields.cname_target);
  base::Result<std::string> issued = AnswerText(body, fields.issued_at);
  if (!delegation || !cname || !issued) return base::Fail(ErrInvalidJSON);
  struct DNSDelegationCredential out;
  // A null issue time is accepted and leaves IssuedAt at its default; a time that is present but
  // does not parse fails the whole answer.
  if (!fields.issued_at.is_null()) {
    base::Result<base::Time> at = base::ParseTime(*issued);
    if (!at) return base::Fail(ErrInvalidJSON);
    out.IssuedAt = *at;
  }
  if (!config::ValidUUID(*delegation)) {
    return base::Fail("the DNS-01 credential answer names no delegation id");
  }
  // Read last, once the other fields have passed, so none of the earlier failure exits has a
  // secret to clear. The type test matters because the literal of a number would also consist of
  // printable characters.
  const std::string_view raw = json::LiteralAt(body, fields.secret);
  if (!fields.secret.is_string() || !PlainSecret(raw)) {
    return base::Fail("the DNS-01 credential answer carries no usable secret");
  }
  // Lower case lets the caller compare ids as plain strings, provided its own id is in lower case
  // too.
  out.DelegationID = base::ToLowerASCII(*delegation);
  out.CNAMETarget = std::move(*cname);
  out.Secret = base::SecretBuffer(raw);
  return out;
}

}  // namespace

// These strings are the key names sent to the platform, so renaming one changes the request, while
// a member can be renamed freely.
const json::Table<CredentialDeliveryRequest>& CredentialDeliveryRequest::JsonTable() {
  static const json::Table<CredentialDeliveryRequest> table{
      json::Field("assignment_id", &CredentialDeliveryRequest::AssignmentID),
      json::Field("workflow_id", &CredentialDeliveryRequest::WorkflowID),
      json::Field("step_id", &CredentialDeliveryRequest::StepID),
      json::Field("run_id", &CredentialDeliveryRequest::RunID),
      json::Field("sealing_key_id", &CredentialDeliveryRequest::SealingKeyID),
  };
  return table;
}

const json::Table<DNSDelegationCredentialRequest>& DNSDelegationCredentialRequest::JsonTable() {
  static const json::Table<DNSDelegationCredentialRequest> table{
      json::Field("assignment_id", &DNSDelegationCredentialRequest::AssignmentID),
      json::Field("revision", &DNSDelegationCredentialRequest::Revision),
  };
  return table;
}

// The code picks the message, and the status is used only for a code outside the five. Code
// "rate-limited" with detail "slow down" gives the rate-limit sentence followed by ": slow down".
std::string CredentialDeliveryRefused::Error() const {
  std::string text;
  if (Code == "not-found") {
    text =
        "the platform credential is unknown, deleted, of another organization, or not named by an "
        "applied assignment of this agent";
  } else if (Code == "rate-limited") {
    text = "the platform rate-limited credential deliveries for this agent";
  } else if (Code == "sealing-key-mismatch") {
    text =
        "the platform has pinned another sealing key for this agent; approve the current key on "
        "the host page";
  } else if (Code == "remote-credentials-off") {
    text =
        "the platform has not recorded this agent's remote_credentials opt-in yet (it is reported "
        "with the capabilities)";
  } else if (Code == "sealing-key-unapproved") {
    text =
        "the platform holds a changed sealing key for this agent that awaits approval on the host "
        "page (platform_credentials.update)";
  } else {
    text = fmt::format("the platform refused the credential delivery (HTTP {})", Status);
  }
  return WithDetail(std::move(text), Code, Detail);
}

base::Error MakeCredentialDeliveryRefused(CredentialDeliveryRefused e) {
  // The text must be built before the move, which may leave the strings of e empty.
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

// An empty code lands in the last branch, and a detail is then still appended, since it differs
// from the empty code.
std::string DNSDelegationCredentialRefused::Error() const {
  std::string text;
  if (Code == "not-found") {
    text =
        "the platform does not know the Delegated DNS-01 record for this agent, or the assignment "
        "no longer names it";
  } else if (Code == "rate-limited") {
    text = "the platform rate-limited DNS-01 credential requests for this agent";
  } else if (Code == "dns01-disabled") {
    text = "DNS-01 for agents is turned off for this tenant on the platform";
  } else if (Code == "revision-mismatch") {
    text = "the assignment changed on the platform since this revision was received";
  } else if (Code == "assignment-finished") {
    text = "the assignment is no longer live on the platform";
  } else {
    text = fmt::format("the platform refused the DNS-01 credential request (HTTP {})", Status);
  }
  return WithDetail(std::move(text), Code, Detail);
}

base::Error MakeDNSDelegationCredentialRefused(DNSDelegationCredentialRefused e) {
  std::string text = e.Error();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Result<CredentialDelivery> DeliverPlatformCredential(
    const Client& client, const base::Context& ctx, std::string_view base,
    const base::SecretBuffer& key, std::string_view credentialID,
    const CredentialDeliveryRequest& request) {
  // Checked before the endpoint is built, so a malformed id sends no request and cannot add a
  // slash or a query to the path.
  if (!config::ValidUUID(credentialID)) {
    return base::Fail("the platform credential id is not a UUID");
  }
  // A UUID needs no escaping as a path segment.
  const std::string endpoint = API(base, Route(kDeliverPlatformCredentialEndpoint, credentialID));
  base::Result<platform::HttpResponse> answer =
      Exchange(client, ctx, endpoint, key, Input::JSON(request));
  if (!answer) return base::Fail(answer.error());
  // Declared after the answer and so destroyed before it, while the body still exists. The wiper
  // covers every return below, and the returned value is built before it runs, so a result must
  // own its data and not point into the body.
  AnswerWiper wiper(answer->body);
  const std::string_view body = answer->body.view();

  if (answer->status == 200) return ReadDelivery(body);
  Refusal refusal = ReadRefusal(client, *answer);
  if (IsRefusalStatus(answer->status)) {
    return base::Fail(
        MakeCredentialDeliveryRefused({.Status = refusal.status,
                                       .Code = DeliveryRefusalCode(body, answer->status),
                                       .Detail = std::move(refusal.detail),
                                       .RetryAfter = refusal.retry_after}));
  }
  // errorDetail keeps at most 512 characters; the refusal's own cap does not apply here.
  return base::Fail(
      MakeHTTPError({.Status = answer->status, .RetryAfter = {}, .Detail = errorDetail(body)}));
}

base::Result<struct DNSDelegationCredential> DNSDelegationCredential(
    const Client& client, const base::Context& ctx, std::string_view base,
    const base::SecretBuffer& key, std::string_view delegationID,
    const DNSDelegationCredentialRequest& request) {
  if (!config::ValidUUID(delegationID)) {
    return base::Fail("the DNS-01 delegation id is not a UUID");
  }
  // A default-constructed request fails here, because its revision is 0 and its assignment id is
  // empty.
  if (!config::ValidUUID(request.AssignmentID) || request.Revision <= 0) {
    return base::Fail("the assignment id or revision is invalid");
  }
  const std::string endpoint =
      API(base, Route(kDNSDelegationCredentialEndpoint, base::ToLowerASCII(delegationID)));
  base::Result<platform::HttpResponse> answer =
      Exchange(client, ctx, endpoint, key, Input::JSON(request));
  if (!answer) return base::Fail(answer.error());
  AnswerWiper wiper(answer->body);
  const std::string_view body = answer->body.view();

  // Only 200 is read as a credential; another success status such as 204 ends in the HTTP error at
  // the bottom.
  if (answer->status == 200) return ReadDNSCredential(body);
  Refusal refusal = ReadRefusal(client, *answer);
  if (IsRefusalStatus(answer->status)) {
    return base::Fail(
        MakeDNSDelegationCredentialRefused({.Status = refusal.status,
                                            .Code = DNSRefusalCode(body, answer->status),
                                            .Detail = std::move(refusal.detail),
                                            .RetryAfter = refusal.retry_after}));
  }
  // The detail is taken from the body again because the copy in refusal has been cut to the
  // shorter limit; the retry time is reused as it is.
  return base::Fail(MakeHTTPError(
      {.Status = answer->status, .RetryAfter = refusal.retry_after, .Detail = errorDetail(body)}));
}

}  // namespace corvane::cloud
