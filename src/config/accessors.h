// Derived settings of a configuration: the values other code acts on, with the defaults that an
// absent key or a 0 stands for applied in one place. All are pure and read nothing but their
// arguments. The deployment window that applies to a certificate is EffectiveDeploymentWindow
// (deployment_window.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "config/config.h"

namespace corvane::config {

// The issuer kinds of a certificate.
inline constexpr std::string_view kIssuerACME = "acme";
inline constexpr std::string_view kIssuerPrivateCA = "private-ca";

// The intervals a 0 stands for: of the platform-assigned checks, in minutes, and of the renewal
// checks, in hours.
inline constexpr int64_t kDefaultManagedCheckMinutes = 60;
inline constexpr int64_t kDefaultRenewalCheckHours = 12;

// managed_check_interval_minutes; kDefaultManagedCheckMinutes when not positive.
base::Duration ManagedCheckInterval(const Config& config);

// renewal_check_interval_minutes; kDefaultRenewalCheckHours when not positive.
base::Duration RenewalCheckInterval(const Config& config);

// post_install_recheck; true when absent.
bool PostInstallRecheckEnabled(const Config& config);

// True when remote_credentials is exactly "accept".
bool RemoteCredentialsAccepted(const Config& config);

// template_monitoring when present; when absent, whether any enabled store selection names a
// template that is not blank.
bool TemplateMonitoringEnabled(const Config& config);

// Whether discovery reads `store`: never when it is disabled; always when it selects no template;
// else as TemplateMonitoringEnabled says.
bool StoreMonitoringEnabled(const Config& config, const Store& store);

// True when store_purge is present and enabled.
bool StorePurgeEnabled(const Config& config);

// store_purge.interval_hours; 24 hours when the block is absent or the value is not positive.
base::Duration StorePurgeInterval(const Config& config);

// The purge settings with defaults applied. No block: disabled, 24 hours, 7 days, 1 generation.
// Otherwise interval_hours 24 when not positive, retain_generations 1 when not positive, and
// retain_days 7 when negative or when it is 0 on a disabled purge (an enabled purge may retain
// for 0 days).
StorePurgeSettings StorePurgeSettingsEffective(const Config& config);

// Whether failed step output of `certificate`'s deployments is reported to the platform: its
// workflow's report_step_output when set, else the document's, else true.
bool ReportsStepOutput(const Config& config, const Certificate& certificate);

// The certificate's deployment plan ids: deployment_ids when not empty, else the legacy
// deployment_id alone when set, else none.
std::vector<std::string> PlanIDs(const Certificate& certificate);

// kIssuerPrivateCA when issuer is exactly "private-ca", else kIssuerACME.
std::string_view IssuerKind(const Certificate& certificate);

// True when the account was provisioned by the platform (source exactly "platform").
bool Platform(const Account& account);

}  // namespace corvane::config
