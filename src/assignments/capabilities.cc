/*
 * Builds the capability document from templates, configuration and IIS sites, and measures and
 * hashes it in canonical form. BuildCapabilities first has the describe helpers filter, shorten,
 * sort and cap the lists; if the whole is still over the size limit, it bisects for the number of
 * sites and then of domains that may stay. Templates, accounts, domains and sites are sorted
 * before they are capped, so input order does not decide which distinct entries survive. The size
 * check and the digest both go through Canonical, so they speak of the same bytes.
 */
#include "assignments/capabilities.h"

#include <algorithm>
#include <functional>
#include <tuple>
#include <utility>

#include "assignments/canonical.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "config/acme_directory.h"
#include "platform/platform_name.h"
#include "workflow/remote_deploy.h"

namespace corvane::assignments {

namespace json = base::json;
using json::Field;
using json::Optional;

namespace {

// An account, domain or site over its length limit is dropped whole, because a shortened ID or
// domain would name something else. Display texts are shortened instead, by the cuts further down.
// IDs are measured in bytes, domains in characters.
constexpr size_t kMaxTemplates = 64;
constexpr size_t kMaxFields = 32;
constexpr size_t kMaxChoices = 16;
constexpr size_t kMaxAccounts = 32;
constexpr size_t kMaxAccountIDBytes = 128;
constexpr size_t kMaxDomains = 256;
constexpr size_t kMaxDomainCharacters = 1024;
constexpr size_t kMaxSites = 200;
constexpr size_t kMaxSiteIDBytes = 64;

// Cuts of texts, in characters.
constexpr size_t kVersionCut = 40;
constexpr size_t kLongTextCut = 1024;
constexpr size_t kCategoryCut = 32;
constexpr size_t kFieldNameCut = 64;
constexpr size_t kFieldTypeCut = 32;
constexpr size_t kChoiceValueCut = 64;
constexpr size_t kChoiceLabelCut = 120;

std::string cut(std::string_view text, size_t n) { return base::FirstCharacters(text, n); }

// An empty platform list means offered nowhere, not everywhere.
bool offered(const workflow::Template& tpl) {
  return std::find(tpl.platforms.begin(), tpl.platforms.end(), platform::kPlatformName) !=
             tpl.platforms.end() &&
         !workflow::UsesLocalOnlyDriver(tpl.workflow);
}

// Expects a field that has passed the filter in describeTemplate: it copies the default value
// whatever the type, so a secret or local-only field must not get here.
CapabilityField describeField(const workflow::TemplateField& f) {
  CapabilityField out{
      .name = cut(f.name, kFieldNameCut),
      .label = cut(f.label, kLongTextCut),
      .type = cut(f.type, kFieldTypeCut),
      .required = f.required,
      .description = cut(f.description, kLongTextCut),
      .rule = cut(f.rule, kFieldTypeCut),
  };
  // An empty string default leaves the value null, so its key is omitted as if there were no
  // default; false and 0 are real defaults and stay. Only string defaults are shortened.
  if (f.default_value) {
    if (!f.default_value->is_string()) {
      out.default_value = *f.default_value;
    } else if (!f.default_value->text().empty()) {
      out.default_value = json::Value::String(cut(f.default_value->text(), kLongTextCut));
    }
  }
  // Choices and the credential kind are taken over only for their own field type, even if the
  // template sets them on another. Choices after the sixteenth are dropped in template order.
  if (f.type == "choice") {
    for (const workflow::Choice& c : f.choices) {
      if (out.choices.size() == kMaxChoices) break;
      out.choices.push_back(
          {.value = cut(c.value, kChoiceValueCut), .label = cut(c.label, kChoiceLabelCut)});
    }
  }
  if (f.type == "credential") out.credential_kind = f.credential_kind;
  return out;
}

CapabilityTemplate describeTemplate(const workflow::Template& tpl) {
  // The ID and the required actions are copied whole, as a shortened one would no longer match
  // what it names.
  CapabilityTemplate out{
      .id = tpl.id,
      .version = cut(tpl.version, kVersionCut),
      .name = cut(tpl.name, kLongTextCut),
      .description = cut(tpl.description, kLongTextCut),
      .minimum_agent_version = cut(tpl.minimum_agent_version, kVersionCut),
      .required_actions = tpl.required_actions,
      .category = cut(tpl.category, kCategoryCut),
  };
  for (const workflow::TemplateField& f : tpl.fields) {
    // Hidden fields are skipped before the count is tested, so they use up no place: with 2 hidden
    // and 40 open fields, the first 32 open ones are kept. Fields stay in template order.
    if (f.type == "secret" || f.local_only) continue;
    if (out.fields.size() == kMaxFields) break;
    out.fields.push_back(describeField(f));
  }
  return out;
}

std::vector<CapabilityTemplate> describeTemplates(const std::vector<workflow::Template>& catalog) {
  std::vector<CapabilityTemplate> out;
  for (const workflow::Template& tpl : catalog)
    if (offered(tpl)) out.push_back(describeTemplate(tpl));
  // The sort must come before the cap, so that the templates dropped are those with the highest
  // IDs and not those late in the catalogue. Equal IDs keep their catalogue order.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  if (out.size() > kMaxTemplates) out.resize(kMaxTemplates);
  return out;
}

std::vector<CapabilityAccount> describeAccounts(const std::vector<config::Account>& accounts) {
  std::vector<CapabilityAccount> out;
  for (const config::Account& a : accounts) {
    if (a.id.empty() || a.id.size() > kMaxAccountIDBytes) continue;
    CapabilityAccount entry{.id = a.id,
                            .name = cut(a.name, kLongTextCut),
                            .directory = cut(a.directory, kLongTextCut),
                            .source = a.source};
    // The lookup uses the whole directory, not the shortened copy. Without a match the preset
    // stays empty and its key is left out.
    if (std::optional<config::ACMEPreset> preset = config::ACMEPresetForDirectory(a.directory))
      entry.preset = std::string(preset->ID);
    out.push_back(std::move(entry));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.id < b.id; });
  if (out.size() > kMaxAccounts) out.resize(kMaxAccounts);
  return out;
}

std::vector<std::string> delegatedDomains(const std::vector<config::Delegation>& delegations) {
  std::vector<std::string> out;
  for (const config::Delegation& d : delegations) {
    if (d.domain.empty() || base::RuneCount(d.domain) > kMaxDomainCharacters) continue;
    // Duplicates are compared as written, so "B.example" and "b.example" both stay.
    if (std::find(out.begin(), out.end(), d.domain) == out.end()) out.push_back(d.domain);
  }
  std::sort(out.begin(), out.end());
  if (out.size() > kMaxDomains) out.resize(kMaxDomains);
  return out;
}

std::vector<CapabilitySite> describeSites(const std::vector<CapabilitySite>& sites) {
  std::vector<CapabilitySite> out;
  for (const CapabilitySite& s : sites)
    if (s.id.size() <= kMaxSiteIDBytes)
      out.push_back({.id = s.id, .name = cut(s.name, kLongTextCut)});
  // Names are compared after shortening, and equal names fall back to the ID as text, so "10"
  // comes before "2". A stable sort is not needed: entries equal in both are identical.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.id) < std::tie(b.name, b.id);
  });
  if (out.size() > kMaxSites) out.resize(kMaxSites);
  return out;
}

// The largest n in [0, count] for which `fits_with(n)` holds, given that it holds for 0 or the
// caller accepts 0; one check per step.
size_t largestFitting(size_t count, const std::function<bool(size_t)>& fits_with) {
  // The answer always lies in [low, high]. This relies on fits_with being monotonic: once a count
  // does not fit, no larger one does. A count of 200 takes at most 8 steps.
  size_t low = 0;
  size_t high = count;
  while (low < high) {
    // Rounding up keeps m above low, so each step shrinks the range; rounded down, low 3 and high
    // 4 would try 3 forever. It also means that 0 is never tried, so a result of 0 is unchecked.
    const size_t m = (low + high + 1) / 2;
    if (fits_with(m)) {
      low = m;
    } else {
      high = m - 1;
    }
  }
  return low;
}

}  // namespace

// The table is built once, on the first call, and shared afterwards. Moving a member between Field
// and Optional changes when its key appears, and so the digest; the order of the rows does not
// matter to the canonical form, which sorts keys.
const json::Table<CapabilityField>& CapabilityField::JsonTable() {
  static const json::Table<CapabilityField> table{
      Field("name", &CapabilityField::name),
      Field("label", &CapabilityField::label),
      Field("type", &CapabilityField::type),
      Field("required", &CapabilityField::required),
      Optional("default", &CapabilityField::default_value),
      Optional("description", &CapabilityField::description),
      Optional("rule", &CapabilityField::rule),
      Optional("choices", &CapabilityField::choices),
      Optional("credential_kind", &CapabilityField::credential_kind),
  };
  return table;
}

const json::Table<CapabilityTemplate>& CapabilityTemplate::JsonTable() {
  static const json::Table<CapabilityTemplate> table{
      Field("id", &CapabilityTemplate::id),
      Field("version", &CapabilityTemplate::version),
      Field("name", &CapabilityTemplate::name),
      Optional("description", &CapabilityTemplate::description),
      Optional("minimum_agent_version", &CapabilityTemplate::minimum_agent_version),
      Optional("required_actions", &CapabilityTemplate::required_actions),
      Field("fields", &CapabilityTemplate::fields),
      Optional("category", &CapabilityTemplate::category),
  };
  return table;
}

const json::Table<CapabilityAccount>& CapabilityAccount::JsonTable() {
  static const json::Table<CapabilityAccount> table{
      Field("id", &CapabilityAccount::id),
      Optional("name", &CapabilityAccount::name),
      Field("directory", &CapabilityAccount::directory),
      Optional("preset", &CapabilityAccount::preset),
      Optional("source", &CapabilityAccount::source),
  };
  return table;
}

const json::Table<CapabilitySite>& CapabilitySite::JsonTable() {
  static const json::Table<CapabilitySite> table{
      Field("id", &CapabilitySite::id),
      Field("name", &CapabilitySite::name),
  };
  return table;
}

const json::Table<CapabilityAutoApply>& CapabilityAutoApply::JsonTable() {
  static const json::Table<CapabilityAutoApply> table{
      Field("enabled", &CapabilityAutoApply::enabled),
      Optional("organization_id", &CapabilityAutoApply::organization_id),
  };
  return table;
}

const json::Table<CapabilitySealingKey>& CapabilitySealingKey::JsonTable() {
  static const json::Table<CapabilitySealingKey> table{
      Field("suite", &CapabilitySealingKey::suite),
      Field("key_id", &CapabilitySealingKey::key_id),
      Field("public_key", &CapabilitySealingKey::public_key),
  };
  return table;
}

const json::Table<Capabilities>& Capabilities::JsonTable() {
  // The sites and the sealing key are left out when absent, while the lists bound with Field are
  // written as [] when empty.
  static const json::Table<Capabilities> table{
      Field("schema", &Capabilities::schema),
      Field("agent_version", &Capabilities::agent_version),
      Field("platform", &Capabilities::platform),
      Field("architecture", &Capabilities::architecture),
      Field("workflow_engine_version", &Capabilities::workflow_engine_version),
      Field("features", &Capabilities::features),
      Field("templates", &Capabilities::templates),
      Field("acme_accounts", &Capabilities::acme_accounts),
      Field("acme_delegated_domains", &Capabilities::acme_delegated_domains),
      Optional("iis_sites", &Capabilities::iis_sites),
      Field("auto_apply", &Capabilities::auto_apply),
      Field("remote_credentials", &Capabilities::remote_credentials),
      Optional("sealing_key", &Capabilities::sealing_key),
  };
  return table;
}

std::vector<std::string> SupportedFeatures() {
  std::vector<std::string> features{
      "config-lock",
      "deployment-window",
      "field-rules",
      "ip-only-certificates",
      "platform-acme-accounts",
      "platform-credentials",
      "platform-dns-delegations",
      "private-ca-profile",
      "private-ca-rotation",
      "remote-deploy",
      "renewal-requests",
      "update-requests",
  };
  // Canonical writing sorts keys but not array items, so the order of this list enters the digest.
  // The sort keeps that order fixed even if a name is added in the wrong place.
  std::sort(features.begin(), features.end());
  return features;
}

Capabilities BuildCapabilities(std::string_view version,
                               const std::optional<std::vector<workflow::Template>>& templates,
                               const std::vector<CapabilitySite>& sites, const config::Config& cfg,
                               CapabilityBuildStats* stats) {
  Capabilities c{
      .schema = 1,
      .agent_version = std::string(version),
      .platform = std::string(platform::kPlatformName),
      .architecture = std::string(platform::kProcessorName),
      .workflow_engine_version = 1,
      .features = SupportedFeatures(),
  };
  // A given but empty list yields no templates; only an absent one falls back to the catalogue.
  c.templates = describeTemplates(templates ? *templates : workflow::Catalog());
  c.acme_accounts = describeAccounts(cfg.accounts);
  c.acme_delegated_domains = delegatedDomains(cfg.delegations);
  const std::optional<config::DashboardAssignmentPolicy>& policy = cfg.dashboard_assignments;
  // The two bases are compared as exact strings, so a trailing slash on one side is enough to keep
  // auto-apply off. The empty check is needed because two unset bases would compare equal.
  if (policy && policy->auto_apply && !policy->api_base.empty() && policy->api_base == cfg.api_base)
    c.auto_apply = {.enabled = true, .organization_id = policy->organization_id};
  // The match is exact: "Accept" or an empty setting is reported as "off".
  c.remote_credentials = cfg.remote_credentials == "accept" ? "accept" : "off";
  std::vector<CapabilitySite> all_sites = describeSites(sites);
  // The test is on the filtered list, so sites that were all dropped leave the key absent too.
  // `all_sites` stays whole as the source for the cuts below.
  if (!all_sites.empty()) c.iis_sites = all_sites;

  // Each call encodes the complete document again, which is the main cost of a cut and what the
  // statistics count.
  auto fitsCounted = [&]() {
    if (stats != nullptr) ++stats->encodings;
    return fits(c);
  };
  if (!fitsCounted()) {
    // Rebuilds the field from the full list each time, so the bisection can go up as well as down.
    auto withSites = [&](size_t n) {
      c.iis_sites.reset();
      if (n > 0) c.iis_sites.emplace(all_sites.begin(), all_sites.begin() + n);
    };
    const size_t n = largestFitting(all_sites.size(), [&](size_t m) {
      withSites(m);
      return fitsCounted();
    });
    // The last count tried may have been one that did not fit, so the answer is put in place
    // again.
    withSites(n);
    // The bisection never tries the document without sites.
    const bool fit = n > 0 || (!all_sites.empty() && fitsCounted());
    // Without any sites the first check already measured this very document, so `fit` is false
    // here at no further encoding. From here on the sites stay out, even if cutting domains makes
    // room for some.
    if (!fit) {
      // The full list is set aside as the source of the prefixes; the outer withDomains call below
      // always fills the field again, with no domains if none fit.
      const std::vector<std::string> all_domains = std::move(c.acme_delegated_domains);
      auto withDomains = [&](size_t m) {
        c.acme_delegated_domains.assign(all_domains.begin(), all_domains.begin() + m);
      };
      withDomains(largestFitting(all_domains.size(), [&](size_t m) {
        withDomains(m);
        return fitsCounted();
      }));
    }
  }
  return c;
}

std::string Digest(const Capabilities& capabilities) {
  base::Result<std::string> canonical = Canonical(capabilities);
  if (!canonical) return {};
  return base::SHA256Hex(*canonical);
}

bool fits(const Capabilities& capabilities) {
  base::Result<std::string> canonical = Canonical(capabilities);
  return canonical && canonical->size() <= kMaxCapabilitiesBytes;
}

}  // namespace corvane::assignments
