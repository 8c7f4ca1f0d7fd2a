// Rules of replacing the live configuration that other commands share, and the texts with which
// configuration apply (applyConfigLocked of Agent, config_apply.cc) refuses a candidate.
//
// The free functions are pure and safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace corvane::agent {

// Refusals of applyConfigLocked, in the order its checks run (besides the persistence latch's
// kErrNotReadyText and the challenge check's own text).
inline constexpr std::string_view kStaleRevisionText =
    "configuration changed; review the current values and retry the change";
inline constexpr std::string_view kAPIBaseChangeText =
    "API endpoint changes require validated registration or enrollment; unregister first when "
    "changing organizations";
inline constexpr std::string_view kTenantChangeText =
    "certificate reporting state belongs to the current policy organization; unregister before "
    "changing tenant scope";
inline constexpr std::string_view kConfigNotSavedText = "configuration could not be saved";

// The issuance-identity refusals (validateIssuanceIdentity of Agent).
inline constexpr std::string_view kNewIDUnreadableText =
    "stored state for a newly added certificate ID is unreadable";
inline constexpr std::string_view kNewIDUnownedStateText =
    "a newly added certificate ID already has unowned ACME state; use a new ID or remove the "
    "stale state offline";
inline constexpr std::string_view kIssuerChangeText =
    "the issuer of a started certificate cannot be changed; create a new certificate workflow for "
    "the other issuer";
inline constexpr std::string_view kPrivateCAIdentityText =
    "certificate identity cannot be changed after issuance; create a new workflow, then delete "
    "the old workflow when it is no longer needed";
inline constexpr std::string_view kACMEIdentityUnavailableText =
    "the ACME identity for an issued workflow is unavailable";
inline constexpr std::string_view kACMEIdentityText =
    "certificate identity cannot be changed after issuance starts; create a new workflow, then "
    "delete the old workflow when it is no longer needed";
inline constexpr std::string_view kJKSLocationText =
    "the JKS private-key location cannot change after issuance starts; create a new certificate "
    "workflow so its CSR is created in the new keystore";
inline constexpr std::string_view kStartedRemovalText =
    "a started workflow cannot be removed through configuration; use Delete workflow so its "
    "agent-owned data is cleaned up";

// Whether a file monitor's path names a keystore that may have a password in the secret store:
// the extension (from the last dot after the last slash or backslash), in any letter case, is
// ".pfx", ".p12" or ".jks".
bool protectedFileMonitor(std::string_view path);

// Where the certificate's private key lives when a deployment plan writes it into a Java
// keystore: "<plan id>:<output id>:<keystore path>:<alias>" for the first "jks" output of its
// plans (plan ids in the certificate's order, plans and outputs in configuration order), the path
// being the output's directory joined with its name and ".jks", cleaned and in the host's
// comparison form (platform::PathKey). Empty when no plan writes a keystore.
std::string jksKeyLocation(const config::Config& config, const config::Certificate& certificate);

// The keystore-password references ("file-monitor:<id>") of `previous`'s file monitors that
// `next` drops or no longer points at a protected keystore, in `previous`'s order.
std::vector<std::string> removedFileMonitorSecrets(const config::Config& previous,
                                                   const config::Config& next);

// The workflow secret references ("workflow:<id>:<name>") of `previous` that `next` no longer
// lists (its workflow is gone or no longer names the secret), in `previous`'s order.
std::vector<std::string> removedWorkflowSecrets(const config::Config& previous,
                                                const config::Config& next);

}  // namespace corvane::agent
