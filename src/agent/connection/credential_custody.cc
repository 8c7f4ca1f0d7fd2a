// Custody of the platform API key in the secret store: every change is checked by reading the
// secret back, and an outcome that cannot be confirmed sets the persistence latch. Also the
// resets of what the agent cached from a platform connection.
#include "agent/connection/credential_custody.h"

#include <string>

#include "agent/core/agent.h"
#include "agent/core/connection.h"
#include "cloud/enrollment.h"
#include "cloud/errors.h"

namespace corvane::agent {
namespace {

constexpr std::string_view kCredentialUncertain =
    "credential persistence is uncertain; restart required";
constexpr std::string_view kPrivateCAFile = "private-ca.json";

}  // namespace

std::string cloudCredentialRef(std::string_view api_base) {
  return "cloud:" + std::string(api_base);
}

std::string reportingOwner(const base::SecretBuffer& key, const config::Config& config) {
  base::Result<std::string> origin = cloud::Origin(config.api_base);
  std::string material = origin ? std::move(*origin) : config.api_base;
  material.push_back('\0');
  material += config.policy_organization_id;
  material.push_back('\0');
  material += keyDigest(key.span());
  return keyDigest(material);
}

AuthRejection authRejection(const base::Error& err) {
  const cloud::HTTPError* http = err.As<cloud::HTTPError>();
  if (http == nullptr || (http->Status != 401 && http->Status != 403)) return {};
  return {.status = http->Status, .rejected = true};
}

base::Status Agent::replaceCredentialVerified(std::string_view reference,
                                              const base::SecretBuffer& key,
                                              const base::SecretBuffer& prior, bool prior_present) {
  base::Status put = credential.put ? credential.put(reference, key) : Secrets->Put(reference, key);
  if (put) return put;
  // Secret buffers compare over their whole length and wipe themselves when they go.
  base::Result<base::SecretBuffer> back = Secrets->Get(reference);
  const bool landed = back.has_value() && *back == key;
  if (!landed && prior_present && back.has_value()) {
    base::Result<base::SecretBuffer> again = Secrets->Get(reference);
    if (again.has_value() && *again == prior) return put;
  }
  if (base::Status restored = restoreCredentialVerified(reference, prior, prior_present);
      !restored) {
    return restored;
  }
  return put;
}

base::Status Agent::restoreCredentialVerified(std::string_view reference,
                                              const base::SecretBuffer& prior, bool prior_present) {
  // Straight to the store: a restore must not go through the replacement functions whose failure
  // it is undoing. Its outcome is judged by what reads back as well as by its own answer.
  const base::Status written =
      prior_present ? Secrets->Put(reference, prior) : Secrets->Remove(reference);
  base::Result<base::SecretBuffer> back = Secrets->Get(reference);
  const bool confirmed = prior_present ? back.has_value() && *back == prior
                                       : !back && back.error().Is(safeio::kErrNotExist);
  if (written && confirmed) return base::Ok();
  persistence.stateUncertain = true;
  return base::Fail(std::string(kCredentialUncertain));
}

base::Status Agent::removeCredentialVerified(std::string_view reference) {
  const base::Status removed =
      credential.remove ? credential.remove(reference) : Secrets->Remove(reference);
  base::Result<base::SecretBuffer> back = Secrets->Get(reference);
  if (!back && back.error().Is(safeio::kErrNotExist)) {
    if (removed) return base::Ok();
    persistence.stateUncertain = true;
    return base::Fail("credential removal durability is uncertain; restart and retry unregister");
  }
  if (!removed) return removed;
  if (back) return base::Fail("credential remains present; retry unregister");
  return base::Fail("credential removal could not be verified; retry unregister");
}

void Agent::resetBrandingLocked() {
  approval.heartbeatNext = base::Time();
  branding = BrandingStatus{};
  brandingTimers = BrandingTimers{};
}

void Agent::resetPrivateCALocked() {
  neighbours.provisioning->resetPrivateCALocked(*this);
  // A cache of another connection must not come back at the next start.
  (void)Files->Remove(kPrivateCAFile);
}

void Agent::resetPlatformAccountsLocked() {
  neighbours.provisioning->resetPlatformAccountsLocked(*this);
}

void Agent::resetAssignmentsLocked() { neighbours.assignments->resetAssignmentsLocked(*this); }

void Agent::assignmentPolicyNoticeLocked(std::string_view reason) {
  neighbours.assignments->assignmentPolicyNoticeLocked(*this, reason);
}

}  // namespace corvane::agent
