// The certificate section of Validate(Config&): each certificate on its own, then its references
// to accounts, delegations, deployment plans and workflows.
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "config/accessors.h"
#include "config/acme_directory.h"
#include "config/challenge.h"
#include "config/identifiers.h"
#include "config/private_ca.h"
#include "config/rules.h"
#include "config/validate_sections.h"

namespace corvane::config {
namespace {

// Walks the certificates in document order and returns the first broken rule. A certificate passes
// through display name, id, issuer and key type, then either the private CA rules or the ACME
// names and challenge, and last its deployment targets and ACME options. One Seen object travels
// with the loop, so duplicate ids and plans claimed twice are found between certificates. The ACME
// step rewrites names and challenge in place, and the later steps read the rewritten values, so
// the order of the steps matters.
constexpr size_t kMaxFriendlyNameRunes = 200;
constexpr size_t kMaxACMENames = 100;
constexpr size_t kMaxPlans = 32;
constexpr size_t kMaxProfileBytes = 128;
constexpr size_t kMaxPreferredChainBytes = 255;
constexpr size_t kMaxRestrictedProfileNames = 25;

// The result points into config.accounts and is good only while that vector is not changed. Null
// means that no account has this id.
const Account* FindAccount(const Config& config, std::string_view id) {
  for (const Account& account : config.accounts) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

bool HasWorkflow(const Config& config, std::string_view id) {
  for (const Workflow& workflow : config.workflows) {
    if (workflow.id == id) return true;
  }
  return false;
}

bool HasDeployment(const Config& config, std::string_view id) {
  for (const Deployment& deployment : config.deployments) {
    if (deployment.id == id) return true;
  }
  return false;
}

// The comparison is exact: an empty type or one in upper case is refused, as no default is filled
// in here.
bool ValidKeyType(std::string_view type) {
  return type == "ec256" || type == "ec384" || type == "rsa2048" || type == "rsa3072" ||
         type == "rsa4096";
}

// The state that lives across certificates while the section runs.
struct Seen {
  // Ids of the certificates checked so far; a failed insert marks a duplicate.
  std::set<std::string, std::less<>> ids;
  // The plans with outputs that a certificate already owns: output names are stable file names,
  // so two certificates writing through one plan would overwrite each other's files.
  std::set<std::string, std::less<>> owned_plans;
};

// An empty issuer counts as ACME. For a private CA only the issuer name is settled here; the rules
// for its block run later, after the key type has been checked.
base::Status ValidateIssuer(const Config& config, const Certificate& certificate) {
  if (certificate.issuer.empty() || certificate.issuer == kIssuerACME) {
    if (certificate.private_ca.has_value()) {
      return Invalid("certificate " + certificate.id +
                     ": private_ca applies only to issuer \"private-ca\"");
    }
    if (FindAccount(config, certificate.account_id) == nullptr) {
      return Invalid("invalid certificate/account reference");
    }
    return base::Ok();
  }
  if (certificate.issuer == kIssuerPrivateCA) return base::Ok();
  return Invalid("certificate " + certificate.id + ": issuer must be \"acme\" or \"private-ca\"");
}

// Names, challenge and delegations of an ACME certificate.
base::Status ValidateACMENames(const Config& config, Certificate& certificate) {
  if (certificate.domains.empty() || certificate.domains.size() > kMaxACMENames) {
    return Invalid("certificate requires 1–100 names");
  }
  // An unsupported challenge is passed on unwrapped, so its text carries no certificate id. Other
  // failures get a prefix such as "certificate web: ".
  base::Result<std::optional<Challenge>> challenge = NormalizeChallenge(certificate.challenge);
  if (!challenge) {
    if (challenge.error().Is(kErrChallengeUnsupported)) return base::Fail(challenge.error());
    return base::Fail(base::Wrapf(challenge.error(), "certificate {}", certificate.id));
  }
  certificate.challenge = std::move(*challenge);
  // Must follow the assignment above, because it judges the normalised challenge. When it is true,
  // the names are still normalised and compared but need no delegation.
  const bool legacy_challenge = ChallengeUnsupported(certificate);
  std::set<std::string, std::less<>> names;
  for (std::string& domain : certificate.domains) {
    base::Result<std::string> name = Domain(domain, /*wildcard=*/true);
    if (!name) return base::Fail(name.error());
    // The normalised name is stored before the duplicate test, so "example.org" followed by
    // "EXAMPLE.org." is a duplicate.
    domain = std::move(*name);
    if (!names.insert(domain).second) return Invalid("duplicate certificate domain");
    if (legacy_challenge) continue;
    // A wildcard is looked up by its base: "*.example.org" needs a delegation for "example.org".
    // The match is exact and does not climb to parent domains, so "host.example.org" needs a
    // delegation of its own. Delegation domains must therefore be in normalised form when this
    // runs.
    std::string_view zone = domain;
    if (zone.starts_with("*.")) zone.remove_prefix(2);
    bool delegated = false;
    for (const Delegation& delegation : config.delegations) {
      if (delegation.domain == zone) {
        delegated = true;
        break;
      }
    }
    if (!delegated) {
      return base::Fail(base::Errorf("no delegation for certificate {}", certificate.id));
    }
  }
  return base::Ok();
}

// Plans and workflow of a certificate of either kind.
base::Status ValidateDeploymentTargets(const Config& config, const Certificate& certificate,
                                       Seen& seen) {
  // Setting both fields is refused even if they name the same plan.
  if (!certificate.deployment_ids.empty() && !certificate.deployment_id.empty()) {
    return Invalid("use deployment_ids or the legacy deployment_id, not both");
  }
  const std::vector<std::string> plans = PlanIDs(certificate);
  if (!certificate.workflow_id.empty()) {
    if (!HasWorkflow(config, certificate.workflow_id)) return Invalid("unknown workflow ID");
    if (!plans.empty())
      return Invalid("use a modular workflow or legacy deployment plans, not both");
  }
  if (plans.size() > kMaxPlans) return Invalid("a renewal supports up to 32 installation plans");
  // Holds views into plans, which must stay unchanged as long as this set is in use.
  std::set<std::string_view> listed;
  for (const std::string& id : plans) {
    if (!HasDeployment(config, id) || !listed.insert(id).second) {
      return Invalid("unknown or duplicate deployment ID");
    }
  }

  // Both counts are totals over all plans of this certificate. A JKS output next to a second
  // output gives 1 and 2 and is refused; a JKS plan next to a plan without outputs gives 1 and 1
  // but has two plans, and is refused too.
  size_t jks_outputs = 0;
  size_t outputs = 0;
  for (const Deployment& deployment : config.deployments) {
    if (!listed.contains(deployment.id)) continue;
    for (const Output& output : deployment.outputs) {
      if (output.kind == "jks") jks_outputs++;
    }
    outputs += deployment.outputs.size();
    // A plan without outputs is never claimed, so several certificates may share it.
    if (!deployment.outputs.empty()) {
      if (!seen.owned_plans.insert(deployment.id).second) {
        return Invalid("each deployment with stable output names must belong to one certificate");
      }
    }
    for (const Installation& installation : deployment.installations) {
      if (installation.kind == "iis" && !Covers(certificate.domains, installation.host)) {
        return Invalid("IIS binding hostname must be covered by certificate names");
      }
    }
  }
  // keytool makes the key and its request inside the keystore, so such a renewal can serve
  // exactly one keystore and nothing else.
  if (jks_outputs > 0 && (jks_outputs != 1 || outputs != 1 || plans.size() != 1)) {
    return Invalid("a Java-keystore CSR workflow must use one dedicated JKS plan");
  }
  return base::Ok();
}

// Certificates of both issuers arrive here, so the account may be missing; a null account is
// treated like one at another CA. The size limits count bytes and apply even if no profile is set.
base::Status ValidateACMEOptions(const Config& config, const Certificate& certificate) {
  if (certificate.profile.size() > kMaxProfileBytes ||
      certificate.preferred_chain.size() > kMaxPreferredChainBytes) {
    return Invalid("ACME option limit");
  }
  if (certificate.profile.empty()) return base::Ok();
  const Account* account = FindAccount(config, certificate.account_id);
  if (account == nullptr || !LetsEncrypt(account->directory)) {
    return Invalid("certificate profile choices are available only for Let's Encrypt");
  }
  const std::string& profile = certificate.profile;
  if (profile != "classic" && profile != "tlsserver" && profile != "shortlived") {
    return Invalid("unsupported Let's Encrypt profile");
  }
  // Only "classic" keeps the general limit of 100 names; 26 names with "tlsserver" or "shortlived"
  // fail.
  if (profile != "classic" && certificate.domains.size() > kMaxRestrictedProfileNames) {
    return Invalid("TLS Server and Short-Lived profiles support at most 25 names");
  }
  return base::Ok();
}

base::Status ValidateCertificate(const Config& config, Certificate& certificate, Seen& seen) {
  // The length is counted in characters, not bytes, so 200 two-byte letters pass.
  if (base::RuneCount(certificate.friendly_name) > kMaxFriendlyNameRunes ||
      hasLineBreakOrNul(certificate.friendly_name)) {
    return Invalid("certificate display name must be at most 200 characters on one line");
  }
  // ValidID is tested first, so a malformed id never enters the set.
  if (!ValidID(certificate.id) || !seen.ids.insert(certificate.id).second) {
    return Invalid("invalid or duplicate certificate ID");
  }
  if (base::Status s = ValidateIssuer(config, certificate); !s) return s;
  if (!ValidKeyType(certificate.key_type)) return Invalid("unsupported key type");
  if (IssuerKind(certificate) == kIssuerPrivateCA) {
    // Even a plain dns-01 block is refused here, although an ACME certificate may carry one and
    // merely has it removed.
    if (certificate.challenge.has_value()) {
      return Invalid("certificate " + certificate.id +
                     ": a challenge applies only to ACME certificates");
    }
    if (base::Status s = validatePrivateCACertificate(config, certificate); !s) return s;
  } else {
    if (base::Status s = ValidateACMENames(config, certificate); !s) return s;
  }
  // Has to come after the names step, since IIS hosts are compared with certificate.domains.
  if (base::Status s = ValidateDeploymentTargets(config, certificate, seen); !s) return s;
  return ValidateACMEOptions(config, certificate);
}

}  // namespace

// Seen starts empty on every call, so nothing carries over from an earlier validation. The loop
// holds references into config.certificates, so no step may add or remove certificates.
base::Status validateCertificates(Config& config) {
  Seen seen;
  for (Certificate& certificate : config.certificates) {
    if (base::Status s = ValidateCertificate(config, certificate, seen); !s) return s;
  }
  return base::Ok();
}

}  // namespace corvane::config
