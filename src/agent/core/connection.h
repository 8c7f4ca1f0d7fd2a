// Checks and normal forms of the platform-connection records kept in the state: the credential
// lifecycle intents, reporting owners and reporting runs. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/records.h"
#include "agent/core/state.h"
#include "base/error.h"

namespace corvane::agent {

inline constexpr std::string_view kLegacyUnowned = "legacy-unowned";
// API bases in an intent: at most this many bytes.
inline constexpr size_t kMaxIntentAPIBaseBytes = 2048;
// Reporting run texts kept: at most this many bytes.
inline constexpr size_t kReportingRunTextBytes = 64;

// The lower-case hexadecimal SHA-256 (64 digits) of the bytes.
std::string keyDigest(std::span<const uint8_t> key);
std::string keyDigest(std::string_view key);

// An absent intent passes. "invalid pending enrollment origin" unless api_base is 1-2048 bytes
// and already its own origin; "invalid pending enrollment credential digest" unless key_hash is
// empty or 64 lower-case hex digits.
base::Status validateEnrollmentIntent(const std::optional<EnrollmentIntent>& intent);

// An absent intent passes. "invalid pending credential-removal state" unless it lists 1 or 2 API
// bases; "invalid pending credential-removal origin" for an empty, over-long, repeated or
// origin-less one.
base::Status validateCredentialRemovalIntent(const std::optional<CredentialRemovalIntent>& intent);

// validateCredentialRemovalIntent, then: with an API base configured, the intent must list it
// ("pending credential removal does not include the configured credential").
base::Status validateCredentialRemovalBinding(const std::optional<CredentialRemovalIntent>& intent,
                                              std::string_view api_base);

// Both intent checks and their overlap ("invalid overlapping credential lifecycle state"), with
// the removal bound to `api_base` when `bind` is set.
base::Status validateIntents(const State& state, std::string_view api_base, bool bind);

// Keeps an empty owner, "legacy-unowned" and 64 hex digits (either case); anything else becomes
// "legacy-unowned".
std::string persistentReportingOwner(std::string_view owner);

// The run with its owner normalised and run_id and generation cut to 64 bytes.
ReportingRun boundedReportingRun(const ReportingRun& run);

// Normalises the owners of outbox reports, deliveries, their pending reports and reporting runs,
// and sets legacy_unowned_reporting when any of them (discarded deliveries and runs excepted) is
// empty or "legacy-unowned" afterwards.
void bindLegacyReportingState(State& state);

}  // namespace corvane::agent
