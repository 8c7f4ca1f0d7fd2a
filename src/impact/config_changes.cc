/*
 * Compares the running configuration with a proposed one and collects the differences that need
 * approval as review items. Small helpers first reduce optional sections to effective values, so
 * that writing out a default does not count as a change. ConfigChanges passes both configurations
 * and one Review through the area reviews in a fixed order, handing the marks from workflows and
 * deployments on to the certificate review. ConfigChangesWithRotations first rewrites its copy of
 * the current configuration for accepted CA moves, then runs the same comparison.
 */
#include "impact/config_changes.h"

#include "base/strings.h"
#include "config/accessors.h"
#include "config/deployment_window.h"
#include "impact/review.h"

namespace corvane::impact {

namespace {

// The monitors of one list that are turned off, labelled.
template <class T>
void DisabledIn(const std::vector<T>& cur, const std::vector<T>& next, std::string_view label,
                std::vector<std::string>& labels) {
  const ByID<T> current = IndexByID(cur);
  for (const T& proposed : next) {
    const T* old = Find(current, proposed.id);
    // Needs the monitor in both lists: one that is new and already off, or one that was removed,
    // is not counted here.
    if (old != nullptr && old->enabled && !proposed.enabled) {
      labels.push_back(std::string(label) + proposed.id);
    }
  }
}

// Failed step output of certificates without a workflow of their own.
bool ReportsStepOutput(const config::Config& config) {
  return config::ReportsStepOutput(config, config::Certificate{});
}

}  // namespace

// Compares without regard to case. The exact comparison comes first and spares equal texts the two
// lowered copies.
bool EqualFold(std::string_view a, std::string_view b) {
  return a == b || base::ToLowerUnicode(a) == base::ToLowerUnicode(b);
}

// A configuration without an updates section counts as checking for updates, so dropping the
// section is not reported as turning the check off.
bool updatesEnabled(const config::Config& config) {
  return !config.updates || config.updates->enabled;
}

// The opposite default from updatesEnabled: without the section, unattended installation is off,
// so it takes an explicit setting to raise the item.
bool autoInstall(const config::Config& config) {
  return config.updates && config.updates->auto_install;
}

// With automatic approval off, the result is empty even if an organization is configured. Turning
// it on later therefore compares against a disabled scope.
AutoApplyScope autoApplyScope(const config::Config& config) {
  if (!config.dashboard_assignments || !config.dashboard_assignments->auto_apply) return {};
  return {.enabled = true,
          .organization = config.dashboard_assignments->organization_id,
          .api_base = config.dashboard_assignments->api_base};
}

// Normal days first, then debug days. Zero or a negative number means the default, so going from 0
// to 120 normal days is no change, while going from 365 to 0 shortens retention to 120.
std::pair<int64_t, int64_t> logRetention(const config::Config& config) {
  return {config.normal_log_days > 0 ? config.normal_log_days : 120,
          config.debug_log_days > 0 ? config.debug_log_days : 30};
}

// Gathers the four kinds into one list, because the mass-disable limit applies to their sum: one
// TLS monitor and two file monitors turned off together already reach 3.
std::vector<std::string> disabledMonitors(const config::Config& cur, const config::Config& next) {
  std::vector<std::string> labels;
  DisabledIn(cur.monitors, next.monitors, "TLS monitor ", labels);
  DisabledIn(cur.file_monitors, next.file_monitors, "file monitor ", labels);
  DisabledIn(cur.crl_monitors, next.crl_monitors, "CRL monitor ", labels);
  DisabledIn(cur.stores, next.stores, "store monitor ", labels);
  return labels;
}

std::vector<std::string> describeRenewalWindows(const std::vector<config::RenewalWindow>& windows) {
  std::vector<std::string> out;
  out.reserve(windows.size());
  for (const config::RenewalWindow& w : windows) {
    out.push_back(fmt::format("{} {}-{}", w.day, w.start, w.end));
  }
  return out;
}

// Reviews the agent-wide settings and adds items in the numbered order. Several checks look in one
// direction only: turning on unattended installation gives an item, turning it off gives none.
void reviewSettings(const config::Config& cur, const config::Config& next, Review& review) {
  // 1, 2: where the agent connects and whose policy it follows.
  if (cur.api_base != next.api_base) {
    review.add("platform", "api_base", "Connect the agent to a different platform endpoint: {}",
               next.api_base);
  }
  if (cur.policy_organization_id != next.policy_organization_id) {
    review.add("platform", "policy_organization_id", "Change the policy organization to {}",
               next.policy_organization_id);
  }
  // 3 to 6: what the platform may now do on its own.
  if (autoInstall(next) && !autoInstall(cur)) {
    review.add("updates", "auto_install", "Turn on unattended installation of agent updates");
  }
  if (next.managed_checks && !cur.managed_checks) {
    review.add("managed-checks", "enabled",
               "Enable cloud-assigned internal TLS probes from the Corvane platform");
  }
  const AutoApplyScope cur_scope = autoApplyScope(cur);
  const AutoApplyScope next_scope = autoApplyScope(next);
  // Approval covers one organization at one address, so changing either while automatic approval
  // stays on asks again. The organization is compared without regard to case, the address exactly.
  if (next_scope.enabled && !next_scope.organization.empty() &&
      (!cur_scope.enabled || !EqualFold(cur_scope.organization, next_scope.organization) ||
       cur_scope.api_base != next_scope.api_base)) {
    review.add("dashboard-assignments", "auto_apply",
               "Automatically apply certificate workflows assigned in the Corvane dashboard by "
               "organization {} at {} without a local approval (the SYSTEM service will create, "
               "issue and install them as proposed, including any folder paths and keytool "
               "executable the proposal names)",
               next_scope.organization, next_scope.api_base);
  }
  if (config::RemoteCredentialsAccepted(next) && !config::RemoteCredentialsAccepted(cur)) {
    review.add("remote-credentials", "accept",
               "Allow this agent to receive appliance credentials from the Corvane platform");
  }
  // 7 to 12: less watching.
  if (updatesEnabled(cur) && next.updates && !next.updates->enabled) {
    review.add("updates", "enabled", "Turn off checking for agent updates");
  }
  if (cur.managed_checks && !next.managed_checks) {
    review.add("managed-checks", "disabled",
               "Turn off cloud-assigned internal TLS probes from the Corvane platform");
  }
  const auto [cur_normal, cur_debug] = logRetention(cur);
  const auto [next_normal, next_debug] = logRetention(next);
  // Either number falling is enough, even if the other rises: from 120/30 to 365/7 is reported
  // because debug records older than 7 days would go.
  if (next_normal < cur_normal || next_debug < cur_debug) {
    review.add("logging", "retention",
               "Shorten activity log retention from {}/{} days to {}/{} days (normal/debug); older "
               "records are deleted",
               cur_normal, cur_debug, next_normal, next_debug);
  }
  // Both conditions must hold: from 24 to 72 hours is routine, from 24 to 73 is reported, and from
  // 100 to 80 is not, since the interval gets shorter.
  if (next.scan_interval_hours > cur.scan_interval_hours &&
      next.scan_interval_hours > MaxRoutineScanIntervalHours) {
    review.add("schedule", "scan_interval",
               "Increase the certificate discovery interval from {} to {} hours",
               cur.scan_interval_hours, next.scan_interval_hours);
  }
  // The accessors supply the intervals in effect. The rule is the one used for discovery, with 12
  // hours as the limit: from 6 to 12 hours passes silently, from 6 to 13 gives an item.
  const base::Duration cur_renewal = config::RenewalCheckInterval(cur);
  const base::Duration next_renewal = config::RenewalCheckInterval(next);
  if (next_renewal > cur_renewal && next_renewal > MaxRoutineRenewalCheckInterval) {
    review.add("schedule", "renewal_check_interval",
               "Increase the renewal check interval from {} to {}", cur_renewal.String(),
               next_renewal.String());
  }
  const base::Duration cur_managed = config::ManagedCheckInterval(cur);
  const base::Duration next_managed = config::ManagedCheckInterval(next);
  if (next_managed > cur_managed && next_managed > MaxRoutineManagedCheckInterval) {
    review.add("schedule", "managed_check_interval",
               "Increase the cloud-assigned probe interval from {} to {}", cur_managed.String(),
               next_managed.String());
  }
  // 13, 14: things turned off.
  const ByID<config::Certificate> current_certificates = IndexByID(cur.certificates);
  for (const config::Certificate& proposed : next.certificates) {
    const config::Certificate* old = Find(current_certificates, proposed.id);
    // A certificate that is new or was already off gives no item here. Unlike monitors, a single
    // one turned off is enough.
    if (old != nullptr && old->enabled && !proposed.enabled) {
      review.add("certificate", proposed.id,
                 "Turn off automatic renewal and delivery for certificate {}", proposed.id);
    }
  }
  const std::vector<std::string> labels = disabledMonitors(cur, next);
  // Two monitors turned off give nothing here; from three on, the labels are listed, and a long
  // list spreads over several items with the same area and key.
  if (labels.size() >= MassDisableThreshold) {
    for (const std::string& line :
         Pack(fmt::format("Turn off {} monitors in one change: ", labels.size()), labels, ", ")) {
      // The line is passed as an argument, not as the format, so braces in a monitor id are
      // printed as they are.
      review.add("monitors", "mass-disable", "{}", line);
    }
  }
  // 15: removal of superseded store certificates.
  const config::StorePurgeSettings cur_purge = config::StorePurgeSettingsEffective(cur);
  const config::StorePurgeSettings next_purge = config::StorePurgeSettingsEffective(next);
  // Turning removal on and shortening it exclude each other, so a first activation gives one item
  // that already states the limits.
  if (next_purge.enabled && !cur_purge.enabled) {
    review.add("store-purge", "enabled",
               "Turn on scheduled removal of superseded certificates from Windows certificate "
               "stores (after {} days, keeping {} newer)",
               next_purge.retain_days, next_purge.retain_generations);
  } else if (next_purge.enabled && cur_purge.enabled &&
             (next_purge.retain_days < cur_purge.retain_days ||
              next_purge.retain_generations < cur_purge.retain_generations)) {
    // One lower limit suffices: from 90 days and 2 newer to 60 days and 3 newer is reported,
    // although more generations are kept.
    review.add("store-purge", "retention",
               "Shorten how long superseded Windows store certificates are kept before removal "
               "(to {} days, keeping {} newer)",
               next_purge.retain_days, next_purge.retain_generations);
  }
  if (cur_purge.enabled && !next_purge.enabled) {
    review.add("store-purge", "disabled",
               "Turn off scheduled removal of superseded certificates from Windows certificate "
               "stores");
  }
  // 16, 17: when renewals and installations happen.
  if (!same(cur.renewal_windows, next.renewal_windows)) {
    // With no windows left, Pack below has nothing to join and adds no line, so the removal is the
    // single item.
    if (next.renewal_windows.empty()) {
      review.add("renewal-windows", "schedule",
                 "Remove all automatic certificate renewal and delivery windows");
    }
    for (const std::string& line :
         Pack("Change automatic certificate renewal and delivery windows to ",
              describeRenewalWindows(next.renewal_windows), ", ")) {
      review.add("renewal-windows", "schedule", "{}", line);
    }
  }
  if (!same(cur.deployment_window, next.deployment_window)) {
    // Setting a window and changing it share one text, which shows the new window; the else branch
    // is reached when a window existed and is now gone.
    if (next.deployment_window) {
      review.add("deployment-window", "agent",
                 "Install renewed certificates only in the agent default deployment window {}",
                 config::Describe(*next.deployment_window));
    } else {
      review.add("deployment-window", "agent",
                 "Remove the agent default deployment window; renewed certificates are installed "
                 "as soon as they are issued");
    }
  }
  // 18: what leaves the machine.
  if (ReportsStepOutput(next) && !ReportsStepOutput(cur)) {
    review.add("step-output", "agent",
               "Send the redacted end of failed workflow step and installation program output to "
               "the Corvane platform");
  }
}

// Runs the area reviews one after another on the same Review; the order of the calls fixes the
// order of the items shown for approval.
std::vector<Item> ConfigChanges(config::Config current, config::Config proposed) {
  // Held for the whole call because reviewWorkflows receives the registry by reference.
  std::shared_ptr<workflow::Registry> registry = workflow::DefaultRegistry();
  Review review;
  reviewSettings(current, proposed, review);
  reviewAccounts(current, proposed, review);
  reviewDelegations(current, proposed, review);
  // Workflows and deployments must be reviewed before certificates, which take the marks of both
  // as input.
  const WorkflowMarks workflows = reviewWorkflows(current, proposed, *registry, review);
  const DeploymentMarks deployments = reviewDeployments(current, proposed, review);
  reviewCertificates(current, proposed, workflows, deployments, review);
  reviewMonitors(current, proposed, review);
  reviewFileMonitors(current, proposed, review);
  reviewCRLMonitors(current, proposed, review);
  reviewLegacyFiles(current, proposed, review);
  reviewStores(current, proposed, review);
  return review.Take();
}

// Makes the current side look as if the accepted moves had already happened, so that ConfigChanges
// sees no difference for them.
std::vector<Item> ConfigChangesWithRotations(config::Config current, config::Config proposed,
                                             const std::vector<PrivateCARotation>& rotations) {
  // `current` is this call's own copy, certificate list included.
  for (const PrivateCARotation& rotation : rotations) {
    for (config::Certificate& moved : current.certificates) {
      // The rotation must fit what the certificate uses now. Certificate ids are compared exactly,
      // CA ids without regard to case.
      if (moved.id != rotation.CertificateID || !moved.private_ca ||
          !EqualFold(moved.private_ca->ca_id, rotation.FromCAID)) {
        continue;
      }
      for (const config::Certificate& successor : proposed.certificates) {
        // The proposal must really name the accepted successor. If it moves the certificate to a
        // third CA, `moved` stays as it was and the difference remains for ConfigChanges to see.
        if (successor.id != moved.id || !successor.private_ca ||
            !EqualFold(successor.private_ca->ca_id, rotation.ToCAID)) {
          continue;
        }
        // Starts from the current issuer and replaces just the CA id and fingerprint. Any other
        // issuer field the proposal alters therefore still differs and is not hidden by the
        // accepted move.
        config::PrivateCAIssuer issuer = *moved.private_ca;
        // Taken from the proposal, not from the rotation, so a different spelling of the same id
        // leaves no difference behind.
        issuer.ca_id = successor.private_ca->ca_id;
        issuer.ca_fingerprint_sha256 = successor.private_ca->ca_fingerprint_sha256;
        moved.private_ca = std::move(issuer);
      }
    }
  }
  return ConfigChanges(std::move(current), std::move(proposed));
}

}  // namespace corvane::impact
