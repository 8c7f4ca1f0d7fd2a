#include "acmeengine/failure.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <utility>

#include "acmeengine/private_ca_errors.h"
#include "base/context.h"
#include "base/format.h"
#include "cloud/private_ca.h"
#include "platform/http_client.h"
#include "redact/text.h"

namespace corvane::acmeengine {

namespace {

constexpr std::array<std::string_view, 8> kPolicyRejections = {"rejectedIdentifier",
                                                               "unsupportedIdentifier",
                                                               "caa",
                                                               "badCSR",
                                                               "badPublicKey",
                                                               "badSignatureAlgorithm",
                                                               "externalAccountRequired",
                                                               "userActionRequired"};

struct ProblemDescription {
  std::string_view kind;
  std::string_view text;
};
constexpr std::array<ProblemDescription, 10> kProblemDescriptions = {{
    {"dns", "the CA could not resolve the required DNS record"},
    {"unauthorized", "the CA could not verify domain ownership"},
    {"caa", "CAA policy does not permit this CA to issue"},
    {"rateLimited", "the CA rate limit was reached; wait for the retry time"},
    {"serverInternal", "the CA reported a server error"},
    {"badCSR", "the CA rejected the certificate signing request"},
    {"externalAccountRequired", "the CA requires external account binding"},
    {"rejectedIdentifier", "the CA rejected a requested certificate name"},
    {"incorrectResponse", "the CA received an unexpected validation response"},
    {"connection", "the CA could not connect to the server to validate the challenge"},
}};

constexpr std::string_view kPolicyRefusalText =
    "the CA refused the order for a policy reason; review the names, CAA records and account, "
    "then retry";
constexpr std::string_view kRetryText =
    "the CA did not validate the order; it is retried after a "
    "delay";

// An unauthorized answer to the account request is about the account's credentials (its external
// account binding), not about a domain.
constexpr std::string_view kAccountRefusalText =
    "the CA refused the ACME account registration; check the external account binding key";

// The identity of the transport's own refusals.
const base::Error kErrTransportRefusal = base::Error::Sentinel("ACME transport refusal");

std::string_view describe(std::string_view kind) {
  for (const auto& d : kProblemDescriptions) {
    if (d.kind == kind) return d.text;
  }
  return {};
}

// A failure of the HTTP exchange itself. An over-long answer body is not one.
bool networkFailure(const base::Error& err) {
  return err.Is(platform::kErrHttpTransport) || err.Is(platform::kErrHttpResponseBody) ||
         err.Is(platform::kErrHttpInvalidRequest) || err.Is(kErrTransportRefusal);
}

// A refusal by the private CA or its issuer, whose own text is the operator text.
bool privateCARefusal(const base::Error& err) {
  return err.As<PrivateCAUnavailableError>() != nullptr ||
         err.As<cloud::PrivateCAIssueError>() != nullptr || err.Is(errPrivateCALocal);
}

const RE2& txtMismatch() {
  static const RE2* re = [] {
    RE2::Options options;
    options.set_log_errors(false);
    return new RE2(R"((?s)(NS [^\s]+ did not return the expected TXT record).*)", options);
  }();
  return *re;
}

}  // namespace

std::string orderFailure::Error() const {
  if (kind.empty()) return "the CA marked the order invalid";
  return "the CA marked the order invalid (" + base::Visible(kind) + ")";
}

base::Error MakeOrderFailure(orderFailure f) {
  std::string text = f.Error();
  return base::Error::WithPayload(std::move(text), std::move(f));
}

std::string propagationFailure::Error() const { return "DNS propagation check: " + message; }

base::Error MakePropagationFailure(std::string message) {
  propagationFailure f{std::move(message)};
  std::string text = f.Error();
  return base::Error::WithPayload(std::move(text), std::move(f));
}

base::Error MakePrivateCAUnavailableError(PrivateCAUnavailableError e) {
  std::string text = e.Message;
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Error transportRefusal(std::string message) {
  return base::Error(std::move(message)).WithIdentity(kErrTransportRefusal);
}

bool policyRejection(std::string_view kind) {
  for (std::string_view k : kPolicyRejections) {
    if (k == kind) return true;
  }
  return false;
}

std::string failureMessage(std::string_view phase, const base::Error& cause) {
  if (cause.Is(ErrUncertain)) return ErrUncertain.message();
  if (cause.Is(ErrTerminal)) return ErrTerminal.message();
  if (const auto* f = cause.As<orderFailure>()) {
    const std::string_view text = f->policy ? kPolicyRefusalText : kRetryText;
    if (f->kind.empty()) return fmt::format("ACME {} failed: {}", phase, text);
    return fmt::format("ACME {} failed: {} ({})", phase, text, base::Visible(f->kind));
  }
  if (privateCARefusal(cause)) {
    // The platform's refusal is worded by its own record, whatever context the issuer added.
    if (const auto* refused = cause.As<cloud::PrivateCAIssueError>()) {
      return redact::Text(refused->Error());
    }
    return redact::Text(cause.message());
  }
  if (const auto* f = cause.As<propagationFailure>()) {
    return "DNS propagation failed before CA validation: " + f->message;
  }
  // A refused answer without a problem document carries a Problem with an empty type; it says
  // nothing about what the CA rejected, so it is filed by the rules below.
  if (const auto* p = cause.As<acme::Problem>(); p != nullptr && !p->type.empty()) {
    // The kind is the CA's text: the decisions read it as sent, the operator text shows it only
    // through Visible.
    const std::string kind = p->Kind();
    if (kind == "unauthorized" && cause.Is(errAccountRegistration)) {
      return fmt::format("ACME {} failed: {} ({})", phase, kAccountRefusalText,
                         base::Visible(kind));
    }
    const std::string_view description = describe(kind);
    if (!description.empty()) {
      return fmt::format("ACME {} failed: {} ({})", phase, description, base::Visible(kind));
    }
    return fmt::format("ACME {} failed: the CA rejected the request", phase);
  }
  const bool deadline = cause.Is(base::kErrDeadlineExceeded);
  const bool canceled = cause.Is(base::kErrCanceled);
  if (phase == "requesting") {
    if (deadline) return "Private CA request timed out; the saved request can be retried";
    if (canceled) return "Private CA request interrupted; the saved request is retained";
    return "Private CA request failed: Corvane could not be reached or returned an unexpected "
           "response";
  }
  if (deadline) return fmt::format("ACME {} timed out; the saved order can be retried", phase);
  if (canceled) return fmt::format("ACME {} interrupted; the saved order is retained", phase);
  if (networkFailure(cause)) {
    return fmt::format("ACME {} failed: a network request failed or timed out", phase);
  }
  if (cause.message().find("dns01: error presenting token") != std::string::npos) {
    return "DNS record publication failed: " + safeDNSMessage(cause.message());
  }
  return fmt::format("ACME operation failed during {}", phase);
}

base::Error authorizationFailure(const acme::Authorization& authorization) {
  std::string kind;
  for (const acme::Challenge& challenge : authorization.challenges) {
    if (!challenge.error.has_value() || challenge.error->type.empty()) continue;
    kind = challenge.error->Kind();
    if (policyRejection(kind)) break;
  }
  const bool policy = policyRejection(kind);
  return MakeOrderFailure({.kind = std::move(kind), .policy = policy});
}

std::string safeDNSMessage(std::string_view text) {
  // The redaction of free text replaces this sentence and all after it by its marker, which
  // would lose the name server; so the text before the sentence and the server's name are
  // redacted, and the sentence itself, whose wording is fixed, is appended afterwards.
  re2::StringPiece input(text.data(), text.size());
  std::array<re2::StringPiece, 2> match;
  if (!txtMismatch().Match(input, 0, input.size(), RE2::UNANCHORED, match.data(), match.size())) {
    return redact::Text(text);
  }
  constexpr std::string_view kPrefix = "NS ";
  constexpr std::string_view kSentence = " did not return the expected TXT record";
  const size_t start = static_cast<size_t>(match[0].data() - text.data());
  const std::string_view server =
      std::string_view(match[1].data(), match[1].size()).substr(kPrefix.size());
  const std::string_view name = server.substr(0, server.size() - kSentence.size());
  std::string head(text.substr(0, start));
  head += kPrefix;
  head += name;
  return redact::Text(head) + std::string(kSentence) + " (TXT contents omitted)";
}

}  // namespace corvane::acmeengine
