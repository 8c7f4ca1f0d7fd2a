/*
 * Turns a request for a new certificate into a certificate entry and the workflow that deploys it,
 * checked against the current configuration. Build does the main work: it checks the request,
 * clones the chosen template under a free workflow ID, normalises names and addresses, and then
 * fills in either the Private CA or the ACME account. The first problem ends it with a message
 * meant for the person asking. The configuration is only read, so the caller has to store both
 * returned parts. ResolvePrivateCA turns a typed label or ID into the kind of CA summary that
 * Build needs in a Private CA request.
 */
#include "workflowcreate/build.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/challenge.h"
#include "config/identifiers.h"
#include "config/ip_literal.h"
#include "config/private_ca.h"

namespace corvane::workflowcreate {

namespace json = base::json;

namespace {

// Counted in code points, not bytes, so accented or non-Latin names get the same room.
constexpr size_t kMaxNameRunes = 200;
constexpr size_t kMaxNames = 100;
// Leaves 8 of the 64 characters an ID may have for a suffix: "-2" gives 58, and 64 is reached only
// with a seven-digit number.
constexpr size_t kWorkflowIDBasisBytes = 56;

std::string statusText(std::string_view status) {
  if (status == "pending") return "this agent is waiting for administrator approval in the Corvane dashboard";
  if (status == "forbidden")
    return "Corvane Private CA is not allowed for this agent; ask an administrator to Allow private CA";
  if (status == "unsupported") return "this Corvane platform does not offer Private CA issuance";
  // Also the answer for an empty status or one this code does not know, so a new status still
  // yields a readable message.
  return "Corvane Private CA issuance is not available to this agent";
}

}  // namespace

const json::Table<PrivateCAList>& PrivateCAList::JsonTable() {
  static const json::Table<PrivateCAList> table{
      json::Optional("status", &PrivateCAList::status),
      json::Optional("detail", &PrivateCAList::detail),
      json::Optional("cas", &PrivateCAList::cas),
  };
  return table;
}

// Matches against active CAs only and returns a copy of the summary. None or several matches is an
// error that lists the active CAs, so the user can choose again.
base::Result<privateca::Summary> ResolvePrivateCA(const PrivateCAList& list,
                                                  std::string_view selector) {
  if (list.status != "available") {
    std::string text = statusText(list.status);
    if (!list.detail.empty()) text += " (" + list.detail + ")";
    return base::Fail(std::move(text));
  }
  // Pointers into list.cas, valid because the list is not changed during the call.
  std::vector<const privateca::Summary*> active;
  for (const privateca::Summary& ca : list.cas)
    if (ca.Status == "active") active.push_back(&ca);
  if (active.empty()) return base::Fail("no active Corvane Private CA is offered to this agent yet");
  std::vector<const privateca::Summary*> matches;
  std::vector<std::string> names;
  const std::string_view wanted = base::TrimSpace(selector);
  for (const privateca::Summary* ca : active) {
    // The ID is compared with the selector as typed, the label with outer spaces removed from both
    // sides. One condition adds a CA once even if both match, but a selector equal to one CA's ID
    // and another's label counts as two matches.
    if (base::EqualFoldASCII(ca->ID, selector) ||
        base::EqualFoldASCII(base::TrimSpace(ca->Label), wanted))
      matches.push_back(ca);
    // Collected for every active CA, matching or not, because both error messages below print the
    // full list.
    names.push_back(fmt::format("{} ({})", ca->DisplayName(), ca->ID));
  }
  if (matches.size() == 1) return *matches.front();
  if (matches.size() > 1)
    return base::Fail(base::Errorf("{} CAs are labelled {}; pass the id instead: {}",
                                   matches.size(), base::Quote(selector), fmt::join(names, ", ")));
  return base::Fail(base::Errorf("no active Corvane Private CA is labelled {}; available: {}",
                                 base::Quote(selector), fmt::join(names, ", ")));
}

// Returns the lower-cased, shortened basis if no workflow has it, otherwise the first free
// numbered form. With "web-workflow" and "web-workflow-2" taken, the result is "web-workflow-3".
std::string UniqueWorkflowID(std::string_view basis, const std::vector<config::Workflow>& workflows) {
  std::string cut = base::ToLowerASCII(basis);
  // A 60-character certificate ID plus "-workflow" is 69 bytes and loses its last 13. Long IDs
  // that share their first 56 characters therefore get the same basis and are told apart by number
  // alone.
  if (cut.size() > kWorkflowIDBasisBytes) cut.resize(kWorkflowIDBasisBytes);
  auto taken = [&](const std::string& id) {
    return std::any_of(workflows.begin(), workflows.end(),
                       [&](const config::Workflow& w) { return w.id == id; });
  };
  if (!taken(cut)) return cut;
  // Ends after at most one more try than there are workflows, since each can occupy only one
  // candidate.
  for (int n = 2;; ++n) {
    std::string id = fmt::format("{}-{}", cut, n);
    if (!taken(id)) return id;
  }
}

base::Status CheckCertificateID(std::string_view id) {
  if (!config::ValidID(id))
    return base::Fail(
        "the certificate ID must be lowercase letters, digits, _ or -, up to 64 characters");
  return base::Ok();
}

// An empty type passes because Build replaces it with ec256.
base::Status CheckKeyType(std::string_view key_type) {
  if (!key_type.empty() && std::find(KeyTypes.begin(), KeyTypes.end(), key_type) == KeyTypes.end())
    return base::Fail(base::Errorf("key type must be one of {}", fmt::join(KeyTypes, ", ")));
  return base::Ok();
}

// The DNS limit is tested first so that its message does not mention addresses. 100 DNS names pass
// alone, while 60 with 41 addresses make 101 and fail. Build passes the counts as given, before
// duplicates are dropped.
base::Status CheckNameCount(size_t dns_names, size_t ip_addresses) {
  if (dns_names > kMaxNames)
    return base::Fail(base::Errorf("at most {} DNS names are allowed", kMaxNames));
  if (dns_names + ip_addresses > kMaxNames)
    return base::Fail(
        base::Errorf("at most {} names and IP addresses are allowed together", kMaxNames));
  return base::Ok();
}

// The issuer decides which name rules apply. The error quotes the name as typed and keeps the
// original error as its cause.
base::Result<std::string> NormalizeDomain(const std::string& given, bool acme) {
  auto normal = acme ? config::Domain(given, true) : config::PrivateCAName(given);
  if (!normal)
    return base::Fail(base::Error::Wrapping(
        fmt::format("domain {}: {}", base::Quote(given), normal.error().message()), normal.error()));
  return normal;
}

base::Result<std::pair<config::Certificate, config::Workflow>> Build(const Request& request,
                                                                      const config::Config& cfg,
                                                                      const workflow::Template& tpl) {
  if (auto ok = CheckCertificateID(request.CertificateID); !ok) return base::Fail(ok.error());
  std::string name(base::TrimSpace(request.Name));
  if (name.empty()) name = request.CertificateID;
  // The length 3 is needed because the set contains a NUL, where a plain literal would end and
  // leave that character unchecked.
  if (base::RuneCount(name) > kMaxNameRunes || name.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return base::Fail(
        base::Errorf("the friendly name must be at most {} characters on one line", kMaxNameRunes));
  for (const config::Certificate& c : cfg.certificates)
    if (c.id == request.CertificateID)
      return base::Fail(base::Errorf("certificate {} already exists", request.CertificateID));
  if (auto ok = CheckKeyType(request.KeyType); !ok) return base::Fail(ok.error());
  const std::string key_type = request.KeyType.empty() ? "ec256" : request.KeyType;
  const std::string issuer = request.Issuer.empty() ? "acme" : request.Issuer;
  if (issuer != "acme" && issuer != "private-ca")
    return base::Fail("the issuer must be acme or private-ca");
  const bool acme = issuer == "acme";
  // The issuer-specific checks refuse fields that do not apply instead of ignoring them, so nobody
  // believes a setting took effect. This one also means the address list is empty for ACME further
  // down.
  if (acme && (request.ValidityDays != 0 || !request.IPAddresses.empty()))
    return base::Fail("validity days and IP addresses apply to Private CA certificates only");
  if (acme && !request.PrivateCAProfile.empty())
    return base::Fail("a certificate profile (server, client or both) applies to Private CA certificates only");
  if (!config::ValidPrivateCAProfile(request.PrivateCAProfile))
    return base::Fail("the Private CA profile must be server, client or both");
  if (!acme && request.Challenge) return base::Fail("a challenge applies only to ACME certificates");
  // Zero passes and stands for the CA's default. The chosen CA's own maximum is checked later,
  // once the CA is known.
  if (request.ValidityDays < 0 || request.ValidityDays > config::kMaxPrivateCAValidityDays)
    return base::Fail(base::Errorf("validity days must be 1\u2013{} (0 for the CA default)",
                                   config::kMaxPrivateCAValidityDays));
  if (request.Domains.empty()) {
    if (acme) return base::Fail("at least one DNS name is required");
    if (request.IPAddresses.empty())
      return base::Fail("at least one DNS name or IP address is required");
  }
  if (auto ok = CheckNameCount(request.Domains.size(), request.IPAddresses.size()); !ok)
    return base::Fail(ok.error());

  const std::string workflow_id = UniqueWorkflowID(request.CertificateID + "-workflow", cfg.workflows);
  std::optional<config::Workflow> wf =
      workflow::CloneTemplate(tpl.id, workflow_id, name, request.Variables);
  // No value comes back when the template cannot be cloned, so this must precede the first use of
  // wf.
  if (!wf) return base::Fail(base::Errorf("template {} is not available on this platform", tpl.id));
  if (request.DeploymentWindow) wf->deployment_window = *request.DeploymentWindow;

  config::Certificate cert;
  cert.id = request.CertificateID;
  cert.friendly_name = name;
  cert.key_type = key_type;
  cert.workflow_id = workflow_id;
  cert.enabled = request.AutoRenew;

  for (const std::string& given : request.Domains) {
    auto normal = NormalizeDomain(given, acme);
    if (!normal) return base::Fail(normal.error());
    // Compared after normalising, so spellings that reduce to one name are stored once, and the
    // first occurrence sets the order.
    if (std::find(cert.domains.begin(), cert.domains.end(), *normal) == cert.domains.end())
      cert.domains.push_back(std::move(*normal));
  }
  if (acme) {
    // A challenge that cannot be normalised fails with its own error, and one that still holds a
    // value afterwards is refused as unsupported. Only a request that normalises to no challenge
    // goes on.
    auto challenge = config::NormalizeChallenge(request.Challenge);
    if (!challenge) return base::Fail(challenge.error());
    if (*challenge) return base::Fail(config::kErrChallengeUnsupported);
  }
  std::vector<std::string> ips;
  for (const std::string& given : request.IPAddresses) {
    auto ip = config::ParseIPLiteral(base::TrimSpace(given));
    if (!ip) return base::Fail(base::Errorf("IP address {} is not valid", base::Quote(given)));
    // Duplicates are found by the parsed address's text form, and that form is stored instead of
    // what was typed.
    std::string text = ip->String();
    if (std::find(ips.begin(), ips.end(), text) == ips.end()) ips.push_back(std::move(text));
  }

  if (!acme) {
    if (!request.CA) return base::Fail("a Corvane Private CA is required");
    const privateca::Summary& ca = *request.CA;
    // Checked here too, since the summary comes from the caller and need not have passed through
    // ResolvePrivateCA.
    if (ca.Status != "active")
      return base::Fail(base::Errorf("Corvane Private CA {} is not active", ca.DisplayName()));
    cert.issuer = "private-ca";
    cert.private_ca = config::PrivateCAIssuer{.api_base = cfg.api_base,
                                              .ca_id = ca.ID,
                                              .ca_fingerprint_sha256 = ca.FingerprintSHA256,
                                              .validity_days = request.ValidityDays,
                                              .ip_addresses = std::move(ips),
                                              .renew_before_days = 0,
                                              .profile = request.PrivateCAProfile};
    // A maximum below 1 means the CA states no limit. With a maximum of 90, a request for 91 days
    // fails, while 0 passes and leaves the choice to the CA. CommandLine changes only the wording.
    if (ca.MaxValidityDays >= 1 && request.ValidityDays > ca.MaxValidityDays)
      return base::Fail(
          request.CommandLine
              ? base::Errorf("--validity-days {} exceeds the CA maximum of {} days",
                             request.ValidityDays, ca.MaxValidityDays)
              : base::Errorf("validity of {} days exceeds the CA maximum of {} days",
                             request.ValidityDays, ca.MaxValidityDays));
  } else {
    std::string account = request.AccountID;
    // A sole configured account is used without asking. With several, the choice is left to the
    // user and the IDs are listed, and an account that was named must exist.
    if (account.empty()) {
      if (cfg.accounts.empty())
        return base::Fail("no ACME account is configured; add one first or use --issuer private-ca");
      if (cfg.accounts.size() > 1) {
        std::vector<std::string_view> ids;
        for (const config::Account& a : cfg.accounts) ids.push_back(a.id);
        return base::Fail(
            base::Errorf("--account ID is required; configured accounts: {}", fmt::join(ids, ", ")));
      }
      account = cfg.accounts.front().id;
    } else if (std::none_of(cfg.accounts.begin(), cfg.accounts.end(),
                            [&](const config::Account& a) { return a.id == account; })) {
      return base::Fail(base::Errorf("ACME account {} is not configured", base::Quote(account)));
    }
    cert.account_id = std::move(account);
  }
  return std::pair{std::move(cert), std::move(*wf)};
}

}  // namespace corvane::workflowcreate
