// Turning the bytes of config.json into a Config the agent can trust, the configuration used
// when there is no file yet, and the removal of an auto-apply consent that no longer fits the
// platform connection. Pure functions on values: no state, no locking, no file access.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace corvane::config {

// Why DisableStaleAssignmentPolicy dropped a consent to apply dashboard assignments.
inline constexpr std::string_view kConsentInvalidOrganization =
    "the auto-apply consent named an invalid organization id";
inline constexpr std::string_view kConsentNoOrganization =
    "the auto-apply consent named no organization";
inline constexpr std::string_view kConsentOtherPlatform =
    "the auto-apply consent was given for another platform connection than the one the agent now "
    "uses";

// What loading changed that the service must act on (save the document again, log the reason).
// Returned, never stored.
struct LoadResult {
  // Validation moved the document to the current version; the service keeps the old bytes as a
  // backup and saves the migrated document.
  bool Migrated = false;
  // Why a stale auto-apply consent was dropped; empty when none was.
  std::string AutoApplyDisabled;
};

// Loads a stored document: strict decoding (kMaxConfigBytes, 4096 members per object or array,
// unknown keys refused), then DisableStaleAssignmentPolicy, then Validate. Decoding and validation
// errors are returned unchanged. `result` is reset first and filled as far as loading got:
// AutoApplyDisabled is set even when validation then fails, Migrated only when it succeeds.
base::Result<Config> DecodePersisted(std::string_view data, LoadResult& result);

// DecodePersisted without the load result, for a document an operator supplies.
base::Result<Config> Decode(std::string_view data);

// The configuration of an agent without config.json: version 2, revision 0, scans every 24
// hours, platform-assigned checks on, logs kept 120 (normal) and 30 (debug) days, updates checked
// every 24 hours without automatic installation, and every list empty.
Config Default();

// Removes a dashboard_assignments block that cannot stand for the current connection: one with a
// malformed organization id, and an auto-apply consent that names no organization or was given
// for another platform origin than api_base. Returns the reason (one of the kConsent texts) when
// an auto-apply consent was dropped; empty when nothing changed or the dropped block did not
// apply anything automatically.
std::string DisableStaleAssignmentPolicy(Config& config);

}  // namespace corvane::config
