// The status of every managed certificate as the heartbeat carries it: what is installed, when it
// expires and will be renewed, on what basis, and whether its current generation is deployed.
// The Agent's managedCertificates (agent.h) builds the block; the functions here build its parts
// and read only what they are given and the issuance engine's files.
//
// Thread safety: safe from any thread; the issuance seam serialises its own reads.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "acmeengine/state.h"
#include "agent/core/components.h"
#include "agent/core/records.h"
#include "agent/core/seams.h"
#include "base/time.h"
#include "cloud/enrollment.h"
#include "config/config.h"

namespace corvane::agent {

// The most records one heartbeat carries.
inline constexpr size_t kMaxManagedCertificates = 500;

// One certificate's record: the installed issuance (the previous one while a renewal is under
// way), its renewal plan and its deployment state for the current generation and targets.
cloud::ManagedCertificateStatus managedCertificate(
    Issuance& issuance, const std::map<std::string, Delivery>& deliveries,
    const std::map<std::string, DeploymentDeferral>& deferrals, const config::Config& config,
    const config::Certificate& certificate);

// Sets the record's renewal basis and its renewal-information view from the issuance `state`
// describes.
void fillRenewalInformation(Issuance& issuance, cloud::ManagedCertificateStatus& item,
                            const config::Certificate& certificate, const acmeengine::State& state);

// None for a zero time, else the time (times are kept in UTC).
std::optional<base::Time> utcTime(base::Time t);

// Lower-case hex SHA-256 of the compact JSON {"items": ..., "complete": ...}.
std::string managedCertificatesDigest(const std::vector<cloud::ManagedCertificateStatus>& items,
                                      bool complete);

}  // namespace corvane::agent
