#include "config/validate.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "base/build_settings.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/accessors.h"
#include "config/crl_source.h"
#include "config/deployment.h"
#include "config/deployment_window.h"
#include "config/file_monitors.h"
#include "config/identifiers.h"
#include "config/rules.h"
#include "config/validate_sections.h"
#include "config/workflow_validate.h"

namespace corvane::config {
namespace {

constexpr int64_t kCurrentVersion = 2;
constexpr int64_t kLegacyVersion = 1;

constexpr int64_t kDefaultUpdateCheckHours = 24;
constexpr int64_t kMinIntervalHours = 1;
constexpr int64_t kMaxIntervalHours = 720;
constexpr int64_t kDefaultNormalLogDays = 120;
constexpr int64_t kDefaultDebugLogDays = 30;
constexpr int64_t kMaxLogDays = 3650;
constexpr int64_t kMinManagedCheckMinutes = 5;
constexpr int64_t kMinRenewalCheckMinutes = 1;
constexpr int64_t kMaxCheckMinutes = 1440;
constexpr int64_t kMaxStorePurgeRetainDays = 3650;
constexpr int64_t kMaxStorePurgeRetainGenerations = 20;
constexpr size_t kMaxRenewalWindows = 21;
constexpr size_t kMaxTargets = 1000;
constexpr size_t kMaxAccountNameRunes = 200;
constexpr size_t kMaxEmailBytes = 254;

constexpr std::string_view kNilUUID = "00000000-0000-0000-0000-000000000000";

base::Status ValidateVersion(Config& config) {
  if (config.version == kLegacyVersion) {
    // Platform-assigned endpoint checks did not exist in version 1; they stay off until an
    // operator turns them on.
    config.version = kCurrentVersion;
    config.managed_checks = false;
  } else if (config.version != kCurrentVersion) {
    return Invalid("unsupported configuration version");
  }
  return base::Ok();
}

base::Status ValidateDashboardAssignments(Config& config) {
  if (!config.dashboard_assignments.has_value()) return base::Ok();
  DashboardAssignmentPolicy& policy = *config.dashboard_assignments;
  if (policy.auto_apply && !ValidUUID(policy.organization_id)) {
    return Invalid(
        "automatic application of dashboard-assigned workflows requires the organization UUID the "
        "agent is enrolled in");
  }
  if (policy.auto_apply && (!HTTPS(policy.api_base) || policy.api_base != config.api_base)) {
    return Invalid(
        "automatic application of dashboard-assigned workflows must name the platform the agent "
        "is connected to");
  }
  if (!policy.organization_id.empty() && !ValidUUID(policy.organization_id)) {
    return Invalid("the dashboard assignment organization must be a valid organization UUID");
  }
  policy.organization_id = base::ToLowerASCII(policy.organization_id);
  return base::Ok();
}

base::Status ValidateIntervals(const Config& config) {
  if (!InRange(config.scan_interval_hours, kMinIntervalHours, kMaxIntervalHours)) {
    return Invalid("scan interval must be 1–720 hours");
  }
  if (config.managed_check_interval_minutes != 0 &&
      !InRange(config.managed_check_interval_minutes, kMinManagedCheckMinutes, kMaxCheckMinutes)) {
    return base::Fail(base::Errorf(
        "cloud-assigned check interval must be {}–{} minutes (0 uses the default of {})",
        kMinManagedCheckMinutes, kMaxCheckMinutes, kDefaultManagedCheckMinutes));
  }
  if (config.renewal_check_interval_minutes != 0 &&
      !InRange(config.renewal_check_interval_minutes, kMinRenewalCheckMinutes, kMaxCheckMinutes)) {
    return base::Fail(base::Errorf(
        "renewal check interval must be {}–{} minutes (0 uses the default of {} hours)",
        kMinRenewalCheckMinutes, kMaxCheckMinutes, kDefaultRenewalCheckHours));
  }
  if (config.store_purge.has_value()) {
    const StorePurgeSettings& purge = *config.store_purge;
    if (!InRange(purge.interval_hours, kMinIntervalHours, kMaxIntervalHours)) {
      return base::Fail(base::Errorf("store purge interval must be {}–{} hours", kMinIntervalHours,
                                     kMaxIntervalHours));
    }
    if (!InRange(purge.retain_days, 0, kMaxStorePurgeRetainDays)) {
      return base::Fail(
          base::Errorf("store purge retention must be 0–{} days", kMaxStorePurgeRetainDays));
    }
    if (!InRange(purge.retain_generations, 1, kMaxStorePurgeRetainGenerations)) {
      return base::Fail(base::Errorf("store purge must retain 1–{} newer certificates",
                                     kMaxStorePurgeRetainGenerations));
    }
  }
  return base::Ok();
}

base::Status ValidateRenewalWindows(Config& config) {
  if (config.renewal_windows.size() > kMaxRenewalWindows) return Invalid("renewal window limit");
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (RenewalWindow& window : config.renewal_windows) {
    window.day = base::ToLowerASCII(base::TrimSpace(window.day));
    if (std::ranges::find(Weekdays, window.day) == Weekdays.end() || !validClock(window.start) ||
        !validClock(window.end) || window.start == window.end) {
      return Invalid("renewal windows require a weekday and different HH:mm start and end times");
    }
    if (!seen.emplace(window.day, window.start, window.end).second) {
      return Invalid("duplicate renewal window");
    }
  }
  return base::Ok();
}

// The document-wide settings: the version, the settings that have a default, and their limits.
base::Status ValidateSettings(Config& config) {
  if (base::Status s = ValidateVersion(config); !s) return s;
  migrateFiles(config);
  if (!config.template_monitoring.has_value()) {
    config.template_monitoring = TemplateMonitoringEnabled(config);
  }
  if (!config.updates.has_value()) {
    config.updates = UpdateSettings{
        .enabled = true, .auto_install = false, .check_interval_hours = kDefaultUpdateCheckHours};
  }
  if (!InRange(config.updates->check_interval_hours, kMinIntervalHours, kMaxIntervalHours)) {
    return Invalid("update check interval must be 1–720 hours");
  }
  if (config.normal_log_days == 0) config.normal_log_days = kDefaultNormalLogDays;
  if (config.debug_log_days == 0) config.debug_log_days = kDefaultDebugLogDays;
  if (!InRange(config.normal_log_days, 1, kMaxLogDays) ||
      !InRange(config.debug_log_days, 1, kMaxLogDays)) {
    return Invalid(
        "log retention must be between 1 and 3650 days (0 uses the default: 120, or 30 for debug "
        "logs)");
  }
  if (!config.api_base.empty()) {
    if (base::Status s = HTTPS(config.api_base); !s) return s;
  }
  if (!config.policy_organization_id.empty() && !ValidUUID(config.policy_organization_id)) {
    return Invalid("policy organization must be a valid organization UUID");
  }
  if (base::Status s = ValidateDashboardAssignments(config); !s) return s;
  if (!config.remote_credentials.empty() && config.remote_credentials != "accept") {
    return Invalid("remote_credentials must be \"accept\" or omitted");
  }
  if (base::Status s = ValidateIntervals(config); !s) return s;
  if (base::Status s = ValidateRenewalWindows(config); !s) return s;
  if (config.certificates.size() > kMaxTargets || config.monitors.size() > kMaxTargets ||
      config.file_monitors.size() > kMaxTargets) {
    return Invalid("configuration target limit");
  }
  return base::Ok();
}

base::Status ValidateAccounts(const Config& config) {
  std::set<std::string_view> ids;
  for (const Account& account : config.accounts) {
    if (!ValidID(account.id) || !ids.insert(account.id).second) {
      return Invalid("invalid or duplicate account ID");
    }
    if (!account.source.empty() && !Platform(account)) {
      return Invalid("account source must be empty or platform");
    }
    if (Platform(account) && !account.id.starts_with("org-")) {
      return base::Fail(base::Errorf("platform account IDs start with {}", "org-"));
    }
    if (base::RuneCount(account.name) > kMaxAccountNameRunes || hasLineBreakOrNul(account.name)) {
      return Invalid("account name must be at most 200 characters on one line");
    }
    if (base::Status s = HTTPS(account.directory); !s) return s;
    if (account.email.size() > kMaxEmailBytes || account.email.find('@') == std::string::npos ||
        hasLineBreak(account.email)) {
      return Invalid("valid account email required");
    }
  }
  return base::Ok();
}

// The CNAME target as the platform names it today: trimmed, without one trailing dot,
// lower-cased, and moved from the platform's former zone to its current one.
std::string CurrentCNAMETarget(std::string_view target) {
  std::string_view trimmed = base::TrimSpace(target);
  if (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  std::string lower = base::ToLowerUnicode(trimmed);
  if (std::string_view(lower).ends_with(build::legacyDelegationZoneSuffix)) {
    lower.resize(lower.size() - build::legacyDelegationZoneSuffix.size());
    lower += build::delegationZoneSuffix;
  }
  return lower;
}

// A UUID in canonical form, either letter case; here the nil UUID counts as one.
bool CanonicalUUID(std::string_view id) { return ValidUUID(id) || id == kNilUUID; }

base::Status ValidateDelegations(Config& config) {
  std::set<std::string, std::less<>> domains;
  // The API origin of each delegation id seen so far.
  std::map<std::string, std::string, std::less<>> origins;
  for (Delegation& delegation : config.delegations) {
    delegation.cname_target = CurrentCNAMETarget(delegation.cname_target);
    base::Result<std::string> domain = Domain(delegation.domain, /*wildcard=*/false);
    if (!domain) return base::Fail(domain.error());
    delegation.domain = std::move(*domain);
    if (domains.contains(delegation.domain) || !CanonicalUUID(delegation.id)) {
      return Invalid("duplicate domain or invalid delegation UUID");
    }
    domains.insert(delegation.domain);
    if (base::Status s = HTTPS(delegation.api_base); !s) return s;
    base::Result<std::string> target = Domain(delegation.cname_target, /*wildcard=*/false);
    if (!target) return base::Fail(target.error());
    delegation.cname_target = std::move(*target);
    auto [origin, added] = origins.try_emplace(delegation.id, delegation.api_base);
    if (!added && origin->second != delegation.api_base) {
      return Invalid("one delegation ID cannot use different API origins");
    }
  }
  return base::Ok();
}

base::Status ValidateDeployments(Config& config) {
  std::set<std::string, std::less<>> ids;
  for (Deployment& deployment : config.deployments) {
    if (!ValidID(deployment.id) || !ids.insert(deployment.id).second) {
      return Invalid("invalid deployment ID or absolute directory");
    }
    if (base::Status s = Validate(deployment); !s) {
      return base::Fail(base::Wrapf(s.error(), "deployment {}", deployment.id));
    }
  }
  return base::Ok();
}

base::Status ValidateWorkflows(Config& config) {
  std::set<std::string, std::less<>> ids;
  for (Workflow& workflow : config.workflows) {
    if (!ids.insert(workflow.id).second) return Invalid("duplicate workflow ID");
    Normalize(workflow.deployment_window);
    if (base::Status s = Validate(workflow); !s) {
      return base::Fail(base::Wrapf(s.error(), "workflow {}", workflow.id));
    }
  }
  return base::Ok();
}

base::Status ValidateAgentWide(Config& config) {
  if (config.deployment_window.has_value()) {
    Normalize(*config.deployment_window);
    if (base::Status s = Validate(*config.deployment_window); !s) {
      std::string message = "agent default " + s.error().message();
      return base::Fail(base::Error::Wrapping(std::move(message), std::move(s.error())));
    }
  }
  // Absent already means true; keeping only a false makes equal settings one spelling.
  if (config.report_step_output == true) config.report_step_output.reset();
  return base::Ok();
}

}  // namespace

base::Status Validate(Config& config) {
  using Section = base::Status (*)(Config&);
  static constexpr Section kSections[] = {
      ValidateSettings,
      [](Config& c) { return ValidateAccounts(c); },
      ValidateDelegations,
      ValidateDeployments,
      ValidateWorkflows,
      ValidateAgentWide,
      validateCertificates,
      [](Config& c) { return validateMonitors(c); },
      validateFileMonitors,
      validateCrlMonitors,
      [](Config& c) { return validateStores(c); },
  };
  for (Section section : kSections) {
    if (base::Status s = section(config); !s) return s;
  }
  return base::Ok();
}

}  // namespace corvane::config
