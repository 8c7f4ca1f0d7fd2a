// Issuance failures: the failure types the engine creates, the fixed conditions callers tell
// apart, and the classification that turns any error of an issuance or revocation into the one
// operator text that is stored in the state and returned to the caller (never the raw error of a
// library or a server). Recording a failure in a state is Engine::recordFailure.
//
// All functions here are pure and may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "acme/types.h"
#include "base/error.h"

namespace corvane::acmeengine {

// Whether a CA could have created an order is unknown: the order request failed or its answer
// named no order.
inline const base::Error ErrUncertain = base::Error::Sentinel(
    "order creation outcome is uncertain; reconcile with CA before creating another order");
// A revoked, revoking or policy-refused certificate is held until an operator acts.
inline const base::Error ErrTerminal =
    base::Error::Sentinel("ACME order is terminal; explicit review is required");
// Twelve failures were recorded; automatic attempts stop.
inline const base::Error ErrAttemptLimit = base::Error::Sentinel(
    "the automatic retry limit was reached; review the failure, then use Renew now or "
    "acme.reset-order");

// Marks the CA's refusal of the account registration request itself, so that its problem is not
// worded as a refusal of an order.
inline const base::Error errAccountRegistration =
    base::Error::Sentinel("ACME account registration refused");

// Certificates of the platform's private CA are revoked on the platform, never by the agent.
inline const base::Error ErrPrivateCARevocation = base::Error::Sentinel(
    "certificates issued by a Corvane Private CA are revoked from the Corvane Private CA page, not "
    "by the agent; issue a replacement here afterwards");

// The CA marked an order or one of its authorizations invalid, expired, revoked or deactivated.
// Travels as the payload of an error whose text is Error(): err.As<orderFailure>().
struct orderFailure {
  // ACME problem kind without the "urn:ietf:params:acme:error:" prefix, as the CA sent it: for
  // decisions; every text shows it as base::Visible does.
  std::string kind{};
  bool policy = false;  // the kind is a refusal for a policy reason

  // "the CA marked the order invalid (<kind>)", or without the parenthesis when kind is empty.
  std::string Error() const;
};
base::Error MakeOrderFailure(orderFailure f);

// A DNS propagation check that did not succeed. `message` is already safe to show
// (safeDNSMessage). Travels as the payload of an error whose text is Error().
struct propagationFailure {
  std::string message{};

  // "DNS propagation check: " + message.
  std::string Error() const;
};
base::Error MakePropagationFailure(std::string message);

// True for the ACME problem kinds that count as a refusal for a policy reason: rejectedIdentifier,
// unsupportedIdentifier, caa, badCSR, badPublicKey, badSignatureAlgorithm,
// externalAccountRequired, userActionRequired.
bool policyRejection(std::string_view kind);

// The operator text of a failure of `cause` in `phase`: the first matching rule wins (the
// conditions above, order failures, private CA refusals, propagation failures, CA problem
// documents, time-outs and interruptions, network failures, DNS publication failures, and a
// generic text). A problem kind in it is shown as base::Visible does, so a CA's controls never
// reach the state or a terminal.
std::string failureMessage(std::string_view phase, const base::Error& cause);

// The order failure of a failed authorization: the first policy kind among its challenges'
// problems, else the last non-empty kind, else none.
base::Error authorizationFailure(const acme::Authorization& authorization);

// A DNS error text made safe to show: a name server's "did not return the expected TXT record"
// sentence keeps the server's name but drops the record values after it, and the result is
// redacted.
std::string safeDNSMessage(std::string_view text);

// Marks an error of the ACME transport's own refusals (origin, URL) so that failure recording
// files it with network failures.
base::Error transportRefusal(std::string message);

}  // namespace corvane::acmeengine
