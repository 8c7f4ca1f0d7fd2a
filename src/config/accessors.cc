/*
 * Computes effective settings from the parsed configuration, filling in defaults for values that
 * are absent or out of range. The functions keep no state and leave the configuration unchanged,
 * so they can be called in any order. Some build on others: StoreMonitoringEnabled falls back to
 * TemplateMonitoringEnabled, and StorePurgeInterval takes its hours from
 * StorePurgeSettingsEffective.
 */
#include "config/accessors.h"

#include "base/strings.h"

namespace corvane::config {
namespace {

constexpr int64_t kDefaultStorePurgeHours = 24;
constexpr int64_t kDefaultStorePurgeRetainDays = 7;
constexpr int64_t kDefaultStorePurgeRetainGenerations = 1;

}  // namespace

base::Duration ManagedCheckInterval(const Config& config) {
  const int64_t minutes = config.managed_check_interval_minutes;
  return base::kMinute * (minutes > 0 ? minutes : kDefaultManagedCheckMinutes);
}

base::Duration RenewalCheckInterval(const Config& config) {
  const int64_t minutes = config.renewal_check_interval_minutes;
  // The setting is in minutes but its default is in hours: 90 gives 90 minutes, while 0 gives 12
  // hours.
  if (minutes <= 0) return base::kHour * kDefaultRenewalCheckHours;
  return base::kMinute * minutes;
}

bool PostInstallRecheckEnabled(const Config& config) {
  return config.post_install_recheck.value_or(true);
}

bool RemoteCredentialsAccepted(const Config& config) {
  return config.remote_credentials == "accept";
}

bool TemplateMonitoringEnabled(const Config& config) {
  // An explicit value wins in both directions, so false turns monitoring off even when an enabled
  // store names a template.
  if (config.template_monitoring.has_value()) return *config.template_monitoring;
  for (const Store& store : config.stores) {
    if (store.enabled && !base::TrimSpace(store.template_name).empty()) return true;
  }
  return false;
}

bool StoreMonitoringEnabled(const Config& config, const Store& store) {
  if (!store.enabled) return false;
  // A template name of only spaces counts as no template, the same test as in
  // TemplateMonitoringEnabled.
  if (base::TrimSpace(store.template_name).empty()) return true;
  return TemplateMonitoringEnabled(config);
}

bool StorePurgeEnabled(const Config& config) {
  return config.store_purge.has_value() && config.store_purge->enabled;
}

base::Duration StorePurgeInterval(const Config& config) {
  // The interval is defined for a disabled purge too, so callers must ask StorePurgeEnabled
  // separately.
  return base::kHour * StorePurgeSettingsEffective(config).interval_hours;
}

StorePurgeSettings StorePurgeSettingsEffective(const Config& config) {
  if (!config.store_purge.has_value()) {
    return StorePurgeSettings{.enabled = false,
                              .interval_hours = kDefaultStorePurgeHours,
                              .retain_days = kDefaultStorePurgeRetainDays,
                              .retain_generations = kDefaultStorePurgeRetainGenerations};
  }
  // Corrections are made on a copy; each field is checked on its own, so one bad value does not
  // reset the others.
  StorePurgeSettings settings = *config.store_purge;
  if (settings.interval_hours <= 0) settings.interval_hours = kDefaultStorePurgeHours;
  // Zero days is kept only on an enabled purge: 0 stays 0 when enabled but becomes 7 when
  // disabled, and -3 becomes 7 in both cases.
  if (settings.retain_days < 0 || (settings.retain_days == 0 && !settings.enabled)) {
    settings.retain_days = kDefaultStorePurgeRetainDays;
  }
  if (settings.retain_generations <= 0) {
    settings.retain_generations = kDefaultStorePurgeRetainGenerations;
  }
  return settings;
}

bool ReportsStepOutput(const Config& config, const Certificate& certificate) {
  if (!certificate.workflow_id.empty()) {
    for (const Workflow& workflow : config.workflows) {
      if (workflow.id != certificate.workflow_id) continue;
      if (workflow.report_step_output.has_value()) return *workflow.report_step_output;
      // The first workflow with the id decides; if it sets nothing, the search stops and the
      // document's value applies, as it does when no workflow matches.
      break;
    }
  }
  return config.report_step_output.value_or(true);
}

std::vector<std::string> PlanIDs(const Certificate& certificate) {
  // A filled list hides the single id completely; the two are not merged.
  if (!certificate.deployment_ids.empty()) return certificate.deployment_ids;
  if (!certificate.deployment_id.empty()) return {certificate.deployment_id};
  return {};
}

std::string_view IssuerKind(const Certificate& certificate) {
  // Any other issuer text, including an empty one, is treated as ACME. The view refers to a
  // constant, so it stays valid after the certificate is gone.
  return certificate.issuer == kIssuerPrivateCA ? kIssuerPrivateCA : kIssuerACME;
}

bool Platform(const Account& account) { return account.source == "platform"; }

}  // namespace corvane::config
