/*
 * Decides whether this agent can carry out a platform assignment and, if so, builds the
 * certificate and workflow for it. Validate runs its checks in a fixed order and returns the first
 * failure as a readable reason. The template found first decides how the variables are typed, the
 * issuer branch completes the build request, and the delegation check needs the domains of the
 * built certificate. The one piece of shared state is the installed-script check, which refuses
 * scripts until SetInstalledScriptCheck replaces it.
 */
#include "assignments/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/challenge.h"
#include "config/deployment_window.h"
#include "config/identifiers.h"
#include "config/private_ca.h"
#include "hooks/protocol.h"
#include "hooks/starters.h"
#include "platform/platform_name.h"
#include "workflowcreate/build.h"
#include "workflowcreate/variables.h"

namespace corvane::assignments {
namespace {

// Counted in decoded characters, not bytes, and inclusive: a note of 500 characters passes and one
// of 501 is refused.
constexpr size_t kMaxNoteCharacters = 500;
constexpr size_t kMaxCreatorCharacters = 120;
constexpr size_t kMaxDelegationRefs = 100;

// The default check. Until another is set, a template with a hook.run step that names a literal
// script is refused as one that cannot run.
base::Status unsupportedScripts(std::string_view) { return base::Fail(hooks::kErrUnsupported); }

// Atomic, so the check can be swapped while another thread is validating.
std::atomic<InstalledScriptCheck> installedScriptCheck{&unsupportedScripts};

// Whether `text` holds a control character other than those `allowed` lists.
bool hasControl(std::string_view text, std::u32string_view allowed = {}) {
  // Walks whole characters rather than bytes, so the bytes of a multi-byte character are not
  // judged one by one. DecodeRune reports how far to advance; the loop ends only because that is
  // at least one byte.
  for (size_t pos = 0; pos < text.size();) {
    size_t size = 0;
    const char32_t r = base::DecodeRune(text.substr(pos), size);
    pos += size;
    if (base::ControlRune(r) && allowed.find(r) == std::u32string_view::npos) return true;
  }
  return false;
}

// Wider than AssignmentRecord::Live: the platform may also send "pending" or leave the state out.
// Finished states such as "applied" are refused.
bool liveState(std::string_view state) {
  return state.empty() || state == "pending" || state == "awaiting_approval" || state == "applying";
}

std::string_view withoutWildcard(std::string_view name) {
  if (name.starts_with("*.")) name.remove_prefix(2);
  return name;
}

base::Result<workflow::Template> findTemplate(const Assignment& a, const Environment& env,
                                              std::string_view platform) {
  const std::string& id = a.template_.id;
  if (!config::ValidID(id)) return base::Fail("the template id is not a valid bundled template id");
  // Declared outside the branch so that the catalog pointer and the iterator into it stay valid to
  // the end of the function.
  std::vector<workflow::Template> builtin;
  // A list given in `env` replaces the bundled catalog entirely; even an empty one is not topped
  // up from it.
  const std::vector<workflow::Template>* catalog = env.Templates ? &*env.Templates : nullptr;
  if (catalog == nullptr) {
    builtin = workflow::Catalog();
    catalog = &builtin;
  }
  // Matches by id alone, so that a wrong platform or version gets its own message instead of "not
  // bundled".
  auto it = std::find_if(catalog->begin(), catalog->end(),
                         [&](const workflow::Template& t) { return t.id == id; });
  if (it == catalog->end())
    return base::Fail(base::Errorf("template {} is not bundled with this agent", id));
  if (std::find(it->platforms.begin(), it->platforms.end(), platform) == it->platforms.end())
    return base::Fail(base::Errorf("template {} is not available on {}", id, platform));
  // The versions must be the same text: "1.0" does not match "1.0.0", and a newer version is no
  // substitute.
  if (it->version != a.template_.version)
    return base::Fail(base::Errorf("template {} is version {} on this agent, not {}", id,
                                   it->version, a.template_.version));
  return *it;
}

// Step 15 for a private-CA issuer: the offered active CA the proposal names.
base::Result<privateca::Summary> offeredCA(const Assignment& a, const Environment& env) {
  if (!a.issuer.account_id.empty())
    return base::Fail("a Private CA issuer must not name an ACME account");
  if (!a.dns_delegations.empty())
    return base::Fail(
        "DNS-01 delegations apply only to an ACME issuer; a Private CA proposal must not name any");
  if (!config::ValidUUID(a.issuer.ca_id)) return base::Fail("the Private CA id is not a UUID");
  // A missing list means that issuance is unavailable and is explained by the status. An empty
  // list passes here and ends in the "not an active CA" message below.
  if (!env.PrivateCAs)
    return base::Fail(
        base::Errorf("Corvane Private CA issuance is not available to this agent (status {})",
                     env.PrivateCAStatus.empty() ? "unknown" : env.PrivateCAStatus));
  // The id matches in any letter case. A CA that is listed but not active is passed over and gives
  // the same message as an unknown one.
  for (const privateca::CA& ca : *env.PrivateCAs)
    if (base::EqualFoldASCII(ca.ID, a.issuer.ca_id) && ca.Status == "active") return ca.Summary();
  return base::Fail(
      base::Errorf("Corvane Private CA {} is not an active CA this agent may use", a.issuer.ca_id));
}

}  // namespace

// Returns the previous check, so a caller can put it back later.
InstalledScriptCheck SetInstalledScriptCheck(InstalledScriptCheck check) {
  return installedScriptCheck.exchange(check);
}

// Looks at each hook.run step and stops at the first script that the installed check refuses.
// Other actions, and steps whose script is missing or not a string, are passed over.
base::Status checkRequiredHooks(const workflow::Template& tpl) {
  // Read once, so a swap during the loop cannot have two checks judge one template.
  const InstalledScriptCheck check = installedScriptCheck.load();
  for (const config::WorkflowStep& step : tpl.workflow.steps) {
    if (step.action != "hook.run") continue;
    const base::json::Value* script = step.with.Find("script");
    if (script == nullptr || !script->is_string()) continue;
    const std::string& name = script->text();
    // A name containing "${" still has a placeholder in it, so there is no final script name to
    // look up at this point.
    if (name.find("${") != std::string::npos) continue;
    base::Status installed = check(name);
    if (installed) continue;
    // A script that is merely absent can be put right by the administrator, so the message names
    // the starter command or the directory. Other failures pass on the check's own message.
    if (installed.error().Is(hooks::kErrNotInstalled)) {
      if (std::optional<std::string> kind = hooks::StarterKindForHook(name))
        return base::Fail(base::Errorf(
            "starter hook {} is not installed; run corvane hooks starter {} --write as root", name,
            *kind));
      return base::Fail(base::Errorf("script {} is not installed in {}", name, kHooksDirectory));
    }
    return base::Fail(base::Errorf("script {} cannot run: {}", name, installed.error().message()));
  }
  return base::Ok();
}

// Returns the references this agent would have to add, after proving that each certificate name is
// covered. For names *.a.example and b.example, with a.example served by `cfg` and a reference for
// b.example, it returns just b.example. Without that reference it fails and names b.example.
base::Result<std::vector<DNSDelegationRef>> checkDNSDelegations(
    const std::vector<DNSDelegationRef>& refs, const std::vector<std::string>& names,
    const config::Config& cfg) {
  if (refs.size() > kMaxDelegationRefs)
    return base::Fail(
        base::Errorf("the proposal names more than {} DNS-01 delegations", kMaxDelegationRefs));
  // Each certificate name beside its base, in name order.
  std::vector<std::pair<std::string, std::string>> bases;
  std::set<std::string, std::less<>> base_set;
  for (const std::string& name : names) {
    base::Result<std::string> normal = config::Domain(name, true);
    if (!normal) return base::Fail(normal.error());
    // Copied out of `normal` before the move below empties it, and entered in the set before
    // base_name is moved as well.
    std::string base_name(withoutWildcard(*normal));
    base_set.insert(base_name);
    bases.emplace_back(std::move(*normal), std::move(base_name));
  }
  std::set<std::string, std::less<>> served;
  // A configured domain that does not normalise is skipped, not reported; it simply covers no
  // name.
  for (const config::Delegation& d : cfg.delegations)
    if (base::Result<std::string> normal = config::Domain(d.domain, false)) served.insert(*normal);

  std::set<std::string, std::less<>> named;
  std::vector<DNSDelegationRef> added;
  for (const DNSDelegationRef& ref : refs) {
    base::Result<std::string> domain = config::Domain(ref.domain, false);
    // A name that normalising would change is refused, not corrected, so ref.domain can be
    // compared directly with the normalised sets below.
    if (!domain || *domain != ref.domain)
      return base::Fail(base::Errorf(
          "DNS-01 delegation domain {} is not a lower-case base name without a wildcard or "
          "trailing dot",
          base::Quote(ref.domain)));
    if (!base_set.contains(ref.domain))
      return base::Fail(base::Errorf(
          "DNS-01 delegation domain {} is not the base of a certificate name", ref.domain));
    if (!named.insert(ref.domain).second)
      return base::Fail(base::Errorf("DNS-01 delegation domain {} is listed twice", ref.domain));
    if (!config::ValidUUID(ref.id))
      return base::Fail(
          base::Errorf("DNS-01 delegation for {}: the record id is not a UUID", ref.domain));
    base::Result<std::string> target = config::Domain(ref.cname_target, false);
    if (!target)
      return base::Fail(base::Errorf(
          "DNS-01 delegation for {}: the CNAME target is not a valid domain name", ref.domain));
    // The agent's own delegation wins over the platform's. The test comes after the checks above,
    // so a malformed reference fails the proposal even when it would have been dropped.
    if (served.contains(ref.domain)) continue;
    DNSDelegationRef kept = ref;
    // The normalised target is kept, not the platform's spelling.
    kept.cname_target = std::move(*target);
    added.push_back(std::move(kept));
  }
  for (const auto& [name, base_name] : bases) {
    if (served.contains(base_name) || named.contains(base_name)) continue;
    return base::Fail(base::Errorf(
        "this agent has no DNS-01 delegation for {}; delegate {} on this device or pick a "
        "Delegated DNS-01 record for it in the dashboard",
        name, base_name));
  }
  return added;
}

base::Result<Validated> Validate(const Assignment& a, const Environment& env) {
  const config::Config& cfg = env.Config;
  // A zero Now means the system clock; setting it gives a fixed time for the expiry check.
  const base::Time now = env.Now.IsZero() ? base::SystemClock().Now() : env.Now;
  // The expiry moment itself already counts as expired.
  if (!a.expires_at.IsZero() && !now.Before(a.expires_at))
    return base::Fail("the assignment expired before the agent could consider it");
  // The test for empty matters: without it, an assignment with no organization would match an
  // environment with none.
  if (a.organization_id.empty() || a.organization_id != env.OrganizationID)
    return base::Fail("the assignment belongs to a different organization than this agent's key");
  if (!cfg.policy_organization_id.empty() &&
      !base::EqualFoldASCII(cfg.policy_organization_id, a.organization_id))
    return base::Fail(
        "the assignment's organization differs from this agent's configured policy organization");
  if (!liveState(a.state))
    return base::Fail(
        base::Errorf("assignment state {} is not a live state", base::Quote(a.state)));
  base::Result<std::optional<config::Challenge>> challenge =
      config::NormalizeChallenge(a.certificate.challenge);
  // Refuses both a challenge that fails to normalise and one that normalises to a value, so only a
  // proposal left with no challenge goes on.
  if (!challenge || challenge->has_value())
    return base::Fail(
        "HTTP-01 is no longer supported; this agent validates names with DNS-01 only.");

  // The local name hides the namespace only for plain use; before "::" the lookup ignores
  // variables, so platform::kPlatformName still resolves.
  const std::string platform(env.TargetOS.empty() ? platform::kPlatformName : env.TargetOS);
  Validated out;
  out.Assignment = a;
  base::Result<workflow::Template> tpl = findTemplate(a, env, platform);
  if (!tpl) return base::Fail(tpl.error());
  out.Template = std::move(*tpl);
  if (base::Status s = checkRequiredHooks(out.Template); !s) return base::Fail(s.error());
  base::Result<base::json::Object> variables =
      workflowcreate::TypedVariables(a.variables, platform, out.Template);
  if (!variables) return base::Fail(variables.error());
  out.Variables = std::move(*variables);

  // Notes may span lines, so tab, line feed and carriage return are allowed here; the certificate
  // and creator names below allow no control characters.
  if (base::RuneCount(a.note) > kMaxNoteCharacters || hasControl(a.note, U"\t\n\r"))
    return base::Fail("the note is too long or contains control characters");
  if (hasControl(a.certificate.name))
    return base::Fail("the certificate name contains control characters");
  if (base::RuneCount(a.created_by) > kMaxCreatorCharacters || hasControl(a.created_by))
    return base::Fail("the creator name is too long or contains control characters");
  // Normalises a copy: the request gets the cleaned window, while out.Assignment keeps the window
  // as it was sent.
  std::optional<config::DeploymentWindow> window = a.deployment_window;
  if (window) {
    config::Normalize(*window);
    if (base::Status s = config::Validate(*window); !s)
      return base::Fail(base::Error::Wrapping(
          "the deployment window is not valid: " + s.error().message(), s.error()));
  }

  // The key type goes in as sent, possibly empty, but the renewal switch is already resolved. The
  // issuer fields are filled in by the branches below and must be set before Build.
  workflowcreate::Request request{
      .TemplateID = a.template_.id,
      .CertificateID = a.certificate.id,
      .Name = a.certificate.name,
      .KeyType = a.certificate.key_type,
      .Domains = a.certificate.domains,
      .IPAddresses = a.certificate.ip_addresses,
      .ValidityDays = a.certificate.validity_days,
      .AutoRenew = a.certificate.AutoRenewEnabled(),
      .Variables = out.Variables,
      .TargetOS = platform,
      .CommandLine = false,
      .DeploymentWindow = std::move(window),
      .PrivateCAProfile = a.certificate.private_ca_profile,
  };
  const std::string& profile = a.certificate.private_ca_profile;
  if (!config::ValidPrivateCAProfile(profile))
    return base::Fail("the Private CA profile must be server, client or both");
  if (!profile.empty() && a.issuer.kind != "private-ca")
    return base::Fail("a Private CA profile applies only to a Private CA issuer");

  const bool acme = a.issuer.kind == "acme";
  if (acme) {
    if (!a.issuer.ca_id.empty()) return base::Fail("an ACME issuer must not name a Private CA");
    if (a.issuer.account_id.empty()) return base::Fail("the ACME account id is required");
    if (!config::ValidID(a.issuer.account_id))
      return base::Fail("the ACME account id is not valid");
    request.Issuer = "acme";
    request.AccountID = a.issuer.account_id;
  } else if (a.issuer.kind == "private-ca") {
    base::Result<privateca::Summary> ca = offeredCA(a, env);
    if (!ca) return base::Fail(ca.error());
    request.Issuer = "private-ca";
    // Copied here because the next line moves the summary into the result; swapping the two would
    // leave the request with a moved-from CA.
    request.CA = *ca;
    out.CA = std::move(*ca);
  } else {
    return base::Fail(base::Errorf("issuer kind {} is not supported; use private-ca or acme",
                                   base::Quote(a.issuer.kind)));
  }

  auto built = workflowcreate::Build(request, cfg, out.Template);
  if (!built) return base::Fail(built.error());
  out.Certificate = std::move(built->first);
  out.Workflow = std::move(built->second);
  if (acme) {
    // Uses the domains of the built certificate rather than those of the proposal, so this must
    // follow Build. Private CA proposals skip it because offeredCA has already refused any
    // delegations.
    auto delegations = checkDNSDelegations(a.dns_delegations, out.Certificate.domains, cfg);
    if (!delegations) return base::Fail(delegations.error());
    out.DNSDelegations = std::move(*delegations);
  }
  return out;
}

}  // namespace corvane::assignments
