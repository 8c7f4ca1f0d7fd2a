// Custody of the platform API key in the secret store: every change is checked by reading the
// secret back, and an outcome that cannot be confirmed sets the persistence latch. Also the
// resets of what the agent cached from a platform connection.
#include "agent/connection/credential_custody.h"

#include <string>

#include "agent/core/agent.h"
#include "agent/core/connection.h"
#include "cloud/enrollment.h"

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

base::Status Agent::replaceCredentialVerified(std::string_view reference,
                                              const base::SecretBuffer& key,
                                              const base::SecretBuffer& prior, bool prior_present) {
  base::Status put = credential.put ? credential.put(reference, key) : Secrets->Put(reference, key);
  if (put) return put;
  if (base::Status restored = restoreCredentialVerified(reference, prior, prior_present);
      !restored) {
    return restored;
  }
  return put;
}

base::Status Agent::restoreCredentialVerified(std::string_view reference,
                                              const base::SecretBuffer& prior, bool prior_present) {
  // The outcome of the restoring write is judged by what reads back, not by its own answer.
  if (prior_present) {
    (void)(credential.put ? credential.put(reference, prior) : Secrets->Put(reference, prior));
  } else {
    (void)(credential.remove ? credential.remove(reference) : Secrets->Remove(reference));
  }
  base::Result<base::SecretBuffer> back = Secrets->Get(reference);
  const bool confirmed = prior_present ? back.has_value() && *back == prior
                                       : !back && back.error().Is(safeio::kErrNotExist);
  if (confirmed) return base::Ok();
  persistence.stateUncertain = true;
  return base::Fail(std::string(kCredentialUncertain));
}

base::Status Agent::removeCredentialVerified(std::string_view reference) {
  const base::Status removed =
      credential.remove ? credential.remove(reference) : Secrets->Remove(reference);
  base::Result<base::SecretBuffer> back = Secrets->Get(reference);
  if (back) return base::Fail("credential remains present; retry unregister");
  if (!back.error().Is(safeio::kErrNotExist)) {
    return base::Fail("credential removal could not be verified; retry unregister");
  }
  if (!removed) {
    persistence.stateUncertain = true;
    return base::Fail("credential removal durability is uncertain; restart and retry unregister");
  }
  return base::Ok();
}

void Agent::resetBrandingLocked() {
  approval.heartbeatNext = base::Time();
  branding = BrandingStatus{};
  neighbours.reporting->resetBrandingLocked(*this);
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
