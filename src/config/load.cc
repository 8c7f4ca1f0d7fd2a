/*
 * Takes a stored document through decoding, consent removal and validation, in that order, and
 * stops at the first error. The consent step edits the Config before Validate sees it, and a
 * LoadResult carries back what changed.
 */
#include "config/load.h"

#include "config/identifiers.h"
#include "config/validate.h"

namespace corvane::config {

base::Result<Config> DecodePersisted(std::string_view data, LoadResult& result) {
  result = LoadResult{};
  base::Result<Config> config = DecodeStrict(data, kMaxConfigBytes);
  if (!config) return config;
  result.AutoApplyDisabled = DisableStaleAssignmentPolicy(*config);
  // Read before Validate, which can change the document's version: 1 before and 2 after gives
  // Migrated.
  const int64_t version = config->version;
  if (base::Status s = Validate(*config); !s) return base::Fail(std::move(s.error()));
  result.Migrated = config->version != version;
  return config;
}

base::Result<Config> Decode(std::string_view data) {
  LoadResult ignored;
  return DecodePersisted(data, ignored);
}

Config Default() {
  Config config;
  config.version = 2;
  config.revision = 0;
  config.scan_interval_hours = 24;
  config.managed_checks = true;
  config.normal_log_days = 120;
  config.debug_log_days = 30;
  config.updates =
      UpdateSettings{.enabled = true, .auto_install = false, .check_interval_hours = 24};
  return config;
}

std::string DisableStaleAssignmentPolicy(Config& config) {
  if (!config.dashboard_assignments.has_value()) return "";
  // `policy` refers into the optional and must not be read after reset(), hence the copy of
  // auto_apply.
  const DashboardAssignmentPolicy& policy = *config.dashboard_assignments;
  const bool auto_apply = policy.auto_apply;
  if (!policy.organization_id.empty() && !ValidUUID(policy.organization_id)) {
    config.dashboard_assignments.reset();
    return auto_apply ? std::string(kConsentInvalidOrganization) : "";
  }
  if (!auto_apply) return "";
  if (policy.organization_id.empty()) {
    config.dashboard_assignments.reset();
    return std::string(kConsentNoOrganization);
  }
  // The origins are compared as text, so a different letter case in the host already counts as
  // another platform.
  if (!policy.api_base.empty() && HTTPS(policy.api_base) && policy.api_base == config.api_base) {
    return "";
  }
  config.dashboard_assignments.reset();
  return std::string(kConsentOtherPlatform);
}

}  // namespace corvane::config
